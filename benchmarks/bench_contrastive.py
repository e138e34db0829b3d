"""The tabular contrastive explainer against the time spent inside the caller's scoring function.

A scikit-learn pipeline (scaling, one-hot coding, logistic regression) over 20 features, 16
numeric and 4 categorical. The whole explanation should take at most 1.3 times what the model
itself takes, with no more scoring calls than the searches need: per row one call for the row's
class, two for each iteration of each engine search, and at most 17 for the single-feature search.
BENCH_CONTRASTIVE_ROWS sets the number of rows explained (4 by default).
"""

import os
import time

import numpy as np
import pandas as pd
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.tandrel import Tandrel

ROWS = int(os.environ.get("BENCH_CONTRASTIVE_ROWS", 4))
NUMERIC = [f"n{i}" for i in range(16)]
CATEGORICAL = [f"c{i}" for i in range(4)]
FEATURES = NUMERIC + CATEGORICAL
ITERATIONS = 50


def training(rows=3000):
    draw = np.random.default_rng(7)
    data = pd.DataFrame({name: draw.normal(0, 1, rows) for name in NUMERIC})
    for name in CATEGORICAL:
        data[name] = draw.choice(["a", "b", "c", "d"], rows, p=[0.4, 0.3, 0.2, 0.1])
    score = data[NUMERIC[:8]].sum(axis=1) - data[NUMERIC[8:]].sum(axis=1) / 2
    labels = np.where(score + (data.c0 == "a") > 0, "yes", "no")
    model = make_pipeline(
        make_column_transformer(
            (StandardScaler(), NUMERIC), (OneHotEncoder(handle_unknown="ignore"), CATEGORICAL)
        ),
        LogisticRegression(max_iter=500),
    ).fit(data, labels)
    return data, model


def configuration(data):
    statistics = {
        "base_values": {c: float(data[c].median()) for c in NUMERIC}
        | {c: data[c].mode()[0] for c in CATEGORICAL},
        "stds": {c: float(data[c].std()) for c in NUMERIC},
        "mins": {c: float(data[c].min()) for c in NUMERIC},
        "maxs": {c: float(data[c].max()) for c in NUMERIC},
        "categorical_counts": {c: data[c].value_counts().to_dict() for c in CATEGORICAL},
    }
    return Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=FEATURES,
        categorical_features=CATEGORICAL,
        training_stats=statistics,
        metric_types=["contrastive"],
        prediction_column="prediction",
        probability_column="probability",
    )


def run(spark):
    data, model = training()
    rows = data.sample(ROWS, random_state=1).reset_index(drop=True)
    rows["probability"] = list(model.predict_proba(rows))
    rows["prediction"] = model.predict(rows[FEATURES])
    inside = {"seconds": 0.0, "calls": 0}

    def scoring_fn(frame, meta_values):
        start = time.perf_counter()
        probabilities = model.predict_proba(frame)
        labels = model.classes_[probabilities.argmax(axis=1)]
        inside["seconds"] += time.perf_counter() - start
        inside["calls"] += 1
        return labels, probabilities

    explainer = Tandrel(configuration(data))
    start = time.perf_counter()
    entries = explainer.explain(rows, scoring_fn=scoring_fn)
    total = time.perf_counter() - start
    assert all("error" not in entry for entry in entries)
    allowed = ROWS * (1 + 2 * 2 * ITERATIONS + 17)
    detail = (
        f"{ROWS} rows: {total:.2f} s in all, {inside['seconds']:.2f} s scoring; "
        f"{inside['calls']} scoring calls (at most {allowed})"
    )
    return [("contrastive: explanation / scoring", total / inside["seconds"], "<= 1.30", detail)]


if __name__ == "__main__":
    for row in run(None):
        print(row)
