// lister_lmdb.cc - the conference lister's walk on an LMDB file: every
// distinct 4-byte key prefix once, ascending, to the output file (CR LF) and
// echoed on standard output (CR), as quintaro does on an index file.
//   ndx_bench_lister_lmdb <lmdb file> <output file>
#include <lmdb.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) return 1;
    (void)mdb_env_set_mapsize(env, std::size_t{16} << 30);
    if (mdb_env_open(env, argv[1], MDB_NOSUBDIR | MDB_RDONLY, 0644) != 0) return 1;
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 1;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    MDB_cursor* c = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
        mdb_cursor_open(txn, dbi, &c) != 0)
        return 1;
    MDB_val k, v;
    unsigned char seek[5];
    for (int s = mdb_cursor_get(c, &k, &v, MDB_FIRST); s == 0 && k.mv_size >= 4;
         s = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE)) {
        std::memcpy(seek, k.mv_data, 4);
        std::fprintf(out, "%-4.4s\r\n", reinterpret_cast<const char*>(seek));
        std::printf("%-4.4s\r", reinterpret_cast<const char*>(seek));
        std::fflush(stdout);
        seek[4] = 0xFF;
        k.mv_size = 5;
        k.mv_data = seek;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return std::fclose(out) == 0 ? 0 : 1;
}
