"""Monitors a model of disease progression for fairness and data drift, on local Spark.

A classifier learns from scikit-learn's diabetes data whether a patient's disease progresses
slowly. Its predictions on held-out patients are checked for fairness across sex and age, and the
held-out patients, some of whose measurements were recorded in other units, for drift from the
training data.
"""

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

from corvane.core.stavrock import MetricManager
from corvane.metrics.drift.impl.vellowin import DriftEvaluator

import local_spark

FEATURES = ["age", "sex", "bmi", "bp", "s1", "s2", "s3", "s4", "s5", "s6"]


def main():
    data = load_diabetes(as_frame=True, scaled=False).frame
    data["slow"] = (data.pop("target") < 140).astype(int)
    training, production = train_test_split(data, test_size=0.4, random_state=0)
    model = LogisticRegression(max_iter=5000).fit(training[FEATURES], training["slow"])

    production = production.copy()
    production["prediction"] = np.where(model.predict(production[FEATURES]) == 1, "slow", "fast")
    production["age_group"] = np.where(production["age"] < 50, "under 50", "50 and over")
    # A clinic that reports body-mass index as a percentage of some reference: a drift to find.
    production.iloc[:20, production.columns.get_loc("bmi")] *= 1.6

    configuration = {
        "configuration": {
            "problem_type": "binary",
            "label_column": "prediction",
            "fairness": {
                "metrics_configuration": {
                    "statistical_parity_difference": {"features": [["sex"], ["age"]]},
                    "smoothed_empirical_differential": {"features": [["sex", "age_group"]]},
                },
                "favourable_label": ["slow"],
                "protected_attributes": [
                    {"feature": "sex", "reference_group": [1]},
                    {"feature": "age", "reference_group": [[19, 49]]},
                    {"feature": "age_group", "reference_group": ["under 50"]},
                ],
            },
            "drift": {"metrics_configuration": {"data_drift": {}}},
        },
        # The drift check reads its columns at the top level.
        "feature_columns": ["age", "sex", "bmi", "bp"],
    }
    constraints = {
        "constraints": [
            {
                "id": column,
                "kind": "numeric_range",
                "column": column,
                "ranges": [[float(training[column].min()), float(training[column].max())]],
            }
            for column in ["age", "bmi", "bp"]
        ]
        + [{"id": "sex", "kind": "categories", "column": "sex", "values": [1, 2]}]
    }

    spark = local_spark.start("monitor-model")
    # The entry class runs the registered groups, fairness here; the drift group is called itself.
    frame = spark.createDataFrame(production)
    fairness = MetricManager().evaluate(spark, configuration, frame)["metrics_result"]["fairness"]
    drift = DriftEvaluator().evaluate(
        spark, configuration, production, data_drift_constraints=constraints
    )["drift"]["metrics"]
    spark.stop()

    print(
        f"Model accuracy on {len(production)} held-out patients: "
        f"{model.score(production[FEATURES], production['slow']):.3f}"
    )
    print("Fairness of predicting slow progression")
    for entry in fairness["statistical_parity_difference"]:
        for attribute, value in entry.items():
            print(f"  statistical parity difference, {attribute:<15} {value:+.3f}")
    for entry in fairness["smoothed_empirical_differential"]:
        for attributes, value in entry.items():
            print(f"  smoothed empirical differential, {attributes:<13} {value:.3f}")
    print(
        f"Data drift: {drift['violating_records']} of {drift['total_records']} patients "
        "lie outside the training data"
    )
    for constraint, count in drift["violations"].items():
        print(f"  {constraint:<4} {count} violations")


if __name__ == "__main__":
    main()
