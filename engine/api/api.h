// api.h - the public operations' own helpers.
//
// The top layer: every extern "C" operation of ndx.h lives here (but for
// ndx_handle_state, the handle check of the bottom layer). Each one checks its
// handle and arguments, stores its request into the handle's operation fields,
// runs its work in one access bracket and returns the status. It may use every
// layer below: share/, tree/, node/, journal/, key/, io/.
#pragma once

#include <cstdint>

#include "ndx.h"
#include "node/header.h"
#include "tree/tree.h"

// ---- Requests (request.cc) ---------------------------------------------------------
// A 16-bit operation field from an int argument: values outside -32768..32767
// become 0 for an index (so that it is refused as one) and are clamped to
// -1..32767 for a length or capacity.
std::int16_t ndx_index_arg(int index);
std::int16_t ndx_length_arg(int length);
// The request of a record operation from its arguments, index and length as
// the operation fields take them.
NdxRequest ndx_request_of(int index, const void* key, std::int32_t locator, const void* data, int length);
// Stores a request into the handle's operation fields, where callers read it.
void ndx_put_request(NdxFile* f, const NdxRequest& rq);

// ---- Open helpers (locks.cc) --------------------------------------------------------
// Deletes the lock entries that an earlier holder of this handle's user slot
// left in index 20 (open's bracket); raises the change counter when it did.
[[nodiscard]] int ndx_purge_my_locks(NdxFile* f);

// ---- Index definitions (defs.cc) --------------------------------------------------
// At create: writes the definitions' key types into the new header record.
[[nodiscard]] int ndx_defs_at_create(const NdxIndexSpec* defs, NdxHeader* h);
// At open: checks the key types against the file, installs segment lists.
[[nodiscard]] int ndx_defs_at_open(NdxFile* f, const NdxIndexSpec* defs);
