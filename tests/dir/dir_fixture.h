// A mount on the stand-in manager with the directory cache set up, and a
// reader that drives ReadDir as the kernel's readdir entry point does: each
// "getdents" call hands entries to a fill callback until its buffer (a
// number of entries) is full or the directory ends.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>
#include "client/vfs/zrdir.h"
#include "client/vfs/zrfsinfo.h"
#include "sim/sim_dirblk.h"
#include "tests/client/vops_fixture.h"

namespace dt {

struct Ent {
    std::string name;
    int64_t offset;     // the position handed with the entry
    uint64_t ino;
    unsigned type;
};

struct Sink {
    std::vector<Ent> got;
    size_t room = SIZE_MAX;     // entries this call still takes
};

inline int collect(void *dst, const char *name, int namlen, int64_t offset, uint64_t ino, unsigned type)
{
    auto *s = static_cast<Sink *>(dst);
    if (s->room == 0)
        return -1;
    s->room--;
    s->got.push_back({std::string(name, static_cast<size_t>(namlen)), offset, ino, type});
    return 0;
}

// The manager capabilities of each reader.
enum Version { V1 = 0, V2 = 1, V3 = 2 };
inline uint64_t caps_of(Version v) { return v == V3 ? MI_CAP_READDIR3 : v == V2 ? MI_CAP_READDIR2 : 0; }

class Dir : public vt::Vops {
protected:
    void SetUp() override
    {
        vt::Vops::SetUp();
        mi.mi_attr.fsblocksize = 4096;
        linuxif_spinlock_init(&mi.mi_dirduplock);
    }
    void TearDown() override
    {
        FreeDcacheMi(&mi);
        FreeDirDupChains(&mi);
        FreeDcache();
        vt::Vops::TearDown();
    }
    void cache(int32_t bufs)
    {
        mi.mi_maxdirbufs = bufs;
        ASSERT_EQ(InitDcache(bufs), ZR_OK);
    }
    void version(Version v) { caps(caps_of(v)); }
    void compat(bool on)
    {
        if (on)
            mi.mi_flags |= MI_COMPAT32;
        else
            mi.mi_flags &= ~MI_COMPAT32;
    }
    zrnode_t *dirnode(uint64_t cookie) { return node(cookie, VOP_FILETYPE_DIR); }

    // One getdents call from *pos taking at most `room` entries; the
    // error of the last ReadDir.
    ZrError_t getdents(zrnode_t *d, int64_t *pos, size_t room, std::vector<Ent> *out, uint32_t extra = 0)
    {
        Sink s;
        s.room = room;
        dirblkreq_t r = {};
        r.db_zrdp = d;
        r.db_buf = &s;
        r.db_buflen = INT64_MAX;
        r.db_offset = *pos;
        r.db_machdep.linuxdb_formatfunc = zrDirFormat;
        r.db_machdep.linuxdb_fillfunc = collect;
        ZrError_t err;
        for (int rounds = 0;; rounds++) {
            if (rounds > 100000)
                return ZR_EGENERIC;     // a reader that never ends
            r.db_flags = DB_MORE | DB_BOUNDED | extra;
            r.db_copied = 0;
            err = ReadDir(&mi, &r);
            if (err == ZR_E2BIG)
                continue;
            if (err == ZR_OK && (r.db_flags & (DB_EOF | DB_MORE)) == DB_MORE && !(extra & DB_ONE))
                continue;
            break;
        }
        if (err == ZR_OK)
            *pos = r.db_offset;
        out->insert(out->end(), s.got.begin(), s.got.end());
        return err;
    }
    // The whole directory from pos, `room` entries per call.
    std::vector<Ent> list(zrnode_t *d, int64_t pos = 0, size_t room = SIZE_MAX)
    {
        std::vector<Ent> all;
        for (;;) {
            size_t before = all.size();
            ZrError_t err = getdents(d, &pos, room, &all);
            EXPECT_EQ(err, ZR_OK);
            if (err != ZR_OK || all.size() == before)
                return all;
            if (all.size() > 1000000)
                return all;
        }
    }
    // Requests of the readers the manager received.
    size_t requests()
    {
        return sent(VOP_READDIR).size() + sent(VOP_READDIR2).size() + sent(VOP_READDIR3).size();
    }
};

inline std::vector<std::string> names(const std::vector<Ent> &v)
{
    std::vector<std::string> out;
    for (const Ent &e : v)
        out.push_back(e.name);
    return out;
}

} // namespace dt
