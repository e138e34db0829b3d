"""Awkward constraints and columns fed to the drift check: a result or a Python error.

Each property runs in a child process, so that a crash fails the property instead of the run.
"""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pyarrow as pa
from hypothesis import given
from hypothesis import strategies as st

from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr
from robustness.isolation import in_child, survives
from robustness.values import (
    anything,
    arrays,
    bounded,
    documents,
    numbers,
    odd_text,
    other_numbers,
    scalars,
)

columns = st.one_of(
    arrays(max_dims=1, max_side=5).map(np.atleast_1d),
    st.lists(scalars, max_size=5).map(lambda cells: pd.Series(cells, dtype=object)),
    st.lists(st.one_of(st.integers(-5, 5), st.none()), max_size=5).map(
        lambda cells: pd.array(cells, dtype="Int64")
    ),
    # Categories of text with UTF-8 form only: pandas itself reads freed memory when it builds
    # categories of a text without it.
    st.lists(
        st.one_of(st.text(max_size=4), st.sampled_from(["é", "\x00", "\U0001f600"])), max_size=5
    ).map(lambda cells: pd.Categorical(cells)),
    st.lists(st.booleans(), max_size=5),
    st.lists(st.one_of(scalars, other_numbers), max_size=5).map(
        lambda cells: pd.Series(cells, dtype=object)
    ),
    st.lists(st.one_of(st.decimals(-999, 999, places=2), st.none()), max_size=5).map(
        lambda cells: pd.array(cells, dtype=pd.ArrowDtype(pa.decimal128(5, 2)))
    ),
)


@st.composite
def frames(draw):
    """Columns x and y of one length, whichever lengths were drawn for them."""
    x, y = draw(columns), draw(columns)
    rows = min(len(x), len(y))
    return pd.DataFrame({"x": pd.Series(x[:rows]), "y": pd.Series(y[:rows])})


@in_child
@bounded
@given(
    document=documents,
    frame=st.one_of(frames(), anything),
    features=st.one_of(st.lists(st.sampled_from(["x", "y", "z"]), max_size=2), anything),
    fields=st.lists(st.one_of(odd_text, anything), min_size=2, max_size=2),
)
def test_constraint_check_takes_any_constraints_and_columns(document, frame, features, fields):
    constraint_set = DataConstraintSet()
    survives(constraint_set.from_json, document)
    counter = SimpleNamespace(add=lambda counts: None)
    survives(DataConstraintMgr.check_violations, constraint_set, frame, counter, features, *fields)


@in_child
@bounded
@given(
    frame=frames(),
    ranges=st.lists(
        st.lists(st.one_of(st.none(), numbers, other_numbers), min_size=2, max_size=2), min_size=1
    ),
    values=st.lists(st.one_of(scalars, other_numbers), max_size=4),
)
def test_constraint_check_counts_within_the_rows(frame, ranges, values):
    # Valid constraints over any columns: the counts are a result, never more than the rows.
    document = {
        "constraints": [
            {"id": "r", "kind": "numeric_range", "column": "x", "ranges": ranges},
            {"id": "v", "kind": "categories", "column": "y", "values": values},
        ]
    }
    constraint_set = DataConstraintSet()
    try:
        constraint_set.from_json(document)
    except ValueError:
        return  # a refused bound or value
    counts = []
    try:
        DataConstraintMgr.check_violations(
            constraint_set, frame, SimpleNamespace(add=counts.append)
        )
    except (TypeError, ValueError, OverflowError):
        return
    (answer,) = counts
    assert answer["total_records"] == len(frame)
    assert 0 <= answer["violating_records"] <= len(frame)
    assert all(0 <= count <= len(frame) for count in answer["violations"].values())
    assert answer["violating_records"] >= max(answer["violations"].values())


@in_child
@bounded
@given(frame=frames())
def test_constraint_check_leaves_the_frame_as_it_was(frame):
    before = frame.copy()
    constraint_set = DataConstraintSet()
    constraint_set.from_json(
        {
            "constraints": [
                {"id": "r", "kind": "numeric_range", "column": "x", "ranges": [[0, 1]]},
                {"id": "v", "kind": "categories", "column": "y", "values": ["é", 1]},
            ]
        }
    )
    survives(DataConstraintMgr.check_violations, constraint_set, frame, SimpleNamespace(add=len))
    pd.testing.assert_frame_equal(frame, before)
