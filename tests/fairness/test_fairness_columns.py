"""The column conversions of the fairness metrics and the fairness functions they call."""

import decimal
import fractions

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import Row
from pyspark.sql import functions as F
from spark_modes import ansi_mode

from corvane.metrics.fairness.impl.ambrisk import FairnessMetricUtils
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator
from vantor.fairness.metrics.metrics import (
    smoothed_empirical_differential_fairness,
    statistical_parity_difference,
)

from spark_jobs import jobs_started


@pytest.mark.parametrize(
    "favourable, labels, expected",
    [
        ([1, 2], [1, 2, 3, None], [1, 1, 0, 0]),
        ([2, 2, 2], [1, 2, 3, None], [0, 1, 0, 0]),
        ([None], [1, 2, 3, None], [0, 0, 0, 0]),
        # A text where the list belongs is the one label it names.
        ("ab", ["a", "b", "ab", None], [0, 0, 1, 0]),
        ([], ["a", "b", "ab", None], [0, 0, 0, 0]),
    ],
)
def test_favourable_labels_become_an_integer_column_placed_last(
    spark, favourable, labels, expected
):
    kind = "string" if isinstance(labels[0], str) else "bigint"
    df = spark.createDataFrame(
        [(i, v, -i) for i, v in enumerate(labels)], f"a int, `l.b` {kind}, b int"
    )
    result = FairnessMetricUtils.process_favorable(df, "l.b", favourable)
    assert result.columns == ["a", "b", "l.b"] and dict(result.dtypes)["l.b"] == "int"
    assert [r["l.b"] for r in result.orderBy("a").collect()] == expected
    assert df.columns == ["a", "l.b", "b"]


@pytest.mark.parametrize(
    "groups, ages, expected",
    [
        ([[18, 30]], [17, 18, 30, 31], [0, 1, 1, 0]),
        ([[30, 18]], [17, 18, 30, 31], [0, 0, 0, 0]),
        ([[18, 30], 65], [20, 65, 70, None], [1, 1, 0, 0]),
        ([[None, 30], None], [20, 65, 70, None], [0, 0, 0, 0]),
    ],
)
def test_reference_groups_mark_values_and_inclusive_ranges(spark, groups, ages, expected):
    df = spark.createDataFrame([(i, a, 1) for i, a in enumerate(ages)], "i int, `a``ge` int, l int")
    result = StatisticalParityEvaluator._process_data(df, "a`ge", groups)
    assert result.columns == ["i", "l", "a`ge"] and dict(result.dtypes)["a`ge"] == "int"
    assert [r["a`ge"] for r in result.orderBy("i").collect()] == expected


@pytest.mark.parametrize("groups", [[[18, 30, 40]], [[5]], [[]], [65, [1]]])
def test_a_range_without_two_bounds_is_refused(spark, groups):
    df = spark.createDataFrame([(1,)], "age int")
    with pytest.raises(Exception) as raised:
        StatisticalParityEvaluator._process_data(df, "age", groups)
    assert type(raised.value) is Exception and str(raised.value) == "attribution in wrong type."


def test_has_column_knows_only_top_level_names_exactly(spark):
    df = spark.createDataFrame([Row(Label=1, s=Row(a=1), **{"x.y": 2})])
    answers = [
        FairnessMetricUtils.has_column(df, name) for name in ("Label", "label", "s.a", "x.y")
    ]
    assert answers == [True, False, False, True]


@pytest.fixture(scope="module")
def weighted(spark):
    draw = np.random.default_rng(3)
    frame = pd.DataFrame(
        {
            "g.1": draw.integers(0, 2, 500),
            "h": draw.choice(["a", "b", "c"], 500),
            "y": draw.integers(0, 2, 500),
            "w": draw.random(500) * 3,
        }
    )
    return frame, spark.createDataFrame(frame)


@pytest.mark.parametrize("ansi", [True, False], indirect=True)
def test_parity_difference_honours_weights_and_text_group_values(spark, weighted, ansi):
    frame, df = weighted
    rate = {
        g: np.average(frame.y[frame["g.1"] == g], weights=frame.w[frame["g.1"] == g])
        for g in (0, 1)
    }
    value = statistical_parity_difference(
        df, ["g.1"], "y", 1, [{"g.1": "0"}], [{"g.1": "1"}], sample_weights_name="w"
    )
    plain = statistical_parity_difference(df, ["g.1"], "y", 1, [{"g.1": 0}], [{"g.1": 1}])
    assert value == pytest.approx(rate[0] - rate[1], abs=1e-12)
    counts = frame.groupby("g.1").y.mean()
    assert plain == pytest.approx(counts[0] - counts[1], abs=1e-12)


NAN_TEXT, INF_TEXT = "nan", "inf"  # the floats that a floating column alone reads

# Texts that each of Spark's casts reads its own way: separators, other scripts' digits, hex,
# blanks, signs, fractions of whole numbers, exponents, overflow, special values, type suffixes.
# Each is the exact number it spells in decimal notation, or none.
F_ = fractions.Fraction
SPELLED = {
    "1_000": None, "٥٠١": 501, "0x1F": None, " 501 ": 501, "+501": 501, "501.0": 501,
    "501.9": F_("501.9"), "5e2": 500, "1e400": 10**400, "NaN": NAN_TEXT, "Infinity": INF_TEXT,
    "-0": 0, "": None, "５０１": 501, "501L": None, "501D": None, "١.٥": F_(3, 2), "0.5": F_(1, 2),
    "1.005": F_("1.005"), "１": 1, "1.5": F_(3, 2), "1d": None, "-0.5": F_(-1, 2), "2.5": F_(5, 2),
}  # fmt: skip
TEXTS = [
    "1_000", "٥٠١", "0x1F", " 501 ", "+501", "501.0", "501.9", "5e2", "1e400", "NaN",
    "Infinity", "-0", "", "５０１", "501L", "501D", "١.٥", "0.5", "1.005", "１", "1.5", "1d",
    "-0.5", "2.5",
]  # fmt: skip
NAN, INF, D = float("nan"), float("inf"), decimal.Decimal
NUMBER_CELLS = {
    "int": [0, 1, 31, 500, 501, 1000],
    "bigint": [0, 1, 31, 501, 1000, 2**40],
    "smallint": [0, 1, 31, 500, 501, 1000],
    "tinyint": [0, 1, 31, -5, 100],
    "double": [0.0, -0.0, 1.5, 31.0, 500.0, 501.0, 501.9, 1000.0, NAN, INF],
    "float": [0.0, -0.0, 1.5, 31.0, 500.0, 501.0, 501.9, 1000.0, NAN, INF],
    "decimal(10,4)": [D("0"), D("1.5"), D("31"), D("500"), D("501"), D("501.9"), D("1000")],
    "decimal(5,2)": [D("0"), D("1.5"), D("31"), D("500"), D("501"), D("501.9")],
    # Outside ANSI mode Spark reads text against a whole decimal as that decimal, rounding.
    "decimal(10,0)": [D("0"), D("1"), D("2"), D("3"), D("31"), D("501"), D("1000")],
    "decimal(38,0)": [D("-1"), D("0"), D("1"), D("2"), D("501"), D(10**37)],
}


def meets(kind, cell, number):
    """Whether the cell equals the number a text spells: exactly, or as the nearest float of a
    floating column, which alone reads NaN and the infinities."""
    if cell is None or number is None:
        return False
    floating = kind in ("double", "float")
    if number in (NAN_TEXT, INF_TEXT):
        return floating and (cell != cell if number == NAN_TEXT else cell == INF)
    if not floating:
        return F_(cell) == number
    nearest = float(number) if number < 10**300 else INF
    if kind == "float":  # the column holds each cell as the nearest 32-bit float
        return np.float32(cell) == np.float32(nearest)
    return cell == nearest


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("kind", NUMBER_CELLS)
def test_a_text_against_a_numeric_column_holds_the_rows_of_the_number_it_spells(spark, kind, ansi):
    """The label's and the groups' texts select the cells that equal the exact number they spell,
    or are refused where they spell none, in both modes. The unprivileged side is a
    set test, the privileged one a combination of two attributes; the label column holds the same
    cells in another order.
    (A cached frame is not used: Spark's filters on one pass over NaN cells.)"""
    cells = NUMBER_CELLS[kind] + [None]
    rows = [
        (j, k, cell, cells[(j + 1 + k) % len(cells)])
        for j, cell in enumerate(cells)
        for k in (0, 1)
    ]
    df = spark.createDataFrame(rows, f"j int, k int, v {kind}, w {kind}")
    j = np.array([row[0] for row in rows])
    k = np.array([row[1] for row in rows])
    differing = []
    for text in TEXTS:
        equal = {j for j, cell in enumerate(cells) if meets(kind, cell, SPELLED[text])}
        unread = SPELLED[text] is None or (
            SPELLED[text] in (NAN_TEXT, INF_TEXT) and kind not in ("double", "float")
        )
        if unread:
            expected = "cannot be compared with the numeric column 'w'"
        else:
            unprivileged = np.isin(j, list(equal))
            privileged = unprivileged & (k == 1)
            favourable = np.isin((j + 1 + k) % len(cells), list(equal))
            if not unprivileged.any():
                expected = "the unprivileged group is empty"
            elif not privileged.any():
                expected = "the privileged group is empty"
            else:
                expected = favourable[unprivileged].mean() - favourable[privileged].mean()
        try:
            found = statistical_parity_difference(
                df, ["v", "k"], "w", text, [{"v": text}, {"v": text}], [{"v": text, "k": 1}]
            )
        except ValueError as error:
            found = str(error)
        if isinstance(expected, str) and expected not in str(found):
            differing.append((text, expected, found))
        if not isinstance(expected, str) and found != pytest.approx(expected, abs=1e-12):
            differing.append((text, expected, found))
    assert differing == []


def test_differential_fairness_follows_the_smoothed_rates(spark, weighted):
    frame, df = weighted
    for concentration in (0.5, 4.0):
        grouped = frame.groupby(["g.1", "h"]).y.agg(["sum", "size"])
        rates = (grouped["sum"] + concentration / 2) / (grouped["size"] + concentration)
        expected = max(np.ptp(np.log(rates)), np.ptp(np.log1p(-rates)))
        answer = smoothed_empirical_differential_fairness(
            df, ["g.1", "h"], "y", 1, concentration=concentration
        )
        assert answer == pytest.approx(expected, abs=1e-12)
    assert smoothed_empirical_differential_fairness(df, [], "y", 1) == 0.0


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda df: statistical_parity_difference(
                df, ["g.1"], "y", 1, [{"g.1": "0"}], [{"g.1": 7}]
            ),
            "the privileged group is empty",
        ),
        (
            lambda df: statistical_parity_difference(
                df, ["g.1"], "y", 1, [{"h": "a"}], [{"g.1": 1}]
            ),
            "names 'h', which is no protected attribute",
        ),
        (
            lambda df: statistical_parity_difference(
                df, ["g.1"], "y", 1, [{"g.1": "x"}], [{"g.1": 1}]
            ),
            "the value 'x' cannot be compared with the numeric column 'g.1'",
        ),
        (
            lambda df: statistical_parity_difference(df, ["g"], "y", 1, [], []),
            "the data frame has no protected attribute column 'g'",
        ),
        (
            lambda df: smoothed_empirical_differential_fairness(df.limit(0), ["h"], "y", 1),
            "there are no rows to measure",
        ),
        (
            lambda df: smoothed_empirical_differential_fairness(
                df, ["h"], "y", 1, concentration=-1
            ),
            "the concentration must be a number of at least 0",
        ),
    ],
)
def test_fairness_functions_refuse_what_they_cannot_measure(weighted, call, message):
    with pytest.raises(ValueError, match=message):
        call(weighted[1])


def test_a_column_named_like_the_working_column_gives_its_place(spark):
    df = spark.createDataFrame(
        [(1, 9, "yes", 30)], "a int, _fixed_favorable int, l string, age int"
    )
    labelled = FairnessMetricUtils.process_favorable(df, "l", ["yes"])
    assert labelled.columns == ["a", "l", "age"] and labelled.first()["l"] == 1
    df = df.withColumnRenamed("_fixed_favorable", "_fixed_majorities")
    grouped = StatisticalParityEvaluator._process_data(df, "age", [[18, 40]])
    assert grouped.columns == ["a", "age", "l"] and grouped.first()["age"] == 1


# Label and attribute codings that truth values and numbers meet: truth values, whole numbers other
# than 0/1, 0.0/1.0 with a signed zero, whole and fractional decimals, and digits as text.
TRUTH_AND_NUMBER_CELLS = {
    "boolean": [True, False],
    "tinyint": [1, 2, 0],
    "int": [-1, 1, 0],
    "bigint": [0, 1],
    "float": [0.0, 1.0, 1.5],
    "double": [0.0, 1.0, -0.0],
    "decimal(10,0)": [D(0), D(1), D(2)],
    "decimal(6,2)": [D("0.00"), D("1.00"), D("1.50")],
    "string": ["0", "1"],
}
TRUTH_AND_NUMBER_VALUES = [
    True, False, 1, 0, 2, -1, 1.0, -0.0, NAN, 1.5, D("1"), D("1.00"), D("1.5"), D("-0"), np.True_,
    np.int8(1), np.float32(1), "1",
]  # fmt: skip


def spark_literal(value):
    if isinstance(value, np.float32):
        return F.lit(value.item()).cast("float")
    return F.lit(value.item() if isinstance(value, np.generic) else value)


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("kind", TRUTH_AND_NUMBER_CELLS)
def test_truth_values_and_numbers_meet_as_outside_ansi_mode(spark, kind, ansi):
    """The label, a set test and a combination hold the rows that Spark's comparison outside ANSI
    mode selects, the truth value counting as 1 or 0, in both modes: ANSI mode refuses the pair."""
    cells = TRUTH_AND_NUMBER_CELLS[kind]
    draw = np.random.default_rng(5)
    rows = [
        (j, str(draw.choice(["a", "b", "c"])), cells[j % len(cells)], cells[(j // 2) % len(cells)])
        for j in range(36)
    ]
    df = spark.createDataFrame(rows, f"j int, g string, y {kind}, m {kind}")
    g = np.array([row[1] for row in rows])
    with ansi_mode(spark, False):
        tests = [
            (df[name] == spark_literal(value)).alias(f"{name}{k}")
            for k, value in enumerate(TRUTH_AND_NUMBER_VALUES)
            for name in ("y", "m")
        ]
        equal = df.select("j", *tests).orderBy("j").toPandas().fillna(False).astype(bool)
    differing = []
    for k, value in enumerate(TRUTH_AND_NUMBER_VALUES):
        favourable, member = equal[f"y{k}"].to_numpy(), equal[f"m{k}"].to_numpy()
        unprivileged = member | (g == "b")
        privileged = (member & (g == "a")) | (g == "c")
        parity = favourable[unprivileged].mean() - favourable[privileged].mean()
        rates = pd.Series(favourable).groupby(g).agg(lambda f: (f.sum() + 0.5) / (len(f) + 1))
        differential = max(np.ptp(np.log(rates)), np.ptp(np.log1p(-rates)))
        found = (
            statistical_parity_difference(
                df, ["m", "g"], "y", value, [{"m": value}, {"g": "b"}],
                [{"m": value, "g": "a"}, {"g": "c"}],
            ),
            smoothed_empirical_differential_fairness(df, ["g"], "y", value),
        )  # fmt: skip
        if found != pytest.approx((parity, differential), abs=1e-12):
            differing.append((value, found, (parity, differential)))
    assert differing == []


@pytest.mark.parametrize(
    "kind, cells, groups, expected",
    [
        ("boolean", [True, False, None], [[False, True]], [1, 1, 0]),
        ("boolean", [True, False, None], [[None, None], True], [1, 0, 0]),
        ("int", [0, 1, 2], [[0, 1]], [1, 1, 0]),
        ("boolean", [True, False, None], [[0, 1]], "[0, 1]"),
        ("boolean", [True, False, None], [True, [None, np.int64(1)]], "[None, np.int64(1)]"),
        ("int", [0, 1, 2], [[False, True]], "[False, True]"),
        ("double", [0.0, 1.0, 2.0], [[0, np.True_]], "[0, np.True_]"),
        ("decimal(4,1)", [D(0), D(1), D(2)], [1, [D(0), True]], "[Decimal('0'), True]"),
    ],
)
def test_a_range_of_truth_values_against_numbers_is_refused_by_name(
    spark, kind, cells, groups, expected
):
    """Spark orders no truth value among numbers, in either mode."""
    df = spark.createDataFrame(list(enumerate(cells)), f"i int, `a.b` {kind}")
    if isinstance(expected, str):
        with pytest.raises(ValueError) as raised:
            StatisticalParityEvaluator._process_data(df, "a.b", groups)
        assert str(raised.value) == (
            f"the range {expected} cannot be compared with the column 'a.b': Spark orders no "
            "truth value among numbers"
        )
    else:
        grouped = StatisticalParityEvaluator._process_data(df, "a.b", groups)
        assert [r["a.b"] for r in grouped.orderBy("i").collect()] == expected


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize(
    "value, expected",
    [
        (D("0.5"), None),
        (D("-0.05"), None),
        (np.float64(0.5), []),
        (D("0.00"), [1]),
        (D("1.0"), [0]),
        (D("10.5"), []),
    ],
)
def test_a_decimal_that_holds_no_one_is_refused_against_truth_values(spark, value, expected, ansi):
    """Spark would cast the truth value to the decimal's type, which holds no 1 between -1 and 1,
    so such a decimal is refused; a 0 or a 1 it compares without a cast."""
    df = spark.createDataFrame(
        [(0, True, 1), (1, False, 0), (2, None, 1)], "i int, b boolean, y int"
    )
    before = jobs_started(spark)
    rows = {
        "label": lambda: FairnessMetricUtils.process_favorable(df, "b", [value]),
        "set test": lambda: StatisticalParityEvaluator._process_data(df, "b", [value, value]),
    }
    for convert in rows.values():
        if expected is None:
            with pytest.raises(ValueError) as raised:
                convert()
            assert str(raised.value).startswith(
                f"the value {value!r} cannot be compared with the truth-valued column 'b'"
            )
        else:
            assert sorted(r.i for r in convert().where("b = 1").collect()) == expected
    functions = [
        lambda: smoothed_empirical_differential_fairness(df, ["i"], "b", value),
        lambda: statistical_parity_difference(
            df, ["b", "i"], "y", 1, [{"b": value, "i": 1}, {"b": value}], [{}]
        ),
    ]
    if expected is None:
        for function in functions:
            with pytest.raises(ValueError, match="truth-valued column 'b'"):
                function()
    else:
        y = np.array([1, 0, 1])
        mixed = np.log(3) if 0 < len(expected) < 3 else 0.0
        parity = y[expected].mean() - y.mean() if expected else "unprivileged group is empty"
        assert functions[0]() == pytest.approx(mixed, abs=1e-12)
        if expected:
            assert functions[1]() == pytest.approx(parity, abs=1e-12)
        else:
            with pytest.raises(ValueError, match=parity):
                functions[1]()
    if expected is None:
        # Refused from the types alone, before any query runs: the answer stands whatever Spark
        # itself makes of such a comparison.
        assert jobs_started(spark) == before


# Text meets a collated column as the collation compares it, in a group of two attributes as a
# single value does. Each case: the collation, the groups, and which of the rows they hold.
COLLATED_CELLS = [("Gold", "A"), ("gold", "a"), ("GOLD", "b"), ("silver", "a"), ("gold", None)]
COLLATED_GROUPS = [
    ("UTF8_LCASE", [{"p": "gold", "q": "a"}], [1, 1, 0, 0, 0]),
    ("UNICODE_CI", [{"p": "GOLD", "q": "B"}, {"p": "Silver", "q": "A"}], [0, 0, 1, 1, 0]),
    ("UNICODE_CI", [{"p": "gold"}], [1, 1, 1, 0, 1]),
]


@pytest.mark.parametrize("collation, groups, held", COLLATED_GROUPS)
def test_groups_meet_collated_text_as_the_collation_compares(spark, ansi, collation, groups, held):
    cells = zip(COLLATED_CELLS, held, strict=True)
    favourable = [(i, p, q, h) for i, ((p, q), h) in enumerate(cells)]
    kind = f"string collate {collation}"
    df = spark.createDataFrame(favourable, f"i int, p {kind}, q {kind}, y int")
    found = statistical_parity_difference(df, ["p", "q"], "y", 1, groups, [{}])
    assert found == pytest.approx(1 - sum(held) / len(held))
