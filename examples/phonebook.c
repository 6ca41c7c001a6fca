/* phonebook.c - a small phone book in an index file.
 *
 * Index 1 holds the names (text keys, the number as data), index 2 the same
 * records by number (32-bit integer keys), index 3 by (town, age descending)
 * through a compound key. Usage: phonebook <new file> (a file that exists is
 * left alone: the program refuses it).
 *
 * Built against an installed engine, by CMake (examples/CMakeLists.txt) or by
 * hand through pkg-config. A prefix outside the system's library path needs
 * the library's folder as a run path, or the program does not start
 * ("libndx.so.1: cannot open shared object file"):
 *   cc phonebook.c $(pkg-config --cflags --libs ndx) \
 *      -Wl,-rpath,"$(pkg-config --variable=libdir ndx)" -o phonebook
 * (or run it with LD_LIBRARY_PATH set to that folder).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <ndx.h>

static const NdxSegment town_age[] = {
    {NDX_KEY_STRING, {0}, 0, {0}},
    {NDX_KEY_INT32, {0}, 1, {0}}, /* descending */
    {NDX_SEGMENT_END, {0}, 0, {0}},
};
static const NdxIndexSpec defs[] = {
    {1, NDX_KEY_STRING, 0},
    {2, NDX_KEY_INT32, 0},
    {3, NDX_KEY_COMPOUND, town_age},
    {0, 0, 0},
};

struct person { const char *name; int32_t number; const char *town; int32_t age; };

/* The stored form of a compound key: a length byte, then each segment's own
 * stored form (the text and its zero byte, then the integer in the machine's
 * byte order). */
static int town_age_key(unsigned char *key, const char *town, int32_t age) {
    size_t n = strlen(town) + 1;
    memcpy(key + 1, town, n);
    memcpy(key + 1 + n, &age, 4);
    key[0] = (unsigned char)(n + 4);
    return (int)(n + 5);
}

int main(int argc, char **argv) {
    static const struct person people[] = {
        {"Ada", 5551234, "Ulm", 36}, {"Bert", 5550001, "Bonn", 52},
        {"Cleo", 5559876, "Ulm", 41}, {"Dora", 5554321, "Bonn", 29},
    };
    NdxFile f;
    unsigned char key[NDX_MAX_KEY + 1];
    char data[64];
    int16_t s;
    size_t i;
    if (argc < 2) {
        fprintf(stderr, "usage: phonebook <new file>\n");
        return 2;
    }
    if ((s = ndx_create(&f, argv[1], 'E', 3, defs)) != NDX_OK) {
        if (s == NDX_FILE_EXISTS)
            fprintf(stderr, "phonebook: %s exists; give the name of a new file\n", argv[1]);
        else
            fprintf(stderr, "phonebook: cannot create %s: %s\n", argv[1], ndx_status_text(s));
        return 1;
    }
    for (i = 0; i < sizeof people / sizeof people[0]; ++i) {
        const struct person *p = &people[i];
        int32_t locator = (int32_t)i + 1; /* the record's number */
        s = ndx_add(&f, 1, p->name, locator, &p->number, 4);
        if (s == NDX_OK) s = ndx_add(&f, 2, &p->number, locator, p->name, (int)strlen(p->name) + 1);
        if (s == NDX_OK) {
            town_age_key(key, p->town, p->age);
            s = ndx_add(&f, 3, key, locator, p->name, (int)strlen(p->name) + 1);
        }
        if (s != NDX_OK) {
            fprintf(stderr, "add %s: %s\n", p->name, ndx_status_text(s));
            return 1;
        }
    }

    printf("by name:\n");
    for (s = ndx_first(&f, 1, data, sizeof data); s == NDX_OK; s = ndx_next(&f, 1, data, sizeof data)) {
        int32_t number;
        memcpy(&number, data, 4);
        printf("  %-5s %ld\n", (const char *)f.current_key, (long)number);
    }
    printf("by town, oldest first:\n");
    for (s = ndx_first(&f, 3, data, sizeof data); s == NDX_OK; s = ndx_next(&f, 3, data, sizeof data)) {
        int32_t age;
        const char *town = (const char *)f.current_key + 1;
        memcpy(&age, town + strlen(town) + 1, 4);
        printf("  %-5s %-5s %ld\n", town, data, (long)age);
    }
    /* A search lands on the first record not below the key: a near hit. */
    s = ndx_find(&f, 1, "C", 0, data, sizeof data);
    printf("first name from C: %s (status %d: %s)\n", (const char *)f.current_key, s, ndx_status_text(s));
    s = ndx_delete(&f, 1, "Zeno", 9);
    printf("delete Zeno: %s\n", ndx_status_text(s));
    if ((s = ndx_close(&f)) != NDX_OK) return 1;
    NdxCheckCounts counts;
    if (ndx_check_file(argv[1], 0, 0, 0, &counts) != NDX_OK) return 1;
    return counts.problems == 0 ? 0 : 1;
}
