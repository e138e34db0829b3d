"""The local Spark session the examples share: a few cores, no UI, and a quiet log."""

import logging
import os
import sys
from pathlib import Path

LOG_SETTINGS = Path(__file__).with_name("spark-log.properties")


def start(app_name, cores=2):
    # Spark's workers run this interpreter, which has the examples' packages.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master(f"local[{cores}]")
        .appName(app_name)
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", str(cores))
        .config("spark.driver.extraJavaOptions", f"-Dlog4j2.configurationFile={LOG_SETTINGS}")
        .getOrCreate()
    )
    # After start-up only Spark's errors are shown. The system logs every step as a JSON line; the
    # examples show only its warnings and errors.
    spark.sparkContext.setLogLevel("ERROR")
    logging.disable(logging.INFO)
    return spark
