"""Packs libcorvane.so next to the generated bindings when one is built, so an
installed package (or a wheel) works without the library on the system's
library path. The library is taken from $CORVANE_LIBRARY, else build/release,
else build. The lockstep library that corvane-batch's workers run several
files through at once (libcorvane_lockstep.so) goes beside it: taken from
$CORVANE_LOCKSTEP_LIBRARY, else from the folder the library came from.

The bindings load the library through ctypes, so a wheel that carries it
depends on the platform but on no Python version or ABI: it is tagged
py3-none-<platform>."""
import os
import shutil
import sys

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))


def built_library():
    candidates = [os.environ.get("CORVANE_LIBRARY", "")]
    candidates += [os.path.join(HERE, d, "src", "bindings", "libcorvane.so") for d in ("build/release", "build")]
    return next((c for c in candidates if c and os.path.isfile(c)), None)


def built_lockstep_library(library):
    candidates = [os.environ.get("CORVANE_LOCKSTEP_LIBRARY", ""),
                  os.path.join(os.path.dirname(library), "libcorvane_lockstep.so")]
    return next((c for c in candidates if c and os.path.isfile(c)), None)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        library = built_library()
        if library:
            shutil.copy2(library, os.path.join(self.build_lib, "corvane", "libcorvane.so"))
            lockstep = built_lockstep_library(library)
            if lockstep:
                shutil.copy2(lockstep, os.path.join(self.build_lib, "corvane", "libcorvane_lockstep.so"))
            else:
                # Not fatal: batch's lockstep module then falls back to one stream per file.
                print(f"setup.py: no libcorvane_lockstep.so beside {library}; corvane-batch from this "
                      f"package will enhance one stream per file", file=sys.stderr)


class LibraryDistribution(Distribution):
    """With the library packed, the package is no longer pure Python: it
    installs into the platform's library folder and its wheel is tagged so."""

    def has_ext_modules(self):
        return built_library() is not None


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        python, abi, platform = super().get_tag()
        return (python, abi, platform) if self.root_is_pure else ("py3", "none", platform)


setup(distclass=LibraryDistribution, cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel})
