import importlib
import inspect

import pytest

from corvane.core.metric import Metric
from corvane.core.tallion import Tallion
from servicelocator.lookup import global_lookup

METRIC = "(self, spark, configuration, data_frame, evaluation_request={}, sources=[], **kwargs)"
METRIC_WITHOUT_FRAME = (
    "(self, spark, configuration, data_frame=None, evaluation_request={}, sources=[], **kwargs)"
)
GROUP = "(self, spark, configuration, data_frame, evaluation_request={}, **kwargs)"
GROUP_WITHOUT_FRAME = (
    "(self, spark, configuration, data_frame=None, evaluation_request={}, **kwargs)"
)

# (module, class, signature of evaluate, the interface it is registered under, or None)
DECLARATIONS = [
    ("corvane.metrics.fairness.impl.glabbon", "SmoothedEmpiricalEvaluator", METRIC, Metric),
    ("corvane.metrics.fairness.impl.ulmbrey", "StatisticalParityEvaluator", METRIC, Metric),
    ("corvane.metrics.explainability.impl.ravensk", "Ravensk", METRIC, Metric),
    ("corvane.metrics.explainability.impl.nocterra", "ContrastiveAnamoly", METRIC, Metric),
    ("corvane.metrics.explainability.impl.kelmarth", "Kelmarth", METRIC, Metric),
    ("corvane.metrics.explainability.impl.morvell", "Morvell", METRIC, None),
    ("corvane.metrics.drift.impl.pondrel", "DataDriftEvaluator", METRIC_WITHOUT_FRAME, Metric),
    (
        "corvane.metrics.custom_quality_metric.impl.orrimond",
        "OrrimondEvaluator",
        METRIC_WITHOUT_FRAME,
        Metric,
    ),
    (
        "corvane.metrics.fairness.impl.hollivant",
        "FairnessMetricsEvaluator",
        GROUP_WITHOUT_FRAME,
        Tallion,
    ),
    ("corvane.metrics.explainability.impl.lucivend", "Lucivend", GROUP, Tallion),
    ("corvane.metrics.drift.impl.vellowin", "DriftEvaluator", GROUP_WITHOUT_FRAME, None),
]


@pytest.mark.parametrize(("module", "name", "signature", "interface"), DECLARATIONS)
def test_evaluate_parameters_and_registration(module, name, signature, interface):
    declared = getattr(importlib.import_module(module), name)
    assert str(inspect.signature(declared.evaluate)) == signature
    for base in (Metric, Tallion):
        providers = global_lookup.providers.get(base, [])
        assert (declared in providers) == (base is interface)
