"""pandas frames of every column kind reach the fairness metrics and the fair score transformer
whole, beside nullable truth-value and text columns that hold pandas' NA, and the caller's frame
stays as it was."""

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from value_kinds import PANDAS_NUMBER_KINDS, PANDAS_TEXT_KINDS, pandas_column

from corvane.core.stavrock import MetricManager
from fairness.fair_data import one_hot, parity_gaps, unfair_scores
from fairness.test_fairness_metrics import SPD, expected_parity

ROWS = 48


def beside(frame):
    """`frame` beside the columns that once sent the whole frame down Spark's row-by-row road,
    where pandas' NA cannot be typed: none of them is read by a metric."""
    draw = np.random.default_rng(5)
    gaps = draw.random(len(frame)) < 0.3
    flags = pd.array(np.where(gaps, None, draw.random(len(frame)) < 0.5), dtype="boolean")
    notes = pd.array(np.where(gaps, None, "note"), dtype="string")
    return frame.assign(
        pixels=draw.integers(0, 256, len(frame)).astype(np.uint8),
        dummies=pd.array(draw.integers(0, 2, len(frame)), dtype="UInt8"),
        flag=flags,
        note=notes,
    )


def assert_unchanged(frame, before):
    """pandas compares no Arrow views, so their columns are compared as Arrow arrays."""
    assert list(frame.columns) == list(before.columns) and list(frame.dtypes) == list(before.dtypes)
    for position in range(frame.shape[1]):
        now, then = frame.iloc[:, position], before.iloc[:, position]
        if isinstance(now.dtype, pd.ArrowDtype):
            assert pa.array(now.array).equals(pa.array(then.array))
        else:
            pd.testing.assert_series_equal(now, then)


def groups_of(kind, texts):
    """The group cells of each row as plain Python values (None for a gap), and the reference."""
    draw = np.random.default_rng(11)
    if texts:
        values, reference = [["a", "b", "c"][i] for i in draw.integers(0, 3, ROWS)], ["a"]
    elif kind == "boolean":
        values, reference = [bool(i) for i in draw.integers(0, 2, ROWS)], [True]
    else:
        values, reference = [int(i) for i in draw.integers(0, 5, ROWS)], [[0, 1]]
    holds_gaps = kind not in ("int64", "uint8")
    if holds_gaps:
        values = [None if i % 7 == 3 else v for i, v in enumerate(values)]
    return values, reference


def parity_configuration(reference):
    return {
        "configuration": {
            "problem_type": "binary",
            "label_column": "label",
            "fairness": {
                "metrics_configuration": {SPD: {"features": [["group"]]}},
                "favourable_label": [1],
                "protected_attributes": [{"feature": "group", "reference_group": reference}],
            },
        }
    }


def parity(spark, frame, reference):
    config = parity_configuration(reference)
    result = MetricManager().evaluate(spark, config, frame)["metrics_result"]["fairness"]
    return result[SPD][0]["group"]


KINDS = [(False, name, kind) for name, kind in PANDAS_NUMBER_KINDS.items()] + [
    (True, name, kind) for name, kind in PANDAS_TEXT_KINDS.items()
]


@pytest.mark.parametrize(
    "texts, kind", [(texts, kind) for texts, _, kind in KINDS], ids=[n for _, n, _ in KINDS]
)
def test_a_group_column_of_every_kind_gives_the_parity_of_its_values(spark, ansi, texts, kind):
    values, reference = groups_of(kind, texts)
    labels = np.random.default_rng(3).integers(0, 2, ROWS)
    frame = beside(pd.DataFrame({"group": pandas_column(values, kind), "label": labels}))
    before = frame.copy(deep=True)
    complete = pd.DataFrame({"group": pd.Series(values, dtype=object), "label": labels}).dropna()
    expected = expected_parity(complete, "group", reference, complete.label.to_numpy(float))
    assert parity(spark, frame, reference) == pytest.approx(expected, abs=1e-12)
    assert_unchanged(frame, before)


def test_unsigned_whole_numbers_beyond_bigint_keep_their_values(spark, ansi):
    """uint64 reaches Spark as decimal(20,0): 2**64 - 1 is neither refused nor wrapped to -1,
    which would fall in the reference range below."""
    big = 2**64 - 1
    groups = [0, big, big, 0, 2, big]
    labels = [1, 0, 0, 1, 1, 1]
    arrow = pd.arrays.ArrowExtensionArray(pa.array(groups, pa.uint64()))
    for column in (np.array(groups, dtype=np.uint64), arrow):
        frame = beside(pd.DataFrame({"group": column, "label": labels}))
        # Privileged: the two rows of 0, both favoured; the others favour two rows in four.
        assert parity(spark, frame, [[-5, 0]]) == pytest.approx(0.5 - 1.0)


@pytest.mark.parametrize(
    "column, dtype",
    [
        (pd.Series([1 + 2j] * ROWS), "complex128"),
        (pd.Series([1, "a"] * (ROWS // 2)), "object"),
    ],
    ids=["complex", "numbers and texts"],
)
def test_a_column_that_no_spark_type_holds_is_refused_by_name(spark, column, dtype):
    labels = np.random.default_rng(3).integers(0, 2, ROWS)
    frame = pd.DataFrame({"group": ["a", "b"] * (ROWS // 2), "label": labels, "odd col": column})
    before = frame.copy(deep=True)
    with pytest.raises(ValueError, match=rf"^Column 'odd col' \({dtype}\) holds values that no"):
        parity(spark, frame, ["a"])
    assert_unchanged(frame, before)


def test_the_fair_score_transformer_fits_a_frame_of_such_columns(spark, ansi, tmp_path):
    rows = unfair_scores(300, 2, seed=4, shift=0.2)
    frame = beside(rows.assign(group=rows.group.str[1:].astype(np.uint8)))
    before = frame.copy(deep=True)
    config = {
        "configuration": {
            "transformer": {
                "name": "zelksollarin",
                "parameters": {"epsilon": 0.02, "criteria": "MSP"},
                "columns": {"probabilities": "score", "protected": "group"},
            }
        }
    }
    fitted = MetricManager().fit_transformer(spark, config, frame, checkpoint_dir=str(tmp_path))
    roles = {"probabilities": "score", "protected": "group"}
    scores = fitted.predict_proba(spark, frame, roles).toPandas()
    assert sorted(fitted.pellwick.ohe_map["A"].values()) == [0, 1]
    groups = one_hot(scores.group)
    assert np.abs(parity_gaps(scores.score.to_numpy(), groups)).max() > 0.05
    assert np.abs(parity_gaps(scores.score_transformed.to_numpy(), groups)).max() <= 0.02 + 0.002
    assert_unchanged(frame, before)
