// trees.cc - the public operations that give an index a tree of its own and
// drop a tree.
#include "api/api.h"
#include "io/io.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "share/share.h"

using namespace ndx;

// Both refusals come before the bracket, so a closed or read-only handle starts no write. The
// work's result goes through bracket.finish, which ends the bracket on success and on failure
// alike.
extern "C" int16_t ndx_assign_tree(NdxFile* f, int index, int tree) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    return static_cast<int16_t>(bracket.finish(ndx_assign_tree_work(f, ndx_node_work(), index, tree)));
}

extern "C" int16_t ndx_drop_tree(NdxFile* f, int tree) {
    if (!ndx_is_open(f)) return NDX_NOT_OPEN;
    if (f->access == 1) return NDX_READ_ONLY;
    Bracket bracket(f, Bracket::write);
    // A bracket that did not begin is not finished; its error is returned and the tree stays
    // untouched.
    if (bracket.begun() != 0) return static_cast<int16_t>(bracket.begun());
    return static_cast<int16_t>(bracket.finish(ndx_drop_tree_work(f, ndx_node_work(), tree)));
}
