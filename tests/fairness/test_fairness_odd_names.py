"""The fairness functions read the columns of exactly the names given, whatever those hold."""

import numpy as np
import pandas as pd
import pytest

from vantor.fairness.metrics.metrics import (
    smoothed_empirical_differential_fairness,
    statistical_parity_difference,
)

# A backtick, a dot, a blank and a quote: Spark reads a name given as text as a path, in which
# each of them means something.
ODD = "it's `a`.b"


def test_names_that_spark_would_read_as_paths_are_taken_literally(spark):
    label = "label " + ODD
    frame = pd.DataFrame({ODD: [ODD, ODD, "x", "x", "x"], label: [ODD, "n", ODD, ODD, "n"]})
    df = spark.createDataFrame(frame)
    parity = statistical_parity_difference(df, [ODD], label, ODD, [{ODD: ODD}], [{ODD: "x"}])
    assert parity == pytest.approx(1 / 2 - 2 / 3, abs=1e-12)
    counts = (frame[label] == ODD).groupby(frame[ODD]).agg(["sum", "size"])
    smoothed = (counts["sum"] + 0.5) / (counts["size"] + 1.0)
    expected = max(np.ptp(np.log(smoothed)), np.ptp(np.log1p(-smoothed)))
    epsilon = smoothed_empirical_differential_fairness(df, [ODD], label, ODD)
    assert epsilon == pytest.approx(expected, abs=1e-12)
