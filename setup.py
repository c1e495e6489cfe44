"""Builds korvel's Python module, korvel._korvel, with the project's CMake:
only the library and the module, in Release, then installs the package
python/korvel with it.

KORVEL_BUILD_DIR names a build tree of korvel already configured with
-DKORVEL_PYTHON=ON to build the module in instead of a new tree (a tree that
has built it already then costs nothing). CMAKE_BUILD_PARALLEL_LEVEL sets the
jobs (default: every CPU)."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent


def version():
    """The project's version, from its CMakeLists.txt."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(korvel VERSION ([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        given = os.environ.get("KORVEL_BUILD_DIR")
        tree = pathlib.Path(given) if given else pathlib.Path(self.build_temp).resolve() / "cmake"
        if not given:
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(tree), *generator,
                            "-DCMAKE_BUILD_TYPE=Release", "-DKORVEL_PYTHON=ON", "-DKORVEL_BUILD_TESTS=OFF",
                            "-DKORVEL_BUILD_APPS=OFF", "-DKORVEL_INSTALL=OFF",
                            f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(tree), "--target", "korvel_python", "-j", jobs], check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(tree / "python" / "korvel" / target.name, target)


setup(version=version(), ext_modules=[CMakeExtension("korvel._korvel")], cmdclass={"build_ext": CMakeBuild})
