// Per-file requests on a file's DM word (event list and managed region),
// invisible reads and writes, and holes, on nodes of a mount against the
// stand-in manager.
#include "client/dmiglib/dmig.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrrw.h"
#include "include/zrtokenrec.h"
#include "include/zrvoprec.h"
#include "tests/client/nodeattr_fixture.h"
#include "tests/dmig/dmig_fixture.h"

namespace {

using namespace at;

// Byte offsets inside the 24-byte region records. Get and set share the size and the buffer
// pointer at 16, but the element count is at 12 for get and at 8 for set, where 12 holds the exact
// flag instead. Mixing the two prefixes would read the wrong field without any error.
enum { REGION_REC = 24, GR_NELEM = 12, GR_REGBUFP = 16, SR_NELEM = 8, SR_EXACT = 12, SR_REGBUFP = 16 };

class DmigRegion : public NodeAttr {
protected:
    void TearDown() override
    {
        // CallersAndMounts changes the thread's fsuid, so it goes back to 0 before the base class
        // tears down, even when a test ended early.
        linuxif_test_set_fsuid(linuxif_current(), 0);
        NodeAttr::TearDown();
    }
    // A file (or directory) node with the DM word given, write-locked.
    zrnode_t *node(uint32_t word, bool dir = false)
    {
        // The counter makes each name distinct, so one test can ask for many nodes. Files are 1
        // MiB long, the size the hole cases measure their offsets against.
        uint64_t c = dir ? ns().Mkdir(R, "d" + std::to_string(n_), 0755)
                         : ns().Mkfile(R, "f" + std::to_string(n_), 0644, 1 << 20);
        n_++;
        zrnode_t *z = get(c, dir ? VOP_FILETYPE_DIR : VOP_FILETYPE_REG);
        // The word is put only into the node's cached attributes; the manager learns of it when a
        // handler sends a change. The caller must release zr_rwlock when done with the node.
        z->zr_attr.events = word;
        return z;
    }
    static ZrError_t set_list(zrnode_t *z, uint32_t maxevent, uint64_t set)
    {
        std::vector<uint8_t> r(DM_SET_EVENTLIST_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_SE_MAXEVENT, maxevent);
        DmPut64(r.data(), r.size(), DM_SE_EVENTSET, set);
        return dmig_set_eventlist_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1);
    }
    // Takes separate sets to add and to remove, where set_list gives one set that replaces the
    // events below maxevent.
    static ZrError_t update_list(zrnode_t *z, uint32_t maxevent, uint64_t set, uint64_t clear)
    {
        std::vector<uint8_t> r(DM_UPDATE_EVENTLIST_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_UE_MAXEVENT, maxevent);
        DmPut64(r.data(), r.size(), DM_UE_TO_SET, set);
        DmPut64(r.data(), r.size(), DM_UE_TO_CLEAR, clear);
        return dmig_update_eventlist_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1);
    }
    // Sends one region of 24 bytes: offset at 0, size at 8, flags at 16. The record carries only
    // the address of rg, a local, so it is valid just for the duration of the call. The exact
    // field is copied out on failure too, which lets callers see that a refusal left the 9 in
    // place.
    static ZrError_t set_region(zrnode_t *z, uint32_t nelem, uint32_t flags, uint64_t off, uint64_t size,
                                uint32_t *exact)
    {
        uint8_t rg[24] = {};
        DmPut64(rg, sizeof rg, 0, off);
        DmPut64(rg, sizeof rg, 8, size);
        DmPut32(rg, sizeof rg, 16, flags);
        std::vector<uint8_t> r(REGION_REC, 0);
        DmPut32(r.data(), r.size(), SR_NELEM, nelem);
        DmPut32(r.data(), r.size(), SR_EXACT, 9);       // left as it is when refused
        DmPut64(r.data(), r.size(), SR_REGBUFP, reinterpret_cast<uintptr_t>(rg));
        ZrError_t err = dmig_set_region_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1);
        *exact = DmGet32(r.data(), r.size(), SR_EXACT);
        return err;
    }
    // The length goes in and comes back through len and is not tied to the size of buf. The
    // refusal cases pass lengths far larger than the buffer; a call meant to succeed must keep
    // *len within buf->size().
    static ZrError_t rw(zrnode_t *z, bool write, int64_t off, std::vector<uint8_t> *buf, uint64_t *len)
    {
        std::vector<uint8_t> r(DM_READ_INVIS_SIZE, 0);
        // The cast keeps the bit pattern, so -1 travels as all ones and the handler has to
        // recognise it as negative.
        DmPut64(r.data(), r.size(), DM_RW_OFFSET, static_cast<uint64_t>(off));
        DmPut64(r.data(), r.size(), DM_RW_LENGTH, *len);
        DmPut64(r.data(), r.size(), DM_RW_BUFP, reinterpret_cast<uintptr_t>(buf->data()));
        ZrError_t err = write ? dmig_write_invis_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1)
                              : dmig_read_invis_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1);
        *len = DmGet64(r.data(), r.size(), DM_RW_LENGTH);
        return err;
    }
    // Punch and probe use the same record layout here. The offset is read back whatever the
    // result, so outoff means something only after ZR_OK.
    static ZrError_t hole(zrnode_t *z, bool punch, uint64_t off, uint64_t len, uint64_t *outoff = nullptr)
    {
        std::vector<uint8_t> r(DM_PROBE_HOLE_SIZE, 0);
        DmPut64(r.data(), r.size(), DM_PRH_OFFSET, off);
        DmPut64(r.data(), r.size(), DM_PRH_LENGTH, len);
        ZrError_t err = punch ? dmig_punch_hole_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1)
                              : dmig_probe_hole_fcntl(z, r.data(), WRITE_ACCESS, nullptr, 1);
        if (outoff != nullptr)
            *outoff = DmGet64(r.data(), r.size(), DM_PRH_OFFSET);
        return err;
    }
    int n_ = 0;
};

TEST_F(DmigRegion, EventLists)
{
    // The after value counts only when want is ZR_OK; for a refusal the test expects the starting
    // word instead.
    struct Case {
        const char *what;
        bool dir;
        uint32_t word;
        bool update;
        uint32_t maxevent;
        uint64_t set, clear;
        ZrError_t want;
        uint32_t after;
    };
    // Bits 16, 17 and 18, the region bits of the DM word.
    const uint32_t region = 0x70000;
    // Set leaves the region bits alone: asking for bits 16 and 23 on an empty word stores only bit
    // 23. Update does change them: with maxevent 16 and empty sets, bits 16 to 18 and 20 go and
    // bit 3 stays. Maxevent is accepted from 1 to 40, so 0 and 41 are the nearest refused values.
    const Case cases[] = {
        {"set keeps the region bits", false, region, false, 40, 1u << 20, 0, ZR_OK, region | (1u << 20)},
        {"set with the read event changes no region bit", false, 0, false, 40, (1u << 16) | (1u << 23), 0, ZR_OK,
         1u << 23},
        {"set keeps events at or above maxevent", false, 1u << 30, false, 20, 1u << 19, 0, ZR_OK,
         (1u << 30) | (1u << 19)},
        {"set of a directory event on a file", false, 0, false, 40, 1u << 5, 0, ZR_EINVAL, 0},
        {"set of a file event on a directory", true, 0, false, 40, 1u << 16, 0, ZR_EINVAL, 0},
        {"set on a directory", true, 0, false, 40, (1u << 5) | (1u << 30), 0, ZR_OK, (1u << 5) | (1u << 30)},
        {"set with maxevent 0", false, 0, false, 0, 0, 0, ZR_EINVAL, 0},
        {"set with maxevent 41", false, 0, false, 41, 0, 0, ZR_EINVAL, 0},
        {"update with maxevent 16 clears the file's events from 16", false, region | (1u << 20) | (1u << 3), true,
         16, 0, 0, ZR_OK, 1u << 3},
        {"update sets and clears below maxevent", false, 1u << 17, true, 40, 1u << 16, 1u << 17, ZR_OK, 1u << 16},
        {"update of a file does not check the clear set", false, 0, true, 40, 0, 1u << 5, ZR_OK, 0},
        {"update of a directory checks the clear set", true, 0, true, 40, 0, 1u << 16, ZR_EINVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh node for each case, so no word carries over from the case before.
        zrnode_t *z = node(c.word, c.dir);
        ZrError_t err = c.update ? update_list(z, c.maxevent, c.set, c.clear) : set_list(z, c.maxevent, c.set);
        EXPECT_EQ(err, c.want);
        EXPECT_EQ(z->zr_attr.events, c.want == ZR_OK ? c.after : c.word);
        // When the word ends as it began there is no change to look for at the manager, so the
        // check is skipped.
        if (c.want == ZR_OK && c.after != c.word) {
            // The changed word reached the manager.
            EXPECT_EQ(z->zr_flags & ZR_EVENTS_DIRTY, 0u);
            SimNode n;
            ASSERT_TRUE(ns().Get(z->zr_cookie, &n));
            EXPECT_EQ(n.attr.events, c.after);
        }
        // Get: the word below nelem, nelem capped at 40.
        std::vector<uint8_t> g(DM_GET_EVENTLIST_SIZE, 0);
        // 50 is above the limit on purpose, to show the count coming back as 40.
        DmPut32(g.data(), g.size(), DM_GE_NELEM, 50);
        ASSERT_EQ(dmig_get_eventlist_fcntl(z, g.data(), READ_ACCESS, nullptr, 1), ZR_OK);
        EXPECT_EQ(DmGet32(g.data(), g.size(), DM_GE_NELEM), 40u);
        EXPECT_EQ(DmGet64(g.data(), g.size(), DM_GE_EVENTSET), z->zr_attr.events);
        zrRelLock(&z->zr_rwlock);
    }
}

TEST_F(DmigRegion, Regions)
{
    // Bit 20 is an ordinary event outside the region bits. It has to survive each region change
    // below.
    zrnode_t *z = node(1u << 20);
    uint32_t exact = 9;
    // Flags 5 is binary 101, which lands in the word as bits 16 and 18. Offset 0 with size 0 is
    // stored exactly, hence exact 1.
    ASSERT_EQ(set_region(z, 1, 5, 0, 0, &exact), ZR_OK);
    EXPECT_EQ(exact, 1u);
    EXPECT_EQ(z->zr_attr.events, (1u << 20) | (1u << 16) | (1u << 18));
    uint8_t rg[24];
    // The 0xEE fill shows that the handler writes all 24 bytes, including the last four after the
    // flags.
    memset(rg, 0xEE, sizeof rg);
    std::vector<uint8_t> g(REGION_REC, 0);
    DmPut32(g.data(), g.size(), GR_NELEM, 1);
    DmPut64(g.data(), g.size(), GR_REGBUFP, reinterpret_cast<uintptr_t>(rg));
    ASSERT_EQ(dmig_get_region_fcntl(z, g.data(), READ_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_EQ(DmGet32(g.data(), g.size(), GR_NELEM), 1u);
    EXPECT_EQ(dt::hex(rg, sizeof rg), "000000000000000000000000000000000500000000000000");
    // No room: the count comes back with 22.
    DmPut32(g.data(), g.size(), GR_NELEM, 0);
    EXPECT_EQ(dmig_get_region_fcntl(z, g.data(), READ_ACCESS, nullptr, 1), ZR_E2BIG);
    EXPECT_EQ(DmGet32(g.data(), g.size(), GR_NELEM), 1u);
    struct Case {
        const char *what;
        uint32_t nelem, flags;
        uint64_t off, size;
        ZrError_t want;
        uint32_t exact;
        uint32_t region;     // region bits after
    };
    // The cases run in order on one node, so each starts from the region left by the one before:
    // the two refusals keep 5, the third stores 2, the last clears it. The 4096/100 range has no
    // place in the word, which holds only the flags, so that set succeeds with exact 0.
    const Case cases[] = {
        {"two regions", 2, 1, 0, 0, ZR_E2BIG, 9, 5},
        {"flags above 7", 1, 8, 0, 0, ZR_EINVAL, 9, 5},
        {"a narrower region is not exact", 1, 2, 4096, 100, ZR_OK, 0, 2},
        {"no region clears the bits", 0, 0, 0, 0, ZR_OK, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exact = 9;
        EXPECT_EQ(set_region(z, c.nelem, c.flags, c.off, c.size, &exact), c.want);
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(z->zr_attr.events, (1u << 20) | (c.region << 16));
    }
    // With the region gone, get succeeds and reports a count of 0 even though there is room for
    // one.
    DmPut32(g.data(), g.size(), GR_NELEM, 1);
    ASSERT_EQ(dmig_get_region_fcntl(z, g.data(), READ_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_EQ(DmGet32(g.data(), g.size(), GR_NELEM), 0u);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigRegion, CallersAndMounts)
{
    zrnode_t *z = node(0);
    uint32_t exact;
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    EXPECT_EQ(set_list(z, 40, 0), ZR_EPERM);
    EXPECT_EQ(set_region(z, 0, 0, 0, 0, &exact), ZR_EPERM);
    EXPECT_EQ(hole(z, false, 0, 0), ZR_EPERM);
    // Back to 0 before the mount turns read-only, so each group of calls has a single reason to be
    // refused.
    linuxif_test_set_fsuid(linuxif_current(), 0);
    mi.mi_mnt_opt |= MI_OPT_RDONLY;
    EXPECT_EQ(set_list(z, 40, 0), ZR_EROFS);
    EXPECT_EQ(update_list(z, 40, 0, 0), ZR_EROFS);
    EXPECT_EQ(set_region(z, 0, 0, 0, 0, &exact), ZR_EROFS);
    EXPECT_EQ(hole(z, true, 0, 0), ZR_EROFS);
    std::vector<uint8_t> b(16);
    uint64_t len = b.size();
    EXPECT_EQ(rw(z, true, 0, &b, &len), ZR_EROFS);
    // Writable again, so the next refusal comes from the failed copy and not from the mount.
    mi.mi_mnt_opt &= ~MI_OPT_RDONLY;
    // A user copy that faults.
    linuxif_test_fault_arm(LINUXIF_FAULT_COPY_FROM_USER, 0, 1);
    EXPECT_EQ(set_list(z, 40, 0), ZR_EFAULT);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigRegion, InvisibleIoChecks)
{
    zrnode_t *z = node(0);
    std::vector<uint8_t> b(64);
    struct Case {
        const char *what;
        bool write;
        int64_t off;
        uint64_t len;
        ZrError_t want;
    };
    // In the wrapping case 16 + (2^64 - 9) comes round to 7, which a plain comparison of the end
    // would accept. INT64_MAX + 2 does not wrap in 64 unsigned bits but is past the largest signed
    // offset.
    const Case cases[] = {
        {"read of length 0", false, 0, 0, ZR_ENOBUFS},
        {"negative offset", false, -1, 10, ZR_EINVAL},
        {"a range that wraps", true, 16, UINT64_MAX - 8, ZR_EINVAL},
        {"a range past the largest offset", false, INT64_MAX, 2, ZR_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t len = c.len;
        EXPECT_EQ(rw(z, c.write, c.off, &b, &len), c.want);
    }
    zrRelLock(&z->zr_rwlock);
    zrnode_t *d = node(0, true);
    uint64_t len = 8;
    // Offset 0 and length 8 fit the buffer, so the directory type is the only thing left to
    // refuse.
    EXPECT_EQ(rw(d, false, 0, &b, &len), ZR_EINVAL);
    zrRelLock(&d->zr_rwlock);
}

TEST_F(DmigRegion, Holes)
{
    zrnode_t *z = node(0);
    // Falls back to 4096 when the mount reports no block size.
    uint64_t bs = mi.mi_attr.fsblocksize ? mi.mi_attr.fsblocksize : 4096;
    uint64_t off = 0;
    // Probing from byte 1 rounds the offset up to the start of the next block.
    ASSERT_EQ(hole(z, false, 1, 0, &off), ZR_OK);
    EXPECT_EQ(off, bs);
    EXPECT_EQ(hole(z, false, (1 << 20) + 1, 0), ZR_E2BIG);
    struct Case {
        const char *what;
        uint64_t off, len;
        ZrError_t want;
        uint64_t end;        // of the range sent
    };
    // The end sent is the last byte of the range, not one past it: offset bs with length bs gives
    // 2 * bs - 1. Length 0 is sent as end 0. In the wrapping case bs + UINT64_MAX comes round to
    // bs - 1, below the start.
    const Case cases[] = {
        {"beyond the end of the file", (1 << 20) + bs, 0, ZR_E2BIG, 0},
        {"not block-aligned", bs + 1, bs, ZR_EAGAIN, 0},
        {"a range that wraps", bs, UINT64_MAX, ZR_EINVAL, 0},
        {"one block", bs, bs, ZR_OK, 2 * bs - 1},
        {"length 0: to the end of the file", 0, 0, ZR_OK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The manager's message list keeps growing across cases, so only entries from this index
        // on belong to the current one.
        size_t before = mgr.Messages().size();
        EXPECT_EQ(hole(z, true, c.off, c.len), c.want);
        std::vector<SimMsg> msgs = mgr.Messages();
        std::vector<SimMsg> punches;
        // Other kinds of message may sit among the new ones, so only those that decode and carry
        // the punch subtype are kept.
        for (size_t i = before; i < msgs.size(); i++) {
            zrfsmsg_t h;
            if (zrfsmsg_decode(msgs[i].bytes.data(), msgs[i].bytes.size(), &h) == ZRFSMSG_OK &&
                h.subtype == VOP_PUNCHHOLE)
                punches.push_back(msgs[i]);
        }
        // A refused punch must not reach the manager at all; an accepted one is sent exactly once.
        ASSERT_EQ(punches.size(), c.want == ZR_OK ? 1u : 0u);
        if (c.want != ZR_OK)
            continue;
        VopPunchHoleH_t q{};
        // The request body starts right after the fixed-size message header.
        ZrByteReader r(punches[0].bytes.data() + ZRFSMSG_HDR_SIZE, punches[0].bytes.size() - ZRFSMSG_HDR_SIZE);
        ASSERT_EQ(ZrDecodeFields(VopPunchHoleHFields, q, r), 0);
        EXPECT_EQ(q.frbytestart, c.off);
        EXPECT_EQ(q.frbyteend, c.end);
    }
    zrRelLock(&z->zr_rwlock);
}

} // namespace
