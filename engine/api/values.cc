// values.cc - the caller's header values (serial counter, user value, user
// area), the write mode and the size of the node cache. None of these store
// their result in last_status.
#include <cstring>

#include "api/api.h"
#include "io/io.h"
#include "node/cache.h"
#include "node/header.h"
#include "share/share.h"

using namespace ndx;

namespace {

// Write modes 1..3 write a changed header at once; 0 and 4 leave it to the
// write-back. Then the write bracket ends; its error wins.
int persist(NdxFile* f, Bracket& bracket, bool dirty_on_failure) {
    // With dirty_on_failure, a header that could not be written stays marked for a later
    // write-back; without it, a failed write leaves header_dirty as it was. The caller must have
    // begun the bracket and changed the field already.
    int r = 0;
    if (f->write_mode >= NDX_WRITE_HEADER && f->write_mode <= NDX_WRITE_THROUGH) {
        r = ndx_write_header(f);
        if (r != 0 && dirty_on_failure) f->header_dirty = 1;
    } else {
        f->header_dirty = 1;
    }
    return bracket.finish(r);
}

}  // namespace

extern "C" int16_t ndx_set_write_mode(NdxFile* f, int mode) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    // A shared handle cannot have the two modes that write more than the header, so the request is
    // lowered rather than refused. The caller still gets NDX_OK.
    if (!ndx_is_exclusive(f) && (mode == NDX_WRITE_LEAVES || mode == NDX_WRITE_THROUGH)) mode = NDX_WRITE_HEADER;
    if (mode < 0 || mode > 4) return NDX_NOT_FOUND;
    f->write_mode = static_cast<std::int16_t>(mode);
    return NDX_OK;
}

extern "C" int16_t ndx_next_serial(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    // Hands out the value from before the increment: a serial of 7 gives the caller 7 and leaves 8
    // in the header. Both steps lie inside the write bracket, so the number is taken and advanced
    // as one change.
    f->op_locator = f->serial;
    // Added as unsigned because signed overflow is undefined; 2147483647 is followed by
    // -2147483648.
    f->serial = static_cast<std::int32_t>(static_cast<std::uint32_t>(f->serial) + 1u);
    return static_cast<int16_t>(persist(f, bracket, true));
}

extern "C" int16_t ndx_set_serial(NdxFile* f, int32_t value) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    // Set before the bracket, so op_locator holds the requested value even when the bracket cannot
    // begin and the serial stays unchanged.
    f->op_locator = value;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    f->serial = f->op_locator;
    return static_cast<int16_t>(persist(f, bracket, false));
}

extern "C" int16_t ndx_get_user_value(NdxFile* f) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    Bracket bracket(f, Bracket::read);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    // The value is delivered in op_locator; the return value is only the status.
    f->op_locator = f->user_value;
    return static_cast<int16_t>(bracket.end());
}

extern "C" int16_t ndx_set_user_value(NdxFile* f, int32_t value) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    f->user_value = value;
    return static_cast<int16_t>(persist(f, bracket, false));
}

extern "C" int16_t ndx_read_user_area(NdxFile* f, void* buffer, int capacity) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    // A null buffer is allowed with capacity 0, which asks for the length alone; a nonempty area
    // then returns NDX_TRUNCATED.
    if (capacity < 0 || (buffer == nullptr && capacity != 0)) return NDX_BAD_INDEX;
    Bracket bracket(f, Bracket::read);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    int len = f->user_area_len;
    int r = 0;
    int copied = len;
    // A short buffer gets the front of the area. With 40 bytes stored and room for 16, 16 are
    // copied, op_data_len is 40, op_data_total is 16 and the result is NDX_TRUNCATED.
    if (capacity < len) {
        copied = capacity;
        r = NDX_TRUNCATED;
    }
    if (copied > 0) std::memcpy(buffer, f->user_area, static_cast<std::size_t>(copied));
    f->op_data_len = static_cast<std::int16_t>(len);
    f->op_data_total = static_cast<std::int16_t>(copied);
    return static_cast<int16_t>(bracket.finish(r));
}

extern "C" int16_t ndx_write_user_area(NdxFile* f, const void* buffer, int length) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    // Checked inside the bracket, so a bracket that cannot begin is reported first, and a bad
    // argument has to end the bracket before returning.
    if (length < 0 || length > NDX_USER_AREA_MAX || (buffer == nullptr && length != 0)) {
        (void)bracket.end();
        return NDX_BAD_INDEX;
    }
    if (length > 0) std::memcpy(f->user_area, buffer, static_cast<std::size_t>(length));
    // Only this length marks the end of the area: bytes of a longer earlier value stay behind it
    // in the buffer.
    f->user_area_len = static_cast<std::int16_t>(length);
    return static_cast<int16_t>(persist(f, bracket, false));
}

// Takes no file handle: the size is not a setting of one open file.
extern "C" int16_t ndx_set_cache_size(int count) { return static_cast<int16_t>(ndx_cache_resize(count)); }
