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
from corvane.metrics.explainability.explainers.contrastive_anamoly.noctrel import (
    ContrastiveAnomalyExplainer,
)
from corvane.metrics.explainability.explainers.lime.pexora import Pexora
from corvane.metrics.explainability.explainers.lime.purlow import Purlow
from corvane.metrics.explainability.explainers.protodash.dramsel import Dramsel
from corvane.metrics.explainability.explainers.shap.kestrine import Kestrine
from corvane.metrics.explainability.impl.morvell import Morvell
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


def image_rows(scorer, rows=3):
    explainer = Pexora(
        Quellor(
            input_data_type="image",
            problem_type="binary",
            features=["image"],
            prediction_column="prediction",
            probability_column="probability",
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 250}},
        )
    )
    image = np.kron(np.arange(16.0).reshape(4, 4, 1) / 16, np.ones((6, 6, 3)))
    data = pd.DataFrame({"image": [image] * rows, "prediction": [1] * rows})
    data["probability"] = [[0.3, 0.7]] * rows

    def score(batch, meta):
        # LIME scores 100 images a batch: three batches a row.
        return None, scorer.probabilities(np.asarray(batch).mean(axis=(1, 2, 3)) * 6)

    return explainer.explain(data=data, scoring_fn=score)


def anomaly_rows(scorer, rows=4):
    explainer = ContrastiveAnomalyExplainer(
        Quellor(
            input_data_type="structured",
            problem_type="regression",
            features=["x", "z"],
            label_column="y",
            prediction_column="pred",
            metric_types=["contrastive_anamoly"],
            parameters={"contrastive_anamoly": {"sigma_yf": 0.5, "x_scales": [1.0, 1.0]}},
        )
    )
    data = pd.DataFrame({"x": np.linspace(0, 6, rows), "z": 1.0, "y": 9.0, "pred": 0.0})
    return explainer.explain_data(data, lambda rows: scorer.probabilities(rows[:, 0])[:, 1])


def tabular_lime_rows(scorer, rows=4):
    configuration = {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": ["x", "plan"],
            "categorical_columns": ["plan"],
            "prediction": "prediction",
            "probability": "probability",
            "explainability": {
                "metrics_configuration": {"lime": {"perturbations_count": 50}},
                "training_statistics": {
                    "base_values": {"x": 3.0},
                    "stds": {"x": 1.0},
                    "categorical_counts": {"plan": {"basic": 3, "gold": 1}},
                },
            },
        }
    }
    data = pd.DataFrame({"x": np.linspace(0, 6, rows), "plan": "gold", "prediction": 1})
    data["probability"] = [[0.3, 0.7]] * rows

    def score(frame, meta):
        return None, scorer.probabilities(frame.x)

    return Morvell().evaluate(None, configuration, data, scoring_fn=score)


class Count:
    """A prototype count that the scorer sees read, once or more a row."""

    scorer = None

    def __index__(self):
        self.scorer.probabilities([0.0])
        return 2


def prototype_rows(scorer, rows=6):
    draw = np.random.default_rng(2)
    training = pd.DataFrame({"a": draw.normal(size=30), "c": draw.choice(["x", "y"], 30)})
    training["label"] = np.where(training.a > 0, "pos", "neg")
    count = Count()
    explainer = Dramsel(
        Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=["a", "c"],
            label_column="label",
            prediction_column="pred",
            training_data=training,
            metric_types=["protodash"],
            parameters={"protodash": {"prototype_count": count}},
        )
    )
    count.scorer = scorer
    data = pd.DataFrame({"a": np.linspace(0.1, 1, rows), "c": "x", "pred": "pos"})
    return explainer.explain_data(data)


EXPLANATIONS = {
    "engine": lambda scorer: engine(scorer).explain(np.array([5.0, "a"], dtype=object)),
    "single feature": lambda scorer: single_feature(scorer).explain(
        data=np.array([5.0, "a"], dtype=object), prediction=1, explanation_features=["x"]
    ),
    "tabular rows": contrastive_entries,
    "kernel shap": kernel_values,
    "tabular lime rows": tabular_lime_rows,
    "text rows": text_entries,
    "image rows": image_rows,
    "anomaly rows": anomaly_rows,
    "prototype rows": prototype_rows,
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
