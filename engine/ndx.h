/*
 * ndx.h - the public interface of the index-file engine.
 *
 * One index file holds records under up to twenty numbered indexes. A record is
 * a key (of the index's declared type), a 32-bit locator and optional data. The
 * file is a 1024-byte header block followed by 1024-byte nodes that form up to
 * 21 B+-trees. Several processes may have one file open at once; they serialise
 * on a one-byte update lock and notice each other's changes through a change
 * counter in the header.
 *
 * Conventions shared by every operation:
 *  - The handle comes first (all but ndx_set_cache_size). The handle lives in the
 *    caller's memory and must neither move nor be copied while the file is open.
 *  - Every operation returns a signed 16-bit status: 0 success, 1 and 2 near hits
 *    of a search, negative values errors (table below). Nothing is thrown and
 *    nothing is printed.
 *  - Order of checks: handle open (-3, not stored in last_status), read-only
 *    handle for changing operations (-33, not stored), index number 1..20 (-2,
 *    stored), then the work inside an access bracket.
 *  - After a successful search or step, current_key holds the key of the entry
 *    reached followed by its first fragment's data, op_locator its locator, and
 *    the caller's buffer the record's data (all fragments joined, cut at the
 *    capacity): op_data_len bytes delivered out of op_data_total.
 *  - The engine is single-threaded and not re-entrant: its node buffers and the
 *    node cache are shared by all handles of the process. Calls from several
 *    threads must be serialised by the caller.
 *  - A handle belongs to the process that opened it. A child made by fork()
 *    inherits no open handle: in the child the parent's handles count as closed
 *    (-3; ndx_close on them does nothing), the parent's cached nodes are
 *    forgotten without being written, and the engine's inherited descriptors
 *    are closed, so the parent's close releases every lock of the file. A child
 *    opens the files it needs itself.
 *
 * Status groups used in the operation comments below:
 *  [bracket]  the access bracket around the work can fail to begin or end,
 *             and every operation gives the same status for the same cause:
 *             -102 (update lock not granted: refused, or held by another
 *             program beyond the bound of ndx_set_lock_wait), -4/-7/-8/-9
 *             (reading the header or writing the changes back; detail in
 *             io_status, the system's reason in ndx_system_error), -34 (no
 *             memory for a cursor, reported at the end), -40 for changing
 *             operations (update-in-progress mark set, write mode 4 or a
 *             mark left by a dead writer) and for every operation of a handle
 *             opened for reading only that finds a journal a dead writer left
 *             which it can neither roll back nor read;
 *  [tree]     a damaged or unreadable tree: -30 (node out of range or
 *             inconsistent), -12 (data fragments out of sequence) and the
 *             I/O codes -4/-7/-8/-9 of a node read or write;
 *  [write]    changing the file also gives -8 (no space, file too large) and
 *             -31 (allocation handed out a node beyond the file).
 * A status of 1 may also come from a key comparison that met a code that is
 * no key type (it is left in deferred_status and reported by the bracket).
 *
 * Data buffers. Every read operation that delivers a record's data takes a
 * buffer and its capacity: the record's data, all fragments joined, is
 * copied up to the capacity (cutting is not an error); op_data_len is then
 * the number of bytes delivered and op_data_total the record's full length.
 * A null buffer or a capacity of 0 delivers nothing: op_data_total is then 0
 * and op_data_len is the length of the first fragment's data, which
 * current_key holds behind the key (at most 244 - key length bytes). A
 * negative capacity is refused with -2. Write operations take the data and
 * its length; a null pointer is allowed with length 0 only (-2 otherwise).
 *
 * Locators are signed 32-bit values chosen by the caller; equal keys are
 * ordered by the sign of the wrapping difference of their locators, so the
 * locators of one key must lie within 2^31 - 1 of each other (for example all
 * in 0 .. 2^31 - 1) to have a consistent order. Integer keys (types 3, 4, 5,
 * 10) follow the same rule: a comes after b when a - b, taken in the type's
 * width, is positive as a signed number, which is an order only while all keys
 * of one index lie within half the type's range of one another (the largest
 * minus the smallest at most 32767 for 16 bits, for example -16384 .. 16383,
 * and 2147483647 for 32 bits). An add that would break this is refused with
 * -2 and changes nothing; the checker reports an index whose keys already
 * break it. Real keys (6, 7) that are not a number are refused with -2.
 *
 * Write modes (ndx_set_write_mode). Open sets 3 for an exclusive handle and 1
 * for a shared one. Create writes the new file itself in mode 0 and then opens
 * it, so the handle ndx_create returns starts like an opened one: in 3
 * (exclusive) or 1 (shared). "Written" means handed to the system
 * (pwrite): other processes see it at once through the system's page cache,
 * and it survives the end of the program. "Synced" means fsync: it survives a
 * crash of the machine. Every change is all or nothing whatever the mode: a
 * rollback journal beside the file ("<file>-journal") keeps the originals of
 * the blocks a change overwrites, a call that fails leaves the file as it was,
 * and a change cut short by a killed program or a crash is rolled back by the
 * next opener or the next call of a shared handle.
 *   0 NDX_WRITE_LAZY     Exclusive: header and nodes stay in the handle and
 *                        the node cache until ndx_flush, close or eviction
 *                        (the blocks the file grows by too, so a full disk
 *                        shows there: -8); a
 *                        change is the span from one flush (or the open) to
 *                        the next, undone whole when the program dies or a
 *                        call fails. Shared: each change is written when its
 *                        call ends, without a sync: survives the program, not
 *                        a crash of the machine. No syncs: the fastest mode.
 *   1 NDX_WRITE_HEADER   each change is written and synced when its call ends
 *                        (the journal once more before the first overwrite).
 *                        Promise: after a crash or power loss the file holds
 *                        every change whose call returned, except perhaps the
 *                        last one, which is then missing whole; the change
 *                        that was running is there whole or not at all. The
 *                        last change is safe too once any later sync completed
 *                        (the next change's or the close).
 *   2 NDX_WRITE_LEAVES   as 1 (exclusive handles only).
 *   3 NDX_WRITE_THROUGH  as 1 (exclusive handles only; the exclusive default).
 *   4 NDX_WRITE_MARKED   Promise: after a crash or power loss the file holds
 *                        every change whose call returned (the journal's end of
 *                        the change is synced before the call returns: one
 *                        sync more than 1); the change that was running is
 *                        there whole or not at all. It also lays an
 *                        update-in-progress mark (two more syncs) around each
 *                        write-back for programs that do not know the
 *                        journal: they refuse a file left half written (-40);
 *                        this engine rolls it back instead.
 * A shared handle asked for 2 or 3 takes 1. Close and ndx_flush write
 * everything back and sync in every mode; only a shared handle in mode 0 that
 * wrote nothing since its last sync (a program that only read) closes without
 * a sync, since the raised counter that its close writes is all a crash could
 * take back. For speed choose 0 and call
 * ndx_flush (exclusive) or close at the points that must survive a crash.
 * Every call of a shared handle takes and gives back the update lock (once for
 * a run of calls inside ndx_begin_hold): a read takes it shared, so that any
 * number of programs read at once (three system calls: a look at the writers'
 * turnstile, the lock, the lock back), a change takes it
 * exclusively, waiting for the readers inside while new ones wait behind it
 * (three system calls too). A read that finds the file as the handle left it
 * costs little more, one that finds it changed by another process drops the
 * handle's cached nodes; a read that finds a change that a program which died
 * left half done takes the lock as a writer and undoes that change first. An
 * open and a close of a handle that may write take the lock as a writer. A change of a shared handle also writes its journal
 * (some ten system calls, no sync in mode 0). An exclusive handle takes no
 * lock per call.
 *
 * Stored form of the keys (what the key argument points to, and what
 * current_key holds). Keys are never converted by the file's byte order:
 * integers and reals are in the machine's order, so an index of integer or
 * real keys written on a machine of the other byte order comes back with the
 * same bytes in an order that holds on the writer's machine only.
 *   0  NDX_KEY_STRING         text, then a zero byte; bytes compare unsigned.
 *                             "abc" is 61 62 63 00 (4 bytes).
 *   1  NDX_KEY_STRING_NOCASE  as 0, with A-Z compared as a-z.
 *   2, 16..20 NDX_KEY_COUNTED a length byte n, then n bytes compared unsigned
 *                             (a shorter key that is a prefix comes first).
 *                             "abc" is 03 61 62 63 (4 bytes).
 *   3, 4, 10 NDX_KEY_INT16    16-bit integer: 1000 is E8 03 on a little-endian
 *                             machine, 03 E8 on a big-endian one.
 *   5  NDX_KEY_INT32          32-bit integer: 1000 is E8 03 00 00 (little-endian).
 *   6  NDX_KEY_FLOAT          IEEE single, 4 bytes; 7 NDX_KEY_DOUBLE IEEE double,
 *                             8 bytes; 1.0f is 00 00 80 3F (little-endian).
 *                             Compared by the sign of their difference: an
 *                             infinity or a NaN never equals itself, so such
 *                             keys cannot be found again.
 *   9  NDX_KEY_BYTES6         six bytes compared unsigned, first byte first.
 *   8  NDX_KEY_COMPOUND       a length byte n (the bytes that follow), then
 *                             one value per segment in the segment's own
 *                             stored form, back to back. With the segments
 *                             {STRING, INT32 descending}, ("ab", 5) is
 *                             07 61 62 00 05 00 00 00 (little-endian). Keys
 *                             compare segment by segment (a descending
 *                             segment reversed) until the list or either key
 *                             ends.
 * A key, length byte or zero byte included, is at most 242 bytes long (243 in
 * index 20, which holds the record locks).
 */
#ifndef NDX_H
#define NDX_H

#include <stdint.h>

/* Version of this interface; the library's is ndx_version(). */
#define NDX_VERSION_MAJOR 1
#define NDX_VERSION_MINOR 0
#define NDX_VERSION_PATCH 0
#define NDX_VERSION (NDX_VERSION_MAJOR * 10000 + NDX_VERSION_MINOR * 100 + NDX_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes ------------------------------------------------------- */
#define NDX_GREATER_KEY 2          /* search: next entry, greater key */
#define NDX_SAME_KEY 1             /* search: same key, greater locator or fragment */
#define NDX_OK 0                   /* success; search: exact entry */
#define NDX_NOT_FOUND (-1)         /* no such entry; system refused; lock refused */
#define NDX_BAD_INDEX (-2)         /* index/tree number, user-area or insert limits */
#define NDX_NOT_OPEN (-3)          /* the handle is not an open handle */
#define NDX_IO_ERROR (-4)          /* a write, commit, sync or write-back failed */
#define NDX_BAD_HEADER (-5)        /* not an index file */
#define NDX_SEEK_ERROR (-7)        /* a seek did not reach the asked position */
#define NDX_DISK_FULL (-8)         /* incomplete write, no space, file too large */
#define NDX_READ_ERROR (-9)        /* a read failed or came back short */
#define NDX_BAD_FRAGMENTS (-12)    /* data fragments out of sequence */
#define NDX_NO_CURRENT (-16)       /* no usable current entry */
#define NDX_BAD_SPEC_INDEX (-27)   /* an index definition names an index above 15 */
#define NDX_TRUNCATED (-28)        /* user area longer than the caller's buffer */
#define NDX_FILE_EXISTS (-29)      /* create found the file already there */
#define NDX_BAD_TREE (-30)         /* damaged tree, or an inconsistent node to store */
#define NDX_NODE_OUT_OF_RANGE (-31)/* allocation handed out a node beyond the file */
#define NDX_BAD_BYTE_ORDER (-32)   /* create's byte order is not 1, 2 or 3 */
#define NDX_READ_ONLY (-33)        /* changing operation on a read-only handle */
#define NDX_NO_MEMORY (-34)        /* no memory for the cache or a cursor */
#define NDX_KEY_TYPE_MISMATCH (-35)/* key type above 20, or not the file's */
#define NDX_INDEX_NOT_EMPTY (-36)  /* key type of a non-empty index cannot change */
#define NDX_BAD_SEGMENTS (-37)     /* segment list empty, too long or of bad types */
#define NDX_UPDATE_PENDING (-40)   /* the update-in-progress mark is set */
#define NDX_FILE_IN_USE (-101)     /* no locking, and the exclusive open was refused */
#define NDX_LOCK_BUSY (-102)       /* the update lock was not granted */
#define NDX_LOCKED_BY_OTHER (-104) /* the entry is locked by another live user */
#define NDX_LOCKED_BY_ME (-105)    /* the entry is locked by this user */
#define NDX_NOT_LOCKED (-106)      /* the entry is not locked */
#define NDX_NOT_LOCKED_BY_ME (-107)/* change of an entry this user has not locked */
#define NDX_RELOCK_FAILED (-108)   /* after a commit by reopening, a lock came not back */
#define NDX_NO_USER_SLOT (-109)    /* all 210 user slots are taken */

/* Detail codes left in the drop-tree diagnostics, never returned. */
#define NDX_DROP_ROOT_UNREADABLE (-201)
#define NDX_DROP_NODE_UNREADABLE (-211)

/* ---- Key types ------------------------------------------------------------ */
#define NDX_KEY_STRING 0          /* zero-terminated text, unsigned bytes */
#define NDX_KEY_STRING_NOCASE 1   /* zero-terminated text, A-Z as a-z */
#define NDX_KEY_COUNTED 2         /* length byte n, then n bytes */
#define NDX_KEY_INT16 3           /* 16-bit, wrapping difference */
#define NDX_KEY_INT16_B 4
#define NDX_KEY_INT32 5           /* 32-bit, wrapping difference */
#define NDX_KEY_FLOAT 6           /* IEEE single */
#define NDX_KEY_DOUBLE 7          /* IEEE double */
#define NDX_KEY_COMPOUND 8        /* length byte, then segment values */
#define NDX_KEY_BYTES6 9          /* six bytes, unsigned */
#define NDX_KEY_INT16_C 10
#define NDX_KEY_COUNTED_16 16
#define NDX_KEY_COUNTED_17 17
#define NDX_KEY_COUNTED_18 18
#define NDX_KEY_COUNTED_19 19
#define NDX_KEY_COUNTED_20 20
#define NDX_SEGMENT_END 31        /* type byte that ends a segment list */

/* Write modes: when changes reach the disk. */
#define NDX_WRITE_LAZY 0
#define NDX_WRITE_HEADER 1
#define NDX_WRITE_LEAVES 2
#define NDX_WRITE_THROUGH 3
#define NDX_WRITE_MARKED 4

/* Limits of the format. */
#define NDX_MAX_INDEX 20
#define NDX_USER_SLOTS 210
#define NDX_USER_AREA_MAX 100
#define NDX_MAX_KEY 242           /* longest key an entry may carry */
#define NDX_MAX_FRAGMENTS 128
#define NDX_PATH_MAX 4096         /* bytes of the handle's path, terminator included */

/* One segment of a compound key, 7 bytes in the caller's memory. */
typedef struct NdxSegment {
    unsigned char type;       /* key type 0..20, or NDX_SEGMENT_END */
    unsigned char unused1[3];
    unsigned char descending; /* not 0: the segment sorts descending */
    unsigned char unused2[2];
} NdxSegment;

/* One index definition; an array of them ends with index 0. */
typedef struct NdxIndexSpec {
    unsigned char index;          /* 1..15; 0 ends the array */
    unsigned char key_type;       /* 0..20 */
    const NdxSegment *segments;   /* compound: the segment list (caller-owned), or 0 */
} NdxIndexSpec;

typedef struct NdxCursor NdxCursor;

/*
 * The handle of one open index file. Fields are in the order the engine
 * documents them; the eight signature letters V A L I D A T E are spread over
 * the record and, with state 'O', make a handle count as open. Callers read
 * current_key and last_status directly; everything else belongs to the engine.
 */
typedef struct NdxFile {
    char sig1;                        /* 'V' */
    char sig2;                        /* 'A' */
    int16_t op_index;                 /* request: index number 1..20 */
    const unsigned char *op_key;      /* request key; after a search: current_key */
    int32_t op_locator;               /* request locator / current locator / value */
    unsigned char *op_data;           /* request data buffer, or 0 */
    int16_t op_data_len;              /* in: capacity or length; out: delivered */
    char state;                       /* 'O' open, 'C' closed */
    int16_t op_data_total;            /* out: full data length of the record */
    int16_t last_status;              /* status of the last operation */
    int16_t io_status;                /* detail of the last failed I/O step */
    int16_t deferred_status;          /* error reported by the outermost bracket end */
    char sig3;                        /* 'L' */
    unsigned char byte_order[4];      /* byte-order mark as stored in the file */
    int32_t root_node;                /* root of tree 0 */
    char sig4;                        /* 'I' */
    int16_t height;                   /* levels of tree 0 */
    int32_t nodes_used;               /* next node number never handed out */
    int32_t serial;                   /* serial counter */
    int32_t nodes_on_disk;            /* node blocks the file holds */
    int32_t free_list;                /* first free node, -1 none */
    int32_t reserved_a;               /* header offset 64, carried */
    int32_t user_value;               /* kept for the caller */
    unsigned char reserved_b[4];      /* header offset 340, carried as bytes */
    unsigned char reserved_c[4];      /* header offset 344, carried as bytes */
    int16_t user_area_len;            /* 0..100 */
    unsigned char user_area[100];     /* kept for the caller */
    unsigned char key_types[22];      /* key type of index 0..21 */
    const NdxSegment *segments[22];   /* segment list of index 0..21, caller-owned */
    unsigned char index_tree[22];     /* tree of index 1..22 (element i-1) */
    unsigned char tree_heights[20];   /* levels of tree 1..20 (element t-1) */
    int32_t tree_roots[20];           /* root of tree 1..20 (element t-1) */
    char sig5;                        /* 'D' */
    int dos_handle;                   /* the platform's handle of the open file, -1 none */
    int16_t header_dirty;             /* the header copy must be written back */
    int16_t search_override;          /* 0, -1 (land on first) or +1 (behind last) */
    int16_t work_tree;                /* tree whose root and height the node code uses */
    char sig6;                        /* 'A' */
    uint16_t op_fragment;             /* fragment byte of the request / current entry */
    unsigned char current_key[256];   /* key of the current entry, then its data */
    int16_t descent_index;            /* index for which descent_path holds, -1 none */
    int32_t descent_path[20];         /* node entered at each level (0 = leaf) */
    int32_t descent_used[20];         /* node of each level whose reference was followed */
    int16_t last_compare;             /* result of the last entry comparison */
    int16_t last_key_compare;         /* key part of it */
    char path[NDX_PATH_MAX];          /* the file's path */
    int16_t write_mode;               /* 0..4 */
    int16_t file_grew;                /* node blocks appended since the last commit (2: not all written yet) */
    uint32_t change_count;            /* change counter as last seen or written */
    int16_t user_slot;                /* 0..209, -1 none */
    char open_mode;                   /* 'E' exclusive, 'S' shared, 'D' deny writers */
    unsigned char access;             /* 2 read and write, 1 read only */
    char update_lock_state;           /* 'L' held (a writer's), 'S' shared (a reader's), 'U' not */
    uint8_t read_depth;               /* nesting of read brackets */
    uint8_t write_depth;              /* nesting of write brackets */
    int16_t mark_tried;               /* the update mark was written or tried */
    int16_t mark_set;                 /* this handle set the update mark */
    int16_t hold_locks;               /* while 1, record locks are left alone */
    int32_t drop_fail_node;           /* node at which a tree drop failed */
    int16_t drop_fail_code;           /* -201 or -211 */
    int64_t file_pos;                 /* position set by the last seek */
    char sig7;                        /* 'T' */
    char entry_lock_state[21];        /* per index 1..21 (element i-1): 'L' or 'U' */
    NdxCursor *cursor[21];            /* per index 1..21 (element i-1), 0 until used */
    char sig8;                        /* 'E' */
    int32_t opener;                   /* process that opened the handle (see below) */
    int32_t system_error;             /* read through ndx_system_error */
} NdxFile;

/* The function ndx_scan calls for each record: not 0 to go on, 0 to stop. */
typedef int16_t (*NdxScanFn)(NdxFile *file, int16_t index, void *data, int16_t len);

/* ---- Handle ---------------------------------------------------------------- */

/* 'O' or 'C' when all eight signature letters are in place and the state byte
 * holds that letter, else 'I'. A handle opened by another process (inherited
 * through fork) reports 'C'. */
char ndx_handle_state(const NdxFile *file);

/* A short English text for a status code; never null, static storage. */
const char *ndx_status_text(int16_t status);

/* The system's error number (errno) behind the handle's last failed system
 * call: a refused open or create (-1; EBUSY when another opener's sharing mode
 * excludes this one), a failed read, write, sync or close (-9, -4, -8, -1) of
 * the file or of the journal beside it. 0 when the last such failure was none
 * of the system's (a short read of a truncated file, a write that came short,
 * a damaged node or journal record), or when nothing failed since the open.
 * Kept when an open fails, so that a caller can tell a missing file (ENOENT)
 * from a permission refusal (EACCES) from a file another program holds
 * (EBUSY). 0 for a null handle. */
int ndx_system_error(const NdxFile *file);

/* ---- Open, create, close ------------------------------------------------- */

/* Every open and create status is also stored in last_status. */

/* Opens an existing index file. mode: 'E' exclusive, 'D' shared without other
 * writers, anything else shared ('S'); a shared open that the system refuses is
 * retried exclusively. access: 2 read and write, 1 read only (a user who may
 * not write the file opens it so and shares it like anyone else). defs: index
 * definitions (key types to confirm, segment lists to install), or 0: then
 * indexes 0..14 must have the default type 0 (index 15 may hold any type).
 * An open that fails leaves the file's bytes as they were. A writer that died
 * in the middle of a change is rolled back by the open, when it may write the
 * file; a read-only handle that may not reads through the originals in the
 * journal instead (in memory, writing nothing): it sees the file as it was
 * before the change, until a writer rolls it back.
 * Returns 0 with the handle open; otherwise the handle is closed and the status
 * is -1 (cannot open), -101, -102 (shared: the update lock stayed held beyond
 * the bound of ndx_set_lock_wait), -4/-9 (reopen mark), -7/-9 (header), -5
 * (not an index file), -109 (no user slot), -40 (update mark set, or a dead
 * writer's journal that this user cannot read), -27/-35/-37
 * (definitions) or -34. */
int16_t ndx_open(NdxFile *file, const char *path, char mode, int access,
                 const NdxIndexSpec *defs);
/* ndx_open(file, path, 'E', 2, 0). */
int16_t ndx_open_exclusive(NdxFile *file, const char *path);

/* Creates a new index file (never over an existing one: -29) and opens it in
 * the given mode with access 2. byte_order: 1 little-endian, 2 big-endian, 3 the
 * machine's. The new file is 4096 bytes: header block, an empty root leaf and
 * two spare nodes, written in write mode 0; the handle then starts in the
 * write mode an open in that mode sets (3 exclusive, 1 shared). Returns 0,
 * -32, -29, -1, -27, -35, -4, -8, or an open code;
 * on failure no file is left behind, unless the final open failed while
 * another program had already opened the new file. */
int16_t ndx_create(NdxFile *file, const char *path, char mode, int byte_order,
                   const NdxIndexSpec *defs);
/* ndx_create(file, path, 'E', 1, 0). */
int16_t ndx_create_exclusive(NdxFile *file, const char *path);

/* Writes back the header and changed nodes, releases record locks and the user
 * slot and closes the file. 0 with the handle closed. A write-back that fails
 * gives -4 whatever its cause: io_status then holds the failed transfer's own
 * code when it was one of the header or a node (-4 write or sync, -7 seek, -8
 * no space or a short write, -9 read), ndx_system_error the system's reason.
 * Its bracket can fail to begin as any call's ([bracket]: -102, -4, and -40
 * for a handle opened for reading only that finds a dead writer's journal
 * which it can neither roll back nor read). In all these the handle stays open
 * and close may be called again (after a writer rolled the file back). When the system's close itself fails (-1), the
 * descriptor is gone all the same: the handle is closed and the error only
 * reported (ndx_system_error tells why). When the journal beside the file
 * cannot be made (a folder this user may not write), nothing is written and the
 * handle is closed all the same: 0 when it changed nothing, else -4 with the
 * system's reason (ndx_system_error), its unwritten changes lost; every change
 * is refused at its own call there, so only a change made before the folder
 * stopped taking files can be lost. -3 for a handle that is not open. */
int16_t ndx_close(NdxFile *file);

/* Exclusive handle: writes the header and changed nodes and commits. Shared
 * handles are always written back; for them, and for a read-only handle, this
 * returns 0 at once. -3, -4 (write or sync failed), -7, -8, -9. */
int16_t ndx_flush(NdxFile *file);

/* Exclusive handle: undoes every change since the open or the last ndx_flush
 * that has not been committed (in write mode 0 that is all of them; in modes
 * 1..4 each call commits its own change, and nothing is left to undo). The
 * file's blocks are put back from the rollback journal, blocks it grew by are
 * cut off, the handle's cached nodes are dropped and the header is read
 * again; positions are found again as after another program's change. One
 * flush, a run of changes in mode 0, then ndx_flush or ndx_rollback make the
 * run one all-or-nothing change. Shared and read-only handles: 0 at once.
 * 0, -3, or -4 when the file could not be restored:
 * the handle's changes are dropped all the same, and its next call rolls the
 * file back before it reads (as the next opener would). */
int16_t ndx_rollback(NdxFile *file);

/* A journal is applied only to the file it was written for. One found beside
 * the file that was written for another (the file was replaced, by a copy over
 * it or a rename onto its name, while a change of the old one was cut short)
 * is never applied and the file is not touched; the journal is kept under the
 * file's name followed by NDX_UNAPPLIED_JOURNAL_SUFFIX (replacing an older one
 * there) unless the folder refuses the rename. The file then holds what was
 * copied or moved there. Returns 1 when this handle found such a journal (at
 * open, or at a later call of a shared handle), 0 when not, -3 for a handle
 * that is not open. */
#define NDX_UNAPPLIED_JOURNAL_SUFFIX "-journal-unapplied"
int ndx_unapplied_journal(const NdxFile *file);

/* Changes the declared key type of empty indexes and installs segment lists.
 * Runs inside a write bracket. -3, -33, -35, -27, -36, -37 or a tree code. */
int16_t ndx_define_indexes(NdxFile *file, const NdxIndexSpec *defs);
/* Gives index 16..19 key type 0..20 while the index is empty. The header
 * holds a key type for these indexes (other programs of the format set them),
 * but definitions stop at index 15; this call is how a tool that copies such a
 * file gives the copy the same types. Index 20 keeps type 2 (the record locks).
 * No segment list can be installed for these indexes: an index of compound
 * type (8) among them is carried, but records cannot be added to it or read
 * from it (-35). Runs inside a write bracket and writes the header. 0, -3,
 * -33, -27 (index outside 16..19), -35 (type outside 0..20), -36 (the index
 * holds entries), [bracket], [tree]. */
int16_t ndx_set_key_type(NdxFile *file, int index, int key_type);

/* ---- Header values and write mode ------------------------------------------ */

/* None of these stores its status in last_status. A changed value reaches the
 * file as the write mode says (at once in modes 1..3). */

/* Sets the write mode 0..4 (above): 0, -3, -1 (mode out of range, unchanged).
 * A shared handle asked for 2 or 3 takes 1. */
int16_t ndx_set_write_mode(NdxFile *file, int mode);
/* Hands out the serial counter in op_locator and advances it (wrapping); each
 * number once across all processes sharing the file. Allowed on a read-only
 * handle. 0, -3, [bracket], or the header write's -4/-7/-8. */
int16_t ndx_next_serial(NdxFile *file);
/* 0, -3, -33, [bracket], or the header write's -4/-7/-8. */
int16_t ndx_set_serial(NdxFile *file, int32_t value);
/* The user value in op_locator: 0, -3, [bracket]. */
int16_t ndx_get_user_value(NdxFile *file);
/* 0, -3, -33, [bracket], or the header write's -4/-7/-8. */
int16_t ndx_set_user_value(NdxFile *file, int32_t value);
/* Copies the user area (0..100 bytes): stored length in op_data_len, bytes
 * copied in op_data_total (the opposite sense to record data). 0, -28 (longer
 * than capacity: the first capacity bytes copied), -2 (negative capacity), -3,
 * [bracket]. */
int16_t ndx_read_user_area(NdxFile *file, void *buffer, int capacity);
/* Replaces the user area with length 0..100 bytes: 0, -2 (length outside
 * 0..100, nothing changed), -3, -33, [bracket], or the header write's code. */
int16_t ndx_write_user_area(NdxFile *file, const void *buffer, int length);

/* ---- Search and navigation ------------------------------------------------- */

/* Positions index on the first entry not below (key, locator) and delivers its
 * data. 0 exact, 1 same key and greater locator, 2 greater key, -1 nothing left
 * in the index; -2 (index,
 * negative capacity), -3, -35 (compound index without segment list),
 * [bracket], [tree]. key may point into current_key.
 * The steps below deliver the record reached the same way and return 0, -1
 * (the index has no record there: empty, or the end or start reached), -2,
 * -3, [bracket] or [tree].
 * A shared handle that holds the lock on the index's current record releases
 * it first in ndx_find, ndx_first, ndx_last, ndx_next, ndx_prev and ndx_scan
 * (after -2 and the start of the bracket). When the release cannot be written
 * the call returns the release's status ([bracket] of its write, such as
 * -4/-8 with the system's reason in ndx_system_error, or [tree]) and moves
 * nothing: the current record, the position and the lock stay as they were,
 * the lock's entry in the file too, and a later call can still release it. */
int16_t ndx_find(NdxFile *file, int index, const void *key, int32_t locator,
                 void *data, int capacity);
int16_t ndx_first(NdxFile *file, int index, void *data, int capacity);
int16_t ndx_last(NdxFile *file, int index, void *data, int capacity);
/* Steps of a walk. A walk (the steps of one direction since the last search
 * and the last change of the file) never delivers a record twice: where a
 * damaged leaf chain leads back to a leaf the walk has left, the step returns
 * -30 instead. */
int16_t ndx_next(NdxFile *file, int index, void *data, int capacity);
int16_t ndx_prev(NdxFile *file, int index, void *data, int capacity);
/* Re-reads the current record: 0, -1 (none or deleted), -16 (shared: another
 * process removed it), -2, -3, [bracket], [tree]. */
int16_t ndx_current(NdxFile *file, int index, void *data, int capacity);
/* Steps to the record after the current one, then through the following ones,
 * calling fn for each (inside one read bracket) until fn returns 0 (result 0)
 * or the index ends (-1); -30 where the leaf chain leads back to a leaf the
 * scan has left; -2, -3, [bracket], [tree]. fn must not call the engine. */
int16_t ndx_scan(NdxFile *file, int index, void *data, int capacity, NdxScanFn fn);

/* Holds a shared handle's update lock from ndx_begin_hold to ndx_end_hold, so
 * that the calls in between take no lock each and find the file as the last
 * one left it: one lock pair for a run of reads (a walk, a report) instead of
 * one per call. Each call still returns its own status, and a change made
 * inside a hold is written back when its call ends, as always. While the hold
 * lasts no other process can change the file, open or close it (they wait).
 * A handle that may write holds the lock exclusively, so that no other process
 * reads either, and another handle of this process on the file gets -102 at
 * once; a read-only handle holds it shared, beside other readers. Keep holds
 * short, and never wait for a user, a terminal or a pipe while one is open.
 * Holds do not nest. ndx_close ends a hold. An exclusive handle has nothing to
 * hold: both return 0.
 * Begin: 0, -3, -105 (a hold is open already), or the status of a bracket
 * that cannot begin ([bracket]: -102 when the update lock was not granted,
 * also when it stayed held beyond the bound of ndx_set_lock_wait; -4/-9 when
 * the file could not be read, detail in io_status), with nothing held. End: 0, -3, -106 (no hold is open), or -1 (the lock could not
 * be given back). */
int16_t ndx_begin_hold(NdxFile *file);
int16_t ndx_end_hold(NdxFile *file);

/* How long the calls of this process wait for a file's update lock while
 * another program holds it (in a change, or in a hold): a shared handle's
 * calls, its open and close, ndx_begin_hold, and the path calls that read a
 * file whole (check, stats, salvage). limit_ms < 0 waits for ever (the
 * default: tries for up to 80 microseconds, then waits in the kernel); 0 does
 * not wait; otherwise a wait ends after limit_ms milliseconds and the call
 * returns -102 with nothing done (an open leaves the handle closed). A bounded
 * wait tries the lock for up to 80 microseconds, then every 10 ms, and sleeps
 * in between. notice (may be null) is called once in each wait that
 * has lasted notice_ms, from the waiting call (so that a program can say
 * what it waits for); it must not call the engine. The setting holds for
 * every file and thread of the process until it is set again. */
typedef void (*NdxWaitFn)(void *ctx);
void ndx_set_lock_wait(int32_t limit_ms, int32_t notice_ms, NdxWaitFn notice, void *ctx);

/* ---- Adding, replacing and deleting records --------------------------------- */

/* Adds a record unless one with the same key and locator exists (-1). Data of
 * 0 .. 128 * (244 - key length) bytes; keys of at most 242 bytes (-2
 * otherwise, and for a negative length or null data with a length); -2 also
 * for a key that would break the index's key order or a real that is not a
 * number (see Locators and integer keys, at the top). After success the index
 * stands on the new record. -3, -33, -2, -1, -35 (compound index without
 * segment list), [bracket], [tree], [write]. A failed add leaves no part of
 * the record in the file.
 * The changes below return the same codes besides their own. */
int16_t ndx_add(NdxFile *file, int index, const void *key, int32_t locator,
                const void *data, int length);
/* Adds a record only when no record has this key with a locator of 0 or more
 * (-1 otherwise). */
int16_t ndx_add_unique(NdxFile *file, int index, const void *key, int32_t locator,
                       const void *data, int length);
/* Replaces the data of the record (key, locator); -1 when there is none. On a
 * shared handle it holds the record lock for the length of the call and leaves
 * none behind (-104 when another live user holds it; a lock this handle held
 * on the index's current record is released first, as by every search); it
 * writes no lock entry, since no other program can look in while it runs. A
 * failed replacement leaves the old record in place. */
int16_t ndx_update(NdxFile *file, int index, const void *key, int32_t locator,
                   const void *data, int length);
/* As ndx_update, but adds the record when it does not exist. */
int16_t ndx_write(NdxFile *file, int index, const void *key, int32_t locator,
                  const void *data, int length);
/* Replaces the data of the index's current record: -1 without one; on a
 * shared handle -107 unless this handle holds its record lock (kept);
 * -16 when another process removed it. */
int16_t ndx_rewrite(NdxFile *file, int index, const void *data, int length);
/* Deletes the record (key, locator) with all its fragments: 0, -1 when there
 * is none, -104 (shared) when another live user locked it, -4, -30, -12. */
int16_t ndx_delete(NdxFile *file, int index, const void *key, int32_t locator);
/* Deletes the current record: -1 without one (or already deleted); on a shared
 * handle -107 unless this handle holds its lock (indexes 16, 18, 20 excepted).
 * The position then stands in the gap: next gives the record that followed. */
int16_t ndx_delete_current(NdxFile *file, int index);

/* ---- Record locks (shared handles; an exclusive handle only keeps a flag) ---- */
/* Index 20 holds the locks themselves: the three calls refuse it with -2. */

/* Every record-lock operation also returns -2, -3, [bracket] and [tree]. Any
 * later search or step on the index releases a lock this handle holds on its
 * current record. A shared handle opened for reading only cannot lock (-33;
 * a lock is an entry of the file) and tests without removing stale locks.
 * Locks the index's current record: 0, -104 another live user holds it, -16
 * no current record. A lock whose owner went away is stale and is replaced. */
int16_t ndx_lock_current(NdxFile *file, int index);
/* Releases it: 0, -104 (locked by another), -16, or a tree code. */
int16_t ndx_unlock_current(NdxFile *file, int index);
/* -104 locked by another live user, -105 by this handle, -106 not locked, -16. */
int16_t ndx_test_current_lock(NdxFile *file, int index);

/* ---- Trees ------------------------------------------------------------------ */

/* Gives index (1..20) tree 1..20 of its own, creating the tree's root when it
 * has none. Entries the index already has stay where they are. -2, -1, -3,
 * -33, [bracket], [tree], [write]. */
int16_t ndx_assign_tree(NdxFile *file, int index, int tree);
/* Frees every node of tree 1..20 and hands its indexes back to tree 0: 0, -2,
 * -3, -33, [bracket], [tree] (drop_fail_node/drop_fail_code name the node). */
int16_t ndx_drop_tree(NdxFile *file, int tree);

/* ---- Handle-level helpers shared by the engine's users -------------------- */

/* 0 when someone (this handle included) holds user slot `slot`, -1 when it is
 * free, -3 when the handle is not open, -2 when slot is outside 0..209. */
int16_t ndx_user_slot_in_use(NdxFile *file, int slot);

/* Changes the number of blocks of the process-wide node cache (0 disables it).
 * -1 while any block belongs to an open file; -2 for a negative count; -34.
 * Blocks of 1 KiB, least recently used out first; a walk through more leaves
 * than the cache holds leaves the other blocks in place: ndx_scan takes no
 * block for the leaves it reads, and a walk by ndx_next or ndx_prev, once the
 * cache is full, reads them all into one. A cache of 8,192 blocks or more asks
 * for its nodes to lie on the system's large pages (on Linux, where transparent
 * huge pages are not off): a read of a random block then waits for less, and
 * the first use of each 2 MiB of the cache waits while the system clears all
 * of it. The default (until this is called) follows the machine: a sixteenth
 * of its physical memory, at least 4,096 blocks (4 MiB) and at most 262,144
 * (256 MiB); 4,096 where the system does not tell its memory. Blocks are
 * taken from the system only as the cache first needs them, so a process
 * that uses few nodes holds few of them (on large pages, the 2 MiB page each
 * of the node images and of their bookkeeping lie on). */
int16_t ndx_set_cache_size(int count);

/* ---- Handles for bindings and other languages ------------------------------ */

/* A caller that cannot lay out NdxFile (5,304 bytes on LP64 machines such as
 * x86-64, AArch64 and s390x; the layout is the machine's) takes a handle from
 * the library and reads its results through these functions. */

/* sizeof(NdxFile) as this library was built. */
int ndx_handle_size(void);
/* NDX_VERSION of the library (the header's may differ). */
int ndx_version(void);
/* A zeroed, closed handle, or 0 without memory. It does not move while open. */
NdxFile *ndx_alloc_handle(void);
/* Closes the handle if it is open, then frees it: 0, or the status of a failed
 * close (the handle then stays open and allocated). 0 for a null handle. */
int16_t ndx_free_handle(NdxFile *file);
/* The handle's current_key (key of the current entry, then its first
 * fragment's data; 256 bytes), op_locator, op_data_len, op_data_total and
 * last_status; the null handle gives 0 (NDX_NOT_OPEN for last_status). */
const unsigned char *ndx_current_key(const NdxFile *file);
int32_t ndx_op_locator(const NdxFile *file);
int ndx_op_data_len(const NdxFile *file);
int ndx_op_data_total(const NdxFile *file);
int16_t ndx_last_status(const NdxFile *file);
/* Key type of index 1..20 of an open handle; -3 not open, -2 bad index. */
int ndx_key_type(const NdxFile *file, int index);
/* The handle's write mode 0..4; -3 not open. */
int ndx_write_mode(const NdxFile *file);

/* ---- Looking into a file: header, users, checker, statistics, salvage -------
 *
 * These calls take a path, not a handle. They open the file through the
 * platform deny-none, without a user slot, so they run while other programs
 * have the file open, also on a file that ndx_open refuses (damaged, or with
 * the update-in-progress mark set). They never write to the file. The image
 * calls (check, stats, salvage) read the file whole into memory, holding the
 * update lock while they read where the file permits (waiting for a writer to
 * finish its change first), and never trust a value of it before they have
 * bounded it: a damaged or hostile file gives a status or a report, never a
 * crash or a hang. */

/* The length in bytes of a key of type `type` (0..20) at key, reading at most
 * limit bytes: -1 when the key does not end inside limit, 0 for a null key or a
 * code that is no key type. */
int ndx_key_length(int type, const void *key, int limit);

/* The header block as stored, words converted to the machine's order. */
typedef struct NdxHeaderInfo {
    unsigned char byte_order[4];  /* the mark as stored: 01 00 00 00 or 00 00 00 01 */
    int16_t big_endian;           /* 1 when the file's words are big-endian */
    int16_t signatures_ok;        /* signature words that hold their letter, 0..8 */
    uint32_t change_count;
    int32_t root_node;            /* tree 0 */
    int32_t height;               /* tree 0 */
    int32_t nodes_used;
    int32_t nodes_on_disk;
    int32_t free_list;
    int32_t serial;
    int32_t user_value;
    int32_t user_area_len;        /* as stored (0..100 in a sound file) */
    unsigned char user_area[100];
    unsigned char key_types[22];  /* index 0..21 */
    unsigned char index_tree[22]; /* tree of index 1..22 (element i-1) */
    unsigned char tree_heights[20];/* tree 1..20 (element t-1) */
    int32_t tree_roots[20];       /* tree 1..20 (element t-1) */
    uint16_t update_mark;         /* 13245 while an update is unfinished, else 0 */
    uint16_t reopen_mark;         /* 13245 while a commit by reopening is unfinished */
    int64_t file_bytes;           /* length of the file */
} NdxHeaderInfo;

/* Reads the header block of the file at path into info, as the next writer's
 * open leaves it when a writer died inside a change (NdxJournalInfo; the
 * checker, statistics and salvage below read the whole file so too). 0; -1 the file cannot
 * be opened; -9 it cannot be read or is shorter than 1024 bytes; -5 it is not
 * an index file (a byte-order mark of neither order, or no signature word in
 * place; info is filled all the same). */
int16_t ndx_read_header_info(const char *path, NdxHeaderInfo *info);

/* The rollback journal beside a file ("<file>-journal"), as a reader finds it.
 * Hot: a writer died in the middle of a change; its journal holds the
 * originals of every block the change overwrote. The next open for writing
 * rolls the change back (the originals written back, the file cut to
 * length_before), and until then every reader (the path calls here, the
 * engine's read-only opens) sees the file as it was before the change. */
#define NDX_JOURNAL_NONE 0        /* no journal */
#define NDX_JOURNAL_IDLE 1        /* no change in progress: a writer's close removes it */
#define NDX_JOURNAL_HOT 2         /* a change left unfinished (above) */
#define NDX_JOURNAL_UNREADABLE 3  /* there, but this user cannot read it */
typedef struct NdxJournalInfo {
    int16_t state;           /* NDX_JOURNAL_... */
    int64_t journal_bytes;   /* the journal's length; -1 none */
    int64_t blocks;          /* hot: blocks the change overwrote */
    int64_t length_before;   /* hot: the file's length before the change */
    int64_t length_now;      /* the file's length as it is */
} NdxJournalInfo;

/* Looks at the journal beside the file at path without changing anything.
 * 0; -1 the file cannot be opened; -9 the journal cannot be read; -34. */
int16_t ndx_journal_info(const char *path, NdxJournalInfo *info);

/* Who has a file open now, as the lock bytes tell. */
typedef struct NdxUsers {
    int16_t slots_held;                     /* user slots held by someone */
    unsigned char slot[NDX_USER_SLOTS];     /* 1: slot n is held */
    int16_t update_lock_held;               /* 1: someone holds the update lock */
} NdxUsers;

/* Tests every user slot byte and the update lock byte of the file at path,
 * each taken and given back at once when free (shared openers hold a slot
 * from open to close; exclusive openers hold none but refuse this call). 0;
 * -1 the file can be read but not opened for writing (lock bytes cannot be
 * tested through a read-only descriptor); -101 it cannot be opened at all:
 * someone has it open exclusively (or it is missing: read the header first),
 * or the file system has no locks. */
int16_t ndx_file_users(const char *path, NdxUsers *users);

/* Claims the file at path for its replacement: opens it so that nobody else
 * may open it, and finds no user slot or update lock held. *claim receives a
 * token for ndx_release_claim. 0; -1 the file cannot be opened; -101 someone
 * has it open or holds a lock byte, or the file system has no locks; -34.
 * While the claim is held, every engine open of the file is refused, in this
 * process too, and the path calls above that open it fail with -1. */
int16_t ndx_claim_file(const char *path, int *claim);
/* Gives a claim back: 0, -1 when claim is not a held claim. */
int16_t ndx_release_claim(int claim);

/* ---- Checker ---- */

/* Counts of one check. */
typedef struct NdxCheckCounts {
    int64_t problems;      /* broken invariants found */
    int64_t records;       /* records begun (fragment 0) in the leaf chains */
    int64_t entries;       /* leaf entries in the leaf chains */
    int64_t free_nodes;    /* nodes on the free list */
    int64_t empty_leaves;  /* leaves without entries in the leaf chains */
} NdxCheckCounts;

/* Called for each problem in the order found: node -1 is the header block or
 * the file as a whole; what is a sentence valid for the call only. Not 0 to
 * go on, 0 to stop the reporting (the counts still count every problem). */
typedef int (*NdxProblemFn)(void *ctx, int32_t node, const char *what);

/* Checks every invariant of the format on the file at path (the list is in
 * the engine's checker) and reports the problems (the notes are left to
 * ndx_check_findings). segments: null, or 22 segment lists (index 0..21,
 * each null or ended by NDX_SEGMENT_END) giving the order of compound keys;
 * without one, compound keys are tested for equality only. fn may be null;
 * counts may be null. 0 when the file was checked (sound when
 * counts->problems is 0); -1 cannot be opened; -5 not a regular file (a
 * device, a pipe: never read); -9 cannot be read; -2 longer than 16 GiB;
 * -34; -102 the update lock stayed held beyond the bound of
 * ndx_set_lock_wait. */
int16_t ndx_check_file(const char *path, const NdxSegment *const *segments,
                       NdxProblemFn fn, void *ctx, NdxCheckCounts *counts);

/* What a finding of the checker is. A problem is damage: records lost, out of
 * order or not found by a search, or the format broken where other programs
 * would read the file wrongly. A note is a leftover of a writer or committer
 * that died which the engine reads correctly: a node on its level's chain
 * that the level above does not reference yet (a split cut short), and a set
 * reopen mark (a commit by reopening cut short; the next opener clears it). */
#define NDX_FINDING_NOTE 0
#define NDX_FINDING_PROBLEM 1

/* Called for each finding, problems in the order found, then notes. */
typedef int (*NdxFindingFn)(void *ctx, int32_t node, int severity, const char *what);

/* As ndx_check_file, and notes too: fn (may be null) is called for every
 * problem and every note (0 to stop the reporting); counts->problems counts
 * the problems alone (the file is sound when it is 0), *notes (may be null)
 * the notes. */
int16_t ndx_check_findings(const char *path, const NdxSegment *const *segments,
                           NdxFindingFn fn, void *ctx, NdxCheckCounts *counts, int64_t *notes);

/* ---- Statistics ---- */

typedef struct NdxTreeStats {
    int32_t root;            /* -1: the tree has no root */
    int16_t height;          /* as the header says */
    int16_t levels_walked;   /* levels reached from the root */
    int64_t nodes[20];       /* nodes per level, element 0 the leaves */
    int64_t entries[20];     /* entries per level */
    int64_t bytes[20];       /* bytes of entries per level (fill: bytes / (nodes * 1006)) */
    int64_t empty_leaves;
} NdxTreeStats;

typedef struct NdxIndexStats {
    int16_t key_type;
    int16_t tree;
    int64_t entries;         /* leaf entries (fragments) */
    int64_t records;         /* records (entries of fragment 0) */
    int64_t data_bytes;      /* data bytes of all fragments */
    /* element n (1..128): records of n fragments; element 0: records whose
     * last fragment was not met */
    int64_t fragments[NDX_MAX_FRAGMENTS + 1];
} NdxIndexStats;

typedef struct NdxFileStats {
    int32_t nodes_on_disk;       /* as the header says */
    int32_t nodes_used;          /* as the header says */
    int64_t blocks_in_file;      /* whole node blocks the file holds */
    int64_t free_list;           /* nodes on the free list */
    int64_t unreachable;         /* nodes below nodes_used in no level chain and not free */
    NdxTreeStats trees[21];      /* tree 0..20 */
    NdxIndexStats indexes[21];   /* index 1..20 (element 0 unused) */
} NdxFileStats;

/* Walks every tree level by level along its chains and the free list, and
 * fills stats. 0; -1, -5, -9, -2, -34, -102 as ndx_check_file; -5 not an index file. */
int16_t ndx_file_stats(const char *path, NdxFileStats *stats);

/* ---- Salvage ---- */

/* A record the salvage scan recovered; pointers valid for the call only. */
typedef struct NdxSalvageRecord {
    int16_t index;
    int16_t key_len;
    const unsigned char *key;
    int32_t locator;
    int32_t data_len;            /* all fragments joined */
    const unsigned char *data;
    int16_t fragments;
    int32_t node;                /* the node of its first fragment */
} NdxSalvageRecord;

/* A record the scan left out, and why (a sentence in static storage). */
typedef struct NdxSalvageDrop {
    int16_t index;
    int16_t key_len;
    const unsigned char *key;
    int32_t locator;
    int16_t entries;             /* fragments that were found */
    int32_t node;                /* the node of the first of them */
    const char *why;
} NdxSalvageDrop;

typedef int (*NdxSalvageFn)(void *ctx, const NdxSalvageRecord *record);
typedef void (*NdxDropFn)(void *ctx, const NdxSalvageDrop *drop);

typedef struct NdxSalvageIndex {
    int64_t records, entries;                  /* recovered */
    int64_t dropped_records, dropped_entries;  /* left out */
} NdxSalvageIndex;

typedef struct NdxSalvageReport {
    int16_t header_readable;       /* 1: the settings below come from the header */
    unsigned char byte_order[4];   /* the header's mark, or the guessed one */
    int32_t serial;
    int32_t user_value;
    int16_t user_area_len;
    unsigned char user_area[100];
    unsigned char key_types[22];   /* index 0..21 */
    unsigned char index_tree[22];  /* tree of index 1..22 (element i-1) */
    int64_t blocks;                /* whole node blocks read */
    int64_t partial_bytes;         /* bytes of a block cut off at the end */
    int64_t sound_leaves;          /* blocks that are sound leaves (empty ones too) */
    int64_t empty_leaves;
    int64_t damaged_leaves;        /* level 0, but not sound */
    int64_t zero_blocks;
    int64_t other_blocks;          /* branches, free nodes, anything else */
    int64_t missing_leaves;        /* nodes the header's trees refer to as leaves that
                                      are no sound leaf (their records are lost) */
    int64_t duplicate_entries;     /* copies of an entry held by a second leaf, kept once */
    int64_t conflicting_entries;   /* entries whose copies differ */
    int64_t lock_entries;          /* record locks (index 20) found and left out */
    NdxSalvageIndex indexes[21];   /* index 1..20 (element 0 unused) */
    /* Where the entries stand. An entry is proved when its leaf is a node of
     * its index's tree (reached from the tree's root, or linked both ways
     * with its nodes). */
    int64_t stale_entries;         /* entries left out: in leaves outside their index's
                                      tree while that tree is whole (the file no longer
                                      holds them: left behind by a move to another tree) */
    int64_t unproved_entries;      /* entries kept whose place no tree proves: their
                                      index's tree is damaged, so they may be its lost
                                      ones or ones the file no longer held */
    uint32_t damaged_trees;        /* bit t: tree t's root, references or links are
                                      damaged (some of its nodes may be unknown) */
    uint32_t recovered_trees;      /* bit t: tree t's root was unusable and its nodes were
                                      found by their level chain */
} NdxSalvageReport;

/* Reads every block of the file at path that is a sound leaf, whatever the
 * links and the header say, and joins its entries into records (what is kept,
 * what is dropped and why is told in the engine's salvage scan). keep is
 * called for each recovered record, index by index in entry order (not 0 to
 * go on, 0 to stop); drop (may be null) for each record left out. segments as
 * for ndx_check_file: compound indexes without a list are dropped. The
 * settings of *report (header_readable to index_tree) are filled before the
 * first call of keep, so keep may create the new file from them; the counts
 * are complete when the call returns. keep and drop may call the engine on
 * other files. 0; -1, -5, -9, -2, -34, -102 as ndx_check_file. */
int16_t ndx_salvage_file(const char *path, const NdxSegment *const *segments,
                         NdxSalvageFn keep, NdxDropFn drop, void *ctx,
                         NdxSalvageReport *report);

#ifdef __cplusplus
}
#endif

#endif /* NDX_H */
