"""Statuses of the engine as exceptions.

Every status below 0 raises ndx.Error or one of its subclasses, with .status
(the engine's code) and .text (its name). A failed open or create raises the
exception Python raises for the same failure of a plain file as well
(FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError,
FileExistsError, or OSError), with .errno, .strerror and .filename; a file
that another program holds in a way that excludes this open raises
FileInUseError.
"""
import builtins
import errno as _errno
import os
from typing import Callable, Dict, Optional, Type

status_text: Optional[Callable[[int], str]] = None  # set by _capi once the library is loaded


class Error(Exception):
    """An engine status below 0: .status is the code, .text its name;
    .errno is the system's error number behind it, or None."""

    status: int
    text: str
    errno: Optional[int]
    _text: Optional[str] = None  # a subclass's own reason for the status

    def __init__(self, status: int, what: Optional[str] = None, errno: Optional[int] = None,
                 filename: Optional[str] = None) -> None:
        self.status = status
        self.text = self._text or (status_text(status) if status_text else str(status))
        reason = self._text or (os.strerror(errno) if errno else self.text)
        message = f"{reason} (status {status})"
        if what:
            message = f"{what}: {message}"
        self._message = message
        if isinstance(self, OSError):
            OSError.__init__(self, errno, reason, filename)
        else:
            super().__init__(message)
            self.errno = errno

    def __str__(self) -> str:
        return self._message

    def __reduce__(self):
        return (_rebuild, (type(self), self.status, self._message, self.errno,
                           getattr(self, "filename", None)))


def _rebuild(cls, status, message, errno, filename):
    e = cls.__new__(cls)
    Error.__init__(e, status, None, errno, filename)
    e._message = message
    return e


class NotFound(Error, KeyError):
    """-1: no such record, or nothing left in the index."""


class DuplicateKeyError(Error):
    """-1 from an add: the record (key, locator) is there already, or, for
    add(..., unique=True), the key is there with a locator of 0 or more."""

    _text = "the record is there already"


class NoCurrentRecord(Error):
    """-16: the index has no usable current record."""


class LockedError(Error):
    """-104 .. -108: a record lock stands in the way (or is missing), and -102."""


class OpenError(Error, OSError):
    """An open or create the system refused (status -1), with .errno; the
    classes below are its common cases."""


class FileNotFoundError(OpenError, builtins.FileNotFoundError):
    """Open of a file that is not there (ENOENT)."""


class PermissionError(OpenError, builtins.PermissionError):
    """Open or create refused by permissions or a read-only file system
    (EACCES, EPERM, EROFS)."""


class IsADirectoryError(OpenError, builtins.IsADirectoryError):
    """Open of a directory (EISDIR)."""


class NotADirectoryError(OpenError, builtins.NotADirectoryError):
    """A part of the path is not a directory (ENOTDIR)."""


class FileExistsError(OpenError, builtins.FileExistsError):
    """-29: create found the file (or something else) already there."""


ExistsError = FileExistsError  # the name of earlier versions


class FileInUseError(OpenError):
    """-101, or an open refused with EBUSY: another program has the file
    open in a way that excludes this open (exclusively, or this open asked
    for the file alone)."""

    _text = "the file is in use: another program (or handle) has it open in a way that excludes this open"


class ReadOnlyError(Error):
    """-33: a changing operation on a file opened for reading."""


class DamagedFileError(Error):
    """-5, -12, -30, -31, -40: not an index file, or a damaged one."""


class StorageError(Error):
    """-4, -7, -8, -9: the system failed to write, seek or read."""


class BadArgumentError(Error, ValueError):
    """-2, -27, -28, -32, -35, -36, -37: an argument the engine refused."""


class NoMemoryError(Error, MemoryError):
    """-34."""


_by_status: Dict[int, Type[Error]] = {-1: NotFound, -16: NoCurrentRecord, -101: FileInUseError,
                                      -33: ReadOnlyError, -29: FileExistsError, -34: NoMemoryError}
for _s in (-102, -104, -105, -106, -107, -108):
    _by_status[_s] = LockedError
for _s in (-5, -12, -30, -31, -40):
    _by_status[_s] = DamagedFileError
for _s in (-4, -7, -8, -9):
    _by_status[_s] = StorageError
for _s in (-2, -27, -28, -32, -35, -36, -37):
    _by_status[_s] = BadArgumentError

_by_errno: Dict[int, Type[OpenError]] = {
    _errno.ENOENT: FileNotFoundError, _errno.EACCES: PermissionError, _errno.EPERM: PermissionError,
    _errno.EROFS: PermissionError, _errno.EISDIR: IsADirectoryError,
    _errno.ENOTDIR: NotADirectoryError, _errno.EEXIST: FileExistsError, _errno.EBUSY: FileInUseError,
}


def error(status: int, what: Optional[str] = None) -> Error:
    """The exception for a negative status."""
    return _by_status.get(status, Error)(status, what)


def open_error(status: int, system_error: int, path: str, what: str) -> Error:
    """The exception for a failed open or create of path: by the system's
    error number when the system refused it, else by the status."""
    if status == -29:
        return FileExistsError(status, what, system_error or _errno.EEXIST, path)
    if status == -101:
        return FileInUseError(status, what, system_error or _errno.EBUSY, path)
    if status == -1:
        cls = _by_errno.get(system_error, OpenError)
        return cls(status, what, system_error or None, path)
    cls = _by_status.get(status, Error)
    if issubclass(cls, OSError):
        return cls(status, what, system_error or None, path)
    e = cls(status, what)
    e.errno = system_error or None
    return e
