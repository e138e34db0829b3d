"""Runs a test in a forked child, so that a crash of native code fails that test alone, and the
property that such tests check of a call: it answers or raises an ordinary Python error.

A child that dies of a signal, or that exits without reporting (a sanitizer's abort), is a failure
named by its exit status; an exception in the child comes back as its formatted traceback.
"""

import contextlib
import faulthandler
import functools
import multiprocessing
import os
import signal
import tempfile
import traceback

import pytest

_PASSED = "passed"


def _run(report_path, test, args, kwargs):
    # The parent names the signal; the inherited dump of every thread's stack is only noise.
    faulthandler.disable()
    try:
        test(*args, **kwargs)
        text = _PASSED
    except BaseException:  # the parent reports whatever the child met
        text = traceback.format_exc()
    with open(report_path, "w", encoding="utf-8", errors="backslashreplace") as report:
        report.write(text)
    os._exit(0)


def _death(exit_code):
    if exit_code < 0:
        return f"the child process died of {signal.Signals(-exit_code).name}"
    return f"the child process exited with status {exit_code} without a report"


def in_child(test):
    """Decorates a test (hypothesis's included) to run in a forked process."""

    @functools.wraps(test)
    def isolated(*args, **kwargs):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "report")
            child = multiprocessing.get_context("fork").Process(
                target=_run, args=(path, test, args, kwargs)
            )
            child.start()
            child.join()
            if not os.path.exists(path):
                pytest.fail(_death(child.exitcode), pytrace=False)
            with open(path, encoding="utf-8") as report:
                text = report.read()
        if text != _PASSED:
            pytest.fail(text, pytrace=False)

    return isolated


def survives(call, *args, **kwargs):
    """The call answers or raises an ordinary Python error; anything else fails the property."""
    with contextlib.suppress(Exception):
        call(*args, **kwargs)
