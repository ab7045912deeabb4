// Directory quotas on an in-process mount: a directory tree listed in a
// fixture mount table as file system qvfs1 (its mount point has a blank,
// escaped in the table), whose per-file requests a recording kernel side
// answers, and the stand-in manager for the quota records.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include "quota_fixture.h"
#include "tests/extapi/fake_kernel.h"

namespace qvatest {

constexpr uint64_t kProjects = 0x1000, kOther = 0x2000, kPlain = 0x3000;

class QvaDirQuota : public QvaQuota {
protected:
    std::string top, mnt;
    zr_env_ops_t env_ops{};
    std::unique_ptr<ScopedInstall<zr_env_ops_t>> env;
    fakekernel::FakeKernel kernel;
    uint32_t vop = 0;                       // the file system's answer to name-space commands
    std::map<std::string, uint64_t> ids;    // directories of the mount by path
    std::string fullpath_answer;            // what the path request of an id answers

    void SetUp() override
    {
        QvaQuota::SetUp();
        char tmpl[] = "/tmp/qvdirquota.XXXXXX";
        top = mkdtemp(tmpl);
        mnt = top + "/mnt/qv fs1";
        for (const std::string &d : {top + "/mnt", mnt, mnt + "/projects", mnt + "/other", top + "/elsewhere",
                                     top + "/proc"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        std::ofstream(mnt + "/plain.txt") << "x";
        ids = {{mnt, 2}, {mnt + "/projects", kProjects}, {mnt + "/other", kOther}, {mnt + "/plain.txt", kPlain}};
        std::string escaped = top + "/mnt/qv\\040fs1";
        WriteMounts("qvfs1 /srv/qvfs1 ext4 rw 0 0\n"
                    "qvfs9 /mnt/qvfs9 zrfs rw 0 0\n"
                    "qvfs1 " + escaped + " zrfs rw,relatime 0 0\n");
        env_ops = *Seam::Ops();
        env_ops.host_root = top.c_str();
        env = std::make_unique<ScopedInstall<zr_env_ops_t>>(ZrEnvInstall, &env_ops);
        kernel.answer = [this](int fd, unsigned long request, void *arg) { return Answer(fd, request, arg); };
        Put(SIM_QUOTA_DIRSPACE, "D:4096", Record("D:4096", 4, 2, 1));
    }
    void TearDown() override
    {
        env.reset();
        (void)!system(("rm -rf '" + top + "'").c_str());
        QvaQuota::TearDown();
    }
    void WriteMounts(const std::string &text) { std::ofstream(top + "/proc/mounts") << text; }

    // The kernel side of the mount: its directories answer, other files
    // are not this file system's (ENOTTY); "other" is a directory of
    // another mounted file system of this system.
    int Answer(int fd, unsigned long request, void *arg)
    {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n < 0)
            return EBADF;
        path[n] = 0;
        auto it = ids.find(path);
        if (it == ids.end())
            return ENOTTY;
        switch (request) {
        case F_ZRSTAT: {
            StatReply_t *st = static_cast<StatReply_t *>(arg);
            memset(st, 0, sizeof *st);
            st->sr_mode = it->second == kPlain ? 0x81A4 : 0x41ED;
            st->sr_ino = it->second;
            return 0;
        }
        case F_GETFSNAME:
            strcpy(static_cast<char *>(arg), it->second == kOther ? "qvfs2" : "qvfs1");
            return 0;
        case F_DIRQUOTA:
            static_cast<DirQuotaReply_t *>(arg)->vop_error = vop;
            return 0;
        case F_GETFULLPATH: {
            GetPathReq_t r;
            memcpy(&r, arg, sizeof r);
            if (fullpath_answer.size() + 1 > r.path_len)
                return ERANGE;
            memcpy(reinterpret_cast<char *>(r.path), fullpath_answer.c_str(), fullpath_answer.size() + 1);
            return 0;
        }
        default:
            return EINVAL;
        }
    }
};

}  // namespace qvatest
