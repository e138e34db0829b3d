"""The contrastive engine: coding, its numeric steps, and the two searches against a real model."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from scipy.stats import rankdata

from corvane.metrics.explainability.explainers.contrastive import quarn
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin
from corvane.metrics.explainability.explainers.contrastive.quarn import Quarn


class Logistic(Pravlin):
    """Class 1 when 3·(x0 + 2·[x1 == "a"] − 3) > 0; records every batch it scores."""

    def __init__(self):
        self.batches = []

    def predict(self, data):
        self.batches.append(np.array(data, dtype=object))
        z = np.array([float(r[0]) + (2.0 if r[1] == "a" else 0.0) - 3.0 for r in data])
        p = 1 / (1 + np.exp(-3 * z))
        return np.stack([1 - p, p], axis=1), (p > 0.5).astype(int)


def engine(model=None, counts=None, base="b", **settings):
    counts = {1: {"a": 5, "b": 3, "c": 2}} if counts is None else counts
    return Quarn(
        model=model or Logistic(),
        base_value=np.array([1.0, base], dtype=object),
        categorical_counts=counts,
        sd=np.array([1.0, 0.0]),
        lb=np.array([[0.0, 0.0]]),
        ub=np.array([[6.0, 1.0]]),
        **{"data_size": 2, "debug": False, **settings},
    )


def test_categorical_codes_and_spreads():
    counts = {0: {"red": 10, "green": 4, "blue": 1}, 1: {"A": 3, "B": 3, "C": 1}}
    lookup = quarn.categorical_to_real([0, 1], counts)
    assert lookup == {
        0: {"red": 0.0, "green": 6 / 9, "blue": 1.0},
        1: {"A": 0.0, "B": 0.0, "C": 1.0},
    }
    sd = np.array([7.0, 7.0, 7.0])
    assert quarn.compute_sd_counts(sd, [0, 1], counts, lookup) is sd
    np.testing.assert_allclose(sd, [0.5708992257184502, np.sqrt(12 / 49), 7.0], rtol=1e-15)
    assert quarn.compute_numeric_columns([1, 2, 3, 4], [3, 0]) == [1, 2]
    assert quarn.get_arg_max([[0.2, 0.5, 0.3], [0.4, 0.4, 0.2]]) == [1, 0]


@pytest.mark.parametrize(
    "counts, data_size, error",
    [
        ({0: {"a": 1, "b": 1}}, 2, ZeroDivisionError),
        ({0: {}}, 2, ValueError),
        ({0: {"a": 0, "b": 0, "c": 0}}, 2, ZeroDivisionError),
        ({}, 0, ValueError),  # "data_size must be at least 1", before it divides
        ({0: {"a": 2}}, 2, None),
    ],
)
def test_construction_refusals(counts, data_size, error):
    arguments = dict(
        model=Logistic(),
        base_value=["a", 1.0],
        categorical_counts=counts,
        sd=np.zeros(2),
        lb=np.zeros((1, 2)),
        ub=np.ones((1, 2)),
        data_size=data_size,
    )
    if error is None:
        q = Quarn(**arguments)
        assert q.sd[0] == 0.0 and q.debug is True and q.mu == 0.5
        assert q.base_value.tolist() == [[0.0, 1.0]]
    else:
        with pytest.raises(error):
            Quarn(**arguments)
    with pytest.raises(TypeError):
        Quarn(**{**arguments, "categorical_counts": {}, "kappa": "high"})


@pytest.mark.parametrize("position", [np.int64(1), np.uint8(1), -1])
def test_a_categorical_position_is_read_as_numpy_reads_an_index(position):
    counts = {1: {"a": 5, "b": 3, "c": 2}}
    np.testing.assert_equal(
        engine(counts={position: counts[1]}).explain([4.5, "a"]), engine().explain([4.5, "a"])
    )


@pytest.mark.parametrize("position", [2, -3, 2**64, -(2**64)])
def test_a_categorical_position_beyond_the_row_is_an_index_error(position):
    with pytest.raises(IndexError, match="out of bounds"):
        engine(counts={position: {"a": 5, "b": 3}})


def test_numeric_steps():
    q = engine()
    q.base_value = np.full((1, 5), 9.0)
    shrunk = q.ISTA(np.array([[0.5, -0.5, 0.1, -0.1, np.nan]]))
    np.testing.assert_array_equal(shrunk, [[0.4, -0.4, 9, 9, np.nan]])
    assert q.elasticnet_norm(np.array([[3, -4]])) == pytest.approx(5.4)
    assert q.elasticnet_norm(np.array([3, -4])) == pytest.approx(5.7)
    q.sd = np.array([2.0, 0.0, 1.0])
    values, rank = q.feature_importance(np.array([[4.0, 5.0, 1.0]]), np.zeros((1, 3)))
    assert values.tolist() == [2.0, 0.0, 1.0] and rank.tolist() == [1, 3, 2]
    values, rank = q.feature_importance(np.ones((1, 3)), np.ones((1, 3)))
    assert values.tolist() == [0.0, 0.0, 0.0] and rank is None


@pytest.mark.parametrize(
    "change",
    [[4.0, 5.0, 1.0], [1.0, 1.0, 0.5], [np.inf, 5.0, 1.0], [np.nan, 5.0, 1.0], [-np.inf, 0, 0]],
)
def test_importance_ranks_are_scipy_dense_ranks(change):
    q = engine()
    q.sd = np.array([2.0, 1.0, 1.0])
    values, rank = q.feature_importance(np.array([change]), np.zeros((1, 3)))
    np.testing.assert_array_equal(values, np.abs(change) / q.sd)
    with np.errstate(invalid="ignore"):
        expected = rankdata(-(values / values.sum()), method="dense")
    np.testing.assert_array_equal(rank, expected)
    assert rank.dtype.kind == expected.dtype.kind


@pytest.mark.parametrize("max_iter", [-1, np.int64(-3), -(2**70)])
def test_a_negative_count_of_iterations_is_refused_by_its_name(max_iter):
    model = Logistic()
    with pytest.raises(ValueError, match=f"^max_iter must be at least 0, not {max_iter}$"):
        engine(model, max_iter=max_iter)
    q = engine(model)
    q.max_iter = max_iter
    for mode in ("pp", "pn"):
        with pytest.raises(ValueError, match="^max_iter must be at least 0"):
            q.explain([4.5, "a"], mode=mode)
    assert model.batches == []


def test_no_iterations_search_nothing():
    class Few(Logistic):
        def predict(self, data):
            assert len(self.batches) < 5, "the search goes on"
            return super().predict(data)

    model = Few()
    result = engine(model, max_iter=0).explain([4.5, "a"], mode="both")
    # Only the call that finds the row's class: the searches answer what they start from.
    assert len(model.batches) == 1
    assert result["pp"] == [4.5, "a"] and result["pp-feature-importance"].tolist() == [0, 0]
    assert result["pn"] is None and result["closest-point-to-pp-with-different-class"] is None


@pytest.mark.parametrize(
    "name, value", [("q", 0), ("q", -1), ("q", np.int64(-1)), ("q", -(2**70)), ("data_size", -1)]
)
def test_counts_below_one_are_refused_before_the_model_is_called(name, value):
    model = Logistic()
    if name == "q":
        with pytest.raises(ValueError, match=f"{name} must be at least 1"):
            engine(model, **{name: value})
    q = engine(model)
    setattr(q, name, value)
    with pytest.raises(ValueError, match=f"{name} must be at least 1"):
        q.explain([4.5, "a"], mode="pp")
    assert model.batches == []
    with pytest.raises(ValueError, match="d must be at least 1"):
        engine(model).gradient_estimation(
            mu=0.5, x=np.ones((1, 2)), d=-1, mode="pp", target_label=0, const=1, orig_data=None
        )


BEYOND_A_WORD = [2**63, 2**64 + 5, 2**200, np.uint64(2**64 - 1)]


@pytest.mark.parametrize("count", BEYOND_A_WORD)
def test_counts_beyond_a_machine_word_are_sizes_no_array_holds(count):
    # Python reads these as counts; no row, and no block of draws, that large can be made.
    with pytest.raises(ValueError, match=r"data_size is too large, \d+: no array holds"):
        engine(data_size=count)
    model = Logistic()
    with pytest.raises(ValueError, match=r"^q is too large"):
        engine(model, q=count).explain([4.5, "a"], mode="pp")
    assert model.batches == []
    with pytest.raises(ValueError, match=r"^d is too large"):
        engine().gradient_estimation(
            mu=0.5,
            x=np.ones((1, 2)),
            d=count,
            mode="pp",
            target_label=0,
            const=1,
            orig_data=np.ones((1, 2)),
        )

    class Stop(Exception):
        pass

    class Counting(Logistic):
        def predict(self, data):
            if len(self.batches) == 3:
                raise Stop
            return super().predict(data)

    # As many iterations as Python's range would run: the search is still going when stopped.
    with pytest.raises(Stop):
        engine(Counting(), max_iter=count).explain([4.5, "a"], mode="pp")


@pytest.mark.parametrize(
    "kind", [bool, np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64]
)
def test_every_integer_kind_is_a_count(kind):
    model = Logistic()
    # True is the count 1, as Python's range reads it; the row is two values wide.
    width = 2 if kind is bool else kind(2)
    q = engine(model, data_size=width, q=kind(1), max_iter=kind(1))
    np.testing.assert_equal(
        q.explain([4.5, "a"], mode="pp"), engine(q=1, max_iter=1).explain([4.5, "a"], "pp")
    )
    # One estimate of one direction: the row's class, then a batch of 1 + 1 and its step.
    assert [b.shape[0] for b in model.batches] == [1, 2, 1]


@pytest.mark.parametrize("value", [2.0, "2", Decimal(2), Fraction(2), np.float64(2), np.True_])
def test_counts_of_other_kinds_are_type_errors(value):
    with pytest.raises(TypeError):
        engine(q=value)
    with pytest.raises(TypeError):
        engine(data_size=value)


BEYOND_A_DOUBLE = [
    10**400,
    -(10**5000),
    Fraction(10**400, 3),
    Decimal("1E+400"),
    np.longdouble("1e4000"),
]
NEARER_ZERO_THAN_A_DOUBLE = [Decimal("1E-400"), Fraction(-1, 10**400), np.longdouble("1e-4000")]

SETTING_KINDS = {
    "data_size": [
        (0, ValueError, "data_size must be at least 1, not 0"),
        (-(2**70), ValueError, "data_size must be at least 1"),
        *(
            (bad, TypeError, "data_size must be a whole number")
            for bad in (2.0, "2", None, Decimal(2), Fraction(2), np.float32(2), np.bool_(1), [2])
        ),
        # True is the count 1, as range reads it: rows too narrow for the coded positions.
        (True, IndexError, "out of bounds for axis 0 with size 1, the data_size"),
        (1, IndexError, "out of bounds for axis 0 with size 1, the data_size"),
    ],
    "max_iter": [
        *(
            (bad, TypeError, "max_iter must be a whole number")
            for bad in (2.0, "2", None, Decimal(2), np.float64(2), np.True_, [2])
        ),
        (-1, ValueError, "max_iter must be at least 0, not -1"),
    ],
    **{
        name: [
            *(
                (bad, ValueError, f"{name} must be a finite number")
                for bad in (np.nan, np.inf, -np.inf, Decimal("NaN"), Decimal("-Infinity"))
            ),
            ("1", TypeError, f"{name} must be a number, not str"),
            (None, TypeError, f"{name} must be a number, not NoneType"),
            ([1.0], TypeError, f"{name} must be a number, not list"),
            # A double reads these as an infinity or as 0, which the caller did not give.
            *(
                (bad, ValueError, f"^{name}: .* is beyond the range of a double")
                for bad in BEYOND_A_DOUBLE
            ),
            *(
                (bad, ValueError, f"^{name}: .* is not 0, but nearer 0 than any double")
                for bad in NEARER_ZERO_THAN_A_DOUBLE
            ),
        ]
        for name in ("init_const", "kappa", "beta", "lr")
    },
}


@pytest.mark.parametrize(
    "name, value, error, message",
    [(name, *case) for name, cases in SETTING_KINDS.items() for case in cases],
    ids=lambda v: f"<{type(v).__name__} of {v.bit_length()} bits>" if type(v) is int else repr(v),
)
def test_settings_are_named_before_the_model_is_called(name, value, error, message):
    model = Logistic()
    with pytest.raises(error, match=message):
        engine(model, **{name: value})
    # Set on an engine already made, the search refuses it before it scores the row.
    if error is not IndexError and name != "data_size":
        q = engine(model)
        setattr(q, name, value)
        with pytest.raises(error, match=message):
            q.explain([4.5, "a"], mode="pp")
    assert model.batches == []


@pytest.mark.parametrize(
    "kind", [int, float, Decimal, Fraction, np.float32, np.int64, np.array, np.float64]
)
def test_real_settings_of_any_number_kind_are_read_as_their_value(kind):
    settings = {"init_const": 8, "kappa": 0.5, "beta": 0.25, "lr": 2}
    given = {
        name: kind(value)
        for name, value in settings.items()
        if kind not in (int, np.int64) or float(value).is_integer()
    }
    q = engine(**given)
    for name in {"kappa", "beta", "lr"} & set(given):
        assert type(getattr(q, name)) is float and getattr(q, name) == settings[name]
    np.testing.assert_equal(
        q.explain([4.5, "a"]), engine(**{n: float(settings[n]) for n in given}).explain([4.5, "a"])
    )


@pytest.mark.parametrize(
    "name, value", [("kappa", 0), ("beta", 0), ("lr", 0), ("init_const", 0), ("lr", 1e300)]
)
def test_the_edges_of_the_real_settings_are_searched(name, value):
    # Zero and the largest finite values are settings, not refusals; the search ends.
    result = engine(**{name: value}).explain([4.5, "a"])
    assert set(result) >= {"pp", "pn"}


@pytest.mark.parametrize(
    "mode, delta, expected",
    [
        ("pp", [4.0, 1.0], [3.0, 3.0]),
        ("pp", [2.0, 4.0], [2.0, 4.0]),
        ("pn", [0.5, -0.5], [0.0, 0.0]),
        ("pn", [-2.0, 2.0], [-1.0, 1.0]),
        ("other", [0.5, -0.5], [0.5, -0.5]),
    ],
)
def test_projection(mode, delta, expected):
    q = engine()
    q.base_value = np.array([[3.0, 3.0]])
    q.LB, q.UB = np.array([[0.0, 0.0]]), np.array([[6.0, 6.0]])
    given = np.array([delta])
    assert q.projection_operator(np.array([[1.0, 5.0]]), given, mode) is given
    assert given.tolist() == [expected]
    below = np.array([[0.3, 0.0]])
    q.projection_operator(np.array([[-1.0, 5.0]]), below, "pn")
    assert below[0, 0] == 1.0


def reference_losses(q, points, probs, mode, target, const, orig):
    other = probs.copy()
    other[:, target] = 0
    margin = np.log(other.max(axis=1) + 1e-10) - np.log(probs[:, target] + 1e-10)
    reference = q.base_value if mode == "pp" else orig
    if mode != "pp":
        margin = -margin
    return const * np.maximum(margin, -q.kappa) + ((points - reference) ** 2).sum(axis=1)


def test_loss_and_gradient_follow_numpy_stream():
    model = Logistic()
    q = engine(model, q=7)
    x, orig = np.array([[2.5, 0.2]]), np.array([[4.0, 0.0]])
    probs = np.array([[0.3, 0.7], [0.0, 1.0], [1.0, 0.0]])
    points = np.array([[1.0, 0.5], [2.0, 0.0], [5.0, 1.0]])
    for mode in ("pp", "pn"):
        np.testing.assert_allclose(
            q.model_evaluation(points, probs, mode, 1, 100, orig),
            reference_losses(q, points, probs, mode, 1, 100, orig),
        )
    assert probs.tolist() == [[0.3, 0.7], [0.0, 1.0], [1.0, 0.0]]

    gradient = q.gradient_estimation(
        mu=0.5, x=x, d=2, mode="pn", target_label=0, const=100, orig_data=orig
    )
    # The same estimate, from seven separate draws of two values each on a generator seeded with 5.
    stream = np.random.RandomState(5)
    directions = np.array([stream.normal(0, 10, 2) for _ in range(7)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    probe = np.vstack([x, x + 0.5 * directions])
    assert len(model.batches) == 1 and model.batches[0].shape == (8, 2)
    scored, _ = Logistic().predict(model.batches[0])
    losses = reference_losses(q, probe, scored, "pn", 0, 100, orig)
    expected = 2 * ((losses[1:] - losses[0])[:, None] * directions / 0.5).sum(axis=0) / 7
    np.testing.assert_allclose(gradient, expected, rtol=1e-12)
    assert gradient.shape == (2,)


def rescored(point):
    probs, labels = Logistic().predict([point])
    return int(labels[0]), float(probs[0].max())


def test_searches_keep_and_change_the_class():
    model = Logistic()
    q = engine(model)
    row = np.array([4.5, "a"], dtype=object)
    result = q.explain(test_data=row, mode="both")
    assert list(result)[:6] == [
        "pp",
        "pp-feature-importance",
        "closest-point-to-pp-with-different-class",
        "different-class",
        "feature-imp-closest-point",
        "different-class-probability",
    ]
    assert list(result)[6:] == ["pn", "pn-class", "pn-probability", "pn-feature-importance"]
    assert rescored(result["pp"])[0] == 1
    assert result["pp"] != [4.5, "a"]
    assert rescored(result["closest-point-to-pp-with-different-class"]) == (
        result["different-class"],
        pytest.approx(result["different-class-probability"]),
    )
    assert row.tolist() == [4.5, "a"]
    # Two searches of 50 iterations, each two calls an iteration, after one call for the class.
    assert len(model.batches) == 1 + 2 * 100
    assert [b.shape[0] for b in model.batches[1:5]] == [51, 1, 51, 1]
    # The first call sees the row as it was given.
    assert model.batches[0].tolist() == [[4.5, "a"]]

    low = engine().explain(test_data=[2.0, "b"], mode="pn")
    assert low["pn"] is not None
    assert rescored(low["pn"]) == (low["pn-class"], pytest.approx(low["pn-probability"]))
    assert low["pn-class"] == 1
    # Moving away from the base values only: the numeric feature up from 2.0, "b" kept.
    assert low["pn"][0] > 2.0 and low["pn"][1] == "b"
    none = engine().explain(test_data=[0.5, "b"], mode="pn")
    assert set(none.values()) == {None}


def test_explanations_repeat_on_fresh_engines():
    row = [4.5, "a"]
    first, second = engine().explain(row), engine().explain(row)
    np.testing.assert_equal(first, second)
    # A second explanation on the same engine continues the stream: 50 estimates of 50 × 2 draws.
    again = engine()
    again.explain(row, "pp")
    stream = np.random.RandomState(5)
    stream.normal(0, 10, (50 * 50, 2))
    assert again.random_state.normal() == stream.normal()


def test_ties_decode_to_the_row_category():
    # "b" and "c" share a code; an unchanged feature must come back as the row's own category.
    counts = {1: {"a": 3, "b": 2, "c": 2}}
    q = engine(counts=counts)
    assert q.convert_from_numeric(np.array([1.0, q.cat_var_lookup[1]["c"]])) == [1.0, "b"]
    result = engine(counts=counts).explain([4.5, "c"], mode="pp")
    assert result["pp"][1] in ("a", "c")
    unchanged = engine(counts=counts, max_iter=0).explain([4.5, "c"], mode="pp")
    assert unchanged["pp"] == [4.5, "c"]
    assert unchanged["closest-point-to-pp-with-different-class"] is None


def test_coding_keeps_values_and_matches_missing_categories():
    counts = {1: {2: 5, 3: 3, float("nan"): 2}}
    q = engine(counts=counts, base=2)
    row = np.array([4, 3])
    assert q.convert_to_numeric(row).tolist() == [4.0, 0.5]
    assert row.tolist() == [4, 3]
    assert q.convert_to_numeric([4, None])[1] == 0.75
    mixed = np.array([4, 3], dtype=object)
    q.convert_to_numeric(mixed)
    assert mixed.tolist() == [4, 0.5]


class Answering(Pravlin):
    def __init__(self, answer):
        self.answer = answer

    def predict(self, data):
        return self.answer(len(data))


@pytest.mark.parametrize(
    "answer, error",
    [
        (lambda n: None, TypeError),
        (lambda n: (np.ones((n, 2)),), ValueError),
        (lambda n: (np.ones(n), None), ValueError),
        (lambda n: (np.ones((n + 1, 2)), None), ValueError),
    ],
)
def test_bad_model_answers(answer, error):
    with pytest.raises(error):
        engine(Answering(answer)).explain([4.5, "a"], mode="pp")


def test_bad_requests():
    model = Logistic()
    with pytest.raises(ValueError, match="mode"):
        engine(model).explain([4.5, "a"], mode="PP")
    assert len(model.batches) == 1
    with pytest.raises(ValueError, match="3 values"):
        engine(model).explain([4.5, "a", 1.0], mode="pp")
    with pytest.raises(IndexError):
        engine(model).get_pp(np.array([[4.5, 0.0]]), 2)

    class Silent(Pravlin):
        pass

    with pytest.raises(TypeError):
        Silent()
