"""Moments and durations where they meet a column: NumPy's of every unit, and naive date-times,
which are read in the Spark session's time zone, as Spark reads the cells.

The answers are worked out here on the same cells, each time counted exactly in attoseconds: a
moment selects the moment and date cells of its instant (a date counting as its midnight), a
duration the interval cells of its length, NaT no cell, and a moment or duration against a column
of the other kind, or of numbers, is refused by a `ValueError` that names the column and the value.
"""

import contextlib
import datetime
import functools
import os
import time

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F

from corvane.metrics.fairness.impl.ambrisk import FairnessMetricUtils
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator
from vantor.fairness.metrics.metrics import statistical_parity_difference

DAY = np.datetime64("2024-01-02", "D")
MOMENTS = {
    "D": DAY,
    **{unit: DAY.astype(f"datetime64[{unit}]") for unit in ("h", "m", "s", "ms", "us", "ns")},
    "us fraction": np.datetime64("2024-01-02T03:04:05.000006"),
    "ns whole us": np.datetime64("2024-01-02T03:04:05.000006", "ns"),
    "ns fraction": np.datetime64("2024-01-02T03:04:05.000006001", "ns"),
    "Y": np.datetime64("1970", "Y"),
    "M": np.datetime64("1970-01", "M"),
    "W": np.datetime64(0, "W"),
    "10s": np.datetime64(0, "10s"),
    "ps": np.datetime64(0, "ps"),
    "as": np.datetime64(0, "as"),
    "ns unmatched": np.datetime64(5, "ns"),
    "NaT": np.datetime64("NaT"),
}
DURATIONS = {
    "D": np.timedelta64(1, "D"),
    "h": np.timedelta64(24, "h"),
    "us": np.timedelta64(1, "us"),
    "ns whole us": np.timedelta64(1000, "ns"),
    "ns fraction": np.timedelta64(1, "ns"),
    "ps": np.timedelta64(0, "ps"),
    "NaT": np.timedelta64("NaT"),
}
VALUES = {
    **{f"datetime64 {k}": v for k, v in MOMENTS.items()},
    **{f"timedelta64 {k}": v for k, v in DURATIONS.items()},
}

WALL = [
    datetime.datetime(2024, 1, 2, 3, 4, 5, 6),
    datetime.datetime(2024, 1, 2),
    datetime.datetime(1970, 1, 1),
    None,
]
CELLS = {
    "timestamp": WALL,
    "timestamp_ntz": WALL,
    "date": [datetime.date(2024, 1, 2), datetime.date(1970, 1, 1), datetime.date(2024, 1, 3), None],
    "interval day to second": [
        datetime.timedelta(days=1),
        datetime.timedelta(microseconds=1),
        datetime.timedelta(0),
        None,
    ],
    "bigint": [86_400_000_000_000, 5, 1000, None],
}
ATTO = {
    "W": 7 * 86_400 * 10**18,
    "D": 86_400 * 10**18,
    "h": 3_600 * 10**18,
    "m": 60 * 10**18,
    "s": 10**18,
    "ms": 10**15,
    "us": 10**12,
    "ns": 10**9,
    "ps": 10**6,
    "fs": 10**3,
    "as": 1,
}


def attoseconds(value):
    """A NumPy moment (since 1970) or duration as an exact count of attoseconds; None for NaT."""
    if np.isnat(value):
        return None
    unit, step = np.datetime_data(value.dtype)
    if unit in ("Y", "M"):  # calendar units, whose length varies
        value, unit, step = value.astype("datetime64[D]"), "D", 1
    return int(value.astype(np.int64)) * step * ATTO[unit]


def cell_count(kind, cell):
    if kind == "date":
        return attoseconds(np.datetime64(cell, "D"))
    unit = "timedelta64[us]" if kind.startswith("interval") else "datetime64[us]"
    return attoseconds(np.array([cell], dtype=unit)[0])


def expected(kind, value):
    """The marker of each cell, or "refused"."""
    moment = isinstance(value, np.datetime64)
    if np.isnat(value):
        return [0] * len(CELLS[kind])
    if kind == "bigint" or kind.startswith("interval") == moment:
        return "refused"
    count = attoseconds(value)
    return [int(c is not None and cell_count(kind, c) == count) for c in CELLS[kind]]


def frame_of(spark, kind):
    rows = [(i, c) for i, c in enumerate(CELLS[kind])]
    return spark.createDataFrame(rows, f"i int, c {kind}")


def refused(error, value):
    return isinstance(error, ValueError) and "'c'" in str(error) and repr(value) in str(error)


def markers(df, roads):
    """Each road's marker of each row, "refused" or the raw error; `roads` maps a name to the value
    tested and the conversion."""
    found, frames = {}, []
    for name, (value, convert) in roads.items():
        try:
            frames.append(convert().select(F.lit(name).alias("case"), "i", "c"))
        except ValueError as error:
            found[name] = "refused" if refused(error, value) else str(error)
        except Exception as error:  # noqa: BLE001 - a raw error is a finding
            found[name] = f"{type(error).__name__}: {str(error)[:80]}"
    if frames:
        rows = functools.reduce(lambda a, b: a.unionByName(b), frames).orderBy("case", "i")
        for row in rows.collect():
            found.setdefault(row.case, []).append(row.c)
    return found


def value_roads(df, name, value, ranges=True):
    """The label, the set test and, where asked, the range of one value, by name."""
    roads = {
        f"{name}|label": (value, lambda: FairnessMetricUtils.process_favorable(df, "c", [value])),
        f"{name}|set": (
            value,
            lambda: StatisticalParityEvaluator._process_data(df, "c", [value, value]),
        ),
    }
    if ranges:
        roads[f"{name}|range"] = (
            value,
            lambda: StatisticalParityEvaluator._process_data(df, "c", [[value, value]]),
        )
    return roads


def group_parity(df, value):
    """The parity of the rows whose cell equals the value, met in groups of two attributes (the
    cell and the row's number), against every row. With the favourable rows those expected, it
    is 1 less the favourable share exactly when the groups hold those rows and no others."""
    groups = [{"c": value, "i": row.i} for row in df.select("i").collect()]
    return statistical_parity_difference(df, ["c", "i"], "y", 1, groups, [{}])


def assert_groups_select(spark, kind, value, marks, cells=None):
    cells = CELLS[kind] if cells is None else cells
    rows = [(i, c, m) for i, (c, m) in enumerate(zip(cells, marks, strict=True))]
    df = spark.createDataFrame(rows, f"i int, c {kind}, y int")
    if not any(marks):
        with pytest.raises(Exception, match="empty|no rows"):
            group_parity(df, value)
    else:
        assert group_parity(df, value) == pytest.approx(1 - sum(marks) / len(marks)), value


@pytest.mark.parametrize("kind", list(CELLS))
def test_numpy_moments_and_durations_of_every_unit_select_the_cells_they_equal(spark, ansi, kind):
    df = frame_of(spark, kind)
    roads = {}
    for name, value in VALUES.items():
        roads.update(value_roads(df, name, value, ranges=expected(kind, value) != "refused"))
    found = markers(df, roads)
    differing = [
        (case, expected(kind, VALUES[case.split("|")[0]]), got)
        for case, got in found.items()
        if got != expected(kind, VALUES[case.split("|")[0]])
    ]
    assert differing == []


@pytest.mark.parametrize("kind", ["timestamp", "date", "interval day to second"])
def test_groups_of_two_attributes_meet_numpy_times_as_single_values_do(spark, ansi, kind):
    for value in VALUES.values():
        marks = expected(kind, value)
        if marks != "refused":
            assert_groups_select(spark, kind, value, marks)
            continue
        df = frame_of(spark, kind).withColumn("y", F.lit(1))
        with pytest.raises(ValueError, match="'c'"):
            statistical_parity_difference(df, ["c", "i"], "y", 1, [{"c": value, "i": 0}], [{}])


@contextlib.contextmanager
def zones(spark, session, process):
    """The session's and the process's time zones for the block; both are restored after it."""
    kept_session = spark.conf.get("spark.sql.session.timeZone")
    kept_process = os.environ.get("TZ")
    os.environ["TZ"] = process
    time.tzset()
    spark.conf.set("spark.sql.session.timeZone", session)
    try:
        yield
    finally:
        spark.conf.set("spark.sql.session.timeZone", kept_session)
        if kept_process is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = kept_process
        time.tzset()


@pytest.mark.parametrize("kind", ["timestamp", "timestamp_ntz", "date"])
def test_the_value_topandas_gives_for_a_cell_selects_its_row_in_the_session_zone(spark, ansi, kind):
    with zones(spark, "America/New_York", "UTC"):
        df = frame_of(spark, kind)
        cells = list(df.orderBy("i").toPandas()["c"])
        roads, wanted = {}, {}
        for row, cell in enumerate(cells[:-1]):
            marks = [int(i == row) for i in range(len(cells))]
            moment = pd.Timestamp(cell)
            for form, value in (("datetime", moment.to_pydatetime()), ("Timestamp", moment),
                                ("datetime64", np.datetime64(moment, "us"))):  # fmt: skip
                for name, road in value_roads(df, f"{row} {form}", value).items():
                    roads[name], wanted[name] = road, marks
                assert_groups_select(spark, kind, value, marks, cells=CELLS[kind])
        assert markers(df, roads) == wanted
