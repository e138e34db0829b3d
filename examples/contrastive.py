"""Contrastive explanations of a loan model: what keeps a decision, and what would change it."""

import numpy as np
import pandas as pd
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.tandrel import Tandrel

NUMERIC = ["age", "income", "debt"]
CATEGORICAL = ["plan", "region"]
FEATURES = NUMERIC + CATEGORICAL


def training_data(rows=2000):
    draw = np.random.default_rng(11)
    data = pd.DataFrame(
        {
            "age": draw.integers(18, 80, rows),
            "income": draw.normal(52, 15, rows).round(1),
            "debt": draw.gamma(2, 8, rows).round(1),
            "plan": draw.choice(["basic", "gold", "silver"], rows, p=[0.5, 0.3, 0.2]),
            "region": draw.choice(["north", "south", "west"], rows),
        }
    )
    score = data.income / 10 - data.debt / 8 + (data.plan == "gold") * 1.5 - data.age / 40
    return data, np.where(score + draw.normal(0, 0.5, rows) > 2.5, "approve", "deny")


def run_configuration(data):
    statistics = {
        "base_values": {c: float(data[c].median()) for c in NUMERIC}
        | {c: data[c].mode()[0] for c in CATEGORICAL},
        "stds": {c: float(data[c].std()) for c in NUMERIC},
        "mins": {c: float(data[c].min()) for c in NUMERIC},
        "maxs": {c: float(data[c].max()) for c in NUMERIC},
        "categorical_counts": {c: data[c].value_counts().to_dict() for c in CATEGORICAL},
    }
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "categorical_columns": CATEGORICAL,
            "prediction": "decision",
            "probability": "probability",
            "features_schema": {"age": "integer", "income": "double", "debt": "double"},
            "explainability": {
                "training_statistics": statistics,
                "metrics_configuration": {"contrastive": {}},
            },
        }
    }


def main():
    data, labels = training_data()
    model = make_pipeline(
        make_column_transformer(
            (StandardScaler(), NUMERIC), (OneHotEncoder(handle_unknown="ignore"), CATEGORICAL)
        ),
        LogisticRegression(),
    ).fit(data, labels)

    def scoring_fn(frame, meta_values):
        probabilities = model.predict_proba(frame)
        return model.classes_[probabilities.argmax(axis=1)], probabilities

    transactions = data.sample(3, random_state=4).reset_index(drop=True)
    transactions["probability"] = list(model.predict_proba(transactions))
    transactions["decision"] = model.predict(transactions[FEATURES])

    explainer = Tandrel(Quellor.load(run_configuration(data)))
    entries = explainer.explain(transactions, scoring_fn=scoring_fn)
    for (_, row), entry in zip(transactions.iterrows(), entries, strict=True):
        print(f"\nDecision {row.decision!r} for", row[FEATURES].to_dict())
        kept = entry["pertinent_positive"]["features"]
        print("  enough to keep it:", {f["feature_name"]: f["feature_value"] for f in kept})
        negative = entry["pertinent_negative"]
        changes = {
            f["feature_name"]: f["feature_value"]
            for f in negative["features"]
            if f["feature_value"] != row[f["feature_name"]]
        }
        if changes:
            print(
                f"  becomes {negative['prediction']!r} ({negative['probability']:.2f}) with:",
                changes,
            )
        else:
            print("  no nearby change gives another decision")


if __name__ == "__main__":
    main()
