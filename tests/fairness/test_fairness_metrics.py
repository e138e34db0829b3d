"""The fairness group and its two metrics, against answers computed here with pandas."""

import copy
import decimal
import json
import logging
import math

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F
from spark_modes import ansi_mode

from corvane.core.stavrock import MetricManager
from corvane.metrics.fairness.impl.glabbon import SmoothedEmpiricalEvaluator
from corvane.metrics.fairness.impl.hollivant import FairnessMetricsEvaluator
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator

SPD = "statistical_parity_difference"
SED = "smoothed_empirical_differential"
PLAIN = {"sex": "sex", "age": "age", "region": "region", "label": "label"}
# Names that Spark would read as paths unless they are quoted.
AWKWARD = {"sex": "gen.der", "age": "a`ge", "region": "re.gi`on", "label": "out.come`"}


def transactions(names, numeric_label):
    draw = np.random.default_rng(7)
    rows = 240
    sex = draw.choice(["F", "M", "X"], rows).astype(object)
    sex[draw.random(rows) < 0.05] = None
    age = draw.integers(16, 80, rows).astype(float)
    age[draw.random(rows) < 0.05] = np.nan
    region = draw.choice(["north", "south"], rows).astype(object)
    region[draw.random(rows) < 0.05] = None
    favoured = draw.random(rows) < np.where(sex == "M", 0.7, 0.4)
    if numeric_label:
        label = np.where(favoured, draw.choice([1.0, 2.0], rows), 0.0)
        label[draw.random(rows) < 0.05] = np.nan
    else:
        label = np.where(favoured, "yes", "no").astype(object)
        label[draw.random(rows) < 0.05] = None
    frame = pd.DataFrame({"sex": sex, "age": age, "region": region, "label": label})
    return frame.rename(columns=names)


def configuration(names, favourable):
    return {
        "configuration": {
            "problem_type": "binary",
            "label_column": names["label"],
            "fairness": {
                "metrics_configuration": {
                    SPD: {"features": [[names["sex"]], [names["age"]]]},
                    SED: {"features": [[names["sex"]], [names["sex"], names["age"]]]},
                },
                "favourable_label": favourable,
                "protected_attributes": [
                    {"feature": names["sex"], "reference_group": ["M"]},
                    {"feature": names["age"], "reference_group": [[18, 30], 65]},
                    {"feature": names["region"], "reference_group": ["north"]},
                ],
            },
        }
    }


def complete_rows(frame, names):
    return frame.dropna(subset=[names[k] for k in ("sex", "age", "region", "label")])


def expected_parity(frame, column, groups, favourable):
    values = frame[column]
    privileged = np.zeros(len(frame), bool)
    for group in groups:
        if isinstance(group, list):
            privileged |= ((values >= group[0]) & (values <= group[1])).to_numpy()
        else:
            privileged |= (values == group).to_numpy()
    return favourable[~privileged].mean() - favourable[privileged].mean()


def expected_differential(frame, columns, favourable, concentration=1.0):
    rates = (
        pd.DataFrame({"f": favourable})
        .groupby([frame[c].to_numpy() for c in columns])["f"]
        .agg(lambda f: (f.sum() + concentration / 2) / (len(f) + concentration))
        .to_numpy()
    )
    pairs = [
        np.log(rates)[:, None] - np.log(rates)[None, :],
        np.log(1 - rates)[:, None] - np.log(1 - rates)[None, :],
    ]
    return math.exp(-max(np.abs(p).max() for p in pairs))


@pytest.mark.parametrize("names", [PLAIN, AWKWARD], ids=["plain", "dots-and-backticks"])
@pytest.mark.parametrize("numeric_label", [False, True], ids=["text-label", "numeric-label"])
@pytest.mark.parametrize("as_spark", [False, True], ids=["pandas", "spark"])
def test_group_values_equal_independent_answers(spark, names, numeric_label, as_spark):
    frame = transactions(names, numeric_label)
    before = frame.copy()
    favourable = [1, 2] if numeric_label else ["yes"]
    config = configuration(names, favourable)
    kept = copy.deepcopy(config)
    data = spark.createDataFrame(frame) if as_spark else frame
    result = MetricManager().evaluate(spark, config, data)["metrics_result"]["fairness"]

    rows = complete_rows(frame, names)
    outcome = rows[names["label"]].isin(favourable).to_numpy().astype(float)
    sex, age = names["sex"], names["age"]
    assert list(result) == [SED, SPD, "sources"] and result["sources"] == []
    (sex_spd, age_spd) = result[SPD]
    assert list(sex_spd) == [sex] and list(age_spd) == [age]
    assert sex_spd[sex] == pytest.approx(expected_parity(rows, sex, ["M"], outcome), abs=1e-12)
    assert age_spd[age] == pytest.approx(
        expected_parity(rows, age, [[18, 30], 65], outcome), abs=1e-12
    )
    assert result[SED] == [
        {sex: pytest.approx(expected_differential(rows, [sex], outcome), abs=1e-12)},
        {
            f"{sex},{age}": pytest.approx(
                expected_differential(rows, [sex, age], outcome), abs=1e-12
            )
        },
    ]
    pd.testing.assert_frame_equal(frame, before)
    assert config == kept


@pytest.fixture
def error_lines(caplog):
    caplog.set_level(logging.DEBUG)

    def lines(level="ERROR", key="message_details"):
        records = [
            json.loads(r.getMessage()) for r in caplog.records if r.name.startswith("corvane")
        ]
        return [r[key] for r in records if r["loglevel"] == level]

    return lines


def test_an_empty_group_costs_only_its_own_attribute(spark, error_lines):
    frame = transactions(PLAIN, numeric_label=False)
    config = configuration(PLAIN, ["yes"])
    # No age lies in the reference range, so the privileged group of age is empty.
    config["configuration"]["fairness"]["protected_attributes"][1]["reference_group"] = [[200, 300]]
    values = StatisticalParityEvaluator().evaluate(spark, config, spark.createDataFrame(frame))[SPD]
    assert values[0]["sex"] == pytest.approx(
        expected_parity(
            complete_rows(frame, PLAIN),
            "sex",
            ["M"],
            complete_rows(frame, PLAIN)["label"].eq("yes").to_numpy().astype(float),
        )
    )
    assert list(values[1]) == ["age"] and math.isnan(values[1]["age"])
    (line,) = error_lines()
    assert line.startswith("Compute Statistical parity differential fairness for age failed since")
    assert "privileged group is empty" in line
    # The record carries the failure that the native code was handling when it logged.
    (trace,) = error_lines(key="exception")
    assert trace.endswith("ValueError: the privileged group is empty\n")


def test_no_rows_left_gives_nan_for_every_feature_list(spark, error_lines):
    frame = transactions(PLAIN, numeric_label=False).assign(label=None).astype({"label": object})
    schema = "sex string, age double, region string, label string"
    data = spark.createDataFrame(frame, schema)
    values = SmoothedEmpiricalEvaluator().evaluate(spark, configuration(PLAIN, ["yes"]), data)[SED]
    assert [list(v) for v in values] == [["sex"], ["sex,age"]]
    assert all(math.isnan(v) for entry in values for v in entry.values())
    assert error_lines() == [
        "Compute smoothed empirical differential fairness for ['sex'] failed since there are no "
        "rows to measure",
        "Compute smoothed empirical differential fairness for ['sex', 'age'] failed since there "
        "are no rows to measure",
    ]


def fairness_section(config):
    return config["configuration"]["fairness"]


def mutated(change):
    config = configuration(PLAIN, ["yes"])
    change(config)
    return config


ENTRIES = str(fairness_section(configuration(PLAIN, []))["protected_attributes"])
# A section without metric blocks: the entry absent, null or empty.
METRIC_BLOCKS_MISSING = {
    "absent": lambda c: fairness_section(c).pop("metrics_configuration"),
    "null": lambda c: fairness_section(c).update(metrics_configuration=None),
    "empty": lambda c: fairness_section(c).update(metrics_configuration={}),
}
SPD_FAULTS = [
    (
        "none-frame",
        None,
        ValueError,
        "Parameters invalid: spark, configuration or dataframe is None.",
    ),
    ("empty", {}, ValueError, "Parameters configuration is empty."),
    (
        "no-section",
        {"configuration": {}},
        AttributeError,
        "'NoneType' object has no attribute 'get'",
    ),
    (
        "no-problem-type",
        lambda c: c["configuration"].pop("problem_type"),
        ValueError,
        "Configuration has empty value: problem_type: None; label_column: label; label_favorable: "
        "['yes']; protected_attributes_body: " + ENTRIES,
    ),
    (
        "no-label-column",
        lambda c: c["configuration"].update(label_column="income"),
        ValueError,
        "the input dataframe does not has label_column: income",
    ),
    (
        "attributes-mapping",
        lambda c: fairness_section(c).update(protected_attributes={}),
        ValueError,
        "Protected attributes should be a list",
    ),
    (
        "no-features",
        lambda c: fairness_section(c)["metrics_configuration"][SPD].pop("features"),
        ValueError,
        "Features for computing metrics is missing in configuration",
    ),
    *[
        (
            f"metrics-configuration-{kind}",
            change,
            ValueError,
            'Features for computing metrics is missing in configuration: the "fairness" section '
            'has no "metrics_configuration"; give it {"statistical_parity_difference": '
            '{"features": [[<protected attribute>], ...]}}',
        )
        for kind, change in METRIC_BLOCKS_MISSING.items()
    ],
    (
        "entry-without-feature",
        lambda c: fairness_section(c)["protected_attributes"][2].pop("feature"),
        ValueError,
        "feature in protected attribute {'reference_group': ['north']} is None.",
    ),
    (
        "group-not-list",
        lambda c: fairness_section(c)["protected_attributes"][2].update(reference_group="north"),
        ValueError,
        "reference_group in protected attribute {'feature': 'region', 'reference_group': "
        "'north'} is not a list.",
    ),
    (
        "group-empty",
        lambda c: fairness_section(c)["protected_attributes"][2].update(reference_group=[]),
        ValueError,
        "reference_group in protected attribute {'feature': 'region', 'reference_group': "
        "[]} is empty.",
    ),
    (
        "no-such-column",
        lambda c: fairness_section(c)["protected_attributes"][2].update(feature="zip"),
        ValueError,
        "feature in protected attribute {'feature': 'zip', 'reference_group': ['north']} "
        "is not exist in dataframe",
    ),
    (
        "combination",
        lambda c: fairness_section(c)["metrics_configuration"][SPD].update(
            features=[["sex", "age"]]
        ),
        ValueError,
        "Feature combination is not supported for SPD",
    ),
    (
        "not-protected",
        lambda c: fairness_section(c)["metrics_configuration"][SPD].update(features=[["label"]]),
        ValueError,
        "Feature label is not in protected_attributes dict_keys(['sex', 'age', 'region'])",
    ),
    # The first feature list is examined after a faulty entry, and its fault wins.
    (
        "feature-fault-wins",
        lambda c: (
            fairness_section(c)["protected_attributes"][0].update(reference_group=[]),
            fairness_section(c)["metrics_configuration"][SPD].update(features=[["age"]]),
        ),
        ValueError,
        "Feature age is not in protected_attributes dict_keys([])",
    ),
    (
        "three-bounds",
        lambda c: fairness_section(c)["protected_attributes"][1].update(
            reference_group=[[1, 2, 3]]
        ),
        Exception,
        "attribution in wrong type.",
    ),
    (
        "empty-feature-list",
        lambda c: fairness_section(c)["metrics_configuration"][SPD].update(features=[[]]),
        Exception,
        "list index out of range",
    ),
]


@pytest.mark.parametrize("case, change, error, message", SPD_FAULTS, ids=[f[0] for f in SPD_FAULTS])
def test_parity_refuses_bad_input_with_its_message(
    spark, error_lines, case, change, error, message
):
    data = spark.createDataFrame(transactions(PLAIN, numeric_label=False))
    config = change if isinstance(change, dict) else mutated(change or (lambda c: None))
    with pytest.raises(error) as raised:
        StatisticalParityEvaluator().evaluate(spark, config, None if change is None else data)
    assert type(raised.value) is error and str(raised.value) == message
    assert error_lines()[-1] == message


SED_FAULTS = [
    ("pandas-frame", ValueError, "Parameters invalid: dataframe is not a spark dataframe.", None),
    (
        "no-problem-type",
        ValueError,
        "Configuration has empty value: problem_type: None; label_column: label; label_favorable: "
        "['yes']; protected_attributes: " + ENTRIES,
        lambda c: c["configuration"].pop("problem_type"),
    ),
    (
        "tuple-attributes",
        ValueError,
        "Protected attributes should be a list",
        lambda c: fairness_section(c).update(protected_attributes=()),
    ),
    (
        "no-features",
        ValueError,
        "Features for computing metrics is missing in configuration ",
        lambda c: fairness_section(c)["metrics_configuration"][SED].update(features=[]),
    ),
    *[
        (
            f"metrics-configuration-{kind}",
            ValueError,
            'Features for computing metrics is missing in configuration: the "fairness" section '
            'has no "metrics_configuration"; give it {"smoothed_empirical_differential": '
            '{"features": [[<protected attribute>], ...]}}',
            change,
        )
        for kind, change in METRIC_BLOCKS_MISSING.items()
    ],
    (
        "not-protected",
        ValueError,
        "Attribute label in not in available protected attribute list",
        lambda c: fairness_section(c)["metrics_configuration"][SED].update(features=[["label"]]),
    ),
    (
        "no-such-column",
        ValueError,
        "the input dataframe does not has attribute: zip",
        lambda c: (
            fairness_section(c)["protected_attributes"].append({"feature": "zip"}),
            fairness_section(c)["metrics_configuration"][SED].update(features=[["sex"], ["zip"]]),
        ),
    ),
    (
        "entry-without-feature",
        Exception,
        "'feature'",
        lambda c: fairness_section(c)["protected_attributes"].append({}),
    ),
]


@pytest.mark.parametrize("case, error, message, change", SED_FAULTS, ids=[f[0] for f in SED_FAULTS])
def test_differential_refuses_bad_input_with_its_message(spark, case, error, message, change):
    frame = transactions(PLAIN, numeric_label=False)
    data = frame if change is None else spark.createDataFrame(frame)
    with pytest.raises(error) as raised:
        SmoothedEmpiricalEvaluator().evaluate(spark, mutated(change or (lambda c: None)), data)
    assert type(raised.value) is error and str(raised.value) == message


def test_wrong_kinds_are_refused_before_anything_runs(spark, error_lines):
    for metric in (StatisticalParityEvaluator(), SmoothedEmpiricalEvaluator()):
        with pytest.raises(TypeError, match="Argument 'configuration' has incorrect type"):
            metric.evaluate(spark, [], None)
    with pytest.raises(TypeError, match="Argument 'configuration' has incorrect type"):
        FairnessMetricsEvaluator().evaluate(spark, [])
    assert error_lines("INFO") == []


def test_a_section_naming_no_metric_answers_only_sources(spark):
    config = configuration(PLAIN, ["yes"])
    fairness_section(config)["metrics_configuration"] = {"unknown": {}}
    frame = transactions(PLAIN, numeric_label=False)
    assert FairnessMetricsEvaluator().evaluate(spark, config, frame) == {"sources": []}


D = decimal.Decimal
# Label codings as users give them, each with the same kind of protected attribute beside it.
CODINGS = {
    "truth-values": ("boolean", [True, False]),
    "1/2": ("tinyint", [1, 2]),
    "-1/1": ("int", [-1, 1]),
    "0.0/1.0": ("double", [0.0, 1.0]),
    "whole-decimals": ("decimal(10,0)", [D(0), D(1), D(2)]),
    # Texts that ANSI mode reads as truth values and as numbers alike: Spark fails on any other
    # text cell that it compares with a truth value or a number there.
    "digits-as-text": ("string", ["0", "1"]),
    "three-classes": ("string", ["low", "mid", "high"]),
}
NUMBER_LISTS = [[True], [False], [1], [2], [1.0], [D("1")], [True, 2], [0, False, -1], ["1"]]
TEXT_LISTS = [["high"], ["high", "mid"], ["low", "x"]]


def entries(result):
    """The metric, key and value of each entry of a result, in order."""
    return [
        (metric, key, value)
        for metric, values in result.items()
        for entry in values
        for key, value in entry.items()
    ]


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("coding", CODINGS)
def test_labels_and_reference_values_of_each_coding_compare_as_outside_ansi_mode(
    spark, error_lines, coding, ansi
):
    """Both metrics, over favourable labels and reference values of every kind, agree with pandas
    on the rows that Spark's comparison outside ANSI mode selects, in both modes."""
    kind, cells = CODINGS[coding]
    draw = np.random.default_rng(17)
    frame = pd.DataFrame(
        {
            "g": draw.choice(["a", "b", "c"], 90),
            "y": [cells[i] for i in draw.integers(0, len(cells), 90)],
            "m": [cells[i] for i in draw.integers(0, len(cells), 90)],
        }
    )
    df = spark.createDataFrame(frame, f"g string, y {kind}, m {kind}")
    lists = TEXT_LISTS if coding == "three-classes" else NUMBER_LISTS
    differing = []
    for values in lists:
        with ansi_mode(spark, False):
            equal = df.select(
                *((df[name] == F.lit(v)).alias(f"{name}{k}") for name in "ym" for k, v in
                  enumerate(values))
            ).toPandas().fillna(False).astype(bool)  # fmt: skip
        favourable = equal.filter(like="y").any(axis=1).to_numpy().astype(float)
        member = equal.filter(like="m").any(axis=1).to_numpy()
        expected = {
            SED: [
                {"g": expected_differential(frame, ["g"], favourable)},
                {"g,m": expected_differential(frame, ["g", "m"], favourable)},
            ],
            SPD: [
                {"g": expected_parity(frame, "g", ["a"], favourable)},
                {"m": favourable[~member].mean() - favourable[member].mean()},
            ],
        }
        config = {
            "configuration": {
                "problem_type": "binary",
                "label_column": "y",
                "fairness": {
                    "metrics_configuration": {
                        SPD: {"features": [["g"], ["m"]]},
                        SED: {"features": [["g"], ["g", "m"]]},
                    },
                    "favourable_label": values,
                    "protected_attributes": [
                        {"feature": "g", "reference_group": ["a"]},
                        {"feature": "m", "reference_group": values},
                    ],
                },
            }
        }
        found = MetricManager().evaluate(spark, config, df)["metrics_result"]["fairness"]
        assert found.pop("sources") == []
        found, expected = entries(found), entries(expected)
        if [e[:2] for e in found] != [e[:2] for e in expected] or [e[2] for e in found] != (
            pytest.approx([e[2] for e in expected], abs=1e-12, nan_ok=True)
        ):
            differing.append((values, found, expected))
    assert differing == []
    assert [line for line in error_lines() if "group is empty" not in line] == []
