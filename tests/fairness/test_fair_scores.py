"""The fair score transformation through its transformer: fits that make scores fair, their
multipliers, the application to new frames, pickling, checkpoints and the errors."""

import datetime
import functools
import os
import pickle
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from py4j.protocol import Py4JJavaError
from pyspark.errors import PySparkException
from pyspark.ml.linalg import Vectors
from pyspark.sql import functions as F
from spark_modes import ansi_mode

from corvane.common.utils.krellwin import ArgumentsError
from corvane.metrics.fairness.transformers.postprocessing.pellwick import (
    COLUMNS_ERROR,
    DATA_ERROR,
    ZelkSollarin,
)
from corvane.metrics.fairness.transformers.transformer import TransformerFactory
from fairness.fair_data import (
    fit_encoding,
    odds_gaps,
    one_hot,
    parity_gaps,
    transformed,
    unfair_scores,
)
from vantor.fairness.algorithms.postprocessing.sollarin import Sollarin

from spark_jobs import jobs_started

# The cases share the fits of the module's fixtures.
pytestmark = pytest.mark.xdist_group("test_fair_scores")

EPSILON = 0.02
ROLES = {"probabilities": "score", "protected": "group", "label": "label"}


def transformed_scores(spark, transformer, rows, roles=ROLES):
    frame = transformer.predict_proba(spark, spark.createDataFrame(rows), roles)
    return frame.toPandas()["score_transformed"].to_numpy()


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """A checkpoint directory that also holds the caller's own file."""
    folder = tmp_path_factory.mktemp("checkpoints")
    (folder / "keep.txt").write_text("the caller's")
    return folder


@pytest.fixture(scope="module")
def parity(spark, checkpoints):
    rows = unfair_scores(3000, 3, seed=1)
    transformer = TransformerFactory.create("zelksollarin", epsilon=EPSILON, criteria="MSP")
    assert (
        transformer.fit(spark, spark.createDataFrame(rows), ROLES, str(checkpoints)) is transformer
    )
    return rows, transformer


@pytest.fixture(scope="module")
def odds(spark, tmp_path_factory):
    rows = unfair_scores(3000, 2, seed=2, shift=0.15)
    transformer = ZelkSollarin(EPSILON, "MEO")
    folder = tmp_path_factory.mktemp("odds") / "checkpoints"
    transformer.fit(spark, spark.createDataFrame(rows), ROLES, checkpoint_dir=str(folder))
    return rows, transformer, folder


@pytest.fixture(scope="module")
def probabilities(spark, tmp_path_factory):
    """Groups known only as probabilities: the true group is the likelier one."""
    rows = unfair_scores(3000, 2, seed=3, shift=0.15)
    rng = np.random.default_rng(3)
    certainty = rng.uniform(0.6, 0.95, len(rows))
    member = one_hot(rows.group)
    rows["group"] = list(member * certainty[:, None] + (1 - member) * (1 - certainty[:, None]))
    transformer = ZelkSollarin(EPSILON, "MSP", Aprobabilistic=True)
    transformer.fit(spark, spark.createDataFrame(rows), ROLES, str(tmp_path_factory.mktemp("p")))
    return rows, transformer


def test_parity_brings_every_group_mean_within_epsilon(spark, parity):
    rows, transformer = parity
    groups = one_hot(rows.group)
    assert np.abs(parity_gaps(rows.score.to_numpy(), groups)).max() > 0.05
    x = transformed_scores(spark, transformer, rows)
    assert np.abs(parity_gaps(x, groups)).max() <= EPSILON + 0.002
    assert 2 <= transformer.pellwick.passes <= 40


def test_parity_multipliers_act_on_the_formatted_attribute(spark, parity):
    rows, transformer = parity
    mu = one_hot(rows.group) @ np.array(transformer.pellwick.lambdas)
    np.testing.assert_allclose(
        transformed_scores(spark, transformer, rows), transformed(rows.score, mu), atol=1e-9
    )


def test_equalized_odds_bring_the_label_weighted_means_within_epsilon(spark, odds):
    rows, transformer, _ = odds
    r, groups = rows.score.to_numpy(), one_hot(rows.group)
    assert np.abs(odds_gaps(r, r, groups)).max() > 0.05
    x = transformed_scores(spark, transformer, rows)
    assert np.abs(odds_gaps(x, r, groups)).max() <= EPSILON + 0.002
    # The multipliers act on the columns of compute_B: each label's weight times the group.
    B = np.hstack([groups * (1 - r)[:, None], groups * r[:, None]])
    mu = B @ np.array(transformer.pellwick.lambdas)
    np.testing.assert_allclose(x, transformed(r, mu), atol=1e-9)
    assert transformer.pellwick.passes <= 40


def test_group_probabilities(spark, probabilities):
    rows, transformer = probabilities
    weights = np.stack(rows.group.to_numpy())
    assert np.abs(parity_gaps(rows.score.to_numpy(), weights)).max() > 0.03
    x = transformed_scores(spark, transformer, rows)
    assert np.abs(parity_gaps(x, weights)).max() <= EPSILON + 0.002
    np.testing.assert_allclose(
        x, transformed(rows.score, weights @ np.array(transformer.pellwick.lambdas)), atol=1e-9
    )


def test_group_probabilities_under_each_label_as_vectors(spark, tmp_path):
    rows = unfair_scores(2000, 2, seed=6, shift=0.15)
    certainty = np.random.default_rng(6).uniform(0.6, 0.95, len(rows))
    member = one_hot(rows.group)
    weights = member * certainty[:, None] + (1 - member) * (1 - certainty[:, None])
    rows["group"] = [Vectors.dense(list(p) * 2) for p in weights]
    transformer = ZelkSollarin(EPSILON, "MEO", Aprobabilistic=True)
    transformer.fit(spark, spark.createDataFrame(rows), ROLES, str(tmp_path))
    r = rows.score.to_numpy()
    assert np.abs(odds_gaps(r, r, weights)).max() > 0.03
    x = transformed_scores(spark, transformer, rows)
    assert np.abs(odds_gaps(x, r, weights)).max() <= EPSILON + 0.002
    B = np.hstack([weights * (1 - r)[:, None], weights * r[:, None]])
    np.testing.assert_allclose(
        x, transformed(r, B @ np.array(transformer.pellwick.lambdas)), atol=1e-9
    )


def test_fair_data_comes_back_unchanged(spark, tmp_path):
    rows = unfair_scores(1000, 2, seed=4, shift=0.0)
    rows["group"] = np.where(np.arange(len(rows)) % 2 == 0, "a", "b")
    rows.loc[1::2, "score"] = rows.score.to_numpy()[0::2]  # the same scores in both groups
    transformer = ZelkSollarin(EPSILON, "MSP")
    folder = tmp_path / "fresh"
    transformer.fit(spark, spark.createDataFrame(rows), ROLES, str(folder))
    assert transformer.pellwick.lambdas == [0.0, 0.0]
    assert (transformed_scores(spark, transformer, rows) == rows.score.to_numpy()).all()
    assert not folder.exists()  # nothing else was kept there


def test_a_fit_removes_only_its_own_checkpoints(parity, checkpoints, odds):
    assert [path.name for path in checkpoints.iterdir()] == ["keep.txt"]
    assert not odds[2].exists()


def test_predictions_scores_and_the_pickled_transformer(spark, parity):
    rows, transformer = parity
    frame = spark.createDataFrame(rows)
    proba = transformer.predict_proba(spark, frame, ROLES, keep_cols=["label"]).toPandas()
    assert list(proba.columns) == ["score", "group", "label", "score_transformed"]
    cut = transformer.predict(spark, frame, ROLES, cutoff=0.6).toPandas()
    assert list(cut.columns) == ["score", "group", "score_transformed_predictions"]
    decisions = (proba.score_transformed > 0.6).astype(int).to_numpy()
    assert (cut.score_transformed_predictions.to_numpy() == decisions).all()
    accuracy = transformer.score(spark, frame, ROLES, cutoff=0.6)
    assert accuracy == pytest.approx((decisions == rows.label.to_numpy()).mean())

    loaded = pickle.loads(pickle.dumps(transformer))
    assert type(loaded) is ZelkSollarin and list(vars(loaded)) == ["pellwick"]
    again = loaded.predict_proba(spark, frame, ROLES, keep_cols=["label"]).toPandas()
    pd.testing.assert_frame_equal(again, proba)


def test_application_runs_no_spark_job_and_drops_rows_with_nulls(spark, parity, odds):
    rows = pd.DataFrame(
        {
            "score": [0.2, None, 0.7, 0.4],
            "group": ["g0", "g1", None, "g1"],
            "label": [1, 0, 1, None],
        }
    )
    frame = spark.createDataFrame(rows, "score double, group string, label double")
    for transformer in (parity[1], odds[1]):
        before = jobs_started(spark)
        proba = transformer.predict_proba(spark, frame, ROLES)
        predicted = transformer.predict(spark, frame, ROLES, keep_cols=["label"], cutoff=1)
        assert jobs_started(spark) == before
        assert [row.score for row in proba.collect()] == [0.2, 0.4]
        assert [row.label for row in predicted.collect()] == [1.0, None]
    assert parity[1].score(spark, frame, ROLES) in (0.0, 1.0)  # the one row with all three


@pytest.mark.parametrize(
    "change, message",
    [
        ({"score": [0.5, 1.5]}, "Scores of column score must lie within"),
        ({"group": ["g0", "unseen"]}, "holds a group that the fit never saw: unseen"),
    ],
)
def test_rows_that_cannot_be_transformed_fail_the_query(spark, parity, odds, change, message):
    rows = pd.DataFrame({"score": [0.5, 0.5], "group": ["g0", "g1"], **change})
    for transformer in (parity[1], odds[1]):
        frame = transformer.predict_proba(spark, spark.createDataFrame(rows), ROLES)
        with pytest.raises((PySparkException, Py4JJavaError), match=message):
            frame.collect()


def test_wrong_attribute_kind_or_length_is_refused(spark, parity, probabilities):
    with pytest.raises(ValueError, match="fitted on group values"):
        parity[1].predict_proba(
            spark,
            spark.createDataFrame([(0.5, [1.0, 0.0])], "score double, group array<double>"),
            ROLES,
        )
    short = spark.createDataFrame([(0.5, [0.2, 0.3, 0.5])], "score double, group array<double>")
    with pytest.raises((PySparkException, Py4JJavaError), match="as many entries per row"):
        probabilities[1].predict_proba(spark, short, ROLES).collect()


@pytest.mark.parametrize(
    "settings, rows, message",
    [
        ({"criteria": "MSP"}, [(1.2, "a"), (0.3, "b")], r"within \[0, 1\]"),
        (
            {"criteria": "MSP", "Aprobabilistic": True},
            [(0.2, [0.3, 0.3]), (0.4, [0.5, 0.5])],
            "must add up to 1",
        ),
        (
            {"criteria": "MEO"},
            [(0.0, "a"), (0.0, "a"), (0.6, "b"), (0.9, "b")],
            "Protected group 0 under label 1 has no weight",
        ),
        (
            {"criteria": "MSP"},
            [(0.0, [1.0, 0.0]), (0.5, [1.0, 0.0])],
            "Protected group 1 has no weight",
        ),
    ],
)
def test_fits_refuse_data_they_cannot_make_fair(spark, tmp_path, settings, rows, message):
    kind = "string" if isinstance(rows[0][1], str) else "array<double>"
    frame = spark.createDataFrame(rows, f"score double, group {kind}")
    with pytest.raises(ValueError, match=message):
        ZelkSollarin(EPSILON, **settings).fit(spark, frame, ROLES, str(tmp_path))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((0.1, "msp"), ValueError, "criteria"),
        ((-0.1, "MSP"), ValueError, "epsilon"),
        (("0.1", "MSP"), TypeError, "real number"),
    ],
)
def test_settings_are_checked_when_created(arguments, error, message):
    with pytest.raises(error, match=message):
        ZelkSollarin(*arguments)


def test_use_before_fit(spark):
    frame = spark.createDataFrame([(0.5, "a")], "score double, group string")
    with pytest.raises(ValueError, match="not fitted"):
        Sollarin(0.1, "MSP").predict_proba(frame, "score", "group")


def test_role_and_argument_errors(spark, tmp_path):
    transformer = ZelkSollarin(EPSILON, "MSP")
    frame = spark.createDataFrame([(0.5, "a", 1)], "score double, group string, label int")
    missing = COLUMNS_ERROR.format("probabilities, protected")
    with pytest.raises(ArgumentsError) as caught:
        transformer.fit(spark, frame, {"probabilities": "score"}, str(tmp_path / "kept"))
    assert str(caught.value) == missing
    assert (tmp_path / "kept").exists()  # a failed fit leaves its directory
    with pytest.raises(ArgumentsError, match="probabilities, protected, label"):
        transformer.score(spark, frame, {"probabilities": "score", "protected": "group"})
    with pytest.raises(ArgumentsError) as caught:
        transformer.predict(spark, frame, {"probabilities": "p", "protected": "q"})
    assert str(caught.value) == DATA_ERROR.format("p")
    with pytest.raises(AttributeError):
        transformer.predict_proba(spark, frame, None)
    with pytest.raises(TypeError, match="columns"):
        transformer.predict_proba(spark, frame, [("probabilities", "score")])
    with pytest.raises(TypeError, match="keep_cols"):
        transformer.predict(spark, frame, ROLES, keep_cols=("label",))
    with pytest.raises(TypeError):
        transformer.score(spark, frame, ROLES, cutoff="0.5")
    with pytest.raises(TypeError, match="checkpoint"):
        transformer.fit(spark, frame, ROLES, checkpoints=str(tmp_path))
    with pytest.raises(TypeError, match="epsilon"):
        TransformerFactory.create("ZelkSollarin", criteria="MSP")


def test_fitted_state_is_plain(parity):
    solver = parity[1].pellwick
    assert {key: type(value) for key, value in vars(solver).items()} == {
        "epsilon": float,
        "criteria": str,
        "Aprobabilistic": bool,
        "iterMax": float,
        "lambdas": list,
        "groups": int,
        "attribute": str,
        "ohe_map": dict,
        "passes": int,
    }
    assert os.path.basename(type(solver).__module__).endswith("sollarin")


# Each coding of the 0/1 outcome: the Spark type and the value that stands for 0 and for 1.
OUTCOMES = {
    "int": ("int", 0, 1),
    "bigint": ("bigint", 0, 1),
    "smallint": ("smallint", 0, 1),
    "tinyint": ("tinyint", 0, 1),
    "float": ("float", 0.0, 1.0),
    "double": ("double", 0.0, 1.0),
    "decimal": ("decimal(5,2)", Decimal("0.00"), Decimal("1.00")),
    "boolean": ("boolean", False, True),
    "text": ("string", "0", "1"),
}


def labelled(spark, rows, kind, code):
    """The frame of the rows with the label coded by `code`, a value for each row's 0/1 label."""
    labels = [code(position, label) for position, label in enumerate(rows.label)]
    return spark.createDataFrame(
        list(zip(rows.score.tolist(), rows.group, labels, strict=True)),
        f"score double, group string, label {kind}",
    )


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("kind", list(OUTCOMES))
def test_score_reads_the_outcome_of_every_kind(spark, parity, kind, ansi):
    rows, transformer = parity
    rows = rows.iloc[:400]
    spark_type, zero, one = OUTCOMES[kind]
    frame = labelled(spark, rows, spark_type, lambda _, label: one if label else zero)
    proba = transformer.predict_proba(spark, frame, ROLES).toPandas()
    decisions = (proba.score_transformed > 0.45).astype(int)
    expected = (decisions.to_numpy() == rows.label.to_numpy()).mean()
    assert transformer.score(spark, frame, ROLES, cutoff=0.45) == pytest.approx(expected)
    assert 0.5 < expected < 0.9


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize(
    "kind, code, held",
    [
        ("int", lambda _, label: label + 1, "[1, 2]"),
        ("int", lambda _, label: 2 * label - 1, "[-1, 1]"),
        ("string", lambda _, label: "high" if label else "low", "['high', 'low']"),
        (
            "string",
            lambda i, label: "maybe" if i % 7 == 0 else "yes" if label else "no",
            "['maybe', 'no', 'yes']",
        ),
        ("string", lambda _, label: "true" if label else "false", "['false', 'true']"),
        ("string", lambda _, label: " 1" if label else "0", "[' 1', '0']"),
        ("double", lambda i, label: 0.5 if i == 3 else float(label), "[0.0, 0.5, 1.0]"),
        ("decimal(5,2)", lambda _, label: Decimal(2 * label), "[Decimal('0.00'), Decimal('2.00')]"),
        ("bigint", lambda i, _: i, "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9] and more"),
        ("date", lambda _, label: datetime.date(2020, 1, 1 + label), "date"),
    ],
)
def test_score_refuses_labels_that_are_no_outcome(spark, parity, kind, code, held, ansi):
    rows = parity[0].iloc[:400]
    frame = labelled(spark, rows, kind, code)
    with pytest.raises(ValueError) as caught:
        parity[1].score(spark, frame, ROLES)
    assert str(caught.value).startswith("Column label must hold the outcome 0 or 1")
    assert str(caught.value).endswith(f"; it holds {held}")


# Protected groups of each kind, in the order of their text, which is the order of the encoding.
GROUP_KINDS = {
    "pandas bool": (None, [False, True]),
    "boolean": ("boolean", [False, True]),
    "0/1 ints": ("bigint", [0, 1]),
    "texts": ("string", ["men", "women"]),
    "three texts": ("string", ["a", "b", "c"]),
    "doubles": ("double", [0.5, 1.5]),
    "dates": ("date", [datetime.date(2020, 1, 1), datetime.date(2021, 1, 1)]),
}


@pytest.fixture(scope="module")
def fitted_on(spark, text_coded_fits, tmp_path_factory):
    """The transformer fitted on the reference rows with groups of a kind, once a kind for both
    ANSI modes. The mode reaches a fit only through the encoding of the groups, which the cases
    check in their own mode; the solver then reads the codes and the scores alone. The fit runs
    in ANSI mode, where an overflow or a division by zero would fail it."""

    @functools.cache
    def fit(kind):
        spark_type, values = GROUP_KINDS[kind]
        frame = coded_frame(spark, text_coded_fits[len(values)][0], spark_type, values)
        transformer = ZelkSollarin(EPSILON, "MSP")
        with ansi_mode(spark, True):
            return transformer.fit(spark, frame, ROLES, str(tmp_path_factory.mktemp("kind")))

    return fit


def coded_frame(spark, rows, kind, values):
    """The rows with group gi coded as values[i]."""
    groups = [values[int(group[1:])] for group in rows.group]
    if kind is None:
        return spark.createDataFrame(rows.assign(group=groups))
    return spark.createDataFrame(
        list(zip(rows.score.tolist(), groups, rows.label.tolist(), strict=True)),
        f"score double, group {kind}, label bigint",
    )


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("kind", list(GROUP_KINDS))
def test_groups_of_every_kind_fit_as_their_text_codes(
    spark, text_coded_fits, fitted_on, kind, ansi
):
    spark_type, values = GROUP_KINDS[kind]
    rows, reference = text_coded_fits[len(values)]
    frame = coded_frame(spark, rows, spark_type, values)
    transformer = fitted_on(kind)
    np.testing.assert_allclose(transformer.pellwick.lambdas, reference.pellwick.lambdas, rtol=1e-6)
    mapping = transformer.pellwick.ohe_map
    assert {mapping["A"][i]: mapping["A_ohe"][i] for i in mapping["A"]} == {
        value: list(code) for value, code in zip(values, np.eye(len(values)), strict=True)
    }
    # In this mode the fit would read the same codes as the text-coded reference.
    assert fit_encoding(frame, "score", "group") == (mapping, one_hot(rows.group).tolist())
    x = transformer.predict_proba(spark, frame, ROLES).toPandas().score_transformed
    assert np.abs(parity_gaps(x.to_numpy(), one_hot(rows.group))).max() <= EPSILON + 0.002
    accuracy = ((x > 0.5).astype(int).to_numpy() == rows.label.to_numpy()).mean()
    assert transformer.score(spark, frame, ROLES) == pytest.approx(accuracy)
    loaded = pickle.loads(pickle.dumps(transformer))
    again = loaded.predict_proba(spark, frame, ROLES).toPandas().score_transformed
    pd.testing.assert_series_equal(again, x)


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize(
    "fitted, kind, values, groups",
    [
        ("0/1 ints", "boolean", [False, True], [0, 1]),
        ("0/1 ints", "double", [1.0, 0.5], [1, None]),
        ("0/1 ints", "string", ["1", "g0", "01"], [1, None, None]),
        ("boolean", "int", [0, 1, 2], [0, 1, None]),
        ("boolean", "string", ["true", "yes"], [1, None]),
        ("doubles", "int", [1, 2], [None, None]),
        ("texts", "int", [1], [None]),
    ],
)
def test_groups_of_another_type_are_read_where_they_keep_their_value(
    spark, text_coded_fits, fitted_on, fitted, kind, values, groups, ansi
):
    """A group value of another type than the fit's is the fitted group that it equals, and a
    group that the fit never saw where reading it as the fit's type would change it."""
    transformer = fitted_on(fitted)
    reference = text_coded_fits[2][1]
    frame = spark.createDataFrame([(0.4, value) for value in values], f"score double, group {kind}")
    for value, group in zip(values, groups, strict=True):
        one = transformer.predict_proba(spark, frame.where(frame.group == value), ROLES)
        if group is None:
            with pytest.raises(
                (PySparkException, Py4JJavaError), match="a group that the fit never saw"
            ):
                one.collect()
        else:
            expected = transformed([0.4], reference.pellwick.lambdas[group])
            assert one.head().score_transformed == pytest.approx(expected[0])


@pytest.fixture(scope="module")
def classified(spark):
    """A Spark ML classifier's output: each row's class probabilities as one vector."""
    from pyspark.ml.classification import LogisticRegression

    rows = unfair_scores(120, 2, seed=6)
    frame = spark.createDataFrame(
        [
            (Vectors.dense([s]), float(y), g)
            for s, y, g in zip(rows.score, rows.label, rows.group, strict=True)
        ],
        ["features", "label", "group"],
    )
    return LogisticRegression(maxIter=5).fit(frame).transform(frame)


@pytest.mark.parametrize("form", ["vector", "array"])
def test_a_column_of_class_probabilities_is_refused_naming_the_entry_to_give(
    spark, text_coded_fits, classified, ansi, form, tmp_path
):
    from pyspark.ml.functions import vector_to_array

    frame = classified
    if form == "array":
        frame = frame.withColumn("probability", vector_to_array("probability"))
    roles = {"probabilities": "probability", "protected": "group"}
    expected = rf"^Column probability holds a {form}.*vector_to_array\(col\)\[1\]"
    with pytest.raises(ValueError, match=expected):
        ZelkSollarin(EPSILON, "MSP").fit(spark, frame, roles, str(tmp_path))
    _, transformer = text_coded_fits[2]
    with pytest.raises(ValueError, match=expected):
        transformer.predict_proba(spark, frame, roles)
    # The favourable class's entry, as the refusal says, is taken.
    entry = frame.withColumn(
        "p", vector_to_array("probability")[1] if form == "vector" else F.col("probability")[1]
    )
    scores = transformer.predict_proba(spark, entry, {"probabilities": "p", "protected": "group"})
    assert scores.count() == entry.count()
