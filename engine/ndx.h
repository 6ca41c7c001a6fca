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
 *    node cache are shared by all handles of the process.
 */
#ifndef NDX_H
#define NDX_H

#include <stdint.h>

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
    int16_t file_grew;                /* node blocks appended since the last commit */
    uint32_t change_count;            /* change counter as last seen or written */
    int16_t user_slot;                /* 0..209, -1 none */
    char open_mode;                   /* 'E' exclusive, 'S' shared, 'D' deny writers */
    unsigned char access;             /* 2 read and write, 1 read only */
    char update_lock_state;           /* 'L' held, 'U' not */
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
} NdxFile;

/* The function ndx_scan calls for each record: not 0 to go on, 0 to stop. */
typedef int16_t (*NdxScanFn)(NdxFile *file, int16_t index, void *data, int16_t len);

/* ---- Handle ---------------------------------------------------------------- */

/* 'O' or 'C' when all eight signature letters are in place and the state byte
 * holds that letter, else 'I'. */
char ndx_handle_state(const NdxFile *file);

/* A short English text for a status code; never null, static storage. */
const char *ndx_status_text(int16_t status);

/* ---- Open, create, close ------------------------------------------------- */

/* Opens an existing index file. mode: 'E' exclusive, 'D' shared without other
 * writers, anything else shared ('S'); a shared open that the system refuses is
 * retried exclusively. access: 2 read and write, 1 read only. defs: index
 * definitions (key types to confirm, segment lists to install), or 0.
 * Returns 0 with the handle open; otherwise the handle is closed and the status
 * is -1 (cannot open), -101, -4/-9 (reopen mark), -7/-9 (header), -5 (not an
 * index file), -109 (no user slot), -40 (update mark set), -27/-35/-37
 * (definitions) or -34. */
int16_t ndx_open(NdxFile *file, const char *path, char mode, int access,
                 const NdxIndexSpec *defs);
int16_t ndx_open_exclusive(NdxFile *file, const char *path);

/* Creates a new index file (never over an existing one: -29) and opens it in
 * the given mode with access 2. byte_order: 1 little-endian, 2 big-endian, 3 the
 * machine's. The new file is 4096 bytes: header block, an empty root leaf and
 * two spare nodes. Returns 0, -32, -29, -1, -27, -35, -4, -8, or an open code;
 * on failure no file is left behind. */
int16_t ndx_create(NdxFile *file, const char *path, char mode, int byte_order,
                   const NdxIndexSpec *defs);
int16_t ndx_create_exclusive(NdxFile *file, const char *path);

/* Writes back the header and changed nodes, releases record locks and the user
 * slot and closes the file. 0 with the handle closed; on failure the handle
 * stays open and close may be called again. */
int16_t ndx_close(NdxFile *file);

/* Exclusive handle: writes the header and changed nodes and commits. Shared
 * handles are always written back; for them this returns 0 at once. */
int16_t ndx_flush(NdxFile *file);

/* Changes the declared key type of empty indexes and installs segment lists.
 * Runs inside a write bracket. -3, -33, -35, -27, -36, -37 or a tree code. */
int16_t ndx_define_indexes(NdxFile *file, const NdxIndexSpec *defs);

/* ---- Header values and write mode ------------------------------------------ */

/* Write modes, by what they cost and what a change survives once the call
 * returned (open sets 3 on an exclusive handle, 1 on a shared one):
 *   0  Exclusive: changed nodes stay in the cache until evicted, flushed or
 *      closed; no sync. A crash of the program loses what was not yet written.
 *      Shared: each change is written back when its call ends, without sync;
 *      other programs see it at once, it survives a crash of the program but
 *      not of the system. The fastest mode; close still syncs.
 *   1  Changes end with a sync (about 0.3 ms on a disk): a shared handle's
 *      change is durable when the call returns; an exclusive handle syncs what
 *      reached the file and keeps changed nodes cached until flushed.
 *   2  As 1, and changed leaves are written at once.
 *   3  Every node written at once, and a sync per change.
 *   4  As 1, and an update-in-progress mark on disk around each write-back
 *      (two more syncs): a file left half written is refused at open (-40).
 * For speed choose 0, and call ndx_flush (exclusive) or close at the points
 * that must be durable. */
int16_t ndx_set_write_mode(NdxFile *file, int mode);
int16_t ndx_next_serial(NdxFile *file);          /* number in op_locator */
int16_t ndx_set_serial(NdxFile *file, int32_t value);
int16_t ndx_get_user_value(NdxFile *file);       /* value in op_locator */
int16_t ndx_set_user_value(NdxFile *file, int32_t value);
/* Stored length in op_data_len, bytes copied in op_data_total; -28 when cut. */
int16_t ndx_read_user_area(NdxFile *file, void *buffer, int capacity);
int16_t ndx_write_user_area(NdxFile *file, const void *buffer, int length);

/* ---- Search and navigation ------------------------------------------------- */

/* Positions index on the first entry not below (key, locator) and delivers its
 * data. 0 exact, 1 same key and greater locator, 2 greater key, -1 nothing left
 * in the index; -2, -3, -102, -12, -30 or an I/O code. key may point into
 * current_key. */
int16_t ndx_find(NdxFile *file, int index, const void *key, int32_t locator,
                 void *data, int capacity);
int16_t ndx_first(NdxFile *file, int index, void *data, int capacity);
int16_t ndx_last(NdxFile *file, int index, void *data, int capacity);
int16_t ndx_next(NdxFile *file, int index, void *data, int capacity);
int16_t ndx_prev(NdxFile *file, int index, void *data, int capacity);
/* Re-reads the current record: 0, -1 (none or deleted), -16 (shared: gone). */
int16_t ndx_current(NdxFile *file, int index, void *data, int capacity);
/* Steps to the record after the current one, then through the following ones,
 * calling fn for each (inside one read bracket) until fn returns 0 (result 0)
 * or the index ends (-1). fn must not call the engine. */
int16_t ndx_scan(NdxFile *file, int index, void *data, int capacity, NdxScanFn fn);

/* ---- Adding, replacing and deleting records --------------------------------- */

/* Adds a record unless one with the same key and locator exists (-1). Data of
 * 0 .. 128 * (244 - key length) bytes; keys of at most 242 bytes (-2
 * otherwise). After success the index stands on the new record. -3, -33, -2,
 * -1, -4, -8, -30, -31, -35 (compound index without segment list). */
int16_t ndx_add(NdxFile *file, int index, const void *key, int32_t locator,
                const void *data, int length);
/* Adds a record only when no record has this key with a locator of 0 or more
 * (-1 otherwise). */
int16_t ndx_add_unique(NdxFile *file, int index, const void *key, int32_t locator,
                       const void *data, int length);
/* Replaces the data of the record (key, locator); -1 when there is none. On a
 * shared handle it takes and gives back the record lock (-104 when another
 * user holds it). A failed replacement leaves the old record in place. */
int16_t ndx_update(NdxFile *file, int index, const void *key, int32_t locator,
                   const void *data, int length);
/* As ndx_update, but adds the record when it does not exist. */
int16_t ndx_write(NdxFile *file, int index, const void *key, int32_t locator,
                  const void *data, int length);
/* Replaces the data of the index's current record: -1 without one; on a
 * shared handle -107 unless this handle holds its record lock (kept). */
int16_t ndx_rewrite(NdxFile *file, int index, const void *data, int length);
/* Deletes the record (key, locator) with all its fragments: 0, -1 when there
 * is none, -104 (shared) when another live user locked it, -4, -30, -12. */
int16_t ndx_delete(NdxFile *file, int index, const void *key, int32_t locator);
/* Deletes the current record: -1 without one (or already deleted); on a shared
 * handle -107 unless this handle holds its lock (indexes 16, 18, 20 excepted).
 * The position then stands in the gap: next gives the record that followed. */
int16_t ndx_delete_current(NdxFile *file, int index);

/* ---- Record locks (shared handles; an exclusive handle only keeps a flag) ---- */

/* Locks the index's current record: 0, -104 another live user holds it, -16
 * no current record. A lock whose owner went away is stale and is replaced. */
int16_t ndx_lock_current(NdxFile *file, int index);
/* Releases it: 0, -104 (locked by another), -16, or a tree code. */
int16_t ndx_unlock_current(NdxFile *file, int index);
/* -104 locked by another live user, -105 by this handle, -106 not locked, -16. */
int16_t ndx_test_current_lock(NdxFile *file, int index);

/* ---- Trees ------------------------------------------------------------------ */

/* Gives index (1..20) tree 1..20 of its own, creating the tree's root when it
 * has none. Entries the index already has stay where they are. -2, -1, -3, -33. */
int16_t ndx_assign_tree(NdxFile *file, int index, int tree);
/* Frees every node of tree 1..20 and hands its indexes back to tree 0. */
int16_t ndx_drop_tree(NdxFile *file, int tree);

/* ---- Handle-level helpers shared by the engine's users -------------------- */

/* 0 when someone (this handle included) holds user slot `slot`, -1 when it is
 * free, -3 when the handle is not open, -2 when slot is outside 0..209. */
int16_t ndx_user_slot_in_use(NdxFile *file, int slot);

/* Changes the number of blocks of the process-wide node cache (0 disables it).
 * -1 while any block belongs to an open file; -2 for a negative count; -34. */
int16_t ndx_set_cache_size(int count);

#ifdef __cplusplus
}
#endif

#endif /* NDX_H */
