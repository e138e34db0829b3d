"""LIME explanations of text with a real classifier and the real LIME library."""

import decimal
import fractions
import json
import re

import nltk
import numpy as np
import pandas as pd
import pytest
from lime.lime_text import LimeTextExplainer
from nltk.corpus.reader import WordListCorpusReader
from nltk.corpus.util import LazyCorpusLoader
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from value_kinds import NOT_NUMBERS, ONES

from corvane.common.utils.constants import ProblemType
from corvane.metrics.explainability.entity.constants import LimeFeatureSelection
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.lime.purlow import LimeTextResponse, Purlow

LABELS = np.array(["negative", "positive"])
TRAINING = [
    ("an excellent film with a fine cast", 1),
    ("excellent acting and an excellent plot", 1),
    ("the café scenes were excellent 🎬", 1),
    ("a fine and excellent story", 1),
    ("a dreadful film with a dull cast", 0),
    ("dreadful acting and a dull plot", 0),
    ("the scenes were dreadful and long", 0),
    ("a dull and dreadful story", 0),
]


@pytest.fixture(scope="module")
def model():
    texts, labels = zip(*TRAINING, strict=True)
    return make_pipeline(TfidfVectorizer(), LogisticRegression(C=10)).fit(texts, labels)


class Scorer:
    """The caller's scoring function; it keeps every frame that it was given."""

    def __init__(self, model, fail_on=None):
        self.model, self.fail_on, self.frames, self.metas = model, fail_on, [], []

    def __call__(self, frame, meta):
        self.frames.append(frame.copy())
        self.metas.append(meta)
        texts = frame["review"]
        if self.fail_on is not None and (texts == self.fail_on).any():
            raise RuntimeError("the model is down")
        probabilities = self.model.predict_proba(texts)
        return LABELS[probabilities.argmax(axis=1)].tolist(), probabilities


def frame_of(model, texts, **extra):
    probabilities = model.predict_proba(texts)
    frame = pd.DataFrame(
        {
            "review": texts,
            "label": LABELS[probabilities.argmax(axis=1)],
            "scores": list(probabilities),
            **extra,
        }
    )
    frame.index = [10 * i + 3 for i in range(len(texts))]
    return frame


def explainer(lime=None, meta_fields=None, problem_type="binary"):
    return Purlow(
        Quellor(
            input_data_type="text",
            problem_type=problem_type,
            features=["review"],
            prediction_column="label",
            probability_column="scores",
            meta_fields=meta_fields,
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 400, **(lime or {})}},
        )
    )


def features_of(entry):
    return entry["predictions"][0]["explanation_features"]


def test_the_driving_word_comes_first_and_the_answer_is_plain(model):
    data = frame_of(model, ["a dull film but an excellent cast", "dreadful dreadful plot"])
    answer = explainer().explain(data=data, scoring_fn=Scorer(model))
    json.dumps(answer)
    first, second = answer
    assert features_of(first)[0]["feature_value"] == "excellent"
    assert features_of(second)[0]["feature_value"] == "dreadful"
    assert features_of(second)[0]["positions"] == [[0, 8], [9, 17]]
    top = first["predictions"]
    assert top[0]["value"] == "positive" and top[1]["value"] == "negative"
    expected = round(float(data["scores"].iloc[0].max()), 2)
    assert top[0]["probability"] == expected
    assert top[1]["probability"] == round(1 - expected, 2)
    assert top[1]["explanation_features"] is None


TEXT = "Ça, l'excellent café 🎬 excellent—très excellent! dull"

# LIME keeps what each group of a split expression captured as a piece of its own.
SPLITS = {
    "default": None,
    "non-capturing": r"(?:\s|,)+",
    "capturing": r"(\s|,)+",
    "nested": r"((\s)|([,!—]))+",
    "named": r"(?P<sep>[\s,!—'])+",
    "empty alternative": r"(\s+)|(?=,)|(,)",
    "lookbehind": r"(?<=\w)([\s,!—]+)",
    "lookahead": r"\s+(?=\w)|(,)",
}


def cuts_a_word(text, offset):
    return 0 < offset < len(text) and text[offset - 1].isalnum() and text[offset].isalnum()


@pytest.mark.parametrize("split", SPLITS.values(), ids=SPLITS.keys())
@pytest.mark.parametrize("ngram", [1, 2, 3, 4])
@pytest.mark.parametrize("bow", [True, False])
def test_every_position_slices_its_feature_out_of_the_text(model, split, ngram, bow):
    lime = {"ngrams": [ngram], "bag_of_words": bow, "features_count": 30}
    lime |= {"split_expression": split, "perturbations_count": 60}
    (entry,) = explainer(lime).explain(data=frame_of(model, [TEXT]), scoring_fn=Scorer(model))
    features = features_of(entry)
    assert features
    for feature in features:
        assert feature["positions"]
        for begin, end in feature["positions"]:
            assert TEXT[begin:end] == feature["feature_value"]
            assert not cuts_a_word(TEXT, begin) and not cuts_a_word(TEXT, end)
    if split is None:
        assert all(len(re.findall(r"\w+", f["feature_value"])) == ngram for f in features)


def test_positions_follow_a_configured_split_without_bag_of_words(model):
    text = "well-made film, excellent well-made plot"
    lime = {"bag_of_words": False, "split_expression": r"\s+", "features_count": 20}
    (entry,) = explainer(lime).explain(data=frame_of(model, [text]), scoring_fn=Scorer(model))
    values = {f["feature_value"] for f in features_of(entry)}
    assert "well-made" in values and "film," in values
    for feature in features_of(entry):
        for begin, end in feature["positions"]:
            assert text[begin:end] == feature["feature_value"]


def test_with_single_words_the_weights_are_limes_own_normalised(model):
    text = "a dull film but an excellent cast, excellent"
    data = frame_of(model, [text])
    (entry,) = explainer().explain(data=data, scoring_fn=Scorer(model))
    label = int(np.argmax(data["scores"].iloc[0]))
    bare = LimeTextExplainer(random_state=7).explain_instance(
        text, model.predict_proba, labels=[label], num_features=10, num_samples=400
    )
    expected = bare.as_list(label=label)
    total = sum(abs(w) for _, w in expected)
    got = [(f["feature_value"], f["weight"]) for f in features_of(entry)]
    assert [word for word, _ in got] == [word for word, _ in expected]
    np.testing.assert_allclose([w for _, w in got], [w / total for _, w in expected], rtol=1e-12)


def test_each_distinct_text_is_scored_once_and_runs_repeat(model):
    data = frame_of(model, ["excellent", "a dull excellent film", "excellent"])
    scorer = Scorer(model)
    first = explainer().explain(data=data, scoring_fn=scorer)
    assert len(scorer.frames) == 3
    for frame in scorer.frames:
        assert list(frame.columns) == ["review"]
        assert frame["review"].is_unique
    # a one-word text has two distinct perturbations: itself and the empty text
    assert len(scorer.frames[0]) == 2
    assert explainer().explain(data=data, scoring_fn=Scorer(model)) == first
    assert first[0] == first[2]


def test_a_bad_row_gets_its_error_entry_and_the_others_go_on(model):
    data = frame_of(model, ["an excellent film", "", "a dull film", "dreadful plot", "fine cast"])
    data.at[data.index[3], "scores"] = None
    answer = explainer().explain(data=data, scoring_fn=Scorer(model, fail_on="a dull film"))
    assert [("error" in entry) for entry in answer] == [False, True, True, True, False]
    error = answer[2]["error"]
    assert error["code"] == "ZUVRT1001E"
    assert (
        error["message"] == "There was an error while computing the explanation. the model is down"
    )
    assert error["vals"] == ["the model is down"]
    assert error["target"] == {"type": "field", "name": "lime"}
    assert answer[1]["error"]["vals"] == ["The text to explain is empty"]


class Presence:
    """A model that reads whether the text still holds its one word."""

    def __call__(self, frame, meta):
        present = frame["review"].str.strip().str.len().gt(0).to_numpy()
        probabilities = np.where(present[:, None], [0.2, 0.8], [0.7, 0.3])
        return LABELS[probabilities.argmax(axis=1)].tolist(), probabilities


@pytest.mark.parametrize("bow", [True, False])
@pytest.mark.parametrize("text", ["Excellent", "这部电影非常好", "naïve_x"])
def test_a_text_of_one_word_is_explained(text, bow):
    data = pd.DataFrame({"review": [text], "label": ["positive"], "scores": [[0.2, 0.8]]})
    (entry,) = explainer({"bag_of_words": bow}).explain(data=data, scoring_fn=Presence())
    assert "error" not in entry
    assert features_of(entry) == [
        {"feature_value": text, "weight": 1.0, "positions": [[0, len(text)]]}
    ]


@pytest.mark.parametrize("text", ["!!!", "🎬🎬", "¿?… — «»", " \t", ""])
@pytest.mark.parametrize("lime", [{}, {"bag_of_words": False}, {"ngrams": [2]}])
def test_a_text_without_words_gets_the_empty_text_message(text, lime):
    data = pd.DataFrame({"review": [text], "label": ["positive"], "scores": [[0.2, 0.8]]})
    (entry,) = explainer(lime).explain(data=data, scoring_fn=Presence())
    assert entry["error"]["vals"] == ["The text to explain is empty"]


def test_a_split_expression_decides_what_a_word_is():
    data = pd.DataFrame({"review": ["!!!"], "label": ["positive"], "scores": [[0.2, 0.8]]})
    (entry,) = explainer({"split_expression": r"\s+"}).explain(data=data, scoring_fn=Presence())
    assert features_of(entry)[0]["positions"] == [[0, 3]]


def test_meta_values_of_the_row_reach_the_model(model):
    data = frame_of(
        model, ["excellent cast", "dull plot"], branch=["north", "south"], region=[1, 2]
    )
    scorer = Scorer(model)
    purlow = explainer(meta_fields=["region", "branch"])
    purlow.explain(data=data, scoring_fn=scorer)
    assert [meta.to_dict("records") for meta in scorer.metas] == [
        [{"region": 1, "branch": "north"}],
        [{"region": 2, "branch": "south"}],
    ]
    explainer().explain(data=data, scoring_fn=scorer)
    assert scorer.metas[-1] is None


def test_predictions_default_to_class_indexes_and_teach_the_label_map(model):
    purlow = explainer(problem_type="multiclass")

    def by_index(frame, meta):
        return None, model.predict_proba(frame["review"])

    data = frame_of(model, ["an excellent film"])
    data["label"] = 1
    (entry,) = purlow.explain(data=data, scoring_fn=by_index)
    assert purlow.possible_predictions == [0, 1]
    assert purlow.label_map == {0: 0, 1: 1}
    assert entry["predictions"][1]["value"] == "Others"


@pytest.mark.parametrize(("label", "others"), [("positive", 0), ("negative", 0), (1, 0), (0, 1)])
def test_without_predictions_the_other_class_of_a_binary_row_is_a_position(model, label, others):
    def by_index(frame, meta):
        return None, model.predict_proba(frame["review"])

    data = frame_of(model, ["an excellent film"])
    data["label"] = [label]
    (entry,) = explainer().explain(data=data, scoring_fn=by_index)
    assert [p["value"] for p in entry["predictions"]] == [label, others]


@pytest.mark.parametrize(
    ("floor", "row_label", "others"),
    [
        (0.0, "positive", "negative"),  # some perturbed texts are scored negative
        (0.55, "positive", "Others"),  # every perturbed text is scored as the row is
        (0.55, "negative", "positive"),  # every one is scored as the row is not
    ],
)
def test_the_other_class_of_a_binary_row_is_the_other_one_its_perturbed_texts_got(
    model, floor, row_label, others
):
    """A model whose positive probability never falls below `floor` scores no text negative."""

    def scoring(frame, meta):
        positive = floor + (1 - floor) * model.predict_proba(frame["review"])[:, 1]
        probabilities = np.column_stack([1 - positive, positive])
        return LABELS[probabilities.argmax(axis=1)].tolist(), probabilities

    data = frame_of(model, ["an excellent film but a dull cast"])
    data["label"] = [row_label]
    (entry,) = explainer().explain(data=data, scoring_fn=scoring)
    assert [p["value"] for p in entry["predictions"]] == [row_label, others]


@pytest.fixture
def stopword_corpus(tmp_path, monkeypatch):
    """NLTK's stop-word corpus read from a folder of our own, afresh for each test."""
    monkeypatch.setattr(nltk.data, "path", [str(tmp_path)])
    monkeypatch.setattr(
        nltk.corpus,
        "stopwords",
        LazyCorpusLoader("stopwords", WordListCorpusReader, r"(?!README|\.).*"),
    )
    return tmp_path


def test_stop_words_come_from_nltk_when_none_are_configured(model, stopword_corpus):
    (stopword_corpus / "corpora" / "stopwords").mkdir(parents=True)
    (stopword_corpus / "corpora" / "stopwords" / "english").write_text("the\nwas\n")
    scorer = Scorer(model)
    lime = {"exclude_stopwords": True}
    (entry,) = explainer(lime).explain(
        data=frame_of(model, ["The  film\twas excellent "]), scoring_fn=scorer
    )
    assert scorer.frames[0]["review"].iloc[0] == "film excellent"
    for feature in features_of(entry):
        for begin, end in feature["positions"]:
            assert "film excellent"[begin:end] == feature["feature_value"]


def test_a_missing_stop_word_corpus_gives_nltks_error(model, stopword_corpus):
    with pytest.raises(LookupError, match="stopwords"):
        explainer({"exclude_stopwords": True}).explain(
            data=frame_of(model, ["a film"]), scoring_fn=Scorer(model)
        )


@pytest.mark.parametrize(
    ("lime", "text", "seen"),
    [
        ({"stop_words": ["the", "on"]}, "The cat sat on the mat", "cat sat mat"),
        ({"stop_words": ["The"]}, "The cat, the,", "The cat, the,"),
        ({"stop_words": ["the"], "bag_of_words": False}, " the\tcat ", " the\tcat "),
    ],
)
def test_configured_stop_words_are_matched_in_lower_case(model, lime, text, seen):
    scorer = Scorer(model)
    data = frame_of(model, [text])
    explainer({"exclude_stopwords": True, **lime}).explain(data=data, scoring_fn=scorer)
    assert scorer.frames[0]["review"].iloc[0] == seen
    assert data["review"].iloc[0] == text


@pytest.mark.parametrize(
    ("name", "given", "stored"),
    [
        ("features_count", None, 10),
        ("features_count", -7, 7),
        ("features_count", "12", 12),
        ("features_count", 3.9, 3),
        ("features_count", 0.5, 0),
        ("perturbations_count", 0, 5000),
        ("kernel_width", -3, -3),
        ("kernel_width", 0, 25),
        ("bag_of_words", None, True),
        ("bag_of_words", 0, False),
        ("bag_of_words", "false", True),
        ("exclude_stopwords", None, False),
        ("ngrams", [], [1]),
        ("ngrams", [2, 3], [2, 3]),
        ("split_expression", "", r"\W+"),
        ("feature_selection", None, LimeFeatureSelection.AUTO),
        ("feature_selection", "lasso_path", LimeFeatureSelection.LASSO_PATH),
    ],
)
def test_parameters_take_their_defaults_and_conversions(name, given, stored):
    purlow = explainer({name: given})
    purlow.initialize()
    assert getattr(purlow, name) == stored
    setattr(purlow, name, given)
    assert getattr(purlow, name) == stored


def test_bad_parameters_are_refused():
    purlow = explainer()
    purlow.initialize()
    with pytest.raises(
        ValueError, match=r"value  is invalid\. Valid types are \['forward_selection', .*'auto'\]"
    ):
        purlow.feature_selection = ""
    with pytest.raises(ValueError):
        purlow.features_count = "many"
    two = Purlow(Quellor(input_data_type="text", features=["a", "b"], metric_types=["lime"]))
    with pytest.raises(ValueError, match="more than one feature column"):
        two.initialize()


@pytest.mark.parametrize(
    "ngrams",
    [
        *(2, 2.5, np.int64(2), np.array(2), "2", "12", b"2", {0: 2}, {2}, True),
        # values that hold no entries whatever their truth value, and bytes of any kind
        *(0, 0.0, False, "", b"", {}, set(), np.array(0)),
        *(bytearray(b"\x02"), bytearray(b"2"), memoryview(b"\x02"), bytearray()),
    ],
    # A memoryview's repr holds its address: its id is its bytes, the same in every test worker.
    ids=lambda value: (
        f"memoryview({bytes(value)!r})" if isinstance(value, memoryview) else repr(value)
    ),
)
def test_an_ngram_setting_without_entries_fails_every_row_naming_it(model, ngrams):
    answer = explainer({"ngrams": ngrams}).explain(
        data=frame_of(model, ["excellent", "dull"]), scoring_fn=Scorer(model)
    )
    assert [entry["error"]["vals"][0] for entry in answer] == [
        'The setting "ngrams" must be a list whose first entry is the n-gram size, such as [2], '
        f"not {ngrams!r}"
    ] * 2


@pytest.mark.parametrize(
    "ngrams",
    [
        (2,),
        np.array([2]),
        range(2, 5),
        [np.int8(2), "x"],
        np.array([2, 3]),
        np.array([2, 0], dtype=np.uint8),
        pd.Series([2, 3], index=[3, 0]),
        pd.Index([2, 3]),
        pd.array([2, None], dtype="Int64"),
        pd.Series([2, 3], dtype="int64[pyarrow]"),
    ],
    ids=repr,
)
def test_any_list_of_entries_reads_its_first_as_the_run_length(model, ngrams):
    data = frame_of(model, ["an excellent film", "a dull plot"])
    answers = [
        explainer({"ngrams": value}).explain(data=data, scoring_fn=Scorer(model))
        for value in (ngrams, [2])
    ]
    assert "error" not in answers[1][0]
    assert answers[0] == answers[1]


@pytest.mark.parametrize(
    "ngrams",
    [None, [], (), np.array([]), np.array([], dtype=int), pd.Series([], dtype=int), pd.Index([])],
    ids=repr,
)
def test_an_ngram_setting_of_no_entries_reads_as_single_words(model, ngrams):
    data = frame_of(model, ["an excellent film", "a dull plot"])
    answers = [
        explainer({"ngrams": value}).explain(data=data, scoring_fn=Scorer(model))
        for value in (ngrams, [1])
    ]
    assert "error" not in answers[1][0]
    assert answers[0] == answers[1]


@pytest.mark.parametrize(
    "ngrams",
    [[0], (0,), np.array([0]), np.array([0, 2]), pd.Series([0, 2], index=[2, 0]), [-1], [np.True_]],
    ids=repr,
)
def test_a_first_entry_below_one_fails_every_row_in_any_sequence(model, ngrams):
    answer = explainer({"ngrams": ngrams}).explain(
        data=frame_of(model, ["excellent", "dull"]), scoring_fn=Scorer(model)
    )
    first = next(iter(ngrams))
    assert [entry["error"]["vals"][0] for entry in answer] == [
        f"ngram must be a whole number of at least 1, not {first!r}"
    ] * 2


# The run length 2 in every kind of number that holds it; truth values hold no run length.
TWOS = {name: one * 2 for name, one in ONES.items() if name not in ("True", "bool_")}
NOT_WHOLE = {
    "float 2.5": 2.5,
    "float64 2.5": np.float64(2.5),
    "Decimal 2.5": decimal.Decimal("2.5"),
    "Fraction 5/2": fractions.Fraction(5, 2),
    **{name: NOT_NUMBERS[name] for name in ("nan", "inf", "Decimal NaN", "Decimal Infinity")},
    "True": True,
    "text": "2",
}


def test_a_run_length_is_read_from_every_kind_of_whole_number(model):
    data = frame_of(model, ["a dull film but an excellent cast"])
    expected = explainer({"ngrams": [2]}).explain(data=data, scoring_fn=Scorer(model))
    assert "error" not in expected[0]
    for name, two in TWOS.items():
        answer = explainer({"ngrams": [two]}).explain(data=data, scoring_fn=Scorer(model))
        assert answer == expected, name
    for name, value in NOT_WHOLE.items():
        (entry,) = explainer({"ngrams": [value]}).explain(data=data, scoring_fn=Scorer(model))
        message = f"ngram must be a whole number of at least 1, not {value!r}"
        assert entry["error"]["vals"] == [message], name


@pytest.mark.parametrize(
    ("input_type", "types", "supported"),
    [
        ("text", ["lime"], True),
        ("text", ["shap"], False),
        ("image", ["lime"], False),
        ("structured", ["lime"], False),
    ],
)
def test_support(input_type, types, supported):
    assert (
        Purlow(Quellor(input_data_type=input_type, metric_types=types)).is_supported() is supported
    )


class Explanation:
    """An explanation of a tied row, as LIME answers one."""

    def __init__(self, weights):
        self.weights = weights

    def as_list(self, label):
        return self.weights[label]

    def available_labels(self):
        return list(self.weights)


@pytest.mark.parametrize(
    ("labels", "label_map", "explained"),
    [
        ([1], {"pos": 0}, "b"),
        ([0, 1], {"pos": 1}, "b"),
        ([0, 1], {"pos": 0}, "a"),
        ([0, 1], {}, "b"),
    ],
)
def test_the_explained_class_of_a_tied_row(labels, label_map, explained):
    weights = {1: [("b", 0.5)], 0: [("a", -0.5)]}
    response = LimeTextResponse(
        input_text="a b",
        split_expression=r"\W+",
        problem_type=ProblemType.BINARY,
        lime_explanation=Explanation(weights),
        possible_predictions=["neg", "pos"],
        label_map=label_map,
        prediction="pos",
        probability=[0.5, 0.5],
        labels=labels,
        bow=True,
    )
    first, others = response.predictions
    assert [f.feature_value for f in first.explanation_features] == [explained]
    assert others.value == "neg"


def test_all_zero_weights_are_refused():
    with pytest.raises(Exception, match="did not provide any meaningful insights"):
        LimeTextResponse(
            "a",
            r"\W+",
            ProblemType.BINARY,
            Explanation({0: [("a", 0), ("b", 0.0)]}),
            [],
            {},
            0,
            [1.0],
            [0],
            True,
        )


@pytest.mark.parametrize(
    ("cell", "rounded"),
    [
        ([0.475, 0.525], (0.53, 0.47)),
        (np.array([0.475, 0.525]), (0.53, 0.47)),
        ("[0.475, 0.525]", (0.53, 0.47)),
        (np.array([0.14, 0.86], dtype=np.float32), (0.86, 0.14)),
        ([np.float16(0.3), np.float16(0.7)], (0.7, 0.3)),
        (pd.Series([0.125, 0.875]), (0.88, 0.12)),
        (np.array([0, 1]), (1.0, 0.0)),
    ],
)
def test_the_probability_is_rounded_alike_whatever_holds_it(cell, rounded):
    response = LimeTextResponse(
        "a",
        r"\W+",
        ProblemType.BINARY,
        Explanation({0: [("a", 1.0)]}),
        [],
        {},
        "x",
        cell,
        [0],
        True,
    )
    answered = tuple(prediction.probability for prediction in response.predictions)
    assert answered == rounded
    assert all(type(probability) is float for probability in answered)


def respond(text, weights, bow=True, mapper=None):
    explanation = Explanation({0: weights})
    if mapper is not None:
        explanation.local_exp = {0: [(i, w) for i, (_, w) in enumerate(weights)]}
        explanation.domain_mapper = mapper
    response = LimeTextResponse(
        text, r"\W+", ProblemType.BINARY, explanation, [], {}, "x", [1.0], [0], bow
    )
    features = response.predictions[0].explanation_features
    return {f.feature_value: f.positions for f in features}


@pytest.mark.parametrize(
    ("text", "feature", "positions"),
    [
        ("the cat sat on the mat", "the", [[0, 3], [15, 18]]),
        # no whole-word occurrence, so every literal one counts
        ("the cat sat on the mat", "at", [[5, 7], [9, 11], [20, 22]]),
        ("concatenate the cat", "cat", [[16, 19]]),
        ("ask dr. smith", "dr.", [[4, 7]]),
        ("axb a.b", "a.b", [[4, 7]]),
        ("good Good", "Good", [[5, 9]]),
        ("café au lait", "au", [[5, 7]]),
        ("naïve_x naïve", "naïve", [[8, 13]]),
        ("🎬 fin 🎬fin", "fin", [[2, 5], [7, 10]]),
        ("nowhere", "gone", []),
    ],
)
def test_bag_of_words_positions_prefer_whole_words(text, feature, positions):
    assert respond(text, [(feature, 1.0)])[feature] == positions


class Mapper:
    """A domain mapper that reports places as LIME writes them."""

    def __init__(self, text, places):
        self.places = places
        self.indexed_string = type("Indexed", (), {"bow": False, "raw_string": lambda _: text})()

    def map_exp_ids(self, exp, positions):
        assert positions is True
        return [(self.places[i], w) for i, w in exp]


def test_reported_places_give_words_that_may_hold_underscores():
    text = "good state_of_art and good " + "x" * 20
    mapper = Mapper(text, ["good_0-22", "state_of_art_5"])
    found = respond(text, [("good", 1.0), ("state_of_art", 0.5)], bow=False, mapper=mapper)
    assert found == {"good": [[0, 4], [22, 26]], "state_of_art": [[5, 17]]}


@pytest.mark.parametrize(
    ("place", "positions"),
    [
        # a text of one piece has its offsets written as floating-point numbers
        ("good_0.0", [[0, 4]]),
        ("good_0.0-5.00", [[0, 4], [5, 9]]),
        ("good_7", [[7, 11]]),
    ],
)
def test_reported_offsets_are_read_as_the_whole_numbers_they_denote(place, positions):
    text = "good good good"
    mapper = Mapper(text, [place])
    assert respond(text, [("good", 1.0)], bow=False, mapper=mapper) == {"good": positions}


@pytest.mark.parametrize("place", ["good_0.5", "good_", "good_.0", "good_x"])
def test_reported_offsets_that_are_no_whole_number_are_refused(place):
    text = "good good good"
    with pytest.raises(ValueError, match="invalid literal"):
        respond(text, [("good", 1.0)], bow=False, mapper=Mapper(text, [place]))


def test_a_tokenizer_may_stand_for_the_split_expression(model):
    lime = {"split_expression": str.split, "bag_of_words": False}
    text = "excellent, dull film"
    (entry,) = explainer(lime).explain(data=frame_of(model, [text]), scoring_fn=Scorer(model))
    assert {f["feature_value"] for f in features_of(entry)} <= {"excellent,", "dull", "film"}
    for feature in features_of(entry):
        for begin, end in feature["positions"]:
            assert text[begin:end] == feature["feature_value"]


def test_only_pandas_frames_are_explained(model):
    with pytest.raises(TypeError, match="pandas data frame"):
        explainer().explain(data={"review": ["a"]}, scoring_fn=Scorer(model))


@pytest.mark.parametrize("ngram", [1, 2])
def test_a_count_of_top_labels_of_any_size_keeps_at_most_every_label(ngram):
    from corvane.metrics.explainability.explainers.lime.lime_text import (
        LimeTextExplainer as NgramExplainer,
    )

    def classify(texts):
        good = np.array(["good" in text for text in texts], dtype=float)
        return np.column_stack([0.3 + 0.4 * good, 0.7 - 0.4 * good])

    def top(count):
        explainer = NgramExplainer(ngram=ngram, random_state=1)
        return explainer.explain_instance(
            "a good film here", classify, top_labels=count, num_samples=40
        ).top_labels

    assert top(2**64) == top(np.int64(2)) == top(2) and len(top(1)) == 1
