// The conference lister: lists every distinct conference code (the first four
// bytes of a key) of index 3 of an index file, in ascending order.
#pragma once

#include <cstdio>

#include "ndx.h"

namespace quintaro {

// Walks index 3 of the open file and writes each distinct code once, in
// ascending unsigned byte order: to `out` as "%-4.4s" followed by CR LF, and
// to `screen` as "%-4.4s" followed by CR (flushed after each code, so the
// code on the screen moves as the walk goes). The walk ends on every file,
// damaged ones too; any engine error simply ends it.
void list_codes(NdxFile& file, std::FILE* out, std::FILE* screen);

// The whole program, `quintaro <index file> <output file>`: returns the exit
// code, 0 when the walk has ended and 1 after a message.
int run(int argc, char** argv);

}  // namespace quintaro
