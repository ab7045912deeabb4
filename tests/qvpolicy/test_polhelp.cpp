// Helpers beside the event attribute: re-ingesting a file by its policy,
// the daemon facility's debug switches, finding a mounted file system's
// name and its manager's host, and the stand-in managers' event files and
// directory dump.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "extapi/zrapi_int.h"
#include "include/zrdmevent.h"
#include "libutil/zrnet.h"
#include "qvpolicy/lib/qvpoladdr.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "sim/sim_dmmgr.h"
#include "sim/sim_manager.h"
#include "tests/qvpolicy/bfst_bytes.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/support/seam_scope.h"
#include "tests/zrdmapi/dm_standin.h"

namespace {

// All eight bytes differ, so a file name or record that carries the id in the wrong byte order
// cannot pass for the right one.
constexpr dm_fsid_t FS = 0x4455667788990011ULL;

// The stand-in's file system with a policy store in a temporary directory.
struct Reingest : testing::Test {
    DmStandin k;
    PolDirs dirs;
    LogCapture log;
    std::string pdir;
    // One captured add-entry request: the event number from the record and the entry decoded from
    // its buffer.
    struct Sent {
        uint32_t event;
        dm_blocklet_entry_t e;
    };
    // Filled by the answer callback during a call into the library; it keeps growing until a test
    // clears it.
    std::vector<Sent> sent;

    void SetUp() override
    {
        zrdmapi_reset_for_tests();
        util_init();
        k.add_mount("/mnt/qvfs1", FS);
        QvPolStandinClear();
        ASSERT_EQ(0, QvPolStandinAddMount(FS, dirs.mnt().c_str(), "qvfs1"));
        pdir = dirs.mnt() + "/.rep_private/config";
        // mkdir makes one level at a time, so .rep_private has to exist before config.
        mkdir((dirs.mnt() + "/.rep_private").c_str(), 0700);
        mkdir(pdir.c_str(), 0700);
        qvpol_store_reset();
        init_policy_module();
        // Takes the manager's place for requests the library sends. Anything but an added event
        // entry fails with -1, so no other request can slip into sent.
        k.answer = [this](int code, uint8_t *rec, size_t size) -> int {
            if (code != DMIG_ADD_EVENTENTRY)
                return -1;
            Sent s{DmGet32(rec, size, DM_AEE_EVENT), {}};
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // this lambda must return an int. The decoder gets the length the record states, not
            // the size of the whole buffer.
            EXPECT_EQ(0, blocklet_entry_decode(rec + DM_AEE_BUFFER, DmGet32(rec, size, DM_AEE_BUFLEN), &s.e));
            sent.push_back(s);
            return 0;
        };
    }
    void TearDown() override
    {
        qvpol_store_reset();
        QvPolStandinClear();
        zrdmapi_reset_for_tests();
    }
    // The file name carries the key in decimal, so key 41 is written to key_41 in the config
    // directory.
    void policy(uint64_t key, const std::string &text) { PolDirs::write(pdir + "/key_" + std::to_string(key), text); }
};

TEST_F(Reingest, FirstRuleThatAppliesSendsItsEntry)
{
    // Marks cases in which no request may be sent. It works as a marker because none of the events
    // expected below has the value 0.
    constexpr uint32_t NONE = 0;
    struct Case {
        const char *what;
        const char *policy;
        // Flags stored in the file's BFST attribute next to the policy key; they decide which
        // rules of the policy still apply.
        uint16_t flags;
        int64_t size;
        uint32_t event;
    } cases[] = {
        {"deduplication, no tags yet", "dedup=on,dedup_min_size=100", 0, 5000, DM_EVENT_BLOCKLET},
        {"deduplication, tags present", "dedup=on,dedup_min_size=100", BLK_TAG_PRESENT, 5000, NONE},
        {"deduplication, never deduplicate", "dedup=on,dedup_min_size=100", BLK_NODEDUP, 5000, NONE},
        {"deduplication, size not above the minimum", "dedup=on,dedup_min_size=100", 0, 100, NONE},
        {"replication", "rep_output=on,rep_target=target:/qvfs1@qvhost2:14500", 0, 10, DM_EVENT_BLOCKLET},
        {"replication, never replicate", "rep_output=on,rep_target=target:/qvfs1@qvhost2:14500", BLK_NOREP, 10, NONE},
        {"truncation of a stored file", "trunc=on", BLK_TAG_PRESENT, 5000, DM_EVENT_BLOCKLET_TRUNCATE},
        {"truncation, object ids count as stored", "trunc=on", BLK_OBJID_PRESENT, 5000, DM_EVENT_BLOCKLET_TRUNCATE},
        {"truncation, never truncate", "trunc=on", BLK_TAG_PRESENT | BLK_NOTRUNC, 5000, NONE},
        {"truncation, nothing stored", "trunc=on", 0, 5000, NONE},
        {"deduplication before truncation", "dedup=on,trunc=on,dedup_min_size=1", 0, 5000, DM_EVENT_BLOCKLET},
        {"stored: truncation after deduplication", "dedup=on,trunc=on,dedup_min_size=1", BLK_TAG_PRESENT, 5000,
         DM_EVENT_BLOCKLET_TRUNCATE},
        {"nothing switched on", "dedup=off", 0, 5000, NONE},
    };
    // Raised before use, so the first case gets 41. With its own inode, key, path and policy file,
    // a case cannot be answered by something kept from an earlier one.
    dm_ino_t ino = 40;
    for (const Case &c : cases) {
        ino++;
        uint64_t key = ino;
        policy(key, c.policy);
        std::string path = "/mnt/qvfs1/f" + std::to_string(ino);
        k.add_path(path, FS, ino, 3);
        k.dmattrs[{ino, "BFST"}] = bfst(key, c.flags);
        struct stat64 st{};
        st.st_size = c.size;
        // st_blocks counts units of 512 bytes: 16 of them are 8192 bytes, the 8 KiB expected in
        // the truncation tag below. It is deliberately unrelated to st_size.
        st.st_blocks = 16;
        st.st_mtim = {1700000000, 77};
        sent.clear();
        // The result is 0 whether or not a rule applies, so only the contents of sent tell the two
        // outcomes apart.
        EXPECT_EQ(0, reingest_file((char *)path.c_str(), &st)) << c.what << "\n" << log.take();
        EXPECT_LE(k.open_fds().size(), 1u) << "only the kept control device stays open: " << c.what;
        if (c.event == NONE) {
            EXPECT_TRUE(sent.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(1u, sent.size()) << c.what;
        // Safe to index, since the ASSERT above leaves the test unless exactly one request was
        // captured.
        const dm_blocklet_entry_t &e = sent[0].e;
        EXPECT_EQ(c.event, sent[0].event) << c.what;
        EXPECT_EQ(ino, e.blk_ino) << c.what;
        EXPECT_EQ(3u, e.blk_gen) << c.what;
        EXPECT_EQ(key, e.blk_key) << c.what;
        // The entry covers the whole file: offset 0 and a length equal to st_size.
        EXPECT_EQ(0u, e.blk_offset) << c.what;
        EXPECT_EQ((uint64_t)c.size, e.blk_length) << c.what;
        // The entry's time is the modification time from the caller's stat record, down to the
        // nanoseconds, so the caller must pass a filled record.
        EXPECT_EQ(1700000000u, e.blk_ddtime.tv_sec) << c.what;
        EXPECT_EQ(77u, e.blk_ddtime.tv_nsec) << c.what;
        // Truncation entries carry flag 0x0008; those for deduplication and replication carry no
        // flags at all.
        EXPECT_EQ(c.event == DM_EVENT_BLOCKLET ? 0 : 0x0008, e.blk_flags) << c.what;
        if (c.event == DM_EVENT_BLOCKLET_TRUNCATE) {
            // Allocated size in KiB as a 48-bit number in bytes 10-15.
            uint32_t low;
            // Copies the low 32 bits, which lie in bytes 12 to 15; memcpy avoids reading a
            // uint32_t through a pointer into a byte array. The upper 16 bits in bytes 10 and 11
            // are not looked at.
            memcpy(&low, e.blk_tag + 12, 4);
            EXPECT_EQ(8u, low) << c.what;
        }
    }
}

TEST_F(Reingest, RefusedWithoutAttributeOrPolicy)
{
    struct stat64 st{};
    st.st_size = 5000;
    // The path can be opened, but no BFST attribute is registered for inode 60, so the call fails
    // before any policy can be looked up.
    k.add_path("/mnt/qvfs1/plain", FS, 60, 1);
    EXPECT_EQ(-1, reingest_file((char *)"/mnt/qvfs1/plain", &st)) << "no attribute";

    k.add_path("/mnt/qvfs1/orphan", FS, 61, 1);
    // The attribute is readable and names key 999, for which no policy file is written.
    k.dmattrs[{61, "BFST"}] = bfst(999, 0);
    // take() also empties the capture, so the search below sees only what the next call logs.
    log.take();
    EXPECT_EQ(-1, reingest_file((char *)"/mnt/qvfs1/orphan", &st)) << "no policy of its key";
    EXPECT_NE(std::string::npos, log.take().find("3:No policy found in reingest file\n"));

    EXPECT_EQ(-1, reingest_file((char *)"/mnt/qvfs1/missing", &st));
    EXPECT_NE(std::string::npos, log.take().find("2:reingest_file: open by handle failed /mnt/qvfs1/missing\n"));
    EXPECT_TRUE(sent.empty());
    EXPECT_LE(k.open_fds().size(), 1u) << "only the kept control device stays open";
}

// Facility 0 with nine named flags: two bytes of flags, bits 9 to 15 unnamed.
const zrfslog_legend_t kLegend[] = {
    {0, "general", "General Information"}, {1, "bfst", "Blockpool communication"},
    {2, "events", "Event Processing"},     {3, "thread", "Thread tracing"},
    {4, "policy", "Policy tracing"},       {5, "replicate", "Replication tracing"},
    {6, "truncate", "Truncation tracing"}, {7, "dmapi", "Dmapi tracing"},
    {8, "stream", "Replication stream tracing"}, {0, nullptr, nullptr},
};

TEST(DebugState, SetsNamedFlagsAfterClearingAll)
{
    LogCapture log;
    // Facilities are global to the process; this removes a facility 0 that an earlier test may
    // have left, which the next call depends on.
    facility_at_exit(0);
    SetDebugState(0x1);  // no facility: nothing happens
    EXPECT_EQ("", log.take());

    ASSERT_EQ(0, init_facility(0, "qvpolicy", kLegend));
    // Nine flags need nine bits, which rounds up to two bytes. The flag values checked below rely
    // on this size.
    ASSERT_EQ(2, facilities[0].debug_flag_size);
    // Leaves bit 1 set, so the next call has something to clear.
    SetDebugState(0x2);
    EXPECT_EQ(0x02, facilities[0].debug_flags[0]);
    log.take();

    // Bit 1 goes; bit 12 (unnamed) and bit 31 (past the storage) set nothing.
    SetDebugState(0x80001141);
    EXPECT_EQ(0x41, facilities[0].debug_flags[0]);
    EXPECT_EQ(0x01, facilities[0].debug_flags[1]);
    // An exact match: one line for each named flag in rising bit order, then the value as it was
    // passed in, including the bits that set nothing.
    EXPECT_EQ("0:Set debug flag: general\n"
              "0:Set debug flag: truncate\n"
              "0:Set debug flag: stream\n"
              "0:debug state set to 0x80001141\n",
              log.take());

    SetDebugState(0);
    EXPECT_EQ(0, facilities[0].debug_flags[0]);
    EXPECT_EQ(0, facilities[0].debug_flags[1]);
    EXPECT_EQ("0:debug state set to 0x0\n", log.take());
    facility_at_exit(0);
}

// The file system's answers to the statistics and name requests, and a
// name service that knows one manager.
struct Locate : testing::Test {
    DmStandin k;
    LogCapture log;
    int statfs_rc = 0, name_rc = 0;
    // Bit 0x20 must be set for the lookup to accept the file system, so the default describes one
    // that is found.
    uint32_t options = 0x20;
    std::string name = "qvfs1";
    static int ns_connect(char *, char *) { return 1; }
    static int ns_disconnect(int) { return 0; }
    // Knows only qvfs1 and returns 6 for other names. The IPv4 address goes into the reply in its
    // mapped form.
    static int ns_locate(int, char *fsname, int, QVAFsmList_t *out)
    {
        if (strcmp(fsname, "qvfs1") != 0)
            return 6;
        in_addr v4;
        inet_pton(AF_INET, "10.1.2.3", &v4);
        ZrInToMapped(v4, &out->ip_address);
        return 0;
    }
    qvpol_ns_ops_t ns{.ns_connect = ns_connect, .ns_disconnect = ns_disconnect, .ns_fsm_locate = ns_locate};
    // Declared after ns because members are built in order and destroyed in reverse: the table
    // exists before it is installed and outlives the installation.
    ScopedInstall<qvpol_ns_ops_t> ns_in{QvPolNsInstall, &ns};

    void SetUp() override
    {
        zrdmapi_reset_for_tests();
        nss_connection_cleanup();
        k.add_mount("/mnt/qvfs1", FS);
        // Reads the fixture's fields at the time of the request, so a test can change them between
        // calls without installing a new callback. The reply is filled in even when an error is
        // returned.
        k.answer = [this](int code, uint8_t *rec, size_t) -> int {
            if (code == F_STATFS) {
                auto *r = (StatFsReply_t *)rec;
                r->fr_options = options;
                r->fr_blocksize = 4096;
                return statfs_rc;
            }
            if (code == F_GETFSNAME) {
                snprintf((char *)rec, ZREXT_NAME_SIZE + 1, "%s", name.c_str());
                return name_rc;
            }
            return -1;
        };
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the name service table is
        // still installed here.
        nss_connection_cleanup();
        zrdmapi_reset_for_tests();
    }
};

TEST_F(Locate, FileSystemNameOfAMountedPath)
{
    struct Case {
        const char *what;
        const char *path;
        int statfs_rc, name_rc;
        uint32_t options;
        std::string name;
        // Size of the output buffer passed to the call, counting the terminating zero: qvfs1 needs
        // 6 bytes, so 6 succeeds and 5 gives error 75.
        size_t room;
        // Errors from the two requests and the overflow come back as positive numbers, while a
        // path that cannot be opened and a discarded file system give -2.
        int rc;
        const char *logged;
    } cases[] = {
        {"found", "/mnt/qvfs1", 0, 0, 0x21, "qvfs1", 64, 0, nullptr},
        {"name just fits", "/mnt/qvfs1", 0, 0, 0x20, "qvfs1", 6, 0, nullptr},
        {"name does not fit", "/mnt/qvfs1", 0, 0, 0x20, "qvfs1", 5, 75, "3:Buffer overflow.  Error 75.\n"},
        {"not openable", "/mnt/none", 0, 0, 0x20, "qvfs1", 64, -2, "3:Cannot open /mnt/none error: "},
        {"statistics fail", "/mnt/qvfs1", EIO, 0, 0x20, "qvfs1", 64, EIO, "3:Cannot stat mount point /mnt/qvfs1. Error 5.\n"},
        {"name fails", "/mnt/qvfs1", 0, EPERM, 0x20, "qvfs1", 64, EPERM, "3:Cannot extract fsname.  Error 1.\n"},
        {"option 0x20 missing", "/mnt/qvfs1", 0, 0, 0x1, "qvfs1", 64, -2, "1:Discarding file system qvfs1\n"},
    };
    for (const Case &c : cases) {
        statfs_rc = c.statfs_rc;
        name_rc = c.name_rc;
        options = c.options;
        name = c.name;
        // A known text, so a failed call that writes to the output buffer anyway is noticed.
        char out[64] = "untouched";
        StatFsReply_t sf{};
        log.take();
        EXPECT_EQ(c.rc, locate_filesystem_name((char *)c.path, out, c.room, &sf)) << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(c.name.c_str(), out) << c.what;
            EXPECT_EQ(c.options, sf.fr_options) << "the caller's record is filled: " << c.what;
        } else {
            EXPECT_STREQ("untouched", out) << c.what;
        }
        if (c.logged != nullptr) {
            // Searched as a substring, since the expected text for the path that cannot be opened
            // stops before the error number.
            EXPECT_NE(std::string::npos, log.take().find(c.logged)) << c.what;
        }
        EXPECT_TRUE(k.open_fds().empty()) << "directory closed: " << c.what;
    }
    char out[64];
    // The last case left the options at 0x1, with which the file system would be discarded.
    options = 0x20;
    EXPECT_EQ(0, locate_filesystem_name((char *)"/mnt/qvfs1", out, sizeof out, nullptr)) << "a local record";
}

TEST_F(Locate, ManagerHostOfAPathOrFileSystem)
{
    char host[256] = "";
    ASSERT_EQ(0, locate_filesystem_server((char *)"/mnt/qvfs1", host));
    // Only the address has to appear; the test leaves open what else the host string contains.
    EXPECT_NE(nullptr, strstr(host, "10.1.2.3")) << host;

    // Emptied so that the next check cannot pass on the text from the first lookup.
    host[0] = '\0';
    ASSERT_EQ(0, locate_filesystem_server_fsid(FS, host));
    EXPECT_NE(nullptr, strstr(host, "10.1.2.3")) << host;
    EXPECT_EQ(-1, locate_filesystem_server_fsid(0x1234, host)) << "no mount of that file system";

    // Names of up to 254 characters fit the lookup's buffer.
    name = std::string(254, 'n');
    EXPECT_EQ(-1, locate_filesystem_server((char *)"/mnt/qvfs1", host)) << "fits, but no manager of that name";
    // 255 characters and the terminating zero need 256 bytes, one more than the 254-character name
    // that still fits.
    name = std::string(255, 'n');
    // The name lookup's positive 75 comes back negated here; its -2 below keeps its sign.
    EXPECT_EQ(-75, locate_filesystem_server((char *)"/mnt/qvfs1", host));
    name = "qvfs1";
    options = 0;
    EXPECT_EQ(-2, locate_filesystem_server((char *)"/mnt/qvfs1", host)) << "discarded file system";
    // The options are still 0, so getting -EIO rather than -2 shows that the statistics result is
    // judged before the options.
    statfs_rc = EIO;
    EXPECT_EQ(-EIO, locate_filesystem_server((char *)"/mnt/qvfs1", host));
}

}  // namespace

namespace {

// The stand-in manager's event files, read back by the library's reader.
std::vector<uint8_t> forwarded(uint32_t event, const std::vector<uint8_t> &entry, uint16_t subtype = DMIG_ADD_EVENTENTRY,
                               uint32_t buflen = UINT32_MAX)
{
    // Starts out all zero, so fields not set below are sent as 0.
    std::vector<uint8_t> m(size_t{DMFS_HDR_SIZE} + DM_ADD_EVENTENTRY_SIZE, 0);
    DmfsHdrEncode(m.data(), m.size(), (uint32_t)m.size(), DMIG_REQ_CLASS, 0, subtype, 0, 7);
    uint8_t *rec = m.data() + DMFS_HDR_SIZE;
    dm_fsid_t fsid = FS;
    // The id is copied as raw bytes. On a little-endian host they lie as 11 00 99 88 77 66 55 44,
    // the order that the event file names reverse.
    DmPutBytes(rec, DM_ADD_EVENTENTRY_SIZE, DM_AEE_FSID, &fsid, 8);
    DmPut32(rec, DM_ADD_EVENTENTRY_SIZE, DM_AEE_EVENT, event);
    // UINT32_MAX stands for the entry's real size; another value lets the record claim a length
    // that does not match its contents.
    DmPut32(rec, DM_ADD_EVENTENTRY_SIZE, DM_AEE_BUFLEN, buflen != UINT32_MAX ? buflen : (uint32_t)entry.size());
    if (!entry.empty())
        DmPutBytes(rec, DM_ADD_EVENTENTRY_SIZE, DM_AEE_BUFFER, entry.data(), entry.size());
    return m;
}

std::vector<uint8_t> entry_of(dm_ino_t ino)
{
    dm_blocklet_entry_t e{};
    e.blk_marker = BLOCKLET_MARKER;
    e.blk_ino = ino;
    e.blk_key = 9;
    // The encoder is not told the size of its buffer, so these 64 bytes must hold the whole entry.
    // The event files are opened with the same entry size.
    std::vector<uint8_t> v(64);
    blocklet_entry_encode(&e, v.data());
    return v;
}

TEST(EventFiles, StandInManagerAppendsWhatTheReaderCounts)
{
    PolDirs dirs;
    const std::string dir = dirs.data();
    // Maps file system and event to an event file, with an empty string for events that have none.
    // The stated return type matters: it copies the name out of the local array p before that
    // array goes away.
    auto path_of = [&](uint64_t fsid, uint32_t event) -> std::string {
        char p[4096];
        if (event_to_entry_size((dm_eventtype_t)event) == 0 ||
            candidate_file_path(dir.c_str(), fsid, (dm_eventtype_t)event, "", p, sizeof p) != 0)
            return "";
        return p;
    };
    for (dm_ino_t ino : {100, 101}) {
        auto m = forwarded(DM_EVENT_BLOCKLET, entry_of(ino));
        ASSERT_EQ(0, SimDmAppendEventEntry(m.data(), m.size(), path_of));
    }
    // Goes to a file of its own, which is why the blocklet file is expected to hold two entries
    // and this one a single entry.
    auto t = forwarded(DM_EVENT_BLOCKLET_TRUNCATE, entry_of(102));
    ASSERT_EQ(0, SimDmAppendEventEntry(t.data(), t.size(), path_of));

    struct Bad {
        const char *what;
        std::vector<uint8_t> m;
    } bad[] = {
        {"an entry of 0 bytes", forwarded(DM_EVENT_BLOCKLET, {})},
        {"an event without an event file", forwarded(DM_EVENT_READ, entry_of(1))},
        {"an entry past the record", forwarded(DM_EVENT_BLOCKLET, entry_of(1), DMIG_ADD_EVENTENTRY, DM_AEE_MAXBUF + 1)},
        {"another request", forwarded(DM_EVENT_BLOCKLET, entry_of(1), DMIG_ADD_EVENTENTRY + 1)},
    };
    for (const Bad &b : bad)
        EXPECT_EQ(EINVAL, SimDmAppendEventEntry(b.m.data(), b.m.size(), path_of)) << b.what;
    // The message itself is valid; only the stated size is cut, to the header and 8 bytes of the
    // record.
    EXPECT_EQ(EINVAL, SimDmAppendEventEntry(t.data(), DMFS_HDR_SIZE + 8, path_of)) << "a short record";

    // The id's bytes read from the last to the first name the file.
    std::string blocklet = dir + "/0x4455667788990011.blocklet";
    std::string truncate = dir + "/0x4455667788990011.blocklet_truncate";
    EXPECT_EQ(DM_EVENT_BLOCKLET, eventfile_path_to_event((char *)blocklet.c_str()));
    EXPECT_EQ(DM_EVENT_BLOCKLET_TRUNCATE, eventfile_path_to_event((char *)truncate.c_str()));
    size_t n = 0;
    // Returns a descriptor placed at the first entry, behind the file header, and puts the number
    // of stored entries in n.
    int fd = open_event_file((char *)blocklet.c_str(), 1, 64, &n);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(2u, n) << "the bad requests appended nothing";
    // Entries come back in the order they were appended.
    for (dm_ino_t want : {100, 101}) {
        uint8_t raw[64];
        ASSERT_EQ(64, read(fd, raw, sizeof raw));
        dm_blocklet_entry_t e{};
        ASSERT_EQ(0, blocklet_entry_decode(raw, sizeof raw, &e));
        EXPECT_EQ(want, e.blk_ino);
        EXPECT_EQ(9u, e.blk_key);
    }
    close(fd);
    fd = open_event_file((char *)truncate.c_str(), 1, 64, &n);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(1u, n);
    uint32_t hdr[4];
    // Reads the 16-byte file header from offset 0 without regard to the descriptor's position,
    // which is already past it.
    ASSERT_EQ(16, pread(fd, hdr, sizeof hdr, 0));
    EXPECT_EQ(0xEFEFEFEFu, hdr[0]);
    EXPECT_EQ((uint32_t)DM_EVENT_BLOCKLET_TRUNCATE, hdr[1]);
    close(fd);
}

}  // namespace

namespace {

// One request to the stand-in manager over a loopback socket: the whole
// reply (empty when none came).
std::vector<uint8_t> manager_call(SimManager &m, uint8_t type, uint16_t subtype, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> reply;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (sockaddr *)&a, sizeof a) != 0) {
        if (s >= 0)
            close(s);
        return reply;
    }
    // The length sent in the header counts the header as well as the body.
    std::vector<uint8_t> msg(ZRFSMSG_HDR_SIZE + body.size());
    zrfsmsg_t h{};
    h.length = (uint32_t)msg.size();
    h.msgclass = MSGCLASS_FSM;
    h.type = type;
    h.subtype = subtype;
    h.msg_cookie = 5;
    EXPECT_EQ(0, zrfsmsg_encode(&h, msg.data(), msg.size()));
    std::copy(body.begin(), body.end(), msg.begin() + ZRFSMSG_HDR_SIZE);
    uint8_t rh[ZRFSMSG_HDR_SIZE];
    zrfsmsg_t r{};
    // MSG_WAITALL waits for the full header even if it arrives in pieces. The length check at the
    // end keeps the subtraction below from wrapping around.
    if (write(s, msg.data(), msg.size()) == (ssize_t)msg.size() && recv(s, rh, sizeof rh, MSG_WAITALL) == sizeof rh &&
        zrfsmsg_decode(rh, sizeof rh, &r) == 0 && r.length >= ZRFSMSG_HDR_SIZE) {
        reply.assign(rh, rh + sizeof rh);
        // Keeps the header bytes and makes room for the body, which is received straight into
        // place.
        reply.resize(r.length);
        size_t rest = r.length - ZRFSMSG_HDR_SIZE;
        // A body that ends early empties the reply, so callers never see a partly filled one.
        if (rest > 0 && recv(s, reply.data() + ZRFSMSG_HDR_SIZE, rest, MSG_WAITALL) != (ssize_t)rest)
            reply.clear();
    }
    close(s);
    return reply;
}

// The reply's header status (-1 without a reply).
int manager_request(SimManager &m, uint8_t type, uint16_t subtype, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> r = manager_call(m, type, subtype, body);
    zrfsmsg_t h{};
    return r.empty() || zrfsmsg_decode(r.data(), r.size(), &h) != 0 ? -1 : h.status;
}

template <typename F, typename T> std::vector<uint8_t> body_of(F fields, T rec, size_t size)
{
    // The size passed in includes the message header, which manager_call adds itself, so it is
    // taken off here.
    std::vector<uint8_t> b(size - ZRFSMSG_HDR_SIZE);
    ZrByteWriter w(b.data(), b.size());
    ZrEncodeIO io{w};
    fields(io, rec);
    return b;
}

std::vector<uint8_t> event_cmd(uint16_t cmd, uint64_t key, uint32_t flags)
{
    // The record's fields follow a different order from the parameters: flags come before the key.
    EventCtlReq_t q{cmd, flags, key};
    // No header is subtracted here, unlike in body_of: EVENTCTL_REQ_SIZE is the size of the body
    // alone.
    std::vector<uint8_t> b(EVENTCTL_REQ_SIZE);
    ZrByteWriter w(b.data(), b.size());
    ZrEncodeIO io{w};
    EventCtlReqFields(io, q);
    return b;
}

TEST(DirDump, StandInManagerWritesTheEntryAndSubdirectoryFiles)
{
    PolDirs dirs;
    SimManager m;
    ASSERT_EQ(0, m.Start());
    {
        // The manager is already running, so the directory is set under its mutex, and before the
        // request that needs it.
        std::lock_guard<std::mutex> g(m.polhelp.mu);
        m.polhelp.event_dir = dirs.data();
    }
    SimNamespace &ns = m.Namespace();
    uint64_t d = ns.Mkdir(SimNamespace::kRoot, "tree");
    ns.Mkfile(d, "a");
    // A newline in a name would split it over two lines of the dump, which holds one name per
    // line.
    ns.Mkfile(d, "two\nlines");
    ns.Mksymlink(d, "link", "/elsewhere");
    uint64_t sub = ns.Mkdir(d, "sub");
    ASSERT_NE(0u, sub);

    ASSERT_EQ(0, manager_request(m, FSM_MSGTYPE_EVENTCMD, 6, event_cmd(6, d, 2)));
    // The mask clears bit 63 and bits 47 to 54 of the id. The file name has the result in decimal,
    // the lines of the .dir file in hexadecimal.
    std::string base = dirs.data() + "/qvfs1_dir_" + std::to_string(d & 0x7f807fffffffffffULL);
    std::string names = PolDirs::read(base);
    std::vector<std::string> got;
    // Collects only names that end in a newline; the condition sets nl before the body or the step
    // uses it.
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(names.substr(at, nl - at));
    // Sorted so that the test does not depend on the order in which the directory is listed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"a", "link", "two/lines"}), got) << "unlinked names; a newline travels as /";
    char line[300] = "";
    snprintf(line, sizeof line, "0x%llx,%u,sub\n", (unsigned long long)(sub & 0x7f807fffffffffffULL),
             SimNamespace::kGen);
    // Compares the whole file, so neither the plain files nor the link may appear among the
    // subdirectories.
    EXPECT_EQ(line, PolDirs::read(base + ".dir"));
    unsigned long ino = 0;
    int gen = 0;
    char name[256] = "";
    // The last conversion reads up to the newline, so names with spaces or commas stay whole. A
    // result of 3 means that inode, generation and name were all read.
    ASSERT_EQ(3, sscanf(PolDirs::read(base + ".dir").c_str(), "0x%lx,%d,%[^\n]\n", &ino, &gen, name))
        << "the line the dump reader scans";
    EXPECT_STREQ("sub", name);
    {
        // Held only in this block; keeping it during the next request could block the manager
        // while the test waits for its reply.
        std::lock_guard<std::mutex> g(m.ingest.mu);
        ASSERT_EQ(1u, m.ingest.commands.size()) << "the command is still recorded";
        EXPECT_EQ(2u, m.ingest.commands[0].flags);
    }

    // Not a directory: refused, nothing written.
    uint64_t f = ns.Lookup(d, "a");
    EXPECT_NE(0, manager_request(m, FSM_MSGTYPE_EVENTCMD, 6, event_cmd(6, f, 2)));
    EXPECT_FALSE(PolDirs::exists(dirs.data() + "/qvfs1_dir_" + std::to_string(f & 0x7f807fffffffffffULL)));
    m.Stop();
}

}  // namespace

namespace {

// Entries the stand-in manager returns end where their range ends, so a
// reader's entry length (end minus start) is the stored length.
TEST(ExtRep, StandInManagerEntriesEndWhereTheirRangeEnds)
{
    SimManager m;
    ASSERT_EQ(0, m.Start());
    uint64_t f = m.Namespace().Mkfile(SimNamespace::kRoot, "stored", 0644, 4 << 20);
    VopSetExternalRepH_t set{};
    set.file_cookie = f;
    // The stored range runs from 1 MiB to 2 MiB, well inside the 4 MiB file.
    set.file_offset = 1 << 20;
    set.length = 1 << 20;
    set.data_offset = 7;
    strcpy(set.key_name, "BLOB");
    set.data_len = 16;
    memset(set.data, 0xAB, 16);
    ASSERT_EQ(0, manager_request(m, FSM_MSGTYPE_VOP, VOP_SETEXTREP,
                                 body_of(VopSetExternalRepHFields, set, VOP_SETEXTREP_H_SIZE)));
    VopGetExternalRepH_t get{};
    get.file_cookie = f;
    // Asks for 4 KiB starting 4 KiB into the stored range. Start and end of the returned entry
    // must still be those of the stored range, not of this request.
    get.file_offset = (1 << 20) + 4096;
    get.length = 4096;
    strcpy(get.key_name, "BLOB");
    get.data_len = 480;
    std::vector<uint8_t> r =
        manager_call(m, FSM_MSGTYPE_VOP, VOP_GETEXTREP, body_of(VopGetExternalRepHFields, get, VOP_GETEXTREP_H_SIZE));
    // Fatal on failure, because the reads below need the fixed part and one entry of 48 bytes.
    ASSERT_GE(r.size(), (size_t)VOP_GETEXTREP_RD_FIXED + 48);
    ZrByteReader rd(r.data(), r.size());
    rd.seek(ZRFSMSG_HDR_SIZE);
    EXPECT_EQ(48u, rd.be32()) << "one whole entry";
    EXPECT_EQ(16u, rd.be32());
    rd.seek(VOP_GETEXTREP_RD_FIXED);
    // Initializers in one declaration run from left to right, so the three numbers are read in the
    // order they have in the reply.
    uint64_t start = rd.be64(), end = rd.be64(), rep = rd.be64();
    EXPECT_EQ((uint64_t)1 << 20, start);
    // 1 MiB start plus 1 MiB length: the end is the first byte after the range, and end minus
    // start gives back the stored length.
    EXPECT_EQ((uint64_t)2 << 20, end);
    EXPECT_EQ(7u, rep);
    m.Stop();
}

}  // namespace
