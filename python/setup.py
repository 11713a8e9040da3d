"""Builds the vorn package with pip, against a libvorn that is already built
or installed:

    python3 -m pip install --no-build-isolation ./python

libvorn is found, in this order, through VORN_BUILD (a CMake build tree of
this project: its libvorn.so, the header of the tree's source), VORN_PREFIX
(an install prefix: PREFIX/include and PREFIX/lib or PREFIX/lib/<multiarch>;
both absolute or relative to the current directory or the project's root)
or pkg-config (vorn.pc; PKG_CONFIG_PATH for a prefix of one's own). The
extension remembers the library's directory (its run path), so it loads
without LD_LIBRARY_PATH.
"""

import glob
import os
import re
import shlex
import subprocess
import sys

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def _fail(message):
    sys.exit(f"vorn: {message}")


def _has_library(folder):
    return bool(glob.glob(os.path.join(folder, "libvorn.so*")))


def _absolute(path):
    # pip runs this file in its own directory: a relative path is taken from
    # where the command was given (the shell's PWD), else the project's root.
    if os.path.isabs(path):
        return path
    for base in (os.environ.get("PWD"), os.path.join(HERE, os.pardir)):
        if base and os.path.exists(os.path.join(base, path)):
            return os.path.normpath(os.path.join(base, path))
    return os.path.abspath(path)


def _from_build(tree):
    tree = _absolute(tree)
    if not _has_library(tree):
        _fail(f"VORN_BUILD={tree} holds no libvorn.so (build the project there first)")
    source = os.path.join(HERE, os.pardir)
    cache = os.path.join(tree, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            found = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", f.read(), re.M)
        if found:
            source = found.group(1)
    return [os.path.join(source, "include")], [tree]


def _from_prefix(prefix):
    prefix = _absolute(prefix)
    for lib in [os.path.join(prefix, "lib"), *sorted(glob.glob(os.path.join(prefix, "lib", "*-linux-gnu")))]:
        if _has_library(lib):
            return [os.path.join(prefix, "include")], [lib]
    _fail(f"VORN_PREFIX={prefix} holds no lib/libvorn.so (install the project there first)")


def _from_pkg_config():
    try:
        cflags = subprocess.run(["pkg-config", "--cflags-only-I", "vorn"], check=True, capture_output=True,
                                text=True).stdout
        libs = subprocess.run(["pkg-config", "--libs-only-L", "vorn"], check=True, capture_output=True,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        _fail("libvorn not found: set VORN_BUILD to a build tree (e.g. VORN_BUILD=build), VORN_PREFIX to an "
              "install prefix, or install the project where pkg-config finds vorn.pc")
    includes = [flag[2:] for flag in shlex.split(cflags) if flag.startswith("-I")]
    libdirs = [flag[2:] for flag in shlex.split(libs) if flag.startswith("-L")]
    return includes, libdirs


def _locate():
    if os.environ.get("VORN_BUILD"):
        return _from_build(os.environ["VORN_BUILD"])
    if os.environ.get("VORN_PREFIX"):
        return _from_prefix(os.environ["VORN_PREFIX"])
    return _from_pkg_config()


class _BuildExt(build_ext):
    # pip builds in this directory: an object left by a build against another
    # libvorn (another tree or prefix, another run path) must not be reused.
    def finalize_options(self):
        super().finalize_options()
        self.force = True


def _version():
    with open(os.path.join(HERE, os.pardir, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(vorn VERSION ([0-9.]+)", f.read())
    return found.group(1) if found else "0"


includes, libdirs = _locate()
extension = Pybind11Extension(
    "vorn._vorn",
    sorted(os.path.relpath(p, HERE) for p in glob.glob(os.path.join(HERE, "src", "*.cpp"))),
    # The tool's report page and the hosts' pieces it uses are compiled in.
    include_dirs=[*includes, os.path.join(HERE, os.pardir, "hosts")],
    library_dirs=libdirs,
    runtime_library_dirs=libdirs,
    libraries=["vorn"],
    cxx_std=20,
)

setup(
    version=_version(),
    ext_modules=[extension],
    cmdclass={"build_ext": _BuildExt},
    packages=["vorn"],
    package_data={"vorn": ["py.typed", "*.pyi"]},
    zip_safe=False,
)
