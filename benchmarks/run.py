"""Runs the benchmarks and prints one table of ratios beside their targets.

Each `bench_*.py` beside this file offers `run(spark)`, answering rows of
(name, ratio, target, detail): the ratio is measured against a baseline timed in the same run.
A target reads "<= 1.25" (at most), "< 1.00" (below) or ">= 5x" (at least); the last column tells
whether the ratio meets it. `make bench ARGS=fairness` runs the files whose names hold one of the
arguments.
"""

import importlib
import operator
import os
import sys
import time
from pathlib import Path

COMPARISONS = {"<=": operator.le, ">=": operator.ge, "<": operator.lt, ">": operator.gt}


def met(ratio, target):
    """Whether the ratio meets a target such as "<= 1.25" or ">= 5x"."""
    sign, _, bound = target.partition(" ")
    return COMPARISONS[sign](ratio, float(bound.removesuffix("x")))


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
        started = time.perf_counter()
        rows += importlib.import_module(path.stem).run(spark)
        print(f"{path.stem}: {time.perf_counter() - started:.0f} s", file=sys.stderr, flush=True)
    width = max([len(row[0]) for row in rows] + [9])
    print(f"{'benchmark':<{width}}  {'ratio':>7}  {'target':<8}  met  detail")
    for name, ratio, target, detail in rows:
        mark = "yes" if met(ratio, target) else "NO"
        print(f"{name:<{width}}  {ratio:>7.2f}  {target:<8}  {mark:<3}  {detail}")


if __name__ == "__main__":
    main(sys.argv[1:])
