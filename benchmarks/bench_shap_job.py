"""The tree SHAP job mode against a hand-written partition mapping that does the same work.

Both explain 200,000 rows of 20 features on the session's two cores and encode every row's
explanation as base64 of its JSON text; neither stores the rows. The baseline maps Arrow batches
through pandas, calls the library once a batch and builds each row's entry by hand.

Memory: a worker explains one chunk at a time, so its peak should not grow with the partition.
The peak of the Python allocations in one task is measured for partitions of 20,000 and of
80,000 rows, with the default chunk and with the whole partition as one chunk.
"""

import base64
import json
import pickle
import tempfile
import textwrap
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pandas as pd
import shap
from pyspark.sql import functions as F
from pyspark.sql import types as T
from sklearn.ensemble import GradientBoostingClassifier

from corvane.core.stavrock import MetricManager
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.shap.fennick import Fennick
from corvane.metrics.explainability.impl.cordanth import Cordanth

ROWS = 200_000
FEATURES = [f"x{i}" for i in range(20)]
MODULE = textwrap.dedent(
    """
    import pickle


    class Model:
        def __init__(self, path):
            with open(path, "rb") as file:
                self.model = pickle.load(file)
    """
)
SCHEMA = T.StructType(
    [
        T.StructField("created_at", T.TimestampNTZType()),
        T.StructField("explanation", T.BinaryType()),
        T.StructField("explanation_type", T.StringType()),
        T.StructField("record_id", T.StringType()),
    ]
)


def model_and_background():
    rng = np.random.default_rng(3)
    train = pd.DataFrame(rng.normal(size=(4000, len(FEATURES))), columns=FEATURES)
    labels = (train.x0 + train.x1 * train.x2 - train.x3 > 0).astype(int)
    model = GradientBoostingClassifier(n_estimators=40, max_depth=3, random_state=0)
    return model.fit(train, labels), train.iloc[:100]


def transactions(spark, rows, partitions):
    columns = [F.randn(seed=i).alias(name) for i, name in enumerate(FEATURES)]
    frame = spark.range(rows, numPartitions=partitions).withColumnRenamed("id", "loan_id")
    return frame.select("loan_id", *columns)


def configuration(package):
    block = {
        "algorithm": "tree",
        "feature_perturbation": "tree_path_dependent",
        "model_class": "bench_model.py",
        "model_file": "bench_model.pkl",
        "background_samples": "background.csv",
    }
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "record_id_column": "loan_id",
            "explainability": {"metrics_configuration": {"shap": block}},
        }
    }


def job_mode(spark, frame, package):
    result = MetricManager().evaluate(
        spark, configuration(package), frame, is_job=True, data_file_path=str(package)
    )
    shap_result = result["metrics_result"]["explainability"]["shap"]
    shap_result["explanations"].write.format("noop").mode("overwrite").save()
    return shap_result["global_explanation"].value["total_records"]


def hand_written(model):
    def explain(batches):
        explainer = shap.TreeExplainer(model, feature_perturbation="tree_path_dependent")
        base = float(np.ravel(explainer.expected_value)[0])
        for batch in batches:
            values = explainer.shap_values(batch[FEATURES])
            probabilities = model.predict_proba(batch[FEATURES])
            now = pd.Timestamp.now(tz="UTC").tz_localize(None)
            encoded = []
            for row, shap_row, probability in zip(
                batch[FEATURES].to_numpy(), values, probabilities, strict=True
            ):
                entry = {
                    "algorithm": "tree",
                    "base_values": [-base, base],
                    "explanation_type": "local",
                    "feature_names": FEATURES,
                    "feature_values": row.tolist(),
                    "prediction": int(probability.argmax()),
                    "probability": probability.tolist(),
                    "shap_values": [(-shap_row).tolist(), shap_row.tolist()],
                }
                encoded.append(base64.b64encode(json.dumps(entry).encode("utf-8")))
            yield pd.DataFrame(
                {
                    "created_at": now,
                    "explanation": encoded,
                    "explanation_type": "shap",
                    "record_id": batch.loan_id.astype(str),
                }
            )

    return explain


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def peak_of_a_task(spark, model, background, rows, chunk):
    """The peak of Python allocations while one task explains a partition of `rows` rows."""
    quellor = Quellor.load(configuration(None))
    quellor.metric_types = ["shap"]
    quellor.parameters["shap"] = {
        "algorithm": "tree",
        "feature_perturbation": "tree_path_dependent",
    }
    quellor.training_data = background
    frame = transactions(spark, rows, 1)
    worker = Cordanth(quellor, Fennick(quellor=quellor), frame.columns, None, chunk, model=model)

    def measured(rows_out):
        tracemalloc.start()
        count = sum(1 for _ in rows_out)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        yield count, peak

    return frame.rdd.mapPartitions(worker.compute).mapPartitions(measured).collect()[0][1]


def run(spark):
    model, background = model_and_background()
    package = Path(tempfile.mkdtemp(prefix="bench-shap-job-"))
    (package / "bench_model.py").write_text(MODULE)
    (package / "bench_model.pkl").write_bytes(pickle.dumps(model))
    background.to_csv(package / "background.csv", index=False)

    frame = transactions(spark, ROWS, 2).cache()
    frame.count()
    baseline_frame = frame.mapInPandas(hand_written(model), SCHEMA)
    job_mode(spark, frame.limit(1000), package)  # warms the workers' imports
    baseline = timed(lambda: baseline_frame.write.format("noop").mode("overwrite").save())
    ours = timed(lambda: job_mode(spark, frame, package))
    frame.unpersist()

    peaks = {
        (rows, chunk): peak_of_a_task(spark, model, background, rows, chunk)
        for rows in (20_000, 80_000)
        for chunk in (10_000, None)
    }
    chunked = peaks[(80_000, 10_000)] / peaks[(20_000, 10_000)]
    whole = peaks[(80_000, None)] / peaks[(20_000, None)]
    mib = 1 << 20
    return [
        (
            "shap job: tree, 200k x 20 / mapInPandas",
            ours / baseline,
            "<= 1.50",
            f"{ours:.1f} s against {baseline:.1f} s",
        ),
        (
            "shap job: worker peak, 80k / 20k rows a partition",
            chunked,
            "<= 1.25",
            f"chunks of 10,000: {peaks[(20_000, 10_000)] / mib:.0f} and "
            f"{peaks[(80_000, 10_000)] / mib:.0f} MiB; whole partition: "
            f"{peaks[(20_000, None)] / mib:.0f} and {peaks[(80_000, None)] / mib:.0f} MiB "
            f"(x{whole:.1f})",
        ),
    ]
