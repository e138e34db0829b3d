"""A pandas frame handed to the fairness group, with columns of the kinds that once sent Spark's
conversion down its row-by-row road (unsigned and nullable whole numbers, nullable truth values
and texts with gaps, Arrow texts), against the same frame of plain kinds.

Each side times the conversion and one parity value over it. BENCH_FRAME_ROWS sets the number of
rows (1 million by default); the figure is one run of each.
"""

import logging
import os
import time

import numpy as np
import pandas as pd

from corvane.metrics.fairness.impl.hollivant import FairnessMetricsEvaluator

ROWS = int(os.environ.get("BENCH_FRAME_ROWS", 1_000_000))


def frames(rows):
    """The frame of awkward kinds and the same values in plain kinds."""
    draw = np.random.default_rng(8)
    gaps = draw.random(rows) < 0.05
    group = draw.integers(0, 4, rows)
    flags = draw.random(rows) < 0.5
    notes = np.array(["basic", "gold", "silver"], dtype=object)[draw.integers(0, 3, rows)]
    plain = pd.DataFrame(
        {
            "group": group,
            "label": draw.integers(0, 2, rows),
            "pixels": draw.integers(0, 256, rows),
            "flag": np.where(gaps, None, flags).astype(object),
            "note": np.where(gaps, None, notes).astype(object),
        }
    )
    kinds = plain.assign(
        group=pd.array(group, dtype="UInt8"),
        pixels=plain.pixels.astype(np.uint8),
        flag=pd.array(plain.flag, dtype="boolean"),
        note=plain.note.astype("string[pyarrow]"),
    )
    return kinds, plain


CONFIGURATION = {
    "configuration": {
        "problem_type": "binary",
        "label_column": "label",
        "fairness": {
            "metrics_configuration": {"statistical_parity_difference": {"features": [["group"]]}},
            "favourable_label": [1],
            "protected_attributes": [{"feature": "group", "reference_group": [[0, 1]]}],
        },
    }
}


def timed(spark, frame):
    start = time.perf_counter()
    FairnessMetricsEvaluator().evaluate(spark, CONFIGURATION, frame)
    return time.perf_counter() - start


def run(spark):
    logging.disable(logging.INFO)
    try:
        kinds, plain = frames(ROWS)
        timed(spark, plain.head(1000))
        plain_time = timed(spark, plain)
        kinds_time = timed(spark, kinds)
    finally:
        logging.disable(logging.NOTSET)
    return [
        (
            "pandas frame: nullable, unsigned and Arrow kinds",
            kinds_time / plain_time,
            "<= 1.50",
            f"{ROWS:,} rows, one run: {kinds_time:.2f} s, plain kinds {plain_time:.2f} s",
        )
    ]
