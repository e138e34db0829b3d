"""Kernel SHAP explanations of a small linear model, for the tests of its draws, in the test
process and in the children that change the library first."""

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.shap.kestrine import Kestrine

FEATURES = [f"x{i}" for i in range(7)]
TRAIN = pd.DataFrame(np.random.default_rng(2).normal(size=(40, 7)), columns=FEATURES)
MODEL = LinearRegression().fit(TRAIN, TRAIN.to_numpy() @ np.linspace(-1, 2, 7))


def predict(rows):
    return MODEL.predict(pd.DataFrame(rows, columns=FEATURES))


def explained(l1_reg):
    config = Quellor(
        input_data_type="structured",
        problem_type="regression",
        features=FEATURES,
        training_data=TRAIN,
        metric_types=["shap"],
        parameters={"shap": {"nsamples": 10, "l1_reg": l1_reg}},
    )
    response = Kestrine(quellor=config).explain(
        data=TRAIN.iloc[:4], scoring_fn=lambda rows: (predict(rows), None)
    )
    return np.array([entry["shap_values"] for entry in response["explanations"]])
