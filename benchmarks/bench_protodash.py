"""Prototype selection and row-wise prototype explanations, against plain vectorised NumPy."""

import subprocess
import sys
import time

import numpy as np
import pandas as pd

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.protodash.dramsel import Dramsel
from corvane.metrics.explainability.explainers.protodash.hemlar import HeuristicSetSelection

CANDIDATES, COLUMNS, PROTOTYPES = 100_000, 20, 5


def numpy_selection(rows, candidates, m):
    """The same greedy steps with whole-array NumPy operations."""
    std = candidates.std(axis=0)
    used = std > 0
    scale = np.where(used, 1 / np.where(used, std, 1), 0)
    x, y = rows * scale, candidates * scale
    gamma = 0.5 / used.sum()
    exponents = -gamma * ((y[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    largest = exponents.max(axis=1)
    log_mu = largest + np.log(np.exp(exponents - largest[:, None]).sum(axis=1)) - np.log(len(rows))
    mu = np.exp(log_mu - log_mu.max())
    chosen, columns, weights = [], [], np.zeros(0)
    gradient = mu.copy()
    for _ in range(m):
        masked = gradient.copy()
        masked[chosen] = -np.inf
        best = int(np.argmax(masked))
        if chosen and masked[best] <= 1e-12:
            break
        chosen.append(best)
        columns.append(np.exp(-gamma * ((y - y[best]) ** 2).sum(axis=1)))
        k = np.array(columns)[:, chosen]
        weights = np.append(weights, max(masked[best], 0.0))
        for _ in range(10000):
            old = weights.copy()
            for a in range(len(weights)):
                weights[a] = max(0.0, mu[chosen[a]] - k[a] @ weights + weights[a])
            if np.abs(weights - old).max() <= 1e-15:
                break
        gradient = mu - weights @ np.array(columns)
    return weights / weights.sum(), np.array(chosen)


def best_of(function, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


PEAK_SCRIPT = """
import resource, sys
import numpy as np
from corvane.metrics.explainability.explainers.protodash.hemlar import HeuristicSetSelection
count, columns, prototypes = map(int, sys.argv[2:])
rng = np.random.default_rng(0)
candidates = rng.normal(size=(count, columns))
rows = rng.normal(size=(2000, columns))
if sys.argv[1] == "select":
    HeuristicSetSelection(rows, candidates, m=prototypes)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_extra_megabytes():
    """Peak memory of a process that selects for 2,000 rows beyond one that only holds the data."""
    peaks = [
        int(
            subprocess.run(
                [
                    sys.executable,
                    "-c",
                    PEAK_SCRIPT,
                    step,
                    *map(str, (CANDIDATES, COLUMNS, PROTOTYPES)),
                ],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
        )
        for step in ("hold", "select")
    ]
    return (peaks[1] - peaks[0]) / 1024


def run(spark):
    rng = np.random.default_rng(0)
    candidates = rng.normal(size=(CANDIDATES, COLUMNS))
    row = rng.normal(size=(1, COLUMNS))
    ours = best_of(lambda: HeuristicSetSelection(row, candidates, m=PROTOTYPES))
    theirs = best_of(lambda: numpy_selection(row, candidates, PROTOTYPES))
    assert np.array_equal(
        HeuristicSetSelection(row, candidates, m=PROTOTYPES)[1],
        numpy_selection(row, candidates, PROTOTYPES)[1],
    )
    rows = [
        (
            "protodash: selection, 1 row",
            theirs / ours,
            ">= 2x",
            f"{CANDIDATES:,} x {COLUMNS}: {ours * 1e3:.1f} ms, NumPy {theirs * 1e3:.1f} ms",
        )
    ]

    extra = peak_extra_megabytes()
    # The ratio is the allowance over the use, counted from 1 MB, below which pages are noise.
    rows.append(
        (
            "protodash: memory allowance / use, 2,000 rows",
            100 / max(extra, 1.0),
            ">= 1x",
            f"extra memory {extra:.1f} MB of at most 100 MB",
        )
    )

    training = pd.DataFrame(candidates, columns=[f"f{j}" for j in range(COLUMNS)])
    training["label"] = np.where(training.f0 > 0, 1, 0)
    features = list(training.columns[:-1])
    data = training.sample(20, random_state=1).rename(columns={"label": "pred"})
    data[features] += 0.01
    config = Quellor(
        input_data_type="structured",
        problem_type="binary",
        features=features,
        metric_types=["protodash"],
        label_column="label",
        prediction_column="pred",
    )
    config.training_data = training
    explainer = Dramsel(config)
    whole = best_of(lambda: explainer.explain_data(data), repeats=2)
    encoded = explainer.training_df_encoded.to_numpy()
    pools = {label: encoded[encoded[:, -1] == label] for label in (0, 1)}
    explained = data.to_numpy()
    selection = best_of(
        lambda: [
            HeuristicSetSelection(explained[[i]], pools[explained[i, -1]], m=5)
            for i in range(len(explained))
        ],
        repeats=2,
    )
    rows.append(
        (
            "protodash: explanation / its selection",
            whole / selection,
            "<= 2.00",
            f"20 rows: {whole * 1e3:.0f} ms, selection alone {selection * 1e3:.0f} ms",
        )
    )
    return rows
