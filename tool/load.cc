// load.cc - ndx load DUMP NEWFILE: a new file from a dump (format in dump.cc).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tool.h"

namespace ndxtool {

namespace {

// Reads lines of any length; counts them.
class LineReader {
public:
    // Does not take over the file; the caller closes it after the last call of next.
    explicit LineReader(std::FILE* in) : in_(in) {}
    // Gives the next line without its newline. An empty line returns true with an empty text;
    // false means that no more could be read. A last line that lacks its newline is still returned
    // and counted.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                len_ = std::fread(buf_, 1, sizeof buf_, in_);
                pos_ = 0;
                consumed_ += static_cast<std::int64_t>(len_);
                // fread returns 0 at the end and on an error alike, so the caller must ask ferror
                // once next has returned false.
                if (len_ == 0) {
                    if (!line.empty()) ++number_;
                    return !line.empty();
                }
            }
            const char* start = buf_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl != nullptr) {
                const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                line.append(start, n);
                pos_ += n + 1;
                ++number_;
                return true;
            }
            // No newline in the rest of the buffer: keep this piece and refill, so a line may span
            // several blocks.
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
    }
    // Number of the line returned last, counted from 1, for use in error messages.
    std::int64_t number() const { return number_; }
    // Bytes taken from the file, in blocks of up to 64 KiB, so it runs ahead of the lines already
    // returned.
    std::int64_t consumed() const { return consumed_; }

private:
    std::FILE* in_;
    char buf_[1 << 16];
    // The bytes not yet returned are buf_[pos_] up to buf_[len_ - 1]; equal values mean that a
    // refill is due.
    std::size_t pos_ = 0, len_ = 0;
    std::int64_t number_ = 0;
    std::int64_t consumed_ = 0;
};

// Reads an integer field without throwing. A missing field, a fraction, a string or a value
// outside lo..hi gives false. hi must not be negative because of the unsigned comparison.
bool int_field(const json& j, const char* name, long long lo, long long hi, long long& out) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) return false;
    // A number beyond the signed range would wrap into it.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(hi)) return false;
    out = it->get<long long>();
    return out >= lo && out <= hi;
}

// A text field of the head; "" when it is missing or no string (the head's
// fields are read without conversions, which would throw on another type).
std::string text_field(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The record lines as dump writes them, read without a general JSON parser:
// {"index":N,"key":K,"locator":N,"data":"B"} with K a string without escapes
// (text keys) or an integer (integer keys). false for anything else, which
// then goes through the JSON parser.
bool fast_int(const char*& p, const char* end, long long lo, long long hi, long long& out) {
    // p moves on even when the result is false, so the caller has to give up the whole line then.
    const char* start = p;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    long long v = 0;
    int digits = 0;
    // Stopping at 12 digits keeps v far from overflow, while a 32-bit number needs at most 10.
    while (p < end && *p >= '0' && *p <= '9' && digits < 12) {
        v = v * 10 + (*p++ - '0');
        ++digits;
    }
    // JSON allows no leading zeros, so 007 is refused while a single 0 passes. For -12 the digit
    // tested is start[1], behind the sign.
    if (digits == 0 || digits == 12 || (digits > 1 && start[negative ? 1 : 0] == '0')) return false;
    out = negative ? -v : v;
    return out >= lo && out <= hi;
}

// Moves p only when the whole text matches.
bool fast_literal(const char*& p, const char* end, const char* text) {
    const std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, text, n) != 0) return false;
    p += n;
    return true;
}

bool fast_record(const std::string& line, const unsigned char* key_types, long long& index,
                 long long& locator, std::vector<unsigned char>& key, std::vector<unsigned char>& data) {
    const char* p = line.data();
    const char* end = p + line.size();
    if (!fast_literal(p, end, "{\"index\":") || !fast_int(p, end, 1, NDX_MAX_INDEX, index) ||
        !fast_literal(p, end, ",\"key\":"))
        return false;
    // The index was checked to lie in 1..NDX_MAX_INDEX just before, so the subscript is valid.
    const int type = key_types[index];
    key.clear();
    if (type == NDX_KEY_STRING || type == NDX_KEY_STRING_NOCASE) {
        if (p == end || *p++ != '"') return false;
        while (p < end && *p != '"') {
            const auto c = static_cast<unsigned char>(*p++);
            // A backslash means an escape of JSON or of the key form, and control characters are
            // not allowed in JSON strings; the full parser decides about both.
            if (c == '\\' || c < 0x20) return false;
            key.push_back(c);
        }
        if (p == end) return false;
        ++p;
        // The closing zero byte that plain_from_json adds as well; both ways must give the same
        // key bytes.
        key.push_back(0);
    } else if (type == NDX_KEY_INT32 || type == 3 || type == 4 || type == 10) {
        long long v = 0;
        if (type == NDX_KEY_INT32) {
            if (!fast_int(p, end, INT32_MIN, INT32_MAX, v)) return false;
            const auto x = static_cast<std::int32_t>(v);
            key.resize(4);
            std::memcpy(key.data(), &x, 4);
        } else {
            if (!fast_int(p, end, -32768, 32767, v)) return false;
            const auto x = static_cast<std::int16_t>(v);
            key.resize(2);
            std::memcpy(key.data(), &x, 2);
        }
    } else {
        return false;
    }
    if (!fast_literal(p, end, ",\"locator\":") || !fast_int(p, end, INT32_MIN, INT32_MAX, locator) ||
        !fast_literal(p, end, ",\"data\":\""))
        return false;
    const char* b = p;
    while (p < end && *p != '"') ++p;
    // Just the closing quote and brace may be left. This also catches a missing quote, since p
    // would then equal end.
    if (end - p != 2 || p[1] != '}') return false;
    return unbase64(std::string(b, p), data);
}

// The first line: settings and segment lists. false with a reason.
bool read_head(const std::string& line, FileSettings& s, Segments& segments, int& lock_type, std::string& why) {
    // Parsing without exceptions: broken JSON gives a discarded value, which is tested for on the
    // next line.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || text_field(j, "format") != "ndx-dump") {
        why = "the first line is not the head of an ndx dump";
        return false;
    }
    // A missing version reads as 0 and is refused like an unknown one. It is kept as JSON so that
    // a version of another type can be compared and shown too.
    const json version = j.value("version", json(0));
    if (version != json(1)) {
        why = "dump version " + version.dump() + " is not known";
        return false;
    }
    const std::string order = text_field(j, "byte_order");
    if (order != "little" && order != "big") {
        why = "byte_order must be \"little\" or \"big\"";
        return false;
    }
    s.byte_order = order == "big" ? 2 : 1;
    long long v = 0;
    if (!int_field(j, "serial", INT32_MIN, INT32_MAX, v)) { why = "serial is missing or not a 32-bit number"; return false; }
    s.serial = static_cast<std::int32_t>(v);
    if (!int_field(j, "user_value", INT32_MIN, INT32_MAX, v)) { why = "user_value is missing or not a 32-bit number"; return false; }
    s.user_value = static_cast<std::int32_t>(v);
    // The order of the tests matters: the field must exist and be a string before get may be
    // called on it.
    if (!j.contains("user_area") || !j["user_area"].is_string() ||
        !unbase64(j["user_area"].get<std::string>(), s.user_area) || s.user_area.size() > NDX_USER_AREA_MAX) {
        why = "user_area must be base64 of at most 100 bytes";
        return false;
    }
    // A missing list becomes null, which fails the is_array test below.
    const json& types = j.value("key_types", json());
    const json& trees = j.value("trees", json());
    if (!types.is_array() || types.size() != 20 || !trees.is_array() || trees.size() != 20) {
        why = "key_types and trees must be lists of 20 numbers (index 1..20)";
        return false;
    }
    for (int i = 1; i <= NDX_MAX_INDEX; ++i) {
        // The lists start at position 0 with index 1, so index 3 is read from position 2 and
        // stored in key_types[3] and index_tree[2].
        const json& t = types[static_cast<std::size_t>(i - 1)];
        const json& r = trees[static_cast<std::size_t>(i - 1)];
        // The unsigned test refuses negative numbers and fractions before get would convert them.
        if (!t.is_number_unsigned() || t.get<unsigned>() > 20 || !r.is_number_unsigned() || r.get<unsigned>() > 20) {
            why = "index " + std::to_string(i) + ": key type and tree must be 0..20";
            return false;
        }
        s.key_types[i] = static_cast<unsigned char>(t.get<unsigned>());
        s.index_tree[i - 1] = static_cast<unsigned char>(r.get<unsigned>());
    }
    // Must be taken before the next line replaces it; run_load compares it at the end to report a
    // different type.
    lock_type = s.key_types[NDX_MAX_INDEX];
    s.key_types[NDX_MAX_INDEX] = NDX_KEY_COUNTED;  // the record locks' type in every new file
    const json& segs = j.value("segments", json::object());
    if (!segs.is_object()) {
        why = "segments must be an object";
        return false;
    }
    for (auto it = segs.begin(); it != segs.end(); ++it) {
        const int index = std::atoi(it.key().c_str());
        if (!it.value().is_string()) { why = "segments: lists are strings"; return false; }
        if (index >= 1 && index <= 15 && segments.table[index] != nullptr) continue;  // the option wins
        // Joined into the form of the option: key 15 with the list 2,5d,0 becomes 15=2,5d,0, and
        // add checks it.
        if (!segments.add(it.key() + "=" + it.value().get<std::string>(), why)) return false;
    }
    return true;
}

}  // namespace

// Builds the new file record by record and puts it in place by the commit at the end. The head
// must be read first, as it supplies the key types and segment lists without which no record line
// can be understood.
int run_load(const std::string& dump, const std::string& target, const Options& o) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the target name counts as existing
    // even if it leads nowhere.
    if (lstat(target.c_str(), &st) == 0)
        return fail("load", target + " exists; load never writes over a file");
    std::FILE* in = dump == "-" ? stdin : std::fopen(dump.c_str(), "rb");
    if (in == nullptr) return fail("load", "cannot open " + dump, 0, errno);
    // Stays 0 for standard input, where the progress display then has no total to measure against.
    std::int64_t size = 0;
    if (in != stdin && fstat(fileno(in), &st) == 0) size = st.st_size;
    // Closes the dump on each return below, but leaves standard input open.
    struct Closer {
        std::FILE* f;
        ~Closer() { if (f != stdin) std::fclose(f); }
    } closer{in};

    LineReader lines(in);
    std::string line, why;
    if (!lines.next(line)) return fail("load", dump + ": empty, no head line");
    FileSettings settings;
    // A copy, because read_head adds the lists of the dump to those of the option. Its table is
    // rebuilt before read_head and the builder look into it.
    Segments segments = o.segments;
    segments.rebuild_table();
    int lock_type = NDX_KEY_COUNTED;
    if (!read_head(line, settings, segments, lock_type, why)) return fail("load", dump + ": line 1: " + why);

    remove_dead_builds(target, "load");
    Builder builder(target);
    int r = builder.begin(settings, segments, why);
    if (r != NDX_OK) return fail("load", why, r, builder.system_error());

    Progress progress("load", size);
    std::vector<unsigned char> key, data;
    std::int64_t records = 0, locks = 0;
    // Ends the load with the number of the line just read. Its callers return the result at once,
    // so the commit is not reached.
    auto bad = [&](const std::string& what) {
        return fail("load", dump + ": line " + std::to_string(lines.number()) + ": " + what +
                                "; nothing was written");
    };
    while (lines.next(line)) {
        // Empty lines are skipped but counted, so line numbers in messages match the dump.
        if (line.empty()) continue;
        long long index = 0, locator = 0;
        // The quick reader takes the common lines. On false its partial results are not used, and
        // the line is read again from the start by the JSON parser, which also finds the reason
        // for an error.
        if (!fast_record(line, settings.key_types, index, locator, key, data)) {
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
            if (!int_field(j, "index", 1, NDX_MAX_INDEX, index)) return bad("index must be 1..20");
            if (!int_field(j, "locator", INT32_MIN, INT32_MAX, locator))
                return bad("locator must be a 32-bit number");
            auto k = j.find("key");
            if (k == j.end()) return bad("no key");
            const int i = static_cast<int>(index);
            if (!key_from_json(settings.key_types[i], i <= 15 ? segments.table[i] : nullptr, *k, key, why))
                return bad(why);
            auto d = j.find("data");
            if (d == j.end() || !d->is_string() || !unbase64(d->get<std::string>(), data))
                return bad("data must be base64");
        }
        const int i = static_cast<int>(index);
        // Tested after the line was read in full, so a malformed lock record still stops the load.
        if (i == NDX_MAX_INDEX) {  // a record lock of a user of the old file: the new one has none
            ++locks;
            continue;
        }
        r = builder.add(i, key.data(), static_cast<std::int32_t>(locator), data.data(),
                        static_cast<int>(data.size()));
        // Trouble with writing the target is told apart from a record that was refused; only the
        // latter is reported with its line number.
        if (r != NDX_OK && write_failure(r))
            return fail("load", "cannot write " + target, r, builder.system_error());
        if (r != NDX_OK)
            return bad(r == NDX_NOT_FOUND ? "the record is there already (same index, key and locator)"
                                          : std::string("the record cannot be added: ") +
                                                ndx_status_text(static_cast<int16_t>(r)));
        ++records;
        progress.set(lines.consumed());
    }
    // A read error ends the loop just as the end of the file does. Without this test before the
    // commit, a dump read halfway would become a file with records missing.
    if (std::ferror(in)) return fail("load", "cannot read " + dump, 0, errno);
    r = builder.commit(why);
    if (r != NDX_OK) return fail("load", why, r, builder.system_error());
    if (locks > 0)
        std::fprintf(stderr, "ndx load: %lld record locks (index 20) left out: the new file has no users\n",
                     static_cast<long long>(locks));
    // The new file is complete at this point; kProblems tells the caller that it differs from the
    // dump in this type.
    if (lock_type != NDX_KEY_COUNTED) {
        std::fprintf(stderr,
                     "ndx load: the dump gives index 20 (the record locks) key type %d; the new file gives it 2\n",
                     lock_type);
        return kProblems;
    }
    return kDone;
}

}  // namespace ndxtool
