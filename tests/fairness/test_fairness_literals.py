"""Every kind of caller's value where it meets a column: favourable labels, reference values and the
groups of the fairness functions, over the catalogue of value kinds, in both ANSI modes.

The answers are worked out here in Python on the same cells: a number selects the cells that hold
exactly its value (a truth value counting as 1 or 0, NaN equal to NaN as Spark has it), digits as
text are read as the number they spell, and what no column of that type can be compared with is
refused by a `ValueError` that names the column and the value.
"""

import datetime
import decimal
import fractions
import functools
import math

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F
from value_kinds import (
    BEYOND_LITERALS,
    NOT_NUMBERS,
    NUMPY_NUMBERS,
    ONES,
    OTHER_SCALARS,
    SPARK_NUMBER_TYPES,
)

from corvane.core.stavrock import MetricManager
from corvane.metrics.fairness.impl.ambrisk import FairnessMetricUtils
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator
from vantor.fairness.metrics.metrics import (
    smoothed_empirical_differential_fairness,
    statistical_parity_difference,
)

D = decimal.Decimal
VALUES = {**ONES, **NUMPY_NUMBERS, **BEYOND_LITERALS, **NOT_NUMBERS, **OTHER_SCALARS}
INF, NAN = float("inf"), float("nan")

# Cells of each column, with the large whole numbers a type holds exactly.
BIG = [2**64, -(2**70)]
WIDE = {"double": BIG, "float": BIG, "decimal(38,0)": BIG, "decimal(38,18)": BIG[:1]}
FLOATING = {"double": [NAN, INF], "float": [NAN, INF]}


def cells_of(kind):
    if kind in SPARK_NUMBER_TYPES:
        cells = [0, 1, 2] + WIDE.get(kind, []) + FLOATING.get(kind, [])
        if kind.startswith("decimal"):
            cells = [D(c) for c in cells]
        elif kind in FLOATING:
            cells = [float(c) for c in cells]
        return cells + [None]
    return {
        "string": ["0", "1", "01", "2", None],
        "boolean": [True, False, None],
        "date": [datetime.date(2024, 1, 2), None],
        "timestamp": [datetime.datetime(2024, 1, 2, 3, 4, 5, 6), None],
        "binary": [b"1", None],
    }[kind]


MISSING = (type(None), type(pd.NA), type(pd.NaT))


def exact(value):
    """The number a value holds, exactly, NaN and the infinities as floats; None for no number."""
    if isinstance(value, (*MISSING, str, bytes, datetime.date)):
        return None
    if isinstance(value, np.floating) and not np.isfinite(value):
        return float(value)
    if isinstance(value, D) and not value.is_finite():
        return NAN if value.is_nan() else float(value)
    if isinstance(value, float) and not math.isfinite(value):
        return value
    if isinstance(value, (bool, np.bool_)):
        return fractions.Fraction(int(value))
    if isinstance(value, (int, float, D, fractions.Fraction, np.number)):
        if isinstance(value, np.longdouble):
            return fractions.Fraction(*value.as_integer_ratio())
        return fractions.Fraction(value.item() if isinstance(value, np.generic) else value)
    return None


def equal_cell(cell, number):
    if cell is None:
        return False
    if isinstance(number, float):  # NaN or an infinity
        return isinstance(cell, (float, D)) and (
            (number != number and cell != cell) or cell == number
        )
    held = exact(cell) if not isinstance(cell, str) else fractions.Fraction(int(cell))
    return isinstance(held, fractions.Fraction) and held == number


def decimal_digits(number):
    """Whether a decimal of at most 38 digits holds the fraction exactly."""
    places = 0
    while (number * 10**places).denominator != 1:
        places += 1
        if places > 38:
            return False
    return max(len(str(abs(number * 10**places))), places) <= 38


def expected(kind, value):
    """The marker of each cell for the value, "refused", or None where Spark's own reading of a
    text decides, which is not worked out here."""
    text_column = kind.startswith(("string", "char", "varchar"))
    cells = cells_of("string" if text_column else kind)
    if isinstance(value, MISSING):
        return [0] * len(cells)
    if isinstance(value, (datetime.time, datetime.timedelta, complex)):
        return "refused"
    numeric = kind in SPARK_NUMBER_TYPES
    if isinstance(value, str):
        if kind == "string":
            return [int(c == value) for c in cells]
        if not numeric:
            return None
        if not value.strip().lstrip("-").isdigit():
            return "refused"
        return [int(equal_cell(c, fractions.Fraction(int(value)))) for c in cells]
    if text_column and isinstance(value, (bool, np.bool_)):
        return None  # Spark reads the text as a truth value
    number = exact(value)
    if number is None:  # bytes, dates and times
        return "refused" if numeric or kind == "boolean" else None
    if kind in ("date", "timestamp", "binary"):
        return "refused"
    if text_column and isinstance(number, fractions.Fraction) and not decimal_digits(number):
        return "refused"
    if kind == "boolean":
        plain_decimal = isinstance(value, D) and value.is_finite() and decimal_digits(number)
        if plain_decimal and number not in (0, 1) and -1 < number < 1:
            return "refused"
        truth = {1: True, 0: False}.get(number) if isinstance(number, fractions.Fraction) else None
        return [int(truth is not None and c is truth) for c in cells]
    return [int(equal_cell(c, number)) for c in cells]


def case_values(kind):
    """The catalogue's values that have an answer here for a column of this kind."""
    return {name: v for name, v in VALUES.items() if expected(kind, v) is not None}


def refused(error, value):
    return isinstance(error, ValueError) and "'c'" in str(error) and repr(value) in str(error)


COLUMN_KINDS = SPARK_NUMBER_TYPES + ["string", "char(6)", "varchar(6)", "boolean", "date",
                                     "timestamp", "binary"]  # fmt: skip


def column_frame(spark_column, kind):
    cells = cells_of("string" if kind.startswith(("char", "varchar")) else kind)
    df = spark_column(cells, kind)
    return df.withColumn("i", F.monotonically_increasing_id()), cells


@pytest.mark.parametrize("kind", COLUMN_KINDS)
def test_labels_and_reference_values_of_every_kind_select_the_rows_they_equal(
    spark, ansi, kind, spark_column
):
    """The favourable label as one value and the reference values as a set test of two."""
    df, cells = column_frame(spark_column, kind)
    found, frames = {}, []
    for name, value in case_values(kind).items():
        for road, convert in (
            ("label", lambda v=value: FairnessMetricUtils.process_favorable(df, "c", [v])),
            ("set", lambda v=value: StatisticalParityEvaluator._process_data(df, "c", [v, v])),
        ):
            try:
                frames.append(convert().select(F.lit(f"{name}|{road}").alias("case"), "i", "c"))
            except ValueError as error:
                found[name, road] = "refused" if refused(error, value) else str(error)
            except Exception as error:  # noqa: BLE001 - a raw error is a finding
                found[name, road] = f"{type(error).__name__}: {str(error)[:80]}"
    rows = functools.reduce(lambda a, b: a.unionByName(b), frames).orderBy("case", "i").collect()
    for row in rows:
        found.setdefault(tuple(row.case.split("|")), []).append(row.c)
    differing = [
        (name, road, expected(kind, VALUES[name]), got)
        for (name, road), got in found.items()
        if got != expected(kind, VALUES[name])
    ]
    assert differing == []


@pytest.mark.parametrize("text", ["yes", "approved", ""])
def test_a_favourable_text_that_a_numeric_label_cannot_hold_is_refused_on_every_road(
    spark, ansi, text
):
    frame = pd.DataFrame({"sex": ["F", "M", "F", "M"], "label": [0, 1, 1, 0]})
    df = spark.createDataFrame(frame)
    message = f"the value {text!r} cannot be compared with the numeric column 'label'"
    roads = [
        lambda: FairnessMetricUtils.process_favorable(df, "label", [text]),
        lambda: FairnessMetricUtils.process_favorable(df, "label", [text, text]),
        lambda: statistical_parity_difference(df, ["sex"], "label", text, [{"sex": "F"}], [{}]),
        lambda: smoothed_empirical_differential_fairness(df, ["sex"], "label", text),
        lambda: statistical_parity_difference(
            df, ["sex", "label"], "label", 1, [{"sex": "F", "label": text}], [{}]
        ),
    ]
    for road in roads:
        with pytest.raises(ValueError, match=message):
            road()
    for metric in (
        {"statistical_parity_difference": {"features": [["sex"]]}},
        {"smoothed_empirical_differential": {"features": [["sex"]]}},
    ):
        config = {
            "configuration": {
                "problem_type": "binary",
                "label_column": "label",
                "fairness": {
                    "metrics_configuration": metric,
                    "favourable_label": [text],
                    "protected_attributes": [{"feature": "sex", "reference_group": ["M"]}],
                },
            }
        }
        with pytest.raises(Exception, match=message):
            MetricManager().evaluate(spark, config, df)
    assert frame.label.tolist() == [0, 1, 1, 0]
