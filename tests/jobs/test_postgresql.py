"""The job platform against a PostgreSQL server: the same reads and writes, and its refusals."""

import datetime

import pytest

from corvane.common.entity.config import DataSource, DataTable
from corvane.core.trevask import Trevask
from corvane.metrics.explainability.store.gravick import Gravick
from haldrex.joblib.utils.db_utils import DbUtils
from jobs.helpers import read_table, write_table
from jobs.models import (
    BACKGROUND,
    FEATURES,
    MODEL,
    TRAINING_SCHEMA,
    metric_configuration,
    training_rows,
)
from jobs.packages import write_package


def test_partitioned_read_and_store_round_trip(pg_spark, postgresql, pg_database):
    rows = [(i, f"r{i}") for i in range(100)] + [(None, "null id")]
    write_table(pg_spark, postgresql, pg_database, "training", rows, "id long, name string")
    frame = DbUtils.get_table_as_dataframe(
        pg_spark,
        "jdbc",
        pg_database,
        "training",
        schema_name="public",
        connection_properties=postgresql,
        partition_column="id",
        num_partitions=4,
    )
    assert frame.rdd.getNumPartitions() == 4
    assert sorted(row.name for row in frame.collect()) == sorted(name for _, name in rows)

    explain = DataTable(
        tables=[
            {
                "type": "explain",
                "database": pg_database,
                "schema": "public",
                "table": 'odd "explanations"; DROP TABLE training',
            }
        ],
        table_type="explain",
    )
    store = Gravick(
        spark=pg_spark, data_source=DataSource(jdbc_conn_props=postgresql), data_table=explain
    )
    schema = Gravick.get_explanations_schema(include_record_id=True)
    stamp = datetime.datetime(2025, 1, 1)
    store.store_explanations(
        pg_spark.createDataFrame(
            [(stamp, bytearray(b"eyJhIjogMX0="), "shap", "12345678901234567890")], schema
        )
    )
    assert store.get_explanations(count=5) == [
        {
            "created_at": "2025-01-01T00:00:00",
            "explanation": {"a": 1},
            "explanation_type": "shap",
            "record_id": "12345678901234567890",
        }
    ]
    assert read_table(pg_spark, postgresql, pg_database, "training").count() == len(rows)


@pytest.mark.parametrize(
    "change, cause",
    [
        ({"password": "not-the-password"}, "password authentication failed"),
        ({"url": "jdbc:postgresql://127.0.0.1:1/{db}"}, "Connection refused"),
    ],
)
def test_refused_connections_are_clear_and_hide_the_password(pg_spark, postgresql, change, cause):
    connection = dict(postgresql, **change)
    with pytest.raises(RuntimeError) as failure:
        DbUtils.get_table_as_dataframe(
            pg_spark, "jdbc", "loans", "training", connection_properties=connection
        )
    text = str(failure.value)
    assert text.startswith('Cannot read the table "training" at jdbc:postgresql://127.0.0.1:')
    assert cause in text
    assert connection["password"] not in text and postgresql["password"] not in text


def job_arguments(postgresql, tmp_path, connection=None, database="loans"):
    files = write_package(tmp_path / "package", MODEL, BACKGROUND, FEATURES)
    return {
        "metric_configuration": metric_configuration({"algorithm": "tree", **files}),
        "tables": [
            {
                "type": "training",
                "database": database,
                "schema": "public",
                "table": "job_training",
                "partition_column": "loan_id",
                "num_partitions": 2,
            },
            {
                "type": "explain",
                "database": database,
                "schema": "public",
                "table": "job_explanations",
            },
        ],
        "storage": {"type": "jdbc", "connection": connection or postgresql},
        "data_file_path": str(tmp_path / "package"),
        "output_file_path": str(tmp_path / "out"),
    }


def test_a_job_runs_through_postgresql(pg_spark, postgresql, pg_database, tmp_path):
    data = training_rows()
    write_table(
        pg_spark,
        postgresql,
        pg_database,
        "job_training",
        data.values.tolist(),
        TRAINING_SCHEMA,
    )
    arguments = job_arguments(postgresql, tmp_path, database=pg_database)
    Trevask(arguments, spark=pg_spark).run_job()
    stored = read_table(pg_spark, postgresql, pg_database, "job_explanations").collect()
    assert sorted(row.record_id for row in stored) == sorted(str(i) for i in data.loan_id)
    assert '"status": "FINISHED"' in (tmp_path / "out" / "status.json").read_text()


def test_a_wrong_password_fails_the_job_and_appears_nowhere(
    pg_spark, postgresql, tmp_path, caplog, capfd
):
    wrong = dict(postgresql, password="Wrong-" + postgresql["password"][::-1])
    job = Trevask(job_arguments(postgresql, tmp_path, wrong), spark=pg_spark)
    caplog.set_level("INFO")
    with pytest.raises(RuntimeError, match="password authentication failed") as failure:
        job.run_job()
    job.save_exception_trace(str(failure.value))
    seen = [str(failure.value), caplog.text, *capfd.readouterr()]
    seen += [path.read_text() for path in (tmp_path / "out").rglob("*") if path.is_file()]
    for secret in (wrong["password"], postgresql["password"]):
        assert all(secret not in text for text in seen)
