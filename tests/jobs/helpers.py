"""Writing and reading test tables directly through Spark's JDBC source."""

import uuid

# Spark's embedded Derby, in memory: each database name that fills "{db}" is a new database.
DERBY = {
    "url": "jdbc:derby:memory:{db};create=true",
    "driver": "org.apache.derby.iapi.jdbc.AutoloadedDriver",
}


def fresh_database():
    """A database name that no other test uses, so that tests share no tables."""
    return "db" + uuid.uuid4().hex[:12]


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def url(connection, database):
    return connection["url"].replace("{db}", database)


def properties(connection):
    return {key: str(value) for key, value in connection.items() if key != "url"}


def write_table(spark, connection, database, table, rows, schema):
    frame = spark.createDataFrame(rows, schema)
    frame.write.jdbc(
        url(connection, database),
        quoted(table),
        mode="overwrite",
        properties=properties(connection),
    )


def read_table(spark, connection, database, table):
    return spark.read.jdbc(
        url(connection, database), quoted(table), properties=properties(connection)
    )
