// tool.h - pieces the ndx subcommands share: exit codes, error messages,
// segment lists, the typed key form of dumps, base64, the progress bar and the
// writer that builds a new file from records that arrive in entry order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ndx.h"

namespace ndxtool {

using json = nlohmann::ordered_json;

// Exit codes, one table for every subcommand (the man page has the same):
//   0  done, and sound: check found no problem; every record was written
//   1  done, but problems were found (check) or records were dropped or cut
//      (dump, salvage, rebuild); the output says which
//   2  could not do it: a usage error, an input that cannot be read, a file
//      that is no index file, a file busy beyond --wait, a full disk, a target
//      that exists; nothing was written (a dump to standard output may have
//      begun)
inline constexpr int kDone = 0;
inline constexpr int kProblems = 1;
inline constexpr int kNoStart = 2;

// Errors as JSON objects on standard output instead of lines on standard
// error (--json).
void set_json_errors(bool on);

// Says that cmd could not do something and returns kNoStart. One line on
// standard error, "ndx <cmd>: <message>: <reason>", where the reason is the
// system's (strerror) when errno_value is not 0, else the text of status
// when it is not 0 and the message does not already end with it. With
// set_json_errors: {"command":..,"error":..,"exit_code":2,"status":..,
// "errno":..,"reason":..} on standard output.
int fail(const std::string& cmd, const std::string& message, int status = 0, int errno_value = 0);
// How long the subcommand waits for the update lock of `path` while another
// program holds it (seconds; the default of --wait); after a second it says
// so on standard error. A wait that runs out makes the engine's call return
// NDX_LOCK_BUSY, which fail() reports as busy.
inline constexpr double kDefaultWait = 30;
void set_lock_wait(const std::string& cmd, const std::string& path, double seconds);

// fail() for a file that could not be read: "<action> <path>: <reason>",
// where a file shorter than a header block (an empty one too) is not an
// index file, whatever the engine's call tripped over first.
int fail_reading(const std::string& cmd, const std::string& action, const std::string& path, int status,
                 int errno_value = 0);

// A usage error: its line and "try ndx [cmd] --help" (JSON as fail).
int usage_error(const std::string& cmd, const std::string& message);

// Segment lists given with --segments "15=2,5d,0" (index = type codes, d for a
// descending segment), any number of them.
struct Segments {
    std::vector<NdxSegment> lists[22];
    const NdxSegment* table[22] = {};
    bool any = false;
    // Parses one option value; false (with a reason) when it is malformed.
    bool add(const std::string& text, std::string& why);
    const NdxSegment* const* pointers() const { return any ? table : nullptr; }
    // The option form of index i's list, "" when it has none.
    std::string spelled(int index) const;
    void rebuild_table();
};

const char* key_type_name(int type);

// Empty when a file of file_bytes holds the node blocks its header gives it
// (nodes_on_disk); else the problem in words. A longer file is no problem:
// the engine grows a file before its header says so.
std::string length_problem(std::int64_t file_bytes, std::int32_t nodes_on_disk);

// A key of the index's type (stored form, at key, key_len bytes) as its typed
// JSON form: text as a string (bytes that are not printable UTF-8, and the
// backslash, escaped as \xHH and \\), integers and reals as numbers (non-finite
// reals as the hex of their bytes), six-byte and counted keys as hex, compound
// keys as a list of segment values when the index has a segment list (hex of
// the values otherwise).
// Appends the JSON text of the value to out.
void append_key_json(std::string& out, int type, const NdxSegment* segments,
                     const unsigned char* key, int key_len);
// The reverse; false (with a reason) when the value does not fit the type.
bool key_from_json(int type, const NdxSegment* segments, const json& value,
                   std::vector<unsigned char>& key, std::string& why);

// Text escaped as in key_to_json, and back.
std::string escape_text(const unsigned char* p, std::size_t n);
bool unescape_text(const std::string& s, std::vector<unsigned char>& out);

std::string hex(const unsigned char* p, std::size_t n);
bool unhex(const std::string& s, std::vector<unsigned char>& out);
std::string base64(const unsigned char* p, std::size_t n);
bool unbase64(const std::string& s, std::vector<unsigned char>& out);

// A JSON string literal (quotes included) of UTF-8 text.
void append_json_string(std::string& out, const std::string& s);

// A progress bar on standard error, shown only when standard error is a
// terminal and the work has run for a second (NDX_PROGRESS_DELAY seconds);
// cleared when done.
class Progress {
public:
    Progress(const char* what, std::int64_t total);
    ~Progress();
    void set(std::int64_t done);
    void set_total(std::int64_t total) { total_ = total; }

private:
    const char* what_;
    std::int64_t total_;
    bool tty_;
    bool shown_ = false;
    double start_;
    double delay_ = 1.0;
    double last_ = 0;
    unsigned calls_ = 0;
};

// The settings a new file takes.
struct FileSettings {
    int byte_order = 1;               // 1 little-endian, 2 big-endian
    unsigned char key_types[22] = {};
    unsigned char index_tree[22] = {};  // tree of index 1..22 (element i-1)
    std::int32_t serial = 0;
    std::int32_t user_value = 0;
    std::vector<unsigned char> user_area;
};

// Builds a new index file under a temporary name beside `target`, from records
// added in entry order, and gives it its name only when everything went in:
// never over an existing file, and a failed or abandoned build leaves nothing.
class Builder {
public:
    explicit Builder(std::string target);
    ~Builder();  // removes the temporary file unless committed
    // Creates the temporary file with the settings. 0 or a status; why says
    // what failed.
    int begin(const FileSettings& settings, const Segments& segments, std::string& why);
    int add(int index, const unsigned char* key, std::int32_t locator, const unsigned char* data,
            int length);
    // Closes the file and renames it to the target. 0, a status, or
    // NDX_FILE_EXISTS when the target appeared meanwhile.
    int commit(std::string& why);
    bool begun() const { return begun_; }
    const std::string& temp_path() const { return temp_; }
    // The system's error number behind the last failure, 0 when it was none
    // of the system's.
    int system_error() const { return errno_; }
    // Closes and keeps the file under its temporary name (for rebuild's check).
    int close_only(std::string& why);
    // After close_only: the caller has given the file another name; the
    // destructor leaves it alone.
    void disown() { committed_ = true; }

private:
    std::string target_;
    std::string temp_;
    NdxFile file_{};
    bool begun_ = false;
    bool open_ = false;
    bool committed_ = false;
    int errno_ = 0;
};

// Whether an add's status says the new file could not be written (the disk
// is full, a write failed, no memory), rather than that the record was refused.
bool write_failure(int status);

// Removes what builds killed outright left in target's folder: builder files
// (and journals) whose process has ended and that nobody has open; names on
// standard error every one it removes, and those it leaves because their
// process number runs (another program now, or a build still at work).
void remove_dead_builds(const std::string& target, const std::string& cmd);

// A plain file (a dump, a copy) written under a temporary name beside its
// target, like a Builder's, and renamed into place only when complete and
// synced: an interrupt or any failure leaves nothing.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Creates the temporary file: 0 or errno.
    int create(const std::string& target);
    int fd() const { return fd_; }
    // Syncs and closes the file and gives it the target's name (replacing a
    // file of that name when replace is set, else refusing, EEXIST): 0 or
    // errno, the temporary file removed on failure.
    int commit(bool replace);

private:
    std::string target_, temp_;
    int fd_ = -1;
    bool done_ = false;
};

// Renames from to to, refusing to replace an existing to. 0 or errno.
int rename_no_replace(const std::string& from, const std::string& to);

// Subcommands. Each returns its exit code.
struct Options {
    bool json = false;
    double wait = kDefaultWait;  // seconds to wait for a busy file's update lock
    std::vector<int> indexes;  // dump: the indexes to dump (none: all)
    std::string output;        // dump: the file to write ("" : standard output)
    Segments segments;
};
int run_info(const std::string& path, const Options& o);
int run_check(const std::string& path, const Options& o);
int run_stats(const std::string& path, const Options& o);
int run_dump(const std::string& path, const Options& o);
int run_load(const std::string& dump, const std::string& target, const Options& o);
int run_salvage(const std::string& damaged, const std::string& target, const Options& o);
int run_rebuild(const std::string& path, const Options& o);
int run_copy(const std::string& from, const std::string& to, const Options& o);

}  // namespace ndxtool
