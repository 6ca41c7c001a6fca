// common.cc - exit messages, segment options, hex, base64, progress bar.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace ndxtool {

namespace {

bool g_json_errors = false;

struct Waiting {
    std::string cmd, path;
    double seconds = kDefaultWait;
} g_waiting;

// Said once a run: a dump waits for the lock at every step of its walk.
extern "C" void on_long_wait(void*) {
    static bool said = false;
    if (said) return;
    said = true;
    std::fprintf(stderr, "ndx %s: waiting for %s: another program holds its update lock (up to %g s; --wait sets how long)\n",
                 g_waiting.cmd.c_str(), g_waiting.path.c_str(), g_waiting.seconds);
    std::fflush(stderr);
}

void report(const std::string& cmd, const std::string& message, const std::string& reason, int status,
            int errno_value, const char* hint) {
    std::string label = cmd.empty() ? "ndx" : "ndx " + cmd;
    if (g_json_errors) {
        json j;
        j["command"] = cmd;
        j["error"] = reason.empty() ? message : message + ": " + reason;
        j["exit_code"] = kNoStart;
        if (status != 0) j["status"] = status;
        if (errno_value != 0) j["errno"] = errno_value;
        if (!reason.empty()) j["reason"] = reason;
        std::printf("%s\n", j.dump().c_str());
        std::fflush(stdout);
        return;
    }
    std::string line = label + ": " + message;
    if (!reason.empty()) line += ": " + reason;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (hint != nullptr) std::fprintf(stderr, "try %s --help\n", label.c_str());
}

}  // namespace

void set_json_errors(bool on) { g_json_errors = on; }

void set_lock_wait(const std::string& cmd, const std::string& path, double seconds) {
    g_waiting = {cmd, path, seconds};
    const double ms = seconds * 1000;
    const std::int32_t limit = ms >= 2e9 ? -1 : static_cast<std::int32_t>(ms);
    ndx_set_lock_wait(limit, 1000, on_long_wait, nullptr);
}

int fail(const std::string& cmd, const std::string& message, int status, int errno_value) {
    std::string reason;
    if (status == NDX_LOCK_BUSY) {
        char text[160];
        std::snprintf(text, sizeof text, "busy: another program held its update lock beyond %g s (--wait)",
                      g_waiting.seconds);
        reason = text;
    } else if (errno_value != 0) {
        reason = std::strerror(errno_value);
    } else if (status != 0) {
        reason = ndx_status_text(static_cast<int16_t>(status));
    }
    if (!reason.empty() && message.find(reason) != std::string::npos) reason.clear();  // said once
    report(cmd, message, reason, status, errno_value, nullptr);
    return kNoStart;
}

int fail_reading(const std::string& cmd, const std::string& action, const std::string& path, int status,
                 int errno_value) {
    struct stat st {};
    if ((status == NDX_READ_ERROR || status == NDX_BAD_HEADER) && stat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size < 1024)
        return fail(cmd, action + " " + path + ": not an index file (" + std::to_string(st.st_size) +
                             " bytes, shorter than a header block)", NDX_BAD_HEADER);
    return fail(cmd, action + " " + path, status, errno_value);
}

int usage_error(const std::string& cmd, const std::string& message) {
    report(cmd, message, "", 0, 0, "");
    return kNoStart;
}

// ---- Segment lists ------------------------------------------------------------

bool Segments::add(const std::string& text, std::string& why) {
    const auto eq = text.find('=');
    // The prefix is written before anything is checked, so why holds text even on success and
    // means something only when the result is false.
    why = "segments '" + text + "': ";
    if (eq == std::string::npos || eq == 0) {
        why += "expected INDEX=TYPE,TYPE,... (a d after a type: descending)";
        return false;
    }
    int index = 0;
    try {
        std::size_t used = 0;
        index = std::stoi(text.substr(0, eq), &used);
        // stoi stops at the first character that is not part of the number, so "3x=2" parses as 3
        // with used at 1 while eq is 2. The exception thrown here shares the handler with stoi's
        // own.
        if (used != eq) throw std::invalid_argument("index");
    } catch (const std::exception&) {
        why += "the index is not a number";
        return false;
    }
    if (index < 1 || index > 15) {
        why += "the index must be 1..15";
        return false;
    }
    std::vector<NdxSegment> list;
    std::size_t pos = eq + 1;
    // The <= lets an empty last item be seen and refused: in "3=2," the size is 4 and pos reaches
    // 4, giving an empty item. For "3=2" pos ends at 4, past the size of 3, and the loop stops.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        NdxSegment seg{};
        if (!item.empty() && (item.back() == 'd' || item.back() == 'D')) {
            seg.descending = 1;
            item.pop_back();
        }
        int type = -1;
        // At most three digits reach stoi, so it cannot overflow. Anything else leaves type at -1,
        // which the next test refuses.
        if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos && item.size() < 4)
            type = std::stoi(item);
        // A compound type is refused as a segment, so lists cannot nest.
        if (type < 0 || type > 20 || type == NDX_KEY_COMPOUND || (type >= 11 && type <= 15)) {
            why += "'" + text.substr(pos, comma - pos) + "' is not a segment type (0..7, 9, 10, 16..20)";
            return false;
        }
        seg.type = static_cast<unsigned char>(type);
        list.push_back(seg);
        pos = comma + 1;
    }
    // The engine gets a bare pointer without a length, so the end marker is what closes the list.
    NdxSegment end{};
    end.type = NDX_SEGMENT_END;
    list.push_back(end);
    // A second list for the same index replaces the first. The move can change the vector's
    // storage, so the table must be rebuilt afterwards.
    lists[index] = std::move(list);
    any = true;
    rebuild_table();
    return true;
}

void Segments::rebuild_table() {
    // The pointers refer into the vectors and hold only until a list changes; nullptr means that
    // no list was given.
    for (int i = 0; i < 22; ++i) table[i] = lists[i].empty() ? nullptr : lists[i].data();
}

std::string Segments::spelled(int index) const {
    std::string s;
    // Gives back the form that add accepts: the list from "15=2,5d,0" is spelled "2,5d,0". An
    // index without a list gives an empty text.
    for (const NdxSegment& seg : lists[index]) {
        if (seg.type == NDX_SEGMENT_END) break;
        if (!s.empty()) s += ',';
        s += std::to_string(seg.type);
        if (seg.descending) s += 'd';
    }
    return s;
}

const char* key_type_name(int type) {
    switch (type) {
        case 0: return "text";
        case 1: return "text-nocase";
        case 2: return "counted";
        case 3: return "int16";
        case 4: return "int16-b";
        case 5: return "int32";
        case 6: return "float";
        case 7: return "double";
        case 8: return "compound";
        case 9: return "bytes6";
        case 10: return "int16-c";
        case 16: case 17: case 18: case 19: case 20: return "counted";
        default: return "unknown";
    }
}

std::string length_problem(std::int64_t file_bytes, std::int32_t nodes_on_disk) {
    if (nodes_on_disk < 0)
        return "the header gives the file " + std::to_string(nodes_on_disk) + " node blocks";
    const std::int64_t want = 1024 * (static_cast<std::int64_t>(nodes_on_disk) + 1);
    if (file_bytes >= want) return {};
    return "the file is " + std::to_string(file_bytes) + " bytes long, shorter than the " + std::to_string(want) +
           " bytes of the " + std::to_string(nodes_on_disk) + " node blocks its header gives it";
}

// ---- Hex and base64 --------------------------------------------------------------

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool unhex(const std::string& s, std::vector<unsigned char>& out) {
    // On failure out can still hold the bytes decoded before the bad digit, so callers must go by
    // the result.
    out.clear();
    if (s.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int a = hex_digit(s[i]), b = hex_digit(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<unsigned char>(a * 16 + b));
    }
    return true;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const unsigned char* p, std::size_t n) {
    std::string s;
    s.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit digits; the top one needs
        // no mask because nothing lies above it.
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        s += kB64[v >> 18];
        s += kB64[(v >> 12) & 63];
        s += kB64[(v >> 6) & 63];
        s += kB64[v & 63];
    }
    // One byte is left over: 0x4D becomes 0x4D0000, whose first digits are 19 and 16, so the
    // result is "TQ==". With two bytes left, three digits and one '=' are written.
    if (i + 1 == n) {
        const unsigned v = p[i] << 16;
        s += kB64[v >> 18];
        s += kB64[(v >> 12) & 63];
        s += "==";
    } else if (i + 2 == n) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        s += kB64[v >> 18];
        s += kB64[(v >> 12) & 63];
        s += kB64[(v >> 6) & 63];
        s += '=';
    }
    return s;
}

bool unbase64(const std::string& s, std::vector<unsigned char>& out) {
    static signed char table[256];
    static bool ready = false;
    if (!ready) {
        // Filling with 0xFF bytes makes each entry read as -1, the mark for a character outside
        // the alphabet.
        std::memset(table, -1, sizeof table);
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
        ready = true;
    }
    out.clear();
    if (s.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            // Padding counts only as the third or fourth character of the last group. Once one '='
            // was seen, another character there is refused, so "TQ=Q" fails.
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || table[c] < 0) {
                return false;
            } else {
                v[k] = table[c];
            }
        }
        const unsigned w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<unsigned char>(w >> 16));
        // Each '=' drops one byte: "TQ==" has pad 2 and yields only 0x4D.
        if (pad < 2) out.push_back(static_cast<unsigned char>((w >> 8) & 255));
        if (pad < 1) out.push_back(static_cast<unsigned char>(w & 255));
    }
    return true;
}

void append_json_string(std::string& out, const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}

// ---- Progress ----------------------------------------------------------------------

namespace {
double now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
}  // namespace

// NDX_PROGRESS_DELAY (seconds, default 1) sets when the bar appears.
Progress::Progress(const char* what, std::int64_t total)
    : what_(what), total_(total), tty_(isatty(2) == 1), start_(now()) {
    if (const char* d = std::getenv("NDX_PROGRESS_DELAY")) delay_ = std::atof(d);
}

Progress::~Progress() {
    // Overwrites the line with 60 blanks. With a label of up to 8 characters the bar takes 46
    // columns.
    if (shown_) std::fprintf(stderr, "\r%*s\r", 60, "");
}

void Progress::set(std::int64_t done) {
    // The clock is read only on every 1024th call, so set is cheap enough to be called for each
    // record.
    if (!tty_ || (++calls_ & 1023u) != 0) return;
    const double t = now();
    // Nothing is drawn before the delay has passed, and after that at most ten times a second.
    if (t - start_ < delay_ || t - last_ < 0.1) return;
    last_ = t;
    shown_ = true;
    constexpr int kWidth = 30;
    if (total_ <= 0) {
        std::fprintf(stderr, "\r%-8s %lld", what_, static_cast<long long>(done));
        std::fflush(stderr);
        return;
    }
    // The cap matters when done passes total: a fill above 30 would make kWidth - fill negative,
    // and the cast would turn it into a huge length. At one half, 15 '#' and 15 '.' are drawn.
    const double part = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    const int fill = static_cast<int>(part * kWidth);
    std::string bar(static_cast<std::size_t>(fill), '#');
    bar.append(static_cast<std::size_t>(kWidth - fill), '.');
    std::fprintf(stderr, "\r%-8s [%s] %3d%%", what_, bar.c_str(), static_cast<int>(part * 100));
    std::fflush(stderr);
}

}  // namespace ndxtool
