"""Reference groups and favourable labels of thousands of values, and the answers a membership
test gives for each kind of column and value."""

import datetime
import decimal
import enum
import fractions

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F
from pyspark.sql.types import (
    BooleanType,
    DateType,
    DecimalType,
    DoubleType,
    FloatType,
    NumericType,
    StringType,
    TimestampType,
)
from spark_modes import ansi_mode

from corvane.core.stavrock import MetricManager
from corvane.metrics.fairness.impl.ambrisk import FairnessMetricUtils
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator
from vantor.fairness.metrics.metrics import statistical_parity_difference


@pytest.fixture(scope="module")
def zip_codes(spark):
    draw = np.random.default_rng(11)
    rows = 4000
    frame = pd.DataFrame(
        {
            "zip.code": [f"{z:05d}" for z in draw.integers(0, 20000, rows)],
            "age": draw.integers(16, 90, rows),
            "outcome": draw.integers(0, 6000, rows),
        }
    )
    return frame, spark.createDataFrame(frame)


def test_thousands_of_values_agree_with_pandas(spark, zip_codes):
    frame, df = zip_codes
    draw = np.random.default_rng(12)
    zips = [f"{z:05d}" for z in draw.choice(20000, 3000, replace=False)]
    ages = [int(a) for a in draw.choice(np.arange(16, 90), 40, replace=False)]
    favourable = [int(v) for v in draw.choice(6000, 2500, replace=False)]

    grouped = StatisticalParityEvaluator._process_data(df, "zip.code", zips).toPandas()
    assert (grouped["zip.code"] == frame["zip.code"].isin(zips)).all()
    mixed = ages[:20] + [[30, 35], [70, 72]] + ages[20:]
    by_age = StatisticalParityEvaluator._process_data(df, "age", mixed).toPandas()["age"]
    member = frame.age.isin(ages) | frame.age.between(30, 35) | frame.age.between(70, 72)
    assert (by_age == member).all()
    labelled = FairnessMetricUtils.process_favorable(df, "outcome", favourable).toPandas()
    assert (labelled.outcome == frame.outcome.isin(favourable)).all()

    config = {
        "configuration": {
            "problem_type": "binary",
            "label_column": "outcome",
            "fairness": {
                "metrics_configuration": {
                    "statistical_parity_difference": {"features": [["zip.code"]]}
                },
                "favourable_label": favourable,
                "protected_attributes": [{"feature": "zip.code", "reference_group": zips}],
            },
        }
    }
    result = MetricManager().evaluate(spark, config, df)["metrics_result"]["fairness"]
    outcome = frame.outcome.isin(favourable)
    privileged = frame["zip.code"].isin(zips)
    expected = outcome[~privileged].mean() - outcome[privileged].mean()
    (spd,) = result["statistical_parity_difference"]
    assert spd["zip.code"] == pytest.approx(expected, abs=1e-12)

    # The fairness function itself takes a thousand groups a side as well.
    privileged, unprivileged = (
        list(frame["zip.code"].unique()[part]) for part in np.s_[:1000, 1000:2000]
    )
    favoured = df.withColumn("outcome", (F.col("outcome") < 3000).cast("int"))
    parity = statistical_parity_difference(
        favoured,
        ["zip.code"],
        "outcome",
        1,
        [{"zip.code": z} for z in unprivileged],
        [{"zip.code": z} for z in privileged],
    )
    outcome = frame.outcome < 3000
    rate = [outcome[frame["zip.code"].isin(side)].mean() for side in (unprivileged, privileged)]
    assert parity == pytest.approx(rate[0] - rate[1], abs=1e-12)


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
def test_numpy_reference_values_read_text_zip_codes_as_numbers(spark, zip_codes, ansi):
    frame, df = zip_codes
    numbers = frame["zip.code"].astype(int)
    first = numbers[0]
    expected = []
    for privileged in (numbers.between(1, 1000), numbers == first):
        outcome = frame.outcome >= 3000
        expected.append(outcome[~privileged].mean() - outcome[privileged].mean())
    config = {
        "configuration": {
            "problem_type": "binary",
            "label_column": "outcome",
            "fairness": {
                "metrics_configuration": {
                    "statistical_parity_difference": {"features": [["zip.code"]]}
                },
                "favourable_label": list(np.arange(3000, 6000)),
                "protected_attributes": [{"feature": "zip.code", "reference_group": None}],
            },
        }
    }
    section = config["configuration"]["fairness"]
    found = []
    for groups in (list(np.arange(1, 1001)), [np.int64(first)]):
        section["protected_attributes"][0]["reference_group"] = groups
        result = MetricManager().evaluate(spark, config, df)["metrics_result"]["fairness"]
        found.append(result["statistical_parity_difference"][0]["zip.code"])
    assert found == pytest.approx(expected, abs=1e-12)


D = decimal.Decimal
DAY = datetime.date(2020, 1, 1)
NOON = datetime.datetime(2020, 1, 1, 12)
COLUMNS = {
    "text": ("string", ["1", "01", " 1", "1.5", "2147483648", "true", "a", None]),
    "numbers-as-text": ("string", ["1", "01", " 1", "0.1", "2147483648", "9007199254740993", None]),
    # Digits of other scripts: a decimal type reads them, a double does not.
    "digits-as-text": ("string", ["٥٠١", "５０１", "501.4", "500", "١.٥", "1.00", None]),
    "times-as-text": ("string", ["2020-1-1", "2020-01-01", "2020-01-01 12:00:00", None]),
    "tinyint": ("tinyint", [1, 0, 5, -1, None]),
    "int": ("int", [1, 0, 5, -1, None]),
    "long": ("bigint", [1, 2**53 + 1, 2**53, 0, None]),
    "float": ("float", [1.0, 0.1, 1.5, None]),
    "double": ("double", [1.0, 1.5, 0.1, float("nan"), 2.0**53, None]),
    "decimal": ("decimal(38,20)", [D("1"), D("1.00000000000000000001"), D("1.5"), None]),
    # Text against a whole decimal is read as that decimal outside ANSI mode, rounding.
    "whole-decimal": ("decimal(10,0)", [D("1"), D("501"), D("0"), D("2"), None]),
    "boolean": ("boolean", [True, False, None]),
    "date": ("date", [DAY, datetime.date(2020, 1, 2), None]),
    "timestamp": ("timestamp", [datetime.datetime(2020, 1, 1), NOON, None]),
}
# Every kind of value that makes a literal, alone and mixed: NumPy's scalars keep the Spark type of
# their dtype, so np.int8(1) is a tinyint and np.float32(0.1) a float, which text reads otherwise.
VALUES = [
    [1, "1"],
    ["01", 2**53, 1.5],
    [2**53, 2147483648, 1],
    [True, 0, "true"],
    [1, None, "a"],
    ["1", "01", "x"],
    [float("nan"), 5, D("1.5")],
    ["2020-01-01", "2020-1-2"],
    [None],
    [np.int64(1), np.int32(5), 2**53 + 1],
    [np.int8(1), np.int16(0), "5"],
    [np.float32(0.1), np.float64(1.5), np.float32("nan")],
    [np.float32(0.1)],
    [np.True_, np.int64(0)],
    [np.bool_(False), 1],
    [np.str_("01"), np.str_("2020-01-01"), np.int64(2**53)],
    [DAY, "2020-01-02"],
    [NOON, DAY],
    [pd.Timestamp("2020-01-01"), np.int32(1)],
    [D("2.5"), np.float32(1)],
    [D("501"), D("1.00")],
    [D("5E+2"), D("501"), D("1.5"), D("-0")],
    ["0.5", "1d", "1.5", "٥٠١", "１"],
    [fractions.Fraction(1, 2)],
    [np.uint8(1)],
    [np.datetime64("2020-01-01")],
]


LITERAL_DTYPES = [np.bool_, np.integer, np.float64, np.str_, np.datetime64]


def literal(value):
    """A NumPy scalar that `lit` takes, as the plain value it holds, a 32-bit float keeping its
    type. `lit` of the scalar itself would be a cast, which widens a decimal column with a loss of
    scale."""
    if isinstance(value, np.float32):
        return F.lit(value.item()).cast("float")
    if isinstance(value, fractions.Fraction):  # 1/2 as the decimal that holds it exactly
        return F.lit(decimal.Decimal(value.numerator) / value.denominator)
    return F.lit(value.item() if isinstance(value, tuple(LITERAL_DTYPES)) else value)


def spelled_literal(column_type, text):
    """The literal that a text meets a numeric column as: the exact number it spells in decimal
    notation between blanks, or the nearest float against a floating column, which also reads the
    words of NaN and the infinities. A `ValueError` where it spells no number."""
    trimmed = text.strip("".join(map(chr, range(33))))
    floating = isinstance(column_type, (DoubleType, FloatType))
    if floating and trimmed.lower().lstrip("+-") in ("nan", "inf", "infinity"):
        number = float(trimmed)
    else:
        try:
            number = decimal.Decimal(trimmed) if "_" not in trimmed else decimal.Decimal("NaN")
        except decimal.InvalidOperation:
            number = decimal.Decimal("NaN")
        if not number.is_finite():
            raise ValueError(text)
        exact = fractions.Fraction(number)
        number = float(exact) if floating else int(exact) if exact.denominator == 1 else number
    value = F.lit(number)
    return value.cast("float") if isinstance(column_type, FloatType) else value


def text_cells_as(df, name, value):
    """A text column's cells as the type that they meet a value of another kind as, which Spark
    reads as outside ANSI mode, by the cast that never fails; a `ValueError` where the column
    holds cells and none of them reads as that type."""
    kind = df.select(literal(value)).schema[0].dataType
    read_as = "double" if isinstance(kind, DecimalType) and kind.scale > 0 else kind.simpleString()
    cells = df[f"`{name}`"].try_cast(read_as)
    held, read = df.select(F.count(df[f"`{name}`"]), F.count(cells)).first()
    if held and not read:
        raise ValueError(value)
    return cells


def truth_and_number(column_type, value):
    """Whether the pair is a truth value and a number, which Spark compares outside ANSI mode only
    and the fairness metrics compare so in both modes."""
    truth = isinstance(value, (bool, np.bool_))
    number = not truth and isinstance(value, (int, float, decimal.Decimal, np.number))
    return (truth and isinstance(column_type, NumericType)) or (
        number and isinstance(column_type, BooleanType)
    )


def legacy_comparisons(df, pairs):
    """The frame with a column `_e<k>` for each (name, value) pair that is a truth value and a
    number: Spark's comparison of the two analysed outside ANSI mode, which keeps its reading
    when the frame is used in ANSI mode."""
    with ansi_mode(df.sparkSession, False):
        columns = [
            (df[f"`{name}`"] == literal(value)).alias(f"_e{k}")
            for k, (name, value) in enumerate(pairs)
            if value is not None and truth_and_number(df.schema[name].dataType, value)
        ]
        return df.select("*", *columns)


def equal(frame, pairs, k):
    name, value = pairs[k]
    if f"_e{k}" in frame.columns:
        return frame[f"_e{k}"]
    if isinstance(value, int) and not -(2**63) <= value < 2**63:
        return F.lit(False)  # no whole-number column holds it
    if isinstance(value, fractions.Fraction) and isinstance(
        frame.schema[name].dataType, BooleanType
    ):
        # A number meets truth values as 1 and 0 do, and holds no row where it is neither.
        return frame[f"`{name}`"] == F.lit(value == 1) if value in (0, 1) else F.lit(False)
    column_type = frame.schema[name].dataType
    if isinstance(value, str) and isinstance(column_type, NumericType):
        return frame[f"`{name}`"] == spelled_literal(column_type, value)
    if isinstance(column_type, StringType) and value is not None and not isinstance(value, str):
        return text_cells_as(frame, name, value) == literal(value)
    return frame[f"`{name}`"] == (F.lit(None) if value is None else literal(value))


def one_test_a_value(df, values):
    """Each value compared on its own, as the lists were: under Spark's coercion for its type, a
    text against numbers as the number it spells, a text column's cells against a value of another
    kind as Spark reads them outside ANSI mode."""
    pairs = [("v.x", value) for value in values]
    for value in values:
        if incomparable(df.schema["v.x"].dataType, value, df.sparkSession):
            raise ValueError(value)
    frame = legacy_comparisons(df, pairs)
    marked = F.lit(0)
    for k in range(len(pairs)):
        marked = F.when(equal(frame, pairs, k), 1).otherwise(marked)
    return frame.select(marked, marked)


def both_conversions(df, values):
    grouped = StatisticalParityEvaluator._process_data(df, "v.x", values)
    return FairnessMetricUtils.process_favorable(grouped, "w.y", values)


def answers(convert, df, values):
    """The last two columns of the converted frame, row by row, or that it is refused by name, or
    the kind of any other error: a raw error of Spark's is no refusal."""
    try:
        return [tuple(row[-2:]) for row in convert(df, values).collect()]
    except ValueError:
        return "refused"
    except Exception as error:  # noqa: BLE001 - which error it is, is the answer
        return type(error).__name__


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("kind", COLUMNS)
def test_a_membership_answers_what_each_comparison_did(spark, kind, ansi):
    spark_type, cells = COLUMNS[kind]
    df = spark.createDataFrame(
        [(i, v, v) for i, v in enumerate(cells)], f"i int, `v.x` {spark_type}, `w.y` {spark_type}"
    )
    differing = [
        values
        for values in VALUES
        if answers(both_conversions, df, values) != answers(one_test_a_value, df, values)
    ]
    assert differing == []


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
def test_parity_groups_of_each_shape_and_kind_agree_with_pandas(spark, ansi):
    draw = np.random.default_rng(13)
    rows = 600
    frame = pd.DataFrame(
        {
            "zip": [f"{z:05d}" for z in draw.integers(0, 40, rows)],
            "age": draw.integers(20, 50, rows),
            "member": draw.integers(0, 2, rows).astype(bool),
            "y": draw.integers(0, 2, rows),
        }
    )
    df = spark.createDataFrame(frame)
    unprivileged = [
        {"zip": np.int64(5)},
        {"zip": "00007"},
        {"age": "30"},
        {"age": np.int32(40), "member": np.True_},
        {"zip": None},
    ]
    privileged = [{"member": True}, {"age": 31.0}, {"zip": np.str_("00009"), "age": 22}]
    number = frame.zip.astype(int)
    masks = (
        (number == 5)
        | (frame.zip == "00007")
        | (frame.age == 30)
        | ((frame.age == 40) & frame.member),
        frame.member | (frame.age == 31) | ((frame.zip == "00009") & (frame.age == 22)),
    )
    expected = frame.y[masks[0]].mean() - frame.y[masks[1]].mean()
    attributes = ["zip", "age", "member"]
    parity = statistical_parity_difference(df, attributes, "y", 1, unprivileged, privileged)
    everyone = statistical_parity_difference(df, attributes, "y", 1, unprivileged, [{}, {"age": 1}])
    assert parity == pytest.approx(expected, abs=1e-12)
    assert everyone == pytest.approx(frame.y[masks[0]].mean() - frame.y.mean(), abs=1e-12)


class Level(enum.IntEnum):
    ONE = 1


class Code(enum.StrEnum):
    ZIP = "00501"


class Weight(float):
    pass


class Amount(decimal.Decimal):
    pass


# A column of each kind, one of them bearing a name like the working names of the groups' frames.
COMBINED = (
    "`zip.code` string, n bigint, `_G0` int, x double, f float, d decimal(38,26), b boolean, "
    "day date, t timestamp, word string, w double, y int"
)
MIDNIGHT = datetime.datetime(2020, 1, 1)
CELLS = [
    ("00501", 501, 1, 1.0, 0.1, D("1.00000000000000000000000001"), True, DAY, NOON, "a"),
    ("501", 1, 0, 1.5, 1.5, D("2147483648.00000000000000000000000001"), False, DAY, NOON, "1"),
    ("1", 2**53 + 1, 1, float("nan"), 0.1, D("1.5"), True, datetime.date(2020, 1, 2), NOON, "1"),
    ("00001", 0, 0, -0.0, 1.0, D("1"), None, DAY, MIDNIGHT, "2"),
    ("2147483648", 2**31, 1, 0.0, None, D("2147483648"), True, None, NOON, None),
    (None, 501, None, 1.0, 0.1, D("1.5"), True, DAY, None, "1"),
    ("00501", 1, 0, None, 1.5, D("1"), False, DAY, NOON, "1"),
    ("1", 1, 1, 1.5, 0.1, D("1"), True, datetime.date(2020, 1, 2), MIDNIGHT, "1"),
]
GROUPS = [
    # Text zip codes against numbers, and numeric columns against text.
    [{"zip.code": 501, "b": True}, {"zip.code": "00501", "b": False}, {"zip.code": 1, "_G0": 1}],
    [{"n": "501", "_G0": "1"}, {"n": "1", "x": "1.5"}, {"x": "1e0", "f": "0.1"}],
    [{"zip.code": 2147483648, "n": 2**31}, {"zip.code": 2**53 + 1, "n": 2**53 + 1}],
    # Text that is no number against a number fails in ANSI mode.
    [{"word": 1, "b": True}, {"word": "2", "n": 0}],
    [{"b": False, "word": 1}],
    # NumPy's scalars, a 32-bit float keeping its type.
    [{"zip.code": np.int64(1), "n": np.int32(1)}, {"x": np.float32(1.5), "f": np.float32(0.1)}],
    [{"b": np.True_, "_G0": np.int8(1)}, {"zip.code": np.str_("00501"), "d": np.int64(1)}],
    # Subclasses of the built-in types.
    [{"n": Level.ONE, "zip.code": Code.ZIP}, {"x": Weight(1.5), "d": Amount("1")}],
    # A null value matches nothing, and a null cell no value.
    [{"zip.code": None, "b": True}, {"n": 1, "b": None}, {"zip.code": "1", "_G0": 1}],
    # Duplicates, another order of the same attributes, and three attributes.
    [{"zip.code": "1", "b": True}] * 3 + [{"b": True, "zip.code": "1"}],
    [{"zip.code": "1", "n": 1, "_G0": 1}, {"_G0": 0, "n": 0, "zip.code": "00001"}],
    # Whole numbers and decimals against a decimal column of a large scale.
    [{"d": 1, "b": True}, {"d": 2147483648, "b": False}, {"d": D("1.5"), "n": "501"}],
    [{"d": D("1.00000000000000000000000001"), "_G0": 1}, {"d": D("15E-1"), "b": True}],
    [{"d": 1.5, "_G0": 1}, {"d": D("2147483648.000"), "b": True}, {"d": D("1E+0"), "b": None}],
    # Truth values against numbers, NaN and signed zeros.
    [{"b": 1, "n": True}, {"x": True, "b": 0}, {"_G0": False, "b": False}],
    [{"x": float("nan"), "b": True}, {"x": 0.0, "b": True}, {"x": -0.0, "_G0": None}],
    [{"f": 0.1, "b": True}, {"f": 1.5, "b": False}, {"x": 0, "f": 1}],
    # Dates, times and their text.
    [{"day": DAY, "t": NOON}, {"day": NOON, "t": DAY}, {"day": MIDNIGHT, "t": DAY}],
    [{"day": "2020-01-02", "t": "2020-01-01 12:00:00"}, {"day": "2020-1-1", "t": "2020-01-01"}],
    [{"day": pd.Timestamp("2020-01-02"), "b": True}, {"t": pd.Timestamp("2020-01-01"), "n": 1}],
    [{"zip.code": DAY, "b": True}],
    [{"t": np.datetime64("2020-01-01"), "b": True}],
    # Beside single attributes and an empty group.
    [{"zip.code": "1"}, {"n": 1, "b": True}, {"b": False}],
    [{}, {"n": 1, "b": True}],
    # Values of no atomic literal type, and text that is no number.
    [{"n": 2**70, "b": True}, {"n": 1, "b": True}],
    [{"n": fractions.Fraction(1, 2), "b": True}],
    [{"zip.code": "1", "b": True}, {"n": "one", "b": True}],
    [{"t": datetime.timedelta(days=1), "b": True}],
]


def incomparable(column_type, value, spark=None):
    """Whether Spark compares no value of this kind with a column of the type, or reads no truth
    value, date or moment from a text against a column of one."""
    if isinstance(value, str) and isinstance(column_type, (BooleanType, DateType, TimestampType)):
        text = spark.createDataFrame([(str(value),)], "t string")
        return text.select(F.col("t").try_cast(column_type.simpleString())).first()[0] is None
    if isinstance(value, datetime.timedelta):
        return True
    moment = isinstance(value, (datetime.date, np.datetime64))
    number = isinstance(value, (int, float, decimal.Decimal, fractions.Fraction, np.number))
    if isinstance(column_type, (NumericType, BooleanType)):
        return moment
    return number and isinstance(column_type, (DateType, TimestampType))


def by_comparisons(df, groups):
    """Each group the conjunction of its comparisons, the groups one disjunction."""
    pairs = [pair for group in groups for pair in group.items()]
    frame = legacy_comparisons(df, pairs)
    any_group = F.lit(False)
    k = 0
    for group in groups:
        every = F.lit(True)
        for _ in group:
            every = every & equal(frame, pairs, k)
            k += 1
        any_group = any_group | every
    return frame.select(any_group)


def outcome(answer, groups):
    """The answer, or the kind of error: a raw error of Spark's stays apart from a refusal."""
    try:
        return answer(groups)
    except Exception as error:  # noqa: BLE001 - which error it is, is the outcome
        return type(error).__name__


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
def test_combinations_answer_what_their_comparisons_did(spark, ansi):
    # Each row twice, favourable or not, under weights drawn at random: the favourable rate of the
    # groups then tells which rows they hold.
    weights = iter(np.random.default_rng(14).uniform(1, 2, 2 * len(CELLS)).tolist())
    rows = [cells + (next(weights), y) for cells in CELLS for y in (1, 0)]
    frame = pd.DataFrame([row[-2:] for row in rows], columns=["w", "y"])
    df = spark.createDataFrame(rows, COMBINED)
    attributes = ["zip.code", "n", "_G0", "x", "f", "d", "b", "day", "t", "word"]
    everyone = (frame.y * frame.w).sum() / frame.w.sum()

    def expected(groups):
        # A value of a kind that Spark compares with no cell of its column is refused by name;
        # a text against numbers that spells no number, or against a text column of which no cell
        # reads as the value's kind, is refused as its comparison is made.
        for name, value in ((n, v) for group in groups for n, v in group.items()):
            if incomparable(df.schema[name].dataType, value, spark):
                raise ValueError(value)
        held = by_comparisons(df, groups).collect()
        member = pd.Series([row[0] is True for row in held])
        if not member.any():
            raise ValueError("no rows")
        return (frame.y * frame.w)[member].sum() / frame.w[member].sum() - everyone

    def found(groups):
        return statistical_parity_difference(df, attributes, "y", 1, groups, [{}], "w")

    differing = []
    for groups in GROUPS:
        got, want = outcome(found, groups), outcome(expected, groups)
        if not (got == want or got == pytest.approx(want, abs=1e-12)):
            differing.append((groups, got, want))
    assert differing == []
