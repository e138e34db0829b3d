"""Running a block of code under one of Spark's ANSI modes."""

import contextlib


@contextlib.contextmanager
def ansi_mode(spark, enabled):
    """Runs the block with ANSI mode on or off, and restores the session's own setting after it,
    so that a case which needs the other mode for a step keeps its own mode for the rest."""
    kept = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", str(enabled).lower())
    try:
        yield
    finally:
        spark.conf.set("spark.sql.ansi.enabled", kept)
