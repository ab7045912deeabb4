// The label writer the kernel client's tests run (see label_maker.h): a
// user-space program over the volume library, which cannot share a program
// with the client (both define some of the same support functions).
//     qvt_labeldisk <path> <bytes per sector> <sectors> <vtoc|gpt> <name>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/zrlabel.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/label.h"

namespace {

int make(const char *path, int bps, uint64_t blocks, bool gpt, const char *name)
{
    info_s d;
    info_init(&d);
    snprintf(d.rawdevice, sizeof d.rawdevice, "%s", path);
    snprintf(d.inquiry_string, sizeof d.inquiry_string, "QVLAB Disk 1.0");
    snprintf(d.serial_number, sizeof d.serial_number, "SN0001");
    d.geom.bps = bps;
    d.geom.cap_bps = bps;
    d.geom.capacity = blocks;
    d.geom.cylinders = blocks / 2048;
    d.geom.tpc = 64;
    d.geom.spt = 32;
    d.raw_blockcount = blocks;
    d.sectorsize = bps;
    d.path_state = PATH_AVAILABLE;
    d.maxsize_vtoc = maxsize_vtoc(&d, 0);
    d.maxsize_efi = efi_qvfs_maxsize(&d, blocks);
    d.maxsize_dflt = d.maxsize_efi != 0 ? d.maxsize_efi : d.maxsize_vtoc;

    label_buffer_t *lb = ZrAllocateLabelBuffer();
    if (lb == nullptr)
        return -1;
    int type = gpt ? ZRLABEL_ZRFS_EFI : ZRLABEL_ZRFS;
    int rc = ZrBuildLabel(lb, &d, 0, 0, type, name, 0, gpt ? 0 : 1);
    if (rc == 0) {
        int fd = open(path, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        rc = -1;
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(blocks * static_cast<uint64_t>(bps))) == 0 &&
                pwrite(fd, lb->primary_buf, ZRLABEL_READ_LEN, 0) == static_cast<ssize_t>(ZRLABEL_READ_LEN))
                rc = 0;
            close(fd);
        }
    }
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
