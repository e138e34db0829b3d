"""Every kind of caller's value where it meets a column: favourable labels, reference values and the
groups of the fairness functions, over the catalogue of value kinds, in both ANSI modes.

The answers are worked out here in Python on the same cells: a number selects the cells that hold
exactly its value (a truth value counting as 1 or 0, NaN equal to NaN as Spark has it), a text
against numbers is the number written beside it in the table of texts, a text cell meets a value of
another kind as Spark's cast that never fails reads it, and what no column of that type can be
compared with, or no cell of it can equal, is refused by a `ValueError` that names the column and
the value. Every case has an answer.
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
# Texts at the edges of the whole-number types and texts that spell no number, each with the number
# it spells (None for none).
SPELLED = {
    "18 digits": ("999999999999999999", 999999999999999999),
    "2**63-1": ("9223372036854775807", 2**63 - 1),
    "2**63": ("9223372036854775808", 2**63),
    "-2**63": ("-9223372036854775808", -(2**63)),
    "-2**63-1": ("-9223372036854775809", -(2**63) - 1),
    "2**64 as text": ("18446744073709551616", 2**64),
    "-0": ("-0", 0),
    "leading zeros": ("0002", 2),
    "beyond tinyint": ("128", 128),
    "below tinyint": ("-129", -129),
    "fraction text": ("1.5", fractions.Fraction(3, 2)),
    "whole fraction text": ("1.0", 1),
    "exponent": ("2e0", 2),
    "blanks": (" 1 ", 1),
    "minus alone": ("-", None),
    "marker": ("NA", None),
}
NUMBER_OF_TEXT = {text: number for text, number in SPELLED.values()}
NUMBER_OF_TEXT.update({"1": 1, "1  ": 1, "": None})
VALUES = {
    **ONES,
    **NUMPY_NUMBERS,
    **BEYOND_LITERALS,
    **NOT_NUMBERS,
    **OTHER_SCALARS,
    **{name: text for name, (text, _) in SPELLED.items()},
}
INF, NAN = float("inf"), float("nan")

# Cells of each column, with the large whole numbers a type holds exactly.
BIG = [2**64, -(2**70)]
WIDE = {"double": BIG, "float": BIG, "decimal(38,0)": BIG, "decimal(38,18)": BIG[:1]}
FLOATING = {"double": [NAN, INF], "float": [NAN, INF]}
# A text column holds a marker beside the numbers, as a CSV reader leaves one.
TEXT_CELLS = ["0", "1", "01", "2", "NA", None]


def cells_of(kind):
    if kind in SPARK_NUMBER_TYPES:
        cells = [0, 1, 2] + WIDE.get(kind, []) + FLOATING.get(kind, [])
        if kind.startswith("decimal"):
            cells = [D(c) for c in cells]
        elif kind in FLOATING:
            cells = [float(c) for c in cells]
        return cells + [None]
    return {
        "string": TEXT_CELLS,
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


def cell_number(cell):
    """The number a text cell spells, as Spark reads it outside ANSI mode; None for none."""
    return fractions.Fraction(int(cell)) if cell.strip().isdigit() else None


def equal_cell(cell, number):
    if cell is None:
        return False
    if isinstance(number, float):  # NaN or an infinity
        return isinstance(cell, (float, D)) and (
            (number != number and cell != cell) or cell == number
        )
    held = exact(cell) if not isinstance(cell, str) else cell_number(cell)
    return isinstance(held, fractions.Fraction) and held == number


def decimal_digits(number):
    """Whether a decimal of at most 38 digits holds the fraction exactly."""
    places = 0
    while (number * 10**places).denominator != 1:
        places += 1
        if places > 38:
            return False
    return max(len(str(abs(number * 10**places))), places) <= 38


READ_TYPES = ["boolean", "date", "timestamp"]


@pytest.fixture(scope="module")
def readings(spark):
    """Spark's own reading of every text here (the values and the cells) as a truth value, a date
    and a moment, by the cast that never fails."""
    texts = sorted({v for v in VALUES.values() if isinstance(v, str)} | set(TEXT_CELLS[:-1]))
    frame = spark.createDataFrame([(t,) for t in texts], "t string")
    casts = [F.col("t").try_cast(kind).alias(kind) for kind in READ_TYPES]
    rows = frame.select("t", *casts).collect()
    return {kind: {row.t: row[kind] for row in rows} for kind in READ_TYPES}


def text_cells_read(value, cells, readings, padded):
    """A text column's cells against a value of another kind, as Spark reads them outside ANSI
    mode; "refused" where no cell spells such a value."""
    if isinstance(value, bytes):  # a CHAR cell is read padded
        width = 6 if padded else 0
        return [int(c is not None and c.ljust(width).encode() == value) for c in cells]
    if isinstance(value, (bool, np.bool_)):
        kind = "boolean"
    else:
        kind = "timestamp" if isinstance(value, datetime.datetime) else "date"
    read = [None if c is None else readings[kind][c] for c in cells]
    if all(r is None for r in read):
        return "refused"
    return [int(r is not None and r == value) for r in read]


def text_against(kind, value, cells, readings):
    """A text value's marker of each cell of a column of the kind, or "refused"."""
    if kind.startswith("char"):  # compared padded
        return [int(c is not None and c.ljust(6) == value.ljust(6)) for c in cells]
    if kind.startswith(("string", "varchar")):
        return [int(c == value) for c in cells]
    if kind == "binary":
        return [int(c == value.encode()) for c in cells]
    if kind not in SPARK_NUMBER_TYPES:
        read = readings[kind][value]
        return "refused" if read is None else [int(c is not None and c == read) for c in cells]
    number = NUMBER_OF_TEXT[value]
    if number is None:
        return "refused"
    return [int(equal_cell(c, fractions.Fraction(number))) for c in cells]


def expected(kind, value, readings):
    """The marker of each cell for the value, or "refused"."""
    text_column = kind.startswith(("string", "char", "varchar"))
    cells = cells_of("string" if text_column else kind)
    if isinstance(value, MISSING):
        return [0] * len(cells)
    if isinstance(value, (datetime.time, datetime.timedelta, complex)):
        return "refused"
    numeric = kind in SPARK_NUMBER_TYPES
    if isinstance(value, str):
        return text_against(kind, value, cells, readings)
    if text_column and isinstance(value, (bool, np.bool_, bytes, datetime.date)):
        return text_cells_read(value, cells, readings, kind.startswith("char"))
    number = exact(value)
    if number is None:  # bytes, dates and moments: each kind meets its own
        if numeric or kind == "boolean" or isinstance(value, bytes) != (kind == "binary"):
            return "refused"
        moment = isinstance(value, datetime.datetime)
        return [
            int(c is not None and isinstance(c, datetime.datetime) == moment and c == value)
            for c in cells
        ]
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
    spark, ansi, kind, readings, spark_column
):
    """The favourable label as one value and the reference values as a set test of two."""
    df, cells = column_frame(spark_column, kind)
    found, frames = {}, []
    for name, value in VALUES.items():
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
        (name, road, expected(kind, VALUES[name], readings), got)
        for (name, road), got in found.items()
        if got != expected(kind, VALUES[name], readings)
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


def fairness_config(favourable, reference, label="label", attribute="sex"):
    """A run configuration of both fairness metrics over one attribute."""
    return {
        "configuration": {
            "problem_type": "binary",
            "label_column": label,
            "fairness": {
                "metrics_configuration": {
                    "statistical_parity_difference": {"features": [[attribute]]},
                    "smoothed_empirical_differential": {"features": [[attribute]]},
                },
                "favourable_label": favourable,
                "protected_attributes": [{"feature": attribute, "reference_group": reference}],
            },
        }
    }


@pytest.mark.parametrize("label, cells", [("approved", ["approved", "denied"]), ("Y", ["Y", "N"])])
def test_a_favourable_text_where_the_list_belongs_is_the_one_label_it_names(spark, label, cells):
    draw = np.random.default_rng(5)
    frame = pd.DataFrame({"sex": draw.choice(["F", "M"], 80), "label": draw.choice(cells, 80)})
    df = spark.createDataFrame(frame)
    favourable = frame.label == label
    expected = favourable[frame.sex == "F"].mean() - favourable[frame.sex == "M"].mean()

    def evaluated(favourable_label):
        config = fairness_config(favourable_label, ["M"])
        return MetricManager().evaluate(spark, config, df)["metrics_result"]["fairness"]

    bare = evaluated(label)
    assert bare == evaluated([label])
    assert bare["statistical_parity_difference"][0]["sex"] == pytest.approx(expected, abs=1e-12)
    labelled = FairnessMetricUtils.process_favorable(df, "label", label).toPandas()
    assert labelled.label.tolist() == favourable.astype(int).tolist()


DAY = datetime.date(2024, 1, 2)
# A column of another kind than the value, none of whose cells the value can equal: each value is
# refused by name on every road, in both modes, naming the setting, the value and the column with
# its type.
UNEQUALLED = [
    ("string", ["yes", "no"], 1),
    ("string", ["yes", "no"], 2.5),
    ("boolean", [True, False], "approved"),
    ("boolean", [True, False], ""),
    ("date", [DAY], "n/a"),
    ("date", [DAY], ""),
    ("int", [16, 30], "twenty"),
    ("int", [16, 30], "-"),
    ("int", [16, 30], "1_0"),
    ("array<int>", [[1]], 1),
    ("map<string,int>", [{"a": 1}], 1),
    ("struct<a:int>", [(1,)], 1),
    ("interval day to second", [datetime.timedelta(days=1)], 1),
]


def roads_of(df, value):
    """Every road by which a configured value meets the column `c`, with the setting it is."""
    return [
        ("favourable_label", lambda: FairnessMetricUtils.process_favorable(df, "c", [value])),
        ("favourable_label", lambda: FairnessMetricUtils.process_favorable(df, "c", [value] * 2)),
        ("reference_group", lambda: StatisticalParityEvaluator._process_data(df, "c", [value])),
        (
            "reference_group",
            lambda: StatisticalParityEvaluator._process_data(df, "c", [[value, value]]),
        ),
        (
            "favorable_label",
            lambda: statistical_parity_difference(df, ["g"], "c", value, [{"g": "a"}], [{}]),
        ),
        (
            "favorable_label",
            lambda: smoothed_empirical_differential_fairness(df, ["g"], "c", value),
        ),
        (
            "unprivileged_groups",
            lambda: statistical_parity_difference(df, ["c", "g"], "y", 1, [{"c": value}], [{}]),
        ),
        (
            "unprivileged_groups",
            lambda: statistical_parity_difference(
                df, ["c", "g"], "y", 1, [{"c": value, "g": "a"}], [{}]
            ),
        ),
    ]


@pytest.mark.parametrize(
    "kind, cells, value", UNEQUALLED, ids=[f"{k}-{v!r}" for k, _, v in UNEQUALLED]
)
def test_a_value_no_cell_can_equal_is_refused_by_name_on_every_road(
    spark, ansi, kind, cells, value
):
    rows = [(cell, "a" if i % 2 else "b", i % 2) for i, cell in enumerate(cells * 2)]
    df = spark.createDataFrame(rows, f"c {kind}, g string, y int")
    type_name = df.schema["c"].dataType.simpleString()
    found = []
    for setting, road in roads_of(df, value):
        try:
            answer = road()
            found.append((setting, answer.collect() if hasattr(answer, "collect") else answer))
        except Exception as error:  # noqa: BLE001 - which error it is, is the finding
            text = str(error)
            named = all(part in text for part in (setting, repr(value), "'c'", type_name))
            found.append((setting, "refused" if type(error) is ValueError and named else text[:80]))
    assert found == [(setting, "refused") for setting, _ in roads_of(df, value)]
    config = fairness_config([value], ["a"], label="c", attribute="g")
    with pytest.raises(ValueError, match="favourable_label"):
        MetricManager().evaluate(spark, config, df)


AGES = ["16", "NA", "17", "25", "unknown", "60", "61", None]


def test_markers_in_a_text_column_lie_in_no_range_and_equal_no_number(spark, ansi):
    """A text column as a CSV reader leaves one, with markers beside the numbers."""
    frame = pd.DataFrame({"age": AGES, "label": [1, 0, 1, 1, 0, 1, 0, 1]})
    df = spark.createDataFrame(frame, "age string, label int")
    numbers = pd.to_numeric(frame.age, errors="coerce")
    for groups, member in (
        ([[25, 60]], numbers.between(25, 60)),
        ([17], numbers == 17),
        ([17, 61], numbers.isin([17, 61])),
        ([[16, 17.5], 61], numbers.between(16, 17.5) | (numbers == 61)),
    ):
        marked = StatisticalParityEvaluator._process_data(df, "age", groups).toPandas()
        assert marked.age.tolist() == member.astype(int).tolist()
    labelled = FairnessMetricUtils.process_favorable(df.withColumnRenamed("age", "a"), "a", [17])
    assert labelled.toPandas().a.tolist() == (numbers == 17).astype(int).tolist()
    config = fairness_config([1], [[25, 60]], attribute="age")
    result = MetricManager().evaluate(spark, config, df.na.drop())["metrics_result"]["fairness"]
    kept = frame.dropna()
    member = pd.to_numeric(kept.age, errors="coerce").between(25, 60)
    expected = kept.label[~member].mean() - kept.label[member].mean()
    assert result["statistical_parity_difference"][0]["age"] == pytest.approx(expected, abs=1e-12)


WHOLE_AGES = [16, 17, 18, 30, 31, None]
# Texts and bounds against whole numbers, read as the exact number they spell.
EXACT_BOUNDS = [
    ([["17.5", 30]], [0, 0, 1, 1, 0, 0]),
    ([[18, "30.5"]], [0, 0, 1, 1, 0, 0]),
    ([["1e1", "1.7e1"]], [1, 1, 0, 0, 0, 0]),
    ([[fractions.Fraction(35, 2), 2**70]], [0, 0, 1, 1, 1, 0]),
    ([[-(2**70), D("16.5")]], [1, 0, 0, 0, 0, 0]),
    (["17.5"], [0] * 6),
    (["17.0", " 31 "], [0, 1, 0, 0, 1, 0]),
    ([["-0", "0017"]], [1, 1, 0, 0, 0, 0]),
]


@pytest.mark.parametrize("groups, expected", EXACT_BOUNDS)
def test_text_values_and_bounds_meet_whole_numbers_as_the_number_they_spell(
    spark, ansi, groups, expected
):
    df = spark.createDataFrame([(i, a) for i, a in enumerate(WHOLE_AGES)], "i int, age int")
    marked = StatisticalParityEvaluator._process_data(df, "age", groups).orderBy("i")
    assert [row.age for row in marked.collect()] == expected


def test_a_bound_that_the_column_holds_is_read_though_no_literal_holds_it(spark, ansi):
    df = spark.createDataFrame([(D("5.5"),), (D("-1"),), (None,)], "d decimal(31,9)")
    marked = StatisticalParityEvaluator._process_data(df, "d", [[0, 10**20]])
    assert [row.d for row in marked.collect()] == [1, 0, 0]


@pytest.mark.parametrize(
    "kind, bounds",
    [
        ("int", ["twenty", 30]),
        ("int", [DAY, DAY]),
        ("date", [1, 2]),
        ("int", [1 + 0j, 2]),
        ("int", [datetime.timedelta(days=1), 2]),
    ],
)
def test_a_bound_of_a_kind_the_column_cannot_order_is_refused_by_name(spark, ansi, kind, bounds):
    cell = DAY if kind == "date" else 1
    df = spark.createDataFrame([(cell,)], f"c {kind}")
    with pytest.raises(ValueError) as raised:
        StatisticalParityEvaluator._process_data(df, "c", [bounds]).collect()
    assert type(raised.value) is ValueError
    assert "'c'" in str(raised.value) and "reference_group" in str(raised.value)
