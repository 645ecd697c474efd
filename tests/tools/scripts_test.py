"""The project's install script, against stand-ins for dpkg and apt-get: what
it decides to install for a given state of the package database."""
import os
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
INSTALL_DEPS = os.path.join(ROOT, "scripts", "install-deps.sh")


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


class InstallDepsTest(unittest.TestCase):
    def run_with_database(self, database):
        """Runs install-deps.sh on an amd64 machine whose dpkg knows the
        (package, architecture) pairs in `database` as installed; returns the
        packages it asked apt-get to install."""
        with tempfile.TemporaryDirectory() as tmp:
            lines = "\n".join(f"{p} {a}" for p, a in database)
            with open(os.path.join(tmp, "db"), "w") as f:
                f.write(lines + "\n")
            write_tool(tmp, "dpkg", 'echo amd64\n')
            # dpkg-query -W -f=FORMAT NAME: one line per installed architecture of NAME.
            write_tool(tmp, "dpkg-query",
                       f'name="$3"; grep "^$name " "{tmp}/db" | while read p a; do '
                       'echo "$a install ok installed"; done; '
                       f'grep -q "^$name " "{tmp}/db"\n')
            write_tool(tmp, "apt-get", f'echo "$@" >> "{tmp}/apt"\n')
            write_tool(tmp, "id", 'echo 0\n')
            env = dict(os.environ, PATH=f"{tmp}:{os.environ['PATH']}")
            result = subprocess.run(["bash", INSTALL_DEPS], capture_output=True, text=True, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            if not os.path.exists(os.path.join(tmp, "apt")):
                return set()
            with open(os.path.join(tmp, "apt")) as f:
                calls = [line.split() for line in f]
            install = next(c for c in calls if "install" in c)
            return {w for w in install if not w.startswith("-") and w != "install"}

    def listed_packages(self):
        folder = os.path.join(ROOT, "scripts", "packages.d")
        names = set()
        for entry in os.listdir(folder):
            with open(os.path.join(folder, entry)) as f:
                for line in f:
                    names.update(line.split("#")[0].split())
        return names

    def test_installs_only_what_the_native_architecture_lacks(self):
        listed = self.listed_packages()
        self.assertIn("libfftw3-dev", listed)
        everything = [(p, "amd64") for p in listed]
        cases = [
            ("all installed natively", everything, set()),
            ("arch-independent counts", [(p, "all") for p in listed], set()),
            # The cross build's twin of a development package is not the native one.
            ("only the arm64 twin", [(p, "amd64") for p in listed if p != "libfftw3-dev"]
             + [("libfftw3-dev", "arm64")], {"libfftw3-dev"}),
            ("both twins", everything + [("libfftw3-dev", "arm64")], set()),
            ("one missing", [(p, "amd64") for p in listed if p != "cmake"], {"cmake"}),
        ]
        for name, database, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_with_database(database), expected)


if __name__ == "__main__":
    unittest.main()
