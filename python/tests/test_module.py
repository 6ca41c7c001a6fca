"""The module as a package: its version, its face (repr, len, docstrings,
type hints), and installing it with pip without a package index, the library
then found in the documented order."""
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import ndx

PACKAGE_SOURCE = pathlib.Path(__file__).resolve().parents[1]


def test_one_version_for_package_library_and_project():
    pyproject = (PACKAGE_SOURCE / "pyproject.toml").read_text()
    assert re.search(r'^version = "1\.0\.0"$', pyproject, re.M)
    assert ndx.__version__ == "1.0.0" == ndx.library_version


def test_repr_names_file_mode_and_access(path):
    with ndx.create(path) as f:
        assert repr(f) == f"<ndx.File {path!r} open, exclusive, read-write>"
    assert repr(f) == f"<ndx.File {path!r} closed, exclusive, read-write>"
    with ndx.open(path, access="r") as f:
        assert repr(f) == f"<ndx.File {path!r} open, shared, read-only>"
        assert (f.mode, f.access) == ("S", "r")


def test_len_counts_the_records_of_an_index(path):
    with ndx.create(path, indexes={2: ndx.INT32}) as f:
        with f.batch():
            for i in range(700):
                f.add(1, f"k{i:04}", i % 3, b"d" * (i % 600))  # some of several fragments
            f.add(2, 1, 1)
        assert (len(f.index(1)), len(f.index(2)), len(f.index(3))) == (700, 1, 0)
        f.delete(1, "k0000", 0)
        assert len(f.index(1)) == 699


def public_callables():
    for name in ndx.__all__:
        obj = getattr(ndx, name)
        if inspect.isfunction(obj):
            yield name, obj
        elif inspect.isclass(obj) and obj.__module__ == "ndx":
            yield name, obj
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and (inspect.isfunction(member) or isinstance(member, property)):
                    yield f"{name}.{attr}", member


def test_every_public_call_has_a_docstring_and_hints():
    missing = [n for n, obj in public_callables() if not (obj.__doc__ or "").strip()]
    assert missing == []
    unhinted = [n for n, obj in public_callables()
                if inspect.isfunction(obj) and not obj.__annotations__]
    assert unhinted == []
    assert (pathlib.Path(ndx.__file__).parent / "py.typed").exists()


def run_python(code, site, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("NDX_LIBRARY", "PYTHONPATH")}
    environment.update(PYTHONPATH=str(site), PYTHONDONTWRITEBYTECODE="1", **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True,
                          text=True, cwd=str(site))


def pip_install(source, site, **env):
    environment = dict(os.environ, PKG_CONFIG_LIBDIR=str(source / "none"), **env)
    environment.pop("PKG_CONFIG_PATH", None)
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation",
                    "--no-index", "--target", str(site), str(source)],
                   check=True, env=environment, capture_output=True)


@pytest.mark.skipif(subprocess.run([sys.executable, "-m", "pip", "--version"],
                                   capture_output=True).returncode != 0, reason="no pip")
def test_pip_installs_offline_and_the_library_is_found_in_order(tmp_path):
    source = tmp_path / "src"  # a copy: the build writes beside its sources
    shutil.copytree(PACKAGE_SOURCE, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                          "__pycache__"))
    prefix = tmp_path / "prefix"
    (prefix / "lib").mkdir(parents=True)
    shutil.copy(ndx.library_path, prefix / "lib" / "libndx.so.1")
    site = tmp_path / "site"
    pip_install(source, site, NDX_PREFIX=str(prefix))
    assert (site / "ndx" / "py.typed").exists()

    show = ("import ndx, os, tempfile; d = tempfile.TemporaryDirectory(); "
            "f = ndx.create(os.path.join(d.name, 'x.ndx')); "
            "f.add(1, 'a', 1); f.close(); print(ndx.library_path)")
    # The prefix recorded at install.
    got = run_python(show, site)
    assert got.returncode == 0, got.stderr
    assert os.path.samefile(got.stdout.strip(), prefix / "lib" / "libndx.so.1")
    # Beside the package comes before it.
    shutil.copy(ndx.library_path, site / "ndx" / "libndx.so.1")
    assert os.path.samefile(run_python(show, site).stdout.strip(), site / "ndx" / "libndx.so.1")
    # NDX_LIBRARY before both.
    got = run_python(show, site, NDX_LIBRARY=str(prefix / "lib" / "libndx.so.1"))
    assert got.stdout.strip() == str(prefix / "lib" / "libndx.so.1")

    # Installed without a prefix, nowhere to be found: the error says what to set.
    bare = tmp_path / "bare"
    pip_install(source, bare)
    got = run_python("import ndx", bare, LD_LIBRARY_PATH=str(tmp_path / "none"))
    if got.returncode == 0:
        pytest.skip("the system's search finds an installed libndx.so.1")
    assert "ImportError" in got.stderr and "NDX_LIBRARY" in got.stderr
