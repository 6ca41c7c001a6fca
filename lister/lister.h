// The conference lister: lists every distinct conference code (the first four
// bytes of a key) of index 3 of an index file, in ascending order.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ndx.h"

namespace quintaro {

// Walks index 3 of the open file and writes each distinct code once, in
// ascending unsigned byte order: to `out` as "%-4.4s" followed by CR LF, and
// to `screen` as "%-4.4s" followed by CR (flushed after each code, so the
// code on the screen moves as the walk goes). The walk ends on every file,
// damaged ones too. Returns the engine status that ended it: -1 at the end of
// the index (or where a damaged file would lead back to a code already
// listed), any other negative status when an engine error ended it.
int16_t list_codes(NdxFile& file, std::FILE* out, std::FILE* screen);

// The whole program, `quintaro <index file> <output file>`: returns the exit
// code, 0 when the walk has ended and 1 after a message. The messages of the
// package's programs go to standard output exactly as they always were; the
// reason behind a failure (the engine's status text, and the system's error
// text where the system refused) goes to standard error. `quintaro --help` and
// `quintaro --version` print the usage or the version and return 0.
int run(int argc, char** argv);

}  // namespace quintaro
