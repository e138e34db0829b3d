#!/usr/bin/env bash
# Builds the wheel, installs it into a fresh environment beside the locked packages and runs the
# main example from another directory, so that discovery works from an installed package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/.venv/bin/python" -m pip wheel --quiet --no-deps --no-build-isolation "$root" -w "$work"
"$root/.venv/bin/python" -m venv "$work/env"
site=$("$work/env/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
"$root/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))' >"$site/locked.pth"
"$work/env/bin/python" -m pip install --quiet --no-deps "$work"/corvane-*.whl
cd "$work"
PYSPARK_PYTHON="$work/env/bin/python" "$work/env/bin/python" "$root/examples/monitor_model.py"
