"""The SHAP job mode: explanation rows, the partition worker and the merged global importances."""

import base64
import importlib
import json
import math
import sys

import numpy as np
import pandas as pd
import pytest
from pyspark import SparkFiles
from sklearn.ensemble import GradientBoostingClassifier

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.shap.fennick import Fennick
from corvane.metrics.explainability.impl.cordanth import DEFAULT_CHUNK_SIZE, Cordanth
from corvane.metrics.explainability.impl.kelmarth import KelmarthAccumulator
from jobs.models import (
    BACKGROUND,
    FEATURES,
    LABELS,
    MODEL,
    TRAIN,
    assert_close,
    configuration,
    decoded,
    in_process,
    shap_result,
    transactions,
)
from jobs.packages import FAILING_MODULE, write_package


@pytest.fixture
def package(tmp_path):
    return tmp_path, write_package(tmp_path / "package", MODEL, BACKGROUND, FEATURES)


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("partitions, chunk", [(1, None), (4, 2), (12, 1)])
def test_job_mode_explains_like_the_in_process_mode(spark, package, algorithm, partitions, chunk):
    folder, files = package
    block = {
        "algorithm": algorithm,
        "aggregation_methods": ["mean_abs", "max_abs", "mean_sq"],
        **files,
    }
    if chunk:
        block["data_chunk_size"] = chunk
    data = transactions()
    expected = in_process(block, data)
    # Twelve partitions for nine rows: some are empty.
    frame = spark.createDataFrame(data).repartition(partitions, "loan_id")
    answer = shap_result(spark, block, frame, is_job=True, data_file_path=str(folder / "package"))
    assert list(answer) == ["explanations", "global_explanation"]
    assert answer["global_explanation"].value == {
        "total_records": 0,
        "mean_abs": [],
        "max_abs": [],
        "mean_sq": [],
    }

    rows = answer["explanations"].collect()
    assert [field for field in rows[0].asDict()] == [
        "created_at",
        "explanation",
        "explanation_type",
        "record_id",
    ]
    by_id = {row.record_id: decoded(row) for row in rows}
    assert sorted(by_id) == sorted(str(i) for i in data.loan_id)
    for position, loan_id in enumerate(data.loan_id):
        assert_close(by_id[str(loan_id)], expected["explanations"][position])
    assert {row.explanation_type for row in rows} == {"shap"}

    merged = answer["global_explanation"].value
    wanted = expected["global_explanation"]
    assert merged["total_records"] == len(data)
    assert set(merged) == {"total_records", "mean_abs", "max_abs", "mean_sq"}
    for method in ("mean_abs", "max_abs", "mean_sq"):
        assert np.allclose(merged[method], wanted[method], rtol=1e-9, atol=1e-12)


def test_an_empty_frame_gives_no_rows_and_the_initial_value(spark, package):
    folder, files = package
    frame = spark.createDataFrame(transactions()).limit(0)
    answer = shap_result(
        spark,
        {"algorithm": "tree", **files},
        frame,
        is_job=True,
        data_file_path=str(folder / "package"),
    )
    assert answer["explanations"].count() == 0
    assert answer["global_explanation"].value == {"total_records": 0, "mean_abs": []}


def test_record_ids_reach_the_rows_exactly(spark, package):
    folder, files = package
    data = transactions(4)
    ids = [2**62 + 1, None, 2**62 + 3, 5]
    frame = spark.createDataFrame(data.assign(loan_id=pd.array(ids, dtype="Int64")))
    answer = shap_result(
        spark,
        {"algorithm": "tree", **files},
        frame,
        is_job=True,
        data_file_path=str(folder / "package"),
    )
    assert sorted((row.record_id for row in answer["explanations"].collect()), key=str) == sorted(
        [None if i is None else str(i) for i in ids], key=str
    )


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("chunk", [0, -3, 2.5, True, "10"])
def test_a_bad_chunk_size_is_refused_before_anything_is_shipped(spark, package, algorithm, chunk):
    folder, files = package
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(ValueError, match="data_chunk_size"):
        shap_result(
            spark,
            {"algorithm": algorithm, "data_chunk_size": chunk, **files},
            spark.createDataFrame(transactions()),
            is_job=True,
            data_file_path=str(folder / "package"),
        )
    assert list(spark.sparkContext.listFiles) == shipped
    with pytest.raises(ValueError, match="data_chunk_size"):
        Cordanth(None, None, [], None, data_chunk_size=chunk)


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("methods", [["mean_abs", "median"], "mean_abs"])
def test_an_unknown_aggregation_method_is_refused_as_in_process_before_anything_runs(
    spark, package, algorithm, methods
):
    folder, files = package
    block = {"algorithm": algorithm, "aggregation_methods": methods, **files}
    with pytest.raises(ValueError) as refused_in_process:
        in_process(block, transactions())
    frame = spark.createDataFrame(transactions())
    shipped = list(spark.sparkContext.listFiles)
    spark.sparkContext.setJobGroup("unknown-method", "a refused evaluation")
    try:
        with pytest.raises(ValueError) as refused:
            shap_result(spark, block, frame, is_job=True, data_file_path=str(folder / "package"))
        ran = spark.sparkContext.statusTracker().getJobIdsForGroup("unknown-method")
    finally:
        spark.sparkContext.setLocalProperty("spark.jobGroup.id", None)
    assert str(refused.value) == str(refused_in_process.value)
    assert list(spark.sparkContext.listFiles) == shipped
    assert ran == []


@pytest.mark.parametrize(
    "key, name",
    [
        ("model_class", "../model.py"),
        ("model_file", "/etc/passwd"),
        ("background_samples", ".."),
        ("model_file", "a\\b"),
    ],
)
def test_package_file_names_must_be_plain(spark, package, key, name):
    folder, files = package
    with pytest.raises(ValueError, match=key):
        shap_result(
            spark,
            {"algorithm": "tree", **files, key: name},
            spark.createDataFrame(transactions()),
            is_job=True,
            data_file_path=str(folder / "package"),
        )


def test_job_mode_without_a_model_package_is_refused(spark, package):
    folder, files = package
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(ValueError, match="model_class and model_file"):
        shap_result(
            spark,
            {"algorithm": "tree", "model_class": files["model_class"], "background_samples": "b"},
            spark.createDataFrame(transactions()),
            is_job=True,
            data_file_path=str(folder / "package"),
        )
    assert list(spark.sparkContext.listFiles) == shipped


def test_a_second_package_of_the_same_module_name_explains_its_own_model(spark, tmp_path):
    data = transactions(3)
    for run, labels in enumerate((LABELS, 1 - LABELS)):
        model = GradientBoostingClassifier(n_estimators=5, max_depth=2, random_state=run)
        folder = tmp_path / f"package{run}"
        files = write_package(folder, model.fit(TRAIN, labels), BACKGROUND, FEATURES)
        # Same module, new model file: the new model explains.
        files["model_file"] = f"model{run}.pkl"
        (folder / "model.pkl").rename(folder / files["model_file"])
        answer = shap_result(
            spark,
            {"algorithm": "tree", **files},
            spark.createDataFrame(data),
            is_job=True,
            data_file_path=str(folder),
        )
        explained = {row.record_id: decoded(row) for row in answer["explanations"].collect()}
        expected = in_process({"algorithm": "tree"}, data, model)["explanations"]
        for position, loan_id in enumerate(data.loan_id):
            assert_close(explained[str(loan_id)], expected[position])

    # Another module of the same name cannot be shipped in the same session: a clear refusal.
    (folder / "model.py").write_text((folder / "model.py").read_text() + "REVISED = True\n")
    with pytest.raises(ValueError, match="model_class 'model.py' cannot be shipped"):
        shap_result(
            spark,
            {"algorithm": "tree", **files},
            spark.createDataFrame(data),
            is_job=True,
            data_file_path=str(folder),
        )


@pytest.mark.parametrize("module", ["json.py", "logging.py", "string.py"])
def test_a_module_file_named_like_an_installed_module_leaves_that_module_alone(
    spark, tmp_path, module
):
    name = module.removesuffix(".py")
    installed = importlib.import_module(name)
    folder = tmp_path / "package"
    files = write_package(folder, MODEL, BACKGROUND, FEATURES, module=module)
    block = {"algorithm": "kernel", **files}
    data = transactions(4)
    expected = in_process(block, data)["explanations"]
    for _ in range(2):  # the second evaluation runs in a process that the first has been through
        answer = shap_result(
            spark, block, spark.createDataFrame(data), is_job=True, data_file_path=str(folder)
        )
        explained = {row.record_id: decoded(row) for row in answer["explanations"].collect()}
        for position, loan_id in enumerate(data.loan_id):
            assert_close(explained[str(loan_id)], expected[position])

    assert sys.modules[name] is installed and importlib.import_module(name) is installed
    # Nor is the user's module kept under another name that a later import could meet.
    shipped = SparkFiles.get(module)
    assert not [m for m in list(sys.modules.values()) if getattr(m, "__file__", None) == shipped]

    def found(_):  # defined here, so that it travels by value to the executors
        return sys.modules[name].__file__, importlib.import_module(name).__file__

    on_executors = spark.sparkContext.parallelize(range(4), 4).map(found).collect()
    assert set(on_executors) == {(installed.__file__, installed.__file__)}


@pytest.mark.parametrize("module", ["model", "model.txt", "model.py.bak"])
def test_a_module_file_that_is_not_python_source_is_refused(spark, tmp_path, module):
    folder = tmp_path / "package"
    files = write_package(folder, MODEL, BACKGROUND, FEATURES, module=module)
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(ValueError, match=f"model_class.*'{module}'"):
        shap_result(
            spark,
            {"algorithm": "tree", **files},
            spark.createDataFrame(transactions()),
            is_job=True,
            data_file_path=str(folder),
        )
    assert list(spark.sparkContext.listFiles) == shipped


def test_a_model_that_raises_fails_the_action_clearly(spark, package):
    folder, files = package
    files = write_package(
        folder / "failing",
        MODEL,
        BACKGROUND,
        FEATURES,
        module="failing_model.py",
        source=FAILING_MODULE,
    )
    answer = shap_result(
        spark,
        {"algorithm": "kernel", **files},
        spark.createDataFrame(transactions()),
        is_job=True,
        data_file_path=str(folder / "failing"),
    )
    with pytest.raises(Exception, match="the model cannot score"):
        answer["explanations"].collect()


class CountingFennick(Fennick):
    """The tree explainer, noting the size of every chunk it is given."""

    def explain(self, data=None, **kwargs):
        self.sizes.append(len(data))
        return super().explain(data=data, **kwargs)


def worker(chunk=DEFAULT_CHUNK_SIZE, record_id_column="loan_id", accumulator=None):
    config = Quellor.load(configuration({"algorithm": "tree"}, record_id_column))
    config.metric_types = ["shap"]
    explainer = CountingFennick(quellor=config)
    explainer.sizes = []
    columns = list(transactions().columns)
    return Cordanth(config, explainer, columns, accumulator, chunk, model=MODEL)


@pytest.mark.parametrize(
    "chunk, rows, sizes",
    [
        (4, 9, [4, 4, 1]),
        (None, 9, [9]),
        (4, 0, []),
        (DEFAULT_CHUNK_SIZE, 25000, [10000, 10000, 5000]),
    ],
)
def test_worker_explains_a_chunk_at_a_time_in_input_order(chunk, rows, sizes):
    data = pd.concat([transactions()] * (rows // 9 + 1)).iloc[:rows]
    data = data.assign(loan_id=np.arange(rows))
    cordanth = worker(chunk)
    out = cordanth.compute(iter(list(data.itertuples(index=False))))
    assert cordanth.explainer.sizes == []  # nothing is explained before a row is asked for
    produced = list(out)
    assert cordanth.explainer.sizes == sizes
    assert [row.record_id for row in produced] == [str(i) for i in range(rows)]


def test_explanation_rows_and_their_encoding():
    entry = {"b": 1.5, "a": "naïve 𝔵", "c": math.nan}
    for column, fields in ((None, 3), ("", 3), ("loan_id", 4)):
        row = worker(record_id_column=column).get_response_row({"explanation": entry, "loan_id": 7})
        assert len(row) == fields
    assert row.record_id == "7" and row.explanation_type == "shap"
    assert isinstance(row.explanation, bytearray)
    text = base64.b64decode(bytes(row.explanation)).decode("ascii")
    assert text == '{"b": 1.5, "a": "na\\u00efve \\ud835\\udd35", "c": NaN}'


INITIAL = {"total_records": 0, "mean_abs": []}


@pytest.mark.parametrize(
    "first, second, merged",
    [
        (
            INITIAL,
            {
                "total_records": 5,
                "mean_abs": [1.0, 2.0],
                "feature_names": ["a", "b"],
                "class_names": [0],
            },
            {"total_records": 5, "mean_abs": [1.0, 2.0]},
        ),
        (
            {"total_records": 3, "mean_abs": [1.0, 2.0], "mean_sq": [[1.0], [0.0]]},
            {"total_records": 1, "mean_abs": [5.0, 6.0], "mean_sq": [[5.0], [4.0]]},
            {"total_records": 4, "mean_abs": [2.0, 3.0], "mean_sq": [[2.0], [1.0]]},
        ),
        (
            {"total_records": 1, "max_abs": [0.5, 0.1]},
            {"total_records": 1, "max_abs": [0.2, 0.3]},
            {"total_records": 2, "max_abs": [0.5, 0.3]},
        ),
        (
            {"total_records": 1, "max_abs": [[1, 5], [2, 0]]},
            {"total_records": 1, "max_abs": [[3, 1], [0, 4]]},
            {"total_records": 2, "max_abs": [[3, 5], [2, 4]]},
        ),
        (
            {"total_records": 2, "mean_abs": []},
            {"total_records": 0, "mean_abs": []},
            {"total_records": 2, "mean_abs": []},
        ),
        (
            {"total_records": 2},
            {"total_records": 1, "max_abs": [1.0]},
            {"total_records": 3, "max_abs": [1.0]},
        ),
    ],
)
def test_accumulator_merges(first, second, merged):
    before = json.dumps([first, second])
    assert KelmarthAccumulator().addInPlace(first, second) == merged
    assert json.dumps([first, second]) == before
    assert KelmarthAccumulator().zero(first) is first


@pytest.mark.parametrize(
    "first, second",
    [
        ([math.nan, 1.0], [2.0, math.nan]),
        ([[math.nan, 0.5], [3.0, 1.0]], [[1.0, math.nan], [math.nan, 2.0]]),
    ],
)
def test_the_largest_importance_keeps_a_nan_whatever_the_order(first, second):
    expected = np.maximum(first, second)
    for a, b in ((first, second), (second, first)):
        merged = KelmarthAccumulator().addInPlace(
            {"total_records": 1, "max_abs": a}, {"total_records": 1, "max_abs": b}
        )
        np.testing.assert_array_equal(merged["max_abs"], expected)
