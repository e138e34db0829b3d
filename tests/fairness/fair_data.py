"""Scores that favour some protected groups, the checks of what a fair transformation gives, and
the reference fits on groups coded as texts."""

import numpy as np
import pandas as pd
from pyspark.sql import functions as F

from corvane.metrics.fairness.transformers.postprocessing.pellwick import ZelkSollarin
from vantor.fairness.algorithms.postprocessing.sollarin_helpers import brelmoth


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


def text_coded_fits(spark, tmp_path_factory):
    """For two and for three groups: rows whose groups are the texts g0, g1, ..., and the
    transformation fitted on them for parity. Groups of any other kind, coded one to one in the
    order of these texts, fit as these do."""
    fits = {}
    for count in (2, 3):
        rows = unfair_scores(600, count, seed=9, shift=0.15)
        roles = {"probabilities": "score", "protected": "group", "label": "label"}
        folder = str(tmp_path_factory.mktemp("fit"))
        transformer = ZelkSollarin(0.02, "MSP")
        fits[count] = rows, transformer.fit(spark, spark.createDataFrame(rows), roles, folder)
    return fits


def fit_encoding(frame, score, group):
    """What a fit of the transformation reads of the frame in the session's ANSI mode, before its
    solver runs: the encoding of the groups, and each row's one-hot code. The solver takes those
    codes and the scores alone, so two frames that give the same codes fit alike in either mode."""
    work = frame.select(F.col(score).cast("double").alias("r"), F.col(group).alias("A"))
    formatted, name, encoding = brelmoth.format_A(work, "A")
    return encoding, [list(row[0]) for row in formatted.select(name).collect()]
