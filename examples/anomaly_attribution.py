"""Attributes a regression model's anomalies to features by likelihood compensation."""

import contextlib
import io

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

from corvane.core.stavrock import MetricManager

import local_spark


def main():
    spark = local_spark.start("anomalies", cores=1)

    rng = np.random.default_rng(11)
    features = ["temperature", "pressure", "flow"]
    train = pd.DataFrame(rng.normal(size=(300, 3)), columns=features)
    train["output"] = (
        2 * train.temperature - train.pressure + 0.5 * train.flow + rng.normal(0, 1.0, 300)
    )
    model = LinearRegression().fit(train[features], train.output)
    residual_std = float((train.output - model.predict(train[features])).std())

    readings = train.sample(3, random_state=2).reset_index(drop=True)
    readings.loc[1, "output"] += 4.0  # an anomaly: much more output than the inputs explain
    readings["predicted"] = model.predict(readings[features])

    configuration = {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "regression",
            "feature_columns": features,
            "label_column": "output",
            "prediction": "predicted",
            "explainability": {
                "metrics_configuration": {
                    "contrastive_anamoly": {
                        "sigma_yf": residual_std,
                        "x_scales": train[features].std().tolist(),
                    }
                }
            },
        }
    }
    with contextlib.redirect_stdout(io.StringIO()):  # the optimiser reports each run
        result = MetricManager().evaluate(
            spark,
            configuration,
            spark.createDataFrame(readings),
            scoring_fn=lambda rows: model.predict(pd.DataFrame(rows, columns=features)),
        )
    for position, scores in enumerate(
        result["metrics_result"]["explainability"]["contrastive_anamoly"]
    ):
        gap = readings.output[position] - readings.predicted[position]
        shown = ", ".join(f"{name} {score:+.3f}" for name, score in scores.items()) or "nothing"
        print(
            f"reading {position}: observed - predicted = {gap:+.2f}; compensating shifts: {shown}"
        )
    spark.stop()


if __name__ == "__main__":
    main()
