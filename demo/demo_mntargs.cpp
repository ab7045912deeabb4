// Runtime utilities: checksums, UTF-8 and the mount-argument tunables.
// Usage: demo_mntargs [client-options-file]
#include <cstdio>
#include <cstring>

#include "common/zrcrc.h"
#include "libutil/zrmntargs.h"
#include "common/zrutf8.h"

// Prints two checksums of the same nine digits and lower-cases a UTF-8 string, then, if given an
// options file, loads, prints and validates its mount arguments. The status is 1 when loading
// fails and 2 when validation finds something.
int main(int argc, char **argv)
{
    const char digits[] = "123456789";
    printf("CRC-32  of \"%s\": 0x%08X\n", digits, Crc32(digits, 9));
    // Here the caller supplies the all-ones start value and the final inversion; Crc32 above is
    // called without either.
    printf("CRC-32C of \"%s\": 0x%08X (%s)\n", digits,
           calculate_crc32c(0xFFFFFFFFu, digits, 9) ^ 0xFFFFFFFFu,
           hw_crc32c_enabled() ? "processor instruction" : "tables");

    // An array, not a pointer to a literal, because utf8tolower changes the text in place.
    char name[] = "ÀBC Straße";
    utf8tolower(name);
    printf("lower case: %s\n", name);

    if (argc < 2)
        return 0;
    char err[512];
    MntArgsMask_t used = 0;
    mntargs_t *m = nullptr;
    int rc = ZrMntArgsLoadFile(argv[1], sizeof err, err, &used, &m);
    if (rc != 0) {
        printf("load failed (%d): %s", rc, err);
        return 1;
    }
    printf("options file set rows 0x%llx; fs \"%s\" on \"%s\", threads %u, options 0x%llx\n",
           (unsigned long long)used, m->ma_fsname, m->ma_mntpoint, m->ma_ndmons,
           (unsigned long long)m->ma_mountoptions);
    char msg[4096];
    unsigned bad = ZrMntArgsValidate(m, nullptr, msg, sizeof msg);
    printf("validation: %u\n%s%s", bad, msg, bad ? "\n" : "");
    ZrMntArgsFree(&m);
    return bad ? 2 : 0;
}
