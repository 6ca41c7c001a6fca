// lister_sqlite.cc - the conference lister's walk on a SQLite file: every
// distinct 4-byte key prefix once, ascending, to the output file (CR LF) and
// echoed on standard output (CR), as quintaro does on an index file.
//   ndx_bench_lister_sqlite <sqlite file> <output file>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 1;
    sqlite3_stmt *first = nullptr, *after = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT k FROM t ORDER BY k LIMIT 1", -1, &first, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT k FROM t WHERE k > ?1 ORDER BY k LIMIT 1", -1, &after, nullptr) !=
            SQLITE_OK)
        return 1;
    unsigned char code[5];
    sqlite3_stmt* s = first;
    while (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) >= 4) {
        std::memcpy(code, sqlite3_column_blob(s, 0), 4);
        std::fprintf(out, "%-4.4s\r\n", reinterpret_cast<const char*>(code));
        std::printf("%-4.4s\r", reinterpret_cast<const char*>(code));
        std::fflush(stdout);
        sqlite3_reset(s);
        code[4] = 0xFF;
        s = after;
        sqlite3_bind_blob(s, 1, code, 5, SQLITE_STATIC);
    }
    sqlite3_finalize(first);
    sqlite3_finalize(after);
    sqlite3_close(db);
    return std::fclose(out) == 0 ? 0 : 1;
}
