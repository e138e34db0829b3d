"""Awkward values fed to the entry points that work on Spark frames: a result or a Python error.

These run in the test process itself, beside the session's Java side, which a forked child must not
share: a crash here ends the run. Each property draws few examples over small frames, since every
example builds Spark plans and some run a Spark job.
"""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from corvane.core.brakkel import Brakkel
from corvane.core.trevask import Trevask
from corvane.metrics.drift.impl.pondrel import DataDriftEvaluator
from corvane.metrics.drift.impl.vellowin import DriftEvaluator
from corvane.metrics.fairness.impl.ambrisk import FairnessMetricUtils
from corvane.metrics.fairness.impl.glabbon import SmoothedEmpiricalEvaluator
from corvane.metrics.fairness.impl.hollivant import FairnessMetricsEvaluator
from corvane.metrics.fairness.impl.ulmbrey import StatisticalParityEvaluator
from robustness.isolation import survives
from robustness.values import anything, bounded, documents, numbers, odd_text, scalars
from vantor.fairness.algorithms.postprocessing.sollarin import Sollarin
from vantor.fairness.algorithms.postprocessing.sollarin_helpers import brelmoth
from vantor.fairness.metrics import metrics

few = settings(
    bounded,
    max_examples=12,
    # The frames are the module's own, built once; the examples only read them.
    suppress_health_check=[*bounded.suppress_health_check, HealthCheck.function_scoped_fixture],
)


@pytest.fixture(scope="module")
def frame(spark):
    rows = [
        ("M", 20.0, "yes", 0.2),
        ("F", 35.0, "no", 0.9),
        ("F", None, "yes", 0.5),
        (None, 70.0, None, 0.0),
    ]
    return spark.createDataFrame(rows, "sex string, age double, outcome string, score double")


names = st.one_of(
    st.sampled_from(["sex", "age", "outcome", "score", "absent", "a.b", "`"]), odd_text
)
groups = st.one_of(
    st.lists(st.one_of(scalars, st.lists(st.one_of(numbers, odd_text), max_size=3)), max_size=3),
    anything,
)
attributes = st.lists(
    st.one_of(
        st.fixed_dictionaries({"feature": names, "reference_group": groups}),
        st.dictionaries(odd_text, anything, max_size=2),
        anything,
    ),
    max_size=3,
)
feature_lists = st.one_of(st.lists(st.lists(names, max_size=3), max_size=2), anything)


@st.composite
def fairness_configurations(draw):
    section = draw(
        st.fixed_dictionaries(
            {},
            optional={
                "metrics_configuration": st.one_of(
                    st.fixed_dictionaries(
                        {},
                        optional={
                            "statistical_parity_difference": st.fixed_dictionaries(
                                {}, optional={"features": feature_lists}
                            ),
                            "smoothed_empirical_differential": st.fixed_dictionaries(
                                {}, optional={"features": feature_lists}
                            ),
                        },
                    ),
                    anything,
                ),
                "favourable_label": st.one_of(st.lists(scalars, max_size=2), anything),
                "protected_attributes": st.one_of(attributes, anything),
            },
        )
    )
    body = draw(
        st.fixed_dictionaries(
            {},
            optional={
                "problem_type": st.one_of(st.just("binary"), anything),
                "label_column": names,
            },
        )
    )
    return {"configuration": {**body, "fairness": section}}


@few
@given(configuration=fairness_configurations())
def test_fairness_metrics_take_any_configuration(spark, frame, configuration):
    for evaluator in (StatisticalParityEvaluator(), SmoothedEmpiricalEvaluator()):
        survives(evaluator.evaluate, spark, configuration, frame)
    survives(FairnessMetricsEvaluator().evaluate, spark, configuration, frame)


@few
@given(
    columns=st.lists(
        st.one_of(names, st.lists(names, max_size=2), anything), min_size=3, max_size=3
    ),
    label=st.one_of(scalars, anything),
    unprivileged=st.one_of(
        st.lists(st.dictionaries(names, scalars, max_size=2), max_size=2), anything
    ),
    privileged=st.one_of(
        st.lists(st.dictionaries(names, scalars, max_size=2), max_size=2), anything
    ),
    concentration=st.one_of(numbers, anything),
)
def test_fairness_functions_take_any_columns_and_groups(
    frame, columns, label, unprivileged, privileged, concentration
):
    attributes, label_name, weights = columns
    survives(
        metrics.statistical_parity_difference,
        frame,
        attributes,
        label_name,
        label,
        unprivileged,
        privileged,
        weights,
    )
    survives(
        metrics.smoothed_empirical_differential_fairness,
        frame,
        attributes,
        label_name,
        label,
        concentration,
    )
    survives(FairnessMetricUtils.process_favorable, frame, label_name, unprivileged)
    survives(StatisticalParityEvaluator._process_data, frame, label_name, privileged)


@few
@given(
    arguments=st.lists(
        st.one_of(numbers, odd_text, st.sampled_from(["MSP", "MEO"]), anything),
        min_size=4,
        max_size=4,
    ),
)
def test_fair_score_settings_take_any_value(arguments):
    survives(Sollarin, *arguments)


@st.composite
def fitted_states(draw, criteria):
    """Mostly a state whose multipliers are as many as its groups need; now and then any other."""
    groups = draw(st.integers(1, 3))
    count = groups * (2 if criteria == "MEO" else 1)
    return draw(
        st.fixed_dictionaries(
            {
                "lambdas": st.one_of(
                    st.lists(numbers, min_size=count, max_size=count), st.lists(numbers), anything
                ),
                "groups": st.one_of(st.just(groups), st.integers(-3, 4), anything),
                "attribute": st.one_of(
                    st.sampled_from(["group values", "arrays", "vectors"]), anything
                ),
                "ohe_map": st.one_of(
                    st.fixed_dictionaries(
                        {"A": st.dictionaries(scalars, st.integers(-1, 3), max_size=3)}
                    ),
                    anything,
                ),
            }
        )
    )


@few
@given(
    criteria=st.shared(st.sampled_from(["MSP", "MEO"]), key="criteria"),
    probabilistic=st.booleans(),
    state=st.shared(st.sampled_from(["MSP", "MEO"]), key="criteria").flatmap(fitted_states),
    columns=st.tuples(names, names),
    keep=st.one_of(st.lists(names, max_size=2), anything),
    cutoff=st.one_of(numbers, anything),
)
def test_fair_scores_apply_any_fitted_state(
    spark, frame, criteria, probabilistic, state, columns, keep, cutoff
):
    # A fitted transformation is plain numbers, which a caller may have restored from anywhere.
    transformer = Sollarin(0.05, criteria, probabilistic)
    vars(transformer).update(state)
    arrays = spark.createDataFrame(
        [(0.4, [0.5, 0.5]), (1.5, [1.0])], "score double, group array<double>"
    )
    for data in (frame, arrays):
        survives(lambda data=data: transformer.predict_proba(data, *columns, keep).collect())
        survives(
            lambda data=data: transformer.predict(
                data, "score", columns[1], cutoff=cutoff
            ).collect()
        )
        survives(transformer.score, data, "score", "group", columns[0], cutoff)


@pytest.mark.parametrize(
    "criteria, lambdas, groups",
    [("MEO", [0.0], -1), ("MSP", [0.0, 0.0], 10**9), ("MEO", [0.0, 0.0], 2), ("MSP", [0.0], True)],
)
def test_fair_scores_refuse_a_state_whose_groups_are_not_its_multipliers(
    spark, criteria, lambdas, groups
):
    # Such a state once made the application loop over as many groups as it claimed.
    transformer = Sollarin(0.05, criteria)
    vars(transformer).update(lambdas=lambdas, groups=groups, attribute="arrays", ohe_map=None)
    data = spark.createDataFrame([(0.4, [0.5, 0.5])], "score double, group array<double>")
    with pytest.raises(ValueError, match="multipliers for"):
        transformer.predict_proba(data, "score", "group")


@few
@given(
    columns=st.tuples(names, names),
    scores=st.lists(st.one_of(st.floats(), st.just(0.5), st.none()), min_size=1, max_size=3),
    criteria=st.sampled_from(["MSP", "MEO"]),
)
def test_fair_score_fits_refuse_what_they_cannot_fit(spark, frame, columns, scores, criteria):
    data = spark.createDataFrame(
        [(s, "ab"[i % 2]) for i, s in enumerate(scores)], "score double, group string"
    )
    # A pass limit of one keeps any fit that goes ahead short.
    for source in (frame, data):
        survives(Sollarin(0.05, criteria, False, 1).fit, source, *columns)


@few
@given(
    document=documents,
    configuration=st.one_of(
        st.fixed_dictionaries(
            {
                "configuration": st.dictionaries(
                    st.sampled_from(["feature_columns", "drift"]), anything
                )
            }
        ),
        anything,
    ),
    pandas=st.booleans(),
)
def test_drift_evaluations_take_any_constraints_and_configuration(
    spark, frame, document, configuration, pandas
):
    data = frame.toPandas() if pandas else frame
    evaluator = DataDriftEvaluator()
    survives(evaluator.evaluate, spark, configuration, data, data_drift_constraints=document)
    survives(evaluator.evaluate, spark, configuration, document, data_drift_constraints=document)
    survives(DriftEvaluator().evaluate, spark, configuration, data, data_drift_constraints=document)


@few
@given(
    names=st.tuples(names, names),
    k=st.one_of(st.none(), st.integers(-2, 3), anything),
    rho=st.one_of(numbers, anything),
    b=st.one_of(st.lists(numbers, max_size=3), anything),
    criteria=st.one_of(st.sampled_from(["MSP", "MEO"]), anything),
)
def test_fair_score_routines_take_any_columns_and_settings(spark, names, k, rho, b, criteria):
    data = spark.createDataFrame(
        [(0.2, [1.0, 0.0], "a"), (0.7, [0.0, 1.0], "b")], "r double, A array<double>, g string"
    )
    A, r = names
    survives(brelmoth.norm, data, r)
    survives(brelmoth.convert_vector_to_array, data, A, r)
    survives(brelmoth.dot_product, data, A, b, r, True)
    survives(brelmoth.solve_mu_cubic, data["r"], rho, data["r"])
    survives(brelmoth.compute_k, data, A, criteria)
    survives(brelmoth.format_A, data, A, False, criteria, k)
    survives(brelmoth.transform_scores, data, r, A)
    # The constraint columns run a job a group: only a few groups.
    if k is None or (isinstance(k, int) and k < 3):
        survives(brelmoth.compute_F_MSP, data, A, k, r)
        survives(brelmoth.compute_F_MEO, data, "r", A, k, r)
        survives(brelmoth.compute_B, data, "r", A, r, k)


@pytest.mark.parametrize("k", [-1, 0])
def test_fair_score_constraints_refuse_fewer_groups_than_one(spark, k):
    data = spark.createDataFrame([(0.2, [1.0, 0.0])], "r double, A array<double>")
    with pytest.raises(ValueError, match="k must be at least 1"):
        brelmoth.compute_F_MSP(data, "A", k, "F")
    with pytest.raises(ValueError, match="k must be at least 1"):
        brelmoth.compute_F_MEO(data, "r", "A", k, "F")


job_arguments = st.fixed_dictionaries(
    {},
    optional={
        "metric_configuration": st.one_of(
            st.dictionaries(odd_text, anything, min_size=1, max_size=2), anything
        ),
        # No training table that names both a database and a table: nothing is read.
        "tables": st.one_of(
            st.lists(
                st.fixed_dictionaries(
                    {"type": st.one_of(st.just("training"), odd_text)},
                    optional={"database": anything, "num_partitions": anything},
                ),
                max_size=2,
            ),
            anything,
        ),
        "storage": anything,
        "spark_settings": anything,
        "output_file_path": odd_text,
    },
)


@few
@given(arguments=st.one_of(job_arguments, anything))
def test_jobs_check_any_arguments(spark, tmp_path_factory, arguments):
    if isinstance(arguments, dict) and "output_file_path" in arguments:
        # Whatever the text, the job writes inside a folder of the test's own.
        folder = tmp_path_factory.mktemp("job")
        arguments = {
            **arguments,
            "output_file_path": f"{folder}/out-{arguments['output_file_path'].replace('/', '_')}",
        }
    for job in (Trevask, Brakkel):
        survives(lambda: job(arguments, spark=spark).run_job())  # noqa: B023
