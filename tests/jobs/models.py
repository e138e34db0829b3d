"""The model, rows and in-process answers that the job tests compare the job mode with."""

import base64
import json

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier

from corvane.core.stavrock import MetricManager

FEATURES = ["a", "b", "c"]
RNG = np.random.default_rng(11)
TRAIN = pd.DataFrame(RNG.normal(size=(300, 3)), columns=FEATURES)
LABELS = (TRAIN.a + TRAIN.b * TRAIN.c > 0).astype(int)
MODEL = GradientBoostingClassifier(n_estimators=20, max_depth=2, random_state=0).fit(TRAIN, LABELS)
BACKGROUND = TRAIN.iloc[:40]


def configuration(block, record_id_column="loan_id"):
    return {
        "configuration": {
            "input_data_type": "structured",
            "problem_type": "binary",
            "feature_columns": FEATURES,
            "prediction": "predicted",
            "record_id_column": record_id_column,
            "explainability": {"metrics_configuration": {"shap": block}},
        }
    }


def transactions(count=9):
    frame = TRAIN.iloc[100 : 100 + count].reset_index(drop=True)
    frame.insert(0, "loan_id", np.arange(count, dtype=np.int64) + 2**60)
    frame["predicted"] = MODEL.predict(frame[FEATURES])
    return frame


def decoded(row):
    return json.loads(base64.b64decode(bytes(row.explanation)).decode("utf-8"))


def shap_result(spark, block, data, **kwargs):
    result = MetricManager().evaluate(spark, configuration(block), data, **kwargs)
    return result["metrics_result"]["explainability"]["shap"]


def in_process(block, data, model=MODEL):
    score = model.predict_proba
    kwargs = (
        {"model": model}
        if block["algorithm"] == "tree"
        else {
            "scoring_fn": lambda rows: (
                score(rows[FEATURES]).argmax(axis=1),
                score(rows[FEATURES]),
            ),
            "training_data": BACKGROUND,
        }
    )
    return shap_result(None, block, data, **kwargs)


def assert_close(left, right):
    if isinstance(left, dict):
        assert list(left) == list(right)
        for key in left:
            assert_close(left[key], right[key])
    elif isinstance(left, list):
        assert len(left) == len(right)
        for a, b in zip(left, right, strict=True):
            assert_close(a, b)
    elif isinstance(left, float):
        assert left == pytest.approx(right, rel=1e-9, abs=1e-12)
    else:
        assert left == right


ROWS = 14


TRAINING_SCHEMA = (
    "loan_id long, a double, b double, c double, predicted long, probability string, "
    "region string, approved string"
)


def training_rows():
    """A loan table as the host keeps it: probabilities as JSON text, the outcome as text."""
    frame = TRAIN.iloc[200 : 200 + ROWS].reset_index(drop=True)
    probabilities = MODEL.predict_proba(frame[FEATURES])
    frame.insert(0, "loan_id", np.arange(ROWS, dtype=np.int64) + 2**61)
    frame["predicted"] = MODEL.predict(frame[FEATURES]).astype(np.int64)
    frame["probability"] = [json.dumps(list(p)) for p in probabilities]
    frame["region"] = ["north", "south"] * (ROWS // 2)
    frame["approved"] = ["yes" if i % 3 else "no" for i in range(ROWS)]
    return frame


def metric_configuration(block):
    return {
        "input_data_type": "structured",
        "problem_type": "binary",
        "feature_columns": FEATURES,
        "prediction": "predicted",
        "probability": "probability",
        "record_id_column": "loan_id",
        "explainability": {"metrics_configuration": {"shap": block}},
    }
