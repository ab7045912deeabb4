// Paths without SCSI: plain block devices and Linux MD RAID arrays.
#include "include/bytecodec.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/diskinfo.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

// One process-wide list for the slaves of all arrays, with each entry naming its array.
// md_add_slave allocates the entries and md_free_slaves releases the whole list.
md_slave_s *md_slave_list = nullptr;

namespace {

// Stored little-endian in the first four bytes of a version 1 MD superblock.
constexpr uint32_t MD_SB1_MAGIC = 0xA92B4EFC;
// The least a read must deliver to count as a superblock. It covers the fields used here, the
// magic at 0 and the 16-byte UUID at 16 to 31.
constexpr size_t MD_SB1_MIN = 256;
constexpr size_t MD_SB_READ = 4096;
constexpr int MD_SB1_UUID = 16;
// A mask for the state word of GET_DISK_INFO, not a bit number.
constexpr int MD_STATE_ACTIVE = 0x2;

// "/dev/sda1" gives "sda1", and a name without a slash is returned whole. The result points into
// path and lives no longer than it.
const char *last_component(const char *path)
{
    const char *s = strrchr(path, '/');
    return s != nullptr ? s + 1 : path;
}

// Carries the device number sought and the caller's buffer through the directory walk. found is
// what counts afterwards, since out may hold a cut path.
struct devname_search {
    dev_t want;
    int verbose;
    char *out;
    size_t outlen;
    bool found;
};

// Called for one directory entry: 1 when it is the node sought, 0 to go on. Entries that cannot be
// examined are passed over, so one bad node does not end the search.
int devname_visit(void *arg, const char *name)
{
    auto *s = static_cast<devname_search *>(arg);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    char path[512];
    if (dev_path(path, sizeof path, "/%s", name) != 0)
        return 0;
    struct stat st;
    if (dev_stat(path, &st) != 0) {
        if (s->verbose > 2)
            printf("md_dev_to_devname: cannot stat device node %s: %s\n", path, strerror(errno));
        return 0;
    }
    // The type is tested as well as the number, because a character device may have the same major
    // and minor as a block device. A path too long for the buffer does not count as found, so
    // another node for the same device can still be taken.
    if (S_ISBLK(st.st_mode) && st.st_rdev == s->want) {
        if (ZrSnprintf(s->out, s->outlen, "%s", path) < (int)s->outlen) {
            s->found = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

// Reads one number from the device's queue directory in sysfs; the text "512" with its newline
// gives 512. A missing file, text without digits and a value outside the int range all return -1.
int get_device_special_state(const char *devname, const char *attr)
{
    char path[512], text[32];
    if (sys_path(path, sizeof path, "/block/%s/queue/%s", devname, attr) != 0)
        return -1;
    if (dev_read_file(path, text, sizeof text) <= 0)
        return -1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // end equals text when no digit was read, which strtol otherwise reports as a plain 0.
    if (end == text || errno != 0 || v < INT32_MIN || v > INT32_MAX)
        return -1;
    return (int)v;
}

// Such devices have no SCSI identity, so the names are built from the host id and the device
// number. Host id 0x7f0101 and device 0x810 give the serial number DBLK007f010100000810, with CBLK
// in front for the controller. The names therefore change if the device number does.
int init_blockdev(info_s *info, int verbose)
{
    const uint32_t hostid = (uint32_t)dev_hostid();
    ZrSnprintf(info->controller_name, sizeof info->controller_name, "CBLK%08x%08x", hostid, info->info_rawdev);
    ZrSnprintf(info->serial_number, sizeof info->serial_number, "DBLK%08x%08x", hostid, info->info_rawdev);
    // The flags are tried in this order and the first one set gives the text.
    const char *kind = (info->info_flags & INFO_RAMDISK) ? "Linux RamDisk"
                       : (info->info_flags & INFO_XEN)   ? "XEN Virtual Disk"
                       : (info->info_flags & INFO_CEPH)  ? "Ceph Rados"
                                                         : "Linux Blockdev";
    ZrSnprintf(info->inquiry_string, sizeof info->inquiry_string, "%s", kind);
    if (verbose > 3) {
        printf("BLOCKDEV %s controller_name = %s\n", info->rawdevice, info->controller_name);
        printf("BLOCKDEV %s serial_number   = %s\n", info->rawdevice, info->serial_number);
        printf("init_blockdev: BLOCKDEV %s passed in capacity = %" PRId64 "\n", info->rawdevice,
               (int64_t)info->geom.capacity);
    }
    int sectsize = 512;
    // The device is asked only when no capacity was passed in. Otherwise that capacity is kept and
    // the sector size stays at 512.
    if (info->geom.capacity == 0) {
        uint64_t bytes = 0;
        if (dev_ioctl(info->fd, BLKGETSIZE64, &bytes) != 0) {
            printf("init_blockdev: BLOCKDEV %s: Cannot get BLOCKDEV capacity\n", info->rawdevice);
            return -1;
        }
        // A size of zero or less is refused because the capacity is divided by it: 1073741824
        // bytes in 4096-byte sectors are 262144 blocks.
        if (dev_ioctl(info->fd, BLKSSZGET, &sectsize) != 0 || sectsize <= 0) {
            printf("init_blockdev: BLOCKDEV %s: Cannot get BLOCKDEV sectsize\n", info->rawdevice);
            return -1;
        }
        info->geom.capacity = bytes / (uint64_t)sectsize;
    }
    if (verbose > 1)
        printf("init_blockdev: BLOCKDEV %s configured with capacity = %" PRId64 "\n", info->rawdevice,
               (int64_t)info->geom.capacity);
    info->geom.bps = sectsize;
    info->geom.cap_bps = sectsize;
    info->sectorsize = sectsize;
    info->raw_blockcount = info->geom.capacity;
    return 0;
}

// Finds the node by comparing the device numbers of the entries in the device directory. Returns 0
// with the path in out, or -1 with out empty when it has room for a terminator.
int md_dev_to_devname(char *out, size_t outlen, dev_t dev, int verbose)
{
    if (out == nullptr || outlen == 0)
        return -1;
    out[0] = '\0';
    devname_search s{dev, verbose, out, outlen, false};
    if (dev_list_dir(dev_root_dir(), devname_visit, &s) != 0) {
        printf("md_dev_to_devname: cannot open /dev %s\n", strerror(errno));
        return -1;
    }
    if (!s.found) {
        // A path that was too long may have left its beginning in the buffer, so it is emptied
        // again.
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// Appends at the end, so the list keeps the order in which md_init found the slaves. The names are
// copied into the entry and cut to its fields. Duplicates are not looked for.
int md_add_slave(const char *mddev, const char *slave, dev_t slave_dev, int verbose)
{
    auto *e = static_cast<md_slave_s *>(calloc(1, sizeof(md_slave_s)));
    if (e == nullptr) {
        if (verbose > 2)
            printf("md_add_slave: MD %s: Cannot allocate memory for slave entry %s\n", mddev, slave);
        return -1;
    }
    ZrSnprintf(e->devname, sizeof e->devname, "%s", mddev);
    ZrSnprintf(e->slave_devname, sizeof e->slave_devname, "%s", slave);
    e->slave_dev = slave_dev;
    // tail points at the link to be filled, which makes the empty list no special case. calloc has
    // already set the new entry's own link to null.
    md_slave_s **tail = &md_slave_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = e;
    return 0;
}

void md_free_slaves(void)
{
    while (md_slave_list != nullptr) {
        // The link is read before its entry is freed. The head ends up null, so the list can be
        // filled again.
        md_slave_s *next = md_slave_list->next;
        free(md_slave_list);
        md_slave_list = next;
    }
}

// Reads a slave's superblock through sysfs, where minor 127 and slave /dev/sda1 lead to
// /block/md127/md/dev-sda1/super. sb must hold at least MD_SB1_MIN bytes, and its contents count
// only when 0 is returned.
int md_read_sb(const char *mddev, dev_t md_dev, const char *slave, uint8_t *sb, size_t sblen,
               int verbose)
{
    char path[512];
    if (sblen < MD_SB1_MIN ||
        sys_path(path, sizeof path, "/block/md%ld/md/dev-%s/super", (long)minor(md_dev),
                 last_component(slave)) != 0)
        return -1;
    int fd = dev_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (verbose > 2)
            printf("md_read_sb: MD %s: Cannot open slave %s to read superblock: %s\n", mddev, slave,
                   strerror(errno));
        return -1;
    }
    const size_t want = sblen < MD_SB_READ ? sblen : MD_SB_READ;
    size_t got = 0;
    ssize_t n = 0;
    // A read may deliver less than asked, so it is repeated until the buffer is full, the file
    // ends or an error occurs.
    while (got < want && (n = dev_read(fd, sb + got, want - got)) > 0)
        got += (size_t)n;
    // Saved because closing the descriptor may change errno before the message is printed.
    int e = errno;
    dev_close(fd);
    if (n < 0 || got < MD_SB1_MIN) {
        if (verbose > 2)
            printf("md_read_sb: MD %s: error reading slave %s superblock: %s\n", mddev, slave,
                   n < 0 ? strerror(e) : "short read");
        return -1;
    }
    uint32_t magic = ZrByteReader(sb, got).le32();
    if (magic != MD_SB1_MAGIC) {
        if (verbose > 2)
            printf("md_read_sb: MD %s: slave %si: bad sb magic: actual 0x%x expected 0x%x\n", mddev,
                   slave, magic, MD_SB1_MAGIC);
        return -1;
    }
    return 0;
}

// Checks the driver, metadata version and sector size, records the slaves in md_slave_list and
// takes the array's identity from the UUID in a slave's superblock. The fields of info are written
// only at the end, so a failure leaves them as they were.
int md_init(info_s *info, int verbose)
{
    const char *md = info->rawdevice;
    const int fd = info->fd;
    mdu_version_t ver;
    memset(&ver, 0, sizeof ver);
    if (dev_ioctl(fd, RAID_VERSION, &ver) != 0) {
        if (verbose > 2)
            printf("md_init: MD %s: Cannot get MD RAID version info: %s\n", md, strerror(errno));
        return -1;
    }
    if (verbose > 3)
        printf("md_init: MD %s driver version: %d.%d.%d\n", md, ver.major, ver.minor, ver.patchlevel);
    if (ver.minor < 90) {
        if (verbose > 2)
            printf("md_init: MD %s: Unsupported MD version %d.%d.%d\n", md, ver.major, ver.minor,
                   ver.patchlevel);
        return -1;
    }
    mdu_array_info_t array;
    memset(&array, 0, sizeof array);
    if (dev_ioctl(fd, GET_ARRAY_INFO, &array) != 0) {
        if (verbose > 2)
            printf("md_init: MD %s: Cannot get MD RAID array info: %s\n", md, strerror(errno));
        return -1;
    }
    if (verbose > 3) {
        printf("md_init: MD %s Array metadata version is %d.%d.%d\n", md, array.major_version,
               array.minor_version, array.patch_version);
        printf("md_init: MD %s Array has %d slaves\n", md, array.raid_disks);
    }
    // Metadata with major version 0 is refused, since md_read_sb and the UUID offset fit the
    // version 1 layout.
    if (array.major_version <= 0) {
        if (verbose > 2)
            printf("md_init: MD %s: Unsupported MD major metadata version: %d.%d.%d\n", md,
                   array.major_version, array.minor_version, array.patch_version);
        return -1;
    }

    int sectsize = 0;
    if (dev_ioctl(fd, BLKSSZGET, &sectsize) != 0) {
        if (verbose > 2)
            printf("md_init: MD %s: Cannot get sector size\n", md);
        return -1;
    }
    // Besides limiting the sizes supported, this keeps a zero from reaching the division below.
    if (sectsize != 512 && sectsize != 4096) {
        if (verbose > 2)
            printf("md_init: MD %s: unsupported sector size: %d\n", md, sectsize);
        return -1;
    }
    uint64_t bytes = 0;
    if (dev_ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        if (verbose > 2)
            printf("md_init: MD %s: Cannot get MD capacity\n", md);
        return -1;
    }
    const uint64_t capacity = bytes / (uint64_t)sectsize;
    // aligned_alloc wants a size that is a multiple of the alignment, which 4096 for 4096 meets.
    // Each return below this point has to free the buffer.
    auto *sb = static_cast<uint8_t *>(aligned_alloc(4096, MD_SB_READ));
    if (sb == nullptr) {
        if (verbose > 2)
            printf("md_init: MD %s: Cannot allocate memory to read RAID superblock\n", md);
        return -1;
    }
    memset(sb, 0, MD_SB_READ);

    const dev_t md_dev = (dev_t)info->info_rawdev;
    int sb_result = -1;   // result of the last superblock read attempted
    bool sb_read = false;
    for (int slave = 0; slave < array.raid_disks; slave++) {
        mdu_disk_info_t disk;
        memset(&disk, 0, sizeof disk);
        disk.number = slave;
        if (dev_ioctl(fd, GET_DISK_INFO, &disk) != 0) {
            if (verbose > 2)
                printf("md_init: MD %s: Cannot get MD RAID disk info for slave disk %d\n", md, slave);
            // A slot that cannot be queried is skipped and not treated as fatal, so an array with
            // a missing member can still be identified through the others.
            continue;
        }
        const dev_t sdev = makedev((unsigned)disk.major, (unsigned)disk.minor);
        char node[256];
        if (md_dev_to_devname(node, sizeof node, sdev, verbose) != 0) {
            if (verbose > 2) {
                char num[32];
                ZrSnprintf(num, sizeof num, "%d:%d", disk.major, disk.minor);
                printf("md_init: MD %s: Cannot get MD RAID slave node for lsave disk %s\n", md, num);
            }
            continue;
        }
        if (verbose > 3)
            printf("         disk %d: %s dev %d/%d state %d\n", slave, node, disk.major, disk.minor, disk.state);
        if (md_add_slave(md, node, sdev, verbose) != 0)
            continue;
        // Active slaves are tried in turn until one superblock has been read; after that, slaves
        // are only recorded. If the first active slave fails and the second succeeds, sb_result is
        // 0 and the array is accepted.
        if (!sb_read && (disk.state & MD_STATE_ACTIVE)) {
            sb_result = md_read_sb(md, md_dev, node, sb, MD_SB_READ, verbose);
            sb_read = sb_result == 0;
        }
    }
    // Without any superblock the array has no identity: every such array
    // would share one all-zero serial.
    if (sb_result != 0) {
        if (verbose > 1)
            printf("md_init: error initializeing MD RAID device %s\n", md);
        free(sb);
        return -1;
    }
    // 16 bytes make 32 hex digits and a terminator. Each step writes two digits and a terminator
    // that the next step overwrites; the last one starts at 30 and ends the string at 32.
    char uuid[33];
    for (int i = 0; i < 16; i++)
        ZrSnprintf(uuid + 2 * i, 3, "%02X", sb[MD_SB1_UUID + i]);
    free(sb);
    // The UUID serves as both serial number and controller name, so the array has the same
    // identity whatever its device number.
    ZrSnprintf(info->serial_number, sizeof info->serial_number, "%s", uuid);
    ZrSnprintf(info->controller_name, sizeof info->controller_name, "%s", uuid);
    info->geom.bps = sectsize;
    info->sectorsize = sectsize;
    info->raw_blockcount = capacity;
    ZrSnprintf(info->inquiry_string, sizeof info->inquiry_string, "Linux MD RAID    %d.%d.%d",
               array.major_version, array.minor_version, array.patch_version);
    if (verbose > 1) {
        printf("md_init: successfully initialized MD RAID device %s\n", md);
        printf("         controller name: %s\n", info->controller_name);
        printf("         serial number:   %s\n", info->serial_number);
        printf("         sector size:     %d\n", sectsize);
        printf("         capacity:        %" PRId64 "\n", (int64_t)capacity);
    }
    return 0;
}
