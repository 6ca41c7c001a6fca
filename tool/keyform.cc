// keyform.cc - keys in their typed JSON form, both ways.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tool.h"

namespace ndxtool {

// ---- Text ----------------------------------------------------------------------

namespace {

// Length of the valid, printable UTF-8 sequence at p (at most n bytes), 0 when
// the byte at p must be escaped.
std::size_t printable_utf8(const unsigned char* p, std::size_t n) {
    const unsigned c = p[0];
    // Plain ASCII stands for itself. The backslash returns 0 although it is printable, because
    // escape_text has to double it.
    if (c >= 0x20 && c < 0x7F) return c == '\\' ? 0 : 1;
    std::size_t len;
    unsigned cp;
    // The lead byte gives the length and the top bits of the code point. C0 and C1 are left out,
    // as they could only start an overlong form. For C3 A9 cp starts as 3, and the loop makes it
    // (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is escaped, not read past the end.
    if (len > n) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, which spell a small code point with too many bytes (E0 9F BF would
    // give 0x7FF, which fits in two), and values above the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogates have no valid UTF-8 form; ED A0 80 would give 0xD800.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp < 0xA0) return 0;  // C1 controls
    return len;
}

}  // namespace

// Turns arbitrary bytes into valid UTF-8 that unescape_text can turn back exactly. A byte that
// does not start a printable sequence is escaped alone and the next one is judged afresh: 41 FF 5C
// becomes A, \xff and a doubled backslash.
std::string escape_text(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = printable_utf8(p + i, n - i);
        if (len > 0) {
            s.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else if (p[i] == '\\') {
            s += "\\\\";
            ++i;
        } else {
            s += "\\x";
            s += digits[p[i] >> 4];
            s += digits[p[i] & 15];
            ++i;
        }
    }
    return s;
}

// Reverses escape_text. A backslash must be followed by another one or by x and two hex digits;
// anything else returns false, and out may then hold the part read so far.
bool unescape_text(const std::string& s, std::vector<unsigned char>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            out.push_back('\\');
            ++i;
            continue;
        }
        // The whole \xHH must be there: in a text of just these four characters i is 0 and 3 < 4
        // holds.
        if (i + 3 < s.size() && s[i + 1] == 'x') {
            std::vector<unsigned char> b;
            if (!unhex(s.substr(i + 2, 2), b)) return false;
            out.push_back(b[0]);
            // Three characters here and one by the loop step over all four.
            i += 3;
            continue;
        }
        return false;
    }
    return true;
}

// ---- Numbers -------------------------------------------------------------------

namespace {

void append_real(std::string& out, double v, const unsigned char* raw, std::size_t n) {
    // JSON has no number for infinity or NaN, so the raw bytes go out as a hex string, which also
    // keeps the exact bits of a NaN. real_from_json takes such a string back.
    if (!std::isfinite(v)) {
        out += '"';
        out += hex(raw, n);
        out += '"';
        return;
    }
    // Written with a decimal point, since a JSON parser may read a bare -0 as an integer and lose
    // the sign.
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision to_chars gives the shortest text that reads back to the same double. A
    // 4-byte 0.1 was widened before, so it appears as 0.10000000149011612 and narrows to the same
    // 4 bytes on load.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool real_from_json(const json& v, std::size_t n, unsigned char* raw, std::string& why) {
    if (v.is_string()) {
        std::vector<unsigned char> b;
        // The hex must have exactly the size of the type: 8 digits for a 4-byte real, 16 for an
        // 8-byte one.
        if (!unhex(v.get<std::string>(), b) || b.size() != n) {
            why = "a real key as a string must be the hex of its " + std::to_string(n) + " bytes";
            return false;
        }
        std::memcpy(raw, b.data(), n);
        return true;
    }
    if (!v.is_number()) {
        why = "a real key must be a number";
        return false;
    }
    const double d = v.get<double>();
    if (n == 4) {
        // Beyond the largest 4-byte real the conversion has no defined value.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
            why = "the number lies outside the range of a 4-byte real";
            return false;
        }
        const float f = static_cast<float>(d);
        std::memcpy(raw, &f, 4);
    } else {
        std::memcpy(raw, &d, 8);
    }
    return true;
}

// Reads an integer within lo..hi. hi must not be negative, as it is compared as an unsigned
// number. For a two-byte key 40000 is refused by the unsigned check and -40000 by the range check
// after it.
bool int_from_json(const json& v, long long lo, long long hi, long long& out, std::string& why) {
    if (!v.is_number_integer()) {
        why = "an integer key must be an integer number";
        return false;
    }
    // A number beyond the signed range would wrap into it.
    if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(hi)) {
        why = "the integer " + v.dump() + " lies outside " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
    }
    out = v.get<long long>();
    if (out < lo || out > hi) {
        why = "the integer " + std::to_string(out) + " lies outside " + std::to_string(lo) + ".." +
              std::to_string(hi);
        return false;
    }
    return true;
}

bool is_counted(int type) { return type == NDX_KEY_COUNTED || (type >= 16 && type <= 20); }
bool is_int16(int type) { return type == 3 || type == 4 || type == 10; }

// One value of a plain (not compound) type.
void append_plain(std::string& out, int type, const unsigned char* key, int len) {
    if (type == NDX_KEY_STRING || type == NDX_KEY_STRING_NOCASE) {
        // The length of a text key includes its closing zero byte, which is left out: a, b, 0 has
        // length 3 and is written as "ab".
        append_json_string(out, escape_text(key, len > 0 ? static_cast<std::size_t>(len - 1) : 0));
    } else if (is_counted(type)) {
        out += '"';
        // The first byte of a counted key is its length; it is skipped here and made again from
        // the hex by plain_from_json.
        out += hex(key + 1, len > 0 ? static_cast<std::size_t>(len - 1) : 0);
        out += '"';
    } else if (is_int16(type) && len == 2) {
        std::int16_t v;
        // Copied instead of read through a cast pointer, because a value inside a compound key may
        // lie at an unaligned address.
        std::memcpy(&v, key, 2);
        out += std::to_string(v);
    } else if (type == NDX_KEY_INT32 && len == 4) {
        std::int32_t v;
        std::memcpy(&v, key, 4);
        out += std::to_string(v);
    } else if (type == NDX_KEY_FLOAT && len == 4) {
        float v;
        std::memcpy(&v, key, 4);
        append_real(out, static_cast<double>(v), key, 4);
    } else if (type == NDX_KEY_DOUBLE && len == 8) {
        double v;
        std::memcpy(&v, key, 8);
        append_real(out, v, key, 8);
    } else {
        out += '"';
        // Other types, and numbers whose length does not match their type, are written as plain
        // hex.
        out += hex(key, static_cast<std::size_t>(len));
        out += '"';
    }
}

// Builds the key bytes from JSON, the counterpart of append_plain. key is cleared first; after
// false it may hold a partial key, and why holds the reason.
bool plain_from_json(int type, const json& v, std::vector<unsigned char>& key, std::string& why) {
    key.clear();
    if (type == NDX_KEY_STRING || type == NDX_KEY_STRING_NOCASE) {
        if (!v.is_string() || !unescape_text(v.get<std::string>(), key)) {
            why = "a text key must be a string (\\xHH and \\\\ the only escapes)";
            return false;
        }
        // The zero byte ends a text key, so one inside, as from \x00, would cut it short.
        if (std::memchr(key.data(), 0, key.size()) != nullptr) {
            why = "a text key cannot hold a zero byte";
            return false;
        }
        key.push_back(0);
        return true;
    }
    if (is_counted(type)) {
        std::vector<unsigned char> b;
        // At most 255 bytes, because the count in front is a single byte: "0a0b" becomes 02 0a 0b.
        if (!v.is_string() || !unhex(v.get<std::string>(), b) || b.size() > 255) {
            why = "a counted key must be hex of at most 255 bytes";
            return false;
        }
        key.push_back(static_cast<unsigned char>(b.size()));
        key.insert(key.end(), b.begin(), b.end());
        return true;
    }
    long long n = 0;
    if (is_int16(type)) {
        if (!int_from_json(v, -32768, 32767, n, why)) return false;
        const auto x = static_cast<std::int16_t>(n);
        key.resize(2);
        std::memcpy(key.data(), &x, 2);
        return true;
    }
    if (type == NDX_KEY_INT32) {
        if (!int_from_json(v, INT32_MIN, INT32_MAX, n, why)) return false;
        const auto x = static_cast<std::int32_t>(n);
        key.resize(4);
        std::memcpy(key.data(), &x, 4);
        return true;
    }
    if (type == NDX_KEY_FLOAT || type == NDX_KEY_DOUBLE) {
        // The size set here tells real_from_json which of the two real types to write.
        key.resize(type == NDX_KEY_FLOAT ? 4 : 8);
        return real_from_json(v, key.size(), key.data(), why);
    }
    if (!v.is_string() || !unhex(v.get<std::string>(), key) ||
        (type == NDX_KEY_BYTES6 && key.size() != 6)) {
        why = type == NDX_KEY_BYTES6 ? "a six-byte key must be hex of 6 bytes" : "a key of this type must be hex";
        return false;
    }
    return true;
}

// Counts the entries before the end mark, 243 at most; segments must not be null.
int segment_count(const NdxSegment* segments) {
    int n = 0;
    while (segments[n].type != NDX_SEGMENT_END && n < 243) ++n;
    return n;
}

}  // namespace

void append_key_json(std::string& out, int type, const NdxSegment* segments,
                     const unsigned char* key, int key_len) {
    if (type != NDX_KEY_COMPOUND) {
        append_plain(out, type, key, key_len);
        return;
    }
    // The first byte of a compound key is the length of the values; neither the list nor the hex
    // form contains it.
    const unsigned char* values = key + 1;
    const int n = key_len > 0 ? key_len - 1 : 0;
    if (segments != nullptr) {
        // The values one after another; a list only when they fill the key exactly.
        std::string list = "[";
        int pos = 0;
        const int count = segment_count(segments);
        bool fits = true;
        // Stops when the key is used up, so a key that fills just the leading segments gives a
        // shorter list.
        for (int s = 0; s < count && pos < n; ++s) {
            const int len = ndx_key_length(segments[s].type, values + pos, n - pos);
            if (len <= 0) {
                fits = false;
                break;
            }
            if (s > 0) list += ',';
            append_plain(list, segments[s].type, values + pos, len);
            pos += len;
        }
        // With segments of 2 and 4 bytes, 6 bytes of values end at pos 6 and give a list of two.
        // With 7 bytes pos is still 6, the list is dropped, and the key goes out as hex so that no
        // byte is lost.
        if (fits && pos == n) {
            out += list;
            out += ']';
            return;
        }
    }
    out += '"';
    out += hex(values, static_cast<std::size_t>(n));
    out += '"';
}

bool key_from_json(int type, const NdxSegment* segments, const json& value,
                   std::vector<unsigned char>& key, std::string& why) {
    if (type != NDX_KEY_COMPOUND) return plain_from_json(type, value, key, why);
    std::vector<unsigned char> values;
    // A string is the hex of the values without the length byte, the form append_key_json falls
    // back to; it needs no segment list.
    if (value.is_string()) {
        if (!unhex(value.get<std::string>(), values)) {
            why = "a compound key as a string must be hex";
            return false;
        }
    } else if (value.is_array()) {
        if (segments == nullptr) {
            why = "a compound key as a list needs the index's segment list (--segments)";
            return false;
        }
        const int count = segment_count(segments);
        // Fewer values than segments are accepted, as append_key_json writes such lists for short
        // keys.
        if (static_cast<int>(value.size()) > count) {
            why = "a compound key with more values than its index has segments";
            return false;
        }
        std::vector<unsigned char> one;
        for (std::size_t s = 0; s < value.size(); ++s) {
            if (!plain_from_json(segments[s].type, value[s], one, why)) return false;
            // The values are joined with their own closing zero or count byte, which marks where a
            // value of varying length ends.
            values.insert(values.end(), one.begin(), one.end());
        }
    } else {
        why = "a compound key must be a list of segment values or hex";
        return false;
    }
    // The length has to fit into the single byte put in front of the values.
    if (values.size() > 255) {
        why = "a compound key longer than 255 bytes";
        return false;
    }
    key.clear();
    key.push_back(static_cast<unsigned char>(values.size()));
    key.insert(key.end(), values.begin(), values.end());
    return true;
}

}  // namespace ndxtool
