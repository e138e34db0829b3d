import json
import logging
import pickle

import cloudpickle
import pytest

from corvane.common.utils.krellwin import ArgumentsError, AuthorizationError, ClientError


@pytest.fixture
def debug_lines():
    lines = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: lines.append(json.loads(record.getMessage())["message_details"])
    logger = logging.getLogger("corvane.common.utils.krellwin")
    logger.addHandler(handler)
    yield lines
    logger.removeHandler(handler)


def test_text_logging_and_kinds(debug_lines):
    plain = ArgumentsError("There is no valid configuration found")
    with_reason = ArgumentsError("bad", "why")
    try:
        raise KeyError("x")
    except KeyError:
        inside = AuthorizationError(msg="denied")
    assert str(plain) == "There is no valid configuration found"
    assert str(with_reason) == "bad\nReason: why"
    assert str(inside) == "denied"
    assert str(ClientError(error_msg=5, reason="")) == "5\nReason: "
    assert str(ArgumentsError(5)) == "5"
    assert debug_lines == [
        "There is no valid configuration found",
        "bad",
        "denied\nReason: None",
        "5",
        "5",
    ]
    assert isinstance(plain, ValueError) and isinstance(inside, ValueError)
    assert not isinstance(ClientError("x"), ValueError)


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_errors_survive_pickling(dumps):
    for error in (ClientError("a", "b"), ArgumentsError("c"), AuthorizationError("d", "e")):
        copy = pickle.loads(dumps(error))
        assert type(copy) is type(error) and str(copy) == str(error)


class ColumnError(ClientError):
    def __init__(self, column):
        super().__init__(f"column {column} is missing", reason="schema")
        self.column = column


def attributes(error):
    return {name: value for name, value in vars(error).items() if name != "logger"}


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
@pytest.mark.parametrize(
    "make",
    [
        lambda: ColumnError("age"),
        lambda: ClientError(error_msg="a", reason="b"),
        lambda: ArgumentsError(msg="c"),
        lambda: AuthorizationError(msg="d", reason=("e", 1)),
    ],
)
def test_pickling_keeps_the_constructor_s_arguments_and_the_attributes(dumps, make):
    error = make()
    error.status = 404
    copy = pickle.loads(dumps(error))
    assert type(copy) is type(error) and str(copy) == str(error)
    assert attributes(copy) == attributes(error) and copy.status == 404
