"""Text cells and the categories they meet, shared by the drift tests of Spark columns and of
database columns: a CHAR column meets categories padded to its length on both sides, a VARCHAR or
plain text column exactly, as Spark compares them."""

import json

from pyspark.sql import functions as F

from corvane.metrics.drift.impl.pondrel import DataDriftEvaluator

PLAN_CELLS = ["gold", "basic", "gold  ", None, " gold", "goldxy", "x"]
PLAN_CATEGORIES = [
    ["gold", "basic"],
    ["gold  ", "basic "],
    ["gold   ", "x"],
    ["goldxy  "],
    [" gold", "gold\t"],
    [],
]


def spark_violations(frame, name, values):
    """What Spark itself counts: present cells that no category equals."""
    column = F.col(name)
    return frame.filter(column.isNotNull() & ~column.isin(values)).count()


def drift_violations(spark, frame, name, values):
    document = {
        "constraints": [{"id": "p", "kind": "categories", "column": name, "values": values}]
    }
    kept = json.dumps(document)
    result = DataDriftEvaluator().evaluate(spark, {}, frame, data_drift_constraints=document)
    assert json.dumps(document) == kept
    return result["violations"]["p"]
