"""Writing and reading test tables directly through Spark's JDBC source."""

import uuid

POSTGRESQL_JAR = "/usr/share/java/postgresql.jar"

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


def execute(spark, connection, database, *statements):
    """Runs SQL statements in the database itself, for what Spark's JDBC writer cannot make (a
    view) or would not write (a value that Spark's reader refuses)."""
    jvm = spark.sparkContext._jvm
    # Registered through Spark, a driver that the session added as a jar is seen by the JVM's
    # driver manager too.
    jvm.org.apache.spark.sql.execution.datasources.jdbc.DriverRegistry.register(
        connection["driver"]
    )
    settings = jvm.java.util.Properties()
    for key, value in properties(connection).items():
        settings.setProperty(key, value)
    link = jvm.java.sql.DriverManager.getConnection(url(connection, database), settings)
    try:
        statement = link.createStatement()
        for text in statements:
            statement.execute(text)
    finally:
        link.close()
