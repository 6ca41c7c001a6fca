// trees.cc - giving an index a tree of its own, and dropping a tree.
#include <cstring>

#include "io/io.h"
#include "node/alloc.h"
#include "node/cache.h"
#include "node/header.h"
#include "node/node.h"

using namespace ndx;

// Ties an index to one of the trees 1 to 20, creating that tree's root when it has none, and frees
// a whole tree node by node. Several indexes may share a tree: an assignment to one that has a
// root only records the number in index_tree. Both functions set work_tree before they call the
// root and height setters, which are given no tree number, and both forget the last descent.
int ndx_assign_tree_work(NdxFile* f, NdxNodeWork& w, int index, int tree) {
    int r = 0;
    if (tree < 1 || tree > 20 || !ndx_index_ok(index)) {
        r = NDX_BAD_INDEX;
    } else {
        f->work_tree = static_cast<std::int16_t>(tree);
        if (f->tree_roots[tree - 1] == 0) {
            std::int32_t n = ndx_alloc_node(f, w);
            if (n < 0) {
                r = NDX_NOT_FOUND;
            } else {
                ndx_set_tree_height(f, 1);
                ndx_set_tree_root(f, n);
                r = ndx_reserve_nodes(f, w);
                // The tree is put back to having no root, so a later assignment starts afresh.
                if (r != 0) {
                    ndx_set_tree_height(f, 0);
                    ndx_set_tree_root(f, 0);
                } else {
                    ndx_init_node(w.blank);
                    r = ndx_write_node(f, w.blank, n);
                }
            }
        }
        // The index is mapped, and the header written, only once the tree has a root.
        if (r == 0) {
            f->index_tree[index - 1] = static_cast<unsigned char>(tree);
            r = ndx_write_header(f);
        }
        // The last descent no longer describes where this index lives.
        f->descent_index = -1;
    }
    return r;
}

int ndx_drop_tree_work(NdxFile* f, NdxNodeWork& w, int tree) {
    int r = 0;
    f->descent_index = -1;
    if (tree < 1 || tree > 20) {
        r = NDX_BAD_INDEX;
    } else if (f->tree_roots[tree - 1] == 0) {
        r = NDX_OK;  // a tree without root has nothing to free
    } else {
        f->work_tree = static_cast<std::int16_t>(tree);
        const std::int32_t root = f->tree_roots[tree - 1];
        const int height = f->tree_heights[tree - 1];
        std::int32_t start[kMaxLevels];
        r = ndx_read_node(f, w.primary, root);
        // A root's level is its height less one; the upper bound also keeps the descent inside
        // start.
        if (r != 0 || height < 1 || height > kMaxLevels || n_level(w.primary.image) != height - 1) {
            f->drop_fail_node = root;
            f->drop_fail_code = NDX_DROP_ROOT_UNREADABLE;
            if (r == 0) r = NDX_BAD_TREE;
        } else {
            std::int32_t node = root;
            // Collects the leftmost node of each level before anything is changed, so a bad node
            // here leaves the tree whole. With height 3, start[2] is the root, start[1] its first
            // child and start[0] the leftmost leaf; with height 1 the root is start[0].
            for (int level = height - 1; r == 0 && level > 0; --level) {
                start[level] = node;
                node = n_first_child(w.primary.image);
                r = ndx_read_node(f, w.primary, node);
                if (r == 0 && n_level(w.primary.image) != level - 1) r = NDX_BAD_TREE;
                if (r != 0) {
                    f->drop_fail_node = node;
                    f->drop_fail_code = NDX_DROP_NODE_UNREADABLE;
                }
            }
            start[0] = node;
        }
        if (r == 0) {
            ndx_set_tree_root(f, 0);
            ndx_set_tree_height(f, 0);
            for (int i = 0; i < 22; ++i) {
                if (f->index_tree[i] == tree) f->index_tree[i] = 0;
            }
            for (int level = 0; r == 0 && level < height; ++level) {
                std::int32_t node = start[level];
                for (std::int32_t hops = 0; r == 0 && node != -1; ++hops) {
                    // Bounds a circular chain: with nodes_on_disk 5, the walk stops at hops 6.
                    if (hops > f->nodes_on_disk) { r = NDX_BAD_TREE; break; }
                    r = ndx_read_node(f, w.primary, node);
                    if (r == 0 && n_level(w.primary.image) != level) r = NDX_BAD_TREE;
                    if (r != 0) break;
                    // Taken before the image becomes a free node's, as the walk still needs the
                    // link.
                    const std::int32_t next = n_next(w.primary.image);
                    r = ndx_free_node(f, w.primary, node);
                    if (r != 0) break;
                    set_count(w.primary.image, 0);
                    set_free(w.primary.image, kEntryArea);
                    std::memset(w.primary.image + nodeoff::entries, 0, kBufferSize - nodeoff::entries);
                    r = ndx_write_node(f, w.primary, node);
                    node = next;
                }
            }
        }
    }
    return r;
}
