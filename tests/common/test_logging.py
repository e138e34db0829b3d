import json
import logging
import re

import pytest

from corvane.common.utils.scrivlet import MetricLogger

ASCTIME = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}$")


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def lines(self):
        return [record.getMessage() for record in self.records]


@pytest.fixture
def captured():
    handler = Lines()
    logger = logging.getLogger("tests.logging")
    logger.addHandler(handler)
    yield MetricLogger("tests.logging"), handler
    logger.removeHandler(handler)


def test_a_record_is_one_json_line_with_keys_in_order(captured):
    logger, handler = captured
    logger.log_debug("There is no valid configuration found")
    (line,) = handler.lines
    assert line.startswith('{"appname": "corvane", "loglevel": "DEBUG", "timestamp": "')
    record = json.loads(line)
    assert list(record) == ["appname", "loglevel", "timestamp", "message_details"]
    assert ASCTIME.match(record["timestamp"])
    assert record["message_details"] == "There is no valid configuration found"
    assert handler.records[0].levelno == logging.DEBUG


@pytest.mark.parametrize(
    "attributes, keys, values",
    [
        (None, ["appname", "loglevel", "timestamp", "message_details"], {}),
        ({}, ["appname", "loglevel", "timestamp", "message_details"], {}),
        (
            {"appname": "other"},
            ["appname", "loglevel", "timestamp", "message_details"],
            {"appname": "other"},
        ),
        (
            {"message_details": 1, "run": 7},
            ["appname", "loglevel", "timestamp", "message_details", "run"],
            {"message_details": "hi", "run": 7},
        ),
    ],
)
def test_attributes_keep_the_place_of_a_key_they_reuse(captured, attributes, keys, values):
    logger, handler = captured
    logger.log_info("hi", attributes)
    record = json.loads(handler.lines[0])
    assert list(record) == keys
    assert {key: record[key] for key in values} == values


def test_the_line_is_ascii_and_keeps_numbers_as_numbers(captured):
    logger, handler = captured
    logger.log_warning("café 🎉")
    logger.log_critical(5, {"ratio": float("nan")})
    assert "caf\\u00e9 \\ud83c\\udf89" in handler.lines[0]
    assert handler.lines[1].endswith('"ratio": NaN, "message_details": 5}')
    assert [r.levelno for r in handler.records] == [logging.WARNING, logging.CRITICAL]


def test_log_error_records_the_failure_being_handled(captured):
    logger, handler = captured
    try:
        raise ValueError("boom")
    except ValueError:
        logger.log_error("it failed")
    record = json.loads(handler.lines[0])
    assert list(record)[-1] == "exception"
    assert record["exception"].endswith("ValueError: boom\n")
    assert "Traceback" in record["exception"]


def test_verbose_records_follow_the_environment(captured, monkeypatch):
    logger, handler = captured
    monkeypatch.delenv("VERBOSE_LOGGING", raising=False)
    logger.log_verbose("quiet")
    monkeypatch.setenv("VERBOSE_LOGGING", "")
    logger.log_verbose("quiet")
    monkeypatch.setenv("VERBOSE_LOGGING", "no")
    logger.log_verbose("loud")
    assert [json.loads(line)["loglevel"] for line in handler.lines] == ["VERBOSE"]
    assert handler.records[0].levelno == logging.INFO


def test_an_unserialisable_message_fails_and_writes_nothing(captured):
    logger, handler = captured
    with pytest.raises(TypeError):
        logger.log_info({1, 2})
    assert handler.lines == []


def test_loggers_are_shared_by_name_and_reset_to_debug():
    first = MetricLogger("tests.shared")
    first.logger.setLevel(logging.ERROR)
    second = MetricLogger("tests.shared")
    assert first.logger is second.logger
    assert second.logger.level == logging.DEBUG
    assert MetricLogger(None).logger.name == "__corvane__"
