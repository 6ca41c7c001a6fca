// defs.cc - index definitions: key types declared at create, confirmed at open
// and changed for empty indexes; segment lists of compound keys handed in at
// every open (they live in the caller's memory, never in the file).
#include "api/api.h"
#include "io/io.h"
#include "key/keys.h"
#include "node/header.h"
#include "share/share.h"

using namespace ndx;

namespace {
// Checks lists of index definitions and applies them to a header or an open handle. A list ends at
// its first entry with index 0, or at a fixed number of entries. At create the types go into the
// header record; at open they are only compared with the file's, and the segment lists are
// installed in the handle. The two extern "C" operations change types later, in a write bracket,
// and first probe the index with ndx_first: only NDX_NOT_FOUND, an empty index, lets a new type
// through to ndx_write_header.
constexpr int kMaxSpecIndex = 15;
constexpr int kMaxKeyType = 20;
// Without definitions, indexes 0..14 must keep the default key type. Index 15
// may hold a compound or other declared type: the format's other programs open
// such files without definitions, and so does the lister.
constexpr int kTestedWithoutDefs = 14;
// Indexes whose key type the header holds but definitions cannot name.
constexpr int kFirstUndefinable = 16;
constexpr int kLastUndefinable = 19;
}  // namespace

int ndx_defs_at_create(const NdxIndexSpec* defs, NdxHeader* h) {
    if (defs == nullptr) return NDX_OK;
    for (int i = 0; i < 20 && defs[i].index != 0; ++i) {
        if (defs[i].index > kMaxSpecIndex) return NDX_BAD_SPEC_INDEX;
        if (defs[i].key_type > kMaxKeyType) return NDX_KEY_TYPE_MISMATCH;
        // Each index has one byte here, so a later entry for the same index overwrites an earlier
        // one.
        h->bytes[ndx::hdr::key_types + defs[i].index] = defs[i].key_type;
    }
    return NDX_OK;
}

int ndx_defs_at_open(NdxFile* f, const NdxIndexSpec* defs) {
    if (defs == nullptr) {
        for (int i = 0; i <= kMaxSpecIndex; ++i) f->segments[i] = nullptr;
        for (int i = 0; i <= kTestedWithoutDefs; ++i) {
            if (f->key_types[i] != 0) return NDX_KEY_TYPE_MISMATCH;
        }
        return NDX_OK;
    }
    int result = NDX_OK;
    for (int i = 0; i < 20 && defs[i].index != 0; ++i) {
        const NdxIndexSpec& d = defs[i];
        int r = NDX_OK;
        if (d.index > kMaxSpecIndex) r = NDX_BAD_SPEC_INDEX;
        else if (d.key_type > kMaxKeyType || d.key_type != f->key_types[d.index]) r = NDX_KEY_TYPE_MISMATCH;
        else if (d.segments != nullptr) r = ndx::check_segments(d.segments, true);
        // Reading goes on after a failure, and the last failing entry gives the status. No segment
        // list is installed from the first failure on: if entry 1 is refused and entry 2 is
        // correct, entry 2's list still stays out.
        if (r != 0) result = r;
        if (result == 0) f->segments[d.index] = d.segments;
    }
    return result;
}

extern "C" int16_t ndx_define_indexes(NdxFile* f, const NdxIndexSpec* defs) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    if (defs == nullptr) return NDX_KEY_TYPE_MISMATCH;
    Bracket bracket(f, Bracket::write);
    int r = bracket.begun();
    if (r != 0) return static_cast<int16_t>(r);
    // The probe takes an index of its own, so the caller's op_index is kept here and put back
    // after the loop, also when an entry is refused.
    const std::int16_t saved_index = f->op_index;
    for (int i = 0; i < 22 && defs[i].index != 0 && r == 0; ++i) {
        const NdxIndexSpec& d = defs[i];
        if (d.index > kMaxSpecIndex) { r = NDX_BAD_SPEC_INDEX; break; }
        if (d.key_type > kMaxKeyType) { r = NDX_KEY_TYPE_MISMATCH; break; }
        // An index that keeps its type may hold entries, so it is not probed.
        if (d.key_type == f->key_types[d.index]) continue;
        int s = ndx_first(f, d.index, nullptr, 0);
        if (s == NDX_NOT_FOUND) {
            if (d.segments != nullptr) r = ndx::check_segments(d.segments, true);
            if (r == 0) {
                f->key_types[d.index] = d.key_type;
                r = ndx_write_header(f);
            }
        } else if (s == NDX_OK) {
            r = NDX_INDEX_NOT_EMPTY;
        } else {
            r = s;
        }
    }
    if (r == 0) {
        // The old lists are dropped only after the loop ended without an error. An index that the
        // new definitions do not name is left without a list.
        for (int i = 1; i <= 21; ++i) f->segments[i] = nullptr;
        for (int i = 0; i < 15 && defs[i].index != 0; ++i) f->segments[defs[i].index] = defs[i].segments;
    }
    f->op_index = saved_index;
    return static_cast<int16_t>(bracket.finish(r));
}

extern "C" int16_t ndx_set_key_type(NdxFile* f, int index, int key_type) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    if (index < kFirstUndefinable || index > kLastUndefinable) return NDX_BAD_SPEC_INDEX;
    if (key_type < 0 || key_type > kMaxKeyType) return NDX_KEY_TYPE_MISMATCH;
    Bracket bracket(f, Bracket::write);
    int r = bracket.begun();
    if (r != 0) return static_cast<int16_t>(r);
    // Asking for the type the index already has succeeds even when it holds entries, with no
    // header write.
    if (f->key_types[index] != key_type) {
        const std::int16_t saved_index = f->op_index;
        const int s = ndx_first(f, index, nullptr, 0);
        f->op_index = saved_index;
        if (s == NDX_NOT_FOUND) {
            const unsigned char before = f->key_types[index];
            f->key_types[index] = static_cast<unsigned char>(key_type);
            r = ndx_write_header(f);
            // After a failed write the handle goes back to the type it had before the call.
            if (r != 0) f->key_types[index] = before;
        } else {
            // NDX_OK from the probe means that an entry was found; any other status is the probe's
            // own failure and is passed on.
            r = s == NDX_OK ? NDX_INDEX_NOT_EMPTY : s;
        }
    }
    return static_cast<int16_t>(bracket.finish(r));
}
