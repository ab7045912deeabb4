// The per-file request wrappers against a recording kernel side: for every
// wrapper the request number, the record bytes it sends, the outputs it
// writes on success and leaves alone on failure, and the errno it passes
// through unchanged; then the edge cases of the request family, the names
// that must fit their fields, and a file of another file system through the
// real system call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "extapi/zrapi.h"
#include "extapi/zrapi_int.h"
#include "tests/extapi/fake_kernel.h"

namespace {

using fakekernel::Bytes;
using fakekernel::FakeKernel;
using fakekernel::Rec;

// An errno no wrapper makes up by itself.
constexpr int kRefused = EXDEV;

// What the kernel writes back on success: bytes over the record.
std::function<void(void *)> over(const Rec &r)
{
    // The lambda keeps its own copy of the bytes, because the Rec is usually a temporary that is
    // gone before the reply is made. Just b.size() bytes are written: AllocSpace sends 32 bytes
    // and gets Rec(16) back, so bytes 16 to 31 of its record stay as they were sent.
    return [b = r.b](void *arg) { memcpy(arg, b.data(), b.size()); };
}

// One row of a wrapper table, carried out by Run. The functions mostly capture locals of the test
// body by reference, so a row must not outlive the test that builds it.
struct Case {
    std::string name;
    uint32_t request;
    std::function<int(int fd)> call;
    // Says whether the request came with a non-null argument, which an empty sent cannot tell:
    // GetFsName passes a buffer but has no bytes recorded, while BulkFlush passes no argument at
    // all.
    bool with_record;
    // The whole record as record_size measures it, not just the fields that matter. Bytes that a
    // row's Rec leaves at zero are compared too, so stray data in padding or in a reply field
    // makes the row fail.
    Bytes sent;
    std::function<void(void *arg)> reply;   // null: nothing comes back
    std::function<void()> reset;            // puts the outputs to their starting values
    std::function<void(bool ok)> check;     // the outputs after success or failure
};

// Each test gets a new fixture, so recorded calls, the answer function and the pipe's status flags
// do not carry over from one test to another. Within one test the rows share all three.
class Wrappers : public ::testing::Test {
protected:
    FakeKernel kernel;
    int fd = -1;
    int pipefd[2] = {-1, -1};

    // A real descriptor: the real-time wrappers change its status flags.
    void SetUp() override
    {
        ASSERT_EQ(pipe(pipefd), 0);
        fd = pipefd[0];
    }
    void TearDown() override
    {
        // TearDown also runs when the pipe could not be made. Both descriptors are then still -1,
        // and closing them does nothing but return an error that is ignored here.
        close(pipefd[0]);
        close(pipefd[1]);
    }

    // Puts one row through the wrapper twice, first with a kernel that accepts and then with one
    // that refuses. The bytes sent must be the same both times, so the expected record is built
    // from the values that reset restores and not from what the first pass returned.
    void Run(const Case &c)
    {
        SCOPED_TRACE(c.name);
        for (bool ok : {true, false}) {
            // Without this the refused pass would find two calls recorded, and the check for
            // exactly one would fail.
            kernel.Clear();
            // Must come before the call in both passes. After the accepted AllocSpace, size is
            // 4096; if it were not put back to 100, the second pass would send 4096 and also start
            // its check from the wrong value.
            if (c.reset)
                c.reset();
            // The function refers to ok and c, so it is good for this pass alone. Each pass
            // installs a new one before it makes its request.
            kernel.answer = [&](int, unsigned long, void *arg) {
                // A refusal leaves the record untouched, so an output that differs afterwards was
                // changed by the wrapper itself.
                if (!ok)
                    return kRefused;
                if (c.reply)
                    c.reply(arg);
                return 0;
            };
            EXPECT_EQ(c.call(fd), ok ? 0 : kRefused) << (ok ? "success" : "refused");
            auto calls = kernel.Calls();
            // Exactly one request also means that a refused one is not tried again. A failure here
            // leaves Run at once, which keeps calls[0] below from reading an empty vector.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].fd, fd);
            EXPECT_EQ(calls[0].request, c.request);
            EXPECT_EQ(calls[0].with_record, c.with_record);
            EXPECT_EQ(calls[0].sent, c.sent);
            if (c.check)
                c.check(ok);
        }
    }
};

TEST_F(Wrappers, SpaceExtentsAndLayout)
{
    // The variable reserved goes to MoveRange, whose reply writes 999 at offset 0. Its check
    // expects the sentinel after success as well as after failure, so that wrapper must not store
    // anything there.
    uint64_t size, offset, ao, as, start, end, nblks, freed, next, reserved;
    uint32_t more, num;
    int status;
    ZrExternalExtent_t ext[3];
    PhysLocReply_t pl;
    // Every byte is 0xEE, the same as the memset of pl in fill. A 64-bit field of pl that was not
    // written therefore equals kSentinel, and a 32-bit one equals 0xEEEEEEEE.
    const uint64_t kSentinel = 0xEEEEEEEEEEEEEEEEull;
    // Arguments that are read as well as written get small distinct values that turn up in the
    // expected record, such as size 100 and num 3. Those that are just written get the sentinel,
    // which must not appear in the bytes sent.
    auto fill = [&] {
        size = 100, offset = 200;
        ao = as = nblks = freed = next = reserved = kSentinel;
        start = 1, end = 2;
        more = 0xEEEEEEEE, num = 3, status = -7;
        memset(&pl, 0xEE, sizeof pl);
    };
    // The numbers within a row differ so that two swapped fields are noticed. Argument order and
    // record order are not the same everywhere: VerifyAlloc(f, 5, 6, 7) sends 6 at offset 0 and 5
    // at offset 8, and GetAllocatedRange(f, 10, 20, 3) sends 20 before 10.
    const Case cases[] = {
        {"AllocSpace", F_ALLOCSPACE, [&](int f) { return ZrApi_AllocSpace(f, &size, &offset, 0xAFF, 0x2); }, true,
         Rec(32).u64(0, 100).u64(8, 200).u64(16, 0xAFF).u32(24, 0x2), over(Rec(16).u64(0, 4096).u64(8, 8192)), fill,
         [&](bool ok) {
             EXPECT_EQ(size, ok ? 4096u : 100u);
             EXPECT_EQ(offset, ok ? 8192u : 200u);
         }},
        {"VerifyAlloc", F_VERIFYALLOC, [](int f) { return ZrApi_VerifyAlloc(f, 5, 6, 7); }, true,
         Rec(24).u64(0, 6).u64(8, 5).u32(16, 7), nullptr, nullptr, nullptr},
        {"GetAllocatedRange", F_GETALLOCATEDRANGE,
         [&](int f) { return ZrApi_GetAllocatedRange(f, 10, 20, 3, &ao, &as, &more); }, true,
         Rec(24).u64(0, 20).u64(8, 10).u32(16, 3), over(Rec(24).u64(0, 300).u64(8, 400).u32(16, 1)), fill,
         [&](bool ok) {
             // The reply has the same crossed order as the request: the 300 at offset 0 goes to as
             // and the 400 at offset 8 to ao, although the call passes ao first.
             EXPECT_EQ(as, ok ? 300u : kSentinel);
             EXPECT_EQ(ao, ok ? 400u : kSentinel);
             EXPECT_EQ(more, ok ? 1u : 0xEEEEEEEEu);
         }},
        {"LoadExtents", F_LOADEXTENTS, [](int f) { return ZrApi_LoadExtents(f, 11, 12); }, true,
         Rec(24).u64(0, 11).u64(8, 12), nullptr, nullptr, nullptr},
        {"PunchHole", F_PUNCHHOLE, [&](int f) { return ZrApi_PunchHole(f, &start, &end, &nblks, &freed); }, true,
         Rec(32).u64(0, 1).u64(8, 2), over(Rec(32).u64(0, 10).u64(8, 20).u64(16, 30).u64(24, 40)), fill,
         [&](bool ok) {
             // start and end go out as 1 and 2 and come back as 10 and 20. The other two are
             // results alone: offsets 16 and 24 are sent as zero even though the variables hold
             // the sentinel.
             EXPECT_EQ(start, ok ? 10u : 1u);
             EXPECT_EQ(end, ok ? 20u : 2u);
             EXPECT_EQ(nblks, ok ? 30u : kSentinel);
             EXPECT_EQ(freed, ok ? 40u : kSentinel);
         }},
        {"SetFileSize", F_SETFILESIZE, [](int f) { return ZrApi_SetFileSize(f, 99); }, true, Rec(8).u64(0, 99),
         nullptr, nullptr, nullptr},
        {"GetExtList", F_GETEXTLIST, [&](int f) { return ZrApi_GetExtList(f, 4096, &num, ext); }, true,
         Rec(24).u64(0, 4096).u32(8, 3).ptr(16, ext), over(Rec(8).u32(0, 2)), fill,
         [&](bool ok) { EXPECT_EQ(num, ok ? 2u : 3u); }},
        {"GetPhysLoc", F_GETPHYSLOC, [&](int f) { return ZrApi_GetPhysLoc(f, 77, &pl); }, true, Rec(72).u64(0, 77),
         over(Rec(72).u64(0, 1).u64(8, 2).u64(16, 3).u32(24, 4).u32(28, 5).u64(32, 6).u64(40, 7).u64(48, 8)
                  .u64(56, 9).u32(64, 10)),
         fill,
         [&](bool ok) {
             // The caller's pl is full of 0xEE while the record sent is zero apart from the 77, so
             // the request is not made from the caller's structure. The four fields checked come
             // from offsets 0, 28, 56 and 64, which covers both ends of the reply.
             EXPECT_EQ(pl.pr_extent.ex_frbase, ok ? 1u : kSentinel);
             EXPECT_EQ(pl.pr_extent.ex_depth, ok ? 5u : 0xEEEEEEEEu);
             EXPECT_EQ(pl.pr_blkoffset, ok ? 9u : kSentinel);
             EXPECT_EQ(pl.pr_edev, ok ? 10u : 0xEEEEEEEEu);
         }},
        {"SwapExtents", F_SWAPEXTENTS, [](int f) { return ZrApi_SwapExtents(f, 0x1234, 55); }, true,
         Rec(16).u64(0, 0x1234).u32(8, 55), nullptr, nullptr, nullptr},
        {"SwapRange", F_SWAPRANGE,
         [&](int f) { return ZrApi_SwapRange(f, 7, 8, 9, tmspec_t{10, 11}, 1, &next); }, true,
         Rec(40).u64(0, 7).u64(8, 8).u64(16, 9).u32(24, 10).u32(28, 11).u32(32, 1), over(Rec(8).u64(0, 4444)), fill,
         [&](bool ok) { EXPECT_EQ(next, ok ? 4444u : kSentinel); }},
        {"MoveRange", F_MOVERANGE,
         [&](int f) { return ZrApi_MoveRange(f, 1, 2, 3, 4, tmspec_t{5, 6}, tmspec_t{7, 8}, 2, &reserved); }, true,
         Rec(56).u64(0, 1).u64(8, 2).u64(16, 3).u64(24, 4).u32(32, 5).u32(36, 6).u32(40, 7).u32(44, 8).u32(48, 2),
         over(Rec(8).u64(0, 999)), fill, [&](bool) { EXPECT_EQ(reserved, kSentinel); }},
        {"SetAffinity", F_SETAFFINITY, [](int f) { return ZrApi_SetAffinity(f, 0x0102030405060708ull); }, true,
         Rec(8).u64(0, 0x0102030405060708ull), nullptr, nullptr, nullptr},
        {"GetAffinity", F_GETAFFINITY, [&](int f) { return ZrApi_GetAffinity(f, &next); }, true, Rec(8),
         over(Rec(8).u64(0, 0xABC)), fill, [&](bool ok) { EXPECT_EQ(next, ok ? 0xABCu : kSentinel); }},
        {"SetPerfectFitStatus", F_SETPERFECTFITSTATUS, [](int f) { return ZrApi_SetPerfectFitStatus(f, 1); }, true,
         Rec(8).u32(0, 1), nullptr, nullptr, nullptr},
        {"GetPerfectFitStatus", F_GETPERFECTFITSTATUS, [&](int f) { return ZrApi_GetPerfectFitStatus(f, &status); },
         true, Rec(8), over(Rec(8).u32(0, 1)), fill, [&](bool ok) { EXPECT_EQ(status, ok ? 1 : -7); }},
    };
    // An ASSERT that fails in Run returns from Run and not from this loop, so the remaining rows
    // are still tried.
    for (const Case &c : cases)
        Run(c);
}

TEST_F(Wrappers, StatusNamesAndConfiguration)
{
    // These structures start at zero instead of a sentinel, so each reply puts a non-zero value in
    // the fields that are checked. Otherwise a wrapper that copied nothing back would pass.
    StatReply_t st;
    OpenStatReply_t os;
    StatPlusReply_t sp;
    ExtendedStat_t es;
    StatFsReply_t sf;
    GetLinkInfo_t li;
    VerInfoReply_t vi;
    char name[ZREXT_NAME_SIZE], path[ZREXT_PATH_MAX];
    uint32_t ord, breadth, depth, flags, bsize, keycnt;
    uint64_t tot, freeb, keys[4];
    ZrDiskInfo_t dinfo[2];
    int dcnt;
    auto fill = [&] {
        memset(&st, 0, sizeof st);
        memset(&os, 0, sizeof os);
        memset(&sp, 0, sizeof sp);
        memset(&es, 0, sizeof es);
        memset(&sf, 0, sizeof sf);
        memset(&li, 0, sizeof li);
        // The flags are an input: the row expects this 1 at offset 0 of the record sent, and the
        // reply then replaces it with 2.
        li.li_flags = 1;
        memset(&vi, 0, sizeof vi);
        // The text buffers need a terminated starting value, because the checks after a refusal
        // compare them as strings.
        snprintf(name, sizeof name, "unset");
        snprintf(path, sizeof path, "unset");
        ord = 3, breadth = depth = flags = bsize = 77;
        tot = freeb = 77;
        keycnt = 4;
        dcnt = 2;
    };
    // Here the reply does not go over the record but through the pointer inside it, as the
    // caller's own path buffer is handed to the kernel. The record is copied out to read its
    // fields, and path_len, which is ZREXT_PATH_MAX in this row, bounds the write.
    auto write_path = [](void *arg) {
        GetPathReq_t r;
        memcpy(&r, arg, sizeof r);
        snprintf(reinterpret_cast<char *>(r.path), r.path_len, "/dir/sub");
    };
    const Case cases[] = {
        {"ZrFstat", F_ZRSTAT, [&](int f) { return ZrApi_ZrFstat(f, &st); }, true, Rec(64),
         over(Rec(64).u32(4, 0x41ED).u64(8, 0x77).u32(36, 4096)), fill,
         [&](bool ok) {
             EXPECT_EQ(st.sr_mode, ok ? 0x41EDu : 0u);
             EXPECT_EQ(st.sr_ino, ok ? 0x77u : 0u);
         }},
        {"ZrOpenStat", F_OPENSTAT, [&](int f) { return ZrApi_ZrOpenStat(f, &os); }, true, Rec(20),
         over(Rec(20).u32(8, 2).u32(16, 1)), fill,
         [&](bool ok) { EXPECT_EQ(os.os_opencount, ok ? 2u : 0u); }},
        {"StatPlus", F_STATPLUS, [&](int f) { return ZrApi_StatPlus(f, &sp); }, true, Rec(96),
         over(Rec(96).u32(48, 2)), fill, [&](bool ok) { EXPECT_EQ(sp.sr_storestate, ok ? 2 : 0); }},
        {"ExtendedStat", F_EXTENDEDSTAT, [&](int f) { return ZrApi_ExtendedStat(f, &es); }, true, Rec(104),
         over(Rec(104).u64(88, 0x55).u32(100, 9)), fill,
         [&](bool ok) {
             EXPECT_EQ(es.sr_affinity, ok ? 0x55u : 0u);
             EXPECT_EQ(es.sr_user_flags, ok ? 9u : 0u);
         }},
        {"StatFs", F_STATFS, [&](int f) { return ZrApi_StatFs(f, &sf); }, true, Rec(64),
         over(Rec(64).u32(0, 0x100).u32(4, 4096)), fill, [&](bool ok) { EXPECT_EQ(sf.fr_options, ok ? 0x100u : 0u); }},
        {"GetFsName", F_GETFSNAME, [&](int f) { return ZrApi_GetFsName(f, name, sizeof name); }, true, Bytes{},
         over(Rec(6).text(0, "qvfs1")), fill, [&](bool ok) { EXPECT_STREQ(name, ok ? "qvfs1" : "unset"); }},
        {"GetFullPath", F_GETFULLPATH, [&](int f) { return ZrApi_GetFullPath(f, 0, 0x42, path, sizeof path); }, true,
         Rec(32).u64(0, 0).u64(8, 0x42).ptr(16, path).u32(24, ZREXT_PATH_MAX), write_path, fill,
         [&](bool ok) { EXPECT_STREQ(path, ok ? "/dir/sub" : "unset"); }},
        {"GetLinkInfo", F_GETLINKINFO, [&](int f) { return ZrApi_GetLinkInfo(f, &li); }, true, Rec(272).u32(0, 1),
         over(Rec(272).u32(0, 2).u64(8, 55).text(16, "link")), fill,
         [&](bool ok) {
             EXPECT_EQ(li.li_flags, ok ? 2u : 1u);
             EXPECT_EQ(li.li_parent_inode, ok ? 55u : 0u);
         }},
        {"GetVerInfo", F_GETVERINFO, [&](int f) { return ZrApi_GetVerInfo(f, &vi); }, true, Rec(200),
         over(Rec(200).text(0, "7.1.0").u32(192, 16)), fill,
         [&](bool ok) { EXPECT_EQ(vi.vr_apiversion, ok ? 16u : 0u); }},
        {"GetSgName by ordinal", F_GETSGNAME, [&](int f) { return ZrApi_GetSgName(f, SGNAME_BY_ORDINAL, &ord, name); },
         true, Rec(264).u32(0, 1).u32(8, 3), over(Rec(256).text(0, "DataFiles")), fill,
         [&](bool ok) {
             // The reply lies over the request: the name comes back at offset 0, where the flags
             // were sent. In this mode the ordinal is the input, sent as 3 at offset 8, and it
             // must still be 3 after the name has arrived.
             EXPECT_STREQ(name, ok ? "DataFiles" : "unset");
             EXPECT_EQ(ord, 3u);
         }},
        {"GetSgName by name", F_GETSGNAME,
         [&](int f) {
             // The name is the input in this row, but fill has just set it to "unset", so the call
             // itself must put it in place. It goes at offset 8, where the other mode sends the
             // ordinal. The old ordinal 3 is not sent, and the 5 at offset 0 of the reply becomes
             // the new one.
             snprintf(name, sizeof name, "MetaFiles");
             return ZrApi_GetSgName(f, 0, &ord, name);
         },
         true, Rec(264).text(8, "MetaFiles"), over(Rec(256).u32(0, 5)), fill,
         [&](bool ok) { EXPECT_EQ(ord, ok ? 5u : 3u); }},
        {"GetSgInfo", F_GETSGINFO,
         [&](int f) {
             // keys and keycnt travel as addresses at offsets 8 and 16, for the kernel to fill
             // directly. The reply reuses those places for other values, 600 at offset 8 and 16 at
             // offset 16, so the wrapper has nothing to copy for the keys and the row does not
             // check them.
             return ZrApi_GetSgInfo(f, 2, &tot, &freeb, &breadth, &depth, &flags, &bsize, name, keys, &keycnt);
         },
         true, Rec(288).u32(0, 2).ptr(8, keys).ptr(16, &keycnt),
         over(Rec(288).u64(0, 1000).u64(8, 600).u32(16, 16).u32(20, 4).u32(24, 0x3).u32(28, 4096).text(32, "Meta")),
         fill,
         [&](bool ok) {
             EXPECT_EQ(tot, ok ? 1000u : 77u);
             EXPECT_EQ(freeb, ok ? 600u : 77u);
             EXPECT_EQ(breadth, ok ? 16u : 77u);
             EXPECT_EQ(depth, ok ? 4u : 77u);
             EXPECT_EQ(flags, ok ? 3u : 77u);
             EXPECT_EQ(bsize, ok ? 4096u : 77u);
             EXPECT_STREQ(name, ok ? "Meta" : "unset");
         }},
        {"GetDiskInfo", F_GETDISKINFO, [&](int f) { return ZrApi_GetDiskInfo(f, 1, dinfo, &dcnt); }, true,
         Rec(24).u32(0, 1).ptr(8, dinfo).ptr(16, &dcnt), nullptr, fill, nullptr},
    };
    for (const Case &c : cases)
        Run(c);
}

TEST_F(Wrappers, AttributesSecurityAndQuotas)
{
    int64_t crt;
    uint32_t ntattr, vop;
    NTSecurityInfo_t nt;
    uint8_t sd[64];
    GetQuotaReply_t gr;
    auto fill = [&] {
        // The old value goes out with the request: GetNtCreateTime is expected to send this -9 and
        // GetNtAttributes the 0xEE below. Changing either value here means changing the expected
        // record in its row.
        crt = -9;
        ntattr = 0xEE;
        vop = 0xEE;
        // The key 99 tells apart two wrappers that share one request number. GetNTSecurity must
        // send zero at offset 8 whatever key the caller holds, while GetNTSecurityByKey must send
        // the 99. The address of sd goes along unread.
        nt = NTSecurityInfo_t{64, 0, 99, reinterpret_cast<uintptr_t>(sd)};
        memset(&gr, 0xEE, sizeof gr);
    };
    // Field positions follow from the name sizes. AtomicSetxattr has 16 bytes of name at offset
    // 10, so its data starts at 26. GetQuota sends the type first and the name at 8, while
    // SetQuota sends the name first and the type at 256. SetQuota's last argument, 60, lands at
    // 260, ahead of the 100 and 50.
    const Case cases[] = {
        {"SetNtCreateTime", F_SETNTCREATETIME, [](int f) { return ZrApi_SetNtCreateTime(f, 116444736010000000ll); },
         true, Rec(8).u64(0, 116444736010000000ull), nullptr, nullptr, nullptr},
        {"GetNtCreateTime", F_GETNTCREATETIME, [&](int f) { return ZrApi_GetNtCreateTime(f, &crt); }, true,
         Rec(8).u64(0, static_cast<uint64_t>(-9)), over(Rec(8).u64(0, 1234)), fill,
         [&](bool ok) { EXPECT_EQ(crt, ok ? 1234 : -9); }},
        {"SetNtAttributes", F_SETNTATTRIBUTES, [](int f) { return ZrApi_SetNtAttributes(f, 0x21); }, true,
         Rec(4).u32(0, 0x21), nullptr, nullptr, nullptr},
        {"GetNtAttributes", F_GETNTATTRIBUTES, [&](int f) { return ZrApi_GetNtAttributes(f, &ntattr); }, true,
         Rec(4).u32(0, 0xEE), over(Rec(4).u32(0, 0x80)), fill,
         [&](bool ok) { EXPECT_EQ(ntattr, ok ? 0x80u : 0xEEu); }},
        {"SetNTSecurity", F_SETNTSECURITY, [&](int f) { return ZrApi_SetNTSecurity(f, &nt); }, true,
         Rec(24).u32(0, 64).u64(8, 99).ptr(16, sd), over(Rec(24).u32(0, 64).u64(8, 0x4000000001ull).ptr(16, sd)),
         fill, [&](bool ok) { EXPECT_EQ(nt.nt_key, ok ? 0x4000000001ull : 99u); }},
        {"GetNTSecurity", F_GETNTSECURITY, [&](int f) { return ZrApi_GetNTSecurity(f, &nt); }, true,
         Rec(24).u32(0, 64).ptr(16, sd), over(Rec(24).u32(0, 64).u32(4, 40).u64(8, 0x2800000007ull).ptr(16, sd)),
         fill, [&](bool ok) { EXPECT_EQ(nt.nt_outsize, ok ? 40u : 0u); }},
        {"GetNTSecurityByKey", F_GETNTSECURITY, [&](int f) { return ZrApi_GetNTSecurityByKey(f, &nt); }, true,
         Rec(24).u32(0, 64).u64(8, 99).ptr(16, sd), nullptr, fill, nullptr},
        {"AtomicSetxattr", F_ATOMICSETXATTR,
         [](int f) { return ZrApi_AtomicSetxattr(f, 100, 200, 3, "user.abc", "xyz"); }, true,
         Rec(1052).u32(0, 100).u32(4, 200).u16(8, 3).text(10, "user.abc").text(26, "xyz"), nullptr, nullptr, nullptr},
        {"GetQuota", F_GETQUOTA, [&](int f) { return ZrApi_GetQuota(f, 'U', "alice", &gr); }, true,
         Rec(264).u32(0, 'U').text(8, "alice"), over(Rec(32).u64(0, 1).u64(8, 2).u64(16, 3).u32(24, 4).u32(28, 5)),
         fill,
         [&](bool ok) {
             // The reply is 32 bytes over a 264-byte record, so its limits replace the type and
             // the start of the name that were sent. The values 1, 3 and 5 are read from offsets
             // 0, 16 and 28.
             EXPECT_EQ(gr.gr_hardlimit, ok ? 1u : 0xEEEEEEEEEEEEEEEEull);
             EXPECT_EQ(gr.gr_cursize, ok ? 3u : 0xEEEEEEEEEEEEEEEEull);
             EXPECT_EQ(gr.gr_timeout, ok ? 5u : 0xEEEEEEEEu);
         }},
        // The type letter is widened with its sign.
        {"SetQuota", F_SETQUOTA, [](int f) { return ZrApi_SetQuota(f, static_cast<char>(0xC7), "staff", 100, 50, 60); },
         true, Rec(280).text(0, "staff").u32(256, 0xFFFFFFC7).u32(260, 60).u64(264, 100).u64(272, 50), nullptr, nullptr,
         nullptr},
        // vop_error is 0 after a failed request.
        {"DirQuota", F_DIRQUOTA, [&](int f) { return ZrApi_DirQuota(f, DIRQUOTA_CREATE, &vop); }, true,
         Rec(40).u32(0, 3), over(Rec(40).u32(0, 7)), fill, [&](bool ok) { EXPECT_EQ(vop, ok ? 7u : 0u); }},
    };
    for (const Case &c : cases)
        Run(c);
}

// The real-time rows also change the mark in the pipe's status flags. That change is not recorded
// as a request, so the count of one still holds, and the state of the mark itself is not checked
// in this table.
TEST_F(Wrappers, RealTimeBulkAndDiagnostics)
{
    int32_t rtios, limit, cur, hint, rcur, rreq;
    uint32_t clients, state, rclients;
    int maxclient;
    RtClientStat_t stats[4];
    RtClientStat_v3_t stats3[4];
    LatencyMeasure_t lm;
    uint8_t out[64];
    // A header of 16 bytes followed by one entry, aligned so that it can be used as the message
    // structure. It is zeroed because the row compares the whole buffer, including the bytes after
    // the file name.
    alignas(8) uint8_t bc[16 + sizeof(BulkCreate1_t)] = {};
    auto *bcm = reinterpret_cast<BulkCreate_t *>(bc);
    bcm->bc_count = 1;
    // The fake kernel reads this size at offset 4 to know how many bytes to record. A smaller
    // value would cut the recorded message short, and a larger one would make it read past the end
    // of bc.
    bcm->bc_msgsize = sizeof bc;
    bcm->bc_flags = 0x2;
    snprintf(bcm->bc_file[0].bc_name, sizeof bcm->bc_file[0].bc_name, "newfile");
    auto fill = [&] {
        rtios = 10;
        limit = cur = hint = rcur = rreq = -1;
        clients = state = rclients = 0xEE;
        // Equals the number of entries in stats and stats3. It is sent as the room available and
        // comes back as the kernel's count, which may be larger: the first row passes 4 and gets
        // 9.
        maxclient = 4;
        memset(&lm, 0, sizeof lm);
        lm.lat_version = 7;
        // A stale count, there to show that the wrapper clears it: the record sent has zero at
        // offset 4, and after a refusal the caller's field is 0 and not 99.
        lm.lat_count = 99;
    };
    const Case cases[] = {
        {"EnableRtio", F_ENABLERTIO, [](int f) { return ZrApi_EnableRtio(f, 0); }, false, Bytes{}, nullptr, nullptr,
         nullptr},
        {"EnableRtio without load", F_ENABLERTIO, [](int f) { return ZrApi_EnableRtio(f, 1); }, true,
         Rec(16).u32(4, RTIO_NOLOAD), nullptr, nullptr, nullptr},
        {"DisableRtio", F_DISABLERTIO, [](int f) { return ZrApi_DisableRtio(f); }, false, Bytes{}, nullptr, nullptr,
         nullptr},
        {"SetRtio", F_SETRTIO, [&](int f) { return ZrApi_SetRtio(f, &rtios, 0x9, 2); }, true,
         Rec(16).u32(0, 10).u32(4, 0x9).u32(8, 2), over(Rec(8).u32(0, 8).u32(4, 1)), fill,
         [&](bool ok) { EXPECT_EQ(rtios, ok ? 8 : 10); }},
        {"GetRtio", F_GETRTIO, [&](int f) { return ZrApi_GetRtio(f, 1, &limit, &cur, &hint, &clients, &state); }, true,
         Rec(36).u32(4, 0x40).u32(8, 1),
         over(Rec(24).u32(0, 1).u32(4, 0x3).u32(8, 100).u32(12, 7).u32(16, 2).u32(20, 3)), fill,
         [&](bool ok) {
             // The state comes from offset 4 and the limit from offset 8, the places where the
             // request carried 0x40 and the caller's 1. A wrapper that took them without a reply
             // would return those inputs instead.
             EXPECT_EQ(limit, ok ? 100 : -1);
             EXPECT_EQ(cur, ok ? 7 : -1);
             EXPECT_EQ(hint, ok ? 2 : -1);
             EXPECT_EQ(clients, ok ? 3u : 0xEEu);
             EXPECT_EQ(state, ok ? 3u : 0xEEu);
         }},
        {"GetRtio_V3", F_GETRTIO_V3,
         [&](int f) {
             // The first four reply fields lie as in GetRtio, but two more values follow at
             // offsets 16 and 20. They push the hint from 16 to 24 and the clients from 20 to 28,
             // so the two replies cannot be read with one layout.
             return ZrApi_GetRtio_V3(f, 1, &limit, &cur, &rcur, &rreq, &hint, &clients, &rclients, &state);
         },
         true, Rec(36).u32(4, 0x40).u32(8, 1),
         over(Rec(36).u32(0, 1).u32(4, 0x21).u32(8, 100).u32(12, 7).u32(16, 5).u32(20, 6).u32(24, 2).u32(28, 3)
                  .u32(32, 4)),
         fill,
         [&](bool ok) {
             EXPECT_EQ(limit, ok ? 100 : -1);
             EXPECT_EQ(cur, ok ? 7 : -1);
             EXPECT_EQ(rcur, ok ? 5 : -1);
             EXPECT_EQ(rreq, ok ? 6 : -1);
             EXPECT_EQ(hint, ok ? 2 : -1);
             EXPECT_EQ(clients, ok ? 3u : 0xEEu);
             EXPECT_EQ(rclients, ok ? 4u : 0xEEu);
             EXPECT_EQ(state, ok ? 0x21u : 0xEEu);
         }},
        {"QosClientStats", F_GETCLIENTQOS, [&](int f) { return ZrApi_QosClientStats(f, 1, &maxclient, stats); }, true,
         Rec(16).u32(0, 4).u32(4, 1).ptr(8, stats), over(Rec(8).u32(0, 9)), fill,
         [&](bool ok) { EXPECT_EQ(maxclient, ok ? 9 : 4); }},
        {"QosClientStats_V3", F_GETCLIENTQOS_V3,
         [&](int f) { return ZrApi_QosClientStats_V3(f, 2, &maxclient, stats3); }, true,
         Rec(16).u32(0, 4).u32(4, 2).ptr(8, stats3), over(Rec(8).u32(0, 1)), fill,
         [&](bool ok) { EXPECT_EQ(maxclient, ok ? 1 : 4); }},
        {"BulkCreate", F_BULKCREATE, [&](int f) { return ZrApi_BulkCreate(f, bcm); }, true, Bytes(bc, bc + sizeof bc),
         nullptr, nullptr, nullptr},
        {"BulkFlush", F_BULKFLUSH, [](int f) { return ZrApi_BulkFlush(f); }, false, Bytes{}, nullptr, nullptr, nullptr},
        {"RetrieveFile", F_RETRIEVEFILE, [](int f) { return ZrApi_RetrieveFile(f); }, false, Bytes{}, nullptr, nullptr,
         nullptr},
        {"RunEventCommand", F_RUNEVENTCMD, [&](int f) { return ZrApi_RunEventCommand(f, 4, 0x1234, out); }, true,
         Rec(24).u32(0, 4).u64(8, 0x1234).ptr(16, out), nullptr, nullptr, nullptr},
        // The caller's record goes as it is, with the flags set and no count.
        {"MeasureLatency", F_CHECKLATENCY, [&](int f) { return ZrApi_MeasureLatency(f, 3, &lm); }, true,
         Rec(48).put(0, "\x07", 1).u32(8, 3), over(Rec(48).put(0, "\x07", 1).u32(4, 4).u32(8, 3).u64(16, 11)), fill,
         [&](bool ok) {
             // The zero after a refusal has two causes: the count was 99 and the wrapper cleared
             // it, while the first measurement was already zero from fill.
             EXPECT_EQ(lm.lat_count, ok ? 4u : 0u);
             EXPECT_EQ(lm.lat_measure[0], ok ? 11u : 0u);
         }},
        {"SetErrInjection", F_SETERRINJECTION, [](int f) { return ZrApi_SetErrInjection(f, 0xF0F0); }, true,
         Rec(8).u64(0, 0xF0F0), nullptr, nullptr, nullptr},
        {"ClearErrInjection", F_CLEARERRINJECTION, [](int f) { return ZrApi_ClearErrInjection(f, 0x0F); }, true,
         Rec(8).u64(0, 0x0F), nullptr, nullptr, nullptr},
        {"SetRdHoleFail", F_SETRDHOLEFAIL, [](int f) { return ZrApi_SetRdHoleFail(f); }, false, Bytes{}, nullptr,
         nullptr, nullptr},
        {"ClearRdHoleFail", F_CLEARRDHOLEFAIL, [](int f) { return ZrApi_ClearRdHoleFail(f); }, false, Bytes{}, nullptr,
         nullptr, nullptr},
        {"SetConcWrite", F_SETCONCWRITE, [](int f) { return ZrApi_SetConcWrite(f); }, false, Bytes{}, nullptr, nullptr,
         nullptr},
        {"ClearConcWrite", F_CLEARCONCWRITE, [](int f) { return ZrApi_ClearConcWrite(f); }, false, Bytes{}, nullptr,
         nullptr, nullptr},
    };
    for (const Case &c : cases)
        Run(c);
}

TEST_F(Wrappers, InternalGroup)
{
    uint32_t fieldlen, buflen;
    uint8_t data[2048], split[8];
    alignas(8) uint8_t bl[16 + sizeof(BulkLinkEntry_t)] = {};
    auto *blm = reinterpret_cast<BulkLink_t *>(bl);
    blm->bl_entry_count = 1;
    // As with the bulk create message, the fake kernel takes the length to record from this field,
    // so it must match the buffer exactly.
    blm->bl_msgsize = sizeof bl;
    blm->bl_entry[0].ble_inode = 0x99;
    // The length counts the four letters of "link" without the terminator that snprintf adds.
    blm->bl_entry[0].ble_name_len = 4;
    snprintf(blm->bl_entry[0].ble_name, sizeof blm->bl_entry[0].ble_name, "link");
    auto fill = [&] {
        fieldlen = 0xEE;
        // buflen works both ways: the room of 2048 is sent at offset 60, and the 40 written there
        // comes back. fieldlen is a result alone, so offset 56 is sent as zero and not as 0xEE.
        buflen = sizeof data;
    };
    // SetExternalRep sends its one length, 5, twice, at offsets 56 and 60, where GetExternalRep
    // gets back two separate lengths. The key has the 32 bytes from 24 to 55, and the argument 300
    // comes after both lengths, at 64.
    const Case cases[] = {
        {"BulkLink", F_BULKLINK, [&](int f) { return ZrApi_BulkLink(f, blm); }, true, Bytes(bl, bl + sizeof bl),
         nullptr, nullptr, nullptr},
        {"SetIngestParam", F_SETINGESTPARAM, [](int f) { return ZrApi_SetIngestParam(f, 1, 2, 3); }, true,
         Rec(24).u64(0, 1).u64(8, 2).u32(16, 3), nullptr, nullptr, nullptr},
        {"SetFenceposts", F_SETFENCEPOSTS, [](int f) { return ZrApi_SetFenceposts(f, 4, 5); }, true,
         Rec(16).u64(0, 4).u64(8, 5), nullptr, nullptr, nullptr},
        {"SetExternalRep", F_SETEXTERNALREP,
         [&](int f) { return ZrApi_SetExternalRep(f, 0x11, 100, 200, 300, "key1", 5, data, 0x2, split); }, true,
         Rec(96).u32(0, 0x11).u64(8, 100).u64(16, 200).text(24, "key1").u32(56, 5).u32(60, 5).u64(64, 300)
             .ptr(72, data).u32(80, 0x2).ptr(88, split),
         nullptr, nullptr, nullptr},
        {"GetExternalRep", F_GETEXTERNALREP,
         [&](int f) { return ZrApi_GetExternalRep(f, 100, 200, "key1", &fieldlen, &buflen, data); }, true,
         Rec(96).u64(8, 100).u64(16, 200).text(24, "key1").u32(60, 2048).ptr(72, data),
         over(Rec(96).u32(56, 5).u32(60, 40)), fill,
         [&](bool ok) {
             EXPECT_EQ(fieldlen, ok ? 5u : 0xEEu);
             EXPECT_EQ(buflen, ok ? 40u : 2048u);
         }},
        {"RemoveExternalRep", F_RMEXTERNALREP, [](int f) { return ZrApi_RemoveExternalRep(f, 100, 0x8, "key1"); },
         true, Rec(96).u64(8, 100).text(24, "key1").u32(80, 0x8), nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases)
        Run(c);
}

// The edge cases of the family: what is refused without a request, what is
// still sent, and the outputs that may be null.
TEST_F(Wrappers, EdgeCases)
{
    const std::string n15(15, 'n'), n16(16, 'n');
    std::vector<uint8_t> data(1025, 'd');
    uint8_t out[64];
    // The limits are tested from both sides: commands 1 and 6 are sent, 0 and 7 are not. An
    // unknown command gives -1, which is not an errno, whereas an oversized attribute gives E2BIG.
    // A request count of 0 proves that the refusal came before the kernel was asked.
    const struct {
        const char *name;
        std::function<int(int)> call;
        int result;
        size_t requests;
    } cases[] = {
        {"event command 0", [&](int f) { return ZrApi_RunEventCommand(f, 0, 1, out); }, -1, 0},
        {"event command 1", [&](int f) { return ZrApi_RunEventCommand(f, 1, 1, out); }, 0, 1},
        {"event command 6", [&](int f) { return ZrApi_RunEventCommand(f, 6, 1, out); }, 0, 1},
        {"event command 7", [&](int f) { return ZrApi_RunEventCommand(f, 7, 1, out); }, -1, 0},
        {"xattr name 15, data 1024",
         [&](int f) { return ZrApi_AtomicSetxattr(f, 0, 0, 1024, n15.c_str(), data.data()); }, 0, 1},
        {"xattr name 16", [&](int f) { return ZrApi_AtomicSetxattr(f, 0, 0, 1, n16.c_str(), data.data()); }, E2BIG, 0},
        {"xattr data 1025", [&](int f) { return ZrApi_AtomicSetxattr(f, 0, 0, 1025, n15.c_str(), data.data()); },
         E2BIG, 0},
        {"GetRtio_V3 without outputs",
         [](int f) {
             // The fake kernel accepts here, so the wrapper gets as far as handing out its results
             // and must skip each null pointer.
             return ZrApi_GetRtio_V3(f, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         0, 1},
        {"SwapRange without next offset",
         [](int f) { return ZrApi_SwapRange(f, 1, 0, 4096, tmspec_t{0, 0}, 0, nullptr); }, 0, 1},
    };
    // No answer function is set in this test, so each request that gets through succeeds and its
    // record is left as it was sent.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kernel.Clear();
        EXPECT_EQ(c.call(fd), c.result);
        EXPECT_EQ(kernel.Calls().size(), c.requests);
    }

    // The xattr record sent whole: 15 characters and their terminator, 1024
    // bytes of data.
    kernel.Clear();
    ASSERT_EQ(ZrApi_AtomicSetxattr(fd, 0, 0, 1024, n15.c_str(), data.data()), 0);
    // Calls returns a copy of the list, so the bytes are copied out before that temporary goes
    // away. If nothing was recorded, at throws and the test fails instead of reading a missing
    // element.
    Bytes sent = kernel.Calls().at(0).sent;
    // The name field covers offsets 10 to 25. The expected 16 bytes are the 15 letters and the
    // zero that Rec starts with, so the terminator is compared as well.
    EXPECT_EQ(Bytes(sent.begin() + 10, sent.begin() + 26), Rec(16).text(0, n15).b);
    EXPECT_EQ(Bytes(sent.begin() + 26, sent.begin() + 26 + 1024), Bytes(1024, 'd'));

    // Perfect fit: any non-zero status is sent as 1.
    kernel.Clear();
    ASSERT_EQ(ZrApi_SetPerfectFitStatus(fd, 5), 0);
    EXPECT_EQ(kernel.Calls().at(0).sent, Bytes(Rec(8).u32(0, 1)));

    // A stripe-group name of 256 characters or more: exactly the first 256
    // go, filling the field without a terminator.
    std::string longname(300, 's');
    // Room for the 300 letters and the terminator. A shorter buffer would make snprintf cut the
    // name and weaken the test.
    char sgbuf[301];
    snprintf(sgbuf, sizeof sgbuf, "%s", longname.c_str());
    uint32_t ord = 0;
    kernel.Clear();
    ASSERT_EQ(ZrApi_GetSgName(fd, 0, &ord, sgbuf), 0);
    EXPECT_EQ(kernel.Calls().at(0).sent, Bytes(Rec(264).text(8, std::string(256, 's'))));
}

// Names that do not fit their record are refused before any request, never
// cut into another name; names coming back are cut to the caller's 256 bytes
// and terminated.
TEST_F(Wrappers, NamesMustFitTheirFields)
{
    // Each pair is the longest name that fits and the first that does not: 255 letters and a
    // terminator fill a 256-byte field, and 31 letters and a terminator fill a 32-byte one.
    const std::string q255(255, 'q'), q256(256, 'q'), k31(31, 'k'), k32(32, 'k');
    GetQuotaReply_t gr;
    uint32_t fl, bl = 8;
    uint8_t data[8];
    const struct {
        const char *name;
        std::function<int(int)> call;
        int result;
    } cases[] = {
        {"GetQuota 255", [&](int f) { return ZrApi_GetQuota(f, 'U', q255.c_str(), &gr); }, 0},
        {"GetQuota 256", [&](int f) { return ZrApi_GetQuota(f, 'U', q256.c_str(), &gr); }, ENAMETOOLONG},
        {"SetQuota 255", [&](int f) { return ZrApi_SetQuota(f, 'G', q255.c_str(), 1, 1, 1); }, 0},
        {"SetQuota 256", [&](int f) { return ZrApi_SetQuota(f, 'G', q256.c_str(), 1, 1, 1); }, ENAMETOOLONG},
        {"SetExternalRep 31", [&](int f) { return ZrApi_SetExternalRep(f, 0, 0, 0, 0, k31.c_str(), 1, data, 0, nullptr); },
         0},
        {"SetExternalRep 32", [&](int f) { return ZrApi_SetExternalRep(f, 0, 0, 0, 0, k32.c_str(), 1, data, 0, nullptr); },
         ENAMETOOLONG},
        {"GetExternalRep 31", [&](int f) { return ZrApi_GetExternalRep(f, 0, 0, k31.c_str(), &fl, &bl, data); }, 0},
        {"GetExternalRep 32", [&](int f) { return ZrApi_GetExternalRep(f, 0, 0, k32.c_str(), &fl, &bl, data); },
         ENAMETOOLONG},
        {"RemoveExternalRep 31", [&](int f) { return ZrApi_RemoveExternalRep(f, 0, 0, k31.c_str()); }, 0},
        {"RemoveExternalRep 32", [&](int f) { return ZrApi_RemoveExternalRep(f, 0, 0, k32.c_str()); }, ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kernel.Clear();
        EXPECT_EQ(c.call(fd), c.result);
        // The count matters as much as the result: a name that is refused must not have reached
        // the kernel in a shortened form.
        EXPECT_EQ(kernel.Calls().size(), c.result == 0 ? 1u : 0u);
    }
    // A name that fits ends at its terminator in the record.
    kernel.Clear();
    ASSERT_EQ(ZrApi_SetQuota(fd, 'U', q255.c_str(), 1, 1, 1), 0);
    // The name starts at offset 0, so its 255 letters take bytes 0 to 254 and this is the
    // terminator. The next byte already belongs to the type field at 256.
    EXPECT_EQ(kernel.Calls().at(0).sent[255], 0);

    // Names coming back fill the whole 256-byte field without a terminator.
    kernel.answer = [](int, unsigned long request, void *arg) {
        // For this request the whole reply is filled, so there is no zero byte in it that could
        // end the name by chance. For GetSgInfo just the name field is overwritten, and the other
        // fields keep what the request held.
        if (request == F_GETSGNAME)
            memset(arg, 'x', sizeof(SgNameReply_t));
        else
            memset(static_cast<char *>(arg) + offsetof(SgInfoReply_t, sri_name), 'y', ZREXT_NAME_SIZE);
        return 0;
    };
    std::vector<char> sgbuf(ZREXT_NAME_SIZE, 0);     // exactly the 256 bytes the caller holds
    uint32_t ord = 1;
    ASSERT_EQ(ZrApi_GetSgName(fd, SGNAME_BY_ORDINAL, &ord, sgbuf.data()), 0);
    // Building the string from a plain pointer depends on the terminator. Of the 256 letters
    // returned, 255 are kept and the last byte of the caller's buffer becomes the zero.
    EXPECT_EQ(std::string(sgbuf.data()), std::string(255, 'x'));
    uint64_t t, fr;
    uint32_t b, d, f, bs;
    // The same buffer is used again with another letter, so a name left over from the call above
    // would not pass. The keys and their count may be null.
    ASSERT_EQ(ZrApi_GetSgInfo(fd, 0, &t, &fr, &b, &d, &f, &bs, sgbuf.data(), nullptr, nullptr), 0);
    EXPECT_EQ(std::string(sgbuf.data()), std::string(255, 'y'));
}

// The kernel writes the file-system name into the wrapper's own buffer; the
// caller's gets it only when it fits.
TEST_F(Wrappers, FileSystemNameGoesOnOnlyWhenItFits)
{
    // The answer function refers to this string, so the loop below changes the kernel's name by
    // assigning to it before each call.
    std::string kname;
    kernel.answer = [&](int, unsigned long, void *arg) {
        // The whole name and its terminator are written whatever length the caller gave. The
        // longest case writes 256 bytes while the caller's buffer has 64, which works because arg
        // is the wrapper's own storage.
        memcpy(arg, kname.c_str(), kname.size() + 1);
        return 0;
    };
    // The terminator counts towards the fit: "qvfs1" has 5 letters, so a buffer of 6 is enough and
    // one of 5 gives ERANGE.
    const struct {
        const char *name;
        std::string fsname;
        uint32_t buf_len;
        int result;
    } cases[] = {
        {"fits", "qvfs1", 6, 0},
        {"one byte short", "qvfs1", 5, ERANGE},
        {"longest name", std::string(255, 'f'), 256, 0},
        {"longest name, small buffer", std::string(255, 'f'), 64, ERANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kname = c.fsname;
        // The buffer is exactly as long as the length passed and filled with a mark, so that even
        // a partly copied name shows up in the ERANGE cases, where every byte must still be the
        // mark.
        std::vector<char> buf(c.buf_len, '#');
        EXPECT_EQ(ZrApi_GetFsName(fd, buf.data(), c.buf_len), c.result);
        if (c.result == 0)
            EXPECT_EQ(std::string(buf.data()), c.fsname);
        else
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(c.buf_len, '#'));
    }
}

// A descriptor of a file of another file system: its own answer to a request
// it does not know, through the real system call.
TEST(WrappersOnOtherFileSystems, RequestOnTmpfsFileGivesEnotty)
{
    struct statfs sfs;
    // Whether a tmpfs is mounted there depends on the machine, so its absence skips the test and
    // does not fail it.
    if (statfs("/dev/shm", &sfs) != 0 || sfs.f_type != 0x01021994)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    // mkstemp writes the real name over the six X characters, so this has to be an array that can
    // be changed and not a pointer to a literal.
    char path[] = "/dev/shm/qvextapi.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name is removed at once, while the open descriptor keeps the file usable. Nothing is
    // left in the directory, however the checks below turn out.
    unlink(path);
    StatReply_t st = {};
    EXPECT_EQ(ZrApi_ZrFstat(fd, &st), ENOTTY);
    char name[ZREXT_NAME_SIZE] = "";
    EXPECT_EQ(ZrApi_GetFsName(fd, name, sizeof name), ENOTTY);
    // Starts at a non-zero value to show that DirQuota sets its output to 0 even when the request
    // fails, unlike wrappers such as AllocSpace that leave theirs alone.
    uint32_t vop = 5;
    EXPECT_EQ(ZrApi_DirQuota(fd, DIRQUOTA_CREATE, &vop), ENOTTY);
    EXPECT_EQ(vop, 0u);
    close(fd);
}

} // namespace
