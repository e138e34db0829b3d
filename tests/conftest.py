"""One local Spark session a test process, the marker of the tests that need a JVM (left out where
CORVANE_TESTS_WITHOUT_JVM is set), the share of the machine's cores that each process's native
thread pools may use, and what several test modules share of the session."""

import os

import pytest
import value_kinds
from spark_modes import ansi_mode

# Each pytest worker runs its own Spark session and its own models. Native pools (OpenMP, as in
# scikit-learn's histogram boosting, and BLAS) start a thread a core unless told otherwise, so
# several workers would each start one a core and fight over them. They read these variables when
# they first load, which is after this file: pytest imports it before any test module. A model's own
# `n_jobs` is set by its test and stays as it is.
_WORKERS = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
if _WORKERS > 1:
    _THREADS = str(max(1, len(os.sched_getaffinity(0)) // _WORKERS))
    for _pool in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        os.environ.setdefault(_pool, _THREADS)


def pytest_collection_modifyitems(config, items):
    for item in items:
        if "spark" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.jvm)
    # The sanitizers' run leaves out what needs a JVM whatever marker expression its caller gives.
    if os.environ.get("CORVANE_TESTS_WITHOUT_JVM"):
        left_out = [item for item in items if item.get_closest_marker("jvm")]
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if not item.get_closest_marker("jvm")]


@pytest.fixture(scope="session")
def spark(tmp_path_factory):
    os.environ.setdefault("PYSPARK_PYTHON", os.sys.executable)
    from jobs.helpers import POSTGRESQL_JAR
    from pyspark.sql import SparkSession

    builder = SparkSession.builder
    # A host puts its database drivers on the class path from the start. A driver added to a
    # running session reaches the tasks, but not the classes that read back what they send, so a
    # task's database error would come back as an unknown reason, its cause lost.
    if os.path.exists(POSTGRESQL_JAR):
        builder = builder.config("spark.jars", POSTGRESQL_JAR)
    # The embedded Derby writes its log into the current folder unless told otherwise before it
    # starts; the test databases themselves live in memory.
    derby_log = tmp_path_factory.mktemp("derby") / "derby.log"
    session = (
        builder.master("local[2]")
        .config("spark.driver.extraJavaOptions", f"-Dderby.stream.error.file={derby_log}")
        .appName("corvane-tests")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.driver.memory", "2g")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(params=[True, False], ids=["ansi", "no-ansi"])
def ansi(spark, request):
    """Runs a case in both of Spark's ANSI modes, or in the one that an indirect parameter names,
    and restores the session's own setting afterwards. The value is whether ANSI mode is on."""
    enabled = request.param in (True, "true")
    with ansi_mode(spark, enabled):
        yield enabled


@pytest.fixture
def spark_column(spark, tmp_path_factory):
    """Builds one-column frames as `value_kinds.spark_column` does, each CHAR or VARCHAR column's
    file in a folder of pytest's own, and drops their views after the case."""
    views = []

    def build(values, kind, name="c"):
        frame, view = value_kinds.spark_column(
            spark, values, kind, tmp_path_factory.mktemp("char-column"), name
        )
        views.append(view)
        return frame

    yield build
    for view in filter(None, views):
        spark.catalog.dropTempView(view)


@pytest.fixture
def spark_table(spark, tmp_path_factory):
    """Builds frames as `value_kinds.spark_table` does, each file in a folder of pytest's own, and
    drops their views after the case."""
    views = []

    def build(rows, schema):
        frame, view = value_kinds.spark_table(spark, rows, schema, tmp_path_factory.mktemp("table"))
        views.append(view)
        return frame

    yield build
    for view in views:
        spark.catalog.dropTempView(view)


@pytest.fixture(scope="session")
def text_coded_fits(spark, tmp_path_factory):
    """The fair score transformations fitted on groups coded as texts, the reference of the tests
    of the transformer and of its job; each fit takes many Spark jobs, so the run makes it once."""
    from fairness.fair_data import text_coded_fits as fitted

    return fitted(spark, tmp_path_factory)
