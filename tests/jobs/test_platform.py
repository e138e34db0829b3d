"""The job platform: reading tables, the configuration entities, the job base and the store."""

import base64
import datetime
import json

import numpy as np
import pytest

from corvane.common.entity.config import DataSource, DataTable
from corvane.metrics.explainability.store.gravick import Gravick
from haldrex.joblib.jobs.kesp_spark_job import KespBaseJob
from haldrex.joblib.utils.db_utils import DbUtils
from haldrex.joblib.utils.param_utils import get
from jobs.helpers import read_table, write_table

LOANS_SCHEMA = "id long, prediction string, probability string, stamp string, income double"


def loan_rows():
    rows = [
        (
            i,
            "yes" if i % 3 else "no",
            json.dumps([0.25, 0.75]),
            f"2024-01-{1 + i % 28:02d} 10:00:00",
            1000.0 * i,
        )
        for i in range(1, 41)
    ]
    rows[4] = (5, None, rows[4][2], rows[4][3], rows[4][4])
    rows.append((None, "yes", json.dumps([0.5, 0.5]), None, 1.0))
    rows.append((-50, "no", json.dumps([1.0, 0.0]), None, 2.0))
    rows.append((900, "no", json.dumps([0.0, 1.0]), None, 3.0))
    return rows


@pytest.fixture
def loans(spark, derby, database):
    write_table(spark, derby, database, "training", loan_rows(), LOANS_SCHEMA)
    return database


def read(spark, connection, database, table="training", **keywords):
    return DbUtils.get_table_as_dataframe(
        spark, "jdbc", database, table, connection_properties=connection, **keywords
    )


@pytest.mark.parametrize(
    "keywords, partitions",
    [
        ({"partition_column": "id", "num_partitions": 4, "lower_bound": 0, "upper_bound": 40}, 4),
        ({"partition_column": "id", "num_partitions": 3}, 3),
        ({"partition_column": "id", "num_partitions": 1}, 1),
        ({"num_partitions": 5}, 5),
    ],
)
def test_reads_every_row_in_the_partitions_asked(spark, derby, loans, keywords, partitions):
    frame = read(spark, derby, loans, **keywords)
    assert frame.rdd.getNumPartitions() == partitions
    ids = sorted((row.id for row in frame.collect()), key=lambda value: (value is None, value))
    expected = sorted((row[0] for row in loan_rows()), key=lambda value: (value is None, value))
    assert ids == expected


def test_prepares_the_named_columns_and_passes_over_absent_ones(spark, derby, loans):
    frame = read(
        spark,
        derby,
        loans,
        columns_to_filter=["prediction", "absent"],
        probability_column="probability",
        record_timestamp_column="stamp",
        columns_to_map=[],
    )
    types = dict(frame.dtypes)
    assert types["probability"] == "array<double>"
    assert types["stamp"] == "timestamp"
    rows = {row.id: row for row in frame.collect()}
    assert 5 not in rows and len(rows) == len(loan_rows()) - 1
    assert rows[1].probability == [0.25, 0.75]
    assert rows[1].stamp == datetime.datetime(2024, 1, 2, 10, 0)

    untouched = read(
        spark,
        derby,
        loans,
        columns_to_filter=["absent"],
        probability_column="gone",
        record_timestamp_column="gone",
    )
    assert untouched.count() == len(loan_rows())
    assert dict(untouched.dtypes)["probability"] == "string"


@pytest.mark.parametrize(
    "keywords, location, db_name, message",
    [
        ({}, "s3", None, "location_type"),
        ({"num_partitions": 0}, "jdbc", None, "num_partitions"),
        ({"partition_column": "ID"}, "jdbc", None, "partition_column"),
        ({"partition_column": "prediction"}, "jdbc", None, "partition_column"),
        ({"partition_column": "id", "lower_bound": "0"}, "jdbc", None, "lower_bound"),
        ({}, "jdbc", "../elsewhere", "database must be a plain name"),
        ({}, "jdbc", "loans;create=true", "database must be a plain name"),
    ],
)
def test_refuses_bad_settings(spark, derby, loans, keywords, location, db_name, message):
    with pytest.raises(ValueError, match=message):
        DbUtils.get_table_as_dataframe(
            spark, location, db_name or loans, "training", connection_properties=derby, **keywords
        )


# A storage setting of another kind is a TypeError, one of its kind that is wrong a ValueError;
# both name the setting.
@pytest.mark.parametrize(
    "storage, names, error, wording",
    [
        ([{"type": "jdbc"}], {}, TypeError, "storage must be a mapping, not list"),
        ({"connection": "jdbc:derby:memory:x"}, {}, TypeError, "connection must be a mapping"),
        ({"connection": {"url": 5}}, {}, TypeError, "connection.url must be the text"),
        ({"connection": {"url": b"jdbc:derby:x"}}, {}, TypeError, "connection.url must be"),
        ({"connection": {"url": ""}}, {}, ValueError, "connection.url must be the text"),
        (None, {"table": 5}, TypeError, "table must be a table name, as text, not int"),
        (None, {"table": ["training"]}, TypeError, "table must be a table name, as text"),
        (None, {"table": ""}, ValueError, "table must be a table name, not ''"),
        (None, {"schema_name": 5}, TypeError, "schema must be a schema name, as text, not int"),
        # Only none and the empty text are no schema: a value of another kind that Python reads
        # as false is no exception.
        (None, {"schema_name": 0}, TypeError, "schema must be a schema name, as text, not int"),
        (None, {"schema_name": False}, TypeError, "schema must be a schema name, as text, not b"),
        (None, {"schema_name": 0.0}, TypeError, "schema must be a schema name, as text, not f"),
        (None, {"schema_name": []}, TypeError, "schema must be a schema name, as text, not list"),
        (None, {"schema_name": {}}, TypeError, "schema must be a schema name, as text, not dict"),
        (None, {"schema_name": b""}, TypeError, "schema must be a schema name, as text, not b"),
        ({"type": 5}, {}, TypeError, "storage.type must be 'jdbc', as text, not int"),
        ({"type": True}, {}, TypeError, "storage.type must be 'jdbc', as text, not bool"),
        ({"type": ["jdbc"]}, {}, TypeError, "storage.type must be 'jdbc', as text, not list"),
        ({"type": b"jdbc"}, {}, TypeError, "storage.type must be 'jdbc', as text, not bytes"),
        ({"type": ""}, {}, ValueError, "location_type '' is not supported: storage.type must"),
        (None, {"database": 5}, TypeError, "database must be a plain name to fill the URL, as"),
        (None, {"database": b"loans"}, TypeError, "database must be a plain name to fill the"),
        (None, {"database": None}, ValueError, "database must be a plain name"),
    ],
)
def test_a_storage_setting_of_another_kind_is_a_type_error_naming_it(
    spark, derby, loans, storage, names, error, wording
):
    with pytest.raises(error) as refused:
        connection = DataSource(data_source=storage).connection if storage else derby
        names = {"database": loans, "table": "training", **names}
        read(spark, connection, names.pop("database"), names.pop("table"), **names)
    assert str(refused.value).startswith(wording)


@pytest.mark.parametrize(
    "names",
    [
        {"table": 'training"; DROP TABLE "training'},
        {"table": "training", "schema_name": 'APP"."training'},
        {"table": "training", "partition_column": 'id" FROM "training"; DELETE FROM "training'},
    ],
)
def test_names_holding_quotes_or_sql_change_nothing(spark, derby, loans, names):
    table = names.pop("table")
    with pytest.raises((RuntimeError, ValueError)):
        read(spark, derby, loans, table=table, num_partitions=2, **names).collect()
    assert read_table(spark, derby, loans, "training").count() == len(loan_rows())


def test_a_database_that_cannot_be_reached_is_a_clear_error(spark, database):
    missing = {"url": "jdbc:derby:memory:{db}", "password": "Sesame-42"}
    with pytest.raises(RuntimeError) as failure:
        read(spark, missing, database)
    text = str(failure.value)
    assert text.startswith('Cannot read the table "training" at jdbc:derby:memory:' + database)
    assert "not found" in text and "Sesame-42" not in text


def test_data_table_picks_the_table_of_its_type():
    tables = [
        {
            "type": "training",
            "database": "loans",
            "schema": "public",
            "table": "training",
            "partition_column": "id",
            "num_partitions": 4,
            "lower_bound": 0,
            "upper_bound": 9,
        },
        {"type": "explain", "database": "loans", "table": "explanations"},
    ]
    training = DataTable(tables=tables, table_type="training")
    assert (
        training.db,
        training.schema,
        training.table,
        training.partition_column,
        training.num_partitions,
        training.lower_bound,
        training.upper_bound,
    ) == ("loans", "public", "training", "id", 4, 0, 9)
    explain = DataTable(tables=tables, table_type="explain")
    assert (explain.db, explain.table, explain.schema) == ("loans", "explanations", None)
    for absent in (DataTable(tables=tables, table_type="other"), DataTable(tables=None)):
        assert absent.db is None and absent.table is None
    for bad in ({"type": "training"}, ["training"]):
        with pytest.raises(ValueError, match="tables"):
            DataTable(tables=bad, table_type="training")


def test_data_source_prefers_the_jobs_connection(derby):
    storage = {"type": "jdbc", "connection": {"url": "jdbc:derby:memory:x", "user": "u"}}
    assert DataSource(data_source=storage, jdbc_conn_props=None).connection["user"] == "u"
    assert DataSource(data_source=storage, jdbc_conn_props=derby).connection == derby
    assert DataSource().connection["url"].startswith("jdbc:derby:")
    with pytest.raises(ValueError, match="storage.type"):
        DataSource(data_source={"type": "s3"})


def test_param_lookup():
    assert get({"a": 1}, "a") == 1
    assert get({"a": 1}, "b") is None
    assert get({"a": 1}, "b", 2) == 2
    assert get(None, "b", 3) == 3


class Job(KespBaseJob):
    def run_job(self):
        self.logger.info("connecting with " + self.jdbc_connection_properties["password"])


def test_job_base_records_statuses_and_hides_the_password(spark, tmp_path, caplog):
    secret = "Open-Sesame-7"
    arguments = {
        "output_file_path": str(tmp_path / "out"),
        "storage": {
            "type": "jdbc",
            "connection": {"url": "jdbc:derby:memory:x", "user": "u", "password": secret},
        },
    }
    job = Job(arguments, spark=spark)
    assert job.spark is spark and job.sc is spark.sparkContext
    assert job.location_type == "jdbc" and job.jdbc_connection_properties["user"] == "u"
    caplog.set_level("INFO")
    job.run_job()
    assert "connecting with ***" in caplog.text and secret not in caplog.text

    status_file = tmp_path / "out" / "status.json"
    for status in ("STARTED", "FAILED"):
        job.save_status(status)
    job.save_exception_trace(f"login with {secret} refused")
    job.save_status("FINISHED")
    report = json.loads(status_file.read_text())
    assert report == {
        "status": "FAILED",
        "history": ["STARTED", "FAILED", "FINISHED"],
        "exception": "login with *** refused",
    }
    assert [path.name for path in status_file.parent.iterdir()] == ["status.json"]


def test_job_base_defaults_to_the_embedded_database(spark, tmp_path):
    job = Job({}, spark=spark)
    assert job.location_type == "jdbc"
    assert job.jdbc_connection_properties["url"].startswith("jdbc:derby:")
    job.save_status("STARTED")  # no output path: nothing to write, and no failure
    cut = Job({"output_file_path": str(tmp_path / "out\0side")}, spark=spark)
    with pytest.raises(ValueError, match="NUL"):
        cut.save_status("STARTED")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="arguments"):
        Job("not a mapping", spark=spark)
    with pytest.raises(TypeError):
        KespBaseJob({}, spark=spark)


def explanation_rows(spark, explanations, record_ids=None, hour=12):
    schema = Gravick.get_explanations_schema(include_record_id=record_ids is not None)
    now = datetime.datetime(2025, 3, 1, hour, 0, 0)
    rows = []
    for i, explanation in enumerate(explanations):
        encoded = bytearray(base64.b64encode(json.dumps(explanation).encode("utf-8")))
        row = [now + datetime.timedelta(seconds=i), encoded, "shap"]
        if record_ids is not None:
            row.append(record_ids[i])
        rows.append(tuple(row))
    return spark.createDataFrame(rows, schema)


def test_store_appends_once_and_answers_the_newest(spark, derby, database):
    source = DataSource(data_source={"type": "jdbc", "connection": derby})
    table = DataTable(
        tables=[{"type": "explain", "database": database, "table": "explanations"}],
        table_type="explain",
    )
    store = Gravick(spark=spark, data_source=source, data_table=table)
    computed = spark.sparkContext.accumulator(0)

    def counted(rows):
        for row in rows:
            computed.add(1)
            yield row

    first = explanation_rows(
        spark, [{"a": i, "text": "é"} for i in range(3)], ["9007199254740993", None, "x"]
    )
    first = spark.createDataFrame(first.rdd.mapPartitions(counted), first.schema)
    store.store_explanations(first)
    assert computed.value == 3
    store.store_explanations(
        explanation_rows(spark, [{"a": 10 + i} for i in range(3)], ["1", "2", "3"], hour=13)
    )

    newest = store.get_explanations(count=2)
    assert [row["explanation"] for row in newest] == [{"a": 12}, {"a": 11}]
    assert newest[0]["created_at"] == "2025-03-01T13:00:02"
    assert list(newest[0]) == ["created_at", "explanation", "explanation_type", "record_id"]
    everything = store.get_explanations(count=1000)
    assert len(everything) == 6
    # Beyond Spark's 32-bit limit, as beyond the table's rows, every row is read.
    for beyond in (2**31, np.int64(2**40), 2**63, 10**30):
        assert store.get_explanations(count=beyond) == everything
    ids = {json.dumps(row["explanation"]): row["record_id"] for row in everything}
    assert ids[json.dumps({"a": 0, "text": "é"})] == "9007199254740993"
    assert json.loads(json.dumps(everything))  # plain values only
    with pytest.raises(ValueError, match="count"):
        store.get_explanations(count=-1)
