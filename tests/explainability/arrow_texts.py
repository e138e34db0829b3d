"""Columns of texts in every kind that pandas and Arrow hold them, for tests that compare the
answers of those kinds."""

import pandas as pd
import pyarrow as pa

TEXT_KINDS = [
    "string",
    "string[pyarrow]",
    pa.string(),
    pa.large_string(),
    pa.string_view(),
    pa.dictionary(pa.int8(), pa.string()),
    pa.dictionary(pa.int16(), pa.large_string()),
    pa.dictionary(pa.int32(), pa.string_view()),
]


def as_kind(values, kind, index=None):
    """The values (texts or bytes, None for a gap) as a column of `kind`. pyarrow builds the Arrow
    ones: pandas cannot cast to all of them."""
    values = list(values)
    if not isinstance(kind, pa.DataType):
        return pd.Series(values, dtype=kind, index=index)
    plain = pa.binary() if any(isinstance(value, bytes) for value in values) else pa.string()
    arrow = pd.arrays.ArrowExtensionArray(pa.array(values, plain).cast(kind))
    return pd.Series(arrow, index=index)
