"""Tree SHAP of models as their users fit them: predictions of every kind, Spark's own tree models
(categorical splits, missing features, whole pipelines), and one output a row where a problem
has more classes than that."""

import warnings

import lightgbm
import numpy as np
import pandas as pd
import pytest
import xgboost
from explainability import shap_metric
from explainability.shap_metric import FEATURES, evaluate
from sklearn.ensemble import (
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    RandomForestClassifier,
    RandomForestRegressor,
)
from sklearn.tree import DecisionTreeClassifier

from corvane.core.stavrock import MetricManager

RNG = np.random.default_rng(23)
TRAIN = pd.DataFrame(RNG.normal(size=(240, 3)), columns=FEATURES)
SECOND = TRAIN.a + TRAIN.b * TRAIN.c > 0
THIRDS = np.digitize(TRAIN.a - TRAIN.c, [-0.6, 0.6])


def configuration(block, *arguments, **entries):
    """The shap metric's configuration, of the tree algorithm unless `block` names another."""
    return shap_metric.configuration({"algorithm": "tree", **block}, *arguments, **entries)


def sums(response):
    """Each row's base value plus its SHAP values, as (row, class)."""
    values = np.array([entry["shap_values"] for entry in response["explanations"]])
    bases = np.array([entry["base_values"] for entry in response["explanations"]])
    return bases + values.sum(axis=-1)


# Predictions of every kind.

# Each coding of the labels: the labels of the training rows, and the problem.
CODINGS = {
    "texts": (np.where(SECOND, "high", "low"), "binary"),
    "truth-values": (SECOND.to_numpy(), "binary"),
    "one-two": (np.where(SECOND, 2, 1), "binary"),
    "minus-one-one": (np.where(SECOND, 1, -1), "binary"),
    "floats": (SECOND.to_numpy(dtype=float), "binary"),
    "three-texts": (np.array(["low", "mid", "high"])[THIRDS], "multiclass"),
}


def codes(labels):
    """The labels as the class positions that XGBoost's classifier is fitted on, and the classes."""
    classes, positions = np.unique(labels, return_inverse=True)
    return positions, classes


def scikit_learn_output(model, rows):
    if isinstance(model, RandomForestClassifier):
        return model.predict_proba(rows)
    raw = model.decision_function(rows)
    return np.column_stack([-raw, raw]) if raw.ndim == 1 else raw


def lightgbm_output(model, rows):
    raw = model.predict(rows, raw_score=True)
    return np.column_stack([-raw, raw]) if raw.ndim == 1 else raw


def xgboost_output(model, rows):
    raw = model.predict(rows, output_margin=True)
    return np.column_stack([-raw, raw]) if raw.ndim == 1 else raw


# Each model: how it is made, whether it is fitted on class positions, and its output a class.
MODELS = {
    "sklearn-boosting": (
        lambda: GradientBoostingClassifier(n_estimators=20, random_state=0),
        False,
        scikit_learn_output,
    ),
    "sklearn-forest": (
        lambda: RandomForestClassifier(10, max_depth=4, random_state=0),
        False,
        scikit_learn_output,
    ),
    "lightgbm": (
        lambda: lightgbm.LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1),
        False,
        lightgbm_output,
    ),
    "xgboost": (
        lambda: xgboost.XGBClassifier(n_estimators=20, n_jobs=1),
        True,
        xgboost_output,
    ),
}


@pytest.mark.parametrize(
    "name, coding",
    # The library explains scikit-learn's boosted trees of two classes only.
    [(n, c) for n in MODELS for c in CODINGS if (n, c) != ("sklearn-boosting", "three-texts")],
)
def test_a_prediction_of_every_kind_is_carried_as_it_is(name, coding):
    labels, problem = CODINGS[coding]
    make, by_position, output = MODELS[name]
    positions, classes = codes(labels)
    model = make().fit(TRAIN, positions if by_position else labels)
    data = TRAIN.iloc[:8].copy()
    predicted = model.predict(data)
    data["predicted"] = classes[predicted] if by_position else predicted
    kept = data.copy()

    response = evaluate(configuration({}, problem), data, model=model)

    assert np.allclose(sums(response), output(model, data[FEATURES]), atol=1e-6)
    for entry, value in zip(response["explanations"], kept["predicted"].tolist(), strict=True):
        assert entry["prediction"] == value and type(entry["prediction"]) is type(value)
    pd.testing.assert_frame_equal(data, kept)


@pytest.mark.parametrize("ansi", ["true", "false"], indirect=True)
@pytest.mark.parametrize("coding", CODINGS)
def test_a_spark_frame_carries_its_prediction_of_every_kind(spark, ansi, coding):
    labels, problem = CODINGS[coding]
    model = RandomForestClassifier(10, max_depth=4, random_state=0).fit(TRAIN, labels)
    data = TRAIN.iloc[:5].copy()
    data["predicted"] = model.predict(data).tolist()

    response = evaluate(configuration({}, problem), spark.createDataFrame(data), model=model)

    assert np.allclose(sums(response), scikit_learn_output(model, data[FEATURES]), atol=1e-6)
    assert [entry["prediction"] for entry in response["explanations"]] == data.predicted.tolist()


def test_the_job_mode_carries_a_text_prediction_as_it_is(spark, tmp_path):
    from jobs.models import decoded
    from jobs.packages import write_package

    labels = np.where(SECOND, "high", "low")
    model = GradientBoostingClassifier(n_estimators=10, random_state=0).fit(TRAIN, labels)
    data = TRAIN.iloc[:6].assign(predicted=model.predict(TRAIN.iloc[:6]), loan_id=np.arange(6))
    files = write_package(tmp_path, model, TRAIN.iloc[:20], FEATURES)
    config = configuration({**files, "data_chunk_size": 4}, record_id_column="loan_id")
    answer = MetricManager().evaluate(
        spark, config, spark.createDataFrame(data), is_job=True, data_file_path=str(tmp_path)
    )
    rows = answer["metrics_result"]["explainability"]["shap"]["explanations"].collect()
    explained = {int(row.record_id): decoded(row) for row in rows}

    expected = scikit_learn_output(model, data[FEATURES])
    for position, prediction in enumerate(data.predicted):
        entry = explained[position]
        assert entry["prediction"] == prediction
        total = np.array(entry["base_values"]) + np.array(entry["shap_values"]).sum(axis=1)
        assert np.allclose(total, expected[position], atol=1e-6)


# Spark's tree models.


def spark_ml(kind):
    import pyspark.ml.classification as classification
    import pyspark.ml.regression as regression

    return {
        "gbt-classifier": lambda: classification.GBTClassifier(maxIter=5, maxDepth=3, seed=1),
        "forest-classifier": lambda: classification.RandomForestClassifier(numTrees=5, seed=1),
        "tree-classifier": lambda: classification.DecisionTreeClassifier(maxDepth=4),
        "gbt-regressor": lambda: regression.GBTRegressor(maxIter=5, maxDepth=3, seed=1),
        "forest-regressor": lambda: regression.RandomForestRegressor(numTrees=5, seed=1),
        "tree-regressor": lambda: regression.DecisionTreeRegressor(maxDepth=4),
    }[kind]()


SPARK_KINDS = [
    "gbt-classifier",
    "forest-classifier",
    "tree-classifier",
    "gbt-regressor",
    "forest-regressor",
    "tree-regressor",
]


def spark_output(model, scored):
    """Spark's own output a class for the scored rows, as the explanation's classes add up to it:
    the margins of boosted classifiers, the probabilities of the others, a regressor's
    prediction (the second class of a binary problem, the first being 1 minus it)."""
    if "Classification" in type(model).__name__:
        column = "rawPrediction" if "GBT" in type(model).__name__ else "probability"
        return np.stack([vector.toArray() for vector in scored[column]])
    return np.column_stack([1 - scored["prediction"], scored["prediction"]])


def assembled(spark, frame, inputs=FEATURES):
    from pyspark.ml.feature import VectorAssembler

    assembler = VectorAssembler(inputCols=inputs, outputCol="features", handleInvalid="keep")
    return assembler.transform(spark.createDataFrame(frame))


@pytest.fixture(scope="module")
def spark_models(spark):
    rows = assembled(spark, TRAIN.assign(label=SECOND.astype(float)))
    return {kind: spark_ml(kind).fit(rows) for kind in SPARK_KINDS}


# Rows with missing features, each where some split of the models above goes one way or the other.
MISSING = pd.DataFrame(
    {
        "a": [np.nan, 0.4, np.nan, -1.2, np.nan, 1.5, 0.1],
        "b": [0.3, np.nan, np.nan, 0.8, -0.7, np.nan, 2.0],
        "c": [1.1, -0.2, np.nan, np.nan, 0.5, 0.9, -1.4],
    }
)


@pytest.mark.parametrize("check", [None, True, False], ids=["default", "checked", "unchecked"])
@pytest.mark.parametrize("kind", SPARK_KINDS)
def test_rows_with_missing_features_add_up_to_sparks_own_output(spark, spark_models, kind, check):
    model = spark_models[kind]
    data = pd.concat([TRAIN.iloc[:3], MISSING], ignore_index=True)
    data["predicted"] = 1.0
    block = {} if check is None else {"check_additivity": check}

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        response = evaluate(configuration(block), data, model=model)

    scored = model.transform(assembled(spark, data[FEATURES])).toPandas()
    assert np.allclose(sums(response), spark_output(model, scored), atol=1e-9)
    # The library is asked nothing that it answers with a notice the caller cannot act on.
    assert [str(w.message) for w in caught if "check_additivity" in str(w.message)] == []
    # The response holds the caller's values, the missing ones too.
    assert np.isnan(response["explanations"][5]["feature_values"]).all()


def test_missing_features_of_a_spark_frame_are_explained_as_spark_scores_them(spark, spark_models):
    model = spark_models["gbt-classifier"]
    frame = spark.createDataFrame(
        [(None, 0.3, 1.1, 1.0), (0.4, None, None, 0.0), (-1.2, 0.8, 0.5, 1.0)],
        "a double, b double, c double, predicted double",
    )
    response = evaluate(configuration({}), frame, model=model)

    from pyspark.ml.feature import VectorAssembler

    assembler = VectorAssembler(inputCols=FEATURES, outputCol="features", handleInvalid="keep")
    scored = model.transform(assembler.transform(frame)).toPandas()
    assert np.allclose(sums(response), spark_output(model, scored), atol=1e-9)


# Missing features of the other libraries' trees, which route them by their own rules.
NATIVE_MISSING = {
    "sklearn-tree": lambda: DecisionTreeClassifier(max_depth=4, random_state=0),
    "sklearn-forest": lambda: RandomForestClassifier(10, max_depth=4, random_state=0),
    "lightgbm": lambda: lightgbm.LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1),
    "xgboost": lambda: xgboost.XGBClassifier(n_estimators=20, n_jobs=1),
}


@pytest.mark.parametrize("name", NATIVE_MISSING)
def test_rows_with_missing_features_add_up_for_the_other_libraries(name):
    train = TRAIN.copy()
    train.loc[::5, "a"] = np.nan
    train.loc[2::7, "b"] = np.nan
    model = NATIVE_MISSING[name]().fit(train, SECOND)
    data = MISSING.assign(predicted=True)
    response = evaluate(configuration({}), data, model=model)

    rows = data[FEATURES]
    if name == "lightgbm":
        expected = lightgbm_output(model, rows)
    elif name == "xgboost":
        expected = xgboost_output(model, rows)
    else:
        expected = model.predict_proba(rows)
    assert np.allclose(sums(response), expected, atol=1e-6)


def categorical_pipeline(spark, kind, encoder):
    """Spark's most common pipeline: the plan indexed (and one-hot encoded), assembled with the
    numbers, and a tree model; the rows as the tree stage reads them."""
    from pyspark.ml import Pipeline
    from pyspark.ml.feature import OneHotEncoder, StringIndexer, VectorAssembler

    frame = TRAIN.assign(
        plan=np.where(TRAIN.b > 0.3, "gold", np.where(TRAIN.b < -0.3, "basic", "silver")),
        label=(TRAIN.a + (TRAIN.b > 0.3) > 0.5).astype(float),
    )
    stages = [StringIndexer(inputCol="plan", outputCol="plan_index")]
    inputs = ["a", "plan_index", "c"]
    if encoder:
        stages.append(OneHotEncoder(inputCols=["plan_index"], outputCols=["plan_vector"]))
        inputs = ["a", "plan_vector", "c"]
    stages += [VectorAssembler(inputCols=inputs, outputCol="features"), spark_ml(kind)]
    return Pipeline(stages=stages).fit(spark.createDataFrame(frame)), frame


@pytest.mark.parametrize("encoder", [False, True], ids=["indexed", "one-hot"])
@pytest.mark.parametrize("kind", SPARK_KINDS)
def test_a_spark_model_of_categorical_splits_is_refused_by_name(spark, kind, encoder):
    pipeline, frame = categorical_pipeline(spark, kind, encoder)
    model = pipeline.stages[-1]
    features = ["a", "plan_index", "c"]
    if encoder:
        # One-hot indicators of the first two plans (the last is dropped) between the numbers.
        features = ["a", "gold", "basic", "c"]
    data = pipeline.transform(spark.createDataFrame(frame.iloc[:5])).toPandas()
    data = data.assign(gold=0.0, basic=0.0, predicted=1.0)
    for categorical in ([], ["plan_index"]):
        config = configuration({}, features=features, categorical_columns=categorical)
        with pytest.raises(ValueError) as raised:
            evaluate(config, data, model=model)
        message = str(raised.value)
        assert message.startswith(f"The Spark model {type(model).__name__} ({model.uid}) splits")
        assert "which tree SHAP cannot follow" in message and "carries none" in message
        named = ["'plan_index'"] if not encoder else ["'gold'", "'basic'"]
        assert any(name in message for name in named)
        assert "'a'" not in message and "'c'" not in message


def test_the_features_of_a_categorical_pipeline_as_numbers_are_explained(spark):
    from pyspark.sql import functions

    pipeline, frame = categorical_pipeline(spark, "gbt-classifier", encoder=False)
    # The same index as a computed column carries no attribute, so the trees split by thresholds.
    indexed = pipeline.stages[0].transform(spark.createDataFrame(frame))
    numeric = indexed.withColumn("plan_number", functions.col("plan_index") + 0.0)
    from pyspark.ml.feature import VectorAssembler

    inputs = ["a", "plan_number", "c"]
    rows = VectorAssembler(inputCols=inputs, outputCol="features").transform(numeric)
    model = spark_ml("gbt-classifier").fit(rows)
    data = rows.limit(6).toPandas().assign(predicted=1.0)

    response = evaluate(configuration({}, features=inputs), data, model=model)
    scored = model.transform(rows.limit(6)).toPandas()
    assert np.allclose(sums(response), spark_output(model, scored), atol=1e-9)


def test_a_spark_pipeline_another_stage_or_another_width_is_refused(spark, spark_models):
    from pyspark.ml import Pipeline, PipelineModel
    from pyspark.ml.classification import GBTClassifier, LogisticRegression

    rows = assembled(spark, TRAIN.assign(label=SECOND.astype(float)))
    data = TRAIN.iloc[:3].assign(predicted=1.0)
    whole = PipelineModel(stages=[spark_models["gbt-classifier"]])
    with pytest.raises(TypeError, match=r"a fitted PipelineModel.*give its fitted tree stage"):
        evaluate(configuration({}), data, model=whole)
    others = [
        LogisticRegression(maxIter=5).fit(rows),
        GBTClassifier(maxIter=5),
        Pipeline(stages=[GBTClassifier()]),
    ]
    for other in others:
        with pytest.raises(TypeError, match=f"Spark's {type(other).__name__} is not a tree model"):
            evaluate(configuration({}), data, model=other)
    # A stage of three features with two or four columns would be read past a row's end.
    for features in (["a", "b"], ["a", "b", "c", "d"]):
        config = configuration({}, features=features)
        with pytest.raises(ValueError, match=r"of 3 features, and \d feature columns are config"):
            evaluate(config, data.assign(d=0.0), model=whole.stages[-1])
    # The fitted stage itself is explained.
    assert len(evaluate(configuration({}), data, model=whole.stages[-1])["explanations"]) == 3


# One output a row where the problem has more classes.


def one_number(model):
    return lambda rows: (None, model.predict(rows[FEATURES]))


def one_column(model):
    return lambda rows: (None, model.predict(rows[FEATURES])[:, None])


ONE_OUTPUT_TREES = {
    "sklearn-forest-regressor": (
        lambda: RandomForestRegressor(10, max_depth=4, random_state=0),
        "its prediction as a regressor of kind 'RandomForestRegressor'",
    ),
    "sklearn-boosting-regressor": (
        lambda: GradientBoostingRegressor(n_estimators=10),
        "its raw score under the objective 'squared_error'",
    ),
    "lightgbm-regressor": (
        lambda: lightgbm.LGBMRegressor(n_estimators=10, verbose=-1, n_jobs=1),
        "its raw score under the objective 'regression'",
    ),
    "sklearn-quantile": (
        lambda: GradientBoostingRegressor(n_estimators=10, loss="quantile"),
        "its raw score under the objective 'quantile'",
    ),
}


@pytest.mark.parametrize("problem", ["multiclass", "binary"])
@pytest.mark.parametrize("name", ONE_OUTPUT_TREES)
def test_one_output_a_row_answers_a_binary_problem_only(name, problem):
    make, words = ONE_OUTPUT_TREES[name]
    model = make().fit(TRAIN, THIRDS)
    data = TRAIN.iloc[:4].assign(predicted=1)
    if problem == "binary":
        # The second class is the model's output, the first 1 minus it.
        output = model.predict(data[FEATURES])
        expected = np.column_stack([1 - output, output])
        assert np.allclose(sums(evaluate(configuration({}), data, model=model)), expected)
        return
    with pytest.raises(ValueError) as raised:
        evaluate(configuration({}, problem), data, model=model)
    assert str(raised.value).startswith(
        f"The model answers one output a row, {words}, for the problem type 'multiclass'"
    )


def test_one_output_a_row_of_a_spark_regressor_is_refused_for_a_multiclass_problem(spark_models):
    data = TRAIN.iloc[:4].assign(predicted=1.0)
    with pytest.raises(ValueError, match="regressor of kind 'RandomForestRegressionModel', for"):
        evaluate(configuration({}, "multiclass"), data, model=spark_models["forest-regressor"])


@pytest.mark.parametrize("link", ["identity", "logit"])
@pytest.mark.parametrize("shape", [one_number, one_column], ids=["one-number", "one-column"])
def test_a_scoring_function_of_one_output_is_refused_for_a_multiclass_problem(shape, link):
    model = RandomForestClassifier(10, max_depth=4, random_state=0).fit(TRAIN, SECOND)

    def second(rows):
        return model.predict_proba(rows)[:, 1]

    class Second:
        predict = staticmethod(second)

    block = {"algorithm": "kernel", "link": link, "nsamples": 20}
    data = TRAIN.iloc[:2].assign(predicted=1)
    words = "the one probability a row that the scoring function answers"
    with pytest.raises(ValueError, match=f"one output a row, .*{words}, for the problem type"):
        evaluate(
            configuration(block, "multiclass"),
            data,
            scoring_fn=shape(Second),
            training_data=TRAIN.iloc[:30],
        )


SPARK_PACKAGE = '''
from pyspark.ml.classification import GBTClassificationModel


class Model:
    """Loads the Spark model saved in the folder that the model file names."""

    def __init__(self, path):
        with open(path) as file:
            self.model = GBTClassificationModel.load(file.read())
'''


def test_the_job_mode_refuses_a_spark_model_before_any_work(spark, spark_models, tmp_path):
    model = spark_models["gbt-classifier"]
    model.save(str(tmp_path / "saved"))
    (tmp_path / "model.py").write_text(SPARK_PACKAGE)
    (tmp_path / "model.txt").write_text(str(tmp_path / "saved"))
    block = {"model_class": "model.py", "model_file": "model.txt"}
    data = spark.createDataFrame(TRAIN.iloc[:4].assign(predicted=1.0))
    with pytest.raises(TypeError, match="cannot explain Spark's GBTClassificationModel: a Spark"):
        MetricManager().evaluate(
            spark, configuration(block), data, is_job=True, data_file_path=str(tmp_path)
        )


# Pipelines: what of them tree SHAP explains.


def test_a_scikit_learn_pipeline_is_told_to_give_its_tree_or_the_kernel_algorithm():
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    data = TRAIN.iloc[:4].assign(predicted=True)
    forest = RandomForestClassifier(10, max_depth=4, random_state=0)
    for final in (forest, LogisticRegression()):
        pipeline = make_pipeline(StandardScaler(), final).fit(TRAIN, SECOND)
        with pytest.raises(TypeError) as raised:
            evaluate(configuration({}), data, model=pipeline)
        message = str(raised.value)
        assert message.startswith("The model is a scikit-learn Pipeline, which tree SHAP does not")
        assert f"its final step, a {type(final).__name__}," in message
        assert "`model[-1]`" in message and "`model[:-1].transform" in message
        assert 'the "kernel" algorithm' in message
    # What the message says works: the final tree on the rows as the steps before it give them.
    pipeline = make_pipeline(StandardScaler(), forest).fit(TRAIN, SECOND)
    rows = pd.DataFrame(pipeline[:-1].transform(data[FEATURES]), columns=FEATURES)
    response = evaluate(configuration({}), rows.assign(predicted=True), model=pipeline[-1])
    assert np.allclose(sums(response), pipeline.predict_proba(data[FEATURES]), atol=1e-9)


def test_a_spark_pipeline_is_told_which_of_its_stages_is_a_tree_or_that_none_is(spark):
    from pyspark.ml import Pipeline, PipelineModel
    from pyspark.ml.classification import LogisticRegression
    from pyspark.ml.feature import IndexToString, StringIndexer, VectorAssembler

    frame = spark.createDataFrame(TRAIN.assign(label=np.where(SECOND, "high", "low")))
    indexer = StringIndexer(inputCol="label", outputCol="index").fit(frame)
    assembler = VectorAssembler(inputCols=FEATURES, outputCol="features")
    rows = assembler.transform(indexer.transform(frame))
    tree = spark_ml("tree-classifier").setLabelCol("index").fit(rows)
    linear = LogisticRegression(maxIter=5, labelCol="index").fit(rows)
    named = IndexToString(inputCol="prediction", outputCol="named", labels=indexer.labels)
    data = TRAIN.iloc[:3].assign(predicted=1.0)

    with pytest.raises(TypeError) as raised:
        evaluate(configuration({}), data, model=PipelineModel([indexer, assembler, linear]))
    assert str(raised.value).startswith(
        "The model is a fitted PipelineModel, none of whose stages is a tree model that tree SHAP"
    )
    # The tree stage is named where it stands, also inside a pipeline of the pipeline.
    inner = Pipeline(stages=[named]).fit(rows)
    pipelines = {
        "model.stages[2]": PipelineModel([indexer, assembler, tree, named]),
        "model.stages[1].stages[1]": PipelineModel([indexer, PipelineModel([assembler, tree])]),
        "model.stages[0]": PipelineModel([tree, inner]),
    }
    for path, pipeline in pipelines.items():
        with pytest.raises(TypeError) as raised:
            evaluate(configuration({}), data, model=pipeline)
        assert f"give its fitted tree stage (`{path}`) as `model`" in str(raised.value)
        assert eval(path, {"model": pipeline}) is tree
