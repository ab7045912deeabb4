// A scratch directory tree standing for the file system qvfs1: its files
// are real (sizes, blocks, links, directories), while the kernel client's
// data-management and per-file requests are answered in memory by the
// data-management stand-in, keyed by the real inode numbers. Plain paths
// open the real files; handle paths open through the stand-in. The policy
// store reads its policy files below the tree's ".rep_private/config".
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "extapi/zrapi.h"
#include "include/zrextapi.h"
#include "libutil/zrioctl.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolseam.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "tests/qvpolicy/pol_fixture.h"
#include "tests/poltree/tree_kernel.h"
#include "tests/support/seam_scope.h"
#include "tests/zrdmapi/dm_standin.h"

constexpr dm_fsid_t kTreeFs = 0x6161;

struct ScratchTree {
    PolDirs dirs;
    DmStandin k;
    std::string root;

    TreeKernel kern{k};
    // Per-file requests the stand-in does not keep, answered for real
    // descriptors by inode: extended status from the real file, external
    // representations from `reps`, removals and retrievals recorded.
    std::mutex mu;
    std::map<std::pair<ino_t, std::string>, std::vector<uint8_t>> reps;  // (inode, space) -> entries
    std::vector<std::pair<ino_t, std::string>> removed_reps;
    int retrievals = 0;

    int request(int fd, unsigned long req, void *arg, bool real)
    {
        std::lock_guard<std::mutex> g(mu);
        if (req == F_RETRIEVEFILE) {
            retrievals++;
            return 0;
        }
        if (!real || (req != F_EXTENDEDSTAT && req != F_GETEXTERNALREP && req != F_RMEXTERNALREP))
            return -2;
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        if (req == F_EXTENDEDSTAT) {
            auto *x = static_cast<ExtendedStat_t *>(arg);
            memset(x, 0, sizeof *x);
            x->sr_size = static_cast<uint64_t>(st.st_size);
            x->sr_nblocks = static_cast<uint64_t>(st.st_blocks);
            return 0;
        }
        auto *r = static_cast<ExternalRepSet_t *>(arg);
        std::string space(r->ext_keyname, strnlen(r->ext_keyname, sizeof r->ext_keyname));
        if (req == F_RMEXTERNALREP) {
            removed_reps.emplace_back(st.st_ino, space);
            return 0;
        }
        auto it = reps.find({st.st_ino, space});
        if (it == reps.end()) {
            errno = ENOENT;
            return -1;
        }
        // Every entry from the asked offset on that fits the buffer.
        size_t stride = space == "OBJF" ? CLOUD_ENTRY_SIZE : TAG_ENTRY_SIZE;
        size_t n = 0;
        auto *out = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(r->ext_data));
        for (size_t i = 0; i + stride <= it->second.size(); i += stride) {
            extrep_entry_t e{};
            extrep_entry_decode(it->second.data() + i, stride, &e);
            if (e.entry_end <= r->ext_offset)
                continue;
            if ((n + 1) * stride > r->ext_datalen)
                break;
            memcpy(out + n * stride, it->second.data() + i, stride);
            n++;
        }
        r->ext_fieldlen = static_cast<uint32_t>(stride - EXTREP_HDR_SIZE);
        r->ext_datalen = static_cast<uint32_t>(n * stride);
        return 0;
    }
    qvpol_ops_t pol_ops;
    std::unique_ptr<ScopedInstall<qvpol_ops_t>> pol_in;

    ScratchTree()
    {
        root = dirs.mnt();
        kern.request = [this](int fd, unsigned long req, void *arg, bool real) {
            return request(fd, req, arg, real);
        };
        pol_ops = dirs.ops;
        pol_in = std::make_unique<ScopedInstall<qvpol_ops_t>>(QvPolInstall, &pol_ops);
        util_init();
        QvPolStandinClear();
        EXPECT_EQ(0, QvPolStandinAddMount(kTreeFs, root.c_str(), "qvfs1"));
        qvpol_store_reset();
        init_policy_module();
        k.add_mount(root, kTreeFs);
        mkdir((root + "/.rep_private").c_str(), 0700);
        mkdir((root + "/.rep_private/config").c_str(), 0700);
        enroll();
    }
    ~ScratchTree()
    {
        qvpol_store_reset();
        QvPolStandinClear();
        pol_in.reset();
    }

    std::string p(const std::string &rel) const { return rel.empty() ? root : root + "/" + rel; }
    ino_t ino(const std::string &rel) const
    {
        struct stat st;
        return lstat(p(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Every path of the tree resolves to its handle.
    void enroll() { kern.enroll(root, kTreeFs); }
    void mkdirs(const std::string &rel) { std::filesystem::create_directories(p(rel)); }
    // A file of size bytes: sparse (no blocks) or written.
    void file(const std::string &rel, off_t size, bool allocated = false)
    {
        int fd = ::open(p(rel).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << rel;
        if (allocated) {
            std::string data(static_cast<size_t>(size), 'q');
            ASSERT_EQ(size, write(fd, data.data(), data.size()));
            fsync(fd);
        } else {
            ASSERT_EQ(0, ftruncate(fd, size));
        }
        ::close(fd);
    }
    void set_attr(const std::string &rel, uint64_t key, uint16_t flags, uint16_t rep_status = 0,
                  tmspec_t ingest = {0, 0}, uint32_t ino_seq = 0, uint32_t attr_seq = 0)
    {
        event_attr_t a{};
        a.blk_key = key;
        a.blk_flags = flags;
        a.blk_rep_status = rep_status;
        a.blk_ingest_time = ingest;
        a.blk_ino_seqno = ino_seq;
        a.blk_attr_seqno = attr_seq;
        std::vector<uint8_t> raw(EVENT_ATTR_SIZE);
        event_attr_encode(&a, raw.data());
        k.dmattrs[{ino(rel), "BFST"}] = raw;
    }
    bool has_attr(const std::string &rel, const char *name = "BFST") { return k.dmattrs.count({ino(rel), name}) != 0; }
    event_attr_t attr(const std::string &rel)
    {
        event_attr_t a{};
        auto it = k.dmattrs.find({ino(rel), "BFST"});
        if (it != k.dmattrs.end())
            event_attr_decode(it->second.data(), it->second.size(), &a);
        return a;
    }
    void policy_file(const std::string &name, const std::string &text)
    {
        PolDirs::write(root + "/.rep_private/config/" + name, text);
    }
};
