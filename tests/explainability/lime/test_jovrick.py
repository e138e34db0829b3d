"""Parsing LIME's feature descriptions and normalising their weights."""

import numpy as np
import pytest

from corvane.metrics.explainability.explainers.lime.jovrick import Jovrick, RelationalExpr

FIELDS = ("left_operand", "left_operator", "feature_name", "right_operator", "right_operand")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("0.50 < age <= 1.00", ("0.50", "<", "age", "<=", "1.00")),
        ("age <= 0.50", (None, None, "age", "<=", "0.50")),
        ("-0.50<x<=-0.25", ("-0.50", "<", "x", "<=", "-0.25")),
        (" 1.5e-3 <  my feature  <= 2 ", ("1.5e-3", "<", "my feature", "<=", "2")),
        # the group is taken, the rest fails, so the short form starts over
        ("5 < 10", (None, None, "5", "<", "10")),
        ("<= 5", (None, None, "", "<=", "5")),
        ("age <= 1.00 extra", (None, None, "age", "<=", "1.00")),
        ("x <= 5 .0", (None, None, "x", "<=", "5")),
        ("age <= 1e5", (None, None, "age", "<=", "1")),
        ("age <= 1.5e5", (None, None, "age", "<=", "1.5e5")),
        ("age <= 1.", (None, None, "age", "<=", "1")),
        ("a\tb <= 2", (None, None, "a       b", "<=", "2")),
        ("x == 5", (None, None, "x", "==", "5")),
        ("âge ≥ <= 3", (None, None, "âge ≥", "<=", "3")),
    ],
)
def test_comparisons_parse_into_their_pieces(text, expected):
    parsed = Jovrick.parse_feature_expr(text)
    assert tuple(getattr(parsed, field) for field in FIELDS) == expected


@pytest.mark.parametrize("text", ["-1 < x", "10 < age", "age <= .5", "a <b <= 3", "age", ""])
def test_text_that_no_form_matches_is_refused_with_the_text(text):
    with pytest.raises(
        Exception, match="^An error occurred while computing feature importance for "
    ) as caught:
        Jovrick.parse_feature_expr(text)
    assert str(caught.value).endswith(text)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (
            "0.50 < age <= 1.00",
            {"min": "0.50", "min_inclusive": False, "max": "1.00", "max_inclusive": True},
        ),
        ("age <= 0.50", {"max": "0.50", "max_inclusive": True}),
        ("age > 1.00", {"min": "1.00", "min_inclusive": False}),
        ("1 <= x < 5", {"min": "1", "min_inclusive": True, "max": "5", "max_inclusive": False}),
        ("1 < x > 5", {"min": "5", "min_inclusive": False}),
    ],
)
def test_translation_gives_the_admitted_range(text, expected):
    name, feature_range = Jovrick.parse_feature_expr(text).translate()
    assert name in ("age", "x")
    assert vars(feature_range) == expected


@pytest.mark.parametrize(
    ("text", "operator"), [("x = 5", "="), ("1.0 > x > 0.5", ">"), ("x <> 2", "<>")]
)
def test_translation_refuses_other_operators(text, operator):
    with pytest.raises(Exception, match=f"feature importance expression for {operator}$"):
        Jovrick.parse_feature_expr(text).translate()


def test_text_form_lists_the_right_operand_before_its_operator():
    text = str(Jovrick.parse_feature_expr("age <= 2"))
    assert text == (
        "{'left_operand': None, 'left_operator': None, 'feature_name': 'age', "
        "'right_operand': '2', 'right_operator': '<='}"
    )
    assert RelationalExpr({"feature_name": "  a "}).feature_name == "a"


@pytest.mark.parametrize(
    ("description", "name", "value"),
    [
        ("sex=female", "sex", "female"),
        ("sex = female", "sex", " female"),
        # only the first "=" separates the name from the value
        ("income=<=50K", "income", "<=50K"),
        ("a=b=c", "a", "b=c"),
    ],
)
def test_categorical_features_split_at_the_first_equals_sign(description, name, value):
    feature = Jovrick.get_feature_object([description, 0.3], True, True)
    assert (feature.weight, feature.feature_name, feature.feature_value) == (0.3, name, value)
    assert not hasattr(feature, "feature_range")


def test_plain_and_discretised_features():
    plain = Jovrick.get_feature_object([" age ", -1.5], False, False)
    assert vars(plain) == {"weight": -1.5, "feature_name": "age"}
    ranged = Jovrick.get_feature_object(["25.00 < age <= 40.00", 2], 0, "yes")
    assert ranged.feature_name == "age"
    assert vars(ranged.feature_range) == {
        "min": "25.00",
        "min_inclusive": False,
        "max": "40.00",
        "max_inclusive": True,
    }


def test_bad_arguments_are_refused():
    with pytest.raises(IndexError):
        Jovrick.get_feature_object(["sex", 1.0], True, False)
    with pytest.raises(TypeError, match="weighted_feature"):
        Jovrick.get_feature_object(("sex=f", 1.0), True, False)
    with pytest.raises(TypeError, match="value"):
        Jovrick.parse_feature_expr(5)
    with pytest.raises(TypeError, match="weighted_features"):
        Jovrick.normalize_feature_weights((("a", 1),))


class Label(str):
    """A caller's own kind of text."""


@pytest.mark.parametrize("kind", [np.str_, Label])
def test_text_of_a_derived_kind_is_text(kind):
    parsed = Jovrick.parse_feature_expr(kind("25.00 < age <= 40.00"))
    assert tuple(getattr(parsed, field) for field in FIELDS) == ("25.00", "<", "age", "<=", "40.00")
    ranged = Jovrick.get_feature_object([kind("age > 1.00"), 2], False, True)
    assert (ranged.feature_name, vars(ranged.feature_range)) == (
        "age",
        {"min": "1.00", "min_inclusive": False},
    )
    plain = Jovrick.get_feature_object([kind(" age "), 1], False, False)
    assert plain.feature_name == "age"
    categorical = Jovrick.get_feature_object([kind("sex=female"), 1], True, True)
    assert (categorical.feature_name, categorical.feature_value) == ("sex", "female")


@pytest.mark.parametrize(
    ("call", "parameter"),
    [
        (lambda: Jovrick.parse_feature_expr(None), "value"),
        (lambda: Jovrick.parse_feature_expr(b"age <= 2"), "value"),
        (lambda: Jovrick.get_feature_object([5, 1.0], False, True), "weighted_feature"),
        (lambda: Jovrick.get_feature_object([None, 1.0], 0, 1), "weighted_feature"),
    ],
)
def test_a_refused_text_names_its_parameter(call, parameter):
    with pytest.raises(TypeError, match=f"'{parameter}'.*expected str"):
        call()


@pytest.mark.parametrize("weights", [[2.0, -2.0], [0.5, -0.25, 0.25], [3, 0, -1e-9, 7.5]])
def test_normalised_weights_keep_their_signs_and_sum_to_one_in_size(weights):
    pairs = [[f"w{i}", w] for i, w in enumerate(weights)]
    normalised = Jovrick.normalize_feature_weights(pairs)
    expected = np.asarray(weights) / np.abs(weights).sum()
    assert [name for name, _ in normalised] == [name for name, _ in pairs]
    np.testing.assert_allclose([w for _, w in normalised], expected, rtol=1e-15)


def test_zero_weights_normalise_to_nan_without_failing():
    assert Jovrick.normalize_feature_weights([]) == []
    assert all(np.isnan(w) for _, w in Jovrick.normalize_feature_weights([("a", 0), ("b", 0.0)]))
