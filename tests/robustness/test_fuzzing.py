"""Awkward values fed to the entry points that reach native loops: a result or a Python error.

Each property runs in a child process, so that a crash fails the property instead of the run.
"""

from types import SimpleNamespace

import numpy as np
import pandas as pd
from hypothesis import given
from hypothesis import strategies as st

from corvane.common.utils import brandock, tenvrick
from corvane.common.utils.constants import ProblemType
from corvane.common.utils.quelbrin import Quelbrin
from corvane.common.utils.scrivlet import MetricLogger
from corvane.core.stavrock import MetricManager
from corvane.metrics.explainability.entity.constants import ShapAggregationMethod
from corvane.metrics.explainability.entity.drammock import (
    ExplanationFeature,
    ExplanationFeatureSchema,
)
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive import quarn
from corvane.metrics.explainability.explainers.contrastive.onvrix import Onvrix
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin
from corvane.metrics.explainability.explainers.contrastive.quarn import Quarn
from corvane.metrics.explainability.explainers.contrastive.tandrel import QuarnModel, Transaction
from corvane.metrics.explainability.explainers.shap.ombrith import Ombrith
from haldrex.joblib.utils.param_utils import get as get_argument
from robustness.isolation import in_child, survives
from robustness.values import anything, arrays, bounded, numbers, odd_text, rows_of, scalars


class Answers(Pravlin):
    """A model adapter that answers whatever it was given, whatever it is asked."""

    def __init__(self, probabilities, labels, features=("x", "kind"), categorical=("kind",)):
        self.probabilities, self.labels = probabilities, labels
        config = SimpleNamespace(features=list(features), categorical_features=list(categorical))
        self.transaction = SimpleNamespace(config=config)

    def predict(self, data):
        return self.probabilities, self.labels


class Sensible(Answers):
    """Two classes, as many answers as rows; class 1 where the first value is above 3."""

    def __init__(self):
        super().__init__(None, None)

    def predict(self, data):
        x = np.array([float(row[0]) if isinstance(row[0], float | int) else 0.0 for row in data])
        p = 1 / (1 + np.exp(-(x - 3)))
        return np.stack([1 - p, p], axis=1), (p > 0.5).astype(int)


def engine(model, **settings):
    return Quarn(
        model=model,
        base_value=np.array([1.0, "b"], dtype=object),
        categorical_counts={1: {"a": 5, "b": 3, "c": 2}},
        sd=np.array([1.0, 0.0]),
        lb=np.array([[0.0, 0.0]]),
        ub=np.array([[6.0, 1.0]]),
        data_size=2,
        debug=False,
        **{"max_iter": 2, "q": 3, **settings},
    )


ENGINE_CALLS = {
    "ISTA": 1,
    "elasticnet_norm": 1,
    "projection_operator": 3,
    "feature_importance": 2,
    "convert_to_numeric": 1,
    "convert_from_numeric": 1,
    "predict_points": 1,
    "get_pp": 2,
    "get_pn": 2,
    "explain": 2,
    "model_evaluation": 6,
    "gradient_estimation": 7,
}


@in_child
@bounded
@given(
    method=st.sampled_from(sorted(ENGINE_CALLS)),
    values=st.lists(st.one_of(rows_of(2, max_rows=2), anything), min_size=7, max_size=7),
)
def test_engine_operations_take_any_arguments(method, values):
    operation = getattr(engine(Sensible()), method)
    survives(operation, *values[: ENGINE_CALLS[method]])


@in_child
@bounded
@given(
    probabilities=st.one_of(arrays(), rows_of(2), rows_of(0), anything),
    labels=anything,
    row=st.one_of(rows_of(2, max_rows=1).map(lambda a: a.reshape(-1)), anything),
    settings=st.fixed_dictionaries(
        {}, optional={"q": st.integers(-1, 3), "max_iter": st.integers(-1, 2), "kappa": numbers}
    ),
)
def test_engine_searches_take_any_model_answer(probabilities, labels, row, settings):
    survives(lambda: engine(Answers(probabilities, labels), **settings).explain(row))
    survives(lambda: engine(Answers(probabilities, labels)).explain(np.array([2.0, "a"], object)))


@in_child
@bounded
@given(
    counts=st.dictionaries(st.integers(-3, 3), st.dictionaries(scalars, numbers, max_size=3)),
    values=st.lists(anything, min_size=3, max_size=3),
)
def test_engine_functions_take_any_statistics(counts, values):
    survives(quarn.categorical_to_real, list(counts), counts)
    survives(quarn.compute_sd_counts, values[0], list(counts), counts, values[1])
    survives(quarn.compute_numeric_columns, values[0], values[2])
    survives(quarn.get_arg_max, values[1])


def single_feature_search(model, lower, upper, counts):
    return Onvrix(
        model=model,
        base_values=None,
        categorical_counts=counts,
        standard_devs=None,
        lower_bounds=lower,
        upper_bounds=upper,
    )


@in_child
@bounded
@given(
    probabilities=st.one_of(rows_of(2, max_rows=12), anything),
    labels=st.one_of(st.lists(st.sampled_from(["P", "Q", None, 1]), max_size=15), anything),
    data=st.one_of(
        st.lists(scalars, max_size=3).map(lambda v: np.array(v, dtype=object)), anything
    ),
    bounds=st.tuples(rows_of(2, max_rows=1), rows_of(2, max_rows=1)),
    features=st.lists(st.sampled_from(["x", "kind", "other"]), max_size=3),
)
def test_single_feature_search_takes_any_row_and_answer(
    probabilities, labels, data, bounds, features
):
    search = single_feature_search(
        Answers(probabilities, labels), *bounds, counts={1: {"a": 2, "b": 1, np.nan: 3}}
    )
    survives(search.explain, data=data, prediction="P", explanation_features=features)


@in_child
@bounded
@given(
    value=numbers,
    bounds=st.tuples(numbers, numbers),
    labels=st.sampled_from(["Q", "P"]),
)
def test_single_feature_refinement_takes_any_bounds(value, bounds, labels):
    # Every candidate flips, so each first-pass winner is refined over the bounds given.
    class Flips(Answers):
        def predict(self, data):
            return np.full((len(data), 2), 0.5), np.array([labels] * len(data))

    lower, upper = (np.array([[bound, 0.0]]) for bound in bounds)
    search = single_feature_search(Flips(None, None), lower, upper, counts={})
    for row in (np.array([value, "a"], dtype=object), np.array([7, "a"], dtype=object)):
        survives(search.explain, data=row, prediction="P", explanation_features=["x"])


def transaction():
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
    return Transaction(config=config, quarn_stats=stats, data_row={"x": 1.0, "kind": "a", "n": 3})


@in_child
@bounded
@given(
    data=st.one_of(arrays(), st.lists(st.lists(scalars, max_size=3), max_size=3)), answer=anything
)
def test_model_adapter_takes_any_candidates_and_answer(data, answer):
    adapter = QuarnModel(transaction=transaction(), scoring_fn=lambda frame, meta: answer)
    survives(adapter.predict, data)
    survives(adapter.predict, np.array([[1.0, "a", 2**70], [np.inf, None, 1e300]], dtype=object))


def shap_config(problem, **columns):
    names = {"prediction_column": None, "probability_column": None, "record_id_column": None}
    names.update(columns)
    return SimpleNamespace(features=["a", "b"], problem_type=problem, **names)


frames = st.one_of(
    st.integers(0, 3).map(lambda n: pd.DataFrame({"a": np.arange(n) * 1.0, "b": ["é"] * n})),
    st.fixed_dictionaries(
        {"a": arrays(max_dims=1), "b": arrays(max_dims=1)},
        optional={"p": arrays(max_dims=1), "z": st.just([0])},
    ),
    anything,
)


@in_child
@bounded
@given(
    rows=frames,
    values=st.one_of(
        # As many rows as a frame or mapping of columns may hold, with the odd shapes among them.
        st.tuples(st.integers(0, 5), st.sampled_from([(2,), (2, 2), (2, 1)])).map(
            lambda shape: np.zeros((shape[0], *shape[1])) - 0.5
        ),
        arrays(),
        st.lists(arrays(max_dims=2), max_size=3),
        anything,
    ),
    base=anything,
    problem=st.sampled_from(list(ProblemType)),
    columns=st.fixed_dictionaries(
        {},
        optional={"prediction_column": st.sampled_from(["p", "a"]), "record_id_column": odd_text},
    ),
)
def test_shap_response_takes_any_values_and_rows(rows, values, base, problem, columns):
    def respond():
        builder = Ombrith(
            rows,
            values,
            base,
            shap_config(problem, **columns),
            "kernel",
            list(ShapAggregationMethod),
            None,
        )
        return builder.get_response()

    survives(respond)


@in_child
@bounded
@given(
    name=st.one_of(odd_text, anything),
    values=st.one_of(
        st.lists(st.one_of(scalars, st.lists(numbers, max_size=3)), max_size=3), anything
    ),
    words=st.lists(odd_text, min_size=3, max_size=3),
)
def test_condition_text_takes_any_names_and_values(name, values, words):
    survives(Quelbrin.get_cat_filter_query, name, words[0], values, words[1])
    survives(Quelbrin.get_num_filter_query, name, values, words[2] == "", words[1])
    survives(Quelbrin.concat_query, words[0], words[1], words[2])


nested = st.recursive(
    anything, lambda inner: st.dictionaries(odd_text, inner, max_size=3), max_leaves=8
)


@in_child
@bounded
@given(
    value=nested, other=nested, path=st.one_of(odd_text, st.lists(odd_text, max_size=3), anything)
)
def test_value_routines_take_any_values(value, other, path):
    survives(tenvrick.get, value, path)
    survives(tenvrick.cleanup_null_values, value)
    survives(tenvrick.get_python_types, value)
    survives(brandock.merge_two_dicts, value, other)
    survives(brandock.DictParam().addInPlace, value, other)


QUELLOR_SETTINGS = {
    "input_data_type",
    "problem_type",
    "features",
    "categorical_features",
    "training_stats",
    "metric_types",
    "parameters",
    "features_schema",
    "meta_fields",
    "training_data",
}


@in_child
@bounded
@given(
    positional=st.lists(anything, max_size=5),
    keywords=st.dictionaries(
        st.one_of(odd_text, st.sampled_from(["values", "col_name"])), anything, max_size=3
    ),
)
def test_kit_functions_bind_any_arguments(positional, keywords):
    survives(Quelbrin.get_cat_filter_query, *positional, **keywords)
    survives(tenvrick.get, *positional, **keywords)
    survives(get_argument, *positional, **keywords)
    survives(Quellor, *positional[:1], **keywords)


@in_child
@bounded
@given(
    settings=st.dictionaries(
        st.sampled_from(sorted(QUELLOR_SETTINGS)), st.one_of(nested, arrays()), max_size=4
    ),
    configuration=nested,
    field_values=st.lists(st.one_of(nested, arrays()), min_size=3, max_size=3),
)
def test_configuration_and_entities_take_any_values(settings, configuration, field_values):
    survives(Quellor, **settings)
    survives(Quellor.load, configuration)
    survives(MetricManager().evaluate, None, configuration, None)
    feature = ExplanationFeature(*field_values)
    survives(ExplanationFeatureSchema().dump, feature)
    survives(repr, feature)


@in_child
@bounded
@given(message=st.one_of(odd_text, anything), extra=st.dictionaries(odd_text, anything, max_size=2))
def test_log_lines_take_any_message(message, extra):
    logger = MetricLogger("robustness")
    survives(logger.log_info, message, **extra)
    survives(logger.log_error, message, extra)
