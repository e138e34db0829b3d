"""The drift check on an Arrow decimal column against pandas' own `between` on it: 5 range
constraints over one decimal128(18, 4) column, as an Arrow-backed frame holds it.

BENCH_DRIFT_ROWS sets the number of rows (1 million by default).
"""

import os
import time
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr

ROWS = int(os.environ.get("BENCH_DRIFT_ROWS", 1_000_000))
REPEATS = 3
WIDEST = Decimal("99999999999999.9999")


def amounts(rows):
    """Amounts of four decimal places, a few missing, made from their unscaled 128-bit values."""
    draw = np.random.default_rng(7)
    unscaled = np.empty((rows, 2), np.int64)
    unscaled[:, 0] = draw.integers(-(10**9), 10**9, rows)
    unscaled[:, 1] = unscaled[:, 0] >> 63
    dtype = pa.decimal128(18, 4)
    cells = pa.Array.from_buffers(dtype, rows, [None, pa.py_buffer(unscaled)])
    missing = pa.array(draw.random(rows) < 0.02)
    cells = pc.if_else(missing, pa.scalar(None, dtype), cells)
    return pd.DataFrame({"amount": pd.Series(cells, dtype=pd.ArrowDtype(dtype))})


def constraints():
    ranges = [
        [[Decimal("-50000.0001"), Decimal("50000")]],
        [[None, Decimal("-1000.5")], [Decimal("1000.5"), None]],
        [[Decimal("0"), Decimal("99999.9999")]],
        [[Decimal("-12345.6789"), Decimal("-0.0001")], [Decimal("5"), Decimal("7.25")]],
        [[-25000, 25000]],
    ]
    return {
        "constraints": [
            {"id": f"amount{i}", "kind": "numeric_range", "column": "amount", "ranges": r}
            for i, r in enumerate(ranges)
        ]
    }


def in_pandas(frame, document):
    cells = frame["amount"]
    present = cells.notna().to_numpy()
    violating = np.zeros(len(frame), bool)
    counts = {}
    for c in document["constraints"]:
        inside = np.zeros(len(frame), bool)
        for low, high in c["ranges"]:
            # pandas takes no bound beyond the column's type: an open side is its widest value.
            low = -WIDEST if low is None else low
            high = WIDEST if high is None else high
            inside |= cells.between(low, high).fillna(False).to_numpy(bool)
        bad = present & ~inside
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


def fastest(task):
    task()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        task()
        times.append(time.perf_counter() - start)
    return min(times)


def run(spark):
    frame = amounts(ROWS)
    document = constraints()
    constraint_set = DataConstraintSet()
    constraint_set.from_json(document)
    counter = Counter()

    def check():
        DataConstraintMgr.check_violations(
            constraint_set, payload_df=frame, violations_counter=counter
        )

    native = fastest(check)
    vectorised = fastest(lambda: in_pandas(frame, document))
    if counter.value != in_pandas(frame, document):
        raise AssertionError("the drift check and pandas count differently")
    return [
        (
            "drift: Arrow decimals",
            native / vectorised,
            "<= 2.00",
            f"{ROWS:,} rows of decimal128(18, 4), 5 range constraints: {native:.3f} s, "
            f"pandas between {vectorised:.3f} s",
        )
    ]
