// The port-mapper client against the stand-in port mapper: the connection's
// opening, registration and shutdown, the manager look-up, the central
// controls and interface addresses, the paged disk list with its faults,
// the rescan, RAS events (also those queued by an allocation failure) and
// the one-way mount event.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include "client/net/zrras.h"
#include "tests/client/pmcon_fixture.h"

namespace {

using pt::disk;
using pt::mapped;
using pt::records;

class PmCon : public pt::PmFixture {};

std::vector<vhlabel_list_t *> elements(ListHdr_t *l)
{
    std::vector<vhlabel_list_t *> v;
    for (Link_t *n = l->h_first; n != nullptr; n = n->n_next)
        v.push_back(static_cast<vhlabel_list_t *>(n->n_data));
    return v;
}

// The connection comes up registered on the loopback address the client
// information names, is published once, and goes down with its threads.
TEST_F(PmCon, OpensRegistersAndShutsDown)
{
    FsmConnection_t *pmcon = Pm();
    ASSERT_NE(pmcon, nullptr);
    EXPECT_EQ(pt::fi_flags() & FI_PMCON, uint32_t{FI_PMCON});
    uint64_t f = pt::fc_flags(pmcon);
    EXPECT_EQ(f & (FC_PMCON | FC_CONNECTED | FC_SOCKIN_RUNNING | FC_RECON_RUNNING),
              FC_PMCON | FC_CONNECTED | FC_SOCKIN_RUNNING | FC_RECON_RUNNING);
    EXPECT_STREQ(pmcon->fc_ipaddr, "127.0.0.1");
    EXPECT_EQ(pmcon->fc_remoteport, pm.Port());
    in46addr_t lo = mapped(127, 0, 0, 1);
    EXPECT_EQ(memcmp(&pmcon->fc_remoteaddress, &lo, sizeof lo), 0);

    std::vector<FsmPortMap> reg = records(pm, PORTMAP_KCLIENT_REGISTER);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].port, pm.Port());
    EXPECT_EQ(reg[0].pid, 2u);
    EXPECT_EQ(memcmp(&reg[0].ipaddr, &lo, sizeof lo), 0);
    EXPECT_EQ(pm.Registrations(), 1u);

    // Asked again, the connection that is up is kept: no second registration.
    EXPECT_EQ(StartPmRecon("again"), ZR_OK);
    EXPECT_EQ(Pm(), pmcon);
    EXPECT_EQ(records(pm, PORTMAP_KCLIENT_REGISTER).size(), 1u);

    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    ShutdownPmcon(0);
    EXPECT_EQ(Pm(), nullptr);
    EXPECT_TRUE(wait_until([&] { return pm.Registrations() == 0; }, kWaitBound, "the port mapper seeing the close"));
    // Nothing to take down a second time; requests find no connection.
    ShutdownPmcon(0);
    EXPECT_EQ(RasEvent("KX_EVT_TEST", "after"), ZR_ENOENT);
}

// The registration reply: its status decides, and the consistency-check mode
// comes only from a successful reply that reaches the mode's byte.
TEST_F(PmCon, RegistrationReplyVariants)
{
    struct Case {
        const char *what;
        uint16_t status;
        int8_t mode;
        bool short_reply;
        ZrError_t result;
        int mode_after;         // with 5 before
    } cases[] = {
        {"mode on", 0, 1, false, ZR_OK, 1},
        {"mode off", 0, 0, false, ZR_OK, 0},
        {"signed byte", 0, -2, false, ZR_OK, -2},
        {"reply short of the mode", 0, 1, true, ZR_OK, 5},
        {"refused with 1", 1, 1, false, ZR_EINVAL, 5},
        {"refused with 7", 7, 0, false, ZR_EINVAL, 5},
    };
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    ShutdownPmcon(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pm.Edit([&](SimPortMapper::State &st) {
            st.kclient.reg_status = c.status;
            st.kclient.checked_mode = c.mode;
            st.kclient.reg_short = c.short_reply;
        });
        __atomic_store_n(&Qvfs_Checked_Build, 5, __ATOMIC_RELAXED);
        EXPECT_EQ(Reopen(), c.result);
        EXPECT_EQ(__atomic_load_n(&Qvfs_Checked_Build, __ATOMIC_RELAXED), c.mode_after);
        EXPECT_EQ(Pm() != nullptr, c.result == ZR_OK);
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        ShutdownPmcon(0);
        EXPECT_TRUE(wait_until([&] { return pm.Registrations() == 0; }, kWaitBound, "the close"));
        EXPECT_EQ(Jsocks, 0);
    }
}

// Without a port, or with nobody listening, nothing is opened and nothing
// is left behind.
TEST_F(PmCon, NoPortMapperNoConnection)
{
    linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
    ShutdownPmcon(0);
    // Port 1: nothing listens there. A stopped stand-in's port could be taken
    // again by a server of a test running beside this one.
    const uint16_t dead = 1;
    struct Case {
        const char *what;
        uint16_t port;
        bool fails_with_einval;
    } cases[] = {{"no port", 0, true}, {"nobody listening", dead, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientInfo(c.port, 0);
        ZrError_t err = Reopen();
        EXPECT_NE(err, ZR_OK);
        if (c.fails_with_einval) {
            EXPECT_EQ(err, ZR_EINVAL);
        }
        EXPECT_EQ(Pm(), nullptr);
        EXPECT_EQ(Jsocks, 0);
    }
    ClientInfo(pm.Port(), 0);
}

// The manager's address: found, found after the manager finished starting
// (asked again every 2 s), not registered, and no connection to ask on.
TEST_F(PmCon, ManagerLookup)
{
    pm.AddManager("qvfs1", 7001);
    pm.AddManager("qvfs2", 7002, 2);
    in46addr_t addr = mapped(9, 9, 9, 9);
    uint16_t port = 9;
    ASSERT_EQ(GetFsmAddr(Pm(), &addr, &port, "qvfs1"), ZR_OK);
    EXPECT_EQ(port, 7001);
    in46addr_t lo = mapped(127, 0, 0, 1);
    EXPECT_EQ(memcmp(&addr, &lo, sizeof lo), 0);

    EXPECT_EQ(GetFsmAddr(Pm(), &addr, &port, "qvfs9"), ZR_ESRCH);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(GetFsmAddr(nullptr, &addr, &port, "qvfs1"), ZR_ENOENT);

    // Stand-by twice: the third request finds it, each after a 2 s wait.
    std::atomic<bool> done{false};
    ZrError_t err = ZR_EGENERIC;
    std::thread t([&] {
        err = GetFsmAddr(Pm(), &addr, &port, "qvfs2");
        done = true;
    });
    uint64_t t0 = linuxif_monotonic_us();
    EXPECT_TRUE(wait_until(
        [&] {
            if (!done)
                linuxif_test_clock_advance(200000);
            return done.load();
        },
        kWaitBound, "the manager's address after stand-by"));
    t.join();
    EXPECT_EQ(err, ZR_OK);
    EXPECT_EQ(port, 7002);
    EXPECT_GE(linuxif_monotonic_us() - t0, 4000000u);
    size_t asked = 0;
    for (const FsmPortMap &p : records(pm, PORTMAP_LOOKUP_ACTIVATE))
        asked += std::string(p.fsmname) == "qvfs2";
    EXPECT_EQ(asked, 3u);
}

// A manager connection's endpoint checked and refreshed through the port
// mapper; the port-mapper connection's own from the client information.
TEST_F(PmCon, EndpointVerifyAndRecover)
{
    pm.AddManager("qvfs1", 7001);
    FsmConnection_t *fc = nullptr;
    ASSERT_EQ(AllocFsmCon(nullptr, &fc), ZR_OK);
    linuxif_strcpy(fc->fc_fsname, "qvfs1");
    fc->fc_remoteaddress = mapped(127, 0, 0, 1);
    fc->fc_remoteport = 7001;
    EXPECT_EQ(VerifyFsmEndpoint(fc), ZR_OK);
    fc->fc_remoteport = 7000;           // the manager moved to another port
    EXPECT_EQ(VerifyFsmEndpoint(fc), ZR_ENOTCONN);
    fc->fc_remoteaddress = mapped(127, 0, 0, 2);
    EXPECT_EQ(RecoverPort(fc), ZR_OK);
    EXPECT_EQ(fc->fc_remoteport, 7001);
    EXPECT_STREQ(fc->fc_ipaddr, "127.0.0.1");
    EXPECT_EQ(VerifyFsmEndpoint(fc), ZR_OK);
    linuxif_strcpy(fc->fc_fsname, "qvfs9");
    EXPECT_EQ(RecoverPort(fc), ZR_ESRCH);
    fc->fc_flags |= FC_ZRFS_SHUTDOWN;
    FreeFsmCon(fc);

    FsmConnection_t *pmcon = Pm();
    EXPECT_EQ(VerifyFsmEndpoint(pmcon), ZR_OK);
    EXPECT_EQ(RecoverPort(pmcon), ZR_OK);
    EXPECT_EQ(pmcon->fc_remoteport, pm.Port());
}

// Central controls and interface addresses: answered, not known (2), no
// connection (8); a hardware address is sent cut to 16 bytes.
TEST_F(PmCon, CentralControlsAndInterfaceAddress)
{
    pm.AddCctl("qvfs1", 0x1234567890ull, 0x5A);
    in46addr_t nicip = mapped(10, 1, 2, 3);
    pm.Edit([&](SimPortMapper::State &st) { st.kclient.nics.push_back({"0x0242ac110002ab", nicip}); });

    uint64_t ctl = 0;
    uint32_t st = 0, uid = 9, gid = 9;
    ASSERT_EQ(PmGetLocalCentralCtl(Pm(), "qvfs1", &ctl, &st, &uid, &gid, nullptr), ZR_OK);
    EXPECT_EQ(ctl, 0x1234567890ull);
    EXPECT_EQ(st, 0x5Au);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    EXPECT_EQ(PmGetLocalCentralCtl(Pm(), "qvfs9", &ctl, &st, &uid, &gid, nullptr), ZR_ENOENT);
    EXPECT_EQ(PmGetLocalCentralCtl(nullptr, "qvfs1", &ctl, &st, &uid, &gid, nullptr), ZR_ENOTCONN);

    in46addr_t ip = mapped(0, 0, 0, 0);
    ASSERT_EQ(PmGetNicIpaddr(Pm(), "0x0242ac110002abXYZ", &ip), ZR_OK);
    EXPECT_EQ(memcmp(&ip, &nicip, sizeof ip), 0);
    std::vector<FsmPortMap> sent = records(pm, PORTMAP_NIC_IPADDR);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_STREQ(sent[0].fsmname, "0x0242ac110002ab");
    ip = mapped(1, 1, 1, 1);
    EXPECT_EQ(PmGetNicIpaddr(Pm(), "0x0242ac1100ff", &ip), ZR_ENOENT);
    in46addr_t unchanged = mapped(1, 1, 1, 1);
    EXPECT_EQ(memcmp(&ip, &unchanged, sizeof ip), 0);
    EXPECT_EQ(PmGetNicIpaddr(nullptr, "x", &ip), ZR_ENOTCONN);
}

// 250 disks come in pages, each page as many records as fit the room; the
// elements carry the records' fields, and a listing for a LAN-proxy client
// marks the paths.
TEST_F(PmCon, DiskListInPages)
{
    for (int i = 0; i < 250; i++)
        pm.AddDisk(disk(i));
    ListHdr_t list;
    InitHdr(&list);
    uint16_t count = 0;
    ASSERT_EQ(GetPmDiskList(Pm(), &list, &count, PMDISK_RESCAN), ZR_OK);
    EXPECT_EQ(count, 250);
    std::vector<vhlabel_list_t *> v = elements(&list);
    ASSERT_EQ(v.size(), 250u);
    for (int i = 0; i < 250; i++) {
        SCOPED_TRACE(i);
        const vhlabel_list_t *e = v[static_cast<size_t>(i)];
        zrfsdsklabel_t d = disk(i);
        EXPECT_STREQ(e->vh_label.vh_name, d.zrdi_name);
        EXPECT_STREQ(e->vh_label.vh_serial_number, d.zrdi_serial_number);
        EXPECT_STREQ(e->path_info.path_blkdevname, d.zrdi_blkdevname);
        EXPECT_STREQ(e->path_info.path_rawdevname, d.zrdi_rawdevname);
        EXPECT_EQ(e->vh_label.vh_size, d.zrdi_size);
        EXPECT_EQ(e->vh_label.vh_volsize, d.zrdi_vhsize);
        EXPECT_EQ(e->vh_label.vh_sectorsize, d.zrdi_sectorsize);
        EXPECT_EQ(e->path_info.path_dev, d.zrdi_dev_arg2);
        EXPECT_EQ(e->path_info.path_state, d.zrdi_path_state);
        EXPECT_EQ(e->path_info.path_lun_id, d.zrdi_lun_id);
        EXPECT_EQ(e->has_duplicate_label, 0);
    }
    FreePmDiskList(&list);

    std::vector<FsmPortMap> pages = records(pm, PORTMAP_KCLIENT_DISKS);
    ASSERT_GT(pages.size(), 2u);
    EXPECT_EQ(pages[0].ordinal, 0x8000);     // the rescan, on the first page only
    EXPECT_EQ(pages[0].pid, 256u);
    EXPECT_EQ(pages[0].port, PMDISK_PAGE_ROOM);
    for (size_t k = 1; k < pages.size(); k++)
        EXPECT_LT(pages[k].ordinal, 250);
    pm.Edit([&](SimPortMapper::State &st) { EXPECT_EQ(st.kclient.rescans, 1); });

    ASSERT_EQ(GetPmDiskList(Pm(), &list, &count, PMDISK_PROXY), ZR_OK);
    v = elements(&list);
    ASSERT_EQ(v.size(), 250u);
    EXPECT_EQ(v[7]->path_info.path_state, 0x1u | PATH_STATE_PROXY);
    EXPECT_EQ(v[7]->path_info.path_dev, 0u);
    FreePmDiskList(&list);
}

// Faults of the paging: each ends the listing with its error and an empty
// list; an empty host is not a fault.
TEST_F(PmCon, DiskListFaults)
{
    struct Case {
        const char *what;
        int disks;
        SimKcPortMapper script;
        ZrError_t result;
        uint16_t count;         // with 77 before
    } cases[] = {
        {"no disks", 0, {}, ZR_OK, 77},
        {"one disk", 1, {}, ZR_OK, 1},
        {"list changed on page 2", 30, [] {
             SimKcPortMapper k;
             k.page_records = 10;
             k.bump_at = 1;
             return k;
         }(), ZR_EAGAIN, 77},
        {"empty page before the count", 30, [] {
             SimKcPortMapper k;
             k.page_records = 10;
             k.empty_at = 2;
             return k;
         }(), ZR_EGENERIC, 77},
        {"count beyond the disks", 30, [] {
             SimKcPortMapper k;
             k.page_records = 10;
             k.count_extra = 1;
             return k;
         }(), ZR_EGENERIC, 77},
        {"count beyond 16 bits", 3, [] {
             SimKcPortMapper k;
             k.count_extra = 0x10000;
             return k;
         }(), ZR_EGENERIC, 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pm.Edit([&](SimPortMapper::State &st) {
            st.disks.clear();
            for (int i = 0; i < c.disks; i++)
                st.disks.push_back(disk(i));
            st.kclient = c.script;
        });
        ListHdr_t list;
        InitHdr(&list);
        uint16_t count = 77;
        EXPECT_EQ(GetPmDiskList(Pm(), &list, &count, 0), c.result);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(elements(&list).size(), c.result == ZR_OK ? static_cast<size_t>(c.disks) : 0u);
        FreePmDiskList(&list);
    }
    ListHdr_t list;
    InitHdr(&list);
    uint16_t count = 0;
    EXPECT_EQ(GetPmDiskList(nullptr, &list, &count, 0), ZR_ENOTCONN);
}

// The rescan request: its record, and any status but 0 and 1 refused.
TEST_F(PmCon, ForcedRescan)
{
    ASSERT_EQ(ForceDiskRescan(Pm()), ZR_OK);
    std::vector<FsmPortMap> sent = records(pm, PORTMAP_KCLIENT_DISKS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ordinal, 0x8000);
    EXPECT_EQ(sent[0].pid, 0u);
    EXPECT_EQ(sent[0].port, PMDISK_RESCAN_ROOM);
    for (uint16_t status : {uint16_t{1}, uint16_t{2}, uint16_t{255}}) {
        SCOPED_TRACE(status);
        pm.SetStatus(PORTMAP_KCLIENT_DISKS, status);
        EXPECT_EQ(ForceDiskRescan(Pm()), status == 1 ? ZR_OK : ZR_EGENERIC);
    }
    EXPECT_EQ(ForceDiskRescan(nullptr), ZR_ENOTCONN);
}

// A RAS event's record: texts cut to their fields, the wall-clock time, the
// fixed type and flags; a refused event is 28.
TEST_F(PmCon, RasEventRecord)
{
    std::string longtext(700, 'd');
    std::string longevent = "KX_EVT_" + std::string(80, 'e');
    ASSERT_EQ(RasEvent(longevent.c_str(), "%s", longtext.c_str()), ZR_OK);
    ASSERT_EQ(RasEvent("KX_EVT_DISK", "disk %d of fs '%s' failed", 3, "qvfs1"), ZR_OK);
    std::vector<FsmPortMap> sent = records(pm, PORTMAP_KCLIENT_RAS);
    ASSERT_EQ(sent.size(), 2u);
    RasMsg_t m;
    ZrByteReader r(sent[0].msg, sizeof sent[0].msg);
    ASSERT_EQ(ZrDecodeFields(RasMsgFields, m, r), 0);
    EXPECT_EQ(std::string(m.ras_detail), longtext.substr(0, 511));
    EXPECT_EQ(std::string(m.ras_event), longevent.substr(0, 63));
    EXPECT_EQ(m.ras_type, 1);
    EXPECT_EQ(m.ras_flags, 1);
    linuxif_timeval_t now;      // the clock stands still meanwhile
    linuxif_do_gettimeofday(&now);
    EXPECT_EQ(m.ras_sec, static_cast<uint32_t>(now.tv_sec));
    EXPECT_EQ(m.ras_usec, static_cast<uint32_t>(now.tv_usec));
    EXPECT_EQ(m.ras_hostname[0], '\0');
    ZrByteReader r2(sent[1].msg, sizeof sent[1].msg);
    ASSERT_EQ(ZrDecodeFields(RasMsgFields, m, r2), 0);
    EXPECT_STREQ(m.ras_detail, "disk 3 of fs 'qvfs1' failed");
    EXPECT_STREQ(m.ras_event, "KX_EVT_DISK");

    pm.Edit([&](SimPortMapper::State &st) { st.kclient.ras_status = 4; });
    EXPECT_EQ(RasEvent("KX_EVT_DISK", "refused"), ZR_EGENERIC);
}

// An allocation failure reports through the zones' RAS hook; queued, the
// report is sent by a daemon of the global queue: the thread that failed
// to allocate does not wait for the port mapper.
TEST_F(PmCon, RasEventsFromAllocationFailuresAreQueued)
{
    pm.HoldReplies(true);
    __atomic_store_n(&ZrRasHook, &ZrQueueRasEvent, __ATOMIC_RELEASE);
    memalloc_ts = 0;    // a report earlier in the program holds the next back an hour
    // No dynamic zone of this size: a sleeping allocation fails (and may
    // also switch the write-back off, a second report).
    EXPECT_EQ(zrZoneAlloc(777, ALLOC_NORM, DynamicZone), nullptr);
    __atomic_store_n(&ZrRasHook, zr_ras_hook_t{nullptr}, __ATOMIC_RELEASE);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    __atomic_store_n(&force_sync_io, 0, __ATOMIC_RELAXED);     // daemons read it meanwhile
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    // Returned while the report's reply is still held.
    EXPECT_TRUE(wait_until([&] { return pm.Held() >= 1; }, kWaitBound, "the queued report at the port mapper"));
    pm.HoldReplies(false);
    // Reports may be sent by several daemons at once, in any order.
    auto allocation_report = [&] {
        for (const FsmPortMap &p : records(pm, PORTMAP_KCLIENT_RAS)) {
            RasMsg_t m;
            ZrByteReader r(p.msg, sizeof p.msg);
            if (ZrDecodeFields(RasMsgFields, m, r) == 0 && std::string(m.ras_event) == "KX_EVT_SYS_RES_FAIL" &&
                std::string(m.ras_detail).rfind("Memory allocation of 777 bytes failed", 0) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            pm.ReleaseHeld();
            return allocation_report();
        },
        kWaitBound, "the allocation failure's report"));
    EXPECT_EQ(ZrRasDropped, 0u);
}

// The mount event is one way, in a message of type 14.
TEST_F(PmCon, MountEventIsOneWay)
{
    SendPmMountEvent("/dev/qvfs1", "/mnt/qvfs1", 1);
    SendPmMountEvent("/dev/qvfs1", "/mnt/qvfs1", 0);
    ASSERT_TRUE(wait_until([&] { return records(pm, PORTMAP_MOUNT_EVENT).size() == 2; }, kWaitBound,
                           "the two events"));
    std::vector<SimMsg> msgs;
    for (const SimMsg &m : pm.Messages())
        if (m.code == PORTMAP_MOUNT_EVENT)
            msgs.push_back(m);
    std::vector<FsmPortMap> ev = records(pm, PORTMAP_MOUNT_EVENT);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(msgs[static_cast<size_t>(k)].type, PORTMAP_MOUNT_EVENT_MSGTYPE);
        EXPECT_EQ(ev[static_cast<size_t>(k)].ordinal, k == 0 ? 1 : 2);
        EXPECT_STREQ(ev[static_cast<size_t>(k)].fsmname, "/mnt/qvfs1");
        EXPECT_STREQ(reinterpret_cast<const char *>(ev[static_cast<size_t>(k)].msg), "/dev/qvfs1");
    }
    // The connection goes on: a request after the events is answered.
    EXPECT_EQ(ForceDiskRescan(Pm()), ZR_OK);
}

// A request under way when the connection is taken down: the shutdown ends
// it, and the connection is freed only once its requester has let go of
// it, whichever of the two finishes first. Many rounds, so that both
// orders come.
TEST_F(PmCon, AShutdownDuringARequestFreesTheConnectionAfterItsRequester)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        if (round > 0) {
            // Opened as Reopen does, on a real clock: binding the idle
            // threads waits a few seconds at most, more than a loaded
            // machine may need on a faster one.
            linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
            int32_t idle = 0;
            EXPECT_EQ(DmonCtl(0, DMONCTL_COUNT, &idle), ZR_OK);
            int32_t want = MdNumCpus() >= 16 ? 25 : MdNumCpus() + 9;
            if (idle < want) {
                ASSERT_EQ(MdCreateDmons(want - idle, "zrfstest", 0), ZR_OK);
            }
            ASSERT_EQ(StartPmRecon("test"), ZR_OK);
            linuxif_test_clock_mode(LINUXIF_CLOCK_MANUAL, 1);
        }
        pm.HoldReplies(true);
        size_t held = pm.Held();
        auto ras = std::async(std::launch::async, [] { return RasEvent("KX_EVT_TEST", "in flight"); });
        EXPECT_TRUE(wait_until([&] { return pm.Held() > held; }, kWaitBound, "the event at the port mapper"));
        linuxif_test_clock_mode(LINUXIF_CLOCK_AUTO, 1);
        ShutdownPmcon(0);
        EXPECT_EQ(Pm(), nullptr);
        EXPECT_NE(ras.get(), ZR_OK);
        pm.HoldReplies(false);
        pm.ReleaseHeld();
    }
}

} // namespace
