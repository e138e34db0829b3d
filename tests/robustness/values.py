"""Awkward values for the native boundary: odd dtypes, shapes, strides, NaN and odd Unicode."""

import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

# Bounded and repeatable: the same examples on every run, no example database, no timing.
bounded = settings(
    max_examples=40,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

odd_text = st.one_of(
    st.text(max_size=6),
    st.sampled_from(["", "\x00", "\ud800", "é\u0301", "\U0001f600", "a'b\"c", "\u202e", "%s{0}"]),
)

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, np.nan, np.inf, -np.inf, 1e308, 5e-324]),
    st.integers(-(2**70), 2**70),
)

scalars = st.one_of(st.none(), st.booleans(), numbers, odd_text)

_DTYPES = [np.float64, np.float32, np.int64, np.int8, np.bool_, np.uint64, object]


def _elements(dtype):
    if dtype is object:
        return scalars
    if dtype in (np.float64, np.float32):
        return st.floats(allow_nan=True, allow_infinity=True, width=32)
    return None


@st.composite
def arrays(draw, max_dims=3, max_side=4):
    """Any dtype and rank, empty ones included, often as a strided or transposed view."""
    dtype = draw(st.sampled_from(_DTYPES))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=max_dims, min_side=0, max_side=max_side))
    array = draw(hnp.arrays(dtype, shape, elements=_elements(dtype)))
    view = draw(st.sampled_from(["plain", "transposed", "strided", "reversed"]))
    if array.ndim and view == "transposed":
        array = array.T
    elif array.ndim and view == "strided":
        array = np.repeat(array, 2, axis=0)[::2]
    elif array.ndim and view == "reversed":
        array = array[::-1]
    return array


def rows_of(width, max_rows=4):
    """Arrays that look like rows of `width` numbers, with the odd ones out mixed in."""
    floats = st.floats(allow_nan=True, allow_infinity=True)
    exact = hnp.arrays(
        np.float64, st.tuples(st.integers(0, max_rows), st.just(width)), elements=floats
    )
    return st.one_of(
        exact, exact.map(lambda a: np.asfortranarray(a)), exact.map(lambda a: a[:, ::-1]), arrays()
    )


anything = st.one_of(
    scalars,
    arrays(),
    st.lists(scalars, max_size=4),
    st.dictionaries(odd_text, scalars, max_size=3),
)
