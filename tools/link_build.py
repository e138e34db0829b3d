"""Makes the running interpreter import the modules of a build folder, from any directory."""

import sys
import sysconfig
from pathlib import Path

# Spark starts its workers with whichever `python3` is on the PATH unless it is told otherwise.
WORKERS = "import os, sys; os.environ.setdefault('PYSPARK_PYTHON', sys.executable)"

link = Path(sysconfig.get_path("purelib"), "corvane-build.pth")
link.write_text(f"{Path(sys.argv[1]).resolve()}\n{WORKERS}\n")
