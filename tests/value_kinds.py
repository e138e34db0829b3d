"""One catalogue of the kinds of value that callers hand over, for the tests of every boundary.

A boundary (a Python value made a Spark literal, a database cell read into pandas, a result through
Spark's JSON writer, a scoring function's answer made an array) is tested over the whole of it,
not over the kinds that its own tests happen to name. Each table maps a readable case id to a value
or to a builder, so that `pytest.mark.parametrize` can take `items()` as it stands.
"""

import datetime
import decimal
import fractions
import re
import uuid

import numpy as np
import pandas as pd
import pyarrow as pa

# NumPy's scalars of every dtype that holds a number or a truth value, each holding one.
NUMPY_NUMBERS = {
    "bool_": np.bool_(True),
    "int8": np.int8(1),
    "int16": np.int16(1),
    "int32": np.int32(1),
    "int64": np.int64(1),
    "uint8": np.uint8(1),
    "uint16": np.uint16(1),
    "uint32": np.uint32(1),
    "uint64": np.uint64(1),
    "float16": np.float16(1),
    "float32": np.float32(1),
    "float64": np.float64(1),
    "longdouble": np.longdouble(1),
}

# Every other NumPy scalar: no number a comparison or a sum can read as one.
NUMPY_OTHERS = {
    "complex64": np.complex64(1),
    "complex128": np.complex128(1 + 0j),
    "datetime64": np.datetime64("2024-01-02"),
    "timedelta64": np.timedelta64(1, "D"),
    "str_": np.str_("1"),
    "bytes_": np.bytes_(b"1"),
    "void": np.void(b"\x01"),
}

# One in every kind Python has for it, exact kinds included.
ONES = {
    "int": 1,
    "float": 1.0,
    "True": True,
    "Decimal": decimal.Decimal("1"),
    "Decimal scaled": decimal.Decimal("1.000"),
    "Fraction": fractions.Fraction(1),
    **NUMPY_NUMBERS,
}

# Numbers that no 64-bit integer, no double or no Spark decimal (38 digits) holds as they are.
BEYOND_LITERALS = {
    "int 2**64": 2**64,
    "int -(2**70)": -(2**70),
    "int 2**1100": 2**1100,
    "uint64 max": np.uint64(2**64 - 1),
    "Decimal 40 digits": decimal.Decimal("1" * 40),
    "Decimal 1E+400": decimal.Decimal("1E+400"),
    "Decimal 1E-400": decimal.Decimal("1E-400"),
    "Decimal 0.1 to 40 places": decimal.Decimal("0." + "0" * 39 + "1"),
    "Fraction 1/3": fractions.Fraction(1, 3),
    "Fraction 10**400": fractions.Fraction(10**400),
    "longdouble 1e-4000": np.longdouble("1e-4000"),
}

# What no number holds, and the gaps.
NOT_NUMBERS = {
    "None": None,
    "nan": float("nan"),
    "inf": float("inf"),
    "-inf": float("-inf"),
    "float64 nan": np.float64("nan"),
    "float32 inf": np.float32("inf"),
    "Decimal NaN": decimal.Decimal("NaN"),
    "Decimal sNaN": decimal.Decimal("sNaN"),
    "Decimal Infinity": decimal.Decimal("Infinity"),
    "Decimal -Infinity": decimal.Decimal("-Infinity"),
    "pd.NA": pd.NA,
    "pd.NaT": pd.NaT,
}

# Texts, bytes and times.
OTHER_SCALARS = {
    "text": "1",
    "padded text": "1  ",
    "empty text": "",
    "bytes": b"1",
    "date": datetime.date(2024, 1, 2),
    "datetime": datetime.datetime(2024, 1, 2, 3, 4, 5, 6),
    "time": datetime.time(3, 4, 5),
    "timedelta": datetime.timedelta(days=1),
    "Timestamp": pd.Timestamp("2024-01-02 03:04:05.000000007"),
    "complex": 1 + 0j,
}

SCALARS = {**ONES, **NUMPY_OTHERS, **BEYOND_LITERALS, **NOT_NUMBERS, **OTHER_SCALARS}

# The sequences a caller may hand over where a list is asked for, each built from a list.
SEQUENCES = {
    "list": list,
    "tuple": tuple,
    "array": np.array,
    "object array": lambda values: np.array(values, dtype=object),
    "Series": pd.Series,
    "Index": pd.Index,
    "pandas array": pd.array,
    "one-column frame": lambda values: pd.DataFrame({"v": values}),
}

# The forms a table of numbers takes where a caller hands one over (a scoring function's class
# probabilities, one vector a row), each built from a list of row lists.
TABLES = {
    "list of lists": lambda rows: [list(row) for row in rows],
    "tuple of tuples": lambda rows: tuple(tuple(row) for row in rows),
    "array": np.array,
    "list of arrays": lambda rows: [np.array(row) for row in rows],
    "object array": lambda rows: np.array(rows, dtype=object),
    "Decimal lists": lambda rows: [[decimal.Decimal(repr(v)) for v in row] for row in rows],
    "Series of lists": lambda rows: pd.Series([list(row) for row in rows]),
    "Series of arrays": lambda rows: pd.Series([np.array(row) for row in rows]),
    "frame": lambda rows: pd.DataFrame(rows).add_prefix("p"),
    "frame with an index": lambda rows: pd.DataFrame(rows, index=range(7, 7 + len(rows))),
    "Float64 frame": lambda rows: pd.DataFrame(rows).astype("Float64"),
    "arrow double frame": lambda rows: pd.DataFrame(rows).astype("double[pyarrow]"),
    "one-column frame of vectors": lambda rows: pd.DataFrame({"p": [list(row) for row in rows]}),
}

# pandas' kinds of column, each a dtype that `pd.Series(values, dtype=...)` builds or an Arrow type
# that `pandas_column` builds through pyarrow (pandas cannot cast to every one of them).
PANDAS_NUMBER_KINDS = {
    "int64": "int64",
    "uint8": "uint8",
    "float32": "float32",
    "float64": "float64",
    "Int8": "Int8",
    "Int64": "Int64",
    "UInt8": "UInt8",
    "UInt64": "UInt64",
    "Float32": "Float32",
    "Float64": "Float64",
    "boolean": "boolean",
    "category": "category",
    "object": object,
    "arrow int64": pa.int64(),
    "arrow uint8": pa.uint8(),
    "arrow double": pa.float64(),
    "arrow decimal": pa.decimal128(20, 4),
    "arrow dictionary": pa.dictionary(pa.int8(), pa.int64()),
}

PANDAS_TEXT_KINDS = {
    "object": object,
    "string": "string",
    "string[pyarrow]": "string[pyarrow]",
    "category": "category",
    "arrow string": pa.string(),
    "arrow large_string": pa.large_string(),
    "arrow string_view": pa.string_view(),
    "arrow dictionary": pa.dictionary(pa.int32(), pa.string()),
}


def pandas_column(values, kind, index=None):
    """The values (None for a gap) as a pandas column of `kind`, a table's value above."""
    values = list(values)
    if not isinstance(kind, pa.DataType):
        return pd.Series(values, dtype=kind, index=index)
    if pa.types.is_dictionary(kind):
        plain = pa.array(values).cast(kind.value_type)
        return pd.Series(pd.arrays.ArrowExtensionArray(plain.dictionary_encode()), index=index)
    if pa.types.is_decimal(kind):
        values = [None if v is None else decimal.Decimal(str(v)) for v in values]
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values).cast(kind)), index=index)


# Spark's column types as DDL, for `spark.createDataFrame(rows, "c <type>")` or a cast.
SPARK_NUMBER_TYPES = [
    "tinyint",
    "smallint",
    "int",
    "bigint",
    "float",
    "double",
    "decimal(1,0)",
    "decimal(5,2)",
    "decimal(10,0)",
    "decimal(18,6)",
    "decimal(38,0)",
    "decimal(38,18)",
]
SPARK_TEXT_TYPES = ["string", "char(6)", "varchar(6)"]
SPARK_OTHER_TYPES = ["boolean", "date", "timestamp", "timestamp_ntz", "binary"]
SPARK_TYPES = SPARK_NUMBER_TYPES + SPARK_TEXT_TYPES + SPARK_OTHER_TYPES


def spark_column(spark, values, kind, folder, name="c"):
    """A one-column Spark frame of `values` as the DDL type `kind`, and the name of the temporary
    view that it reads, or none. A CHAR or VARCHAR column is read as a table of one reads, through
    a view over a file in `folder`, a new folder of the caller's: Spark pads a CHAR there and
    compares it padded, where a frame that it is handed or a cast keeps no CHAR at all. The tests
    take this through their `spark_column` fixture, which gives the folder and drops the view."""
    if not kind.startswith(("char", "varchar")):
        return spark.createDataFrame([(v,) for v in values], f"{name} {kind}"), None
    return spark_table(spark, [(v,) for v in values], f"{name} {kind}", folder)


def spark_table(spark, rows, schema, folder):
    """The rows as a Spark frame of the DDL `schema`, and the name of the temporary view that it
    reads: a view over a file in `folder`, as `spark_column` reads one column, so that its CHAR and
    VARCHAR columns stay what they are. The tests take this through their `spark_table` fixture,
    which gives the folder and drops the view."""
    plain = re.sub(r"\b(var)?char\(\d+\)", "string", schema)
    spark.createDataFrame(rows, plain).coalesce(1).write.parquet(str(folder / "table"))
    view = f"char_column_{uuid.uuid4().hex}"
    spark.sql(
        f"create temporary view {view} ({schema}) using parquet options (path '{folder / 'table'}')"
    )
    return spark.table(view), view
