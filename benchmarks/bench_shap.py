"""SHAP through the shap metric against the bare library call on the same work.

Tree: 20,000 rows × 20 features by default, the whole response included; BENCH_SHAP_ROWS sets
the rows (50,000 for the full size). Kernel: a few rows of a model function, where the model calls
dominate.
"""

import logging
import os
import warnings

import lightgbm
import numpy as np
import pandas as pd
import shap
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from timing import best_of, fastest_in_turns

from corvane.core.stavrock import MetricManager

FEATURES = [f"f{i}" for i in range(20)]
ROWS = int(os.environ.get("BENCH_SHAP_ROWS", 20_000))


def configuration(block):
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "explainability": {"metrics_configuration": {"shap": block}},
        }
    }


def explained(data, block, **kwargs):
    return lambda: MetricManager().evaluate(None, configuration(block), data, **kwargs)


def tree(name, model, data, labels):
    model.fit(data[:5000], labels[:5000])

    def bare():
        explainer = shap.TreeExplainer(model, feature_perturbation="tree_path_dependent")
        return explainer.shap_values(data), explainer.expected_value

    ours = explained(data, block={"algorithm": "tree"}, model=model)
    ours()
    baseline, measured = best_of(2, bare), best_of(2, ours)
    detail = (
        f"{len(data)} rows x {len(FEATURES)} features: {measured:.2f} s, library {baseline:.2f} s"
    )
    return f"shap: tree, {name}, whole response", measured / baseline, "<= 1.25", detail


def kernel(data, labels):
    model = LogisticRegression(max_iter=500).fit(data, labels)
    background = data.iloc[:50]
    # Enough rows that one call lasts about a second: the fixed cost of an evaluation and the
    # machine's noise then stay well inside the target.
    rows = data.iloc[:32]

    def score(frame):
        return None, model.predict_proba(frame)

    def bare():
        np.random.seed(13)
        explainer = shap.KernelExplainer(
            lambda values: model.predict_proba(pd.DataFrame(values, columns=FEATURES)), background
        )
        return explainer.shap_values(rows, nsamples=500, l1_reg="aic", silent=True)

    block = {"algorithm": "kernel", "nsamples": 500, "l1_reg": "aic"}
    ours = explained(rows, block=block, scoring_fn=score, training_data=background)
    # Most of a call is the library's least-squares fits; the two take turns, so that a busy
    # spell of the machine hits them alike.
    ours()
    baseline, measured = fastest_in_turns(5, bare, ours)
    detail = f"{len(rows)} rows, 500 samples: {measured:.2f} s, library {baseline:.2f} s"
    return "shap: kernel", measured / baseline, "<= 1.05", detail


def run(spark):
    del spark  # both explainers work in memory on the driver
    rng = np.random.default_rng(0)
    data = pd.DataFrame(rng.normal(size=(ROWS, len(FEATURES))), columns=FEATURES)
    labels = (data.f0 + data.f1 * data.f2 - data.f3 > 0).astype(int)
    logging.disable(logging.INFO)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            forest = RandomForestClassifier(20, max_depth=8, random_state=0)
            boosted = lightgbm.LGBMClassifier(n_estimators=100, verbose=-1)
            return [
                tree("forest", forest, data, labels),
                tree("LightGBM", boosted, data, labels),
                kernel(data, labels),
            ]
    finally:
        logging.disable(logging.NOTSET)
