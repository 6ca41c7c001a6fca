"""examples/phonebook.py run as a user would: its usage without an argument,
a file that exists left alone, a new one built and checked."""
import os
import pathlib
import subprocess
import sys

import ndx

PHONEBOOK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "phonebook.py"


def run(*args):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(ndx.__file__).parents[1]),
               PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, str(PHONEBOOK), *args], env=env, capture_output=True,
                          text=True)


def test_phonebook_prints_usage_keeps_files_and_builds_a_new_one(tmp_path):
    got = run()
    assert got.returncode == 2 and got.stderr.startswith("usage: python3 phonebook.py <new file>")
    mine = tmp_path / "mine.txt"
    mine.write_bytes(b"a user's file\n")
    got = run(str(mine))
    assert got.returncode == 1 and "exists" in got.stderr and "Traceback" not in got.stderr
    assert mine.read_bytes() == b"a user's file\n"
    got = run(str(tmp_path / "new.ndx"))
    assert got.returncode == 0, got.stderr
    assert got.stdout.startswith("by name:\n  Ada   5551234\n") and "check: consistent" in got.stdout
