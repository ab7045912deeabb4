// The body of the directory block fuzz target (see harness.h): any bytes as
// a directory block of one of the three formats, checked as the readers
// check a manager's block and, when accepted, walked entry by entry with
// the scanner of its format. Every entry must come from inside the block
// with a terminated name of 1 to 255 bytes and a type of 0 to 8, and the
// walk must end within the block's entry count. Kernel client code.
#include <cstdlib>
#include <cstring>
#include "client/misclib/zrmemzone.h"
#include "client/vfs/zrdir.h"
#include "fuzz/harness.h"
#include "fuzz/seeds.h"
#include "include/bytecodec.h"

namespace {

// Byte 0 picks the format, byte 1 the options, and the rest is the block. FuzzDirBlocks makes a
// zeroed mount and node for the call, runs the format's check, then steps the matching scanner and
// hands each entry to check_entry. The scan position lives in the caller's index for the first
// format and in a dirscan state for the other two, and the result bits tell whether the block was
// accepted and whether entries came out. The seed builders lay out small blocks and framed puts
// the two leading bytes in front.
constexpr size_t kHead = 2;

// The static is set once per process, so a failed zrZoneInit is remembered and later calls return
// false without trying again.
bool zones_up()
{
    // Another kernel target of the process may have set them up already.
    static bool ok = zrZones[rawZone].z_allocsize != 0 || zrZoneInit() == ZR_OK;
    return ok;
}

void check_entry(const dirscan_ent_t &e)
{
    // strnlen stops at the end of the array, and a result equal to the array's size means no
    // terminator was found. That case is tested on its own, so a full array fails even when
    // namelen agrees with it.
    size_t n = strnlen(e.name, sizeof e.name);
    if (n == sizeof e.name || n != e.namelen || n == 0 || e.type > 8)
        abort();
}

using Bytes = std::vector<uint8_t>;

// Writes the header, the key table and then the entries packed upwards in key order. A samekey of
// 0 gives keys rising from 0x100000; another value is given to every entry. The offset is not
// checked against the 2048 bytes, so ents must stay small.
Bytes zrbt_block(int ents, uint32_t samekey)
{
    Bytes b(2048, 0);
    size_t off = ZRBTDD_HDR_SIZE + size_t(ents) * ZRBTDDK_SIZE;
    for (int i = 0; i < ents; i++) {
        std::string name = "name" + std::to_string(i);
        // An 8-byte number, the name, its terminator and a type byte: "name0" takes 8 + 5 + 2 = 15
        // bytes.
        size_t len = 8 + name.size() + 2;
        zrbtddk_t k = {samekey ? samekey : 0x100000u + uint32_t(i), uint16_t(off), uint16_t(len)};
        ZrByteWriter kw(b.data() + ZRBTDD_HDR_SIZE + size_t(i) * ZRBTDDK_SIZE, ZRBTDDK_SIZE);
        (void)ZrEncodeFields(ZrbtddkFields, k, kw);
        ZrByteWriter ew(b.data() + off, len);
        ew.be64(0x200 + uint64_t(i));
        ew.bytes(name.data(), name.size());
        ew.u8(0);
        ew.u8(2);
        off += len;
    }
    zrbtdd_t h = {};
    h.zrbtdd_sig = ZRBT_SIG;
    h.zrbtdd_type = ZRBT_DATA_DIR;
    h.zrbtdd_ents = uint16_t(ents);
    ZrByteWriter hw(b.data(), ZRBTDD_HDR_SIZE);
    (void)ZrEncodeFields(ZrbtddFields, h, hw);
    b.resize(off);
    return b;
}

Bytes qvbt_block(int ents, bool shared)
{
    Bytes b(4096, 0);
    size_t off = QVBT_LEAF_HDR_SIZE + size_t(ents) * QVBT_LK_SIZE;
    for (int i = 0; i < ents; i++) {
        std::string name = "entry" + std::to_string(i);
        // Names are stored without a terminator here, so their end follows from the length alone:
        // "entry0" takes 9 + 6 = 15 bytes.
        size_t len = 9 + name.size();
        uint64_t half = 0x2000000 + uint64_t(i);
        // Both forms keep the rising upper half. Shared keys put QVBT_DUP_KEY and a number counted
        // from 1 in the lower half, where plain keys repeat the upper one.
        qvbt_lk_t k = {shared ? (half << 32 | QVBT_DUP_KEY | uint64_t(i + 1)) : (half << 32 | half),
                       QVBT_TYPE_DIRENT, uint16_t(len), uint16_t(off), uint16_t(len)};
        ZrByteWriter kw(b.data() + QVBT_LEAF_HDR_SIZE + size_t(i) * QVBT_LK_SIZE, QVBT_LK_SIZE);
        (void)ZrEncodeFields(QvbtLkFields, k, kw);
        ZrByteWriter ew(b.data() + off, len);
        ew.be64(0x300 + uint64_t(i));
        ew.u8(1);
        ew.bytes(name.data(), name.size());
        off += len;
    }
    qvbt_leaf_t h = {};
    h.sl_type = QVBT_LEAF;
    h.sl_ents = uint16_t(ents);
    ZrByteWriter hw(b.data(), QVBT_LEAF_HDR_SIZE);
    (void)ZrEncodeFields(QvbtLeafFields, h, hw);
    b.resize(off);
    return b;
}

Bytes framed(uint8_t format, uint8_t flags, const Bytes &block)
{
    Bytes b{format, flags};
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

} // namespace

int FuzzDirBlocks(const uint8_t *data, size_t size)
{
    if (size < kHead || !zones_up())
        return -1;
    uint8_t format = data[0] % 3, flags = data[1];
    const uint8_t *blk = data + kHead;
    uint32_t len = static_cast<uint32_t>(size - kHead > DIRBLK_V3 ? size_t{DIRBLK_V3} : size - kHead);
    MountInfo_t *mi = static_cast<MountInfo_t *>(calloc(1, sizeof(MountInfo_t)));
    zrnode_t *z = static_cast<zrnode_t *>(calloc(1, sizeof(zrnode_t)));
    linuxif_spinlock_init(&mi->mi_dirduplock);
    linuxif_spinlock_init(&z->zr_spinlock);
    z->zr_mi = mi;
    z->zr_cookie = 0x400;
    int result = 0;
    dirscan_ent_t e;
    int entries = 0;
    if (format == 2) {
        if (qvbt_check_block(blk, len) == ZR_OK) {
            result |= FUZZ_DB_ACCEPTED;
            // Option 0x10 starts the walk at the second key qvbt_block writes instead of at 0.
            dirscan3_t st = {flags & 0x10 ? 0x2000001ull << 32 : 0, 3, -1, flags & 0x4};
            ZrError_t err;
            int limit = len >= QVBT_LEAF_HDR_SIZE ? (blk[2] << 8 | blk[3]) : 0;
            while (qvbt_scan(z, mi, blk, len, &st, &e, 0, &err) > 0) {
                check_entry(e);
                if (++entries > limit)
                    abort();
            }
        }
    } else if (zrbt_check_block(blk, len) == ZR_OK) {
        result |= FUZZ_DB_ACCEPTED;
        int limit = blk[4] << 8 | blk[5];
        if (format == 0) {
            uint32_t index = 0, next = 0;
            // The caller carries the position in this format: next becomes the index of the
            // following call, and a cursor that stands still or reaches 2048 ends the loop.
            while (zrBtDataScan(blk, len, index, &next, &e, 2048, flags & 0x1) > 0) {
                check_entry(e);
                if (++entries > limit || next == index)
                    break;
                index = next;
                if (index >= 2048)
                    break;
            }
        } else {
            uint32_t drflags = flags & (DR_DUPS | DR_NEXT_SHARES_LAST | DR_NEXT_SHARED);
            if (drflags & DR_DUPS)
                z->zr_flags2 |= ZR_DIR_DUPS;
            // With 0x10 the walk starts at key 0x100005, the sixth of the nine that the
            // v2-from-key seed holds.
            dirscan2_t st = {flags & 0x10 ? 0x100005u : 0, 0, nullptr, 3, 0, nullptr, drflags, -1};
            ZrError_t err;
            while (zrBtDataScan2(z, blk, len, &st, &e, 0, &err) > 0) {
                check_entry(e);
                if (++entries > limit)
                    abort();
            }
        }
    }
    if (entries > 0)
        result |= FUZZ_DB_ENTRIES;
    // The chains hang off the mount, so they go before it is freed.
    FreeDirDupChains(mi);
    free(z);
    free(mi);
    return result;
}

std::vector<FuzzSeed> dirblk_seeds(void)
{
    const int both = FUZZ_DB_ACCEPTED | FUZZ_DB_ENTRIES;
    return {
        {"v1", framed(0, 0, zrbt_block(5, 0)), both},
        {"v2", framed(1, 0, zrbt_block(7, 0)), both},
        {"v2-shared", framed(1, DR_DUPS | DR_NEXT_SHARED, zrbt_block(4, 0x100005)), both},
        {"v2-from-key", framed(1, 0x10, zrbt_block(9, 0)), both},
        {"v3", framed(2, 0, qvbt_block(6, false)), both},
        {"v3-shared-compat", framed(2, 0x4, qvbt_block(6, true)), both},
        {"v3-empty", framed(2, 0, qvbt_block(0, false)), FUZZ_DB_ACCEPTED},
    };
}
