// A mount record with one stripe group over file-backed disks, the
// completion and retry threads running, and a node whose extents are
// cached by hand: transfers go from the client's memory to the disk files
// and back without a manager.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "tests/client/client_fixture.h"

namespace dt {

constexpr uint32_t kBlock = 4096;      // file-system block
constexpr uint32_t kBreadth = 4;       // blocks per stripe unit
constexpr uint32_t kVolOffset = 2048;  // 512-byte blocks before the file-system area
// The volume offset takes 2048 * 512 bytes = 1 MiB of each file, which leaves 63 MiB for striped
// data.
constexpr uint64_t kDiskBytes = 64ull << 20;

// Page-aligned memory, freed on scope exit.
struct Mem {
    char *p = nullptr;
    size_t n = 0;
    explicit Mem(size_t bytes) : n(bytes)
    {
        // aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes become
        // 8192.
        p = static_cast<char *>(aligned_alloc(4096, (bytes + 4095) & ~size_t{4095}));
        memset(p, 0, bytes);
    }
    ~Mem() { free(p); }
    // A copy would free the same memory twice.
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
};

// Each 8-byte word holds its file offset with a tag in the top byte.
inline void tag(char *f_buf, uint64_t f_off, size_t f_len, uint8_t f_tag)
{
    for (size_t i = 0; i < f_len; i++) {
        uint64_t o = f_off + i;
        uint64_t w = (o & ~uint64_t{7}) | (uint64_t{f_tag} << 56);
        f_buf[i] = static_cast<char>(w >> (8 * (o & 7)));
    }
}

// The client structures point at each other and into the vectors below, so the fixture has to
// outlive the threads; TearDown joins them before anything is released.
class Dio : public ::testing::Test {
protected:
    MountInfo_t mi{};
    PartInfo_t part{};
    PartInfo_t *ptab[1] = {&part};
    // Holds eight entries and SetUp writes one per disk, so Layout may return at most eight.
    uint32_t unitmap[8] = {};
    mi_disktab_t table{};
    // The raw pointers form the array handed to the client; disk_store and path_store own the
    // objects behind them.
    std::vector<DiskInfo_t *> disks;
    std::vector<std::unique_ptr<DiskInfo_t>> disk_store;
    std::vector<std::unique_ptr<DiskPath_t[]>> path_store;
    std::vector<std::string> files;
    std::unique_ptr<zrnode_t> zr;
    std::string dir;
    bool reuse = false;
    int ndmons = 0;

    // The group's units and how many paths reach each disk.
    virtual std::vector<uint32_t> Layout() { return {1, 1, 1}; }

    void SetUp() override
    {
        kt::reset_layer();
        InitSyslog(7);
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        ASSERT_EQ(zrZoneInit(), ZR_OK);
        // A second process works on the disks the first one made.
        const char *shared = getenv("QVT_DIO_DIR");
        // With the directory given from outside, the disk files are neither created, truncated nor
        // deleted here, so the first process's data stays.
        reuse = shared != nullptr;
        if (reuse) {
            dir = shared;
        } else {
            char tmpl[] = "/tmp/qvdioXXXXXX";
            // mkdtemp writes the final name into tmpl, so dir is set after it.
            ASSERT_NE(mkdtemp(tmpl), nullptr);
            dir = tmpl;
        }

        mi.mi_magic = MI_MAGIC;
        linuxif_spinlock_init(&mi.mi_spinlock);
        linuxif_spinlock_init(&mi.mi_disklock);
        linuxif_spinlock_init(&mi.mi_io_spinlock);
        zrInitRwlock(&mi.mi_disk_rwlock);
        snprintf(mi.mi_fsdispname, sizeof mi.mi_fsdispname, "qvfs1");
        // Size, mask and bit count describe the same block and must change together: 4096, 4095
        // and 12, and for sectors 512, 511 and 9.
        mi.mi_fsbbits = 12;
        mi.mi_fsbmask = kBlock - 1;
        mi.mi_attr.fsblocksize = kBlock;
        mi.mi_sectorsize = 512;
        mi.mi_sectormask = 511;
        mi.mi_sectorbits = 9;
        mi.mi_memalign = 512;
        mi.mi_memalignmask = 511;
        mi.mi_blkbufsize = 1 << 20;
        mi.mi_machdep.milinux_max_dma = 1 << 20;
        mi.mi_machdep.milinux_max_dev = 1 << 20;
        mi.mi_io_penalty_time = 300;

        std::vector<uint32_t> layout = Layout();
        part.pi_breadth = kBreadth;
        part.pi_depth = static_cast<uint32_t>(layout.size());
        part.pi_fsmflags = PI_STATE_UP;
        part.pi_status = PI_TOKEN_KNOWN | PI_UP;
        part.pi_device_flags = 0x3;
        part.pi_mi = &mi;
        linuxif_spinlock_init(&part.pi_spinlock);
        linuxif_spinlock_init(&part.pi_spacelock);
        part.pi_unitmap = unitmap;
        mi.mi_ptab = ptab;
        mi.mi_ptabsize = 1;
        mi.mi_npgroups = 1;
        for (size_t d = 0; d < layout.size(); d++) {
            // Units map to disks in order, and where() counts on this.
            unitmap[d] = static_cast<uint32_t>(d);
            std::string f = dir + "/disk" + std::to_string(d);
            if (!reuse) {
                int fd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(fd, 0);
                // Extends the empty file without writing it; parts never written read as zeros.
                ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kDiskBytes)), 0);
                close(fd);
            }
            files.push_back(f);
            auto di = std::make_unique<DiskInfo_t>();
            memset(di.get(), 0, sizeof(DiskInfo_t));
            di->d_uniqid = 100 + d;
            di->d_sectorsize = 512;
            di->d_voloffset = kVolOffset;
            di->d_voloffset_stripealigned = kVolOffset;
            di->d_npaths = layout[d];
            di->d_apaths = layout[d];
            snprintf(di->d_fsmname, sizeof di->d_fsmname, "qvfs1_d%zu", d);
            std::unique_ptr<DiskPath_t[]> paths(new DiskPath_t[layout[d]]);
            for (uint32_t k = 0; k < layout[d]; k++) {
                DiskPath_t *p = &paths[k];
                // An array made with plain new leaves simple members unset, so each path is
                // cleared before it is filled.
                memset(p, 0, sizeof *p);
                linuxif_spinlock_init(&p->d_path_lock);
                // The paths of a disk open the same file and differ in name, adapter, controller
                // and device number; the "#k" suffix keeps the names apart.
                snprintf(p->d_info.path_rawdevname, sizeof p->d_info.path_rawdevname, "%s#%u", f.c_str(), k);
                p->d_info.path_state = PATH_ACTIVE | PATH_OPEN;
                p->d_info.path_hba_id = static_cast<uint8_t>(k);
                p->d_info.path_cntl_id = static_cast<uint8_t>(k);
                // Sixteen numbers per disk: disk 1, path 2 gets 0x812. With more than 16 paths,
                // numbers would collide with the next disk's.
                p->d_dev = static_cast<uint32_t>(0x800 + d * 16 + k);
                p->d_diskinfo = di.get();
                ASSERT_EQ(linuxif_bdev_open(f.c_str(), 0, nullptr, &p->d_rdev), 0);
            }
            // The raw pointers stay valid after the moves below, since moving a unique_ptr leaves
            // its object in place.
            di->d_paths = paths.get();
            disks.push_back(di.get());
            disk_store.push_back(std::move(di));
            path_store.push_back(std::move(paths));
        }
        // Taken after the last push_back, because growing the vector would move its array.
        table.mi_di = disks.data();
        table.mi_ndisks = static_cast<uint32_t>(disks.size());
        table.mi_mount = &mi;
        mi.mi_disks = &table;

        zr = std::make_unique<zrnode_t>();
        memset(zr.get(), 0, sizeof(zrnode_t));
        zr->zr_magic = ZR_MAGIC;
        zrInitRwlock(&zr->zr_rwlock);
        zrInitRwlock(&zr->zr_resextentlock);
        linuxif_spinlock_init(&zr->zr_spinlock);
        // Tree and locks are set up after the memset, which would wipe them.
        ZrInitExtentTree(zr.get());
        zr->zr_cookie = 0x1234;
        zr->zr_mi = &mi;

        // The completion and retry threads run on the global daemon queue.
        int want = MdNumCpus();
        // One daemon per processor up to 16, plus one more: 4 processors give 5 daemons and 4
        // completion queues, 20 give 17 and 16.
        want = (want > 16 ? 16 : want) + 1;
        ASSERT_EQ(MdCreateDmons(want, "zrfstest", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&FsList.fi_dmonq, want, DMON_RELEASE_BIND), ZR_OK);
        ndmons = want;
        io_retry_setup();
        ASSERT_EQ(io_completion_queues(), want - 1);
        // Retry pauses pass at once.
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    }

    void TearDown() override
    {
        linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
        // Retry handling ends first, then the daemons on the queue. The idle ones are counted and
        // told to end, so that the join below can finish.
        io_retry_terminate();
        StopDmons(&FsList.fi_dmonq, 0);
        int32_t idle = 0;
        (void)DmonCtl(0, DMONCTL_COUNT, &idle);
        (void)ReleaseDmons(nullptr, idle, DMON_RELEASE_END);
        linuxif_test_join_threads();
        // Counts are checked after the join, when no thread can change them; a leftover means that
        // a transfer kept a descriptor or a reference.
        EXPECT_EQ(iodesc_live_count(), 0u);
        // The extents go before the disk counts are checked and before the node's locks are
        // deleted.
        EXPECT_EQ(RelAllExtents(zr.get(), 1), ZR_OK);
        EXPECT_EQ(table.mi_direfcnt, 0u);
        for (DiskInfo_t *d : disks)
            for (uint32_t k = 0; k < d->d_npaths; k++)
                EXPECT_EQ(d->d_paths[k].d_path_refcnt, 0);
        ZrCloseDisks(&mi, &table);
        zrDelRwlock(&zr->zr_resextentlock);
        zrDelRwlock(&zr->zr_rwlock);
        zrDelRwlock(&mi.mi_disk_rwlock);
        if (!reuse) {
            for (const std::string &f : files)
                unlink(f.c_str());
            rmdir(dir.c_str());
        }
        // Comes last among the releases, when the node's extents have been given back.
        zrZoneDestroyAll();
        InitSyslog(6);
        linuxif_test_reset();
    }

    // Caches file bytes [f_off, f_off + f_len) as allocated at group byte
    // f_pbase (all block multiples), or as a hole.
    void extent(uint64_t f_off, uint64_t f_len, uint64_t f_pbase, uint32_t f_kind = EXT_NORMAL)
    {
        zrExtent_t t = {};
        t.e_fsmflags = f_kind;
        t.e_partgroup = f_kind == EXT_NORMAL ? (part.pi_depth << 9) : EXT_PG_CLIENT;
        t.e_lblk = f_off / kBlock;
        t.e_pbaseblk = f_pbase / kBlock;
        // The end block is inclusive: 8192 bytes at group byte 16384 cover blocks 4 to 5. A length
        // of 0 would put the end before the start.
        t.e_pendblk = t.e_pbaseblk + f_len / kBlock - 1;
        ASSERT_EQ(AddExtent(zr.get(), &t, nullptr, ZR_IO_WRITE), ZR_OK);
    }

    // Where group byte g lives: disk index and byte offset in the disk file.
    void where(uint64_t g, size_t *f_disk, uint64_t *f_off)
    {
        // With depth 3, group byte 53348 is block 13, byte 100: stripe unit 3, second block in it.
        // Unit 3 is disk 0's second unit, so the offset is 1 MiB + (4 + 1) * 4096 + 100 = 1069156.
        uint64_t n = g / kBlock, s = n / kBreadth, k = n % kBreadth;
        uint64_t depth = part.pi_depth;
        *f_disk = static_cast<size_t>(s % depth);
        *f_off = uint64_t{kVolOffset} * 512 + ((s / depth) * kBreadth + k) * kBlock + g % kBlock;
    }

    // Reads the disk file directly and past the client, so a test sees what really arrived there.
    std::vector<char> raw(size_t f_disk, uint64_t f_off, size_t f_len)
    {
        std::vector<char> v(f_len);
        int fd = open(files[f_disk].c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, v.data(), f_len, static_cast<off_t>(f_off)), static_cast<ssize_t>(f_len));
        close(fd);
        return v;
    }

    void size(uint64_t f_size)
    {
        // Both sizes are set together, so that the node's attribute and its effective size agree.
        zr->zr_attr.size = f_size;
        zr->zr_effsize = f_size;
    }
};

} // namespace dt
