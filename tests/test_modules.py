"""Every compiled module imports on its own, in a fresh process."""

import importlib.util
import subprocess
import sys
from pathlib import Path

PACKAGES = ["corvane", "vantor", "servicelocator", "haldrex"]


def compiled_modules():
    for package in PACKAGES:
        spec = importlib.util.find_spec(package)
        if spec is None:
            continue
        for root in spec.submodule_search_locations:
            base = Path(root).parent
            for path in sorted(Path(root).rglob("*.so")):
                parts = path.relative_to(base).with_suffix("").with_suffix("").parts
                yield ".".join(parts)


def test_each_module_imports_alone():
    modules = sorted(set(compiled_modules()))
    assert "corvane.core.stavrock" in modules
    running = {
        name: subprocess.Popen(
            [sys.executable, "-c", f"import {name}"], stderr=subprocess.PIPE, text=True
        )
        for name in modules
    }
    failures = {}
    for name, process in running.items():
        _, errors = process.communicate(timeout=300)
        if process.returncode != 0:
            failures[name] = errors.strip().splitlines()[-1:]
    assert failures == {}
