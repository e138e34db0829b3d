"""The tabular contrastive explainer on a scikit-learn pipeline, its statistics and its failures."""

import copy
import json

import numpy as np
import pandas as pd
import pytest
from explainability.arrow_texts import TEXT_KINDS, as_kind
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.tandrel import Tandrel

FEATURES = ["age", "income", "plan", "region"]
CATEGORICAL = ["plan", "region"]
ERROR_START = "There was an error while computing the contrasive explanation. "


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(3)
    n = 600
    frame = pd.DataFrame(
        {
            "age": rng.integers(18, 80, n).astype(float),
            "income": rng.normal(50, 15, n),
            "plan": rng.choice(["basic", "gold", "silver"], n, p=[0.5, 0.3, 0.2]),
            "region": rng.choice(["north", "south"], n, p=[0.6, 0.4]),
        }
    )
    score = (
        frame.income / 10 + (frame.plan == "gold") * 2 - frame.age / 20 + (frame.region == "south")
    )
    labels = np.where(score > 3.5, "approve", "deny")
    model = make_pipeline(
        make_column_transformer(
            (StandardScaler(), ["age", "income"]),
            (OneHotEncoder(handle_unknown="ignore"), CATEGORICAL),
        ),
        LogisticRegression(),
    ).fit(frame, labels)
    return frame, model


def statistics(frame):
    return {
        "base_values": {
            "age": float(frame.age.median()),
            "income": float(frame.income.median()),
            "plan": "basic",
            "region": "north",
        },
        "stds": {"age": float(frame.age.std()), "income": float(frame.income.std())},
        "mins": {"age": 18.0, "income": float(frame.income.min())},
        "maxs": {"age": 80.0, "income": float(frame.income.max())},
        "categorical_counts": {
            c: {k: int(v) for k, v in frame[c].value_counts().items()} for c in CATEGORICAL
        },
    }


def configuration(frame, **changes):
    settings = dict(
        input_data_type="structured",
        problem_type="binary",
        features=FEATURES,
        categorical_features=CATEGORICAL,
        training_stats=statistics(frame),
        metric_types=["contrastive"],
        prediction_column="prediction",
        probability_column="probability",
        meta_fields=["id"],
        features_schema={"age": "double", "income": "double", "plan": "string", "region": "string"},
    )
    settings.update(changes)
    return Quellor(**settings)


class Scorer:
    """The caller's scoring function over the pipeline; counts its calls."""

    def __init__(self, model):
        self.model, self.calls, self.frames = model, 0, []

    def __call__(self, frame, meta):
        self.calls += 1
        self.frames.append(frame)
        probabilities = self.model.predict_proba(frame)
        return self.model.classes_[probabilities.argmax(axis=1)], probabilities


def scored_rows(frame, model, rows):
    data = frame.iloc[rows].reset_index(drop=True).copy()
    data["prediction"] = model.predict(data[FEATURES])
    data["probability"] = list(model.predict_proba(data[FEATURES]))
    data["id"] = range(len(data))
    return data


def values_of(features):
    return {f["feature_name"]: f["feature_value"] for f in features}


def rescore(model, features):
    frame = pd.DataFrame([values_of(features)])[FEATURES]
    return model.predict(frame)[0], model.predict_proba(frame)[0].max()


def test_explanations_hold_up_when_scored_again(training):
    frame, model = training
    data = scored_rows(frame, model, [0, 1, 5])
    config = configuration(frame)
    before_data, before_stats = data.copy(), copy.deepcopy(config.training_stats)
    scorer = Scorer(model)
    entries = Tandrel(config).explain(data, scoring_fn=scorer)
    assert len(entries) == len(data)
    json.dumps(entries)
    for entry, (_, row) in zip(entries, data.iterrows(), strict=True):
        positive = entry["pertinent_positive"]["features"]
        assert [f["feature_name"] for f in positive] == FEATURES
        assert rescore(model, positive)[0] == row.prediction
        negative = entry["pertinent_negative"]
        if negative["features"]:
            label, probability = rescore(model, negative["features"])
            assert label != row.prediction
            assert (label, probability) == (
                negative["prediction"],
                pytest.approx(negative["probability"]),
            )
        if negative["is_pn_closest_point_to_pp"] is False:
            changed = [
                f for f in negative["features"] if f["feature_value"] != row[f["feature_name"]]
            ]
            assert len(changed) == 1 and changed[0]["importance"] == 1.0
    pd.testing.assert_frame_equal(data, before_data)
    assert config.training_stats == before_stats
    again = Tandrel(config).explain(data.iloc[1:], scoring_fn=Scorer(model))
    assert again == entries[1:]


@pytest.mark.parametrize(
    "switches", [{"single_feature_pn_default": False}, {"enable_single_feature_pn": 0}]
)
def test_engine_pertinent_negative(training, switches):
    frame, model = training
    data = scored_rows(frame, model, [0, 2])
    config = configuration(frame, parameters={"contrastive": switches})
    explainer = Tandrel(config)
    entries = explainer.explain(data, scoring_fn=Scorer(model))
    assert explainer.single_feature_pn_default is switches.get("single_feature_pn_default", True)
    for entry, (_, row) in zip(entries, data.iterrows(), strict=True):
        negative = entry["pertinent_negative"]
        if negative["features"]:
            label, probability = rescore(model, negative["features"])
            assert label == negative["prediction"] != row.prediction
            assert probability == pytest.approx(negative["probability"])


# Every feature (the whole-number ages come first), or the incomes alone, which lie off the grid
# of values rounded to three decimals.
@pytest.mark.parametrize("controllable", [None, ["income"]])
def test_a_stale_label_is_not_explained_by_the_unchanged_row(training, controllable):
    frame, model = training
    data = scored_rows(frame, model, [0, 1, 5])
    data["prediction"] = np.where(data.prediction == "approve", "deny", "approve")
    data["controllable_features"] = [controllable] * len(data)
    entries = Tandrel(configuration(frame)).explain(data, scoring_fn=Scorer(model))
    for entry, (_, row) in zip(entries, data.iterrows(), strict=True):
        negative = entry["pertinent_negative"]
        if negative["features"]:
            assert values_of(negative["features"]) != row[FEATURES].to_dict()
        if negative["is_pn_closest_point_to_pp"] is False:
            # A pertinent negative is one that the model itself labels otherwise than the row.
            own = model.predict(pd.DataFrame([row[FEATURES]]))[0]
            assert rescore(model, negative["features"])[0] != own


def test_only_a_pandas_frame_is_explained_and_one_without_rows_answers_nothing(training, spark):
    frame, model = training
    data = scored_rows(frame, model, [0, 5])
    data["probability"] = [p.tolist() for p in data.probability]
    config = configuration(frame)
    # A monitoring window without rows: no entry, and the model is never called.
    scorer = Scorer(model)
    assert Tandrel(config).explain(data.iloc[:0], scoring_fn=scorer) == [] and scorer.calls == 0
    for other in (spark.createDataFrame(data), data.to_dict("records")):
        with pytest.raises(TypeError, match="must be a pandas data frame, not"):
            Tandrel(config).explain(other, scoring_fn=scorer)
        assert scorer.calls == 0


@pytest.mark.parametrize(
    "twice, changes, message",
    [
        ("income", {}, "The data holds 2 columns named 'income'"),
        ("prediction", {}, "The data holds 2 columns named 'prediction'"),
        (None, {"features": FEATURES + ["income"]}, "name the column 'income' twice"),
        (None, {"meta_fields": ["id", "age", "id"]}, "The meta fields name the column 'id' twice"),
        (None, {"meta_fields": ["id", "age"]}, None),
    ],
)
def test_a_column_name_stands_for_one_column(training, twice, changes, message):
    frame, model = training
    data = scored_rows(frame, model, [0])
    if twice:
        data = pd.concat([data, data[[twice]]], axis=1)
    explainer = Tandrel(configuration(frame, **changes))
    if message is None:
        # A meta field that is also a feature is one column of the data.
        [entry] = explainer.explain(data, scoring_fn=Scorer(model))
        assert "error" not in entry
    else:
        with pytest.raises(ValueError, match=message):
            explainer.explain(data, scoring_fn=Scorer(model))


def test_features_that_are_not_controllable_never_change(training):
    frame, model = training
    data = scored_rows(frame, model, [0, 1, 2])
    data["controllable_features"] = [["income", "unknown"], np.nan, ["region", "age"]]
    entries = Tandrel(configuration(frame)).explain(data, scoring_fn=Scorer(model))
    allowed = [{"income"}, set(FEATURES), {"region", "age"}]
    for entry, (_, row), may_change in zip(entries, data.iterrows(), allowed, strict=True):
        assert "error" not in entry
        for part in (entry["pertinent_positive"], entry["pertinent_negative"]):
            for name, value in values_of(part["features"]).items():
                if name not in may_change:
                    assert value == row[name]


def test_a_constant_model_has_no_pertinent_negative(training):
    frame, _ = training
    data = scored_rows(frame, training[1], [0])
    calls = []

    def constant(frame, meta):
        calls.append(len(frame))
        return np.array(["deny"] * len(frame)), np.tile([0.2, 0.8], (len(frame), 1))

    [entry] = Tandrel(configuration(frame)).explain(data, scoring_fn=constant)
    assert entry["pertinent_negative"] == {
        "features": [],
        "prediction": None,
        "probability": None,
        "is_pn_closest_point_to_pp": None,
    }
    # One class call and two searches of 100 calls, and one batch of single-feature candidates.
    assert len(calls) == 1 + 1 + 100 + 1 + 100


class Opaque:
    __slots__ = ()

    def __eq__(self, other):
        return isinstance(other, Opaque)

    def __hash__(self):
        return 1


def test_a_failing_row_answers_its_error_entry(training):
    frame, model = training
    data = scored_rows(frame, model, [0, 1, 2, 3])
    data["plan"] = data["plan"].astype(object)
    data.loc[3, "plan"] = Opaque()

    def scoring(frame, meta):
        row = int(meta["id"].iloc[0])
        if row == 1:
            raise ValueError("no {score} for row 1")
        if row == 2:
            return model.predict(frame), model.predict_proba(frame)[:, :1].ravel()
        frame = frame.assign(
            plan=frame.plan.where(frame.plan.map(lambda v: isinstance(v, str)), "basic")
        )
        return model.predict(frame), model.predict_proba(frame)

    entries = Tandrel(configuration(frame)).explain(data, scoring_fn=scoring)
    assert "pertinent_positive" in entries[0]
    assert entries[1] == {
        "error": {
            "code": "ZUVRT1001E",
            "message": ERROR_START + "no {score} for row 1",
            "target": {"type": "field", "name": "contrastive"},
            "vals": ["no {score} for row 1"],
        }
    }
    assert entries[2]["error"]["code"] == "ZUVRT1001E"
    assert "plain form" in entries[3]["error"]["message"]
    json.dumps(entries)


def test_input_is_prepared_before_the_rows(training):
    frame, model = training
    data = scored_rows(frame, model, [0, 1])
    data.loc[0, "income"] = np.nan
    data.loc[1, "region"] = "east"
    data["ignored"] = 7
    scorer = Scorer(model)
    explainer = Tandrel(configuration(frame))
    entries = explainer.explain(data, scoring_fn=scorer)
    assert all("error" not in e for e in entries)
    assert scorer.frames[0].loc[0, "income"] == pytest.approx(frame.income.median())
    assert list(scorer.frames[0].columns) == FEATURES
    assert explainer.quarn_stats["categorical_counts"][3]["east"] == 1
    assert np.isnan(data.loc[0, "income"])
    with pytest.raises(KeyError):
        explainer.explain(data.drop(columns="probability"), scoring_fn=scorer)

    # A missing category is one category, however often it is met and whatever marks it.
    data.loc[0, "region"] = np.nan
    data.loc[1, "region"] = None

    def filling(frame, meta):
        return scorer(frame.assign(region=frame.region.where(frame.region.notna(), "north")), meta)

    for _ in range(2):
        entries = explainer.explain_data(data, scoring_fn=filling)
        assert all("error" not in e for e in entries), entries
    regions = explainer.quarn_stats["categorical_counts"][3]
    assert [count for key, count in regions.items() if pd.isna(key)] == [1]


@pytest.mark.parametrize(
    "kind", ["Int16", "Int64", "UInt8", "Float32", "int64[pyarrow]", "uint16[pyarrow]", np.float32]
)
def test_a_gap_in_numbers_of_any_kind_is_filled_as_in_doubles(training, kind):
    frame, model = training
    stats = statistics(frame)
    stats["base_values"]["age"] = 48.3  # no whole number, nor one that a float32 holds
    data = scored_rows(frame, model, [0, 1])
    data["age"] = data["age"].astype(object).where([False, True], None)
    expected_scorer, scorer = Scorer(model), Scorer(model)
    expected = Tandrel(configuration(frame, training_stats=stats)).explain(
        data.assign(age=data.age.astype("float64")), scoring_fn=expected_scorer
    )
    got = Tandrel(configuration(frame, training_stats=stats)).explain(
        data.assign(age=pd.array(data.age, dtype=kind)), scoring_fn=scorer
    )
    assert got == expected and "error" not in got[0]
    assert scorer.frames[0].loc[0, "age"] == expected_scorer.frames[0].loc[0, "age"] == 48.3


@pytest.mark.parametrize("kind", TEXT_KINDS, ids=str)
def test_text_columns_of_any_kind_answer_as_object_columns(training, kind):
    frame, model = training
    data = scored_rows(frame, model, [0, 1])
    data.loc[1, "region"] = None

    def scoring(rows, meta):
        plain = rows.astype({name: object for name in CATEGORICAL})
        return Scorer(model)(plain.where(plain.notna(), "north"), meta)

    expected = Tandrel(configuration(frame)).explain(data, scoring_fn=scoring)
    changed = data.assign(**{name: as_kind(data[name], kind) for name in CATEGORICAL})
    assert all("error" not in entry for entry in expected)
    assert Tandrel(configuration(frame)).explain(changed, scoring_fn=scoring) == expected


def test_integer_columns_reach_the_model_as_integers(training):
    frame, model = training
    data = scored_rows(frame, model, [0])
    data["age"] = data["age"].astype(int)
    schema = {"age": "BIGINT", "income": "double", "plan": "string", "region": "string"}
    scorer = Scorer(model)
    [entry] = Tandrel(configuration(frame, features_schema=schema)).explain(data, scoring_fn=scorer)
    assert "error" not in entry
    assert all(f.age.dtype == np.int64 and f.income.dtype == np.float64 for f in scorer.frames)
    assert all(f.plan.dtype == object for f in scorer.frames)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda s: s.pop("mins") and s.pop("maxs"), "does not have the mandatory attributes"),
        (
            lambda s: s.update(maxs=None, mins=None),
            "The value of attribute maxs in training stats is invalid.",
        ),
        (
            lambda s: s.update(categorical_counts={"plan": {"a": 1, "b": 1}}),
            "Categorical column plan contains all unique values. Contrastive Explanation can not "
            "be computed.",
        ),
    ],
)
def test_incomplete_statistics(training, change, message):
    stats = statistics(training[0])
    change(stats)
    explainer = Tandrel(configuration(training[0], training_stats=stats))
    with pytest.raises(ValueError, match=message):
        explainer.initialize()
    if "mandatory" in message:
        with pytest.raises(ValueError) as refused:
            explainer.initialize()
        missing = str(refused.value).split("Missing attributes are ")[1].split(". Provided")[0]
        assert eval(missing) == {"maxs", "mins"}


def test_prepared_statistics():
    stats = {
        "base_values": {0: 3.5, 1: "red", 2: None},
        "stds": {0: 0, 1: 2.0},
        "mins": {0: None},
        "maxs": {0: 0, 1: 10},
        "categorical_counts": {},
    }
    config = Quellor(features=["a", "b", "c"], categorical_features=["b"], training_stats=stats)
    explainer = Tandrel(config)
    explainer.initialize()
    prepared = explainer.quarn_stats
    assert list(prepared) == ["base_values", "stds", "mins", "maxs", "categorical_counts"]
    assert prepared["base_values"].tolist() == [3.5, "red", None]
    assert prepared["stds"].tolist() == [0.0, 2.0, 0.0]
    assert prepared["mins"].tolist() == [[0.0, 0.0, 0.0]]
    # A maximum of 0 is a maximum; only absent ones default to 1.
    assert prepared["maxs"].tolist() == [[0.0, 10.0, 1.0]]
    assert prepared["categorical_counts"] == {}


@pytest.mark.parametrize(
    "kind, counts, expected",
    [
        ("integer", {"1": 2, "2": 3}, {1: 2, 2: 3}),
        ("integer", {"01": 2, "1": 3, "2": 4}, {1: 5, 2: 4}),
        ("double", {"1": 2, "2.5": 3}, {1.0: 2, 2.5: 3}),
        ("boolean", {"True": 2, "false": 3}, {True: 2, False: 3}),
        ("String", {"yes": 2, "no": 3}, {"yes": 2, "no": 3}),
        ("varchar", {"7": 2, "x": 3}, {"7": 2, "x": 3}),
        ("string", {"1": 2, "2": 3}, {"1": 2, "2": 3}),
        (None, {"1": 2, "2": 3}, {"1": 2, "2": 3}),
    ],
)
def test_category_keys_take_the_column_type(kind, counts, expected):
    stats = {
        "base_values": {"a": 1},
        "stds": {},
        "mins": {},
        "maxs": {},
        "categorical_counts": {"a": counts},
    }
    schema = {} if kind is None else {"a": kind}
    explainer = Tandrel(
        Quellor(
            features=["a"], categorical_features=["a"], training_stats=stats, features_schema=schema
        )
    )
    explainer.initialize()
    converted = explainer.quarn_stats["categorical_counts"][0]
    assert converted == expected and [type(k) for k in converted] == [type(k) for k in expected]


@pytest.mark.parametrize(
    "block, default, enabled",
    [
        (None, True, True),
        ({}, True, True),
        ({"single_feature_pn_default": False}, False, True),
        ({"single_feature_pn_default": None, "enable_single_feature_pn": 0}, True, False),
        ({"single_feature_pn_default": 1, "enable_single_feature_pn": "false"}, True, True),
    ],
)
def test_switches(training, block, default, enabled):
    explainer = Tandrel(configuration(training[0], parameters={"contrastive": block}))
    explainer.initialize()
    assert (explainer.single_feature_pn_default, explainer.enable_single_feature_pn) == (
        default,
        enabled,
    )


@pytest.mark.parametrize(
    "changes, supported",
    [
        ({}, True),
        ({"problem_type": None}, True),
        ({"problem_type": "regression"}, False),
        ({"input_data_type": "text"}, False),
        ({"metric_types": ["shap"]}, False),
    ],
)
def test_support(training, changes, supported):
    assert Tandrel(quellor=configuration(training[0], **changes)).is_supported() is supported
