"""Greedy prototype selection, checked against a NumPy version built on SciPy's NNLS."""

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize

from corvane.metrics.explainability.explainers.protodash.hemlar import HeuristicSetSelection


def reference_selection(rows, candidates, m):
    """The same objective, each refit solved exactly as non-negative least squares."""
    std = candidates.std(axis=0)
    used = std > 0
    x = rows[:, used] / std[used]
    y = candidates[:, used] / std[used]
    width2 = used.sum()

    def kernel(a, b):
        return np.exp(-((a[:, None, :] - b[None, :, :]) ** 2).sum(-1) / (2 * width2))

    mu = kernel(y, x).mean(axis=1)
    chosen, weights = [], np.zeros(0)
    for _ in range(m):
        gradient = mu - (kernel(y, y[chosen]) @ weights if chosen else 0)
        gradient[chosen] = -np.inf
        best = int(np.argmax(gradient))
        if chosen and gradient[best] <= 1e-12 * mu.max():
            break
        chosen.append(best)
        k = kernel(y[chosen], y[chosen])
        lower = scipy.linalg.cholesky(k, lower=True)
        weights, _ = scipy.optimize.nnls(
            lower.T, scipy.linalg.solve_triangular(lower, mu[chosen], lower=True)
        )
    return weights / weights.sum(), np.array(chosen)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    candidates = rng.normal(size=(300, 4))
    candidates[:, 3] = 2.0  # a constant column takes no part
    rows = rng.normal(size=(7, 4)) * 0.5
    return rows, candidates


@pytest.mark.parametrize("rows_used", [1, 7])
def test_selection_matches_an_exact_reference(data, rows_used):
    rows, candidates = data
    weights, positions, objectives = HeuristicSetSelection(rows[:rows_used], candidates, m=5)
    expected_weights, expected_positions = reference_selection(rows[:rows_used], candidates, 5)
    np.testing.assert_array_equal(positions, expected_positions)
    np.testing.assert_allclose(weights, expected_weights, atol=1e-9)
    assert weights.sum() == pytest.approx(1.0) and (weights >= 0).all()
    assert len(objectives) == len(positions) and np.all(np.diff(objectives) >= -1e-12)


@pytest.mark.parametrize("seed", [4, 11, 17])
def test_weights_are_the_optimum_on_a_nearly_singular_kernel(seed):
    # One feature and 60 candidates: the kernel among the chosen ones is close to singular.
    rng = np.random.default_rng(seed)
    candidates = np.c_[rng.normal(size=60), np.ones(60)]
    rows = np.c_[rng.normal(size=(1, 1)), [[1.0]]]
    weights, positions, _ = HeuristicSetSelection(rows, candidates, m=6)
    expected_weights, expected_positions = reference_selection(rows, candidates, 6)
    np.testing.assert_array_equal(positions, expected_positions)
    np.testing.assert_allclose(weights, expected_weights, atol=1e-9)
    # The optimality conditions on the chosen set, with the weights unnormalised by the factor
    # that makes w·(mu − K w) vanish at the optimum.
    y = candidates[positions, 0] / candidates[:, 0].std()
    x = rows[0, 0] / candidates[:, 0].std()
    kernel = np.exp(-((y[:, None] - y[None, :]) ** 2) / 2)
    mu = np.exp(-((y - x) ** 2) / 2)
    w = weights * (weights @ mu) / (weights @ kernel @ weights)
    gradient = mu - kernel @ w
    assert np.abs(gradient[w > 0]).max() < 1e-12 * mu.max()
    assert (gradient[w == 0] <= 1e-12 * mu.max()).all()


def test_a_candidate_equal_to_the_row_comes_first_and_alone(data):
    _, candidates = data
    weights, positions, _ = HeuristicSetSelection(candidates[[42]], candidates, m=5)
    assert positions[0] == 42 and weights[0] == pytest.approx(1.0)


def test_a_row_far_from_every_candidate_still_gets_weights_that_sum_to_one(data):
    _, candidates = data
    weights, positions, _ = HeuristicSetSelection(np.full((1, 4), 1e4), candidates, m=3)
    assert len(positions) >= 1 and np.isfinite(weights).all()
    assert weights.sum() == pytest.approx(1.0)


def test_integer_float32_and_strided_inputs_give_the_float64_answer(data):
    rows, candidates = data
    expected = HeuristicSetSelection(np.round(rows * 10), np.round(candidates * 10), m=4)
    for convert in (
        lambda a: np.round(a * 10).astype(np.int32),
        lambda a: np.round(a * 10).astype(np.float32),
        lambda a: np.asfortranarray(np.round(a * 10))[:, ::1],
    ):
        got = HeuristicSetSelection(convert(rows), convert(candidates), m=4)
        np.testing.assert_array_equal(got[1], expected[1])
        np.testing.assert_allclose(got[0], expected[0])


@pytest.mark.parametrize(
    "rows, candidates, message",
    [
        (np.zeros((1, 2)), np.zeros((0, 2)), "no candidates"),
        (np.zeros((1, 2)), np.array([[0.0, np.nan]]), "NaN"),
        (np.zeros((1, 2)), np.array([[0.0, np.inf]]), "candidates .* not infinity"),
        (np.array([[-np.inf, 0.0]]), np.zeros((4, 2)), "rows .* not infinity"),
        (np.zeros((1, 3)), np.zeros((4, 2)), "same columns"),
        (np.zeros(2), np.zeros((4, 2)), "2-dimensional"),
    ],
)
def test_bad_input_is_a_value_error(rows, candidates, message):
    with pytest.raises(ValueError, match=message):
        HeuristicSetSelection(rows, candidates, m=2)


@pytest.mark.parametrize("m", [2**63, 2**70, np.uint64(2**64 - 1), -1, -(2**70)])
def test_a_count_beyond_a_machine_word_allows_every_candidate(data, m):
    rows, candidates = data[0], data[1][:12]
    if m < 0:
        with pytest.raises(ValueError, match="m must be at least 0"):
            HeuristicSetSelection(rows, candidates, m=m)
        return
    expected = HeuristicSetSelection(rows, candidates, m=len(candidates))
    for got, wanted in zip(HeuristicSetSelection(rows, candidates, m=m), expected, strict=True):
        np.testing.assert_array_equal(got, wanted)
