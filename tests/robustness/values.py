"""Awkward values for the native boundary: odd dtypes, shapes, strides, NaN and odd Unicode, and
documents of drift constraints built of them."""

from decimal import Decimal
from fractions import Fraction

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

# Numbers of the kinds that Python's and NumPy's own numbers do not cover.
other_numbers = st.sampled_from(
    [
        Decimal("0.1"),
        Decimal("-1E+999999"),
        Decimal("sNaN"),
        Decimal("-Infinity"),
        Fraction(1, 3),
        np.float16("nan"),
        np.float32(0.25),
        np.longdouble("0.1"),
        np.longdouble("inf"),
        np.True_,
        np.timedelta64(1, "s"),
    ]
)
bounds = st.one_of(st.none(), numbers, other_numbers, anything)

constraints = st.fixed_dictionaries(
    {
        "id": st.one_of(st.sampled_from(["a", "b"]), odd_text),
        "kind": st.one_of(st.sampled_from(["numeric_range", "categories"]), anything),
        "column": st.one_of(st.sampled_from(["x", "y"]), odd_text),
    },
    optional={
        "ranges": st.one_of(st.lists(st.lists(bounds, max_size=3), max_size=3), anything),
        "values": st.one_of(st.lists(st.one_of(scalars, other_numbers), max_size=4), anything),
    },
)

documents = st.one_of(
    st.fixed_dictionaries({"constraints": st.lists(constraints, max_size=3)}),
    st.fixed_dictionaries({"constraints": st.lists(constraints, max_size=2)}).map(str),
    st.dictionaries(odd_text, anything, max_size=2),
    st.binary(max_size=6),
    anything,
)
