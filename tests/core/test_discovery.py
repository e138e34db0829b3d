import os
import shutil
import textwrap
import uuid
from pathlib import Path

import pytest

import corvane
from corvane.common.utils.sondrith import discover_group_metrics, discover_metrics
from corvane.core.metric import Metric
from corvane.core.stavrock import MetricManager
from corvane.core.tallion import Tallion
from corvane.metrics.custom_quality_metric.impl.ostrand import CustomQualityMetric
from corvane.metrics.fairness.transformers.transformer import ZelkTransformer

# These cases add modules to the installed package, which discovery in every test process walks:
# a broken one fails every discovery, and a folder removed under another process's walk fails its
# import. They run after the other tests, in one process.
pytestmark = pytest.mark.alone

USER_MODULE = """
from corvane.common.utils.sondrith import discover_metrics
from corvane.core.metric import Metric
from corvane.core.tallion import Tallion
from servicelocator.lookup import service_provider


@service_provider(Metric)
class RowCount(Metric):
    def get_tallion_type(self):
        return "{group}"

    def get_metric_type(self):
        return "row_count"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}}, sources=[],
                 **kwargs):
        return {{"row_count": data_frame.count(), "ignored": 1, "threshold": kwargs["threshold"]}}


@service_provider(Tallion)
class UserGroup(Tallion):
    def get_tallion_type(self):
        return "{group}"

    def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}}, **kwargs):
        results = {{}}
        for metric in discover_metrics(configuration, self.get_tallion_type()):
            answer = metric.compute_metrics(
                spark, configuration, data_frame, evaluation_request, [], **kwargs
            )
            results[metric.get_metric_type()] = answer
        return results
"""


@pytest.fixture
def plugin_folder():
    folder = Path(corvane.__file__).parent / f"user_plugins_{uuid.uuid4().hex}"
    (folder / "impl").mkdir(parents=True)
    yield folder / "impl"
    shutil.rmtree(folder)


def test_a_users_metric_and_group_are_discovered_and_run(spark, plugin_folder):
    group = f"user_{plugin_folder.parent.name[-8:]}"
    (plugin_folder / "plugin.py").write_text(USER_MODULE.format(group=group))
    (plugin_folder / "notes.txt").write_text("not a module")
    configuration = {
        "configuration": {
            "problem_type": "binary",
            group: {"metrics_configuration": {"row_count": {}}},
        }
    }
    frame = spark.range(42)
    result = MetricManager().evaluate(spark, configuration, frame, threshold=0.5)
    assert result == {
        "metrics_result": {group: {"row_count": {"row_count": 42, "ignored": 1, "threshold": 0.5}}}
    }
    # A section without "metrics_configuration" runs every metric of its group; an empty one none.
    assert len(discover_metrics({"configuration": {group: {}}}, group)) == 1
    assert discover_metrics({"configuration": {group: {"metrics_configuration": {}}}}, group) == []


def test_a_failing_implementation_module_fails_every_discovery(plugin_folder, capfd):
    (plugin_folder / "broken.py").write_text("raise LookupError('no such thing')\n")
    for _ in range(2):
        with pytest.raises(LookupError, match="no such thing"):
            discover_group_metrics({"configuration": {}})
        assert "LookupError: no such thing" in capfd.readouterr().err


@pytest.mark.parametrize(
    "folder, name",
    [
        ("impl", b"\xff\xfe.py"),
        ("impl", b"caf\xe9_metric.py"),
        ("impl", b".#lock.py"),
        ("impl", b"two.parts.py"),
        ("impl", b"a\xffb.cpython-311-x86_64-linux-gnu.so"),
        (b"\xff", None),
        (b"\xff", b"impl"),
        (b"dir\xe9/impl", b"plugin.py"),
        ("", b"\xe9notes.txt"),
    ],
)
def test_names_that_cannot_be_modules_are_passed_over(plugin_folder, folder, name):
    """Each such name would end every discovery with an error, or load a file that cannot run."""
    group = f"odd_{uuid.uuid4().hex[:8]}"
    (plugin_folder / "kept.py").write_text(USER_MODULE.format(group=group))
    odd = os.path.join(os.fsencode(plugin_folder), os.fsencode(folder))
    os.makedirs(odd, exist_ok=True)
    if name is not None:
        path = os.path.join(odd, name)
        if name == b"impl":
            os.makedirs(path)
            path = os.path.join(path, b"plugin.py")
        with open(path, "w") as file:
            file.write("raise RuntimeError('loaded')\n")
    found = discover_metrics({"configuration": {group: {}}}, group)
    assert [metric.get_metric_type() for metric in found] == ["row_count"]


def test_group_order_follows_the_configuration(plugin_folder):
    names = [f"first_{uuid.uuid4().hex[:6]}", f"second_{uuid.uuid4().hex[:6]}"]
    for name in names:
        (plugin_folder / f"{name}.py").write_text(
            textwrap.dedent(f"""
            from corvane.core.tallion import Tallion
            from servicelocator.lookup import service_provider

            @service_provider(Tallion)
            class Group(Tallion):
                def get_tallion_type(self):
                    return "{name}"

                def evaluate(self, spark, configuration, data_frame=None, evaluation_request={{}},
                             **kwargs):
                    return {{}}
            """)
        )
    found = discover_group_metrics(
        {"configuration": {names[1]: {}, "label_column": "y", names[0]: {}}}
    )
    assert [group.get_tallion_type() for group in found] == [names[1], names[0]]


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: discover_group_metrics([]),
            "Argument 'configuration' has incorrect type \\(expected dict, got list\\)",
        ),
        (
            lambda: discover_metrics({}, 5),
            "Argument 'group_name' has incorrect type \\(expected str, got int\\)",
        ),
        (lambda: discover_group_metrics(None), "The run configuration is None: pass a mapping"),
        (lambda: discover_metrics(None, "fairness"), "The run configuration is None: pass a"),
        *(
            (
                lambda sections=sections: discover_group_metrics({"configuration": sections}),
                f'The entry "configuration" of the run configuration must be a mapping from each '
                f"metrics group to its section \\(got {type(sections).__name__}\\)",
            )
            for sections in (None, 5, "fairness", ["fairness"])
        ),
        *(
            (
                lambda section=section: discover_metrics(
                    {"configuration": {"fairness": section}}, "fairness"
                ),
                "The section 'fairness' of the configuration must be a mapping "
                f"\\(got {type(section).__name__}\\)",
            )
            for section in (None, 5, ["statistical_parity_difference"])
        ),
    ],
)
def test_discovery_refusals(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("abstract", [Metric, Tallion, CustomQualityMetric, ZelkTransformer])
def test_abstract_bases_refuse_instantiation(abstract):
    with pytest.raises(TypeError, match="abstract"):
        abstract()


def test_a_metric_missing_one_operation_stays_abstract():
    class Partial(Metric):
        def get_tallion_type(self):
            return "x"

        def evaluate(
            self,
            spark,
            configuration,
            data_frame=None,
            evaluation_request={},
            sources=[],
            **kwargs,
        ):
            return {}

    with pytest.raises(TypeError, match="get_metric_type"):
        Partial()
