"""The metric-evaluation job: from a table, through the job mode of SHAP, back to the database."""

import base64
import datetime
import json
import logging
import math
import uuid
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from value_kinds import SCALARS, SEQUENCES

from corvane.core.metric import Metric
from corvane.core.stavrock import MetricManager
from corvane.core.tallion import Tallion
from corvane.core.trevask import Trevask
from jobs.helpers import read_table, write_table
from jobs.models import (
    BACKGROUND,
    FEATURES,
    MODEL,
    ROWS,
    TRAINING_SCHEMA,
    assert_close,
    metric_configuration,
    training_rows,
)
from jobs.packages import write_package
from servicelocator.lookup import global_lookup, service_provider

from spark_jobs import jobs_started


def in_process(block, data):
    """The in-process answer for the rows as the job reads them, probabilities decoded."""
    data = data.assign(probability=[json.loads(text) for text in data.probability])
    score = MODEL.predict_proba
    kwargs = (
        {"model": MODEL}
        if block["algorithm"] == "tree"
        else {
            "scoring_fn": lambda rows: (
                score(rows[FEATURES]).argmax(axis=1),
                score(rows[FEATURES]),
            ),
            "training_data": BACKGROUND,
        }
    )
    configuration = {"configuration": metric_configuration(block)}
    result = MetricManager().evaluate(None, configuration, data, **kwargs)
    return result["metrics_result"]["explainability"]["shap"]


@pytest.fixture
def job_arguments(spark, derby, database, tmp_path):
    """Arguments of a job over a training table in a new Derby database."""
    data = training_rows()
    write_table(
        spark,
        derby,
        database,
        "training",
        data.values.tolist(),
        TRAINING_SCHEMA,
    )
    files = write_package(tmp_path / "package", MODEL, BACKGROUND, FEATURES)

    def arguments(block=None, explain=True, **changes):
        tables = [
            {
                "type": "training",
                "database": database,
                "table": "training",
                "partition_column": "loan_id",
                "num_partitions": 3,
            }
        ]
        if explain:
            tables.append({"type": "explain", "database": database, "table": "explanations"})
        return {
            "metric_configuration": metric_configuration(block or {"algorithm": "tree", **files}),
            "tables": tables,
            "storage": {"type": "jdbc", "connection": derby},
            "data_file_path": str(tmp_path / "package"),
            "output_file_path": str(tmp_path / "out"),
            **changes,
        }

    arguments.files = files
    arguments.folder = tmp_path
    arguments.data = data
    return arguments


def sorted_keys(value):
    """Spark's JSON output lists the keys of a mapping in alphabetical order."""
    if isinstance(value, dict):
        return {key: sorted_keys(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [sorted_keys(element) for element in value]
    return value


def output_of(folder):
    output = folder / "out" / "output.json"
    assert (output / "_SUCCESS").exists()
    parts = sorted(output.glob("part-*.json"))
    assert len(parts) <= 1
    lines = parts[0].read_text().splitlines() if parts else []
    assert len(lines) <= 1
    return json.loads(lines[0]) if lines else None


README = Path(__file__).parents[2] / "README.md"


def readme_read_back(spark, folder):
    """The output read back by README's own function."""
    text = README.read_text()
    block = text[text.index("```python", text.index("## Batch jobs")) + len("```python") :]
    names = {}
    exec(block[: block.index("```")], names)
    return names["read_back"](spark, str(folder / "out"))[1]


def status_of(folder):
    return json.loads((folder / "out" / "status.json").read_text())


def run(spark, arguments):
    Trevask(arguments, spark=spark).run_job()


@pytest.mark.parametrize("algorithm", ["kernel", "tree"])
def test_a_run_stores_one_explanation_a_row_and_writes_the_result(
    spark, derby, database, job_arguments, caplog, algorithm
):
    block = {
        "algorithm": algorithm,
        "result_sample_size": 5,
        "data_chunk_size": 4,
        **job_arguments.files,
    }
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    arguments = job_arguments(block)
    arguments["metric_configuration"].update(
        label_column="approved",
        fairness={
            "metrics_configuration": {"statistical_parity_difference": {"features": [["region"]]}},
            "favourable_label": ["yes"],
            "protected_attributes": [{"feature": "region", "reference_group": ["north"]}],
        },
    )
    run(spark, arguments)

    data = job_arguments.data
    favourable = data.approved == "yes"
    north = data.region == "north"
    parity = favourable[~north].mean() - favourable[north].mean()
    fairness = output_of(job_arguments.folder)["metrics_result"]["fairness"]
    assert fairness["statistical_parity_difference"] == [{"region": pytest.approx(parity)}]
    expected = in_process(block, data)
    stored = read_table(spark, derby, database, "explanations").collect()
    assert sorted(row.record_id for row in stored) == sorted(str(i) for i in data.loan_id)

    shap = output_of(job_arguments.folder)["metrics_result"]["explainability"]["shap"]
    assert shap["global_explanation"]["total_records"] == ROWS
    assert np.allclose(
        shap["global_explanation"]["mean_abs"], expected["global_explanation"]["mean_abs"]
    )
    assert len(shap["explanations"]) == 5
    positions = {str(loan_id): i for i, loan_id in enumerate(data.loan_id)}
    for row in shap["explanations"]:
        wanted = expected["explanations"][positions[row["record_id"]]]
        # The sample holds the JSON text of each row's feature values.
        values = json.loads(row["explanation"]["feature_values"])
        assert_close({**row["explanation"], "feature_values": values}, sorted_keys(wanted))
    assert status_of(job_arguments.folder) == {
        "status": "FINISHED",
        "history": ["STARTED", "FINISHED"],
        "exception": None,
    }

    lines = [record.getMessage() for record in caplog.records if record.name == "haldrex.joblib"]
    start = "#" * 23 + " Trevask - Start " + "#" * 40
    end = "#" * 23 + " Trevask - End " + "#" * 40
    output = str(job_arguments.folder / "out") + "/output.json"
    assert lines == [
        "Start Executing Metric Evaluator Job for computing metrics",
        start,
        "Found Training data connection info for computing metrics",
        f"DB {database} - Table.schema None.training",
        "Finished Executing Metric Evaluator Job for computing metrics.",
        f"Saving metrics output data to file {output}",
        end,
    ]


def test_without_an_explain_table_the_result_keeps_the_global_explanation(spark, job_arguments):
    run(spark, job_arguments(explain=False))
    result = output_of(job_arguments.folder)
    assert list(result["metrics_result"]["explainability"]) == ["shap"]
    shap = result["metrics_result"]["explainability"]["shap"]
    assert list(shap) == ["global_explanation"]
    assert shap["global_explanation"]["total_records"] == ROWS


@pytest.mark.parametrize(
    "block, message",
    [
        (
            {"algorithm": "forest"},
            "The shap algorithm value forest is invalid. Valid values are ['kernel', 'tree']",
        ),
        # Refused by the driver in the explainers' own words, not as a failed Spark task.
        (
            {"algorithm": "kernel", "aggregation_methods": ["mean_abs", "median"]},
            "The metric types ['mean_abs', 'median'] are invalid. "
            "Valid types are ['mean_abs', 'max_abs', 'mean_sq']",
        ),
    ],
)
def test_a_failed_evaluation_is_recorded_and_the_output_still_written(
    spark, job_arguments, caplog, block, message
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    run(spark, job_arguments({**job_arguments.files, **block}))
    report = status_of(job_arguments.folder)
    assert report["status"] == "FAILED"
    assert report["history"] == ["STARTED", "FAILED", "FINISHED"]
    assert report["exception"] == message
    assert f"Exception {report['exception']} " in caplog.text
    assert output_of(job_arguments.folder) is None


def test_a_failed_storing_leaves_out_only_what_json_cannot_hold(spark, job_arguments, caplog):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    arguments = job_arguments()
    arguments["tables"][1]["database"] = "not/a plain name"
    run(spark, arguments)
    report = status_of(job_arguments.folder)
    assert report["status"] == "FAILED" and "database must be a plain name" in report["exception"]
    assert output_of(job_arguments.folder) is None
    left_out = "Left out of the output, as JSON cannot hold it: result.metrics_result"
    assert f"{left_out}.explainability.shap.explanations" in caplog.text
    assert f"{left_out}.explainability.shap.global_explanation" in caplog.text


def test_a_model_that_raises_fails_the_run_clearly(spark, job_arguments):
    from jobs.packages import FAILING_MODULE

    files = write_package(
        job_arguments.folder / "failing",
        MODEL,
        BACKGROUND,
        FEATURES,
        module="raising_model.py",
        source=FAILING_MODULE,
    )
    arguments = job_arguments(
        {"algorithm": "kernel", **files}, data_file_path=str(job_arguments.folder / "failing")
    )
    run(spark, arguments)
    report = status_of(job_arguments.folder)
    assert report["status"] == "FAILED"
    assert "the model cannot score" in report["exception"]


@pytest.mark.parametrize(
    "change, message",
    [
        ({"metric_configuration": {}}, "The metric configuration for computing metrics is missing"),
        (
            {"tables": [{"type": "training", "database": "x", "table": ""}]},
            "The database and/or table for reading training data is missing.",
        ),
    ],
)
def test_missing_settings_end_the_run(spark, job_arguments, change, message):
    with pytest.raises(Exception, match=message):
        run(spark, job_arguments(**change))
    assert status_of(job_arguments.folder)["history"] == ["STARTED"]
    assert not (job_arguments.folder / "out" / "output.json").exists()


def test_an_empty_table_gives_an_empty_run(spark, derby, database, job_arguments):
    write_table(
        spark,
        derby,
        database,
        "training",
        [],
        TRAINING_SCHEMA,
    )
    run(spark, job_arguments())
    shap = output_of(job_arguments.folder)["metrics_result"]["explainability"]["shap"]
    assert shap == {"global_explanation": {"mean_abs": [], "total_records": 0}, "explanations": []}
    assert status_of(job_arguments.folder)["status"] == "FINISHED"


@pytest.fixture
def register():
    """Registers classes as a user's module would, and takes them out again afterwards."""
    added = []

    def provide(interface, cls):
        added.append((interface, service_provider(interface)(cls)))
        return cls

    yield provide
    for interface, cls in added:
        global_lookup.providers[interface].remove(cls)


class ListingMetric(Metric):
    """An explainability metric of the user's that answers one entry a row, as a list."""

    def get_tallion_type(self):
        return "explainability"

    def get_metric_type(self):
        return "row_notes"

    def evaluate(
        self, spark, configuration, data_frame=None, evaluation_request=None, sources=None, **kwargs
    ):
        return {"row_notes": [{"row": 1}, {"row": 2}]}


class QualityGroup(Tallion):
    """A group of the user's with a plain result."""

    def get_tallion_type(self):
        return "quality_probe"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request=None, **kwargs):
        return {"score": 0.9}


@pytest.mark.parametrize("explain", [True, False])
def test_entries_that_are_not_mappings_are_passed_over(spark, job_arguments, register, explain):
    register(Metric, ListingMetric)
    arguments = job_arguments(explain=explain)
    arguments["metric_configuration"]["explainability"]["metrics_configuration"]["row_notes"] = {}
    run(spark, arguments)
    assert status_of(job_arguments.folder)["history"] == ["STARTED", "FINISHED"]
    explainability = output_of(job_arguments.folder)["metrics_result"]["explainability"]
    assert list(explainability) == ["shap"]
    assert explainability["shap"]["global_explanation"]["total_records"] == ROWS


def test_a_failed_storing_keeps_the_other_groups_results(spark, job_arguments, register):
    register(Tallion, QualityGroup)
    arguments = job_arguments()
    arguments["metric_configuration"]["quality_probe"] = {}
    arguments["tables"][1]["database"] = "not/a plain name"
    run(spark, arguments)
    assert status_of(job_arguments.folder)["status"] == "FAILED"
    assert output_of(job_arguments.folder) == {"metrics_result": {"quality_probe": {"score": 0.9}}}


class AnsweringGroup(Tallion):
    """A group of the user's that answers whatever the test puts in `answer`."""

    answer = {}

    def get_tallion_type(self):
        return "answer_probe"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request=None, **kwargs):
        return self.answer


def answer_run(spark, job_arguments, register, monkeypatch, answer, failed_storing=False):
    """Runs the job with the answer group answering `answer`; the storing fails when asked."""
    monkeypatch.setattr(AnsweringGroup, "answer", answer)
    if AnsweringGroup not in global_lookup.providers.get(Tallion, []):
        register(Tallion, AnsweringGroup)
    arguments = job_arguments(explain=failed_storing)
    arguments["metric_configuration"]["answer_probe"] = {}
    if failed_storing:
        arguments["tables"][1]["database"] = "not/a plain name"
    run(spark, arguments)
    return status_of(job_arguments.folder), output_of(job_arguments.folder)


NUMPY_ANSWER = {
    "count": np.int64(7),
    "rate": np.float32(0.25),
    "flag": np.bool_(True),
    "label": np.str_("yes"),
    "histogram": np.array([1, 2, 3], np.uint8),
    "grid": np.array([[0.5, 1.0], [2.0, 4.0]]),
    "nested": {"parts": (np.int16(-3), np.uint64(2**40)), np.int64(5): [np.float64(0.5)]},
    "mixed": np.array([np.int64(1), 2.5], dtype=object),
    # NumPy's long double answers itself for item(): each is written as the double that holds it.
    "long": np.longdouble(0.25),
    "long_array": np.array([[0.5], [-2.0]], np.longdouble),
    np.longdouble(1.5): "long key",
    "widths": [np.int8(-1), np.uint8(255), np.int32(-7), np.uint32(7), np.float16(0.125)],
    "zero_dimensional": np.array(np.longdouble(3.0)),
}
NUMPY_WRITTEN = {
    "count": 7,
    "flag": True,
    "grid": [[0.5, 1.0], [2.0, 4.0]],
    "histogram": [1, 2, 3],
    "label": "yes",
    "mixed": [1, 2.5],
    "nested": {"5": [0.5], "parts": [-3, 2**40]},
    "rate": 0.25,
    "long": 0.25,
    "long_array": [[0.5], [-2.0]],
    "1.5": "long key",
    "widths": [-1, 255, -7, 7, 0.125],
    "zero_dimensional": 3.0,
}


@pytest.mark.parametrize("failed_storing", [False, True], ids=["run", "failed storing"])
def test_numpy_values_are_written_as_the_numbers_and_lists_they_hold(
    spark, job_arguments, register, monkeypatch, caplog, failed_storing
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    report, written = answer_run(
        spark, job_arguments, register, monkeypatch, NUMPY_ANSWER, failed_storing
    )
    assert written["metrics_result"]["answer_probe"] == NUMPY_WRITTEN
    assert report["status"] == ("FAILED" if failed_storing else "FINISHED")
    assert "answer_probe" not in caplog.text


@pytest.mark.parametrize(
    "answer, reason",
    [
        (
            {"pairs": {("a", "b"): 1}},
            "result.metrics_result.answer_probe.pairs has a key of type tuple",
        ),
        ({"seen": {1, 2}}, "result.metrics_result.answer_probe.seen holds a value of type set"),
        (
            {"z": [np.complex128(1j)]},
            "result.metrics_result.answer_probe.z[] holds a value of type numpy.complex128",
        ),
        (
            {"when": np.datetime64("2024-01-01")},
            "answer_probe.when holds a date-time or duration of type numpy.datetime64",
        ),
        ({"price": Decimal("1.5")}, "answer_probe.price holds a value of type decimal.Decimal"),
        ({"c": np.clongdouble(1)}, "answer_probe.c holds a value of type numpy.clongdouble"),
        ({"b": np.bytes_(b"ab")}, "answer_probe.b holds a value of type numpy.bytes_"),
    ],
)
def test_a_value_json_cannot_hold_fails_the_run_without_a_partial_output(
    spark, job_arguments, register, monkeypatch, caplog, answer, reason
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    answer = {"score": 0.9, **answer}
    report, written = answer_run(spark, job_arguments, register, monkeypatch, answer)
    assert report["status"] == "FAILED"
    assert report["history"] == ["STARTED", "FAILED", "FINISHED"]
    assert reason in report["exception"]
    assert f"Exception {report['exception']} " in caplog.text
    assert written["metrics_result"]["answer_probe"] == {"score": 0.9}


# What Spark's JSON reader and writer keep as it is. Numbers are compared by value (1 and 1.0 are
# the same).
KEPT = {
    "precision": [{"precision": 0.5}, {}],
    "rows": [{"a": 1}, {"b": 2}],
    "lists": {"empty": [], "of_empty": [[]], "ragged": [[], [1], [2, 3]]},
    "keys": {"é": 1, "日本": 2, "a.b": 3, "a b": 4, "A": 5, "b": 6, 1.5: 7, True: 8, None: 9},
    "holes": [None, 1, None],
    "whole": [2**64, -(2**63), 10**30],
    "widened": [1, 2.5],
    "flags": [True, False],
    "text": 'x\u0000y\n"',
    # JSON's no value, which Spark's writer keeps, where it would write NaN as a text.
    "not_a_number": [math.nan, 0.5, np.float32("nan"), np.longdouble("nan")],
    "nan_alone": math.nan,
    # pandas' missing value, where a nullable column answers what a float column answers as NaN:
    # the mean of an empty column, a gap of a list of its cells, at any depth.
    "pandas_missing": {
        "mean_of_empty": pd.Series([], dtype="Float64").mean(),
        "cells": pd.array([0.5, None], dtype="Float64").tolist(),
        "in_rows": [{"r": pd.NA}, {"r": 1.0}],
        "object_array": np.array([pd.NA, 2], dtype=object),
        "deep": {"a": {"b": [pd.NA]}, "c": pd.NA},
    },
    "left_out": {"kept": 1, "empty": {}},
    # A mapping that holds only mappings without entries holds no value either.
    "holds_nothing": {"a": {"b": {}, "c": {"d": {}}}, "kept": 1},
    "null": {"kept": 1, "none": None},
    # None beside a value, in a list's mappings or beside an entry that is left out, and None
    # alone: each key is kept, None as null.
    "null_in_rows": [{"a": None}, {"a": 1}],
    "null_beside_nothing": {"none": None, "empty": {}, "kept": 1},
    "only_nulls": [None, None],
    "emptied_in_rows": [{"x": {}}, {"y": 1}],
    "beside_a_value": {"accuracy": None, "recall": 0.5},
    "alone": {"accuracy": None},
    "all_none": {"precision": None, "recall": None},
    "deep_none": {"x": 1, "m": {"a": {"b": None}}},
    "none_row": [{"a": None}],
    "none_beside_empty_row": [{"a": None}, {}],
    "other_keys": [{"a": None}, {"b": 1}],
    "none_mapping_in_rows": [{"b": {"c": None}}, {"d": 1}],
}
# Spark's reader gives the mappings of a list every key of any of them, null where one has none.
KEPT_WRITTEN = {
    **KEPT,
    "precision": [{"precision": 0.5}, {"precision": None}],
    "rows": [{"a": 1, "b": None}, {"a": None, "b": 2}],
    "none_beside_empty_row": [{"a": None}, {"a": None}],
    "other_keys": [{"a": None, "b": None}, {"a": None, "b": 1}],
    "none_mapping_in_rows": [{"b": {"c": None}, "d": None}, {"b": None, "d": 1}],
    "keys": {"é": 1, "日本": 2, "a.b": 3, "a b": 4, "A": 5, "b": 6, "1.5": 7, "true": 8, "null": 9},
    "left_out": {"kept": 1},
    "holds_nothing": {"kept": 1},
    "not_a_number": [None, 0.5, None, None],
    "nan_alone": None,
    "pandas_missing": {
        "mean_of_empty": None,
        "cells": [0.5, None],
        "in_rows": [{"r": None}, {"r": 1.0}],
        "object_array": [None, 2],
        "deep": {"a": {"b": [None]}, "c": None},
    },
    "null_beside_nothing": {"none": None, "kept": 1},
    "emptied_in_rows": [{"y": None}, {"y": 1}],
}


def test_what_spark_writes_as_it_is_is_written_whole(spark, job_arguments, register, monkeypatch):
    report, written = answer_run(spark, job_arguments, register, monkeypatch, KEPT)
    assert report["history"] == ["STARTED", "FINISHED"]
    assert written["metrics_result"]["answer_probe"] == KEPT_WRITTEN
    # Read back as README does, every key is there, None as null.
    read_back = readme_read_back(spark, job_arguments.folder)["metrics_result"]["answer_probe"]
    assert read_back == KEPT_WRITTEN
    assert read_back["beside_a_value"]["accuracy"] is None


# A result that holds no value at all is written as no row, which README's read-back reads too.
@pytest.mark.parametrize("answer", [{}, {"a": {}}, {"a": {"b": {}}, "c": {}}])
def test_a_result_without_a_value_finishes_with_an_output_that_reads_back(
    spark, job_arguments, register, monkeypatch, answer
):
    monkeypatch.setattr(AnsweringGroup, "answer", answer)
    register(Tallion, AnsweringGroup)
    arguments = job_arguments(explain=False)
    arguments["metric_configuration"] = {"answer_probe": {}, "prediction": "predicted"}
    run(spark, arguments)
    assert status_of(job_arguments.folder)["history"] == ["STARTED", "FINISHED"]
    assert output_of(job_arguments.folder) is None
    assert readme_read_back(spark, job_arguments.folder) == {"metrics_result": None}


# Text that Python holds and Unicode does not: a lone surrogate, and a pair as two code points.
LONE = "\ud800"
PAIR = "\ud83d\ude00"
# Entries that Spark would lose or change, and date-times and durations, which the output does not
# write: each fails a run that had succeeded, naming the entry.
NANOSECONDS = pd.Series(pd.to_datetime(["2024-01-01", None])).values
LOST = [
    ({"": 3, "gold": 5}, "lose the entry '' of result.metrics_result.answer_probe"),
    ({"": 3}, "lose the entry 'answer_probe' of result.metrics_result"),
    ({"score": 1, "gold": [{}]}, "lose the entry 'gold' of result.metrics_result.answer_probe"),
    ({"mixed": [1, "a"]}, "write result.metrics_result.answer_probe.mixed[0] as '1' instead of 1"),
    ({"mixed": [True, 1]}, "answer_probe.mixed[0] as 'true' instead of True"),
    ({"mixed": [{"a": 1}, 5]}, "answer_probe.mixed[0] as '{\"a\":1}' instead of {'a': 1}"),
    ({"mixed": [2**53 + 1, 0.5]}, "answer_probe.mixed[0] as 9007199254740992.0 instead of"),
    # Spark writes an infinity as a text, which its reader reads back as text.
    ({"single": math.inf}, "answer_probe.single as the text 'Infinity' instead of the number inf"),
    ({"rates": [0.5, -math.inf]}, "rates[1] as the text '-Infinity' instead of the number -inf"),
    ({"m": [{"r": math.inf}, {"r": 1.0}]}, "m[0].r as the text 'Infinity' instead of the number"),
    ({"r": np.float32("inf")}, "answer_probe.r as the text 'Infinity' instead of the number"),
    ({"r": [np.longdouble("-inf")]}, "answer_probe.r[0] as the text '-Infinity' instead of the"),
    ({1: "a", "1": "b"}, "answer_probe has the keys 1 and '1', both written as '1'"),
    ({True: "a", "true": "b"}, "answer_probe has the keys True and 'true', both written as 'true'"),
    ({np.int64(1): "a", "1": "b"}, "answer_probe has the keys 1 and '1', both written as '1'"),
    ({None: "a", "null": "b"}, "answer_probe has the keys None and 'null', both written as"),
    # Spark's reader of the output's files takes keys that differ in case alone for one, and
    # refuses the file.
    ({"A": 1, "a": 2}, "answer_probe has the keys 'A' and 'a', which differ in case alone"),
    ({"m": [{"Rate": 1, "rate": 2}]}, "answer_probe.m[] has the keys 'Rate' and 'rate', which"),
    ({"x": {"É": 1, "é": 2}}, "answer_probe.x has the keys 'É' and 'é', which differ in case"),
    ({"TRUE": 1, True: 2}, "answer_probe has the keys 'TRUE' and True, which differ in case"),
    # In two mappings of a list, Spark's reader makes one key of them, and one value is lost.
    ({"m": [{"a": 1}, {"A": 2}]}, "lose the entry 'A' of result.metrics_result.answer_probe.m[1]"),
    ({"when": np.datetime64(1, "ns")}, "answer_probe.when holds a date-time or duration of type"),
    ({"when": np.timedelta64(1, "ns")}, "answer_probe.when holds a date-time or duration"),
    ({"when": np.datetime64("NaT", "ns")}, "answer_probe.when holds a date-time or duration"),
    ({"when": np.datetime64(1, "s")}, "answer_probe.when holds a date-time or duration"),
    (
        {"when": NANOSECONDS},
        "answer_probe.when holds a date-time or duration of type numpy.ndarray",
    ),
    ({"when": pd.NaT}, "answer_probe.when holds a date-time or duration"),
    ({"when": [datetime.time(12)]}, "answer_probe.when[] holds a date-time or duration"),
    # Spark's reader drops a list of only empty mappings: the entry is named with the caller's
    # value.
    ({"m": [{"x": {}}]}, "lose the entry 'm' of result.metrics_result.answer_probe, [{'x': {}}]"),
    ({"m": ({"x": {}},)}, "lose the entry 'm' of result.metrics_result.answer_probe, ({'x': {}},)"),
    ({LONE: 1}, f"answer_probe has the key {LONE!r}, whose lone surrogate has no UTF-8 form"),
    ({"a": {PAIR: 1}}, f"answer_probe.a has the key {PAIR!r}, whose lone surrogate"),
    ({"x": f"a{PAIR}"}, f"answer_probe.x holds the text {f'a{PAIR}'!r}, whose lone surrogate"),
    ({"x": np.longdouble("0.1")}, "answer_probe.x holds np.longdouble('0.1'), a number that no"),
    ({"x": [np.longdouble("1e400")]}, "answer_probe.x[] holds np.longdouble('1e+400'), a number"),
]


@pytest.mark.parametrize("answer, reason", LOST)
def test_what_spark_would_lose_or_change_fails_the_run_without_a_partial_output(
    spark, job_arguments, register, monkeypatch, answer, reason
):
    report, written = answer_run(spark, job_arguments, register, monkeypatch, answer)
    assert report["status"] == "FAILED"
    assert report["history"] == ["STARTED", "FAILED", "FINISHED"]
    assert reason in report["exception"]
    # The entry costs no other result of the run.
    assert written["metrics_result"]["explainability"]["shap"]["global_explanation"]


UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"]
DATE_TIMES = {
    **{f"at_{unit}": np.datetime64(1, unit) for unit in UNITS},
    **{f"for_{unit}": np.timedelta64(1, unit) for unit in UNITS},
    **{f"at_nat_{unit}": np.datetime64("NaT", unit) for unit in UNITS},
    **{f"for_nat_{unit}": np.timedelta64("NaT", unit) for unit in UNITS},
    "series_values": NANOSECONDS,
    "durations": pd.Series(pd.to_timedelta([1, None])).values,
    "timestamp": pd.Timestamp("2024-01-01"),
    "timestamp_tz": pd.Timestamp("2024-01-01", tz="Europe/Paris"),
    "timedelta": pd.Timedelta(1),
    "nat": pd.NaT,
    "date": datetime.date(2024, 1, 1),
    "datetime": datetime.datetime(2024, 1, 1),
    "datetime_tz": datetime.datetime(2024, 1, 1, tzinfo=datetime.UTC),
    "time": datetime.time(12),
    "python_timedelta": datetime.timedelta(1),
    "in_objects": np.array([np.datetime64(1, "ns")], dtype=object),
}


def nested(kind, levels):
    """A value of `levels` mappings or lists, one in another, around the number 1."""
    value = 1
    for level in range(levels):
        if kind == "mappings" or (kind == "alternating" and level % 2):
            value = {"a": value}
        else:
            value = [value]
    return value


def test_after_a_failed_storing_what_would_be_lost_is_left_out_and_logged(
    spark, job_arguments, register, monkeypatch, caplog
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    lost = {
        "mixed": [1, "a"],
        "emptied_list": [{"x": {}}],
        "surrogate": LONE,
        "inexact": np.longdouble("0.1"),
        "deep_lists": nested("lists", 400),
    }
    answer = {
        **DATE_TIMES,
        **KEPT,
        **lost,
        "lost": {"": 3, "gold": 5},
        "deep_mappings": {"kept": 1, "deep": nested("mappings", 400)},
        "null_in_row": [{"b": {"c": None}}, {"d": 1}],
        "surrogate_key": {LONE: 1, "kept": 2},
        "case_keys": {"A": 1, "a": 2, "kept": 3},
    }
    report, written = answer_run(
        spark, job_arguments, register, monkeypatch, answer, failed_storing=True
    )
    assert report["status"] == "FAILED" and "database must be a plain name" in report["exception"]
    assert written["metrics_result"] == {
        "answer_probe": {
            **KEPT_WRITTEN,
            "lost": {"gold": 5},
            "deep_mappings": {"kept": 1},
            "null_in_row": [{"b": {"c": None}, "d": None}, {"b": None, "d": 1}],
            "surrogate_key": {"kept": 2},
            "case_keys": {"A": 1, "kept": 3},
        }
    }
    logged = "".join(f"{record.getMessage()}\n" for record in caplog.records)
    for name in [*DATE_TIMES, *lost]:
        assert f"result.metrics_result.answer_probe.{name}\n" in logged
    assert "result.metrics_result.answer_probe.lost.\n" in logged
    assert "null_in_row" not in logged
    assert f"result.metrics_result.answer_probe.surrogate_key.{LONE!r}\n" in logged
    assert "result.metrics_result.answer_probe.case_keys.a\n" in logged
    deepest = "result.metrics_result.answer_probe.deep_mappings.deep" + ".a" * 96
    assert f"{deepest}\n" in logged and f"{deepest}.a\n" not in logged


def test_after_a_failed_storing_every_difference_is_left_out_at_once(
    spark, job_arguments, register, monkeypatch, caplog
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    jobs = {}
    for count in (1, 30):
        answer = {"score": 0.5, **{f"mixed_{i}": [i, "a"] for i in range(count)}}
        answer.update({f"emptied_{i}": [{"a": {}}] for i in range(count)})
        before = jobs_started(spark)
        caplog.clear()
        report, written = answer_run(
            spark, job_arguments, register, monkeypatch, answer, failed_storing=True
        )
        jobs[count] = jobs_started(spark) - before
        assert written["metrics_result"] == {"answer_probe": {"score": 0.5}}
        left_out = [line for line in caplog.messages if "answer_probe" in line]
        assert len(left_out) == 2 * count
    # The entries are left out together: the comparisons do not grow with their number.
    assert jobs[1] == jobs[30]


@pytest.mark.parametrize("kind", ["mappings", "lists", "alternating"])
def test_a_result_nested_deeper_than_spark_reads_is_refused_before_spark(
    spark, job_arguments, register, monkeypatch, kind
):
    # The answer lies at the third level: the result, "metrics_result", the group's mapping.
    deepest = {"deep": nested(kind, 97)}
    report, written = answer_run(spark, job_arguments, register, monkeypatch, deepest)
    assert report["history"] == ["STARTED", "FINISHED"]
    assert written["metrics_result"]["answer_probe"] == deepest
    for levels in (98, 400):
        report, written = answer_run(
            spark, job_arguments, register, monkeypatch, {"deep": nested(kind, levels)}
        )
        assert report["history"] == ["STARTED", "FAILED", "FINISHED"]
        assert "result.metrics_result.answer_probe.deep" in report["exception"]
        assert (
            "lies 101 levels deep, and Spark's JSON reader is given at most 100"
            in (report["exception"])
        )
        assert "answer_probe" not in written["metrics_result"]
    # Nothing of it reached Spark, whose session goes on.
    assert spark.range(3).count() == 3


class PartitionsGroup(Tallion):
    """A group of the user's that reports how the job split the training table."""

    def get_tallion_type(self):
        return "partitions_probe"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request=None, **kwargs):
        return {"partitions": data_frame.rdd.getNumPartitions(), "rows": data_frame.count()}


@pytest.mark.parametrize(
    "own, settings, partitions",
    [
        (12, {"max_num_executors": 1, "executor_cores": 1}, 12),
        ("6", None, 6),
        (None, {"max_num_executors": 4, "executor_cores": "2"}, 8),
        (0, {}, 1),
        (None, None, 1),
        (None, {"max_num_executors": 4}, TypeError),
    ],
)
def test_the_table_is_read_in_the_partitions_the_job_settles(
    spark, job_arguments, register, own, settings, partitions
):
    register(Tallion, PartitionsGroup)
    arguments = job_arguments(explain=False, spark_settings=settings)
    arguments["metric_configuration"] = {"partitions_probe": {}, "prediction": "predicted"}
    arguments["tables"][0].update(num_partitions=own, partition_column=None)
    if partitions is TypeError:
        with pytest.raises(TypeError):
            run(spark, arguments)
        return
    run(spark, arguments)
    result = output_of(job_arguments.folder)["metrics_result"]["partitions_probe"]
    assert result == {"partitions": partitions, "rows": ROWS}


# A user's model over features of every kind that a table holds. The explainer hands it rows whose
# cells mix the table's values with the background's, so it reads each kind loosely.
KINDS_MODULE = """
import numpy as np
import pandas as pd


class Model:
    def __init__(self, path):
        self.path = path

    def scoring_fn(self, frame):
        score = np.zeros(len(frame))
        for name in FEATURES:
            column = frame[name]
            if name in ("plan", "opened", "note"):
                score += 0.3 * (column.astype(str) >= column.astype(str).min())
            elif name == "member":
                score += 0.2 * column.astype(str).isin(["True", "true", "1"])
            else:
                score += pd.to_numeric(column, errors="coerce").fillna(0).to_numpy(float) / 400
        probability = 1 / (1 + np.exp(-(score - 0.4)))
        probabilities = np.column_stack([1 - probability, probability])
        return probabilities.argmax(axis=1), probabilities


FEATURES = {features!r}
"""

KINDS_SCHEMA = (
    "loan_id long, plan string, member boolean, age int, income decimal(10,2), opened date, "
    "a double, big long, note string, predicted long, probability string, region string, "
    "approved string"
)


def kinds_rows(count=8):
    """Loans with features of each kind: text, truth value, whole number, decimal, date, double,
    a whole number beyond a double's exact ones and a text that is missing in every other row."""
    return [
        (
            2**61 + i,
            ["basic", "gold", "silver"][i % 3],
            i % 2 == 0,
            20 + 7 * i,
            Decimal(f"{1000 + 125 * i}.25"),
            datetime.date(2020, 1 + i, 3),
            0.5 * i - 1,
            2**53 + 1 + i,
            None if i % 2 else f"note {i}",
            i % 2,
            json.dumps([0.5, 0.5]),
            ["north", "south"][i % 2],
            "yes" if i % 3 else "no",
        )
        for i in range(count)
    ]


# The favourable labels of a text label and of a truth-value label.
LABELS = {"approved": ["yes"], "member": [True]}
EVERY_KIND = ["plan", "member", "age", "income", "opened", "a"]


# Spark's JSON reader reads the values of a list as one kind: texts, truth values and numbers beside
# one another would all come back as texts, so the sample holds their JSON text, in every run.
@pytest.mark.parametrize(
    "features, label, ansi",
    [
        (features, label, ansi)
        for features in (["plan", "a"], EVERY_KIND)
        for label in LABELS
        for ansi in (False, True)
    ]
    + [
        (features, "approved", False)
        for features in [
            ["member", "a"],
            ["opened", "age"],
            ["age", "income", "a"],
            ["plan", "opened"],
            ["member"],
            # Spark reads a whole number beside a fraction as a double, which 2**53 + 1 is not.
            ["big", "a"],
            ["big", "age"],
            # None stands beside any kind.
            ["note", "a"],
            ["note", "plan"],
        ]
    ],
    indirect=["ansi"],
)
def test_the_shap_sample_of_features_of_every_kind_is_written_and_the_run_finishes(
    spark, derby, database, tmp_path, features, label, ansi
):
    rows = kinds_rows()
    write_table(spark, derby, database, "training", rows, KINDS_SCHEMA)
    table = read_table(spark, derby, database, "training").toPandas()
    background = table[features].iloc[:3]
    files = write_package(
        tmp_path / "package",
        None,
        background,
        features,
        source=KINDS_MODULE.format(features=features),
    )
    configuration = {
        **metric_configuration({"algorithm": "kernel", "result_sample_size": 5, **files}),
        "feature_columns": features,
        "label_column": label,
        "fairness": {
            "metrics_configuration": {"statistical_parity_difference": {"features": [["region"]]}},
            "favourable_label": LABELS[label],
            "protected_attributes": [{"feature": "region", "reference_group": ["north"]}],
        },
    }
    arguments = {
        "metric_configuration": configuration,
        "tables": [
            {"type": "training", "database": database, "table": "training"},
            {"type": "explain", "database": database, "table": "explanations"},
        ],
        "storage": {"type": "jdbc", "connection": derby},
        "data_file_path": str(tmp_path / "package"),
        "output_file_path": str(tmp_path / "out"),
    }
    run(spark, arguments)
    assert status_of(tmp_path) == {
        "status": "FINISHED",
        "history": ["STARTED", "FINISHED"],
        "exception": None,
    }

    favourable = table[label].isin(LABELS[label])
    north = table.region == "north"
    parity = favourable[~north].mean() - favourable[north].mean()
    stored = {
        row.record_id: json.loads(base64.b64decode(bytes(row.explanation)))
        for row in read_table(spark, derby, database, "explanations").collect()
    }
    assert sorted(stored) == sorted(str(row[0]) for row in rows)
    for result in (output_of(tmp_path), readme_read_back(spark, tmp_path)):
        metrics = result["metrics_result"]
        assert metrics["fairness"]["statistical_parity_difference"] == [
            {"region": pytest.approx(parity)}
        ]
        sample = metrics["explainability"]["shap"]["explanations"]
        assert len(sample) == 5
        for row in sample:
            values = row["explanation"]["feature_values"]
            assert isinstance(values, str)
            held = json.loads(values)
            wanted = stored[row["record_id"]]["feature_values"]
            # Of the kind stored, a truth value no number and a number no text; the JSON text
            # keeps a whole number whole, where Spark reads one beside fractions as a double.
            assert [(type(value), value) for value in held] == [
                (type(value), value) for value in wanted
            ]
            assert row["explanation"]["shap_values"] == stored[row["record_id"]]["shap_values"]


# A numeric feature with gaps beside a whole-number one, as a user's table holds them.
GAPS_SCHEMA = "loan_id long, rate double, age int, predicted long, probability string"
GAPS_MODULE = """
import numpy as np
import pandas as pd


class Model:
    def __init__(self, path):
        self.path = path

    def scoring_fn(self, frame):
        rate = pd.to_numeric(frame["rate"], errors="coerce").fillna(0).to_numpy(float)
        age = pd.to_numeric(frame["age"], errors="coerce").fillna(0).to_numpy(float)
        probability = 1 / (1 + np.exp(-(rate / 20 + age / 40 - 3)))
        probabilities = np.column_stack([1 - probability, probability])
        return probabilities.argmax(axis=1), probabilities
"""


def gaps_rows(gaps):
    return [
        (i, None if gaps and i % 3 == 0 else 50.0 + 5 * i, 41 + i, i % 2, json.dumps([0.5, 0.5]))
        for i in range(6)
    ]


def same_values(read, wanted):
    """Equal, element by element, with NaN equal to NaN and each value of its own kind."""
    assert [type(value) for value in read] == [type(value) for value in wanted]
    assert [None if value != value else value for value in read] == [
        None if value != value else value for value in wanted
    ]


# Every run's sample holds the JSON text of each explanation's feature values, whatever the data,
# so that runs write one schema and a gap is read back as the NaN it is, not as a text.
@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "no-ansi"], indirect=True)
def test_the_shap_sample_is_written_in_one_form_that_reads_back_exactly(
    spark, derby, database, tmp_path, ansi
):
    features = ["rate", "age"]
    outputs = []
    for gaps in (True, False):
        table = f"training_{gaps}".lower()
        write_table(spark, derby, database, table, gaps_rows(gaps), GAPS_SCHEMA)
        background = read_table(spark, derby, database, table).toPandas()[features].iloc[1:4]
        package = tmp_path / f"package_{gaps}"
        files = write_package(package, None, background, features, source=GAPS_MODULE)
        configuration = {
            **metric_configuration({"algorithm": "kernel", "result_sample_size": 6, **files}),
            "feature_columns": features,
        }
        explain = f"explanations_{gaps}".lower()
        out = tmp_path / f"run_{gaps}"
        arguments = {
            "metric_configuration": configuration,
            "tables": [
                {"type": "training", "database": database, "table": table},
                {"type": "explain", "database": database, "table": explain},
            ],
            "storage": {"type": "jdbc", "connection": derby},
            "data_file_path": str(package),
            "output_file_path": str(out / "out"),
        }
        run(spark, arguments)
        assert status_of(out)["history"] == ["STARTED", "FINISHED"]
        # The table's own cells, a gap as NaN, are what each explanation holds.
        cells = {
            str(row[0]): [math.nan if row[1] is None else row[1], row[2]] for row in gaps_rows(gaps)
        }
        for result in (output_of(out), readme_read_back(spark, out)):
            sample = result["metrics_result"]["explainability"]["shap"]["explanations"]
            assert len(sample) == 6
            for row in sample:
                values = row["explanation"]["feature_values"]
                assert isinstance(values, str)
                same_values(json.loads(values), cells[row["record_id"]])
        outputs.append(f"{out}/out/output.json")
    # The outputs of both runs read as one, in one schema.
    together = spark.read.json(outputs).collect()
    assert len(together) == 2
    for row in together:
        for explained in row.metrics_result.explainability.shap.explanations:
            assert isinstance(explained.explanation.feature_values, str)


def read_as_written(value):
    """What a value that the output keeps must read back as: its kind and its value, or None for a
    value that no output can hold as it is."""
    if isinstance(value, (bool, np.bool_)):
        return bool, bool(value)
    if isinstance(value, (str, np.str_)):
        return str, str(value)
    if value is None or value is pd.NA:
        return type(None), None
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return type(None), None
    if isinstance(value, np.integer):
        return "number", int(value)
    if isinstance(value, (int, float, np.floating)):
        return "number", value
    return None


def assert_read_as_written(read, value):
    expected = read_as_written(value)
    assert expected is not None, f"{value!r} kept as {read!r}"
    kind, plain = expected
    if kind == "number":
        assert isinstance(read, (int, float, Decimal)) and not isinstance(read, bool), read
        assert read == plain
    else:
        assert isinstance(read, kind) and read == plain, read


def catalogue_answer():
    """Each kind of value of the catalogue alone, beside a number in a list, and each kind of
    sequence, as a user's group might answer them, under keys that name the case; and what each
    entry must read back as."""
    answer, expected = {"score": 0.5}, {}
    for name, value in SCALARS.items():
        answer[f"alone <{name}>"] = expected[f"alone <{name}>"] = value
        answer[f"beside <{name}>"] = expected[f"beside <{name}>"] = [value, 0.5]
    for name, build in SEQUENCES.items():
        answer[f"sequence <{name}>"] = build([1, 2])
        answer[f"sequence with nan <{name}>"] = build([0.5, math.nan])
        expected[f"sequence <{name}>"] = [1, 2]
        expected[f"sequence with nan <{name}>"] = [0.5, None]
    return answer, expected


# Every entry of the catalogue is either read back as it was answered or named by the run's
# failure, and never read back as a text where a number or a truth value was answered.
def test_every_kind_of_value_is_read_back_as_it_was_answered_or_named(
    spark, job_arguments, register, monkeypatch, ansi
):
    answer, expected = catalogue_answer()
    report, _ = answer_run(spark, job_arguments, register, monkeypatch, answer)
    read = readme_read_back(spark, job_arguments.folder)["metrics_result"]["answer_probe"]
    assert read.pop("score") == 0.5
    refused = report["exception"] or ""
    for key, wanted in expected.items():
        named = f"answer_probe.{key}" in refused or f"{key!r} of result" in refused
        if key not in read:
            assert named, key
            continue
        assert not named, key
        if isinstance(wanted, list):
            assert isinstance(read[key], list) and len(read[key]) == len(wanted), key
            for element, value in zip(read[key], wanted, strict=True):
                assert_read_as_written(element, value)
        else:
            assert_read_as_written(read[key], wanted)
    assert report["status"] == ("FAILED" if refused else "FINISHED")
    # The SHAP result of the same run is kept beside the refused entries.
    assert readme_read_back(spark, job_arguments.folder)["metrics_result"]["explainability"]


@pytest.fixture
def case_sensitive(spark, request):
    """Sets the session's `spark.sql.caseSensitive` for a case, its own setting restored after."""
    kept = spark.conf.get("spark.sql.caseSensitive")
    spark.conf.set("spark.sql.caseSensitive", request.param)
    yield request.param == "true"
    spark.conf.set("spark.sql.caseSensitive", kept)


# Keys that differ in case alone, some of them by letters that Java and Python fold apart: Java's
# Unicode knows none of U+A7C0, U+2C2F and U+10570, and U+212A is the Kelvin sign.
CASE_PAIRS = [
    ("Sex", "sex"),
    ("TRUE", True),
    ("\u212a", "k"),
    ("\u0130", "i\u0307"),
    ("\u0391\u03a3", "\u03b1\u03c2"),
    ("\u017f", "s"),
    ("\ua7c0", "\ua7c1"),
    ("\u2c2f", "\u2c5f"),
    ("\U00010570", "\U00010597"),
]


def spark_reads_both(spark, folder, first, second):
    """Whether Spark's reader of the output's files takes a mapping with both keys, in the
    session's setting: the file is read as README reads the output."""
    path = folder / f"probe_{uuid.uuid4().hex}"
    path.mkdir()
    (path / "part.json").write_text(json.dumps({"m": {first: 1, second: 2}}) + "\n")
    try:
        spark.read.json(str(path)).collect()
    except Exception as error:
        assert "COLUMN_ALREADY_EXISTS" in str(error)
        return False
    return True


# The session's setting decides which keys are one; a refused entry fails the run, named, and the
# output keeps every other entry, the other groups' results among them.
@pytest.mark.parametrize("case_sensitive", ["true", "false"], indirect=True)
def test_keys_that_differ_in_case_follow_the_session_and_cost_only_themselves(
    spark, job_arguments, register, monkeypatch, tmp_path, case_sensitive
):
    answer = {
        "kept": 1,
        **{f"pair {i}": {first: 1, second: 2} for i, (first, second) in enumerate(CASE_PAIRS)},
    }
    report, _ = answer_run(spark, job_arguments, register, monkeypatch, answer)
    result = readme_read_back(spark, job_arguments.folder)["metrics_result"]
    assert result["explainability"]["shap"]["global_explanation"]["total_records"] == ROWS
    read = result["answer_probe"]
    assert read["kept"] == 1
    refused = []
    for i, (first, second) in enumerate(CASE_PAIRS):
        text = json.loads(json.dumps({second: 0}))
        second_text = next(iter(text))
        if spark_reads_both(spark, tmp_path, first, second):
            assert read[f"pair {i}"] == {first: 1, second_text: 2}
        else:
            assert not case_sensitive
            assert read[f"pair {i}"] == {first: 1}
            refused.append(f"result.metrics_result.answer_probe.pair {i} has the keys")
    assert report["status"] == ("FAILED" if refused else "FINISHED")
    for entry in refused:
        assert entry in report["exception"]
