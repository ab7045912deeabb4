// A mount's manager connection, found through the stand-in port mapper,
// against the stand-in manager: the whole sequence from the statistics and
// device names before the connect to the disconnect; the connect message,
// the capability word made from the manager's, the statistics versions and
// their fallback, handshake failures, the stripe-group table, the
// keep-alive answer, the two-phase flush and the mount update.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "buildinfo/qvbuildinfo.h"
#include "client/net/fsmrecords.h"
#include "client/kelstat/kelstat_qvfs.h"
#include "tests/client/pmcon_fixture.h"

namespace {

// The shift is done in 64 bits because the tests use capability bits above 31. n must be from 0 to
// 63.
constexpr uint64_t B(int n) { return 1ull << n; }

// Only the group count and the epoch vary. The tests compare some of the fixed numbers with what
// the client reports, such as the size 144, the first identifier byte 0xAB and modmeta_epoch 15,
// so a change here must be made there too.
VfsFsStatV3RD_t fs_stat(uint16_t groups, uint64_t epoch)
{
    VfsFsStatV3RD_t s = {};
    s.size = 144;
    s.flags = 0x1234;
    s.fsuuid[0] = 0xAB;
    s.clients = 3;
    s.partgroups = groups;
    s.devices = 4;
    s.fsblocksize = 4096;
    s.extent_threshold = 7;
    s.max_affinities = 2;
    s.version = 9;
    s.maxclients = 100;
    s.mbufsize = 65536;
    s.fs_eventset = 0x55;
    s.fstat_epoch = epoch;
    s.nodes_configured = 1000;
    s.nodes_free = 900;
    s.total_blocks = 1u << 20;
    s.blocks_free = 1u << 19;
    s.ingest_fencepost_gap = 11;
    s.ingest_max_seg_size = 12;
    s.ingest_max_seg_age = 13;
    s.last_lsn_synced = 14;
    s.modmeta_epoch = 15;
    return s;
}

// The flags carry the group's state, which StripeGroupTable varies. The breadth of 16 is expected
// again in pi_breadth once the client has built the group.
VfsFsPartStatRD_t group(const char *name, uint32_t flags)
{
    VfsFsPartStatRD_t g = {};
    g.total_blocks = 5000;
    g.free_blocks = 4000;
    g.stripe_breadth = 16;
    g.stripe_depth = 2;
    g.stripe_clusters = 8;
    g.flags = flags;
    g.device_flags = 0x3;
    snprintf(g.partname, sizeof g.partname, "%s", name);
    return g;
}

ATGetDeviceNameRD_t device(int i)
{
    ATGetDeviceNameRD_t d = {};
    // The identifier and the name both follow from i, so a test can work out what the k-th entry
    // of a device list must hold.
    d.uniqid = 0x1000u + static_cast<uint64_t>(i);
    d.sectors = 2048;
    d.partgroup = static_cast<uint32_t>(i % 2);
    snprintf(d.fsmname, sizeof d.fsmname, "qvfs1");
    snprintf(d.devname, sizeof d.devname, "qvfs1_disk%d", i);
    snprintf(d.unittypename, sizeof d.unittypename, "sim");
    return d;
}

zrfsmsg_t header_of(const SimMsg &m)
{
    zrfsmsg_t h;
    // A function that returns a value cannot use the ASSERT macros, so a bad header is recorded as
    // a failure and the run goes on.
    EXPECT_EQ(zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h), ZRFSMSG_OK);
    return h;
}

// A disk table of disks whose paths are as given: per disk, the path
// states (an empty list: no paths; a null path array with one path when
// null_paths).
struct Disks {
    // The table is a chain of raw pointers: tab points into ptrs, ptrs into disks, and each disk
    // into its own list of paths. An object must therefore outlive the connect that uses it, and a
    // copy would still point into the original.
    std::vector<DiskInfo_t> disks;
    std::vector<std::vector<DiskPath_t>> paths;
    std::vector<DiskInfo_t *> ptrs;
    mi_disktab_t tab{};
    explicit Disks(const std::vector<std::vector<uint32_t>> &states, bool null_paths = false)
    {
        // Both vectors get their full size before any address is taken, since growing them later
        // would move the elements that ptrs and d_paths point to.
        disks.resize(states.size());
        paths.resize(states.size());
        for (size_t k = 0; k < states.size(); k++) {
            for (uint32_t s : states[k]) {
                DiskPath_t p = {};
                p.d_info.path_state = s;
                paths[k].push_back(p);
            }
            // The identifiers count up from 0xD15C0000, and the connect message is later checked
            // for them in this order.
            disks[k].d_uniqid = 0xD15C0000u + k;
            // With null_paths the disk claims one path but gives no array, whatever states were
            // passed. The client then knows that a path exists but cannot see its state.
            disks[k].d_npaths = null_paths ? 1 : static_cast<uint32_t>(states[k].size());
            // The address is taken only after all paths of this disk have been added, because
            // push_back may move them.
            disks[k].d_paths = null_paths ? nullptr : paths[k].data();
            ptrs.push_back(&disks[k]);
        }
        tab.mi_di = ptrs.data();
        tab.mi_ndisks = static_cast<uint32_t>(states.size());
    }
};

class Conn : public pt::Mount {
protected:
    void SetUp() override
    {
        pt::Mount::SetUp();
        // If the base setup failed there may be no manager to prepare, and the return above would
        // only leave that function, not this one.
        if (HasFatalFailure())
            return;
        // This is the default manager for each test: two groups that are up, epoch 77 and three
        // devices. Tests that need something else edit it again before they make the call.
        Manager([](SimAdminFixtures &fx) {
            fx.kclient.stat = fs_stat(2, 77);
            fx.kclient.groups = {group("sg0", 1), group("sg1", 1)};
            for (int i = 0; i < 3; i++)
                fx.devices.push_back(device(i));
        });
    }

    // The manager's requests from message index `from` on: class, type and
    // subtype of each.
    std::vector<std::array<int, 3>> Since(size_t from)
    {
        // The manager's list of messages keeps growing, so a test notes its size before a call and
        // passes that as `from` to see only what the call sent.
        std::vector<std::array<int, 3>> v;
        std::vector<SimMsg> all = mgr.Messages();
        for (size_t i = from; i < all.size(); i++) {
            zrfsmsg_t h = header_of(all[i]);
            v.push_back({h.msgclass, h.type, h.subtype});
        }
        return v;
    }

    FsmConnectV3H_t LastConnect(size_t *ndisks = nullptr, std::vector<uint64_t> *ids = nullptr)
    {
        // Several connects may have been received, and the last one is taken. If there is none,
        // the failure is recorded and a zeroed header is returned, so callers can still read its
        // fields.
        std::vector<SimMsg> c = Received(MSGCLASS_FSM, FSM_MSGTYPE_CONNECT_V3);
        FsmConnectV3H_t r = {};
        EXPECT_FALSE(c.empty());
        if (c.empty())
            return r;
        const std::vector<uint8_t> &b = c.back().bytes;
        EXPECT_EQ(zrfsmsg_get_body(FsmConnectV3HFields, &r, b.data(), b.size(), FSMCONNECTV3_SIZE), 0);
        // Whatever follows the fixed part is disk identifiers of 8 bytes each: 16 more bytes mean
        // two disks, and none means that no table was given.
        if (ndisks != nullptr)
            *ndisks = (b.size() - FSMCONNECTV3_SIZE) / 8;
        if (ids != nullptr) {
            ZrByteReader rd(b.data(), b.size());
            rd.seek(FSMCONNECTV3_SIZE);
            ids->clear();
            // The identifiers are read as big-endian numbers, and fewer than 8 bytes left over end
            // the loop.
            while (rd.remaining() >= 8)
                ids->push_back(rd.be64());
        }
        return r;
    }

    void SetOpt(uint64_t opt)
    {
        // The whole option word is replaced, not added to, so options of an earlier case do not
        // carry over. The write is made under the mount's spinlock with interrupts off.
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi.mi_spinlock, &fl);
        mi.mi_mnt_opt = opt;
        linuxif_spinunlock_irqrestore(&mi.mi_spinlock, fl);
    }
};

// The whole sequence a mount makes, in order: statistics and device names
// in the administrative class, the connect message with the disks, the
// negotiation, the client's identifier, statistics, the stripe groups, a
// keep-alive answered, the disconnect.
TEST_F(Conn, ConnectsThroughThePortMapperAndDisconnects)
{
    size_t from = mgr.Messages().size();
    VfsFsStatV4RD_t st = {};
    // Asked before the connect, so the request goes in the administrative class, as the first
    // entry of the expected sequence below shows.
    ASSERT_EQ(FsmStatVfsUnconnected(fc, &st), ZR_OK);
    EXPECT_EQ(st.partgroups, 2);
    EXPECT_EQ(st.fstat_epoch, 77u);
    EXPECT_EQ(st.modmeta_epoch, 15u);

    ListHdr_t devs;
    // The list must be initialised before it is handed over, since the device entries are linked
    // into it. They belong to the caller until FreeDevList.
    InitHdr(&devs);
    uint32_t ndev = 0;
    ASSERT_EQ(FsmGetDiskNames(fc, &devs, &ndev), ZR_OK);
    EXPECT_EQ(ndev, 3u);
    int k = 0;
    for (Link_t *l = devs.h_first; l != nullptr; l = l->n_next, k++) {
        DevList_t *d = static_cast<DevList_t *>(l->n_data);
        EXPECT_EQ(d->d_device.uniqid, 0x1000u + static_cast<uint64_t>(k));
        EXPECT_EQ(std::string(d->d_device.devname), "qvfs1_disk" + std::to_string(k));
    }
    FreeDevList(&devs);

    // Two disks, one with a direct path only and one that also has a proxy path. Only their
    // identifiers matter here, and they must be in the connect message in this order.
    Disks disks({{0x1}, {0x1, PATH_STATE_PROXY}});
    ASSERT_EQ(FsmConnect(fc, &disks.tab, 1), ZR_OK);
    Connected();
    EXPECT_EQ(mi.mi_inode_stripe_breadth, 16u);
    EXPECT_EQ(mi.mi_zrroot_cookie, 0x1000000002ull);
    EXPECT_EQ(fc->fc_qv_version_code, 0x00070201u);
    EXPECT_EQ(Caps(), MI_CAP_DIR_V2 | MI_CAP_ALLOCSESS | 0x400 | 0x1000 | MI_CAP_STATFS_V3 | MI_CAP_REPLAY_UNSYNCED |
                          0x80000 | MI_CAP_STATFS_V4 | MI_CAP_DIR_V3);

    ASSERT_EQ(FsmStatVfs(fc, &mi.mi_attr, 0, 0), ZR_OK);
    EXPECT_EQ(mi.mi_attr.partgroups, 2);
    // The test itself copies the group count from the fresh statistics into the mount before it
    // builds the groups.
    mi.mi_npgroups = mi.mi_attr.partgroups;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(BuildPartGroup(fc, &mi, i), ZR_OK);
        ASSERT_NE(ptab[i], nullptr);
        EXPECT_EQ(ptab[i]->pi_status, PI_TOKEN_KNOWN | PI_UP);
        EXPECT_EQ(ptab[i]->pi_ordinal, static_cast<uint32_t>(i));
        EXPECT_EQ(ptab[i]->pi_breadth, 16u);
        EXPECT_EQ(ptab[i]->pi_bpsize, 1u);
        EXPECT_EQ(std::string(ptab[i]->pi_partname), "sg" + std::to_string(i));
    }

    // The body carries 99 so that an answer that merely copied the request would not pass the
    // check for zero bytes further down.
    ClientHBH_t hb = {99};
    std::vector<uint8_t> ka(CLIENT_HB_SIZE, 0);
    zrfsmsg_t h = {};
    // The message is made up as the manager would send it unasked. The length in the header must
    // match the buffer, which holds the header and the body.
    h.length = CLIENT_HB_SIZE;
    h.type = FSM_MSGTYPE_KEEPALIVE;
    ASSERT_EQ(zrfsmsg_encode(&h, ka.data(), ka.size()), ZRFSMSG_OK);
    ASSERT_EQ(zrfsmsg_put_body(ClientHBHFields, hb, ka.data(), ka.size(), CLIENT_HB_SIZE), 0);
    ASSERT_TRUE(mgr.Push(ka));
    // The answer is sent without a call from this test, so it has to arrive before the disconnect
    // goes out. Otherwise the order compared below would not be fixed.
    ASSERT_TRUE(wait_until([&] { return Received(MSGCLASS_FSM, FSM_MSGTYPE_KEEPALIVE).size() == 1; }, kWaitBound,
                           "the keep-alive answer"));

    ASSERT_EQ(FsmDisconnect(fc, 1), ZR_OK);

    using R = std::array<int, 3>;
    // Each entry is class, type and subtype. Three devices take four AT_GETDEVICE requests,
    // because the walk ends only when the manager has no more to give. The class changes from 2 to
    // 0 with the connect message.
    std::vector<R> want = {{2, AT_FSSTAT, 4},     {2, AT_GETDEVICE, 0}, {2, AT_GETDEVICE, 0}, {2, AT_GETDEVICE, 0},
                           {2, AT_GETDEVICE, 0},  {0, 31, 0},           {0, 9, VOP_CAPNEGOTIATE},
                           {0, 9, VOP_CLIENTID},  {0, 3, 4},            {0, FSM_MSGTYPE_TOKEN, TOKEN_PART},
                           {0, FSM_MSGTYPE_TOKEN, TOKEN_PART},          {0, 13, 0},           {0, 18, 0}};
    EXPECT_EQ(Since(from), want);

    // What the connect, the identifier, the keep-alive answer and the
    // disconnect carried.
    size_t n = 0;
    std::vector<uint64_t> ids;
    FsmConnectV3H_t c = LastConnect(&n, &ids);
    EXPECT_EQ(ids, (std::vector<uint64_t>{0xD15C0000u, 0xD15C0001u}));
    // The epoch is 0 because this is a first mount. ConnectMessageFields shows that a reconnect
    // sends the real one.
    EXPECT_EQ(c.ModMetaEpoch, 0u);
    std::vector<SimMsg> cid = Received(MSGCLASS_FSM, FSM_MSGTYPE_VOP);
    VopClientIdH_t id;
    // Two requests of this type were sent: the first is the capability negotiation, so the
    // client's identifier is at index 1.
    ASSERT_EQ(zrfsmsg_get_body(VopClientIdHFields, &id, cid[1].bytes.data(), cid[1].bytes.size(), VOPCLIENTID_H_SIZE),
              0);
    EXPECT_EQ(memcmp(&id.ClientId, &pt::kClientId, sizeof id.ClientId), 0);
    EXPECT_EQ(id.flags, 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(id.ClientBuildStrs), BuildInfoRelease);
    std::vector<SimMsg> answer = Received(MSGCLASS_FSM, FSM_MSGTYPE_KEEPALIVE);
    ASSERT_EQ(answer[0].bytes.size(), size_t{KEEPALIVE_ANSWER_SIZE});
    // The check starts after the header, whose bytes are not zero.
    for (size_t b = ZRFSMSG_HDR_SIZE; b < KEEPALIVE_ANSWER_SIZE; b++)
        EXPECT_EQ(answer[0].bytes[b], 0) << b;
    std::vector<SimMsg> dis = Received(MSGCLASS_FSM, FSM_MSGTYPE_DISCONNECT);
    FsmDisConnectV2H_t d;
    ASSERT_EQ(zrfsmsg_get_body(FsmDisConnectV2HFields, &d, dis[0].bytes.data(), dis[0].bytes.size(),
                               FSMDISCONNECTV2_SIZE),
              0);
    EXPECT_EQ(d.platform, uint32_t{FSM_PLATFORM_LINUX});
    EXPECT_EQ(d.flags, 1u);
    EXPECT_EQ(d.authenticate.mac_addr_count, 10);
}

// The mount's capability word is made anew from the manager's at every
// connect.
TEST_F(Conn, CapabilityWordFromTheManagers)
{
    struct Case {
        const char *what;
        // The bits the manager offers, by number. The caps field below is the word the client must
        // make of them; it is not a copy, since bits 36 and 37 alone, for instance, become 0x800,
        // 0x20000 and 0x40000.
        uint64_t mgr;
        uint32_t release;
        uint64_t caps;
        bool nocase;
        // The root cookie depends on bit 32 in these rows: with it the cookie is 0x1000000002,
        // without it just 2.
        uint64_t root;
    } cases[] = {
        {"everything", B(0) | B(1) | B(13) | B(14) | B(16) | B(32) | B(35) | B(36) | B(37) | B(39) | B(40) | B(41),
         0x50000,
         0x1 | 0x2 | 0x4 | 0x10000 | 0x400 | 0x1000 | 0x800 | 0x8000 | 0x20000 | 0x40000 | 0x80000 | 0x1000000 |
             0x200000 | 0x400000,
         true, 0x1000000002ull},
        // Case folding without the replay of unsynced creates: replay, no folding.
        {"36 and 37 without 40", B(36) | B(37), 0x4ffff, 0x800 | 0x20000 | 0x40000, false, 2},
        {"0 without 32", B(0), 0, 0, false, 2},
        {"32 without 0", B(32), 0, 0x400 | 0x1000, false, 0x1000000002ull},
        {"37 with 40 folds case", B(37) | B(40), 0, 0x800 | 0x40000, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.caps = c.mgr;
            fx.kclient.release = c.release;
        });
        // A connect can turn on MI_OPT_NOCASE, as the first row does. It is cleared here so that a
        // row expecting no folding is not misled by an earlier one.
        SetOpt(0);
        mi.mi_capabilities = 0xDEAD00000000ull;     // nothing of it survives
        ASSERT_EQ(FsmConnect(fc, nullptr, 1), ZR_OK);
        EXPECT_EQ(Caps(), c.caps);
        EXPECT_EQ((mi.mi_mnt_opt & MI_OPT_NOCASE) != 0, c.nocase);
        EXPECT_EQ(mi.mi_zrroot_cookie, c.root);
        EXPECT_EQ(fc->fc_qv_version_code, c.release);
    }
}

// What the connect message says of the client: its capabilities (with the
// proxy-only bit when it reaches no disk but through a proxy), release,
// processors, hardware addresses, duplicate-mount flag and epoch.
TEST_F(Conn, ConnectMessageFields)
{
    // These are the bits of a client with no special options. The cases add bit 20 for a proxy
    // server, and 21, with or without 22, for a proxy client.
    Caps_t base = 0;
    for (int b : {0, 13, 14, 15, 16, 17, 18, 19, 27, 30, 32, 34, 35, 36, 37, 39, 40, 41})
        base |= B(b);
    // The mount has an epoch throughout, so a 0 in the message shows that a first mount holds it
    // back, not that there was none to send.
    mi.mi_attr.modmeta_epoch = 0x5555;
    struct Case {
        const char *what;
        uint64_t opt;
        // The path states of each disk. Bit 22 is expected when no disk has a direct path: the
        // lists {PROXY} and {} have none, while {PROXY, 0x1} has one and loses the bit.
        std::vector<std::vector<uint32_t>> disks;
        // A path whose state cannot be read counts as a possible direct one, so the last row does
        // not get bit 22.
        bool null_paths;
        int mounting;
        Caps_t caps;
        uint32_t flags;
        uint64_t epoch;
    } cases[] = {
        {"plain mount", 0, {}, false, 1, base, 0, 0},
        {"reconnect sends the epoch", 0, {}, false, 0, base, 0, 0x5555},
        {"duplicate mounts allowed", MI_OPT_DUPMOUNT, {}, false, 1, base, 1, 0},
        {"proxy server", MI_OPT_PXSERVER, {}, false, 1, base | B(20), 0, 0},
        {"proxy client without disks", MI_OPT_PXCLIENT, {}, false, 1, base | B(21) | B(22), 0, 0},
        {"proxy client with a local path", MI_OPT_PXCLIENT, {{PATH_STATE_PROXY}, {PATH_STATE_PROXY, 0x1}}, false, 1,
         base | B(21), 0, 0},
        {"proxy client with proxy paths only", MI_OPT_PXCLIENT, {{PATH_STATE_PROXY}, {}}, false, 1,
         base | B(21) | B(22), 0, 0},
        {"proxy client, paths not listed", MI_OPT_PXCLIENT, {{PATH_STATE_PROXY}}, true, 1, base | B(21), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetOpt(c.opt);
        Disks disks(c.disks, c.null_paths);
        // A row without disks passes no table at all, not an empty one.
        ASSERT_EQ(FsmConnect(fc, c.disks.empty() ? nullptr : &disks.tab, c.mounting), ZR_OK);
        size_t n = 0;
        std::vector<uint64_t> ids;
        FsmConnectV3H_t r = LastConnect(&n, &ids);
        EXPECT_EQ(n, c.disks.size());
        EXPECT_EQ(ids.size(), c.disks.size());
        EXPECT_EQ(r.CapsClient, static_cast<uint32_t>(c.caps));
        // The 64-bit word is sent in two halves, so bit 35 of the capabilities is bit 3 of the
        // upper one.
        EXPECT_EQ(r.CapsClientUpper, static_cast<uint32_t>(c.caps >> 32));
        EXPECT_EQ(r.ConnectFlags, c.flags);
        EXPECT_EQ(r.ModMetaEpoch, c.epoch);
        EXPECT_EQ(r.interface_version, 0x2fu);
        EXPECT_EQ(r.platform, 0x00010000u);
        EXPECT_EQ(r.ncpus, static_cast<uint32_t>(MdNumCpus()));
        EXPECT_EQ(r.qv_version_code, static_cast<uint32_t>(BuildInfoReleaseMajor << 16 | BuildInfoReleaseMinor << 8 |
                                                            BuildInfoReleaseRel));
        // Twelve addresses given, ten sent.
        EXPECT_EQ(r.authenticate.mac_addr_count, 10);
        mac_addrs_t all = pt::macs(12);
        // The ten addresses sent must be the first ten of the twelve. The comparison covers only
        // the field in the message.
        EXPECT_EQ(memcmp(r.authenticate.mac_addr_str, all.mac_addr_str, sizeof r.authenticate.mac_addr_str), 0);
    }
    // The host's flag from the client information asks for bit 33.
    linuxif_irqflags_t fl;
    // This comes after the cases so that none of them sees bit 33. Options are cleared as well,
    // since the last case left the mount a proxy client.
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    FsList.fi_flags |= FI_PMFLAG2;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    SetOpt(0);
    // The word is asked for directly, without another connect.
    EXPECT_EQ(CapsSupportedByClient(&mi), base | B(33));
}

// The statistics version follows the mount's capabilities; a manager that
// does not know a version is asked the next one down, and version 1 is the
// last: a refusal there ends the call.
TEST_F(Conn, StatisticsVersionsAndFallback)
{
    Connected();
    struct Case {
        const char *what;
        uint64_t caps;
        // True for the call made before a connect. It starts at version 4 whatever the mount's
        // capabilities say, and its requests are of class 2 rather than 0.
        bool as_at;
        bool know_v4, know_v3, know_v1;
        // All requests expected, in order. Once connected, a refused version 4 leads to version 3,
        // but a refused version 3 ends the call with an error. Only the call before the connect
        // goes down to version 1.
        std::vector<std::array<int, 3>> asked;      // class, type, subtype
        ZrError_t result;
        // A connected mount drops the version 4 bit once the manager has refused it. The call
        // before the connect leaves the bit alone, even after a refusal.
        bool v4_cap_after;
    } cases[] = {
        {"version 4", MI_CAP_STATFS_V4, false, true, true, true, {{0, 3, 4}}, ZR_OK, true},
        {"version 3", MI_CAP_STATFS_V3, false, true, true, true, {{0, 3, 3}}, ZR_OK, false},
        {"version 1", 0, false, true, true, true, {{0, 3, 0}}, ZR_OK, false},
        {"4 refused, then 3", MI_CAP_STATFS_V4 | MI_CAP_STATFS_V3, false, false, true, true, {{0, 3, 4}, {0, 3, 3}},
         ZR_OK, false},
        {"3 refused after the connect", MI_CAP_STATFS_V3, false, true, false, true, {{0, 3, 3}}, ZR_EGENERIC, false},
        {"before the connect: 4, 3, then 1", MI_CAP_STATFS_V4, true, false, false, true,
         {{2, 2, 4}, {2, 2, 3}, {2, 2, 0}}, ZR_OK, true},
        {"before the connect: 1 refused too", 0, true, false, false, false, {{2, 2, 4}, {2, 2, 3}, {2, 2, 0}},
         ZR_EGENERIC, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.know_v4 = c.know_v4;
            fx.kclient.know_v3 = c.know_v3;
            // The same group count and epoch are given here as in the setup's statistics, so the
            // checks below hold for each version that succeeds.
            fx.fsstat = {};
            fx.fsstat.partgroups = 2;
            fx.fsstat.fstat_epoch = 77;
            // Failures set by an earlier row would otherwise still apply.
            fx.fail_type.clear();
            fx.kclient.fail.clear();
            if (!c.know_v1) {
                // Version 1 has to be refused in two places, because the request differs in class
                // and type before and after the connect.
                fx.kclient.fail[SimKcKey(MSGCLASS_FSM, FSM_MSGTYPE_STATFS, FSSTAT_SUBTYPE_V1)] = 14;
                fx.fail_type[AT_FSSTAT] = 14;
            }
        });
        mi.mi_capabilities = c.caps;
        size_t from = mgr.Messages().size();
        VfsFsStatV4RD_t st;
        // The structure is filled with 0xEE first, so the fields expected to be zero must really
        // have been written by the call.
        memset(&st, 0xEE, sizeof st);
        ZrError_t err = c.as_at ? FsmStatVfsUnconnected(fc, &st) : FsmStatVfs(fc, &st, 0, 0);
        EXPECT_EQ(err, c.result);
        EXPECT_EQ(Since(from), c.asked);
        EXPECT_EQ((Caps() & MI_CAP_STATFS_V4) != 0, c.v4_cap_after);
        // After a failure nothing is said about the contents of st.
        if (err != ZR_OK)
            continue;
        EXPECT_EQ(st.partgroups, 2);
        EXPECT_EQ(st.fstat_epoch, 77u);
        // The last request tells which version was answered, and its subtype is 0 for version 1.
        if (c.asked.back()[2] == 0) {
            // Widened: the fields version 1 has, the rest zero.
            EXPECT_EQ(st.size, 144u);
            EXPECT_EQ(st.ingest_max_seg_size, 0u);
            EXPECT_EQ(st.modmeta_epoch, 0u);
        } else {
            EXPECT_EQ(st.modmeta_epoch, 15u);
            EXPECT_EQ(st.fsuuid[0], 0xAB);
        }
    }
}

// A handshake step that fails ends the handshake with its error, and the
// mount's capability word stays as it was.
TEST_F(Conn, HandshakeFailures)
{
    struct Case {
        const char *what;
        // Each row uses only one of key and bare_code. The other is 0, which the code below takes
        // as nothing to set.
        uint32_t key;           // request answered with error 5
        uint32_t bare_code;     // request answered with a bare header (0: none)
        ZrError_t result;
        // The handshake has three requests: connect, negotiation and identifier. The number shows
        // that nothing is sent after the step that fails.
        size_t requests;        // of the handshake that reached the manager
    } cases[] = {
        {"connect refused", SimKcKey(0, FSM_MSGTYPE_CONNECT_V3, 0), 0, ZR_EACCES, 1},
        {"connect reply without its body", 0, SimMgrCode(0, FSM_MSGTYPE_CONNECT_V3), ZR_EGENERIC, 1},
        {"negotiation refused", SimKcKey(0, FSM_MSGTYPE_VOP, VOP_CAPNEGOTIATE), 0, ZR_EACCES, 2},
        {"negotiation reply without its body", 0, SimMgrCode(0, FSM_MSGTYPE_VOP), ZR_EGENERIC, 2},
        {"identifier refused", SimKcKey(0, FSM_MSGTYPE_VOP, VOP_CLIENTID), 0, ZR_EACCES, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.fail.clear();
            if (c.key != 0)
                fx.kclient.fail[c.key] = 5;
        });
        // Rules stay in force until they are cleared, so the previous row's bare reply would
        // otherwise hit this one.
        mgr.ClearRules();
        if (c.bare_code != 0)
            mgr.AddRule(c.bare_code, SIM_HEADER_ONLY, 1);
        // Bits 0 and 32 of the manager agree: the negotiation's own bit
        // 0x800 is what the word already holds.
        mi.mi_capabilities = 0x800 | 0x4;
        // An odd value, to show whether a failed handshake touches the mount.
        mi.mi_inode_stripe_breadth = 3;
        size_t from = mgr.Messages().size();
        EXPECT_EQ(FsmConnect(fc, nullptr, 1), c.result);
        EXPECT_EQ(Caps(), 0x804u);
        // In the last row both the connect and the negotiation were answered properly, yet the
        // breadth is still the old one.
        EXPECT_EQ(mi.mi_inode_stripe_breadth, 3u);
        EXPECT_EQ(Since(from).size(), c.requests);
    }
    mgr.ClearRules();
}

// Each stripe group's state as the manager gives it decides what the
// client makes of it; a group that cannot be used leaves its slot empty.
TEST_F(Conn, StripeGroupTable)
{
    Connected();
    struct Case {
        const char *what;
        // In these rows the two lowest bits are the state: 1 is up, 2 is down, 3 is partial and 0
        // is no state. 0x407 and 0x40b are thus partial groups with other bits set.
        uint32_t flags;
        int token;              // the manager's scripted error for the token, -1: none
        uint64_t opt;
        int index;
        ZrError_t result;
        uint16_t status;
        // A partial group that is kept loses the lowest bit and so counts as down: 0x407 becomes
        // 0x406 and 3 becomes 2. The bits above the state stay.
        uint32_t flags_after;
        // Used as two bits: 1 stands for the san table, and 2 for the lan and gw tables, which
        // come together.
        int tables;             // 0 none, 1 san, 3 san lan gw
        // How many times the port mapper must be asked to look for disks again during the call.
        int rescans;
        // A part of the message that must be logged once, or null when the row checks no message.
        const char *log;
    } cases[] = {
        {"up", 1, -1, 0, 0, ZR_OK, 3, 1, 1, 0, nullptr},
        {"up, proxy client and server", 1, -1, MI_OPT_PXCLIENT | MI_OPT_PXSERVER, 0, ZR_OK, 3, 1, 3, 0, nullptr},
        {"partial metadata group", 0x407, -1, 0, 0, ZR_OK, 0, 0x406, 0, 0, nullptr},
        {"partial journal group", 0x40b, -1, 0, 0, ZR_OK, 0, 0x40a, 0, 0, nullptr},
        {"partial data group", 3, -1, 0, 0, ZR_ENODEV, 0, 0, 0, 1,
         "Not all drives available on stripe group 0 for filesystem 'qvfs1'"},
        {"partial on a diskless mount", 3, -1, MI_OPT_DISKLESS, 0, ZR_OK, 0, 2, 0, 0, nullptr},
        {"down", 2, -1, 0, 0, ZR_OK, 1, 2, 0, 0, "Stripe group 0 is DOWN on filesystem qvfs1"},
        {"state 0", 0x100, -1, 0, 0, ZR_ENODEV, 0, 0, 0, 1, "Not all drives available on stripe group 0"},
        {"token: disks missing", 1, 1, 0, 0, ZR_ENODEV, 0, 0, 0, 1,
         "Not all drives available on partition group 0 for filesystem 'qvfs1'"},
        {"token: disks missing, diskless", 1, 1, MI_OPT_DISKLESS, 0, ZR_OK, 0, 2, 0, 0, nullptr},
        {"token error", 1, 5, 0, 0, ZR_EACCES, 0, 0, 0, 0, nullptr},
        {"no such group", 1, -1, 0, 7, ZR_ENOENT, 0, 0, 0, 0, nullptr},
        {"slot outside the table", 1, -1, 0, 8, ZR_EINVAL, 0, 0, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.groups = {group("sg0", c.flags)};
            fx.kclient.fail.clear();
            if (c.token >= 0)
                fx.kclient.fail[SimKcKey(MSGCLASS_FSM, FSM_MSGTYPE_TOKEN, TOKEN_PART)] = static_cast<uint16_t>(c.token);
        });
        SetOpt(c.opt);
        kt::clear_log();
        int rescans0 = 0;
        // The counter is not reset between rows, so its value before the call is kept and only the
        // difference is compared.
        pm.Edit([&](SimPortMapper::State &st) { rescans0 = st.kclient.rescans; });
        EXPECT_EQ(BuildPartGroup(fc, &mi, c.index), c.result);
        int rescans = 0;
        pm.Edit([&](SimPortMapper::State &st) { rescans = st.kclient.rescans; });
        EXPECT_EQ(rescans - rescans0, c.rescans);
        if (c.log != nullptr) {
            EXPECT_EQ(kt::count_log(c.log), 1);
        }
        // Index 8 is past the end of the table, so the slot must not be read.
        if (c.index >= 8)
            continue;
        PartInfo_t *p = ptab[c.index];
        // Each row starts with an empty slot, and a build that fails must leave it so.
        if (c.result != ZR_OK) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->pi_status, c.status);
        EXPECT_EQ(p->pi_fsmflags, c.flags_after);
        EXPECT_EQ(p->pi_mi, &mi);
        EXPECT_EQ(p->pi_kelstat_tbl_san != nullptr, (c.tables & 1) != 0);
        EXPECT_EQ(p->pi_kelstat_tbl_lan != nullptr, (c.tables & 2) != 0);
        EXPECT_EQ(p->pi_kelstat_tbl_gw != nullptr, (c.tables & 2) != 0);
        if (p->pi_kelstat_tbl_san != nullptr) {
            EXPECT_STREQ(p->pi_kelstat_tbl_san->kelstat_help.kelstat_title, "fs.qvfs1.sg.sg0.io.san");
        }
        // The group is freed and its slot cleared here, because the next row builds into the table
        // again.
        FreePartGroup(p);
        ptab[c.index] = nullptr;
    }
    Manager([](SimAdminFixtures &fx) { fx.kclient.fail.clear(); });

    // While a reconnect waits for disks the louder message comes once.
    Manager([&](SimAdminFixtures &fx) { fx.kclient.groups = {group("sg0", 0)}; });
    SetOpt(0);
    // Bit 0x1 marks the waiting reconnect. After the two calls bit 0x4 has been added to it, and
    // although both calls fail, the message is in the log only once.
    fc->fc_reconflags = 0x1;
    kt::clear_log();
    EXPECT_EQ(BuildPartGroup(fc, &mi, 0), ZR_ENODEV);
    EXPECT_EQ(BuildPartGroup(fc, &mi, 0), ZR_ENODEV);
    EXPECT_EQ(kt::count_log("administrative intervention may be required"), 1);
    EXPECT_EQ(fc->fc_reconflags, 0x5u);
    fc->fc_reconflags = 0;
}

// After a reconnect: new groups are built in their empty slots only, more
// groups than the table holds or a file system made anew mark the mount
// for a new mount.
TEST_F(Conn, StripeGroupCountAfterReconnect)
{
    Connected();
    struct Case {
        const char *what;
        // The mount's group count before the call and the manager's count now.
        uint16_t before, after;
        uint64_t epoch;         // the manager's; the mount has 77
        ZrError_t result;
        // The count the mount must have afterwards. It follows the manager when the call succeeds,
        // also downwards, and stays at the old value when it fails.
        uint32_t npgroups;
        bool remount;
        const char *log;
    } cases[] = {
        {"unchanged", 2, 2, 77, ZR_OK, 2, false, nullptr},
        {"grown", 1, 3, 77, ZR_OK, 3, false, "Number of configured stripe groups changed from 1 to 3."},
        {"shrunk", 3, 2, 77, ZR_OK, 2, false, "changed from 3 to 2"},
        {"grown past the table", 2, 9, 77, ZR_EINVAL, 2, true, "do not fit"},
        {"made anew", 2, 2, 78, ZR_EINVAL, 2, true,
         "The file system 'qvfs1' on host '127.0.0.1' has been re-initialized. It must be re-mounted."},
    };
    // Only the address of this object is used. If slot 0 were built again, the pointer compared
    // below would differ.
    PartInfo_t kept;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<VfsFsPartStatRD_t> groups;
        // Nine groups are on offer, one more than the eight slots, so the row that outgrows the
        // table is not refused merely for want of a ninth group.
        for (int i = 0; i < 9; i++)
            groups.push_back(group(("sg" + std::to_string(i)).c_str(), 1));
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.stat = fs_stat(c.after, c.epoch);
            fx.kclient.groups = groups;
        });
        // The old count goes into both the saved statistics and the mount, as it would be after an
        // earlier connect, together with the epoch the manager's is compared with.
        mi.mi_attr.partgroups = c.before;
        mi.mi_attr.fstat_epoch = 77;
        mi.mi_npgroups = c.before;
        // This clears the remount mark that a failed row leaves.
        mi.mi_flags = 0;
        ptab[0] = &kept;        // a group built before stays as it is
        kt::clear_log();
        EXPECT_EQ(VerifyNumPgroups(&mi), c.result);
        EXPECT_EQ(mi.mi_npgroups, c.npgroups);
        EXPECT_EQ((mi.mi_flags & MI_REMOUNT) == MI_REMOUNT, c.remount);
        if (c.log != nullptr) {
            EXPECT_EQ(kt::count_log(c.log), 1);
        }
        EXPECT_EQ(ptab[0], &kept);
        for (uint32_t i = 1; i < 8; i++) {
            // Going from 1 to 3 groups builds slots 1 and 2. An unchanged or smaller count builds
            // none, and neither does a refused change.
            bool built = c.result == ZR_OK && i >= c.before && i < c.after;
            EXPECT_EQ(ptab[i] != nullptr, built) << i;
            if (ptab[i] != nullptr) {
                EXPECT_EQ(ptab[i]->pi_ordinal, i);
                FreePartGroup(ptab[i]);
                ptab[i] = nullptr;
            }
        }
        // The slot must not keep the address of a local variable after the test has ended.
        ptab[0] = nullptr;
    }
}

// One keep-alive answer at a time per mount.
TEST_F(Conn, KeepAliveAnswerOnceAtATime)
{
    Connected();
    // With the flag already set the call succeeds but sends nothing. That is why only one message
    // is expected below after two calls.
    mi.mi_flags = MI_KEEPALIVE;         // an answer is being sent
    EXPECT_EQ(FsmKeepAlive(fc), ZR_OK);
    mi.mi_flags = 0;
    EXPECT_EQ(FsmKeepAlive(fc), ZR_OK);
    // The call clears the flag when it is done; left set, it would block each later answer.
    EXPECT_EQ(mi.mi_flags & MI_KEEPALIVE, 0u);
    ASSERT_TRUE(wait_until([&] { return Received(MSGCLASS_FSM, FSM_MSGTYPE_KEEPALIVE).size() == 1; }, kWaitBound,
                           "one answer"));
    // A connection that is not connected has no answer to give.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    fc->fc_flags &= ~FC_CONNECTED;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    EXPECT_EQ(FsmKeepAlive(fc), ZR_ENETUNREACH);
    // The flag is clear after the failing call too, so a later connection can answer again.
    EXPECT_EQ(mi.mi_flags & MI_KEEPALIVE, 0u);
}

// The two phases carry the batch's cookies; an empty batch sends nothing,
// and the commit frees the batch even when the manager refused it.
TEST_F(Conn, TwoPhaseFlush)
{
    Connected();
    // The hash is set up by hand with just its two locks and the list of batches, and only h_lock
    // is deleted at the end.
    ZrHash_t hash = {};
    zrInitRwlock(&hash.h_lock);
    linuxif_spinlock_init(&hash.h_spinlock);
    InitHdr(&hash.h_flushlist);

    FlushBuf_t *empty = nullptr;
    ASSERT_EQ(AllocFlush2pc(&hash, &empty), ZR_OK);
    EXPECT_EQ(Flush2pcCount(empty), 0u);
    size_t from = mgr.Messages().size();
    EXPECT_EQ(SendFlushIntent(&mi, &hash, empty), ZR_OK);
    // The commit takes the batch off the list and frees it even though nothing was sent, so
    // `empty` must not be used after this.
    EXPECT_EQ(SendFlushCommit(&mi, &hash, empty), ZR_OK);
    EXPECT_TRUE(EmptyList(&hash.h_flushlist));
    EXPECT_EQ(mgr.Messages().size(), from);

    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused);
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.fail.clear();
            if (refused)
                fx.kclient.fail[SimKcKey(0, FSM_MSGTYPE_VOP, VOP_FLUSH2PC)] = 5;
        });
        FlushBuf_t *fb = nullptr;
        ASSERT_EQ(AllocFlush2pc(&hash, &fb), ZR_OK);
        // The third cookie has its top bit set, which shows that all 64 bits reach the manager.
        for (uint64_t cookie : {0x7001ull, 0x7002ull, 0x8000000000000003ull})
            ASSERT_EQ(Flush2pcAddCookie(fb, cookie), ZR_OK);
        from = mgr.Messages().size();
        EXPECT_EQ(SendFlushIntent(&mi, &hash, fb), refused ? ZR_EACCES : ZR_OK);
        // The intent leaves the batch on the list even when it was refused, because the commit
        // still needs it.
        EXPECT_FALSE(EmptyList(&hash.h_flushlist));
        EXPECT_EQ(SendFlushCommit(&mi, &hash, fb), refused ? ZR_EACCES : ZR_OK);
        EXPECT_TRUE(EmptyList(&hash.h_flushlist));
        std::vector<SimMsg> all = mgr.Messages();
        // A refused intent does not keep the commit from being sent: there are two messages in
        // both rounds.
        ASSERT_EQ(all.size(), from + 2);
        for (uint32_t phase : {1u, 2u}) {
            // The intent is the first of the two messages and carries 1 in its flags, the commit
            // is the second and carries 2.
            const SimMsg &m = all[from + phase - 1];
            // The size is the same however many cookies there are. The unused places are sent as
            // zero, as the fourth one shows.
            EXPECT_EQ(m.bytes.size(), size_t{VOPFLUSH2PC_H_SIZE});
            VopFlush2pcH_t q;
            ASSERT_EQ(zrfsmsg_get_body(VopFlush2pcHFields, &q, m.bytes.data(), m.bytes.size(), VOPFLUSH2PC_H_SIZE),
                      0);
            EXPECT_EQ(q.flags, phase);
            EXPECT_EQ(q.num_cookies, 3u);
            EXPECT_EQ(q.file_cookies[0], 0x7001u);
            EXPECT_EQ(q.file_cookies[2], 0x8000000000000003ull);
            EXPECT_EQ(q.file_cookies[3], 0u);
        }
    }

    // A full batch takes no more; freeing with and without the lock.
    FlushBuf_t *full = nullptr, *held = nullptr;
    ASSERT_EQ(AllocFlush2pc(&hash, &full), ZR_OK);
    for (uint32_t i = 0; i < FLUSH2PC_MAX_COOKIES; i++)
        ASSERT_EQ(Flush2pcAddCookie(full, i + 1), ZR_OK);
    // The refused cookie must not change the count, which is checked next.
    EXPECT_EQ(Flush2pcAddCookie(full, 999), ZR_E2BIG);
    EXPECT_EQ(Flush2pcCount(full), uint32_t{FLUSH2PC_MAX_COOKIES});
    ASSERT_EQ(AllocFlush2pc(&hash, &held), ZR_OK);
    // LOCK_FREE says that the caller does not hold h_lock. The final 1 has the message freed along
    // with the batch.
    FreeFlush2pc(&hash, full, LOCK_FREE, 1);
    ASSERT_EQ(zrAcqWriteLock(&hash.h_lock, 0), ZR_OK);
    // The message pointer is read before the batch is freed. With a final 0 the message survives,
    // and the test must free it.
    FsmMsgBuf_t *msg = held->f_vopbuf;
    FreeFlush2pc(&hash, held, LOCK_HELD, 0);      // the message stays the caller's
    _zrRelLock(&hash.h_lock, 0);
    FreeFsmMessage(msg);
    // A null batch is accepted and leaves the list alone.
    FreeFlush2pc(&hash, nullptr, LOCK_FREE, 1);
    EXPECT_TRUE(EmptyList(&hash.h_flushlist));
    zrDelRwlock(&hash.h_lock);
}

// Device names: texts the manager did not end are ended; an error of the
// manager other than "no more" ends the walk with it.
TEST_F(Conn, DeviceNames)
{
    Manager([](SimAdminFixtures &fx) {
        ATGetDeviceNameRD_t d = device(0);
        memset(d.devname, 'n', sizeof d.devname);        // no terminator
        fx.devices = {d};
    });
    ListHdr_t devs;
    InitHdr(&devs);
    uint32_t n = 0;
    ASSERT_EQ(FsmGetDiskNames(fc, &devs, &n), ZR_OK);
    ASSERT_EQ(n, 1u);
    DevList_t *d = static_cast<DevList_t *>(devs.h_first->n_data);
    // The whole field was filled with 'n', and 255 of them remain because the last byte gave way
    // to the terminator.
    EXPECT_EQ(std::string(d->d_device.devname), std::string(255, 'n'));
    FreeDevList(&devs);

    Manager([](SimAdminFixtures &fx) { fx.fail_type[AT_GETDEVICE] = 5; });
    // The list and the count are used again from the first walk, so the 0 shows that the old count
    // of 1 was overwritten.
    EXPECT_EQ(FsmGetDiskNames(fc, &devs, &n), ZR_EACCES);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(EmptyList(&devs));
}

// The mount update says whether the mount is read-only.
TEST_F(Conn, MountUpdate)
{
    Connected();
    for (bool ro : {false, true}) {
        SCOPED_TRACE(ro);
        SetOpt(ro ? MI_OPT_RDONLY : 0);
        ASSERT_EQ(FsmMountUpdate(fc, ro ? 0x400 : 0x200), ZR_OK);
        // Messages of the first round are still in the list, so the last one is the one just sent.
        std::vector<SimMsg> m = Received(MSGCLASS_FSM, FSM_MSGTYPE_MOUNTUPDATE);
        FsmMountUpdateD_t u;
        ASSERT_EQ(zrfsmsg_get_body(FsmMountUpdateDFields, &u, m.back().bytes.data(), m.back().bytes.size(),
                                   FSMMOUNTUPDATE_SIZE),
                  0);
        EXPECT_EQ(u.valid_fields, 1u);
        EXPECT_EQ(u.flags, ro ? 1u : 0u);
    }
}

// The proxy negotiation carries version 0 and the caller's flags; the
// manager's result comes back to the caller, and its bit 0 sets or clears
// the mount's flag. A refused negotiation changes neither.
TEST_F(Conn, ProxyNegotiation)
{
    Connected();
    // The values alternate in bit 0, so each row after the first has to change the mount's flag.
    // 0x6 has other bits set but not bit 0, and so clears it.
    struct {
        uint32_t result;
        bool flag;
    } rows[] = {{0x1, true}, {0x6, false}, {0x3, true}, {0x0, false}};
    for (auto r : rows) {
        SCOPED_TRACE(r.result);
        Manager([&](SimAdminFixtures &fx) {
            fx.kclient.proxy_nego_result = r.result;
            fx.kclient.client_table_size = 40;
        });
        // This goes both ways: it holds the caller's flags before the call and the manager's
        // result after it, so it is set again for each row.
        int flags = 0x5;
        ASSERT_EQ(FsmVistrelProxNego(fc, &flags, 0), ZR_OK);
        EXPECT_EQ(flags, static_cast<int>(r.result));
        EXPECT_EQ((mi.mi_flags & MI_VISTREL_PROXY) != 0, r.flag);
        std::vector<SimMsg> m = Received(MSGCLASS_FSM, FSM_MSGTYPE_VOP);
        ASSERT_FALSE(m.empty());
        const std::vector<uint8_t> &b = m.back().bytes;
        zrfsmsg_t h = header_of(m.back());
        EXPECT_EQ(h.subtype, VOP_VISTREL_PROXNEGO);
        ASSERT_EQ(b.size(), size_t{VOPVISTRELPROXNEGO_H_SIZE});
        // The body after the 24 bytes of header is two big-endian numbers of 4 bytes: version 0
        // and the flags 5.
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 24, b.end()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 5}));
    }
    // The last row left the flag clear. It is set by hand here, so a refused negotiation that
    // cleared it would be noticed.
    mi.mi_flags |= MI_VISTREL_PROXY;
    Manager([](SimAdminFixtures &fx) { fx.kclient.fail[SimKcKey(0, FSM_MSGTYPE_VOP, VOP_VISTREL_PROXNEGO)] = 5; });
    int flags = 0x5;
    EXPECT_EQ(FsmVistrelProxNego(fc, &flags, 0), ZR_EACCES);
    EXPECT_EQ(flags, 0x5);
    EXPECT_NE(mi.mi_flags & MI_VISTREL_PROXY, 0u);
}

} // namespace
