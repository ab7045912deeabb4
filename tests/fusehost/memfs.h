// A small file system in memory behind the layer's operation tables, with
// file data: what a mount host serves when the test is about the host, not
// the client.
#pragma once
#include <sys/stat.h>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "client/linuxif/linuxif.h"

namespace memfs {

// One node's state, kept here rather than in the layer's inode, which fill loads from it. kids has
// entries for directories and target for symlinks; the other kinds leave them empty.
struct Node {
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t nlink = 1;
    std::map<std::string, uint64_t> kids;
    std::string target;
    std::vector<char> data;
    // Who made it, as the layer told: process, name, session, and which of
    // the groups 4101, 4102 and 4103 (bits 0 to 2) the maker was in.
    int32_t tgid = 0, session = 0;
    std::string procname;
    unsigned groups = 0;
};

// The whole file system: nodes by inode number, with directories naming their children by number.
// make hands out numbers from next upward and does not reuse them. The lock is recursive, so a
// thread that already holds it can enter another operation that takes it.
struct Fs {
    std::recursive_mutex lock;      // FUSE serves on several threads
    std::map<uint64_t, Node> nodes;
    uint64_t next = 2;
};

// The superblock's generic pointer must hold the Fs; the cast is unchecked.
inline Fs *fs_of(linuxif_inode *ip)
{
    return static_cast<Fs *>(linuxif_get_superblock_generic_sbp(linuxif_get_i_sb(ip)));
}
inline uint64_t ino_of(linuxif_inode *ip) { return linuxif_get_i_ino(ip); }

// Loads a layer inode from its node; desc is the Fs that lookup and make hand to linuxif_iget. A
// number missing from the map would get an empty node of mode 0, so a node must be stored before
// its inode is asked for.
inline void fill(linuxif_inode *ip, void *desc)
{
    Fs *fs = static_cast<Fs *>(desc);
    std::lock_guard<std::recursive_mutex> g(fs->lock);
    Node &n = fs->nodes[ino_of(ip)];
    linuxif_set_inode_ops(ip, n.mode, 0, 0);
    linuxif_set_i_uid(ip, n.uid);
    linuxif_set_i_gid(ip, n.gid);
    linuxif_set_i_nlink(ip, n.nlink);
    linuxif_set_i_size(ip, n.data.size());
}
inline const linuxif_super_ops_t kSuper = {nullptr, nullptr, fill, nullptr, nullptr, nullptr, nullptr, nullptr};

// Resolves a name in two steps: the number is read under the lock, then the inode is fetched with
// the lock released. The name is taken by its length, without relying on a terminator.
inline linuxif_dentry *lookup(linuxif_inode *dir, linuxif_dentry *d, const char *name, int len)
{
    Fs *fs = fs_of(dir);
    uint64_t ino;
    {
        std::lock_guard<std::recursive_mutex> g(fs->lock);
        Node &p = fs->nodes[ino_of(dir)];
        auto it = p.kids.find(std::string(name, static_cast<size_t>(len)));
        if (it == p.kids.end()) {
            // A missing name is no error here: the dentry is tied to no inode and the lookup
            // succeeds as a negative one.
            linuxif_d_add_null(d, 0);
            return nullptr;
        }
        ino = it->second;
    }
    return linuxif_d_splice_alias(linuxif_iget(linuxif_get_i_sb(dir), ino, fs), d, 0);
}

// Shared by create, mkdir and symlink. The node and its directory entry are both stored before
// linuxif_iget, since fill reads the node to set up the new inode.
inline int make(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode, const char *target)
{
    Fs *fs = fs_of(dir);
    uint64_t ino;
    {
        std::lock_guard<std::recursive_mutex> g(fs->lock);
        ino = fs->next++;
        Node n;
        n.mode = mode;
        n.uid = linuxif_get_fsuid();
        n.gid = linuxif_get_fsgid();
        // Groups asked first: a permission check often is the first to ask.
        for (unsigned i = 0; i < 3; i++)
            n.groups |= linuxif_check_gid(4101 + i) ? 1u << i : 0u;
        n.session = linuxif_get_session();
        char name[16];
        linuxif_get_procname(name, sizeof name);
        n.procname = name;
        n.tgid = linuxif_get_tgid();
        // A new directory counts its name in the parent and its own ".".
        n.nlink = S_ISDIR(mode) ? 2 : 1;
        if (target != nullptr)
            n.target = target;
        fs->nodes[ino] = n;
        fs->nodes[ino_of(dir)].kids[linuxif_dentry_name(d)] = ino;
    }
    linuxif_d_instantiate(d, linuxif_iget(linuxif_get_i_sb(dir), ino, fs));
    return 0;
}
inline int create(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode, int, int, int)
{
    return make(dir, d, S_IFREG | (mode & 07777), nullptr);
}
inline int mkdir(linuxif_inode *dir, linuxif_dentry *d, uint32_t mode)
{
    // The new child's ".." is one more link to the parent.
    linuxif_add_i_nlink(dir, 1);
    return make(dir, d, S_IFDIR | (mode & 07777), nullptr);
}
inline int symlink(linuxif_inode *dir, linuxif_dentry *d, const char *target) { return make(dir, d, 0120777, target); }

inline int link(linuxif_dentry *src, linuxif_inode *dir, linuxif_dentry *d)
{
    linuxif_inode *ip = linuxif_dentry_inode(src);
    Fs *fs = fs_of(dir);
    {
        std::lock_guard<std::recursive_mutex> g(fs->lock);
        fs->nodes[ino_of(dir)].kids[linuxif_dentry_name(d)] = ino_of(ip);
        fs->nodes[ino_of(ip)].nlink++;
    }
    // The inode now stands behind a second dentry, which needs a reference of its own.
    linuxif_inc_i_count(ip);
    linuxif_add_i_nlink(ip, 1);
    linuxif_d_instantiate(d, ip);
    return 0;
}

// Serves both removal slots of kInodeOps. Only the name goes: the node stays in the map, so its
// data remains reachable by number.
inline int remove(linuxif_inode *dir, linuxif_dentry *d)
{
    Fs *fs = fs_of(dir);
    linuxif_inode *ip = linuxif_dentry_inode(d);
    std::lock_guard<std::recursive_mutex> g(fs->lock);
    Node &n = fs->nodes[ino_of(ip)];
    // Non-directories have no kids, so this check stops directories only.
    if (!n.kids.empty())
        return -LINUXIF_ENOTEMPTY;
    fs->nodes[ino_of(dir)].kids.erase(linuxif_dentry_name(d));
    if (S_ISDIR(n.mode)) {
        linuxif_add_i_nlink(dir, -1);
        linuxif_set_i_nlink(ip, 0);
    } else {
        n.nlink--;
        linuxif_add_i_nlink(ip, -1);
    }
    return 0;
}

inline int rename(linuxif_inode *sdir, linuxif_dentry *sd, linuxif_inode *tdir, linuxif_dentry *td)
{
    Fs *fs = fs_of(sdir);
    {
        std::lock_guard<std::recursive_mutex> g(fs->lock);
        uint64_t ino = fs->nodes[ino_of(sdir)].kids[linuxif_dentry_name(sd)];
        // Erasing before inserting keeps the entry when source and target are the same name; the
        // other order would lose it.
        fs->nodes[ino_of(sdir)].kids.erase(linuxif_dentry_name(sd));
        fs->nodes[ino_of(tdir)].kids[linuxif_dentry_name(td)] = ino;
    }
    linuxif_d_invalidate_rename(sd, td);
    return 0;
}

// Copies at most len bytes, adds no terminator and returns the count: a target of 10 bytes with
// len 4 gives 4.
inline int readlink(linuxif_dentry *d, char *buf, int len)
{
    linuxif_inode *ip = linuxif_dentry_inode(d);
    Fs *fs = fs_of(ip);
    std::lock_guard<std::recursive_mutex> g(fs->lock);
    const std::string &t = fs->nodes[ino_of(ip)].target;
    int n = static_cast<int>(t.size()) < len ? static_cast<int>(t.size()) : len;
    memcpy(buf, t.data(), static_cast<size_t>(n));
    return n;
}

inline int setattr(linuxif_dentry *d, linuxif_iattr_t *a)
{
    linuxif_inode *ip = linuxif_dentry_inode(d);
    // Checked before anything is changed, so a refused request leaves the node as it was.
    int rc = linuxif_inode_change_ok(ip, a);
    if (rc != 0)
        return rc;
    Fs *fs = fs_of(ip);
    std::lock_guard<std::recursive_mutex> g(fs->lock);
    Node &n = fs->nodes[ino_of(ip)];
    // The file type survives a mode change: 0100644 with ia_mode 0755 becomes 0100755.
    if (a->ia_valid & LINUXIF_ATTR_MODE)
        n.mode = (n.mode & S_IFMT) | (a->ia_mode & 07777);
    if (a->ia_valid & LINUXIF_ATTR_UID)
        n.uid = a->ia_uid;
    if (a->ia_valid & LINUXIF_ATTR_GID)
        n.gid = a->ia_gid;
    // Growing adds zero bytes; shrinking drops the tail.
    if (a->ia_valid & LINUXIF_ATTR_SIZE)
        n.data.resize(a->ia_size);
    linuxif_set_i_mode(ip, n.mode);
    linuxif_set_i_uid(ip, n.uid);
    linuxif_set_i_gid(ip, n.gid);
    linuxif_set_i_size(ip, n.data.size());
    return 0;
}

// Common body of read and write. The lock is held across all segments, so other calls see none of
// a write half done. *off advances segment by segment and is left after the last byte moved.
inline long rw(linuxif_inode *ip, const linuxif_iovec_t *iov, int iovcnt, uint64_t *off, bool write)
{
    Fs *fs = fs_of(ip);
    std::lock_guard<std::recursive_mutex> g(fs->lock);
    std::vector<char> &data = fs->nodes[ino_of(ip)].data;
    long done = 0;
    for (int i = 0; i < iovcnt; i++) {
        char *p = static_cast<char *>(iov[i].iov_base);
        uint64_t n = iov[i].iov_len;
        if (write) {
            // Writing past the end fills the gap with zeros: 5 bytes at offset 100 of a 10-byte
            // file make it 105 long.
            if (*off + n > data.size())
                data.resize(*off + n);
            memcpy(data.data() + *off, p, n);
        } else {
            // Reads stop at the end of the data: 4 bytes asked at offset 8 of 10 give 2, and at
            // offset 10 or later 0.
            n = *off >= data.size() ? 0 : std::min<uint64_t>(n, data.size() - *off);
            memcpy(p, data.data() + *off, n);
        }
        *off += n;
        done += static_cast<long>(n);
    }
    linuxif_set_i_size(ip, data.size());
    return done;
}
inline long read(linuxif_inode *ip, int, int, int, const linuxif_iovec_t *iov, int n, uint64_t *off)
{
    return rw(ip, iov, n, off, false);
}
inline long write(linuxif_inode *ip, int, int, int, const linuxif_iovec_t *iov, int n, uint64_t *off)
{
    return rw(ip, iov, n, off, true);
}

// Lists from a copy of the entries, so fillfn runs without the lock. Offsets are positions in name
// order: with *offset 2, the first two names are skipped and the third is passed with 3.
inline int readdir(linuxif_inode *dir, void *ctx, linuxif_filldir_t fillfn, int64_t *offset, int)
{
    Fs *fs = fs_of(dir);
    std::vector<std::pair<std::string, uint64_t>> kids;
    {
        std::lock_guard<std::recursive_mutex> g(fs->lock);
        for (const auto &k : fs->nodes[ino_of(dir)].kids)
            kids.push_back(k);
    }
    int64_t at = 0;
    for (const auto &k : kids) {
        if (at++ < *offset)
            continue;
        // A nonzero answer ends the call without moving *offset, so the next call starts at the
        // refused entry.
        if (fillfn(ctx, k.first.c_str(), static_cast<int>(k.first.size()), at, k.second, 0) != 0)
            return 0;
        *offset = at;
    }
    return 0;
}

// The tables are filled by position, so entries must keep the order of the layer's structures.
inline const linuxif_inode_ops_t kInodeOps = {lookup, create, nullptr, mkdir,   symlink, link,    rename,
                                              remove, remove, nullptr, setattr, nullptr, nullptr, readlink};
inline const linuxif_file_ops_t kFileOps = {nullptr, nullptr, read,    write,   nullptr, nullptr, nullptr,
                                            nullptr, nullptr, readdir, nullptr, nullptr, nullptr};
inline const linuxif_fs_ops_t kFsOps = {&kInodeOps, &kFileOps, nullptr, nullptr, nullptr, nullptr};

}  // namespace memfs
