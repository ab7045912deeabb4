// A mount connected to the stand-in manager, whose namespace answers the
// node operations, with the mount's node cache and a super block.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "client/net/fsmvnops.h"
#include "client/vfs/zrextent.h"
#include "client/vfs/zrnodecache.h"
#include "tests/client/engine_fixture.h"
#include "tests/client/nodecache_fixture.h"

namespace vt {

class Vops : public et::Engine {
protected:
    std::vector<std::unique_ptr<zrnode_t>> owned;

    void SetUp() override
    {
        et::Engine::SetUp();
        kt::g_before_fill = nullptr;
        kt::g_on_clear = nullptr;
        InitHdr(&mi.mi_sess_types);
        mi.mi_io_blksize = 1 << 20;
        mi.mi_sectorsize = 512;
        mi.mi_machdep.milinux_sb = linuxif_sb_create(&kt::kCacheOps, &mi);
        ASSERT_NE(mi.mi_machdep.milinux_sb, nullptr);
        ASSERT_EQ(ZrInitNodeHash(&mi, nullptr), ZR_OK);
    }

    void TearDown() override
    {
        EXPECT_EQ(FlushZrnodes(&mi), ZR_OK);
        ZrFreeNodeHash(&mi);
        EXPECT_EQ(linuxif_test_sb_inodes(mi.mi_machdep.milinux_sb), 0);
        EXPECT_EQ(linuxif_sb_destroy(mi.mi_machdep.milinux_sb), 0);
        et::Engine::TearDown();
    }

    SimNamespace &ns() { return mgr.Namespace(); }
    void caps(uint64_t c) { mi.mi_capabilities = c; }

    // A node made by hand (in no cache) that the stubs may read and change.
    zrnode_t *node(ZrCookie_t cookie, uint8_t type = VOP_FILETYPE_REG)
    {
        auto z = std::make_unique<zrnode_t>();
        memset(z.get(), 0, sizeof(zrnode_t));
        z->zr_magic = ZR_MAGIC;
        zrInitRwlock(&z->zr_rwlock);
        linuxif_spinlock_init(&z->zr_spinlock);
        ZrInitExtentTree(z.get());
        z->zr_cookie = cookie;
        z->zr_mi = &mi;
        z->zr_flags = ZRATTR_CACHED;
        z->zr_attr.filetype = type;
        z->zr_attr.gen = SimNamespace::kGen;
        owned.push_back(std::move(z));
        return owned.back().get();
    }

    // Node requests of a subtype the manager received, oldest first.
    std::vector<std::vector<uint8_t>> sent(uint16_t subtype)
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SimMsg &m : mgr.Messages()) {
            zrfsmsg_t h;
            if (m.type != FSM_MSGTYPE_VOP || zrfsmsg_decode(m.bytes.data(), m.bytes.size(), &h) != ZRFSMSG_OK)
                continue;
            if (h.subtype == subtype && !(h.flags & ZRFSMSG_FLAG_REPLY))
                out.push_back(m.bytes);
        }
        return out;
    }
    std::vector<uint8_t> last(uint16_t subtype)
    {
        auto v = sent(subtype);
        return v.empty() ? std::vector<uint8_t>() : v.back();
    }
    static zrfsmsg_t header(const std::vector<uint8_t> &m)
    {
        zrfsmsg_t h = {};
        EXPECT_EQ(zrfsmsg_decode(m.data(), m.size(), &h), ZRFSMSG_OK);
        return h;
    }
    // The NUL-terminated text of a message at off.
    static std::string text(const std::vector<uint8_t> &m, size_t off)
    {
        std::string s;
        for (size_t i = off; i < m.size() && m[i] != 0; i++)
            s.push_back(static_cast<char>(m[i]));
        return s;
    }
};

// Sets a reply's status to 255 with an extended error.
inline void status_255(std::vector<uint8_t> &r, uint16_t err)
{
    zrfsmsg_t h;
    (void)zrfsmsg_decode(r.data(), r.size(), &h);
    h.status = ZRFSMSG_STATUS_EXTENDED;
    h.extended_error = err;
    (void)zrfsmsg_encode(&h, r.data(), r.size());
}

// Cuts or grows a reply to n bytes, its header's length with it; with a
// fill byte the whole body becomes that byte.
inline void resize_reply(std::vector<uint8_t> &r, size_t n, int fill = -1)
{
    r.resize(n, 0);
    if (fill >= 0)
        std::fill(r.begin() + ZRFSMSG_HDR_SIZE, r.end(), static_cast<uint8_t>(fill));
    SimFixLength(r);
}

} // namespace vt
