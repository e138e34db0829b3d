"""CHAR columns read from a database meet configured categories as Spark compares them, padded."""

import pytest
from drift.test_data_drift import PLAN_CATEGORIES, PLAN_CELLS, drift_violations, spark_violations

from jobs.helpers import properties, quoted, read_table, url


def derby_char_table(spark, connection, database):
    # Spark's writer gives Derby a CLOB, which no CHAR column takes, so the table is made by SQL.
    link = spark._jvm.java.sql.DriverManager.getConnection(url(connection, database))
    try:
        statement = link.createStatement()
        statement.execute(f"create table {quoted('plans')} (id int, {quoted('plan')} char(6))")
        for position, cell in enumerate(PLAN_CELLS * 3):
            text = "null" if cell is None else "'" + cell.replace("'", "''") + "'"
            statement.execute(f"insert into {quoted('plans')} values ({position}, {text})")
    finally:
        link.close()


def written_char_table(spark, connection, database):
    rows = [(position, cell) for position, cell in enumerate(PLAN_CELLS * 3)]
    # The server lives as long as the test process, so the table of an earlier case is replaced.
    spark.createDataFrame(rows, "id int, plan string").write.mode("overwrite").option(
        "createTableColumnTypes", "plan CHAR(6)"
    ).jdbc(url(connection, database), quoted("plans"), properties=properties(connection))


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "no-ansi"], indirect=True)
@pytest.mark.parametrize("source", ["derby", "postgresql"])
def test_a_char_column_from_a_database_meets_its_categories_padded(
    spark, ansi, source, database, request
):
    if source == "derby":
        connection = request.getfixturevalue("derby")
        derby_char_table(spark, connection, database)
    else:
        connection = request.getfixturevalue("postgresql")
        request.getfixturevalue("pg_spark")
        database = "loans"
        written_char_table(spark, connection, database)
    frame = read_table(spark, connection, database, "plans")
    assert frame.schema["plan"].metadata.get("__CHAR_VARCHAR_TYPE_STRING") == "char(6)"
    found = [drift_violations(spark, frame, "plan", values) for values in PLAN_CATEGORIES]
    assert found == [spark_violations(frame, "plan", values) for values in PLAN_CATEGORIES]
    # "gold", "gold  " and " gold" are allowed; "basic ", "goldxy" and "x" are not, three times.
    assert found[0] == 9
