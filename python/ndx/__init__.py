"""ndx: index files of the ndx engine, from Python.

    import ndx
    with ndx.create("t.ndx", indexes={1: ndx.STRING, 2: ndx.INT32}) as f:
        f.add(1, "alpha", 7, b"data")
    with ndx.open("t.ndx") as f:                  # shared, read and write
        for key, locator, data in f.index(1):
            ...
        hit = f.find(1, "al")                     # first record not below ("al", 0)
        hit.key, hit.locator, hit.data, hit.hit   # hit: EXACT, SAME_KEY or GREATER_KEY

Statuses below 0 are raised as ndx.Error and its subclasses (NotFound,
LockedError, ...), with .status and .text; the near hits of a search are
returned. The engine runs one call at a time per process (calls from
threads are serialised); a file object must not be used in a child after
fork (it raises there, and the child leaves the parent's file alone).
"""
import collections
import ctypes
import enum
import os
import threading

from . import _capi
from ._capi import lib as _lib
from ._errors import (BadArgumentError, DamagedFileError, Error, ExistsError, FileInUseError,
                      LockedError, NoCurrentRecord, NoMemoryError, NotFound, ReadOnlyError,
                      StorageError, error as _error)
from ._keys import (BYTES6, COMPOUND, COUNTED, COUNTED_16, COUNTED_17, COUNTED_18, COUNTED_19,
                    COUNTED_20, DOUBLE, FLOAT, INT16, INT16_B, INT16_C, INT32, STRING,
                    STRING_NOCASE, SEGMENT_END)
from . import _keys

__all__ = [
    "open", "create", "check", "status_text", "File", "Index", "Found", "Record", "Hit",
    "CheckResult", "descending", "Error", "NotFound", "NoCurrentRecord", "LockedError",
    "FileInUseError", "ReadOnlyError", "ExistsError", "DamagedFileError", "StorageError",
    "BadArgumentError", "NoMemoryError", "STRING", "STRING_NOCASE", "COUNTED", "INT16",
    "INT16_B", "INT32", "FLOAT", "DOUBLE", "COMPOUND", "BYTES6", "INT16_C", "COUNTED_16",
    "COUNTED_17", "COUNTED_18", "COUNTED_19", "COUNTED_20", "WRITE_LAZY", "WRITE_HEADER",
    "WRITE_LEAVES", "WRITE_THROUGH", "WRITE_MARKED",
]

version = _lib.ndx_version()
__version__ = f"{version // 10000}.{version // 100 % 100}.{version % 100}"

WRITE_LAZY, WRITE_HEADER, WRITE_LEAVES, WRITE_THROUGH, WRITE_MARKED = range(5)
_MAX_DATA = 32767          # the largest data length a call can carry
_LOCATOR_MIN, _LOCATOR_MAX = -(1 << 31), (1 << 31) - 1

status_text = _capi.status_text


class Hit(enum.IntEnum):
    """How a search met its record: the exact one, or a near hit."""
    EXACT = 0
    SAME_KEY = 1       # same key, greater locator
    GREATER_KEY = 2    # the next greater key


Record = collections.namedtuple("Record", "key locator data")
Found = collections.namedtuple("Found", "key locator data hit")
CheckResult = collections.namedtuple("CheckResult", "problems records entries free_nodes empty_leaves")
CheckResult.ok = property(lambda self: not self.problems)


def descending(key_type):
    """A compound-key segment that sorts descending: descending(ndx.INT32)."""
    return (key_type, True)


# One engine call at a time in the process: the engine is not re-entrant.
_lock = threading.RLock()
# Handles opened before a fork are not used in the child.
_generation = [0]
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=lambda: _generation.__setitem__(0, _generation[0] + 1))


def _locator(value):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("a locator is an int")
    if not _LOCATOR_MIN <= value <= _LOCATOR_MAX:
        raise OverflowError(f"locator {value} does not fit 32 bits")
    return value


def _data(value):
    if value is None:
        return b""
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


def _segments(definition):
    """(type, descending) pairs from a segment list of types or pairs."""
    out = []
    for s in definition:
        t, d = (s, False) if isinstance(s, int) else (s[0], bool(s[1]))
        out.append((int(t), d))
    return out


class _Definitions:
    """indexes={n: key type, or a segment list for a compound index} as
    NdxIndexSpec array and segment lists that live as long as the file."""

    def __init__(self, indexes):
        self.segments = {}
        self._keep = []
        items = sorted((indexes or {}).items())
        self.entries = (_capi.IndexSpec * (len(items) + 1))()
        for i, (n, definition) in enumerate(items):
            seg_ptr = None
            if isinstance(definition, int):
                key_type = definition
            else:
                key_type = COMPOUND
                segs = _segments(definition)
                self.segments[n] = segs
                arr = (_capi.Segment * (len(segs) + 1))()
                for j, (t, d) in enumerate(segs):
                    arr[j].type, arr[j].descending = t, 1 if d else 0
                arr[len(segs)].type = SEGMENT_END
                self._keep.append(arr)
                seg_ptr = ctypes.cast(arr, ctypes.POINTER(_capi.Segment))
            self.entries[i].index, self.entries[i].key_type = n, key_type
            if seg_ptr is not None:
                self.entries[i].segments = seg_ptr
        self.pointer = self.entries if items else None


class File:
    """An open index file (from ndx.open or ndx.create)."""

    def __init__(self, path, mode, access, indexes, creator, byte_order=3):
        if mode not in ("S", "E", "D"):
            raise ValueError("mode is 'S' (shared), 'E' (exclusive) or 'D' (shared, no other writers)")
        if access not in ("r", "rw"):
            raise ValueError("access is 'r' or 'rw'")
        self._path = os.fspath(path)
        self._defs = _Definitions(indexes)
        self._buffer = ctypes.create_string_buffer(_MAX_DATA)
        self._generation = _generation[0]
        self._h = None
        h = _lib.ndx_alloc_handle()
        if not h:
            raise MemoryError("no memory for an index-file handle")
        p = os.fsencode(self._path)
        with _lock:
            if creator:
                s = _lib.ndx_create(h, p, mode.encode(), byte_order, self._defs.pointer)
            else:
                s = _lib.ndx_open(h, p, mode.encode(), 1 if access == "r" else 2, self._defs.pointer)
        if s < 0:
            _lib.ndx_free_handle(h)
            raise _error(s, self._path)
        self._h = h
        self._types = {}

    # ---- the handle
    def _handle(self):
        if self._h is None:
            raise Error(-3, "the file is closed")
        if self._generation != _generation[0]:
            raise Error(-3, "the file was opened before fork; open it again in this process")
        return self._h

    def _call(self, fn, *args, what=None):
        h = self._handle()
        with _lock:
            s = fn(h, *args)
        if s < 0:
            raise _error(s, what)
        return s

    def close(self):
        """Writes back what is left and closes the file; closing twice does nothing."""
        if self._h is None:
            return
        if self._generation != _generation[0]:
            self._h = None  # the parent's: leave its file and locks alone
            return
        with _lock:
            s = _lib.ndx_free_handle(self._h)
        if s < 0:
            raise _error(s, "close")
        self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            if self._h is not None and self._generation == _generation[0]:
                with _lock:
                    _lib.ndx_free_handle(self._h)
        except Exception:
            pass

    @property
    def closed(self):
        return self._h is None

    @property
    def path(self):
        return self._path

    # ---- keys
    def key_type(self, index):
        """The declared key type of index 1..20."""
        t = self._types.get(index)
        if t is None:
            with _lock:
                t = _lib.ndx_key_type(self._handle(), index)
            if t < 0:
                raise _error(t, f"index {index}")
            self._types[index] = t
        return t

    def _key(self, index, key):
        return _keys.encode(self.key_type(index), self._defs.segments.get(index), key)

    def _current(self, index, with_data=True):
        h = self._h
        raw = ctypes.string_at(_lib.ndx_current_key(h), 256)
        key = _keys.decode(self.key_type(index), self._defs.segments.get(index), raw)
        data = self._buffer.raw[:_lib.ndx_op_data_len(h)] if with_data else None
        return key, _lib.ndx_op_locator(h), data

    def _position(self, fn, index, *args):
        """Runs a search or step; None at the end of the index (-1)."""
        h = self._handle()
        with _lock:
            s = fn(h, index, *args, self._buffer, _MAX_DATA)
            if s == -1:
                return None
            if s < 0:
                raise _error(s, f"index {index}")
            return s, self._current(index)

    # ---- records
    def index(self, index):
        """Index 1..20 as an iterable of (key, locator, data)."""
        self.key_type(index)
        return Index(self, index)

    def find(self, index, key, locator=0):
        """The first record not below (key, locator): a Found whose .hit says
        EXACT, SAME_KEY or GREATER_KEY. NotFound when nothing is left."""
        r = self._position(_lib.ndx_find, index, self._key(index, key), _locator(locator))
        if r is None:
            raise NotFound(-1, f"no record at or after {key!r} in index {index}")
        s, (k, loc, data) = r
        return Found(k, loc, data, Hit(s))

    def get(self, index, key, locator=0, default=None):
        """The data of the record (key, locator), or default."""
        try:
            f = self.find(index, key, locator)
        except NotFound:
            return default
        return f.data if f.hit == Hit.EXACT else default

    def __contains__(self, item):
        index, key, locator = item
        return self.get(index, key, locator) is not None

    def _change(self, fn, index, key, locator, data, what):
        d = _data(data)
        return self._call(fn, index, self._key(index, key), _locator(locator), d, len(d),
                          what=f"{what} {key!r}/{locator} in index {index}")

    def add(self, index, key, locator=0, data=b"", unique=False):
        """Adds a record; NotFound (-1) when (key, locator) is there, or with
        unique=True when the key is there with a locator of 0 or more."""
        self._change(_lib.ndx_add_unique if unique else _lib.ndx_add, index, key, locator, data, "add")

    def update(self, index, key, locator, data):
        """Replaces the data of the record (key, locator); NotFound without it,
        LockedError while another program holds its lock."""
        self._change(_lib.ndx_update, index, key, locator, data, "update")

    def write(self, index, key, locator, data):
        """Replaces the record's data, or adds the record."""
        self._change(_lib.ndx_write, index, key, locator, data, "write")

    def delete(self, index, key, locator=0):
        """Deletes the record (key, locator); NotFound without it."""
        self._call(_lib.ndx_delete, index, self._key(index, key), _locator(locator),
                   what=f"delete {key!r}/{locator} in index {index}")

    def lock(self, index, key, locator=0):
        """A context manager that locks the record (key, locator) and stands
        on it; release on leaving. Inside, index(...).rewrite() and
        .delete_current() change it. Any other search or step on that index
        releases the lock."""
        return _RecordLock(self, index, key, locator)

    def hold(self):
        """A context manager that keeps the file's update lock from entering
        to leaving: the calls inside take no lock each and see no other
        program's change, and no other program can change the file (it
        waits). Keep it short; holds do not nest."""
        return _Hold(self)

    # ---- header values
    def next_serial(self):
        """Raises the file's serial counter and returns the number it held."""
        self._call(_lib.ndx_next_serial, what="serial")
        return _lib.ndx_op_locator(self._h)

    def set_serial(self, value):
        self._call(_lib.ndx_set_serial, _locator(value), what="serial")

    @property
    def user_value(self):
        self._call(_lib.ndx_get_user_value, what="user value")
        return _lib.ndx_op_locator(self._h)

    @user_value.setter
    def user_value(self, value):
        self._call(_lib.ndx_set_user_value, _locator(value), what="user value")

    @property
    def user_area(self):
        buf = ctypes.create_string_buffer(100)
        self._call(_lib.ndx_read_user_area, buf, 100, what="user area")
        return buf.raw[:_lib.ndx_op_data_len(self._h)]

    @user_area.setter
    def user_area(self, value):
        d = _data(value)
        self._call(_lib.ndx_write_user_area, d, len(d), what="user area")

    @property
    def write_mode(self):
        with _lock:
            return _lib.ndx_write_mode(self._handle())

    @write_mode.setter
    def write_mode(self, mode):
        self._call(_lib.ndx_set_write_mode, mode, what="write mode")

    def flush(self):
        self._call(_lib.ndx_flush, what="flush")


class Index:
    """One index of an open file: iteration (ascending; .reversed(),
    .from_key()), positioning and the current record."""

    def __init__(self, file, index, start=None, backwards=False):
        self._f, self.number = file, index
        self._start, self._backwards = start, backwards

    def __iter__(self):
        f, n = self._f, self.number
        if self._start is not None:
            key, locator = self._start
            step = _lib.ndx_prev if self._backwards else _lib.ndx_next
            r = f._position(_lib.ndx_find, n, f._key(n, key), _locator(locator))
            if r is not None and self._backwards and r[0] != Hit.EXACT:
                r = f._position(_lib.ndx_prev, n)
            elif r is None and self._backwards:
                r = f._position(_lib.ndx_last, n)
        elif self._backwards:
            step = _lib.ndx_prev
            r = f._position(_lib.ndx_last, n)
        else:
            step = _lib.ndx_next
            r = f._position(_lib.ndx_first, n)
        while r is not None:
            yield Record(*r[1])
            r = f._position(step, n)

    def reversed(self):
        """The same records, descending."""
        return Index(self._f, self.number, self._start, not self._backwards)

    def __reversed__(self):
        return iter(self.reversed())

    def from_key(self, key, locator=0):
        """Records from the first not below (key, locator) on (descending
        after .reversed(): from the last not above it back)."""
        return Index(self._f, self.number, (key, locator), self._backwards)

    def first(self):
        return self._one(_lib.ndx_first)

    def last(self):
        return self._one(_lib.ndx_last)

    def next(self):
        return self._one(_lib.ndx_next)

    def prev(self):
        return self._one(_lib.ndx_prev)

    def current(self):
        """The current record read again; NotFound when it is gone."""
        return self._one(_lib.ndx_current)

    def _one(self, fn):
        r = self._f._position(fn, self.number)
        if r is None:
            raise NotFound(-1, f"no record in index {self.number}")
        return Record(*r[1])

    def rewrite(self, data):
        """Replaces the current record's data (on a shared file: while this
        program holds its lock)."""
        d = _data(data)
        self._f._call(_lib.ndx_rewrite, self.number, d, len(d), what=f"rewrite in index {self.number}")

    def delete_current(self):
        self._f._call(_lib.ndx_delete_current, self.number, what=f"delete in index {self.number}")

    def lock_current(self):
        self._f._call(_lib.ndx_lock_current, self.number, what=f"lock in index {self.number}")

    def unlock_current(self):
        self._f._call(_lib.ndx_unlock_current, self.number, what=f"unlock in index {self.number}")

    def lock(self, key, locator=0):
        return _RecordLock(self._f, self.number, key, locator)


class _Hold:
    def __init__(self, file):
        self._f = file

    def __enter__(self):
        self._f._call(_lib.ndx_begin_hold, what="hold")
        return self._f

    def __exit__(self, exc_type, exc, tb):
        if not self._f.closed:
            self._f._call(_lib.ndx_end_hold, what="end of hold")
        return False


class _RecordLock:
    def __init__(self, file, index, key, locator):
        self._f, self._index, self._key, self._locator = file, index, key, locator

    def __enter__(self):
        found = self._f.find(self._index, self._key, self._locator)
        if found.hit != Hit.EXACT:
            raise NotFound(-1, f"no record {self._key!r}/{self._locator} in index {self._index}")
        self._f._call(_lib.ndx_lock_current, self._index, what=f"lock {self._key!r}/{self._locator}")
        return Index(self._f, self._index)

    def __exit__(self, exc_type, exc, tb):
        if self._f.closed:
            return False
        h = self._f._handle()
        with _lock:
            s = _lib.ndx_unlock_current(h, self._index)
        # -16: the position moved or the record went (the move released the lock).
        if s < 0 and s != -16 and exc_type is None:
            raise _error(s, f"unlock {self._key!r}/{self._locator}")
        return False


def open(path, mode="S", access="rw", indexes=None):
    """Opens an existing index file. mode: 'S' shared, 'E' exclusive, 'D'
    shared without other writers. access: 'rw' or 'r'. indexes: {index: key
    type} to confirm, or {index: [segment types]} for compound indexes
    (ndx.descending(t) for a descending segment)."""
    return File(path, mode, access, indexes, creator=False)


_ORDERS = {"little": 1, "big": 2, "native": 3}


def create(path, indexes=None, mode="E", byte_order="native"):
    """Creates a new index file (ExistsError if it is there) and opens it for
    reading and writing. indexes as for open (index 1..15); byte_order
    'little', 'big' or 'native'."""
    if byte_order not in _ORDERS:
        raise ValueError("byte_order is 'little', 'big' or 'native'")
    return File(path, mode, "rw", indexes, creator=True, byte_order=_ORDERS[byte_order])


def check(path, indexes=None):
    """Checks the file's consistency without changing it: a CheckResult with
    .ok, .problems (a list of (node, text); node -1 is the header or the
    file as a whole) and the counts."""
    defs = _Definitions(indexes)
    seglists = (ctypes.POINTER(_capi.Segment) * 22)()
    for i in range(defs.entries._length_ - 1):
        if defs.entries[i].segments:
            seglists[defs.entries[i].index] = defs.entries[i].segments
    problems = []

    @_capi.CheckReportFn
    def report(_context, node, what):
        problems.append((node, what.decode("utf-8", "replace")))
        return 1

    counts = _capi.CheckCounts()
    with _lock:
        n = _lib.ndx_check_file(os.fsencode(os.fspath(path)), seglists, report, None, ctypes.byref(counts))
    if n in (-1, -9):
        # A file that cannot be opened or read is one problem of the file as a whole.
        what = "the file cannot be opened" if n == -1 else "the file cannot be read"
        return CheckResult([(-1, what)], 0, 0, 0, 0)
    if n < 0:
        raise _error(n, os.fspath(path))
    return CheckResult(problems, counts.records, counts.entries, counts.free_nodes, counts.empty_leaves)
