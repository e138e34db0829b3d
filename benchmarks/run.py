"""Runs the benchmarks and prints one table of ratios beside their targets.

Each `bench_*.py` beside this file offers `run(spark)`, answering rows of
(name, ratio, target, detail): the ratio is measured against a baseline timed in the same run.
`make bench ARGS=fairness` runs the files whose names hold one of the arguments.
"""

import importlib
import os
import sys
from pathlib import Path


def session():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master("local[2]")
        .appName("corvane-benchmarks")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def main(selected):
    here = Path(__file__).parent
    sys.path.insert(0, str(here))
    files = [
        path
        for path in sorted(here.glob("bench_*.py"))
        if not selected or any(word in path.stem for word in selected)
    ]
    spark = session()
    rows = []
    for path in files:
        rows += importlib.import_module(path.stem).run(spark)
    width = max([len(row[0]) for row in rows] + [9])
    print(f"{'benchmark':<{width}}  {'ratio':>7}  {'target':<10}  detail")
    for name, ratio, target, detail in rows:
        print(f"{name:<{width}}  {ratio:>7.2f}  {target:<10}  {detail}")


if __name__ == "__main__":
    main(sys.argv[1:])
