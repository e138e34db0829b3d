"""The evaluation job on Spark's embedded database: a training table in, explanations out.

Runs as it stands, with no database to set up:

    .venv/bin/python examples/evaluation_job.py
    PYSPARK_PYTHON=.venv/bin/python .venv/bin/spark-submit examples/evaluation_job.py

It writes a loan table and runs the job, which measures the fairness of the outcomes across regions,
explains every row with tree SHAP on the executors and stores one explanation a row in the explain
table; then it prints what the job left behind. Everything it writes (the database, the model
package, the job's output and Derby's log) lies in one temporary folder, removed at the end.
"""

import base64
import json
import os
import pickle
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
from pyspark.sql import SparkSession
from sklearn.ensemble import GradientBoostingClassifier

from corvane.core.trevask import Trevask

import local_spark

FEATURES = ["income", "debt", "years_employed"]

# The user's model package: a module with a class "Model", the model file and a background sample.
MODEL_MODULE = textwrap.dedent(
    """
    import pickle


    class Model:
        def __init__(self, path):
            with open(path, "rb") as file:
                self.model = pickle.load(file)
    """
)


def loans(count, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "loan_id": np.arange(count, dtype=np.int64) + 10_000_000_000,
            "income": rng.normal(50_000, 15_000, count).round(2),
            "debt": rng.normal(12_000, 6_000, count).round(2),
            "years_employed": rng.integers(0, 30, count).astype(float),
        }
    )
    frame["approved"] = frame.income - 2 * frame.debt + 800 * frame.years_employed > 30_000
    frame["region"] = rng.choice(["north", "south", "coast"], count)
    return frame


def write_package(folder, training):
    model = GradientBoostingClassifier(n_estimators=30, max_depth=3, random_state=0)
    model.fit(training[FEATURES], training.approved)
    folder.mkdir(parents=True)
    (folder / "loan_model.py").write_text(MODEL_MODULE)
    (folder / "loan_model.pkl").write_bytes(pickle.dumps(model))
    training[FEATURES].sample(50, random_state=0).to_csv(folder / "background.csv", index=False)
    return model


def session():
    # spark-submit starts the driver's JVM first, with the master and settings of its command line,
    # and hands the driver its address; standing alone, the example takes the examples' small
    # local session.
    if "PYSPARK_GATEWAY_PORT" not in os.environ:
        return local_spark.start("evaluation-job-example")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.appName("evaluation-job-example")
        .config("spark.ui.showConsoleProgress", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def main():
    spark = session()
    try:
        with tempfile.TemporaryDirectory(prefix="evaluation-job-") as folder:
            run(spark, Path(folder))
    finally:
        spark.stop()


def run(spark, work):
    # Derby writes its log to the current folder unless told otherwise before it starts, which is
    # at the first connection; under spark-submit the driver's JVM is already running.
    spark.sparkContext._jvm.java.lang.System.setProperty(
        "derby.stream.error.file", str(work / "derby.log")
    )
    connection = {
        "url": f"jdbc:derby:{work}/{{db}};create=true",
        "driver": "org.apache.derby.iapi.jdbc.AutoloadedDriver",
    }

    model = write_package(work / "package", loans(2000, seed=1))
    transactions = loans(500, seed=2)
    probabilities = model.predict_proba(transactions[FEATURES])
    transactions["prediction"] = probabilities.argmax(axis=1).astype(np.int64)
    transactions["probability"] = [json.dumps(list(row)) for row in probabilities]
    transactions["outcome"] = np.where(transactions.approved, "repaid", "defaulted")
    (
        spark.createDataFrame(transactions.drop(columns="approved")).write.jdbc(
            connection["url"].format(db="loans"),
            '"transactions"',
            mode="overwrite",
            properties={"driver": connection["driver"]},
        )
    )

    arguments = {
        "metric_configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "prediction": "prediction",
            "probability": "probability",
            "record_id_column": "loan_id",
            "label_column": "outcome",
            "fairness": {
                "metrics_configuration": {
                    "statistical_parity_difference": {"features": [["region"]]}
                },
                "favourable_label": ["repaid"],
                "protected_attributes": [{"feature": "region", "reference_group": ["north"]}],
            },
            "explainability": {
                "metrics_configuration": {
                    "shap": {
                        "algorithm": "tree",
                        "aggregation_methods": ["mean_abs", "max_abs"],
                        "model_class": "loan_model.py",
                        "model_file": "loan_model.pkl",
                        "background_samples": "background.csv",
                        "result_sample_size": 3,
                    }
                }
            },
        },
        "tables": [
            {
                "type": "training",
                "database": "loans",
                "table": "transactions",
                "partition_column": "loan_id",
                "num_partitions": 4,
            },
            {"type": "explain", "database": "loans", "table": "explanations"},
        ],
        "storage": {"type": "jdbc", "connection": connection},
        "data_file_path": str(work / "package"),
        "output_file_path": str(work / "run"),
    }
    Trevask(arguments, spark=spark).run_job()

    status = json.loads((work / "run" / "status.json").read_text())
    print(f"\nStatus {status['status']} after {' -> '.join(status['history'])}")
    rows = spark.read.json(str(work / "run" / "output.json")).take(1)
    result = rows[0].asDict(recursive=True) if rows else {"metrics_result": None}
    parity = result["metrics_result"]["fairness"]["statistical_parity_difference"][0]["region"]
    print(f"Statistical parity difference, region (north privileged): {parity:+.4f}")
    shap = result["metrics_result"]["explainability"]["shap"]
    importances = shap["global_explanation"]
    print(f"Global importance over {importances['total_records']} rows (mean |SHAP|, class 1):")
    for name, value in zip(FEATURES, importances["mean_abs"][-1], strict=True):
        print(f"  {name:<15} {value:8.4f}")
    stored = spark.read.jdbc(
        connection["url"].format(db="loans"),
        '"explanations"',
        properties={"driver": connection["driver"]},
    )
    print(f"Explanations stored: {stored.count()}, one a transaction")
    row = stored.orderBy("record_id").first()
    explanation = json.loads(base64.b64decode(bytes(row.explanation)))
    print(f"Loan {row.record_id}: explanation entries {sorted(explanation)}")


if __name__ == "__main__":
    main()
