"""The drift group, the metric of data drift and the constraint check, against counts made here."""

import contextlib
import decimal
import json
import numbers
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import value_kinds
from drift.plans import PLAN_CATEGORIES, PLAN_CELLS, drift_violations, spark_violations
from value_kinds import PANDAS_NUMBER_KINDS, PANDAS_TEXT_KINDS, SPARK_TEXT_TYPES

from corvane.core.stavrock import MetricManager
from corvane.metrics.drift.impl.constraints.entity import DataConstraintSet
from corvane.metrics.drift.impl.constraints.manager import DataConstraintMgr
from corvane.metrics.drift.impl.pondrel import DataDriftEvaluator
from corvane.metrics.drift.impl.vellowin import DriftEvaluator

CONFIGURATION = {"configuration": {"drift": {"metrics_configuration": {"data_drift": {}}}}}

CONSTRAINTS = {
    "constraints": [
        {"id": "age", "kind": "numeric_range", "column": "age", "ranges": [[18, 65], [70, 90]]},
        {"id": "income", "kind": "numeric_range", "column": "income", "ranges": [[0.5, None]]},
        {"id": "debt", "kind": "numeric_range", "column": "debt", "ranges": [[None, 3.5]]},
        {"id": "mixed", "kind": "numeric_range", "column": "mixed", "ranges": [[0, 10]]},
        {"id": "plan", "kind": "categories", "column": "plan", "values": ["basic", "gold"]},
        {"id": "tier", "kind": "categories", "column": "tier", "values": [1, 3]},
        {"id": "codes", "kind": "categories", "column": "mixed", "values": [1, "n/a", "é"]},
    ]
}


def transactions(rows=400):
    draw = np.random.default_rng(11)
    income = draw.normal(1.0, 1.0, rows)
    income[draw.random(rows) < 0.1] = np.nan
    income[:2] = [np.inf, -np.inf]
    mixed = pd.Series(draw.integers(-5, 15, rows), dtype=object)
    mixed[draw.random(rows) < 0.1] = "n/a"
    mixed[draw.random(rows) < 0.1] = None
    mixed[:6] = [True, 2.5, np.int64(12), pd.NA, "é", "\ud800"]
    debt = pd.array(draw.integers(0, 6, rows), dtype="Int64")
    debt[draw.random(rows) < 0.1] = pd.NA
    plan = draw.choice(["basic", "gold", "platinum"], rows).astype(object)
    plan[draw.random(rows) < 0.1] = None
    return pd.DataFrame(
        {
            "age": draw.integers(10, 100, rows).astype(np.int32),
            "income": income,
            "debt": debt,
            "mixed": mixed,
            "plan": plan,
            "tier": draw.integers(0, 5, rows),
            "id": np.arange(rows),
        }
    )


def independent_counts(frame, constraints, columns=()):
    flags = np.zeros(len(frame), bool)
    counts = {}
    for c in constraints["constraints"]:
        if columns and c["column"] not in columns:
            continue
        cells = frame[c["column"]]
        present = cells.notna().to_numpy()
        if c["kind"] == "categories":
            bad = present & ~cells.isin(c["values"]).to_numpy()
        else:

            def inside(v, ranges=c["ranges"]):
                if isinstance(v, bool) or not isinstance(v, numbers.Real):
                    return False
                return any((lo is None or v >= lo) and (hi is None or v <= hi) for lo, hi in ranges)

            bad = present & ~np.array([present[i] and inside(v) for i, v in enumerate(cells)], bool)
        counts[c["id"]] = int(bad.sum())
        flags |= bad
    return {
        "total_records": len(frame),
        "violating_records": int(flags.sum()),
        "violations": counts,
    }


@pytest.mark.parametrize("as_spark", [False, True], ids=["pandas", "spark"])
@pytest.mark.parametrize("columns", [[], ["age", "plan", "mixed"]], ids=["all", "features"])
def test_counts_equal_an_independent_count(spark, as_spark, columns):
    frame = transactions()
    before = frame.copy()
    config = dict(CONFIGURATION, feature_columns=columns)
    data = spark.createDataFrame(frame.drop(columns=["mixed"])) if as_spark else frame
    constraints = dict(CONSTRAINTS)
    if as_spark:  # Spark holds no column of mixed objects.
        constraints = {
            "constraints": [c for c in CONSTRAINTS["constraints"] if c["column"] != "mixed"]
        }
    result = DriftEvaluator().evaluate(spark, config, data, data_drift_constraints=constraints)
    expected = independent_counts(frame, constraints, columns)
    assert result == {"drift": {"metrics": expected, "sources": []}}
    assert expected["violating_records"] > 0 and all(expected["violations"].values())
    pd.testing.assert_frame_equal(frame, before)


def test_whole_numbers_meet_fractional_and_extreme_bounds_exactly():
    big = 2**62
    frame = pd.DataFrame(
        {
            "n": np.array([1, 2, 3, 4, big, -big], np.int64),
            "m": np.array([1, 2, 3, 4, 5, 6], np.int32),
        }
    )
    constraints = DataConstraintSet()
    constraints.from_json(
        {
            "constraints": [
                {
                    "id": "n",
                    "kind": "numeric_range",
                    "column": "n",
                    "ranges": [[1.5, 3.5], [1e30, None]],
                },
                {
                    "id": "m",
                    "kind": "numeric_range",
                    "column": "m",
                    "ranges": [[-1e30, 2], [5.0, 5.0]],
                },
            ]
        }
    )
    counted = []
    DataConstraintMgr.check_violations(
        constraints, payload_df=frame, violations_counter=type("C", (), {"add": counted.append})()
    )
    assert counted == [{"total_records": 6, "violating_records": 5, "violations": {"n": 4, "m": 3}}]


def range_violations(cells, ranges):
    constraints = DataConstraintSet()
    constraints.from_json(range_of(ranges))
    counted = []
    DataConstraintMgr.check_violations(
        constraints,
        payload_df=pd.DataFrame({"age": cells}),
        violations_counter=type("C", (), {"add": counted.append})(),
    )
    return counted[0]["violations"]["a"]


EDGE = 2**53
WHOLE_KINDS = {
    "int64": lambda cells: np.array(cells, np.int64),
    "uint64": lambda cells: np.array(cells, np.uint64),
    "Int64": lambda cells: pd.array([*cells, None], dtype="Int64"),
    "UInt64": lambda cells: pd.array([*cells, None], dtype="UInt64"),
    "int64[pyarrow]": lambda cells: pd.array([*cells, None], dtype="int64[pyarrow]"),
    "objects": lambda cells: pd.Series([*cells, None], dtype=object),
    "NumPy objects": lambda cells: pd.Series([np.uint64(c) for c in cells], dtype=object),
    "decimal objects": lambda cells: pd.Series([Decimal(c) for c in cells], dtype=object),
}


@pytest.mark.parametrize("kind", WHOLE_KINDS)
@pytest.mark.parametrize(
    "cells, ranges, violations",
    [
        ([EDGE + 1, EDGE, 0], [[0, EDGE]], 1),
        ([EDGE + 2, EDGE + 1], [[None, EDGE + 1]], 1),
        # 2**53 + 3 rounds to the double 2**53 + 4 that lies above it.
        ([EDGE + 4, EDGE + 3], [[0, EDGE + 3]], 1),
        ([EDGE, EDGE + 1], [[EDGE + 1, None]], 1),
        ([2**64 - 1, 2**63], [[2**63 + 1, 2**64 - 1]], 1),
        ([2**63 - 1, 5], [[5.5, 1e300]], 1),
    ],
)
def test_whole_numbers_of_every_kind_meet_the_bounds_exactly(kind, cells, ranges, violations):
    fits = all(c <= np.iinfo(np.int64).max for c in cells)
    if kind in ("int64", "Int64", "int64[pyarrow]") and not fits:
        pytest.skip("the values do not fit the column")
    assert range_violations(WHOLE_KINDS[kind](cells), ranges) == violations


@pytest.mark.parametrize(
    "cells, ranges, violations",
    [
        ([Decimal("5.00"), Decimal("7.25"), None], [[0, 10]], 0),
        ([Decimal("10.000000000000000000000000001"), Decimal("-0E+7"), Decimal(10)], [[0, 10]], 1),
        ([Decimal("-1E-999999"), Decimal("1E+999999"), Decimal("9E+999999")], [[0, 1e308]], 3),
        ([Decimal("NaN"), Decimal("-sNaN"), Decimal("Infinity"), pd.NA], [[0, None]], 0),
        ([Decimal("-Infinity"), Decimal("0.1")], [[None, 0.1]], 0),
        # 0.1 the double lies above 0.1 the decimal, and 2**1030 above every double.
        ([Decimal("0.1"), Decimal(2**1030), 2**1030], [[0.1, 2**1030]], 1),
        ([Fraction(1, 3), Fraction(10**30 + 1, 10**30)], [[0, 1]], 1),
        ([Decimal("0.10"), Fraction(1, 10), 0.1, 2**70], [[Decimal("0.1"), Decimal("0.1")]], 2),
        ([np.float32(0.1), np.float16(2.5), np.float32("nan")], [[0, 0.1], [2.5, 2.5]], 1),
    ],
)
def test_decimals_and_other_numbers_are_compared_by_their_value(cells, ranges, violations):
    assert range_violations(pd.Series(cells, dtype=object), ranges) == violations


def test_a_spark_decimal_column_is_compared_by_its_value(spark):
    from pyspark.sql.types import DecimalType, StructField, StructType

    schema = StructType([StructField("age", DecimalType(38, 18))])
    cells = [Decimal("5.00"), Decimal("7.25"), None, Decimal("10.000000000000000001")]
    data = spark.createDataFrame([(c,) for c in cells], schema)
    result = DataDriftEvaluator().evaluate(
        spark, {}, data, data_drift_constraints=range_of([[0, 10]])
    )
    assert result == {"total_records": 4, "violating_records": 1, "violations": {"a": 1}}


def test_a_decimal_nan_is_missing_among_categories():
    constraints = DataConstraintSet()
    constraints.from_json(
        {"constraints": [{"id": "c", "kind": "categories", "column": "c", "values": [1, "x"]}]}
    )
    cells = [Decimal("1.0"), Decimal("sNaN"), Decimal("NaN"), Decimal("2"), "x"]
    counted = []
    DataConstraintMgr.check_violations(
        constraints,
        payload_df=pd.DataFrame({"c": pd.Series(cells, dtype=object)}),
        violations_counter=type("C", (), {"add": counted.append})(),
    )
    assert counted == [{"total_records": 5, "violating_records": 1, "violations": {"c": 1}}]


def range_of(ranges):
    return {
        "constraints": [{"id": "a", "kind": "numeric_range", "column": "age", "ranges": ranges}]
    }


MALFORMED = [
    (None, "there are no data drift constraints"),
    ("{not json", "the data drift constraints are not valid JSON"),
    ({"rules": []}, 'need a "constraints" list'),
    (
        {
            "constraints": [
                {"id": "a", "kind": "categories", "column": "plan", "values": ["x"]},
                {"id": "a", "kind": "categories", "column": "plan", "values": ["y"]},
            ]
        },
        "data drift constraint 'a': the id is repeated",
    ),
    (
        {"constraints": [{"id": "a", "kind": "regex", "column": "plan"}]},
        "data drift constraint 'a': unknown \"kind\" 'regex'",
    ),
    (
        {"constraints": [{"kind": "categories", "column": "plan", "values": []}]},
        'data drift constraint 0 needs a non-empty text "id"',
    ),
    ({"constraints": [{"id": "a", "kind": "categories", "values": []}]}, '"column" must be'),
    (
        {"constraints": [{"id": "a", "kind": "categories", "column": "plan", "values": [[1]]}]},
        '"values" may hold numbers',
    ),
    (range_of([]), '"ranges" must be a non-empty list'),
    (range_of([[1]]), 'each of "ranges" must be a list [low, high]'),
    (range_of([[1, "9"]]), "must be a finite number or null"),
    (range_of([[True, 9]]), "must be a finite number or null"),
    (range_of([[9, 1]]), "low bound above its high bound"),
    # The double 0.1 lies above the decimal 0.1.
    (range_of([[0.1, Decimal("0.1")]]), "low bound above its high bound"),
    *[
        (range_of([[bound, None]]), "must be a finite number or null")
        for bound in [
            np.True_,
            np.float32("inf"),
            np.longdouble("nan"),
            Decimal("-Infinity"),
            Decimal("sNaN"),
            1j,
        ]
    ],
    (
        {"constraints": [{"id": "a", "kind": "categories", "column": "plan", "values": [1j]}]},
        '"values" may hold numbers',
    ),
]


@pytest.mark.parametrize("document, message", MALFORMED)
def test_malformed_constraints_are_refused_and_leave_the_set_unchanged(document, message):
    constraints = DataConstraintSet()
    constraints.from_json(json.dumps(range_of([[1, 2]])))
    kept = constraints.constraints
    with pytest.raises(ValueError) as raised, caller_context("hostile"):
        constraints.from_json(document)
    assert message in str(raised.value)
    assert constraints.constraints is kept


def test_a_checked_column_that_the_frame_lacks_is_refused(spark):
    constraints = {
        "constraints": [{"id": "z", "kind": "categories", "column": "zip", "values": []}]
    }
    with pytest.raises(ValueError, match="'z' checks the column 'zip', which the data frame lacks"):
        DataDriftEvaluator().evaluate(spark, {}, transactions(), data_drift_constraints=constraints)
    # Passed over when other feature columns are named.
    result = DataDriftEvaluator().evaluate(
        spark, {"feature_columns": ["age"]}, transactions(), data_drift_constraints=constraints
    )
    assert result == {"total_records": 400, "violating_records": 0, "violations": {}}


def test_the_metric_needs_constraints_and_transactions(spark):
    with pytest.raises(Exception) as raised:
        DataDriftEvaluator().evaluate(spark, CONFIGURATION, transactions())
    assert type(raised.value) is Exception
    assert str(raised.value) == "data_drift_constraints not found in kwargs"
    with pytest.raises(ValueError, match="data_frame is None"):
        DataDriftEvaluator().evaluate(spark, CONFIGURATION, data_drift_constraints=CONSTRAINTS)
    with pytest.raises(TypeError, match="Spark or pandas data frame .* not list"):
        DataDriftEvaluator().evaluate(spark, CONFIGURATION, [], data_drift_constraints=CONSTRAINTS)
    with pytest.raises(ValueError, match="there are no data drift constraints"):
        DataDriftEvaluator().evaluate(
            spark, CONFIGURATION, transactions(), data_drift_constraints=None
        )


def test_column_names_are_read_at_the_top_level_and_pandas_passes_through(spark, monkeypatch):
    seen = {}
    frames = []
    check = DataConstraintMgr.check_violations

    def spy(constraint_set, **keywords):
        seen.update({k: v for k, v in keywords.items() if k.endswith(("column", "columns"))})
        frames.append(keywords["payload_df"])
        return check(constraint_set, **keywords)

    monkeypatch.setattr(DataConstraintMgr, "check_violations", spy)
    nested = {
        "configuration": {
            "feature_columns": ["age"],
            "record_id_column": "id",
            "record_timestamp_column": "t",
        }
    }
    DataDriftEvaluator().evaluate(spark, nested, transactions(), data_drift_constraints=CONSTRAINTS)
    assert seen == {
        "feature_columns": [],
        "record_id_column": "scoring_id",
        "record_timestamp_column": "scoring_timestamp",
    }
    top = {
        "feature_columns": ["age", "plan"],
        "record_id_column": "id",
        "record_timestamp_column": "t",
    }
    frame = transactions()
    DataDriftEvaluator().evaluate(spark, top, frame, data_drift_constraints=CONSTRAINTS)
    assert seen == top
    assert frames[-1] is frame  # A pandas frame is handed on as it came.


def test_the_group_is_not_registered_and_may_run_nothing(spark):
    config = {"configuration": {"drift": {"metrics_configuration": {}}}}
    group = DriftEvaluator()
    first = group.evaluate(spark, config, transactions())
    assert first == {"drift": {"metrics": {}, "sources": []}}
    assert first is not group.evaluate(spark, config)
    assert MetricManager().evaluate(
        spark, CONFIGURATION, transactions(), data_drift_constraints=CONSTRAINTS
    ) == {"metrics_result": {}}
    with pytest.raises(TypeError, match="Argument 'configuration' has incorrect type"):
        group.evaluate(spark, [])


def exact(cell):
    """A cell's exact value as a fraction, None when missing; truth values and text as they are."""
    if cell is None or cell is pd.NA:
        return None
    if isinstance(cell, (np.timedelta64, np.datetime64, complex)):
        return None if pd.isna(cell) else object()  # no number, equal to nothing
    if isinstance(cell, (bool, np.bool_)):
        return bool(cell)
    if isinstance(cell, str):
        return cell
    if isinstance(cell, (int, np.integer)):
        return Fraction(int(cell))
    if isinstance(cell, Decimal) and cell.is_nan():
        return None
    if isinstance(cell, (float, np.floating)) and np.isnan(cell):
        return None
    return Fraction(*cell.as_integer_ratio())


def checked(column, document):
    constraints = DataConstraintSet()
    constraints.from_json(document)
    counted = []
    DataConstraintMgr.check_violations(
        constraints,
        payload_df=pd.DataFrame({"c": column}),
        violations_counter=type("C", (), {"add": counted.append})(),
    )
    return counted[0]["violations"]


CELLS = ["-1", "0", "0.1", "0.25", "2", "10", "10.5", "11", "300", "1e20"]


def whole_cells(cells, least, most):
    return [
        int(Fraction(c))
        for c in cells
        if Fraction(c).denominator == 1 and least <= Fraction(c) <= most
    ]


def numpy_column(dtype):
    def build(cells):
        if np.dtype(dtype).kind in "iu":
            info = np.iinfo(dtype)
            return np.array(whole_cells(cells, info.min, info.max), dtype)
        with np.errstate(over="ignore"):
            values = np.array(cells).astype(dtype)
        return values[np.isfinite(values)]

    return build


def pandas_column(dtype, whole=False):
    def build(cells):
        kept = whole_cells(cells, 0, 2**63 - 1) if whole else [float(c) for c in cells]
        return pd.array([*kept, None], dtype=dtype)

    return build


def decimal_column(dtype, limit):
    def build(cells):
        kept = [Decimal(c) for c in cells if abs(Decimal(c)) < limit]
        return pd.array([*kept, None], dtype=pd.ArrowDtype(dtype))

    return build


COLUMNS = {
    **{k: numpy_column(k) for k in ["int8", "uint8", "int16", "int32", "int64", "uint64"]},
    **{k: numpy_column(k) for k in ["float16", "float32", "float64", "longdouble"]},
    "Int64": pandas_column("Int64", whole=True),
    "UInt16": pandas_column("UInt16", whole=True),
    "Float32": pandas_column("Float32"),
    "int64[pyarrow]": pandas_column("int64[pyarrow]", whole=True),
    "uint64[pyarrow]": pandas_column("uint64[pyarrow]", whole=True),
    "float[pyarrow]": pandas_column("float[pyarrow]"),
    "double[pyarrow]": pandas_column("double[pyarrow]"),
    "decimal128(5, 2)": decimal_column(pa.decimal128(5, 2), 1000),
    "decimal128(38, 10)": decimal_column(pa.decimal128(38, 10), 10**27),
    "decimal objects": lambda cells: pd.Series(
        [Decimal(c) for c in cells] + [Decimal("sNaN")], dtype=object
    ),
    "fraction objects": lambda cells: pd.Series([Fraction(c) for c in cells], dtype=object),
    "long double objects": lambda cells: pd.Series(
        list(np.array(cells).astype(np.longdouble)), dtype=object
    ),
    "NumPy objects": lambda cells: pd.Series(
        [np.float32(c) for c in cells[:5]]
        + [np.float16(c) for c in cells[5:8]]
        + [np.uint64(2), np.True_, np.timedelta64(2, "s"), np.datetime64("NaT"), 2 + 0j],
        dtype=object,
    ),
    "categorical": lambda cells: pd.Categorical([float(c) for c in cells] + [None]),
    "bool": lambda cells: np.array([True, False]),
    "bool[pyarrow]": lambda cells: pd.array([True, False, None], dtype="bool[pyarrow]"),
    "string[pyarrow]": lambda cells: pd.array([*cells, None], dtype="string[pyarrow]"),
}

# Each kind that a bound or an allowed value may take, built from its decimal text.
NUMBER_KINDS = {
    "int": lambda s: int(Fraction(s)),
    "float": float,
    "Decimal": Decimal,
    "Fraction": Fraction,
    "float16": np.float16,
    "float32": np.float32,
    "longdouble": np.longdouble,
    "int8": lambda s: np.int8(Fraction(s)),
    "uint64": lambda s: np.uint64(Fraction(s)),
}
WHOLE_NUMBER_KINDS = {"int", "int8", "uint64"}


def hostile_context():
    """Every signal trapped, one digit of precision and the narrowest exponents."""
    return decimal.Context(prec=1, Emax=1, Emin=-1, traps=list(decimal.getcontext().flags))


CONTEXTS = {
    "default": decimal.Context,
    "trapping float operations": lambda: decimal.Context(traps=[decimal.FloatOperation]),
    "hostile": hostile_context,
}


@contextlib.contextmanager
def caller_context(name):
    """Runs under the named decimal context, and checks that nothing used or changed it."""
    with decimal.localcontext(CONTEXTS[name]()) as context:
        traps = dict(context.traps)
        yield
        assert decimal.getcontext() is context
        assert (
            not any(context.flags.values())
            and dict(context.traps) == traps
            and context.prec == CONTEXTS[name]().prec
        )


def violations_by_value(column, ranges=None, values=None):
    """Counts made here from each cell's exact value."""
    count = 0
    for cell in pd.Series(column).to_numpy(dtype=object):
        value = exact(cell)
        if value is None:
            continue
        if ranges is not None:
            inside = isinstance(value, Fraction) and any(
                (lo is None or exact(lo) <= value) and (hi is None or value <= exact(hi))
                for lo, hi in ranges
            )
        else:
            inside = any(exact(v) is not None and exact(v) == value for v in values)
        count += not inside
    return count


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize("column", COLUMNS)
def test_ranges_compare_every_kind_of_number_exactly(column, context):
    cells = COLUMNS[column](CELLS)
    documents = {}
    for kind, number in NUMBER_KINDS.items():
        whole = kind in WHOLE_NUMBER_KINDS
        documents[kind] = [[number("0" if whole else "0.1"), number("10")]]
        documents[kind + " open"] = [
            [number("2"), number("2")],
            [number("11" if whole else "10.5"), None],
        ]
    documents["mixed"] = [[np.float32("0.1"), Decimal("0.25")], [Fraction(2), np.longdouble("10")]]
    document = {
        "constraints": [
            {"id": i, "kind": "numeric_range", "column": "c", "ranges": r}
            for i, r in documents.items()
        ]
    }
    with caller_context(context):
        counts = checked(cells, document)
    assert counts == {i: violations_by_value(cells, ranges=r) for i, r in documents.items()}
    assert len(set(counts.values())) > 1 or column.startswith(("bool", "string"))


# Arrow decimal columns of each width, scale and precision, bounds and allowed values on their
# cells, between them, with more digits than the column's scale, and beyond its precision.
ARROW_DECIMALS = {
    "decimal128(18, 4)": (
        pa.decimal128(18, 4), ["-1.0001", "0", "1.0000", "1.0001", "99999999999999.9999"]
    ),
    "decimal128(5, 2)": (pa.decimal128(5, 2), ["-999.99", "-0.01", "0.00", "1.00", "999.99"]),
    "decimal256(50, 10)": (
        pa.decimal256(50, 10), ["-1E+39", "0.0000000001", "1.0000500000", "1E+39"]
    ),
    "decimal32(3, 0)": (pa.decimal32(3, 0), ["-999", "-1", "0", "1", "999"]),
    "decimal64(4, 4)": (pa.decimal64(4, 4), ["-0.9999", "0.0001", "0.5000", "0.9999"]),
    "decimal128(4, -2)": (pa.decimal128(4, -2), ["-5E+2", "0", "1.23E+4", "9.999E+5"]),
}  # fmt: skip
GRID_BOUNDS = [
    [["1.0000", "1.0001"]],
    [["1.00005", "99999999999999.99995"]],
    [["-0.99999", "0.99999"]],
    [[None, "-0.01"], ["0.01", None]],
    [["1E-9999", "1E+9999"]],
    [["-1E+9999", "-1E-9999"]],
    [["1E+40", None], [None, "-1E+40"]],
    [[Fraction(1, 3), Fraction(2, 3)], [Fraction(-1, 3), 0]],
    [[2**200, None], [None, 2**64], [-(10**50), -(10**39)]],
    [[None, None]],
]
GRID_VALUES = [
    ["1.0000", "1.0001", "-0.01", "999"],
    ["1.00005", "0.99999", "1E+40", "-1E-9999"],
    [True, False, Fraction(1, 4), Fraction(1, 3), 2**200, "0.5000"],
    ["999.99", "-999.99", "99999999999999.9999", "1E+39", "-5E+2", "0.0000000001"],
]


@pytest.mark.parametrize("column", ARROW_DECIMALS)
def test_arrow_decimals_meet_bounds_and_values_on_and_beyond_their_grid(column):
    dtype, cells = ARROW_DECIMALS[column]
    cells = pd.Series(
        pd.array([Decimal(c) for c in cells] * 2 + [None], dtype=pd.ArrowDtype(dtype))
    )
    documents = {
        f"r{i}": [[Decimal(b) if isinstance(b, str) else b for b in r] for r in ranges]
        for i, ranges in enumerate(GRID_BOUNDS)
    }
    allowed = {
        f"v{i}": [Decimal(v) if isinstance(v, str) else v for v in values]
        for i, values in enumerate(GRID_VALUES)
    }
    document = {
        "constraints": [
            {"id": i, "kind": "numeric_range", "column": "c", "ranges": r}
            for i, r in documents.items()
        ]
        + [{"id": i, "kind": "categories", "column": "c", "values": v} for i, v in allowed.items()]
    }
    with caller_context("hostile"):
        counts = checked(cells, document)
    expected = {i: violations_by_value(cells, ranges=r) for i, r in documents.items()}
    expected.update({i: violations_by_value(cells, values=v) for i, v in allowed.items()})
    assert counts == expected
    assert len(set(counts.values())) > 2


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize("column", COLUMNS)
def test_categories_compare_every_kind_of_number_exactly(column, context):
    cells = COLUMNS[column](CELLS)
    documents = {
        kind: [
            number(s)
            for s in (
                ["0", "2", "11"] if kind in WHOLE_NUMBER_KINDS else ["0.1", "2", "10.5", "300"]
            )
        ]
        for kind, number in NUMBER_KINDS.items()
    }
    documents["truth values"] = [np.True_, False]
    documents["mixed"] = [
        "0.1",
        "10",
        None,
        Decimal("sNaN"),
        2**70,
        Decimal("0.25"),
        np.float16("0.1"),
    ]
    document = {
        "constraints": [
            {"id": i, "kind": "categories", "column": "c", "values": v}
            for i, v in documents.items()
        ]
    }
    with caller_context(context):
        counts = checked(cells, document)
    assert counts == {i: violations_by_value(cells, values=v) for i, v in documents.items()}
    assert len(set(counts.values())) > 1


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "no-ansi"], indirect=True)
@pytest.mark.parametrize("kind", SPARK_TEXT_TYPES)
def test_text_categories_meet_spark_columns_as_spark_compares_them(spark, ansi, kind, spark_column):
    frame = spark_column(PLAN_CELLS, kind, name="plan")
    found = [drift_violations(spark, frame, "plan", values) for values in PLAN_CATEGORIES]
    assert found == [spark_violations(frame, "plan", values) for values in PLAN_CATEGORIES]


# Categories meet a Spark column's cells by the comparison of the fairness metrics: text as the
# column's collation compares it, and a number with the text cells that spell it. Each case gives
# the cells, the categories and the violations counted by hand.
COMPARED_CATEGORIES = [
    ("string collate UTF8_LCASE", ["Gold", "gold", "GOLD", "silver", None], ["gold"], 1),
    ("string collate UNICODE_CI", ["Gold", "gold", "Silver", None], ["GOLD", "silver"], 0),
    ("string collate UNICODE_CI", ["Gold", "gold", "Silver"], [], 3),
    ("string", ["1", "2", "10", "01", None], [1, 10], 1),
    ("string collate UTF8_LCASE", ["1", "2", "10"], [1, 10.0], 1),
    ("string", ["1", "2", "10"], ["1", 2], 1),
    ("bigint", [1, 2, 10, None], ["1", "10"], 1),
]


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "no-ansi"], indirect=True)
@pytest.mark.parametrize("kind, cells, values, violations", COMPARED_CATEGORIES)
def test_categories_meet_spark_cells_as_the_fairness_metrics_compare_them(
    spark, ansi, kind, cells, values, violations
):
    frame = spark.createDataFrame([(c,) for c in cells], f"plan {kind}")
    assert drift_violations(spark, frame, "plan", values) == violations


CATEGORY_KINDS = [("texts", n, k) for n, k in PANDAS_TEXT_KINDS.items()] + [
    ("numbers", n, k) for n, k in PANDAS_NUMBER_KINDS.items()
]


@pytest.mark.parametrize(
    "cells, kind", [(c, k) for c, _, k in CATEGORY_KINDS], ids=[n for _, n, _ in CATEGORY_KINDS]
)
def test_categories_meet_a_column_of_every_kind_with_gaps_as_its_values(cells, kind):
    """Each kind gives the count of its plain values, gaps allowed; the counts of texts and numbers
    among the values stay their own (a text cell meets no number, nor a number cell a text)."""
    texts = cells == "texts"
    values = ["basic", "gold", "silver", "élan", None] * 4 if texts else [0, 1, 2, 3, None] * 4
    if kind == "boolean":
        values = [True, False, None] * 4
    elif kind in ("int64", "uint8"):
        values = [v for v in values if v is not None]
    allowed = ["gold", "élan", 1, 2] if texts else [1, 2, "1", True]
    column = value_kinds.pandas_column(values, kind)
    plain = [v for v in values if v is not None]
    if kind == "boolean":
        expected = sum(v is not True for v in plain)
    elif texts:
        expected = sum(v not in ("gold", "élan") for v in plain)
    else:
        expected = sum(v not in (1, 2) for v in plain)
    document = {
        "constraints": [{"id": "x", "kind": "categories", "column": "c", "values": allowed}]
    }
    assert checked(column, document) == {"x": expected}
