// The policy library on a real mount: the stand-in manager started with an
// event directory (its directory dump writes there) and logging the
// client's data-management events, the stand-in local data-management
// manager registered for the file system (it names the same event
// directory), and the library's data-management session in this process,
// whose control-device calls reach the host's client.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "tests/fusehost/realmount.h"
#include "zrdmapi/zrdmapi.h"

namespace polrm {

// The stand-in manager's file system: its id as handles carry it (the
// epoch, most significant byte first) and the generation of its nodes.
constexpr uint64_t kEpoch = 0x5f5e1000ull;
constexpr dm_fsid_t kFsid = __builtin_bswap64(kEpoch);
constexpr dm_igen_t kGen = 1;

class PolMount : public rm::RealMount {
protected:
    std::string evdir;
    pid_t dmmgr = -1;
    int dmmgr_in = -1;      // its standard input: it ends when this closes
    bool session = false;

    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        evdir = dir + "/events";
        ASSERT_EQ(0, mkdir(evdir.c_str(), 0700));
    }

    void TearDown() override
    {
        if (session) {
            cleanup_session(sid);
            dm_release_dmfd();
            zrdmapi_reset_for_tests();
            unsetenv("QVFS_HOST_SOCKET");
        }
        if (dmmgr_in >= 0)
            close(dmmgr_in);
        if (dmmgr > 0) {
            EXPECT_EQ(0, rm::Reap(dmmgr)) << ReadWholeFile(dir + "/dmmgr.log");
        }
        RealMount::TearDown();
    }

    // The manager started again with options of its own (the fixture's
    // first one never served anyone): a managed file system, client events
    // logged and answered 0, and, with dump, the directory dump writing
    // into the event directory.
    void RestartManager(bool dump)
    {
        // The first manager served no one: its end is not awaited.
        kill(fsmd, SIGKILL);
        (void)rm::Reap(fsmd);
        fsmd = -1;
        std::string portfile = dir + "/fsm.port";
        unlink(portfile.c_str());
        // Capability bit 16: a file system the policy library manages.
        std::vector<std::string> argv = {SIM_FSMD, "--portfile", portfile, "--dm-answers", "0", "--kclient-caps", "0x10000"};
        for (size_t i = 0; i < disks.size(); i++) {
            argv.push_back("--disk");
            argv.push_back("qvfs1_d" + std::to_string(i) + "=" + std::to_string(rm::kSectors));
        }
        if (dump) {
            argv.push_back("--event-dir");
            argv.push_back(evdir);
        }
        fsmd = rm::Spawn(argv, {}, dir + "/fsm.log");
        std::string port;
        ASSERT_TRUE(wait_until([&] { return !(port = ReadWholeFile(portfile)).empty(); }, kWaitBound,
                               "the manager's port"))
            << ReadWholeFile(dir + "/fsm.log");
        fsm_port = static_cast<uint16_t>(std::stoi(port));
    }

    // The stand-in local data-management manager for qvfs1 on host h.
    void StartDmManager(rm::Host *h)
    {
        int in[2];
        ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
        std::string log = dir + "/dmmgr.log";
        char id[32];
        snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(kEpoch));
        dmmgr = rm::Spawn({SIM_DMMGR, "-i", id, "-d", evdir}, {{"QVFS_HOST_SOCKET", h->sock}}, log, in[0]);
        close(in[0]);
        dmmgr_in = in[1];
        ASSERT_TRUE(wait_until([&] { return ReadWholeFile(log).find("registered") != std::string::npos; }, kWaitBound,
                               "the data-management manager's registration"))
            << ReadWholeFile(log) << h->Log();
    }

    // The policy library's session in this process, on host h's client.
    void StartSession(rm::Host *h)
    {
        setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
        zrdmapi_reset_for_tests();
        session = true;
        ASSERT_EQ(0, init_dmig_api(nullptr, 0)) << h->Log();
        util_init();
        // Mounts of other hosts on this machine (tests running side by
        // side) do not resolve through this host, and a first build of
        // the library's mount cache that meets one fails as a whole; the
        // cache keeps the mounts that did resolve, which later lookups
        // find. One lookup here makes that first build.
        char mnt[DM_PATH_MAX];
        dm_fsid_t fsid = kFsid;
        void *fsh = nullptr;
        size_t fsl = 0;
        if (dm_make_fshandle(&fsid, &fsh, &fsl) == 0) {
            (void)dm_fshandle_to_mountpoint(fsh, fsl, mnt);
            dm_handle_free(fsh, fsl);
        }
    }

    // A host with qvfs1 mounted, the managers and the session: nullptr
    // (with the failure recorded) when any is missing.
    rm::Host *PolicyHost(bool dump)
    {
        RestartManager(dump);
        if (HasFatalFailure())
            return nullptr;
        rm::Host *h = MountedHostWith(1, SmallCache());
        if (h == nullptr)
            return nullptr;
        StartDmManager(h);
        if (HasFatalFailure())
            return nullptr;
        StartSession(h);
        return HasFatalFailure() ? nullptr : h;
    }

    // Whether the host resolves this process's paths (path-to-handle);
    // the reason when it does not.
    static std::string PathsUnresolved(const std::string &path)
    {
        void *hp = nullptr;
        size_t hl = 0;
        if (dm_path_to_handle_client(path.c_str(), &hp, &hl) == 0) {
            dm_handle_free(hp, hl);
            return "";
        }
        return std::string("the mount host does not resolve the caller's paths for the client (path-to-handle: ") +
               strerror(errno) + ")";
    }

    // The client's data-management events the manager logged: each event
    // and the inode its record names.
    std::vector<std::pair<int, uint64_t>> ManagerEvents()
    {
        std::vector<std::pair<int, uint64_t>> out;
        std::string log = ReadWholeFile(dir + "/fsm.log");
        const std::string tag = "sim_fsmd: dm event ";
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
            int ev = -1;
            char hex[17] = {};
            if (sscanf(log.c_str() + at + tag.size(), "%d data %16[0-9a-f]", &ev, hex) == 2)
                out.emplace_back(ev, strtoull(hex, nullptr, 16) & 0x7f807fffffffffffull);
        }
        return out;
    }
};

// The handle of node ino of the stand-in manager's file system.
inline std::vector<uint8_t> Handle(uint64_t ino)
{
    dm_fsid_t fsid = kFsid;
    dm_ino_t i = ino;
    dm_igen_t gen = kGen;
    dm_handle_t h;
    size_t n = dm_make_handle_nocopy(&fsid, &i, &gen, &h);
    return std::vector<uint8_t>(h.bytes, h.bytes + n);
}

}  // namespace polrm
