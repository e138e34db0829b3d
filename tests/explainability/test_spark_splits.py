"""Tree SHAP's reading of a Spark model's debug text for splits by category: the text of a real
model of threshold splits is replaced by each case's, so that a model the reading lets through is
explained by the library from its real trees and checked against Spark's own scoring."""

import numpy as np
import pandas as pd
import pytest

from corvane.core.stavrock import MetricManager

FEATURES = ["a", "b", "c"]
RNG = np.random.default_rng(31)
TRAIN = pd.DataFrame(RNG.normal(size=(200, 3)), columns=FEATURES)
LABEL = (TRAIN.a + TRAIN.b * TRAIN.c > 0).astype(float)
ROWS = TRAIN.iloc[:5].assign(predicted=1.0)


def configuration():
    entries = {
        "input_data_type": "structured",
        "problem_type": "binary",
        "feature_columns": FEATURES,
        "prediction": "predicted",
        "explainability": {"metrics_configuration": {"shap": {"algorithm": "tree"}}},
    }
    return {"configuration": entries}


def explain(model, data=ROWS):
    result = MetricManager().evaluate(None, configuration(), data, model=model)
    return result["metrics_result"]["explainability"]["shap"]


def assembled(spark, frame):
    from pyspark.ml.feature import VectorAssembler

    return VectorAssembler(inputCols=FEATURES, outputCol="features").transform(
        spark.createDataFrame(frame)
    )


def assert_adds_up_to_sparks_probabilities(spark, model, response):
    values = np.array([entry["shap_values"] for entry in response["explanations"]])
    bases = np.array([entry["base_values"] for entry in response["explanations"]])
    scored = model.transform(assembled(spark, ROWS[FEATURES])).toPandas()
    expected = np.stack([vector.toArray() for vector in scored["probability"]])
    assert np.allclose(bases + values.sum(axis=-1), expected, atol=1e-9)


@pytest.fixture(scope="module")
def tree(spark):
    from pyspark.ml.classification import DecisionTreeClassifier

    return DecisionTreeClassifier(maxDepth=3).fit(assembled(spark, TRAIN.assign(label=LABEL)))


# Each case: the uid that the model's header names, the lines that follow the model's own, and
# the features they name as split by category, or none where the model is explained, or the line
# that is read as neither kind of split.
TEXTS = {
    "thresholds only": (None, "", None),
    # A uid is any text the estimator was given.
    "a header of the pattern": ("If (feature 1 in {0.0}) (feature 2 not in {1.0})", "", None),
    "in": (None, "  If (feature 1 in {0.0,2.0})\n   Predict: 0.0", ["b"]),
    "not in": (None, "  Else (feature 2 not in {1.0})\n   Predict: 1.0", ["c"]),
    "each feature once, in order": (
        None,
        "  If (feature 2 in {0.0})\n   If (feature 0 not in {1.0})\n"
        "  Else (feature 2 not in {0.0})\n    If (feature 1 <= 0.5)",
        ["a", "c"],
    ),
    "an index beyond the model's": (None, "  If (feature 7 in {0.0})", ["position 7"]),
    "no closing brace": (None, "  If (feature 1 in {0.0,1.0)", "  If (feature 1 in {0.0,1.0)"),
    "no opening brace": (None, "  Else (feature 1 not in 0.0})", "  Else (feature 1 not in 0.0})"),
    "an index beyond 64 bits": (
        None,
        "  If (feature 18446744073709551616 in {0.0})",
        "  If (feature 18446744073709551616 in {0.0})",
    ),
    "no parenthesis": (None, "  If feature 1 in {0.0}\n   Predict: 0.0", "  If feature 1 in {0.0}"),
}


@pytest.mark.parametrize("case", TEXTS)
def test_the_split_lines_below_the_header_name_the_features_split_by_category(
    spark, tree, monkeypatch, case
):
    uid, lines, expected = TEXTS[case]
    header, trees = tree.toDebugString.split("\n", 1)
    text = f"{header.replace(tree.uid, uid or tree.uid)}\n{trees}\n{lines}"
    monkeypatch.setattr(type(tree), "toDebugString", property(lambda model: text))
    if expected is None:
        assert_adds_up_to_sparks_probabilities(spark, tree, explain(tree))
        return
    with pytest.raises(ValueError) as raised:
        explain(tree)
    message = str(raised.value)
    assert message.startswith(f"The Spark model DecisionTreeClassificationModel ({tree.uid}) ")
    if isinstance(expected, list):
        assert f"splits the features {expected} by category" in message
    else:
        assert f"writes a split that tree SHAP cannot read, {expected!r}:" in message


def test_a_refit_of_the_same_estimator_is_read_afresh(spark):
    """Spark gives each fit its estimator's uid: nothing read of one fit may stand for another."""
    from pyspark.ml.classification import DecisionTreeClassifier
    from pyspark.ml.feature import StringIndexer, VectorAssembler

    estimator = DecisionTreeClassifier(maxDepth=3)
    numbers = assembled(spark, TRAIN.assign(label=LABEL, b=np.round(TRAIN.b)))
    plain = estimator.fit(numbers)
    # The same column of few values, indexed: Spark splits it by category.
    texts = spark.createDataFrame(
        TRAIN.assign(label=LABEL, b=np.round(TRAIN.b).astype(str)).rename(columns={"b": "text"})
    )
    indexed = StringIndexer(inputCol="text", outputCol="b").fit(texts).transform(texts)
    rows = VectorAssembler(inputCols=FEATURES, outputCol="features").transform(indexed)
    categorical = estimator.fit(rows)
    assert plain.uid == categorical.uid

    for model in (categorical, plain, categorical):
        if model is plain:
            assert_adds_up_to_sparks_probabilities(spark, plain, explain(plain))
        else:
            with pytest.raises(ValueError, match=r"splits the features \['b'\] by category"):
                explain(model)
