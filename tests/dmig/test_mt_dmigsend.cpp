// Client events and per-file data-management requests of a mount against
// the stand-in manager: the messages on the wire, the scripted answers,
// asynchronous reads, DM attributes, file attributes and handles.
#include "client/dmiglib/dmig.h"
#include "client/net/fsmbrl.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/unmount.h"
#include "client/vfs/vfsops.h"
#include "tests/client/nodeattr_fixture.h"
#include "tests/dmig/dmig_fixture.h"

namespace {

using namespace at;
constexpr uint64_t kId = 0x0A0B0C0D01020304ull;

class DmigMount : public NodeAttr {
protected:
    void SetUp() override
    {
        NodeAttr::SetUp();
        mi.mi_attr.fstat_epoch = kId;
        mi.mi_zrroot_cookie = R;
        linuxif_strcpy(mi.mi_mntpoint, "/mnt/qvfs1");
        // The lists of reads in progress and their spinlock are set up here because the
        // asynchronous reads and inprog_empty both walk them; an uninitialised header would not
        // count as an empty list.
        linuxif_spinlock_init(&mi.mi_inproglock);
        for (ListHdr_t &h : mi.mi_inprogreads)
            InitHdr(&h);
        // A node's last reference looks for its byte-range locks.
        zrInitRwlock(&mi.mi_brl_splay_mutex);
        BrlFsm_localinit(&mi);
    }
    void TearDown() override
    {
        // An event still held at the manager would leave its asynchronous read waiting, so held
        // events are released before the records and the node fixture go away.
        mgr.dmig.ReleaseAll();
        // One test lowers the fsuid to 1000. Setting it back here keeps the change from reaching
        // later tests, whichever way that test ends.
        linuxif_test_set_fsuid(linuxif_current(), 0);
        dmfs_destroy_fsm();
        NodeAttr::TearDown();
    }
    bool inprog_empty()
    {
        linuxif_irqflags_t fl;
        // The lists are checked under one hold of the spinlock, so true means that at a single
        // moment no list had a read in progress. Checking them one by one with the lock dropped
        // between could miss a read added meanwhile.
        linuxif_spinlock_irqsave(&mi.mi_inproglock, &fl);
        bool empty = true;
        for (ListHdr_t &h : mi.mi_inprogreads)
            empty = empty && EmptyList(&h);
        linuxif_spinunlock_irqrestore(&mi.mi_inproglock, fl);
        return empty;
    }
    // The client-event messages the manager received.
    std::vector<std::vector<uint8_t>> events()
    {
        // The manager also receives requests that are not events, such as those for attributes, so
        // messages are filtered by class before a test counts them.
        std::vector<std::vector<uint8_t>> out;
        for (const SimMsg &m : mgr.Messages())
            if (m.msgclass == DMIG_EVENT_CLASS)
                out.push_back(m.bytes);
        return out;
    }
};

TEST_F(DmigMount, WriteEventOnTheWire)
{
    uint64_t f = ns().Mkfile(R, "w", 0644, 100);
    zrnode_t *z = get(f);
    ASSERT_EQ(FsmDmigEventWrite(z, 0x1000, 0x200), ZR_OK);
    std::vector<std::vector<uint8_t>> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const std::vector<uint8_t> &m = ev[0];
    zrfsmsg_t h;
    ASSERT_EQ(zrfsmsg_decode(m.data(), m.size(), &h), ZRFSMSG_OK);
    EXPECT_EQ(h.length, 72u);
    EXPECT_EQ(h.type, DMIG_CLI_EVENT_TYPE);
    EXPECT_EQ(h.subtype, DMIG_CLI_EVENT_SUBTYPE);
    char want[200];
    // The payload is 48 bytes: the event set with bit 17 (8), the data offset 40 (4) and the data
    // length 32 (4), then the 32 bytes of data: inode, offset and length (8 each), generation and
    // a zero word (4 each). Printing the numbers with their highest digits first and comparing
    // them with the bytes in order checks that the fields are big-endian.
    snprintf(want, sizeof want, "%016llx%08x%08x%016llx%016llx%016llx%08x%08x", 1ull << 17, 40u, 32u,
             static_cast<unsigned long long>(f), 0x1000ull, 0x200ull, SimNamespace::kGen, 0u);
    EXPECT_EQ(dt::hex(m.data() + ZRFSMSG_HDR_SIZE, m.size() - ZRFSMSG_HDR_SIZE), want);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigMount, ScriptedAnswers)
{
    uint64_t f = ns().Mkfile(R, "s", 0644, 100);
    zrnode_t *z = get(f);
    struct Case {
        const char *what;
        std::vector<SimDmigAnswer> script;
        ZrError_t want;
        size_t sends;
    };
    // A script is used up by one answer per send, and a send that finds none left is answered with
    // success. Two AGAIN answers therefore make three sends: the third one ends the operation with
    // ZR_OK. An ERROR answer is not retried, so it costs one send.
    const Case cases[] = {
        {"answered at once", {}, ZR_OK, 1},
        {"an error answer fails the operation with it", {{SimDmigAnswer::ERROR, ZR_EACCES}}, ZR_EACCES, 1},
        {"send again, then done", {{SimDmigAnswer::AGAIN}, {SimDmigAnswer::AGAIN}}, ZR_OK, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The manager's event count runs on through all cases, so each case is judged by the
        // difference from the count before it.
        size_t n0 = mgr.dmig.EventCount();
        mgr.dmig.Script(c.script);
        EXPECT_EQ(FsmDmigEventRead(z, 0, 100), c.want);
        EXPECT_EQ(mgr.dmig.EventCount() - n0, c.sends);
    }
    std::vector<SimDmigEvent> ev = mgr.dmig.Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().event, DM_EVENT_READ);
    EXPECT_EQ(ev.back().data_offset, 40u);
    // The remaining calls go through the same send path with an empty script. What is checked is
    // the event kind each one chooses; with these arguments the generalized read raises
    // DM_EVENT_INVIS_READ instead of DM_EVENT_READ.
    ASSERT_EQ(FsmDmigEventReadGeneralizedZrp(z, 0, 1, 1), ZR_OK);
    EXPECT_EQ(mgr.dmig.Events().back().event, DM_EVENT_INVIS_READ);
    ASSERT_EQ(FsmDmigEventTrunc(z, 0, 1), ZR_OK);
    EXPECT_EQ(mgr.dmig.Events().back().event, DM_EVENT_TRUNCATE);
    ASSERT_EQ(FsmDmigEventBlockLet(z, 9, DM_BLOCKLET_FENCE, 0, 4096), ZR_OK);
    SimDmigEvent b = mgr.dmig.Events().back();
    EXPECT_EQ(b.event, DM_EVENT_BLOCKLET);
    // A blocklet event carries a record of its own, so the size of its data is checked along with
    // its kind.
    EXPECT_EQ(b.data.size(), size_t{DMIG_CLI_BLOCKLET_SIZE});
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigMount, TwoAsynchronousReadsOfOneFileSendOneEvent)
{
    uint64_t f = ns().Mkfile(R, "offline", 0644, 1 << 20);
    zrnode_t *z = get(f);
    // Holding the first answer keeps the first read in progress for as long as the test wants.
    // Without it the read could end before the second one starts, and two events would then be
    // correct.
    mgr.dmig.Script({{SimDmigAnswer::HOLD}});
    // Both flags start at the opposite of what is expected (q1 goes from 0 to 1, q2 from 1 to 0),
    // so each check proves that the call wrote its flag.
    int q1 = 0, q2 = 1;
    ASSERT_EQ(FsmDmigAsyncRead(z, 0, 4096, &q1), ZR_OK);
    EXPECT_EQ(q1, 1);
    ASSERT_TRUE(wait_until([&] { return mgr.dmig.Held() == 1; }, kWaitBound, "the read event at the manager"));
    // The second read covers other bytes (8192 to 12287 instead of 0 to 4095) and still joins the
    // first: what counts is that the file already has a read in progress, not the range.
    ASSERT_EQ(FsmDmigAsyncRead(z, 8192, 4096, &q2), ZR_OK);
    EXPECT_EQ(q2, 0);
    mgr.dmig.ReleaseAll();
    // The events are counted only after the lists are empty, because a second event could
    // otherwise still be on its way when the count is taken.
    ASSERT_TRUE(wait_until([&] { return inprog_empty(); }, kWaitBound, "the read in progress to end"));
    EXPECT_EQ(mgr.dmig.EventCount(), 1u);
    // Once it has been sent, the next read raises its own event.
    int q3 = 0;
    ASSERT_EQ(FsmDmigAsyncRead(z, 0, 4096, &q3), ZR_OK);
    EXPECT_EQ(q3, 1);
    // Both conditions are needed: the count shows that the event reached the manager, the empty
    // lists show that the read behind it has ended.
    ASSERT_TRUE(wait_until([&] { return inprog_empty() && mgr.dmig.EventCount() == 2; }, kWaitBound,
                           "the second read event"));
    // The last read's end closes the reads' open at the manager with
    // "defer" once it has the node lock; the node's last reference then
    // closes it, as the inode's release would.
    zrRelLock(&z->zr_rwlock);
    ASSERT_TRUE(wait_until([&] { return at::under(z, [&] { return (z->zr_flags2 & ZR_DEFER_CLOSE) != 0; }); },
                           kWaitBound, "the deferred close"));
    ASSERT_EQ(zrAcqWriteLock(&z->zr_rwlock, ZR_LOCK_NOINTR), ZR_OK);
    // Deferring only marks the node: ZR_DEFER_CLOSE is set while the open bits are still there.
    // They go when ZrLastRef, called with the node's write lock held, carries out the close.
    EXPECT_NE(at::under(z, [&] { return z->zr_flags2 & ZR_FSM_OPEN_MASK; }), 0u);
    EXPECT_EQ(ZrLastRef(z, 0x2, 1), ZR_OK);
    EXPECT_EQ(at::under(z, [&] { return z->zr_flags2 & ZR_FSM_OPEN_MASK; }), 0u);
}

TEST_F(DmigMount, MountAndUnmountEventsNeedARegisteredManager)
{
    uint64_t f = ns().Mkdir(R, "rootish");
    zrnode_t *root = get(f);
    zrRelLock(&root->zr_rwlock);
    mi.mi_rootzrp = root;
    // No record exists yet for this file system, so the handler sends nothing and leaves
    // MI_DMIG_MOUNTED clear. That lets a later call, made after the manager has registered, still
    // send the mount event.
    FsmDmigMountHandler(&mi);
    EXPECT_EQ(mi.mi_flags & MI_DMIG_MOUNTED, 0u);
    // The absence of a manager is no error for an unmount: the call returns ZR_OK and the event
    // count stays at 0.
    EXPECT_EQ(FsmDmigEventUnMount(root, 0, ZR_OK, DM_EVENT_UNMOUNT), ZR_OK);
    EXPECT_EQ(mgr.dmig.EventCount(), 0u);

    uint64_t list;
    // DmigInitFsm makes the record that stands for a registered manager. From here on the same
    // handler call sends the event and sets the flag, and the flag stops the next call from
    // sending it twice.
    ASSERT_EQ(DmigInitFsm(dmig_mi_fsid(&mi), &list), ZR_OK);
    FsmDmigMountHandler(&mi);
    EXPECT_NE(mi.mi_flags & MI_DMIG_MOUNTED, 0u);
    FsmDmigMountHandler(&mi);       // marked: not again
    std::vector<SimDmigEvent> ev = mgr.dmig.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].event, DM_EVENT_MOUNT);
    ASSERT_EQ(ev[0].data.size(), size_t{DMIG_CLI_MOUNT_SIZE});
    // The two texts sit in fixed fields: the mount point starts at byte 32 and the file system's
    // name 256 bytes later, at 288.
    EXPECT_STREQ(reinterpret_cast<const char *>(ev[0].data.data() + 32), "/mnt/qvfs1");
    EXPECT_STREQ(reinterpret_cast<const char *>(ev[0].data.data() + 288), "qvfs1");

    // No session holds the unmount disposition: still nothing sent.
    EXPECT_EQ(FsmDmigEventUnMount(root, 0, ZR_OK, DM_EVENT_UNMOUNT), ZR_OK);
    EXPECT_EQ(mgr.dmig.EventCount(), 1u);
    dmigfs_fsm *fsm = nullptr;
    ASSERT_EQ(dmfs_find_fsm_and_lock(dmig_mi_fsid(&mi), &fsm, 1), ZR_OK);
    // The slot is filled by hand with 7, an id this test created no session for. For the client a
    // slot that is not zero is enough to send the event; whether the session exists does not
    // matter here.
    fsm->dmfs_fsm_disp[DM_EVENT_UNMOUNT] = 7;
    // The find call returned the record locked, so the lock is given up before the unmount event
    // consults the slot.
    dmfs_fsm_unlock(fsm);
    // ZR_EBUSY is the unmount's own result, handed in as an argument. It does not become the
    // result of the call, which tells whether the event went through.
    EXPECT_EQ(FsmDmigEventUnMount(root, 1, ZR_EBUSY, DM_EVENT_UNMOUNT), ZR_OK);
    ev = mgr.dmig.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].event, DM_EVENT_UNMOUNT);
    mi.mi_rootzrp = nullptr;
}

TEST_F(DmigMount, DmAttributesThroughTheManager)
{
    uint64_t f = ns().Mkfile(R, "attrs", 0644, 10);
    zrnode_t *z = get(f);
    std::vector<uint8_t> set(DM_DMATTR_SIZE, 0);
    memcpy(set.data() + DM_DA_NAME, "QVEA", 4);
    DmPut16(set.data(), set.size(), DM_SDA_BUFLEN, 5);
    memcpy(set.data() + DM_DA_VALUE, "hello", 5);
    ASSERT_EQ(dmig_set_dmattr_fcntl(z, set.data(), WRITE_ACCESS, nullptr, 1), ZR_OK);
    std::vector<uint8_t> v;
    ASSERT_TRUE(mgr.dmig.GetAttr(f, "QVEA", &v));
    EXPECT_EQ(std::string(v.begin(), v.end()), "hello");

    // The value field is left full of 0xEE while everything before it is zeroed, so "hello" can be
    // found there only if the call copied it in.
    std::vector<uint8_t> get(DM_DMATTR_SIZE, 0xEE);
    memset(get.data(), 0, DM_DA_VALUE);
    memcpy(get.data() + DM_DA_NAME, "QVEA", 4);
    // The length field works both ways: 1000 goes in as the caller's limit and the value's real
    // length, 5, comes back. For this reason it is set again before the next read.
    DmPut32(get.data(), get.size(), DM_GDA_BUFLEN, 1000);
    ASSERT_EQ(dmig_get_dmattr_fcntl(z, get.data(), WRITE_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_EQ(DmGet32(get.data(), get.size(), DM_GDA_BUFLEN), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(get.data() + DM_DA_VALUE), 5), "hello");
    // The cookie the manager was given, big-endian.
    ZrByteReader r(get.data(), get.size());
    r.seek(DM_DA_COOKIE);
    EXPECT_EQ(r.be64(), f);

    std::vector<uint8_t> rm(DM_REMOVE_DMATTR_SIZE, 0);
    memcpy(rm.data() + DM_DA_NAME, "QVEA", 4);
    ASSERT_EQ(dmig_remove_dmattr_fcntl(z, rm.data(), WRITE_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_FALSE(mgr.dmig.GetAttr(f, "QVEA", &v));
    DmPut32(get.data(), get.size(), DM_GDA_BUFLEN, 128);
    EXPECT_EQ(dmig_get_dmattr_fcntl(z, get.data(), WRITE_ACCESS, nullptr, 1), ZR_ENOATTR);

    // A value too long for its field: refused before the manager sees it,
    // and a manager's answer claiming more than the field holds is an error.
    size_t sets = mgr.dmig.Requests(DMIG_DMATTR_SET);
    // The set request is otherwise the one that worked above; only its length grows to 129. The
    // manager's request count staying the same shows that the client itself refused it.
    DmPut16(set.data(), set.size(), DM_SDA_BUFLEN, 129);
    EXPECT_EQ(dmig_set_dmattr_fcntl(z, set.data(), WRITE_ACCESS, nullptr, 1), ZR_E2BIG);
    EXPECT_EQ(mgr.dmig.Requests(DMIG_DMATTR_SET), sets);
    // The removal left a negative entry in the node's cache: the next read
    // is answered without the manager until fresh attributes drop it.
    size_t gets = mgr.dmig.Requests(DMIG_DMATTR_GET);
    // SetAttr changes the manager's copy without the client's knowledge, so the cached "no such
    // attribute" still answers the next read. Only after the invalidation does a read reach the
    // manager, and its 200 bytes do not fit the value field.
    mgr.dmig.SetAttr(f, "QVEA", std::vector<uint8_t>(200, 'v'));
    EXPECT_EQ(dmig_get_dmattr_fcntl(z, get.data(), WRITE_ACCESS, nullptr, 1), ZR_ENOATTR);
    EXPECT_EQ(mgr.dmig.Requests(DMIG_DMATTR_GET), gets);
    zrfs_xattr_cache_invalidate(z, nullptr, 0, 0);
    EXPECT_EQ(dmig_get_dmattr_fcntl(z, get.data(), WRITE_ACCESS, nullptr, 1), ZR_EGENERIC);

    // The caller's lock is held again after each round trip.
    EXPECT_EQ(zrTryWriteLock(&z->zr_rwlock), ZR_EBUSY);
    mi.mi_mnt_opt |= MI_OPT_RDONLY;
    // The set record still has its length of 129, yet the answer is ZR_EROFS and not ZR_E2BIG: the
    // read-only check comes before the length check.
    EXPECT_EQ(dmig_set_dmattr_fcntl(z, set.data(), WRITE_ACCESS, nullptr, 1), ZR_EROFS);
    EXPECT_EQ(dmig_remove_dmattr_fcntl(z, rm.data(), WRITE_ACCESS, nullptr, 1), ZR_EROFS);
    mi.mi_mnt_opt &= ~MI_OPT_RDONLY;
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigMount, FileAttributes)
{
    uint64_t f = ns().Mkfile(R, "fa", 0640, 4096);
    zrnode_t *z = get(f);
    // The mount's device number holds major 8 above bit 20 and minor 0x123 below. The stat record
    // splits the minor: 0x23 stays in the low byte, the major goes to bit 8 and the rest, 0x100,
    // moves up by 12, which gives 0x100823.
    mi.mi_devnum = (8u << 20) | 0x123;
    // The record is filled with 0xEE first, so that the fields expected to be zero, such as mask
    // and handle, are known to have been written.
    std::vector<uint8_t> g(DM_GET_ATTR_SIZE, 0xEE);
    ASSERT_EQ(dmig_get_fileattr_fcntl(z, g.data(), READ_ACCESS, nullptr, 1), ZR_OK);
    const uint8_t *st = g.data() + DM_FA_STAT;
    const size_t n = DM_STAT_SIZE;
    EXPECT_EQ(DmGet64(g.data(), g.size(), DM_FA_MASK), 0u);
    EXPECT_EQ(DmGet32(st, n, DT_NEVENTS), 40u);
    EXPECT_EQ(DmGet64(st, n, DT_MODE), 0100640u);
    EXPECT_EQ(DmGet64(st, n, DT_SIZE), 4096u);
    EXPECT_EQ(DmGet64(st, n, DT_INO), f & DM_INO_MASK);
    EXPECT_EQ(DmGet32(st, n, DT_GEN), SimNamespace::kGen);
    EXPECT_EQ(DmGet64(st, n, DT_DEV), 0x23u | (8u << 8) | (0x100ull << 12));
    EXPECT_EQ(DmGet64(st, n, DT_HANDLE), 0u);

    struct Case {
        const char *what;
        uint64_t mask;
        uint64_t size;
        uint8_t type;
        ZrError_t want;
    };
    // Mask 0x41 asks for mode (0x1) and size (0x40) together. Through this older call a file can
    // only be cut to 0: 4096 is not supported, and a directory has no size to set.
    const Case cases[] = {
        {"size 4096", 0x41, 4096, VOP_FILETYPE_REG, ZR_ENOTSUPP},
        {"size 0 of a directory", 0x41, 0, VOP_FILETYPE_DIR, ZR_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t old = attr(z).filetype;
        // The node is only made to look like a directory for the length of the case; the old type
        // is put back below so that later calls see a regular file again.
        under(z, [&] { return z->zr_attr.filetype = c.type; });
        std::vector<uint8_t> s(DM_SET_ATTR_SIZE, 0);
        DmPut64(s.data(), s.size(), DM_FA_MASK, c.mask);
        DmPut64(s.data(), s.size(), 16, 0777);
        DmPut64(s.data(), s.size(), 72, c.size);
        // The mode 0777 is valid and selected, but the size is not acceptable. The checks that
        // follow show that the request is judged as a whole before any part of it is applied.
        EXPECT_EQ(dmig_set_fileattr_fcntl(z, s.data(), WRITE_ACCESS, nullptr, 1), c.want);
        // Nothing changed, nothing left to flush.
        EXPECT_EQ(attr(z).mode & 07777, 0640u);
        EXPECT_EQ(flags(z) & ZR_MODE_DIRTY, 0u);
        under(z, [&] { return z->zr_attr.filetype = old; });
    }
    std::vector<uint8_t> s(DM_SET_ATTR_SIZE, 0);
    // Mode, modification time (0x10) and size are selected. The size field is left at zero, which
    // is the one size this call takes for a regular file.
    DmPut64(s.data(), s.size(), DM_FA_MASK, 0x1 | 0x10 | 0x40);
    DmPut64(s.data(), s.size(), 16, 0600);
    DmPut64(s.data(), s.size(), 48, 12345);
    ASSERT_EQ(dmig_set_fileattr_fcntl(z, s.data(), WRITE_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_EQ(attr(z).mode & 07777, 0600u);
    EXPECT_EQ(attr(z).size, 0u);
    EXPECT_EQ(attr(z).mtime.tv_sec, 12345u);

    // Version 2: any size, times with nanoseconds, attribute flags in a mask.
    std::vector<uint8_t> u(DM_SET_ATTR_SIZE, 0);
    DmPut64(u.data(), u.size(), DM_FA_MASK, 0x40 | 0x10 | 0x200);
    DmPut32(u.data(), u.size(), 48, 777);
    DmPut32(u.data(), u.size(), 52, 99);
    DmPut64(u.data(), u.size(), 64, 8192);
    u[72] = 0x0F;
    u[73] = 0x03;
    // With the old flags 0x14, the value byte 0x0F and the mask byte 0x03, only the two lowest
    // bits are replaced: (0x14 without 0x03) or (0x0F and 0x03) gives 0x17.
    under(z, [&] { return z->zr_attr.attr_flags = 0x14; });
    ASSERT_EQ(dmig_update_fileattr_fcntl(z, u.data(), WRITE_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_EQ(attr(z).size, 8192u);
    EXPECT_EQ(attr(z).mtime.tv_sec, 777u);
    EXPECT_EQ(attr(z).mtime.tv_nsec, 99u);
    EXPECT_EQ(attr(z).attr_flags, 0x17);

    // Shrinking through version 2 lets go of the extents cached past the
    // new end, as a truncation does.
    mi.mi_fsbbits = 12;
    mi.mi_fsbmask = 4095;
    // The two extents cover bytes 0 to 4095 and 4096 to 8191. After the cut to 4096 the second
    // starts exactly at the new end and has to go, while the first stays whole.
    ASSERT_EQ(zrCreateExtent(z, 0, 4096, EXT_ZEROFILL, nullptr), ZR_OK);
    ASSERT_EQ(zrCreateExtent(z, 4096, 4096, EXT_ZEROFILL, nullptr), ZR_OK);
    ASSERT_EQ(ZrExtentCount(z), 2u);
    DmPut64(u.data(), u.size(), DM_FA_MASK, 0x40);
    DmPut64(u.data(), u.size(), 64, 4096);
    ASSERT_EQ(dmig_update_fileattr_fcntl(z, u.data(), WRITE_ACCESS, nullptr, 1), ZR_OK);
    EXPECT_EQ(attr(z).size, 4096u);
    EXPECT_EQ(ZrExtentCount(z), 1u);

    mi.mi_mnt_opt |= MI_OPT_RDONLY;
    // Both records were accepted before, so the refusals can come only from the read-only option.
    EXPECT_EQ(dmig_set_fileattr_fcntl(z, s.data(), WRITE_ACCESS, nullptr, 1), ZR_EROFS);
    EXPECT_EQ(dmig_update_fileattr_fcntl(z, u.data(), WRITE_ACCESS, nullptr, 1), ZR_EROFS);
    mi.mi_mnt_opt &= ~MI_OPT_RDONLY;
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigMount, HandlesAndPaths)
{
    uint64_t f = ns().Mkfile(R, "h", 0644, 1);
    zrnode_t *z = get(f);
    std::vector<uint8_t> ph(DM_PATH_HANDLE_SIZE, 0);
    ASSERT_EQ(dmig_fd_to_handle_fcntl(z, ph.data(), READ_ACCESS, nullptr, 1), ZR_OK);
    uint8_t want[DM_HANDLE_MAX] = {};
    DmHandleEncode(want, dmig_mi_fsid(&mi), f, SimNamespace::kGen);
    // The whole field of DM_HANDLE_MAX bytes is compared, not just the 24 used ones, so the bytes
    // after the handle must be zero too.
    EXPECT_EQ(dt::hex(ph.data(), DM_HANDLE_MAX), dt::hex(want, DM_HANDLE_MAX));
    EXPECT_EQ(DmGet64(ph.data(), ph.size(), DM_PH_HANDLEN), 24u);

    // Handle to path of the root: an empty path, no question to the manager.
    std::vector<uint8_t> hp(DM_HANDLE_PATH_SIZE, 0);
    uint64_t len;
    dmig_make_handle(dmig_mi_fsid(&mi), R, SimNamespace::kGen, hp.data() + DM_HP_DIRHANDLE, &len);
    DmPut64(hp.data(), hp.size(), DM_HP_DIRHANDLEN, len);
    // The file's handle differs from the directory's: bits 47 to 54 of the inode number are
    // cleared and the generation is 0. The call must still recognise it as the root.
    dmig_make_handle(dmig_mi_fsid(&mi), R & 0xFF807FFFFFFFFFFFull, 0, hp.data() + DM_HP_HANDLE, &len);
    DmPut64(hp.data(), hp.size(), DM_HP_HANDLEN, len);
    memset(hp.data() + DM_HP_PATH, 'x', 16);
    EXPECT_EQ(dmig_handle_to_path_fcntl(&mi, hp.data(), 0, nullptr, 0), ZR_OK);
    EXPECT_EQ(hp[DM_HP_PATH], 0);
    // A bad directory handle without the status flag: 11, the record back.
    DmPut64(hp.data(), hp.size(), DM_HP_DIRHANDLEN, 9);
    memset(hp.data() + DM_HP_PATH, 'x', 16);
    EXPECT_EQ(dmig_handle_to_path_fcntl(&mi, hp.data(), 0, nullptr, 0), ZR_EINVAL);
    EXPECT_EQ(hp[DM_HP_PATH], 0);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigMount, EveryPerFileRequestIsRootOnly)
{
    uint64_t f = ns().Mkfile(R, "p", 0644, 1);
    zrnode_t *z = get(f);
    std::vector<uint8_t> rec(2048, 0);
    linuxif_test_set_fsuid(linuxif_current(), 1000);
    // The handlers that take a node share one signature and can be run from a table;
    // handle-to-path takes the mount and is called on its own.
    const dmig_fcntl_t handlers[] = {dmig_get_fileattr_fcntl, dmig_set_fileattr_fcntl, dmig_update_fileattr_fcntl,
                                     dmig_get_dmattr_fcntl,   dmig_set_dmattr_fcntl,   dmig_remove_dmattr_fcntl,
                                     dmig_fd_to_handle_fcntl};
    for (dmig_fcntl_t h : handlers)
        EXPECT_EQ(h(z, rec.data(), WRITE_ACCESS, nullptr, 1), ZR_EPERM);
    EXPECT_EQ(dmig_handle_to_path_fcntl(&mi, rec.data(), 0, nullptr, 0), ZR_EPERM);
    linuxif_test_set_fsuid(linuxif_current(), 0);
    // The refusal happens in the client: no attribute request may have reached the manager.
    EXPECT_EQ(mgr.dmig.Requests(DMIG_DMATTR_GET) + mgr.dmig.Requests(DMIG_DMATTR_SET), 0u);
    zrRelLock(&z->zr_rwlock);
}

TEST_F(DmigMount, EventListOfAMountedFileSystemGoesOverItsConnection)
{
    mgr.dmig.SetEventList(dmig_mi_fsid(&mi), 0x30000);
    InitNode(&mi.mi_link, &mi);
    // The call below is given just a file-system id, so the mount has to be on the global list to
    // be found. The list lock is released before the call, which needs to search that list.
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
    std::vector<uint8_t> r(DM_GET_EVENTLIST_SIZE, 0);
    uint64_t fsid = dmig_mi_fsid(&mi);
    memcpy(r.data() + DM_GE_FSID, &fsid, 8);
    // The result is kept and checked only after the mount is off the list. A failed ASSERT at this
    // place would leave the function with mi still linked into a global list.
    ZrError_t err = DmigFunc(DMIG_GET_EVENTLIST, r.data(), r.size());
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
    ASSERT_EQ(err, ZR_OK);
    EXPECT_EQ(DmGet64(r.data(), r.size(), DM_GE_EVENTSET), 0x30000u);
    EXPECT_EQ(mgr.dmig.Requests(DMIG_GET_EVENTLIST), 1u);
}

} // namespace

namespace {

// Path to handle through the file system's own lookup: the mount point,
// with "/." or "./" after it, is the root without a question to the
// manager; a rest that climbs out goes to the kernel's path resolution.
TEST_F(DmigMount, PathToHandleOfTheMountRoot)
{
    uint64_t d = ns().Mkdir(R, "top");
    zrnode_t *root = get(d);
    zrRelLock(&root->zr_rwlock);
    mi.mi_rootzrp = root;
    InitNode(&mi.mi_link, &mi);
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    AppendNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
    uint8_t want[DM_HANDLE_MAX] = {};
    DmHandleEncode(want, dmig_mi_fsid(&mi), d, SimNamespace::kGen);
    struct Case {
        const char *path;
        ZrError_t err;
    };
    const Case cases[] = {
        {"/mnt/qvfs1", ZR_OK},
        {"/mnt/qvfs1/", ZR_OK},
        {"/mnt/qvfs1/.", ZR_OK},
        {"/mnt/qvfs1/././", ZR_OK},
        {"/mnt/qvfs1/../x", ZR_ENOENT},   // the layer resolves it: no lookup here
        {"/mnt/qvfs10", ZR_ENOENT},       // not under the mount point
    };
    // Getting the root node may itself have sent lookups, so the count is taken after it and
    // compared at the end.
    size_t lookups = sent(VOP_LOOKUP).size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> r(DM_PATH_HANDLE_SIZE, 0);
        DmPut32(r.data(), r.size(), DM_PH_FLAGS, 1);
        // The length leaves out the terminating zero. The record was zeroed, so the text is
        // terminated all the same.
        DmPut32(r.data(), r.size(), DM_PH_PATHLEN, static_cast<uint32_t>(strlen(c.path)));
        memcpy(r.data() + DM_PH_PATH, c.path, strlen(c.path));
        // Inside the loop only EXPECT is used, so a failing path does not stop the test before the
        // mount is taken off the global list.
        EXPECT_EQ(DmigFunc(DMIG_PATH_HANDLE, r.data(), r.size()), c.err);
        if (c.err == ZR_OK) {
            EXPECT_EQ(dt::hex(r.data(), DM_HANDLE_MAX), dt::hex(want, DM_HANDLE_MAX));
            EXPECT_EQ(DmGet64(r.data(), r.size(), DM_PH_HANDLEN), 24u);
        }
    }
    EXPECT_EQ(sent(VOP_LOOKUP).size(), lookups);
    ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
    RemoveNode(&FsList.fi_mi, &mi.mi_link);
    zrRelLock(&FsList.fi_rwlock);
    mi.mi_rootzrp = nullptr;
}

} // namespace
