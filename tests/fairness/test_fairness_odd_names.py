"""The fairness functions read the columns of exactly the names given, whatever those hold."""

import numpy as np
import pandas as pd
import pytest
from pyspark.ml.linalg import Vectors

from corvane.metrics.fairness.transformers.postprocessing.pellwick import ZelkSollarin
from fairness.fair_data import unfair_scores
from vantor.fairness.algorithms.postprocessing.sollarin_helpers import brelmoth
from vantor.fairness.metrics.metrics import (
    smoothed_empirical_differential_fairness,
    statistical_parity_difference,
)

# A backtick, a dot, a blank and a quote: Spark reads a name given as text as a path, in which
# each of them means something.
ODD = "it's `a`.b"


def test_names_that_spark_would_read_as_paths_are_taken_literally(spark):
    label = "label " + ODD
    frame = pd.DataFrame({ODD: [ODD, ODD, "x", "x", "x"], label: [ODD, "n", ODD, ODD, "n"]})
    df = spark.createDataFrame(frame)
    parity = statistical_parity_difference(df, [ODD], label, ODD, [{ODD: ODD}], [{ODD: "x"}])
    assert parity == pytest.approx(1 / 2 - 2 / 3, abs=1e-12)
    counts = (frame[label] == ODD).groupby(frame[ODD]).agg(["sum", "size"])
    smoothed = (counts["sum"] + 0.5) / (counts["size"] + 1.0)
    expected = max(np.ptp(np.log(smoothed)), np.ptp(np.log1p(-smoothed)))
    epsilon = smoothed_empirical_differential_fairness(df, [ODD], label, ODD)
    assert epsilon == pytest.approx(expected, abs=1e-12)


ROLE_NAMES = {"score": "prob.score", "group": "grp`x.y", "label": "lab.el", "kept": "kept.`c`"}


def renamed(frame, names):
    return frame.rename(columns=names)


def test_the_fair_score_transformation_takes_role_names_literally(spark, tmp_path, capsys):
    rows = unfair_scores(200, 2, seed=9, shift=0.15).assign(kept=np.arange(200))
    answers = []
    for names in ({}, ROLE_NAMES):
        name = {key: names.get(key, key) for key in ("score", "group", "label", "kept")}
        roles = {"probabilities": name["score"], "protected": name["group"], "label": name["label"]}
        df = spark.createDataFrame(renamed(rows, names))
        transformer = ZelkSollarin(0.02, "MEO", iterMax=3)
        transformer.fit(spark, df, roles, str(tmp_path / "checkpoints"))
        scores = transformer.predict_proba(spark, df, roles, keep_cols=[name["kept"]]).toPandas()
        decisions = transformer.predict(spark, df, roles, cutoff=0.4).toPandas()
        assert list(scores.columns) == [
            name["score"],
            name["group"],
            name["kept"],
            name["score"] + "_transformed",
        ]
        answers.append(
            (
                transformer.pellwick.lambdas,
                scores.iloc[:, 2:].to_numpy(),
                decisions[name["score"] + "_transformed_predictions"].to_numpy(),
                transformer.score(spark, df, roles, cutoff=0.4),
            )
        )
    assert capsys.readouterr().out.count("Maximum number of iterations reached (3)") == 2
    (lambdas, scores, decisions, accuracy), odd = answers
    assert odd[0] == lambdas and odd[3] == accuracy
    np.testing.assert_array_equal(odd[1], scores)
    np.testing.assert_array_equal(odd[2], decisions)


@pytest.mark.parametrize("criteria", ["MSP", "MEO"])
def test_solver_routines_take_column_names_literally(spark, criteria):
    groups = pd.DataFrame({"g": ["b", "a", "c", "a"], "r": [0.2, 0.9, 0.5, 0.4]})
    answers = []
    for attribute, score in (("g", "r"), ("grp.x", "score.r`")):
        df = spark.createDataFrame(groups.rename(columns={"g": attribute, "r": score}))
        formatted, name, mapping = brelmoth.format_A(df, attribute, criteria=criteria)
        again, same_name, _ = brelmoth.format_A(df, attribute, False, criteria, mapping)
        assert same_name == attribute + "_ohe"
        k = 3
        if criteria == "MEO":
            mapped, colsB = brelmoth.compute_B(formatted, score, name, "B", k)
            values = [list(row.B) for row in mapped.collect()]
        else:
            values = brelmoth.dot_product(formatted, name, [1.0, 2.0, 3.0], "ab").toPandas()["ab"]
        vectors = spark.createDataFrame([(Vectors.dense([0.0, 1.0]),)], [attribute])
        vector_frame, vector_name, _ = brelmoth.format_A(vectors, attribute, criteria=criteria)
        answers.append(
            (
                vector_name[len(attribute) :],
                [list(row[vector_name]) for row in vector_frame.collect()],
                name[len(attribute) :],
                [list(row[name]) for row in formatted.collect()],
                [list(row[same_name]) for row in again.collect()],
                list(values),
                list(mapping[attribute].values()),
            )
        )
    assert answers[1] == answers[0]
