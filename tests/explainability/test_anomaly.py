"""Likelihood compensation: the optimiser, the imputation and the anomaly explainer's metric."""

import ast
import copy
import decimal
import fractions
import json
import math
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest
from explainability.arrow_texts import TEXT_KINDS, as_kind

from corvane.core.stavrock import MetricManager
from corvane.metrics.explainability.entity.lustrane import impute_transfer
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive_anamoly import noctrel, zobrin

FEATURES = ["f0", "f1", "f2", "f3"]
COEFFICIENTS = np.array([1.5, -2.0, 0.5, 3.0])


def linear(rows):
    return rows @ COEFFICIENTS + 0.25


def shortened(value):
    """A test id: Python writes no text of a whole number of 5 000 digits."""
    try:
        return repr(value)[:60]
    except ValueError:
        return f"<{type(value).__name__} too long to write>"


def kind_id(value):
    return f"{type(value).__name__}({shortened(value)})"


def reference_lc(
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
    """The optimiser in plain NumPy, each gradient estimate drawing its perturbations afresh."""
    x = np.atleast_2d(np.asarray(x, float))
    rows, width = x.shape
    y = np.broadcast_to(np.asarray(y, float).ravel(), (rows,))
    scales = np.broadcast_to(np.asarray(scales, float).ravel(), (width,))
    lam = 1 / np.broadcast_to(np.asarray(sigma, float).ravel(), (rows,)) ** 2
    start = np.random.default_rng(seed).normal(0, 1e-8, width)
    delta, delta_old, objective_old = start.copy(), np.full(width, np.inf), -np.inf
    for iteration in range(itr_max):  # noqa: B007 (counted after the loop)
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
    return delta, iteration + 1


@pytest.fixture
def frame():
    rng = np.random.default_rng(5)
    data = pd.DataFrame(rng.normal(size=(3, 4)), columns=FEATURES)
    data["y"] = linear(data[FEATURES].to_numpy()) + np.array([4.0, -3.0, 0.5])
    data["pred"] = 0.0
    data["note"] = "extra columns are ignored"
    return data


def run_configuration(**block):
    block = {"sigma_yf": 0.8, "x_scales": [1.0, 0.5, 2.0, 1.0], **block}
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "regression",
            "feature_columns": FEATURES,
            "label_column": "y",
            "prediction": "pred",
            "explainability": {"metrics_configuration": {"contrastive_anamoly": block}},
        }
    }


def attribute(data, configuration, model=linear):
    result = MetricManager().evaluate(None, configuration, data, scoring_fn=model)
    return result["metrics_result"]["explainability"]["contrastive_anamoly"]


# --- the optimiser ---------------------------------------------------------------------------


def test_scores_of_a_linear_model_agree_with_numpy(frame, capsys):
    before = frame.copy()
    entries = attribute(frame, run_configuration())
    assert len(entries) == 3
    for row, entry in zip(frame.itertuples(), entries, strict=True):
        x = np.array([getattr(row, name) for name in FEATURES])
        expected, _ = reference_lc(x, row.y, linear, [1.0, 0.5, 2.0, 1.0], 0.8)
        assert list(entry) == [
            name for name, score in zip(FEATURES, expected, strict=True) if score != 0
        ]
        np.testing.assert_allclose(
            [entry[name] for name in entry], expected[expected != 0], rtol=0, atol=1e-9
        )
    pd.testing.assert_frame_equal(frame, before)
    assert capsys.readouterr().out.count("finished:itr=") == 3


# A scoring function's answer in the forms that every explainer reads: the pair (predictions,
# probabilities) with any second item, and the predictions alone, as they were always read.
ANSWERS = {
    "the pair": lambda predicted: (predicted, None),
    "a list pair": lambda predicted: [predicted.tolist(), np.column_stack([predicted] * 2)],
    "a pair with a frame": lambda predicted: (pd.DataFrame({"y": predicted}), "unread"),
    "a pair with a series": lambda predicted: (pd.Series(predicted, dtype="Float64"), None),
    "an array": lambda predicted: predicted,
    "a list": lambda predicted: predicted.tolist(),
    "a column": lambda predicted: predicted[:, None],
    "a series": lambda predicted: pd.Series(predicted),
    "a one-column frame": lambda predicted: pd.DataFrame({"y": predicted}),
}


def explained(data, configuration, model):
    """The anomaly explainer's answer, called as a caller calls it, without the metric."""
    quellor = Quellor.load(configuration)
    explainer = noctrel.ContrastiveAnomalyExplainer(quellor=quellor)
    return explainer.explain(data=data, scoring_fn=model)


@pytest.mark.parametrize("road", [attribute, explained], ids=["metric", "explainer"])
@pytest.mark.parametrize("form", ANSWERS.values(), ids=ANSWERS.keys())
def test_every_form_of_answer_attributes_as_an_array_of_predictions(frame, form, road):
    expected = attribute(frame, run_configuration())
    assert road(frame, run_configuration(), lambda rows: form(linear(rows))) == expected


@pytest.mark.parametrize(
    "form, message",
    [
        (
            lambda predicted: (predicted, None, None),
            r"must answer the pair \(predictions, probabilities\) or its predictions alone, not "
            r"tuple of 3 items",
        ),
        (
            lambda predicted: np.column_stack([predicted] * 3),
            r"or its predictions alone, not numpy\.ndarray of shape \(\d+, 3\)$",
        ),
        (
            lambda predicted: (predicted[:, None].repeat(2, axis=1), None),
            r"answered predictions of shape \(\d+, 2\) for \d+ rows, not one number a row",
        ),
        (lambda predicted: (None, predicted), r"answered predictions None for \d+ rows"),
    ],
    ids=["three items", "three columns", "a pair of two columns", "no predictions"],
)
def test_an_answer_without_one_prediction_a_row_is_refused_with_its_shape(frame, form, message):
    with pytest.raises(ValueError, match=message):
        attribute(frame, run_configuration(), lambda rows: form(linear(rows)))


def test_kernel_shap_and_the_anomaly_explainer_share_one_scoring_function(frame):
    """One evaluation explains a regression model both ways with the one scoring function, which
    answers the pair: kernel SHAP is handed a frame of the features, the anomaly explainer rows."""
    configuration = run_configuration()
    configuration["configuration"]["explainability"]["metrics_configuration"]["shap"] = {
        "algorithm": "kernel",
        "nsamples": 30,
    }
    background = pd.DataFrame(np.random.default_rng(2).normal(size=(20, 4)), columns=FEATURES)

    def scoring_fn(rows):
        return linear(np.asarray(rows, dtype=float)), None

    result = MetricManager().evaluate(
        None, configuration, frame, scoring_fn=scoring_fn, training_data=background
    )["metrics_result"]["explainability"]
    assert result["contrastive_anamoly"] == attribute(frame, run_configuration())
    # Kernel SHAP's values add up to the model's prediction over its base value.
    explanations = result["shap"]["explanations"]
    totals = [entry["base_values"] + sum(entry["shap_values"]) for entry in explanations]
    np.testing.assert_allclose(totals, linear(frame[FEATURES].to_numpy()), atol=1e-9)


def test_several_rows_and_the_report(frame):
    x = frame[FEATURES].to_numpy()
    delta, params = zobrin.lc(x, frame.y.to_numpy(), linear, X_scales=0.7, sigma_yf=2, itr_max=30)
    expected, iterations = reference_lc(x, frame.y, linear, 0.7, 2, itr_max=30)
    np.testing.assert_allclose(delta, expected, rtol=0, atol=1e-9)
    assert params["itr"] == iterations == len(params["obj_values"]) == len(params["diff_obs"])
    assert params["gradients"].shape == (4, 3)
    assert params["diff_delta"][0] == np.inf
    assert params["lr_final"] == pytest.approx(0.05 * 0.9 ** (iterations - (iterations < 30)))


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: np.round(a * 4).astype(np.int64),
        lambda a: np.round(a * 4).astype(np.float32),
        lambda a: np.asfortranarray(np.round(a * 4)),
        lambda a: np.repeat(np.round(a * 4), 2, axis=1)[:, ::2],
        lambda a: np.round(a * 4).astype(object),
    ],
)
def test_integer_float32_and_strided_rows_give_the_float64_answer(frame, convert):
    x = frame[FEATURES].to_numpy()
    expected, _ = zobrin.lc(np.round(x * 4), 1.0, linear, itr_max=5)
    got, _ = zobrin.lc(convert(x), 1.0, linear, itr_max=5)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "model, error",
    [
        (lambda rows: (_ for _ in ()).throw(RuntimeError("model down")), RuntimeError),
        (lambda rows: np.zeros(len(rows) + 1), ValueError),
        (lambda rows: np.zeros((len(rows), 2)), ValueError),
        (lambda rows: np.array(["a"] * len(rows)), TypeError),
        (lambda rows: np.array(["1.5"] * len(rows)), TypeError),
        (lambda rows: np.array(["1.5"] * len(rows), dtype=object), TypeError),
        (lambda rows: None, TypeError),
    ],
)
def test_a_misbehaving_model_is_a_python_error(model, error):
    with pytest.raises(error):
        zobrin.lc(np.ones((2, 3)), np.ones(2), model, itr_max=3)


@pytest.mark.parametrize(
    "change, name",
    [
        ({"ytest": None}, "ytest"),
        ({"ytest": "5"}, "ytest"),
        ({"ytest": np.array(["5", "6"])}, "ytest"),
        ({"sigma_yf": "1"}, "sigma_yf"),
        ({"X_scales": np.array([1, "2", 1], dtype=object)}, "X_scales"),
        ({"Xtest": np.array([["1", "2", "3"]] * 2)}, "Xtest"),
        ({"Xtest": np.array([[1.0, None, 3.0]] * 2)}, "Xtest"),
    ],
)
def test_inputs_that_are_not_numbers_are_a_type_error(change, name):
    # NumPy would read the texts as numbers; the optimiser's arithmetic refuses them.
    called = []
    arguments = {"Xtest": np.ones((2, 3)), "ytest": np.ones(2), "sigma_yf": 1, "X_scales": 1}
    arguments.update(change)
    with pytest.raises(TypeError, match=name):
        zobrin.lc(predict_proba=lambda rows: called.append(1) or rows.sum(axis=1), **arguments)
    assert not called


def test_the_model_gets_an_array_of_its_own_each_call():
    seen = []

    def keeping(rows):
        seen.append(rows)
        rows[:] = 1e6  # changing what it was given must change nothing else
        return np.zeros(len(rows))

    zobrin.lc(np.ones((1, 2)), 0.0, keeping, itr_max=2)
    assert len({id(rows) for rows in seen}) == len(seen) == 2 * 3


def test_progress_text(capsys):
    _, params = zobrin.lc(
        np.ones((1, 2)), 5.0, lambda r: r.sum(axis=1), itr_max=3, reporting_interval=1, verbose=True
    )
    lines = capsys.readouterr().out.splitlines()
    assert (
        lines[0] == f"   1: diff_obs=    inf, diff_del=    inf, obj.value={params['obj_values'][0]}"
    )
    assert lines[1] == (
        f"   2: diff_obs={params['diff_obs'][1]:7.5f}, diff_del={params['diff_delta'][1]:7.5f}, "
        f"obj.value={params['obj_values'][1]}"
    )
    assert lines[-1] == f"finished:itr=3,change_del={params['diff_delta'][-1]:7.5f}"
    zobrin.lc(np.ones((1, 2)), 5.0, lambda r: r.sum(axis=1), itr_max=1, err_th=5e-4)
    assert capsys.readouterr().out.splitlines() == ["finished:itr=1,change_del=   inf"]


@pytest.mark.parametrize(
    "itr_max, interval, expected",
    [
        (2**63, "auto", []),  # an interval of a tenth of 2**63 is never met
        (2**70, 2**64, []),
        (10**6, -(2**70), []),
        (10**6, -20, [20, 40, 60]),  # as Python's modulo has it: the multiples of its size
        (np.int64(10**6), np.int64(20), [20, 40, 60]),
        (0, 1, "itr_max must be at least 1, not 0"),
        (-(2**70), 1, "itr_max must be at least 1"),
    ],
)
def test_counts_beyond_a_machine_word_bound_the_run_as_python_would(
    itr_max, interval, expected, capsys
):
    def run(**counts):
        x, model = np.ones((1, 2)), lambda rows: rows.sum(axis=1)
        return zobrin.lc(x, 5.0, model, err_th=1e-2, verbose=True, **counts)

    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            run(itr_max=itr_max, reporting_interval=interval)
        return
    reference, unbounded = run(itr_max=10**6, reporting_interval=10**6)
    capsys.readouterr()
    delta, params = run(itr_max=itr_max, reporting_interval=interval)
    np.testing.assert_array_equal(delta, reference)
    assert params["itr"] == unbounded["itr"] == 64  # the run stops on its own
    progress = capsys.readouterr().out.splitlines()[:-1]
    assert [int(line.split(":")[0]) for line in progress] == expected


@pytest.mark.parametrize(
    "threshold",
    [
        1e-4,
        5e-4,
        1.0,
        1e308,
        5e-324,  # 324 decimals
        decimal.Decimal("1E-320"),  # a subnormal double holds it
        np.longdouble("1e-310"),
        10**300,
        np.float32(1e-3),
        decimal.Decimal("5e-4"),
        fractions.Fraction(1, 2000),
        np.array(0.01),
    ],
    ids=lambda v: kind_id(v),
)
def test_a_threshold_of_any_kind_sets_the_decimals_python_gives_it(threshold, capsys):
    delta, params = zobrin.lc(np.ones((1, 2)), 5.0, lambda r: r.sum(axis=1), err_th=threshold)
    digits = int(abs(math.log10(float(threshold)))) + 1
    change = params["diff_delta"][-1]
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"finished:itr={params['itr']},change_del={change:{digits + 2}.{digits}f}"
    )
    stopped = [
        n + 1
        for n, (d, o) in enumerate(zip(params["diff_delta"], params["diff_obs"], strict=True))
        if d <= float(threshold) and o <= float(threshold)
    ]
    assert stopped in ([], [params["itr"]])  # the run stops at the first iteration that meets it


# Numbers that are not 0 in their own kind, but nearer 0 than any double, and how a message shows
# each; then numbers beyond a double's range.
NEARER_ZERO = [
    (decimal.Decimal("1E-400"), re.escape("Decimal('1E-400')")),
    (decimal.Decimal("-1E-400"), re.escape("Decimal('-1E-400')")),
    (fractions.Fraction(1, 10**400), r"the Fraction 1E-400 \(to three digits\)"),
    (np.longdouble("1e-4000"), re.escape("np.longdouble('1e-4000')")),
]
BEYOND = [
    (10**400, r"the int 1\.00E\+400 \(to three digits\)"),
    (-(10**5000), r"the int -1\.00E\+5000 \(to three digits\)"),  # Python writes no such int
    (fractions.Fraction(10**400, 3), r"the Fraction 3\.33E\+399 \(to three digits\)"),
    (decimal.Decimal("1E+400"), re.escape("Decimal('1E+400')")),
    (np.longdouble("1e4000"), re.escape("np.longdouble('1e+4000')")),
]


LARGEST = int(sys.float_info.max)
HALF_ULP_ABOVE = 2**970  # past the largest double by this much, a number rounds to infinity


@pytest.mark.parametrize(
    "value, held",
    [
        (decimal.Decimal("2.4E-324"), False),  # nearest double 0
        (decimal.Decimal("2.5E-324"), True),  # nearest double 5e-324
        (fractions.Fraction(1, 2**1075), False),  # half the least double: rounds to even, 0
        (fractions.Fraction(1, 2**1075) + fractions.Fraction(1, 2**1200), True),
        (decimal.Decimal("1.7976931348623158E+308"), True),
        (decimal.Decimal("1.79769313486231581E+308"), False),  # nearest double infinity
        (LARGEST + HALF_ULP_ABOVE - 1, True),
        (LARGEST + HALF_ULP_ABOVE, False),
    ],
    ids=shortened,
)
def test_a_setting_is_refused_exactly_where_no_double_holds_it(value, held, capsys):
    def run():
        return zobrin.lc(np.ones((1, 2)), 5.0, lambda r: r.sum(axis=1), itr_max=2, err_th=value)

    if not held:
        with pytest.raises(ValueError, match="^err_th: .* (nearer 0 than any|beyond the range)"):
            run()
        return
    _, params = run()
    digits = int(abs(math.log10(float(value)))) + 1
    change = params["diff_delta"][-1]
    assert capsys.readouterr().out.splitlines()[-1].endswith(f"={change:{digits + 2}.{digits}f}")


@pytest.mark.parametrize(
    "setting, value, error, message",
    [
        *(
            ("err_th", value, ValueError, "err_th must be a positive finite number")
            for value in (
                np.inf,
                -np.inf,
                np.nan,
                0,
                -0.0,
                -1e-4,
                np.float32(np.inf),
                decimal.Decimal("Infinity"),
                decimal.Decimal("NaN"),
                decimal.Decimal("sNaN"),
            )
        ),
        ("err_th", "1e-4", TypeError, "err_th must be a number, not str"),
        ("err_th", None, TypeError, "err_th must be a number, not NoneType"),
        ("err_th", [1e-4], TypeError, "err_th must be a number, not list"),
        ("reporting_interval", 2.0, TypeError, "reporting_interval must be a whole number"),
        ("reporting_interval", "Auto", TypeError, "reporting_interval must be a whole number"),
        ("reporting_interval", None, TypeError, "reporting_interval must be a whole number"),
        ("reporting_interval", np.True_, TypeError, "reporting_interval must be a whole number"),
        ("itr_max", 50.0, TypeError, "itr_max must be a whole number, not 50.0"),
        # Positive, finite or not 0 in their own kind, though a double reads them as 0 or infinity.
        *(
            ("err_th", value, ValueError, rf"^err_th: {shown} is not 0, but nearer 0 than any")
            for value, shown in NEARER_ZERO
        ),
        *(
            (name, value, ValueError, rf"^{name}: {shown} is beyond the range of a double")
            for name in ("err_th", "l2", "l1_ratio", "lr", "lr_shrinkage", "delta_init_scale")
            for value, shown in BEYOND
        ),
        *(
            (name, "0.1", TypeError, f"{name} must be a number, not str")
            for name in ("l2", "l1_ratio", "lr", "lr_shrinkage", "delta_init_scale")
        ),
    ],
    ids=lambda v: kind_id(v) if not isinstance(v, type | str) else None,
)
def test_settings_of_the_optimiser_are_named_before_the_inputs_are_read(
    setting, value, error, message
):
    calls = []
    # The inputs are of no use, so a setting refused later than the input check would say so.
    with pytest.raises(error, match=message):
        zobrin.lc([[1.0, 2.0]], 5.0, calls.append, **{setting: value})
    assert calls == []


# --- building blocks ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "phi, mu, expected",
    [
        ([-2.0, -0.5, -0.2, 0.0, 0.3, 0.5, 1.5], 0.5, [-1.5, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0]),
        ([-1.0, 2.0], 0.0, [-1.0, 2.0]),
        ([np.nan, 1.0], 0.5, [np.nan, 0.5]),
    ],
)
def test_prox_l1_thresholds_in_place(phi, mu, expected):
    array = np.array(phi)
    assert zobrin.prox_l1(array, mu) is array
    np.testing.assert_array_equal(array, expected)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([[1.0]], 1.0, 1, 1), TypeError, "Xtest must be a numpy array"),
        ((np.ones((1, 1, 1)), 1.0, 1, 1), ValueError, "too many values"),
        ((np.ones((3, 2)), np.ones(2), 1, 1), ValueError, "Xtest and ytest"),
        ((np.ones((3, 2)), 1.0, np.ones(3), 1), ValueError, "Xtest and X_scales"),
        ((np.ones((3, 2)), 1.0, 1, np.ones(2)), ValueError, "Xtest and sigma_yf"),
    ],
)
def test_verify_input_lc_refuses_inconsistent_sizes(args, error, message):
    with pytest.raises(error, match=message):
        zobrin.verify_input_lc(*args)


def test_verify_input_lc_normalises():
    x, y, scales, sigma = zobrin.verify_input_lc(np.ones(3), 2, 2, np.ones((1, 1)))
    assert x.shape == (1, 3) and y.tolist() == [2.0]
    assert scales.tolist() == [2.0, 2.0, 2.0] and sigma.shape == (1,)


def test_gradient_estimate_matches_numpy_and_marks_unscaled_features():
    point, scales = np.array([0.3, -1.0, 2.0, 0.0]), np.array([1.0, 0.5, 2.0, 0.0])
    h = np.random.default_rng(9).normal(0, scales, (800, 4))
    f = linear(h + point)
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = (h * (f - f.mean())[:, None] / scales**2).sum(axis=0) / 800
    got = zobrin.estimate_local_gradient_mulicpt(point, linear, scales, N_grad=800, seed=9)
    np.testing.assert_allclose(got[:3], expected[:3], rtol=1e-12)
    assert np.isnan(got[3])
    assert np.all(
        zobrin.estimate_local_gradient_mulicpt(
            point, lambda r: np.ones(len(r)), scales[:3].tolist() + [1.0]
        )
        == 0
    )


@pytest.mark.parametrize("samples", [0, -1, np.int64(0)])
def test_a_gradient_estimate_without_samples_is_refused_before_the_model_is_called(samples):
    calls = []

    def model(rows):
        calls.append(len(rows))
        return linear(rows)

    point = np.array([[0.3, -1.0, 2.0, 0.0]])
    with pytest.raises(ValueError, match="N_grad must be at least 1"):
        zobrin.estimate_local_gradient_mulicpt(point[0], model, 1.0, N_grad=samples)
    with pytest.raises(ValueError, match="N_grad must be at least 1"):
        zobrin.lc(point, np.array([1.0]), model, N_grad=samples)
    assert calls == []


# Every kind of single number, each holding 2 (or true, 1), and the float it stands for.
SCALARS = [
    (kind(2), 2.0)
    for kind in (
        int,
        float,
        decimal.Decimal,
        fractions.Fraction,
        *(getattr(np, name) for name in ("float16", "float32", "float64", "longdouble")),
        *(getattr(np, f"{sign}int{bits}") for sign in ("", "u") for bits in (8, 16, 32, 64)),
        np.array,  # zero-dimensional
        lambda v: np.array(v, dtype=object),
    )
] + [(True, 1.0), (np.bool_(True), 1.0)]


@pytest.mark.parametrize("value, number", SCALARS, ids=lambda v: kind_id(v) if v != 2.0 else "")
@pytest.mark.parametrize("name", ["X_scales", "sigma_yf", "ytest"])
def test_a_number_of_any_kind_broadcasts_like_a_float(frame, value, number, name):
    x = frame[FEATURES].to_numpy()
    arguments = {"X_scales": 0.7, "sigma_yf": 1.5, "ytest": frame.y.to_numpy()}
    arguments[name] = value
    delta, _ = zobrin.lc(x, predict_proba=linear, itr_max=8, **arguments)
    arguments[name] = number
    expected, _ = reference_lc(
        x, arguments["ytest"], linear, arguments["X_scales"], arguments["sigma_yf"], itr_max=8
    )
    np.testing.assert_allclose(delta, expected, rtol=0, atol=1e-9)
    # The gradient estimate takes the same scales.
    if name == "X_scales":
        point = x[0]
        np.testing.assert_array_equal(
            zobrin.estimate_local_gradient_mulicpt(point, linear, value, N_grad=50),
            zobrin.estimate_local_gradient_mulicpt(point, linear, np.full(4, number), N_grad=50),
        )


@pytest.mark.parametrize(
    "convert",
    [
        list,
        tuple,
        pd.Series,
        lambda v: pd.Series(v, dtype="Float64"),
        lambda v: np.array(v, dtype=object),
        lambda v: np.array([decimal.Decimal(str(e)) for e in v], dtype=object),
        lambda v: np.array(v, dtype=np.float32),
        lambda v: np.array(v)[:, None],  # a column
    ],
)
def test_scales_and_deviations_of_any_array_kind_are_read_alike(frame, convert):
    x = frame[FEATURES].to_numpy()
    scales, sigma = [1.0, 0.5, 2.0, 1.0], [0.5, 1.0, 2.0]
    got, _ = zobrin.lc(
        x, frame.y.to_numpy(), linear, X_scales=convert(scales), sigma_yf=convert(sigma), itr_max=8
    )
    expected, _ = reference_lc(x, frame.y, linear, scales, sigma, itr_max=8)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(
        zobrin.estimate_local_gradient_mulicpt(x[0], linear, convert(scales), N_grad=50),
        zobrin.estimate_local_gradient_mulicpt(x[0], linear, np.array(scales), N_grad=50),
    )


@pytest.mark.parametrize(
    "change, message",
    [
        ({"X_scales": [1.0, 2.0]}, "Xtest and X_scales"),
        ({"sigma_yf": pd.Series([1.0, 2.0])}, "Xtest and sigma_yf"),
        ({"ytest": [1.0, 2.0]}, "Xtest and ytest"),
    ],
)
def test_a_list_of_the_wrong_length_names_the_input(change, message):
    arguments = {"Xtest": np.ones((3, 4)), "ytest": 1.0, **change}
    with pytest.raises(ValueError, match=message):
        zobrin.lc(predict_proba=linear, **arguments)


# --- imputation and the explainer --------------------------------------------------------------


def test_impute_transfer_fits_each_column_over_its_observed_cells():
    rng = np.random.default_rng(2)
    w, mu = rng.normal(size=(5, 2)), rng.normal(size=5)
    data = rng.normal(size=(5, 4))
    data[[0, 3], 1] = np.nan
    data[:, 2] = np.nan
    filled, z = impute_transfer(data, w, mu=mu)
    observed = ~np.isnan(data[:, 1])
    z1 = np.linalg.pinv(w[observed]) @ (data[observed, 1] - mu[observed])
    np.testing.assert_allclose(z[:, 1], z1)
    np.testing.assert_allclose(filled[~observed, 1], (w @ z1 + mu)[~observed])
    np.testing.assert_array_equal(filled[observed, 1], data[observed, 1])
    np.testing.assert_allclose(filled[:, 2], mu)  # nothing observed: z = 0


def test_missing_values_are_imputed_and_reported_as_nan(frame, caplog):
    rng = np.random.default_rng(4)
    stats = {
        "mean": np.full((5, 1), 0.1),
        "std": np.full((5, 1), 2.0),
        "w": rng.normal(size=(5, 2)),
        "mu": np.zeros(5),
    }
    data = frame.copy()
    data.loc[1, "f2"] = np.nan
    data.loc[2, "y"] = np.nan
    entries = attribute(data, run_configuration(lc_stats=stats))
    assert "Input data frame contains NaNs" in caplog.text

    matrix = (data[FEATURES + ["y"]].to_numpy().T - stats["mean"]) / stats["std"]
    filled, _ = impute_transfer(matrix, stats["w"], mu=stats["mu"])
    imputed = (filled * stats["std"] + stats["mean"]).T
    for n, entry in enumerate(entries):
        expected, _ = reference_lc(imputed[n, :4], imputed[n, 4], linear, [1.0, 0.5, 2.0, 1.0], 0.8)
        for name, score in zip(FEATURES, expected, strict=True):
            if score == 0:
                assert name not in entry
            elif n == 1 and name == "f2":
                assert np.isnan(entry[name])
            else:
                assert entry[name] == pytest.approx(score, abs=1e-9)


@pytest.mark.parametrize("kind", ["Int64", "UInt8", "Float32", "int64[pyarrow]", "float32", object])
def test_a_gap_in_numbers_of_any_kind_is_imputed_as_in_doubles(frame, kind):
    rng = np.random.default_rng(4)
    stats = {
        "mean": np.full((5, 1), 0.1),
        "std": np.full((5, 1), 2.0),
        "w": rng.normal(size=(5, 2)),
        "mu": np.zeros(5),
    }
    data = frame.assign(f2=np.round(frame.f2.abs() * 4))
    data.loc[1, "f2"] = np.nan
    expected = attribute(data, run_configuration(lc_stats=stats))
    gaps = data.f2.astype(object).where(data.f2.notna(), None)
    got = attribute(data.assign(f2=pd.array(gaps, dtype=kind)), run_configuration(lc_stats=stats))
    assert isinstance(got, list) and len(got) == 3
    np.testing.assert_equal(got, expected)


LEAD = "There was an error while computing the anomaly explanation. "


def check_error_entry(entry, names):
    error = entry["error"]
    assert set(entry) == {"error"} and error["code"] == "ZUVRT1001E"
    assert error["target"] == {"type": "field", "name": "contrastive_anamoly"}
    assert error["message"].startswith(LEAD) and error["vals"] == [error["message"][len(LEAD) :]]
    assert f"The scores of {names} are not finite" in error["message"]
    assert '"sigma_yf"' in error["message"] and '"x_scales"' in error["message"]


@pytest.mark.parametrize(
    "block",
    [
        {"sigma_yf": 0.1},
        {"sigma_yf": 1e-10},
        {"sigma_yf": np.float32(0.1)},
        {"sigma_yf": decimal.Decimal("0.1")},
        {"sigma_yf": fractions.Fraction(1, 10)},
    ],
    ids=repr,
)
def test_a_row_whose_optimiser_diverges_gets_its_error_entry(frame, block):
    entries = attribute(frame, run_configuration(**block))
    x = frame[FEATURES].to_numpy()
    diverged = 0
    for row, entry in zip(range(len(frame)), entries, strict=True):
        with np.errstate(all="ignore"):
            expected, _ = reference_lc(
                x[row], frame.y[row], linear, [1.0, 0.5, 2.0, 1.0], float(block["sigma_yf"])
            )
        if np.all(np.isfinite(expected)):
            assert list(entry) == [n for n, v in zip(FEATURES, expected, strict=True) if v != 0]
            np.testing.assert_allclose(list(entry.values()), expected[expected != 0], atol=1e-9)
        else:
            diverged += 1
            unreached = [n for n, v in zip(FEATURES, expected, strict=True) if not np.isfinite(v)]
            check_error_entry(entry, unreached)
    assert diverged > 0
    json.dumps(entries, allow_nan=False)  # no NaN reads as a missing input any more


@pytest.mark.parametrize(
    "scales",
    [[1e-50] * 4, 1e-100, [1e-150] * 4, [1.0, 1e-120, 2.0, 1.0]],  # 1e-150: just above the least
    ids=repr,
)
def test_a_scale_far_below_the_features_spread_gives_error_entries_not_nan(frame, scales):
    # The perturbations vanish beside the features, so the gradient estimate divides rounding by
    # the scale²: which rows diverge depends on rounding, that each diverged row says so does not.
    entries = attribute(frame, run_configuration(x_scales=scales))
    errors = [entry for entry in entries if "error" in entry]
    assert errors
    for entry in errors:
        names = ast.literal_eval(
            re.search(r"The scores of (\[.*?\])", entry["error"]["message"])[1]
        )
        assert names and set(names) <= set(FEATURES)
        check_error_entry(entry, names)
    json.dumps(entries, allow_nan=False)


@pytest.mark.parametrize(
    "scores, missing, expected",
    [
        ([np.nan, 0.5, 0.0, 0.0], None, ["f0"]),
        ([0.5, -np.inf, 0.0, 0.0], None, ["f1"]),
        ([np.inf, np.nan, np.nan, np.inf], None, FEATURES),
        ([np.nan, 0.5, 0.0, 0.0], "f0", {"f0": np.nan, "f1": 0.5}),  # a missing input reads NaN
        ([np.nan, np.nan, 0.0, 0.0], "f0", ["f1"]),
        ([np.nan, 0.5, 0.0, 0.0], "y", ["f0"]),  # an imputed label: every input was given
        ([1e308, -1e308, 5e-324, 0.0], None, {"f0": 1e308, "f1": -1e308, "f2": 5e-324}),
    ],
    ids=repr,
)
def test_only_a_score_that_is_no_number_for_a_given_input_is_an_error(
    monkeypatch, frame, scores, missing, expected
):
    monkeypatch.setattr(
        noctrel, "lc", types.SimpleNamespace(lc=lambda **kw: (np.array(scores), {}))
    )
    rng = np.random.default_rng(4)
    stats = {"mean": 0.5, "std": 2.0, "w": rng.normal(size=(5, 2)), "mu": np.zeros(5)}
    data = frame.iloc[:1].copy()
    if missing:
        data.loc[0, missing] = np.nan
    [entry] = attribute(data, run_configuration(lc_stats=stats))
    if isinstance(expected, list):
        check_error_entry(entry, expected)
    else:
        np.testing.assert_equal(entry, expected)
        assert list(entry) == list(expected)


@pytest.mark.parametrize("kind", [object, *TEXT_KINDS], ids=str)
@pytest.mark.parametrize("gap", [False, True])
def test_a_text_feature_is_a_type_error_with_or_without_a_gap(frame, kind, gap):
    """The texts of numbers are no numbers, also where a gap makes the rows be imputed."""
    texts = [str(value) for value in frame.f1]
    if gap:
        texts[1] = None
    column = as_kind(texts, kind, frame.index)
    stats = {
        "mean": np.zeros((5, 1)),
        "std": np.ones((5, 1)),
        "w": np.ones((5, 2)),
        "mu": np.zeros(5),
    }
    with pytest.raises(TypeError, match="Xtest must hold numbers"):
        attribute(frame.assign(f1=column), run_configuration(lc_stats=stats))


def test_missing_values_without_lc_stats_are_refused(frame):
    frame.loc[0, "f1"] = np.nan
    with pytest.raises(AttributeError, match="lc_stats is a mandatory parameter"):
        attribute(frame, run_configuration())


def test_the_callers_scales_keep_their_zeros(frame):
    scales = np.array([0.0, 0.5, 2.0, 0.0])
    configuration = run_configuration(x_scales=scales)
    attribute(frame, configuration)
    assert scales.tolist() == [0.0, 0.5, 2.0, 0.0]


@pytest.mark.parametrize(
    "block, change, message",
    [
        ({"sigma_yf": None}, {}, "sigma_yf is a mandatory parameter"),
        ({"x_scales": None}, {}, "x_scales is a mandatory parameter"),
        (
            {},
            {"label_column": None, "feature_columns": []},
            r"Missing inputs .Details :\['label_column', 'feature_columns'\]",
        ),
    ],
)
def test_set_up_errors_end_the_evaluation(frame, block, change, message):
    configuration = run_configuration(**block)
    configuration["configuration"].update(change)
    with pytest.raises(AttributeError, match=message):
        attribute(frame, configuration)


@pytest.mark.parametrize(
    "block, error, message",
    [
        (
            {"x_scales": [1.0, 2.0]},
            ValueError,
            "x_scales needs one scale for each of the 4 features",
        ),
        ({"x_scales": "wide"}, TypeError, "x_scales must hold numbers, not str 'wide'"),
        ({"x_scales": ["a", 1]}, TypeError, "x_scales must hold numbers, not str 'a'"),
        ({"x_scales": [1, 2, None, 1]}, TypeError, "x_scales must hold numbers, not NoneType"),
        ({"x_scales": [1, 2j, 1, 1]}, TypeError, r"x_scales must hold numbers, not complex 2j"),
        (
            {"x_scales": [1.0, -0.5, 1.0, 1.0]},
            ValueError,
            "x_scales must not be negative, not -0.5",
        ),
        *(
            ({"x_scales": [1.0, bad, 1.0, 1.0]}, ValueError, "x_scales must hold finite numbers")
            for bad in (
                np.nan,
                np.inf,
                -np.inf,
                decimal.Decimal("NaN"),
                decimal.Decimal("sNaN"),
                decimal.Decimal("-Infinity"),
            )
        ),
        ({"x_scales": np.float32(np.inf)}, ValueError, "x_scales must hold finite numbers"),
        ({"x_scales": [1.0, 1e-200, 1.0, 1.0]}, ValueError, "x_scales 1e-200 is too small"),
        ({"x_scales": 1e200}, ValueError, r"x_scales 1e\+200 is too large to square"),
        ({"sigma_yf": [0.8, 0.8]}, ValueError, "sigma_yf must be a single number, not 2 values"),
        ({"sigma_yf": "0.8"}, TypeError, "sigma_yf must hold numbers, not str '0.8'"),
        ({"sigma_yf": [None]}, TypeError, "sigma_yf must hold numbers, not NoneType None"),
        *(
            ({"sigma_yf": bad}, ValueError, "sigma_yf must be a positive finite number")
            for bad in (
                np.nan,
                0,
                -0.0,
                False,
                -0.8,
                np.inf,
                -np.inf,
                [np.nan],
                np.float32(np.nan),
                np.array(0.0),
                decimal.Decimal("Infinity"),
                decimal.Decimal("NaN"),
                decimal.Decimal("sNaN"),
                fractions.Fraction(0),
            )
        ),
        ({"sigma_yf": 1e-200}, ValueError, "sigma_yf 1e-200 is too small to square in a double"),
        ({"sigma_yf": 5e-324}, ValueError, "sigma_yf 5e-324 is too small"),
        ({"sigma_yf": decimal.Decimal("1e200")}, ValueError, r"sigma_yf 1e\+200 is too large"),
        # A double would read these as 0 or an infinity, which the caller did not give.
        *(
            ({name: given}, ValueError, rf"^{name}: {shown} is not 0, but nearer 0 than any double")
            for value, shown in NEARER_ZERO
            for name, given in (("x_scales", [1.0, value, 1.0, 1.0]), ("sigma_yf", value))
        ),
        (
            {"x_scales": np.array([1, "1e-4000", 1, 1], dtype=np.longdouble)},
            ValueError,
            r"^x_scales: np.longdouble\('1e-4000'\) is not 0",
        ),
        *(
            ({name: given}, ValueError, rf"^{name}: {shown} is beyond the range of a double")
            for value, shown in BEYOND
            for name, given in (("x_scales", [1.0, value, 1.0, 1.0]), ("sigma_yf", [value]))
        ),
    ],
    ids=shortened,
)
def test_bad_settings_are_named_as_the_caller_gave_them(frame, block, error, message):
    # Refused at set-up, before a row or the model is seen.
    for data in (frame, frame.iloc[:0]):
        with pytest.raises(error, match=message):
            attribute(data, run_configuration(**block), model=None)


def first_with_normal_square(start, towards):
    """The double nearest `start` on the side of `towards` whose square is a normal double."""
    value = start
    while not np.isfinite(value * value) or value * value < np.finfo(float).tiny:
        value = np.nextafter(value, towards)
    while np.isfinite(np.nextafter(value, -towards) ** 2) and (
        np.nextafter(value, -towards) ** 2 >= np.finfo(float).tiny
    ):
        value = np.nextafter(value, -towards)
    return float(value)


@pytest.mark.parametrize("name", ["sigma_yf", "x_scales"])
def test_deviations_and_scales_are_accepted_up_to_the_squares_a_double_holds(frame, name):
    with np.errstate(over="ignore", under="ignore"):
        low = first_with_normal_square(np.sqrt(np.finfo(float).tiny), np.inf)
        high = first_with_normal_square(np.sqrt(np.finfo(float).max), -np.inf)
        outside = [np.nextafter(low, 0), np.nextafter(high, np.inf)]
    empty = frame.iloc[:0]  # the set-up alone
    for value in (low, high):
        assert attribute(empty, run_configuration(**{name: value})) == []
    for value in outside:
        with pytest.raises(ValueError, match=f"^{name} .* is too (small|large) to square"):
            attribute(empty, run_configuration(**{name: value}))


@pytest.mark.parametrize(
    "scales",
    [
        [0.5],
        0.5,
        [[0.5]],
        np.array([0.5]),
        np.array(0.5),
        pd.Series([0.5]),
        (decimal.Decimal("0.5"),),
        np.float32(0.5),
        fractions.Fraction(1, 2),
    ],
    ids=kind_id,
)
def test_one_scale_stands_for_every_feature(frame, scales):
    before = copy.deepcopy(scales)
    expected = attribute(frame, run_configuration(x_scales=[0.5] * 4))
    assert attribute(frame, run_configuration(x_scales=scales)) == expected
    x = frame[FEATURES].to_numpy()
    for row, entry in zip(range(len(frame)), expected, strict=True):
        scores, _ = reference_lc(x[row], frame.y[row], linear, 0.5, 0.8)
        assert list(entry) == [n for n, v in zip(FEATURES, scores, strict=True) if v != 0]
    # A zero counts as 1 for every feature, and the caller's setting is left as it was.
    assert attribute(frame, run_configuration(x_scales=[0])) == attribute(
        frame, run_configuration(x_scales=[1.0] * 4)
    )
    assert repr(scales) == repr(before)


@pytest.mark.parametrize(
    "zero",
    [
        0,
        -0.0,
        False,
        np.uint8(0),
        np.float32(0),
        np.longdouble(0),
        decimal.Decimal("-0"),
        decimal.Decimal("0E-400"),
        fractions.Fraction(0),
    ],
    ids=kind_id,
)
def test_a_scale_that_is_0_in_its_own_kind_counts_as_1(frame, zero):
    expected = attribute(frame, run_configuration(x_scales=[1.0, 0.5, 2.0, 1.0]))
    assert attribute(frame, run_configuration(x_scales=[zero, 0.5, 2.0, 1.0])) == expected
    wide = np.array([zero, 0.5, 2.0, 1.0], dtype=np.longdouble)
    assert attribute(frame, run_configuration(x_scales=wide)) == expected


@pytest.mark.parametrize(
    "deviation",
    [
        2,
        decimal.Decimal(2),
        fractions.Fraction(2),
        np.int64(2),
        np.float32(2),
        np.array(2.0),
        [2],
        np.array([[2]]),
    ],
    ids=kind_id,
)
def test_a_deviation_of_any_kind_is_read_as_its_value(frame, deviation):
    expected = attribute(frame, run_configuration(sigma_yf=2.0))
    assert attribute(frame, run_configuration(sigma_yf=deviation)) == expected


@pytest.mark.parametrize(
    "scores, one_hot, expected",
    [
        (
            [0.5, 0.3, -0.7, -0.2],
            ["color_red", "color_blue", "color_green"],
            {"color_blue": 1, "age": 0.5, "income": -0.2},
        ),
        (
            [0.5, 0.4, -0.4, 0.0],
            ["color_red", "color_blue"],
            {"color_red": 1, "color_blue": 1, "age": 0.5},
        ),
        ([0.0, 0.3, -0.7, -0.2], None, {"color_red": 0.3, "color_blue": -0.7, "income": -0.2}),
        ([0.0, 0.0, 0.0, 0.0], ["color_red"], {}),
    ],
)
def test_one_hot_columns_collapse_to_the_largest_score(monkeypatch, scores, one_hot, expected):
    names = ["age", "color_red", "color_blue", "income"]
    monkeypatch.setattr(
        noctrel, "lc", types.SimpleNamespace(lc=lambda **kw: (np.array(scores), {}))
    )
    configuration = run_configuration(x_scales=[1.0] * 4, one_hot_encoded_columns=one_hot)
    configuration["configuration"]["feature_columns"] = names
    data = pd.DataFrame([[1.0, 0.0, 1.0, 2.0, 3.0, 0.0]], columns=names + ["y", "pred"])
    before = copy.deepcopy(configuration)
    entry = attribute(data, configuration)[0]
    assert entry == expected and list(entry) == list(expected)
    assert configuration == before


def test_spark_frames_are_attributed_like_pandas_frames(frame, spark):
    expected = attribute(frame, run_configuration())
    assert attribute(spark.createDataFrame(frame), run_configuration()) == expected
    # A monitoring window without rows, even one with gaps in its schema, needs no lc_stats.
    frame.loc[0, "f1"] = np.nan
    for empty in (frame.iloc[:0], spark.createDataFrame(frame).limit(0)):
        assert attribute(empty, run_configuration()) == []
