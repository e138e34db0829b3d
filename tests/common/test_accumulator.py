import numpy as np
import pytest

from corvane.common.utils.brandock import DictParam, merge_two_dicts


def test_merge_follows_the_rules_and_changes_neither_argument():
    inner = {"x": 2, "y": 1.5}
    shared = {"k": 1}
    dict1 = {"a": 1, "b": inner, "c": "old", "d": True, "f": 7}
    dict2 = {"b": {"x": 3, "z": 4}, "a": 2, "c": "new", "d": 5, "e": shared}
    result = merge_two_dicts(dict1, dict2)
    assert list(result.items()) == [
        ("a", 3),
        ("b", {"x": 5, "y": 1.5, "z": 4}),
        ("c", "new"),
        ("d", 5),
        ("f", 7),
        ("e", shared),
    ]
    assert result["e"] is shared
    assert inner == {"x": 2, "y": 1.5} and dict1["b"] is inner and dict1["a"] == 1
    assert merge_two_dicts({"n": np.int64(2)}, {"n": 3}) == {"n": 5}
    empty = {}
    assert merge_two_dicts(empty, {}) is not empty


@pytest.mark.parametrize(
    "dict1, dict2, error",
    [
        ({"a": 1}, {"a": {"b": 1}}, TypeError),
        ({"a": {"b": 1}}, {"a": 1}, AttributeError),
        (None, {}, AttributeError),
    ],
)
def test_merge_errors(dict1, dict2, error):
    with pytest.raises(error):
        merge_two_dicts(dict1, dict2)


def test_zero_answers_a_new_mapping():
    param = DictParam()
    assert param.zero() == {} and param.zero() is not param.zero({"a": 1})


def test_counts_add_up_across_spark_workers(spark):
    counter = spark.sparkContext.accumulator({}, DictParam())
    rows = spark.sparkContext.parallelize(range(1000), 4)

    def count(value):
        counter.add({"all": {"rows": 1}, "parity": {str(value % 2): 1}})

    rows.foreach(count)
    assert counter.value == {"all": {"rows": 1000}, "parity": {"0": 500, "1": 500}}
