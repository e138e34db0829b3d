"""The transformer-fitting job: a fitted transformer file, its log lines and its failures."""

import functools
import json
import logging
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from fairness.fair_data import fit_encoding, one_hot, unfair_scores
from spark_modes import ansi_mode

from corvane.core.brakkel import Brakkel
from corvane.metrics.fairness.transformers.transformer import ZelkTransformer
from jobs.helpers import DERBY, fresh_database, read_table, write_table

# The cases of every kind of group share the job runs of their module.
pytestmark = pytest.mark.xdist_group("test_brakkel")

START = "####################### Brakkel - Start ########################################"
END = "####################### Fit Evaluation Job - End ########################################"


class Unpicklable(ZelkTransformer):
    """Fits into something that the job cannot write."""

    def __init__(self, **settings):
        pass

    def fit(self, spark, data_frame, columns=None, **kwargs):
        return lambda: None


class Fruitless(ZelkTransformer):
    def __init__(self, **settings):
        pass

    def fit(self, spark, data_frame, columns=None, **kwargs):
        return None


@pytest.fixture
def training(spark, derby, database):
    rows = unfair_scores(600, 2, seed=8, shift=0.15).rename(columns={"group": "grp"})
    rows.insert(0, "id", range(len(rows)))
    write_table(
        spark,
        derby,
        database,
        "training",
        rows.values.tolist(),
        "id long, score double, grp string, label long",
    )
    return rows


def arguments_for(derby, database, out, name="ZelkSollarin", **changes):
    """Arguments that fit the transformer `name` on the table "training", write it to `out`."""
    return {
        "metric_configuration": {
            "transformer": {
                "name": name,
                "parameters": {"epsilon": 0.02, "criteria": "MSP"},
                "columns": {"probabilities": "score", "protected": "grp"},
            }
        },
        "tables": [
            {
                "type": "training",
                "database": database,
                "table": "training",
                "partition_column": "id",
                "num_partitions": 2,
            }
        ],
        "storage": {"type": "jdbc", "connection": derby},
        "output_file_path": str(out),
        **changes,
    }


@pytest.fixture
def job_arguments(derby, database, tmp_path):
    (tmp_path / "out").mkdir()
    return functools.partial(arguments_for, derby, database, tmp_path / "out")


def job_lines(caplog):
    return [record.getMessage() for record in caplog.records if record.name == "haldrex.joblib"]


PREDICT = textwrap.dedent(
    """
    import json, os, pickle, sys
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    import pandas as pd
    from pyspark.sql import SparkSession
    builder = SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    with open(sys.argv[1], "rb") as file:
        transformer = pickle.load(file)
    rows = pd.read_pickle(sys.argv[2])
    columns = {"probabilities": "score", "protected": "grp"}
    frame = transformer.predict_proba(spark, spark.createDataFrame(rows), columns)
    print(json.dumps([row.score_transformed for row in frame.collect()]))
    """
)


def test_a_run_writes_a_transformer_that_a_fresh_process_applies_alike(
    spark, training, job_arguments, tmp_path, caplog
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    Brakkel(job_arguments(), spark=spark).run_job()
    path = tmp_path / "out" / "transformer.pkl"
    assert job_lines(caplog) == [
        "Start running brakkel",
        START,
        "Found Training data connection info to fit transformer",
        f"DB {job_arguments()['tables'][0]['database']} - Table.schema None.training",
        f"Saving fitted transformer as {path}",
        END,
    ]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["transformer.pkl"]

    rows = training[["score", "grp"]]
    rows.to_pickle(tmp_path / "rows.pkl")
    with open(path, "rb") as file:
        transformer = pickle.load(file)
    here = transformer.predict_proba(
        spark, spark.createDataFrame(rows), {"probabilities": "score", "protected": "grp"}
    )
    expected = [row.score_transformed for row in here.collect()]
    fresh = subprocess.run(
        [sys.executable, "-c", PREDICT, str(path), str(tmp_path / "rows.pkl")],
        capture_output=True,
        text=True,
        check=True,
        timeout=300,
    )
    assert json.loads(fresh.stdout.splitlines()[-1]) == expected
    assert expected != rows.score.tolist()


def test_a_failed_write_keeps_the_earlier_transformer(spark, training, job_arguments, tmp_path):
    path = tmp_path / "out" / "transformer.pkl"
    path.write_bytes(b"the earlier transformer")
    with pytest.raises((pickle.PicklingError, AttributeError)):
        Brakkel(job_arguments("Unpicklable"), spark=spark).run_job()
    assert path.read_bytes() == b"the earlier transformer"
    assert [p.name for p in path.parent.iterdir()] == ["transformer.pkl"]


def test_a_fit_that_answers_nothing_writes_nothing(
    spark, training, job_arguments, tmp_path, caplog
):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    Brakkel(job_arguments("Fruitless"), spark=spark).run_job()
    assert job_lines(caplog)[-2:] == ["Fail to fit transformer", END]
    assert not (tmp_path / "out" / "transformer.pkl").exists()


def test_a_failed_fit_is_recorded_and_raised(spark, training, job_arguments, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    with pytest.raises(NotImplementedError, match="Could not find implementation of Transformer"):
        Brakkel(job_arguments("Absent"), spark=spark).run_job()
    message = "Could not find implementation of Transformer absent"
    assert job_lines(caplog)[-1] == f"Exception {message} "
    status = json.loads((tmp_path / "out" / "status.json").read_text())
    assert status == {"status": None, "history": [], "exception": message}


@pytest.mark.parametrize("configuration", [None, {}])
def test_a_missing_configuration_is_refused_first(spark, job_arguments, caplog, configuration):
    caplog.set_level(logging.INFO, logger="haldrex.joblib")
    arguments = job_arguments(metric_configuration=configuration)
    with pytest.raises(
        Exception, match="The metric configuration for computing metrics is missing"
    ):
        Brakkel(arguments, spark=spark).run_job()
    assert job_lines(caplog) == ["Start running brakkel"]


# Protected groups as a table holds them, in the order of their text.
TABLE_GROUPS = {
    "BOOLEAN": ("boolean", [False, True]),
    "INTEGER 0/1": ("int", [0, 1]),
    "texts": ("string", ["men", "women"]),
    "three texts": ("string", ["a", "b", "c"]),
    "DOUBLE": ("double", [0.5, 1.5]),
}
COLUMNS = {"probabilities": "score", "protected": "grp"}


@pytest.fixture(scope="module")
def table_runs(spark, text_coded_fits, tmp_path_factory):
    """For a kind of group: the database whose table "training" holds the reference rows with
    their groups of that kind, and the output folder of the job run on it. The job runs once a
    kind for both ANSI modes: the mode reaches its fit only through the reading of the table and
    the encoding of the groups, which the cases check in their own mode. It runs in ANSI mode,
    where an overflow or a division by zero would fail it."""

    @functools.cache
    def run(kind):
        spark_type, values = TABLE_GROUPS[kind]
        rows = text_coded_fits[len(values)][0]
        table = [
            (position, score, values[int(group[1:])], label)
            for position, (score, group, label) in enumerate(rows.itertuples(index=False))
        ]
        schema = f"id long, score double, grp {spark_type}, label long"
        database, out = fresh_database(), tmp_path_factory.mktemp("out")
        write_table(spark, DERBY, database, "training", table, schema)
        with ansi_mode(spark, True):
            Brakkel(arguments_for(DERBY, database, out), spark=spark).run_job()
        return database, out

    return run


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "legacy"], indirect=True)
@pytest.mark.parametrize("kind", list(TABLE_GROUPS))
def test_protected_groups_of_every_kind_fit_from_the_table(
    spark, text_coded_fits, table_runs, kind, ansi
):
    rows, reference = text_coded_fits[len(TABLE_GROUPS[kind][1])]
    database, out = table_runs(kind)
    assert sorted(p.name for p in out.iterdir()) == ["transformer.pkl"]
    with open(out / "transformer.pkl", "rb") as file:
        transformer = pickle.load(file)
    np.testing.assert_allclose(transformer.pellwick.lambdas, reference.pellwick.lambdas, rtol=1e-6)
    stored = read_table(spark, DERBY, database, "training").orderBy("id")
    # In this mode the job's fit would read the same codes as the text-coded reference.
    encoding = fit_encoding(stored, "score", "grp")
    assert encoding == (transformer.pellwick.ohe_map, one_hot(rows.group).tolist())
    applied = transformer.predict_proba(spark, stored, COLUMNS).toPandas()
    rows = rows.rename(columns={"group": "grp"})
    expected = reference.predict_proba(spark, spark.createDataFrame(rows), COLUMNS).toPandas()
    np.testing.assert_allclose(applied.score_transformed, expected.score_transformed, atol=1e-12)
