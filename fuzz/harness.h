// harness.h - the bodies of the fuzz targets, shared by the libFuzzer programs
// and by the regression test that replays the inputs they once failed on.
//
// Each body takes one input, runs the engine on it and returns what went wrong
// in words, or an empty string when every call ended as it must. Crashes,
// out-of-bounds accesses and leaks are left to the sanitizers; the bodies
// themselves check what the sanitizers cannot see:
//  - every call returns a status the engine documents;
//  - a walk of an index never yields more records than the file could hold
//    (a step that repeats entries would feed a walk for ever);
//  - no file descriptor is left open behind the input;
//  - (write path) a file that the checker found sound stays sound after a
//    script in which no fault was injected.
// Bodies are not re-entrant: they use one scratch file per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ndx_fuzz {

// The input is an index file. It is opened shared and exclusively, with and
// without definitions, read and read-write; every index is walked both ways,
// searched, scanned and listed by the conference lister; the checker reads the
// image; every handle is closed.
std::string run_read_path(const std::uint8_t* data, std::size_t size);

// The input is a script followed by an index file:
//   byte 0        open: bit 0 exclusive, bit 1 with definitions, bits 2-4 write mode
//   byte 1        n, the length of the script
//   bytes 2..n+1  the script: operations and their arguments (write_path.cc)
//   the rest      the index file
// The file is opened, the script runs (adds, deletes, updates, writes,
// rewrites, record locks, trees, definitions, steps and searches, reopens,
// injected platform faults), the file is closed and checked.
std::string run_write_path(const std::uint8_t* data, std::size_t size);

// The input is outside input of the ndx tool, of the kind byte 0 % 3 names;
// the rest of the input is
//   0  --segments texts, one a line, given one after another as the program
//      gives repeated options: a text the parser accepts must spell back
//      (Segments::spelled) to a text that parses to the same list, a refused
//      one must come with a reason and change nothing;
//   1  a dump (JSON lines), loaded into a new file as `ndx load` does: a
//      file it builds must check sound and hold one record a record line;
//   2  an index file, salvaged into a new file as `ndx salvage` does: the
//      new file must check sound and, when nothing was lost, hold every
//      record the engine's salvage scan yields; the scan itself (run again
//      with counting callbacks) must yield what its report counts.
// Every run must end with one of the tool's exit codes, with the new file
// there exactly when the exit code says it was made, nothing else left beside
// it (a failed build leaves nothing), and no descriptor open. The tool's
// messages and reports go to /dev/null while it runs.
std::string run_tool_path(const std::uint8_t* data, std::size_t size);

}  // namespace ndx_fuzz
