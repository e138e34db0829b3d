"""The SHAP response builder and the explanation objects made from a stored response."""

import copy
import datetime
import decimal
import json
import re
import types

import matplotlib
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import shap

from corvane.common.utils.constants import ProblemType
from corvane.metrics.explainability.entity import drammock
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


UNITS = ["Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"]
ATTOSECONDS = {"W": 7 * 86400 * 10**18, "D": 86400 * 10**18, "h": 3600 * 10**18, "m": 60 * 10**18}
ATTOSECONDS.update(
    {unit: 10 ** (18 - 3 * i) for i, unit in enumerate(["s", "ms", "us", "ns", "ps", "fs", "as"])}
)
# Counts of each unit: small ones either side of the epoch and the limits of 64 bits (the least is
# NaT).
COUNTS = [0, 1, -1, 59, 10**6 + 7, -(10**9) - 3, 2**62 + 5, 2**63 - 1, -(2**63) + 1]
DATE_TIME = re.compile(r"(-?\d+)-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?")
DURATION = re.compile(r"P(-?\d+)DT(\d+)H(\d+)M(\d+)(?:\.(\d+))?S")


def days_since_epoch(year, month, day):
    # The Gregorian calendar repeats every 400 years of 146 097 days: any year is read as one of
    # Python's, 2000 to 2399.
    shifted = datetime.date(2000 + year % 400, month, day)
    return (shifted - datetime.date(1970, 1, 1)).days + (year // 400 - 5) * 146097


def attoseconds(fraction):
    return int((fraction or "").ljust(18, "0"))


def read_date_time(text, unit):
    """The count of `unit` since the epoch that an ISO date-time says."""
    year, month, day, hour, minute, second, fraction = DATE_TIME.fullmatch(text).groups()
    year, month, day = int(year), int(month), int(day)
    if unit in ("Y", "M"):
        assert (day, hour, minute, second, fraction) == (1, "00", "00", "00", None)
        months = (year - 1970) * 12 + month - 1
        return months if unit == "M" else months // 12 if month == 1 else None
    seconds = ((days_since_epoch(year, month, day) * 24 + int(hour)) * 60 + int(minute)) * 60
    total = (seconds + int(second)) * 10**18 + attoseconds(fraction)
    return total // ATTOSECONDS[unit] if total % ATTOSECONDS[unit] == 0 else None


def read_duration(text, unit):
    """The count of `unit` that an ISO duration says."""
    calendar = re.fullmatch(r"P(-?\d+)([YM])", text)
    if calendar:
        return int(calendar[1]) if calendar[2] == unit else None
    days, hours, minutes, seconds, fraction = DURATION.fullmatch(text).groups()
    assert int(hours) < 24 and int(minutes) < 60 and int(seconds) < 60
    total = ((int(days) * 24 + int(hours)) * 60 + int(minutes)) * 60 + int(seconds)
    total = total * 10**18 + attoseconds(fraction)
    return total // ATTOSECONDS[unit] if total % ATTOSECONDS[unit] == 0 else None


def pandas_text(value):
    """pandas' own ISO text of a NumPy date-time or duration, where pandas holds it exactly."""
    unit, step = np.datetime_data(value.dtype)
    if step != 1 or unit in ("ps", "fs", "as") or (unit in ("Y", "M") and value.dtype.kind == "m"):
        return None
    kind = pd.Timestamp if value.dtype.kind == "M" else pd.Timedelta
    try:
        return kind(value).isoformat()
    except (OverflowError, ValueError):
        return None


def feature_cells(cells, index=None):
    """The cells as the one feature "a" of a batch, as the response writes them."""
    data = pd.DataFrame({"a": pd.Series(cells, dtype=object, index=index), "b": 0.0, "c": 0.0})
    cfg = config(ProblemType.BINARY)
    response = build(np.zeros((len(cells), 3, 2)), np.array([0.5, 0.5]), cfg, data)
    written = json.dumps(response)  # NaN is written, as it stands, and is no equal of itself
    assert json.dumps(json.loads(written)) == written
    return [entry["feature_values"][0] for entry in response["explanations"]]


@pytest.mark.parametrize("kind", [np.datetime64, np.timedelta64], ids=["date-time", "duration"])
@pytest.mark.parametrize(
    "unit", UNITS + ["10s", "25ms", "3W", "7ps", "2147483647W", "2147483647as"]
)
def test_a_date_time_or_duration_of_any_unit_is_text_that_says_its_value(kind, unit):
    values = [kind(count, unit) for count in COUNTS]
    read = read_date_time if kind is np.datetime64 else read_duration
    base, step = np.datetime_data(values[0].dtype)
    cells = values + [kind("NaT", unit), np.array(values[:3] + [kind("NaT", unit)])]
    texts = feature_cells(cells)

    assert texts[len(values)] is None and texts[-1] == texts[:3] + [None]
    for count, value, text in zip(COUNTS, values, texts[: len(values)], strict=True):
        assert read(text, base) == count * step, (value, text)
        assert pandas_text(value) in (None, text)
        if kind is np.datetime64 and abs(int(DATE_TIME.match(text)[1])) < 10**4:
            assert np.datetime64(text, base) == value, text


@pytest.mark.parametrize("kind", [np.datetime64, np.timedelta64], ids=["date-time", "duration"])
def test_the_units_that_pandas_holds_keep_its_text(kind):
    values = [kind(count, unit) for unit in UNITS for count in COUNTS[:6]]
    expected = [pandas_text(value) for value in values]
    texts = feature_cells(values)
    held = [
        (text, pandas) for text, pandas in zip(texts, expected, strict=True) if pandas is not None
    ]
    assert len(held) > 40 and all(text == pandas for text, pandas in held)


PYTHON_TIMES = [
    datetime.datetime.max,
    datetime.datetime.min,
    datetime.date.max,
    datetime.date.min,
    datetime.time(23, 59, 59, 999999),
    datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
    pd.Timestamp.max,
    pd.Timestamp.min,
    pd.Timestamp(np.datetime64("12024-03-01T00:00:07", "s")),
    pd.Timestamp("2024-01-02 03:04:05.000000006", tz="UTC"),
]
PYTHON_DURATIONS = [
    datetime.timedelta.max,
    datetime.timedelta.min,
    datetime.timedelta(days=-1, microseconds=5),
    datetime.timedelta(0),
    pd.Timedelta.max,
    pd.Timedelta.min,
    pd.Timedelta(-1, "ns"),
]


def test_python_and_pandas_date_times_and_durations_keep_their_value():
    texts = feature_cells(PYTHON_TIMES + PYTHON_DURATIONS + [pd.NaT, None, pd.NA])
    times, durations = texts[: len(PYTHON_TIMES)], texts[len(PYTHON_TIMES) : -3]

    assert times == [value.isoformat() for value in PYTHON_TIMES]
    for value, text in zip(PYTHON_DURATIONS, durations, strict=True):
        nanoseconds = (
            value.value
            if isinstance(value, pd.Timedelta)
            else value // datetime.timedelta(microseconds=1) * 1000
        )
        assert read_duration(text, "ns") == nanoseconds, (value, text)
    assert texts[-3:] == [None, None, None]


NUMBERS = [
    (np.longdouble(0.25), 0.25),
    (np.longdouble(2.0**60), 2.0**60),
    (np.longdouble(-np.inf), -np.inf),
    (np.float16(65504), 65504.0),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.bool_(True), True),
    (np.uint64(2**64 - 1), 2**64 - 1),
    (np.int64(-(2**63)), -(2**63)),
    (np.array(np.longdouble(0.5)), 0.5),
    (np.array([np.longdouble(1.5), np.float16(2)]), [1.5, 2.0]),
    ({np.str_("k"): np.longdouble(3), "l": (np.bool_(False),)}, {"k": 3.0, "l": [False]}),
]


def test_numbers_of_every_width_are_the_numbers_they_hold():
    read = feature_cells([cell for cell, _ in NUMBERS])
    assert read == [value for _, value in NUMBERS]
    assert [type(value) for value in read] == [type(value) for _, value in NUMBERS]
    assert np.isnan(feature_cells([np.longdouble("nan")])[0])


@pytest.mark.parametrize(
    "cell, says",
    [
        (np.longdouble(1) / 3, "long double that no double holds"),
        (np.array([1.0, np.longdouble(2) ** 60 + 1]), "long double that no double holds"),
        (np.clongdouble(1 + 2j), "clongdouble"),
        (np.complex64(1), "complex"),
        (1 + 0j, "complex"),
        (np.timedelta64(5), "no unit of time"),
        (b"bytes", "bytes"),
        ({1, 2}, "set"),
        ({(1, 2): 3}, "no key that JSON writes"),
    ],
    ids=[
        "inexact-longdouble",
        "inexact-longdouble-array",
        "clongdouble",
        "complex64",
        "complex",
        "generic-duration",
        "bytes",
        "set",
        "tuple-key",
    ],
)
def test_a_cell_that_no_json_value_holds_is_named(cell, says):
    index = ["r1", "r2", "r3"]
    with pytest.raises(ValueError, match=rf"the column 'a' in the row r3 .*{says}"):
        feature_cells([0.5, "x", cell], index)


@pytest.mark.parametrize(
    "column, expected",
    [
        (np.array([0.25, -1.5], dtype=np.longdouble), [0.25, -1.5]),
        (np.array([0.25, 65504], dtype=np.float16), [0.25, 65504.0]),
        (np.array([True, False]), [True, False]),
        (pd.array([True, None], dtype="boolean"), [True, None]),
        (np.array([1, 2], dtype="datetime64[s]"), ["1970-01-01T00:00:01", "1970-01-01T00:00:02"]),
        (pd.to_timedelta([1, None], unit="ns"), ["P0DT0H0M0.000000001S", None]),
    ],
    ids=["longdouble", "float16", "bool", "boolean", "datetime64[s]", "timedelta64[ns]"],
)
def test_a_column_of_any_kind_is_written_as_its_cells(column, expected):
    data = pd.DataFrame({"a": column, "b": 0.0, "c": 0.0})
    response = build(np.zeros((2, 3, 2)), [0.5, 0.5], config(), data)
    read = [entry["feature_values"][0] for entry in response["explanations"]]
    assert read == expected and [type(value) for value in read] == [
        type(value) for value in expected
    ]
    assert json.loads(json.dumps(response)) == response


@pytest.mark.parametrize(
    "column, row",
    [(np.array([0.5, np.longdouble(1) / 3], dtype=np.longdouble), 8), (np.array([0, 1j]), 7)],
    ids=["longdouble", "complex"],
)
def test_a_column_whose_cell_no_json_value_holds_is_named(column, row):
    data = pd.DataFrame({"a": 0.0, "b": column, "c": 0.0}, index=[7, 8])
    with pytest.raises(ValueError, match=f"the column 'b' in the row {row} "):
        build(np.zeros((2, 3, 2)), [0.5, 0.5], config(), data)


def column_cells(column, index=None):
    """The cells of `column` as the feature "a" of a batch, as the response writes them."""
    data = pd.DataFrame({"a": column, "b": 0.0, "c": 0.0})
    if index is not None:
        data.index = index
    response = build(np.zeros((len(data), 3, 2)), [0.5, 0.5], config(ProblemType.BINARY), data)
    written = json.dumps(response)
    assert json.dumps(json.loads(written)) == written
    return [entry["feature_values"][0] for entry in response["explanations"]]


def arrow_column(values, arrow_type):
    return pd.Series(pa.array(values, type=arrow_type), dtype=pd.ArrowDtype(arrow_type))


DECIMALS = [
    "0.1",
    "-2.5",
    "123456789012345678901234567890.123",
    "1.7976931348623157E+308",
    "1E-320",  # a subnormal double is no zero
    "-0",
    "0E-500",
    "Infinity",
    "-Infinity",
    "NaN",
]


@pytest.mark.parametrize("held", ["object", "arrow"])
def test_a_decimal_is_the_double_nearest_it(held):
    values = [decimal.Decimal(text) for text in DECIMALS]
    column = pd.Series(values, dtype=object)
    if held == "arrow":
        # Arrow's decimals hold only finite values of at most 76 digits.
        values = [
            value.quantize(decimal.Decimal("1E-6"), context=decimal.Context(prec=76))
            for value in values
            if value.is_finite() and abs(value) < 10**70
        ]
        column = arrow_column(values, pa.decimal256(76, 6))
        values = column.tolist()  # Arrow keeps no sign of a zero
    read = column_cells(column)
    # Python's float of a decimal is the nearest double, correctly rounded.
    assert [repr(cell) for cell in read] == [repr(float(value)) for value in values]
    assert all(type(cell) is float for cell in read)


@pytest.mark.parametrize(
    "cell, says",
    [
        (decimal.Decimal("1E+400"), r"Decimal\('1E\+400'\) lies beyond the doubles: .* inf"),
        (decimal.Decimal("-1.8E+308"), r"lies beyond the doubles: the double nearest it is -inf"),
        (decimal.Decimal("-1E-400"), r"Decimal\('-1E-400'\) lies beyond .* nearest it is -0.0"),
        (decimal.Decimal("2E-324"), r"lies beyond the doubles: the double nearest it is 0.0"),
        ([decimal.Decimal("0.5"), decimal.Decimal("1E-400")], "lies beyond the doubles"),
        (decimal.Decimal("sNaN"), "signaling NaN"),
    ],
    ids=["above", "below", "tiny-negative", "under-half-the-least", "in-a-list", "signaling"],
)
def test_a_decimal_that_no_double_comes_near_is_named(cell, says):
    with pytest.raises(ValueError, match=rf"the column 'a' in the row r3 .*{says}"):
        column_cells(
            pd.Series([0.5, decimal.Decimal("1E+308"), cell], dtype=object), ["r1", "r2", "r3"]
        )


# Half the least double, exactly: 752 digits, nearest to 0.0; and a whole number of 400 digits.
HALF_LEAST = decimal.Context(prec=800).divide(decimal.Decimal(2.0**-1074), 2)


@pytest.mark.parametrize(
    "cell, shown",
    [
        (HALF_LEAST, r"Decimal\('2\.4703282292062327…E-324'\), a decimal of 752 digits,"),
        (
            HALF_LEAST.copy_negate(),
            r"Decimal\('-2\.4703282292062327…E-324'\), a decimal of 752 digits,",
        ),
        (
            decimal.Decimal("7" * 400),
            r"Decimal\('7\.7777777777777777…E\+399'\), a decimal of 400 digits,",
        ),
    ],
    ids=["half-the-least", "negative", "400-digits"],
)
def test_a_long_decimal_is_named_by_its_leading_digits(cell, shown):
    with pytest.raises(ValueError) as refused:
        column_cells(pd.Series([cell], dtype=object), ["r1"])
    message = str(refused.value)
    assert re.search(rf"the column 'a' in the row r1 .*{shown} lies beyond", message)
    assert len(message) < 250


# Arrow's counts of each unit: either side of the epoch, beyond the years of Python and pandas, and
# the limits of 64 bits (the least is NumPy's NaT, so Arrow's least but one).
ARROW_COUNTS = [0, 1, -1, 1500, 10**12 + 7, 2**40, 2**62, -(2**62), 2**63 - 1, -(2**63) + 1]
ARROW_UNITS = ["s", "ms", "us", "ns"]


def numpy_texts(counts, unit, kind=np.datetime64):
    """What the response writes for NumPy's cells of these counts."""
    return feature_cells([kind(count, unit) for count in counts])


def arrow_cases():
    for unit in ARROW_UNITS:
        yield pa.timestamp(unit), ARROW_COUNTS, numpy_texts(ARROW_COUNTS, unit)
        yield pa.duration(unit), ARROW_COUNTS, numpy_texts(ARROW_COUNTS, unit, np.timedelta64)
        # A date-time in a zone is written as pandas' own column of it writes it: the zone's time
        # and offset.
        for zone, counts in [
            ("UTC", [0, 1, -1, 1500, 2**40, 2**62 // 10**9]),
            ("+05:30", [0, -1, 10**12 + 7, 2**40 // 1000]),
            ("Europe/Paris", [0, 1500, 1_720_000_000 * 10 ** (3 * ARROW_UNITS.index(unit))]),
        ]:
            zoned = pd.Series(np.array(counts, dtype=f"datetime64[{unit}]"))
            zoned = zoned.dt.tz_localize("UTC").dt.tz_convert(zone)
            yield pa.timestamp(unit, tz=zone), counts, column_cells(zoned)
    days = [0, 1, -1, 2**31 - 1, -(2**31), 719_162 * -1]
    # A date is the date of NumPy's text of the day; a time of day the time of its instant.
    yield pa.date32(), days, [text[: text.index("T")] for text in numpy_texts(days, "D")]
    yield (
        pa.date64(),
        [day * 86_400_000 for day in days],
        [text[: text.index("T")] for text in numpy_texts(days, "D")],
    )
    for arrow_type in [pa.time32("s"), pa.time32("ms"), pa.time64("us"), pa.time64("ns")]:
        day = 86_400 * 10 ** (3 * ARROW_UNITS.index(arrow_type.unit))
        counts = [0, 1, 1500, day - 1]
        texts = numpy_texts(counts, arrow_type.unit)
        yield arrow_type, counts, [text[text.index("T") + 1 :] for text in texts]


@pytest.mark.parametrize(
    "arrow_type, counts, expected",
    [pytest.param(*case, id=str(case[0])) for case in arrow_cases()],
)
def test_an_arrow_time_is_written_as_numpys_cell_of_the_same_value(arrow_type, counts, expected):
    read = column_cells(arrow_column([*counts, None], arrow_type))
    assert read == [*expected, None]


def plain_texts(counts, arrow_type):
    """What the response writes for a plain Arrow column of these counts, a None for a gap."""
    return column_cells(arrow_column(counts, arrow_type))


def dictionary_of(counts, arrow_type):
    return pa.array(counts, type=arrow_type).dictionary_encode()


# Arrow's times inside dictionaries, lists, structs and maps, each with the counts of the plain
# column that writes the same texts: a time of day with nanoseconds, an instant and a date beyond
# Python's years.
NESTED_TIMES = {
    "dictionary<time64[ns]>": (
        lambda: dictionary_of([1500, None, 1500], pa.time64("ns")),
        lambda: plain_texts([1500, None, 1500], pa.time64("ns")),
    ),
    "dictionary<timestamp[us]>": (
        lambda: dictionary_of([2**62, -(2**62)], pa.timestamp("us")),
        lambda: plain_texts([2**62, -(2**62)], pa.timestamp("us")),
    ),
    "dictionary<date32>": (
        lambda: dictionary_of([2**31 - 1, -(2**31)], pa.date32()),
        lambda: plain_texts([2**31 - 1, -(2**31)], pa.date32()),
    ),
    "dictionary<timestamp[ns, tz]>": (
        lambda: dictionary_of([1500, 0], pa.timestamp("ns", tz="Europe/Paris")),
        lambda: plain_texts([1500, 0], pa.timestamp("ns", tz="Europe/Paris")),
    ),
    "list<time64[ns]>": (
        lambda: pa.array([[1500, None], None, []], type=pa.list_(pa.time64("ns"))),
        lambda: [plain_texts([1500, None], pa.time64("ns")), None, []],
    ),
    "large_list<date32>": (
        lambda: pa.array([[2**31 - 1]], type=pa.large_list(pa.date32())),
        lambda: [plain_texts([2**31 - 1], pa.date32())],
    ),
    "fixed_size_list<duration[ns]>": (
        lambda: pa.array([[1500, -1]], type=pa.list_(pa.duration("ns"), 2)),
        lambda: [plain_texts([1500, -1], pa.duration("ns"))],
    ),
    "list<dictionary<time64[ns]>>": (
        lambda: pa.ListArray.from_arrays(
            pa.array([0, 2], pa.int32()), dictionary_of([1500, 1500], pa.time64("ns"))
        ),
        lambda: [plain_texts([1500, 1500], pa.time64("ns"))],
    ),
    "struct<timestamp[us], int64>": (
        lambda: pa.array(
            [{"t": 2**62, "n": 5}, None],
            type=pa.struct([("t", pa.timestamp("us")), ("n", pa.int64())]),
        ),
        lambda: [{"t": plain_texts([2**62], pa.timestamp("us"))[0], "n": 5}, None],
    ),
    "map<string, list<time64[ns]>>": (
        lambda: pa.array([[("k", [1500])]], type=pa.map_(pa.string(), pa.list_(pa.time64("ns")))),
        lambda: [[["k", plain_texts([1500], pa.time64("ns"))]]],
    ),
}


@pytest.mark.parametrize("nested, plain", NESTED_TIMES.values(), ids=NESTED_TIMES)
def test_arrow_times_inside_other_kinds_are_written_as_plain_columns_write_them(nested, plain):
    array = nested()
    column = pd.Series(pd.arrays.ArrowExtensionArray(array))
    assert column_cells(column) == plain()
    # The column itself is left as it was.
    assert pa.array(column).equals(array)


def test_arrow_times_within_pythons_years_keep_the_text_they_had():
    # Python's values of these cells, as pandas hands them out, wrote the same text.
    times = [
        (pa.timestamp("ms"), [1, 10**12]),
        (pa.timestamp("us", tz="UTC"), [1, -(10**15)]),
        (pa.timestamp("s", tz="America/New_York"), [0, 1_720_000_000]),
        (pa.duration("us"), [1, -(10**12)]),
        (pa.date32(), [1, 2_932_896]),
        (pa.time32("ms"), [1, 86_399_999]),
        (pa.time64("us"), [1500]),
    ]
    for arrow_type, counts in times:
        cells = pa.array(counts, type=arrow_type).to_pylist()
        if pa.types.is_duration(arrow_type):
            cells = [pd.Timedelta(cell) for cell in cells]
        python = [cell.isoformat() for cell in cells]
        assert column_cells(arrow_column(counts, arrow_type)) == python, arrow_type


@pytest.mark.parametrize(
    "values, arrow_type, says",
    [
        ([2**40], pa.timestamp("s", tz="Europe/Paris"), "in the zone Europe/Paris lies outside"),
        ([-(2**62)], pa.timestamp("us", tz="America/New_York"), "lies outside the years 1 to 9999"),
        ([86_400], pa.time32("s"), "a time of 86400 s after midnight is no time of day"),
        ([-1], pa.time64("ns"), "a time of -1 ns after midnight is no time of day"),
        ([86_400_001], pa.date64(), "a date64 of 86400001 ms is no date"),
        ([[0, 86_400]], pa.list_(pa.time32("s")), "a time of 86400 s after midnight is no"),
        ([{"t": 1}], pa.struct([("t", pa.date64())]), "a date64 of 1 ms is no date"),
        ([[2**62]], pa.list_view(pa.timestamp("us")), "out of range"),
    ],
    ids=[
        "zone-beyond",
        "zone-before",
        "time32-day",
        "time64-negative",
        "date64-part",
        "list",
        "struct",
        "list-view",
    ],
)
def test_an_arrow_cell_without_such_a_value_is_named(values, arrow_type, says):
    column = arrow_column([None, *values], arrow_type)
    with pytest.raises(ValueError, match=rf"the column 'a' in the row r2 .*{says}"):
        column_cells(column, ["r1", "r2"])


def test_the_other_explainers_dumps_write_cells_as_the_shap_response_does():
    # LIME, contrastive and the other explainers' entities are dumped by one converter with the
    # SHAP cells: a date-time was a bare count there, and a long double recursed without end.
    cells = [
        *(np.datetime64(-3, unit) for unit in UNITS),
        *(np.timedelta64(7, unit) for unit in UNITS[2:]),
        np.array([np.datetime64(1, "ps"), np.datetime64("NaT", "ps")]),
        datetime.timedelta.max,
        *PYTHON_TIMES[:4],
        np.longdouble(0.25),
        np.array([np.longdouble(-1.5)]),
        np.float16(0.5),
    ]
    dumped = [
        drammock.ExplanationFeatureSchema().dump(drammock.ExplanationFeature(feature_value=cell))
        for cell in cells
    ]
    assert [entry["feature_value"] for entry in dumped] == feature_cells(cells)
    json.dumps(dumped)
    with pytest.raises(ValueError, match="long double that no double holds"):
        drammock.ExplanationFeatureSchema().dump(
            drammock.ExplanationFeature(feature_value=np.longdouble(1) / 3)
        )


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
