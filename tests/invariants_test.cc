// Checked invariants: where the build checks them (NDX_CHECK_INVARIANTS, on
// in Debug builds), a call that leaves the brackets or the node cache in a
// state their invariants rule out, or that breaks a precondition which would
// otherwise corrupt the cache silently, stops the process and names what
// broke. Each case opens its handle inside the dying process, so that no lock
// is shared with the test's own descriptors.
#include <gtest/gtest.h>

#include <string>

#include "io/check.h"
#include "ndx.h"
#include "node/cache.h"
#include "node/node.h"
#include "share/share.h"
#include "test_util.h"

using namespace ndx::test;

namespace {

// A file of a few records, closed.
std::string small_file(const TempDir& dir) {
    const std::string path = dir.file("f.ndx");
    make_file(path, 1, {{1, "ALPHA", 1, ""}, {1, "BETA", 2, ""}, {1, "GAMMA", 3, ""}});
    return path;
}

// Opens path in mode and runs the broken call on the handle; the check
// aborts the process before the handle is closed.
void break_on(const std::string& path, char mode, void (*broken)(NdxFile&)) {
    NdxFile f{};
    if (ndx_open(&f, path.c_str(), mode, 2, nullptr) != NDX_OK) return;  // no death: the test fails
    broken(f);
    (void)ndx_close(&f);
}

struct Broken {
    const char* name;
    char mode;
    void (*call)(NdxFile&);
    const char* message;  // a regular expression
};

TEST(InvariantsDeathTest, ABrokenInvariantOrPreconditionStopsTheProcess) {
    if (!ndx::kCheckInvariants) GTEST_SKIP() << "invariants are checked where NDX_CHECK_INVARIANTS is set";
    TempDir dir;
    const std::string path = small_file(dir);
    const Broken cases[] = {
        // A write level that nobody began, without the update lock: the read
        // bracket begun inside it takes the lock only shared.
        {"write level under a shared lock", 'S',
         [](NdxFile& f) {
             f.write_depth = 1;
             (void)ndx_begin_read(&f);
         },
         "bracket invariant 1: a write bracket began under a shared update lock"},
        {"read bracket ended twice", 'S',
         [](NdxFile& f) {
             if (ndx_begin_read(&f) != NDX_OK) return;
             (void)ndx_end_read(&f);
             (void)ndx_end_read(&f);
         },
         "bracket invariant 2: a read bracket ends that did not begin"},
        {"write bracket ended without a begin", 'E', [](NdxFile& f) { (void)ndx_end_write(&f); },
         "bracket invariant 2: a write bracket ends that did not begin"},
        // Outside every bracket a shared handle holds no update lock: a node
        // written now could land beside another process's change.
        {"node written outside the brackets", 'S',
         [](NdxFile& f) {
             if (ndx_begin_read(&f) != NDX_OK) return;
             const int r = ndx_read_node(&f, ndx_node_work().primary, 0);
             (void)ndx_end_read(&f);
             if (r == NDX_OK) (void)ndx_write_node(&f, ndx_node_work().primary, 0);
         },
         "node cache invariant 7: a shared handle writes a node without the update lock"},
        // The cache counts a use of a block by the image it gave: any other
        // pointer would name a block at random.
        {"image the cache did not give", 'E',
         [](NdxFile&) {
             static unsigned char image[ndx::kNodeSize];
             ndx_cache_touch(image);
         },
         "node cache: an image that ndx_cache_peek did not give"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(break_on(path, c.mode, c.call), c.message);
    }
    // Nothing of it reached the file.
    NdxFile f{};
    ASSERT_EQ(ndx_open(&f, path.c_str(), 'E', 2, nullptr), NDX_OK);
    int records = 0;
    for (int r = ndx_first(&f, 1, nullptr, 0); r == NDX_OK; r = ndx_next(&f, 1, nullptr, 0)) ++records;
    EXPECT_EQ(records, 3);
    EXPECT_EQ(ndx_close(&f), NDX_OK);
}

}  // namespace
