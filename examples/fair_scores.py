"""Fit the fair score transformation, save it, load it and apply it to new scores.

Scores of a model favour some groups; after the transformation every group's mean score on the
fitting data lies within epsilon of the overall mean (two groups may differ by twice it). New data
of the same kind comes near that bound, and may pass it a little.
"""

import os
import pickle
import tempfile

import numpy as np
import pandas as pd

from corvane.metrics.fairness.transformers.transformer import TransformerFactory

import local_spark

EPSILON = 0.02


def scores(rows, seed):
    rng = np.random.default_rng(seed)
    group = rng.choice(["north", "south", "west"], rows)
    shift = pd.Series(group).map({"north": 0.0, "south": 0.07, "west": 0.15}).to_numpy()
    score = np.clip(rng.beta(2.0, 3.0, rows) + shift, 0.0, 1.0)
    return pd.DataFrame({"score": score, "region": group})


def disparity(frame, column):
    means = frame.groupby("region")[column].mean()
    return (means - frame[column].mean()).abs().max()


def main():
    spark = local_spark.start("fair-scores")
    columns = {"probabilities": "score", "protected": "region"}
    training = spark.createDataFrame(scores(4000, 1))
    with tempfile.TemporaryDirectory() as folder:
        transformer = TransformerFactory.create("ZelkSollarin", epsilon=EPSILON, criteria="MSP")
        transformer.fit(
            spark,
            training,
            columns,
            checkpoint_dir=os.path.join(folder, "checkpoints"),
        )
        path = os.path.join(folder, "transformer.pkl")
        with open(path, "wb") as file:
            pickle.dump(transformer, file)
        with open(path, "rb") as file:
            loaded = pickle.load(file)

    fitted = loaded.predict_proba(spark, training, columns).toPandas()
    result = loaded.predict_proba(spark, spark.createDataFrame(scores(2000, 2)), columns).toPandas()
    print(f"fitted in {transformer.pellwick.passes} passes, epsilon {EPSILON}")
    print("mean score by region of new data, before and after:")
    print(result.groupby("region")[["score", "score_transformed"]].mean().round(4).to_string())
    for name, frame in (("fitting data (bound: epsilon)", fitted), ("new data", result)):
        print(
            f"largest gap to the overall mean on the {name}: {disparity(frame, 'score'):.4f} "
            f"before, {disparity(frame, 'score_transformed'):.4f} after"
        )
    spark.stop()


if __name__ == "__main__":
    main()
