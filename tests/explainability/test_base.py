"""The explanation configuration, the explainer base, the response entities and the group."""

import copy
import json

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from corvane.common.utils.constants import ExplainabilityMetricType, InputDataType, ProblemType
from corvane.core.metric import Metric
from corvane.core.stavrock import MetricManager
from corvane.metrics.explainability.entity import drammock
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive_anamoly.noctrel import (
    ContrastiveAnomalyExplainer,
)
from corvane.metrics.explainability.explainers.protodash.dramsel import Dramsel
from corvane.metrics.explainability.explainers.shap.fennick import Fennick
from corvane.metrics.explainability.explainers.shap.kestrine import Kestrine
from corvane.metrics.explainability.explainers.vardelle import Vardelle
from corvane.metrics.explainability.impl.lucivend import Lucivend
from servicelocator.lookup import global_lookup, service_provider


def run_configuration():
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": ["age", "plan", "income"],
            "categorical_columns": ["plan"],
            "label_column": "approved",
            "prediction": "predicted",
            "probability": "probability",
            "record_id_column": "loan_id",
            "record_timestamp_column": "scored_at",
            "meta_fields": ["branch"],
            "features_schema": {"age": "integer", "plan": "string", "income": "double"},
            "fairness": {"metrics_configuration": {"statistical_parity_difference": {}}},
            "explainability": {
                "metrics_configuration": {
                    "protodash": {"prototypes_count": 3},
                    "lime_extra": {},
                    "shap": {"algorithm": "kernel", "nsamples": 50},
                },
                "training_statistics": {
                    "base_values": {"age": 41, "plan": "gold", "income": 52000.0},
                    "stds": {"0": 9.5, "2": 8000.0, "approved": 0.5},
                    "categorical_counts": {"plan": {"basic": 12, "gold": 30}},
                },
            },
        }
    }


def test_load_reads_the_run_configuration_and_leaves_it_alone():
    configuration = run_configuration()
    before = copy.deepcopy(configuration)
    config = Quellor.load(configuration)

    model = configuration["configuration"]
    assert config.input_data_type is InputDataType.STRUCTURED
    assert config.problem_type is ProblemType.BINARY
    assert config.features == ["age", "plan", "income"]
    assert config.categorical_features == ["plan"]
    assert config.numeric_features == ["age", "income"]
    assert config.features_indexes == {"age": 0, "plan": 1, "income": 2}
    assert (config.label_column, config.prediction_column, config.probability_column) == (
        "approved",
        "predicted",
        "probability",
    )
    assert config.record_id_column == "loan_id"
    assert config.meta_fields == ["branch"]
    assert config.features_schema == model["features_schema"]
    # Types in the order the section names them; keys that are no metric type are not types.
    assert config.metric_types == [
        ExplainabilityMetricType.PROTODASH,
        ExplainabilityMetricType.SHAP,
    ]
    assert config.parameters.get("shap") == {"algorithm": "kernel", "nsamples": 50}
    assert config.training_stats == model["explainability"]["training_statistics"]
    assert config.training_data is None

    config.features.append("extra")
    config.metric_types = ["contrastive_anamoly"]
    assert config.metric_types == [ExplainabilityMetricType.CONTRASTIVE_ANAMOLY]
    assert configuration == before


@pytest.mark.parametrize("record_id", [None, "", "absent"])
def test_a_record_id_column_that_is_absent_or_empty_is_none(record_id):
    configuration = run_configuration()
    if record_id == "absent":
        del configuration["configuration"]["record_id_column"]
    else:
        configuration["configuration"]["record_id_column"] = record_id
    assert Quellor.load(configuration).record_id_column is None


def test_a_configuration_built_from_keywords_has_empty_defaults():
    config = Quellor(input_data_type="text", metric_types=["lime"])
    assert config.input_data_type is InputDataType.TEXT
    assert config.metric_types == [ExplainabilityMetricType.LIME]
    assert (config.features, config.categorical_features, config.numeric_features) == ([], [], [])
    assert (config.parameters, config.features_schema, config.features_indexes) == ({}, {}, {})
    assert config.parameters.get("lime") is None
    assert config.problem_type is None and config.meta_fields is None
    assert config.training_stats is None and config.get_stats(["stds"]) == {}
    assert Quellor.load({"configuration": {}}).metric_types == []


@pytest.mark.parametrize(
    "keyword, value, named",
    [
        ("input_data_type", "video", "input_data_type"),
        ("problem_type", "ranking", "problem_type"),
        ("metric_types", ["shap", "nope"], "metric_types"),
        ("features", "age", "features"),
        ("parameters", ["shap"], "parameters"),
    ],
)
def test_bad_values_are_refused_naming_the_attribute(keyword, value, named):
    with pytest.raises(ValueError, match=named):
        Quellor(**{keyword: value})


@pytest.mark.parametrize(
    "configuration",
    [
        [],
        {"configuration": []},
        {"configuration": {"explainability": {"metrics_configuration": 1}}},
    ],
)
def test_load_refuses_a_run_configuration_of_the_wrong_shape(configuration):
    with pytest.raises(ValueError, match="configuration|mapping"):
        Quellor.load(configuration)


def test_get_stats_keys_statistics_by_position_and_answers_copies():
    config = Quellor(
        features=["age", "plan", "1"],
        categorical_features=["plan"],
        training_stats={
            # By name, by number and by its text; a feature's name wins over a position, even one
            # given for the same column, and the feature named "1" wins over position 1.
            "mins": {"age": 18, 0: -5, "1": 0, "plan": "basic"},
            "maxs": {2: 90, " 0 ": 65, "approved": 1},
            "categorical_counts": {"plan": {"basic": 12, "gold": 30}},
        },
    )
    stats = config.get_stats(["mins", "maxs", "categorical_counts", "stds"])
    assert stats == {
        "mins": {0: 18, 1: "basic", 2: 0},
        "maxs": {0: 65, 2: 90},
        "categorical_counts": {1: {"basic": 12, "gold": 30}},
    }
    stats["categorical_counts"][1]["platinum"] = 1
    assert config.get_stats(["categorical_counts"]) == {
        "categorical_counts": {1: {"basic": 12, "gold": 30}}
    }
    with pytest.raises(ValueError, match="mins"):
        Quellor(features=["age"], training_stats={"mins": [1, 2]}).get_stats(["mins"])


def lime_explanation():
    feature = drammock.ExplanationFeature(
        feature_value="refund", weight=np.float32(0.75), positions=[(4, 10), np.array([20, 26])]
    )
    return drammock.LimeExplanation(
        predictions=[
            drammock.Prediction(
                value=np.int64(1), probability=np.float64(0.8), explanation_features=[feature]
            ),
            drammock.Prediction(value="others", probability=0.2, explanation_features=None),
        ]
    )


def error_entry(kind):
    target = drammock.ErrorTarget("field", ExplainabilityMetricType.LIME.value)
    error = drammock.Error(code="ZUVRT1001E", message="failed. boom", target=target, vals=["boom"])
    return kind(error=error)


@pytest.mark.parametrize(
    "schema, entity, expected",
    [
        (
            drammock.LimeExplanationSchema,
            lime_explanation(),
            {
                "predictions": [
                    {
                        "value": 1,
                        "probability": 0.8,
                        "explanation_features": [
                            {
                                "feature_value": "refund",
                                "weight": 0.75,
                                "positions": [[4, 10], [20, 26]],
                            }
                        ],
                    },
                    {"value": "others", "probability": 0.2, "explanation_features": None},
                ]
            },
        ),
        (
            drammock.ImageDrammockSchema,
            error_entry(drammock.LimeExplanation),
            {
                "error": {
                    "code": "ZUVRT1001E",
                    "message": "failed. boom",
                    "target": {"type": "field", "name": "lime"},
                    "vals": ["boom"],
                }
            },
        ),
        (
            drammock.ImageDrammockSchema,
            drammock.ImageDrammock(
                input_features=[
                    {"full_image": "aW1n", "total_features": np.int64(4), "used_features": 2}
                ],
                predictions=[{"value": "cat", "probability": np.float64(0.9), "explanation": []}],
                error=None,
            ),
            {
                "input_features": [{"full_image": "aW1n", "total_features": 4, "used_features": 2}],
                "predictions": [{"value": "cat", "probability": 0.9, "explanation": []}],
            },
        ),
        (
            drammock.ContrastiveExplanationSchema,
            drammock.ContrastiveExplanation(
                pertinent_positive=drammock.PertinentPositive(
                    [
                        drammock.ExplanationFeature(
                            feature_name="age", feature_value=np.int32(30), importance=0.5
                        )
                    ]
                ),
                pertinent_negative=drammock.PertinentNegative(
                    features=[], prediction=None, probability=None, is_pn_closest_point_to_pp=None
                ),
            ),
            {
                "pertinent_positive": {
                    "features": [{"feature_name": "age", "feature_value": 30, "importance": 0.5}]
                },
                "pertinent_negative": {
                    "features": [],
                    "prediction": None,
                    "probability": None,
                    "is_pn_closest_point_to_pp": None,
                },
            },
        ),
    ],
)
def test_schemas_dump_entities_to_plain_mappings(schema, entity, expected):
    dumped = schema().dump(entity)
    assert dumped == expected
    assert json.loads(json.dumps(dumped)) == expected


def test_dumps_make_keys_and_holders_plain_and_refuse_what_has_no_plain_form():
    class Holder:
        pass

    holder = Holder()
    holder.min, holder.min_inclusive = "3.5", True
    feature = drammock.ExplanationFeature(
        feature_name="age", feature_range=holder, feature_value={np.int64(3): {1}, (1, 2): "x"}
    )
    dumped = drammock.ExplanationFeatureSchema().dump(feature)
    assert dumped == {
        "feature_name": "age",
        "feature_value": {3: [1], "[1, 2]": "x"},
        "feature_range": {"min": "3.5", "min_inclusive": True},
    }
    json.dumps(dumped)
    with pytest.raises(TypeError, match="bytes"):
        drammock.LimeExplanationSchema().dump(drammock.LimeExplanation(error=b"x"))
    with pytest.raises(TypeError, match="response entity"):
        drammock.LimeExplanationSchema().dump({"error": "x"})


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: drammock.Prediction(label=1), "unexpected keyword argument 'label'"),
        (lambda: drammock.ErrorTarget("field", "lime", "extra"), "at most 2 positional"),
        (lambda: drammock.PertinentPositive([], features=[]), "multiple values"),
    ],
)
def test_entities_refuse_unknown_or_repeated_fields(build, message):
    with pytest.raises(TypeError, match=message):
        build()


class Recorder(Vardelle):
    """Answers what it was given, and records the order of the calls."""

    def __init__(self, quellor, answer):
        super().__init__(quellor)
        self.answer, self.calls = answer, []

    def is_supported(self):
        raise AssertionError("explain must not ask")

    def initialize(self):
        self.calls.append(("initialize",))

    def explain_data(self, data, **kwargs):
        self.calls.append(("explain_data", data, kwargs))
        return self.answer


def test_vardelle_is_abstract():
    config = Quellor()
    with pytest.raises(TypeError, match="abstract"):
        Vardelle(config)

    class Partial(Vardelle):
        def initialize(self):
            pass

    with pytest.raises(TypeError, match="explain_data"):
        Partial(quellor=config)


@pytest.mark.parametrize(
    "answer", [[{"row": 0}, {"row": 1}], {"explanations": [], "global_explanation": {}}]
)
def test_explain_initializes_then_answers_explain_data_unchanged(answer):
    config = Quellor(features=["age"])
    explainer = Recorder(quellor=config, answer=answer)
    data = pd.DataFrame({"age": [30, 40]})

    def score(frame):
        return frame

    assert explainer.config is config
    assert explainer.explain(data, scoring_fn=score) is answer
    assert explainer.explain(data=data) is answer
    assert explainer.calls == [
        ("initialize",),
        ("explain_data", data, {"scoring_fn": score}),
        ("initialize",),
        ("explain_data", data, {}),
    ]


# A column name stands for one column in every explainer.

NAMED = ["a", "b"]
NAMED_TRAINING = pd.DataFrame(np.random.default_rng(2).normal(size=(40, 2)), columns=NAMED).assign(
    y=lambda frame: (frame.a > 0).astype(int)
)
NAMED_TREE = DecisionTreeClassifier(max_depth=2, random_state=0).fit(
    NAMED_TRAINING[NAMED].to_numpy(), NAMED_TRAINING.y
)


def named_explainer(kind, features, training, calls):
    """The explainer `kind` over the features `features`, and how it explains a frame."""

    def classify(frame):
        calls.append(len(frame))
        probabilities = NAMED_TREE.predict_proba(np.asarray(frame, dtype=float))
        return probabilities.argmax(axis=1), probabilities

    def regress(rows):
        calls.append(len(rows))
        return np.asarray(rows) @ [1.0, -1.0]

    columns = {"features": features, "label_column": "y", "prediction_column": "pred"}
    classification = {"input_data_type": "structured", "problem_type": "binary", **columns}
    if kind is Kestrine:
        config = Quellor(metric_types=["shap"], training_data=training, **classification)
        return lambda data: kind(config).explain(data, scoring_fn=classify)
    if kind is Fennick:
        config = Quellor(metric_types=["shap"], **classification)
        return lambda data: kind(config).explain(data, model=NAMED_TREE)
    if kind is Dramsel:
        config = Quellor(metric_types=["protodash"], training_data=training, **classification)
        return lambda data: kind(config).explain(data)
    block = {"sigma_yf": 1.0, "x_scales": [1.0, 1.0]}
    config = Quellor(
        input_data_type="structured",
        problem_type="regression",
        metric_types=["contrastive_anamoly"],
        parameters={"contrastive_anamoly": block},
        **columns,
    )
    return lambda data: kind(config).explain(data, scoring_fn=regress)


@pytest.mark.parametrize(
    "kind, twice, message",
    [
        (Kestrine, "a", "The data holds 2 columns named 'a'"),
        (Kestrine, "pred", "The data holds 2 columns named 'pred'"),
        (Kestrine, "features", "name the column 'a' twice"),
        (Kestrine, "training", "The training data holds 2 columns named 'b'"),
        (Kestrine, "y", None),
        (Fennick, "b", "The data holds 2 columns named 'b'"),
        (Fennick, "pred", "The data holds 2 columns named 'pred'"),
        (Fennick, "features", "name the column 'a' twice"),
        (Dramsel, "a", "The data holds 2 columns named 'a'"),
        (Dramsel, "pred", "The data holds 2 columns named 'pred'"),
        (Dramsel, "training", "The training data holds 2 columns named 'b'"),
        (Dramsel, "y", None),
        (ContrastiveAnomalyExplainer, "a", "The data holds 2 columns named 'a'"),
        (ContrastiveAnomalyExplainer, "y", "The data holds 2 columns named 'y'"),
        (ContrastiveAnomalyExplainer, "features", "name the column 'a' twice"),
    ],
)
def test_a_column_that_an_explainer_reads_has_a_name_of_its_own(kind, twice, message):
    rows = NAMED_TRAINING.iloc[:3].assign(pred=lambda frame: frame.y)
    training, features = NAMED_TRAINING, NAMED
    if twice == "training":
        training = pd.concat([training, training[["b"]]], axis=1)
    elif twice == "features":
        features = ["a", "b", "a"]
    else:
        rows = pd.concat([rows, rows[[twice]]], axis=1)
    before, calls = rows.copy(), []
    explain = named_explainer(kind, features, training, calls)
    if message is None:
        # A repeated column that the explainer does not read is left alone.
        answer = explain(rows)
        entries = answer["explanations"] if kind is Kestrine else answer
        assert len(entries) == 3 and not any("error_msg" in entry for entry in entries)
    else:
        with pytest.raises(ValueError, match=message):
            explain(rows)
        assert calls == []
    pd.testing.assert_frame_equal(rows, before)


GROUP_LOGGER = "corvane.metrics.explainability.impl.lucivend"


@pytest.fixture
def register_metric():
    """Registers metric classes as a user's module would, and takes them out again afterwards."""
    added = []

    def register(cls):
        added.append(service_provider(Metric)(cls))
        return cls

    yield register
    for cls in added:
        global_lookup.providers[Metric].remove(cls)


def make_metric(metric_type, group="explainability", answer=None):
    class UserMetric(Metric):
        calls = []

        def get_tallion_type(self):
            return group

        def get_metric_type(self):
            return metric_type

        def evaluate(
            self,
            spark,
            configuration,
            data_frame=None,
            evaluation_request=None,
            sources=None,
            **kwargs,
        ):
            UserMetric.calls.append(
                (spark, configuration, data_frame, evaluation_request, sources, kwargs)
            )
            if isinstance(answer, Exception):
                raise answer
            return {metric_type: f"explained by {metric_type}"} if answer is None else answer

    UserMetric.__qualname__ = UserMetric.__name__ = f"UserMetric_{metric_type}"
    return UserMetric


def explainability_run(*metric_types):
    blocks = {metric_type: {} for metric_type in metric_types}
    return {"configuration": {"explainability": {"metrics_configuration": blocks}}}


def group_messages(caplog):
    return [
        json.loads(record.getMessage())["message_details"]
        for record in caplog.records
        if record.name == GROUP_LOGGER
    ]


def test_the_group_runs_the_configured_metrics_through_the_entry_class(register_metric, caplog):
    echo = register_metric(make_metric("user_echo"))
    other = register_metric(make_metric("user_skipped"))
    drift = register_metric(make_metric("user_echo_drift", group="drift"))
    configuration = explainability_run("user_echo", "lime", "user_echo_drift")
    frame = pd.DataFrame({"age": [30, 40]})
    request = {"body": 1}

    def score(rows):
        return rows

    caplog.set_level("INFO")
    result = MetricManager().evaluate(
        None, configuration, frame, request, scoring_fn=score, training_data=frame
    )

    assert result == {"metrics_result": {"explainability": {"user_echo": "explained by user_echo"}}}
    assert other.calls == [] and drift.calls == []
    [(spark, seen_configuration, seen_frame, seen_request, sources, kwargs)] = echo.calls
    assert spark is None and seen_configuration is configuration
    assert seen_frame is frame and seen_request is request and sources == []
    assert kwargs == {"scoring_fn": score, "training_data": frame}
    assert group_messages(caplog) == [
        "Evaluating explainability metrics..",
        "Evaluating Explainer: 'user_echo'...",
    ]


def test_the_group_answers_nothing_for_types_without_a_metric(caplog):
    caplog.set_level("INFO")
    group = Lucivend()
    assert group.get_tallion_type() == "explainability"
    assert group.evaluate(None, explainability_run("lime"), pd.DataFrame()) == {}
    assert group_messages(caplog) == ["Evaluating explainability metrics.."]


@pytest.mark.parametrize(
    "answer, error",
    [(RuntimeError("model unreachable"), RuntimeError), ({"another_type": 1}, KeyError)],
)
def test_a_failing_metric_ends_the_evaluation(register_metric, answer, error):
    fine = register_metric(make_metric("user_a_fine"))
    register_metric(make_metric("user_b_broken", answer=answer))
    with pytest.raises(error):
        Lucivend().evaluate(None, explainability_run("user_a_fine", "user_b_broken"), None)
    assert len(fine.calls) == 1
