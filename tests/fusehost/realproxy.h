// Disk proxy hosts on real mounts: server hosts that open the disk files
// and serve them on the LAN, and client hosts that have no disk files and
// reach the disks only through a server. Each host is its own zrfs_host
// with its own port mapper and identity (host N is 127.0.0.N), all against
// one stand-in manager that lists the client hosts.
#pragma once
#include <arpa/inet.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "libutil/zrnet.h"
#include "tests/fusehost/realmount.h"

namespace rp {

// An interface the mount command accepts in the server's interface file:
// its name, hardware address and an address of its own. The server's port
// mapper gives the host's loopback address for that hardware address, so
// no traffic leaves the machine. Empty name when there is none.
struct Nic {
    std::string name, mac, addr;
};

inline Nic UsableNic(const std::string &named = "")
{
    Nic n;
    auto *nics = static_cast<SysNics_t *>(calloc(1, sizeof(SysNics_t)));
    if (nics == nullptr)
        return n;
    GetAllNicBindings(nics);
    for (int i = 0; i < nics->si_count && i < ZR_MAX_NICS && n.name.empty(); i++) {
        const NicInfo_t &e = nics->si_nic[i];
        if (e.ni_mac[0] == '\0' || e.ni_ipaddr_count < 1 || (!named.empty() && named != e.ni_name))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        const in6_addr &a = e.ni_ipaddr[0];
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
        n.name = e.ni_name;
        n.mac = std::string(e.ni_mac, strnlen(e.ni_mac, sizeof e.ni_mac));
        n.addr = text;
    }
    free(nics);
    return n;
}

inline std::string HostAddr(int n) { return "127.0.0." + std::to_string(n); }

class ProxyMount : public rm::RealMount {
protected:
    Nic nic;
    // The address a server's port mapper gives for the interface (empty:
    // the host's loopback address).
    std::string nic_target;

    void SetUp() override
    {
        rm::RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        nic = UsableNic();
        if (nic.name.empty())
            GTEST_SKIP() << "no network interface with a hardware address to name in the server's file";
    }

    // Host n set up as a proxy server (its port mapper lists the disk files
    // and is reached at 127.0.0.n too) or as a client (no disks at all).
    rm::Host *StartProxyHost(int n, bool server)
    {
        auto h = std::make_unique<rm::Host>();
        h->dir = dir + "/host" + std::to_string(n);
        h->sock = h->dir + "/run/host.sock";
        h->root = h->dir + "/root";
        h->mnt = h->dir + "/mnt";
        (void)mkdir(h->dir.c_str(), 0755);
        (void)mkdir(h->root.c_str(), 0755);
        (void)mkdir((h->root + "/config").c_str(), 0755);
        (void)mkdir(h->mnt.c_str(), 0755);
        rm::Host *hp = h.get();
        hosts.push_back(std::move(h));
        if (!StartHostProcess(hp))
            return nullptr;
        std::vector<std::string> argv = {SIM_PMD, "--portfile", hp->dir + "/pm.ports", "--manager",
                                         "qvfs1=" + std::to_string(fsm_port), "--kernel-client",
                                         "--host", std::to_string(n), "--cctl", "qvfs1=0x2"};
        if (server) {
            argv.insert(argv.end(),
                        {"--address", HostAddr(n), "--nic", nic.mac + "=" + (nic_target.empty() ? HostAddr(n) : nic_target)});
            for (size_t i = 0; i < disks.size(); i++) {
                argv.push_back("--disk");
                argv.push_back("qvfs1_d" + std::to_string(i) + "=" + disks[i] + ":" + std::to_string(rm::kSectors));
            }
            FILE *f = fopen((hp->root + "/config/dpserver").c_str(), "w");
            EXPECT_NE(nullptr, f);
            if (f == nullptr)
                return nullptr;
            fprintf(f, "interface %s address %s\n", nic.name.c_str(), nic.addr.c_str());
            fclose(f);
        }
        unlink((hp->dir + "/pm.ports").c_str());
        return StartPortMapper(hp, argv) ? hp : nullptr;
    }

    // The host's zrfs_host, started and ready.
    bool StartHostProcess(rm::Host *hp)
    {
        std::string notify = hp->dir + "/notify";
        unlink(notify.c_str());
        int nfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, notify.c_str());
        EXPECT_EQ(0, bind(nfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        hp->host = rm::Spawn({ZRFS_HOST, "-s", hp->sock}, {{"NOTIFY_SOCKET", notify}}, hp->dir + "/host.log");
        short rev = 0;
        bool ready = ZrWaitFd(nfd, POLLIN, 1, ZrDeadlineMs(60000), &rev) == 0;
        close(nfd);
        if (!ready)
            ADD_FAILURE() << "zrfs_host never became ready\n" << hp->Log();
        return ready;
    }

    // A host of either kind with qvfs1 mounted.
    rm::Host *ProxyHost(int n, bool server, const std::vector<std::string> &more = {})
    {
        rm::Host *h = StartProxyHost(n, server);
        if (h == nullptr)
            return nullptr;
        std::vector<std::string> opts = SmallCache();
        opts.push_back(server ? "diskproxy=server" : "diskproxy=client");
        opts.insert(opts.end(), more.begin(), more.end());
        std::string joined;
        for (auto &o : opts)
            joined += (joined.empty() ? "" : ",") + o;
        int rc = MountCommand(h, {joined});
        if (rc != 0 || !rm::Mounted(h->mnt)) {
            ADD_FAILURE() << "mount_zrfs: " << rc << "\n"
                          << ReadWholeFile(h->dir + "/mount.log") << h->Log();
            return nullptr;
        }
        return h;
    }

    // A host's client process ends at once (its mount point left dead and
    // detached); its port mapper stays, as a crashed host's would not
    // matter to the others.
    void KillHost(rm::Host *h)
    {
        kill(h->host, SIGKILL);
        (void)rm::Reap(h->host);
        h->host = -1;
        umount2(h->mnt.c_str(), MNT_DETACH);
        h->mounted = false;
    }
};

}  // namespace rp
