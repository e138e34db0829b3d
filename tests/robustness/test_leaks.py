"""Repeated calls, answered or refused, leave neither references nor memory behind."""

import logging
from contextlib import redirect_stderr, redirect_stdout
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from corvane.common.utils.constants import ProblemType
from corvane.common.utils.quelbrin import Quelbrin
from corvane.common.utils.tenvrick import get_python_types
from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr
from corvane.metrics.explainability.entity.constants import ShapAggregationMethod
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.onvrix import Onvrix
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin
from corvane.metrics.explainability.explainers.contrastive.quarn import Quarn
from corvane.metrics.explainability.explainers.contrastive_anamoly import yarvel, zobrin
from corvane.metrics.explainability.explainers.lime.jovrick import Jovrick
from corvane.metrics.explainability.explainers.lime.lime_text import IndexedNgrams
from corvane.metrics.explainability.explainers.lime.pexora import Pexora
from corvane.metrics.explainability.explainers.lime.purlow import LimeTextResponse
from corvane.metrics.explainability.explainers.protodash import hemlar
from corvane.metrics.explainability.explainers.protodash.dramsel import Dramsel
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


def drift_check(fail):
    constraints = DataConstraintSet()
    constraints.from_json(
        {
            "constraints": [
                {"id": "r", "kind": "numeric_range", "column": "x", "ranges": [[0, 1]]},
                {"id": "o", "kind": "numeric_range", "column": "o", "ranges": [[0, None]]},
                {"id": "v", "kind": "categories", "column": "o", "values": ["é", "\ud800", 2]},
            ]
        }
    )
    objects = pd.Series([0.5, "é", "\ud800", None, 2**70 if fail else 3, True], dtype=object)
    frame = pd.DataFrame({"x": np.linspace(-1, 2, 6), "o": objects})
    counter = SimpleNamespace(add=len)
    return lambda: DataConstraintMgr.check_violations(constraints, frame, counter)


def constraint_document(fail):
    entry = {"id": "c", "kind": "categories", "column": "c", "values": ["a", None, 1.5]}
    document = {"constraints": [entry, dict(entry, id="c" if fail else "d")]}
    return lambda: DataConstraintSet().from_json(document)


def prototype_selection(fail):
    rows = np.random.default_rng(1).normal(size=(4, 3))
    candidates = np.vstack([rows, rows + 0.5])
    if fail:
        candidates[2, 1] = np.nan
    return lambda: hemlar.HeuristicSetSelection(rows, candidates[:, ::-1], 3)


def prototype_explanation(fail):
    draw = np.random.default_rng(2)
    training = pd.DataFrame({"a": draw.normal(size=20), "c": draw.choice(["x", "y"], 20)})
    training["label"] = np.where(training.a > 0, "pos", "neg")
    explainer = Dramsel(
        Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=["a", "c"],
            label_column="label",
            prediction_column="pred",
            training_data=training,
            metric_types=["protodash"],
            parameters={"protodash": {"prototype_count": 2}},
        )
    )
    # An unknown category fails its row, which answers its error entry.
    data = pd.DataFrame({"a": [0.5, -0.2], "c": ["x", "w" if fail else "y"], "pred": ["pos"] * 2})
    return lambda: explainer.explain_data(data)


def similarity_weights(fail):
    x = np.random.default_rng(3).normal(size=(5, 2))
    kernel = "cosine" if fail else "gauss"
    return lambda: yarvel.normalized_similarity_weight(x, x[:, ::-1].T.T, 1.0, kernel)


def compensation(fail):
    x = np.ones((2, 3))
    y = np.ones(3) if fail else np.array([1.0, 2.0])
    return lambda: zobrin.lc(x, y, lambda rows: rows.sum(axis=1), itr_max=2, N_grad=20)


def word_runs(fail):
    text = "Ça, l'excellent café 🎬 excellent—très excellent! dull"
    runs = IndexedNgrams(text, r"\W+", False, "UNK", 2)
    removed = np.array([0, 2, 99 if fail else 3])
    return lambda: (IndexedNgrams(text, r"\W+", True, None, 3), runs.inverse_removing(removed))


def feature_description(fail):
    text = "0.5 < ágé <= 7" if not fail else "0.5 < ágé <> 7"
    weighted = [("ágé <= 3", 0.4), ("b > 2", -0.1)]
    return lambda: (Jovrick.parse_feature_expr(text), Jovrick.normalize_feature_weights(weighted))


class Weights:
    """A LIME explanation as the response reads it: weighted words under each label."""

    def __init__(self, weights):
        self.weights = weights

    def as_list(self, label):
        return self.weights[label]

    def available_labels(self):
        return list(self.weights)


def text_response(fail):
    text = "Ça, l'excellent café 🎬 excellent—très excellent! dull"
    weights = [("excellent", 0.0), ("café", 0.0 if fail else -0.25), ("dull", 0.0)]
    explanation = Weights({1: weights})
    return lambda: (
        LimeTextResponse(
            text, r"\W+", ProblemType.BINARY, explanation, [0, 1], {}, 1, [0.3, 0.7], [1], True
        ).predictions
    )


def image_pictures(fail):
    explainer = Pexora(Quellor(input_data_type="image", features=["image"], metric_types=["lime"]))
    image = np.kron(np.arange(4.0).reshape(2, 2, 1) * 300, np.ones((3, 3, 3)))
    explainer.input_image_array = image.tolist()
    segments = np.kron(np.arange(4).reshape(2, 2), np.ones((3, 3), dtype=np.int64))
    explainer.feature_matrix = segments[:, :-1] if fail else segments
    shown = [(0, 0.5), (3, -0.25)]
    return lambda: (
        explainer.is_valid_scoring_input(image),
        explainer._convert_to_base64(image[:, ::-1]),
        explainer._get_outcome_image(shown),
    )


NATIVE_PATHS = [
    engine_explanation,
    single_feature,
    shap_response,
    kit_binding,
    plain_values,
    drift_check,
    constraint_document,
    prototype_selection,
    prototype_explanation,
    similarity_weights,
    compensation,
    word_runs,
    feature_description,
    text_response,
    image_pictures,
]

# The optimiser's NumPy calls leave caches that grow by a step now and then, whatever the calls
# keep: longer windows spread such a step below one small allocation a call.
WINDOW = {compensation: 1000}


# In a child process no other thread (a Spark session's, say) makes objects while the calls are
# counted.
@in_child
@pytest.mark.parametrize("fail", [False, True], ids=["answered", "refused"])
@pytest.mark.parametrize("make", NATIVE_PATHS)
def test_repeated_calls_leave_nothing_behind(make, fail):
    call = make(fail)

    def once():
        try:
            call()
        except Exception:
            assert fail

    # The test run keeps every log record that the calls would add, and a file's buffer would
    # count as growth: what they write is dropped.
    sink = SimpleNamespace(write=len, flush=lambda: None)
    with redirect_stdout(sink), redirect_stderr(sink):
        logging.disable(logging.CRITICAL)
        objects, traced, heap = growth_per_call(once, times=WINDOW.get(make, 250))
    # One leaked object, or one small allocation, a call passes these.
    assert objects < 0.1
    assert traced < 16 or not TRACED_BYTES_COUNT
    assert heap < 16
