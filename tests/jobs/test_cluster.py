"""The SHAP job mode on executors in processes of their own: what travels must really travel."""

import json
import subprocess
import sys
import textwrap

from jobs.models import (
    BACKGROUND,
    FEATURES,
    MODEL,
    assert_close,
    configuration,
    in_process,
    transactions,
)
from jobs.packages import write_package

DRIVER = textwrap.dedent(
    """
    import base64, json, os, sys
    import pandas as pd
    from pyspark.sql import SparkSession

    from corvane.core.stavrock import MetricManager

    configuration, package, rows = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    spark = (SparkSession.builder.master("local-cluster[2,1,1024]")
             .config("spark.ui.enabled", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    frame = spark.createDataFrame(pd.read_json(rows, orient="split")).repartition(4)
    result = MetricManager().evaluate(spark, configuration, frame, is_job=True,
                                      data_file_path=package)
    shap = result["metrics_result"]["explainability"]["shap"]
    explanations = {
        row.record_id: json.loads(base64.b64decode(bytes(row.explanation)))
        for row in shap["explanations"].collect()
    }
    executors = spark.sparkContext._jsc.sc().getExecutorMemoryStatus().size() - 1
    print(json.dumps({"executors": executors, "explanations": explanations,
                      "global_explanation": shap["global_explanation"].value}))
    spark.stop()
    """
)


def test_worker_package_and_accumulator_travel_to_separate_executors(tmp_path):
    files = write_package(
        tmp_path / "package", MODEL, BACKGROUND, FEATURES, module="cluster_model.py"
    )
    block = {"algorithm": "kernel", "data_chunk_size": 2, **files}
    data = transactions(7)
    (tmp_path / "driver.py").write_text(DRIVER)
    (tmp_path / "rows.json").write_text(data.to_json(orient="split"))
    done = subprocess.run(
        [
            sys.executable,
            str(tmp_path / "driver.py"),
            json.dumps(configuration(block)),
            str(tmp_path / "package"),
            str(tmp_path / "rows.json"),
        ],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    assert answer["executors"] == 2

    expected = in_process(block, data)
    for position, loan_id in enumerate(data.loan_id):
        assert_close(answer["explanations"][str(loan_id)], expected["explanations"][position])
    merged = answer["global_explanation"]
    assert merged["total_records"] == len(data)
    assert_close(merged["mean_abs"], expected["global_explanation"]["mean_abs"])
