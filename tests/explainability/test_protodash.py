"""Prototype explanations: the encoding routines, the explainer and its metric."""

import copy
import decimal
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from explainability.arrow_texts import TEXT_KINDS, as_kind

from corvane.core.stavrock import MetricManager
from corvane.metrics.explainability.explainers.protodash import hemlar, tolvish

FEATURES = ["a", "b", "c"]


def training_frame(n=120, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.normal(size=n),
            "c": rng.choice(["x", "y", "z"], n),
        }
    )
    frame["label"] = np.where(frame.a + 0.3 * frame.b > 0, "pos", "neg")
    return frame


def run_configuration(**protodash):
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "label_column": "label",
            "prediction": "pred",
            "explainability": {"metrics_configuration": {"protodash": protodash}},
        }
    }


def explain(data, training, spark=None, **protodash):
    result = MetricManager().evaluate(
        spark, run_configuration(**protodash), data, training_data=training
    )
    return result["metrics_result"]["explainability"]["protodash"]


def as_frame(form):
    return pd.DataFrame(form["values"], columns=form["fields"])


# --- encoding routines ---------------------------------------------------------------------


def test_encoding_round_trip_and_unknown_values():
    frame = pd.DataFrame({"c": ["y", "x", "z", "x"], "n": [1.0, 2.0, 3.0, 4.0]})
    encoded, encoders = tolvish.get_encoded_df(["c"], frame.copy())
    assert encoded["c"].tolist() == [1, 0, 2, 0]
    decoded = tolvish.get_decoded_df(encoded.astype("double"), encoders, ["c", "absent"])
    assert decoded["c"].tolist() == frame["c"].tolist()
    with pytest.raises(ValueError):
        tolvish.get_tranformed_df(pd.DataFrame({"c": ["w"]}), encoders, ["c"])
    with pytest.raises(TypeError, match="cat_cols"):
        tolvish.get_tranformed_df(frame, encoders, ("c",))
    assert tolvish.get_encoded_df(None, frame)[0] is frame


@pytest.mark.parametrize(
    "values, categorical, expected",
    [
        (["y", "x", "y", None], True, "y"),
        (["y", "x", None], True, "x"),  # a tie takes the smaller value
        ([1.0, 3.0, None], False, 2.0),
        ([None, None, None], True, None),
        # Whole numbers of any kind are filled as doubles, with their mean and not a truncation.
        (pd.array([1, 2, 4, None], dtype="Int64"), False, 7 / 3),
        (pd.array([1, 2, 4, None], dtype="int64[pyarrow]"), False, 7 / 3),
        (pd.array([True, False, False, None], dtype="boolean"), False, 1 / 3),
        # An object column stays one, numbers and all, and pandas has nothing to warn of.
        (pd.array([1, 2, 2, None], dtype=object), True, 2),
        (pd.array([1.5, None, "t", "t"], dtype=object), True, "t"),
    ],
)
def test_replace_nans_fills_in_place_with_mode_or_mean(values, categorical, expected):
    frame = pd.DataFrame({"v": values, "other": [np.nan] * len(values)})
    kind = frame["v"].dtype
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        answer = tolvish.replace_nans(frame, ["v"], ["v"] if categorical else [])
    assert answer is frame
    filled = frame["v"].iloc[-1]
    assert (pd.isna(filled) and expected is None) or filled == expected
    stays = kind == np.dtype(object) or expected is None
    assert frame["v"].dtype == (kind if stays else np.dtype(float))
    assert frame["other"].isna().all()


def test_output_form():
    frame = pd.DataFrame({"p": [1.0], "q": ["t"]})
    assert tolvish.transform_protdash_output(frame, "dataframe") is frame
    for response_type in (None, "array", tolvish.ProtodashResponseType.DATAFRAME):
        form = tolvish.transform_protdash_output(frame, response_type)
        assert form["fields"] == ["p", "q"] and form["values"].tolist() == [[1.0, "t"]]


# --- the explainer, through the metrics ------------------------------------------------------


def test_row_wise_prototypes_are_training_rows_of_the_predicted_class():
    training = training_frame()
    data = training.iloc[[3, 10]].rename(columns={"label": "pred"}).reset_index(drop=True)
    data.loc[1, "a"] += 0.05  # the second row is not itself a training row
    before = training.copy()
    entries = explain(data, training)
    assert len(entries) == 2
    rows = {tuple(row) for row in training[FEATURES + ["label"]].itertuples(index=False)}
    for position, entry in enumerate(entries):
        prototypes = as_frame(entry["prototypes"])
        assert prototypes["Weights"].sum() == pytest.approx(1.0)
        assert (prototypes["label"] == data.pred[position]).all()
        assert all(
            tuple(row) in rows for row in prototypes[FEATURES + ["label"]].itertuples(index=False)
        )
        # How close each prototype lies to the row, feature by feature, with codes for text.
        codes = {"x": 0.0, "y": 1.0, "z": 2.0}
        z = prototypes[FEATURES].assign(c=prototypes.c.map(codes)).astype(float).to_numpy()
        x = np.array([data.a[position], data.b[position], codes[data.c[position]]])
        expected = np.around(np.exp(-np.abs(x - z) / (z.std(axis=0) + 1e-10)), 2)
        np.testing.assert_array_equal(entry["feature_weights"]["values"], expected)
        assert entry["feature_weights"]["fields"] == FEATURES
    first = as_frame(entries[0]["prototypes"]).iloc[0]
    assert first[FEATURES].tolist() == training.loc[3, FEATURES].tolist()
    pd.testing.assert_frame_equal(training, before)


def test_class_wise_prototypes_cover_both_clusters_of_a_class():
    rng = np.random.default_rng(1)
    left = rng.normal(-10, 0.5, size=(40, 2))
    right = rng.normal(10, 0.5, size=(40, 2))
    training = pd.DataFrame(np.vstack([left, right]), columns=["a", "b"])
    training["c"] = "x"
    training["label"] = "pos"
    data = training.iloc[[0, 1, 40, 41]].rename(columns={"label": "pred"})
    data = pd.concat([data, data.assign(pred="unknown")])
    entries = explain(data, training, explain_row_wise=False)
    assert len(entries) == 1  # a predicted class that no training row carries gets no entry
    a = as_frame(entries[0]["prototypes"])["a"]
    assert (a < 0).any() and (a > 0).any()


def test_a_row_that_fails_gets_its_error_entry_and_the_others_go_on(capsys):
    training = training_frame()
    data = training.iloc[[0, 1, 2]].rename(columns={"label": "pred"}).reset_index(drop=True)
    data.loc[1, "c"] = "never seen"
    entries = explain(data, training)
    assert "prototypes" in entries[0] and "prototypes" in entries[2]
    assert entries[1]["error_msg"].startswith("Unable to get prototype for index:1.Reason:")
    assert "Traceback" in capsys.readouterr().err


def same_entries(got, expected):
    assert len(got) == len(expected) > 0
    for entry, wanted in zip(got, expected, strict=True):
        assert entry.keys() == wanted.keys()
        if "error_msg" in wanted:
            # a lone row whose gap nothing fills; the missing value's marker may differ
            assert wanted["error_msg"].startswith("Unable to get prototype for index:2.")
            assert entry["error_msg"].split("Reason:")[0] == wanted["error_msg"].split("Reason:")[0]
            continue
        for key in wanted:
            pd.testing.assert_frame_equal(as_frame(entry[key]), as_frame(wanted[key]))


@pytest.mark.parametrize("kind", ["object", "category", *TEXT_KINDS], ids=str)
@pytest.mark.parametrize("drop_na", [True, False])
@pytest.mark.parametrize("row_wise", [True, False])
def test_text_of_any_dtype_counts_as_categorical(kind, drop_na, row_wise):
    """Every kind of text column answers as the same texts in an object column do."""
    training = training_frame()
    training.loc[[7, 9], "c"] = None
    data = training.iloc[[5, 6, 7]].rename(columns={"label": "pred"})
    settings = {"explain_row_wise": row_wise, "drop_na": drop_na}
    expected = explain(data, training, **settings)

    def converted(frame):
        names = {"c", "label", "pred"} & set(frame)
        plain = {
            name: frame[name].astype(object).where(frame[name].notna(), None) for name in names
        }
        return frame.assign(
            **{name: as_kind(texts, kind, frame.index) for name, texts in plain.items()}
        )

    same_entries(explain(converted(data), converted(training), **settings), expected)


def test_missing_values_are_filled_in_a_copy_of_the_training_data():
    training = training_frame()
    training.loc[[4, 8], "a"] = np.nan
    training.loc[[5], "c"] = np.nan
    before = training.copy()
    entry = explain(training.iloc[[0]].rename(columns={"label": "pred"}), training, drop_na=False)[
        0
    ]
    assert "prototypes" in entry
    pd.testing.assert_frame_equal(training, before)


def test_a_training_row_with_a_missing_text_value_is_never_a_prototype():
    training = training_frame()
    training.loc[7, "c"] = np.nan
    data = training.iloc[[7]].rename(columns={"label": "pred"}).copy()
    data["c"] = "x"
    prototypes = as_frame(explain(data, training, prototype_count=8)[0]["prototypes"])
    assert training.loc[7, "a"] not in set(prototypes["a"])
    assert prototypes["c"].notna().all()


@pytest.mark.parametrize("drop_na, value", [(True, np.inf), (False, -np.inf)])
def test_a_training_row_with_an_infinite_value_is_never_a_prototype(drop_na, value):
    training = training_frame()
    same_class = training.index[training.label == training.label[7]]
    training.loc[same_class[:3], "a"] = value
    data = training.loc[same_class[3:5]].rename(columns={"label": "pred"}).reset_index(drop=True)
    data.loc[0, "a"] += 0.05  # not itself a training row, so that several prototypes share it
    prototypes = as_frame(
        explain(data, training, drop_na=drop_na, prototype_count=8)[0]["prototypes"]
    )
    assert len(prototypes) > 1 and np.isfinite(prototypes["a"].astype(float)).all()


def explained_with(value, dtype, **protodash):
    """The explanations of four rows of one class, the second holding `value` in column b."""
    training = training_frame()
    same_class = training.index[training.label == training.label[7]]
    data = training.loc[same_class[3:7]].rename(columns={"label": "pred"}).reset_index(drop=True)
    data["b"] = data["b"].astype(dtype)
    data.loc[1, "b"] = value
    before = data.copy()
    entries = explain(data, training, **protodash)
    pd.testing.assert_frame_equal(data, before)
    return entries


@pytest.mark.parametrize(
    "dtype, value",
    [
        (dtype, value)
        for dtype in ["float64", "float32", "object", "Float64"]
        for value in [np.inf, -np.inf, np.float32("-inf"), None, pd.NA]
    ]
    + [("object", decimal.Decimal("-Infinity"))],
    ids=repr,
)
def test_an_explained_infinity_or_missing_value_is_treated_as_nan(dtype, value):
    infinite = value is not None and value is not pd.NA
    for drop_na in (True, False):
        for row_wise in (True, False):
            settings = {"drop_na": drop_na, "explain_row_wise": row_wise}
            got = explained_with(value, dtype, **settings)
            expected = explained_with(np.nan, dtype, **settings)
            assert len(got) == len(expected) == (4 if row_wise else 1)
            for left, right in zip(got, expected, strict=True):
                if "error_msg" in right:
                    # Only a row of its own with nothing to fill its gap with fails, and says so.
                    assert row_wise and not drop_na
                    assert left["error_msg"] == right["error_msg"].replace(
                        "NaN", "infinity" if infinite else "NaN"
                    )
                    continue
                for key in ("prototypes", "feature_weights"):
                    np.testing.assert_array_equal(left[key]["values"], right[key]["values"])


def test_a_class_of_rows_holding_infinity_only_says_so():
    training = training_frame()
    data = training.iloc[:3].rename(columns={"label": "pred"})
    data["b"] = np.inf
    messages = [e["error_msg"] for e in explain(data, training, explain_row_wise=False)]
    assert messages and all("after dropping NaN and infinity is empty" in m for m in messages)
    data["b"] = np.nan
    messages = [e["error_msg"] for e in explain(data, training, explain_row_wise=False)]
    assert all(m.endswith("please retry by updating NaNs with valid values") for m in messages)


# Every kind of column of numbers, and whether it can hold a gap.
NUMBER_KINDS = [
    *[(kind, True) for kind in ["Int8", "Int64", "UInt8", "UInt64", "Float32", "Float64"]],
    *[(f"{kind}[pyarrow]", True) for kind in ["int8", "int64", "uint32", "float", "double"]],
    (pd.ArrowDtype(pa.decimal128(12, 3)), True),
    ("boolean", True),
    ("bool[pyarrow]", True),
    (pd.SparseDtype("float64"), True),
    *[(kind, True) for kind in [np.float16, np.float32, np.longdouble]],
    *[(kind, False) for kind in [np.int8, np.int64, np.uint8, np.uint64, bool]],
]


def numbers_of_kind(column, kind, gaps):
    """`column` (doubles, NaN for a gap) in `kind`, and the doubles that kind holds."""
    values = column if gaps else column.fillna(1.0)
    if pd.api.types.is_bool_dtype(kind) or kind is bool:
        values = pd.Series(np.where(values.isna(), np.nan, values > 2), index=values.index)
    if isinstance(kind, pd.ArrowDtype) and pa.types.is_decimal(kind.pyarrow_dtype):
        as_kind = pd.Series(
            [None if pd.isna(v) else decimal.Decimal(int(v)) for v in values], dtype=kind
        )
    else:
        as_kind = pd.Series(pd.array(values.astype(object).where(values.notna(), None), dtype=kind))
    as_kind.index = column.index
    return as_kind, as_kind.to_numpy(dtype="float64", na_value=np.nan)


def whole_numbers(kind, gaps, place):
    """Training rows and four rows of one class to explain, with whole numbers in `kind` in place
    of column b ("feature") or of the labels and predictions ("label"), and the same frames in
    float64 with NaN. The gaps give the explained class a mean of 10/3 and the training data its
    own."""
    training = training_frame()
    same_class = training.index[training.label == "pos"]
    data = training.loc[same_class[3:7]].rename(columns={"label": "pred"}).reset_index(drop=True)
    training["b"] = np.random.default_rng(2).integers(0, 7, len(training)).astype(float)
    training.loc[[same_class[0], same_class[9]], "b"] = np.nan
    data["b"] = [2.0, np.nan, 3.0, 5.0]
    if place == "label":
        training["label"] = (training.label == "pos").astype(float)
        training.loc[same_class[1], "label"] = np.nan
        data["pred"] = [1.0, 1.0, np.nan, 1.0]
        data["b"] = data["b"].fillna(4.0)
        training["b"] = training["b"].fillna(4.0)
        training["label"] *= 3  # a class held by every kind: True for truth values, 3 otherwise
        data["pred"] *= 3
    frames = []
    for frame, name in ((training, "b" if place == "feature" else "label"), (data, None)):
        name = name or ("b" if place == "feature" else "pred")
        given, doubles = frame.copy(), frame.copy()
        given[name], doubles[name] = numbers_of_kind(frame[name], kind, gaps)
        frames.append((given, doubles))
    (training, training_doubles), (data, data_doubles) = frames
    return data, training, data_doubles, training_doubles


@pytest.mark.parametrize("place", ["feature", "label"])
@pytest.mark.parametrize("kind, gaps", NUMBER_KINDS, ids=str)
def test_numbers_of_every_kind_answer_as_the_same_doubles(kind, gaps, place):
    data, training, data_doubles, training_doubles = whole_numbers(kind, gaps, place)
    before = (data.copy(), training.copy())
    for drop_na in (False, True):
        for row_wise in (True, False):
            settings = {"drop_na": drop_na, "explain_row_wise": row_wise, "prototype_count": 3}
            expected = explain(data_doubles, training_doubles, **settings)
            got = explain(data, training, **settings)
            assert isinstance(got, list) and len(got) == len(expected) > 0
            for left, right in zip(got, expected, strict=True):
                assert left.keys() == right.keys()
                if "error_msg" in right:
                    assert left == right
                    continue
                for key in ("prototypes", "feature_weights"):
                    assert left[key]["fields"] == right[key]["fields"]
                    np.testing.assert_array_equal(left[key]["values"], right[key]["values"])
    pd.testing.assert_frame_equal(data, before[0])
    pd.testing.assert_frame_equal(training, before[1])


DATE_KINDS = [
    "datetime64[ns]",
    "datetime64[s]",
    "datetime64[ns, UTC]",
    "timedelta64[ns]",
    "timedelta64[ms]",
    pd.ArrowDtype(pa.timestamp("us")),
    pd.ArrowDtype(pa.date32()),
    pd.ArrowDtype(pa.duration("s")),
    "complex128",  # no double holds it
]


def dates_of_kind(column, kind):
    if kind == "complex128":
        return column.astype(kind)
    if "timedelta" in str(kind) or "duration" in str(kind):
        values = pd.to_timedelta(column, unit="D")
    else:
        values = pd.Timestamp("2020-01-01") + pd.to_timedelta(column, unit="D")
        if "UTC" in str(kind):
            return values.dt.tz_localize("UTC")
        if "date32" in str(kind):
            values = values.astype("datetime64[ms]")
    return values.astype(kind)


@pytest.mark.parametrize("kind", DATE_KINDS, ids=str)
def test_date_times_durations_and_complex_numbers_are_refused_by_name(kind):
    """A row of its own with a NaT gap answers as the same row among others: both are refused
    naming the column, as the training data is, whose encoded rows must be doubles."""
    training = training_frame()
    plain = training.iloc[:4].rename(columns={"label": "pred"}).reset_index(drop=True)
    data = plain.assign(b=dates_of_kind(pd.Series([1.0, np.nan, 3.0, 4.0]), kind))
    dated = training.assign(b=dates_of_kind(pd.Series(np.arange(len(training)), dtype=float), kind))
    for drop_na in (False, True):
        for row_wise in (True, False):
            settings = {"drop_na": drop_na, "explain_row_wise": row_wise}
            for rows, reference, what in ((data, training, "data"), (data, dated, "training data")):
                answer = explain(rows, reference, **settings)
                assert answer == {
                    "error_msg": f"Unable to run protodash explainer.Reason:The {what}'s column "
                    f"'b' holds {rows.b.dtype if what == 'data' else dated.b.dtype}: prototypes "
                    "compare numbers and text, so give it as numbers or as text"
                }
            # A column of dates that is no feature is not read.
            entries = explain(plain.assign(t=data.b), training.assign(t=dated.b), **settings)
            assert all("prototypes" in entry for entry in entries)


@pytest.mark.parametrize(
    "column",
    [
        ["x", None, "y", "x"],
        ["x", np.nan, "y", "x"],
        [1, None, 2, 1],  # numbers that pandas' fill would guess a type for
        ["x", pd.NA, "y", "x"],
        [1.5, np.nan, 2, 1.5],
        [decimal.Decimal(1), None, decimal.Decimal(2), decimal.Decimal(1)],
    ],
    ids=repr,
)
def test_object_columns_are_filled_without_a_warning(column):
    training = training_frame()
    data = training.iloc[:4].rename(columns={"label": "pred"}).reset_index(drop=True)
    data["pred"] = data["pred"].iloc[0]
    training["c"] = pd.Series(column * 30, dtype=object)
    data["c"] = pd.Series(column, dtype=object)
    for row_wise in (True, False):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            entries = explain(data, training, drop_na=False, explain_row_wise=row_wise)
        assert isinstance(entries, list) and entries
        # The class's gap takes the most frequent value, the one of its first row.
        if not row_wise:
            assert "prototypes" in entries[0]


@pytest.mark.parametrize(
    "weights, count, expected",
    [
        ([0.004, 0.3], 2, [1.0, 0.0]),
        ([1e-7, 2e-7], 2, [2 / 3, 1 / 3]),  # all round to zero: the unrounded ones are normalised
        # More decimals than a weight has digits leave it as it is, as Python's round does.
        ([0.004, 0.3], 400, [0.3 / 0.304, 0.004 / 0.304]),
        ([0.004, 0.3], 2**63, [0.3 / 0.304, 0.004 / 0.304]),
    ],
)
def test_weights_are_rounded_then_normalised(monkeypatch, weights, count, expected):
    monkeypatch.setattr(
        hemlar, "HeuristicSetSelection", lambda x, y, m: (np.array(weights), np.array([0, 1]), None)
    )
    training = training_frame()
    entry = explain(
        training.iloc[[0]].rename(columns={"label": "pred"}), training, prototype_count=count
    )[0]
    np.testing.assert_allclose(as_frame(entry["prototypes"])["Weights"].astype(float), expected)


@pytest.mark.parametrize(
    "count, message",
    [
        (-1, "prototype_count must be at least 0, not -1"),
        (np.int64(-3), "prototype_count must be at least 0, not -3"),
        (2.5, "prototype_count must be a whole number, not 2.5"),
        ("3", "prototype_count must be a whole number, not '3'"),
    ],
)
def test_a_bad_prototype_count_is_named_in_every_entry(count, message):
    training = training_frame()
    data = training.iloc[[0, 1]].rename(columns={"label": "pred"})
    entries = explain(data, training, prototype_count=count)
    assert [entry["error_msg"].split("Reason:")[1] for entry in entries] == [message] * 2


def test_the_dataframe_response_type_answers_frames():
    training = training_frame()
    entry = explain(
        training.iloc[[0]].rename(columns={"label": "pred"}), training, response_type="dataframe"
    )[0]
    assert isinstance(entry["prototypes"], pd.DataFrame)
    assert list(entry["feature_weights"].columns) == FEATURES


@pytest.mark.parametrize(
    "change, training, reason",
    [
        (None, None, "Training data cannot be empty"),
        ({"problem_type": "regression"}, training_frame(), "only for structured classification"),
        (
            {"label_column": None, "prediction": None},
            training_frame(),
            "Missing inputs .Details :['label_column', 'prediction_column']",
        ),
        (
            {"feature_columns": ["a", "b", "a"]},
            training_frame(),
            "The feature columns name the column 'a' twice",
        ),
    ],
)
def test_a_failed_set_up_is_answered_as_an_error_message(change, training, reason, capsys):
    configuration = run_configuration()
    configuration["configuration"].update(change or {})
    before = copy.deepcopy(configuration)
    result = MetricManager().evaluate(None, configuration, training_frame(), training_data=training)
    message = result["metrics_result"]["explainability"]["protodash"]["error_msg"]
    assert message.startswith("Unable to run protodash explainer.Reason:") and reason in message
    assert configuration == before
    assert reason in capsys.readouterr().err  # the traceback goes to the error stream


def test_spark_frames_are_explained_like_pandas_frames(spark):
    training = training_frame()
    data = training.iloc[[0, 1]].rename(columns={"label": "pred"})
    expected = explain(data, training)
    got = explain(spark.createDataFrame(data), spark.createDataFrame(training), spark=spark)
    for left, right in zip(expected, got, strict=True):
        np.testing.assert_array_equal(left["prototypes"]["values"], right["prototypes"]["values"])
    # A monitoring window without rows is explained by no entry, in either mode.
    for empty in (data.iloc[:0], spark.createDataFrame(data).limit(0)):
        for row_wise in (True, False):
            assert explain(empty, training, spark=spark, explain_row_wise=row_wise) == []
