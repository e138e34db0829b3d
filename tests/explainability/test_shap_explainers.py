"""The kernel and tree SHAP explainers, through their settings and through the shap metric."""

import functools
import json
import re
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import lightgbm
import numpy as np
import pandas as pd
import pytest
import shap
import xgboost
from explainability import shap_metric
from explainability.shap_metric import FEATURES, evaluate
from sklearn.ensemble import (
    ExtraTreesClassifier,
    ExtraTreesRegressor,
    GradientBoostingClassifier,
    GradientBoostingRegressor,
    HistGradientBoostingClassifier,
    HistGradientBoostingRegressor,
    IsolationForest,
    RandomForestClassifier,
    RandomForestRegressor,
)
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from corvane.metrics.explainability.entity.constants import ShapAggregationMethod as Method
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.shap.fennick import Fennick
from corvane.metrics.explainability.explainers.shap.kestrine import Kestrine

RNG = np.random.default_rng(7)
TRAIN = pd.DataFrame(RNG.normal(size=(240, 3)), columns=FEATURES)
BINARY = (TRAIN.a + TRAIN.b * TRAIN.c > 0).astype(int)
# As many classes as features, so that a class axis taken for the feature axis goes unnoticed
# by every shape and only the numbers tell.
MULTICLASS = np.digitize(TRAIN.a - TRAIN.c, [-0.6, 0.6])
TARGET = TRAIN.a * 2.0 - TRAIN.b + 0.5 * TRAIN.c


# Each transaction is known by its loan.
configuration = functools.partial(shap_metric.configuration, record_id_column="loan_id")


def transactions(count=6):
    frame = TRAIN.iloc[:count].copy()
    frame.insert(0, "loan_id", np.arange(count, dtype=np.int64) + 2**60)
    frame["predicted"] = 1
    return frame


def class_first(response):
    """The response's SHAP values as (class, row, feature), its base values as (row, class)."""
    values = np.array([entry["shap_values"] for entry in response["explanations"]])
    bases = np.array([entry["base_values"] for entry in response["explanations"]])
    if values.ndim == 3:
        return values.transpose(1, 0, 2), bases
    return values, bases


# Settings.


def explainer(kind, block, **config):
    quellor = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=FEATURES,
        metric_types=["shap"],
        parameters={"shap": block},
        **config,
    )
    instance = kind(quellor=quellor)
    instance.initialize()
    return instance


@pytest.mark.parametrize(
    "block, link, nsamples, l1_reg, silent",
    [
        ({}, "identity", "auto", "auto", True),
        (
            {"link": "logit", "nsamples": 0, "l1_reg": False, "silent": None},
            "logit",
            "auto",
            "auto",
            None,
        ),
        (
            {"link": "Logit", "nsamples": 50, "l1_reg": "aic", "silent": False},
            "identity",
            50,
            "aic",
            False,
        ),
        (
            {"link": 3, "nsamples": "", "l1_reg": 0, "algorithm": "kernel"},
            "identity",
            "auto",
            "auto",
            True,
        ),
    ],
)
def test_kernel_settings(block, link, nsamples, l1_reg, silent):
    kernel = explainer(Kestrine, block)
    assert (kernel.link, kernel.nsamples, kernel.l1_reg, kernel.silent) == (
        link,
        nsamples,
        l1_reg,
        silent,
    )
    assert kernel.algorithm == block.get("algorithm") and kernel.class_names is None
    assert kernel.aggregation_methods == [Method.MEAN_ABS]


@pytest.mark.parametrize(
    "block, expected",
    [
        ({}, ("raw", "interventional", None, False, True)),
        (
            {
                "model_output": "",
                "feature_perturbation": "",
                "approximate": 0,
                "check_additivity": None,
            },
            ("raw", "interventional", None, False, True),
        ),
        (
            {
                "model_output": "probability",
                "feature_perturbation": "tree_path_dependent",
                "tree_limit": 5,
                "approximate": "false",
                "check_additivity": False,
            },
            ("probability", "tree_path_dependent", 5, True, False),
        ),
    ],
)
def test_tree_settings(block, expected):
    tree = explainer(Fennick, block)
    settings = (
        tree.model_output,
        tree.feature_perturbation,
        tree.tree_limit,
        tree.approximate,
        tree.check_additivity,
    )
    assert settings == expected
    assert tree.aggregation_methods == [Method.MEAN_ABS]


VALID = "['mean_abs', 'max_abs', 'mean_sq']"


NOT_A_LIST = "aggregation_methods must list method names, not"


@pytest.mark.parametrize("kind", [Kestrine, Fennick])
@pytest.mark.parametrize(
    "configured, expected",
    [
        (None, [Method.MEAN_ABS]),
        ([], [Method.MEAN_ABS]),
        ("", [Method.MEAN_ABS]),
        (np.array([], dtype=str), [Method.MEAN_ABS]),
        (["max_abs", "mean_sq", "max_abs"], [Method.MAX_ABS, Method.MEAN_SQ, Method.MAX_ABS]),
        (("mean_sq",), [Method.MEAN_SQ]),
        (np.array(["max_abs", "mean_abs"]), [Method.MAX_ABS, Method.MEAN_ABS]),
        (pd.Series(["mean_sq"]), [Method.MEAN_SQ]),
        (
            ["mean_abs", "median"],
            f"The metric types ['mean_abs', 'median'] are invalid. Valid types are {VALID}",
        ),
        (["MEAN_ABS"], f"The metric types ['MEAN_ABS'] are invalid. Valid types are {VALID}"),
        # A text is no list of names, nor is a number or a truth value.
        ("mean_abs", TypeError(f"{NOT_A_LIST} str 'mean_abs'")),
        (b"mean_abs", TypeError(f"{NOT_A_LIST} bytes b'mean_abs'")),
        (5, TypeError(f"{NOT_A_LIST} int 5")),
        (0, TypeError(f"{NOT_A_LIST} int 0")),
        (False, TypeError(f"{NOT_A_LIST} bool False")),
        (2.5, TypeError(f"{NOT_A_LIST} float 2.5")),
        (["mean_abs", 5], TypeError(f"{NOT_A_LIST} int 5")),
        ([None], TypeError(f"{NOT_A_LIST} NoneType None")),
        ([Method.MAX_ABS], TypeError(f"{NOT_A_LIST} ShapAggregationMethod")),
    ],
    ids=repr,
)
def test_aggregation_methods(kind, configured, expected):
    if isinstance(expected, (str, TypeError)):
        error = ValueError if isinstance(expected, str) else TypeError
        with pytest.raises(error) as raised:
            explainer(kind, {"aggregation_methods": configured})
        assert str(raised.value).startswith(str(expected))
    else:
        assert explainer(kind, {"aggregation_methods": configured}).aggregation_methods == expected


@pytest.mark.parametrize("kind", [Kestrine, Fennick])
@pytest.mark.parametrize(
    "data_type, metric_types, supported",
    [("structured", ["shap"], True), ("text", ["shap"], False), ("structured", ["lime"], False)],
)
def test_support_and_the_accumulated_part(kind, data_type, metric_types, supported):
    quellor = Quellor(input_data_type=data_type, metric_types=metric_types)
    instance = kind(quellor)
    assert instance.is_supported() is supported
    response = {"explanations": [], "global_explanation": {"total_records": 0}}
    assert instance.get_data_to_accumulate(response) is response["global_explanation"]
    assert instance.get_data_to_accumulate({"explanations": []}) is None


def test_a_pandas_background_is_cut_to_the_features_in_their_order():
    shuffled = TRAIN.assign(loan_id=np.arange(240), label=BINARY)[
        ["loan_id", "c", "label", "a", "b"]
    ]
    kernel = explainer(Kestrine, {}, training_data=shuffled)
    assert list(kernel.training_data.columns) == FEATURES and len(kernel.training_data) == 100
    assert set(kernel.training_data.index) <= set(TRAIN.index)

    kernel.training_data = shuffled.iloc[:100]
    pd.testing.assert_frame_equal(kernel.training_data, TRAIN.iloc[:100])
    array = TRAIN.to_numpy()
    kernel.training_data = array
    assert kernel.training_data is array
    assert list(shuffled.columns) == ["loan_id", "c", "label", "a", "b"]


# Tree explanations through the metric.


def margins(model, rows, problem="binary"):
    """Per-class raw output for boosted classifiers; the probabilities for forests."""
    if isinstance(model, RandomForestClassifier):
        return model.predict_proba(rows)
    if isinstance(model, GradientBoostingClassifier):
        raw = model.decision_function(rows)
    elif isinstance(model, lightgbm.LGBMClassifier):
        raw = model.predict(rows, raw_score=True)
    elif isinstance(model, xgboost.XGBClassifier):
        raw = model.predict(rows, output_margin=True)
    else:
        output = model.predict(rows)
        # A regressor of the labels answers the second class's probability itself.
        return output if problem == "regression" else np.column_stack([1 - output, output])
    return np.column_stack([-raw, raw]) if raw.ndim == 1 else raw


TREE_MODELS = {
    "forest-binary": (
        lambda: RandomForestClassifier(20, max_depth=5, random_state=0),
        BINARY,
        "binary",
    ),
    "forest-multiclass": (
        lambda: RandomForestClassifier(20, max_depth=5, random_state=0),
        MULTICLASS,
        "multiclass",
    ),
    "forest-regression": (
        lambda: RandomForestRegressor(20, max_depth=5, random_state=0),
        TARGET,
        "regression",
    ),
    "boosting-binary": (lambda: GradientBoostingClassifier(n_estimators=30), BINARY, "binary"),
    "boosting-regression": (
        lambda: GradientBoostingRegressor(n_estimators=30),
        TARGET,
        "regression",
    ),
    "boosting-regressor-of-binary-labels": (
        lambda: GradientBoostingRegressor(n_estimators=30),
        BINARY,
        "binary",
    ),
    "xgboost-regressor-of-binary-labels": (
        lambda: xgboost.XGBRegressor(n_estimators=30, n_jobs=1),
        BINARY,
        "binary",
    ),
    "lightgbm-binary": (
        lambda: lightgbm.LGBMClassifier(n_estimators=30, verbose=-1, n_jobs=1),
        BINARY,
        "binary",
    ),
    "lightgbm-multiclass": (
        lambda: lightgbm.LGBMClassifier(n_estimators=30, verbose=-1, n_jobs=1),
        MULTICLASS,
        "multiclass",
    ),
    "lightgbm-regression": (
        lambda: lightgbm.LGBMRegressor(n_estimators=30, verbose=-1, n_jobs=1),
        TARGET,
        "regression",
    ),
    "xgboost-binary": (lambda: xgboost.XGBClassifier(n_estimators=30, n_jobs=1), BINARY, "binary"),
    "xgboost-multiclass": (
        lambda: xgboost.XGBClassifier(n_estimators=30, n_jobs=1),
        MULTICLASS,
        "multiclass",
    ),
    "xgboost-regression": (
        lambda: xgboost.XGBRegressor(n_estimators=30, n_jobs=1),
        TARGET,
        "regression",
    ),
}


@pytest.mark.parametrize("name", TREE_MODELS)
def test_tree_values_add_up_to_the_model_output(name):
    make, target, problem = TREE_MODELS[name]
    model = make().fit(TRAIN, target)
    data = transactions()
    kept = data.copy()
    block = {"algorithm": "tree", "aggregation_methods": ["mean_abs", "max_abs"]}
    response = evaluate(configuration(block, problem), data, model=model)

    values, bases = class_first(response)
    output = margins(model, data[FEATURES], problem)
    if problem == "regression":
        assert values.shape == (6, 3)
        assert np.allclose(bases + values.sum(axis=1), output, atol=1e-5)
    else:
        classes = 3 if problem == "multiclass" else 2
        assert values.shape == (classes, 6, 3)
        assert np.allclose(bases + values.sum(axis=2).T, output, atol=1e-5)
        assert np.allclose(response["global_explanation"]["max_abs"], np.abs(values).max(axis=1))
    assert response["record_ids"] == kept["loan_id"].tolist()
    assert response["global_explanation"]["total_records"] == 6
    assert json.loads(json.dumps(response)) == response
    pd.testing.assert_frame_equal(data, kept)


def lgb_regressor(objective):
    return lambda: lightgbm.LGBMRegressor(
        objective=objective, n_estimators=20, verbose=-1, n_jobs=1
    )


def xgb_regressor(objective, **settings):
    return lambda: xgboost.XGBRegressor(objective=objective, n_estimators=20, n_jobs=1, **settings)


def own_squared_error(labels, scores):
    """An objective function of the caller's, in the estimators' form."""
    return scores - labels, np.ones_like(scores)


def booster_squared_error(scores, data):
    """The same function in the form that the libraries' training functions call."""
    return own_squared_error(data.get_label(), scores)


class Booster:
    """A booster fitted by the library's own training function rather than its estimator, with an
    objective named or (`objective` None) the function above."""

    def __init__(self, library, objective=None):
        self.library, self.objective = library, objective

    def fit(self, rows, labels):
        if self.library == "lightgbm":
            objective = self.objective or booster_squared_error
            params = {"objective": objective, "verbose": -1, "num_threads": 1}
            return lightgbm.train(params, lightgbm.Dataset(rows, labels), 20)
        params = {"nthread": 1, **({"objective": self.objective} if self.objective else {})}
        function = None if self.objective else booster_squared_error
        return xgboost.train(params, xgboost.DMatrix(rows, labels), 20, obj=function)


class OneLabel:
    """A classifier fitted on rows that all hold the first label: its one output is that label's."""

    def __init__(self, model):
        self.model = model

    def fit(self, rows, labels):
        return self.model.fit(rows, np.zeros_like(labels))


class OwnForest(RandomForestRegressor):
    pass


class OwnLightGBM(lightgbm.LGBMRegressor):
    pass


class OwnXGBoost(xgboost.XGBClassifier):
    pass


def raw_output(model, rows):
    """The model's one raw output a row, through its own interface."""
    if isinstance(model, lightgbm.Booster):
        return model.predict(rows, raw_score=True)
    if isinstance(model, xgboost.Booster):
        return model.predict(xgboost.DMatrix(rows), output_margin=True)
    if isinstance(model, lightgbm.LGBMModel):
        return model.predict(rows, raw_score=True)
    if isinstance(model, xgboost.XGBModel):
        return model.predict(rows, output_margin=True)
    if hasattr(model, "decision_function"):
        return model.decision_function(rows)
    return model.predict(rows)


def under(objective):
    """The refusal's words for a model fitted with an objective of this name."""
    return f"its raw score under the objective {objective!r}"


OWN_FUNCTION = "its raw score under the objective function 'own_squared_error'"
UNNAMED = "its raw score under an objective of the caller's, which the booster does not name"


def kind_of(name):
    return f"its raw score as a model of kind {name!r} without a known objective"


# Binary models of 0/1 labels and what each class's output is: "labels" for a model that answers
# in the labels' scale (1 - y for the first class), "log_odds" for a margin in log-odds (-m), the
# probabilities for models with an output a class, or the refusal's words for the model's output.
# Names are read by each library's own table: scikit-learn's criterion "poisson" is no objective,
# and LightGBM's "regression sqrt" answers the labels' square root.
BINARY_MODELS = {
    "sklearn-forest-regressor": (lambda: RandomForestRegressor(10, max_depth=4), "labels"),
    "sklearn-own-forest-regressor": (lambda: OwnForest(10, max_depth=4), "labels"),
    "sklearn-extra-trees-regressor": (lambda: ExtraTreesRegressor(10, max_depth=4), "labels"),
    "sklearn-tree-regressor": (lambda: DecisionTreeRegressor(max_depth=4), "labels"),
    "sklearn-tree-regressor-poisson": (
        lambda: DecisionTreeRegressor(criterion="poisson", max_depth=4),
        "labels",
    ),
    "sklearn-boosting-huber": (lambda: GradientBoostingRegressor(loss="huber"), "labels"),
    "sklearn-boosting-absolute-error": (
        lambda: GradientBoostingRegressor(loss="absolute_error"),
        "labels",
    ),
    "sklearn-hist-boosting-regressor": (lambda: HistGradientBoostingRegressor(), "labels"),
    "sklearn-hist-boosting-quantile": (
        lambda: HistGradientBoostingRegressor(loss="quantile", quantile=0.5),
        "labels",
    ),
    "sklearn-hist-boosting-poisson": (
        lambda: HistGradientBoostingRegressor(loss="poisson"),
        under("poisson"),
    ),
    "sklearn-hist-boosting-classifier": (lambda: HistGradientBoostingClassifier(), "log_odds"),
    "sklearn-boosting-classifier": (lambda: GradientBoostingClassifier(), "log_odds"),
    "sklearn-boosting-exponential": (
        lambda: GradientBoostingClassifier(loss="exponential"),
        under("exponential"),
    ),
    "sklearn-tree-classifier": (lambda: DecisionTreeClassifier(max_depth=4), "proba"),
    "sklearn-extra-trees-classifier": (lambda: ExtraTreesClassifier(10, max_depth=4), "proba"),
    "sklearn-forest-classifier-of-one-label": (
        lambda: OneLabel(RandomForestClassifier(5, max_depth=3)),
        kind_of("RandomForestClassifier"),
    ),
    "sklearn-isolation-forest": (
        lambda: IsolationForest(n_estimators=10, random_state=0),
        kind_of("IsolationForest"),
    ),
    **{f"lightgbm-{o}": (lgb_regressor(o), "labels") for o in ["l2", "l1", "huber", "fair"]},
    **{f"lightgbm-{o}": (lgb_regressor(o), "labels") for o in ["quantile", "mse", "regression"]},
    "lightgbm-mape": (lgb_regressor("mape"), "labels"),
    **{f"lightgbm-{o}": (lgb_regressor(o), "log_odds") for o in ["cross_entropy", "xentropy"]},
    "lightgbm-poisson": (lgb_regressor("poisson"), under("poisson")),
    "lightgbm-tweedie": (lgb_regressor("tweedie"), under("tweedie")),
    "lightgbm-cross-entropy-lambda": (lgb_regressor("xentlambda"), under("cross_entropy_lambda")),
    "lightgbm-square-root": (
        lambda: lightgbm.LGBMRegressor(reg_sqrt=True, n_estimators=20, verbose=-1, n_jobs=1),
        under("regression sqrt"),
    ),
    "lightgbm-own-function": (lgb_regressor(own_squared_error), OWN_FUNCTION),
    "lightgbm-own-poisson": (
        lambda: OwnLightGBM(objective="poisson", n_estimators=20, verbose=-1, n_jobs=1),
        under("poisson"),
    ),
    "lightgbm-classifier": (
        lambda: lightgbm.LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1),
        "log_odds",
    ),
    "lightgbm-classifier-sigmoid": (
        lambda: lightgbm.LGBMClassifier(sigmoid=2.5, n_estimators=20, verbose=-1, n_jobs=1),
        "log_odds",
    ),
    "lightgbm-classifier-xentropy": (
        lambda: lightgbm.LGBMClassifier(
            objective="xentropy", n_estimators=20, verbose=-1, n_jobs=1
        ),
        "log_odds",
    ),
    "lightgbm-classifier-own-function": (
        lambda: lightgbm.LGBMClassifier(
            objective=own_squared_error, n_estimators=20, verbose=-1, n_jobs=1
        ),
        OWN_FUNCTION,
    ),
    "lightgbm-booster-l1": (lambda: Booster("lightgbm", "l1"), "labels"),
    "lightgbm-booster-binary": (lambda: Booster("lightgbm", "binary"), "log_odds"),
    "lightgbm-booster-own-function": (lambda: Booster("lightgbm"), UNNAMED),
    **{
        f"xgboost-{o}": (xgb_regressor(o), "labels")
        for o in ["reg:squarederror", "reg:absoluteerror", "reg:pseudohubererror"]
    },
    "xgboost-reg:squaredlogerror": (xgb_regressor("reg:squaredlogerror"), "labels"),
    "xgboost-reg:quantileerror": (
        xgb_regressor("reg:quantileerror", quantile_alpha=0.5),
        "labels",
    ),
    **{
        f"xgboost-{o}": (xgb_regressor(o), "log_odds")
        for o in ["reg:logistic", "binary:logistic", "binary:logitraw"]
    },
    **{f"xgboost-{o}": (xgb_regressor(o), under(o)) for o in ["count:poisson", "binary:hinge"]},
    "xgboost-reg:tweedie": (xgb_regressor("reg:tweedie"), under("reg:tweedie")),
    "xgboost-own-function": (xgb_regressor(own_squared_error), OWN_FUNCTION),
    "xgboost-classifier-logitraw": (
        lambda: xgboost.XGBClassifier(objective="binary:logitraw", n_estimators=20, n_jobs=1),
        "log_odds",
    ),
    "xgboost-own-classifier": (lambda: OwnXGBoost(n_estimators=20, n_jobs=1), "log_odds"),
    # XGBoost records the objective of the classifier's own, not the function it was fitted with.
    "xgboost-classifier-own-function": (
        lambda: xgboost.XGBClassifier(objective=own_squared_error, n_estimators=20, n_jobs=1),
        OWN_FUNCTION,
    ),
    "xgboost-booster-absoluteerror": (lambda: Booster("xgboost", "reg:absoluteerror"), "labels"),
    "xgboost-booster-logistic": (lambda: Booster("xgboost", "binary:logistic"), "log_odds"),
    # A booster of the training function keeps nothing of the function it was fitted with: it
    # records "reg:squarederror", and is read so, as the reference says.
    "xgboost-booster-own-function": (lambda: Booster("xgboost"), "labels"),
}


@pytest.mark.parametrize("name", BINARY_MODELS)
def test_each_class_of_a_binary_model_adds_up_to_its_own_output(name):
    make, kind = BINARY_MODELS[name]
    model = make().fit(TRAIN, BINARY)
    data = transactions()
    tree = explainer(Fennick, {"algorithm": "tree"})
    if kind.startswith("its "):
        with pytest.raises(ValueError, match=f"one output a row, {re.escape(kind)}, which gives"):
            tree.explain_data(data, model)
        return

    values, bases = class_first(tree.explain_data(data, model))
    rows = data[FEATURES]
    if kind == "proba":
        expected = model.predict_proba(rows)
    else:
        output = raw_output(model, rows)
        first = -output if kind == "log_odds" else 1 - output
        expected = np.column_stack([first, output])
    assert values.shape == (2, 6, 3)
    assert np.allclose(bases + values.sum(axis=2).T, expected, atol=1e-5)


SPARK_MODELS = {
    "forest-regression": (lambda ml: ml.regression.RandomForestRegressor(numTrees=5), "labels"),
    "tree-regression": (lambda ml: ml.regression.DecisionTreeRegressor(maxDepth=4), "labels"),
    "boosting-squared": (lambda ml: ml.regression.GBTRegressor(maxIter=5), "labels"),
    "boosting-absolute": (
        lambda ml: ml.regression.GBTRegressor(maxIter=5, lossType="absolute"),
        "labels",
    ),
    "boosting-classifier": (lambda ml: ml.classification.GBTClassifier(maxIter=5), "log_odds"),
    "forest-classifier": (
        lambda ml: ml.classification.RandomForestClassifier(numTrees=5),
        "proba",
    ),
}


@pytest.mark.parametrize("name", SPARK_MODELS)
def test_each_class_of_a_binary_spark_model_adds_up_to_its_own_output(spark, name):
    import pyspark.ml
    import pyspark.ml.classification
    import pyspark.ml.regression
    from pyspark.ml.feature import VectorAssembler

    make, kind = SPARK_MODELS[name]
    rows = VectorAssembler(inputCols=FEATURES, outputCol="features").transform(
        spark.createDataFrame(TRAIN.assign(label=BINARY.astype(float)))
    )
    model = make(pyspark.ml).fit(rows)
    data = transactions()
    tree = explainer(Fennick, {"algorithm": "tree", "check_additivity": False})
    values, bases = class_first(tree.explain_data(data, model))

    scored = model.transform(rows.limit(len(data))).toPandas()
    if kind == "proba":
        expected = np.stack([vector.toArray() for vector in scored["probability"]])
    elif kind == "log_odds":
        # Spark's own raw prediction holds both classes: the margin negated, and the margin.
        expected = np.stack([vector.toArray() for vector in scored["rawPrediction"]])
    else:
        expected = np.column_stack([1 - scored["prediction"], scored["prediction"]])
    assert values.shape == (2, 6, 3)
    assert np.allclose(bases + values.sum(axis=2).T, expected, atol=1e-5)


def test_the_default_perturbation_runs_path_dependent_without_a_warning():
    model = xgboost.XGBClassifier(n_estimators=20, n_jobs=1).fit(TRAIN, MULTICLASS)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        response = evaluate(
            configuration({"algorithm": "tree"}, "multiclass"), transactions(), model=model
        )
    expected = shap.TreeExplainer(model, feature_perturbation="tree_path_dependent").shap_values(
        transactions()[FEATURES]
    )
    values, _ = class_first(response)
    assert np.allclose(values, expected.transpose(2, 0, 1))


def test_categorical_features_leave_the_callers_frame_as_it_was():
    data = transactions(40)
    data["plan"] = np.where(data.a > 0, "gold", "basic")
    train = TRAIN.assign(plan=pd.Categorical(np.where(TRAIN.a > 0, "gold", "basic")))
    features = ["a", "plan", "c"]
    model = lightgbm.LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1).fit(
        train[features], BINARY
    )
    config = configuration({"algorithm": "tree"}, features=features, categorical_columns=["plan"])

    response = evaluate(config, data, model=model)
    assert data["plan"].dtype == object
    values, bases = class_first(response)
    frame = data[features].astype({"plan": pd.CategoricalDtype(["basic", "gold"])})
    assert np.allclose(bases + values.sum(axis=2).T, margins(model, frame), atol=1e-6)
    assert response["explanations"][0]["feature_values"][1] in ("gold", "basic")


# Kernel explanations through the metric.


def scoring(model, problem):
    if problem == "regression":
        return lambda rows: (model.predict(rows[FEATURES]), None)
    return lambda rows: (None, model.predict_proba(rows[FEATURES]))


@pytest.mark.parametrize(
    "problem, model, target",
    [
        ("regression", LinearRegression(), TARGET),
        ("binary", LogisticRegression(), BINARY),
        ("multiclass", LogisticRegression(), MULTICLASS),
    ],
)
def test_kernel_values_add_up_to_the_scores(problem, model, target):
    model.fit(TRAIN, target)
    data = transactions(4)
    score = scoring(model, problem)
    block = {"algorithm": "kernel", "aggregation_methods": ["mean_sq"], "class_names": ["x"]}
    response = evaluate(configuration(block, problem), data, scoring_fn=score, training_data=TRAIN)

    values, bases = class_first(response)
    outputs = score(data)[0 if problem == "regression" else 1]
    if problem == "regression":
        assert np.allclose(bases + values.sum(axis=1), outputs)
    else:
        assert values.shape == ({"binary": 2, "multiclass": 3}[problem], 4, 3)
        assert np.allclose(bases + values.sum(axis=2).T, outputs)
    np.random.seed(13)
    background = shap.sample(TRAIN, 100)
    bare = shap.KernelExplainer(
        lambda rows: np.asarray(
            score(pd.DataFrame(rows, columns=FEATURES))[0 if problem == "regression" else 1]
        ),
        background,
    )
    expected = bare.shap_values(data[FEATURES], l1_reg=False, silent=True)
    assert np.allclose(values, expected if expected.ndim == 2 else expected.transpose(2, 0, 1))
    assert response["global_explanation"]["class_names"] == ["x"]
    assert np.allclose(response["global_explanation"]["mean_sq"], (values**2).mean(axis=-2))
    assert json.loads(json.dumps(response)) == response


@pytest.mark.parametrize("link", ["identity", "logit"])
@pytest.mark.parametrize("column", [False, True], ids=["one-number-a-row", "one-column"])
def test_one_probability_a_row_reports_each_class_in_the_models_scale(link, column):
    model = LogisticRegression().fit(TRAIN, BINARY)
    data = transactions(4)

    def positive(rows):
        return model.predict_proba(rows[FEATURES])[:, 1]

    def one_output(rows):
        p = positive(rows)
        return None, p[:, None] if column else p

    def two_outputs(rows):
        p = positive(rows)
        return None, np.column_stack([1 - p, p])

    block = {"algorithm": "kernel", "link": link}
    response = evaluate(configuration(block), data, scoring_fn=one_output, training_data=TRAIN)

    values, bases = class_first(response)
    p = positive(data)
    scale = {"identity": lambda q: q, "logit": lambda q: np.log(q / (1 - q))}[link]
    # Each class adds up to the model's own output for it: 1 - p for the first class.
    assert values.shape == (2, 4, 3)
    assert np.allclose(bases + values.sum(axis=2).T, np.column_stack([scale(1 - p), scale(p)]))
    # And it is what the library answers for the same model scored as its two classes.
    both = evaluate(configuration(block), data, scoring_fn=two_outputs, training_data=TRAIN)
    expected_values, expected_bases = class_first(both)
    assert np.allclose(values, expected_values, atol=1e-12)
    assert np.allclose(bases, expected_bases, atol=1e-12)


def test_auto_feature_selection_keeps_every_feature():
    features = [f"x{i}" for i in range(12)]
    train = pd.DataFrame(RNG.normal(size=(30, 12)), columns=features)
    model = LinearRegression().fit(train, train.to_numpy() @ np.linspace(1.0, 2.0, 12))
    data = train.iloc[:2].copy()

    def score(rows):
        return model.predict(rows), None

    response = evaluate(
        configuration({"algorithm": "kernel"}, "regression", features=features),
        data,
        scoring_fn=score,
        training_data=train,
    )
    values, _ = class_first(response)
    assert np.count_nonzero(values, axis=1).tolist() == [12, 12]
    # The library's own default would have kept ten of them.
    bare = shap.KernelExplainer(
        lambda rows: model.predict(pd.DataFrame(rows, columns=features)), train
    )
    assert np.count_nonzero(bare.shap_values(data, silent=True), axis=1).max() <= 10


def test_a_background_with_more_columns_explains_like_the_features_alone():
    model = LogisticRegression().fit(TRAIN, BINARY)
    score = scoring(model, "binary")
    cluttered = TRAIN.iloc[:60].assign(loan_id=np.arange(60), label=BINARY[:60])[
        ["loan_id", "c", "label", "b", "a"]
    ]
    block = {"algorithm": "kernel"}
    with_clutter = evaluate(
        configuration(block), transactions(3), scoring_fn=score, training_data=cluttered
    )
    clean = evaluate(
        configuration(block), transactions(3), scoring_fn=score, training_data=TRAIN.iloc[:60]
    )
    assert with_clutter == clean


def test_sampled_explanations_repeat():
    model = LogisticRegression().fit(TRAIN, BINARY)
    block = {"algorithm": "kernel", "nsamples": 5}
    answers = [
        evaluate(
            configuration(block),
            transactions(2),
            scoring_fn=scoring(model, "binary"),
            training_data=TRAIN,
        )
        for _ in range(2)
    ]
    assert answers[0] == answers[1]


def test_a_spark_frame_is_explained_like_its_pandas_rows(spark):
    model = RandomForestClassifier(10, max_depth=4, random_state=0).fit(TRAIN, MULTICLASS)
    data = transactions()
    block = {"algorithm": "tree"}
    from_spark = evaluate(
        configuration(block, "multiclass"), spark.createDataFrame(data), model=model
    )
    assert from_spark == evaluate(configuration(block, "multiclass"), data, model=model)


@pytest.mark.parametrize(
    "block, shown", [({}, "None"), ({"algorithm": "Tree"}, "Tree"), (None, "None")]
)
def test_an_unknown_algorithm_is_refused(block, shown):
    with pytest.raises(ValueError) as raised:
        evaluate(configuration(block), transactions(), model=None)
    assert str(raised.value) == (
        f"The shap algorithm value {shown} is invalid. Valid values are ['kernel', 'tree']"
    )


@pytest.mark.parametrize("problem", ["regression", "binary", "multiclass"])
@pytest.mark.parametrize("source", ["pandas", "spark"])
def test_a_batch_without_rows_is_answered_empty_by_both_explainers(spark, problem, source):
    target = {"regression": TARGET, "binary": BINARY, "multiclass": MULTICLASS}[problem]
    linear = (LinearRegression() if problem == "regression" else LogisticRegression()).fit(
        TRAIN, target
    )
    forest = (RandomForestRegressor if problem == "regression" else RandomForestClassifier)(
        5, max_depth=3, random_state=0
    ).fit(TRAIN, target)
    data = transactions().iloc[:0]
    if source == "spark":
        data = spark.createDataFrame(transactions()).where("false")
    methods = ["mean_abs", "max_abs", "mean_sq"]
    kernel = evaluate(
        configuration({"algorithm": "kernel", "aggregation_methods": methods}, problem),
        data,
        scoring_fn=scoring(linear, problem),
        training_data=TRAIN,
    )
    tree = evaluate(
        configuration({"algorithm": "tree", "aggregation_methods": methods}, problem),
        data,
        model=forest,
    )
    assert kernel == tree
    assert kernel["explanations"] == [] and "record_ids" not in kernel
    assert kernel["global_explanation"]["total_records"] == 0


@pytest.mark.parametrize("data", [transactions(2), transactions(2).iloc[:0]], ids=["rows", "none"])
def test_kernel_shap_without_background_names_the_setting(data):
    model = LogisticRegression().fit(TRAIN, BINARY)
    with pytest.raises(ValueError, match="'training_data', which is None: the background comes"):
        evaluate(configuration({"algorithm": "kernel"}), data, scoring_fn=scoring(model, "binary"))


def test_explanations_on_threads_answer_as_they_do_alone():
    """A service explains requests side by side; each answer must not depend on its neighbours,
    though the library draws its samples from NumPy's one process-wide generator."""
    features = [f"x{i}" for i in range(14)]
    train = pd.DataFrame(RNG.normal(size=(120, 14)), columns=features)
    labels = (train.x0 + train.x1 * train.x2 - train.x3 > 0).astype(int)
    model = LogisticRegression().fit(train, labels)
    forest = RandomForestClassifier(5, max_depth=3, random_state=0).fit(train, labels)

    def score(rows):
        # The model's own probabilities without its input checks, which open scopes of the
        # warnings filters: those scopes are not safe on threads, whoever opens them.
        positive = 1 / (
            1 + np.exp(-(rows[features].to_numpy() @ model.coef_[0] + model.intercept_))
        )
        return None, np.column_stack([1 - positive, positive])

    def kernel(position):
        quellor = Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=features,
            metric_types=["shap"],
            parameters={"shap": {"nsamples": 300}},
            training_data=train.iloc[:40],
        )
        return Kestrine(quellor=quellor).explain(train.iloc[[position]], scoring_fn=score)

    def tree(position):
        quellor = Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=features,
            metric_types=["shap"],
            parameters={"shap": {}},
        )
        return Fennick(quellor=quellor).explain(train.iloc[[position]], model=forest)

    work = [(kernel, position) for position in range(8)] + [(tree, 0)] * 8
    alone = [call(position) for call, position in work]
    barrier = threading.Barrier(len(work), timeout=120)

    def side_by_side(call, position):
        barrier.wait()
        return call(position)

    np.random.seed(5)
    state, filters = np.random.get_state(), list(warnings.filters)
    with ThreadPoolExecutor(len(work)) as pool:
        together = list(pool.map(lambda job: side_by_side(*job), work))
    assert together == alone
    # Whatever the explanations held of the process, they gave back.
    assert np.array_equal(np.random.get_state()[1], state[1])
    assert np.random.get_state()[2:] == state[2:]
    assert list(warnings.filters) == filters


def test_explanations_on_threads_never_change_the_warnings_filters():
    """The filters belong to the process: a scope of them that an explanation opened while the
    caller's code runs on other threads would put a stale list back when it closes."""
    features = ["p", "q", "r", "s"]
    train = pd.DataFrame(RNG.normal(size=(30, 4)), columns=features)
    weights = np.array([1.0, -2.0, 0.5, 0.0])

    def score(rows):
        positive = 1 / (1 + np.exp(-rows[features].to_numpy() @ weights))
        return None, np.column_stack([1 - positive, positive])

    forest = RandomForestClassifier(3, max_depth=2, random_state=0).fit(train, train.p > train.q)

    def kernel(position):
        # Four features: every coalition is evaluated, and the library selects none.
        quellor = Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=features,
            metric_types=["shap"],
            parameters={"shap": {}},
            training_data=train.iloc[:10],
        )
        return Kestrine(quellor=quellor).explain(train.iloc[[position]], scoring_fn=score)

    def tree(position):
        quellor = Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=features,
            metric_types=["shap"],
            parameters={"shap": {}},
        )
        return Fennick(quellor=quellor).explain(train.iloc[[position]], model=forest)

    found, seen, done = warnings.filters, list(warnings.filters), threading.Event()
    changed = []

    def watch():
        while not done.is_set():
            if warnings.filters is not found or warnings.filters != seen:
                changed.append(list(warnings.filters))
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with ThreadPoolExecutor(6) as pool:
            answers = list(pool.map(lambda job: job[0](job[1]), [(kernel, 0), (tree, 1)] * 6))
    finally:
        done.set()
        watcher.join()
    assert changed == []
    assert answers == [kernel(0), tree(1)] * 6


@pytest.mark.parametrize(
    "l1_reg, count, nsamples",
    [
        (None, 4, "auto"),  # every coalition evaluated: no selection
        (None, 14, 300),  # a fraction of them: selection by AIC
        ("auto", 14, 300),
        ("aic", 14, 300),
        ("num_features(3)", 14, 300),
        (False, 14, 300),  # read as unset
        (0.01, 14, 300),
    ],
    ids=["unset-all", "unset-fraction", "auto", "aic", "num_features", "false", "alpha"],
)
def test_the_feature_selection_is_the_librarys_without_its_notice(l1_reg, count, nsamples):
    features = [f"x{i}" for i in range(count)]
    train = pd.DataFrame(RNG.normal(size=(40, count)), columns=features)
    weights = np.linspace(-1.5, 2.0, count)

    def probabilities(rows):
        positive = 1 / (1 + np.exp(-np.asarray(rows, dtype=float) @ weights))
        return np.column_stack([1 - positive, positive])

    block = {"nsamples": nsamples, **({} if l1_reg is None else {"l1_reg": l1_reg})}
    quellor = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=features,
        metric_types=["shap"],
        parameters={"shap": block},
        training_data=train.iloc[:20],
    )
    rows = train.iloc[20:23]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        response = Kestrine(quellor=quellor).explain(
            rows, scoring_fn=lambda frame: (None, probabilities(frame[features]))
        )
    np.random.seed(13)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        bare = shap.KernelExplainer(probabilities, train.iloc[:20]).shap_values(
            rows, nsamples=nsamples, l1_reg=l1_reg or "auto", silent=True
        )
    assert np.array_equal(class_first(response)[0], bare.transpose(2, 0, 1))


# The caller's code inside an explanation: a scoring function may wait for explanations on other
# threads, draw from NumPy's global generator or fail, and the process is left as it was.

NESTED_FEATURES = [f"x{i}" for i in range(9)]
NESTED_TRAIN = pd.DataFrame(RNG.normal(size=(60, 9)), columns=NESTED_FEATURES)
NESTED_LABELS = (NESTED_TRAIN.x0 - NESTED_TRAIN.x1 * NESTED_TRAIN.x2 > 0).astype(int)
NESTED_MODEL = LogisticRegression().fit(NESTED_TRAIN, NESTED_LABELS)
NESTED_FOREST = RandomForestClassifier(4, max_depth=3, random_state=0).fit(
    NESTED_TRAIN, NESTED_LABELS
)


def nested_score(rows):
    return None, NESTED_MODEL.predict_proba(rows[NESTED_FEATURES])


def nested_kernel(position, score=nested_score):
    # 9 features and 40 samples: the library draws its coalitions.
    quellor = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=NESTED_FEATURES,
        metric_types=["shap"],
        parameters={"shap": {"nsamples": 40}},
        training_data=NESTED_TRAIN.iloc[:20],
    )
    return Kestrine(quellor=quellor).explain(NESTED_TRAIN.iloc[[position]], scoring_fn=score)


def nested_tree(position):
    quellor = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=NESTED_FEATURES,
        metric_types=["shap"],
        parameters={"shap": {}},
    )
    return Fennick(quellor=quellor).explain(NESTED_TRAIN.iloc[[position]], model=NESTED_FOREST)


def on_threads(*calls, timeout=60):
    """Runs each call on a thread of its own, waits for all and answers their answers in order. A
    call that has not ended in time fails the caller, so that an explanation waiting for it ends
    and lets the stuck call go on, rather than the test hanging."""
    answers = [None] * len(calls)

    def run(position):
        try:
            answers[position] = ("value", calls[position]())
        except BaseException as error:  # noqa: BLE001 - handed to the waiting thread
            answers[position] = ("error", error)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
        if thread.is_alive():
            raise TimeoutError("an explanation on another thread did not end")
    for kind, answer in answers:
        if kind == "error":
            raise answer
    return [answer for _, answer in answers]


def nested(job, explained):
    """Runs `job`: ("tree", row), ("kernel", row), or ("kernel", row, where, inner), a kernel
    explanation whose scoring function, each time it is called, runs the jobs `inner` on other
    threads ("threads") or on its own ("here") before it scores. Every job run is added to
    `explained` with its answer."""
    kind, position, *nesting = job
    if kind == "tree":
        answer = nested_tree(position)
    elif not nesting:
        answer = nested_kernel(position)
    else:
        where, inner = nesting

        def score(rows):
            calls = [lambda job=job: nested(job, explained) for job in inner]
            if where == "threads":
                on_threads(*calls)
            else:
                for call in calls:
                    call()
            return nested_score(rows)

        answer = nested_kernel(position, score)
    explained.append(((kind, position), answer))
    return answer


@pytest.mark.parametrize(
    "job",
    [
        ("kernel", 0, "threads", [("kernel", 1)]),
        ("kernel", 0, "threads", [("tree", 1)]),
        ("kernel", 0, "threads", [("kernel", 1), ("tree", 2)]),
        ("kernel", 0, "threads", [("kernel", 1, "threads", [("tree", 2), ("kernel", 3)])]),
        ("kernel", 0, "here", [("kernel", 1), ("tree", 2)]),
        ("kernel", 0, "threads", [("kernel", 1, "here", [("kernel", 2)])]),
    ],
    ids=["kernel", "tree", "both", "deeper", "this thread", "this thread deeper"],
)
def test_a_scoring_function_may_wait_for_explanations_on_other_threads(job):
    explained = []
    on_threads(lambda: nested(job, explained), timeout=180)
    alone = {}
    for (kind, position), answer in explained:
        if (kind, position) not in alone:
            alone[kind, position] = (nested_kernel if kind == "kernel" else nested_tree)(position)
        assert answer == alone[kind, position], (kind, position)
    assert {call for call, _ in explained} == set(jobs_in(job))


def jobs_in(job):
    kind, position, *nesting = job
    yield kind, position
    for inner in nesting[1] if nesting else []:
        yield from jobs_in(inner)


def generator_state():
    kind, keys, position, has_gauss, gauss = np.random.get_state()
    return kind, keys.tolist(), position, has_gauss, gauss


class Failing(Exception):
    pass


def drawing(rows):
    # A model that draws from the global generator on its own: the normal law keeps a second
    # value in the generator's state.
    drawing.drawn.append(np.random.normal(size=3).tolist() + [np.random.normal()])
    drawing.filters.append(list(warnings.filters))
    return nested_score(rows)


def failing(rows):
    raise Failing("the model is down")


def failing_on_another_thread(rows):
    on_threads(lambda: nested_kernel(1, failing))


def interrupted(rows):
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "explain, fails",
    [
        (lambda: nested_kernel(0), None),
        (lambda: nested_tree(0), None),
        (lambda: nested_kernel(0, drawing), None),
        (lambda: nested_kernel(0, failing), Failing),
        (lambda: nested_kernel(0, failing_on_another_thread), Failing),
        (lambda: nested_kernel(0, interrupted), KeyboardInterrupt),
    ],
    ids=["kernel", "tree", "drawing", "failing", "failing on another thread", "interrupted"],
)
def test_an_explanation_leaves_the_process_as_the_caller_had_it(explain, fails):
    """The caller's generator and warnings filters are the caller's before, during and after an
    explanation, and a failure leaves nothing held for the next."""
    np.random.seed(5)
    replay = np.random.RandomState(5)
    filters = list(warnings.filters)
    drawing.drawn, drawing.filters = [], []
    answer = None
    if fails:
        with pytest.raises(fails):
            explain()
    else:
        answer = explain()
    after = generator_state()
    # What the scoring function drew came from the caller's generator, one call after another, and
    # it saw the caller's filters.
    assert drawing.drawn == [
        replay.normal(size=3).tolist() + [replay.normal()] for _ in drawing.drawn
    ]
    assert all(seen == filters for seen in drawing.filters)
    replayed = replay.get_state()
    assert after == (replayed[0], replayed[1].tolist(), *replayed[2:])
    assert list(warnings.filters) == filters
    # The explanation answers as if its scoring function had drawn nothing.
    if drawing.drawn:
        assert answer == nested_kernel(0)
    # Another thread then explains as this one does.
    assert on_threads(lambda: nested_kernel(2)) == [nested_kernel(2)]


# What a scoring function draws from the global generator, or how it sets it, on any thread.
SCORING_DRAWS = {
    "normal": lambda: np.random.normal(size=2).tolist(),
    "choice": lambda: np.random.choice(4, 3, p=[0.1, 0.2, 0.3, 0.4]).tolist(),
    "reseeds": lambda: np.random.seed(0),
    "sets-state": lambda: np.random.set_state(np.random.RandomState(13).get_state()),
}


@pytest.mark.parametrize("threads", [2, 4, 8])
@pytest.mark.parametrize("draw", list(SCORING_DRAWS))
def test_what_a_scoring_function_draws_on_threads_changes_no_explanation(threads, draw):
    """While one thread's scoring function waits and draws, other threads' explanations draw their
    samples: no explanation takes numbers from the caller's generator or gives it any."""
    drawn = []

    def score(rows):
        time.sleep(0.001)
        drawn.append(SCORING_DRAWS[draw]())
        return nested_score(rows)

    alone = [nested_kernel(position) for position in range(threads)]
    barrier = threading.Barrier(threads, timeout=120)

    def side_by_side(position):
        barrier.wait()
        return nested_kernel(position, score)

    np.random.seed(5)
    together = on_threads(*[lambda p=p: side_by_side(p) for p in range(threads)], timeout=180)
    assert together == alone
    if draw in ("normal", "choice"):
        # The scoring functions took the caller's sequence among themselves, and nothing else did.
        replay = np.random.RandomState(5)
        replayed = [
            (
                replay.normal(size=2)
                if draw == "normal"
                else replay.choice(4, 3, p=[0.1, 0.2, 0.3, 0.4])
            ).tolist()
            for _ in drawn
        ]
        assert sorted(drawn) == sorted(replayed)
    # A lone explanation is the bare library's, seeded with 13 as the explainer seeds its own.
    np.random.seed(13)
    bare = shap.KernelExplainer(
        lambda rows: nested_score(pd.DataFrame(rows, columns=NESTED_FEATURES))[1],
        NESTED_TRAIN.iloc[:20],
    ).shap_values(NESTED_TRAIN.iloc[[0]], nsamples=40, l1_reg="aic", silent=True)
    assert np.array_equal(class_first(alone[0])[0], bare.transpose(2, 0, 1))
