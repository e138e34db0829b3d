"""Group values of another type than the fit's: each meets the fitted group whose value it equals,
and any other is a group that the fit never saw, in both ANSI modes."""

import datetime
import functools
from decimal import Decimal

import pandas as pd
import pytest
import value_kinds
from py4j.protocol import Py4JJavaError
from pyspark.errors import PySparkException
from value_kinds import SPARK_NUMBER_TYPES, SPARK_OTHER_TYPES

from corvane.metrics.fairness.transformers.postprocessing.pellwick import ZelkSollarin
from fairness.fair_data import unfair_scores
from vantor.fairness.algorithms.postprocessing.sollarin import Sollarin

pytestmark = pytest.mark.xdist_group("fair_score_groups")

ROLES = {"probabilities": "score", "protected": "group"}
SCORE = 0.4

# The fitted groups of each kind, as the Spark type of the fitted column and its two values.
FITS = {
    "truth values": ("boolean", [False, True]),
    "whole numbers": ("bigint", [0, 1]),
    "decimals": ("decimal(3,2)", [Decimal("0.50"), Decimal("1.50")]),
    "texts": ("string", ["1", "2"]),
}


@pytest.fixture(scope="module")
def fitted(spark, tmp_path_factory):
    """The transformer fitted on unfair scores with groups of a kind; each kind is fitted once."""
    rows = unfair_scores(400, 2, seed=9, shift=0.2)

    @functools.cache
    def fit(kind):
        spark_type, values = FITS[kind]
        groups = [values[int(group[1:])] for group in rows.group]
        frame = spark.createDataFrame(
            list(zip(rows.score.tolist(), groups, strict=True)),
            f"score double, group {spark_type}",
        )
        transformer = ZelkSollarin(0.02, "MSP")
        return transformer.fit(spark, frame, ROLES, str(tmp_path_factory.mktemp("groups")))

    return fit


def transformed_score(spark, transformer, frame):
    return transformer.predict_proba(spark, frame, ROLES).head().score_transformed


def check_group(spark, transformer, fit_kind, frame, fitted_value):
    """The single row of `frame` is transformed as a row of `fitted_value` (its group in the fit's
    own type) is, or, for none, fails as a group that the fit never saw."""
    if fitted_value is None:
        with pytest.raises((PySparkException, Py4JJavaError), match="a group that the fit never"):
            transformer.predict_proba(spark, frame, ROLES).collect()
        return
    own = spark.createDataFrame([(SCORE, fitted_value)], f"score double, group {FITS[fit_kind][0]}")
    assert transformed_score(spark, transformer, frame) == transformed_score(
        spark, transformer, own
    )


@pytest.mark.parametrize(
    "fit_kind, kind, value, fitted_value",
    [
        ("truth values", "string", "1", True),
        ("truth values", "string", "0", False),
        ("truth values", "string", "true", True),
        ("truth values", "string", "1.0", True),
        ("truth values", "string", "yes", None),
        ("truth values", "int", 2, None),
        ("truth values", "double", 0.0, False),
        ("decimals", "string", "0.5", Decimal("0.50")),
        ("decimals", "string", "1.500", Decimal("1.50")),
        ("decimals", "string", "0.501", None),
        ("decimals", "string", "5e-1", None),
        ("decimals", "double", 0.5, Decimal("0.50")),
        ("decimals", "decimal(4,3)", Decimal("0.500"), Decimal("0.50")),
        ("decimals", "int", 1, None),
        ("texts", "double", 1.0, "1"),
        ("texts", "bigint", 2, "2"),
        ("texts", "decimal(5,2)", Decimal("2.00"), "2"),
        ("texts", "boolean", True, "1"),
        ("texts", "double", 1.5, None),
        ("whole numbers", "string", "1.0", 1),
        ("whole numbers", "string", "-0", 0),
        ("whole numbers", "string", "01", None),
        ("whole numbers", "string", " 1", None),
        ("whole numbers", "string", "1" + "0" * 30, None),
        ("whole numbers", "double", 0.5, None),
        ("whole numbers", "date", datetime.date(1970, 1, 2), None),
        ("whole numbers", "timestamp", datetime.datetime(1970, 1, 1, 0, 0, 1), None),
    ],
)
def test_a_value_meets_the_fitted_group_it_equals(
    spark, fitted, ansi, fit_kind, kind, value, fitted_value
):
    frame = spark.createDataFrame([(SCORE, value)], f"score double, group {kind}")
    check_group(spark, fitted(fit_kind), fit_kind, frame, fitted_value)


# The one of each Spark type: the number 1, the truth value true, or a value that is no number.
ONE_OF_TYPE = {
    **{kind: Decimal(1) if kind.startswith("decimal") else 1 for kind in SPARK_NUMBER_TYPES},
    "float": 1.0,
    "double": 1.0,
    "string": "1",
    "varchar(6)": "1",
    "boolean": True,
    "date": datetime.date(2024, 1, 2),
    "timestamp": datetime.datetime(2024, 1, 2, 3, 4, 5),
    "timestamp_ntz": datetime.datetime(2024, 1, 2, 3, 4, 5),
    "binary": b"1",
}
assert set(SPARK_OTHER_TYPES) <= set(ONE_OF_TYPE)


@pytest.mark.parametrize("fit_kind", ["truth values", "texts"])
@pytest.mark.parametrize("kind", list(ONE_OF_TYPE))
def test_one_of_every_type_meets_the_group_one(spark, fitted, ansi, fit_kind, kind, spark_column):
    """1 in every number type, the text "1" and true are the group true and the group "1"; a date,
    a moment and bytes are neither."""
    one = {"truth values": True, "texts": "1"}[fit_kind]
    number = kind not in ("date", "timestamp", "timestamp_ntz", "binary")
    expected = one if number or (fit_kind == "texts" and kind == "binary") else None
    frame = spark_column([ONE_OF_TYPE[kind]], kind, name="group")
    frame = frame.selectExpr(f"{SCORE} as score", "group")
    check_group(spark, fitted(fit_kind), fit_kind, frame, expected)


def test_a_value_that_two_text_groups_spell_meets_neither(spark, ansi):
    """The texts "1" and "1.0" are two groups of a fit; the number 1 equals both."""
    transformer = Sollarin(0.02, "MSP")
    transformer.lambdas = [0.3, -0.3]
    transformer.groups = 2
    transformer.attribute = "group values"
    transformer.ohe_map = {"A": {0: "1", 1: "1.0"}, "A_ohe": {0: [1.0, 0.0], 1: [0.0, 1.0]}}
    numbers = spark.createDataFrame([(SCORE, 1)], "score double, group int")
    with pytest.raises((PySparkException, Py4JJavaError), match="group that the fit never saw: 1"):
        transformer.predict_proba(numbers, "score", "group").collect()
    texts = spark.createDataFrame([(SCORE, "1.0")], "score double, group string")
    assert transformer.predict_proba(texts, "score", "group").head()[-1] != SCORE


def char_frame(spark_table, rows, kind):
    return spark_table(rows, f"score double, group {kind}")


@pytest.fixture(scope="module")
def char_fit(spark, tmp_path_factory):
    """The transformer fitted on the groups "1" and "2" of a CHAR(6) column."""
    rows = unfair_scores(400, 2, seed=9, shift=0.2)
    groups = [str(int(group[1:]) + 1) for group in rows.group]
    frame, view = value_kinds.spark_table(
        spark,
        list(zip(rows.score.tolist(), groups, strict=True)),
        "score double, group char(6)",
        tmp_path_factory.mktemp("char-fit"),
    )
    assert frame.schema["group"].metadata["__CHAR_VARCHAR_TYPE_STRING"] == "char(6)"
    transformer = ZelkSollarin(0.02, "MSP")
    yield transformer.fit(spark, frame, ROLES, str(tmp_path_factory.mktemp("char")))
    spark.catalog.dropTempView(view)


@pytest.mark.parametrize(
    "kind, value, fitted_value",
    [
        ("string", "2", "2"),
        ("varchar(6)", "2", "2"),
        ("char(6)", "2", "2"),
        ("char(3)", "1", "1"),
        ("bigint", 2, "2"),
        ("pandas", "1", "1"),
        ("string", "3", None),
        ("char(6)", "3", None),
    ],
)
def test_groups_fitted_on_a_char_column_meet_the_same_groups_of_any_kind(
    spark, spark_table, char_fit, ansi, kind, value, fitted_value
):
    if kind == "pandas":
        frame = pd.DataFrame({"score": [SCORE], "group": pd.array([value], dtype="string")})
    else:
        frame = char_frame(spark_table, [(SCORE, value)], kind)
    check_group(spark, char_fit, "texts", frame, fitted_value)


@pytest.mark.parametrize(
    "fit_kind, value, fitted_value",
    [
        ("texts", "2", "2"),
        ("texts", "3", None),
        ("whole numbers", "1", 1),
        ("whole numbers", "2", None),
    ],
)
def test_char_cells_meet_groups_fitted_on_texts_and_whole_numbers(
    spark, spark_table, fitted, ansi, fit_kind, value, fitted_value
):
    frame = char_frame(spark_table, [(SCORE, value)], "char(6)")
    check_group(spark, fitted(fit_kind), fit_kind, frame, fitted_value)
