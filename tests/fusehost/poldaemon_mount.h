// The policy library on a real mount: the data-management library reaches
// the hosted kernel client over the host's socket, event attributes and
// event lists live in the client, the policy files below the mount's
// ".rep_private/config", and the stand-in policy daemon answers on a local
// socket as the daemon of this host would. Shared by the policy rows.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include "include/zrdmrec.h"
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolseam.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "sim/sim_qvpold.h"
#include "tests/fusehost/realmount.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/support/seam_scope.h"
#include "zrdmapi/zrdmapi.h"

namespace polmnt {

// The stand-in manager's nodes carry generation 1.
constexpr dm_igen_t kGen = 1;
// Requests made outside any event.
constexpr dm_token_t kNoToken = -1;

// Path-to-handle for paths of one mount, used only while the host answers
// ENOENT for them (it does not resolve its callers' paths yet): the handle
// is made from the node's inode as the client's would be. Every other
// request goes to the host unchanged.
class PathBridge {
public:
    PathBridge(const std::string &mnt, dm_fsid_t fsid) : mnt_(mnt), fsid_(fsid)
    {
        ops_.ctx = this;
        ops_.ioctl = Ioctl;
        prev_ = ZrIoctlInstall(&ops_);
    }
    ~PathBridge() { ZrIoctlInstall(prev_); }
    PathBridge(const PathBridge &) = delete;
    PathBridge &operator=(const PathBridge &) = delete;

private:
    static int Ioctl(void *ctx, int fd, unsigned long req, void *arg)
    {
        auto *b = static_cast<PathBridge *>(ctx);
        int rc = ZrIoctlDefaults()->ioctl(nullptr, fd, req, arg);
        if (rc == 0 || errno != ENOENT || req != DMIG_IOCTL)
            return rc;
        auto *d = static_cast<uint8_t *>(arg);
        if (DmGet32(d, DMIG_SIZE, DMIG_OFF_FUNC) != DMIG_PATH_HANDLE)
            return rc;
        auto *rec = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(DmGet64(d, DMIG_SIZE, DMIG_OFF_BUF)));
        std::string path(reinterpret_cast<const char *>(rec + DM_PH_PATH),
                         strnlen(reinterpret_cast<const char *>(rec + DM_PH_PATH), DM_PATH_MAX));
        if (path != b->mnt_ && path.compare(0, b->mnt_.size() + 1, b->mnt_ + "/") != 0) {
            errno = ENOENT;
            return rc;
        }
        struct stat st;
        bool nofollow = (DmGet32(rec, DM_PATH_HANDLE_SIZE, DM_PH_FLAGS) & 2) != 0;
        if ((nofollow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0)
            return -1;
        DmHandleEncode(rec + DM_PH_HANDLE, b->fsid_, st.st_ino, kGen);
        return 0;
    }
    std::string mnt_;
    dm_fsid_t fsid_;
    zr_ioctl_ops_t ops_;
    const zr_ioctl_ops_t *prev_ = nullptr;
};

// The stand-in manager's file system id as handles carry it.
inline dm_fsid_t StandinFsid() { return __builtin_bswap64(0x5f5e1000ull); }

class PolMount : public rm::RealMount {
protected:
    rm::Host *h = nullptr;
    std::string mnt, cfgdir, datadir, polsock;
    std::unique_ptr<PathBridge> bridge;
    std::string hostroot;
    zr_env_ops_t env_ops{};
    std::unique_ptr<ScopedInstall<zr_env_ops_t>> env_in;
    LogCapture log;
    char err[256] = "";

    static inline PolMount *cur = nullptr;
    static const char *ConfigDir() { return cur->cfgdir.c_str(); }
    static const char *DataDir() { return cur->datadir.c_str(); }
    qvpol_ops_t pol_ops{};
    std::unique_ptr<ScopedInstall<qvpol_ops_t>> pol_in;

    // The daemon of the file system runs on this host: its local socket.
    static inline SimQvpold *daemon = nullptr;
    static int MapPort(const char *, uint32_t *port)
    {
        *port = daemon->Port();
        return 0;
    }
    static int IsLocal(const char *) { return 1; }
    static int Locate(const char *, char *host, size_t hostsz)
    {
        snprintf(host, hostsz, "qvhost1");
        return 0;
    }
    static int Connect(const char *, char *e, size_t esz)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", cur->polsock.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            snprintf(e, esz, "cannot connect to local socket: %s", strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }
    // The stand-in manager's root directory is not inode 2, which is how
    // paths decode a file system's root: the mount point is that root.
    static bool IsMountRoot(const char *path)
    {
        struct stat a, b;
        return stat(path, &a) == 0 && stat(cur->mnt.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
    }
    static int Crack(const char *path, qvpol_crack_t *out)
    {
        int r = QvPolLinkDefaults()->crack_path_fn(path, out);
        if (r == 0 && IsMountRoot(path))
            out->path_type = QVPOL_PATH_FS_ROOT;
        return r;
    }
    static int CrackHandle(const char *path, qvpol_crack_t *out)
    {
        int r = QvPolLinkDefaults()->crack_path_handle_fn(path, out);
        if (r == 0 && IsMountRoot(path))
            out->path_type = QVPOL_PATH_FS_ROOT;
        return r;
    }
    static int Resolve(const char *path, dm_fsid_t *fsid, char *mount, size_t mountsz)
    {
        if (!qvpol_path_in_dir(path, cur->mnt.c_str()))
            return -1;
        *fsid = StandinFsid();
        snprintf(mount, mountsz, "%s", cur->mnt.c_str());
        return 0;
    }
    qvpol_link_ops_t link_ops{.map_port_fn = MapPort,
                              .is_local_fn = IsLocal,
                              .connect_target_fn = Connect,
                              .locate_fs_server_fn = Locate,
                              .crack_path_fn = Crack,
                              .crack_path_handle_fn = CrackHandle,
                              .resolve_fs_fn = Resolve};
    std::unique_ptr<ScopedInstall<qvpol_link_ops_t>> link_in;
    std::unique_ptr<SimQvpold> pold;

    void SetUp() override
    {
        RealMount::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        cur = this;
        if (read_watched.empty()) {
            h = MountedHostWith(1, SmallCache());
            ASSERT_NE(nullptr, h);
        } else {
            // The client's events go to the local manager process, which
            // registers before the mount (the mount's own event goes the
            // same road).
            std::vector<std::string> opts = {"--dm-forward", dir + "/dmmgr.sock"};
            for (const std::string &name : read_watched)
                opts.insert(opts.end(), {"--dm-word", name + "=" + std::to_string(1u << DM_EVENT_READ)});
            RestartManager(opts);
            if (HasFatalFailure())
                return;
            h = StartHost(1);
            ASSERT_NE(nullptr, h);
            RegisterDmManager({"-l", dir + "/dmmgr.sock"});
            if (HasFatalFailure())
                return;
            ASSERT_EQ(0, MountCommand(h, SmallCache())) << ReadWholeFile(h->dir + "/mount.log") << h->Log();
        }
        mnt = h->mnt;
        // The library's mount table holds this mount only: other mounts of
        // the machine (other tests') are not served by this host.
        std::string proc = dir + "/hostroot/proc";
        std::filesystem::create_directories(proc);
        std::string line;
        std::istringstream mounts(ReadWholeFile("/proc/self/mounts"));
        for (std::string l; std::getline(mounts, l);)
            if (l.find(" " + mnt + " fuse.qvfs ") != std::string::npos)
                line = l + "\n";
        ASSERT_FALSE(line.empty());
        FILE *mf = fopen((proc + "/mounts").c_str(), "w");
        ASSERT_NE(nullptr, mf);
        fputs(line.c_str(), mf);
        fclose(mf);
        hostroot = dir + "/hostroot";
        env_ops.host_root = hostroot.c_str();
        env_in = std::make_unique<ScopedInstall<zr_env_ops_t>>(ZrEnvInstall, &env_ops);
        setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
        zrdmapi_reset_for_tests();
        bridge = std::make_unique<PathBridge>(mnt, StandinFsid());
        char *version = nullptr;
        ASSERT_EQ(0, dm_init_service(&version)) << strerror(errno);

        cfgdir = dir + "/polcfg";
        datadir = dir + "/poldata";
        ASSERT_EQ(0, mkdir(cfgdir.c_str(), 0700));
        ASSERT_EQ(0, mkdir(datadir.c_str(), 0700));
        pol_ops = QvPolWithStandin({.config_dir_fn = ConfigDir, .data_dir_fn = DataDir});
        pol_in = std::make_unique<ScopedInstall<qvpol_ops_t>>(QvPolInstall, &pol_ops);
        QvPolStandinClear();
        ASSERT_EQ(0, QvPolStandinAddMount(StandinFsid(), mnt.c_str(), "qvfs1"));

        pold = std::make_unique<SimQvpold>();
        daemon = pold.get();
        ASSERT_EQ(0, pold->Start());
        ASSERT_EQ(0, pold->StartLocal(dir));
        polsock = pold->LocalPath();
        link_in = std::make_unique<ScopedInstall<qvpol_link_ops_t>>(QvPolLinkInstall, &link_ops);

        util_init();
        qvpol_store_reset();
        init_policy_module();
        ASSERT_EQ(0, mkdir((mnt + "/.rep_private").c_str(), 0700)) << strerror(errno);
        ASSERT_EQ(0, mkdir((mnt + "/.rep_private/config").c_str(), 0700)) << strerror(errno);
    }

    void TearDown() override
    {
        // The local manager ends when its standard input closes.
        if (dmmgr_in >= 0)
            close(dmmgr_in);
        dmmgr_in = -1;
        if (dmmgr > 0 && dmmgr_listens) {
            // It serves the manager's hand-overs until it is stopped.
            kill(dmmgr, SIGTERM);
            (void)rm::Reap(dmmgr);
        } else if (dmmgr > 0) {
            EXPECT_EQ(0, rm::Reap(dmmgr)) << ReadWholeFile(dir + "/dmmgr.log");
        }
        dmmgr = -1;
        qvpol_store_reset();
        QvPolStandinClear();
        link_in.reset();
        pold.reset();
        daemon = nullptr;
        pol_in.reset();
        bridge.reset();
        env_in.reset();
        if (h != nullptr) {
            dm_release_dmfd();
            zrdmapi_reset_for_tests();
            unsetenv("QVFS_HOST_SOCKET");
        }
        cur = nullptr;
        RealMount::TearDown();
    }

    // Leaf names whose files the manager creates with the read event, set
    // before SetUp: the client's events then reach a session of the test
    // through the local manager process.
    std::vector<std::string> read_watched;

    // The stand-in local data-management manager registered for the file
    // system on this host. By default the event-file entries the client
    // forwards to it are appended below evdir; with how (its options) it
    // listens for the manager's hand-overs instead.
    pid_t dmmgr = -1;
    int dmmgr_in = -1;
    bool dmmgr_listens = false;
    std::string evdir;
    void RegisterDmManager(const std::vector<std::string> &how = {})
    {
        std::vector<std::string> argv = {SIM_DMMGR, "-i", ""};
        if (how.empty()) {
            evdir = dir + "/events";
            ASSERT_EQ(0, mkdir(evdir.c_str(), 0700));
            argv.insert(argv.end(), {"-d", evdir});
        } else {
            argv.insert(argv.end(), how.begin(), how.end());
            dmmgr_listens = true;
        }
        int in[2];
        ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
        char id[32];
        snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(__builtin_bswap64(StandinFsid())));
        argv[2] = id;
        std::string log = dir + "/dmmgr.log";
        dmmgr = rm::Spawn(argv, {{"QVFS_HOST_SOCKET", h->sock}}, log, in[0]);
        close(in[0]);
        dmmgr_in = in[1];
        const char *ready = dmmgr_listens ? "listening\n" : "registered\n";
        ASSERT_TRUE(wait_until([&] { return ReadWholeFile(log).find(ready) != std::string::npos; }, kWaitBound,
                               "the local manager's registration"))
            << ReadWholeFile(log) << h->Log();
    }
    // The blocklet entries of an event file below evdir, in the order
    // appended (empty when there is no such file).
    std::vector<dm_blocklet_entry_t> EventEntries(dm_eventtype_t event)
    {
        std::vector<dm_blocklet_entry_t> out;
        char path[4096];
        if (candidate_file_path(evdir.c_str(), StandinFsid(), event, "", path, sizeof path) != 0)
            return out;
        struct stat st;
        if (stat(path, &st) != 0)
            return out;
        std::string raw = ReadWholeFile(path);
        event_file_hdr_t hdr{};
        if (event_file_hdr_decode(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), &hdr) != 0) {
            ADD_FAILURE() << path << ": no event-file header";
            return out;
        }
        EXPECT_EQ(EVENT_FILE_MARKER, hdr.event_file_marker);
        EXPECT_EQ(static_cast<uint32_t>(event), hdr.event_file_type);
        EXPECT_EQ(0u, (raw.size() - EVENT_FILE_HDR_SIZE) % BLOCKLET_ENTRY_SIZE) << "whole entries only";
        for (size_t at = EVENT_FILE_HDR_SIZE; at + BLOCKLET_ENTRY_SIZE <= raw.size(); at += BLOCKLET_ENTRY_SIZE) {
            dm_blocklet_entry_t e{};
            EXPECT_EQ(0, blocklet_entry_decode(reinterpret_cast<const uint8_t *>(raw.data()) + at,
                                               BLOCKLET_ENTRY_SIZE, &e));
            out.push_back(e);
        }
        return out;
    }

    std::string p(const std::string &rel) const { return rel.empty() ? mnt : mnt + "/" + rel; }
    ino_t ino(const std::string &rel) const
    {
        struct stat st;
        return lstat(p(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    void mkdirs(const std::string &rel) { std::filesystem::create_directories(p(rel)); }
    // A file of size bytes, written (blocks allocated) or only sized.
    void file(const std::string &rel, off_t size, bool written)
    {
        int fd = ::open(p(rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
        if (written) {
            std::string data(static_cast<size_t>(size), 'q');
            ASSERT_EQ(size, write(fd, data.data(), data.size())) << rel;
            ASSERT_EQ(0, fsync(fd)) << rel;
        } else {
            ASSERT_EQ(0, ftruncate(fd, size)) << rel;
        }
        ASSERT_EQ(0, ::close(fd));
    }
    // The entry's "BFST" attribute as the client keeps it: present or not.
    bool attr(const std::string &rel, event_attr_t *a)
    {
        int fd = ::open(p(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        *a = event_attr_t{};
        bool ok = read_event_attr_fd(fd, a) == 0;
        ::close(fd);
        return ok;
    }
    bool has_attr(const std::string &rel)
    {
        event_attr_t a;
        return attr(rel, &a);
    }
    // Gives an entry a "BFST" attribute (a restored tree brings them).
    void set_attr(const std::string &rel, uint64_t key, uint16_t flags)
    {
        event_attr_t a{};
        a.blk_key = key;
        a.blk_flags = flags;
        uint8_t raw[EVENT_ATTR_SIZE];
        event_attr_encode(&a, raw);
        int fd = ::open(p(rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
        EXPECT_EQ(0, dm_set_dmattr_fd(fd, 0, kNoToken, &event_attr_name, 0, sizeof raw, raw))
            << rel << ": " << strerror(errno);
        ::close(fd);
    }
    // A policy file below the mount, as a restore brings it back.
    void policy_file(const std::string &name, const std::string &text)
    {
        FILE *f = fopen((mnt + "/.rep_private/config/" + name).c_str(), "w");
        ASSERT_NE(nullptr, f) << strerror(errno);
        fputs(text.c_str(), f);
        ASSERT_EQ(0, fclose(f));
    }
    // Waits for a walk the interface started: its result; the files it
    // counted in *files.
    int Finish(qvp_progress_t **pr, int *files = nullptr)
    {
        if (*pr == nullptr)
            return -100;
        int r;
        while ((r = qvpol_progress(*pr, 1000, err, sizeof err)) == 110) {
        }
        if (files != nullptr)
            *files = (*pr)->Qvpa_file_cnt.load();
        qvpol_progress_free(pr);
        return r;
    }
};

}  // namespace polmnt
