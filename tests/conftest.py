"""One local Spark session for the whole run, the marker of the tests that need it, and what
several test modules share of it."""

import os

import pytest
from spark_modes import ansi_mode


def pytest_collection_modifyitems(items):
    for item in items:
        if "spark" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.jvm)


@pytest.fixture(scope="session")
def spark():
    os.environ.setdefault("PYSPARK_PYTHON", os.sys.executable)
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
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


@pytest.fixture(scope="session")
def text_coded_fits(spark, tmp_path_factory):
    """The fair score transformations fitted on groups coded as texts, the reference of the tests
    of the transformer and of its job; each fit takes many Spark jobs, so the run makes it once."""
    from fairness.fair_data import text_coded_fits as fitted

    return fitted(spark, tmp_path_factory)
