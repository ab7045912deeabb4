// Security descriptors on a mounted qvfs1 (the mount's cache by key and the
// external API's get and set requests), the attribute set that carries the
// modification time, and the per-file switches; handlers are called as the
// dispatcher calls them, with the node locked and the caller's records in
// caller memory.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrrw.h"
#include "client/vfs/zrsdreq.h"
#include "client/vfs/zrsecdesc.h"
#include "client/vfs/zrxattr.h"
#include "include/zrextapi.h"
#include "sim/sim_notice.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/xattr/xattr_fixture.h"

namespace {

using xt::AsUser;
using xt::Handler;
using xt::g_bad;
using xt::arm_bad;

const linuxif_vfs_cred_t kRoot{0, 0, 0, nullptr};

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }


// Helpers for the two ends of a descriptor's way: the request as a caller makes it, and the key
// the manager ends up with. The tests compare the two to see that a set reached the manager and
// not just the client's node.
class SdReq : public xt::Mounted {
protected:
    // Stores a descriptor as the file's: the request's result, *key the key.
    ZrError_t SetSd(zrnode_t *z, const std::vector<uint8_t> &sd, uint64_t *key = nullptr)
    {
        // The record carries the length, an output length, a key and the address of the bytes. The
        // key goes in as 0 and is read back after the call, since the request itself computes it
        // and stores it in the caller's record.
        NTSecurityInfo_t rec = {static_cast<uint32_t>(sd.size()), 0, 0, reinterpret_cast<uint64_t>(sd.data())};
        ZrError_t err = Call(ExtApiSetNTSecurity, z, &rec);
        if (key != nullptr)
            *key = rec.nt_key;
        return err;
    }
    uint64_t ManagerKey(uint64_t cookie)
    {
        // Reads the manager's own attributes, so the result does not depend on what the client has
        // cached for the node.
        SimNode n;
        EXPECT_TRUE(mgr.Namespace().Get(cookie, &n));
        return n.attr.nt_sd_key;
    }
};

// The key is the length over the standard CRC-32 (check value of
// "123456789": 0xCBF43926).
TEST_F(SdReq, KeysAreLengthAndCrc)
{
    // The length fills the upper 32 bits and the CRC the lower, so the nine digits give
    // 0x9CBF43926. The row of twenty zero bytes is built by count because a literal would end at
    // the first of them; its key has 20, or 0x14, in the upper half.
    struct Case {
        std::string sd;
        uint64_t key;
    } cases[] = {
        {"123456789", (9ull << 32) | 0xCBF43926u},
        {"", 0},
        {std::string(20, '\0'), (20ull << 32) | 0x0FD59B8Du},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sd.size());
        EXPECT_EQ(_SecDescSdToKey(reinterpret_cast<const uint8_t *>(c.sd.data()), static_cast<uint32_t>(c.sd.size())),
                  c.key);
    }
}

// One descriptor on two files reaches the manager once; both files and
// the manager's attributes carry its key.
TEST_F(SdReq, SameDescriptorOnTwoFilesIsSentOnce)
{
    uint64_t ca = 0, cb = 0;
    zrnode_t *a = Node(File("a", 0644, &ca)), *b = Node(File("b", 0644, &cb));
    ASSERT_TRUE(a != nullptr && b != nullptr);
    std::vector<uint8_t> sd = bytes("O:BAG:BAD:(A;;FA;;;WD)");
    uint64_t ka = 0, kb = 0;
    ASSERT_EQ(SetSd(a, sd, &ka), ZR_OK);
    ASSERT_EQ(SetSd(b, sd, &kb), ZR_OK);
    EXPECT_EQ(ka, _SecDescSdToKey(sd.data(), static_cast<uint32_t>(sd.size())));
    EXPECT_EQ(kb, ka);
    // The second set finds the key in the mount's cache and does not send the bytes again; it
    // still has to give file b the key, which the two checks of the manager's attributes show.
    EXPECT_EQ(Vops(VOP_SETNTSD), 1u);
    EXPECT_EQ(ManagerKey(ca), ka);
    EXPECT_EQ(ManagerKey(cb), ka);
    std::lock_guard<std::mutex> g(mgr.xnode.mu);
    // Indexing the map would create an empty entry for a missing key, and that differs from sd, so
    // the comparison fails as it should when the descriptor never arrived.
    EXPECT_EQ(mgr.xnode.descriptors[ka], sd);
}

// Reads: the file's own descriptor or one by key, the length learnt from a
// buffer too small, fetched once then served from the cache.
TEST_F(SdReq, GetByOwnKeyOrGivenKey)
{
    zrnode_t *z = Node(File("g"));
    ASSERT_NE(z, nullptr);
    std::vector<uint8_t> mine = bytes("mine-descriptor"), other = bytes("another descriptor bytes");
    uint64_t kmine = 0;
    // The set leaves this descriptor in the mount's cache, which is why no read of the file's own
    // key asks the manager. The other one is put directly into the manager's table, so the client
    // has to fetch it the first time.
    ASSERT_EQ(SetSd(z, mine, &kmine), ZR_OK);
    uint64_t kother = _SecDescSdToKey(other.data(), static_cast<uint32_t>(other.size()));
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.descriptors[kother] = other;     // stored by another client
    }
    // A key_in of 0 asks for the file's own descriptor, any other value for the one with that key.
    // The rows run in order: the third fetches the other descriptor, and the two after it, the
    // short buffer included, must be served from the cache for the final count of one fetch to
    // hold.
    struct Case {
        const char *what;
        uint64_t key_in;
        uint32_t insize_delta;     // buffer size below the descriptor's length
        ZrError_t want;
        const std::vector<uint8_t> *sd;
    } cases[] = {
        {"own key", 0, 0, ZR_OK, &mine},
        {"own key, buffer one byte short", 0, 1, ZR_ERANGE, &mine},
        {"given key, fetched", kother, 0, ZR_OK, &other},
        {"given key, cached", kother, 0, ZR_OK, &other},
        {"given key, buffer short", kother, 1, ZR_ERANGE, &other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t len = static_cast<uint32_t>(c.sd->size());
        // Eight bytes more than the descriptor needs, all filled with a pattern, so that a refused
        // read can be seen to write nothing at all, not even the part that would have fitted.
        std::vector<uint8_t> buf(len + 8, 0xEE);
        NTSecurityInfo_t rec = {len - c.insize_delta, 0, c.key_in, reinterpret_cast<uint64_t>(buf.data())};
        EXPECT_EQ(Call(ExtApiGetNTSecurity, z, &rec), c.want);
        // Length and key are filled in even when the answer is ZR_ERANGE, so a caller can take the
        // length from the failed call, get a larger buffer and ask again.
        EXPECT_EQ(rec.nt_outsize, len);
        EXPECT_EQ(rec.nt_key, c.key_in != 0 ? c.key_in : kmine);
        if (c.want == ZR_OK)
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), *c.sd);
        else
            EXPECT_EQ(buf, std::vector<uint8_t>(len + 8, 0xEE)) << "nothing written";
    }
    EXPECT_EQ(Vops(VOP_GETNTSD), 1u) << "the other key fetched once";
}

// Refusals, each a table row: who asks, on what, with which record.
TEST_F(SdReq, Refusals)
{
    zrnode_t *z = Node(File("r"));
    ASSERT_NE(z, nullptr);
    std::vector<uint8_t> sd = bytes("descriptor");
    std::vector<uint8_t> buf(64);
    arm_bad();
    // The two bad addresses fail at different steps: bad_record passes an unreadable record,
    // bad_buffer a good record that points to unreadable bytes. The row one past ZR_SD_MAX offers
    // only the 10 bytes of sd, so its length must be refused before any of them are copied.
    struct Case {
        const char *what;
        Handler h;
        uint32_t uid;
        uint32_t insize;
        bool bad_record;
        bool bad_buffer;
        bool no_ntsd;
        ZrError_t want;
    } cases[] = {
        {"get, file without descriptor", ExtApiGetNTSecurity, 0, 64, false, false, false, ZR_ENOATTR},
        {"get by a user", ExtApiGetNTSecurity, 100, 64, false, false, false, ZR_EPERM},
        {"set by a user", ExtApiSetNTSecurity, 100, 10, false, false, false, ZR_EPERM},
        {"set of length 0", ExtApiSetNTSecurity, 0, 0, false, false, false, ZR_EINVAL},
        {"set longer than any descriptor", ExtApiSetNTSecurity, 0, ZR_SD_MAX + 1, false, false, false, ZR_EINVAL},
        {"set, record at a bad address", ExtApiSetNTSecurity, 0, 10, true, false, false, ZR_EFAULT},
        {"set, descriptor at a bad address", ExtApiSetNTSecurity, 0, 10, false, true, false, ZR_EFAULT},
        {"set without descriptors on the mount", ExtApiSetNTSecurity, 0, 10, false, false, true, ZR_ENOTSUPP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NTSecurityInfo_t rec = {c.insize, 0, 0, c.bad_buffer ? reinterpret_cast<uint64_t>(g_bad) : reinterpret_cast<uint64_t>(
                                                                          c.h == ExtApiSetNTSecurity ? sd.data()
                                                                                                     : buf.data())};
        NTSecurityInfo_t before = rec;
        {
            // The option is written for every row, not only the one that clears it, so no row
            // depends on what the previous one left. The block ends before the request, which
            // therefore runs without the mount's spinlock held by the test.
            ZrSpinHold s(&mi->mi_spinlock);
            mi->mi_mnt_opt = c.no_ntsd ? (mi->mi_mnt_opt & ~MI_OPT_NTSD) : (mi->mi_mnt_opt | MI_OPT_NTSD);
        }
        AsUser as(c.uid);
        EXPECT_EQ(Call(c.h, z, c.bad_record ? static_cast<void *>(g_bad) : &rec), c.want);
        // Unlike a read into a short buffer, these refusals give nothing back: length and key must
        // be untouched. The copy is taken before the call for this comparison.
        EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0) << "record left as it was";
    }
    EXPECT_EQ(Vops(VOP_SETNTSD), 0u);
    // A key of 0 in the node means it has no descriptor. None of the refused sets may have changed
    // that.
    EXPECT_EQ(Spun(z, [&] { return z->zr_attr.nt_sd_key; }), 0u);
}

// A key names a descriptor by length and CRC only: a set whose bytes differ
// from what the cache holds under its key is refused, not given the other.
TEST_F(SdReq, KeyHeldByAnotherDescriptorIsRefused)
{
    zrnode_t *z = Node(File("c"));
    ASSERT_NE(z, nullptr);
    std::vector<uint8_t> sd = bytes("the caller's own"), impostor = bytes("same key, other!");
    ASSERT_EQ(sd.size(), impostor.size());
    // The cache takes the key it is given without checking it against the bytes, which lets the
    // test file the impostor under the caller's key and so act out a CRC collision. Both strings
    // are 16 bytes long, so the length cannot tell them apart and only a comparison of the bytes
    // can.
    uint64_t key = _SecDescSdToKey(sd.data(), static_cast<uint32_t>(sd.size()));
    // The buffer comes from the descriptor allocator with the exact length and is handed over by
    // address; the test does not use or free it afterwards.
    uint8_t *held = nullptr;
    ASSERT_EQ(SecDescSdAlloc(static_cast<uint32_t>(impostor.size()), &held), ZR_OK);
    memcpy(held, impostor.data(), impostor.size());
    uint32_t mode = 0;
    ASSERT_EQ(_SecDescCacheSd(mi, key, &held, &mode), ZR_OK);
    EXPECT_EQ(SetSd(z, sd), ZR_EEXIST);
    EXPECT_EQ(Spun(z, [&] { return z->zr_attr.nt_sd_key; }), 0u);
    EXPECT_EQ(Vops(VOP_SETNTSD), 0u);
}

// Another client gives the file a new descriptor: the notice carries the
// key, and the next read fetches that descriptor.
TEST_F(SdReq, NoticeOfANewKeyReachesTheNextRead)
{
    uint64_t cookie = 0;
    zrnode_t *z = Node(File("n", 0644, &cookie));
    ASSERT_NE(z, nullptr);
    std::vector<uint8_t> first = bytes("first"), second = bytes("second one");
    ASSERT_EQ(SetSd(z, first), ZR_OK);
    // The new descriptor is placed at the manager before the notice goes out, because the notice
    // brings only the key and the read that follows has to find the bytes there.
    uint64_t k2 = _SecDescSdToKey(second.data(), static_cast<uint32_t>(second.size()));
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        mgr.xnode.descriptors[k2] = second;
    }
    SimNode n;
    ASSERT_TRUE(mgr.Namespace().Get(cookie, &n));
    // This changes the test's copy of the attributes, not the manager's node; the new key reaches
    // the client only through the notice. The sequence number is set 10 above the node's so that
    // the notice counts as newer than what the client holds, and the mask names the key as the one
    // attribute that changed.
    n.attr.nt_sd_key = k2;
    ASSERT_TRUE(mgr.Push(SimNodeChangeMsg(cookie, Spun(z, [&] { return z->zr_seqno; }) + 10, VM_SDKEY, n.attr)));
    // The notice is handled on another thread, so the test waits until the node shows the new key.
    // A read made straight after the push could still find the first descriptor.
    ASSERT_TRUE(wait_until([&] { return Locked(z, [&] { return z->zr_attr.nt_sd_key == k2; }); }, kWaitBound,
                           "the notice's key"));
    std::vector<uint8_t> buf(64);
    NTSecurityInfo_t rec = {64, 0, 0, reinterpret_cast<uint64_t>(buf.data())};
    ASSERT_EQ(Call(ExtApiGetNTSecurity, z, &rec), ZR_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + second.size()), second);
}

// Every hundredth cached descriptor is reported.
TEST_F(SdReq, HundredthDescriptorIsLogged)
{
    linuxif_test_set_log_hook(kt::capture_log);
    kt::clear_log();
    // The counter is global and may already hold entries from earlier tests, so the loop runs up
    // to the next multiple of 100: from 37 it adds 63, from 200 a full 100. Exactly one multiple
    // is crossed either way, hence the one expected line.
    int32_t start = __atomic_load_n(&g_SecDescCacheNbrEntries, __ATOMIC_RELAXED);
    int32_t to_go = 100 - start % 100;
    for (int32_t i = 0; i < to_go; i++) {
        // Each string is different, so each gets its own key and adds an entry; a repeated
        // descriptor would not move the count.
        std::string s = "descriptor " + std::to_string(i);
        uint8_t *buf = nullptr;
        ASSERT_EQ(SecDescSdAlloc(static_cast<uint32_t>(s.size()), &buf), ZR_OK);
        memcpy(buf, s.data(), s.size());
        uint32_t mode = 0;
        ASSERT_EQ(_SecDescCacheSd(mi, _SecDescSdToKey(buf, static_cast<uint32_t>(s.size())), &buf, &mode), ZR_OK);
    }
    linuxif_test_set_log_hook(nullptr);
    EXPECT_EQ(kt::count_log("STAT: SD Cache for '/mnt/qvfs1' at " + std::to_string(start + to_go) + " entries."), 1);
}

// The attribute set with the modification time: one manager request, the
// value cached; refusals before anything is sent.
TEST_F(SdReq, AtomicSetXattr)
{
    uint64_t cookie = 0;
    linuxif_inode *ip = File("atomic", 0644, &cookie);
    ASSERT_NE(ip, nullptr);
    zrnode_t *z = Node(ip);
    linuxif_file *fp = nullptr;
    ASSERT_EQ(linuxif_vfs_open(ip, LINUXIF_O_RDWR, &kRoot, &fp), 0);
    // The rows fail for separate reasons, with the rest of the record valid. The long name has 17
    // characters for a field of 16, so the copy fills it and leaves no terminating zero; shorter
    // names get theirs from the zeroed record. The single open kept in fp is the state the first
    // row succeeds in, and one more open turns the same request into ZR_EBUSY.
    struct Case {
        const char *what;
        const char *name;           // the record's 16 name bytes, as given
        uint16_t len;
        uint32_t uid;
        bool second_open;
        ZrError_t want;
    } cases[] = {
        {"three-letter name", "user.abc", 5, 0, false, ZR_OK},
        {"trusted namespace", "trusted.abc", 5, 0, false, ZR_ENOTSUPP},
        {"name without its end", "user.0123456789ab", 5, 0, false, ZR_EINVAL},
        {"value past the record", "user.abc", 1025, 0, false, ZR_EINVAL},
        {"not the owner", "user.abc", 5, 100, false, ZR_EPERM},
        {"open twice", "user.abc", 5, 0, true, ZR_EBUSY},
    };
    size_t sent = Vops(VOP_XATTR_COMPACT);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AtomicSetXattr_t rec = {};
        rec.at_mtime_sec = 1700000000;
        rec.at_data_len = c.len;
        memcpy(rec.at_xattr_name, c.name, std::min<size_t>(strlen(c.name), sizeof rec.at_xattr_name));
        memcpy(rec.at_xattr_data, "hello", 5);
        linuxif_file *fp2 = nullptr;
        if (c.second_open) {
            ASSERT_EQ(linuxif_vfs_open(ip, LINUXIF_O_RDWR, &kRoot, &fp2), 0);
        }
        {
            AsUser as(c.uid);
            EXPECT_EQ(Call(ExtApiAtomicSetXattr, z, &rec), c.want);
        }
        // The extra open ends with its row, so that the file is back to one open and a later
        // refusal could not be due to this one.
        if (fp2 != nullptr)
            linuxif_vfs_release(fp2, &kRoot);
        // Checked row by row so that a request sent by a refused row shows up at that row instead
        // of in a total at the end.
        EXPECT_EQ(Vops(VOP_XATTR_COMPACT), sent + (c.want == ZR_OK ? 1 : 0));
        sent = Vops(VOP_XATTR_COMPACT);
    }
    {
        std::lock_guard<std::mutex> g(mgr.xnode.mu);
        // Both the manager and the client's cache hold the attribute as abc, without the user.
        // prefix; in the cache the namespace is carried by the key type instead.
        EXPECT_EQ(mgr.xnode.xattrs[cookie]["abc"], bytes("hello"));
    }
    EXPECT_EQ(Locked(z, [&] { return zrfs_xattr_cache_lookup(z, "abc", 3, XATTR_KEY_USER); }), ZR_OK);
    linuxif_vfs_release(fp, &kRoot);
}

// The switches: each bit set and cleared by its request; error injection
// is refused after its argument was read.
TEST_F(SdReq, PerFileSwitches)
{
    zrnode_t *z = Node(File("sw"));
    ASSERT_NE(z, nullptr);
    uint64_t mask = 0x5;
    arm_bad();
    // The flags carry over from row to row: after the first two both switches are on, and the next
    // two turn them off one at a time. The error injection rows name no bits, so they must leave
    // the flags alone, and ZR_EFAULT for the bad address shows that the argument is read before
    // the request is refused.
    struct Case {
        const char *what;
        Handler h;
        const void *arg;
        ZrError_t want;
        uint32_t set, clear;
    } cases[] = {
        {"concurrent writes on", ExtApiSetConcWrite, nullptr, ZR_OK, ZR_CONCWRITE, 0},
        {"hole reads fail", ExtApiSetRdholeFail, nullptr, ZR_OK, ZR_HOLEREAD_FAIL, 0},
        {"concurrent writes off", ExtApiClearConcWrite, nullptr, ZR_OK, 0, ZR_CONCWRITE},
        {"hole reads succeed", ExtApiClearRdholeFail, nullptr, ZR_OK, 0, ZR_HOLEREAD_FAIL},
        {"error injection on", ExtApiSetErrInjection, &mask, ZR_ENOTSUPP, 0, 0},
        {"error injection off", ExtApiClearErrInjection, &mask, ZR_ENOTSUPP, 0, 0},
        {"error injection, bad address", ExtApiSetErrInjection, g_bad, ZR_EFAULT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the two switches are compared, since other bits of the same word may change on
        // their own. Working from the value before the call also proves that setting or clearing
        // one switch leaves the other as it was.
        constexpr uint32_t kSwitches = ZR_CONCWRITE | ZR_HOLEREAD_FAIL;
        uint32_t before = Spun(z, [&] { return z->zr_flags & kSwitches; });
        EXPECT_EQ(Call(c.h, z, c.arg), c.want);
        EXPECT_EQ(Spun(z, [&] { return z->zr_flags & kSwitches; }), (before & ~c.clear) | c.set);
    }
}

}  // namespace
