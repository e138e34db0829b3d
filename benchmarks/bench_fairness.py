"""Each fairness value against one hand-written Spark group-and-count over the same columns.

The rows are cached first, so that both sides time the aggregation and not the making of the data.
BENCH_FAIRNESS_ROWS sets their number (1 million by default).
"""

import logging
import os
import time

from pyspark.sql import functions as F

from corvane.metrics.fairness.impl.glabbon import SmoothedEmpiricalEvaluator
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator

ROWS = int(os.environ.get("BENCH_FAIRNESS_ROWS", 1_000_000))
REPEATS = 5


def transactions(spark, rows):
    df = spark.range(rows).select(
        F.element_at(
            F.array(F.lit("F"), F.lit("M"), F.lit("X")), (F.col("id") % 3 + 1).cast("int")
        ).alias("sex"),
        (F.col("id") * 7919 % 62 + 18).alias("age"),
        F.when(F.col("id") * 104729 % 10 < 6, "yes").otherwise("no").alias("label"),
    )
    df = df.cache()
    df.count()
    return df


def configuration(features):
    """Only the attributes evaluated are configured, so both sides read the same columns."""
    groups = {"sex": ["M"], "age": [[18, 40]]}
    names = sorted({name for feature_list in features for name in feature_list})
    return {
        "configuration": {
            "problem_type": "binary",
            "label_column": "label",
            "fairness": {
                "metrics_configuration": {
                    "statistical_parity_difference": {"features": features},
                    "smoothed_empirical_differential": {"features": features},
                },
                "favourable_label": ["yes"],
                "protected_attributes": [
                    {"feature": name, "reference_group": groups[name]} for name in names
                ],
            },
        }
    }


def fastest(*tasks):
    """The best time of each task, the tasks taking turns so that a busy spell hits them alike."""
    best = [float("inf")] * len(tasks)
    for task in tasks:
        task()
    for _ in range(REPEATS):
        for position, task in enumerate(tasks):
            start = time.perf_counter()
            task()
            best[position] = min(best[position], time.perf_counter() - start)
    return best


def run(spark):
    # The metrics log a line for each step; the timings need none of them.
    logging.disable(logging.INFO)
    try:
        return measured(spark)
    finally:
        logging.disable(logging.NOTSET)


def measured(spark):
    df = transactions(spark, ROWS)
    rows = []
    cases = [
        ("fairness: parity difference", StatisticalParityEvaluator(), [["sex"]], ["sex"]),
        (
            "fairness: differential fairness",
            SmoothedEmpiricalEvaluator(),
            [["sex", "age"]],
            ["sex", "age"],
        ),
    ]
    for name, metric, features, columns in cases:
        config = configuration(features)
        metric_time, counted = fastest(
            lambda m=metric, c=config: m.evaluate(spark, c, df),
            lambda c=columns: df.groupBy(*c, "label").count().collect(),
        )
        rows.append(
            (
                name,
                metric_time / counted,
                "<= 1.20",
                f"{ROWS:,} cached rows: {metric_time:.2f} s, group-and-count {counted:.2f} s",
            )
        )
    df.unpersist()
    return rows
