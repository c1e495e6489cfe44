"""Finds the module under test: the build's python/ directory named by
KORVEL_PYTHON_PATH (ctest sets it), else the release build's."""

import os
import pathlib
import sys

SOURCE = pathlib.Path(os.environ.get("KORVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
MODULE_PATH = pathlib.Path(os.environ.get("KORVEL_PYTHON_PATH", SOURCE / "build" / "release" / "python"))
if not (MODULE_PATH / "korvel").is_dir():
    raise RuntimeError(f"no korvel module in {MODULE_PATH}: build it with -DKORVEL_PYTHON=ON "
                       "or point KORVEL_PYTHON_PATH at the build's python/ directory")
sys.path.insert(0, str(MODULE_PATH))
