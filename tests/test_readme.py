"""README's Python blocks, run one after another as a reader would, each answer against the
comment that shows it."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]

# Runs in a process of its own, with its own Spark session, as README says a reader does. An
# expression followed by a comment must answer what the comment shows, white space aside.
READER = r"""
import ast, re, sys
text = open("README.md", encoding="utf-8").read()
scope = {}
for found in re.finditer(r"```python\n(.*?)```", text, re.S):
    block = found.group(1)
    lines = block.splitlines()
    for statement in ast.parse(block).body:
        shown = []
        for line in lines[statement.end_lineno :]:
            if not line.startswith("#"):
                break
            shown.append(line[1:])
        # Line numbers of the README itself, for the traceback of a block that fails.
        ast.increment_lineno(statement, text.count("\n", 0, found.start(1)))
        if not (isinstance(statement, ast.Expr) and shown):
            exec(compile(ast.Module([statement], []), "README.md", "exec"), scope)
            continue
        value = statement.value
        if isinstance(value, ast.Call) and getattr(value.func, "id", None) == "print":
            value = value.args[0]
        answer = eval(compile(ast.Expression(value), "README.md", "eval"), scope)
        if " ".join(repr(answer).split()) != " ".join(" ".join(shown).split()):
            sys.exit(f"README.md line {statement.lineno}: {answer!r} where it shows {shown}")
"""


@pytest.mark.jvm
def test_the_blocks_run_in_turn_and_answer_as_shown():
    environment = dict(os.environ, PYTHONPATH=str(ROOT / "examples"))
    done = subprocess.run(
        [sys.executable, "-c", READER],
        cwd=ROOT,
        env=environment,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
