"""Failed opens and creates raise what Python raises for a plain file, and a
file's own key types need not be repeated at open."""
import errno
import os
import pickle
import shutil
import tempfile

import pytest

import ndx


def failure(call):
    """What call() raised: (the ndx classes and builtins it is, errno, status,
    filename), or None."""
    try:
        call().close()
    except Exception as e:  # noqa: BLE001 - the test looks at what it is
        kinds = {c.__name__ for c in type(e).__mro__ if c.__module__ in ("ndx", "builtins")}
        return kinds, e.errno, getattr(e, "status", None), getattr(e, "filename", None)
    return None


def as_another_user(call):
    """failure(call) in a process that permissions apply to: as root, a child
    that has become nobody; otherwise this process."""
    if os.geteuid() != 0:
        return failure(call)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgid(65534)
            os.setuid(65534)
            os.write(w, pickle.dumps(failure(call)))
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as pipe:
        got = pickle.loads(pipe.read())
    os.waitpid(pid, 0)
    return got


@pytest.fixture
def folder():
    """A folder that another user may enter (pytest's own is the owner's only)."""
    d = tempfile.mkdtemp(prefix="ndx-open-")
    os.chmod(d, 0o777)
    yield d
    for root, dirs, _ in os.walk(d):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o777)
    shutil.rmtree(d)


def test_failed_opens_raise_the_exceptions_of_plain_files(folder):
    new = os.path.join(folder, "new.ndx")
    good = os.path.join(folder, "good.ndx")
    ndx.create(good).close()
    os.mkdir(os.path.join(folder, "adir"))
    with open(os.path.join(folder, "plain"), "wb") as raw:
        raw.write(b"not an index file" * 100)
    locked = os.path.join(folder, "locked.ndx")
    ndx.create(locked).close()
    os.chmod(locked, 0o000)
    read_only = os.path.join(folder, "read_only.ndx")
    ndx.create(read_only).close()
    os.chmod(read_only, 0o444)
    closed_folder = os.path.join(folder, "closed")
    os.mkdir(closed_folder)
    os.chmod(closed_folder, 0o555)

    rows = [
        # (what, call, exception, errno, status, as another user)
        ("missing", lambda: ndx.open(new), "FileNotFoundError", errno.ENOENT, -1, False),
        ("a directory", lambda: ndx.open(os.path.join(folder, "adir")), "IsADirectoryError",
         errno.EISDIR, -1, False),
        ("below a file", lambda: ndx.open(os.path.join(folder, "plain", "x.ndx")),
         "NotADirectoryError", errno.ENOTDIR, -1, False),
        ("no read permission", lambda: ndx.open(locked, access="r"), "PermissionError",
         errno.EACCES, -1, True),
        ("read-only file for writing", lambda: ndx.open(read_only), "PermissionError",
         errno.EACCES, -1, True),
        ("create in a read-only folder", lambda: ndx.create(os.path.join(closed_folder, "x.ndx")),
         "PermissionError", errno.EACCES, -1, True),
        ("create over a file", lambda: ndx.create(good), "FileExistsError", errno.EEXIST, -29, False),
        ("create over a directory", lambda: ndx.create(os.path.join(folder, "adir")),
         "FileExistsError", errno.EEXIST, None, False),
    ]
    for what, call, exception, number, status, other in rows:
        got = as_another_user(call) if other else failure(call)
        assert got is not None, what
        kinds, got_errno, got_status, filename = got
        assert {exception, "Error", "OpenError", "OSError"} <= kinds, (what, kinds)
        assert "NotFound" not in kinds and "KeyError" not in kinds, what
        assert got_errno == number, what
        assert status is None or got_status == status, what
        assert got_status is not None and filename is not None, what
    # The read-only file opens for reading, as the system lets it.
    assert as_another_user(lambda: ndx.open(read_only, access="r")) is None
    assert not os.path.exists(os.path.join(closed_folder, "x.ndx"))
    # Not an index file: the engine's own reason.
    with pytest.raises(ndx.DamagedFileError) as e:
        ndx.open(os.path.join(folder, "plain"))
    assert e.value.status == -5


@pytest.mark.parametrize("holder,opener", [("E", "S"), ("E", "E"), ("S", "E"), ("S", "D")])
def test_a_file_held_by_another_program_raises_file_in_use(path, holder, opener):
    ndx.create(path).close()
    r, w = os.pipe()
    r2, w2 = os.pipe()
    pid = os.fork()
    if pid == 0:  # the other program keeps the file open until told
        try:
            with ndx.open(path, mode=holder):
                os.write(w, b"H")
                os.read(r2, 1)
        finally:
            os._exit(0)
    try:
        assert os.read(r, 1) == b"H"
        with pytest.raises(ndx.FileInUseError) as e:
            ndx.open(path, mode=opener)
        assert isinstance(e.value, OSError) and isinstance(e.value, ndx.Error)
        assert e.value.errno == errno.EBUSY and e.value.filename == path
        assert "in use" in str(e.value)
    finally:
        os.write(w2, b"go")
        os.waitpid(pid, 0)
        for fd in (r, w, r2, w2):
            os.close(fd)
    ndx.open(path, mode=opener).close()


def test_open_reads_the_key_types_from_the_file(path):
    pair = [ndx.STRING, ndx.descending(ndx.INT32)]
    types = {1: ndx.INT32, 2: ndx.DOUBLE, 4: ndx.BYTES6, 5: ndx.STRING_NOCASE, 15: ndx.COUNTED}
    with ndx.create(path, indexes={**types, 3: pair}) as f:
        f.add(1, -5, 1)
        f.add(2, 2.5, 1)
        f.add(3, ("a", 7), 1)
        f.add(4, b"abcdef", 1)
        f.add(15, b"\0x", 1)
    # Only the compound index's segment list is asked for.
    with ndx.open(path, indexes={3: pair}) as f:
        assert {n: f.key_type(n) for n in types} == types
        assert [r.key for r in f.index(1)] == [-5]
        assert [r.key for r in f.index(2)] == [2.5]
        assert [r.key for r in f.index(3)] == [("a", 7)]
        assert [r.key for r in f.index(4)] == [b"abcdef"]
        assert [r.key for r in f.index(15)] == [b"\0x"]
    # A type given that the file does not hold is refused.
    with pytest.raises(ndx.BadArgumentError) as e:
        ndx.open(path, indexes={1: ndx.INT16})
    assert e.value.status == -35
