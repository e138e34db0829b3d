"""LIME explanations of text and of an image against the bare LIME library.

Both sides use the same model, the same samples (the same seeds and counts) and the same
segmentation; the image side includes the three outcome pictures as PNG text. The explainer also
searches for a segmentation with enough segments, which the bare side is handed: that search is
timed apart and left out of the image ratio.
"""

import base64

import imageio
import numpy as np
import pandas as pd
from lime.lime_image import LimeImageExplainer
from lime.lime_text import LimeTextExplainer
from lime.wrappers.scikit_image import SegmentationAlgorithm
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from timing import best_of, fastest_in_turns

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.lime.pexora import Pexora
from corvane.metrics.explainability.explainers.lime.purlow import Purlow

WORDS = [
    "excellent",
    "dull",
    "film",
    "cast",
    "plot",
    "music",
    "story",
    "moving",
    "weak",
    "fine",
    "acting",
    "scenes",
    "long",
    "short",
]


# Enough rows that one call of a side lasts seconds, the two sides taking turns: the fixed cost of
# an explanation and the machine's noise then stay well inside the targets.
TEXT_ROWS = 16


def text_rows(model, count, length):
    # Long texts draw from a wide vocabulary, so that their perturbations hardly ever repeat.
    rng = np.random.default_rng(length)
    vocabulary = WORDS + ([f"word{i}" for i in range(400)] if length > 20 else [])
    texts = [" ".join(rng.choice(vocabulary, length)) for _ in range(count)]
    probabilities = model.predict_proba(texts)
    return pd.DataFrame(
        {"review": texts, "label": probabilities.argmax(axis=1), "scores": list(probabilities)}
    )


def bench_text(model, length):
    data = text_rows(model, TEXT_ROWS, length)
    config = Quellor(
        input_data_type="text",
        problem_type="binary",
        features=["review"],
        prediction_column="label",
        probability_column="scores",
        metric_types=["lime"],
    )

    def scoring_fn(frame, meta):
        return None, model.predict_proba(frame["review"])

    def bare():
        for text, scores in zip(data["review"], data["scores"], strict=True):
            LimeTextExplainer(random_state=7).explain_instance(
                text,
                model.predict_proba,
                labels=[int(np.argmax(scores))],
                num_features=10,
                num_samples=5000,
            )

    def ours():
        Purlow(config).explain(data=data, scoring_fn=scoring_fn)

    ours()
    baseline, measured = fastest_in_turns(5, bare, ours)
    return measured, baseline


def picture():
    rng = np.random.default_rng(0)
    image = np.kron(rng.uniform(20, 160, (14, 14, 3)), np.ones((16, 16, 1)))
    image += rng.normal(0, 6, image.shape)
    image[64:128, 96:160] = [240, 200, 60]
    return np.clip(image, 0, 255).astype(np.uint8)


def image_model(batch, meta=None):
    square = np.asarray(batch, float)[:, 64:128, 96:160].mean(axis=(1, 2, 3)) / 166.0
    square = np.clip(square, 0, 1)
    return np.column_stack([1 - square, square])


def png_text(array):
    return base64.b64encode(imageio.imwrite(imageio.RETURN_BYTES, array, "png")).decode("ascii")


def bench_image():
    image = picture()
    data = pd.DataFrame({"image": [image], "prediction": [1], "probability": [[0.0, 1.0]]})
    config = Quellor(
        input_data_type="image",
        problem_type="binary",
        features=["image"],
        prediction_column="prediction",
        probability_column="probability",
        metric_types=["lime"],
        parameters={"lime": {"image_segment_algo": "quickshift"}},
    )
    segmentation = SegmentationAlgorithm(
        "quickshift", kernel_size=4, max_dist=200, ratio=0.2, rng=7
    )

    def bare():
        explanation = LimeImageExplainer(verbose=False, random_state=8).explain_instance(
            image,
            image_model,
            labels=[1],
            top_labels=None,
            hide_color=0,
            batch_size=100,
            segmentation_fn=segmentation,
            num_samples=1000,
        )
        weights = explanation.local_exp[1]
        for wanted in (lambda w: w >= 0, lambda w: w < 0):
            shown = np.isin(explanation.segments, [s for s, w in weights if wanted(w)])
            png_text(np.where(shown[..., None], explanation.image, 0).astype(np.uint8))
        png_text(explanation.image)

    def ours():
        (entry,) = Pexora(config).explain(
            data=data, scoring_fn=lambda batch, meta: (None, image_model(batch))
        )
        assert "error" not in entry, entry

    search = best_of(3, lambda: segmentation(image))
    return best_of(2, ours) - search, best_of(2, bare), search


def run(spark):
    reviews = [" ".join(np.random.default_rng(i).choice(WORDS, 8)) for i in range(40)]
    model = make_pipeline(TfidfVectorizer(), LogisticRegression()).fit(
        reviews, ["excellent" in r or "fine" in r for r in reviews]
    )
    rows = []
    for length, target in ((60, "<= 1.05"), (6, "< 1.00")):
        ours, bare = bench_text(model, length)
        rows.append(
            (
                f"lime: text, {length} words",
                ours / bare,
                target,
                f"{ours:.2f} s vs {bare:.2f} s, {TEXT_ROWS} rows",
            )
        )
    ours, bare, search = bench_image()
    rows.append(
        (
            "lime: image 224x224",
            ours / bare,
            "<= 1.15",
            f"{ours:.2f} s vs {bare:.2f} s, segmentation search {search:.2f} s",
        )
    )
    return rows
