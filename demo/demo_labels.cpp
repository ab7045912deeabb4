// Labels two file-backed disks (GPT form with 512-byte blocks, VTOC form with
// a geometry), reads them back as discovery does, and lists them.
//   demo_labels <directory>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "fsmlib/diskinfo.h"
#include "fsmlib/label.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

namespace {

// Creates a sized file for each entry of a small table, writes a label to it, and then fills a
// second info_s from nothing but the path and the label on disk. One label buffer serves building,
// writing and reading, so it is freed after the loop. The entries of found outlive the loop and
// feed the four listings. Trouble with the buffer or a file ends the program at once, while a
// labelling or read-back failure sets the exit status to 1 and lets the listings run.
struct Disk {
    const char *file;
    const char *name;
    int type;
    uint64_t blocks;
};

void describe(info_s *d, const std::string &path, uint64_t blocks)
{
    info_init(d);
    ZrSnprintf(d->rawdevice, sizeof d->rawdevice, "%s", path.c_str());
    ZrSnprintf(d->inquiry_string, sizeof d->inquiry_string, "DEMO File Disk");
    // The serial is the block count in hex, padded to eight digits: 262144 gives FILE00040000 and
    // 204800 gives FILE00032000. The two serials differ because the sizes do.
    ZrSnprintf(d->serial_number, sizeof d->serial_number, "FILE%08llx", (unsigned long long)blocks);
    d->geom.bps = 512;
    d->geom.cap_bps = 512;
    d->geom.capacity = blocks;
    // A cylinder is 64 tracks of 32 sectors, 2048 blocks, so 204800 blocks make 100 cylinders and
    // 262144 make 128. The division drops a partial cylinder.
    d->geom.cylinders = blocks / (64 * 32);
    d->geom.tpc = 64;
    d->geom.spt = 32;
    d->raw_blockcount = blocks;
    d->sectorsize = 512;
    d->path_state = PATH_AVAILABLE;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: demo_labels <directory>\n");
        return 2;
    }
    configure_branding();
    const Disk disks[] = {
        {"disk-gpt.img", "demo_gpt_0", ZRLABEL_ZRFS_EFI, 262144},
        {"disk-vtoc.img", "demo_vtoc_1", ZRLABEL_ZRFS, 204800},
    };
    label_buffer_t *lb = ZrAllocateLabelBuffer();
    if (lb == nullptr)
        return 1;
    int rc = 0;
    info_s found[2];
    for (int i = 0; i < 2; i++) {
        const Disk &k = disks[i];
        std::string path = std::string(argv[1]) + "/" + k.file;
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        // O_TRUNC has emptied the file, so extending it leaves zeros and no label from an earlier
        // run. 262144 blocks make 128 MiB and 204800 make 100 MiB.
        if (fd < 0 || ftruncate(fd, (off_t)(k.blocks * 512)) != 0) {
            perror(path.c_str());
            return 1;
        }
        close(fd);
        info_s d;
        describe(&d, path, k.blocks);
        ZrAnalyzeLabel(&d, nullptr, 0);
        d.new_stripebreadth = 16;
        uint64_t wrap = 0;
        // The write is reached only when the build returned zero.
        if (ZrBuildLabel(lb, &d, 32, 0, k.type, k.name, 0, 1) != 0 || ZrWriteLabel(&d, lb, 1, &wrap) != 0) {
            fprintf(stderr, "labelling %s failed\n", path.c_str());
            rc = 1;
        }
        ZrClose_Device(&d);

        // Read back as discovery would: from the disk only.
        describe(&found[i], path, k.blocks);
        char err[512] = "";
        if (ZrReadLabel(&found[i], lb, 0, err, sizeof err) != 0) {
            fprintf(stderr, "%s", err);
            rc = 1;
            continue;
        }
        found[i].type = ZrAnalyzeLabel(&found[i], lb, 0);
        ZrClose_Device(&found[i]);
        // Building a std::string makes this compare the characters of the names, not their
        // addresses.
        if (found[i].type != k.type || std::string(found[i].labelname) != k.name)
            rc = 1;
    }
    ZrFreeLabelBuffer(lb);
    printf("\nShort listing:\n");
    for (auto &d : found)
        ZrDisplayLabel(&d, ZRDL_SHORT, nullptr, ZRDL_FLAG_GUID);
    printf("\nLong listing:\n");
    for (auto &d : found)
        ZrDisplayLabel(&d, ZRDL_LONG, nullptr, 0);
    printf("\nConfiguration lines (with conversion check):\n");
    for (auto &d : found)
        ZrDisplayLabel(&d, ZRDL_CREAT, nullptr, ZRDL_FLAG_CONVERT);
    printf("\nProperty list:\n");
    PlistHeader();
    for (auto &d : found)
        display_label_plist(&d, 0);
    PlistTrailer();
    return rc;
}
