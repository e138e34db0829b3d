"""Explains an image for a model that looks at one patch, and saves the outcome pictures."""

import base64
import io
import sys
from pathlib import Path

import h5py
import numpy as np
import pandas as pd

from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.lime.pexora import Pexora

out = Path(sys.argv[1] if len(sys.argv) > 1 else "lime_image_outcome")
out.mkdir(exist_ok=True)

# Tiles of colour, and a bright square that the model reads: the more of it shows, the likelier
# "cat".
rng = np.random.default_rng(0)
image = np.kron(rng.uniform(20, 120, (8, 8, 3)), np.ones((12, 12, 1)))
image[24:48, 48:72] = [250, 210, 40]
image = image.astype(np.uint8)


def scoring_fn(batch, meta_values):
    square = batch[:, 24:48, 48:72].astype(float).mean(axis=(1, 2, 3)) / image[24:48, 48:72].mean()
    return np.where(square > 0.5, "cat", "dog").tolist(), np.column_stack([1 - square, square])


# The image travels as an HDF5 payload, as it would in a table.
payload = io.BytesIO()
with h5py.File(payload, "w") as file:
    file["data"] = image
data = pd.DataFrame(
    {"image": [payload.getvalue()], "prediction": ["cat"], "probability": [[0.0, 1.0]]}
)

config = Quellor(
    input_data_type="image",
    problem_type="binary",
    features=["image"],
    prediction_column="prediction",
    probability_column="probability",
    metric_types=["lime"],
    parameters={"lime": {"features_count": 20, "perturbations_count": 500}},
)
(entry,) = Pexora(config).explain(data=data, scoring_fn=scoring_fn)

whole = entry["input_features"][0]
print(f"segments weighed: {whole['total_features']}, shown: {whole['used_features']}")
(out / "image.png").write_bytes(base64.b64decode(whole["full_image"]))
for name, prediction in zip(["for", "against"], entry["predictions"], strict=True):
    outcome = prediction["explanation"][0]
    print(
        f"{name:>7}: {prediction['value']!r} p={prediction['probability']:.2f}",
        f"segments={outcome['used_features']}",
    )
    (out / f"{name}.png").write_bytes(base64.b64decode(outcome["full_image"]))
print(f"pictures in {out}/")
