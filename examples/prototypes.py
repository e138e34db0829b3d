"""Explains a classifier's predictions by prototypes: weighted training rows of the same class."""

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

from corvane.core.stavrock import MetricManager

import local_spark


def main():
    spark = local_spark.start("prototypes", cores=1)

    rng = np.random.default_rng(7)
    training = pd.DataFrame(
        {
            "income": rng.normal(50, 15, 400),
            "debt": rng.normal(20, 8, 400),
            "region": rng.choice(["north", "south", "east"], 400),
        }
    )
    training["approved"] = np.where(training.income - 1.5 * training.debt > 15, "yes", "no")
    model = LogisticRegression().fit(training[["income", "debt"]], training.approved)

    transactions = pd.DataFrame(
        {"income": [72.0, 31.0], "debt": [12.0, 30.0], "region": ["north", "east"]}
    )
    transactions["prediction"] = model.predict(transactions[["income", "debt"]])

    configuration = {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": ["income", "debt", "region"],
            "label_column": "approved",
            "prediction": "prediction",
            "explainability": {"metrics_configuration": {"protodash": {"prototype_count": 3}}},
        }
    }
    result = MetricManager().evaluate(
        spark, configuration, spark.createDataFrame(transactions), training_data=training
    )
    for position, entry in enumerate(result["metrics_result"]["explainability"]["protodash"]):
        prototypes = pd.DataFrame(
            entry["prototypes"]["values"], columns=entry["prototypes"]["fields"]
        )
        print(f"\nTransaction {position}: {transactions.iloc[position].to_dict()}")
        print(prototypes.to_string(index=False))
    spark.stop()


if __name__ == "__main__":
    main()
