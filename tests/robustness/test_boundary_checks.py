"""Inputs that once reached native code unchecked: each now answers a result or a Python error."""

import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from corvane.common.utils.constants import ProblemType
from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr
from corvane.metrics.explainability.entity.drammock import ErrorTarget, ErrorTargetSchema
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.onvrix import Onvrix
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin
from corvane.metrics.explainability.explainers.contrastive.quarn import Quarn
from corvane.metrics.explainability.explainers.contrastive.tandrel import QuarnModel, Transaction
from corvane.metrics.explainability.explainers.lime.jovrick import RelationalExpr
from corvane.metrics.explainability.explainers.lime.lime_text import IndexedNgrams
from corvane.metrics.explainability.explainers.lime.pexora import Pexora
from corvane.metrics.explainability.explainers.lime.purlow import Purlow
from corvane.metrics.explainability.explainers.shap.ombrith import Ombrith
from robustness.isolation import in_child


class Fixed(Pravlin):
    """Answers `labels(rows)` as labels; every probability vector is [0.5, 0.5]."""

    def __init__(self, labels):
        self.labels, self.batches = labels, []
        config = SimpleNamespace(features=["x", "kind"], categorical_features=["kind"])
        self.transaction = SimpleNamespace(config=config)

    def predict(self, data):
        self.batches.append(np.array(data, dtype=object))
        return np.full((len(data), 2), 0.5), np.array(self.labels(len(data)), dtype=object)


def flip_all(rows):
    return ["Q"] * rows


def single_feature(labels, lower=(0.0, 0.0), upper=(9.0, 1.0), kind=Fixed):
    return Onvrix(
        model=kind(labels),
        base_values=None,
        categorical_counts={1: {"a": 2, "b": 1}},
        standard_devs=None,
        lower_bounds=np.array([lower]),
        upper_bounds=np.array([upper]),
    )


def explain(search, row, features=("x",)):
    return search.explain(
        data=np.array(row, dtype=object), prediction="P", explanation_features=list(features)
    )


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(
            lambda: explain(single_feature(flip_all), [5.0], ["kind"]), IndexError, id="short-row"
        ),
        # The flip that a label names must be one of the candidates.
        pytest.param(
            lambda: explain(single_feature(lambda n: ["P"] * n + ["Q"] * 9), [5.0, "a"]),
            ValueError,
            id="more-labels-than-rows",
        ),
        pytest.param(
            lambda: explain(single_feature(lambda n: ["Q"]), [5.0, "a"]),
            ValueError,
            id="fewer-labels-than-rows",
        ),
        # Bounds that are no numbers: no whole-number grid, and no grid to refine on.
        pytest.param(
            lambda: explain(single_feature(flip_all, lower=(np.nan, 0)), [5, "a"]),
            ValueError,
            id="nan-bound-whole-numbers",
        ),
        pytest.param(
            lambda: explain(single_feature(flip_all, upper=(np.inf, 1)), [5, "a"]),
            ValueError,
            id="infinite-bound-whole-numbers",
        ),
        pytest.param(
            lambda: explain(single_feature(None, lower=(np.nan, 0), kind=Moved), [5.0, "a"]),
            ValueError,
            id="nan-bound-reals",
        ),
    ],
)
@in_child
def test_single_feature_search_refuses_what_it_cannot_read(call, error):
    with pytest.raises(error):
        call()


class Moved(Fixed):
    """Labels "Q" every row whose first value is not 5, and the row of 5 itself "P"."""

    def predict(self, data):
        self.batches.append(np.array(data, dtype=object))
        labels = ["P" if row[0] == 5 else "Q" for row in data]
        return np.full((len(data), 2), 0.5), np.array(labels, dtype=object)


@in_child
def test_whole_number_grid_beyond_64_bits_stays_within_the_bounds():
    search = single_feature(flip_all, upper=(1e300, 1.0))
    search.model = Moved(flip_all)
    result = explain(search, [5, "a"])
    value = result["counterfactual"][0]
    top = int(1e300)
    assert type(value) is int and 0 <= value <= top
    assert all(0 <= row[0] <= top for batch in search.model.batches for row in batch)


def response(rows, count):
    config = SimpleNamespace(
        features=["a"],
        problem_type=ProblemType.REGRESSION,
        prediction_column="p",
        probability_column=None,
        record_id_column=None,
    )
    return Ombrith(rows, np.zeros((count, 1)), 0.0, config, "kernel", [], None).get_response()


@in_child
@pytest.mark.parametrize(
    "rows",
    [
        # A mapping of columns counts its keys as rows; its columns are shorter.
        {"a": np.array([1.0]), "p": np.array([1.0]), "z": [0], "w": [0]},
        {"a": np.arange(4.0), "p": np.array([1.0]), "z": [0], "w": [0]},
    ],
)
def test_shap_response_refuses_columns_shorter_than_the_rows(rows):
    with pytest.raises(IndexError, match="has 1 values for 4 rows"):
        response(rows, 4)


def adapter(answer):
    config = SimpleNamespace(
        features=["x", "kind", "n"],
        numeric_features=["x", "n"],
        categorical_features=["kind"],
        features_indexes={"x": 0, "kind": 1, "n": 2},
        features_schema={"x": "double", "kind": "string", "n": "bigint"},
    )
    stats = {
        "base_values": np.array([1.0, "a", 2], dtype=object),
        "stds": np.array([1.0, 0.5, 1.0]),
        "mins": np.array([[0.0, 0.0, 0.0]]),
        "maxs": np.array([[5.0, 1.0, 9.0]]),
        "categorical_counts": {1: {"a": 2, "b": 1}},
    }
    row = {"x": 1.0, "kind": "a", "n": 3}
    transaction = Transaction(config=config, quarn_stats=stats, data_row=row)
    return QuarnModel(transaction=transaction, scoring_fn=lambda frame, meta: answer(frame))


@in_child
@pytest.mark.parametrize("shape", [(1, 2, 0), (1, 0)], ids=["vectors of empty vectors", "no class"])
def test_model_adapter_refuses_empty_probability_vectors_by_their_shape(shape):
    model = adapter(lambda frame: (np.array(["P"] * len(frame)), np.zeros(shape)))
    with pytest.raises(ValueError, match=re.escape(f"probabilities of shape {shape} for 1 rows")):
        model.predict(np.array([[1.0, "a", 2]], dtype=object))
    assert model.label_map == {}


@in_child
@pytest.mark.parametrize(
    "value, error",
    [(1e300, OverflowError), (-(2.0**63) - 4096, OverflowError), (np.nan, ValueError)],
)
def test_model_adapter_refuses_whole_numbers_beyond_its_column(value, error):
    model = adapter(lambda frame: (None, np.full((len(frame), 2), 0.5)))
    with pytest.raises(error):
        model.predict(np.array([[1.0, "a", value]], dtype=object))


@in_child
def test_model_adapter_keeps_the_last_whole_numbers_that_fit():
    frames = []
    model = adapter(lambda frame: (frames.append(frame), (None, np.full((len(frame), 2), 0.5)))[1])
    model.predict(np.array([[1.0, "a", -(2.0**63)], [1.0, "a", 2.0**63 - 1024]], dtype=object))
    assert frames[0].n.tolist() == [-(2**63), 2**63 - 1024]


def engine():
    return Quarn(
        model=Fixed(flip_all),
        base_value=np.array([1.0, "b"], dtype=object),
        categorical_counts={1: {"a": 5, "b": 3, "c": 2}},
        sd=np.array([1.0, 0.0]),
        lb=np.array([[0.0, 0.0]]),
        ub=np.array([[6.0, 1.0]]),
        data_size=2,
        debug=False,
    )


@in_child
def test_engine_refuses_a_generator_that_answers_another_shape():
    tested = engine()
    tested.random_state = SimpleNamespace(normal=lambda mean, deviation, shape: np.zeros(1))
    with pytest.raises(ValueError, match="draws"):
        tested.explain(np.array([5.0, "a"], dtype=object))


@in_child
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast")
def test_engine_ranks_an_infinite_change_as_it_ranks_a_missing_one():
    values, infinite = engine().feature_importance(np.array([np.inf, 1.0]), np.zeros(2))
    _, missing = engine().feature_importance(np.array([np.nan, 1.0]), np.zeros(2))
    assert values[0] == np.inf
    np.testing.assert_array_equal(infinite, missing)


def text_explanation(answer):
    explainer = Purlow(
        Quellor(
            input_data_type="text",
            problem_type="binary",
            features=["review"],
            prediction_column="label",
            probability_column="scores",
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 10}},
        )
    )
    data = pd.DataFrame({"review": ["a good film"], "label": ["p"], "scores": [[0.2, 0.8]]})
    return explainer.explain(data=data, scoring_fn=lambda frame, meta: answer(len(frame)))


@in_child
@pytest.mark.parametrize(
    "probabilities", [np.full, lambda n, p: np.full((n, 2, 1), p)], ids=["one-a-text", "3d"]
)
def test_text_explanation_refuses_probabilities_that_are_no_vector_a_text(probabilities):
    (entry,) = text_explanation(lambda n: (["p"] * n, probabilities(n, 0.5)))
    assert "not one vector a text" in entry["error"]["message"]


@in_child
@pytest.mark.parametrize(
    "allowed, cells, violations",
    [
        # A text without UTF-8 form is allowed where it stands as it is, and only there.
        (["\ud800", "x"], ["x", "\ud800", "y", "\udfff"], 2),
        # The whole text counts, past a NUL within it.
        (["a\x00b"], ["a", "a\x00b", "a\x00"], 2),
    ],
)
def test_drift_categories_compare_every_text_whole(allowed, cells, violations):
    constraints = DataConstraintSet()
    constraints.from_json(
        {"constraints": [{"id": "c", "kind": "categories", "column": "c", "values": allowed}]}
    )
    counts = []
    counter = SimpleNamespace(add=counts.append)
    DataConstraintMgr.check_violations(constraints, pd.DataFrame({"c": cells}), counter)
    assert counts[0]["violations"] == {"c": violations}
    assert counts[0]["violating_records"] == violations


def failing_lookup(error):
    """An object whose attributes beyond its class's own fail with `error`; `get` is absent."""

    class Touchy:
        feature_name = " x "

        def __getattr__(self, name):
            raise AttributeError(name) if name == "get" else error

    return Touchy()


# What reads a caller's attributes, with its answer when they are simply absent.
LOOKUPS = {
    "probe": (lambda value: ErrorTargetSchema().dump(ErrorTarget("field", value))["name"], {}),
    "fallback": (lambda value: RelationalExpr(value).left_operand, None),
}


@in_child
@pytest.mark.parametrize("lookup", LOOKUPS)
@pytest.mark.parametrize(
    "error", [KeyboardInterrupt(), RuntimeError("lookup failed")], ids=["ctrl-c", "other"]
)
def test_a_failing_attribute_lookup_does_not_count_as_absent(lookup, error):
    read, absent = LOOKUPS[lookup]
    assert read(failing_lookup(AttributeError("absent"))) == absent
    with pytest.raises(type(error)):
        read(failing_lookup(error))


class Shaped:
    # NumPy answers an object's own `shape` as it stands, a list as well as a tuple.
    def __init__(self, shape):
        self.shape = shape


@in_child
@pytest.mark.parametrize("shape, valid", [([4, 4, 3], True), ([4, 4, 2], False), ([4], False)])
def test_image_check_reads_a_shape_of_any_sequence_kind(shape, valid):
    image = Pexora(Quellor(input_data_type="image", features=["image"], metric_types=["lime"]))
    assert image.is_valid_scoring_input(Shaped(shape)) is valid


@in_child
def test_indexed_text_reads_its_pieces_as_they_were_replaced():
    indexed = IndexedNgrams("a b c", ngram=1)
    indexed.as_list = tuple(indexed.as_list)
    assert indexed.inverse_removing(np.array([1])) == "a  c"
    indexed.as_list = indexed.as_list[:2]
    with pytest.raises(IndexError, match="pieces"):
        indexed.inverse_removing(np.array([2]))
