"""The Spark column routines of SHAP work."""

import math

import numpy as np
import pytest
from pyspark.errors import PythonException
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql.types import DoubleType, IntegerType, LongType, StructField, StructType

from vantor.explainability.algorithms.shap import skorrel


def test_the_column_functions(spark):
    rows = [
        (0.5, 7, 2, Vectors.sparse(3, {1: 2.0}), Vectors.dense([0.25])),
        (0.0, -7, 2, Vectors.dense([1.0, 2.0, 3.0]), Vectors.dense([-1.5])),
        (1.2, 6, 3, Vectors.dense([0.5, 0.0, 4.0]), Vectors.dense([0.0])),
    ]
    frame = spark.createDataFrame(rows, ["v", "val", "n", "vector", "single"])
    answers = frame.select(
        skorrel.udf_logit("v").alias("logit"),
        skorrel.divide("val", "n").alias("quotient"),
        skorrel.to_array("vector").alias("array"),
        skorrel.udf_identity("single").alias("identity"),
    )
    logits, quotients, arrays, identities = zip(*answers.collect(), strict=True)

    assert logits[0] == 0.0 and logits[1] == -math.inf and math.isnan(logits[2])
    assert quotients == (3, -3, 2)
    assert arrays == ([0.0, 2.0, 0.0], [1.0, 2.0, 3.0], [0.5, 0.0, 4.0])
    assert identities == (0.25, -1.5, 0.0)
    assert [field.dataType for field in answers.schema.fields][:2] == [DoubleType(), LongType()]


@pytest.mark.parametrize(
    "function, arguments, error",
    [
        ("udf_logit", ["one"], "ZeroDivisionError"),
        ("udf_logit", ["missing"], "TypeError"),
        ("divide", ["one", "zero"], "ZeroDivisionError"),
        ("udf_identity", ["pair"], "vectors of one value"),
    ],
)
def test_a_failing_row_fails_the_evaluation(spark, function, arguments, error):
    row = (1.0, 0, None, Vectors.dense([0.2, 0.8]))
    schema = StructType(
        [
            StructField("one", DoubleType()),
            StructField("zero", LongType()),
            StructField("missing", DoubleType()),
            StructField("pair", VectorUDT()),
        ]
    )
    frame = spark.createDataFrame([row], schema)
    column = getattr(skorrel, function)(*arguments)
    with pytest.raises(PythonException, match=error):
        frame.select(column).collect()


def test_the_plain_functions():
    values = np.array([[0.5, 0.25], [0.75, 0.1]])
    assert np.allclose(skorrel.logit_fn(values), np.log(values / (1 - values)))
    assert skorrel.logit_fn(0.5) == 0.0
    marker = object()
    assert skorrel.identity_fn(marker) is marker


def test_one_column_frames(spark):
    frame = skorrel.create_df_with_single_column(
        spark, "score", DoubleType(), np.array([1.5, 2.5], dtype=np.float32), float
    )
    assert frame.schema == StructType([StructField("score", DoubleType(), True)])
    assert [row.score for row in frame.collect()] == [1.5, 2.5]
    empty = skorrel.create_df_with_single_column(spark, "n", LongType(), [], int)
    assert empty.count() == 0 and empty.columns == ["n"]


def test_the_index_column(spark):
    frame = spark.createDataFrame([(f"r{i}", i * 1.5) for i in range(7)], ["id", "x"]).repartition(
        3
    )
    indexed = skorrel.add_index_col(spark, frame)

    assert indexed.columns == ["id", "x", "row_num"]
    assert indexed.schema["row_num"] == StructField("row_num", IntegerType(), False)
    rows = indexed.collect()
    assert sorted(row.row_num for row in rows) == list(range(7))
    assert sorted((row.id, row.x) for row in rows) == sorted(tuple(row) for row in frame.collect())
    assert frame.columns == ["id", "x"]
    empty = skorrel.add_index_col(spark, frame.limit(0))
    assert empty.count() == 0 and empty.columns == ["id", "x", "row_num"]
