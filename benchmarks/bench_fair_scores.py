"""The fair score transformation: its passes, the time of a pass, and applying it.

Set BENCH_FAIR_SCORES_ROWS to also fit on a larger frame (for example 1000000); the pass count
should not grow with the rows.
"""

import os
import shutil
import tempfile
import time

import numpy as np
import pandas as pd
from pyspark.sql import functions as F

from corvane.metrics.fairness.transformers.postprocessing.pellwick import ZelkSollarin
from vantor.fairness.algorithms.postprocessing.sollarin_helpers import brelmoth

ROLES = {"probabilities": "score", "protected": "group"}


def unfair_frame(spark, rows, seed=0):
    rng = np.random.default_rng(seed)
    group = rng.integers(0, 3, rows)
    score = np.clip(rng.beta(2.0, 3.0, rows) + 0.08 * group, 0.0, 1.0)
    frame = spark.createDataFrame(pd.DataFrame({"score": score, "group": group.astype(str)}))
    return frame.repartition(2).cache()


def solve_seconds(spark, formatted, name, passes):
    """Seconds of a solve that runs exactly `passes` passes: the tolerances are never met."""
    started = time.perf_counter()
    _, it = brelmoth.solve_dual_ADMM_cubic(
        formatted, "score", name, 0.02, "MSP", tolRel=0.0, tolAbs=0.0, iterMax=passes - 1
    )
    assert it == passes - 1
    return time.perf_counter() - started


def fit(spark, frame):
    started = time.perf_counter()
    transformer = ZelkSollarin(0.02, "MSP").fit(spark, frame, ROLES)
    return transformer, time.perf_counter() - started


def run(spark):
    folder = tempfile.mkdtemp(prefix="fair-scores-")
    spark.sparkContext.setCheckpointDir(folder)
    rows = []
    try:
        frame = unfair_frame(spark, 10_000)
        frame.count()
        formatted, name, _ = brelmoth.format_A(frame, "group")
        formatted = formatted.select("score", name).cache()
        formatted.count()
        solve_seconds(spark, formatted, name, 2)  # warms the JVM up
        times = {passes: solve_seconds(spark, formatted, name, passes) for passes in (1, 6, 11, 21)}
        early = (times[6] - times[1]) / 5
        late = (times[21] - times[11]) / 10
        rows.append(
            (
                "fair scores: pass 12-21 vs pass 2-6",
                late / early,
                "<= 1.20",
                f"{early:.2f} s and {late:.2f} s a pass at 10,000 rows",
            )
        )

        transformer, seconds = fit(spark, frame)
        small = transformer.pellwick.passes
        rows.append(
            (
                "fair scores: fit pass / solve pass, 10,000 rows",
                seconds / small / early,
                "<= 1.25",
                f"{small} passes, {seconds:.1f} s, {seconds / small:.2f} s a pass",
            )
        )

        # Spark numbers its jobs in turn; its status tracker would list only the newest ones.
        scheduler = spark.sparkContext._jsc.sc().dagScheduler()
        before = scheduler.nextJobId()
        applied = transformer.predict_proba(spark, frame, ROLES)
        jobs = scheduler.nextJobId() - before
        started = time.perf_counter()
        applied.agg(F.sum("score_transformed")).collect()
        apply_seconds = time.perf_counter() - started
        started = time.perf_counter()
        frame.agg(F.sum("score")).collect()
        read_seconds = time.perf_counter() - started
        rows.append(
            (
                "fair scores: Spark jobs to build the applied frame",
                jobs,
                "<= 0",
                f"apply {apply_seconds:.2f} s, sum of scores {read_seconds:.2f} s",
            )
        )

        large_rows = int(os.environ.get("BENCH_FAIR_SCORES_ROWS", "0"))
        if large_rows:
            large = unfair_frame(spark, large_rows, seed=1)
            large.count()
            transformer, seconds = fit(spark, large)
            passes = transformer.pellwick.passes
            rows.append(
                (
                    f"fair scores: passes at {large_rows:,} / 10,000 rows",
                    passes / small,
                    "<= 1.50",
                    f"{passes} passes, {seconds:.1f} s, {seconds / passes:.2f} s a pass",
                )
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return rows
