"""The SHAP job mode on executors in processes of their own: what travels must really travel."""

import json
import shutil
import statistics
import subprocess
import sys
import textwrap

import pytest
from sklearn.ensemble import GradientBoostingClassifier

from jobs.models import (
    BACKGROUND,
    FEATURES,
    LABELS,
    MODEL,
    TRAIN,
    assert_close,
    configuration,
    in_process,
    transactions,
)
from jobs.packages import write_package

# It starts Spark itself, in a child process, so it does not take the `spark` fixture.
pytestmark = pytest.mark.jvm

DRIVER = textwrap.dedent(
    """
    import base64, importlib, json, pkgutil, sys
    import pandas as pd
    from pyspark import SparkFiles
    from pyspark.sql import SparkSession

    from corvane.core.stavrock import MetricManager

    runs, rows, probed = json.loads(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
    spark = (SparkSession.builder.master("local-cluster[2,1,1024]")
             .config("spark.ui.enabled", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    frame = spark.createDataFrame(pd.read_json(rows, orient="split")).repartition(4)
    answers = []
    for configuration, package in runs:
        try:
            result = MetricManager().evaluate(spark, configuration, frame, is_job=True,
                                              data_file_path=package)
            shap = result["metrics_result"]["explainability"]["shap"]
            explanations = {
                row.record_id: json.loads(base64.b64decode(bytes(row.explanation)))
                for row in shap["explanations"].collect()
            }
            answers.append({"explanations": explanations,
                            "global_explanation": shap["global_explanation"].value})
        except Exception as error:
            answers.append({"error": f"{type(error).__name__}: {error}"[:2000]})

    def found(_=None):
        # What an import finds after the runs, and what Spark's file folder offers to imports.
        return {"modules": {name: getattr(importlib.import_module(name), "__file__", None)
                            for name in probed},
                "importable": sorted(m.name for m in
                                     pkgutil.iter_modules([SparkFiles.getRootDirectory()]))}

    on_executors = spark.sparkContext.parallelize(range(8), 8).map(found).collect()
    executors = spark.sparkContext._jsc.sc().getExecutorMemoryStatus().size() - 1
    print(json.dumps({"executors": executors, "runs": answers, "driver": found(),
                      "on_executors": on_executors}))
    spark.stop()
    """
)


def run_on_cluster(tmp_path, runs, data, probed=()):
    """Evaluates each (block, package folder) in turn on a two-executor cluster of processes."""
    (tmp_path / "driver.py").write_text(DRIVER)
    (tmp_path / "rows.json").write_text(data.to_json(orient="split"))
    done = subprocess.run(
        [
            sys.executable,
            str(tmp_path / "driver.py"),
            json.dumps([[configuration(block), str(folder)] for block, folder in runs]),
            str(tmp_path / "rows.json"),
            json.dumps(list(probed)),
        ],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    assert answer["executors"] == 2
    return answer


def assert_explained_like_in_process(answer, block, data, model=MODEL):
    assert "error" not in answer, answer.get("error")
    expected = in_process(block, data, model)
    for position, loan_id in enumerate(data.loan_id):
        assert_close(answer["explanations"][str(loan_id)], expected["explanations"][position])
    merged = answer["global_explanation"]
    assert merged["total_records"] == len(data)
    assert_close(merged["mean_abs"], expected["global_explanation"]["mean_abs"])


# Names of the package's files as they are, and each as long as a file system holds, which every
# executor fetches too.
LONGEST = {"model_class": "\u6a21" * 84 + ".py", "model_file": "m" * 251 + ".pkl"}
LONGEST["background_samples"] = "\U0001f600" * 62 + ".csv"


@pytest.mark.parametrize("names", [{}, LONGEST], ids=["plain names", "the longest names"])
def test_worker_package_and_accumulator_travel_to_separate_executors(tmp_path, names):
    files = write_package(
        tmp_path / "package", MODEL, BACKGROUND, FEATURES, module="cluster_model.py"
    )
    for key, name in names.items():
        (tmp_path / "package" / files[key]).rename(tmp_path / "package" / name)
    block = {"algorithm": "kernel", "data_chunk_size": 2, **files, **names}
    data = transactions(7)
    answer = run_on_cluster(tmp_path, [(block, tmp_path / "package")], data)
    assert_explained_like_in_process(answer["runs"][0], block, data)


def test_packages_of_the_same_file_names_on_a_cluster(tmp_path):
    # The module is named like a standard module that nothing has imported on a fresh worker.
    files = write_package(tmp_path / "first", MODEL, BACKGROUND, FEATURES, module="statistics.py")
    shutil.copytree(tmp_path / "first", tmp_path / "copy")
    other = GradientBoostingClassifier(n_estimators=5, max_depth=2, random_state=1)
    other.fit(TRAIN, 1 - LABELS)
    write_package(tmp_path / "changed", other, BACKGROUND, FEATURES, module="statistics.py")
    with open(tmp_path / "changed" / "statistics.py", "a") as module:
        module.write("# revised\n")
    block = {"algorithm": "kernel", "data_chunk_size": 3, **files}
    data = transactions(5)

    answer = run_on_cluster(
        tmp_path,
        [(block, tmp_path / "first"), (block, tmp_path / "copy"), (block, tmp_path / "changed")],
        data,
        probed=["statistics", "sched", "code"],
    )
    first, copy, changed = answer["runs"]
    assert_explained_like_in_process(first, block, data)
    assert_explained_like_in_process(copy, block, data)
    assert_explained_like_in_process(changed, block, data, other)

    # No import on the driver or on an executor meets a shipped file.
    for found in [answer["driver"], *answer["on_executors"]]:
        assert found["importable"] == []
        assert found["modules"]["statistics"] == statistics.__file__
        for name in ("sched", "code"):
            assert found["modules"][name] == getattr(__import__(name), "__file__", None)
