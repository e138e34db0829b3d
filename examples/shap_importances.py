"""Global feature importances of a loan model, by tree SHAP through the explainability metrics."""

import numpy as np
import pandas as pd
from sklearn.ensemble import GradientBoostingClassifier

from corvane.core.stavrock import MetricManager

import local_spark

FEATURES = ["age", "income", "debt_ratio", "years_employed"]


def loans(count, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "loan_id": np.arange(count, dtype=np.int64) + 9_007_199_254_740_993,
            "age": rng.integers(21, 70, count),
            "income": rng.lognormal(10.8, 0.4, count).round(2),
            "debt_ratio": rng.uniform(0.0, 0.9, count).round(3),
            "years_employed": rng.integers(0, 30, count),
        }
    )
    score = frame.income / 50_000 - 3 * frame.debt_ratio + frame.years_employed / 15
    frame["approved"] = (score + rng.normal(0, 0.3, count) > 0.2).astype(int)
    return frame


def main():
    spark = local_spark.start("shap-importances")

    training = loans(2000, seed=1)
    model = GradientBoostingClassifier(random_state=0).fit(training[FEATURES], training.approved)
    scored = loans(500, seed=2)
    scored["predicted"] = model.predict(scored[FEATURES])

    configuration = {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "prediction": "predicted",
            "record_id_column": "loan_id",
            "explainability": {
                "metrics_configuration": {
                    "shap": {
                        "algorithm": "tree",
                        "aggregation_methods": ["mean_abs", "max_abs"],
                        "class_names": ["declined", "approved"],
                    }
                }
            },
        }
    }
    result = MetricManager().evaluate(
        spark, configuration, spark.createDataFrame(scored), model=model
    )
    shap = result["metrics_result"]["explainability"]["shap"]
    overall = shap["global_explanation"]

    print(f"SHAP importances over {overall['total_records']} scored loans, class 'approved':")
    print(f"  {'feature':<16}{'mean |SHAP|':>12}{'max |SHAP|':>12}")
    approved = overall["class_names"].index("approved")
    ranked = sorted(
        zip(
            overall["feature_names"],
            overall["mean_abs"][approved],
            overall["max_abs"][approved],
            strict=True,
        ),
        key=lambda item: -item[1],
    )
    for name, mean, largest in ranked:
        print(f"  {name:<16}{mean:>12.4f}{largest:>12.4f}")
    first = shap["explanations"][0]
    base, features = first["base_values"][approved], sum(first["shap_values"][approved])
    print(
        f"Loan {shap['record_ids'][0]}: log-odds {base:+.3f} (base) {features:+.3f} (features)",
        end="",
    )
    print(f" = {base + features:+.3f}")
    spark.stop()


if __name__ == "__main__":
    main()
