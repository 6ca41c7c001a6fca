// Files written on a machine of either byte order: the engine writes the same
// bytes for the same operations whatever machine it runs on, and reads those
// bytes back the same. A file is built by a fixed sequence of operations in
// each byte order and compared with the copy written once and kept in
// tests/fixtures/written/ (NDX_WRITE_FIXTURES=<folder> writes new copies).
//
// The keys are of the types whose stored form does not depend on the
// machine (text, text without case, counted, six-byte and a compound of text
// and counted segments); integer and real keys are stored in the machine's
// order and are left out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ndx.h"
#include "test_util.h"
#include "tree/check.h"

using namespace ndx::test;

namespace {

using Bytes = std::vector<unsigned char>;

const NdxSegment kTextCounted[] = {{NDX_KEY_STRING, {0, 0, 0}, 0, {0, 0}},
                                   {NDX_KEY_COUNTED, {0, 0, 0}, 1, {0, 0}},
                                   {NDX_SEGMENT_END, {0, 0, 0}, 0, {0, 0}}};
const NdxIndexSpec kDefs[] = {{1, NDX_KEY_STRING, nullptr},
                              {2, NDX_KEY_STRING_NOCASE, nullptr},
                              {3, NDX_KEY_COUNTED, nullptr},
                              {4, NDX_KEY_BYTES6, nullptr},
                              {5, NDX_KEY_COMPOUND, kTextCounted},
                              {0, 0, nullptr}};

constexpr int kRecords = 400;  // every sixth is deleted

// A small deterministic generator (the same numbers on every machine).
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() { return state = state * 1103515245u + 12345u, state >> 8; }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// The key of record i in index `index`, in its stored form.
Bytes stored_key(int index, int i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%05d", index == 2 ? "Key" : "key", (i * 7919) % 100000);
    const std::size_t n = std::strlen(text);
    unsigned char k[64] = {};
    std::size_t len = 0;
    switch (index) {
        case 1: case 2: std::memcpy(k, text, n + 1); len = n + 1; break;
        case 3: k[0] = static_cast<unsigned char>(n); std::memcpy(k + 1, text, n); len = n + 1; break;
        case 4:
            for (int b = 0; b < 6; ++b) k[b] = static_cast<unsigned char>((static_cast<std::uint32_t>(i) * 2654435761u) >> (4 * b));
            len = 6;
            break;
        default:  // length byte, a text segment, then a counted one
            std::memcpy(k + 1, text, 4);
            k[5] = 0;
            k[6] = static_cast<unsigned char>(n - 4);
            std::memcpy(k + 7, text + 4, n - 4);
            len = 7 + n - 4;
            k[0] = static_cast<unsigned char>(len - 1);
    }
    return Bytes(k, k + len);
}

Bytes data_of(int i, int length) {
    Bytes d(static_cast<std::size_t>(length));
    for (int j = 0; j < length; ++j) d[static_cast<std::size_t>(j)] = static_cast<unsigned char>(i + j * 31);
    return d;
}

// Builds the file: records of every index (some of several fragments), index 3
// in a tree of its own, replacements and deletes (which fill the free list),
// header values and the user area.
void build(const std::string& path, int byte_order) {
    NdxFile f;
    ASSERT_EQ(ndx_create(&f, path.c_str(), 'E', byte_order, kDefs), NDX_OK);
    ASSERT_EQ(ndx_assign_tree(&f, 3, 2), NDX_OK);
    Lcg rng{42};
    for (int i = 0; i < kRecords; ++i) {
        const int index = 1 + i % 5;
        const Bytes k = stored_key(index, i);
        const Bytes d = data_of(i, rng.below(12) == 0 ? 300 + rng.below(500) : rng.below(40));
        ASSERT_EQ(ndx_add(&f, index, k.data(), i - kRecords / 2, d.data(), static_cast<int>(d.size())), NDX_OK) << i;
    }
    for (int i = 0; i < kRecords; i += 3) {
        const int index = 1 + i % 5;
        const Bytes k = stored_key(index, i);
        if (i % 2 == 0) {
            ASSERT_EQ(ndx_delete(&f, index, k.data(), i - kRecords / 2), NDX_OK) << i;
        } else {
            const Bytes d = data_of(i + 1, rng.below(300));
            ASSERT_EQ(ndx_update(&f, index, k.data(), i - kRecords / 2, d.data(), static_cast<int>(d.size())), NDX_OK) << i;
        }
    }
    ASSERT_EQ(ndx_set_user_value(&f, -123456), NDX_OK);
    ASSERT_EQ(ndx_set_serial(&f, 70000), NDX_OK);
    ASSERT_EQ(ndx_write_user_area(&f, "user area bytes", 15), NDX_OK);
    ASSERT_EQ(ndx_close(&f), NDX_OK);
}

// Every record of every index, walked forwards: index, key, locator, data.
std::vector<std::string> walk(const std::string& path) {
    NdxFile f;
    std::vector<std::string> out;
    EXPECT_EQ(ndx_open(&f, path.c_str(), 'E', 1, kDefs), NDX_OK);
    if (ndx_handle_state(&f) != 'O') return out;
    static unsigned char data[32768];
    for (int index = 1; index <= 5; ++index) {
        for (int r = ndx_first(&f, index, data, sizeof data); r == NDX_OK;
             r = ndx_next(&f, index, data, sizeof data)) {
            std::string line = std::to_string(index) + " " + std::to_string(f.op_locator) + " ";
            line.append(reinterpret_cast<const char*>(f.current_key), 24);
            line.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(f.op_data_len));
            out.push_back(line);
        }
    }
    EXPECT_EQ(ndx_get_user_value(&f), NDX_OK);
    out.push_back("user value " + std::to_string(f.op_locator));
    EXPECT_EQ(ndx_close(&f), NDX_OK);
    return out;
}

std::string kept_copy(int byte_order) {
    return fixture_dir("written") + (byte_order == 1 ? "/little.ndx" : "/big.ndx");
}

class WrittenFile : public testing::TestWithParam<int> {};

// The engine writes the kept copy byte for byte on this machine.
TEST_P(WrittenFile, IsTheKeptCopyByteForByte) {
    TempDir dir;
    const std::string path = dir.file("built.ndx");
    ASSERT_NO_FATAL_FAILURE(build(path, GetParam()));
    const Bytes built = read_file(path);
    if (const char* to = std::getenv("NDX_WRITE_FIXTURES")) {
        write_file(std::string(to) + (GetParam() == 1 ? "/little.ndx" : "/big.ndx"), built);
    }
    const Bytes kept = read_file(kept_copy(GetParam()));
    ASSERT_EQ(built.size(), kept.size());
    std::size_t first_difference = 0;
    while (first_difference < built.size() && built[first_difference] == kept[first_difference]) ++first_difference;
    EXPECT_EQ(first_difference, built.size()) << "first different byte at offset " << first_difference;
    const ndx::CheckReport report = ndx::check_file(path.c_str());
    EXPECT_TRUE(report.ok()) << report.problems.size() << " problems, first: " << report.problems[0].what;
}

// Both kept copies (one in each byte order) read as the same records here.
TEST(WrittenFile, BothOrdersReadTheSame) {
    TempDir dir;
    const std::string little = dir.file("little.ndx"), big = dir.file("big.ndx");
    write_file(little, read_file(kept_copy(1)));
    write_file(big, read_file(kept_copy(2)));
    const std::vector<std::string> a = walk(little), b = walk(big);
    EXPECT_EQ(a.size(), static_cast<std::size_t>(kRecords - (kRecords + 5) / 6 + 1));  // + user value
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Orders, WrittenFile, testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "little_endian" : "big_endian"; });

}  // namespace
