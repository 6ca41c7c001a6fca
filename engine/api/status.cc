// status.cc - the text of every status code.
#include "ndx.h"

// Each result is a string literal: it is never null, stays valid for the whole run and must not be
// freed. No handle is needed, so a failed open can be explained too.
extern "C" const char* ndx_status_text(int16_t status) {
    switch (status) {
        case NDX_GREATER_KEY: return "positioned on a greater key";
        // The key exists, though not at the locator asked for; ndx_add_unique takes this as a
        // duplicate.
        case NDX_SAME_KEY: return "positioned on the same key with a greater locator";
        case NDX_OK: return "success";
        // Also a general refusal: ndx_add_unique gives it for a duplicate key, ndx_release_claim
        // for an unknown claim, ndx_set_write_mode for a mode out of range.
        case NDX_NOT_FOUND: return "not found, or refused by the system";
        case NDX_BAD_INDEX: return "index, tree or length out of range";
        case NDX_NOT_OPEN: return "the handle is not open";
        case NDX_IO_ERROR: return "input/output error";
        case NDX_BAD_HEADER: return "not an index file";
        case NDX_SEEK_ERROR: return "seek error";
        case NDX_DISK_FULL: return "disk full";
        case NDX_READ_ERROR: return "read error";
        case NDX_BAD_FRAGMENTS: return "data fragments out of sequence";
        case NDX_NO_CURRENT: return "no current entry";
        case NDX_BAD_SPEC_INDEX: return "index definition names an index above 15";
        // A partial success: ndx_read_user_area has filled the buffer up to its capacity.
        case NDX_TRUNCATED: return "user area longer than the buffer";
        case NDX_FILE_EXISTS: return "the file already exists";
        case NDX_BAD_TREE: return "damaged tree";
        case NDX_NODE_OUT_OF_RANGE: return "node beyond the file";
        case NDX_BAD_BYTE_ORDER: return "byte order not 1, 2 or 3";
        case NDX_READ_ONLY: return "the handle is read-only";
        case NDX_NO_MEMORY: return "out of memory";
        case NDX_KEY_TYPE_MISMATCH: return "key type mismatch";
        case NDX_INDEX_NOT_EMPTY: return "the index holds entries";
        case NDX_BAD_SEGMENTS: return "bad segment list";
        case NDX_UPDATE_PENDING: return "an update was left unfinished";
        // The path-based calls also give this when the platform cannot lock bytes.
        case NDX_FILE_IN_USE: return "the file is in use";
        case NDX_LOCK_BUSY: return "the update lock was not granted";
        case NDX_LOCKED_BY_OTHER: return "locked by another user";
        case NDX_LOCKED_BY_ME: return "locked by this user";
        case NDX_NOT_LOCKED: return "not locked";
        case NDX_NOT_LOCKED_BY_ME: return "not locked by this user";
        case NDX_RELOCK_FAILED: return "locks not regained after a commit";
        case NDX_NO_USER_SLOT: return "no free user slot";
        // A status added without a case above ends here.
        default: return "unknown status";
    }
}
