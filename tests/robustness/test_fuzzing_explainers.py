"""Awkward values fed to the LIME, prototype and anomaly explainers: a result or a Python error.

Each property runs in a child process, so that a crash fails the property instead of the run. The
explanations themselves are kept small (a few perturbations, a few optimiser steps), since every
example runs the real search.
"""

import numpy as np
import pandas as pd
from hypothesis import given, settings
from hypothesis import strategies as st

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.contrastive_anamoly import yarvel, zobrin
from corvane.metrics.explainability.explainers.contrastive_anamoly.noctrel import (
    ContrastiveAnomalyExplainer,
)
from corvane.metrics.explainability.explainers.lime.jovrick import Jovrick
from corvane.metrics.explainability.explainers.lime.lime_text import IndexedNgrams
from corvane.metrics.explainability.explainers.lime.pexora import Pexora
from corvane.metrics.explainability.explainers.lime.purlow import Purlow
from corvane.metrics.explainability.explainers.protodash import hemlar, tolvish
from corvane.metrics.explainability.explainers.protodash.dramsel import Dramsel
from corvane.metrics.explainability.impl.morvell import Morvell
from robustness.isolation import in_child, survives
from robustness.values import anything, arrays, bounded, numbers, odd_text, rows_of, scalars

# A whole explanation a example: fewer of them.
explanations = settings(bounded, max_examples=15)

answers = st.one_of(
    rows_of(2, max_rows=3), rows_of(1), arrays(), st.lists(numbers, max_size=3), anything
)


def constant_scorer(predictions, probabilities):
    return lambda *args: (predictions, probabilities)


@in_child
@bounded
@given(
    rows=st.one_of(rows_of(3), arrays()),
    candidates=st.one_of(rows_of(3, max_rows=5), arrays()),
    m=st.one_of(st.integers(-2, 6), anything),
)
def test_prototype_selection_takes_any_rows(rows, candidates, m):
    survives(hemlar.HeuristicSetSelection, rows, candidates, m)


@in_child
@bounded
@given(values=st.lists(anything, min_size=4, max_size=4), names=st.lists(odd_text, max_size=3))
def test_prototype_data_routines_take_any_values(values, names):
    frame = pd.DataFrame({"c": ["x", None, "é"], "n": [1.0, np.nan, np.inf]})
    survives(tolvish.get_encoded_df, values[0], frame.copy())
    survives(tolvish.get_encoded_df, names, frame.copy())
    survives(tolvish.get_tranformed_df, frame.copy(), values[1], names)
    survives(tolvish.get_decoded_df, frame.copy(), values[1], values[2])
    survives(tolvish.replace_nans, frame.copy(), values[2], values[3])
    survives(tolvish.transform_protdash_output, frame, values[3])
    survives(tolvish.convert_to_pandas, values[0])


def training(rows=12):
    draw = np.random.default_rng(4)
    frame = pd.DataFrame({"a": draw.normal(size=rows), "c": draw.choice(["x", "y"], rows)})
    frame["label"] = np.where(frame.a > 0, "pos", "neg")
    return frame


def prototype_explainer(**block):
    return Dramsel(
        Quellor(
            input_data_type="structured",
            problem_type="binary",
            features=["a", "c"],
            label_column="label",
            prediction_column="pred",
            training_data=training(),
            metric_types=["protodash"],
            parameters={"protodash": {"prototype_count": 2, **block}},
        )
    )


cells = st.one_of(scalars, arrays(max_dims=1, max_side=2))


@in_child
@explanations
@given(
    a=st.lists(cells, min_size=1, max_size=3),
    c=st.lists(st.one_of(st.sampled_from(["x", "y", "w"]), cells), min_size=1, max_size=3),
    pred=st.lists(st.one_of(st.sampled_from(["pos", "neg"]), cells), min_size=1, max_size=3),
    block=st.fixed_dictionaries(
        {},
        optional={
            "explain_row_wise": st.booleans(),
            "drop_na": st.booleans(),
            "prototype_count": st.one_of(st.integers(-1, 3), anything),
            "response_type": st.one_of(st.just("dataframe"), anything),
        },
    ),
)
def test_prototype_explanations_take_any_rows(a, c, pred, block):
    rows = min(len(a), len(c), len(pred))
    data = pd.DataFrame({"a": a[:rows], "c": c[:rows], "pred": pred[:rows]})
    survives(lambda: prototype_explainer(**block).explain_data(data))


@in_child
@bounded
@given(
    arguments=st.lists(st.one_of(rows_of(2), arrays(), anything), min_size=4, max_size=4),
    kernel=st.one_of(st.sampled_from(["t", "gauss", "uniform"]), odd_text, anything),
    eta=st.one_of(numbers, anything),
    answer=answers,
)
def test_anomaly_utilities_take_any_arrays(arguments, kernel, eta, answer):
    x, reference, y, other = arguments
    model = lambda rows: answer  # noqa: E731
    survives(yarvel.anomaly_score, x, y, model, other)
    survives(yarvel.anomaly_score, x, y, model, 1, reference, y)
    survives(yarvel.normalized_similarity_weight, x, None, eta, kernel, other)
    survives(yarvel.normalized_similarity_weight, x, reference, eta, kernel, eta, other)
    survives(yarvel.normalized_similarity_weight_one, x, eta, kernel, other, True)
    survives(yarvel.quantify_uncertainty, model, x, reference, y, eta, other, kernel="gauss")
    survives(yarvel.verify_input_quantify_uncertainty, x, reference, y)
    survives(yarvel.convert_nonnumerical_categoricals, x)


@in_child
@bounded
@given(
    x=st.one_of(rows_of(2, max_rows=2), arrays()),
    values=st.lists(st.one_of(numbers, arrays(max_dims=2, max_side=2), anything), min_size=3),
    answer=answers,
    counts=st.tuples(st.integers(-1, 3), st.integers(-1, 4)),
    err_th=st.one_of(numbers, anything),
)
def test_likelihood_compensation_takes_any_data_and_model(x, values, answer, counts, err_th):
    y, scales, sigma = values[:3]
    steps, samples = counts
    model = lambda rows: answer  # noqa: E731
    common = {"itr_max": steps, "N_grad": samples, "reporting_interval": values[0]}
    survives(zobrin.lc, x, y, model, scales, sigma, err_th=err_th, verbose=True, **common)
    survives(zobrin.lc, x, 1.0, lambda rows: rows.sum(axis=1), X_scales=scales, **common)
    survives(zobrin.verify_input_lc, x, y, scales, sigma)
    survives(zobrin.prox_l1, x, sigma)
    survives(zobrin.estimate_local_gradient_mulicpt, x, model, scales, samples, steps)


def anomaly_explainer(**block):
    return ContrastiveAnomalyExplainer(
        Quellor(
            input_data_type="structured",
            problem_type="regression",
            features=["f0", "f1_a", "f1_b"],
            label_column="y",
            prediction_column="pred",
            metric_types=["contrastive_anamoly"],
            parameters={
                "contrastive_anamoly": {"sigma_yf": 0.5, "x_scales": [1.0, 0.0, 1.0], **block}
            },
        )
    )


@in_child
@bounded
@given(
    columns=st.lists(st.lists(cells, min_size=2, max_size=2), min_size=4, max_size=4),
    answer=answers,
    block=st.fixed_dictionaries(
        {},
        optional={
            "sigma_yf": st.one_of(numbers, arrays(max_dims=1)),
            "x_scales": st.one_of(arrays(max_dims=1), st.lists(numbers, max_size=4)),
            "one_hot_encoded_columns": st.one_of(st.just(["f1_a", "f1_b"]), anything),
            "lc_stats": anything,
        },
    ),
)
def test_anomaly_explanations_take_any_rows_and_model(columns, answer, block):
    data = pd.DataFrame(dict(zip(["f0", "f1_a", "f1_b", "y"], columns, strict=True)))

    survives(lambda: anomaly_explainer(**block).explain_data(data, lambda rows: answer))
    survives(lambda: anomaly_explainer().explain_data(data, lambda rows: rows.sum(axis=1)))


@in_child
@bounded
@given(
    text=st.one_of(odd_text, st.text(max_size=30), anything),
    weighted=st.one_of(st.tuples(odd_text, numbers), st.lists(anything, max_size=2), anything),
    flags=st.tuples(anything, anything),
)
def test_feature_descriptions_take_any_text(text, weighted, flags):
    survives(Jovrick.parse_feature_expr, text)
    survives(
        Jovrick.get_feature_object, list(weighted) if isinstance(weighted, tuple) else text, *flags
    )
    survives(Jovrick.normalize_feature_weights, [weighted, weighted])
    survives(Jovrick.normalize_feature_weights, weighted)


@in_child
@bounded
@given(
    text=st.one_of(st.text(max_size=20), odd_text, anything),
    split=st.one_of(st.sampled_from([r"\W+", r"\s+", "(", "", r"(\s)"]), odd_text, anything),
    bow=st.booleans(),
    ngram=st.one_of(st.integers(-1, 4), anything),
    removed=st.one_of(arrays(max_dims=2), st.lists(st.integers(-3, 6), max_size=4), anything),
)
def test_word_runs_take_any_text_and_features(text, split, bow, ngram, removed):
    def index():
        runs = IndexedNgrams(text, split, bow, "UNKWORDZ", ngram)
        runs.inverse_removing(removed)
        for feature in range(runs.num_words()):
            runs.word(feature), runs.string_position(feature)

    survives(index)


def text_explainer(**block):
    return Purlow(
        Quellor(
            input_data_type="text",
            problem_type="binary",
            features=["review"],
            prediction_column="label",
            probability_column="scores",
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 12, **block}},
        )
    )


@in_child
@explanations
@given(
    text=st.one_of(st.text(max_size=12), odd_text, anything),
    probability=st.one_of(st.lists(numbers, max_size=3), arrays(max_dims=2), anything),
    predictions=st.one_of(st.none(), st.lists(scalars, max_size=3), anything),
    probabilities=answers,
    each=st.one_of(numbers, st.lists(numbers, max_size=3), arrays(max_dims=2), anything),
    block=st.fixed_dictionaries(
        {},
        optional={
            "ngrams": st.one_of(st.lists(st.integers(-1, 3), min_size=1, max_size=1), anything),
            "bag_of_words": anything,
            "features_count": st.one_of(st.integers(-2, 3), anything),
            "kernel_width": st.one_of(numbers, anything),
            "split_expression": st.one_of(st.sampled_from([r"\s+", "("]), anything),
        },
    ),
)
def test_text_explanations_take_any_text_and_model(
    text, probability, predictions, probabilities, each, block
):
    data = pd.DataFrame({"review": [text, "a good film"], "label": [1, 0]})
    data["scores"] = [probability, [0.3, 0.7]]
    scorer = constant_scorer(predictions, probabilities)
    survives(text_explainer(**block).explain, data=data, scoring_fn=scorer)
    # As many answers as texts, each of them the one drawn.
    survives(text_explainer().explain, data=data, scoring_fn=lambda f, m: (None, [each] * len(f)))
    survives(
        text_explainer().explain, data=data, scoring_fn=lambda f, m: ([1] * len(f), [each] * len(f))
    )


def image_explainer(**block):
    return Pexora(
        Quellor(
            input_data_type="image",
            problem_type="binary",
            features=["image"],
            prediction_column="prediction",
            probability_column="probability",
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 6, **block}},
        )
    )


images = st.one_of(
    arrays(max_dims=3, max_side=3),
    st.sampled_from([(4, 4, 1), (3, 5, 3), (2, 2, 2), (1, 6, 3)]).map(
        lambda shape: np.arange(np.prod(shape), dtype=float).reshape(shape)
    ),
    st.binary(max_size=8),
    anything,
)


@in_child
@explanations
@given(
    image=images,
    probabilities=answers,
    predictions=st.one_of(st.none(), st.lists(scalars, max_size=3), anything),
    probability=st.one_of(st.lists(numbers, max_size=3), anything),
    block=st.fixed_dictionaries(
        {},
        optional={
            "features_count": st.one_of(st.integers(-1, 3), anything),
            "image_segment_algo": st.one_of(st.sampled_from(["slic", "quickshift"]), anything),
            "feature_selection": anything,
        },
    ),
)
def test_image_explanations_take_any_image_and_model(
    image, probabilities, predictions, probability, block
):
    data = pd.DataFrame({"image": [image], "prediction": [1], "probability": [probability]})
    scorer = constant_scorer(predictions, probabilities)
    survives(image_explainer(**block).explain, data=data, scoring_fn=scorer)
    explainer = image_explainer()
    survives(explainer.is_valid_scoring_input, image)
    survives(explainer._get_outcome_image, [image])
    survives(explainer._convert_to_base64, image)


def tabular_configuration(statistics, lime):
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": ["age", "plan"],
            "categorical_columns": ["plan"],
            "prediction": "prediction",
            "probability": "probability",
            "explainability": {
                "metrics_configuration": {"lime": {"perturbations_count": 12, **lime}},
                "training_statistics": statistics,
            },
        }
    }


@in_child
@explanations
@given(
    age=st.lists(cells, min_size=1, max_size=2),
    plan=st.lists(st.one_of(st.sampled_from(["basic", "gold"]), cells), min_size=1, max_size=2),
    statistics=st.fixed_dictionaries(
        {},
        optional={
            "base_values": st.dictionaries(st.sampled_from(["age", "plan"]), anything, max_size=2),
            "stds": st.dictionaries(st.sampled_from(["age"]), anything, max_size=1),
            "mins": st.dictionaries(st.sampled_from(["age"]), numbers, max_size=1),
            "categorical_counts": st.one_of(
                st.just({"plan": {"basic": 3, "gold": 1}}),
                st.dictionaries(st.sampled_from(["plan"]), anything, max_size=1),
            ),
        },
    ),
    lime=st.fixed_dictionaries(
        {}, optional={"features_count": anything, "feature_selection": anything}
    ),
    probabilities=answers,
    predictions=st.one_of(st.none(), st.lists(scalars, max_size=3), anything),
)
def test_tabular_explanations_take_any_rows_statistics_and_model(
    age, plan, statistics, lime, probabilities, predictions
):
    rows = min(len(age), len(plan))
    data = pd.DataFrame({"age": age[:rows], "plan": plan[:rows], "prediction": 1})
    data["probability"] = [[0.3, 0.7]] * rows
    configuration = tabular_configuration(statistics, lime)
    scorer = constant_scorer(predictions, probabilities)
    survives(Morvell().evaluate, None, configuration, data, scoring_fn=scorer)

    def sensible(frame, meta):
        age = pd.to_numeric(frame.age, errors="coerce").fillna(0).to_numpy(float)
        p = 1 / (1 + np.exp(-(age - 40) / 10))
        return None, np.column_stack([1 - p, p])

    survives(Morvell().evaluate, None, configuration, data, scoring_fn=sensible)
