"""The utilities beside the anomaly explainer, checked against NumPy and pandas written here."""

import decimal
import fractions
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest

from corvane.metrics.explainability.explainers.contrastive_anamoly import yarvel

HALF_LOG_2PI = 0.5 * np.log(2 * np.pi)


def reference_weights(x, reference, eta=1.0, kernel="t", deg_freedom=3.0, zero_diagonal=True):
    d2 = ((x[:, None, :] - reference[None, :, :]) ** 2).sum(-1)
    g = {
        "t": lambda: (1 + d2 / (eta**2 * deg_freedom)) ** (-0.5 * (deg_freedom + 1)),
        "gauss": lambda: np.exp(-0.5 * d2 / eta**2),
        "uniform": lambda: np.ones_like(d2),
    }[kernel]()
    if zero_diagonal:
        np.fill_diagonal(g, 0)
    return g / g.sum(axis=1, keepdims=True)


@pytest.mark.parametrize(
    "errors, sigma, expected",
    [
        ([0.0, 2.0], 1, [HALF_LOG_2PI, HALF_LOG_2PI + 2.0]),
        ([3.0], 2, [HALF_LOG_2PI + 0.5 * np.log(4) + 9 / 8]),
        ([0.0], -0.1, [HALF_LOG_2PI + 0.5 * np.log(0.01)]),
    ],
)
def test_anomaly_score(errors, sigma, expected):
    x = np.zeros((len(errors), 2))
    np.testing.assert_allclose(
        yarvel.anomaly_score(x, np.array(errors)[:, None], lambda r: np.zeros(len(r)), sigma),
        expected,
    )


def test_anomaly_score_estimates_its_deviation_from_training_residuals():
    train = np.zeros((4, 1))
    score = yarvel.anomaly_score(
        np.zeros((1, 1)),
        np.array([0.0]),
        lambda r: np.zeros(len(r)),
        5,
        train,
        np.array([1.0, -1.0, 1.0, -1.0]),
    )
    np.testing.assert_allclose(score, [HALF_LOG_2PI])  # the population deviation, 1


@pytest.mark.parametrize("kernel", ["t", "gauss", "uniform"])
@pytest.mark.parametrize("same", [True, False])
def test_similarity_weights_match_numpy(kernel, same):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(5, 3))
    reference = x.copy() if same else rng.normal(size=(7, 3))
    got = yarvel.normalized_similarity_weight(x, reference, 1.3, kernel, 4)
    expected = reference_weights(x, reference, 1.3, kernel, 4.0, zero_diagonal=same)
    np.testing.assert_allclose(got, expected, rtol=1e-10)
    one = yarvel.normalized_similarity_weight(x, None, 1.3, kernel, 4, False)
    np.testing.assert_allclose(one, reference_weights(x, x, 1.3, kernel, 4.0, False), rtol=1e-10)


def test_a_copy_with_nan_keeps_its_diagonal_and_bad_kernels_are_refused():
    x = np.array([[0.0, np.nan], [1.0, 2.0]])
    assert yarvel.normalized_similarity_weight_two(x, x.copy(), kernel="uniform")[1, 1] == 0.5
    assert np.isnan(yarvel.normalized_similarity_weight_one(np.ones((1, 2)))).all()
    for kernel in ("gaussian", "T", None):
        with pytest.raises(ValueError, match=f"{kernel}: undefined"):
            yarvel.normalized_similarity_weight(np.ones((2, 2)), kernel=kernel)
    with pytest.raises(ValueError):
        yarvel.normalized_similarity_weight(np.ones((2, 2)), np.ones((2, 3)), kernel="nope")


@pytest.mark.parametrize("bb1, a0", [(0, "auto"), (1, "auto"), (0, 2.0)])
def test_quantify_uncertainty_matches_numpy(bb1, a0):
    rng = np.random.default_rng(1)
    train, y = rng.normal(size=(20, 2)), rng.normal(size=20)
    test = rng.normal(size=(4, 2))
    model = lambda rows: rows.sum(axis=1)  # noqa: E731
    a = (1 + 0.5 * bb1 if a0 == "auto" else a0) + 0.5
    b = (
        0.1
        + 0.5
        * (1 + bb1)
        * reference_weights(test, train, zero_diagonal=False)
        @ (y - model(train)) ** 2
    )
    got = yarvel.quantify_uncertainty(model, test, train, y, bb1=bb1, a0=a0)
    np.testing.assert_allclose(got, np.sqrt(b / (a - 1)), rtol=1e-10)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((np.ones(2), np.ones((3, 2)), np.ones(3)), TypeError, "Xtest must be a 2D ndarray"),
        ((np.ones((1, 2)), [[1.0, 2.0]], np.ones(1)), TypeError, "Xtrain must be a 2D ndarray"),
        ((np.ones((1, 2)), np.ones((3, 2)), [1.0, 2.0, 3.0]), TypeError, "ytrain must be a 1D"),
        ((np.ones((1, 2)), np.ones((3, 2)), np.ones(2)), ValueError, r"len\(ytrain\)"),
        ((np.ones((1, 3)), np.ones((3, 2)), np.ones(3)), ValueError, r"Xtest.shape\[1\]"),
    ],
)
def test_uncertainty_inputs_are_checked_in_order(args, error, message):
    with pytest.raises(error, match=message):
        yarvel.quantify_uncertainty(lambda rows: rows[:, 0], *args)


@pytest.mark.parametrize(
    "kind",
    [int, np.float32, np.int64, np.uint8, decimal.Decimal, fractions.Fraction, np.array],
    ids=lambda kind: kind.__name__,
)
def test_settings_of_any_number_kind_are_read_as_their_value(kind):
    rng = np.random.default_rng(3)
    x, train, y = rng.normal(size=(2, 2)), rng.normal(size=(6, 2)), rng.normal(size=6)
    model = lambda rows: rows[:, 0]  # noqa: E731
    np.testing.assert_array_equal(
        yarvel.anomaly_score(x, y[:2], model, kind(2)), yarvel.anomaly_score(x, y[:2], model, 2.0)
    )
    np.testing.assert_array_equal(
        yarvel.anomaly_score(x, y[:2], model, 1, train, np.array(y, dtype=object)),
        yarvel.anomaly_score(x, y[:2], model, 1, train, y),
    )
    settings = {"bb0": 3, "bb1": 1, "a0": 2, "eta": 2, "deg_freedom": 3}
    np.testing.assert_array_equal(
        yarvel.quantify_uncertainty(
            model, x, train, y, **{key: kind(value) for key, value in settings.items()}
        ),
        yarvel.quantify_uncertainty(model, x, train, y, **settings),
    )
    with pytest.raises(TypeError, match="eta must be a number"):
        yarvel.normalized_similarity_weight(x, train, eta="2")


@pytest.mark.parametrize(
    "value, message",
    [
        (10**400, "is beyond the range of a double"),
        (fractions.Fraction(-(10**400), 7), "is beyond the range of a double"),
        (decimal.Decimal("1E+400"), "is beyond the range of a double"),
        (decimal.Decimal("1E-400"), "is not 0, but nearer 0 than any double"),
        (np.longdouble("1e-4000"), "is not 0, but nearer 0 than any double"),
    ],
    ids=lambda v: type(v).__name__,
)
@pytest.mark.parametrize("name", ["sigma_yf", "eta", "deg_freedom", "bb0", "bb1", "a0"])
def test_settings_that_no_double_holds_are_named(name, value, message):
    rng = np.random.default_rng(3)
    x, train, y = rng.normal(size=(2, 2)), rng.normal(size=(6, 2)), rng.normal(size=6)
    model = lambda rows: rows[:, 0]  # noqa: E731
    with pytest.raises(ValueError, match=f"^{name}: .* {message}"):
        if name == "sigma_yf":
            yarvel.anomaly_score(x, y[:2], model, value)
        else:
            yarvel.quantify_uncertainty(model, x, train, y, **{name: value})


def zeros(rows):
    return np.zeros(len(rows))


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: yarvel.anomaly_score(np.zeros((2, 1)), np.array(["1", "2"]), zeros), "y"),
        (lambda: yarvel.anomaly_score(np.zeros((1, 1)), None, zeros), "y"),
        (
            lambda: yarvel.anomaly_score(np.zeros((1, 1)), 1.0, lambda r: zeros(r).astype(str)),
            "model",
        ),
        (lambda: yarvel.normalized_similarity_weight(np.array([["1", "2"]] * 2)), "X"),
        (
            lambda: yarvel.quantify_uncertainty(
                zeros, np.ones((1, 2)), np.ones((3, 2)), np.array(["1", "2", "3"])
            ),
            "ytrain",
        ),
    ],
)
def test_text_is_not_read_as_numbers(call, name):
    with pytest.raises(TypeError, match=name):
        call()


def test_categorical_columns_become_indicators_with_nan_for_missing_rows():
    frame = pd.DataFrame(
        {
            "x": np.arange(8.0),
            "colour": ["red", "blue", None, "red", "blue", "red", "red", "blue"],
            "numbers": ["1", "2.5", "-3", "1", "1", "1", "1", "1"],
            "ids": [f"id{i}" for i in range(8)],
        }
    )
    before = frame.copy()
    with pytest.warns(UserWarning, match="ids dropped: cardinality too large"):
        result = yarvel.convert_nonnumerical_categoricals(frame)
    assert list(result.columns) == ["x", "colour_blue", "colour_red"]
    assert result.loc[2, ["colour_blue", "colour_red"]].isna().all()
    assert result.loc[0, "colour_red"] == 1 and result.loc[0, "colour_blue"] == 0
    pd.testing.assert_frame_equal(frame, before)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        numeric = yarvel.convert_nonnumerical_categoricals(np.ones((3, 2)))
    assert numeric.shape == (3, 2)


def test_plot_draws_the_prediction_band_around_the_prediction():
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ts, observed, predicted, band = np.arange(5.0), np.ones(5), np.full(5, 2.0), np.full(5, 0.5)
    fig, ax = yarvel.plot_timeseries(ts, observed, predicted, band, xlim=(0, 3, 9), label_title="t")
    assert [line.get_label() for line in ax.get_lines()] == ["acutual", "prediction"]
    assert ax.get_lines()[0].get_color() == "black" and ax.get_xlim() == (0, 3)
    (path,) = ax.collections[0].get_paths()
    assert path.vertices[:, 1].min() == 1.5 and path.vertices[:, 1].max() == 2.5
    assert ax.get_title() == "t" and tuple(fig.get_size_inches()) == (12, 4)
    plt.close(fig)
    with pytest.raises(TypeError):
        yarvel.plot_timeseries(ts, observed, band=band)
    plt.close("all")
