// Shared pieces of the discovery tests: a private install tree (bin, debug
// and configuration directories) fixed before anything resolves the install
// roots, the path-list variable, the level log, labelling a path through
// the library, and the list checksum computed from the entries' own bytes.
#pragma once
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsmlib/devaccess.h"
#include "fsmlib/discover.h"
#include "fsmlib/discover_int.h"
#include "fsmlib/label.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

namespace dsctest {

// The install roots are resolved once per process, so the tree is named
// before the first test runs; it is made when a test first needs it, so the
// children death tests start leave nothing behind.
inline const std::string &RootName()
{
    static const std::string dir = [] {
        std::string d = "/tmp/qvdisc." + std::to_string(getpid());
        setenv("ZRFSROOT", d.c_str(), 1);
        unsetenv("ZRFSCONF");
        unsetenv("ZRFSLOGS");
        return d;
    }();
    return dir;
}
static const std::string &install_root_init = RootName();

inline const std::string &InstallRoot()
{
    static const bool made = [] {
        const std::string &d = RootName();
        struct stat st;
        if (mkdir(d.c_str(), 0700) != 0 &&
            (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
            return false;
        for (const char *sub : {"/bin", "/debug", "/config"})
            mkdir((d + sub).c_str(), 0755);
        atexit([] {
            nftw(RootName().c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); },
                 8, FTW_DEPTH | FTW_PHYS);
        });
        return true;
    }();
    EXPECT_TRUE(made) << "cannot make " << RootName();
    return RootName();
}
inline std::string BinDir() { return InstallRoot() + "/bin"; }
inline std::string ConfigDir() { return InstallRoot() + "/config"; }

inline void WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    unlink(path.c_str());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

inline std::string ReadText(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// Sets (or with null, removes) an environment variable for one scope.
class ScopedVar {
public:
    ScopedVar(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVar()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    bool had_;
    std::string old_;
};

// What the level output wrote, one "level:text" line per call.
struct LogCapture {
    static inline std::string text;
    static void write(int level, const char *t) { text += std::to_string(level) + ":" + t + "\n"; }
    writelog_fn_t saved;
    LogCapture() : saved(WriteLog)
    {
        text.clear();
        WriteLog = write;
    }
    ~LogCapture() { WriteLog = saved; }
    static bool has(const std::string &s) { return text.find(s) != std::string::npos; }
};

// The system's own device calls with a configuration directory of the
// test's own, removed afterwards.
struct RealFiles {
    std::string dir;
    devaccess_ops_t ops;
    const devaccess_ops_t *prev;
    RealFiles()
    {
        char tmpl[] = "/tmp/qvdlistXXXXXX";
        dir = mkdtemp(tmpl);
        ops = devaccess_ops_t{};
        ops.ctx = const_cast<char *>(dir.c_str());
        ops.config_dir = [](void *ctx) { return (const char *)ctx; };
        prev = DevAccessInstall(&ops);
    }
    ~RealFiles()
    {
        DevAccessInstall(prev);
        (void)system(("rm -rf " + dir).c_str());
    }
};

// Writes a label named name on the path through the seam in force (the
// GPT form unless another type is given, nblks 0 for the default size);
// blockdev treats it as a plain block device, as the path list's "blockd"
// word does.
inline void WriteLabel(const std::string &path, const char *name, bool blockdev, int type = ZRLABEL_ZRFS_EFI,
                       uint64_t nblks = 0)
{
    info_s d;
    info_init(&d);
    snprintf(d.rawdevice, sizeof d.rawdevice, "%s", path.c_str());
    if (blockdev)
        d.info_flags = INFO_BLOCKDEV;
    char err[256] = "";
    ASSERT_EQ(ZrOpen_Device(&d, 0, err, sizeof err, 1), 0) << path << ": " << err;
    (void)ZrAnalyzeLabel(&d, nullptr, 0);
    label_buffer_t *lb = ZrAllocateLabelBuffer();
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(ZrBuildLabel(lb, &d, 0, 0, type, name, nblks, 1), 0) << path;
    EXPECT_EQ(ZrWriteLabel(&d, lb, 0, nullptr), 0) << path;
    ZrFreeLabelBuffer(lb);
    ZrClose_Device(&d);
}

// The checksum from the entries' own bytes: the first 512 bytes of each
// entry in memory are the fields in order without gaps.
static_assert(offsetof(zrfsdsklabel_t, zrdi_size) == 8 && offsetof(zrfsdsklabel_t, zrdi_name) == 24 &&
                  offsetof(zrfsdsklabel_t, zrdi_blkdevname) == 440,
              "the checksum covers the entry's first 512 bytes");
inline uint32_t RefCksum(const zrfsdsklabel_t *head)
{
    uint32_t r = 55665, s = 0;
    for (const zrfsdsklabel_t *e = head; e != nullptr; e = e->zrdi_next) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(e);
        for (int i = 0; i < 128; i++) {
            uint32_t w;
            memcpy(&w, bytes + 4 * i, 4);
            r = (r + ((r >> 8) ^ w)) * 52845u + 22719u;
            s += r;
        }
    }
    return s;
}

inline std::vector<const zrfsdsklabel_t *> Entries(const zrfsdsklabel_t *head)
{
    std::vector<const zrfsdsklabel_t *> v;
    for (; head != nullptr; head = head->zrdi_next)
        v.push_back(head);
    return v;
}

// A discovered list that frees itself.
struct DiskList {
    zrfsdsklabel_t *head = nullptr;
    uint32_t cksum = 0;
    int count = 0;
    ~DiskList() { zrdi_free_list(head); }
    int scan()
    {
        count = ZrDskVolumes(&head, &cksum);
        return count;
    }
    std::vector<const zrfsdsklabel_t *> entries() const { return Entries(head); }
};

}  // namespace dsctest
