"""Statuses of the engine as exceptions."""

status_text = None  # set by _capi once the library is loaded


class Error(Exception):
    """An engine status below 0: .status is the code, .text its name."""

    def __init__(self, status, what=None):
        self.status = status
        self.text = status_text(status) if status_text else str(status)
        message = f"{self.text} (status {status})"
        if what:
            message = f"{what}: {message}"
        super().__init__(message)

    def __str__(self):
        return self.args[0]


class NotFound(Error, KeyError):
    """-1: no such record, nothing left in the index, or the system refused."""


class NoCurrentRecord(Error):
    """-16: the index has no usable current record."""


class LockedError(Error):
    """-104 .. -108: a record lock stands in the way (or is missing), and -102."""


class FileInUseError(Error):
    """-101: the file is open elsewhere and cannot be shared."""


class ReadOnlyError(Error):
    """-33: a changing operation on a file opened for reading."""


class ExistsError(Error, FileExistsError):
    """-29: create found the file already there."""


class DamagedFileError(Error):
    """-5, -12, -30, -31, -40: not an index file, or a damaged one."""


class StorageError(Error):
    """-4, -7, -8, -9: the system failed to write, seek or read."""


class BadArgumentError(Error, ValueError):
    """-2, -27, -28, -32, -35, -36, -37: an argument the engine refused."""


class NoMemoryError(Error, MemoryError):
    """-34."""


_by_status = {-1: NotFound, -16: NoCurrentRecord, -101: FileInUseError, -33: ReadOnlyError,
              -29: ExistsError, -34: NoMemoryError}
for _s in (-102, -104, -105, -106, -107, -108):
    _by_status[_s] = LockedError
for _s in (-5, -12, -30, -31, -40):
    _by_status[_s] = DamagedFileError
for _s in (-4, -7, -8, -9):
    _by_status[_s] = StorageError
for _s in (-2, -27, -28, -32, -35, -36, -37):
    _by_status[_s] = BadArgumentError


def error(status, what=None):
    """The exception for a negative status."""
    return _by_status.get(status, Error)(status, what)
