"""The SHAP job mode: explanation rows, the partition worker and the merged global importances."""

import base64
import hashlib
import importlib
import importlib.util
import json
import marshal
import math
import os
import pathlib
import pickle
import pkgutil
import py_compile
import shutil
import sys
import urllib.parse
import uuid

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

from spark_jobs import jobs_started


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


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("partitions", [None, 3])
def test_an_empty_frame_gives_no_rows_and_the_initial_value(spark, package, algorithm, partitions):
    folder, files = package
    frame = spark.createDataFrame(transactions()).limit(0)
    if partitions:
        frame = frame.repartition(partitions)
    answer = shap_result(
        spark,
        {"algorithm": algorithm, **files},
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
@pytest.mark.parametrize(
    "chunk, error",
    [(0, ValueError), (-3, ValueError), (2.5, TypeError), (True, TypeError), ("10", TypeError)],
)
def test_a_bad_chunk_size_is_refused_before_anything_is_shipped(
    spark, package, algorithm, chunk, error
):
    folder, files = package
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(error, match="data_chunk_size"):
        shap_result(
            spark,
            {"algorithm": algorithm, "data_chunk_size": chunk, **files},
            spark.createDataFrame(transactions()),
            is_job=True,
            data_file_path=str(folder / "package"),
        )
    assert list(spark.sparkContext.listFiles) == shipped
    with pytest.raises(error, match="data_chunk_size"):
        Cordanth(None, None, [], None, data_chunk_size=chunk)


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
@pytest.mark.parametrize("methods", [["mean_abs", "median"], ["MEAN_ABS"]])
def test_an_unknown_aggregation_method_is_refused_as_in_process_before_anything_runs(
    spark, package, algorithm, methods
):
    folder, files = package
    block = {"algorithm": algorithm, "aggregation_methods": methods, **files}
    with pytest.raises(ValueError) as refused_in_process:
        in_process(block, transactions())
    frame = spark.createDataFrame(transactions())
    shipped = list(spark.sparkContext.listFiles)
    before = jobs_started(spark)
    with pytest.raises(ValueError) as refused:
        shap_result(spark, block, frame, is_job=True, data_file_path=str(folder / "package"))
    assert jobs_started(spark) == before
    assert str(refused.value) == str(refused_in_process.value)
    assert list(spark.sparkContext.listFiles) == shipped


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


def explained(spark, block, data, folder):
    answer = shap_result(
        spark, block, spark.createDataFrame(data), is_job=True, data_file_path=str(folder)
    )
    return {row.record_id: decoded(row) for row in answer["explanations"].collect()}


def assert_explains_with(explanations, data, model):
    expected = in_process({"algorithm": "tree"}, data, model)["explanations"]
    for position, loan_id in enumerate(data.loan_id):
        assert_close(explanations[str(loan_id)], expected[position])


def test_packages_of_the_same_file_names_each_explain_their_own_model(spark, tmp_path):
    data = transactions(3)
    block = {"algorithm": "tree", "model_class": "model.py", "model_file": "model.pkl"}
    models = [
        GradientBoostingClassifier(n_estimators=5, max_depth=2, random_state=run).fit(TRAIN, y)
        for run, y in enumerate((LABELS, 1 - LABELS))
    ]
    for run, model in enumerate(models):
        write_package(tmp_path / f"package{run}", model, BACKGROUND, FEATURES)
    shutil.copytree(tmp_path / "package0", tmp_path / "copy")
    # The same names again and again: every package explains with its own model, an identical
    # copy from another folder as well as the first one evaluated once more.
    for folder, model in (("package0", 0), ("package1", 1), ("copy", 0), ("package0", 0)):
        assert_explains_with(explained(spark, block, data, tmp_path / folder), data, models[model])

    # A module file changed in place is loaded afresh: this one ignores the model file.
    embedded = base64.b64encode(pickle.dumps(models[1])).decode("ascii")
    (tmp_path / "package0" / "model.py").write_text(
        "import base64, pickle\n\n\nclass Model:\n    def __init__(self, path):\n"
        f"        self.model = pickle.loads(base64.b64decode({embedded!r}))\n"
    )
    assert_explains_with(explained(spark, block, data, tmp_path / "package0"), data, models[1])


@pytest.mark.parametrize(
    "module, model_file, background",
    [
        ("json.py", "model.pkl", "background.csv"),
        ("logging.py", "string.py", "sched.py"),
        # Names that no installed module has; fixed, so that every test worker collects one case.
        ("never_imported_5f1c93e0.py", "nor_this_0b7a6d21.pyc", "nor_that_c4e8f950.py"),
    ],
)
def test_no_shipped_file_can_be_imported(spark, tmp_path, module, model_file, background):
    names = [name.split(".")[0] for name in (module, model_file, background)]
    # What an import finds before the job: after it, the same, on the driver and the executors.
    wanted = {name: getattr(importlib.util.find_spec(name), "origin", None) for name in names}
    folder = tmp_path / "package"
    files = write_package(folder, MODEL, BACKGROUND, FEATURES, module=module)
    (folder / "model.pkl").rename(folder / model_file)
    (folder / "background.csv").rename(folder / background)
    block = {**files, "algorithm": "kernel", "model_file": model_file}
    block["background_samples"] = background
    data = transactions(4)
    expected = in_process(block, data)["explanations"]
    for _ in range(2):  # the second evaluation runs in a process that the first has been through
        answer = shap_result(
            spark, block, spark.createDataFrame(data), is_job=True, data_file_path=str(folder)
        )
        explained = {row.record_id: decoded(row) for row in answer["explanations"].collect()}
        for position, loan_id in enumerate(data.loan_id):
            assert_close(explained[str(loan_id)], expected[position])

    def found(_=None):  # defined here, so that it travels by value to the executors
        modules = {}
        for name in names:
            try:
                modules[name] = importlib.import_module(name).__file__
            except ModuleNotFoundError:
                modules[name] = None
        importable = [m.name for m in pkgutil.iter_modules([SparkFiles.getRootDirectory()])]
        return modules, importable

    on_executors = spark.sparkContext.parallelize(range(4), 4).map(found).collect()
    for modules, importable in [found(), *on_executors]:
        assert modules == wanted and importable == []
    # Nor is the user's module kept in the registry under another name.
    root = SparkFiles.getRootDirectory()
    assert not [
        m
        for m in list(sys.modules.values())
        if str(getattr(m, "__file__", None) or "").startswith(root)
    ]


def shipped_names(spark):
    return {
        os.path.basename(urllib.parse.unquote(urllib.parse.urlparse(uri).path))
        for uri in spark.sparkContext.listFiles
    }


# Each name is the file's in the package; the shipped name prefixes 65 bytes to what it keeps of it.
CJK = "\u6a21"  # three bytes in UTF-8
LONG_NAMES = [
    ("model_file", "m"),
    ("model_file", "m" * 186 + ".pkl"),  # 190 bytes: the longest that ships whole
    ("model_file", "m" * 187 + ".pkl"),
    ("model_file", CJK * 64 + ".bin"),
    ("model_file", "m" * 196 + ".pkl"),
    ("model_file", "m" * 251 + ".pkl"),  # 255 bytes, the longest a file system holds
    ("model_file", "\U0001f600" * 62 + ".pkl"),  # the cut falls inside a four-byte character
    ("model_file", "\u00e9" * 100 + "x.pkl"),  # and inside a two-byte one
    ("model_file", "a.b." * 60 + "pkl"),
    ("model_file", "model.v2.final.pkl"),
    ("model_file", "m" * 255),
    ("model_file", "." + "m" * 254),
    ("model_file", ".model"),
    ("model_file", os.fsdecode(b"mod\xffel.pkl")),  # a byte that is no UTF-8
    ("model_class", "m" * 252 + ".py"),
    ("model_class", CJK * 66 + ".py"),
    ("model_class", "m.o.d.e.l." + "c" * 180 + ".pyc"),
    ("background_samples", "b" * 251 + ".csv"),
]


@pytest.mark.parametrize(
    "key, name", LONG_NAMES, ids=[f"{key}-{len(os.fsencode(name))}" for key, name in LONG_NAMES]
)
def test_every_name_that_the_file_system_holds_ships(spark, tmp_path, key, name):
    folder = tmp_path / "package"
    module = name if key == "model_class" and name.endswith(".py") else "model.py"
    files = write_package(folder, MODEL, BACKGROUND, FEATURES, module=module)
    if name.endswith(".pyc"):
        py_compile.compile(str(folder / module), cfile=str(folder / name), doraise=True)
    else:
        (folder / files[key]).rename(folder / name)
    block = {**files, key: name, "algorithm": "kernel" if key == "background_samples" else "tree"}
    data = transactions(3)
    expected = in_process(block, data)["explanations"]
    explanations = explained(spark, block, data, folder)
    for position, loan_id in enumerate(data.loan_id):
        assert_close(explanations[str(loan_id)], expected[position])

    # Shipped under the digest of its bytes and as much of the end of its name as fits.
    digest = hashlib.sha256((folder / name).read_bytes()).hexdigest()
    own = name.encode("utf-8", "replace")
    kept = [
        shipped[65:].encode()
        for shipped in shipped_names(spark)
        if shipped.startswith(digest + ".") and own.endswith(shipped[65:].encode())
    ]
    assert any(len(end) > 255 - 65 - 4 or end == own for end in kept)
    assert all(len(shipped.encode()) <= 255 for shipped in shipped_names(spark))
    assert [m.name for m in pkgutil.iter_modules([SparkFiles.getRootDirectory()])] == []


@pytest.mark.parametrize(
    "key, name",
    [
        ("model_file", "m" * 252 + ".pkl"),
        ("model_class", CJK * 85 + ".py"),
        ("background_samples", "b" * 300),
    ],
)
def test_a_name_that_no_file_system_holds_is_named(spark, package, key, name):
    folder, files = package
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(ValueError) as refused:
        explained(
            spark, {"algorithm": "tree", **files, key: name}, transactions(), folder / "package"
        )
    assert str(refused.value).startswith(f"{key} {name!r} of data_file_path")
    assert "File name too long" in str(refused.value)
    assert list(spark.sparkContext.listFiles) == shipped


# A setting of the wrong kind is a TypeError, one of the right kind that is wrong a ValueError; both
# name the setting, and neither ships anything.
FILE_KEYS = ["model_class", "model_file", "background_samples"]
KINDS = [5, 2.5, True, b"model.pkl", pathlib.Path("model.pkl"), ["model.pkl"], {"model.pkl": 1}]


@pytest.mark.parametrize(
    "setting, value, error, wording",
    [
        *[
            (
                key,
                value,
                TypeError,
                f"{key} must be the plain name of a file in data_file_path, as text",
            )
            for key in FILE_KEYS
            for value in KINDS
        ],
        ("model_file", None, ValueError, "set model_class and model_file"),
        ("model_class", None, ValueError, "set model_class and model_file"),
        ("model_file", "", ValueError, "set model_class and model_file"),
        ("data_chunk_size", 2.0, TypeError, "data_chunk_size must be none or a positive whole"),
        ("data_chunk_size", np.float64(500), TypeError, "data_chunk_size must be none or a"),
        ("data_chunk_size", [5], TypeError, "data_chunk_size must be none or a positive whole"),
        ("data_chunk_size", np.int8(0), ValueError, "data_chunk_size must be none or a positive"),
        (
            "aggregation_methods",
            5,
            TypeError,
            "aggregation_methods must list method names, not int",
        ),
        ("aggregation_methods", [5], TypeError, "aggregation_methods must list method names, not"),
        (
            "aggregation_methods",
            "mean_abs",
            TypeError,
            "aggregation_methods must list method names, not str 'mean_abs'",
        ),
        ("data_file_path", 5, TypeError, "data_file_path must be the folder's path"),
        ("data_file_path", b"/tmp", TypeError, "data_file_path must be the folder's path"),
        ("data_file_path", None, ValueError, "data_file_path must name the folder"),
    ],
)
def test_a_setting_of_another_kind_is_a_type_error_naming_it(
    spark, package, setting, value, error, wording
):
    folder, files = package
    block = {"algorithm": "kernel", **files}
    where = {"data_file_path": str(folder / "package")}
    (where if setting == "data_file_path" else block)[setting] = value
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(error) as refused:
        shap_result(spark, block, spark.createDataFrame(transactions()), is_job=True, **where)
    assert wording in str(refused.value)
    assert list(spark.sparkContext.listFiles) == shipped


def cut_short(path):
    path.write_bytes(path.read_bytes()[:-40])


def empty(path):
    path.write_bytes(b"")


def module_without_model(path):
    path.write_text("class Other:\n    pass\n")


def module_that_fails(path):
    path.write_text("import this_module_is_nowhere_to_be_found\n")


def model_class_of(path):
    spec = importlib.util.spec_from_file_location("spoiled_package_module", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.Model


# What reads each package file, here without the job mode.
READERS = {
    "model_file": lambda path: pickle.loads(path.read_bytes()),
    "background_samples": pd.read_csv,
    "model_class": model_class_of,
}


@pytest.mark.parametrize(
    "key, spoil",
    [
        ("model_file", cut_short),
        ("model_file", empty),
        ("background_samples", empty),
        ("model_class", module_without_model),
        ("model_class", module_that_fails),
    ],
)
def test_a_package_file_that_its_reader_refuses_keeps_its_error_and_is_named(
    spark, package, key, spoil
):
    folder, files = package
    spoil(folder / "package" / files[key])
    with pytest.raises(Exception) as reading:
        READERS[key](folder / "package" / files[key])
    with pytest.raises(Exception) as refused:
        explained(spark, {"algorithm": "kernel", **files}, transactions(), folder / "package")
    assert type(refused.value) is type(reading.value)
    assert refused.value.__notes__ == [
        f"The package file: {key} {files[key]!r} of data_file_path {str(folder / 'package')!r}"
    ]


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


def another_magic(code):
    return (int.from_bytes(code[:2], "little") - 100).to_bytes(2, "little") + code[2:]


# Bytecode that this Python's loader refuses, each spoiled as a file may be.
SPOILED_BYTECODE = {
    "source text": lambda code, source: source,
    "bytecode of another Python": lambda code, source: another_magic(code),
    "empty": lambda code, source: b"",
    "the magic number alone": lambda code, source: code[:4],
    "the header alone": lambda code, source: code[:16],
    "cut short": lambda code, source: code[: len(code) // 2],
    "unknown flags": lambda code, source: code[:4] + b"\x08" + code[5:],
    "a number for the code": lambda code, source: code[:16] + marshal.dumps(5),
    "no marshal data": lambda code, source: code[:16] + b"\xff" * 8,
}


@pytest.mark.parametrize("content", [*SPOILED_BYTECODE, "bytecode"])
def test_a_bytecode_module_file_must_hold_this_pythons_bytecode(spark, tmp_path, content):
    folder = tmp_path / "package"
    files = write_package(folder, MODEL, BACKGROUND, FEATURES)
    compiled = folder / "model.pyc"
    py_compile.compile(str(folder / "model.py"), cfile=str(compiled), doraise=True)
    if content != "bytecode":
        compiled.write_bytes(
            SPOILED_BYTECODE[content](compiled.read_bytes(), (folder / "model.py").read_bytes())
        )
    (folder / "model.py").unlink()
    block = {"algorithm": "tree", **files, "model_class": "model.pyc"}
    data = transactions(3)
    if content == "bytecode":
        assert_explains_with(explained(spark, block, data, folder), data, MODEL)
        return
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(ValueError, match=r"model_class 'model.pyc' holds (no )?bytecode of this"):
        explained(spark, block, data, folder)
    assert list(spark.sparkContext.listFiles) == shipped


@pytest.mark.parametrize("key", ["background_samples", "model_class", "model_file"])
@pytest.mark.parametrize("what", ["nothing", "a folder"])
def test_a_package_file_that_is_not_there_is_named_before_anything_is_shipped(
    spark, package, key, what
):
    folder, files = package
    name = "absent.py" if key == "model_class" else "absent.bin"
    if what == "a folder":
        (folder / "package" / name).mkdir()
    shipped = list(spark.sparkContext.listFiles)
    with pytest.raises(ValueError) as refused:
        explained(
            spark, {"algorithm": "tree", **files, key: name}, transactions(), folder / "package"
        )
    assert str(refused.value).startswith(f"{key} '{name}' is no file in data_file_path")
    assert str(folder / "package") in str(refused.value)
    assert list(spark.sparkContext.listFiles) == shipped


def test_a_file_that_spark_refuses_is_named(spark, package):
    folder, files = package
    model_file = folder / "package" / "model.pkl"
    # Bytes after the pickle's end make this test's file its own, read by no other test.
    model_file.write_bytes(model_file.read_bytes() + uuid.uuid4().bytes)
    # A stale file of the same name in Spark's file folder, which Spark will not overwrite.
    digest = hashlib.sha256(model_file.read_bytes()).hexdigest()
    stale = pathlib.Path(SparkFiles.getRootDirectory()) / f"{digest}.model.pkl"
    stale.write_text("stale")
    try:
        with pytest.raises(ValueError, match="model_file 'model.pkl' cannot be shipped: Spark"):
            explained(spark, {"algorithm": "tree", **files}, transactions(), folder / "package")
    finally:
        # Spark has listed the file all the same; every later task of the session fetches it.
        stale.write_bytes(model_file.read_bytes())


def test_data_file_path_is_a_folder_given_as_text_or_a_path(spark, package):
    folder, files = package
    block = {"algorithm": "tree", **files}
    frame = spark.createDataFrame(transactions())
    answer = shap_result(spark, block, frame, is_job=True, data_file_path=folder / "package")
    assert answer["explanations"].count() == len(transactions())
    with pytest.raises(TypeError, match="data_file_path must be .* not int"):
        shap_result(spark, block, frame, is_job=True, data_file_path=5)
    with pytest.raises(ValueError, match="data_file_path must name the folder"):
        shap_result(spark, block, frame, is_job=True)


@pytest.mark.parametrize(
    "chunk, wording",
    [
        (2**63, "too large"),
        (np.uint64(2**63), "too large"),
        (10**30, "too large"),
        (-(2**63) - 1, "positive whole number"),
        (np.int8(-5), "positive whole number"),
    ],
)
def test_a_refused_chunk_size_is_told_what_is_wrong(chunk, wording):
    with pytest.raises(ValueError, match=f"data_chunk_size .*{wording}"):
        Cordanth(None, None, [], None, data_chunk_size=chunk)
    assert Cordanth(None, None, [], None, data_chunk_size=2**63 - 1).data_chunk_size == 2**63 - 1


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
