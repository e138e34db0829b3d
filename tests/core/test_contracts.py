import inspect
import pickle
import subprocess
import sys

import cloudpickle
import pandas as pd
import pytest

from corvane.common.utils import tenvrick
from corvane.common.utils.brandock import DictParam
from corvane.core.metric import Metric
from corvane.core.stavrock import MetricManager
from corvane.metrics.custom_quality_metric.impl.grenmark import CustomQualityMetricEvaluator
from corvane.metrics.custom_quality_metric.impl.orrimond import OrrimondEvaluator
from corvane.metrics.custom_quality_metric.impl.skelding import SkeldingEvaluator


class Recording(Metric):
    def get_tallion_type(self):
        return "recording"

    def get_metric_type(self):
        return "recording"

    def evaluate(self, *args, **kwargs):
        self.seen = (args, kwargs)
        return self.answer


def test_compute_metrics_forwards_and_checks():
    metric = Recording()
    metric.answer = {"recording": 1}
    assert metric.compute_metrics("spark", {"c": 1}, flag=True) is metric.answer
    args, kwargs = metric.seen
    defaults = inspect.signature(Metric.compute_metrics).parameters
    assert args[:3] == ("spark", {"c": 1}, None) and kwargs == {"flag": True}
    assert (
        args[3] is defaults["evaluation_request"].default and args[4] is defaults["sources"].default
    )
    metric.answer = None
    assert metric.compute_metrics(None, None, sources=None) is None
    metric.answer = []
    with pytest.raises(TypeError, match="Expected dict, got list"):
        metric.compute_metrics(None, {})
    with pytest.raises(TypeError, match="Argument 'configuration'"):
        metric.compute_metrics(None, [], sources=())
    with pytest.raises(
        TypeError, match="Argument 'sources' has incorrect type \\(expected list, got tuple\\)"
    ):
        metric.compute_metrics(None, {}, sources=())
    assert Metric.evaluate(metric, None, {}) is None


def test_signatures_and_help_show_real_parameters():
    signature = inspect.signature(MetricManager.evaluate)
    assert list(signature.parameters) == [
        "self",
        "spark",
        "configuration",
        "data_frame",
        "evaluation_request",
        "metric_aggregator",
        "kwargs",
    ]
    assert signature.parameters["kwargs"].kind is inspect.Parameter.VAR_KEYWORD
    assert "Entry point class" in MetricManager.__doc__
    assert "default" in str(inspect.signature(tenvrick.get))
    assert inspect.getdoc(tenvrick.get)
    text = subprocess.run(
        [sys.executable, "-c", "import corvane.core.stavrock as s; help(s.MetricManager)"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert "fit_transformer(self, spark, configuration, data_frame=None, **kwargs)" in text


def test_classes_functions_and_methods_survive_pickling():
    manager = MetricManager()
    group = CustomQualityMetricEvaluator()
    for value in (
        manager,
        manager.evaluate,
        tenvrick.get,
        DictParam(),
        DictParam().addInPlace,
        group.evaluate,
    ):
        copy = pickle.loads(pickle.dumps(value))
        assert type(copy) is type(value)
    program = (
        "import sys, cloudpickle; get, method = cloudpickle.loads(sys.stdin.buffer.read()); "
        "print(get({'a': {'b': 3}}, 'a.b'), method({}, {'n': 1}))"
    )
    payload = cloudpickle.dumps((tenvrick.get, DictParam().addInPlace))
    answer = subprocess.run(
        [sys.executable, "-c", program], input=payload, capture_output=True, check=True
    )
    assert answer.stdout.decode().strip() == "3 {'n': 1}"


def test_the_custom_quality_group_answers_the_samples():
    configuration = {
        "configuration": {
            "custom_quality_metric": {"metrics_configuration": {"skelding": {}, "orrimond": {}}}
        }
    }
    answer = CustomQualityMetricEvaluator().evaluate(None, configuration, pd.DataFrame({"a": [1]}))
    assert answer == {
        "custom_quality_metric": {
            "metrics": {"orrimond": 0.96496, "skelding": 0.95386},
            "sources": [],
        }
    }
    one = {"configuration": {"custom_quality_metric": {"metrics_configuration": {"skelding": {}}}}}
    assert CustomQualityMetricEvaluator().evaluate(None, one)["custom_quality_metric"][
        "metrics"
    ] == {"skelding": 0.95386}
    # The group is not registered, so the entry class passes over its section.
    assert MetricManager().evaluate(None, configuration) == {"metrics_result": {}}


def test_sample_metrics():
    assert SkeldingEvaluator().evaluate(None, None, is_job=True) == {"skelding": 0.95386}
    metric = OrrimondEvaluator()
    metric.TYPE = "x"
    assert metric.evaluate(None, {}) == {"x": 0.96496}
    metric.TYPE = 5
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        metric.evaluate(None, {})
    with pytest.raises(TypeError, match="Argument 'evaluation_request'"):
        metric.evaluate(None, {}, None, [], ())


def test_evaluate_adds_the_result_to_the_callers_accumulator(spark):
    aggregator = spark.sparkContext.accumulator({}, DictParam())
    result = MetricManager().evaluate(
        spark, {"configuration": {"nothing": {}}}, metric_aggregator=aggregator
    )
    assert result == {"metrics_result": {}} and aggregator.value == {"metrics_result": {}}
    with pytest.raises(TypeError, match="Argument 'evaluation_request'"):
        MetricManager().evaluate(spark, {}, None, [])


@pytest.mark.parametrize(
    "configuration, error, message",
    [
        ({}, "ArgumentsError", "There is no valid configuration found"),
        ({"configuration": []}, "ArgumentsError", "There is no valid configuration found"),
        (
            {"configuration": {"transformer": {"name": "x", "parameters": {}}}},
            "ArgumentsError",
            "There is no valid transformer definition found",
        ),
        (
            {"configuration": {"transformer": {"name": "NoSuch", "parameters": {}, "columns": {}}}},
            "NotImplementedError",
            "Could not find implementation of Transformer nosuch",
        ),
    ],
)
def test_fit_transformer_refusals(configuration, error, message):
    with pytest.raises(Exception, match=message) as raised:
        MetricManager().fit_transformer(None, configuration)
    assert type(raised.value).__name__ == error
    with pytest.raises(TypeError, match="The run configuration is None: pass a mapping whose"):
        MetricManager().fit_transformer(None, None)


def test_modules_exit_without_leaks():
    modules = [
        "corvane.core.stavrock",
        "corvane.common.utils.quelbrin",
        "corvane.common.utils.horvale",
        "corvane.common.utils.wobrane",
        "corvane.common.utils.brandock",
        "corvane.common.utils.wexmoor",
        "corvane.metrics.custom_quality_metric.impl.grenmark",
        "corvane.metrics.explainability.entity.constants",
    ]
    program = (
        f"import {', '.join(modules)}\n"
        "from corvane.common.utils.sondrith import discover_group_metrics\n"
        "discover_group_metrics({'configuration': {}})\n"
    )
    finished = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert finished.returncode == 0, finished.stderr
    assert "leak" not in finished.stderr
