// The read path on index files made independently of this engine: every
// record of every index, walked both ways, with data buffers large, small and
// absent, in both byte orders and both sharing modes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "key/keys.h"
#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// Both sides of the comparison are brought into this form: the lines of a fixture's dump by
// load_dump and the records the engine delivers by current. Keys and data are hex text, so the
// dump has to use lowercase digits like hex does.
struct Record {
    int index = 0;
    std::string key_hex;
    long long locator = 0;
    std::string data_hex;
};

// The search wants the quoted name, a colon and exactly one space, and gives an empty string when
// that is not there. Quoted values end at the next quote without regard to escapes, bare ones at a
// comma or brace: in {"index": 3, "locator": 7} the name locator gives 7.
std::string field(const std::string& line, const std::string& name) {
    std::string tag = "\"" + name + "\": ";
    auto p = line.find(tag);
    if (p == std::string::npos) return {};
    p += tag.size();
    if (line[p] == '"') {
        auto q = line.find('"', p + 1);
        return line.substr(p + 1, q - p - 1);
    }
    auto q = line.find_first_of(",}", p);
    return line.substr(p, q - p);
}

std::vector<Record> load_dump(const std::string& fixture) {
    std::ifstream in(fixture_dir(fixture) + "/dump.jsonl");
    std::vector<Record> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Record r;
        // stoi and stoll throw on an empty string, so a line without index or locator stops the
        // test, while an absent key_hex or data_hex just stays empty.
        r.index = std::stoi(field(line, "index"));
        r.key_hex = field(line, "key_hex");
        r.locator = std::stoll(field(line, "locator"));
        r.data_hex = field(line, "data_hex");
        out.push_back(r);
    }
    return out;
}

std::string hex(const unsigned char* p, int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        // High half first, so the byte 0x4B becomes "4b".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Record current(NdxFile& h, int index, const unsigned char* data, int delivered) {
    Record r;
    r.index = index;
    int k = ndx::index_key_length(&h, index, h.current_key, sizeof h.current_key);
    r.key_hex = hex(h.current_key, k);
    r.locator = h.op_locator;
    r.data_hex = hex(data, delivered);
    return r;
}

struct Case {
    std::string fixture;
    char mode;
};

class ReadPath : public ::testing::TestWithParam<Case> {};

TEST_P(ReadPath, WalksEveryIndexBothWaysAsTheDumpSays) {
    const Case c = GetParam();
    TempDir dir;
    copy_fixture(c.fixture, dir.file("f.ndx"));
    std::map<int, std::vector<Record>> expected;
    for (const Record& r : load_dump(c.fixture)) expected[r.index].push_back(r);

    NdxFile h{};
    ASSERT_EQ(ndx_open(&h, dir.file("f.ndx").c_str(), c.mode, 2, nullptr), 0);
    std::vector<unsigned char> data(40000);
    for (int index = 1; index <= 20; ++index) {
        // The map's operator[] creates an empty list for an index the dump does not mention, so
        // such an index is walked too and must turn out empty.
        const std::vector<Record>& want = expected[index];
        std::vector<Record> got;
        for (int s = ndx_first(&h, index, data.data(), static_cast<int>(data.size())); s == 0;
             s = ndx_next(&h, index, data.data(), static_cast<int>(data.size()))) {
            // Holds only while a record fits in the 40000 bytes; a larger fixture record fails
            // here.
            ASSERT_EQ(h.op_data_len, h.op_data_total);
            got.push_back(current(h, index, data.data(), h.op_data_len));
            // Checked inside the loop so that a walk going round in circles ends.
            ASSERT_LE(got.size(), want.size()) << "index " << index;
        }
        // The loop stops on any status but 0; this tells the end of the index from an error.
        ASSERT_EQ(h.last_status, NDX_NOT_FOUND);
        ASSERT_EQ(got.size(), want.size()) << "index " << index;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].key_hex, want[i].key_hex) << "index " << index << " record " << i;
            ASSERT_EQ(got[i].locator, want[i].locator) << "index " << index << " record " << i;
            ASSERT_EQ(got[i].data_hex, want[i].data_hex) << "index " << index << " record " << i;
        }
        // Backwards, with a small buffer: the data is cut, the total is whole.
        size_t i = want.size();
        unsigned char small[7];
        for (int s = ndx_last(&h, index, small, sizeof small); s == 0;
             s = ndx_prev(&h, index, small, sizeof small)) {
            // Keeps the unsigned i from wrapping below zero when the backward walk yields too many
            // records.
            ASSERT_GT(i, 0u);
            --i;
            Record r = current(h, index, small, h.op_data_len);
            ASSERT_EQ(r.key_hex, want[i].key_hex);
            ASSERT_EQ(r.locator, want[i].locator);
            // Two hex digits stand for one byte: a record of 10 bytes has 20 digits, of which the
            // 7 delivered bytes cover the first 14.
            ASSERT_EQ(static_cast<size_t>(h.op_data_total) * 2, want[i].data_hex.size());
            ASSERT_EQ(r.data_hex, want[i].data_hex.substr(0, r.data_hex.size()));
        }
        ASSERT_EQ(i, 0u) << "index " << index;
        // Without a buffer nothing is delivered.
        if (!want.empty()) {
            ASSERT_EQ(ndx_first(&h, index, nullptr, 0), 0);
            EXPECT_EQ(h.op_data_total, 0);
        }
    }
    EXPECT_EQ(ndx_close(&h), 0);
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const std::string& name : fixture_names()) {
        out.push_back({name, 'E'});
        out.push_back({name, 'S'});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReadPath, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must differ, so fixture names are bound by the same rule.
                             return info.param.fixture + (info.param.mode == 'E' ? "_exclusive" : "_shared");
                         });

}  // namespace
