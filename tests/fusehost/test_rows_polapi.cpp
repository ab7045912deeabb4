// The public policy interface on a real mount: the library initialised,
// policies written by text and by record into the mount's policy
// directory, loaded by name and by key, what governs a path, and deletes
// through the stand-in policy daemon (on its local socket, as this host's
// daemon is reached).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <memory>
#include <string>
#include <vector>
#include "qvpolicy/lib/qvpolapi.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolproto.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "sim/sim_qvpold.h"
#include "tests/fusehost/poldm_mount.h"
#include "tests/qvpolicy/log_capture.h"
#include "tests/support/seam_scope.h"

namespace {

using D = SimQvpold;
using polrm::PolMount;
using rm::Host;

// The daemon of the mount's file system is this host's: the library
// reaches it on its local socket. Paths decode through the mount, but for
// the mount point: the stand-in manager's root is not inode 2, the number a
// file system's root has and the decoder takes it by, so the mount point
// is told as the root here.
struct DaemonLink {
    static inline std::string sock, mnt;
    static int crack(const char *path, qvpol_crack_t *out)
    {
        int rc = QvPolLinkDefaults()->crack_path_fn(path, out);
        if (rc == 0 && mnt == path && out->path_type == QVPOL_PATH_NO_KEY)
            out->path_type = QVPOL_PATH_FS_ROOT;
        return rc;
    }
    static int locate(const char *, char *host, size_t hostsz)
    {
        snprintf(host, hostsz, "qvhost1");
        return 0;
    }
    static int map_port(const char *, uint32_t *port)
    {
        *port = 1;
        return 0;
    }
    static int is_local(const char *) { return 1; }
    static int connect_local(const char *, char *err, size_t errsz)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            snprintf(err, errsz, "cannot connect to local socket: %s", strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }
    qvpol_link_ops_t ops{.map_port_fn = map_port,
                         .is_local_fn = is_local,
                         .connect_target_fn = connect_local,
                         .locate_fs_server_fn = locate,
                         .crack_path_fn = crack};
};

class PolApiMount : public PolMount {
protected:
    D daemon;
    DaemonLink link;
    std::unique_ptr<ScopedInstall<qvpol_link_ops_t>> in;

    void TearDown() override
    {
        in.reset();
        qvpol_store_reset();
        PolMount::TearDown();
    }

    // The mount with the library initialised and the daemon listening.
    Host *ApiHost()
    {
        Host *h = PolicyHost(false);
        if (h == nullptr)
            return nullptr;
        EXPECT_EQ(0, daemon.StartLocal(dir));
        DaemonLink::sock = daemon.LocalPath();
        DaemonLink::mnt = h->mnt;
        in = std::make_unique<ScopedInstall<qvpol_link_ops_t>>(QvPolLinkInstall, &link.ops);
        return h;
    }

    // A walk waited for to its end: its result.
    static int WaitWalk(qvp_progress_t *p)
    {
        char err[256] = "";
        int rc = 110;
        for (int i = 0; i < 600 && rc == 110; i++)
            rc = qvpol_progress(p, 100, err, sizeof err);
        return rc;
    }
};

TEST_F(PolApiMount, PoliciesWrittenLoadedAssignedAndDeletedOnTheMount)
{
    Host *h = ApiHost();
    ASSERT_NE(nullptr, h);
    std::string why = PathsUnresolved(h->mnt);
    if (!why.empty())
        GTEST_SKIP() << why;
    char err[256] = "";
    ASSERT_EQ(0, qvpol_init(err, sizeof err)) << err;
    std::string priv = h->mnt + "/.rep_private";
    ASSERT_EQ(0, mkdir(priv.c_str(), 0700));
    ASSERT_EQ(0, mkdir((priv + "/config").c_str(), 0700));

    qvpol_hndl_t *hp = nullptr;
    ASSERT_EQ(0, qvpol_open(h->mnt.c_str(), &hp, err, sizeof err)) << err;
    EXPECT_EQ(polrm::kFsid, hp->QvpDmFsId);

    // "gold" by text, "silver" by record (inheriting gold).
    ASSERT_EQ(0, qvpol_create_by_str(hp, "gold", "dedup_pri=1", err, sizeof err)) << err;
    struct stat st;
    EXPECT_EQ(0, stat((priv + "/config/gold").c_str(), &st)) << "the policy file lies on the mount";
    Qvp_t *q = nullptr;
    ASSERT_EQ(0, qvp_alloc(&q, err, sizeof err)) << err;
    q->qvp_name = strdup("silver");
    q->qvp_inherit = strdup("gold");
    q->qvp_origin[M_inherit] = QVP_ORIGIN_LOCAL;
    ASSERT_EQ(0, qvpol_create(hp, q, err, sizeof err)) << err;
    qvp_free(&q);

    // By name: each as written.
    struct {
        const char *name;
        uint32_t dedup_pri;
    } byname[] = {{"gold", 1}, {"silver", 1}};
    for (auto &b : byname) {
        SCOPED_TRACE(b.name);
        ASSERT_EQ(0, qvpol_load(hp, const_cast<char *>(b.name), 0, &q, err, sizeof err)) << err;
        EXPECT_STREQ(b.name, q->qvp_name);
        EXPECT_EQ(b.dedup_pri, q->qvp_dedup_pri) << "silver inherits gold's";
        qvp_free(&q);
    }

    // A directory given a policy inheriting bronze: its key is its inode
    // number, and the policy loads by that key.
    ASSERT_EQ(0, qvpol_create_by_str(hp, "bronze", "dedup_pri=2", err, sizeof err)) << err;
    std::string proj = h->mnt + "/proj", plain = h->mnt + "/plain";
    ASSERT_EQ(0, mkdir(proj.c_str(), 0755));
    ASSERT_EQ(0, mkdir((proj + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(plain.c_str(), 0755));
    ASSERT_EQ(0, stat(proj.c_str(), &st));
    uint64_t key = 0;
    qvp_progress_t *prog = nullptr;
    ASSERT_EQ(0, qvpol_assign(proj.c_str(), "bronze", &key, 0, &prog, err, sizeof err)) << err;
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), key & 0x7f807fffffffffffull);
    if (prog != nullptr) {
        EXPECT_EQ(0, WaitWalk(prog));
        qvpol_progress_free(&prog);
    }
    ASSERT_EQ(0, qvpol_load(hp, nullptr, key, &q, err, sizeof err)) << err;
    EXPECT_STREQ("bronze", q->qvp_inherit);
    EXPECT_EQ(2u, q->qvp_dedup_pri);
    qvp_free(&q);

    // What governs each path.
    struct {
        std::string path;
        uint32_t type;
        uint64_t key;
    } kinds[] = {
        {h->mnt, QVPOL_TYPE_FS_ROOT, 0},   // told as the root by the link table
        {proj, QVPOL_TYPE_POLICY_ROOT, key},
        {proj + "/sub", QVPOL_TYPE_BELOW_ROOT, key},
        {plain, QVPOL_TYPE_NONE, 0},
    };
    for (auto &k : kinds) {
        SCOPED_TRACE(k.path);
        qvpol_stat_t s;
        ASSERT_EQ(0, qvpol_stat(k.path.c_str(), &s, err, sizeof err)) << err;
        EXPECT_EQ(k.type, s.Qvpol_Type);
        EXPECT_EQ(k.key, s.Qvpol_KeyNbr);
        EXPECT_EQ(polrm::kFsid, s.Qvpol_FsId);
    }
    qvpol_close(&hp);
    EXPECT_EQ(nullptr, hp);

    // Deletes go to the daemon, which runs the store's delete: in use
    // while another policy inherits it, then gone.
    EXPECT_EQ(7, qvpol_delete(h->mnt.c_str(), "gold", err, sizeof err)) << err;
    EXPECT_STREQ("Delete Policy: Policy gold is in use", err);
    EXPECT_EQ(0, qvpol_delete(h->mnt.c_str(), "silver", err, sizeof err)) << err;
    daemon.Script(REP_DELETE_POLICY, D::Cat({D::Msg(REP_MSG_ERROR, "gold %n %s busy\n"), D::Done(7)}), 1);
    {
        LogCapture log;
        EXPECT_EQ(7, qvpol_delete(h->mnt.c_str(), "gold", err, sizeof err));
        EXPECT_NE(std::string::npos, log.take().find("gold %n %s busy")) << "a daemon text stays plain text";
    }
    EXPECT_EQ(0, qvpol_delete(h->mnt.c_str(), "gold", err, sizeof err)) << err;
    pol_delete_t d;
    auto reqs = daemon.Requests();
    ASSERT_FALSE(reqs.empty());
    ASSERT_EQ(0, pol_decode_delete(reqs.back().payload.data(), reqs.back().payload.size(), &d));
    EXPECT_EQ(polrm::kFsid, d.pol_del_fsid) << "the file system the mount point resolves to";
    EXPECT_STREQ("gold", d.pol_del_name);
    EXPECT_TRUE(reqs.back().local) << "this host's daemon, on its local socket";
}

}  // namespace
