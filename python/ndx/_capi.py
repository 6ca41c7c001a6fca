"""The engine's C interface through ctypes: loading the library, prototypes.

The library (libndx.so.1) is looked for, first found wins:
  1. the file that the environment variable NDX_LIBRARY names;
  2. beside the package: libndx.so.1 in the package's own folder;
  3. the installed prefix: the folder that the install wrote into
     _location.py (CMake's install, relative to the package; pip, from
     NDX_PREFIX or pkg-config when it built the package);
  4. the system's search (LD_LIBRARY_PATH, the loader's cache, /usr/lib...).
library_path is the one loaded.
"""
import ctypes
import os
from typing import Iterator, List

from . import _errors

_here = os.path.dirname(os.path.abspath(__file__))
LIBRARY_NAME = "libndx.so.1"


def _candidates() -> Iterator[str]:
    env = os.environ.get("NDX_LIBRARY")
    if env:
        yield env
    yield os.path.join(_here, LIBRARY_NAME)
    try:
        from . import _location  # written when the module is installed
        yield os.path.normpath(os.path.join(_here, _location.LIBRARY_DIR, _location.LIBRARY_NAME))
    except ImportError:
        pass
    yield LIBRARY_NAME


def _load():
    tried: List[str] = []
    for name in _candidates():
        if os.sep in name and not os.path.exists(name):
            tried.append(f"{name}: not there")
            continue
        try:
            return ctypes.CDLL(name), name
        except OSError as e:
            tried.append(f"{name}: {e}")
    raise ImportError("the ndx engine library (libndx.so.1) was not found; set NDX_LIBRARY to its "
                      "path. Tried: " + "; ".join(tried))


lib, library_path = _load()

c_i16 = ctypes.c_int16
c_i32 = ctypes.c_int32
c_int = ctypes.c_int
c_ptr = ctypes.c_void_p
c_str = ctypes.c_char_p


class Segment(ctypes.Structure):
    """NdxSegment: one segment of a compound key (7 bytes)."""
    _fields_ = [("type", ctypes.c_ubyte), ("unused1", ctypes.c_ubyte * 3),
                ("descending", ctypes.c_ubyte), ("unused2", ctypes.c_ubyte * 2)]


class IndexSpec(ctypes.Structure):
    """NdxIndexSpec: one index definition."""
    _fields_ = [("index", ctypes.c_ubyte), ("key_type", ctypes.c_ubyte),
                ("segments", ctypes.POINTER(Segment))]


class CheckCounts(ctypes.Structure):
    _fields_ = [("problems", ctypes.c_int64), ("records", ctypes.c_int64), ("entries", ctypes.c_int64),
                ("free_nodes", ctypes.c_int64), ("empty_leaves", ctypes.c_int64)]


class HeaderInfo(ctypes.Structure):
    """NdxHeaderInfo: the header block as stored."""
    _fields_ = [("byte_order", ctypes.c_ubyte * 4), ("big_endian", ctypes.c_int16),
                ("signatures_ok", ctypes.c_int16), ("change_count", ctypes.c_uint32),
                ("root_node", ctypes.c_int32), ("height", ctypes.c_int32),
                ("nodes_used", ctypes.c_int32), ("nodes_on_disk", ctypes.c_int32),
                ("free_list", ctypes.c_int32), ("serial", ctypes.c_int32),
                ("user_value", ctypes.c_int32), ("user_area_len", ctypes.c_int32),
                ("user_area", ctypes.c_ubyte * 100), ("key_types", ctypes.c_ubyte * 22),
                ("index_tree", ctypes.c_ubyte * 22), ("tree_heights", ctypes.c_ubyte * 20),
                ("tree_roots", ctypes.c_int32 * 20), ("update_mark", ctypes.c_uint16),
                ("reopen_mark", ctypes.c_uint16), ("file_bytes", ctypes.c_int64)]


CheckReportFn = ctypes.CFUNCTYPE(ctypes.c_int, c_ptr, c_i32, c_str)
ScanFn = ctypes.CFUNCTYPE(ctypes.c_int16, c_ptr, ctypes.c_int16, c_ptr, ctypes.c_int16)

_prototypes = {
    "ndx_handle_size": (c_int, []),
    "ndx_version": (c_int, []),
    "ndx_alloc_handle": (c_ptr, []),
    "ndx_free_handle": (c_i16, [c_ptr]),
    "ndx_handle_state": (ctypes.c_char, [c_ptr]),
    "ndx_status_text": (c_str, [c_i16]),
    "ndx_current_key": (ctypes.POINTER(ctypes.c_ubyte), [c_ptr]),
    "ndx_op_locator": (c_i32, [c_ptr]),
    "ndx_op_data_len": (c_int, [c_ptr]),
    "ndx_op_data_total": (c_int, [c_ptr]),
    "ndx_key_type": (c_int, [c_ptr, c_int]),
    "ndx_write_mode": (c_int, [c_ptr]),
    "ndx_system_error": (c_int, [c_ptr]),
    "ndx_read_header_info": (c_i16, [c_str, ctypes.POINTER(HeaderInfo)]),
    "ndx_open": (c_i16, [c_ptr, c_str, ctypes.c_char, c_int, ctypes.POINTER(IndexSpec)]),
    "ndx_create": (c_i16, [c_ptr, c_str, ctypes.c_char, c_int, ctypes.POINTER(IndexSpec)]),
    "ndx_close": (c_i16, [c_ptr]),
    "ndx_flush": (c_i16, [c_ptr]),
    "ndx_set_write_mode": (c_i16, [c_ptr, c_int]),
    "ndx_next_serial": (c_i16, [c_ptr]),
    "ndx_set_serial": (c_i16, [c_ptr, c_i32]),
    "ndx_get_user_value": (c_i16, [c_ptr]),
    "ndx_set_user_value": (c_i16, [c_ptr, c_i32]),
    "ndx_read_user_area": (c_i16, [c_ptr, c_ptr, c_int]),
    "ndx_write_user_area": (c_i16, [c_ptr, c_str, c_int]),
    "ndx_find": (c_i16, [c_ptr, c_int, c_str, c_i32, c_ptr, c_int]),
    "ndx_first": (c_i16, [c_ptr, c_int, c_ptr, c_int]),
    "ndx_last": (c_i16, [c_ptr, c_int, c_ptr, c_int]),
    "ndx_next": (c_i16, [c_ptr, c_int, c_ptr, c_int]),
    "ndx_prev": (c_i16, [c_ptr, c_int, c_ptr, c_int]),
    "ndx_current": (c_i16, [c_ptr, c_int, c_ptr, c_int]),
    "ndx_scan": (c_i16, [c_ptr, c_int, c_ptr, c_int, ScanFn]),
    "ndx_rollback": (c_i16, [c_ptr]),
    "ndx_begin_hold": (c_i16, [c_ptr]),
    "ndx_end_hold": (c_i16, [c_ptr]),
    "ndx_add": (c_i16, [c_ptr, c_int, c_str, c_i32, c_str, c_int]),
    "ndx_add_unique": (c_i16, [c_ptr, c_int, c_str, c_i32, c_str, c_int]),
    "ndx_update": (c_i16, [c_ptr, c_int, c_str, c_i32, c_str, c_int]),
    "ndx_write": (c_i16, [c_ptr, c_int, c_str, c_i32, c_str, c_int]),
    "ndx_rewrite": (c_i16, [c_ptr, c_int, c_str, c_int]),
    "ndx_delete": (c_i16, [c_ptr, c_int, c_str, c_i32]),
    "ndx_delete_current": (c_i16, [c_ptr, c_int]),
    "ndx_lock_current": (c_i16, [c_ptr, c_int]),
    "ndx_unlock_current": (c_i16, [c_ptr, c_int]),
    "ndx_test_current_lock": (c_i16, [c_ptr, c_int]),
    "ndx_assign_tree": (c_i16, [c_ptr, c_int, c_int]),
    "ndx_drop_tree": (c_i16, [c_ptr, c_int]),
    "ndx_check_file": (ctypes.c_int16, [c_str, ctypes.POINTER(ctypes.POINTER(Segment)), CheckReportFn, c_ptr,
                               ctypes.POINTER(CheckCounts)]),
}

for _name, (_res, _args) in _prototypes.items():
    _f = getattr(lib, _name)
    _f.restype = _res
    _f.argtypes = _args


def status_text(status: int) -> str:
    """The engine's short English name of a status code."""
    return lib.ndx_status_text(status).decode("ascii", "replace")


_errors.status_text = status_text
