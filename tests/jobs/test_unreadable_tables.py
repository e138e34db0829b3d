"""A training table that the database cannot give whole fails the job's run before a metric or a
fit reads it, whichever column holds the row and however lazily Spark reads it; a table that can
be read keeps the metrics' own answers, their NaN among them."""

import json

import pandas as pd
import pytest

from corvane.core.brakkel import Brakkel
from corvane.core.trevask import Trevask
from jobs.helpers import execute, fresh_database

ROWS = 12
BAD_ROW = 7


def rows():
    """The loans, with a text group, a whole-number outcome and a score."""
    return pd.DataFrame(
        {
            "loan_id": range(ROWS),
            "region": ["north", "south"] * (ROWS // 2),
            "approved": [1 if i % 3 else 0 for i in range(ROWS)],
            "score": [round(0.1 + i / 20, 2) for i in range(ROWS)],
        }
    )


def inserts(table, frame, cell, bad=None, column=None):
    """One INSERT a row, each cell written by `cell`; the row BAD_ROW holds `bad` in `column`."""
    statements = []
    for position, row in frame.iterrows():
        values = [
            bad if (name == column and position == BAD_ROW) else cell(name, value)
            for name, value in row.items()
        ]
        statements.append(f"INSERT INTO {table} VALUES ({', '.join(values)})")
    return statements


def derby_cell(name, value):
    return str(value) if name == "loan_id" else f"'{value}'"


def postgresql_cell(name, value):
    return f"'{value}'" if name == "region" else str(value)


def derby_failing_cast(spark, connection, database, table, column):
    """A view that casts the texts of a table, and "x" is no number."""
    raw = f'"{table}_texts"'
    execute(
        spark,
        connection,
        database,
        f'CREATE TABLE {raw} ("loan_id" BIGINT, "region" VARCHAR(8), "approved" VARCHAR(8), '
        '"score" VARCHAR(8))',
        *inserts(raw, rows(), derby_cell, "'x'", column),
        f'CREATE VIEW "{table}" AS SELECT "loan_id", "region", '
        'CAST("approved" AS INTEGER) AS "approved", CAST("score" AS DECIMAL(4, 2)) AS "score" '
        f"FROM {raw}",
    )


POSTGRESQL_TABLE = "(loan_id bigint, region text, approved numeric, score numeric)"


def postgresql_numeric(value):
    """A NUMERIC column that holds `value`, which no Java decimal holds."""

    def make(spark, connection, database, table, column):
        execute(
            spark,
            connection,
            database,
            f'CREATE TABLE "{table}" {POSTGRESQL_TABLE}',
            *inserts(f'"{table}"', rows(), postgresql_cell, f"'{value}'", column),
        )

    return make


def postgresql_lost_connection(spark, connection, database, table, column):
    """A view whose row BAD_ROW ends the connection that reads it, half-way through the rows."""
    raw = f'"{table}_rows"'
    cells = {name: name for name in rows().columns}
    cells[column] = (
        f"CASE WHEN loan_id <> {BAD_ROW} THEN {column} "
        f"WHEN pg_terminate_backend(pg_backend_pid()) THEN NULL ELSE {column} END AS {column}"
    )
    execute(
        spark,
        connection,
        database,
        f"CREATE TABLE {raw} {POSTGRESQL_TABLE}",
        *inserts(raw, rows(), postgresql_cell),
        f'CREATE VIEW "{table}" AS SELECT {", ".join(cells.values())} FROM {raw}',
    )


# Each case: the database, how its table holds a row that cannot be read, and what the database
# says of it.
UNREADABLE = {
    "Derby view whose cast fails": (
        "derby",
        derby_failing_cast,
        "Invalid character string format for type",
    ),
    "PostgreSQL NUMERIC NaN": (
        "postgresql",
        postgresql_numeric("NaN"),
        "Bad value for type BigDecimal",
    ),
    "PostgreSQL NUMERIC Infinity": (
        "postgresql",
        postgresql_numeric("Infinity"),
        "Bad value for type BigDecimal",
    ),
    "PostgreSQL connection lost": (
        "postgresql",
        postgresql_lost_connection,
        "terminating connection",
    ),
}
# Each job, the column that its work reads, and the configuration of that work.
FAIRNESS = {
    "metrics_configuration": {"statistical_parity_difference": {"features": [["region"]]}},
    "favourable_label": [1],
    "protected_attributes": [{"feature": "region", "reference_group": ["north"]}],
}
JOBS = {
    "evaluation": (
        Trevask,
        "approved",
        {"problem_type": "binary", "label_column": "approved", "fairness": FAIRNESS},
    ),
    "fitting": (
        Brakkel,
        "score",
        {
            "transformer": {
                "name": "ZelkSollarin",
                "parameters": {"epsilon": 0.02, "criteria": "MSP"},
                "columns": {"probabilities": "score", "protected": "region"},
            }
        },
    ),
}


@pytest.fixture
def connection_to(request):
    """The session and the connection of a database kind, and a database of the case's own."""

    def connect(kind):
        if kind == "derby":
            return request.getfixturevalue("spark"), request.getfixturevalue("derby"), None
        return request.getfixturevalue("pg_spark"), request.getfixturevalue("postgresql"), "loans"

    return connect


def arguments(connection, database, table, configuration, out):
    return {
        "metric_configuration": configuration,
        # No partition column: the job reads the rows only when they are asked for.
        "tables": [
            {
                "type": "training",
                "database": database,
                "table": table,
                "num_partitions": 2,
            }
        ],
        "storage": {"type": "jdbc", "connection": connection},
        "output_file_path": str(out),
    }


def kept_rdds(spark):
    return spark.sparkContext._jsc.getPersistentRDDs().size()


@pytest.mark.parametrize("job", list(JOBS))
@pytest.mark.parametrize("case", list(UNREADABLE))
def test_a_table_that_cannot_be_read_fails_the_run_before_the_work(
    connection_to, tmp_path, ansi, case, job
):
    kind, make, cause = UNREADABLE[case]
    job_class, column, configuration = JOBS[job]
    spark, connection, database = connection_to(kind)
    database = database or fresh_database()
    table = fresh_database()
    make(spark, connection, database, table, column)
    kept = kept_rdds(spark)
    out = tmp_path / "out"
    with pytest.raises(RuntimeError) as failure:
        job_class(arguments(connection, database, table, configuration, out), spark=spark).run_job()
    text = str(failure.value)
    assert text.startswith(f'Cannot read the table "{table}" at jdbc:{kind}:'), text
    assert cause in text
    assert connection.get("password", "no password") not in text
    # Raised to the platform as a failure of the reading: no result, no fit, no record of one.
    assert not (out / "output.json").exists()
    assert not (out / "transformer.pkl").exists()
    if job_class is Trevask:
        assert json.loads((out / "status.json").read_text())["history"] == ["STARTED"]
    else:
        assert not (out / "status.json").exists()
    # What the job kept of the table for its run is released with the run.
    assert kept_rdds(spark) == kept


def statistical_parity(frame, reference):
    favourable = frame.approved == 1
    privileged = frame.region == reference
    return favourable[~privileged].mean() - favourable[privileged].mean()


# A group that no row holds leaves the difference without a value: the metric's NaN, written as
# null, and the run finishes.
@pytest.mark.parametrize("reference, expected", [("north", "computed"), ("east", None)])
def test_a_readable_table_keeps_the_metrics_answers(
    spark, derby, database, tmp_path, ansi, reference, expected
):
    table = fresh_database()
    derby_failing_cast(spark, derby, database, table, column=None)
    fairness = dict(
        FAIRNESS, protected_attributes=[{"feature": "region", "reference_group": [reference]}]
    )
    configuration = {"problem_type": "binary", "label_column": "approved", "fairness": fairness}
    kept = kept_rdds(spark)
    out = tmp_path / "out"
    Trevask(arguments(derby, database, table, configuration, out), spark=spark).run_job()
    status = json.loads((out / "status.json").read_text())
    assert status["history"] == ["STARTED", "FINISHED"] and status["exception"] is None
    (part,) = (out / "output.json").glob("part-*.json")
    written = json.loads(part.read_text())["metrics_result"]["fairness"]
    (value,) = written["statistical_parity_difference"]
    if expected == "computed":
        assert value == {"region": pytest.approx(statistical_parity(rows(), reference))}
    else:
        assert value == {"region": None}
    assert kept_rdds(spark) == kept


# The kept table is released however the work after the reading ends: a fit that raises, an
# output that cannot be written.
@pytest.mark.parametrize(
    "job, change, error",
    [
        ("fitting", {"name": "Absent"}, NotImplementedError),
        ("evaluation", {"output_file_path": None}, TypeError),
    ],
    ids=["a fit that raises", "no output path"],
)
def test_a_run_that_fails_after_the_reading_releases_the_table(
    spark, derby, database, tmp_path, job, change, error
):
    job_class, _, configuration = JOBS[job]
    table = fresh_database()
    derby_failing_cast(spark, derby, database, table, column=None)
    if "name" in change:
        configuration = {"transformer": dict(configuration["transformer"], **change)}
    job_arguments = arguments(derby, database, table, configuration, tmp_path / "out")
    job_arguments.update({key: value for key, value in change.items() if key != "name"})
    kept = kept_rdds(spark)
    with pytest.raises(error):
        job_class(job_arguments, spark=spark).run_job()
    assert kept_rdds(spark) == kept
