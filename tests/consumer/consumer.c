/* consumer.c - uses the installed engine from C: creates an index file in the
 * folder given, adds, finds and checks records. Exit code 0 when all went
 * as it should. */
#include <stdio.h>
#include <string.h>

#include <ndx.h>

/* Returns 1 so that main can print the reason and exit in one statement. */
static int fail(const char *what, int status) {
    fprintf(stderr, "consumer: %s: %s (%d)\n", what, ndx_status_text((int16_t)status), status);
    return 1;
}

int main(int argc, char **argv) {
    char path[4096];
    unsigned char data[64];
    NdxFile f;
    int16_t s;
    int i;
    if (argc < 2) return 2;
    if (ndx_version() != NDX_VERSION) return fail("library version", -1);
    /* The caller allocates the handle, so the library and this compiler must agree on its size, or
       the library could write past f. */
    if (ndx_handle_size() != (int)sizeof(NdxFile)) return fail("handle size", -1);
    snprintf(path, sizeof path, "%s/consumer.ndx", argv[1]);
    /* The result is ignored because on a first run there is no file to remove. */
    remove(path);
    if ((s = ndx_create(&f, path, 'S', 3, 0)) != NDX_OK) return fail("create", s);
    for (i = 0; i < 500; ++i) {
        char key[16];
        snprintf(key, sizeof key, "key%04d", i);
        if ((s = ndx_add(&f, 1, key, i, key, (int)strlen(key))) != NDX_OK) return fail("add", s);
    }
    /* Record 250 was added with locator 250 but is sought with 0, so the expected status is
       NDX_SAME_KEY, not NDX_OK. Its data is the key text without the terminator, hence 7 bytes. */
    s = ndx_find(&f, 1, "key0250", 0, data, sizeof data);
    if (s != NDX_SAME_KEY || f.op_locator != 250 || f.op_data_len != 7 || memcmp(data, "key0250", 7) != 0)
        return fail("find", s);
    if ((s = ndx_close(&f)) != NDX_OK) return fail("close", s);
    NdxCheckCounts counts;
    if ((s = ndx_check_file(path, 0, 0, 0, &counts)) != NDX_OK) return fail("check", s);
    /* NDX_OK alone does not mean a consistent file; damage found is counted here. */
    if (counts.problems != 0) return fail("check", -30);
    printf("consumer: ndx %d.%d.%d, 500 records, file consistent\n", NDX_VERSION_MAJOR,
           NDX_VERSION_MINOR, NDX_VERSION_PATCH);
    return 0;
}
