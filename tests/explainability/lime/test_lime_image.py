"""LIME explanations of images with the real LIME library, scikit-image and HDF5 payloads."""

import base64
import decimal
import fractions
import io
import json
import tracemalloc
import warnings

import h5py
import imageio.v2 as imageio
import numpy as np
import pandas as pd
import pytest

from corvane.metrics.explainability.entity.constants import ImageHeuristic
from corvane.metrics.explainability.entity.quellor import Quellor
from corvane.metrics.explainability.explainers.lime.pexora import Pexora

PATCH = (slice(8, 20), slice(28, 40))


def picture(full, channels=3, dtype=np.uint8, height=48, width=48):
    """Blocks of dim shades, and one bright patch that the model reads."""
    shades = np.random.default_rng(3).uniform(0.05, 0.35, (6, 6, channels))
    image = np.kron(shades, np.ones((8, 8, 1)))[:height, :width] * full
    image[PATCH] = full
    return image.astype(dtype)


class PatchModel:
    """Scores the brightness of the patch; it keeps the shape of every batch it was given."""

    def __init__(self, full, fail_below=None):
        self.full, self.fail_below, self.shapes, self.metas = full, fail_below, [], []

    def __call__(self, batch, meta):
        self.shapes.append(batch.shape)
        self.metas.append(meta)
        bright = (
            np.asarray(batch, dtype=float)[:, PATCH[0], PATCH[1]].mean(axis=(1, 2, 3)) / self.full
        )
        if self.fail_below is not None and bright[0] < self.fail_below:
            raise RuntimeError("the model is down")
        return None, np.stack([1 - bright, bright], axis=1)


def hdf5(image, **dataset):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_dataset("data", data=image, **dataset)
    return buffer.getvalue()


def explainer(lime=None, meta_fields=None, prediction="prediction"):
    return Pexora(
        Quellor(
            input_data_type="image",
            problem_type="binary",
            features=["image"],
            prediction_column=prediction,
            probability_column="probability",
            meta_fields=meta_fields,
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 150, **(lime or {})}},
        )
    )


def frame_of(cells, probability=(0.1, 0.9), **extra):
    return pd.DataFrame(
        {
            "image": cells,
            "prediction": [1] * len(cells),
            "probability": [list(probability)] * len(cells),
            **extra,
        }
    )


def decoded(text):
    assert len(text) % 4 == 0
    data = base64.b64decode(text, validate=True)
    assert data.startswith(b"\x89PNG\r\n\x1a\n")
    return imageio.imread(data)


def pictures(entry):
    positive, negative = (p["explanation"][0]["full_image"] for p in entry["predictions"])
    return decoded(entry["input_features"][0]["full_image"]), decoded(positive), decoded(negative)


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("form", ["array", "list", "hdf5"])
@pytest.mark.parametrize(("dtype", "full"), [(np.uint8, 250), (np.float64, 1.0), (np.int64, 4000)])
def test_the_first_outcome_picture_shows_the_patch_that_the_model_reads(
    channels, form, dtype, full
):
    image = picture(full, channels, dtype)
    cell = {"array": image, "list": image.tolist(), "hdf5": hdf5(image)}[form]
    model = PatchModel(full)
    (entry,) = explainer().explain(data=frame_of([cell]), scoring_fn=model)
    json.dumps(entry)
    assert all(shape[1:] == (48, 48, channels) for shape in model.shapes)
    whole, positive, negative = pictures(entry)
    assert whole.shape == positive.shape == negative.shape == (48, 48, 3)
    # One brightness scale: wherever a segment is shown, it reads as in the whole picture.
    shown = positive.any(axis=2)
    assert (positive[shown] == whole[shown]).all()
    assert shown[PATCH].mean() > 0.95
    assert not negative.any(axis=2)[PATCH].any()
    counts = entry["input_features"][0]
    first, second = (p["explanation"][0] for p in entry["predictions"])
    assert counts["total_features"] == first["total_features"] + second["total_features"]
    assert counts["used_features"] == first["used_features"] + second["used_features"]


def test_every_batch_keeps_its_batch_axis_and_grey_images_keep_one_channel():
    model = PatchModel(250)
    data = frame_of([picture(250, 1), picture(250, 3)])
    explainer({"perturbations_count": 201}).explain(data=data, scoring_fn=model)
    assert [shape[0] for shape in model.shapes] == [100, 100, 1, 100, 100, 1]
    assert {shape[1:] for shape in model.shapes} == {(48, 48, 1), (48, 48, 3)}


def test_an_image_one_pixel_high_keeps_its_shape():
    image = np.linspace(0, 255, 40 * 3).reshape(1, 40, 3).astype(np.uint8)
    shapes = []

    def model(batch, meta):
        shapes.append(batch.shape)
        m = batch.mean(axis=(1, 2, 3)) / 255
        return None, np.stack([1 - m, m], axis=1)

    (entry,) = explainer().explain(data=frame_of([image]), scoring_fn=model)
    assert "error" not in entry
    assert all(shape[1:] == (1, 40, 3) for shape in shapes)
    assert pictures(entry)[0].shape == (1, 40, 3)


def external_link():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["data"] = h5py.ExternalLink("/etc/hostname", "/data")
    return buffer.getvalue()


def nested_external_link():
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file["data"] = picture(250)
        file.create_group("more")["elsewhere"] = h5py.ExternalLink("/etc/hostname", "/x")
    return buffer.getvalue()


def external_storage(tmp_path):
    raw = tmp_path / "pixels.raw"
    picture(250).tofile(raw)
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_dataset(
            "data", shape=(48, 48, 3), dtype=np.uint8, external=[(str(raw), 0, 48 * 48 * 3)]
        )
    return buffer.getvalue()


def virtual_dataset(tmp_path):
    source = tmp_path / "source.h5"
    with h5py.File(source, "w") as file:
        file["data"] = picture(250)
    layout = h5py.VirtualLayout(shape=(48, 48, 3), dtype=np.uint8)
    layout[:] = h5py.VirtualSource(str(source), "data", shape=(48, 48, 3))
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as file:
        file.create_virtual_dataset("data", layout)
    return buffer.getvalue()


def test_bad_images_get_their_error_entries_and_the_others_go_on(tmp_path):
    good = picture(250)
    cells = [
        good,
        np.full((48, 48, 3), 7),
        np.full((8, 8, 3), np.nan),
        good[..., 0],
        np.zeros((48, 48, 4)) + np.arange(4),
        hdf5(good)[:300],
        b"\x89PNG not an hdf5 file",
        hdf5(good.astype("S1")),
        external_link(),
        nested_external_link(),
        external_storage(tmp_path),
        virtual_dataset(tmp_path),
        hdf5(good),
    ]
    answer = explainer().explain(data=frame_of(cells), scoring_fn=PatchModel(250))
    assert "error" not in answer[0] and "error" not in answer[-1]
    messages = [entry["error"]["message"] for entry in answer[1:-1]]
    prefix = "There was an error while computing the explanation. "
    assert all(message.startswith(prefix) for message in messages)
    reasons = [message[len(prefix) :] for message in messages]
    invalid = "The input image is not valid. Please enter a valid input image"
    assert reasons[:2] == [invalid, invalid]
    wrong_shape = (
        "Input image data is not in heightxwidthx1 or heightxwidthx3 format. "
        "Please enter a valid input"
    )
    assert reasons[2] == reasons[3] == wrong_shape
    assert "truncated" in reasons[4] and "signature" in reasons[5]
    assert "does not hold numbers" in reasons[6]
    assert "links to another file" in reasons[7] and "links to another file" in reasons[8]
    assert "stored in other files" in reasons[9] and "virtual dataset" in reasons[10]
    assert answer[0] == answer[-1]


INVALID = "The input image is not valid. Please enter a valid input image"
WRONG_SHAPE = (
    "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid input"
)


def reasons(cells):
    answer = explainer().explain(data=frame_of(cells), scoring_fn=PatchModel(250))
    return [entry["error"]["vals"][0] for entry in answer]


@pytest.mark.parametrize("form", ["array", "hdf5"])
@pytest.mark.parametrize("dtype", [np.uint8, ">u2", np.int8, np.float16, ">f8", np.int64, bool])
def test_contrast_counts_wherever_it_stands(dtype, form):
    # Two channels fail the shape test, which comes after the contrast test.
    even = np.zeros((200, 200, 2), dtype)
    last = even.copy()
    last.flat[-1] = 1
    cells = [even, last] if form == "array" else [hdf5(even), hdf5(last)]
    assert reasons(cells) == [INVALID, WRONG_SHAPE]


def test_nan_is_passed_over_by_the_contrast_test():
    one = np.full((200, 200, 2), np.nan)
    one.flat[-1] = 3.0
    two = one.copy()
    two.flat[0] = 4.0
    assert reasons([one, two, hdf5(one), hdf5(two)]) == [INVALID, WRONG_SHAPE] * 2


def test_a_value_that_is_no_number_fails_the_contrast_test():
    objects = np.array([[[7, 7, 7]] * 3] * 3, dtype=object)
    objects.flat[-1] = "x"
    assert reasons([objects]) == [
        "The input image does not hold numbers: one of its values is str 'x'"
    ]


def cells_of(image, kind):
    """The image as an object array whose cells are `kind` of its values."""
    cells = np.empty(image.shape, dtype=object)
    cells.flat[:] = [kind(value) for value in image.flat]
    return cells


CORNER = picture(250).flat[0]
# Cells that arrays of numbers hold, and the doubles that a float64 image of them holds.
NUMBER_CELLS = {
    "int": (int, float),
    "float": (float, float),
    "bool": (lambda v: bool(v > 100), lambda v: float(v > 100)),
    "numpy bool": (lambda v: np.bool_(v > 100), lambda v: float(v > 100)),
    "numpy uint8": (np.uint8, float),
    "numpy int64": (np.int64, float),
    "numpy float16": (lambda v: np.float16(v / 3), lambda v: float(np.float16(v / 3))),
    "numpy longdouble": (np.longdouble, float),
    "Decimal": (lambda v: decimal.Decimal(int(v)) / 8, lambda v: v / 8),
    "Fraction": (lambda v: fractions.Fraction(int(v), 3), lambda v: int(v) / 3),
    "int beyond 64 bits": (lambda v: int(v) * 2**70, lambda v: float(int(v) * 2**70)),
    # a block of the image outside the patch that the model reads
    "None among them": (
        lambda v: None if v == CORNER else int(v),
        lambda v: np.nan if v == CORNER else float(v),
    ),
}


@pytest.mark.parametrize("name", NUMBER_CELLS)
def test_an_object_image_of_numbers_answers_as_the_same_doubles_do(name):
    kind, double = NUMBER_CELLS[name]
    image = picture(250)
    doubles = np.vectorize(double, otypes=[float])(image)
    expected = explainer().explain(data=frame_of([doubles]), scoring_fn=PatchModel(250))
    assert "error" not in expected[0]
    got = explainer().explain(data=frame_of([cells_of(image, kind)]), scoring_fn=PatchModel(250))
    assert got == expected


@pytest.mark.parametrize(
    ("kind", "shown"),
    [
        (complex, "complex (7+0j)"),
        (np.complex128, "numpy.complex128 np.complex128(7+0j)"),
        (np.complex64, "numpy.complex64 np.complex64(7+0j)"),
        (
            lambda v: np.datetime64(int(v), "s"),
            "numpy.datetime64 np.datetime64('1970-01-01T00:00:07')",
        ),
        (lambda v: np.timedelta64(int(v), "s"), "numpy.timedelta64 np.timedelta64(7,'s')"),
        (str, "str '7'"),
        (lambda v: str(v).encode(), "bytes b'7'"),
        (np.str_, "numpy.str_ np.str_('7')"),
        (lambda v: pd.Timestamp(int(v)), "Timestamp Timestamp('1970-01-01 00:00:00.000000007')"),
        (lambda v: pd.NA, "NAType <NA>"),
    ],
)
def test_an_object_image_of_other_values_does_not_hold_numbers(kind, shown):
    image = np.full((48, 48, 3), 9, np.uint8)
    image.flat[0] = 7
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert reasons([cells_of(image, kind)]) == [
            f"The input image does not hold numbers: one of its values is {shown}"
        ]


@pytest.mark.parametrize(
    "beyond",
    [10**400, -(10**5000), fractions.Fraction(10**400, 3), decimal.Decimal("1E+400")],
    ids=["int", "int of 5000 digits", "Fraction", "Decimal"],
)
def test_a_number_beyond_every_double_is_refused_by_its_kind(beyond):
    cells = cells_of(picture(250), int)
    cells.flat[5] = beyond
    kind = {"int": "int", "Fraction": "Fraction", "Decimal": "decimal.Decimal"}[
        type(beyond).__name__
    ]
    assert reasons([cells]) == [
        "The input image holds a number beyond the range of a double, which no pixel can hold: "
        f"a {kind}"
    ]


@pytest.mark.parametrize(
    "dtype", [complex, np.complex64, np.clongdouble, "U3", "S3", "datetime64[s]", "m8[ns]", "V8"]
)
def test_an_image_of_values_that_are_no_numbers_is_refused(dtype):
    image = picture(250).astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert reasons([image, hdf5(picture(250).astype(complex))]) == [
            f"The input image does not hold numbers: its values are {image.dtype}",
            'The HDF5 image payload is refused: "data" does not hold numbers',
        ]


@pytest.mark.parametrize("dtype", [np.uint16, np.int32, np.float16, np.longdouble, object])
def test_an_image_of_numbers_of_any_width_is_explained(dtype):
    image = picture(250, dtype=np.uint8)
    answer = explainer().explain(data=frame_of([image.astype(dtype)]), scoring_fn=PatchModel(250))
    assert "error" not in answer[0]


def test_a_payload_of_one_value_is_refused_without_a_copy_in_a_wider_type():
    # A few kilobytes that declare a dataset of 12 MB, every byte of it the fill value.
    shape = (2000, 2000, 3)
    payload = hdf5(None, shape=shape, dtype=np.uint8, chunks=(500, 500, 3), compression="gzip")
    assert len(payload) < 10_000
    tracemalloc.start()
    try:
        assert reasons([payload]) == [INVALID]
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1.5 * np.prod(shape)


def test_a_failing_model_fails_its_row_only_and_runs_repeat():
    dark = picture(250)
    dark[PATCH] = 30
    data = frame_of([picture(250), dark, picture(250)])
    model = PatchModel(250, fail_below=0.5)
    answer = explainer().explain(data=data, scoring_fn=model)
    assert answer[1]["error"]["vals"] == ["the model is down"]
    assert answer[0] == answer[2]
    assert explainer().explain(data=data, scoring_fn=PatchModel(250, fail_below=0.5)) == answer


@pytest.mark.parametrize("cell", ["[0.1, 0.9]", np.array([0.1, 0.9]), (0.1, 0.9)])
def test_a_probability_cell_may_be_json_text_or_an_array(cell):
    data = frame_of([picture(250)])
    expected = explainer().explain(data=data, scoring_fn=PatchModel(250))
    data["probability"] = [cell]
    assert explainer().explain(data=data, scoring_fn=PatchModel(250)) == expected
    first, second = expected[0]["predictions"]
    assert (first["probability"], second["probability"]) == (0.9, 1 - 0.9)


def test_no_probability_and_no_prediction_column():
    data = frame_of([picture(250)])
    data["probability"] = [None]
    assert "error" in explainer().explain(data=data, scoring_fn=PatchModel(250))[0]
    data["probability"] = [[0.1, 0.9]]
    (entry,) = explainer(prediction=None).explain(
        data=data.drop(columns="prediction"), scoring_fn=PatchModel(250)
    )
    assert [p["value"] for p in entry["predictions"]] == ["positive", "Others"]


@pytest.mark.parametrize(
    ("last_floor", "others"),
    [
        (0.0, 0),  # the last batch also scores images that hide the patch as class 0
        (0.55, "Others"),  # the last batch scores every image as class 1
    ],
)
def test_the_other_class_of_a_binary_row_is_the_other_one_of_the_last_batch(last_floor, others):
    """LIME scores 100 images a batch, and the last 50 of these 150 alone may be scored class 1."""
    patch, sizes = PatchModel(250), []

    def scoring(batch, meta):
        sizes.append(len(batch))
        positive = patch(batch, meta)[1][:, 1]
        if len(batch) < 100:
            positive = last_floor + (1 - last_floor) * positive
        return None, np.column_stack([1 - positive, positive])

    (entry,) = explainer().explain(data=frame_of([picture(250)]), scoring_fn=scoring)
    assert sizes == [100, 50]
    assert [p["value"] for p in entry["predictions"]] == [1, others]


@pytest.mark.parametrize(("algorithm", "count"), [("slic", 25), ("quickshift", 10), (None, 10)])
def test_segmentations_number_their_segments_from_zero(algorithm, count):
    purlow = explainer({"image_segment_algo": algorithm, "features_count": count})
    (entry,) = purlow.explain(data=frame_of([picture(250)]), scoring_fn=PatchModel(250))
    segments = np.asarray(purlow.feature_matrix)
    ids = sorted(segment for segment, _ in purlow.feature_weights)
    assert ids == list(range(len(np.unique(segments)))) == sorted(np.unique(segments))
    assert entry["input_features"][0]["total_features"] == len(ids)


@pytest.mark.parametrize("algorithm", ["slic", "quickshift"])
def test_a_count_beyond_a_machine_word_aims_at_200_segments(algorithm):
    def segments(count):
        pexora = explainer({"image_segment_algo": algorithm, "features_count": count})
        (entry,) = pexora.explain(data=frame_of([picture(250)]), scoring_fn=PatchModel(250))
        assert "error" not in entry, entry
        return np.unique(pexora.feature_matrix).size

    assert segments(2**63) == segments(2**70) == segments(200)


@pytest.mark.parametrize("twice", ["image", "prediction"])
def test_a_column_named_twice_is_refused(twice):
    data = frame_of([picture(250)])
    with pytest.raises(ValueError, match=f"2 columns named '{twice}'"):
        explainer().explain(
            data=pd.concat([data, data[[twice]]], axis=1), scoring_fn=PatchModel(250)
        )


def test_an_unknown_segmentation_fails_every_row():
    answer = explainer({"image_segment_algo": "Quickshift"}).explain(
        data=frame_of([picture(250)] * 2), scoring_fn=PatchModel(250)
    )
    assert all("Quickshift" in entry["error"]["message"] for entry in answer)


def test_meta_values_of_the_row_reach_the_model():
    model = PatchModel(250)
    data = frame_of([picture(250)] * 2, a=[1, 2], b=["x", "y"])
    explainer(meta_fields=["b", "a"]).explain(data=data, scoring_fn=model)
    rows = {tuple(meta.to_dict("records")[0].items()) for meta in model.metas}
    assert rows == {(("b", "x"), ("a", 1)), (("b", "y"), ("a", 2))}


@pytest.mark.parametrize(
    ("heuristic", "positive", "negative"),
    [
        (ImageHeuristic.DEFAULT, 12, 2),
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE, 5, 2),
        (ImageHeuristic.TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD, 3, 2),
    ],
)
def test_segment_split_by_heuristic(heuristic, positive, negative):
    pexora = explainer()
    weights = [(i, 0.1 * (i + 1)) for i in range(12)] + [(20, -0.2), (21, -0.1), (22, "n/a")]
    pexora.feature_weights = [(3, 0.0)] + weights[:11] + weights[12:]
    kept_positive, kept_negative = pexora._split_features(heuristic)
    assert len(kept_positive) == positive and len(kept_negative) == negative
    assert kept_positive[0] == (3, 0.0)
    assert [w for _, w in kept_negative] == [-0.2, -0.1]


def test_initialize_reads_counts_and_refuses_two_columns():
    pexora = explainer(
        {"features_count": -12, "perturbations_count": 0, "feature_selection": "odd"}
    )
    pexora.initialize()
    assert (pexora.features_count, pexora.perturbations_count, pexora.feature_selection) == (
        12,
        1000,
        "odd",
    )
    assert pexora.image_segment_algo is None
    pexora.features_count = 3.9
    assert pexora.features_count == 3
    two = Pexora(Quellor(input_data_type="image", features=["a", "b"], metric_types=["lime"]))
    assert two.is3d is False and two.label_map is None
    with pytest.raises(ValueError, match="more than one feature column"):
        two.initialize()


def test_a_tied_row_explains_the_first_class_that_lime_explained():
    data = frame_of([picture(250)], probability=(0.5, 0.5))
    data["prediction"] = ["cat"]
    pexora = explainer()
    (entry,) = pexora.explain(data=data, scoring_fn=PatchModel(250))
    assert "error" not in entry
    # the model answered class indexes, so the label map knows nothing of "cat"
    assert "cat" not in pexora.label_map
    assert pexora.label == "0"
