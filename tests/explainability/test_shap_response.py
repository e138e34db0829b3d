"""The SHAP response builder and the explanation objects made from a stored response."""

import copy
import datetime
import json
import types

import matplotlib
import numpy as np
import pandas as pd
import pytest
import shap

from corvane.common.utils.constants import ProblemType
from corvane.metrics.explainability.entity.constants import ShapAggregationMethod as Method
from corvane.metrics.explainability.explainers.shap.ombrith import Ombrith

matplotlib.use("Agg")

FEATURES = ["a", "b", "c"]


def config(problem=ProblemType.MULTICLASS, **columns):
    names = {"prediction_column": None, "probability_column": None, "record_id_column": None}
    names.update(columns)
    return types.SimpleNamespace(features=list(FEATURES), problem_type=problem, **names)


def rows(count=3):
    return pd.DataFrame({name: np.arange(count) + 10.0 * i for i, name in enumerate(FEATURES)})


def build(values, base, cfg, data=None, methods=(Method.MEAN_ABS,), class_names=None):
    return Ombrith(
        data_rows=rows(3) if data is None else data,
        shap_values=values,
        base_values=base,
        config=cfg,
        algorithm="kernel",
        aggregation_methods=list(methods),
        class_names=class_names,
    ).get_response()


# Three rows, three features and three classes: an axis taken for another keeps every shape.
BLOCKS = np.arange(27.0).reshape(3, 3, 3) - 13.0  # (class, row, feature)


@pytest.mark.parametrize(
    "answered",
    [
        pytest.param(BLOCKS.transpose(1, 2, 0), id="rows-features-outputs"),
        pytest.param([block for block in BLOCKS], id="list-of-blocks"),
    ],
)
def test_classification_values_are_reported_class_first(answered):
    base = np.array([0.1, 0.2, 0.7])
    response = build(answered, base, config(), methods=list(Method))

    for row, entry in enumerate(response["explanations"]):
        assert entry["shap_values"] == BLOCKS[:, row, :].tolist()
        assert entry["base_values"] == [0.1, 0.2, 0.7]
    expected = {
        "mean_abs": np.abs(BLOCKS).mean(axis=1),
        "max_abs": np.abs(BLOCKS).max(axis=1),
        "mean_sq": (BLOCKS**2).mean(axis=1),
    }
    for method, values in expected.items():
        assert np.allclose(response["global_explanation"][method], values, rtol=1e-15)


@pytest.mark.parametrize(
    "classes, count",
    [(2, 4), (2, 3), (4, 3), (3, 2)],
    ids=["binary", "as-many-rows-as-features", "more-classes-than-rows", "fewer-rows"],
)
def test_a_classes_first_array_reads_like_its_list_of_blocks(classes, count):
    blocks = np.arange(classes * count * 3.0).reshape(classes, count, 3) - 7.0
    base = np.linspace(0.1, 0.9, classes)
    from_array = build(blocks, base, config(), rows(count), list(Method))
    assert from_array == build(list(blocks), base, config(), rows(count), list(Method))
    for row, entry in enumerate(from_array["explanations"]):
        assert entry["shap_values"] == blocks[:, row, :].tolist()
    assert np.allclose(from_array["global_explanation"]["max_abs"], np.abs(blocks).max(axis=1))


@pytest.mark.parametrize("problem", [ProblemType.BINARY, ProblemType.MULTICLASS, None])
def test_classification_values_without_a_class_axis_are_refused(problem):
    # Whether the first class is -v or 1 - v depends on the model, which the builder never sees.
    margins = np.array([[0.5, -1.0, 2.0], [1.5, 0.0, -0.25]])
    with pytest.raises(ValueError, match=r"shape \(2, 3\) have rows and features only"):
        build(margins, np.array([-0.3]), config(problem), rows(2))


def test_regression_aggregates_and_entries():
    values = np.array([[-3.0, 1.0], [2.0, 0.0]])
    cfg = types.SimpleNamespace(
        features=["a", "b"],
        problem_type=ProblemType.REGRESSION,
        prediction_column=None,
        probability_column=None,
        record_id_column=None,
    )
    data = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    methods = [Method.MEAN_SQ, Method.MEAN_ABS, Method.MAX_ABS, Method.MEAN_SQ]
    response = build(values, np.array([4.5]), cfg, data, methods)

    assert list(response) == ["explanations", "global_explanation"]
    assert [entry["shap_values"] for entry in response["explanations"]] == values.tolist()
    assert [entry["base_values"] for entry in response["explanations"]] == [4.5, 4.5]
    assert response["global_explanation"] == {
        "feature_names": ["a", "b"],
        "class_names": None,
        "total_records": 2,
        "mean_sq": [6.5, 0.5],
        "mean_abs": [2.5, 0.5],
        "max_abs": [3.0, 1.0],
    }


def test_a_nan_value_carries_into_every_aggregate():
    values = np.array([[[np.nan, 1.0, 0.0], [2.0, -3.0, 0.0]]])
    response = build(values.transpose(1, 2, 0), [0.0], config(), rows(2), list(Method))
    for method in ("mean_abs", "max_abs", "mean_sq"):
        assert np.isnan(response["global_explanation"][method][0][0])


@pytest.mark.parametrize(
    "columns, present",
    [
        ({}, []),
        ({"prediction_column": "", "probability_column": "missing"}, []),
        (
            {"prediction_column": "pred", "probability_column": "prob"},
            ["prediction", "probability"],
        ),
        ({"probability_column": "prob", "record_id_column": "id"}, ["probability"]),
    ],
)
def test_entries_carry_the_configured_columns_that_the_rows_have(columns, present):
    data = rows(2).assign(pred=[1, 0], prob=[[0.2, 0.8], [0.9, 0.1]], id=["r1", "r2"])
    response = build(np.zeros((2, 3, 2)), [0.5, 0.5], config(**columns), data)

    keys = ["explanation_type", "algorithm", "feature_names", "feature_values", "base_values"]
    for entry in response["explanations"]:
        assert list(entry) == keys + present + ["shap_values"]
        assert entry["explanation_type"] == "shap" and entry["algorithm"] == "kernel"
    if "prediction" in present:
        assert [entry["prediction"] for entry in response["explanations"]] == [1, 0]
    has_ids = columns.get("record_id_column") == "id"
    assert ("record_ids" in response) == has_ids
    if has_ids:
        assert response["record_ids"] == ["r1", "r2"]
    assert list(response["global_explanation"]) == [
        "feature_names",
        "class_names",
        "total_records",
        "mean_abs",
    ]


def test_cells_are_the_rows_own_values_in_plain_form():
    vectors = pytest.importorskip("pyspark.ml.linalg")
    big = 2**53 + 1
    data = pd.DataFrame(
        {
            "a": np.array([big, big + 2], dtype=np.int64),
            "b": pd.Series([np.float32(0.5), np.int16(3)], dtype=object),
            "c": pd.to_datetime(["2024-01-02 03:04:05", None]),
            "id": np.array([big + 4, big + 6], dtype=np.int64),
            "pred": pd.array([1, None], dtype="Int64"),
            "prob": [np.array([0.25, 0.75]), vectors.SparseVector(2, {1: 1.0})],
        }
    )
    cfg = config(
        ProblemType.BINARY,
        prediction_column="pred",
        probability_column="prob",
        record_id_column="id",
    )
    response = build(np.zeros((2, 3, 2)), np.array([0.5, 0.5]), cfg, data)

    first, second = response["explanations"]
    assert first["feature_values"] == [big, 0.5, "2024-01-02T03:04:05"]
    assert second["feature_values"] == [big + 2, 3, None]
    assert type(first["feature_values"][1]) is float and type(second["feature_values"][1]) is int
    assert response["record_ids"] == [big + 4, big + 6]
    assert [first["prediction"], second["prediction"]] == [1, None]
    assert [first["probability"], second["probability"]] == [[0.25, 0.75], [0.0, 1.0]]
    assert json.loads(json.dumps(response)) == response


DATED_CELLS = [
    *[
        (np.datetime64(1, unit), pd.Timestamp(np.datetime64(1, unit)).isoformat())
        for unit in ("s", "ms", "us", "ns")
    ],
    (np.datetime64(1, "D"), "1970-01-02T00:00:00"),
    (np.datetime64(1, "W"), "1970-01-08T00:00:00"),
    (np.datetime64("NaT", "ns"), None),
    (np.datetime64("NaT", "D"), None),
    (pd.Timestamp("2024-01-02 03:04:05.000000006"), "2024-01-02T03:04:05.000000006"),
    (pd.NaT, None),
    (datetime.date(2024, 1, 2), "2024-01-02"),
    (np.timedelta64(1, "ns"), "P0DT0H0M0.000000001S"),
    (np.timedelta64(90, "s"), "P0DT0H1M30S"),
    (np.timedelta64("NaT", "s"), None),
    (datetime.timedelta(seconds=90), "P0DT0H1M30S"),
    (
        np.array([np.datetime64(1, "ns"), np.datetime64("NaT", "ns")]),
        [
            "1970-01-01T00:00:00.000000001",
            None,
        ],
    ),
]


def test_date_times_and_durations_of_every_unit_read_as_text():
    # Whatever holds a date-time, and whatever its unit, its cell is its ISO text and NaT is none;
    # NumPy's own conversion would answer whole numbers for some units.
    cells = [cell for cell, _ in DATED_CELLS]
    data = pd.DataFrame({"a": pd.Series(cells, dtype=object), "b": 0.0, "c": 0.0})
    response = build(
        np.zeros((len(cells), 3, 2)), np.array([0.5, 0.5]), config(ProblemType.BINARY), data
    )
    read = [entry["feature_values"][0] for entry in response["explanations"]]
    assert read == [text for _, text in DATED_CELLS]
    assert json.loads(json.dumps(response)) == response


def test_an_empty_batch_has_no_entries_and_no_importances():
    response = build(np.zeros((0, 3, 2)), [0.5, 0.5], config(record_id_column="a"), rows(0))
    assert response == {
        "explanations": [],
        "global_explanation": {
            "feature_names": FEATURES,
            "class_names": None,
            "total_records": 0,
            "mean_abs": [],
        },
    }


@pytest.mark.parametrize(
    "values, error",
    [(np.zeros(3), ValueError), (np.zeros((2, 3, 2)), IndexError)],
    ids=["one-axis", "fewer-rows-than-data"],
)
def test_values_that_do_not_fit_the_rows_are_refused(values, error):
    with pytest.raises(error):
        build(values, [0.5, 0.5], config(), rows(3))


def test_the_builder_changes_nothing_it_is_given():
    data = rows(3)
    values = BLOCKS.transpose(1, 2, 0).copy()
    kept = (data.copy(), values.copy())
    builder = Ombrith(data, values, [1.0, 2.0, 3.0], config(), "tree", [Method.MEAN_ABS], ["x"])
    assert builder.get_response() == builder.get_response()
    assert builder.data_rows is data
    pd.testing.assert_frame_equal(data, kept[0])
    assert np.array_equal(values, kept[1])


# Stored responses back as explanation objects.


def stored_classification():
    return build(
        BLOCKS.transpose(1, 2, 0),
        [0.1, 0.2, 0.7],
        config(),
        methods=list(Method),
        class_names=["x"],
    )


def test_a_stored_classification_gives_one_local_object_a_class():
    stored = stored_classification()
    kept = copy.deepcopy(stored)
    result = Ombrith.get_ombrith(stored)

    assert list(result) == ["local", "global"] and stored == kept
    local = result["local"]
    assert len(local) == 3
    for position, explanation in enumerate(local):
        assert np.array_equal(explanation.values, BLOCKS[position])
        assert np.array_equal(explanation.base_values, [[0.1, 0.2, 0.7][position]] * 3)
        assert np.array_equal(explanation.data, rows(3).to_numpy())
        assert explanation.feature_names == FEATURES
    global_ = result["global"]
    assert list(global_) == ["mean_abs", "max_abs", "mean_sq", "class_names"]
    assert global_["class_names"] == ["x"]
    assert np.allclose(np.squeeze(global_["mean_abs"].values), np.abs(BLOCKS).mean(axis=1))


def test_a_stored_regression_gives_one_local_object():
    values = np.array([[1.0, -2.0, 0.5], [0.0, 3.0, -1.0]])
    stored = build(values, 7.0, config(ProblemType.REGRESSION), rows(2))
    stored["global_explanation"]["max_abs"] = []
    result = Ombrith.get_ombrith(metrics_result=stored)

    [explanation] = result["local"]
    assert np.array_equal(explanation.values, values)
    assert np.array_equal(explanation.base_values, [7.0, 7.0])
    assert list(result["global"]) == ["mean_abs", "class_names"]
    assert result["global"]["class_names"] is None
    assert np.allclose(np.ravel(result["global"]["mean_abs"].values), [0.5, 2.5, 0.75])


def test_the_library_plots_take_the_objects(monkeypatch):
    monkeypatch.setattr(matplotlib.pyplot, "show", lambda *args, **kwargs: None)
    result = Ombrith.get_ombrith(json.loads(json.dumps(stored_classification())))
    explanation = result["local"][1]
    shap.plots.beeswarm(explanation, show=False)
    shap.plots.waterfall(explanation[0], show=False)
    shap.plots.bar(explanation, show=False)
    matplotlib.pyplot.close("all")


def test_no_stored_explanations_give_no_local_objects():
    stored = stored_classification()
    stored["explanations"] = []
    assert Ombrith.get_ombrith(stored)["local"] == []
    with pytest.raises(AttributeError):
        Ombrith.get_ombrith({"explanations": None})
