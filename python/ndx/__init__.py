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
DuplicateKeyError, LockedError, ...), with .status and .text; a failed open
raises FileNotFoundError, PermissionError, IsADirectoryError, FileExistsError
or FileInUseError (all OSError and ndx.Error, with .errno); the near hits of a
search are returned. The key types of a file come from its header; only the
segment lists of compound keys are given at open (indexes=).

Write modes and what they cost: 1,000 adds of 18-byte records, measured on a
Linux virtual machine (ext4 on a virtual disk; syncs cost what the disk
makes them cost):
                 mode 0        1, 2, 3 (a sync a change)  4 (three syncs)
  exclusive      2-4 ms        1.3-2.7 s (3 the default)  2.2-2.8 s
  shared         17-40 ms      1.3-1.8 s (1 the default)  2.3-2.9 s
  exclusive batch(): 4 ms, one all-or-nothing change. In mode 0 an exclusive
  file reaches the disk at flush(), close or eviction, and a crash takes
  back everything since the last flush; a shared file is written at the end
  of each call but not synced. See File.write_mode and File.batch.

The engine runs one call at a time per process (calls from threads are
serialised); a file object must not be used in a child after fork (it raises
there, and the child leaves the parent's file alone).
"""
import collections
import ctypes
import enum
import os
import threading
from typing import (Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union)

from . import _capi
from ._capi import lib as _lib
from ._errors import (BadArgumentError, DamagedFileError, DuplicateKeyError, Error, ExistsError,
                      FileExistsError, FileInUseError, FileNotFoundError, IsADirectoryError,
                      LockedError, NoCurrentRecord, NoMemoryError, NotADirectoryError, NotFound,
                      OpenError, PermissionError, ReadOnlyError, StorageError, error as _error,
                      open_error as _open_error)
from ._keys import (BYTES6, COMPOUND, COUNTED, COUNTED_16, COUNTED_17, COUNTED_18, COUNTED_19,
                    COUNTED_20, DOUBLE, FLOAT, INT16, INT16_B, INT16_C, INT32, STRING,
                    STRING_NOCASE, SEGMENT_END)
from . import _keys

__all__ = [
    "open", "create", "check", "status_text", "File", "Index", "Found", "Record", "Hit",
    "CheckResult", "descending", "Error", "NotFound", "DuplicateKeyError", "NoCurrentRecord",
    "LockedError", "OpenError", "FileNotFoundError", "PermissionError", "IsADirectoryError",
    "NotADirectoryError", "FileExistsError", "FileInUseError", "ReadOnlyError", "ExistsError",
    "DamagedFileError", "StorageError", "BadArgumentError", "NoMemoryError", "STRING",
    "STRING_NOCASE", "COUNTED", "INT16", "INT16_B", "INT32", "FLOAT", "DOUBLE", "COMPOUND",
    "BYTES6", "INT16_C", "COUNTED_16", "COUNTED_17", "COUNTED_18", "COUNTED_19", "COUNTED_20",
    "WRITE_LAZY", "WRITE_HEADER", "WRITE_LEAVES", "WRITE_THROUGH", "WRITE_MARKED",
]

for _cls in (Error, NotFound, DuplicateKeyError, NoCurrentRecord, LockedError, OpenError,
             FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError,
             FileExistsError, FileInUseError, ReadOnlyError, DamagedFileError, StorageError,
             BadArgumentError, NoMemoryError):
    _cls.__module__ = __name__

__version__ = "1.0.0"
version = _lib.ndx_version()
#: The version of the loaded library, as "major.minor.patch".
library_version = f"{version // 10000}.{version // 100 % 100}.{version % 100}"
#: The path of the loaded library (see ndx._capi for the lookup order).
library_path = _capi.library_path

Key = Any           # str, bytes, int, float or a tuple, by the index's key type
Data = Union[bytes, bytearray, memoryview, str, None]
SegmentList = Sequence[Union[int, Tuple[int, bool]]]
Definitions = Mapping[int, Union[int, SegmentList]]

WRITE_LAZY, WRITE_HEADER, WRITE_LEAVES, WRITE_THROUGH, WRITE_MARKED = range(5)
_MAX_DATA = 32767          # the largest data length a call can carry
_LOCATOR_MIN, _LOCATOR_MAX = -(1 << 31), (1 << 31) - 1

status_text = _capi.status_text
_MODE_NAMES = {"S": "shared", "E": "exclusive", "D": "shared, no other writers"}


class Hit(enum.IntEnum):
    """How a search met its record: the exact one, or a near hit."""
    EXACT = 0
    SAME_KEY = 1       # same key, greater locator
    GREATER_KEY = 2    # the next greater key


Record = collections.namedtuple("Record", "key locator data")
Found = collections.namedtuple("Found", "key locator data hit")
CheckResult = collections.namedtuple("CheckResult", "problems records entries free_nodes empty_leaves")
CheckResult.ok = property(lambda self: not self.problems, doc="True when the check found no problem.")


def descending(key_type: int) -> Tuple[int, bool]:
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


def _header_key_types(path: str) -> Optional[List[int]]:
    """The key types of index 0..21 as the file's header records them, or
    None when the header cannot be read (the open then tells why)."""
    info = _capi.HeaderInfo()
    with _lock:
        s = _lib.ndx_read_header_info(os.fsencode(path), ctypes.byref(info))
    return list(info.key_types) if s == 0 else None


def _with_file_types(path: str, indexes: Optional[Definitions]) -> Dict[int, Any]:
    """The caller's definitions, completed by the key types the file records
    for indexes 1..15 (an index of compound keys keeps its type only: its
    segment list is not in the file)."""
    merged: Dict[int, Any] = dict(indexes or {})
    types = _header_key_types(path)
    for n in range(1, 16):
        if types is not None and n not in merged and types[n] != STRING:
            merged[n] = types[n]
    return merged


class File:
    """An open index file (from ndx.open or ndx.create); a context manager
    that closes it."""

    def __init__(self, path: "os.PathLike[str] | str", mode: str, access: str,
                 indexes: Optional[Definitions], creator: bool, byte_order: int = 3) -> None:
        if mode not in ("S", "E", "D"):
            raise ValueError("mode is 'S' (shared), 'E' (exclusive) or 'D' (shared, no other writers)")
        if access not in ("r", "rw"):
            raise ValueError("access is 'r' or 'rw'")
        self._path = os.fspath(path)
        self._mode, self._access = mode, access
        self._generation = _generation[0]
        self._h = None
        self._batch_depth = 0
        self._buffer = ctypes.create_string_buffer(_MAX_DATA)
        h = _lib.ndx_alloc_handle()
        if not h:
            raise MemoryError("no memory for an index-file handle")
        p = os.fsencode(self._path)
        # An open confirms the key types the header records; a caller gives
        # only what the file does not hold. A type changed between the read
        # of the header and the open is read once more.
        for attempt in range(2):
            self._defs = _Definitions(indexes if creator else _with_file_types(self._path, indexes))
            with _lock:
                if creator:
                    s = _lib.ndx_create(h, p, mode.encode(), byte_order, self._defs.pointer)
                else:
                    s = _lib.ndx_open(h, p, mode.encode(), 1 if access == "r" else 2, self._defs.pointer)
                system_error = _lib.ndx_system_error(h)
            if s != -35 or creator or attempt == 1:
                break
        if s < 0:
            _lib.ndx_free_handle(h)
            what = f"cannot {'create' if creator else 'open'} {self._path}"
            raise _open_error(s, system_error, self._path, what)
        self._h = h
        self._types: Dict[int, int] = {}

    def __repr__(self) -> str:
        state = "closed" if self._h is None else "open"
        access = "read-only" if self._access == "r" else "read-write"
        return f"<ndx.File {self._path!r} {state}, {_MODE_NAMES[self._mode]}, {access}>"

    # ---- the handle
    def _handle(self):
        if self._h is None:
            raise Error(-3, "the file is closed")
        if self._generation != _generation[0]:
            raise Error(-3, "the file was opened before fork; open it again in this process")
        return self._h

    def _call(self, fn, *args, what=None, duplicate=False):
        h = self._handle()
        with _lock:
            s = fn(h, *args)
        if s < 0:
            if duplicate and s == -1:
                raise DuplicateKeyError(s, what)
            raise _error(s, what)
        return s

    def close(self) -> None:
        """Writes back what is left and closes the file; closing twice does
        nothing. A failed write-back raises and leaves the file open, so
        that close can be called again."""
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

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc: Any) -> bool:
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
    def closed(self) -> bool:
        """True once the file is closed."""
        return self._h is None

    @property
    def path(self) -> str:
        """The path the file was opened by."""
        return self._path

    @property
    def mode(self) -> str:
        """The open mode: 'S' shared, 'E' exclusive, 'D' shared without
        other writers."""
        return self._mode

    @property
    def access(self) -> str:
        """'rw' (read and write) or 'r' (read only)."""
        return self._access

    # ---- keys
    def key_type(self, index: int) -> int:
        """The key type of index 1..20, as the file records it (ndx.STRING, ...)."""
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
    def index(self, index: int) -> "Index":
        """Index 1..20 as an iterable of Records (key, locator, data); len()
        counts its records."""
        self.key_type(index)
        return Index(self, index)

    def find(self, index: int, key: Key, locator: int = 0) -> Found:
        """The first record not below (key, locator): a Found whose .hit says
        EXACT, SAME_KEY or GREATER_KEY. NotFound when nothing is left."""
        r = self._position(_lib.ndx_find, index, self._key(index, key), _locator(locator))
        if r is None:
            raise NotFound(-1, f"no record at or after {key!r} in index {index}")
        s, (k, loc, data) = r
        return Found(k, loc, data, Hit(s))

    def get(self, index: int, key: Key, locator: int = 0, default: Any = None) -> Any:
        """The data of the record (key, locator), or default."""
        try:
            f = self.find(index, key, locator)
        except NotFound:
            return default
        return f.data if f.hit == Hit.EXACT else default

    def __contains__(self, item: Tuple[int, Key, int]) -> bool:
        """(index, key, locator) in f: whether that record is there."""
        index, key, locator = item
        return self.get(index, key, locator) is not None

    def _change(self, fn, index, key, locator, data, what, duplicate=False):
        d = _data(data)
        return self._call(fn, index, self._key(index, key), _locator(locator), d, len(d),
                          what=f"{what} {key!r}/{locator} in index {index}", duplicate=duplicate)

    def add(self, index: int, key: Key, locator: int = 0, data: Data = b"",
            unique: bool = False) -> None:
        """Adds a record. DuplicateKeyError when (key, locator) is there, or,
        with unique=True, when the key is there with a locator of 0 or more.
        On an exclusive file in the default write mode each add is synced
        (1.3-2.7 ms): use batch() for many."""
        self._change(_lib.ndx_add_unique if unique else _lib.ndx_add, index, key, locator, data, "add",
                     duplicate=True)

    def update(self, index: int, key: Key, locator: int, data: Data) -> None:
        """Replaces the data of the record (key, locator); NotFound without it,
        LockedError while another program holds its lock."""
        self._change(_lib.ndx_update, index, key, locator, data, "update")

    def write(self, index: int, key: Key, locator: int, data: Data) -> None:
        """Replaces the record's data, or adds the record."""
        self._change(_lib.ndx_write, index, key, locator, data, "write")

    def delete(self, index: int, key: Key, locator: int = 0) -> None:
        """Deletes the record (key, locator); NotFound without it."""
        self._call(_lib.ndx_delete, index, self._key(index, key), _locator(locator),
                   what=f"delete {key!r}/{locator} in index {index}")

    def lock(self, index: int, key: Key, locator: int = 0) -> "_RecordLock":
        """A context manager that locks the record (key, locator) and stands
        on it; release on leaving. Inside, index(...).rewrite() and
        .delete_current() change it. Any other search or step on that index
        releases the lock."""
        return _RecordLock(self, index, key, locator)

    def hold(self) -> "_Hold":
        """A context manager that keeps the file's update lock from entering
        to leaving: the calls inside take no lock each and see no other
        program's change, and no other program can change the file (it
        waits). Keep it short; holds do not nest."""
        return _Hold(self)

    def batch(self) -> "_Batch":
        """A context manager that makes the changes inside it one change.

        Exclusive file: what came before is flushed, the batch runs in write
        mode 0 (no sync per call) and ends in one flush; an exception inside
        it, or a failure of any call or of the final flush, undoes the whole
        batch (the rollback journal puts every block back), and so does a
        crash before the final flush ends. 1,000 adds take 4 ms instead of
        1.3-2.7 s in the default mode 3 (a sync each).
        Shared file: the batch holds the update lock from start to end (as
        hold() does), so other programs wait and then see all of it; each
        call is still written (and synced, in mode 1) when it ends, and an
        exception leaves the calls before it done.
        Batches do not nest (an inner batch is part of the outer one)."""
        return _Batch(self)

    # ---- header values
    def next_serial(self) -> int:
        """Raises the file's serial counter and returns the number it held."""
        self._call(_lib.ndx_next_serial, what="serial")
        return _lib.ndx_op_locator(self._h)

    def set_serial(self, value: int) -> None:
        """Sets the serial counter: the next next_serial() returns value."""
        self._call(_lib.ndx_set_serial, _locator(value), what="serial")

    @property
    def user_value(self) -> int:
        """The file's 32-bit user value, kept for the caller."""
        self._call(_lib.ndx_get_user_value, what="user value")
        return _lib.ndx_op_locator(self._h)

    @user_value.setter
    def user_value(self, value: int) -> None:
        self._call(_lib.ndx_set_user_value, _locator(value), what="user value")

    @property
    def user_area(self) -> bytes:
        """The file's user area, 0..100 bytes kept for the caller."""
        buf = ctypes.create_string_buffer(100)
        self._call(_lib.ndx_read_user_area, buf, 100, what="user area")
        return buf.raw[:_lib.ndx_op_data_len(self._h)]

    @user_area.setter
    def user_area(self, value: Data) -> None:
        d = _data(value)
        self._call(_lib.ndx_write_user_area, d, len(d), what="user area")

    @property
    def write_mode(self) -> int:
        """When changes reach the disk, 0..4 (WRITE_LAZY .. WRITE_MARKED).
        Open sets 3 on an exclusive file and 1 on a shared one (a shared file
        takes 1 for 2 or 3). Every change is all or nothing in every mode;
        the modes differ in what a crash of the machine can take back and in
        cost (1,000 adds of small records, measured on one machine):
          0  exclusive: nothing synced until flush() or close, 2-4 ms; a
             crash takes back everything since the last flush.
             shared: each change written at its end, not synced, 17-40 ms.
          1..3  each change synced when its call ends, 1.3-2.7 s; a power
             loss takes back at most the last change that returned, whole.
          4  every change that returned survives a power loss, and a mark
             around each write-back, 2.2-2.9 s (measured before its one
             sync more a change).
        For speed use batch(), or mode 0 and flush() at the points that
        must survive a crash."""
        with _lock:
            return _lib.ndx_write_mode(self._handle())

    @write_mode.setter
    def write_mode(self, mode: int) -> None:
        self._call(_lib.ndx_set_write_mode, mode, what="write mode")

    def flush(self) -> None:
        """Exclusive file: writes back the header and changed nodes and syncs
        them; a shared file is written at the end of every call (nothing to
        do)."""
        self._call(_lib.ndx_flush, what="flush")


class Index:
    """One index of an open file: iteration (ascending; .reversed(),
    .from_key()), positioning and the current record."""

    def __init__(self, file: File, index: int, start: Optional[Tuple[Key, int]] = None,
                 backwards: bool = False) -> None:
        self._f, self.number = file, index
        self._start, self._backwards = start, backwards

    def __repr__(self) -> str:
        return f"<ndx.Index {self.number} of {self._f.path!r}>"

    def __len__(self) -> int:
        """The number of records in the index (all of it, whatever from_key
        gave), counted in one pass; the index's position moves to its last
        record."""
        f, n = self._f, self.number
        h = f._handle()
        count = [0]

        @_capi.ScanFn
        def counted(_file, _index, _data, _len):
            count[0] += 1
            return 1

        with _lock:
            s = _lib.ndx_first(h, n, None, 0)
            if s == 0:
                count[0] = 1
                s = _lib.ndx_scan(h, n, None, 0, counted)
        if s not in (0, -1):
            raise _error(s, f"index {n}")
        return count[0]

    def __iter__(self) -> Iterator[Record]:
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

    def reversed(self) -> "Index":
        """The same records, descending."""
        return Index(self._f, self.number, self._start, not self._backwards)

    def __reversed__(self) -> Iterator[Record]:
        return iter(self.reversed())

    def from_key(self, key: Key, locator: int = 0) -> "Index":
        """Records from the first not below (key, locator) on (descending
        after .reversed(): from the last not above it back)."""
        return Index(self._f, self.number, (key, locator), self._backwards)

    def first(self) -> Record:
        """Stands on the index's first record and returns it; NotFound when empty."""
        return self._one(_lib.ndx_first)

    def last(self) -> Record:
        """Stands on the index's last record and returns it; NotFound when empty."""
        return self._one(_lib.ndx_last)

    def next(self) -> Record:
        """Steps to the record after the current one; NotFound at the end."""
        return self._one(_lib.ndx_next)

    def prev(self) -> Record:
        """Steps to the record before the current one; NotFound at the start."""
        return self._one(_lib.ndx_prev)

    def current(self) -> Record:
        """The current record read again; NotFound when it is gone."""
        return self._one(_lib.ndx_current)

    def _one(self, fn):
        r = self._f._position(fn, self.number)
        if r is None:
            raise NotFound(-1, f"no record in index {self.number}")
        return Record(*r[1])

    def rewrite(self, data: Data) -> None:
        """Replaces the current record's data (on a shared file: while this
        program holds its lock)."""
        d = _data(data)
        self._f._call(_lib.ndx_rewrite, self.number, d, len(d), what=f"rewrite in index {self.number}")

    def delete_current(self) -> None:
        """Deletes the current record (on a shared file: while this program
        holds its lock); the position stands in the gap."""
        self._f._call(_lib.ndx_delete_current, self.number, what=f"delete in index {self.number}")

    def lock_current(self) -> None:
        """Locks the current record (shared files); LockedError when another
        program holds it."""
        self._f._call(_lib.ndx_lock_current, self.number, what=f"lock in index {self.number}")

    def unlock_current(self) -> None:
        """Releases this program's lock on the current record."""
        self._f._call(_lib.ndx_unlock_current, self.number, what=f"unlock in index {self.number}")

    def lock(self, key: Key, locator: int = 0) -> "_RecordLock":
        """As File.lock on this index."""
        return _RecordLock(self._f, self.number, key, locator)


class _Hold:
    """The update lock held from entering to leaving (File.hold)."""

    def __init__(self, file: File) -> None:
        self._f = file

    def __enter__(self):
        self._f._call(_lib.ndx_begin_hold, what="hold")
        return self._f

    def __exit__(self, exc_type, exc, tb):
        if not self._f.closed:
            self._f._call(_lib.ndx_end_hold, what="end of hold")
        return False


class _Batch:
    """One all-or-nothing change (File.batch)."""

    def __init__(self, file: File) -> None:
        self._f = file
        self._mode: Optional[int] = None
        self._held = False

    def __enter__(self) -> File:
        f = self._f
        f._handle()
        f._batch_depth += 1
        if f._batch_depth > 1:
            return f
        try:
            if f.mode == "E":
                f.flush()  # the batch is a change of its own
                self._mode = f.write_mode
                f.write_mode = WRITE_LAZY
            else:
                f._call(_lib.ndx_begin_hold, what="batch")
                self._held = True
        except BaseException:
            f._batch_depth -= 1
            raise
        return f

    def __exit__(self, exc_type, exc, tb) -> bool:
        f = self._f
        f._batch_depth -= 1
        if f._batch_depth > 0 or f.closed:
            return False
        if self._held:
            f._call(_lib.ndx_end_hold, what="end of batch")
            return False
        try:
            if exc_type is None:
                f.flush()  # a failure here undoes the whole batch
            else:
                f._call(_lib.ndx_rollback, what="undo of the batch")
        finally:
            with _lock:
                _lib.ndx_set_write_mode(f._h, self._mode)
        return False


class _RecordLock:
    """A record lock held from entering to leaving (File.lock)."""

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


def open(path: "os.PathLike[str] | str", mode: str = "S", access: str = "rw",
         indexes: Optional[Definitions] = None) -> File:
    """Opens an existing index file.

    mode: 'S' shared (the default), 'E' exclusive, 'D' shared without other
    writers. access: 'rw' or 'r'. The key types of the indexes come from the
    file's header; indexes= gives what the file does not hold, the segment
    lists of compound indexes ({3: [ndx.STRING, ndx.descending(ndx.INT32)]}),
    and may confirm types ({1: ndx.INT32}: BadArgumentError when the file
    says otherwise). A compound index opened without its list refuses its
    keys. Raises FileNotFoundError, PermissionError, IsADirectoryError,
    FileInUseError (another program has the file in a way that excludes this
    open), DamagedFileError (not an index file) and the like."""
    return File(path, mode, access, indexes, creator=False)


_ORDERS = {"little": 1, "big": 2, "native": 3}


def create(path: "os.PathLike[str] | str", indexes: Optional[Definitions] = None, mode: str = "E",
           byte_order: str = "native") -> File:
    """Creates a new index file and opens it for reading and writing.

    indexes: {index 1..15: key type, or a segment list for a compound
    index}; the others hold text keys (ndx.STRING). mode as for open (the
    default 'E', exclusive: see File.batch for many changes); byte_order
    'little', 'big' or 'native'. Raises FileExistsError when the path is
    there, PermissionError in a folder that cannot be written."""
    if byte_order not in _ORDERS:
        raise ValueError("byte_order is 'little', 'big' or 'native'")
    return File(path, mode, "rw", indexes, creator=True, byte_order=_ORDERS[byte_order])


def check(path: "os.PathLike[str] | str", indexes: Optional[Definitions] = None) -> CheckResult:
    """Checks the file's consistency without changing it: a CheckResult with
    .ok, .problems (a list of (node, text); node -1 is the header or the
    file as a whole) and the counts. indexes: segment lists of compound
    indexes, for their order (without one, their keys are tested for
    equality only)."""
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
