// The body of the per-file data-management fuzz target (see
// harness_dmfile.h): random records and buffer sizes through the per-file
// dispatcher on nodes of a mount against the stand-in manager (the mount of
// the data-management tests), built once per process.
#include "fuzz/harness_dmfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/vfs/extapi.h"
#include "fuzz/seeds.h"
#include "include/zrdmrec.h"
#include "tests/client/nodeattr_fixture.h"

namespace {

// The mount and its nodes, outside any test.
class Mount : public at::NodeAttr {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }

    // The mount's file (1 MiB) or directory, made at the first call, with
    // the DM word given; unlocked and held for the mount's life.
    zrnode_t *Node(bool dir, uint32_t word)
    {
        zrnode_t *&z = dir ? dir_ : file_;
        if (z == nullptr) {
            uint64_t c = dir ? ns().Mkdir(at::R, "d", 0755) : ns().Mkfile(at::R, "f", 0644, 1 << 20);
            z = get(c, dir ? VOP_FILETYPE_DIR : VOP_FILETYPE_REG);
            if (z == nullptr)
                return nullptr;
            zrRelLock(&z->zr_rwlock);
        }
        at::under(z, [&] { return z->zr_attr.events = word; });
        return z;
    }
    MountInfo_t &Mi() { return mi; }

private:
    zrnode_t *file_ = nullptr, *dir_ = nullptr;
};

Mount *g_mount = nullptr;

// Each code with its record's size and, for records that point at a
// buffer of the caller, where the pointer and the length it covers sit.
struct Code {
    uint32_t code, size;
    int ptr = -1, len = -1;     // offsets in the record, -1 for none
    bool changes = false;       // refused on a read-only mount
};
const Code kCodes[] = {
    {F_DM_GET_EVENTLIST, DM_GET_EVENTLIST_SIZE},
    {F_DM_SET_EVENTLIST, DM_SET_EVENTLIST_SIZE, -1, -1, true},
    {F_DM_GET_FILEATTR, DM_GET_ATTR_SIZE},
    {F_DM_SET_FILEATTR, DM_SET_ATTR_SIZE, -1, -1, true},
    {F_DM_GET_DMATTR, DM_DMATTR_SIZE},
    {F_DM_SET_DMATTR, DM_DMATTR_SIZE, -1, -1, true},
    {F_DM_GET_REGION, 24, 16},
    {F_DM_SET_REGION, 24, 16, -1, true},
    {F_DM_PROBE_HOLE, DM_PROBE_HOLE_SIZE},
    {F_DM_READ_INVIS, DM_READ_INVIS_SIZE, DM_RW_BUFP, DM_RW_LENGTH},
    {F_DM_WRITE_INVIS, DM_READ_INVIS_SIZE, DM_RW_BUFP, DM_RW_LENGTH, true},
    {F_DM_FD_TO_HANDLE, DM_PATH_HANDLE_SIZE},
    {F_DM_PUNCH_HOLE, DM_PROBE_HOLE_SIZE, -1, -1, true},
    {F_DM_HANDLE_TO_PATH, DM_HANDLE_PATH_SIZE},
    {F_DM_REMOVE_DMATTR, DM_REMOVE_DMATTR_SIZE, -1, -1, true},
    {F_DM_UPDATE_FILEATTR, DM_SET_ATTR_SIZE, -1, -1, true},
    {F_DM_UPDATE_EVENTLIST, DM_UPDATE_EVENTLIST_SIZE, -1, -1, true},
};
constexpr size_t kNCodes = sizeof kCodes / sizeof kCodes[0];
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardLen = 64;
constexpr uint32_t kRegionBits = 0x70000;
constexpr size_t kRegionSize = 24;
// The room of the caller's buffer at most.
constexpr uint64_t kIoRoom = 1 << 16;
// An invisible transfer not run (see below).
constexpr int kNotRun = -2;

bool guard_intact(const std::vector<uint8_t> &b, size_t from)
{
    return std::all_of(b.begin() + static_cast<long>(from), b.end(), [](uint8_t x) { return x == kGuard; });
}

} // namespace

bool FuzzDmigFileBegin(void)
{
    if (g_mount == nullptr) {
        g_mount = new Mount;
        g_mount->Begin();
    }
    return !::testing::Test::HasFatalFailure();
}

void FuzzDmigFileEnd(void)
{
    if (g_mount == nullptr)
        return;
    g_mount->End();
    delete g_mount;
    g_mount = nullptr;
}

int FuzzDmigFile(const uint8_t *data, size_t size)
{
    if (size < 4 || !FuzzDmigFileBegin())
        return -1;
    const Code &c = kCodes[data[0] % kNCodes];
    const uint8_t opts = data[1];
    const bool dir = opts & 1, user = opts & 2, rdonly = opts & 4;
    size_t room = std::min<size_t>(static_cast<size_t>(data[2]) << 8 | data[3], kIoRoom);
    // A region request's buffer holds the one region the record may name.
    if (c.ptr >= 0 && c.len < 0)
        room = std::max<size_t>(room, kRegionSize);
    const uint32_t word = (opts & 8) ? (kRegionBits | (1u << 20)) : 0;

    // The record as given (zero past the input), then a guard.
    std::vector<uint8_t> rec(c.size + kGuardLen, kGuard);
    std::fill(rec.begin(), rec.begin() + c.size, 0);
    memcpy(rec.data(), data + 4, std::min<size_t>(size - 4, c.size));
    // The caller's buffer: room bytes (the input past the record, then
    // 0x11), then a guard; a transfer's length stays within it, as a
    // caller's own buffer bounds its call.
    std::vector<uint8_t> buf(room + kGuardLen, kGuard);
    std::fill(buf.begin(), buf.begin() + static_cast<long>(room), 0x11);
    if (size - 4 > c.size)
        memcpy(buf.data(), data + 4 + c.size, std::min<size_t>(size - 4 - c.size, room));
    if (c.ptr >= 0)
        DmPut64(rec.data(), c.size, static_cast<size_t>(c.ptr), reinterpret_cast<uintptr_t>(buf.data()));
    if (c.len >= 0 && DmGet64(rec.data(), c.size, static_cast<size_t>(c.len)) > room)
        DmPut64(rec.data(), c.size, static_cast<size_t>(c.len), room);
    if (c.code == F_DM_READ_INVIS || c.code == F_DM_WRITE_INVIS) {
        // A transfer the record's checks let through goes to the data path,
        // which this mount (no disks) cannot serve: only the checks are
        // fuzzed here.
        auto off = static_cast<int64_t>(DmGet64(rec.data(), c.size, DM_RW_OFFSET));
        uint64_t len = DmGet64(rec.data(), c.size, DM_RW_LENGTH);
        bool write = c.code == F_DM_WRITE_INVIS;
        bool fits = off >= 0 && len <= static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(off);
        if (!user && !dir && fits && (write ? !rdonly : len > 0))
            return kNotRun;
    }

    Mount &m = *g_mount;
    zrnode_t *z = m.Node(dir, word);
    if (z == nullptr)
        __builtin_trap();
    if (user)
        linuxif_test_set_fsuid(linuxif_current(), 1000);
    if (rdonly)
        m.Mi().mi_mnt_opt |= MI_OPT_RDONLY;
    uint64_t size_before = at::attr(z).size;
    ZrError_t err = ZrShFcntl(z, c.code, reinterpret_cast<unsigned long>(rec.data()), nullptr, nullptr);
    m.Mi().mi_mnt_opt &= ~MI_OPT_RDONLY;
    linuxif_test_set_fsuid(linuxif_current(), 0);
    VopGetattrV4D_t after = at::attr(z);
    bool unlocked = zrTryWriteLock(&z->zr_rwlock) == ZR_OK;
    if (unlocked)
        zrRelLock(&z->zr_rwlock);

    // Nothing written past the record or the caller's buffer; the node
    // unlocked again; a caller other than the super-user refused first.
    if (!guard_intact(rec, c.size) || !guard_intact(buf, room) || !unlocked)
        __builtin_trap();
    if (user && err != ZR_EPERM)
        __builtin_trap();
    // A read-only mount changes nothing.
    if (rdonly && c.changes && (err == ZR_OK || after.events != word || after.size != size_before))
        __builtin_trap();
    // Only the event-list and region requests touch the DM word, the
    // event lists never the region bits, the region requests nothing else.
    uint32_t moved = after.events ^ word;
    bool on_word = c.code == F_DM_SET_EVENTLIST || c.code == F_DM_UPDATE_EVENTLIST || c.code == F_DM_SET_REGION;
    if ((c.code == F_DM_SET_REGION && (moved & ~kRegionBits)) ||
        (c.code == F_DM_SET_EVENTLIST && (moved & kRegionBits)) || (!on_word && moved != 0))
        __builtin_trap();
    return static_cast<int>(err);
}

namespace {

// A seed: the code's index, options, the buffer's room, the record and
// what the buffer holds.
std::vector<uint8_t> seed(uint32_t code, uint8_t opts, uint16_t room, std::vector<uint8_t> rec,
                          const std::vector<uint8_t> &inbuf = {})
{
    size_t i = 0;
    while (i < kNCodes && kCodes[i].code != code)
        i++;
    std::vector<uint8_t> b = {static_cast<uint8_t>(i), opts, static_cast<uint8_t>(room >> 8),
                              static_cast<uint8_t>(room)};
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), inbuf.begin(), inbuf.end());
    return b;
}

std::vector<uint8_t> record(uint32_t size, std::initializer_list<std::pair<size_t, uint64_t>> u64s,
                            std::initializer_list<std::pair<size_t, uint32_t>> u32s = {})
{
    std::vector<uint8_t> r(size, 0);
    for (auto &[off, v] : u64s)
        DmPut64(r.data(), r.size(), off, v);
    for (auto &[off, v] : u32s)
        DmPut32(r.data(), r.size(), off, v);
    return r;
}

} // namespace

std::vector<FuzzSeed> dmigfile_seeds(void)
{
    const uint64_t ev20 = 1ull << 20;
    std::vector<uint8_t> region(24, 0);
    DmPut32(region.data(), region.size(), 16, 5);
    std::vector<uint8_t> setattr = record(DM_SET_ATTR_SIZE, {{DM_FA_MASK, 0x8}, {DM_FA_ATTR + 24, 1000}});
    std::vector<uint8_t> dmattr = record(DM_DMATTR_SIZE, {}, {{DM_DA_NAME, 0x41455651}});
    DmPut16(dmattr.data(), dmattr.size(), DM_SDA_BUFLEN, 4);
    return {
        {"get-eventlist", seed(F_DM_GET_EVENTLIST, 8, 0, record(96, {}, {{DM_GE_NELEM, 40}})), ZR_OK},
        {"set-eventlist", seed(F_DM_SET_EVENTLIST, 8, 0, record(32, {{DM_SE_EVENTSET, ev20}}, {{DM_SE_MAXEVENT, 40}})),
         ZR_OK},
        {"set-eventlist-read-only", seed(F_DM_SET_EVENTLIST, 4, 0, record(32, {}, {{DM_SE_MAXEVENT, 40}})), ZR_EROFS},
        {"set-eventlist-directory-event-on-file",
         seed(F_DM_SET_EVENTLIST, 0, 0, record(32, {{DM_SE_EVENTSET, 1ull << 5}}, {{DM_SE_MAXEVENT, 40}})), ZR_EINVAL},
        {"update-eventlist",
         seed(F_DM_UPDATE_EVENTLIST, 8, 0, record(40, {{DM_UE_TO_SET, ev20}}, {{DM_UE_MAXEVENT, 16}})), ZR_OK},
        {"get-fileattr", seed(F_DM_GET_FILEATTR, 0, 0, record(DM_GET_ATTR_SIZE, {})), ZR_OK},
        {"set-fileattr-atime", seed(F_DM_SET_FILEATTR, 0, 0, setattr), ZR_OK},
        {"set-fileattr-size-4096",
         seed(F_DM_SET_FILEATTR, 0, 0, record(DM_SET_ATTR_SIZE, {{DM_FA_MASK, 0x40}, {DM_FA_ATTR + 56, 4096}})),
         ZR_ENOTSUPP},
        {"update-fileattr-flags",
         seed(F_DM_UPDATE_FILEATTR, 0, 0, record(DM_SET_ATTR_SIZE, {{DM_FA_MASK, 0x200}})), ZR_OK},
        {"set-dmattr", seed(F_DM_SET_DMATTR, 0, 0, dmattr), ZR_OK},
        {"get-dmattr-missing", seed(F_DM_GET_DMATTR, 0, 0, record(DM_DMATTR_SIZE, {}, {{DM_DA_NAME, 0x4d4f5251}})),
         ZR_ENOATTR},
        {"remove-dmattr-missing",
         seed(F_DM_REMOVE_DMATTR, 0, 0, record(DM_REMOVE_DMATTR_SIZE, {}, {{DM_DA_NAME, 0x4d4f5251}})), ZR_ENOATTR},
        {"get-region", seed(F_DM_GET_REGION, 8, 24, record(24, {}, {{12, 1}})), ZR_OK},
        {"get-region-no-room", seed(F_DM_GET_REGION, 8, 24, record(24, {})), ZR_E2BIG},
        {"set-region-flags-5", seed(F_DM_SET_REGION, 0, 24, record(24, {}, {{8, 1}}), region), ZR_OK},
        {"set-region-two", seed(F_DM_SET_REGION, 0, 48, record(24, {}, {{8, 2}})), ZR_E2BIG},
        {"set-region-as-user", seed(F_DM_SET_REGION, 2, 24, record(24, {})), ZR_EPERM},
        {"probe-hole", seed(F_DM_PROBE_HOLE, 0, 0, record(24, {{DM_PRH_OFFSET, 1}})), ZR_OK},
        {"probe-hole-beyond-end", seed(F_DM_PROBE_HOLE, 0, 0, record(24, {{DM_PRH_OFFSET, 2 << 20}})), ZR_E2BIG},
        {"punch-hole-unaligned", seed(F_DM_PUNCH_HOLE, 0, 0, record(24, {{DM_PRH_OFFSET, 4097}})), ZR_EAGAIN},
        {"punch-hole-wraps",
         seed(F_DM_PUNCH_HOLE, 0, 0, record(24, {{DM_PRH_OFFSET, 4096}, {DM_PRH_LENGTH, UINT64_MAX}})), ZR_EINVAL},
        {"read-invis-length-0", seed(F_DM_READ_INVIS, 0, 64, record(40, {})), ZR_ENOBUFS},
        {"write-invis-past-the-largest-offset",
         seed(F_DM_WRITE_INVIS, 0, 64, record(40, {{DM_RW_OFFSET, INT64_MAX}, {DM_RW_LENGTH, 2}})), ZR_EINVAL},
        {"read-invis-not-run", seed(F_DM_READ_INVIS, 0, 64, record(40, {{DM_RW_LENGTH, 8}})), kNotRun},
        {"write-invis-negative-offset",
         seed(F_DM_WRITE_INVIS, 0, 64, record(40, {{DM_RW_OFFSET, UINT64_MAX}, {DM_RW_LENGTH, 8}})), ZR_EINVAL},
        {"write-invis-read-only", seed(F_DM_WRITE_INVIS, 4, 64, record(40, {{DM_RW_LENGTH, 8}})), ZR_EROFS},
        {"read-invis-directory", seed(F_DM_READ_INVIS, 1, 64, record(40, {{DM_RW_LENGTH, 8}})), ZR_EINVAL},
        {"fd-to-handle", seed(F_DM_FD_TO_HANDLE, 0, 0, record(DM_PATH_HANDLE_SIZE, {})), ZR_OK},
        {"handle-to-path-bad-handle", seed(F_DM_HANDLE_TO_PATH, 0, 0, record(DM_HANDLE_PATH_SIZE, {})), ZR_EINVAL},
    };
}

const std::vector<FuzzTarget> &FuzzDmFileTargets(void)
{
    static const std::vector<FuzzTarget> targets = {
        {"fuzz_dmigfile", FuzzDmigFile, dmigfile_seeds},
    };
    return targets;
}
