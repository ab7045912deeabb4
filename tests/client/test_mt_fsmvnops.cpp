// The node operation requests against the stand-in manager's namespace: what
// each stub sends, what it takes from the reply, each error it can meet, the
// ZR_EAGAIN that sends the caller round again, and replies that break the
// protocol. Also the node cache's paths that ask the manager.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include "client/vfs/linux26/md_inode.h"
#include "tests/client/vops_fixture.h"

namespace {

using vt::Vops;
constexpr uint64_t R = SimNamespace::kRoot;
// Replies built or resized by hand below are sized as this header plus a payload, because the
// offsets in a message count from the start of its header.
constexpr size_t H = ZRFSMSG_HDR_SIZE;

// Reads an n-byte field at an absolute message offset, most significant byte first: the two bytes
// 0x02 0x08 give 0x02 << 8 | 0x08 = 0x208. The bounds-checked at() turns a message that is too
// short into an exception instead of a read past its end. More than eight bytes would shift the
// first ones out of the result.
uint64_t be(const std::vector<uint8_t> &m, size_t off, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | m.at(off + i);
    return v;
}

// Checks one lookup from both ends: the record the caller gets back is compared with the
// namespace's own copy of the node, and the request the manager received is read field by field.
// Later steps reuse the same cookie and record, so what an earlier step left in them matters.
TEST_F(Vops, LookupFindsNamesAndTakesTheReplysAttributes)
{
    uint64_t d = ns().Mkdir(R, "d");
    uint64_t f = ns().Mkfile(d, "f", 0640, 42);
    SimNode sf;
    // The manager's copy is read before the call so that the sequence number and creation time can
    // be compared with values that did not pass through the stub.
    ASSERT_TRUE(ns().Get(f, &sf));
    ZrCookie_t c = 0;
    FsmDesc_t desc = {};
    desc.fd_ext.e_flags = 0x100;            // untouched without an extent in the reply
    desc.fd_attr.misc_flags = 0x9;          // never taken from the manager
    ASSERT_EQ(FsmLookup(fc, d, 0, "f", &c, &desc, 1), ZR_OK);
    EXPECT_EQ(c, f);
    EXPECT_EQ(desc.fd_attr.filetype, VOP_FILETYPE_REG);
    EXPECT_EQ(desc.fd_attr.size, 42u);
    EXPECT_EQ(desc.fd_attr.mode, 0640u);
    EXPECT_EQ(desc.fd_attr.seqno, sf.attr.seqno);
    EXPECT_EQ(desc.fd_attr.misc_flags, 0x9);
    // The creation time comes from the reply whatever the mount option says.
    EXPECT_EQ(mi.mi_mnt_opt & MI_OPT_FSM_CRTTIME, 0u);
    EXPECT_EQ(desc.fd_attr.crttime, sf.attr.crttime);
    EXPECT_EQ(desc.fd_ext.e_flags, 0x100u);
    std::vector<uint8_t> m = last(VOP_LOOKUP);
    // The name travels with its terminator, so "f" adds 1 + 1 = 2 bytes to the fixed part.
    ASSERT_EQ(m.size(), VOP_LOOKUP_H_SIZE + 2u);
    EXPECT_EQ(be(m, 24, 8), d);
    EXPECT_EQ(be(m, 32, 4), 5u);
    EXPECT_EQ(be(m, 36, 4), 1u);
    EXPECT_EQ(text(m, 40), "f");

    // A reply that carries the first extent fills it.
    ns().EditNext(VOP_LOOKUP, [](std::vector<uint8_t> &r) {
        // The edit decodes the reply, changes the record and encodes it again, so the extent
        // arrives in wire order like any other reply. A failed assertion in here leaves only the
        // callback, not the test.
        VopLookupV5RD_t p;
        ASSERT_EQ(zrfsmsg_get_body(VopLookupV5RDFields, &p, r.data(), r.size(), VOP_LOOKUP_RD_SIZE), 0);
        p.lkup_idiext_flags = 0x7;
        p.partgroup = 3;
        p.frblock = 10;
        p.base = 2000;
        p.end = 2009;
        ASSERT_EQ(zrfsmsg_put_body(VopLookupV5RDFields, p, r.data(), r.size(), VOP_LOOKUP_RD_SIZE), 0);
    });
    ASSERT_EQ(FsmLookup(fc, d, 1, "f", &c, &desc, 0), ZR_OK);
    // The flag 0x100 set before the first call survives and the extent adds 0x2: 0x100 | 0x2 =
    // 0x102.
    EXPECT_EQ(desc.fd_ext.e_flags, 0x102u);
    EXPECT_EQ(desc.fd_ext.e_fsmflags, 7u);
    EXPECT_EQ(desc.fd_ext.e_partgroup, 3u);
    EXPECT_EQ(desc.fd_ext.e_lblk, 10u);
    EXPECT_EQ(desc.fd_ext.e_pbaseblk, 2000u);
    EXPECT_EQ(desc.fd_ext.e_pendblk, 2009u);
    EXPECT_EQ(be(last(VOP_LOOKUP), 32, 4), 6u);   // names without case

    // A name of 254 bytes (255 with its terminator) still fits the request
    // zone for names; one byte more takes the large zone. The buffers are
    // counted while the request is in flight.
    for (size_t len : {254u, 255u}) {
        std::string nm(len, 'q');
        ns().Mkfile(d, nm);
        // No live count can be -1, so the checks below also fail if the callback never ran.
        long names = -1, large = -1;
        ns().EditNext(VOP_LOOKUP, [&](std::vector<uint8_t> &) {
            names = linuxif_test_cache_live("zrfs_req_data");
            large = linuxif_test_cache_live("zrfs_reply_data");
        });
        ASSERT_EQ(FsmLookup(fc, d, 0, nm.c_str(), &c, &desc, 0), ZR_OK);
        EXPECT_EQ(names, len == 254 ? 1 : 0) << len;
        EXPECT_EQ(large, len == 254 ? 1 : 2) << len;     // the reply's, and the request's
    }

    struct Case {
        uint64_t dir;
        const char *name;
        ZrError_t want;
    } cases[] = {{d, "nothing", ZR_ENOENT}, {f, "f", ZR_ENOTDIR}, {0x999999, "f", ZR_ENOENT}};
    // The three rows are a missing name in a real directory, a file used as the directory, and a
    // directory cookie that does not exist.
    for (const Case &k : cases) {
        // A value that is no result here, so the 0 expected afterwards can only come from the stub
        // clearing the cookie on failure.
        c = 77;
        EXPECT_EQ(FsmLookup(fc, k.dir, 0, k.name, &c, &desc, 0), k.want) << k.name;
        EXPECT_EQ(c, 0u);
    }
}

// The same record goes through two calls with a mount option changed between them. Fields seeded
// by the caller show which ones the reply may overwrite under each setting.
TEST_F(Vops, GetAttrCreationTimesMiscFlagsAndNotify)
{
    uint64_t f = ns().Mkfile(R, "g", 0600, 7);
    SimNode sf;
    ASSERT_TRUE(ns().Get(f, &sf));
    VopGetattrV4D_t a = {};
    // The node's real creation time differs from this marker, which makes "kept" and "taken"
    // distinguishable after each call.
    a.crttime = 5;
    a.misc_flags = 0x2;
    ASSERT_EQ(FsmGetAttr(fc, f, &a, FSM_PENDOK, 0), ZR_OK);
    EXPECT_EQ(a.size, 7u);
    EXPECT_EQ(a.seqno, sf.attr.seqno);
    EXPECT_EQ(a.crttime, 5u);               // kept: the mount does not take them
    EXPECT_EQ(a.misc_flags, 0x2);
    // Header flag 0x10 follows the last argument of the stub: clear here with 0, set in the next
    // call with 1.
    EXPECT_EQ(header(last(VOP_GETATTR)).flags & 0x10, 0);
    // From here on the reply's creation time replaces the caller's. The option is set on the mount
    // record itself, so it stays in force for the remaining calls of this test.
    mi.mi_mnt_opt |= MI_OPT_FSM_CRTTIME;
    ASSERT_EQ(FsmGetAttr(fc, f, &a, FSM_PENDOK, 1), ZR_OK);
    EXPECT_EQ(a.crttime, sf.attr.crttime);
    EXPECT_EQ(header(last(VOP_GETATTR)).flags & 0x10, 0x10);
    // Without a record the request still goes and its status comes back.
    size_t n = sent(VOP_GETATTR).size();
    EXPECT_EQ(FsmGetAttr(fc, f, nullptr, 0, 0), ZR_OK);
    EXPECT_EQ(FsmGetAttr(fc, 0x424242, nullptr, 0, 0), ZR_ENOENT);
    // Both calls without a record reached the manager, the successful one and the one that failed,
    // so a null record is not a shortcut that skips the request.
    EXPECT_EQ(sent(VOP_GETATTR).size(), n + 2);
}

// Fills the change record with fields that are valid, one that must not travel and one that the
// argument overrides, then checks both the node in the namespace and the bytes of the request.
TEST_F(Vops, SetAttrSendsTheChangeAndTakesTheNewSequence)
{
    uint64_t f = ns().Mkfile(R, "s", 0600);
    VopSetattrV2H_t ch = {};
    ch.valid_mask = 0x1 | 0x2 | 0x8;     // mode, uid, size
    ch.mode = 0751;
    ch.uid = 33;
    ch.size = 4096;
    ch.blocks = 99;             // never sent
    ch.file_cookie = 0xdead;    // the stub's cookie argument wins
    // Neither the new sequence number nor the 0 of a failure is expected to equal this start value
    // by leaving it alone: the stub has to store its result in both cases.
    uint64_t seq = 1;
    ASSERT_EQ(FsmSetAttr(fc, f, &ch, &seq, 0), ZR_OK);
    SimNode sf;
    // Read after the request on purpose: the sequence number the caller gets is the one the change
    // itself produced.
    ASSERT_TRUE(ns().Get(f, &sf));
    EXPECT_EQ(seq, sf.attr.seqno);
    EXPECT_EQ(sf.attr.mode, 0751u);
    EXPECT_EQ(sf.attr.uid, 33u);
    EXPECT_EQ(sf.attr.size, 4096u);
    std::vector<uint8_t> m = last(VOP_SETATTR);
    ASSERT_EQ(m.size(), size_t{VOP_SETATTR_H_SIZE});
    EXPECT_EQ(be(m, 24, 8), f);
    // The block count of 99 set above goes out as 0, since its bit is not something the stub
    // passes on.
    EXPECT_EQ(be(m, 64, 8), 0u);
    EXPECT_EQ(FsmSetAttr(fc, 0x424242, &ch, &seq, 0), ZR_ENOENT);
    EXPECT_EQ(seq, 0u);
}

// Runs the stub first without and then with the capability for version 2, into the same record, so
// that whatever the older reply lacks must come out as zeros and not as leftovers.
TEST_F(Vops, ResyncInBothVersions)
{
    uint64_t f = ns().Mkfile(R, "r", 0600, 11);
    VopGetResyncAttrV2D_t a;
    // A nonzero fill in every byte lets the zero checks below prove that the stub clears the
    // record before it takes the reply.
    memset(&a, 0xAB, sizeof a);
    ASSERT_EQ(FsmGetResyncAttr(fc, f, 5, &a, 0), ZR_OK);
    EXPECT_EQ(a.attr.size, 11u);
    EXPECT_EQ(a.modify_seqno, 0u);          // version 1 has none
    EXPECT_EQ(a.pad1, 0u);
    EXPECT_EQ(a.attr.crttime, 0u);          // cleared first, not taken
    // The third argument of the stub is carried at offset 32.
    EXPECT_EQ(be(last(VOP_RESYNC), 32, 8), 5u);
    caps(FSM_CAP_RESYNC_V2);
    // Every extent slot is converted, whatever the count says.
    ns().EditNext(VOP_RESYNC_V2, [](std::vector<uint8_t> &r) {
        VopGetResyncAttrV2D_t p;
        ASSERT_EQ(zrfsmsg_get_body(VopGetResyncAttrV2DFields, &p, r.data(), r.size(), VOP_RESYNC_V2_RD_SIZE), 0);
        p.extent_count = 3;
        // Each slot gets values tied to its index, so a slot that was skipped or converted twice
        // shows up as a wrong number.
        for (uint32_t i = 0; i < VOP_RESYNC_EXTENTS; i++)
            p.extent[i] = {i, 1, 100 + i, 200 + i, 300 + i};
        ASSERT_EQ(zrfsmsg_put_body(VopGetResyncAttrV2DFields, p, r.data(), r.size(), VOP_RESYNC_V2_RD_SIZE), 0);
    });
    ASSERT_EQ(FsmGetResyncAttr(fc, f, 0, &a, 0), ZR_OK);
    SimNode sf;
    ASSERT_TRUE(ns().Get(f, &sf));
    EXPECT_EQ(a.modify_seqno, sf.attr.seqno);
    EXPECT_EQ(a.extent_count, 3u);
    // Slot 9 lies beyond the count of 3, yet it holds 100 + 9 = 109 and 300 + 9 = 309 in host
    // order.
    EXPECT_EQ(a.extent[9].frblock, 109u);
    EXPECT_EQ(a.extent[9].end, 309u);
    // More extents than the record holds is not a reply to trust.
    ns().EditNext(VOP_RESYNC_V2, [](std::vector<uint8_t> &r) { r[144 + 3] = 11; });
    // The edit put 11 into the lowest byte of the four-byte count at offset 144. The refusal also
    // has to leave a cleared record, which is why the count reads 0 and not 11 or the earlier 3.
    EXPECT_EQ(FsmGetResyncAttr(fc, f, 0, &a, 0), ZR_EGENERIC);
    EXPECT_EQ(a.extent_count, 0u);
    EXPECT_EQ(kt::count_log("FsmGetResyncAttr: malformed manager reply (extent count)"), 1);
}

// One node is opened several times, and each step starts from the flags and sequence numbers the
// step before left. Reordering the steps changes what is expected of the sharing bits, the stale
// mark and the open sequence.
TEST_F(Vops, OpenTakesTheSharingStateAndMarksStaleAttributes)
{
    uint64_t f = ns().Mkfile(R, "o");
    zrnode_t *z = node(f);
    // The node must take over the connection's current generation when it is opened. The value is
    // set under the connection's lock, since other threads may use that state.
    Locked([&] { return fc->fc_open_rgen = 4; });
    ASSERT_EQ(FsmOpen(fc, z, 0x4, 0, 0), ZR_OK);
    EXPECT_EQ(be(last(VOP_OPEN), 32, 2), 0x1u);        // write, no read open yet
    EXPECT_EQ(z->zr_open_rgen, 4u);
    EXPECT_EQ(z->zr_open_seqno, 1u);
    EXPECT_EQ(z->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE), 0u);
    // The manager's attributes are newer than the node's.
    EXPECT_TRUE(z->zr_flags2 & ZR_ATTRS_STALE);
    // A plain assignment, not an OR: it drops the stale mark the first open left and at the same
    // time records a read open, which changes the mode the next request carries.
    z->zr_flags2 = ZR_READ_OPEN;
    SimNode sf;
    ASSERT_TRUE(ns().Get(f, &sf));
    // With the node's sequence number equal to the manager's, the next open has no reason to mark
    // the attributes stale.
    z->zr_attr_seqno = sf.attr.seqno;
    ASSERT_EQ(FsmOpen(fc, z, 0x4, FSM_NOPEND, 0x8), ZR_OK);
    // The last argument's bits go through as they are: 0x208 contains the 0x8 passed here, and the
    // 0x22 of the next open contains its 0x20.
    EXPECT_EQ(be(last(VOP_OPEN), 32, 2), 0x208u);
    EXPECT_TRUE(z->zr_flags & ZR_SHARED);               // opened twice
    EXPECT_FALSE(z->zr_flags2 & ZR_ATTRS_STALE);
    ASSERT_EQ(FsmOpen(fc, z, 0x1, 0, 0x20), ZR_OK);     // flag 0x20 always marks stale
    // The attributes were current after the previous open and nothing changed them, so the stale
    // mark that follows comes from flag 0x20 alone.
    EXPECT_EQ(be(last(VOP_OPEN), 32, 2), 0x22u);
    EXPECT_TRUE(z->zr_flags2 & ZR_ATTRS_STALE);
    // An answer older than the node's open sequence leaves the sharing bits.
    uint64_t seq = z->zr_open_seqno;
    // The edited answer carries open sequence 1, the number of the very first open, together with
    // cleared sharing flags. Taking it would lose the sharing state learnt from later answers.
    ns().EditNext(VOP_OPEN, [](std::vector<uint8_t> &r) {
        VopOpenRD_t p;
        ASSERT_EQ(zrfsmsg_get_body(VopOpenRDFields, &p, r.data(), r.size(), VOP_OPEN_RD_SIZE), 0);
        p.ocnseqno = 1;
        p.shared_flags = 0;
        ASSERT_EQ(zrfsmsg_put_body(VopOpenRDFields, p, r.data(), r.size(), VOP_OPEN_RD_SIZE), 0);
    });
    ASSERT_EQ(FsmOpenMsg(fc, z, 0x2, MSG_WAITREPLY), ZR_OK);
    EXPECT_TRUE(z->zr_flags & ZR_SHARED);
    // Neither the sharing bits nor the sequence may go backwards, because replies can be handled
    // in another order than the manager produced them.
    EXPECT_EQ(z->zr_open_seqno, seq);
    // Send again: the open sequence is forgotten.
    ns().FailNext(VOP_OPEN, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN);
    EXPECT_EQ(FsmOpenMsg(fc, z, 0x2, MSG_WAITREPLY), ZR_EAGAIN);
    // An open sequence of 0 makes no later answer count as older, so the repeated request is free
    // to set the sharing state anew.
    EXPECT_EQ(z->zr_open_seqno, 0u);
}

// Goes through the close with no node, with a node, and then in its blocklet form, which needs
// several conditions at once. They are switched on one by one, so the plain close in between
// proves that the last condition is required too.
TEST_F(Vops, CloseWithAndWithoutNodeAndWithBlockletFencePosts)
{
    uint64_t f = ns().Mkfile(R, "c");
    // Without a node: no node flag, no size.
    ASSERT_EQ(FsmClose(fc, nullptr, f, 0xffff, 0), ZR_OK);
    std::vector<uint8_t> m = last(VOP_CLOSE);
    ASSERT_EQ(m.size(), size_t{VOP_CLOSE_H_SIZE});
    EXPECT_EQ(be(m, 24, 8), f);
    // Of the sixteen bits passed in, only 0x803 reach the wire. Bit 0x400 is absent here and
    // appears in the close with a node below, which sends 0x403.
    EXPECT_EQ(be(m, 32, 2), 0x803u);
    EXPECT_EQ(be(m, 40, 8), 0u);
    zrnode_t *z = node(f);
    z->zr_attr.size = 777;
    // The reply of a close updates the sharing state just as that of an open does: two bits set in
    // this byte give the node both sharing flags.
    ns().EditNext(VOP_CLOSE, [](std::vector<uint8_t> &r) { r[57] = 0x3; });
    ASSERT_EQ(FsmClose(fc, z, 0, 0x3, 0), ZR_OK);
    m = last(VOP_CLOSE);
    EXPECT_EQ(be(m, 32, 2), 0x403u);
    EXPECT_EQ(be(m, 40, 8), 777u);
    EXPECT_EQ(z->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE), ZR_SHARED | ZR_SHARED_WRITE);

    // Blocklet close: capability, event, regular file and pending posts.
    caps(FSM_CAP_BLOCKLET_CLOSE);
    z->zr_attr.events = FS_EVENT_BLOCKLET;
    ASSERT_EQ(FsmClose(fc, z, 0, 0x1, 0), ZR_OK);                 // nothing pending: plain
    // With no posts pending the blocklet request must not be sent, even though the capability, the
    // event and the file type all allow it.
    EXPECT_EQ(sent(VOP_CLOSE_BLOCKLET).size(), 0u);
    // A gap alone is enough to choose the blocklet close; the left and right values are then not
    // taken from the node but sent as a fixed marker and 0.
    z->zr_flags2 = ZR_FENCEPOST_GAP;
    ASSERT_EQ(FsmClose(fc, z, 0, 0x1, 0), ZR_OK);
    m = last(VOP_CLOSE_BLOCKLET);
    ASSERT_EQ(m.size(), size_t{VOP_CLOSE_BLOCKLET_H_SIZE});
    const uint8_t nopost[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x3F};
    EXPECT_EQ(memcmp(&m[48], nopost, 8), 0);
    EXPECT_EQ(be(m, 56, 8), 0u);
    // A successful close clears the pending state, so the same posts are not reported a second
    // time by the next close.
    EXPECT_EQ(z->zr_flags2 & (ZR_FENCEPOSTS | ZR_FENCEPOST_GAP), 0u);
    z->zr_flags2 = ZR_FENCEPOSTS;
    z->zr_left_fencepost = 4096;
    z->zr_right_fencepost = 12288;
    ASSERT_EQ(FsmClose(fc, z, 0, 0x1, 0), ZR_OK);
    m = last(VOP_CLOSE_BLOCKLET);
    EXPECT_EQ(be(m, 48, 8), 4096u);
    // The node's right value of 12288 is not sent raw: the field holds 12288 - 4096 = 8192.
    EXPECT_EQ(be(m, 56, 8), 8192u);
    EXPECT_EQ(z->zr_flags2, 0u);
    // Without a node the cookie comes from the third argument, and an unknown one is answered with
    // the manager's error.
    EXPECT_EQ(FsmClose(fc, nullptr, 0x424242, 0x1, 0), ZR_ENOENT);
}

// None of these three has a reply, so a return of ZR_OK says only that the message was handed
// over. The test has to wait for its arrival before it reads anything.
TEST_F(Vops, OneWayMessages)
{
    ASSERT_EQ(FsmOpenRet(fc, 0x1234, nullptr, 0x2), ZR_OK);
    ASSERT_EQ(FsmNotifyContMod(fc, 0x5678), ZR_OK);
    ASSERT_EQ(FsmTknRet(fc, 0x9abc, 77), ZR_OK);
    // Only the last message is waited for. The two before it are then read without a wait, which
    // relies on the manager receiving them in the order they were sent.
    ASSERT_TRUE(wait_until([&] { return !sent(VOP_TKNRET).empty(); }));
    std::vector<uint8_t> m = last(VOP_OPENRET);
    ASSERT_EQ(m.size(), size_t{VOP_OPENRET_H_SIZE});
    EXPECT_EQ(header(m).msg_cookie, 0u);     // an answer keeps the cookie it has: none
    EXPECT_EQ(be(m, 24, 8), 0x1234u);
    EXPECT_EQ(be(m, 32, 2), 0x2u);
    m = last(VOP_CONTMOD);
    ASSERT_EQ(m.size(), size_t{VOP_COOKIE_H_SIZE});
    EXPECT_EQ(be(m, 24, 8), 0x5678u);
    m = last(VOP_TKNRET);
    ASSERT_EQ(m.size(), size_t{VOP_TKNRET_H_SIZE});
    EXPECT_EQ(be(m, 32, 8), 77u);
    EXPECT_EQ(header(m).msg_cookie, 0u);
    // A message without a reply must not leave an entry among the requests waiting for one, as
    // nothing would ever complete it.
    EXPECT_EQ(Waiting(), 0);
}

// Creates one object for each combination of capabilities and type and checks which request
// version is chosen. The versions share their first fields and grow at the end, so the common
// offsets are checked for each row and the later ones only where the header is long enough.
TEST_F(Vops, CreateInEachVersion)
{
    zrnode_t *dir = node(R, VOP_FILETYPE_DIR);
    // The newest version wins when several are offered, as the last row shows, and a directory
    // uses the file's subtype plus 1.
    struct Case {
        uint64_t caps;
        uint8_t type;
        uint16_t subtype;
        size_t hdr;
    } cases[] = {
        {0, VOP_FILETYPE_REG, VOP_CREATE_V4, VOP_CREATE_V4_H_SIZE},
        {0, VOP_FILETYPE_DIR, VOP_CREATE_V4 + 1, VOP_CREATE_V4_H_SIZE},
        {FSM_CAP_CREATE_V5, VOP_FILETYPE_REG, VOP_CREATE_V5, VOP_CREATE_V5_H_SIZE},
        {FSM_CAP_V6, VOP_FILETYPE_REG, VOP_CREATE_V6, VOP_CREATE_V6_H_SIZE},
        {FSM_CAP_V6 | FSM_CAP_CREATE_V5, VOP_FILETYPE_DIR, VOP_CREATE_V6 + 1, VOP_CREATE_V6_H_SIZE},
    };
    int i = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.subtype);
        caps(k.caps);
        // A fresh name per row, "n0", "n1" and so on, since all rows create in the same directory
        // and a repeated name would be refused as existing.
        std::string name = "n" + std::to_string(i++);
        FsmDesc_t desc = {};
        desc.fd_attr.filetype = k.type;
        desc.fd_attr.mode = 0750;
        desc.fd_attr.uid = 5;
        desc.fd_attr.gid = 6;
        desc.fd_attr.crttime = 1234;
        desc.fd_attr.misc_flags = 0x4;
        ZrCookie_t c = 0;
        int newbie = -1;
        // Start value for the older versions, which must overwrite it with 0 because their reply
        // has no such number.
        uint64_t lsn = 99;
        ASSERT_EQ(FsmCreateWithZrp(dir, 0, 0, name.c_str(), &c, &desc, 1, &newbie, nullptr, &lsn, nullptr, 0), ZR_OK);
        EXPECT_EQ(c, ns().Lookup(R, name));
        EXPECT_EQ(newbie, 0);
        EXPECT_EQ(desc.fd_attr.filetype, k.type);
        EXPECT_EQ(desc.fd_attr.uid, 5u);
        // For a new object both counts come out equal, though the caller's record began with zeros
        // in each.
        EXPECT_EQ(desc.fd_attr.nsubdirs, desc.fd_attr.nchildren);
        EXPECT_EQ(desc.fd_attr.crttime, 1234u);          // the older record has none
        EXPECT_EQ(desc.fd_attr.misc_flags, 0x4);
        std::vector<uint8_t> m = last(k.subtype);
        // The name follows the version's own fixed part, so its offset moves with the version:
        // here it starts at the header size of the row and ends with a terminator.
        ASSERT_EQ(m.size(), k.hdr + name.size() + 1);
        EXPECT_EQ(be(m, 24, 8), R);
        EXPECT_EQ(be(m, 32, 4), 0750u);
        EXPECT_EQ(be(m, 48, 4), 1u);
        EXPECT_EQ(be(m, 52, 4), 1234u);
        EXPECT_EQ(text(m, k.hdr), name);
        // Compared with "at least" because version 6 keeps the version 5 field at the same offset.
        if (k.hdr >= VOP_CREATE_V5_H_SIZE) {
            EXPECT_EQ(be(m, 80, 2), 0x60u);
        }
        if (k.hdr == VOP_CREATE_V6_H_SIZE) {
            SimNode sn;
            ASSERT_TRUE(ns().Get(c, &sn));
            EXPECT_NE(lsn, 0u);
            // The mount records the number before the one just returned as synced: a create
            // answered with 50 leaves 49.
            EXPECT_EQ(mi.mi_attr.last_lsn_synced, lsn - 1);
            EXPECT_EQ(m[82], 0);     // no share mode without its capability
        } else {
            EXPECT_EQ(lsn, 0u);
        }
    }
}

// Uses one record and one cookie variable for a chain of creates, from a name that exists to
// replies edited into nonsense and errors of the namespace itself.
TEST_F(Vops, CreateAnswersAndFailures)
{
    zrnode_t *dir = node(R, VOP_FILETYPE_DIR);
    // Both capabilities are needed for the share mode checked below; with version 6 alone that
    // byte stays 0, as the previous test shows.
    caps(FSM_CAP_V6 | FSM_CAP_SHAREMODE);
    uint64_t existing = ns().Mkfile(R, "x", 0600, 5);
    FsmDesc_t desc = {};
    desc.fd_attr.filetype = VOP_FILETYPE_REG;
    ZrCookie_t c = 0;
    int newbie = -1;
    uint32_t rgen = 99;
    Locked([&] { return fc->fc_open_rgen = 8; });
    // An existing name: 7, with its cookie and attributes.
    EXPECT_EQ(FsmCreateWithZrp(dir, 0, 0, "x", &c, &desc, 3, &newbie, &rgen, nullptr, nullptr, 0), ZR_EEXIST);
    EXPECT_EQ(c, existing);
    EXPECT_EQ(desc.fd_attr.size, 5u);
    // The connection's generation is handed back even though the create ended in ZR_EEXIST.
    EXPECT_EQ(rgen, 8u);
    EXPECT_EQ(last(VOP_CREATE_V6)[82], 3);       // share mode of a regular file
    // The create also opened it.
    ns().EditNext(VOP_CREATE_V6, [](std::vector<uint8_t> &r) { r[36] |= 0x80; });
    ASSERT_EQ(FsmCreateWithZrp(dir, 1, 0, "y", &c, &desc, 0, &newbie, nullptr, nullptr, nullptr, 1), ZR_OK);
    // The bit set in the reply turns into 1 here; the plain creates of the previous test give 0.
    EXPECT_EQ(newbie, 1);
    std::vector<uint8_t> m = last(VOP_CREATE_V6);
    EXPECT_EQ(be(m, 48, 4), 6u);                 // names without case
    // A zero cookie breaks the protocol.
    ns().EditNext(VOP_CREATE_V6, [](std::vector<uint8_t> &r) { memset(&r[24], 0, 8); });
    EXPECT_EQ(FsmCreateWithZrp(dir, 0, 0, "z", &c, &desc, 0, nullptr, nullptr, nullptr, nullptr, 0), ZR_EGENERIC);
    // The cookie of "y" from the call before must not remain, or the caller could go on with the
    // wrong file after a failure.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(kt::count_log("FsmCreateWithZrp: malformed manager reply (cookie 0)"), 1);
    // Errors of the namespace.
    zrnode_t *file = node(existing);
    EXPECT_EQ(FsmCreateWithZrp(file, 0, 0, "w", &c, &desc, 0, nullptr, nullptr, nullptr, nullptr, 0), ZR_ENOTDIR);
    // One byte above the 255 that a name may have.
    std::string longname(256, 'l');
    EXPECT_EQ(FsmCreateWithZrp(dir, 0, 0, longname.c_str(), &c, &desc, 0, nullptr, nullptr, nullptr, nullptr, 0),
              ZR_ENAMETOOLONG);
}

// The node exists on the client while the namespace has no such cookie, and the create has to
// bring it back under its old cookie, generation and name. The request is therefore built from the
// node and not from the other arguments.
TEST_F(Vops, RecreateOfANodeTheManagerLost)
{
    zrnode_t *dir = node(R, VOP_FILETYPE_DIR);
    zrnode_t *lost = node(0x8000, VOP_FILETYPE_REG);
    lost->zr_dircookie = R;
    // An array rather than a literal, so that its size includes the terminator: 4 + 1 = 5 bytes
    // are expected after the fixed part of the request.
    char name[] = "lost";
    lost->basename = name;
    lost->zr_lsn = 0x55;
    lost->zr_attr.mode = 0644;
    lost->zr_attr.affinity = 0x12;
    FsmDesc_t desc = {};
    ZrCookie_t c = 0;
    // Without the newest create nothing is sent.
    caps(FSM_CAP_CREATE_V5);
    // The older create has no room to name the node, so asking for it would make a new file with
    // another cookie. The refusal comes before anything is sent.
    EXPECT_EQ(FsmCreateWithZrp(dir, 0, 0, "ignored", &c, &desc, 0, nullptr, nullptr, nullptr, lost, 1), ZR_ENOTSUPP);
    EXPECT_TRUE(sent(VOP_CREATE_V5).empty());
    caps(FSM_CAP_V6);
    // The name and its length are the node's own, whatever text is passed.
    ASSERT_EQ(FsmCreateWithZrp(dir, 0, 0, "a much longer text", &c, &desc, 0, nullptr, nullptr, nullptr, lost, 1),
              ZR_OK);
    EXPECT_EQ(c, 0x8000u);
    std::vector<uint8_t> m = last(VOP_CREATE_V6);
    ASSERT_EQ(m.size(), VOP_CREATE_V6_H_SIZE + sizeof name);
    EXPECT_EQ(text(m, VOP_CREATE_V6_H_SIZE), "lost");
    // Bit 0x8 marks a re-create and is added to the usual 0x1: 0x1 | 0x8 = 0x9. The symbolic link
    // test expects the same value.
    EXPECT_EQ(be(m, 48, 4), 9u);
    EXPECT_EQ(be(m, 56, 8), 0x12u);
    EXPECT_EQ(be(m, 88, 8), 0x8000u);
    EXPECT_EQ(be(m, 96, 4), SimNamespace::kGen);
    EXPECT_EQ(be(m, 104, 8), 0x55u);
    // Answered with another cookie: stale.
    ns().EditNext(VOP_CREATE_V6, [](std::vector<uint8_t> &r) { r[31] ^= 1; });
    // The edit above flips the lowest bit of the cookie in the reply, so 0x8000 comes back as
    // 0x8001. A new name keeps this request from meeting the entry the first re-create made.
    char name2[] = "lost2";
    lost->basename = name2;
    EXPECT_EQ(FsmCreateWithZrp(dir, 0, 0, nullptr, &c, &desc, 0, nullptr, nullptr, nullptr, lost, 1), ZR_ESTALE);
    // The names live on this test's stack and the fixture is torn down after the body returns, so
    // the node must not keep a pointer to them.
    lost->basename = nullptr;
}

// Removes the children of one directory with each request version in turn. The tenth argument
// chooses between versions 1 and 2, and flag 0x10 with a cookie leads to version 3. The counts
// expected later depend on what earlier steps already removed.
TEST_F(Vops, RemoveInEachVersion)
{
    uint64_t d = ns().Mkdir(R, "d");
    ns().Mkfile(d, "a");
    uint64_t b = ns().Mkfile(d, "b");
    ns().Mkfile(d, "c");
    uint64_t sub = ns().Mkdir(d, "sub");
    ns().Mkfile(sub, "inner");
    // Zeroed so that a version that returns no attributes can be told from one that does.
    VopGetattrV4D_t pa = {}, ta = {};
    // Version 1: no reply record.
    ASSERT_EQ(FsmRemove(fc, d, 0, "a", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 0, 0, nullptr, 0), ZR_OK);
    std::vector<uint8_t> m = last(VOP_REMOVE);
    ASSERT_EQ(m.size(), VOP_REMOVE_H_SIZE + 2u);
    EXPECT_EQ(be(m, 40, 4), 1u);
    EXPECT_EQ(be(m, 44, 4), 1u);
    // The remove succeeded but the record is still zero, because this version's reply has nothing
    // to fill it with.
    EXPECT_EQ(pa.seqno, 0u);
    EXPECT_EQ(FsmRemove(fc, d, 0, "a", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 0, 0, nullptr, 0), ZR_ENOENT);
    // Version 2: attributes of both.
    ASSERT_EQ(FsmRemove(fc, d, 1, "b", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 1, 0, nullptr, 0), ZR_OK);
    SimNode sd;
    ASSERT_TRUE(ns().Get(d, &sd));
    EXPECT_EQ(pa.seqno, sd.attr.seqno);
    EXPECT_EQ(pa.nchildren, 3u);        // links: 2 + the subdirectory
    // The only link of "b" was removed, so its count has reached 0.
    EXPECT_EQ(ta.nchildren, 0u);
    EXPECT_FALSE(ns().Exists(b));
    m = last(VOP_REMOVE);
    EXPECT_EQ(be(m, 40, 4), 2u);
    EXPECT_EQ(be(m, 44, 4), 2u);
    // A non-empty directory: the delete error, attributes untouched.
    pa.seqno = ta.seqno = 0;
    EXPECT_EQ(FsmRemove(fc, d, 0, "sub", VOP_FILETYPE_DIR, 1, 2, &pa, &ta, 1, 0, nullptr, 0), ZR_ENOTEMPTY);
    EXPECT_EQ(pa.seqno, 0u);
    // "sub" and its terminator make the 4 bytes, and a directory has a subtype of its own.
    EXPECT_EQ(last(VOP_REMOVE_DIR).size(), VOP_REMOVE_H_SIZE + 4u);
    // Version 3 names the node and asks whether the manager closed it.
    int closed = -1;
    EXPECT_EQ(FsmRemove(fc, d, 0, "nothere", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 1, 0x10, &closed, 0x77), ZR_ENOENT);
    // The answer is written on failure too: the -1 from before may not be left for the caller to
    // take as true.
    EXPECT_EQ(closed, 0);
    uint64_t c = ns().Lookup(d, "c");
    // The file must be open at the manager first, otherwise there would be nothing for the remove
    // to close and the flag would stay 0.
    ASSERT_EQ(FsmOpenMsg(fc, node(c), 0x2, MSG_WAITREPLY), ZR_OK);
    ASSERT_EQ(FsmRemove(fc, d, 0, "c", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 1, 0x10, &closed, c), ZR_OK);
    EXPECT_EQ(closed, 1);
    m = last(VOP_REMOVE);
    ASSERT_EQ(m.size(), VOP_REMOVE_V3_H_SIZE + 2u);
    // The flag 0x10 from the caller is joined with the 0x1 the first remove also sent: 0x11.
    EXPECT_EQ(be(m, 40, 4), 0x11u);
    EXPECT_EQ(be(m, 44, 4), 3u);
    EXPECT_EQ(be(m, 48, 8), c);
}

// A remove can report an error in two places, the header and the delete error in its record. These
// replies separate the two, to show that a failed header is never turned into success by a zero in
// the record.
TEST_F(Vops, RemoveReportsTheHeadersErrorWhenTheDeleteErrorIsZero)
{
    uint64_t d = ns().Mkdir(R, "d");
    ns().Mkfile(d, "a");
    VopGetattrV4D_t pa = {}, ta = {};
    // A bare failed header has no record at all.
    ns().FailNext(VOP_REMOVE, ZRFSMSG_STATUS_EXTENDED, ZR_EACCES);
    EXPECT_EQ(FsmRemove(fc, d, 0, "a", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 1, 0, nullptr, 0), ZR_EACCES);
    // A failed header over a record whose delete error is 0.
    ns().EditNext(VOP_REMOVE, [](std::vector<uint8_t> &r) { vt::status_255(r, ZR_EROFS); });
    EXPECT_EQ(FsmRemove(fc, d, 0, "a", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 1, 0, nullptr, 0), ZR_EROFS);
    EXPECT_EQ(pa.seqno, 0u);
    // A success with a short record breaks the protocol.
    ns().Mkfile(d, "b");
    // The remove behind the edited reply above did take "a" away in the namespace, so this case
    // works on "b". Here the header says success and only the length of the record is wrong.
    ns().EditNext(VOP_REMOVE, [](std::vector<uint8_t> &r) { vt::resize_reply(r, 100); });
    EXPECT_EQ(FsmRemove(fc, d, 0, "b", VOP_FILETYPE_REG, 1, 2, &pa, &ta, 1, 0, nullptr, 0), ZR_EGENERIC);
}

// Moves one file to another directory and back, once without and once with records for the
// attributes, and then lets two renames fail.
TEST_F(Vops, RenameLaysOutBothNames)
{
    uint64_t a = ns().Mkdir(R, "a");
    uint64_t b = ns().Mkdir(R, "b");
    uint64_t f = ns().Mkfile(a, "file1", 0600, 3);
    zrnode_t *da = node(a, VOP_FILETYPE_DIR), *db = node(b, VOP_FILETYPE_DIR);
    ASSERT_EQ(FsmRename(fc, da, db, 0, "file1", "renamed", 7, 8, nullptr, nullptr, nullptr, 0), ZR_OK);
    std::vector<uint8_t> m = last(VOP_RENAME);
    // Each name padded to eight bytes, then the length both take again.
    ASSERT_EQ(m.size(), VOP_RENAME_H_SIZE + 8 + 8 + 5 + 7 + 2u);
    EXPECT_EQ(be(m, 24, 8), a);
    EXPECT_EQ(be(m, 32, 8), b);
    EXPECT_EQ(be(m, 48, 4), 1u);
    EXPECT_EQ(be(m, 52, 4), 1u);
    EXPECT_EQ(text(m, 56), "file1");
    // "file1" with its terminator takes 6 bytes and is padded to 8, so the second name begins at
    // 56 + 8 = 64. "renamed" fills its 8 bytes exactly.
    EXPECT_EQ(text(m, 64), "renamed");
    EXPECT_EQ(ns().Lookup(b, "renamed"), f);
    VopGetattrV4D_t sa = {}, dattr = {}, ta = {};
    // The directories are swapped to undo the first move. This time three records are passed, and
    // each must be filled from its own part of the reply.
    ASSERT_EQ(FsmRename(fc, db, da, 1, "renamed", "back", 7, 8, &sa, &dattr, &ta, 1), ZR_OK);
    EXPECT_EQ(be(last(VOP_RENAME), 48, 4), 2u);
    EXPECT_EQ(be(last(VOP_RENAME), 52, 4), 2u);
    EXPECT_EQ(ta.size, 3u);
    EXPECT_EQ(dattr.nchildren, 2u);     // directories without subdirectories
    EXPECT_EQ(sa.nchildren, 2u);
    EXPECT_EQ(ta.nchildren, 1u);
    EXPECT_EQ(FsmRename(fc, da, db, 0, "nothing", "x", 7, 8, nullptr, nullptr, nullptr, 1), ZR_ENOENT);
    ns().Mkdir(b, "full");
    // A directory may only replace an empty one, so the target needs an entry for the rename to
    // fail.
    ns().Mkfile(ns().Lookup(b, "full"), "x");
    ns().Mkdir(a, "dir");
    EXPECT_EQ(FsmRename(fc, da, db, 0, "dir", "full", 7, 8, nullptr, nullptr, nullptr, 1), ZR_ENOTEMPTY);
}

// A directory moved below itself would leave its subtree unreachable: the
// manager refuses, as it must when two hosts each move one of two
// directories into the other.
TEST_F(Vops, RenameOfADirectoryBelowItselfIsRefused)
{
    uint64_t a = ns().Mkdir(R, "a");
    uint64_t b = ns().Mkdir(a, "b");
    uint64_t c = ns().Mkdir(b, "c");
    // The tree is a/b/c under the root, which gives a target two levels below the directory to be
    // moved as well as the directory itself.
    zrnode_t *dr = node(R, VOP_FILETYPE_DIR), *da = node(a, VOP_FILETYPE_DIR), *dc = node(c, VOP_FILETYPE_DIR);
    EXPECT_EQ(FsmRename(fc, dr, dc, 0, "a", "a", 7, 8, nullptr, nullptr, nullptr, 1), ZR_EINVAL);
    EXPECT_EQ(FsmRename(fc, dr, da, 0, "a", "self", 7, 8, nullptr, nullptr, nullptr, 1), ZR_EINVAL);
    EXPECT_EQ(ns().Lookup(R, "a"), a);
    // The bottom of the chain is checked as well as the top: a refused move may not have changed
    // either end.
    EXPECT_EQ(ns().Lookup(b, "c"), c);
    // Sideways and upwards stay allowed.
    EXPECT_EQ(FsmRename(fc, dc, dr, 0, "x", "x", 7, 8, nullptr, nullptr, nullptr, 1), ZR_ENOENT);
    ns().Mkdir(c, "d");
    // Moving "d" from c up to the root is a real move that succeeds, so the check refuses only
    // targets inside the moved directory.
    EXPECT_EQ(FsmRename(fc, dc, dr, 0, "d", "d", 7, 8, nullptr, nullptr, nullptr, 1), ZR_OK);
    EXPECT_NE(ns().Lookup(R, "d"), 0u);
}

// The length is tested on the client's side of the wire, unlike the create above, where the
// request goes out and the manager refuses the name.
TEST_F(Vops, LinkRefusesOverlongNamesWithoutSending)
{
    uint64_t f = ns().Mkfile(R, "orig");
    ASSERT_EQ(FsmLink(fc, R, f, "second", 1, 2, 0), ZR_OK);
    std::vector<uint8_t> m = last(VOP_LINK);
    ASSERT_EQ(m.size(), VOP_LINK_H_SIZE + 7u);
    // The wire order is the file first and the directory second, the reverse of the stub's
    // arguments.
    EXPECT_EQ(be(m, 24, 8), f);
    EXPECT_EQ(be(m, 32, 8), R);
    EXPECT_EQ(be(m, 48, 4), 1u);
    SimNode sf;
    ASSERT_TRUE(ns().Get(f, &sf));
    // The file began with one link and the new name makes it two.
    EXPECT_EQ(sf.attr.nchildren, 2u);
    EXPECT_EQ(FsmLink(fc, R, f, "second", 1, 2, 1), ZR_EEXIST);
    EXPECT_EQ(be(last(VOP_LINK), 48, 4), 2u);
    std::string name(300, 'k');
    // Counted before the refused call, since the two links above were sent and only the difference
    // matters.
    size_t n = sent(VOP_LINK).size();
    EXPECT_EQ(FsmLink(fc, R, f, name.c_str(), 1, 2, 0), ZR_ENAMETOOLONG);
    EXPECT_EQ(name.size(), 300u);           // the caller's text is left alone
    EXPECT_EQ(sent(VOP_LINK).size(), n);
    std::string max(255, 'm');
    EXPECT_EQ(FsmLink(fc, R, f, max.c_str(), 1, 2, 0), ZR_OK);
}

// Makes links with the older request, the newer one and as a re-create, then reads one back, also
// through replies that end wrongly or exactly at the limit.
TEST_F(Vops, SymbolicLinksAndReadingThemBack)
{
    // Both results start at 9 because the older request has neither to offer and must set them to
    // 0.
    uint64_t lsn = 9;
    ZrCookie_t out = 9;
    ASSERT_EQ(FsmSymLink(fc, R, "ln", "/mnt/qvfs1/target", 1, 2, 0, &lsn, nullptr, 0, &out), ZR_OK);
    EXPECT_EQ(lsn, 0u);
    EXPECT_EQ(out, 0u);
    std::vector<uint8_t> m = last(VOP_SYMLINK);
    // Each text is padded to a multiple of eight with its terminator: "ln" takes 3 bytes and fills
    // 8, the target takes 17 + 1 = 18 and fills 24.
    ASSERT_EQ(m.size(), VOP_SYMLINK_H_SIZE + 8 + 24u);
    EXPECT_EQ(text(m, 48), "ln");
    EXPECT_EQ(text(m, 56), "/mnt/qvfs1/target");
    uint64_t c = ns().Lookup(R, "ln");
    char buf[VOP_READLINK_DATA];
    int len = 0;
    ASSERT_EQ(FsmReadLink(fc, c, &len, buf), ZR_OK);
    EXPECT_STREQ(buf, "/mnt/qvfs1/target");
    // The length counts the terminator: 17 characters give 18.
    EXPECT_EQ(len, 18);
    caps(FSM_CAP_V6);
    ASSERT_EQ(FsmSymLink(fc, R, "ln2", "t", 1, 2, 1, &lsn, nullptr, 0, &out), ZR_OK);
    EXPECT_EQ(out, ns().Lookup(R, "ln2"));
    EXPECT_NE(lsn, 0u);
    EXPECT_EQ(mi.mi_attr.last_lsn_synced, lsn - 1);
    m = last(VOP_SYMLINK_V2);
    // Four bytes for "ln2" and two for "t" are each padded to 8.
    ASSERT_EQ(m.size(), VOP_SYMLINK_V2_H_SIZE + 8 + 8u);
    EXPECT_EQ(be(m, 40, 4), 2u);
    // A re-create names the node.
    zrnode_t *z = node(0x9000, VOP_FILETYPE_LNK);
    z->zr_lsn = 0x66;
    ASSERT_EQ(FsmSymLink(fc, R, "ln3", "t", 1, 2, 0, nullptr, z, 1, nullptr), ZR_OK);
    m = last(VOP_SYMLINK_V2);
    EXPECT_EQ(be(m, 40, 4), 9u);
    EXPECT_EQ(be(m, 48, 8), 0x9000u);
    EXPECT_EQ(be(m, 56, 8), 0x66u);
    EXPECT_EQ(FsmSymLink(fc, R, "ln3", "t", 1, 2, 0, nullptr, nullptr, 0, nullptr), ZR_EEXIST);
    // Reading what is not a link, or a text without its terminator.
    EXPECT_EQ(FsmReadLink(fc, R, &len, buf), ZR_EINVAL);
    // A failed read sets the length to 0, so the 18 from the successful one cannot be used with a
    // stale buffer.
    EXPECT_EQ(len, 0);
    ns().EditNext(VOP_READLINK, [](std::vector<uint8_t> &r) { vt::resize_reply(r, H + VOP_READLINK_DATA, 'x'); });
    EXPECT_EQ(FsmReadLink(fc, c, &len, buf), ZR_EGENERIC);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(kt::count_log("FsmReadLink: malformed manager reply (no terminator)"), 1);
    // The longest text with its terminator fits.
    ns().EditNext(VOP_READLINK, [](std::vector<uint8_t> &r) {
        vt::resize_reply(r, H + VOP_READLINK_DATA, 'y');
        r.back() = 0;
    });
    ASSERT_EQ(FsmReadLink(fc, c, &len, buf), ZR_OK);
    EXPECT_EQ(len, VOP_READLINK_DATA);
    // The returned length includes the terminator and strlen does not, hence the difference of
    // one.
    EXPECT_EQ(strlen(buf), VOP_READLINK_DATA - 1u);
}

// Asks for the same path with both versions. Only the second can check the generation and return a
// key, and its payload is longer than the path alone, which makes the limits at the end of the
// test worth checking.
TEST_F(Vops, FullPathInBothVersions)
{
    uint64_t d = ns().Mkdir(R, "top");
    uint64_t f = ns().Mkfile(d, "leaf");
    // One byte more than the longest path, which leaves room for a terminator the stub has to add
    // when the reply fills the whole field.
    char buf[VOP_FULLPATH_DATA + 1];
    uint64_t key = 7;
    ASSERT_EQ(FsmGetFullPath(fc, d, f, 1, SimNamespace::kGen, 0, buf, &key), ZR_OK);
    EXPECT_STREQ(buf, "/top/leaf");
    EXPECT_EQ(key, 0u);                               // version 1 has no key
    std::vector<uint8_t> m = last(VOP_FULLPATH);
    EXPECT_EQ(be(m, 40, 4), 0x11u);                   // no generation check without its capability
    // The generation is passed by the caller but goes out as 0 as long as the manager has not
    // announced the check.
    EXPECT_EQ(be(m, 44, 4), 0u);
    caps(FSM_CAP_V6 | FSM_CAP_FULLPATH_GEN);
    ASSERT_EQ(FsmGetFullPath(fc, d, f, 1, SimNamespace::kGen, 1, buf, &key), ZR_OK);
    EXPECT_STREQ(buf, "/top/leaf");
    m = last(VOP_FULLPATH_V2);
    // Flag 0x80 has joined 0x10 now that the generation is sent, and 0x2 has replaced 0x1 because
    // the sixth argument is 1.
    EXPECT_EQ(be(m, 40, 4), 0x92u);
    EXPECT_EQ(be(m, 44, 4), SimNamespace::kGen);
    EXPECT_EQ(FsmGetFullPath(fc, d, f, 1, SimNamespace::kGen + 1, 0, buf, nullptr), ZR_ESTALE);
    // Fewer than the version 2 record's bytes.
    ns().EditNext(VOP_FULLPATH_V2, [](std::vector<uint8_t> &r) { vt::resize_reply(r, H + 20); });
    EXPECT_EQ(FsmGetFullPath(fc, d, f, 0, 0, 0, buf, &key), ZR_EGENERIC);
    // The largest reply still ends the text within the buffer.
    ns().EditNext(VOP_FULLPATH_V2, [](std::vector<uint8_t> &r) { vt::resize_reply(r, H + VOP_FULLPATH_V2_DATA, 'p'); });
    // Filled with a nonzero byte, so the end that strlen finds must have been written by this call
    // and is not left from an earlier path.
    memset(buf, 'Z', sizeof buf);
    ASSERT_EQ(FsmGetFullPath(fc, d, f, 0, 0, 0, buf, &key), ZR_OK);
    EXPECT_EQ(strlen(buf), size_t{VOP_FULLPATH_DATA});
    // One byte more than the largest reply is refused.
    ns().EditNext(VOP_FULLPATH_V2, [](std::vector<uint8_t> &r) { vt::resize_reply(r, H + VOP_FULLPATH_V2_DATA + 1, 'p'); });
    EXPECT_EQ(FsmGetFullPath(fc, d, f, 0, 0, 0, buf, &key), ZR_EGENERIC);
}

TEST_F(Vops, NamedStreamNameIsBoundedByItsField)
{
    uint64_t f = ns().Mkfile(R, "streams");
    // One byte longer than the field. The same string is passed again later with a smaller length
    // argument, so it is the argument and not the terminator that bounds the copy.
    std::string name(VOP_NAMEDSTREAM_NAMEMAX + 1, 's');
    ZrCookie_t out = 0;
    EXPECT_EQ(FsmNamedStream(fc, f, 1, 0, static_cast<uint8_t>(name.size()), name.c_str(), &out), ZR_ENAMETOOLONG);
    EXPECT_TRUE(sent(VOP_NAMEDSTREAM).empty());
    // The stub sends again while the answer is ZR_EAGAIN.
    ns().FailNext(VOP_NAMEDSTREAM, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN, 2);
    ASSERT_EQ(FsmNamedStream(fc, f, 2, 0x11, VOP_NAMEDSTREAM_NAMEMAX, name.c_str(), &out), ZR_OK);
    EXPECT_EQ(out, f);
    // Two refused attempts and the one that succeeded.
    EXPECT_EQ(sent(VOP_NAMEDSTREAM).size(), 3u);
    std::vector<uint8_t> m = last(VOP_NAMEDSTREAM);
    ASSERT_EQ(m.size(), size_t{VOP_NAMEDSTREAM_H_SIZE});
    EXPECT_EQ(m[34], 2);
    EXPECT_EQ(m[35], VOP_NAMEDSTREAM_NAMEMAX);
    EXPECT_EQ(m[159], 's');
    // The string passed in has another 's' at this place, so the 0 shows that exactly the given
    // number of bytes was copied.
    EXPECT_EQ(m[160], 0);
    EXPECT_EQ(FsmNamedStream(fc, 0x424242, 1, 0, 1, "a", &out), ZR_ENOENT);
}

// Every stub hands a ZR_EAGAIN back to its caller, which builds and sends the
// whole request again; a status other than 0 or 255 counts as 28.
TEST_F(Vops, TryAgainAndForeignStatusPerStub)
{
    uint64_t d = ns().Mkdir(R, "d");
    uint64_t f = ns().Mkfile(d, "f");
    uint64_t l = ns().Mksymlink(d, "l", "t");
    zrnode_t *dir = node(d, VOP_FILETYPE_DIR), *file = node(f);
    char buf[VOP_FULLPATH_DATA + 1];
    int n = 0;
    struct Case {
        const char *what;
        // The subtype the failure is armed for has to be the one the stub really sends. No
        // capabilities are set in this test, so the rows name the oldest versions.
        uint16_t subtype;
        std::function<ZrError_t()> call;
    };
    // Shared by the calls that create names: each row is called several times, and a repeated name
    // would end in ZR_EEXIST instead of the status under test.
    int k = 0;
    const Case cases[] = {
        {"lookup", VOP_LOOKUP, [&] { ZrCookie_t c; FsmDesc_t x = {}; return FsmLookup(fc, d, 0, "f", &c, &x, 0); }},
        {"getattr", VOP_GETATTR, [&] { VopGetattrV4D_t a = {}; return FsmGetAttr(fc, f, &a, 0, 0); }},
        {"setattr", VOP_SETATTR, [&] { VopSetattrV2H_t a = {}; uint64_t s; return FsmSetAttr(fc, f, &a, &s, 0); }},
        {"resync", VOP_RESYNC, [&] { VopGetResyncAttrV2D_t a; return FsmGetResyncAttr(fc, f, 0, &a, 0); }},
        {"open", VOP_OPEN, [&] { return FsmOpen(fc, file, 1, 0, 0); }},
        {"close", VOP_CLOSE, [&] { return FsmClose(fc, file, 0, 1, 0); }},
        {"create", VOP_CREATE_V4, [&] {
             FsmDesc_t x = {};
             x.fd_attr.filetype = VOP_FILETYPE_REG;
             ZrCookie_t c;
             std::string nm = "c" + std::to_string(k++);
             return FsmCreateWithZrp(dir, 0, 0, nm.c_str(), &c, &x, 0, nullptr, nullptr, nullptr, nullptr, 0);
         }},
        {"remove", VOP_REMOVE, [&] {
             // A successful remove takes the file away, so it is made again before each call.
             ns().Mkfile(d, "gone");
             return FsmRemove(fc, d, 0, "gone", VOP_FILETYPE_REG, 0, 0, nullptr, nullptr, 1, 0, nullptr, 0);
         }},
        {"rename", VOP_RENAME, [&] { return FsmRename(fc, dir, dir, 0, "f", "f", 0, 0, nullptr, nullptr, nullptr, 1); }},
        {"link", VOP_LINK, [&] {
             std::string nm = "k" + std::to_string(k++);
             return FsmLink(fc, d, f, nm.c_str(), 0, 0, 0);
         }},
        {"symlink", VOP_SYMLINK, [&] {
             std::string nm = "s" + std::to_string(k++);
             return FsmSymLink(fc, d, nm.c_str(), "t", 0, 0, 0, nullptr, nullptr, 0, nullptr);
         }},
        {"readlink", VOP_READLINK, [&] { return FsmReadLink(fc, l, &n, buf); }},
        {"fullpath", VOP_FULLPATH, [&] { return FsmGetFullPath(fc, d, f, 0, 0, 0, buf, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // An armed failure serves one request only. Every stub is therefore called in pairs, first
        // to meet the failure and then to show that nothing of it remains for the next request.
        ns().FailNext(c.subtype, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN);
        EXPECT_EQ(c.call(), ZR_EAGAIN);
        EXPECT_EQ(c.call(), ZR_OK);
        // Status 7 is neither 0 nor 255, so the extended error, here 0, must not be read as
        // success.
        ns().FailNext(c.subtype, 7, 0);
        EXPECT_EQ(c.call(), ZR_EGENERIC);
        EXPECT_EQ(c.call(), ZR_OK);
    }
}

// ---------------------------------------------------------------------------
// The node cache's paths through the manager.

TEST_F(Vops, AddZrnodeFindsOrCreatesFromTheManagersAttributes)
{
    uint64_t f = ns().Mkfile(R, "af", 0644, 12);
    SimNode sf;
    ASSERT_TRUE(ns().Get(f, &sf));
    zrnode_t *z = nullptr;
    // Goes in as the access wanted and comes back with LOCKED_ACCESS added once the node is
    // locked, so it has to be set again before it is reused.
    uint32_t lm = WRITE_ACCESS;
    // Find only: the manager is never asked.
    EXPECT_EQ(AddZrnode(&mi, f, &z, &lm, ZRLK_LOCKNODE | ZRLK_FINDONLY), ZR_ENOENT);
    EXPECT_TRUE(sent(VOP_GETATTR).empty());
    // The manager is asked again while it answers ZR_EAGAIN.
    ns().FailNext(VOP_GETATTR, ZRFSMSG_STATUS_EXTENDED, ZR_EAGAIN, 2);
    ASSERT_EQ(AddZrnode(&mi, f, &z, &lm, ZRLK_LOCKNODE), ZR_OK);
    // The two armed failures and the answer that was taken.
    EXPECT_EQ(sent(VOP_GETATTR).size(), 3u);
    EXPECT_TRUE(lm & LOCKED_ACCESS);
    EXPECT_EQ(z->zr_flags & ZRATTR_CACHED, ZRATTR_CACHED);
    EXPECT_EQ(z->zr_attr.size, 12u);
    EXPECT_EQ(z->zr_attr_seqno, sf.attr.seqno);
    EXPECT_EQ(z->zr_size_seqno, sf.attr.seqno);
    // Adding a node holds this lock for a while; left busy, it would block the next creation or
    // lookup that waits for node changes.
    EXPECT_EQ(zrLockState(&fc->fc_node_chg_lock), uint32_t{RW_IDLE});
    // Let go before the next search, which asks for the same node's lock for writing on this very
    // thread.
    zrRelLock(&z->zr_rwlock);
    // Cached now: found without asking.
    zrnode_t *again = nullptr;
    lm = WRITE_ACCESS;
    ASSERT_EQ(AddZrnode(&mi, f, &again, &lm, ZRLK_LOCKNODE | ZRLK_FINDONLY), ZR_OK);
    EXPECT_EQ(again, z);
    zrRelLock(&z->zr_rwlock);
    EXPECT_EQ(sent(VOP_GETATTR).size(), 3u);
    EXPECT_EQ(AddZrnode(&mi, 0x424242, &z, &lm, ZRLK_LOCKNODE), ZR_ENOENT);
}

// Covers the agreement between what the caller asks for and the type the manager reports, and then
// the race in which another creator has already given the node a different type.
TEST_F(Vops, AddZrnodeFiltersDataObjectsAndRefusesAContradiction)
{
    uint64_t f = ns().Mkfile(R, "obj");
    auto as_data = [](std::vector<uint8_t> &r) { r[24] = VOP_FILETYPE_DATA; };
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    ns().EditNext(VOP_GETATTR, as_data);
    EXPECT_EQ(AddZrnode(&mi, f, &z, &lm, ZRLK_LOCKNODE), ZR_ENOENT);
    // The filter works both ways: this reply is not edited, so the object is a regular file, and a
    // caller that wants a data object does not get it.
    EXPECT_EQ(AddZrnode(&mi, f, &z, &lm, ZRLK_LOCKNODE | ZRLK_DATAOBJ), ZR_ENOENT);
    ns().EditNext(VOP_GETATTR, as_data);
    ASSERT_EQ(AddZrnode(&mi, f, &z, &lm, ZRLK_LOCKNODE | ZRLK_DATAOBJ), ZR_OK);
    EXPECT_EQ(z->zr_attr.filetype, VOP_FILETYPE_DATA);
    zrRelLock(&z->zr_rwlock);

    // Another creator caches the node as a directory while the manager is
    // asked, and the manager calls it a file.
    uint64_t g = ns().Mkfile(R, "g");
    // Runs between the request and its reply, which puts the competing creation exactly into the
    // window in which the caller has asked but not yet inserted a node.
    ns().EditNext(VOP_GETATTR, [&](std::vector<uint8_t> &) {
        zrnode_t *d = nullptr;
        uint32_t dl = WRITE_ACCESS;
        ASSERT_EQ(GetZrnode(&mi, g, SimNamespace::kGen, 0, VOP_FILETYPE_DIR, 0, &d, &dl, ZRLK_LOCKNODE, nullptr,
                            nullptr),
                  ZR_OK);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&d->zr_spinlock, &fl);
        // The cached mark is what makes the node's type binding; it is set under the spinlock that
        // guards the flags.
        d->zr_flags |= ZRATTR_CACHED;
        linuxif_spinunlock_irqrestore(&d->zr_spinlock, fl);
        // The waiting caller wants this lock as soon as the reply arrives, so the creator must not
        // keep it.
        zrRelLock(&d->zr_rwlock);
    });
    z = nullptr;
    lm = WRITE_ACCESS;
    EXPECT_EQ(AddZrnode(&mi, g, &z, &lm, ZRLK_LOCKNODE), ZR_EGENERIC);
    EXPECT_EQ(z, nullptr);
    // On failure the caller owns neither a node nor a lock, and so must have nothing to release.
    EXPECT_FALSE(lm & LOCKED_ACCESS);
    EXPECT_EQ(kt::count_log("AddZrnode cookie"), 1);
    EXPECT_EQ(zrLockState(&fc->fc_node_chg_lock), uint32_t{RW_IDLE});
}

// Follows an inode from a bare cookie to its last reference. The reference counts checked along
// the way are exact, so each grab and put in here has to stay paired.
TEST_F(Vops, InodeByCookieMakesTheNodeFromTheManager)
{
    uint64_t f = ns().Mkfile(R, "ino", 0600, 21);
    igetdesc_t desc = {};
    desc.i_info.iu_cookie = f;
    // The caller knows only the cookie, so any generation is accepted.
    desc.i_gen = ZR_ANYGEN;
    desc.i_flags = IGET_COOKIE;
    desc.i_lockmode = WRITE_ACCESS;
    linuxif_inode *ip = zrfs_iget(&mi, FSMINODE(f), &desc);
    ASSERT_NE(ip, nullptr);
    ASSERT_FALSE(linuxif_is_bad_inode(ip));
    EXPECT_TRUE(desc.i_lockmode & LOCKED_ACCESS);
    zrnode_t *z = static_cast<zrnode_t *>(linuxif_get_inode_generic_ip(ip));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->zr_cookie, f);
    EXPECT_EQ(z->zr_ip, ip);
    EXPECT_EQ(linuxif_get_i_size(ip), 21u);
    EXPECT_EQ(zrLockState(&fc->fc_node_chg_lock), uint32_t{RW_IDLE});
    // The lock came with the inode, as the lock mode checked above says, and is released
    // separately from the inode's reference.
    zrRelLock(&z->zr_rwlock);
    // Forgetting its names drops the unused entries and marks used ones.
    linuxif_dentry *used = linuxif_d_alloc_anon(linuxif_igrab(ip));
    linuxif_dentry *idle = linuxif_d_alloc_anon(linuxif_igrab(ip));
    // Its last user is gone, but the entry stays attached to the inode, so the count of aliases is
    // still 2. This is the unused entry the invalidation has to drop.
    linuxif_dput(idle);
    EXPECT_EQ(linuxif_test_d_aliases(ip), 2);
    zrfs_inode_name_invalidate(ip);
    zrfs_inode_name_invalidate(nullptr);
    EXPECT_EQ(linuxif_test_d_aliases(ip), 0);
    // Three references existed: the one from zrfs_iget and one per entry. Dropping the idle entry
    // gave one back, while the used entry keeps its own until its last put.
    EXPECT_EQ(linuxif_get_i_count(ip), 2);
    linuxif_dput(used);                         // freed with its last user
    EXPECT_EQ(linuxif_get_i_count(ip), 1);
    zrfs_iput(ip);
    // A cookie the manager does not know gives a bad inode, let go.
    desc.i_info.iu_cookie = 0x424242;
    // Set again because the successful call above added LOCKED_ACCESS to it.
    desc.i_lockmode = WRITE_ACCESS;
    ip = zrfs_iget(&mi, 0x424242, &desc);
    ASSERT_NE(ip, nullptr);
    EXPECT_TRUE(linuxif_is_bad_inode(ip));
    // A bad inode is still a counted one, so the caller has to put it like any other.
    zrfs_iput(ip);
}

// Tells the paths of the search apart by its counters: a miss is retried once before it fails, and
// a node in the cache is found at the first try.
TEST_F(Vops, NodeChangeLookupWaitsOnceForCreations)
{
    uint64_t f = ns().Mkfile(R, "nc");
    // The counters are global and other tests may have moved them, so only the differences from
    // here are compared.
    int none = fnc_none, retries = fnc_retries, failed = fnc_failed;
    zrnode_t *z = nullptr;
    uint32_t lm = WRITE_ACCESS;
    EXPECT_EQ(FindZrpLockNodeChange(fc, f, &z, &lm), ZR_ENOENT);
    EXPECT_EQ(fnc_retries, retries + 1);
    EXPECT_EQ(fnc_failed, failed + 1);
    // The failed search above did not lock anything, so the lock mode still holds the plain
    // request for writing.
    ASSERT_EQ(AddZrnode(&mi, f, &z, &lm, ZRLK_LOCKNODE), ZR_OK);
    zrRelLock(&z->zr_rwlock);
    zrnode_t *found = nullptr;
    lm = WRITE_ACCESS;
    ASSERT_EQ(FindZrpLockNodeChange(fc, f, &found, &lm), ZR_OK);
    EXPECT_EQ(found, z);
    // Counts a search that needed no second look, which is the path expected for a node already
    // cached.
    EXPECT_EQ(fnc_none, none + 1);
    zrRelLock(&z->zr_rwlock);
}

} // namespace
