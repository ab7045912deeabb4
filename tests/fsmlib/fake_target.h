// A fake SCSI target behind the device seam: LUNs that answer INQUIRY, VPD
// pages, MODE SENSE, READ CAPACITY and the vendor pages from canned replies,
// thin provisioning (UNMAP, GET LBA STATUS) and EXTENDED COPY between LUNs,
// the block-device and MD ioctls, and a small tree of sysfs files and /dev
// nodes. Installing it replaces the seam until it is destroyed.
#pragma once
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fsmlib/devaccess.h"
#include "fsmlib/thinprov.h"
#include "tests/support/seam_scope.h"

using Bytes = std::vector<uint8_t>;

struct FakeMdDisk {
    int number, major, minor, raid_disk, state;
};

struct FakeLun {
    std::string path;
    dev_t rdev = makedev(8, 16);

    // SCSI personality.
    Bytes std_inquiry;                   // standard INQUIRY reply
    std::map<int, Bytes> vpd;            // VPD page -> whole reply
    std::map<int, Bytes> mode_pages;     // page byte (0xAC = defaults of 0x2C) -> page with header
    Bytes block_descriptor;              // returned after the mode parameter header
    std::set<int> fail_vpd;              // VPD pages answered with CHECK CONDITION
    bool fail_inquiry = false;
    bool fail_mode_sense = false;
    bool fail_read_capacity = false;
    int unit_attentions = 0;             // MODE SENSEs still to answer with UNIT ATTENTION
    bool sgio_ignored = false;           // SG_IO "succeeds" without touching the data area
    bool sgio_fails = false;             // SG_IO refused (ENOTTY), as on loop devices
    uint64_t last_lba = 0;
    uint32_t block_len = 512;
    uint8_t rc16_byte14 = 0;
    uint32_t idlun = 0;                  // target | lun << 8 | channel << 16 | host << 24
    bool idlun_fails = false;
    int idlun_calls = 0;

    // Block device.
    uint64_t size_bytes = 0;
    int sector_size = 512;
    int flushes = 0;
    Bytes data;                          // contents for read and write
    long short_io = -1;                  // >= 0: reads and writes stop at this many bytes

    // Thin provisioning: mapped extents (start -> blocks), which UNMAP
    // releases and GET LBA STATUS reports, at most lba_status_max
    // descriptors per reply; the ranges UNMAP was asked to release.
    std::map<uint64_t, uint64_t> mapped;
    int lba_status_max = 8;
    std::vector<std::pair<uint64_t, uint32_t>> unmaps;
    // The identifier EXTENDED COPY names this LUN by (the NAA bytes of its
    // serial number); copies between LUNs move their data.
    Bytes xcopy_id;

    // MD RAID.
    bool md = false;
    int md_version[3] = {0, 90, 0};
    int md_meta[3] = {1, 2, 0};
    std::vector<FakeMdDisk> md_disks;

    // What the host sent.
    std::vector<Bytes> cdbs;
    std::vector<Bytes> data_out;         // data of commands sent to the device
    int old_ioctl_calls = 0;
};

class FakeTarget {
public:
    FakeTarget();
    FakeTarget(const FakeTarget &) = delete;
    FakeTarget &operator=(const FakeTarget &) = delete;

    FakeLun &add_lun(const std::string &path, dev_t rdev = makedev(8, 16));
    // Files can be read and written (a write replaces the bytes from the
    // position on, as in a file); each add_file gives the file a newer
    // modification time.
    void add_file(const std::string &path, const std::string &content)
    {
        files_[path] = content;
        mtimes_[path] = ++clock_;
    }
    const std::string *file(const std::string &path) const
    {
        auto it = files_.find(path);
        return it == files_.end() ? nullptr : &it->second;
    }
    // Every write to a file, in order: path and the bytes written.
    const std::vector<std::pair<std::string, std::string>> &file_writes() const { return writes_; }
    void add_node(const std::string &path, dev_t rdev) { nodes_[path] = rdev; }
    // A directory is what is added here or holds any path above; others
    // cannot be listed.
    void add_dir(const std::string &path) { dirs_.insert(path); }
    void set_config_dir(const std::string &dir) { config_dir_ = dir; }
    FakeLun *lun(const std::string &path);
    int open_fds() const { return (int)fds_.size(); }

    // Commands with opcode op that the LUN saw.
    static int count_op(const FakeLun &l, uint8_t op);

private:
    struct OpenFd {
        std::string path;
        bool is_file;
        off_t pos;
    };
    static int f_open(void *ctx, const char *path, int flags);
    static int f_close(void *ctx, int fd);
    static int f_ioctl(void *ctx, int fd, unsigned long req, void *arg);
    static int f_stat(void *ctx, const char *path, struct stat *st);
    static int f_fstat(void *ctx, int fd, struct stat *st);
    static off_t f_lseek(void *ctx, int fd, off_t off, int whence);
    static ssize_t f_read(void *ctx, int fd, void *buf, size_t n);
    static ssize_t f_write(void *ctx, int fd, const void *buf, size_t n);
    static int f_list_dir(void *ctx, const char *path, int (*fn)(void *, const char *), void *arg);
    static long f_hostid(void *ctx);
    static const char *f_config_dir(void *ctx);

    // Runs one CDB; false with sense for a CHECK CONDITION.
    bool execute(FakeLun &l, const uint8_t *cdb, size_t cdblen, const uint8_t *out, size_t outlen,
                 Bytes *reply, Bytes *sense);

    devaccess_ops_t ops_;
    std::map<std::string, FakeLun> luns_;
    std::map<std::string, std::string> files_;
    std::map<std::string, dev_t> nodes_;
    std::map<int, OpenFd> fds_;
    std::map<std::string, long> mtimes_;
    long clock_ = 0;
    std::set<std::string> dirs_;
    std::vector<std::pair<std::string, std::string>> writes_;
    bool is_dir(const std::string &path) const;
    bool copy(FakeLun &src, const uint8_t *param, size_t len, Bytes *sense);
    int next_fd_ = 1000;
    std::string config_dir_ = "/nonexistent-config";
    ScopedInstall<devaccess_ops_t> installed_;  // last: in after everything above, out before it
};

// Builders of canned replies.
Bytes std_inquiry(const char *vendor, const char *product, const char *rev, uint8_t pdt = 0,
                  const char *vendor_bytes = nullptr);
Bytes vpd_page(uint8_t page, const Bytes &payload);                 // 16-bit length in bytes 2-3
Bytes id_descriptor(int code_set, int assoc, int type, const Bytes &id);
Bytes text_bytes(const char *s);
Bytes mode_page(uint8_t code, const Bytes &body);                   // code, length, body

// A plain SCSI disk: both identifier pages, geometry pages, 16383/16/63
// blocks of 512 bytes, host 3 LUN 5.
extern const Bytes kNaaLun;
extern const Bytes kNaaTarget;
Bytes geometry_page3(uint16_t spt, uint16_t bps);
Bytes geometry_page4(uint32_t cyl, uint8_t heads);
Bytes cat(std::initializer_list<Bytes> parts);
void make_plain_disk(FakeLun &l);
// The provisioning and block-limits pages of a thin LUN: pages of
// 2^threshold_exp blocks (also the unmap granularity), at most max_unmap_lba
// blocks and one range per UNMAP.
void make_thin_pages(FakeLun &l, uint8_t threshold_exp, uint32_t max_unmap_lba, uint8_t bits = LBP_LBPU,
                     uint8_t type = LBP_TYPE_THIN);
