"""The C example host and the installed library: the example enhances a file
through the exported interface only; an installed tree is usable through
pkg-config and through find_package(corvane).

Environment: CORVANE_EXAMPLE (the built example), CORVANE_LIBRARY (the test
build that embeds pass-through models),
CORVANE_BUILD_DIR (the CMake build tree to install from).
"""
import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import numpy as np
import soundfile as sf

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.environ["CORVANE_EXAMPLE"]
LIBRARY = os.environ["CORVANE_LIBRARY"]
BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR")


def tones(rate, seconds):
    t = np.arange(int(rate * seconds)) / rate
    fade = np.minimum(1.0, t / 0.02) * np.minimum(1.0, (t[-1] - t) / 0.02)
    return (fade * (0.25 * np.sin(2 * np.pi * 180 * t) + 0.15 * np.sin(2 * np.pi * 1250 * t))).astype(np.float32)


class CExampleTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def test_enhances_a_file_through_the_exported_interface(self):
        rate = 48000
        x = tones(rate, 0.5)
        source, target = os.path.join(self.dir, "in.wav"), os.path.join(self.dir, "out.wav")
        sf.write(source, x, rate, subtype="FLOAT")
        result = subprocess.run([EXAMPLE, source, target, LIBRARY], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("50 frames of 480 samples", result.stdout)
        y, _ = sf.read(target, dtype="float32")
        self.assertEqual(y.shape, x.shape)
        delay = 3 * 480  # the placeholder network's latency; the example leaves it in
        np.testing.assert_allclose(y[delay:], x[:-delay], atol=2e-4, rtol=0)

    def test_failures_exit_non_zero_and_leave_no_output(self):
        target = os.path.join(self.dir, "out.wav")
        odd = os.path.join(self.dir, "odd.wav")
        sf.write(odd, tones(4000, 0.1), 4000, subtype="FLOAT")
        for args, message in [([os.path.join(self.dir, "missing.wav"), target, LIBRARY], "cannot read"),
                              ([odd, target, LIBRARY], "creating the enhancer failed: Model error: "),
                              ([odd, target, os.path.join(self.dir, "libnothing.so")], "cannot load")]:
            with self.subTest(message=message):
                result = subprocess.run([EXAMPLE, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(target))


@unittest.skipUnless(BUILD_DIR, "needs CORVANE_BUILD_DIR")
class InstallTest(unittest.TestCase):
    def test_installed_tree_serves_pkg_config_and_cmake_hosts(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True, capture_output=True)
            libdir = os.path.join(prefix, "lib")
            for name in ["lib/libcorvane.so", "include/corvane.h", "lib/pkgconfig/corvane.pc",
                         "lib/cmake/corvane/corvaneConfig.cmake", "bin/corvane-enhance"]:
                self.assertTrue(os.path.exists(os.path.join(prefix, name)), name)

            # pkg-config: the example built against the installed header.
            env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
            flags = subprocess.run(["pkg-config", "--cflags", "corvane", "sndfile"], env=env, check=True,
                                   capture_output=True, text=True).stdout.split()
            libs = subprocess.run(["pkg-config", "--libs", "sndfile"], env=env, check=True,
                                  capture_output=True, text=True).stdout.split()
            self.assertTrue(any(f.startswith("-I") and os.path.samefile(f[2:], os.path.join(prefix, "include")) for f in flags), flags)
            example = os.path.join(tmp, "enhance_file")
            subprocess.run(["cc", os.path.join(ROOT, "examples", "enhance_file.c"), "-o", example, *flags, *libs,
                            "-ldl"], check=True, capture_output=True)
            source, target = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")
            sf.write(source, tones(16000, 0.3), 16000, subtype="FLOAT")
            run_env = dict(os.environ, LD_LIBRARY_PATH=libdir)
            result = subprocess.run([example, source, target], env=run_env, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)

            # find_package(corvane): a C++ host linking corvane::corvane.
            project = os.path.join(tmp, "host")
            os.makedirs(project)
            with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
                f.write(textwrap.dedent("""\
                    cmake_minimum_required(VERSION 3.25)
                    project(host CXX)
                    find_package(corvane 0.1 REQUIRED)
                    add_executable(host host.cpp)
                    target_link_libraries(host PRIVATE corvane::corvane)
                    """))
            with open(os.path.join(project, "host.cpp"), "w") as f:
                f.write('#include <corvane.h>\n#include <cstdio>\n'
                        'int main() { std::printf("%u\\n", ffi_plugins_corvane_bindings_bindings_contract_version()); }\n')
            build = os.path.join(tmp, "host-build")
            subprocess.run(["cmake", "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}"], check=True,
                           capture_output=True)
            subprocess.run(["cmake", "--build", build], check=True, capture_output=True)
            result = subprocess.run([os.path.join(build, "host")], capture_output=True, text=True)
            self.assertEqual(result.stdout.strip(), "30", result.stderr)


if __name__ == "__main__":
    unittest.main()
