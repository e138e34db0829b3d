"""A scoring function's answer, in every form a caller's library gives, through every explainer
that calls one: each reads it as it reads NumPy arrays, or refuses it by its shape."""

import re

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from value_kinds import PANDAS_NUMBER_KINDS, PANDAS_TEXT_KINDS, SEQUENCES, TABLES, pandas_column

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive.tandrel import Tandrel
from corvane.metrics.explainability.explainers.lime.corbinet import Corbinet
from corvane.metrics.explainability.explainers.lime.pexora import Pexora
from corvane.metrics.explainability.explainers.lime.purlow import Purlow
from corvane.metrics.explainability.explainers.shap.kestrine import Kestrine

LABELS = np.array(["deny", "approve"])
FEATURES = ["age", "income"]
ROWS = pd.DataFrame({"age": [30.0, 62.0], "income": [20.0, 75.0]})
BACKGROUND = pd.DataFrame(
    np.random.default_rng(4).normal([45, 50], [12, 15], (30, 2)), columns=FEATURES
)


def tabular(rows):
    """The positive class of a logistic model of two features."""
    rows = pd.DataFrame(rows)
    return 1 / (1 + np.exp(-(rows["income"].to_numpy(float) - rows["age"].to_numpy(float)) / 10))


def text_model(frame):
    words = frame["review"].str.split()
    return 1 / (1 + np.exp(-words.map(lambda w: w.count("good") - w.count("dull")).to_numpy(float)))


def image_model(batch):
    return np.asarray(batch, dtype=float)[:, 8:20, 8:20].mean(axis=(1, 2, 3)) / 250


def image():
    shades = np.random.default_rng(3).uniform(20, 90, (4, 4, 3))
    picture = np.kron(shades, np.ones((8, 8, 1)))
    picture[8:20, 8:20] = 250
    return picture.astype(np.uint8)


def statistics():
    return {
        "base_values": {"age": 45.0, "income": 50.0},
        "stds": {"age": 12.0, "income": 15.0},
        "mins": {"age": 18.0, "income": 0.0},
        "maxs": {"age": 90.0, "income": 150.0},
        "categorical_counts": {},
    }


def quellor(kind, problem="binary", **settings):
    return Quellor(
        input_data_type=kind,
        problem_type=problem,
        prediction_column="prediction",
        probability_column="probability",
        **settings,
    )


def scored(frame, positive):
    frame = frame.copy()
    frame["prediction"] = LABELS[(positive > 0.5).astype(int)]
    frame["probability"] = [[1 - p, p] for p in positive]
    return frame


# Each explainer: how it is made, the rows it explains, its model (the positive probability of
# what it is handed), and whether the scoring function is also given the meta values.
def text():
    frame = pd.DataFrame({"review": ["a good plot but dull acting", "dull dull film"]})
    config = quellor(
        "text",
        features=["review"],
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": 40}},
    )
    return Purlow(config), scored(frame, text_model(frame)), text_model


def images():
    frame = pd.DataFrame({"image": [image()]})
    config = quellor(
        "image",
        features=["image"],
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": 30}},
    )
    return Pexora(config), scored(frame, image_model(np.stack(frame.image))), image_model


def structured():
    config = quellor(
        "structured",
        features=FEATURES,
        training_stats=statistics(),
        metric_types=["lime"],
        parameters={"lime": {"perturbations_count": 60}},
    )
    return Corbinet(config), scored(ROWS, tabular(ROWS)), tabular


def contrastive():
    config = quellor(
        "structured",
        features=FEATURES,
        training_stats=statistics(),
        metric_types=["contrastive"],
        features_schema={"age": "double", "income": "double"},
    )
    return Tandrel(config), scored(ROWS, tabular(ROWS)), tabular


def kernel(problem="binary"):
    config = quellor(
        "structured",
        problem,
        features=FEATURES,
        training_data=BACKGROUND,
        metric_types=["shap"],
        parameters={"shap": {"nsamples": 20}},
    )
    return Kestrine(quellor=config), ROWS.copy(), tabular


EXPLAINERS = {
    "text": text,
    "image": images,
    "structured": structured,
    "contrastive": contrastive,
    "kernel": kernel,
}
# The explainers that read the predictions of the pair, and kernel SHAP under regression, which
# reads nothing else.
READING_PREDICTIONS = {
    **{name: EXPLAINERS[name] for name in ("text", "image", "structured", "contrastive")},
    "kernel regression": lambda: kernel("regression"),
}
LIME_AND_CONTRASTIVE = ("text", "image", "structured", "contrastive")


def explain(make, answer):
    """The explanation when the scoring function answers `answer(labels, probability rows)`: a
    label and a vector of class probabilities a row scored, as NumPy arrays."""
    explainer, data, model = make()

    def outputs(rows):
        positive = model(rows)
        labels = LABELS[(positive > 0.5).astype(int)]
        if isinstance(explainer, Kestrine) and explainer.config.problem_type.value == "regression":
            labels = positive * 100
        return labels, np.column_stack([1 - positive, positive])

    if isinstance(explainer, Kestrine):
        return explainer.explain(data=data, scoring_fn=lambda rows: answer(*outputs(rows)))
    return explainer.explain(data=data, scoring_fn=lambda rows, meta: answer(*outputs(rows)))


_expected = {}


def as_arrays(make):
    """The explanation when the scoring function answers NumPy arrays, which every explainer has
    always read."""
    if make not in _expected:
        _expected[make] = explain(make, lambda labels, probabilities: (labels, probabilities))
    return _expected[make]


def errors_of(answer):
    entries = answer if isinstance(answer, list) else []
    return [entry["error"]["message"] for entry in entries if "error" in entry]


# Beside the catalogue's tables and sequences, the forms that hold their rows otherwise: a sparse
# matrix, and rows that are only iterated over.
PROBABILITY_FORMS = {
    **TABLES,
    "sparse matrix": scipy.sparse.csr_matrix,
    "sparse array": scipy.sparse.csr_array,
    "generator of rows": lambda rows: (list(row) for row in rows),
    "iterator of arrays": lambda rows: iter([np.array(row) for row in rows]),
}
PREDICTION_FORMS = {
    **SEQUENCES,
    "generator": lambda values: (value for value in values),
    "iterator": lambda values: iter(list(values)),
}


@pytest.mark.parametrize("form", PROBABILITY_FORMS.values(), ids=PROBABILITY_FORMS.keys())
@pytest.mark.parametrize("make", EXPLAINERS.values(), ids=EXPLAINERS.keys())
def test_probabilities_of_every_form_explain_as_an_array_of_them(make, form):
    answer = explain(make, lambda labels, probabilities: (labels, form(probabilities.tolist())))
    assert not errors_of(as_arrays(make))
    assert answer == as_arrays(make)


@pytest.mark.parametrize("form", PREDICTION_FORMS.values(), ids=PREDICTION_FORMS.keys())
@pytest.mark.parametrize("make", READING_PREDICTIONS.values(), ids=READING_PREDICTIONS.keys())
def test_predictions_of_every_form_explain_as_an_array_of_them(make, form):
    answer = explain(make, lambda labels, probabilities: (form(labels.tolist()), probabilities))
    assert answer == as_arrays(make)


def with_gap(values, marker):
    """The values with `marker` in place of each one whose value came earlier too: a gap that
    leaves every value named, so that the classes and the label map stay as they were."""
    return [marker if value in values[:at] else value for at, value in enumerate(values)]


def indexes(labels):
    return (np.asarray(labels) == LABELS[1]).astype(int)


def in_kind(kind):
    return lambda values: pandas_column(values, kind)


# Predictions with a gap, each as (the predictions without it, the form of the gapped values, the
# gap's marker): labels in every kind of pandas text column and class indexes in every number kind
# that holds a gap, each with its own marker of it, and the plain sequences with None, NaN or NA.
GAPPED = {
    **{
        f"text {name}": (np.asarray, in_kind(kind), None)
        for name, kind in PANDAS_TEXT_KINDS.items()
    },
    # A Decimal is a label that no response writes, with a gap or without one.
    **{
        f"index {name}": (indexes, in_kind(kind), None)
        for name, kind in PANDAS_NUMBER_KINDS.items()
        if name not in ("int64", "uint8", "arrow decimal")
    },
    **{f"{name} with None": (np.asarray, form, None) for name, form in SEQUENCES.items()},
    "list with NaN": (np.asarray, list, float("nan")),
    "list with NA": (np.asarray, list, pd.NA),
}


@pytest.mark.parametrize("plain, form, marker", GAPPED.values(), ids=GAPPED.keys())
@pytest.mark.parametrize(
    "make", [EXPLAINERS[name] for name in LIME_AND_CONTRASTIVE], ids=LIME_AND_CONTRASTIVE
)
def test_a_gap_among_the_predictions_names_no_class(make, plain, form, marker):
    """The library explains a row by its probabilities alone: a prediction that is missing takes
    no part in the classes, and the row is explained as it is without the gap."""
    gaps = []

    def gapped(labels, probabilities):
        values = plain(labels).tolist()
        gaps.append(len(values) - len(set(values)))
        return form(with_gap(values, marker)), probabilities

    def recorded():
        """The explainer with each row's prediction recorded as the model answers it."""
        explainer, data, model = make()
        return explainer, data.assign(prediction=plain(data["prediction"])), model

    expected = explain(recorded, lambda labels, probabilities: (plain(labels), probabilities))
    assert not errors_of(expected)
    assert explain(recorded, gapped) == expected
    assert sum(gaps) > 0


# Answers that an explainer cannot read, with what its message says of them ("{n}" stands for the
# number of rows of the call), and the explainers that read the item at fault.
WRONG = {
    "a frame for the pair": (
        lambda labels, p: pd.DataFrame({"prediction": labels, "probability": list(p)}),
        r"must answer the pair \(predictions, probabilities\), not a DataFrame of shape \({n}, 2\)",
        (*LIME_AND_CONTRASTIVE, "kernel", "kernel regression"),
    ),
    "three items": (
        lambda labels, p: (labels, p, None),
        r"must answer the pair \(predictions, probabilities\), not tuple of 3 items",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "a mapping for the pair": (
        lambda labels, p: {"predictions": labels, "probabilities": p},
        r"must answer the pair \(predictions, probabilities\), not a dict of the keys "
        r"'predictions', 'probabilities'$",
        (*LIME_AND_CONTRASTIVE, "kernel", "kernel regression"),
    ),
    "a number": (
        lambda labels, p: 0.5,
        r"must answer the pair \(predictions, probabilities\), not float 0\.5",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "no probabilities": (
        lambda labels, p: (labels, None),
        r"answered probabilities None for {n} \w+, not one vector a \w+: under the problem type "
        r"'binary' the second item",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "a probability a row": (
        lambda labels, p: (labels, p[:, 1]),
        r"answered probabilities of shape \({n},\) for {n} \w+, not one vector a \w+: under the "
        r"problem type 'binary' the second item .* of shape \({n}, classes\)$",
        LIME_AND_CONTRASTIVE,
    ),
    "three axes": (
        lambda labels, p: (labels, p[:, :, None]),
        r"answered probabilities of shape \({n}, 2, 1\) for {n} rows, not one vector a row: .* "
        r"or one probability a row, of shape \({n},\)$",
        ("kernel",),
    ),
    "a row too many": (
        lambda labels, p: (labels, pd.DataFrame(np.vstack([p, p[:1]]))),
        r"answered probabilities of shape \({n+1}, 2\) for {n} ",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "vectors of two lengths": (
        lambda labels, p: (labels, [list(row) for row in p[:-1]] + [[1.0]]),
        r"answered probability vectors of the shapes \(2,\) and \(1,\) for {n} ",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "a mapping of probabilities": (
        lambda labels, p: (labels, {"deny": p[:, 0], "approve": p[:, 1]}),
        r"answered probabilities as a dict for {n} \w+, not one vector a \w+",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "a set of probabilities": (
        lambda labels, p: (labels, {0.25, 0.75}),
        r"answered probabilities as a set for {n} \w+, not one vector a \w+",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "texts": (
        lambda labels, p: (labels, np.where(p > 0.5, "high", "low")),
        r"probabilities must hold numbers, not an array of dtype <U",
        (*LIME_AND_CONTRASTIVE, "kernel"),
    ),
    "two columns of predictions": (
        lambda labels, p: (pd.DataFrame({"a": labels, "b": labels}), p),
        r"answered predictions of shape \({n}, 2\) for {n} \w+, not one value a \w+: under the "
        r"problem type 'binary' the first item .* None or one prediction a \w+, of shape \({n},\)$",
        LIME_AND_CONTRASTIVE,
    ),
    "predictions of another count": (
        lambda labels, p: (labels[:-1], p),
        r"answered predictions of shape \({n-1},\) for {n} texts",
        ("text",),
    ),
    "no predictions under regression": (
        lambda labels, p: (None, p),
        r"answered predictions None for {n} rows, not one number a row: under the problem type "
        r"'regression' the first item of \(predictions, probabilities\) is read as one "
        r"prediction a row, of shape \({n},\)$",
        ("kernel regression",),
    ),
    "predictions of two columns under regression": (
        lambda labels, p: (p, None),
        r"answered predictions of shape \({n}, 2\) for {n} rows, not one number a row",
        ("kernel regression",),
    ),
    "texts under regression": (
        lambda labels, p: (labels.astype(str), None),
        r"predictions must hold numbers, not an array of dtype <U",
        ("kernel regression",),
    ),
}
ALL = {**EXPLAINERS, "kernel regression": READING_PREDICTIONS["kernel regression"]}
REFUSALS = [
    pytest.param(ALL[name], answer, message, id=f"{name}-{case}")
    for case, (answer, message, names) in WRONG.items()
    for name in names
]


def scored_counts(make):
    """How many rows each call of the scoring function is given."""
    counts = []

    def counting(labels, probabilities):
        counts.append(len(probabilities))
        return labels, probabilities

    explain(make, counting)
    return set(counts)


def filled(pattern, n):
    """The pattern for a call of `n` rows."""
    return pattern.replace("{n+1}", str(n + 1)).replace("{n-1}", str(n - 1)).replace("{n}", str(n))


@pytest.mark.parametrize("make, answer, message", REFUSALS)
def test_an_answer_that_is_not_read_is_refused_with_its_shape(make, answer, message):
    """Each row's entry (each explanation under kernel SHAP) names what the answer was."""
    counts = scored_counts(make)
    if make in (kernel, ALL["kernel regression"]):
        with pytest.raises((ValueError, TypeError)) as refused:
            explain(make, answer)
        messages = [str(refused.value)]
    else:
        messages = errors_of(explain(make, answer))
        assert len(messages) == (1 if make is images else 2)
    for text in messages:
        assert any(re.search(filled(message, n), text) for n in counts), text


@pytest.mark.parametrize("name", ["text", "image", "structured"])
def test_a_row_of_more_classes_than_the_answer_is_refused_with_both_counts(name):
    """LIME explains the classes that the row's own probabilities name; a model that answers
    fewer of them is named with its shape, and the other rows are explained as before."""

    def widened():
        explainer, data, model = EXPLAINERS[name]()
        data = data.copy()
        data.at[data.index[0], "probability"] = [0.1, 0.2, 0.7]
        return explainer, data, model

    counts = scored_counts(EXPLAINERS[name])
    entries = explain(widened, lambda labels, probabilities: (labels, probabilities))
    message = errors_of(entries[:1])[0]
    assert any(
        re.search(
            filled(
                r"answered probabilities of shape \({n}, 2\) for {n} \w+: 2 classes, where the "
                r"row's own probabilities hold 3\b",
                n,
            ),
            message,
        )
        for n in counts
    ), message
    assert entries[1:] == as_arrays(EXPLAINERS[name])[1:]
