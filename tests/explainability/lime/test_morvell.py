"""The LIME metric: explains a Spark data frame with the explainer that suits its input."""

import decimal
import io

import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from explainability.arrow_texts import TEXT_KINDS, as_kind
from sklearn.linear_model import LogisticRegression

from corvane.common.utils.sondrith import discover_metrics
from corvane.metrics.explainability.impl.morvell import Morvell


def run_configuration(input_type, features, categorical=(), lime=None):
    return {
        "configuration": {
            "input_data_type": input_type,
            "problem_type": "binary",
            "feature_columns": list(features),
            "categorical_columns": list(categorical),
            "prediction": "prediction",
            "probability": "probability",
            "meta_fields": ["branch"],
            "explainability": {
                "metrics_configuration": {"lime": {"perturbations_count": 200, **(lime or {})}},
                "training_statistics": {
                    "base_values": {"age": 40.0},
                    "stds": {"age": 10.0},
                    "mins": {"age": 18.0},
                    "maxs": {"age": 90.0},
                    "categorical_counts": {"plan": {"basic": 30, "gold": 10}},
                },
            },
        }
    }


def test_text_rows_of_a_spark_frame_are_explained_as_a_list(spark):
    def scoring(frame, meta):
        assert list(meta.columns) == ["branch"]
        words = frame["review"].str
        good = (
            0.5
            + 0.4 * words.contains("excellent").to_numpy(float)
            - 0.4 * words.contains("dull").to_numpy(float)
        )
        return None, np.column_stack([1 - good, good])

    rows = spark.createDataFrame(
        [("an excellent film", 1, [0.1, 0.9], "north"), ("a dull film", 0, [0.9, 0.1], "south")],
        ["review", "prediction", "probability", "branch"],
    )
    result = Morvell().evaluate(
        spark, run_configuration("text", ["review"]), rows, scoring_fn=scoring
    )
    assert list(result) == ["explanations"]
    first, second = result["explanations"]
    assert first["predictions"][0]["explanation_features"][0]["feature_value"] == "excellent"
    assert first["predictions"][0]["value"] == 1 and second["predictions"][0]["value"] == 0


def test_image_payloads_of_a_spark_frame_are_explained(spark):
    image = np.zeros((24, 24, 3), np.uint8)
    image[:12] = 200
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["data"] = image

    def scoring(batch, meta):
        top = batch[:, :12].mean(axis=(1, 2, 3)) / 200
        return None, np.column_stack([1 - top, top])

    rows = spark.createDataFrame(
        [(bytearray(buffer.getvalue()), 1, [0.0, 1.0], "north")],
        ["image", "prediction", "probability", "branch"],
    )
    result = Morvell().evaluate(
        spark, run_configuration("image", ["image"]), rows, scoring_fn=scoring
    )
    (entry,) = result["explanations"]
    assert "error" not in entry
    assert entry["predictions"][0]["value"] == 1


def test_structured_rows_are_explained_by_feature_ranges_and_categories():
    rng = np.random.default_rng(5)
    training = pd.DataFrame(
        {"age": rng.uniform(18, 90, 400), "plan": rng.choice(["basic", "gold"], 400)}
    )
    encode = lambda frame: np.column_stack([frame["age"], frame["plan"] == "gold"]).astype(float)  # noqa: E731
    model = LogisticRegression().fit(encode(training), training["age"] > 50)

    def scoring(frame, meta):
        probabilities = model.predict_proba(encode(frame))
        return probabilities.argmax(axis=1).tolist(), probabilities

    rows = training.head(2).copy()
    probabilities = model.predict_proba(encode(rows))
    rows["prediction"] = probabilities.argmax(axis=1)
    rows["probability"] = list(probabilities)
    rows["branch"] = "north"
    configuration = run_configuration("structured", ["age", "plan"], ["plan"])
    first, second = Morvell().evaluate(None, configuration, rows, scoring_fn=scoring)[
        "explanations"
    ]
    assert (
        first
        == Morvell().evaluate(None, configuration, rows, scoring_fn=scoring)["explanations"][0]
    )
    top = first["predictions"][0]["explanation_features"][0]
    assert top["feature_name"] == "age" and set(top["feature_range"]) <= {
        "min",
        "min_inclusive",
        "max",
        "max_inclusive",
    }
    plan = [
        f for f in first["predictions"][0]["explanation_features"] if f["feature_name"] == "plan"
    ]
    assert plan and plan[0]["feature_value"] == rows["plan"].iloc[0]
    assert sum(
        abs(f["weight"]) for f in first["predictions"][0]["explanation_features"]
    ) == pytest.approx(1)


@pytest.mark.parametrize(
    ("cell", "rounded"),
    [
        ([0.475, 0.525], [0.53, 0.47]),
        (np.array([0.475, 0.525]), [0.53, 0.47]),
        # the float32 nearest 0.525 lies below it
        (np.array([0.475, 0.525], dtype=np.float32), [0.52, 0.48]),
    ],
)
def test_structured_probabilities_are_rounded_alike_whatever_holds_them(cell, rounded):
    rng = np.random.default_rng(5)
    age = rng.uniform(18, 90, 50)
    model = LogisticRegression().fit(age[:, None], age > 50)

    def scoring(frame, meta):
        probabilities = model.predict_proba(frame[["age"]].to_numpy(float))
        return probabilities.argmax(axis=1).tolist(), probabilities

    rows = pd.DataFrame({"age": [60.0], "prediction": [1], "probability": [cell], "branch": "n"})
    configuration = run_configuration("structured", ["age"])
    (entry,) = Morvell().evaluate(None, configuration, rows, scoring_fn=scoring)["explanations"]
    answered = [prediction["probability"] for prediction in entry["predictions"]]
    assert answered == rounded
    assert all(type(probability) is float for probability in answered)


@pytest.mark.parametrize(
    "dtype",
    ["Int64", "Float64", "int64[pyarrow]", "double[pyarrow]", "decimal", "object"],
)
def test_a_row_with_a_gap_answers_alike_whatever_holds_its_column(dtype):
    """A missing number reaches the model as NaN, as in a float64 column, whatever the kind."""
    rng = np.random.default_rng(5)
    age = rng.integers(18, 90, 50).astype(float)
    model = LogisticRegression().fit(age[:, None], age > 50)

    def scoring(frame, meta):
        probabilities = model.predict_proba(frame[["age"]].to_numpy(float))
        return probabilities.argmax(axis=1).tolist(), probabilities

    def rows(values):
        return pd.DataFrame(
            {
                "age": values,
                "prediction": [1, 0],
                "probability": [[0.3, 0.7], [0.6, 0.4]],
                "branch": "n",
            }
        )

    configuration = run_configuration("structured", ["age"])
    expected = Morvell().evaluate(None, configuration, rows([61.0, np.nan]), scoring_fn=scoring)
    if dtype == "decimal":
        values = pd.Series([decimal.Decimal(61), None], dtype=pd.ArrowDtype(pa.decimal128(6, 2)))
    else:
        values = pd.array([61, None], dtype=dtype)
    answered = Morvell().evaluate(None, configuration, rows(values), scoring_fn=scoring)
    assert "Input X contains NaN" in str(expected["explanations"][1])
    assert answered == expected


def test_configurations_that_no_explainer_takes_are_refused():
    metric = Morvell()
    with pytest.raises(ValueError, match="No LIME explainer supports the input data type None"):
        metric.evaluate(None, run_configuration(None, ["review"]), pd.DataFrame())
    for unknown in ["audio", "Text", ""]:
        with pytest.raises(ValueError, match=f"input_data_type '{unknown}' is not one of"):
            metric.evaluate(None, run_configuration(unknown, ["review"]), pd.DataFrame())
    with pytest.raises(KeyError, match="explainability"):
        metric.evaluate(None, {}, pd.DataFrame())
    with pytest.raises(ValueError, match="data frame"):
        metric.evaluate(None, run_configuration("text", ["review"]), None)
    with pytest.raises(TypeError, match="configuration"):
        metric.evaluate(None, [], pd.DataFrame())
    assert (metric.get_tallion_type(), metric.get_metric_type()) == ("explainability", "lime")


def test_the_metric_is_not_registered():
    configuration = {"configuration": {"explainability": {"metrics_configuration": {"lime": {}}}}}
    assert discover_metrics(configuration, "explainability") == []


def picture_payload():
    image = np.zeros((24, 24, 3), np.uint8)
    image[:12] = 200
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["data"] = image
    return buffer.getvalue()


KINDS = {
    "text": (["review"], ["an excellent film", "a dull film"]),
    "image": (["image"], [picture_payload()] * 2),
    "structured": (["age"], [70.0, 20.0]),
}


def rows_of(input_type):
    (feature,), values = KINDS[input_type]
    return pd.DataFrame(
        {
            feature: values,
            "prediction": [1, 0],
            "probability": [[0.1, 0.9], [0.9, 0.1]],
            "branch": ["north", "south"],
        }
    )


class AnyScorer:
    """Scores texts, image batches or rows alike, and keeps the meta values it was given."""

    def __init__(self):
        self.metas = []

    def __call__(self, data, meta):
        self.metas.append(meta)
        if isinstance(data, np.ndarray):
            good = data.reshape(len(data), -1).mean(axis=1) / 200
        elif "review" in data:
            words = data["review"].str
            good = 0.5 + 0.4 * words.contains("excellent").to_numpy(float)
            good -= 0.4 * words.contains("dull").to_numpy(float)
        else:
            good = data["age"].to_numpy(float) / 100
        return None, np.column_stack([1 - good, good])


@pytest.mark.parametrize("input_type", KINDS)
@pytest.mark.parametrize(
    ("meta_fields", "message"),
    [
        (["branch", "branch"], "The meta fields name the column 'branch' twice"),
        (["branch", "prediction", "branch"], "The meta fields name the column 'branch' twice"),
        # a meta field that is also a feature or the prediction is one column of the data
        (["feature", "branch"], None),
        (["prediction"], None),
    ],
)
def test_a_meta_field_stands_for_one_column(input_type, meta_fields, message):
    (feature,), _ = KINDS[input_type]
    meta_fields = [feature if field == "feature" else field for field in meta_fields]
    configuration = run_configuration(input_type, [feature])
    configuration["configuration"]["meta_fields"] = meta_fields
    rows, scorer = rows_of(input_type), AnyScorer()
    before = rows.copy()
    if message is None:
        entries = Morvell().evaluate(None, configuration, rows, scoring_fn=scorer)["explanations"]
        assert [("error" in entry) for entry in entries] == [False, False]
        seen = {tuple(meta.iloc[0].tolist()) for meta in scorer.metas}
        assert seen == {tuple(rows.loc[i, meta_fields].tolist()) for i in range(2)}
    else:
        with pytest.raises(ValueError, match=message):
            Morvell().evaluate(None, configuration, rows, scoring_fn=scorer)
        assert scorer.metas == []
    pd.testing.assert_frame_equal(rows, before)


@pytest.mark.parametrize(
    ("key", "setting"), [("prediction", "prediction_column"), ("probability", "probability_column")]
)
def test_text_needs_its_prediction_and_probability_columns(key, setting):
    configuration = run_configuration("text", ["review"])
    del configuration["configuration"][key]
    with pytest.raises(
        ValueError, match=f'need the {setting} \\(the configuration\'s "{key}"\\), which is None'
    ):
        Morvell().evaluate(None, configuration, rows_of("text"), scoring_fn=AnyScorer())


@pytest.mark.parametrize("input_type", KINDS)
def test_a_window_without_rows_answers_no_explanations(spark, input_type):
    (feature,), _ = KINDS[input_type]
    empty = rows_of(input_type).iloc[:0]
    scorer = AnyScorer()
    for data in [empty, spark.createDataFrame(rows_of(input_type)).limit(0)]:
        result = Morvell().evaluate(
            spark, run_configuration(input_type, [feature]), data, scoring_fn=scorer
        )
        assert result == {"explanations": []}
    assert scorer.metas == []


PAYLOAD_KINDS = [
    pa.binary(),
    pa.large_binary(),
    pa.binary_view(),
    pa.dictionary(pa.int8(), pa.binary_view()),
]


@pytest.mark.parametrize(
    ("input_type", "kind"),
    [
        *(("text", kind) for kind in TEXT_KINDS),
        *(("structured", kind) for kind in TEXT_KINDS),
        *(("image", kind) for kind in PAYLOAD_KINDS),
    ],
    ids=str,
)
def test_texts_and_payloads_of_any_kind_are_explained_as_in_an_object_column(input_type, kind):
    (feature,), _ = KINDS[input_type]
    rows = rows_of(input_type)
    configuration = run_configuration(input_type, [feature])
    if input_type == "structured":
        # a categorical feature of texts beside the number that the model reads
        rows["plan"], feature = ["gold", "basic"], "plan"
        configuration = run_configuration(input_type, ["age", "plan"], ["plan"])
    expected = Morvell().evaluate(None, configuration, rows, scoring_fn=AnyScorer())
    changed = rows.assign(**{feature: as_kind(rows[feature], kind)})
    assert "error" not in str(expected)
    assert Morvell().evaluate(None, configuration, changed, scoring_fn=AnyScorer()) == expected


def test_char_cells_reach_the_model_and_the_explanation_as_spark_compares_them(spark, spark_table):
    """A CHAR(6) column's cells are padded; the model and the explanation see "gold", as Spark
    compares them, where they once saw "gold  "."""
    rng = np.random.default_rng(5)
    training = pd.DataFrame(
        {"age": rng.uniform(18, 90, 400), "plan": rng.choice(["basic", "gold"], 400)}
    )
    encode = lambda frame: np.column_stack([frame["age"], frame["plan"] == "gold"]).astype(float)  # noqa: E731
    model = LogisticRegression().fit(encode(training), training["age"] > 50)
    seen = set()

    def scoring(frame, meta):
        seen.update(frame["plan"])
        probabilities = model.predict_proba(encode(frame))
        return probabilities.argmax(axis=1).tolist(), probabilities

    rows = training.head(2)
    probabilities = model.predict_proba(encode(rows))
    data = spark_table(
        [
            (float(age), plan, int(p.argmax()), p.tolist(), "north")
            for age, plan, p in zip(rows.age, rows.plan, probabilities, strict=True)
        ],
        "age double, plan char(6), prediction int, probability array<double>, branch string",
    )
    configuration = run_configuration("structured", ["age", "plan"], ["plan"])
    explanations = Morvell().evaluate(spark, configuration, data, scoring_fn=scoring)[
        "explanations"
    ]
    assert seen <= {"basic", "gold"} and rows.plan.iloc[0] in seen
    for explanation, plan in zip(explanations, rows.plan, strict=True):
        features = explanation["predictions"][0]["explanation_features"]
        assert [f["feature_value"] for f in features if f["feature_name"] == "plan"] == [plan]
