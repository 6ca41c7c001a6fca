"""Build step of the Python module: besides the package, it writes
ndx/_location.py naming the folder of an installed engine library, when the
environment variable NDX_PREFIX names the prefix it was installed into or
pkg-config finds ndx.pc (PKG_CONFIG_PATH). Without either the module finds
the library at run time by NDX_LIBRARY, beside itself or by the system's
search."""
import os
import shutil
import subprocess

from setuptools import setup
from setuptools.command.build_py import build_py

LIBRARY = "libndx.so.1"


def installed_library_dir():
    prefix = os.environ.get("NDX_PREFIX")
    candidates = []
    if prefix:
        candidates += [os.path.join(prefix, d) for d in ("lib", "lib64")]
    elif shutil.which("pkg-config"):
        try:
            out = subprocess.run(["pkg-config", "--variable=libdir", "ndx"], check=True,
                                 capture_output=True, text=True).stdout.strip()
            if out:
                candidates.append(out)
        except (OSError, subprocess.CalledProcessError):
            pass
    for d in candidates:
        if os.path.exists(os.path.join(d, LIBRARY)):
            return os.path.realpath(d)
    return None


class BuildWithLocation(build_py):
    def run(self):
        super().run()
        libdir = installed_library_dir()
        location = os.path.join(self.build_lib, "ndx", "_location.py")
        if os.path.exists(location):  # an earlier build's
            os.remove(location)
        if libdir:
            with open(location, "w") as out:
                out.write("# Written by the build: the folder of the installed engine library.\n"
                          f"LIBRARY_DIR = {libdir!r}\nLIBRARY_NAME = {LIBRARY!r}\n")


setup(cmdclass={"build_py": BuildWithLocation})
