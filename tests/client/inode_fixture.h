// A small file system over the layer's super block: descriptors name an
// owner, the hooks record what ran, and writepage fails on chosen pages.
#pragma once
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "client/linuxif/linuxif.h"
#include "tests/client/client_fixture.h"

namespace kt {

enum : uint64_t { kFilledSize = 4242 };

struct Desc {
    int owner = 0;          // compare: an inode of the number belongs to this owner
    int set_rc = 0;         // what so_set answers
    int fill_bad = 0;       // so_fill makes the inode bad
};

struct FakeFs {
    std::mutex mu;
    std::vector<std::string> events;
    std::atomic<int> sets{0};
    std::atomic<int> fills{0};
    std::atomic<int> clears{0};
    std::atomic<int> put_count_seen{-1};            // i_count inside so_put_inode
    std::atomic<int> put_igrab_null{-1};            // igrab refused inside so_put_inode
    int delete_clears = 1;               // the delete hook calls linuxif_clear_inode (twice when 2)
    std::set<uint64_t> failing_pages;    // writepage answers -EIO
    std::vector<uint64_t> written;
    void (*fill_hook)(linuxif_inode *ip, FakeFs *fs) = nullptr;

    void note(const std::string &e)
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(e);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

inline FakeFs *fs_of(linuxif_inode *ip)
{
    return static_cast<FakeFs *>(linuxif_get_superblock_generic_sbp(linuxif_get_i_sb(ip)));
}

inline std::string ev(const char *what, linuxif_inode *ip)
{
    return std::string(what) + ":" + std::to_string(linuxif_get_i_ino(ip));
}

inline int fs_compare(linuxif_inode *ip, void *desc)
{
    const Desc *mine = static_cast<const Desc *>(linuxif_get_inode_generic_ip(ip));
    return mine != nullptr && mine->owner == static_cast<Desc *>(desc)->owner;
}

inline int fs_set(linuxif_inode *ip, void *desc)
{
    Desc *d = static_cast<Desc *>(desc);
    FakeFs *fs = fs_of(ip);
    fs->sets++;
    fs->note(ev("set", ip));
    if (d->set_rc != 0)
        return d->set_rc;
    linuxif_set_inode_generic_ip(ip, d);
    return 0;
}

inline void fs_fill(linuxif_inode *ip, void *desc)
{
    FakeFs *fs = fs_of(ip);
    if (fs->fill_hook != nullptr)
        fs->fill_hook(ip, fs);
    linuxif_set_i_size(ip, kFilledSize);
    if (static_cast<Desc *>(desc)->fill_bad)
        linuxif_make_bad_inode(ip);
    fs->fills++;
    fs->note(ev("fill", ip));
}

inline void fs_put(linuxif_inode *ip)
{
    FakeFs *fs = fs_of(ip);
    fs->put_count_seen = linuxif_get_i_count(ip);
    linuxif_inode *again = linuxif_igrab(ip);
    fs->put_igrab_null = again == nullptr;
    if (again != nullptr)
        linuxif_iput_real(again);
    fs->note(ev("put", ip));
}

inline void fs_delete(linuxif_inode *ip)
{
    FakeFs *fs = fs_of(ip);
    fs->note(ev("delete", ip));
    for (int i = 0; i < fs->delete_clears; i++)
        linuxif_clear_inode(ip);
}

inline void fs_clear(linuxif_inode *ip)
{
    FakeFs *fs = fs_of(ip);
    fs->clears++;
    fs->note(ev("clear", ip));
    linuxif_set_inode_generic_ip(ip, nullptr);
}

inline int fs_writepage(linuxif_inode *ip, uint64_t index, const void *page)
{
    FakeFs *fs = fs_of(ip);
    std::lock_guard<std::mutex> g(fs->mu);
    fs->written.push_back(index);
    return page != nullptr && fs->failing_pages.count(index) == 0 ? 0 : -LINUXIF_EIO;
}

// Operations with every hook; tests copy and clear the ones they do without.
inline linuxif_super_ops_t full_ops()
{
    linuxif_super_ops_t ops{};
    ops.so_compare = fs_compare;
    ops.so_set = fs_set;
    ops.so_fill = fs_fill;
    ops.so_put_inode = fs_put;
    ops.so_delete_inode = fs_delete;
    ops.so_clear_inode = fs_clear;
    ops.so_writepage = fs_writepage;
    return ops;
}

// A super block of the fake file system, with no inode left behind.
class FakeFsTest : public ::testing::Test {
protected:
    FakeFs fs;
    linuxif_super_ops_t ops = full_ops();
    linuxif_super_block *sb = nullptr;

    void SetUp() override
    {
        reset_layer();
        Mount();
    }
    void Mount()
    {
        sb = linuxif_sb_create(&ops, &fs);
        ASSERT_NE(sb, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(linuxif_test_sb_inodes(sb), 0);
        EXPECT_EQ(linuxif_sb_destroy(sb), 0);
        linuxif_test_reset();
    }
};

} // namespace kt
