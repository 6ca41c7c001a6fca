// What the reading operations do with the caller's data buffer, as ndx.h
// documents it: the data of all fragments joined and cut at the capacity;
// with a null buffer or a capacity of 0 nothing is delivered, op_data_total
// is 0 and op_data_len the length of the first fragment's data that
// current_key holds behind the key; a negative capacity is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ndx.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// A 600-byte record under a 4-byte text key ("abc" and its zero byte): three
// fragments of 240, 240 and 120 bytes.
class DataBuffer : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 600; ++i) data_[i] = static_cast<unsigned char>(i * 7);
        ASSERT_EQ(ndx_create(&f_, dir_.file("d.ndx").c_str(), 'E', 1, nullptr), NDX_OK);
        ASSERT_EQ(ndx_add(&f_, 1, "abc", 5, data_, 600), NDX_OK);
    }
    void TearDown() override { EXPECT_EQ(ndx_close(&f_), NDX_OK); }

    TempDir dir_;
    NdxFile f_;
    unsigned char data_[600];
};

using Read = std::function<int(NdxFile*, void*, int)>;
struct Op {
    const char* name;
    Read read;
};
const Op kOps[] = {
    {"find", [](NdxFile* f, void* b, int c) { return ndx_find(f, 1, "abc", 5, b, c); }},
    {"first", [](NdxFile* f, void* b, int c) { return ndx_first(f, 1, b, c); }},
    {"last", [](NdxFile* f, void* b, int c) { return ndx_last(f, 1, b, c); }},
    {"current", [](NdxFile* f, void* b, int c) {
         (void)ndx_first(f, 1, nullptr, 0);
         return ndx_current(f, 1, b, c);
     }},
};

TEST_F(DataBuffer, EveryReadDeliversAsDocumented) {
    for (const Op& op : kOps) {
        SCOPED_TRACE(op.name);
        struct Case { bool buffer; int capacity; int delivered_len; int total; };
        for (Case c : {Case{true, 1000, 600, 600}, Case{true, 500, 500, 600},
                       Case{true, 0, 240, 0}, Case{false, 0, 240, 0}, Case{false, 100, 240, 0}}) {
            SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << ", capacity " << c.capacity);
            std::vector<unsigned char> buf(1000, 0xEE);
            ASSERT_EQ(op.read(&f_, c.buffer ? buf.data() : nullptr, c.capacity), NDX_OK);
            EXPECT_EQ(f_.op_data_len, c.delivered_len);
            EXPECT_EQ(f_.op_data_total, c.total);
            const int copied = c.total == 0 ? 0 : c.delivered_len;
            EXPECT_EQ(std::memcmp(buf.data(), data_, static_cast<std::size_t>(copied)), 0);
            EXPECT_EQ(buf[static_cast<std::size_t>(copied)], 0xEE) << "nothing beyond what was delivered";
            if (c.total == 0) {  // the first fragment's data stands behind the key
                EXPECT_EQ(std::memcmp(f_.current_key + 4, data_, 240), 0);
            }
        }
        std::vector<unsigned char> buf(16);
        EXPECT_EQ(op.read(&f_, buf.data(), -1), NDX_BAD_INDEX);
    }
}

}  // namespace
