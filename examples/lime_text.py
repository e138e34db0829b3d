"""Explains two movie reviews word by word and by pairs of words, with a real classifier."""

import numpy as np
import pandas as pd
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.lime.purlow import Purlow

LABELS = np.array(["negative", "positive"])
REVIEWS = [
    ("an excellent film with a fine cast", 1),
    ("excellent acting, not a dull minute", 1),
    ("a moving story and excellent music", 1),
    ("a dull film with a weak cast", 0),
    ("dull acting and not much of a story", 0),
    ("a weak plot and dull music", 0),
]
texts, labels = zip(*REVIEWS, strict=True)
model = make_pipeline(TfidfVectorizer(ngram_range=(1, 2)), LogisticRegression(C=10)).fit(
    texts, labels
)


def scoring_fn(frame, meta_values):
    probabilities = model.predict_proba(frame["review"])
    return LABELS[probabilities.argmax(axis=1)].tolist(), probabilities


rows = ["The café scenes were excellent, the music dull.", "Not dull at all: an excellent cast 🎬"]
probabilities = model.predict_proba(rows)
data = pd.DataFrame(
    {"review": rows, "label": LABELS[probabilities.argmax(axis=1)], "scores": list(probabilities)}
)

for ngram in (1, 2):
    config = Quellor(
        input_data_type="text",
        problem_type="binary",
        features=["review"],
        prediction_column="label",
        probability_column="scores",
        metric_types=["lime"],
        parameters={"lime": {"ngrams": [ngram], "features_count": 4, "perturbations_count": 2000}},
    )
    print(f"== {ngram}-grams")
    for text, entry in zip(
        rows, Purlow(config).explain(data=data, scoring_fn=scoring_fn), strict=True
    ):
        explained, others = entry["predictions"]
        print(
            f"{text!r}: {explained['value']} {explained['probability']} (others: {others['value']})"
        )
        for feature in explained["explanation_features"]:
            places = ", ".join(f"{text[b:e]!r}@{b}" for b, e in feature["positions"])
            print(f"  {feature['weight']:+.3f}  {feature['feature_value']!r:20} {places}")
