"""`pip install .` offline into a new virtual environment, and the README's
example run from there, away from the source tree, printing what the README
says it prints.

The install builds the module afresh (the library and the module only, in
Release), unless KORVEL_BUILD_DIR names a configured build tree to build it
in, as ctest does to spare the suite a second build of the library."""

import os
import pathlib
import re
import subprocess
import sys
import venv

import pytest

from conftest import SOURCE

EXAMPLE = "python/examples/quickstart.py"


def readme_block(marker):
    """The fenced block that follows `<!-- marker -->` in the README."""
    text = (SOURCE / "README.md").read_text()
    found = re.search(r"<!-- " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)```", text, re.S)
    assert found, f"README.md has no block after <!-- {marker} -->"
    return found.group(1)


def test_the_readme_shows_the_example_as_it_stands():
    assert readme_block(EXAMPLE) == (SOURCE / EXAMPLE).read_text()


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The python of a new environment that sees Debian's packages, with
    korvel installed into it by pip."""
    where = tmp_path_factory.mktemp("venv")
    try:
        venv.create(where, system_site_packages=True, with_pip=True)
    except Exception as e:  # no ensurepip (python3-venv missing) or no room
        pytest.skip(f"no virtual environment could be made ({e}); apt-get install python3-venv")
    python = where / "bin" / "python"
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    env.pop("PYTHONPATH", None)
    pip = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                          str(SOURCE)], cwd=where, env=env, capture_output=True, text=True)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return python, where


def test_pip_installs_a_module_that_runs_the_readme_example(installed):
    python, where = installed
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = subprocess.run([python, SOURCE / EXAMPLE], cwd=where, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == readme_block("output of " + EXAMPLE)
    origin = subprocess.run([python, "-c", "import korvel; print(korvel.__file__)"], cwd=where, env=env,
                            capture_output=True, text=True, check=True).stdout
    assert pathlib.Path(origin.strip()).is_relative_to(where), origin
