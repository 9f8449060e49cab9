"""Builds the `quarvel` Python package with CMake: the same target, sources and flags as the C++
build (python/CMakeLists.txt). Offline, with Debian's packages:

    python3 -m venv --system-site-packages env
    env/bin/pip install --no-build-isolation .
"""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
VERSION = re.search(r"project\(QuarvelAHRS VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """Configures the checkout with this interpreter and builds only the module target."""

    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        package = build / "package"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DQUARVEL_BUILD_PYTHON=ON",
            f"-DQUARVEL_PYTHON_PACKAGE_DIR={package}",
            # the tools' targets are defined (process_files runs quarvel-replay's code), not built
            "-DQUARVEL_BUILD_TESTS=OFF", "-DQUARVEL_BUILD_TOOLS=ON",
            "-DQUARVEL_BUILD_BENCHMARKS=OFF", "-DQUARVEL_INSTALL=OFF",
        ]
        subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "quarvel_python", "-j", jobs], check=True)
        (built,) = package.glob("_core*")
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(
    name="quarvel",
    version=VERSION,
    description="Quaternion orientation filter (AHRS) with NumPy batch processing, bit for bit the C++ library",
    long_description=(ROOT / "docs" / "python.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    python_requires=">=3.8",
    install_requires=["numpy"],
    # process_files(client=...) on a cluster; Debian: python3-dask python3-distributed
    extras_require={"dask": ["dask", "distributed"]},
    packages=["quarvel"],
    package_dir={"": "python"},
    package_data={"quarvel": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("quarvel._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
