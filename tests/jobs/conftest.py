"""Databases for the job tests: Spark's embedded Derby, and a throw-away PostgreSQL server."""

import glob
import os
import pathlib
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import uuid

import pytest

from jobs.helpers import DERBY, POSTGRESQL_JAR, fresh_database

PASSWORD = "Pw-" + uuid.uuid4().hex


@pytest.fixture
def derby():
    """A connection to a new in-memory Derby database, whose name fills "{db}"."""
    return dict(DERBY)


@pytest.fixture
def database():
    """A fresh database name for each test, so that tests share no tables."""
    return fresh_database()


def _server_programs():
    found = shutil.which("initdb")
    if found:
        return os.path.dirname(os.path.realpath(found))
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(candidates[-1]) if candidates else None


def _missing_postgresql(reason):
    # CI installs the server and the driver: there a missing one is a failure, not a skip.
    if os.environ.get("CORVANE_REQUIRE_POSTGRESQL"):
        pytest.fail(f"PostgreSQL is required here: {reason}")
    pytest.skip(reason)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture(scope="session")
def postgresql():
    """A PostgreSQL server on loopback with a password, started for the run and stopped after it.

    Answers the connection for the user "corvane", with a database "loans" that a case may read
    from but writes nothing into: a case that writes takes `pg_database`.
    """
    programs = _server_programs()
    if programs is None:
        _missing_postgresql("the PostgreSQL server (Debian's postgresql) is not installed")
    if not os.path.exists(POSTGRESQL_JAR):
        _missing_postgresql(
            "the PostgreSQL JDBC driver (Debian's libpostgresql-jdbc-java) is not installed"
        )
    # Not below pytest's own temporary folder, which the server's account cannot enter.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="corvane-postgresql-"))
    data = folder / "data"
    secret = folder / "password"
    secret.write_text(PASSWORD)
    # The server refuses to run as root; the Debian package's own account serves then.
    user = "postgres" if os.geteuid() == 0 else None
    if user:
        account = pwd.getpwnam(user)
        os.chown(folder, account.pw_uid, account.pw_gid)
        os.chown(secret, account.pw_uid, account.pw_gid)

    def run(*command, **options):
        done = subprocess.run(command, capture_output=True, text=True, user=user, **options)
        if done.returncode:
            raise RuntimeError(f"{command[0]} failed: {done.stderr or done.stdout}")

    port = _free_port()
    run(
        f"{programs}/initdb",
        "-D",
        str(data),
        "-U",
        "corvane",
        "-A",
        "scram-sha-256",
        f"--pwfile={secret}",
    )
    run(
        f"{programs}/pg_ctl",
        "-D",
        str(data),
        "-w",
        "-l",
        str(folder / "log"),
        "-o",
        f"-p {port} -k {folder} -c listen_addresses=127.0.0.1",
        "start",
    )
    connection = {
        "url": f"jdbc:postgresql://127.0.0.1:{port}/{{db}}",
        "driver": "org.postgresql.Driver",
        "user": "corvane",
        "password": PASSWORD,
    }
    try:
        _client("createdb", connection, "loans")
        yield connection
    finally:
        run(f"{programs}/pg_ctl", "-D", str(data), "-m", "fast", "-w", "stop")
        shutil.rmtree(folder, ignore_errors=True)


def _client(program, connection, *arguments):
    """Runs one of PostgreSQL's client programs against the server of `connection`."""
    host, port = re.match(r"jdbc:postgresql://([^:/]+):(\d+)/", connection["url"]).groups()
    command = [f"{_server_programs()}/{program}", "-h", host, "-p", port, "-U", connection["user"]]
    done = subprocess.run(
        [*command, *arguments],
        capture_output=True,
        text=True,
        env=dict(os.environ, PGPASSWORD=connection["password"]),
    )
    if done.returncode:
        raise RuntimeError(f"{program} failed: {done.stderr or done.stdout}")


@pytest.fixture
def pg_database(postgresql):
    """A new database on the session's server for one case, dropped after it, so that no case
    meets another's tables, also when one process runs them all."""
    name = fresh_database()
    _client("createdb", postgresql, name)
    yield name
    _client("dropdb", postgresql, "--force", name)


@pytest.fixture
def pg_spark(spark, postgresql):
    """The test session, able to load the PostgreSQL driver."""
    spark.sql(f"ADD JAR {POSTGRESQL_JAR}")
    return spark
