// Blocklet processing on a mounted qvfs1: the fence window and its events,
// the hole check before a data-management event, and the external API's
// ingest, fence, event-command and replica requests against the stand-in
// manager.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/vfs/rwevents.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsdreq.h"
#include "client/vfs/zrxattr.h"
#include "include/fsmingestrec.h"
#include "include/zrdmevent.h"
#include "include/zrextapi.h"
#include "tests/xattr/xattr_fixture.h"

namespace {

using xt::AsUser;
using xt::Handler;
using xt::g_bad;
using xt::arm_bad;

// An event is judged only by its range here; equality lets whole vectors of ranges be compared in
// one EXPECT_EQ, and the stream operator below prints a mismatch as [offset+length].
struct Fence {
    uint64_t offset, length;
    bool operator==(const Fence &o) const { return offset == o.offset && length == o.length; }
};
std::ostream &operator<<(std::ostream &os, const Fence &f) { return os << "[" << f.offset << "+" << f.length << "]"; }

class Blocklet : public xt::Mounted {
protected:
    // Writes the limits straight into the mount, under the spinlock that guards them, so a test
    // can change them between two writes without a request to the manager. With segbits 0 no
    // segment boundary closes a window, and the tests that pass age 0 leave age out of play.
    void Ingest(int32_t segbits, uint32_t age, uint64_t gap)
    {
        ZrSpinHold s(&mi->mi_spinlock);
        mi->mi_ingest_max_segbits = segbits;
        mi->mi_ingest_max_seg_age = age;
        mi->mi_attr.ingest_fencepost_gap = gap;
    }
    // Fence events the manager received since the last call.
    std::vector<Fence> TakeFences()
    {
        // The manager's event list is read whole and seen_ remembers how much of it earlier calls
        // covered. Events of other kinds are skipped but still counted as seen, so a second call
        // with nothing new returns an empty vector.
        std::vector<Fence> out;
        std::vector<SimDmigEvent> ev = mgr.dmig.Events();
        for (size_t i = seen_; i < ev.size(); i++) {
            if (ev[i].event != DM_EVENT_BLOCKLET)
                continue;
            DmigCliEventBlockLetD_t d;
            ZrByteReader r(ev[i].data.data(), ev[i].data.size());
            // The payload is decoded with the same field table that describes the record, so a
            // wrong layout shows up as a decode error or a wrong subtype before the offsets are
            // compared.
            EXPECT_EQ(ZrDecodeFields(DmigCliEventBlockLetDFields, d, r), 0);
            EXPECT_EQ(d.dmcli_bl_subtype, 11u);
            out.push_back({d.dmcli_bl_file_offset, d.dmcli_bl_length});
        }
        seen_ = ev.size();
        return out;
    }
    size_t seen_ = 0;
};

constexpr uint64_t K = 1024, M = 1024 * 1024;

// Writes recorded in the window and the events they send, step by step.
TEST_F(Blocklet, FenceWindowSendsBySegmentAndDistance)
{
    zrnode_t *z = Node(File("fence"));
    ASSERT_NE(z, nullptr);
    // The steps share one node, so each starts from the window the previous one left and their
    // order matters. With 20 segment bits a segment is 1M: the window M to M+4K, widened by a
    // write at 2M, becomes M to 2M+4K, covers a whole segment and is sent with length M+4K. With a
    // gap of 64K, a write at 11M lies 1020K past the window ending at 10M+4K, so the old window is
    // sent and a new one stays open.
    struct Step {
        const char *what;
        int32_t segbits;
        uint64_t gap;
        uint64_t offset, end;
        std::vector<Fence> events;
        bool open_after;
    } steps[] = {
        {"first half of a segment opens the window", 20, 4 * M, 0, 512 * K, {}, true},
        {"second half completes a segment", 20, 4 * M, 512 * K, M, {{0, M}}, false},
        {"next write opens a new window", 20, 4 * M, M, M + 4 * K, {}, true},
        {"write within the gap widens it", 20, 4 * M, 2 * M, 2 * M + 4 * K, {{M, M + 4 * K}}, false},
        {"reopen", 0, 64 * K, 10 * M, 10 * M + 4 * K, {}, true},
        {"far to the right resets to the new range", 0, 64 * K, 11 * M, 11 * M + 4 * K, {{10 * M, 4 * K}}, true},
        {"far to the left too", 0, 64 * K, 0, 4 * K, {{11 * M, 4 * K}}, true},
        {"without segments a near write only widens", 0, 64 * K, 8 * K, 12 * K, {}, true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // The limits go in before the check because the check judges the write by the mount's
        // current values; the window itself lives in the node and survives the change.
        Ingest(s.segbits, 0, s.gap);
        EXPECT_EQ(Locked(z, [&] { return rwzrp_check_fenceposts(mi, z, s.offset, s.end); }), ZR_OK);
        EXPECT_EQ(TakeFences(), s.events);
        EXPECT_EQ(Spun(z, [&] { return (z->zr_flags2 & ZR_FENCEPOSTS) != 0; }), s.open_after);
    }
    // The last step wrote 8K to 12K while the window was 0 to 4K. The distance of 4K is within the
    // 64K gap, so only the right edge moved and the window is now 0 to 12K.
    EXPECT_EQ(Spun(z, [&] { return z->zr_left_fencepost; }), 0u);
    EXPECT_EQ(Spun(z, [&] { return z->zr_right_fencepost; }), 12 * K);
    EXPECT_NE(Spun(z, [&] { return z->zr_flags2 & ZR_FENCEPOST_GAP; }), 0u) << "an event was sent since the open";
}

// The age limit closes an old window; a clock that went back restarts it.
TEST_F(Blocklet, FenceWindowAge)
{
    zrnode_t *z = Node(File("age"));
    ASSERT_NE(z, nullptr);
    // Segments are off and the writes are adjacent 1K pieces well inside the gap, which leaves the
    // 30 second age as the one limit that can close this window.
    Ingest(0, 30, 64 * K);
    auto write = [&](uint64_t off) { return Locked(z, [&] { return rwzrp_check_fenceposts(mi, z, off, off + K); }); };
    // Moves the window's start back by secs, which makes it that much older without waiting; a
    // negative value puts the start in the future. The sum is done in 64 signed bits because the
    // field is unsigned and secs may be negative.
    auto age_by = [&](int64_t secs) {
        ZrSpinHold s(&z->zr_spinlock);
        z->zr_fencepost_start_time = static_cast<uint32_t>(static_cast<int64_t>(z->zr_fencepost_start_time) - secs);
    };
    ASSERT_EQ(write(0), ZR_OK);
    age_by(-1000);      // opened in the future: the clock went back
    ASSERT_EQ(write(K), ZR_OK);
    EXPECT_TRUE(TakeFences().empty()) << "age restarted at 0";
    // This works only if the write before it restarted the window's clock. Had the start stayed
    // about 1000 seconds ahead, going back 31 would still leave it in the future and the next
    // write would send nothing. The event then covers all three writes, 0 to 3K, including the one
    // that found the window too old.
    age_by(31);
    ASSERT_EQ(write(2 * K), ZR_OK);
    EXPECT_EQ(TakeFences(), (std::vector<Fence>{{0, 3 * K}}));
    EXPECT_EQ(Spun(z, [&] { return z->zr_flags2 & ZR_FENCEPOSTS; }), 0u);
}

// The hole check moves the range to the first hole it meets.
TEST_F(Blocklet, CheckFindsTheFirstHole)
{
    // The file gets a size of 4M but no space, so all of it is a hole until the mapping below
    // allocates its beginning.
    uint64_t cookie = mgr.Namespace().Mkfile(SimNamespace::kRoot, "holes", 0644, 4 * M);
    zrnode_t *z = Node(ByHandle(cookie));
    ASSERT_NE(z, nullptr);
    // Allocate the start of the file through a write mapping.
    zrExtent_t *exp = nullptr;
    ASSERT_EQ(Locked(z, [&] { return zrMapExtent(z, 0, 64 * K, zrWRITE, &exp); }), ZR_OK);
    // The allocation may be larger than the 64K asked for, so the expected start of the hole is
    // taken from the extent's end, not from the request. The extent's reference and the node's
    // extent lock are both given back before the hole check runs.
    uint64_t allocated_end = exp->e_lend;
    ExtentRele(z, exp);
    zrRelLock(&z->zr_resextentlock);
    ASSERT_LT(allocated_end, 4 * M);
    // When a hole is met, start moves up to it and len shrinks by the same amount, so the end
    // stays put: if the allocation ended at 64K, the range 0 to 2M would come back as start 64K,
    // length 1984K. A start already in the hole does not move, and an empty range answers ZR_OK
    // even there.
    struct Case {
        const char *what;
        uint64_t start;
        int64_t len;
        ZrError_t want;
        uint64_t want_start;
    } cases[] = {
        {"range inside the allocation", 0, 4 * K, ZR_OK, 0},
        {"range running into the hole", 0, static_cast<int64_t>(2 * M), ZR_ENOENT, allocated_end},
        {"range inside the hole", 3 * M, 4 * K, ZR_ENOENT, 3 * M},
        {"empty range", 3 * M, 0, ZR_OK, 3 * M},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t start = c.start;
        int64_t len = c.len;
        int filelocked = 1;
        EXPECT_EQ(Locked(z, [&] { return blocklet_check_event(z, &start, &len, &filelocked); }), c.want);
        EXPECT_EQ(start, c.want_start);
        EXPECT_EQ(start + static_cast<uint64_t>(len), c.start + static_cast<uint64_t>(c.len)) << "end kept";
        EXPECT_EQ(Spun(z, [&] { return (z->zr_flags2 & ZR_BLOCKLET_CHECK) != 0; }), c.want == ZR_ENOENT);
        // Done after every row, also those that found no hole, because the check flag stays on the
        // node: without this the empty range, which expects it clear, would see the flag of the
        // row before.
        blocklet_event_done(z);
    }
}

// Who may call the requests, and the records they refuse.
TEST_F(Blocklet, RequestsRefuseUsersAndBadRecords)
{
    zrnode_t *f = Node(File("reg"));
    ASSERT_NE(f, nullptr);
    arm_bad();
    IngestParamSet_t ingest = {64 * K, M, 30, 0};
    FencePostParamSet_t fence = {0, 4 * K}, backwards = {8 * K, 4 * K};
    EventReq_t cmd5 = {5, 0, 0, 0}, cmd7 = {7, 0, 0, 0};
    ExternalRepSet_t rep = {};
    strcpy(rep.ext_keyname, "copy1");
    rep.ext_fieldlen = 8;
    rep.ext_op_flags = 0x8;
    // Each copy breaks one thing in a record that is otherwise well formed, so the refusal can be
    // put down to that one field. The user rows below send the intact records, which makes the
    // caller the reason there.
    ExternalRepSet_t field0 = rep, field65 = rep, both = rep, noname = rep, split_missing = rep, unterminated = rep;
    field0.ext_fieldlen = 0;
    field65.ext_fieldlen = 65;
    both.ext_op_flags = 0x3;
    noname.ext_keyname[0] = '\0';
    uint8_t data[8] = {};
    split_missing.ext_data = reinterpret_cast<uint64_t>(data);
    split_missing.ext_op_flags = 0x2;
    // Fills the whole name array, leaving no terminating zero inside it; the request has to notice
    // this within the field and not read on.
    memset(unterminated.ext_keyname, 'k', sizeof unterminated.ext_keyname);
    ExternalRepSet_t big_get = rep;
    big_get.ext_datalen = 2049;
    struct Case {
        const char *what;
        Handler h;
        const void *rec;
        uint32_t uid;
        ZrError_t want;
    } cases[] = {
        {"ingest by a user", ExtApiSetIngestParamCmd, &ingest, 100, ZR_EPERM},
        {"fence by a user", ExtApiSetFenceposts, &fence, 100, ZR_EPERM},
        {"event command by a user", run_Event_Cmd, &cmd5, 100, ZR_EPERM},
        {"replica set by a user", ExtApiSetExternalRepCmd, &rep, 100, ZR_EPERM},
        {"replica get by a user", ExtApiGetExternalRepCmd, &rep, 100, ZR_EPERM},
        {"replica remove by a user", ExtApiRmExternalRepCmd, &rep, 100, ZR_EPERM},
        {"ingest record unreadable", ExtApiSetIngestParamCmd, g_bad, 0, ZR_EFAULT},
        {"fence ending before it starts", ExtApiSetFenceposts, &backwards, 0, ZR_EINVAL},
        {"directory command on a file", run_Event_Cmd, &cmd5, 0, ZR_ENOTDIR},
        {"unknown command", run_Event_Cmd, &cmd7, 0, ZR_EINVAL},
        {"field length 0", ExtApiSetExternalRepCmd, &field0, 0, ZR_EINVAL},
        {"field length 65", ExtApiSetExternalRepCmd, &field65, 0, ZR_EINVAL},
        {"op flags 0x3", ExtApiSetExternalRepCmd, &both, 0, ZR_EINVAL},
        {"split flag without split data", ExtApiSetExternalRepCmd, &split_missing, 0, ZR_EINVAL},
        {"empty entry name", ExtApiSetExternalRepCmd, &noname, 0, ZR_EINVAL},
        {"entry name without its end", ExtApiRmExternalRepCmd, &unterminated, 0, ZR_EINVAL},
        {"get buffer over 2048", ExtApiGetExternalRepCmd, &big_get, 0, ZR_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AsUser as(c.uid);
        EXPECT_EQ(Call(c.h, f, c.rec), c.want);
    }
    // The refusals must come before anything is sent: neither an ingest record nor an event
    // command may have arrived, whichever row asked for it.
    std::lock_guard<std::mutex> g(mgr.ingest.mu);
    EXPECT_TRUE(mgr.ingest.params.empty());
    EXPECT_TRUE(mgr.ingest.commands.empty());
}

TEST_F(Blocklet, IngestFenceAndEventCommandsReachTheManager)
{
    zrnode_t *f = Node(File("file"));
    uint64_t dcookie = mgr.Namespace().Mkdir(SimNamespace::kRoot, "dir", 0755);
    zrnode_t *d = Node(ByHandle(dcookie));
    ASSERT_TRUE(f != nullptr && d != nullptr);
    IngestParamSet_t ingest = {64 * K, 8 * M, 30, 0};
    ASSERT_EQ(Call(ExtApiSetIngestParamCmd, f, &ingest), ZR_OK);
    // Set after the request so that the fence is judged by known limits. With 1M segments the
    // range 0 to 2M holds complete ones, so the event goes out at once and no window stays open
    // waiting for more.
    Ingest(20, 0, 4 * M);
    FencePostParamSet_t fence = {0, 2 * M};
    ASSERT_EQ(Call(ExtApiSetFenceposts, f, &fence), ZR_OK);
    EXPECT_EQ(TakeFences(), (std::vector<Fence>{{0, 2 * M}}));
    {
        // The answer has to be in place before command 1 asks for it. The block ends here so that
        // the test does not hold the manager's mutex while the requests below are served.
        std::lock_guard<std::mutex> g(mgr.ingest.mu);
        mgr.ingest.answer.md_gen = 7;
        mgr.ingest.answer.data_gen = 9;
        mgr.ingest.answer.deduped_space = 1ull << 40;
    }
    key_gen_t out;
    // Filled with a pattern so that the values checked afterwards can only have come from the
    // manager's answer, copied to the address in the request.
    memset(&out, 0xEE, sizeof out);
    EventReq_t cmd1 = {1, 0, 0x1234, reinterpret_cast<uint64_t>(&out)};
    // For command 4 the caller's key is not passed on as it is: its low 32 bits, here 5, travel as
    // the flags, the upper half is dropped, and the directory's cookie takes the key's place.
    // Command 1 sends its key 0x1234 unchanged.
    EventReq_t cmd4 = {4, 0, 0xAABBCCDD00000005ull, 0};
    ASSERT_EQ(Call(run_Event_Cmd, f, &cmd1), ZR_OK);
    EXPECT_EQ(out.md_gen, 7u);
    EXPECT_EQ(out.data_gen, 9u);
    EXPECT_EQ(out.deduped_space, 1ull << 40);
    ASSERT_EQ(Call(run_Event_Cmd, d, &cmd4), ZR_OK);
    std::lock_guard<std::mutex> g(mgr.ingest.mu);
    ASSERT_EQ(mgr.ingest.params.size(), 1u);
    EXPECT_EQ(mgr.ingest.params[0].ingest_fencepost_gap, 64 * K);
    EXPECT_EQ(mgr.ingest.params[0].ingest_max_seg_size, 8 * M);
    EXPECT_EQ(mgr.ingest.params[0].ingest_max_seg_age, 30u);
    ASSERT_EQ(mgr.ingest.commands.size(), 2u);
    EXPECT_EQ(mgr.ingest.commands[0].key, 0x1234u);
    EXPECT_EQ(mgr.ingest.commands[1].dedup_cmd, 4u);
    EXPECT_EQ(mgr.ingest.commands[1].key, dcookie) << "the directory's own cookie";
    EXPECT_EQ(mgr.ingest.commands[1].flags, 5u) << "the key's low word";
}

// Replica entries: set, read back (then from the cache when it covers the
// range), remove.
TEST_F(Blocklet, ReplicaEntries)
{
    uint64_t cookie = 0;
    zrnode_t *z = Node(File("rep", 0644, &cookie));
    ASSERT_NE(z, nullptr);
    uint8_t data[64], split[64];
    memset(data, 'd', sizeof data);
    memset(split, 's', sizeof split);
    ExternalRepSet_t set = {};
    strcpy(set.ext_keyname, "copy1");
    set.ext_offset = 0;
    set.ext_length = 1 * M;
    set.ext_fieldlen = 12;
    set.ext_datalen = 12;
    set.ext_data = reinterpret_cast<uint64_t>(data);
    ASSERT_EQ(Call(ExtApiSetExternalRepCmd, z, &set), ZR_OK);
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        ASSERT_EQ(mgr.xnode.extreps[cookie]["copy1"].size(), 1u);
        EXPECT_EQ(mgr.xnode.extreps[cookie]["copy1"][0].data, std::vector<uint8_t>(12, 'd'));
    }
    // Order matters: setting the entry does not make the first read a cache hit, that read fills
    // the cache, and the second is answered from it. The third asks for 0 to 2M while the entry
    // covers 0 to 1M, so the cached copy is not enough and the manager is asked again.
    struct Case {
        const char *what;
        uint64_t offset, length;
        uint32_t room;
        bool from_manager;
    } cases[] = {
        {"part of the range", 4 * K, 8 * K, 2048, true},
        {"again, from the cache", 4 * K, 8 * K, 2048, false},
        {"a range the entry does not cover", 0, 2 * M, 2048, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(c.room, 0xEE);
        ExternalRepSet_t get = {};
        strcpy(get.ext_keyname, "copy1");
        get.ext_offset = c.offset;
        get.ext_length = c.length;
        get.ext_datalen = c.room;
        get.ext_data = reinterpret_cast<uint64_t>(out.data());
        size_t asked = Vops(VOP_GETEXTREP);
        ASSERT_EQ(Call(ExtApiGetExternalRepCmd, z, &get), ZR_OK);
        EXPECT_EQ(Vops(VOP_GETEXTREP) - asked, c.from_manager ? 1u : 0u);
        // On return the field holds the bytes written instead of the room offered: a 32-byte
        // header, the 12 data bytes and 4 of padding, 48 in all. The data therefore sits at 32 to
        // 43, and byte 48 must still have its fill value.
        EXPECT_EQ(get.ext_datalen, 32u + 16u);
        ea_entry_rep_t h;
        memcpy(&h, out.data(), sizeof h);
        EXPECT_EQ(h.entry_offset, 0u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 32, out.begin() + 44), std::vector<uint8_t>(12, 'd'));
        EXPECT_EQ(out[get.ext_datalen], 0xEE) << "nothing past what was returned";
    }
    ExternalRepSet_t rm = {};
    strcpy(rm.ext_keyname, "copy1");
    ASSERT_EQ(Call(ExtApiRmExternalRepCmd, z, &rm), ZR_OK);
    // The removal has to drop the client's cached copy too; otherwise a later read inside its
    // range would still be answered from the cache.
    EXPECT_EQ(Locked(z, [&] { return zrfs_xattr_cache_lookup(z, "copy1", 5, XATTR_KEY_DM); }), ZR_ENOENT);
}

}  // namespace
