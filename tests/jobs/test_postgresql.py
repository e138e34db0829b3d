"""The job platform against a PostgreSQL server: the same reads and writes, and its refusals."""

import datetime

import pytest

from corvane.common.entity.config import DataSource, DataTable
from corvane.metrics.explainability.store.gravick import Gravick
from haldrex.joblib.utils.db_utils import DbUtils
from jobs.helpers import read_table, write_table


def test_partitioned_read_and_store_round_trip(pg_spark, postgresql):
    rows = [(i, f"r{i}") for i in range(100)] + [(None, "null id")]
    write_table(pg_spark, postgresql, "loans", "training", rows, "id long, name string")
    frame = DbUtils.get_table_as_dataframe(
        pg_spark,
        "jdbc",
        "loans",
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
                "database": "loans",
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
    assert read_table(pg_spark, postgresql, "loans", "training").count() == len(rows)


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
