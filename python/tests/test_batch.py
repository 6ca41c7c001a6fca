"""File.batch: many changes as one, all or nothing."""
import gc
import os

import pytest

import ndx
from ndx import _capi


@pytest.fixture
def small_cache():
    """A cache of a few nodes, so that a batch writes nodes into the file
    (and grows it) before its end. The size changes only while no file is
    open: files that earlier tests left to the collector are closed first."""
    gc.collect()
    assert _capi.lib.ndx_set_cache_size(8) == 0
    yield
    assert _capi.lib.ndx_set_cache_size(4096) == 0


def committed(path, n=100):
    with ndx.create(path) as f:
        with f.batch():
            for i in range(n):
                f.add(1, f"old{i:04}", i, b"x" * 40)
    return [(f"old{i:04}", i) for i in range(n)]


def records(path):
    with ndx.open(path, access="r") as f:
        return [(r.key, r.locator) for r in f.index(1)]


def test_an_exclusive_batch_commits_whole_and_keeps_the_write_mode(path):
    before = committed(path)
    with ndx.open(path, mode="E") as f:
        assert f.write_mode == ndx.WRITE_THROUGH
        with f.batch() as b:
            assert b is f and f.write_mode == ndx.WRITE_LAZY
            for i in range(1000):
                f.add(1, f"new{i:04}", i)
            with f.batch():  # an inner batch is part of the outer one
                f.delete(1, "old0000", 0)
            f.delete(1, "old0001", 1)
        assert f.write_mode == ndx.WRITE_THROUGH
    want = sorted(before[2:] + [(f"new{i:04}", i) for i in range(1000)])
    assert records(path) == want
    assert ndx.check(path).ok


@pytest.mark.parametrize("how", ["exception", "failed call"])
def test_an_exclusive_batch_that_fails_leaves_the_file_as_before(path, small_cache, how):
    before = committed(path)
    with ndx.open(path, mode="E") as f:
        with pytest.raises((RuntimeError, ndx.DuplicateKeyError)):
            with f.batch():
                image = open(path, "rb").read()
                for i in range(3000):
                    f.add(1, f"new{i:04}", i, b"y" * 60)
                f.delete(1, "old0005", 5)
                assert open(path, "rb").read() != image  # nodes reached the file
                if how == "exception":
                    raise RuntimeError("the caller gives up")
                f.add(1, "old0007", 7)  # a duplicate
        assert open(path, "rb").read() == image
        assert f.write_mode == ndx.WRITE_THROUGH
        assert [(r.key, r.locator) for r in f.index(1)] == before
        f.add(1, "after", 1)  # the file goes on from there
    assert records(path) == sorted(before + [("after", 1)])
    assert ndx.check(path).ok


def test_a_program_that_dies_inside_a_batch_leaves_the_file_as_before(path, small_cache):
    before = committed(path)
    pid = os.fork()
    if pid == 0:
        try:
            with ndx.open(path, mode="E") as f, f.batch():
                for i in range(3000):
                    f.add(1, f"new{i:04}", i, b"y" * 60)
                os._exit(0)  # killed before the batch ends
        finally:
            os._exit(1)
    assert os.waitpid(pid, 0)[1] == 0
    assert records(path) == before
    assert ndx.check(path).ok


def test_a_shared_batch_keeps_other_programs_out_until_it_ends(path):
    committed(path, 10)
    r, w = os.pipe()
    with ndx.open(path) as f:
        with f.batch():
            pid = os.fork()
            if pid == 0:  # the other program: waits for the batch, then sees all of it
                try:
                    with ndx.open(path) as g:
                        seen = len(g.index(1))
                        g.add(1, "other", 1)
                    os.write(w, str(seen).encode())
                    os._exit(0)
                except BaseException:
                    os._exit(1)
            for i in range(50):
                f.add(1, f"new{i:04}", i)
            assert os.waitpid(pid, os.WNOHANG) == (0, 0)
        assert os.read(r, 8) == b"60"
        assert os.waitpid(pid, 0)[1] == 0
        assert f.get(1, "other", 1) == b""
    os.close(r)
    os.close(w)
