import numpy as np
import pytest

from corvane.common.utils import wexmoor
from corvane.common.utils.brandock import merge_two_dicts
from corvane.common.utils.tenvrick import cleanup_null_values, get, get_python_types


@pytest.mark.parametrize(
    "obj, path, expected",
    [
        ({"a": {"b": 1}}, "a.b", 1),
        ({"a": {"b": 1}}, ["a", "b"], 1),
        ({"a": {"b": 1}}, "a.c", 7),
        ({"a": None}, "a", None),
        ({"a": None}, "a.b", 7),
        ({"a": 0}, "a", 0),
        ({"a": 0}, "a.b", 7),
        ({}, "a", 7),
        ({"a.b": 1}, "a.b", 7),
        ({"a.b": 1}, ["a.b"], 1),
        ({1: {"x": 2}}, [1, "x"], 2),
    ],
)
def test_get(obj, path, expected):
    assert get(obj, path, 7) == expected


def test_get_refusals():
    assert get({"a": 1}, []) == {"a": 1}
    with pytest.raises(AttributeError):
        get({"a": [1, 2]}, "a.0")
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        get(None, "a")
    from collections import OrderedDict

    with pytest.raises(
        TypeError,
        match="Argument 'obj' has incorrect type \\(expected dict, got collections.OrderedDict\\)",
    ):
        get(OrderedDict(a=1), "a")


def test_cleanup_and_plain_types():
    value = {"a": None, "b": {"c": None, "d": 1}, "e": [{"f": None}], "g": "", "h": {"i": None}}
    assert cleanup_null_values(value) is None
    assert value == {"b": {"d": 1}, "e": [{"f": None}], "g": "", "h": {}}
    converted = get_python_types(
        {"x": np.float64(0.5), 2: np.int32(3), "m": np.arange(4).reshape(2, 2)}
    )
    assert converted == {"x": 0.5, 2: 3, "m": [[0, 1], [2, 3]]}
    assert type(converted[2]) is int and type(converted["m"][0][0]) is int
    kept = (np.int64(1),)
    assert get_python_types(kept) is kept and get_python_types(np.bool_(True)) is np.bool_(True)


def test_self_containing_and_deep_values_give_a_recursion_error():
    looped = {"a": 1}
    looped["self"] = looped
    deep = leaf = {}
    for _ in range(100_000):
        leaf["next"] = {}
        leaf = leaf["next"]
    merge_with_itself = lambda value: merge_two_dicts(value, value)  # noqa: E731
    for function in (get_python_types, cleanup_null_values, merge_with_itself):
        for value in (looped, deep):
            with pytest.raises(RecursionError):
                function(value)


@pytest.mark.parametrize(
    "accessor, key, default",
    [
        (wexmoor.get_feature_columns, "feature_columns", []),
        (wexmoor.get_categorical_columns, "categorical_columns", []),
        (wexmoor.get_label_column, "label_column", ""),
        (wexmoor.get_prediction_column, "prediction_field", ""),
        (wexmoor.get_record_id_column, "record_id_column", "scoring_id"),
        (wexmoor.get_record_timestamp_column, "record_timestamp_column", "scoring_timestamp"),
    ],
)
def test_accessors(accessor, key, default):
    assert accessor({"configuration": {key: "nested"}}) == default
    assert accessor(configuration={key: None}) is None
    wrong = 5 if isinstance(default, str) else "text"
    kind = "unicode" if isinstance(default, str) else "list"
    with pytest.raises(TypeError, match=f"Expected {kind}, got"):
        accessor({key: wrong})


def test_list_defaults_are_new_each_time():
    first = wexmoor.get_feature_columns({})
    first.append("x")
    assert wexmoor.get_feature_columns({}) == []


class Name(str):
    pass


@pytest.mark.parametrize("kind", [np.str_, Name])
def test_text_of_a_derived_kind_is_text_where_text_is_declared(kind):
    from corvane.common.utils.quelbrin import Quelbrin
    from corvane.common.utils.sondrith import discover_metrics
    from corvane.metrics.fairness.transformers.transformer import TransformerFactory

    assert wexmoor.get_label_column({"label_column": kind("risk")}) == "risk"
    condition = Quelbrin.get_cat_filter_query(kind("a"), kind("="), ["x"], kind("or"))
    assert condition == "`a` = 'x'"
    assert Quelbrin.concat_query(kind("a"), kind("and"), kind("b")) == "(a) and (b)"
    configuration = {"configuration": {"drift": {}}}
    found = [type(m) for m in discover_metrics(configuration, kind("drift"))]
    assert found and found == [type(m) for m in discover_metrics(configuration, "drift")]
    with pytest.raises(NotImplementedError, match="Transformer nothing"):
        TransformerFactory.create(kind("Nothing"))
