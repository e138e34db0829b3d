"""The single-feature counterfactual search: candidates, the winner and its refinement."""

from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from corvane.metrics.explainability.explainers.contrastive.onvrix import Onvrix
from corvane.metrics.explainability.explainers.contrastive.pravlin import Pravlin


class Threshold(Pravlin):
    """Label "Q" where feature 0 is at least `at` (or below it, when `below`), else "P"."""

    def __init__(self, features, categorical, at, below=False, labels=True, categories=()):
        config = SimpleNamespace(features=features, categorical_features=categorical)
        self.transaction = SimpleNamespace(config=config)
        self.at, self.below, self.labels, self.categories = at, below, labels, categories
        self.batches = []

    def predict(self, data):
        self.batches.append(np.array(data, dtype=object))
        x = np.array([float(r[0]) for r in data])
        flips = (x < self.at) if self.below else (x >= self.at)
        flips |= np.array([len(r) > 1 and r[1] in self.categories for r in data])
        # The probability of the label tells the rows apart.
        probs = np.stack([1 / (1 + x), x / (1 + x)], axis=1)
        return probs, (np.where(flips, "Q", "P") if self.labels else None)


def search(model, counts, lb, ub):
    return Onvrix(
        model=model,
        base_values=None,
        categorical_counts=counts,
        standard_devs=None,
        lower_bounds=np.array([lb], dtype=float),
        upper_bounds=np.array([ub], dtype=float),
    )


def test_worked_example_refines_an_integer_flip():
    model = Threshold(["a", "b"], ["b"], at=4.5, below=True)
    counts = {1: {"x": 3, "y": 2, "z": 1}}
    result = search(model, counts, [0, 0], [9, 1]).explain(
        data=np.array([5, "x"], dtype=object), prediction="P", explanation_features=["b", "a"]
    )
    # Two other categories and ten grid values, then the row itself.
    assert [b.shape[0] for b in model.batches] == [13, 2]
    assert model.batches[0][:, 0].tolist()[:4] == [5, 5, 5, 4]
    assert model.batches[0][-1].tolist() == [5, "x"]
    assert model.batches[0][:2, 1].tolist() == ["y", "z"]
    assert result == {
        "counterfactual": [4, "x"],
        "feature_importance": [1.0, 0],
        "outcome": "Q",
        "probability": pytest.approx(4 / 5),
    }
    assert type(result["counterfactual"][0]) is int


@pytest.mark.parametrize(
    "value, bounds, at, expected, levels",
    [
        (5.0, (0, 9), 6.5, 6.5, 1 + 4),
        (40, (0, 100), 60, 60, 1 + 2),
    ],
)
def test_refinement_lands_next_to_the_boundary(value, bounds, at, expected, levels):
    model = Threshold(["v"], [], at=at)
    result = search(model, {}, [bounds[0]], [bounds[1]]).explain(
        data=np.array([value], dtype=object), prediction="P", explanation_features=["v"]
    )
    assert result["counterfactual"] == [expected] and len(model.batches) == levels
    # Label and probability are those of the row answered, not of the first-pass candidate.
    assert result["outcome"] == "Q"
    assert result["probability"] == pytest.approx(expected / (1 + expected))


def test_first_listed_feature_wins_and_categories_are_not_refined():
    model = Threshold(["a", "b"], ["b"], at=8.0, categories=("z",))
    result = search(model, {1: {"x": 3, "y": 2, "z": 1}}, [0, 0], [9, 1]).explain(
        data=np.array([5.0, "x"], dtype=object), prediction="P", explanation_features=["b", "a"]
    )
    assert result["counterfactual"] == [5.0, "z"] and result["feature_importance"] == [0, 1.0]
    assert len(model.batches) == 1


@pytest.mark.parametrize(
    "row, features, labels, calls",
    [
        ([5.0, "x"], [], True, 0),  # nothing to try
        ([5.0, "x"], ["b"], True, 0),  # "x" is the only category
        ([5.0, "x"], ["a", "nope"], True, 1),  # no value flips; unknown names are ignored
        ([5.0, "x"], ["a"], False, 1),  # no labels: nothing can be told to flip
        ([20.0, "x"], ["a"], True, 1),  # the unchanged row already has another label
    ],
)
def test_nothing_found(row, features, labels, calls):
    model = Threshold(["a", "b"], ["b"], at=12.0, labels=labels)
    result = search(model, {1: {"x": 3}}, [0, 0], [9, 1]).explain(
        data=np.array(row, dtype=object), prediction="P", explanation_features=features
    )
    assert result == {} and len(model.batches) == calls


class Fitted(Pravlin):
    """A scikit-learn classifier of the one feature "v", as the search's model adapter."""

    def __init__(self, classifier):
        config = SimpleNamespace(features=["v"], categorical_features=[])
        self.transaction = SimpleNamespace(config=config)
        self.classifier = classifier

    def predict(self, data):
        x = np.array(data, dtype=float).reshape(-1, 1)
        return self.classifier.predict_proba(x), self.classifier.predict(x)

    def label(self, value):
        return self.predict([[value]])[1][0]


def classifiers(boundary, spread):
    # "deny" below the boundary, "approve" above it.
    x, y = [[boundary - spread], [boundary + spread]], ["deny", "approve"]
    yield DecisionTreeClassifier().fit(x, y)
    yield make_pipeline(StandardScaler(), LogisticRegression()).fit(x, y)


@pytest.mark.parametrize(
    "value, bounds, boundary",
    [
        (5.0, (0, 9), 6.5),  # on the grid
        (52.342, (0, 100), 60),  # rounds onto itself
        (52.34187, (0, 100), 60),  # a hair off the rounded grid
        (0.1 + 0.2, (0, 1), 0.5),
        (np.nextafter(6.5, 0), (0, 9), 6.0),
        (40, (0, 100), 60),  # a whole number
        (-3.7, (-10, 0), -1.25),
        (1e15 + 0.5, (0, 2e15), 1.5e15),
    ],
)
def test_a_counterfactual_is_labelled_otherwise_than_the_row(value, bounds, boundary, capsys):
    for classifier in classifiers(boundary, (bounds[1] - bounds[0]) / 4):
        model = Fitted(classifier)
        own = model.label(value)
        # Recorded as the model labels the row, and recorded before the model changed its mind.
        for recorded in ("deny", "approve"):
            result = search(model, {}, [bounds[0]], [bounds[1]]).explain(
                data=np.array([value], dtype=object),
                prediction=recorded,
                explanation_features=["v"],
            )
            if recorded == own:
                assert result, "the bounds hold the boundary"
                assert model.label(result["counterfactual"][0]) == result["outcome"] != own
            else:
                # Only the row's own class differs from a stale label: nothing is found.
                assert result == {}
                assert "recursion" not in capsys.readouterr().out


def test_a_missing_category_is_the_same_as_a_missing_key():
    model = Threshold(["a", "b"], ["b"], at=99.0)
    counts = {1: {None: 3, "y": 2}}
    search(model, counts, [0, 0], [9, 1]).explain(
        data=np.array([5.0, float("nan")], dtype=object), prediction="P", explanation_features=["b"]
    )
    assert model.batches[0][:-1, 1].tolist() == ["y"]


def test_depth_limit_prints_its_notice_once(capsys):
    model = Threshold(["v"], [], at=1.2345)
    result = search(model, {}, [0.0], [1e14]).explain(
        data=np.array([0.0], dtype=object), prediction="P", explanation_features=["v"]
    )
    assert len(model.batches) == 1 + 16
    assert capsys.readouterr().out == "Exiting optimization as max recursion limit reached.\n"
    assert result["counterfactual"][0] >= 1.2345 and result["outcome"] == "Q"
