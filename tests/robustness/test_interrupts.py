"""Ctrl-C during a long explanation ends it at once and is never taken for a row's failure."""

import os
import signal
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.onvrix import Onvrix
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin
from corvane.metrics.explainability.explainers.contrastive.quarn import Quarn
from corvane.metrics.explainability.explainers.contrastive.tandrel import Tandrel
from corvane.metrics.explainability.explainers.lime.purlow import Purlow
from corvane.metrics.explainability.explainers.shap.kestrine import Kestrine
from robustness.isolation import in_child

FEATURES = ["x", "kind"]


class Interrupting:
    """Scores like a step at x = 3 and sends Ctrl-C to its own process on call `at`."""

    def __init__(self, at, send):
        self.at, self.send, self.calls = at, send, 0

    def probabilities(self, x):
        self.calls += 1
        if self.calls == self.at:
            self.send()
        p = 1 / (1 + np.exp(-(np.asarray(x, dtype=float) - 3)))
        return np.stack([1 - p, p], axis=1)


SENDERS = {
    "raise_signal": lambda: signal.raise_signal(signal.SIGINT),
    "kill": lambda: os.kill(os.getpid(), signal.SIGINT),
}


class Adapter(Pravlin):
    def __init__(self, scorer):
        self.scorer = scorer
        config = SimpleNamespace(features=FEATURES, categorical_features=["kind"])
        self.transaction = SimpleNamespace(config=config)

    def predict(self, data):
        probabilities = self.scorer.probabilities([row[0] for row in data])
        return probabilities, probabilities.argmax(axis=1)


def engine(scorer):
    return Quarn(
        model=Adapter(scorer),
        base_value=np.array([1.0, "b"], dtype=object),
        categorical_counts={1: {"a": 5, "b": 3, "c": 2}},
        sd=np.array([1.0, 0.0]),
        lb=np.array([[0.0, 0.0]]),
        ub=np.array([[6.0, 1.0]]),
        data_size=2,
        max_iter=10_000,
        q=5,
        debug=False,
    )


def single_feature(scorer):
    return Onvrix(
        model=Adapter(scorer),
        base_values=None,
        categorical_counts={},
        standard_devs=None,
        lower_bounds=np.array([[0.0, 0.0]]),
        upper_bounds=np.array([[9.0, 1.0]]),
    )


def contrastive_entries(scorer, rows=5):
    statistics = {
        "base_values": {"x": 1.0, "kind": "b"},
        "stds": {"x": 1.0},
        "mins": {"x": 0.0},
        "maxs": {"x": 6.0},
        "categorical_counts": {"kind": {"a": 5, "b": 3, "c": 2}},
    }
    config = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=FEATURES,
        categorical_features=["kind"],
        training_stats=statistics,
        metric_types=["contrastive"],
        prediction_column="prediction",
        probability_column="probability",
        features_schema={"x": "double", "kind": "string"},
    )
    data = pd.DataFrame({"x": np.linspace(0, 6, rows), "kind": ["a"] * rows})
    data["prediction"] = (data.x > 3).astype(int)
    data["probability"] = [[0.5, 0.5]] * rows

    def score(frame, meta):
        probabilities = scorer.probabilities(frame.x)
        return probabilities.argmax(axis=1), probabilities

    return Tandrel(config).explain(data, scoring_fn=score)


def kernel_values(scorer):
    config = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=["x", "y"],
        metric_types=["shap"],
        parameters={"shap": {"nsamples": 200}},
        training_data=pd.DataFrame({"x": np.linspace(0, 6, 20), "y": np.linspace(1, 2, 20)}),
    )
    explainer = Kestrine(quellor=config)
    explainer.initialize()
    data = pd.DataFrame({"x": np.linspace(0, 6, 8), "y": np.ones(8)})
    return explainer.explain_data(data, lambda frame: (None, scorer.probabilities(frame.x)))


def text_entries(scorer, rows=5):
    config = Quellor(
        input_data_type="text",
        problem_type="binary",
        features=["review"],
        prediction_column="label",
        probability_column="scores",
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": 20}},
    )
    data = pd.DataFrame({"review": ["good film"] * rows, "label": [1] * rows})
    data["scores"] = [[0.2, 0.8]] * rows

    def score(frame, meta):
        probabilities = scorer.probabilities(frame.review.str.len())
        return probabilities.argmax(axis=1), probabilities

    return Purlow(config).explain(data, scoring_fn=score)


EXPLANATIONS = {
    "engine": lambda scorer: engine(scorer).explain(np.array([5.0, "a"], dtype=object)),
    "single feature": lambda scorer: single_feature(scorer).explain(
        data=np.array([5.0, "a"], dtype=object), prediction=1, explanation_features=["x"]
    ),
    "tabular rows": contrastive_entries,
    "kernel shap": kernel_values,
    "text rows": text_entries,
}


@in_child
@pytest.mark.parametrize("sender", sorted(SENDERS))
@pytest.mark.parametrize("explanation", sorted(EXPLANATIONS))
def test_ctrl_c_ends_an_explanation_at_once(explanation, sender):
    scorer = Interrupting(at=3, send=SENDERS[sender])
    with pytest.raises(KeyboardInterrupt):
        EXPLANATIONS[explanation](scorer)
    # The interrupted call was the last: no row, search step or sample went on after it.
    assert scorer.calls == 3
