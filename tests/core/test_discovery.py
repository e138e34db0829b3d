import json
import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

import corvane
from corvane.common.utils.sondrith import discover_group_metrics, discover_metrics
from corvane.core.metric import Metric
from corvane.core.tallion import Tallion
from corvane.metrics.custom_quality_metric.impl.ostrand import CustomQualityMetric
from corvane.metrics.fairness.transformers.transformer import ZelkTransformer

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

# Printed to standard error before each discovery in a copy, to tell apart what each printed.
SEPARATOR = "-- next discovery --"


@pytest.fixture
def plugin_folder(tmp_path):
    """An "impl" folder for a user's modules, in a copy of the package in a temporary folder: a
    discovery walks the whole package, so modules added to the installed one would reach every
    process that discovers at the same time, and one left behind by a run that is killed would fail
    every discovery after it. The copy links each file of the package, so it costs little."""
    copy = tmp_path / "site" / "corvane"
    shutil.copytree(
        Path(corvane.__file__).parent,
        copy,
        copy_function=os.symlink,
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    folder = copy / f"user_plugins_{uuid.uuid4().hex}" / "impl"
    folder.mkdir(parents=True)
    return folder


def discovered_in_copy(plugin_folder, body, *arguments):
    """Runs `body` in a new interpreter that imports the package from the copy that holds
    `plugin_folder`, the caller's process having imported the installed one. Answers what the body
    gave `answer`, and the interpreter's standard error."""
    site = plugin_folder.parents[2]
    script = textwrap.dedent(
        """
        import json, sys
        import corvane

        def answer(value):
            print(json.dumps({"package": corvane.__file__, "value": value}))
        """
    ) + textwrap.dedent(body)
    paths = [str(site), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    done = subprocess.run(
        [sys.executable, "-c", script, *arguments],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=site,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)),
    )
    assert done.returncode == 0, done.stderr
    answered = json.loads(done.stdout.splitlines()[-1])
    # A discovery of the installed package would pass over every module written here.
    assert answered["package"] == str(site / "corvane" / "__init__.py")
    return answered["value"], done.stderr


@pytest.mark.jvm
def test_a_users_metric_and_group_are_discovered_and_run(plugin_folder):
    group = f"user_{plugin_folder.parent.name[-8:]}"
    (plugin_folder / "plugin.py").write_text(USER_MODULE.format(group=group))
    (plugin_folder / "notes.txt").write_text("not a module")
    found, _ = discovered_in_copy(
        plugin_folder,
        """
        from pyspark.sql import SparkSession
        from corvane.common.utils.sondrith import discover_metrics
        from corvane.core.stavrock import MetricManager

        spark = (
            SparkSession.builder.master("local[1]")
            .config("spark.ui.enabled", "false")
            .config("spark.driver.memory", "512m")
            .getOrCreate()
        )
        spark.sparkContext.setLogLevel("ERROR")
        group = sys.argv[1]
        configuration = {
            "configuration": {
                "problem_type": "binary",
                group: {"metrics_configuration": {"row_count": {}}},
            }
        }
        result = MetricManager().evaluate(spark, configuration, spark.range(42), threshold=0.5)
        every = len(discover_metrics({"configuration": {group: {}}}, group))
        named = discover_metrics({"configuration": {group: {"metrics_configuration": {}}}}, group)
        answer([result, every, named])
        spark.stop()
        """,
        group,
    )
    result, every, named = found
    assert result == {
        "metrics_result": {group: {"row_count": {"row_count": 42, "ignored": 1, "threshold": 0.5}}}
    }
    # A section without "metrics_configuration" runs every metric of its group; an empty one none.
    assert every == 1
    assert named == []


def test_a_failing_implementation_module_fails_every_discovery(plugin_folder):
    (plugin_folder / "broken.py").write_text("raise LookupError('no such thing')\n")
    failures, errors = discovered_in_copy(
        plugin_folder,
        f"""
        from corvane.common.utils.sondrith import discover_group_metrics

        failures = []
        for _ in range(2):
            print({SEPARATOR!r}, file=sys.stderr, flush=True)
            try:
                discover_group_metrics({{"configuration": {{}}}})
            except BaseException as error:
                failures.append([type(error).__name__, str(error)])
            sys.stderr.flush()
        answer(failures)
        """,
    )
    assert failures == [["LookupError", "no such thing"]] * 2
    printed = errors.split(SEPARATOR)[1:]
    assert len(printed) == 2
    for each in printed:
        assert "LookupError: no such thing" in each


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
    found, _ = discovered_in_copy(
        plugin_folder,
        """
        from corvane.common.utils.sondrith import discover_metrics

        group = sys.argv[1]
        found = discover_metrics({"configuration": {group: {}}}, group)
        answer([metric.get_metric_type() for metric in found])
        """,
        group,
    )
    assert found == ["row_count"]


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
    found, _ = discovered_in_copy(
        plugin_folder,
        """
        from corvane.common.utils.sondrith import discover_group_metrics

        first, second = sys.argv[1:]
        found = discover_group_metrics(
            {"configuration": {second: {}, "label_column": "y", first: {}}}
        )
        answer([group.get_tallion_type() for group in found])
        """,
        *names,
    )
    assert found == [names[1], names[0]]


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
