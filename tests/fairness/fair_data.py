"""Scores that favour some protected groups, and the checks of what a fair transformation gives."""

import numpy as np
import pandas as pd


def unfair_scores(rows, groups, seed, shift=0.08):
    """Scores that rise with the group number, and labels drawn from them."""
    rng = np.random.default_rng(seed)
    group = rng.integers(0, groups, rows)
    score = np.clip(rng.beta(2.0, 3.0, rows) + shift * group, 0.0, 1.0)
    label = (rng.random(rows) < score).astype(int)
    return pd.DataFrame({"score": score, "group": [f"g{g}" for g in group], "label": label})


def transformed(score, mu):
    """The root in [0, 1] of mu·x² − (1 + mu)·x + score = 0, by the textbook formula."""
    score, mu = np.asarray(score, float), np.asarray(mu, float)
    tiny = np.abs(mu) < 1e-8
    safe = np.where(tiny, 1.0, mu)
    root = ((1 + safe) - np.sqrt(np.maximum((1 + safe) ** 2 - 4 * score * safe, 0))) / (2 * safe)
    return np.where(tiny, score, root)


def parity_gaps(values, weights):
    """Each group's weighted mean of `values` minus the overall weighted mean; `weights` holds one
    column per group."""
    overall = (values[:, None] * weights).sum() / weights.sum()
    return (values[:, None] * weights).sum(axis=0) / weights.sum(axis=0) - overall


def odds_gaps(values, score, weights):
    """The same under each label, rows weighted by the probability of that label."""
    return np.concatenate(
        [
            parity_gaps(values, weights * label_weight[:, None])
            for label_weight in (1.0 - score, score)
        ]
    )


def one_hot(groups):
    names = sorted(set(groups))
    return np.array([[1.0 if g == name else 0.0 for name in names] for g in groups])
