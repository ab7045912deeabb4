// Mounts qvfs1 on the stand-in manager with file-backed disks through the
// user-space kernel interface layer, prints what statfs reports, and
// unmounts it.
// Usage: demo_mountfs DISK0 DISK1   (files labelled qvfs1_d0 and qvfs1_d1)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemzone.h"
#include "client/net/zrpmcon.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "sim/sim_manager.h"
#include "sim/sim_namespace.h"
#include "sim/sim_portmapper.h"

namespace {

// Runs a whole mount inside one process: it prepares the client's global state, starts a simulated
// port mapper and manager, describes one file system of two stripe groups to them, and then
// mounts, queries and unmounts it. The order matters, since the simulators must have ports and
// fixtures, and the client its port-mapper connection, before the mount. The disk names tie the
// two sides together, because the port mapper's disk records and the manager's device records
// carry the same strings.
constexpr uint64_t kBlocks = 1ull << 20;   // sectors of 512 bytes in each file

// Passes on just the messages that contain one of four fragments. No newline is added, so line
// ends come from the message itself.
void kernel_log(const char *text)
{
    if (strstr(text, "Mounted filesystem") != nullptr || strstr(text, "using") != nullptr ||
        strstr(text, "Un-mounted") != nullptr || strstr(text, "Disconnected") != nullptr)
        printf("  kernel log: %s", text);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: demo_mountfs DISK0 DISK1\n");
        return 2;
    }
    linuxif_test_set_log_hook(kernel_log);
    linuxif_test_clock_mode(LINUXIF_CLOCK_REAL, 1);
    InitSyslog(7);
    if (zrZoneInit() != ZR_OK)
        return 1;
    // The lock, the disk list and the default arguments in FsList are set up by hand here, ahead
    // of the mount.
    zrInitRwlock(&FsList.fi_diskrwlock);
    InitHdr(&FsList.fi_localdisks);
    FsList.fi_newchecksum = 1;
    ZrDefaultMountArgs(&FsList.fi_defargs);

    SimPortMapper pm;
    SimManager mgr;
    if (pm.Start() != 0 || mgr.Start() != 0)
        return 1;
    // The manager's port is read after Start has succeeded.
    pm.AddManager("qvfs1", mgr.Port());
    pm.AddCctl("qvfs1", 0x2);
    // This is a local copy of the fixtures. The reference s below points into it, so changes count
    // only once SetFixtures hands the copy back.
    SimAdminFixtures fx = mgr.Fixtures();
    fx.kclient.root_cookie = SimNamespace::kRoot;
    VfsFsStatV3RD_t &s = fx.kclient.stat;
    s.size = 144;
    s.flags = 0x80 | 0x100;
    s.partgroups = 2;
    s.fsblocksize = 4096;
    s.mbufsize = 65536;
    s.nodes_configured = 500000;
    s.nodes_free = 499000;
    s.total_blocks = 200000;
    s.blocks_free = 150000;
    s.fstat_epoch = 0x5f5e1000ull;
    // The groups add up to the totals above: 2 x 100000 blocks are the 200000 in total_blocks, and
    // 2 x 75000 are the 150000 in blocks_free.
    fx.kclient.groups = {SimKcGroup("sg0", 100000, 75000), SimKcGroup("sg1", 100000, 75000)};
    for (int i = 0; i < 2; i++) {
        std::string name = "qvfs1_d" + std::to_string(i);
        zrfsdsklabel_t r = {};
        r.zrdi_vhsize = 1048576;
        r.zrdi_path_state = PATH_ACTIVE;
        r.zrdi_size = kBlocks;
        r.zrdi_sectorsize = 512;
        r.zrdi_lun_id = static_cast<uint8_t>(i);
        snprintf(r.zrdi_name, sizeof r.zrdi_name, "%s", name.c_str());
        snprintf(r.zrdi_serial_number, sizeof r.zrdi_serial_number, "QV%04d", i);
        // The file path from the command line serves as the block device name, so argv[1] belongs
        // to qvfs1_d0 and argv[2] to qvfs1_d1.
        snprintf(r.zrdi_blkdevname, sizeof r.zrdi_blkdevname, "%s", argv[1 + i]);
        pm.AddDisk(r);
        ATGetDeviceNameRD_t d = {};
        d.uniqid = 0xD15C0000u + static_cast<uint32_t>(i);
        // The manager reports half the sectors that the port mapper does, 524288 against 1048576.
        d.sectors = kBlocks / 2;
        d.partgroup = static_cast<uint32_t>(i);
        snprintf(d.fsmname, sizeof d.fsmname, "%s", name.c_str());
        fx.devices.push_back(d);
    }
    mgr.SetFixtures(fx);

    mac_addrs_t macs = {};
    macs.mac_addr_count = 1;
    snprintf(macs.mac_addr_str[0], sizeof macs.mac_addr_str[0], "0x0242ac110001");
    in46addr_t id = {};
    id.s6_addr[10] = id.s6_addr[11] = 0xff;
    id.s6_addr[12] = 127;
    id.s6_addr[15] = 1;
    // The three steps run in this order, and each is tried only if the one before it succeeded.
    // One message covers a failure of any of them.
    if (SetClInfo(&macs, pm.Port(), 0, &id, 0, 0) != ZR_OK || MdCreateDmons(40, "qvdemo", 0) != ZR_OK ||
        StartPmRecon("demo") != ZR_OK) {
        fprintf(stderr, "port-mapper connection failed\n");
        return 1;
    }

    mntargs_t args = {};
    // The arguments carry this text only as an integer address, so the buffer must stay alive
    // while the mount may read it; static storage ensures that.
    static char optbuf[MNTARGS_OPTBUF_SIZE] = "rw";
    snprintf(args.ma_fsname, sizeof args.ma_fsname, "qvfs1");
    snprintf(args.ma_mntpoint, sizeof args.ma_mntpoint, "/mnt/qvfs1");
    snprintf(args.ma_fsdispname, sizeof args.ma_fsdispname, "qvfs1");
    args.ma_timeout = 10;
    args.ma_mountoptions = 0x2 | 0x4;
    args.ma_optbuf = reinterpret_cast<uintptr_t>(optbuf);

    printf("mount qvfs1 on /mnt/qvfs1 with disks %s and %s:\n", argv[1], argv[2]);
    linuxif_super_block *sb = nullptr;
    int rc = linuxif_mount(&zrfs_fs_type, 1, 0, &args, &sb);
    if (rc != 0) {
        printf("  mount failed: %d\n", rc);
        return 1;
    }
    linuxif_kstatfs st;
    rc = zrfs_statvfs(sb, &st);
    printf("statfs of /mnt/qvfs1: %d\n", rc);
    printf("  type 0x%llx  block size %lld  blocks %llu  free %llu  available %llu\n",
           static_cast<unsigned long long>(st.f_type), static_cast<long long>(st.f_bsize),
           static_cast<unsigned long long>(st.f_blocks), static_cast<unsigned long long>(st.f_bfree),
           static_cast<unsigned long long>(st.f_bavail));
    // The file system id is printed with its second word first.
    printf("  files %llu  free files %llu  name length %lld  fsid %08x:%08x\n",
           static_cast<unsigned long long>(st.f_files), static_cast<unsigned long long>(st.f_ffree),
           static_cast<long long>(st.f_namelen), static_cast<unsigned>(st.f_fsid[1]),
           static_cast<unsigned>(st.f_fsid[0]));
    printf("umount /mnt/qvfs1: %d\n", linuxif_umount(sb));
    ShutdownPmcon(0);
    return 0;
}
