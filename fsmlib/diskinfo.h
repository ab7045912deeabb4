// The per-path record of a disk path and the identification of what lies
// behind it: SCSI disk or array LUN, Linux MD RAID device, or a plain block
// device without SCSI. Discovery, labelling and the thin-provisioning calls
// share the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Geometry as reported by the device and as corrected for labelling.
struct diskgeom_t {
    uint64_t capacity;   // blocks
    uint64_t cylinders;
    uint32_t tpc;        // tracks (heads) per cylinder
    uint32_t spt;        // sectors per track
    int32_t bps;         // bytes per sector (format page, else the device's sector size)
    int32_t cap_bps;     // bytes per block from READ CAPACITY or the block device
};
typedef diskgeom_t diskgeom;

enum unusable_t : int32_t {
    UNUSABLE_USABLE = 0,
    UNUSABLE_INQUIRY = 1,
    UNUSABLE_LUNZ = 2,
    UNUSABLE_WRONGCTL = 3,
    UNUSABLE_LABELREAD = 4,
    UNUSABLE_VRFY = 5,
    UNUSABLE_VRFY_LAST = 6,
    UNUSABLE_VRFY_FIRST = 7,
    UNUSABLE_VRFY_WRAP31 = 8,
    UNUSABLE_VRFY_WRAP32 = 9,
    UNUSABLE_PASSIVE = 10,
    UNUSABLE_SECTORSIZE = 11,
    UNUSABLE_WRONGLABEL = 12,
    UNUSABLE_NOAVT = 13,
    UNUSABLE_STRANGE = 14,
    UNUSABLE_NOBLKDEV = 15,
    UNUSABLE_LAST = 16,
};
extern const char *const unusable_reason[UNUSABLE_LAST];

// info_flags
enum : uint32_t {
    INFO_BLOCKDEV = 0x1,   // no SCSI commands are sent
    INFO_RAMDISK = 0x2,    // buffer cache never flushed
    INFO_JWARRAY = 0x4,    // array_name holds the array serial
    INFO_MDRAID = 0x8,
    INFO_REMOVED = 0x10,
    INFO_XEN = 0x20,
    INFO_CEPH = 0x40,
    INFO_THIN = 0x80,      // blks_per_page and max_unmap_blks are valid
};

// path_state
enum : uint32_t {
    PATH_AVT = 0x1,
    PATH_RDAC = 0x2,
    PATH_AVAILABLE = 0x4,
    PATH_STANDBY = 0x8,
    PATH_HBA_SET = 0x10,
    PATH_LUN_SET = 0x20,
    PATH_CAPACITY_SET = 0x40,
    PATH_GEOMETRY_SET = 0x80,
    PATH_NO_FAILOVER = 0x100,
    PATH_CTLR_NAMED = 0x200,
    PATH_NONROTATIONAL = 0x400,
    PATH_DISCARD = 0x800,
    PATH_DM_MPATH = 0x400000,
    PATH_DM_PARTITION = 0x800000,
    PATH_DM_COMPONENT = 0x1000000,
    PATH_WRAP = 0x2000000,
    PATH_DEFERRED_CLOSE = 0x10000000,
    PATH_LABEL_NOT_VERIFIED = 0x20000000,
    PATH_UNUSABLE = 0x40000000,
    PATH_UNAVAIL = 0x80000000,
};

struct info_s {
    int32_t fd;                 // data handle, -1 when closed
    uint32_t info_flags;
    int32_t fd_cntl;            // control handle for SCSI commands, -1 when closed
    uint32_t blks_per_page;
    uint32_t max_unmap_blks;
    int32_t open_mode;          // 0 read, 1 read and write
    char rawdevice[256];
    char blkdevice[256];
    char labelname[256];
    char controller_name[64];
    char array_name[32];
    char serial_number[64];
    char inquiry_string[32];
    int32_t controller_id;
    int32_t hba_id;
    int32_t lun_id;
    int32_t type;
    int32_t sectorsize;
    uint32_t stripebreadth;
    int32_t ctq_depth;
    int32_t data_partition;
    uint32_t disk_guid[16];
    uint32_t path_state;
    uint32_t info_rawdev;
    uint64_t size;
    uint64_t maxsize_vtoc;
    uint64_t maxsize_efi;
    uint64_t maxsize_dflt;
    diskgeom_t geom;
    diskgeom_t old_geom;
    uint64_t raw_blockcount;
    unusable_t why_unusable;
    char new_labelname[256];
    int32_t new_type;
    uint64_t new_size;
    uint32_t new_stripebreadth;
    int32_t new_ctq_depth;
    int32_t truncated;
};
typedef info_s info_t;

// A record with closed handles and every other field zero.
void info_init(info_s *info);

// why_unusable = reason; the path leaves the available, standby and wrap states.
void mark_unusable(info_s *info, unusable_t reason);
const char *grok_path_state(uint32_t path_state);
const char *grok_failover_state(uint32_t path_state);

// Opening and identifying one path. err_str (may be null) gets the reason.
[[nodiscard]] int ZrOpen_Device(info_s *info, int verbose, char *err_str, size_t err_len, int mode);
// The identification ZrOpen_Device does once the path is open (info_rawdev
// set): kind, MD RAID, plain block device or SCSI, and the controller id.
// Discovery's probe runs it too. Same results as ZrOpen_Device.
[[nodiscard]] int identify_open_path(info_s *info, int verbose);
[[nodiscard]] int get_disk_physical_info(info_s *info, int verbose);
[[nodiscard]] int get_disk_geometry(int fd, const char *devname, info_s *info, int verbose);
[[nodiscard]] int correct_disk_geometry(diskgeom_t *geom, int verbose, int vers);
int64_t zrfs_square_box(int64_t capacity, int64_t *d1, int64_t l1, int64_t *d2, int64_t l2,
                        int64_t *d3, int64_t l3);
// The page with the given code inside a reply of mode pages, or null.
const uint8_t *grok_mode_page(const uint8_t *pages, int len, int page);
[[nodiscard]] int get_inquiry_info(int fd, const char *devname, info_s *info, int verbose);
// Pages are decoded no further than min(their stated length, len).
[[nodiscard]] int grok_page_80(const char *devname, int verbose, const uint8_t *page, int len,
                               char *out, size_t outlen);
[[nodiscard]] int grok_page_83(const char *devname, int assoc, const uint8_t *page, int len,
                               char *out, size_t outlen, int verbose);
void move_device_identifier(int code_set, char *out, size_t outlen, const uint8_t *id, int idlen);
int filter_inquiry_string_rejects(const char *inquiry);
[[nodiscard]] int init_blockdev(info_s *info, int verbose);
[[nodiscard]] int md_init(info_s *info, int verbose);
[[nodiscard]] int md_read_sb(const char *mddev, dev_t md_dev, const char *slave, uint8_t *sb,
                             size_t sblen, int verbose);
[[nodiscard]] int md_dev_to_devname(char *out, size_t outlen, dev_t dev, int verbose);
[[nodiscard]] int md_add_slave(const char *mddev, const char *slave, dev_t slave_dev, int verbose);
void ZrPrintInfo(const char *label, const info_s *info);

// Integer queue attribute of a kernel block device ("/sys/block/<dev>/queue/<attr>"), or -1.
int get_device_special_state(const char *devname, const char *attr);
// Whether a name may become one component of a sysfs path: not empty, no
// '/', not "." and nothing with "..".
bool sysfs_name_ok(const char *name);
// That path under the sysfs root: 0, or -1 when either name is refused or
// the path does not fit.
int queue_attr_path(char *out, size_t outlen, const char *devname, const char *attr);

// Inquiry filter: 32 fixed entries "{([<" + 28 pattern characters + ">])}" +
// 12 zero bytes, never filled by this system; the count is -1 until filled.
enum { ZR_INQ_FILTER_ENTRIES = 32, ZR_INQ_FILTER_ENTRY = 48, ZR_INQ_PATTERN = 28 };
extern char ZrInquiryStrings[ZR_INQ_FILTER_ENTRIES][ZR_INQ_FILTER_ENTRY];
extern int ZrInquiryStrings_count;

// Controller names by controller_id; index 0 is never assigned, never emptied.
enum { ZR_MAX_CONTROLLERS = 256 };
extern char ZrControllerNames[ZR_MAX_CONTROLLERS][64];

// Members of the MD arrays identified so far, in discovery order.
struct md_slave_s {
    char devname[64];        // the MD device
    char slave_devname[64];
    dev_t slave_dev;
    md_slave_s *next;
};
extern md_slave_s *md_slave_list;
void md_free_slaves(void);
