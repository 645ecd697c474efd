"""Packs libcorvane.so next to the generated bindings when one is built, so an
installed package works without the library on the system's library path.
The library is taken from $CORVANE_LIBRARY, else build/release, else build."""
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def built_library():
    candidates = [os.environ.get("CORVANE_LIBRARY", "")]
    candidates += [os.path.join(HERE, d, "src", "bindings", "libcorvane.so") for d in ("build/release", "build")]
    return next((c for c in candidates if c and os.path.isfile(c)), None)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        library = built_library()
        if library:
            shutil.copy2(library, os.path.join(self.build_lib, "corvane", "libcorvane.so"))


setup(cmdclass={"build_py": BuildWithLibrary})
