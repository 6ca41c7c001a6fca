// reclock.cc - record locks, kept as entries of index 20.
//
// A lock entry locks the entry on which an index's cursor stands. Its key
// (type 2, counted) is: byte 0 = K, the locked key's length by its own type;
// byte 1 = the locked index; then the K bytes of the locked key. Its locator is
// the locked entry's; its 2 data bytes are the owner's user slot in the file's
// byte order. Lock entries are added and removed only inside write brackets,
// so under the update lock. A lock whose owner's slot nobody holds is stale
// and is removed by whoever meets it; an owner outside 0..209 is damage and is
// treated as stale without testing any lock byte for it.
#include <cstring>

#include "io/io.h"
#include "key/keys.h"
#include "node/cursor.h"
#include "node/header.h"
#include "share/share.h"
#include "tree/tree.h"

using namespace ndx;

namespace {

constexpr int kLockIndex = 20;

// The handle's current entry (current_key and the fields that describe it:
// op_key, op_locator, op_data, op_data_len, op_data_total, op_fragment), the
// last status, op_index (a bad key type is reported there) and the lock
// index's own position, put aside around the lock index's own searches, adds
// and deletes, which take the entries they meet as the current entry, and
// given back unchanged: a caller walking index 20 goes on from where it stood.
// The position comes back marked for a search by its key, since the entries
// around it may have moved meanwhile.
struct Saved {
    explicit Saved(NdxFile* f)
        : f(f), index(f->op_index), key(f->op_key), locator(f->op_locator), data(f->op_data),
          data_len(f->op_data_len), data_total(f->op_data_total), fragment(f->op_fragment),
          status(f->last_status) {
        std::memcpy(current, f->current_key, sizeof current);
        if (NdxCursor* c = f->cursor[kLockIndex - 1]) {
            lock_cursor = *c;
            had_lock_cursor = true;
        }
    }
    ~Saved() {
        f->op_index = index;
        f->op_key = key;
        f->op_locator = locator;
        f->op_data = data;
        f->op_data_len = data_len;
        f->op_data_total = data_total;
        f->op_fragment = fragment;
        f->last_status = status;
        std::memcpy(f->current_key, current, sizeof current);
        if (NdxCursor* c = f->cursor[kLockIndex - 1]; c != nullptr && had_lock_cursor) {
            ndx_cursor_put_back(c, lock_cursor);
            c->resync = true;
            f->descent_index = -1;  // a delete of the current entry goes by its key
        }
    }
    NdxFile* f;
    std::int16_t index;
    const unsigned char* key;
    std::int32_t locator;
    unsigned char* data;
    std::int16_t data_len;
    std::int16_t data_total;
    std::uint16_t fragment;
    std::int16_t status;
    unsigned char current[256];
    NdxCursor lock_cursor{};
    bool had_lock_cursor = false;
};

bool exclusive(const NdxFile* f) { return ndx_is_exclusive(f); }

void lock_key_of(NdxFile* f, int index, unsigned char* out) {
    NdxCursor* c = ndx_cursor(f, index);
    int k = index_key_length(f, index, c->key, sizeof c->key);
    if (k < 0) k = 0;
    out[1] = static_cast<unsigned char>(index);
    std::memcpy(out + 2, c->key, static_cast<std::size_t>(k));
    out[0] = static_cast<unsigned char>(k);
}

int find_lock(NdxFile* f, const unsigned char* key, std::int32_t locator, unsigned char owner[2]) {
    owner[0] = owner[1] = 0xFF;
    return ndx_find_in_bracket(f, {kLockIndex, key, locator, owner, 2});
}

// Whether the owner found in a lock entry is alive. -1 (free) also for an
// owner number that no opener can hold.
int owner_alive(NdxFile* f, const unsigned char stored[2]) {
    int slot = static_cast<std::int16_t>(ndx_order16(load_u16(stored), f->byte_order));
    if (slot < 0 || slot >= NDX_USER_SLOTS) return NDX_NOT_FOUND;
    return ndx_slot_in_use(f, slot);
}

int delete_found_lock(NdxFile* f) { return ndx_delete_current_in_bracket(f, kLockIndex); }

int reclock_add(NdxFile* f, const unsigned char* key, std::int32_t locator, int owner) {
    if (exclusive(f)) return NDX_OK;
    unsigned char owner_bytes[2];
    store_u16(owner_bytes, ndx_order16(static_cast<std::uint16_t>(owner), f->byte_order));
    int r = ndx_begin_write(f);
    if (r != 0) return r;
    const std::int16_t hold = f->hold_locks;
    f->hold_locks = 1;
    {
        Saved saved(f);
        const NdxRequest lock{kLockIndex, key, locator, owner_bytes, 2};
        r = ndx_insert_in_bracket(f, INSERT_NO_DUPLICATE, lock);
        if (r == NDX_NOT_FOUND) {
            unsigned char found[2];
            int s = find_lock(f, key, locator, found);
            r = NDX_LOCKED_BY_OTHER;
            if (s == NDX_OK && owner_alive(f, found) == NDX_NOT_FOUND) {
                if (delete_found_lock(f) == NDX_OK) r = ndx_insert_in_bracket(f, INSERT_NO_DUPLICATE, lock);
            }
        }
    }
    int e = ndx_end_write(f);
    f->hold_locks = hold;
    return e != 0 ? e : r;
}

int reclock_remove(NdxFile* f, const unsigned char* key, std::int32_t locator, int owner) {
    if (exclusive(f) || f->hold_locks) return NDX_OK;
    unsigned char owner_bytes[2];
    store_u16(owner_bytes, ndx_order16(static_cast<std::uint16_t>(owner), f->byte_order));
    int r = ndx_begin_write(f);
    if (r != 0) return r;
    f->hold_locks = 1;
    {
        Saved saved(f);
        unsigned char found[2];
        int s = find_lock(f, key, locator, found);
        if (s == NDX_OK) {
            r = std::memcmp(found, owner_bytes, 2) == 0 ? delete_found_lock(f) : NDX_LOCKED_BY_OTHER;
        } else {
            r = s;
        }
    }
    int e = ndx_end_write(f);
    f->hold_locks = 0;
    return e != 0 ? e : r;
}

int reclock_test(NdxFile* f, const unsigned char* key, std::int32_t locator, int owner) {
    if (exclusive(f)) return NDX_LOCKED_BY_ME;
    // A reader may not change the file: it tests inside a read bracket and
    // leaves a stale lock to the next writer that meets it.
    const bool reader = f->access == 1;
    int r = reader ? ndx_begin_read(f) : ndx_begin_write(f);
    if (r != 0) return r;
    const std::int16_t hold = f->hold_locks;
    f->hold_locks = 1;
    {
        Saved saved(f);
        unsigned char found[2];
        int s = find_lock(f, key, locator, found);
        if (s == NDX_OK) {
            int slot = static_cast<std::int16_t>(ndx_order16(load_u16(found), f->byte_order));
            if (slot == owner) {
                r = NDX_LOCKED_BY_ME;
            } else if (owner_alive(f, found) == NDX_NOT_FOUND) {
                int d = reader ? NDX_OK : delete_found_lock(f);
                r = d == NDX_OK ? NDX_NOT_LOCKED : d;
            } else {
                r = NDX_LOCKED_BY_OTHER;
            }
        } else if (s == NDX_NOT_FOUND || s == NDX_SAME_KEY || s == NDX_GREATER_KEY) {
            r = NDX_NOT_LOCKED;
        } else {
            r = s;
        }
    }
    int e = reader ? ndx_end_read(f) : ndx_end_write(f);
    f->hold_locks = hold;
    return e != 0 ? e : r;
}

}  // namespace

int ndx_cursor_on_entry(NdxFile* f, int index) {
    NdxCursor* c = ndx_cursor(f, index);
    return (c->entry_index == index && !c->deleted) ? NDX_OK : NDX_NO_CURRENT;
}

int ndx_lock_current_entry(NdxFile* f, int index) {
    int r = 0;
    if (exclusive(f)) {
        f->entry_lock_state[index - 1] = 'L';
        return NDX_OK;
    }
    if (f->hold_locks || f->entry_lock_state[index - 1] == 'L') return NDX_OK;
    r = ndx_cursor_on_entry(f, index);
    if (r != 0) return r;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return bracket.begun();
    {
        Saved saved(f);
        int s = ndx_current_in_bracket(f, index, nullptr, 0);
        if (s != 0) {
            r = NDX_NO_CURRENT;
        } else {
            unsigned char key[2 + sizeof(NdxCursor::key)];
            lock_key_of(f, index, key);
            r = reclock_add(f, key, ndx_cursor(f, index)->locator, f->user_slot);
            if (r == 0) f->entry_lock_state[index - 1] = 'L';
        }
    }
    return bracket.finish(r);
}

int ndx_test_current_entry(NdxFile* f, int index) {
    int r = ndx_cursor_on_entry(f, index);
    if (r != 0) return r;
    if (exclusive(f)) return f->entry_lock_state[index - 1] == 'U' ? NDX_NOT_LOCKED : NDX_LOCKED_BY_ME;
    if (f->entry_lock_state[index - 1] == 'L') return NDX_LOCKED_BY_ME;
    unsigned char key[2 + sizeof(NdxCursor::key)];
    lock_key_of(f, index, key);
    return reclock_test(f, key, ndx_cursor(f, index)->locator, f->user_slot);
}

int ndx_unlock_current_entry(NdxFile* f, int index) {
    int r = 0;
    if (exclusive(f)) {
        f->entry_lock_state[index - 1] = 'U';
        return NDX_OK;
    }
    if (f->hold_locks) return NDX_OK;
    if (f->entry_lock_state[index - 1] == 'L') {
        r = ndx_cursor_on_entry(f, index);
        if (r != 0) return r;
        unsigned char key[2 + sizeof(NdxCursor::key)];
        lock_key_of(f, index, key);
        r = reclock_remove(f, key, ndx_cursor(f, index)->locator, f->user_slot);
        if (r == 0) f->entry_lock_state[index - 1] = 'U';
        return r;
    }
    r = ndx_test_current_entry(f, index);
    return r == NDX_NOT_LOCKED ? NDX_OK : r;
}

int ndx_unlock_current_if_held(NdxFile* f, int index) {
    if (index < 1 || index > NDX_MAX_INDEX || f->entry_lock_state[index - 1] != 'L') return NDX_OK;
    return ndx_unlock_current_entry(f, index);
}
