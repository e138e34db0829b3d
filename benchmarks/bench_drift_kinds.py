"""One categories constraint over a column of each pandas kind, against the same values in a
column of objects. A quarter of the cells are gaps, the kinds that hold them.

Each kind's time is the best of a few; the row shows the slowest kind. A kind that pandas must copy
into objects first (its own nullable texts) costs that copy beside the check, some hundredths of a
second at a million rows, where a kind read cell by cell once cost twenty times the objects' time.
BENCH_DRIFT_KINDS_ROWS sets the number of rows (1 million by default).
"""

import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from timing import best_of

from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr

sys.path.insert(0, str(Path(__file__).parent.parent / "tests"))
from value_kinds import PANDAS_NUMBER_KINDS, PANDAS_TEXT_KINDS, pandas_column  # noqa: E402

ROWS = int(os.environ.get("BENCH_DRIFT_KINDS_ROWS", 1_000_000))
RUNS = 3


def check(frame, values):
    constraints = DataConstraintSet()
    kind = "categories"
    constraints.from_json(
        {"constraints": [{"id": "c", "kind": kind, "column": "c", "values": values}]}
    )
    DataConstraintMgr.check_violations(constraints, frame, type("C", (), {"add": lambda _, c: c})())


def columns(rows):
    """Per kind: the column, the same cells as objects, and the allowed values."""
    draw = np.random.default_rng(2)
    picks = draw.integers(0, 4, rows)
    texts = np.array(["basic", "gold", "silver", None], dtype=object)[picks].tolist()
    numbers = np.array([0, 1, 2, None], dtype=object)[picks].tolist()
    truths = np.array([True, False, None, True], dtype=object)[picks].tolist()
    for name, kind in PANDAS_TEXT_KINDS.items():
        yield f"text {name}", pandas_column(texts, kind), texts, ["basic", "gold"]
    for name, kind in PANDAS_NUMBER_KINDS.items():
        cells = truths if kind == "boolean" else numbers
        if kind in ("int64", "uint8"):
            cells = [0 if cell is None else cell for cell in cells]
        yield (
            f"number {name}",
            pandas_column(cells, kind),
            cells,
            [1, True] if kind == "boolean" else [1, 2],
        )


def run(spark):
    worst = (0.0, "", 0.0, 0.0)
    for name, column, cells, values in columns(ROWS):
        kind_time = best_of(RUNS, lambda c=column, v=values: check(pd.DataFrame({"c": c}), v))
        objects = pd.Series(cells, dtype=object)
        plain_time = best_of(RUNS, lambda c=objects, v=values: check(pd.DataFrame({"c": c}), v))
        worst = max(worst, (kind_time / plain_time, name, kind_time, plain_time))
    ratio, name, kind_time, plain_time = worst
    return [
        (
            "drift categories: slowest column kind",
            ratio,
            "<= 2.50",
            f"{ROWS:,} rows: {name} {kind_time:.3f} s, as objects {plain_time:.3f} s",
        )
    ]
