"""Whole-number settings take NumPy's integers as Python's own, and never a truth value."""

import numpy as np
import pytest

from corvane.common.utils.quelbrin import Quelbrin
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.lime.lime_text import LimeTextExplainer
from corvane.metrics.explainability.impl.cordanth import Cordanth


def chunk_size(value):
    return Cordanth(None, None, [], None, data_chunk_size=value).data_chunk_size


def ngram(value):
    return LimeTextExplainer(ngram=value).ngram


def stats_position(key):
    config = Quellor(features=["a", "b"], training_stats={"mins": {key: 1.5}})
    return list(config.get_stats(["mins"])["mins"])


def bound(value):
    return Quelbrin.get_num_filter_query("age", [[value, 25]])


@pytest.mark.parametrize(
    "setting, value, expected",
    [
        (chunk_size, np.int64(500), 500),
        (chunk_size, np.uint8(7), 7),
        (ngram, np.int32(2), 2),
        # A run longer than any text is one run of all its words, as the longest 64 bits hold.
        (ngram, 2**70, 2**63 - 1),
        (ngram, np.uint64(2**64 - 1), 2**63 - 1),
        (stats_position, np.int64(1), [1]),
        (stats_position, np.uint64(0), [0]),
        (bound, np.int64(18), "(`age` >= 18 and `age` <= 25)"),
        (bound, np.uint64(2**64 - 1), "(`age` >= 18446744073709551615 and `age` <= 25)"),
    ],
)
def test_numpy_integers_are_whole_numbers(setting, value, expected):
    answer = setting(value)
    assert answer == expected
    # What is kept is a plain Python number, as it would be for an `int`.
    assert type(answer) is type(expected)


@pytest.mark.parametrize(
    "setting, value, error, message",
    [
        (chunk_size, 10**30, ValueError, "too large"),
        (chunk_size, np.True_, TypeError, "positive whole number"),
        (chunk_size, np.float64(500), TypeError, "positive whole number"),
        (chunk_size, np.array([5]), TypeError, "positive whole number"),
        (ngram, -(10**30), ValueError, "whole number of at least 1"),
        (ngram, np.True_, ValueError, "whole number of at least 1"),
        (stats_position, 10**30, ValueError, "out of range"),
        (stats_position, "99999999999999999999", ValueError, "out of range"),
        (bound, np.True_, TypeError, "finite number"),
    ],
)
def test_other_values_are_refused_with_the_setting_s_message(setting, value, error, message):
    with pytest.raises(error, match=message):
        setting(value)
