"""Repeated calls, answered or refused, leave neither references nor memory behind."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from corvane.common.utils.constants import ProblemType
from corvane.common.utils.quelbrin import Quelbrin
from corvane.common.utils.tenvrick import get_python_types
from corvane.metrics.explainability.entity.constants import ShapAggregationMethod
from corvane.metrics.explainability.explainers.contrastive.onvrix import Onvrix
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin
from corvane.metrics.explainability.explainers.contrastive.quarn import Quarn
from corvane.metrics.explainability.explainers.shap.ombrith import Ombrith
from robustness.isolation import in_child
from robustness.steady import TRACED_BYTES_COUNT, growth_per_call


class Step(Pravlin):
    """Class 1 where the first value is above 3; refuses to score once told to."""

    def __init__(self, fail=False):
        self.fail = fail
        config = SimpleNamespace(features=["x", "kind"], categorical_features=["kind"])
        self.transaction = SimpleNamespace(config=config)

    def predict(self, data):
        if self.fail:
            raise ValueError("the model is down")
        x = np.array([float(row[0]) for row in data])
        p = 1 / (1 + np.exp(-(x - 3)))
        return np.stack([1 - p, p], axis=1), (p > 0.5).astype(int)


def engine_explanation(fail):
    engine = Quarn(
        model=Step(fail),
        base_value=np.array([1.0, "b"], dtype=object),
        categorical_counts={1: {"a": 5, "b": 3, "c": 2}},
        sd=np.array([1.0, 0.0]),
        lb=np.array([[0.0, 0.0]]),
        ub=np.array([[6.0, 1.0]]),
        data_size=2,
        max_iter=1,
        q=2,
        debug=False,
    )
    return lambda: engine.explain(np.array([5.0, "a"], dtype=object))


def single_feature(fail):
    search = Onvrix(
        model=Step(fail),
        base_values=None,
        categorical_counts={1: {"a": 5, "b": 3}},
        standard_devs=None,
        lower_bounds=np.array([[0.0, 0.0]]),
        upper_bounds=np.array([[9.0, 1.0]]),
    )
    row = np.array([5.0, "a"], dtype=object)
    return lambda: search.explain(data=row, prediction=1, explanation_features=["kind", "x"])


def shap_response(fail):
    config = SimpleNamespace(
        features=["a", "b"],
        problem_type=ProblemType.BINARY,
        prediction_column="p",
        probability_column=None,
        record_id_column="id",
    )
    rows = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "é"], "p": [0, 1], "id": [7, 8]})
    values = np.zeros((2, 2, 2)) if not fail else np.zeros((1, 2, 2))
    methods = list(ShapAggregationMethod)
    return lambda: Ombrith(
        rows, values, np.array([0.5, 0.5]), config, "k", methods, None
    ).get_response()


def kit_binding(fail):
    values = ("x",) if fail else ["x", 2]
    return lambda: Quelbrin.get_cat_filter_query("a", "=", values, concat_operator="OR")


def plain_values(fail):
    value = {"a": [np.float32(1.5), np.arange(3)], "b": (pd.NA, {"c": np.bool_(True)})}
    if fail:
        value["b"] = [value]  # refers to itself: a recursion error
    return lambda: get_python_types(value)


# In a child process no other thread (a Spark session's, say) makes objects while the calls are
# counted.
@in_child
@pytest.mark.parametrize("fail", [False, True], ids=["answered", "refused"])
@pytest.mark.parametrize(
    "make", [engine_explanation, single_feature, shap_response, kit_binding, plain_values]
)
def test_repeated_calls_leave_nothing_behind(make, fail):
    call = make(fail)

    def once():
        try:
            call()
        except (ValueError, TypeError, IndexError, RecursionError):
            assert fail

    objects, traced, heap = growth_per_call(once)
    # One leaked object, or one small allocation, a call passes these.
    assert objects < 0.1
    assert traced < 16 or not TRACED_BYTES_COUNT
    assert heap < 16
