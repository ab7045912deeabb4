// The label writer the kernel client's tests run (see label_maker.h): a
// user-space program over the volume library, which cannot share a program
// with the client (both define some of the same support functions).
//     qvt_labeldisk <path> <bytes per sector> <sectors> <vtoc|gpt> <name>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/zrlabel.h"
#include "tests/fsmlib/label_fixture.h"

namespace {

int make(const char *path, int bps, uint64_t blocks, bool gpt, const char *name)
{
    info_s d;
    labeltest::file_disk(&d, path, bps, blocks, blocks / 2048, 64, 32);

    label_buffer_t *lb = ZrAllocateLabelBuffer();
    if (lb == nullptr)
        return -1;
    int type = gpt ? ZRLABEL_ZRFS_EFI : ZRLABEL_ZRFS;
    int rc = ZrBuildLabel(lb, &d, 0, 0, type, name, 0, gpt ? 0 : 1);
    if (rc == 0 && !(labeltest::make_sparse(path, blocks * static_cast<uint64_t>(bps)) &&
                     labeltest::write_at(path, 0, lb->primary_buf, ZRLABEL_READ_LEN)))
        rc = -1;
    ZrFreeLabelBuffer(lb);
    return rc == 0 ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s path bps sectors vtoc|gpt name\n", argv[0]);
        return 2;
    }
    int rc = make(argv[1], atoi(argv[2]), strtoull(argv[3], nullptr, 0), strcmp(argv[4], "gpt") == 0, argv[5]);
    if (rc != 0)
        fprintf(stderr, "%s: cannot label %s\n", argv[0], argv[1]);
    return rc == 0 ? 0 : 1;
}
