"""Likelihood compensation against the same steps in plain vectorised NumPy."""

import contextlib
import io
import time

import numpy as np

from corvane.metrics.explainability.explainers.contrastive_anamoly.zobrin import lc

FEATURES = 20


def numpy_lc(
    x,
    y,
    model,
    scales,
    sigma,
    l2=0.1,
    l1_ratio=0.5,
    lr=0.05,
    shrink=0.9,
    itr_max=50,
    err_th=1e-4,
    n_grad=500,
    seed=1,
):
    x = np.atleast_2d(x)
    rows, width = x.shape
    lam = 1 / np.full(rows, float(sigma)) ** 2
    start = np.random.default_rng(seed).normal(0, 1e-8, width)
    delta, delta_old, objective_old = start.copy(), np.full(width, np.inf), -np.inf
    for _ in range(itr_max):
        shifted = x + delta
        gradients = np.empty((width, rows))
        for n in range(rows):
            h = np.random.default_rng(seed).normal(0, scales, (n_grad, width))
            f = model(h + shifted[n])
            gradients[:, n] = (h * (f - f.mean())[:, None] / scales**2).sum(axis=0) / n_grad
        d_psi = -(gradients @ (lam * (y - model(shifted)))) / rows
        phi = delta * (1 - lr * l2) - lr * d_psi
        delta = np.sign(phi) * np.maximum(np.abs(phi) - lr * l2 * l1_ratio, 0)
        objective = (
            np.sum(lam * (y - model(x + delta)) ** 2) / (2 * rows)
            + 0.5 * l2 * np.sum(delta**2)
            + l2 * l1_ratio * np.sum(np.abs(delta))
            - 0.5 * np.log(2 * np.pi)
        )
        moved = delta + start
        err_del = np.sqrt(np.sum((moved - delta_old) ** 2) / np.sum(moved**2))
        err_obs = abs(objective - objective_old) / abs(objective)
        if err_del <= err_th and err_obs <= err_th:
            break
        delta_old, objective_old, lr = delta.copy(), objective, lr * shrink
    return delta


def best_of(function, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def run(spark):
    rng = np.random.default_rng(0)
    coefficients = rng.normal(size=FEATURES)
    model = lambda rows: rows @ coefficients  # noqa: E731
    x = rng.normal(size=(1, FEATURES))
    y = float(model(x)[0]) + 5.0
    scales = np.ones(FEATURES)

    def ours():
        with contextlib.redirect_stdout(io.StringIO()):
            return lc(Xtest=x, ytest=y, predict_proba=model, X_scales=scales, sigma_yf=1.0)[0]

    assert np.allclose(ours(), numpy_lc(x, y, model, scales, 1.0), atol=1e-9)
    mine = best_of(ours)
    theirs = best_of(lambda: numpy_lc(x, y, model, scales, 1.0))
    return [
        (
            "anomaly: lc, 20 features, linear model",
            theirs / mine,
            ">= 5x",
            f"one row: {mine * 1e3:.1f} ms, NumPy {theirs * 1e3:.1f} ms",
        )
    ]
