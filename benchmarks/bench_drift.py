"""The drift check against vectorised pandas: 50 constraints over 20 columns.

Time and the memory allocated beyond the frame, per row, are measured for both.
BENCH_DRIFT_ROWS sets the number of rows (1 million by default).
"""

import os
import time
import tracemalloc

import numpy as np
import pandas as pd

from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr

ROWS = int(os.environ.get("BENCH_DRIFT_ROWS", 1_000_000))
REPEATS = 3


def transactions(rows):
    draw = np.random.default_rng(5)
    columns = {}
    for i in range(10):
        values = draw.normal(50, 20, rows)
        values[draw.random(rows) < 0.02] = np.nan
        columns[f"real{i}"] = values
    for i in range(5):
        columns[f"whole{i}"] = draw.integers(0, 100, rows)
    plans = np.array(["basic", "gold", "silver", "platinum"], dtype=object)
    for i in range(5):
        columns[f"plan{i}"] = plans[draw.integers(0, 4, rows)]
    return pd.DataFrame(columns)


def constraints():
    entries = []
    for i in range(35):
        column = f"real{i % 10}" if i < 25 else f"whole{i % 5}"
        entries.append(
            {
                "id": f"range{i}",
                "kind": "numeric_range",
                "column": column,
                "ranges": [[None, 10 + i], [20 + i, 80 + i % 7]],
            }
        )
    for i in range(15):
        entries.append(
            {
                "id": f"plan{i}",
                "kind": "categories",
                "column": f"plan{i % 5}",
                "values": ["basic", "gold", "silver"][: 1 + i % 3],
            }
        )
    return {"constraints": entries}


def in_pandas(frame, document):
    violating = np.zeros(len(frame), bool)
    counts = {}
    for c in document["constraints"]:
        cells = frame[c["column"]]
        if c["kind"] == "numeric_range":
            inside = np.zeros(len(frame), bool)
            for low, high in c["ranges"]:
                low = -np.inf if low is None else low
                high = np.inf if high is None else high
                inside |= cells.between(low, high).to_numpy()
            bad = cells.notna().to_numpy() & ~inside
        else:
            bad = cells.notna().to_numpy() & ~cells.isin(c["values"]).to_numpy()
        counts[c["id"]] = int(bad.sum())
        violating |= bad
    return {
        "total_records": len(frame),
        "violating_records": int(violating.sum()),
        "violations": counts,
    }


class Counter:
    def add(self, value):
        self.value = value


def measured(task):
    task()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        task()
        times.append(time.perf_counter() - start)
    tracemalloc.start()
    task()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return min(times), peak


def run(spark):
    frame = transactions(ROWS)
    document = constraints()
    constraint_set = DataConstraintSet()
    constraint_set.from_json(document)
    counter = Counter()

    def check():
        DataConstraintMgr.check_violations(
            constraint_set, payload_df=frame, violations_counter=counter
        )

    native, native_memory = measured(check)
    vectorised, pandas_memory = measured(lambda: in_pandas(frame, document))
    if counter.value != in_pandas(frame, document):
        raise AssertionError("the drift check and pandas count differently")
    return [
        (
            "drift: check_violations",
            native / vectorised,
            "<= 1.00",
            f"{ROWS:,} rows, 50 constraints: {native:.3f} s, pandas {vectorised:.3f} s; "
            f"extra memory {native_memory / ROWS:.1f} B a row, pandas "
            f"{pandas_memory / ROWS:.1f} B",
        )
    ]
