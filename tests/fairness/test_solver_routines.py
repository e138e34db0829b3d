"""The solver routines one by one, on small frames, against answers computed here with NumPy."""

import math
import re

import numpy as np
import pandas as pd
import pytest
from pyspark.ml.linalg import Vectors
from pyspark.sql import functions as F

from fairness.fair_data import transformed
from vantor.fairness.algorithms.postprocessing.sollarin_helpers import brelmoth

from spark_jobs import jobs_started


def test_middle_cubic_root_is_the_fixed_point_of_the_transformation(spark):
    r, c = np.meshgrid(np.array([0.0, 1e-9, 0.2, 0.5, 0.9, 1.0]), np.linspace(-3, 3, 61))
    rows = pd.DataFrame({"r": r.ravel(), "c": c.ravel()})
    frame = spark.createDataFrame(rows)
    for rho in (0.2, 1.0, 5.0):
        mu = np.array(
            frame.select(brelmoth.solve_mu_cubic(frame["r"], rho, frame["c"])).toPandas().iloc[:, 0]
        )
        assert not np.isnan(mu).any(), rho
        # The mu-step's optimality condition: the transformed score equals rho·(mu − c).
        np.testing.assert_allclose(
            transformed(rows.r, mu), rho * (mu - rows.c), atol=1e-7, err_msg=str(rho)
        )


def test_middle_cubic_root_of_the_worked_example_and_its_failures(spark):
    frame = spark.createDataFrame([(0.5, 0.0), (1.5, 0.0)], "r double, c double")
    mu = [row[0] for row in frame.select(brelmoth.solve_mu_cubic(frame.r, 1, frame.c)).collect()]
    assert mu[0] == pytest.approx(0.4030317, abs=1e-6)
    assert math.isnan(mu[1])  # a score outside [0, 1] is no valid input
    with pytest.raises(ZeroDivisionError):
        brelmoth.solve_mu_cubic(frame.r, 0, frame.c)
    with pytest.raises(TypeError):
        brelmoth.solve_mu_cubic(frame.r, "1", frame.c)


@pytest.mark.parametrize(
    "r, mu, expected",
    [
        (0.3, 1e-17, 0.3),
        (0.3, 0.0, 0.3),
        (0.3, None, 0.3),
        (0.5, 1.0, 1 - math.sqrt(0.5)),
        (1.0, 5.0, 0.2),
        (0.0, -5.0, 0.8),
        (1.0, 1.0 + 1e-9, 1 / (1 + 1e-9)),
        (0.7, 1e-17, 0.7),
        (0.0, 3.0, 0.0),
    ],
)
def test_transform_scores(spark, r, mu, expected):
    frame = spark.createDataFrame([(r, mu, "kept")], "r double, mu double, r_transformed string")
    answer = brelmoth.transform_scores(frame, "r", "mu")
    assert answer.columns == ["r", "mu", "r_transformed"]
    assert answer.head().r_transformed == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_transform_scores_stays_a_root_within_the_unit_interval(spark):
    rng = np.random.default_rng(3)
    rows = pd.DataFrame({"r": rng.random(400), "mu": rng.uniform(-60, 60, 400)})
    rows.loc[:9, "mu"] = rng.uniform(-1e-12, 1e-12, 10)
    out = brelmoth.transform_scores(spark.createDataFrame(rows), "r", "mu").toPandas()
    x = out.r_transformed.to_numpy()
    assert ((x >= 0) & (x <= 1)).all()
    np.testing.assert_allclose(rows.mu * x**2 - (1 + rows.mu) * x + rows.r, 0, atol=1e-9)


def test_norm_dot_product_and_vector_conversion(spark):
    frame = spark.createDataFrame(
        [(3.0, [3.0, 4.0]), (4.0, [1.0, 0.5]), (None, [0.0, 0.0])], "x double, a array<double>"
    )
    assert brelmoth.norm(frame, "x") == 5.0
    with pytest.raises(ValueError):
        brelmoth.norm(frame.limit(0), "x")
    dots = brelmoth.dot_product(frame, "a", np.array([1.0, 2.0]), "x")
    assert dots.columns == ["x", "a"] and [r.x for r in dots.collect()] == [11.0, 2.0, 0.0]
    single = frame.select(brelmoth.dot_product(frame, "a", [2.0], None, return_col=True))
    assert [r[0] for r in single.collect()] == [6.0, 2.0, 0.0]
    with pytest.raises(IndexError):
        brelmoth.dot_product(frame, "a", [], "y")

    vectors = spark.createDataFrame([(Vectors.dense([1.0, 2.0]), "s")], ["F", "s"])
    both = brelmoth.convert_vector_to_array(vectors, "F", "F_arr")
    assert dict(both.dtypes) == {"F": "vector", "F_arr": "array<double>", "s": "string"}
    assert dict(brelmoth.convert_vector_to_array(vectors, "F").dtypes)["F"] == "array<double>"
    assert brelmoth.convert_vector_to_array(frame, "a", "other").columns == ["x", "a"]
    message = "Column s is not vector/array datatype, so cannot be converted to array datatype"
    with pytest.raises(ValueError, match=message):
        brelmoth.convert_vector_to_array(vectors, "s")


def test_constraints_of_mean_statistical_parity(spark):
    groups = [0, 1, 1, 2, 2, 2, 2, 2]
    frame = spark.createDataFrame(
        [([1.0 if g == i else 0.0 for i in range(3)], 0.5) for g in groups],
        "A array<double>, r double",
    )
    answer, colsF, pA = brelmoth.compute_F_MSP(frame, "A")
    assert colsF == ["F_0", "F_1", "F_2"]
    np.testing.assert_allclose(pA, [1 / 8, 2 / 8, 5 / 8])
    assert set(answer.columns) == {"A", "r", "F_0", "F_1", "F_2", "F", "F_arr"}
    rows = np.array([row.F_arr for row in answer.collect()])
    expected = np.array([[1.0 if g == i else 0.0 for i in range(3)] for g in groups]) / pA - 1
    np.testing.assert_allclose(rows, expected)
    np.testing.assert_allclose(rows.mean(axis=0), 0, atol=1e-12)
    assert frame.columns == ["A", "r"]

    _, names, shares = brelmoth.compute_F_MSP(frame, "A", 2, "G")
    assert names == ["G_0", "G_1"] and len(shares) == 2
    with pytest.raises(ValueError, match="Protected group 1 has no weight"):
        brelmoth.compute_F_MSP(frame.filter(F.col("A")[1] == 0), "A")


def test_constraints_of_mean_equalized_odds_and_their_mapping_columns(spark):
    rng = np.random.default_rng(5)
    group = rng.integers(0, 2, 50)
    r = rng.random(50)
    A = np.array([[1.0 - g, float(g)] * 2 for g in group])
    frame = spark.createDataFrame(pd.DataFrame({"r": r, "A": list(A)}))
    answer, colsF, pY, pAY = brelmoth.compute_F_MEO(frame)
    assert colsF == ["F_0_0", "F_1_0", "F_0_1", "F_1_1"]
    weights = np.column_stack([1 - r, 1 - r, r, r]) * A
    assert pY == pytest.approx(r.mean())
    np.testing.assert_allclose(pAY, weights.mean(axis=0))
    label = np.column_stack([1 - r, 1 - r, r, r]) / np.array([1 - pY, 1 - pY, pY, pY])
    np.testing.assert_allclose(
        np.array([row.F_arr for row in answer.collect()]), weights / pAY - label, atol=1e-12
    )

    mapped, colsB = brelmoth.compute_B(frame, "r", "A", "B", 2)
    assert colsB == ["B_0_0", "B_1_0", "B_0_1", "B_1_1"]
    rows = mapped.collect()
    np.testing.assert_allclose(np.array([row.B for row in rows]), weights)
    assert all(list(row.B) == [row[name] for name in colsB] for row in rows)
    with pytest.raises(ValueError, match="no weight"):
        brelmoth.compute_F_MEO(frame.withColumn("r", F.lit(0.0)))


@pytest.mark.parametrize(
    "value, criteria, k", [([0, 1, 0], "MSP", 3), ([0] * 6, "MEO", 3), ([0] * 5, "MEO", 2)]
)
def test_group_count(spark, value, criteria, k):
    frame = spark.createDataFrame([(value,), ([1] * 8,)], "A array<int>")
    assert brelmoth.compute_k(frame, "A", criteria) == k


def test_group_count_refusals(spark):
    frame = spark.createDataFrame([([0, 1],)], "A array<int>")
    with pytest.raises(ValueError, match="MSP"):
        brelmoth.compute_k(frame, "A", "msp")
    with pytest.raises(TypeError):
        brelmoth.compute_k(frame.limit(0), "A", "MSP")


def test_format_group_values_and_reuse_the_encoding(spark):
    frame = spark.createDataFrame([("b", 1), ("a", 2), ("c", 3), ("a", 4)], ["A", "n"])
    answer, name, mapping = brelmoth.format_A(frame, "A")
    assert name == "A_ohe" and {"A_idx", "A_ohe"} <= set(answer.columns)
    codes = {row.A: list(row.A_ohe) for row in answer.collect()}
    assert codes == {"a": [1.0, 0.0, 0.0], "b": [0.0, 1.0, 0.0], "c": [0.0, 0.0, 1.0]}
    assert set(mapping) == {"A", "A_ohe"}
    assert {mapping["A"][i]: mapping["A_ohe"][i] for i in mapping["A"]} == codes

    doubled, name, _ = brelmoth.format_A(frame, "A", criteria="MEO")
    assert name == "A_ohe_rep" and "A_ohe" not in doubled.columns and "A_idx" in doubled.columns
    assert {row.A: list(row.A_ohe_rep) for row in doubled.collect()} == {
        g: code * 2 for g, code in codes.items()
    }

    new = spark.createDataFrame([("c",), ("z",), ("a",)], ["A"])
    before = jobs_started(spark)
    reused, name, same = brelmoth.format_A(new, "A", False, "MEO", mapping)
    assert jobs_started(spark) == before and same is mapping and name == "A_ohe"
    assert [row.A_ohe for row in reused.collect()] == [codes["c"] * 2, None, codes["a"] * 2]


def test_format_vectors(spark, capsys):
    frame = spark.createDataFrame([(Vectors.dense([0.0, 1.0]),)], ["A"])
    answer, name, mapping = brelmoth.format_A(frame, "A", ohe_map={"kept": 1})
    assert (name, mapping, dict(answer.dtypes)["A"]) == ("A", {"kept": 1}, "array<double>")
    answer, name, _ = brelmoth.format_A(frame, "A", criteria="MEO")
    assert name == "A_rep" and dict(answer.dtypes)["A"] == "vector"
    assert list(answer.head().A_rep) == [0.0, 1.0, 0.0, 1.0]
    answer, name, _ = brelmoth.format_A(frame, "A", True, "MEO")
    assert name == "A" and answer.columns == ["A"]
    notices = capsys.readouterr().out.splitlines()
    assert notices == [
        "We assume that there k elements in each array, one corresponding to each group identity",
        "We assume that there are 2k columns corresponding to group identities",
    ]


@pytest.mark.parametrize("criteria, size", [("MSP", "(k elements)"), ("msp", "(2k elements)")])
def test_format_refuses_group_values_as_probabilities(spark, criteria, size):
    frame = spark.createDataFrame([([0.2, 0.8],)], "A array<double>")
    with pytest.raises(ValueError, match=re.escape(f"predicted probabilities {size}")):
        brelmoth.format_A(frame, "A", True, criteria)


def test_lasso_step_without_penalty_is_least_squares(spark):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(60, 3))
    y = X @ np.array([0.5, -1.0, 2.0]) + rng.normal(scale=0.1, size=60)
    frame = spark.createDataFrame(
        [(Vectors.dense(x), float(t)) for x, t in zip(X, y, strict=True)], ["F", "c"]
    )
    coefficients = brelmoth.optimize_lambda_Lasso(frame, 0, 2, "F", "c")
    np.testing.assert_allclose(coefficients.toArray(), np.linalg.lstsq(X, y)[0], atol=1e-6)
    with pytest.raises(ZeroDivisionError):
        brelmoth.optimize_lambda_Lasso(frame, 1, 0, "F", "c")


def test_solver_stops_at_its_pass_limit(spark, tmp_path, capsys):
    spark.sparkContext.setCheckpointDir(str(tmp_path))
    rng = np.random.default_rng(4)
    group = rng.integers(0, 2, 200)
    frame = spark.createDataFrame(
        pd.DataFrame(
            {
                "r": np.clip(0.3 + 0.3 * group + rng.normal(0, 0.1, 200), 0, 1),
                "A": [[1.0 - g, float(g)] for g in group],
            }
        )
    )
    lambdat, it = brelmoth.solve_dual_ADMM_cubic(frame, "r", "A", 0.01, "MSP", iterMax=0)
    assert it == 0 and len(lambdat) == 2
    assert capsys.readouterr().out == (
        "Maximum number of iterations reached (0). Try increasing iterMax.\n"
    )
    assert frame.columns == ["r", "A"]
    with pytest.raises(ValueError):
        brelmoth.solve_dual_ADMM_cubic(frame, "r", "A", 0.01, "Msp")
