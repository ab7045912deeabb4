#define FUSE_USE_VERSION 312
#include "client/linuxif/fusehost/fusell.h"

#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct HostFuse {
    linuxif_super_block *sb = nullptr;
    std::function<void()> gone;
    std::atomic<bool> stopping{false};      // the unmount is ours
    linuxif_inode *root = nullptr;
    fuse_session *se = nullptr;
    std::thread loop;
    std::string mountpoint;
    dev_t dev = 0;                          // the mount's device number (0: not known)
    // References the kernel holds through lookups (FUSE's lookup counts),
    // by node id, given back at unmount for whatever it never forgot.
    std::mutex lock;
    struct Held {
        linuxif_inode *ip;
        uint64_t n;
    };
    std::map<uint64_t, Held> held;
    // The node ids of directories' second names (see BesideNode).
    std::map<linuxif_inode *, uint64_t> beside;
    // Byte-range locks go with the process's first close of the file, and
    // whole-file locks with the open file's last close, as in a kernel:
    // who took them (the process) so that only those closes ask.
    std::set<std::pair<linuxif_inode *, int32_t>> posix_lockers;
    std::map<linuxif_file *, int32_t> flock_holders;
    // Files and directories open through the mount: the kernel sends their
    // release after the close has returned, so an unmount can end the
    // session first; those left are released at unmount.
    std::set<linuxif_file *> open_files;
    std::set<void *> open_dirs;
    // The serving loop has returned (under done_lock); the unmount is done.
    std::mutex done_lock;
    std::condition_variable done_cv;
    bool loop_done = false;
    bool detached = false;
};

namespace {

// The mounts served by this process, to find one by its device number.
std::mutex g_served_lock;
std::vector<HostFuse *> g_served;

// Once its session ends, a mount's device number may be given to another.
void Unserved(HostFuse *h)
{
    std::lock_guard<std::mutex> g(g_served_lock);
    g_served.erase(std::remove(g_served.begin(), g_served.end(), h), g_served.end());
}

// Attributes are never cached by the kernel: another host may change them
// at any time and only the client knows.
constexpr double kNoCache = 0.0;

HostFuse *Host(fuse_req_t req) { return static_cast<HostFuse *>(fuse_req_userdata(req)); }

// A node id is an inode's address, or for a directory's second name (its
// handle name) the address of one of these with the low bit set. The kernel
// keeps one entry per directory node and moves it to wherever the node is
// found last, with anything mounted on it; the client keeps the second name
// beside the directory's own, so the kernel is given a node of its own for
// it, which stands for the same inode.
struct BesideNode {
    linuxif_inode *ip;
};
constexpr uint64_t kBesideBit = 1;

bool IsBeside(uint64_t ino) { return ino != FUSE_ROOT_ID && (ino & kBesideBit) != 0; }

linuxif_inode *Inode(fuse_req_t req, fuse_ino_t ino)
{
    if (ino == FUSE_ROOT_ID)
        return Host(req)->root;
    if (IsBeside(ino))
        return reinterpret_cast<BesideNode *>(ino & ~kBesideBit)->ip;
    return reinterpret_cast<linuxif_inode *>(ino);
}

// One more lookup count of the kernel on ip's node (its second name's when
// beside): the node id (h->lock held).
uint64_t HoldLocked(HostFuse *h, linuxif_inode *ip, bool beside)
{
    uint64_t id = reinterpret_cast<uint64_t>(ip);
    if (beside) {
        auto it = h->beside.find(ip);
        if (it != h->beside.end()) {
            id = it->second;
        } else {
            id = reinterpret_cast<uint64_t>(new BesideNode{ip}) | kBesideBit;
            h->beside[ip] = id;
        }
    }
    auto &held = h->held[id];
    held.ip = ip;
    held.n++;
    return id;
}

// The node id is forgotten by the kernel (h->lock held).
void UnheldLocked(HostFuse *h, uint64_t id)
{
    if (!IsBeside(id))
        return;
    auto *b = reinterpret_cast<BesideNode *>(id & ~kBesideBit);
    h->beside.erase(b->ip);
    delete b;
}

// The request's caller for the length of one operation, the task acting
// for it as a system call would: its ids as FUSE gives them, and its
// process, groups, name and session from /proc (the credential FUSE gives
// has no groups) when the client first asks for one of them. FUSE hands
// over the request's data in our own buffers, so user copies stay in this
// process.
class Caller {
public:
    // tgid: acts for that process instead (a close the kernel sends on its
    // own behalf gives up what the process that locked holds).
    explicit Caller(fuse_req_t req, int32_t tgid = 0)
    {
        const fuse_ctx *ctx = fuse_req_ctx(req);
        cred_ = {ctx->uid, ctx->gid, -1, nullptr};
        if (tgid == 0 && ctx->pid > 0) {
            linuxif_host_enter_unread(ctx->pid, ctx->uid, ctx->gid);
            return;
        }
        linuxif_caller_t c;
        if (linuxif_host_read_caller(ctx->pid, ctx->uid, ctx->gid, &c) != 0) {
            // Gone already (or the kernel's own request): its ids only.
            memset(&c, 0, sizeof c);
            c.pid = c.tgid = ctx->pid;
            c.fsuid = ctx->uid;
            c.fsgid = ctx->gid;
        }
        if (tgid != 0)
            c.tgid = tgid;
        linuxif_host_enter_local(&c);
    }
    ~Caller() { linuxif_host_leave(); }
    const linuxif_vfs_cred_t *cred() const { return &cred_; }
    int32_t tgid() const { return linuxif_get_tgid(); }

private:
    linuxif_vfs_cred_t cred_;
};

void ToStat(const linuxif_kstat_t &k, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_ino = k.ino;
    st->st_mode = k.mode;
    st->st_nlink = k.nlink;
    st->st_uid = k.uid;
    st->st_gid = k.gid;
    st->st_rdev = k.rdev;
    st->st_size = static_cast<off_t>(k.size);
    st->st_blksize = k.blksize;
    st->st_blocks = static_cast<blkcnt_t>(k.blocks);
    st->st_atim = {k.atime.tv_sec, k.atime.tv_nsec};
    st->st_mtim = {k.mtime.tv_sec, k.mtime.tv_nsec};
    st->st_ctim = {k.ctime.tv_sec, k.ctime.tv_nsec};
}

// A new inode reference for the kernel: one lookup count.
void ReplyEntry(fuse_req_t req, linuxif_inode *ip, const linuxif_kstat_t &k, bool beside = false)
{
    HostFuse *h = Host(req);
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> g(h->lock);
        e.ino = HoldLocked(h, ip, beside);
    }
    e.generation = linuxif_get_i_generation(ip);
    ToStat(k, &e.attr);
    e.attr_timeout = kNoCache;
    e.entry_timeout = kNoCache;
    // -ENOENT: the caller was interrupted and the kernel forgets the entry.
    (void)fuse_reply_entry(req, &e);
}

void Forget(HostFuse *h, uint64_t id, uint64_t n)
{
    if (id == FUSE_ROOT_ID)
        return;
    linuxif_inode *ip;
    {
        std::lock_guard<std::mutex> g(h->lock);
        auto it = h->held.find(id);
        if (it == h->held.end())
            return;
        ip = it->second.ip;
        n = n > it->second.n ? it->second.n : n;
        it->second.n -= n;
        if (it->second.n == 0) {
            h->held.erase(it);
            UnheldLocked(h, id);
        }
    }
    linuxif_vfs_forget(ip, n);
}

// The client's errors as FUSE carries them: the kernel-only numbers
// (512 and up) as their nearest system errors.
int CarriedErrno(int e)
{
    if (e < 512)
        return e;
    if (e == LINUXIF_ERESTARTSYS)
        return EINTR;
    return e == LINUXIF_ENOTSUPP ? EOPNOTSUPP : EIO;
}

void Err(fuse_req_t req, int rc) { fuse_reply_err(req, CarriedErrno(rc < 0 ? -rc : rc)); }

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Caller c(req);
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t k{};
    int beside = 0;
    int rc = linuxif_vfs_lookup_beside(Inode(req, parent), name, c.cred(), &ip, &k, &beside);
    if (rc != 0)
        return Err(req, rc);
    ReplyEntry(req, ip, k, beside != 0);
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n)
{
    Forget(Host(req), ino, n);
    fuse_reply_none(req);
}

void ll_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *f)
{
    for (size_t i = 0; i < count; i++)
        Forget(Host(req), f[i].ino, f[i].nlookup);
    fuse_reply_none(req);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    Caller c(req);
    linuxif_kstat_t k{};
    int rc = linuxif_vfs_getattr(Inode(req, ino), c.cred(), &k);
    if (rc != 0)
        return Err(req, rc);
    struct stat st;
    ToStat(k, &st);
    fuse_reply_attr(req, &st, kNoCache);
}

void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi)
{
    Caller c(req);
    linuxif_iattr_t ia{};
    if (to_set & FUSE_SET_ATTR_MODE) {
        ia.ia_valid |= LINUXIF_ATTR_MODE;
        ia.ia_mode = attr->st_mode;
    }
    if (to_set & FUSE_SET_ATTR_UID) {
        ia.ia_valid |= LINUXIF_ATTR_UID;
        ia.ia_uid = attr->st_uid;
    }
    if (to_set & FUSE_SET_ATTR_GID) {
        ia.ia_valid |= LINUXIF_ATTR_GID;
        ia.ia_gid = attr->st_gid;
    }
    if (to_set & FUSE_SET_ATTR_SIZE) {
        ia.ia_valid |= LINUXIF_ATTR_SIZE;
        ia.ia_size = static_cast<uint64_t>(attr->st_size);
    }
    // Times given by value are "set"; "now" leaves the layer to read the
    // clock and lets anyone with write access do it.
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
        ia.ia_valid |= LINUXIF_ATTR_ATIME;
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
        ia.ia_valid |= LINUXIF_ATTR_ATIME | LINUXIF_ATTR_ATIME_SET;
        ia.ia_atime = {attr->st_atim.tv_sec, attr->st_atim.tv_nsec};
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
        ia.ia_valid |= LINUXIF_ATTR_MTIME;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
        ia.ia_valid |= LINUXIF_ATTR_MTIME | LINUXIF_ATTR_MTIME_SET;
        ia.ia_mtime = {attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec};
    }
    linuxif_kstat_t k{};
    // ftruncate: the size changes through the open file, whose opening
    // tested the caller's permission.
    linuxif_file *f = nullptr;
    if (fi != nullptr && (to_set & FUSE_SET_ATTR_SIZE)) {
        HostFuse *h = Host(req);
        std::lock_guard<std::mutex> g(h->lock);
        if (h->open_files.count(reinterpret_cast<linuxif_file *>(fi->fh)) != 0)
            f = reinterpret_cast<linuxif_file *>(fi->fh);
    }
    int rc = f != nullptr ? linuxif_vfs_fsetattr(f, &ia, c.cred(), &k)
                          : linuxif_vfs_setattr(Inode(req, ino), &ia, c.cred(), &k);
    if (rc != 0)
        return Err(req, rc);
    struct stat st;
    ToStat(k, &st);
    fuse_reply_attr(req, &st, kNoCache);
}

void ll_readlink(fuse_req_t req, fuse_ino_t ino)
{
    Caller c(req);
    char buf[4097];
    int rc = linuxif_vfs_readlink(Inode(req, ino), buf, sizeof buf - 1, c.cred());
    if (rc < 0)
        return Err(req, rc);
    buf[rc] = 0;
    fuse_reply_readlink(req, buf);
}

void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
    Caller c(req);
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t k{};
    int rc = linuxif_vfs_mknod(Inode(req, parent), name, mode, rdev, c.cred(), &ip, &k);
    if (rc != 0)
        return Err(req, rc);
    ReplyEntry(req, ip, k);
}

// The kernel sends a creation only for a name its lookup has just missed
// here: the layer does not ask the client for it again (the client's
// creation answers for one another host made meanwhile). A special file
// keeps the lookup, as its creation would take over an existing name.
void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    Caller c(req);
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t k{};
    int rc = linuxif_vfs_mkdir_after_miss(Inode(req, parent), name, mode, c.cred(), &ip, &k);
    if (rc != 0)
        return Err(req, rc);
    ReplyEntry(req, ip, k);
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Caller c(req);
    Err(req, linuxif_vfs_unlink(Inode(req, parent), name, c.cred()));
}

void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Caller c(req);
    Err(req, linuxif_vfs_rmdir(Inode(req, parent), name, c.cred()));
}

void ll_symlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
    Caller c(req);
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t k{};
    int rc = linuxif_vfs_symlink_after_miss(Inode(req, parent), name, target, c.cred(), &ip, &k);
    if (rc != 0)
        return Err(req, rc);
    ReplyEntry(req, ip, k);
}

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags)
{
    // Exchange and no-replace have no counterpart in the client.
    if (flags != 0)
        return Err(req, EINVAL);
    Caller c(req);
    Err(req, linuxif_vfs_rename_after_miss(Inode(req, parent), name, Inode(req, newparent), newname, c.cred()));
}

void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    Caller c(req);
    linuxif_inode *ip = Inode(req, ino);
    linuxif_kstat_t k{};
    int rc = linuxif_vfs_link(ip, Inode(req, newparent), newname, c.cred(), &k);
    if (rc != 0)
        return Err(req, rc);
    if (linuxif_igrab(ip) == nullptr)
        return Err(req, ESTALE);
    ReplyEntry(req, ip, k);
}

// Data goes to the client on every call: its own cache and tokens keep the
// hosts coherent, which the kernel's page cache here would not.
// An open file the host answers for until its release.
void Opened(fuse_req_t req, linuxif_file *f)
{
    HostFuse *h = Host(req);
    std::lock_guard<std::mutex> g(h->lock);
    h->open_files.insert(f);
}
void Closed(fuse_req_t req, linuxif_file *f)
{
    HostFuse *h = Host(req);
    std::lock_guard<std::mutex> g(h->lock);
    h->open_files.erase(f);
}

void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Caller c(req);
    linuxif_file *f = nullptr;
    int rc = linuxif_vfs_open(Inode(req, ino), static_cast<uint32_t>(fi->flags), c.cred(), &f);
    if (rc != 0)
        return Err(req, rc);
    fi->fh = reinterpret_cast<uint64_t>(f);
    fi->direct_io = 1;
    Opened(req, f);
    if (fuse_reply_open(req, fi) == -ENOENT) {
        Closed(req, f);
        (void)linuxif_vfs_release(f, c.cred());
    }
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    Caller c(req);
    linuxif_inode *ip = nullptr;
    linuxif_kstat_t k{};
    linuxif_file *f = nullptr;
    int rc = linuxif_vfs_create_after_miss(Inode(req, parent), name, mode, static_cast<uint32_t>(fi->flags), c.cred(),
                                           &ip, &k, &f);
    if (rc != 0)
        return Err(req, rc);
    HostFuse *h = Host(req);
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> g(h->lock);
        e.ino = HoldLocked(h, ip, false);
    }
    fi->fh = reinterpret_cast<uint64_t>(f);
    fi->direct_io = 1;
    e.generation = linuxif_get_i_generation(ip);
    ToStat(k, &e.attr);
    Opened(req, f);
    if (fuse_reply_create(req, &e, fi) == -ENOENT) {
        Closed(req, f);
        (void)linuxif_vfs_release(f, c.cred());
    }
}

// A transfer's page-aligned room, kept by the thread for its next one: the
// client moves data straight between this memory and the disks, which takes
// aligned memory, and fresh memory takes a page fault per page as the data
// lands in it (giving it back unmaps it again). A thread serves one request
// at a time: a read's reply is copied out and a write's data taken in before
// the room serves again.
char *io_room(size_t n)
{
    struct Room {
        char *p = nullptr;
        size_t cap = 0;
        ~Room() { free(p); }
    };
    thread_local Room r;
    size_t want = ((n != 0 ? n : 1) + 4095) & ~size_t{4095};
    if (want > r.cap) {
        free(r.p);
        r.p = static_cast<char *>(aligned_alloc(4096, want));
        r.cap = r.p != nullptr ? want : 0;
    }
    return r.p;
}

void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    Caller c(req);
    char *buf = io_room(size);
    if (buf == nullptr)
        return Err(req, ENOMEM);
    long n = linuxif_vfs_read(reinterpret_cast<linuxif_file *>(fi->fh), buf, size, static_cast<uint64_t>(off),
                              c.cred());
    if (n < 0)
        return Err(req, static_cast<int>(n));
    fuse_reply_buf(req, buf, static_cast<size_t>(n));
}

void ll_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Caller c(req);
    // FUSE's buffer holds the data right after the request's header.
    if ((reinterpret_cast<uintptr_t>(buf) & 4095) != 0) {
        char *room = io_room(size);
        if (room == nullptr)
            return Err(req, ENOMEM);
        memcpy(room, buf, size);
        buf = room;
    }
    long n = linuxif_vfs_write(reinterpret_cast<linuxif_file *>(fi->fh), buf, size, static_cast<uint64_t>(off),
                               c.cred());
    if (n < 0)
        return Err(req, static_cast<int>(n));
    fuse_reply_write(req, static_cast<size_t>(n));
}

void ll_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info *fi)
{
    Caller c(req);
    if (off < 0 || len <= 0)
        return Err(req, EINVAL);
    // Only what the kernel's own mode bits mean here reaches the layer.
    int m = mode == 0 ? 0 : mode == FALLOC_FL_KEEP_SIZE ? LINUXIF_FALLOC_KEEP_SIZE : -1;
    if (m < 0)
        return Err(req, EOPNOTSUPP);
    Err(req, linuxif_vfs_fallocate(reinterpret_cast<linuxif_file *>(fi->fh), m, static_cast<uint64_t>(off),
                                   static_cast<uint64_t>(len), c.cred()));
}

// Unlocks the whole file as the caller: 0 or -errno.
int UnlockAll(linuxif_file *f, int posix, const Caller &c)
{
    linuxif_vfs_lock_t lk{2, 0, -1, 0};
    return linuxif_vfs_lock(f, 6, posix, &lk, c.cred());
}

void ll_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Caller c(req);
    auto *f = reinterpret_cast<linuxif_file *>(fi->fh);
    int rc = linuxif_vfs_flush(f, c.cred());
    HostFuse *h = Host(req);
    linuxif_inode *ip = Inode(req, ino);
    bool locked = false;
    // The caller's process is asked for only when someone holds byte-range
    // locks on the file.
    auto held = [&] {
        std::lock_guard<std::mutex> g(h->lock);
        auto it = h->posix_lockers.lower_bound({ip, INT32_MIN});
        return it != h->posix_lockers.end() && it->first == ip;
    };
    if (held()) {
        int32_t tgid = c.tgid();
        std::lock_guard<std::mutex> g(h->lock);
        locked = h->posix_lockers.erase({ip, tgid}) != 0;
    }
    if (locked) {
        int urc = UnlockAll(f, 1, c);
        rc = rc != 0 ? rc : urc;
    }
    Err(req, rc);
}

void ll_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    auto *f = reinterpret_cast<linuxif_file *>(fi->fh);
    HostFuse *h = Host(req);
    int32_t holder = 0;
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->open_files.erase(f);
        auto it = h->flock_holders.find(f);
        if (it != h->flock_holders.end()) {
            holder = it->second;
            h->flock_holders.erase(it);
        }
    }
    if (holder != 0) {
        Caller lc(req, holder);
        (void)UnlockAll(f, 0, lc);
    }
    Caller c(req);
    Err(req, linuxif_vfs_release(f, c.cred()));
}

void ll_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info *fi)
{
    Caller c(req);
    Err(req, linuxif_vfs_fsync(reinterpret_cast<linuxif_file *>(fi->fh), datasync, c.cred()));
}

// An open directory: the layer's file and the entries read at the first
// read from its start, which later reads page through (a new read from 0
// reads again, as rewinddir does).
struct Dir {
    linuxif_file *f = nullptr;
    struct Entry {
        std::string name;
        uint64_t ino;
        unsigned type;
    };
    std::vector<Entry> entries;
    bool read = false;
};

int Collect(void *buf, const char *name, int len, int64_t, uint64_t ino, unsigned type)
{
    static_cast<Dir *>(buf)->entries.push_back({std::string(name, static_cast<size_t>(len)), ino, type});
    return 0;
}

// Listings show "." and ".." as programs expect, also when the manager's
// blocks leave them out (".." then carries the directory's own number:
// the kernel answers ".." lookups itself).
void AddDots(Dir *d, const Caller &c)
{
    bool dot = false, dotdot = false;
    for (const auto &e : d->entries) {
        dot = dot || e.name == ".";
        dotdot = dotdot || e.name == "..";
    }
    if (dot && dotdot)
        return;
    linuxif_kstat_t k{};
    if (linuxif_vfs_getattr(linuxif_file_inode(d->f), c.cred(), &k) != 0)
        return;
    constexpr unsigned kDirType = 4;
    if (!dotdot)
        d->entries.insert(d->entries.begin(), {"..", k.ino, kDirType});
    if (!dot)
        d->entries.insert(d->entries.begin(), {".", k.ino, kDirType});
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Caller c(req);
    linuxif_file *f = nullptr;
    int rc = linuxif_vfs_open(Inode(req, ino), 0, c.cred(), &f);
    if (rc != 0)
        return Err(req, rc);
    auto *d = new Dir;
    d->f = f;
    fi->fh = reinterpret_cast<uint64_t>(d);
    HostFuse *h = Host(req);
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->open_dirs.insert(d);
    }
    if (fuse_reply_open(req, fi) == -ENOENT) {
        {
            std::lock_guard<std::mutex> g(h->lock);
            h->open_dirs.erase(d);
        }
        (void)linuxif_vfs_release(f, c.cred());
        delete d;
    }
}

void ll_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    auto *d = reinterpret_cast<Dir *>(fi->fh);
    if (off == 0 || !d->read) {
        Caller c(req);
        d->entries.clear();
        linuxif_file_set_pos(d->f, 0);
        int rc = linuxif_vfs_readdir_as(d->f, Collect, d, c.cred());
        if (rc != 0)
            return Err(req, rc);
        AddDots(d, c);
        d->read = true;
    }
    // The reply's room, kept by the thread for its next read: a fresh
    // zeroed buffer per request cost more than the entries put in it.
    thread_local std::vector<char> room;
    if (room.size() < size)
        room.resize(size);
    char *buf = room.data();
    size_t used = 0;
    // Offsets are entry indexes plus one: the next entry to give.
    for (size_t i = static_cast<size_t>(off); i < d->entries.size(); i++) {
        const auto &e = d->entries[i];
        struct stat st{};
        st.st_ino = e.ino;
        st.st_mode = e.type << 12;
        size_t n = fuse_add_direntry(req, buf + used, size - used, e.name.c_str(), &st, static_cast<off_t>(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
}

void ll_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    auto *d = reinterpret_cast<Dir *>(fi->fh);
    {
        HostFuse *h = Host(req);
        std::lock_guard<std::mutex> g(h->lock);
        h->open_dirs.erase(d);
    }
    Caller c(req);
    int rc = linuxif_vfs_release(d->f, c.cred());
    delete d;
    Err(req, rc);
}

// What the kernel never released before the session ended, released as
// this process (the opener may be gone; its locks went with its close).
void ReleaseLeftOpen(HostFuse *h)
{
    std::set<linuxif_file *> files;
    std::set<void *> dirs;
    {
        std::lock_guard<std::mutex> g(h->lock);
        files.swap(h->open_files);
        dirs.swap(h->open_dirs);
        h->flock_holders.clear();
    }
    if (files.empty() && dirs.empty())
        return;
    fprintf(stderr, "zrfs_host: %s: %zu files and %zu directories still open there were closed\n",
            h->mountpoint.c_str(), files.size(), dirs.size());
    linuxif_caller_t me;
    memset(&me, 0, sizeof me);
    me.pid = me.tgid = static_cast<int32_t>(getpid());
    linuxif_vfs_cred_t cred = {0, 0, 0, nullptr};
    linuxif_host_enter_local(&me);
    for (linuxif_file *f : files)
        (void)linuxif_vfs_release(f, &cred);
    for (void *p : dirs) {
        auto *d = static_cast<Dir *>(p);
        (void)linuxif_vfs_release(d->f, &cred);
        delete d;
    }
    linuxif_host_leave();
}

// A control request on an open file or directory. Ours carry no size in the
// request number, so FUSE hands over the caller's argument as it stands:
// records are read and written in the caller's memory, through its process,
// as the control device's requests are. The answer carries no data.
void ll_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
              const void *, size_t, size_t)
{
    // Records hold the caller's pointers in the 64-bit layout: a 32-bit
    // caller's would be misread.
    if ((flags & FUSE_IOCTL_COMPAT) != 0)
        return Err(req, ENOTTY);
    const fuse_ctx *ctx = fuse_req_ctx(req);
    linuxif_caller_t who;
    if (linuxif_host_read_caller(ctx->pid, ctx->uid, ctx->gid, &who) != 0)
        return Err(req, ESRCH);
    linuxif_file *f = (flags & FUSE_IOCTL_DIR) != 0 ? reinterpret_cast<Dir *>(fi->fh)->f
                                                     : reinterpret_cast<linuxif_file *>(fi->fh);
    linuxif_vfs_cred_t cred = {who.fsuid, who.fsgid, who.ngroups, who.groups};
    linuxif_host_enter(&who);
    int rc = linuxif_vfs_ioctl(Inode(req, ino), f, cmd, reinterpret_cast<unsigned long>(arg), &cred);
    linuxif_host_leave();
    if (rc < 0)
        return Err(req, rc);
    fuse_reply_ioctl(req, rc, nullptr, 0);
}

void ll_statfs(fuse_req_t req, fuse_ino_t)
{
    Caller c(req);
    linuxif_kstatfs k{};
    int rc = linuxif_vfs_statfs(Host(req)->sb, &k, c.cred());
    if (rc != 0)
        return Err(req, rc);
    struct statvfs st{};
    st.f_bsize = static_cast<unsigned long>(k.f_bsize);
    st.f_frsize = static_cast<unsigned long>(k.f_frsize ? k.f_frsize : k.f_bsize);
    st.f_blocks = k.f_blocks;
    st.f_bfree = k.f_bfree;
    st.f_bavail = k.f_bavail;
    st.f_files = k.f_files;
    st.f_ffree = k.f_ffree;
    st.f_favail = k.f_ffree;
    st.f_namemax = static_cast<unsigned long>(k.f_namelen);
    fuse_reply_statfs(req, &st);
}

void ll_access(fuse_req_t req, fuse_ino_t ino, int mask)
{
    Caller c(req);
    Err(req, linuxif_vfs_access(Inode(req, ino), mask, c.cred()));
}

// Extended attributes: the client's own, by their full names.
void ll_setxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
    Caller c(req);
    int lflags = ((flags & XATTR_CREATE) ? LINUXIF_XATTR_CREATE : 0) | ((flags & XATTR_REPLACE) ? LINUXIF_XATTR_REPLACE : 0);
    if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0)
        return Err(req, EINVAL);
    Err(req, linuxif_vfs_setxattr(Inode(req, ino), name, value, size, lflags, c.cred()));
}

// A size of 0 asks for the length; a value longer than size is ERANGE.
template <typename Get> void ReplySized(fuse_req_t req, size_t size, Get get)
{
    std::vector<char> buf(size);
    int n = get(size != 0 ? buf.data() : nullptr, size);
    if (n < 0)
        return Err(req, n);
    if (size == 0)
        fuse_reply_xattr(req, static_cast<size_t>(n));
    else
        fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
    Caller c(req);
    ReplySized(req, size, [&](char *buf, size_t n) { return linuxif_vfs_getxattr(Inode(req, ino), name, buf, n, c.cred()); });
}

void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    Caller c(req);
    ReplySized(req, size, [&](char *buf, size_t n) { return linuxif_vfs_listxattr(Inode(req, ino), buf, n, c.cred()); });
}

void ll_removexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
    Caller c(req);
    Err(req, linuxif_vfs_removexattr(Inode(req, ino), name, c.cred()));
}

// Locks are the client's, so that every host sees them.
int LockType(short t) { return t == F_RDLCK ? 0 : t == F_WRLCK ? 1 : t == F_UNLCK ? 2 : -1; }

// The kernel's range (whence already applied) as the layer's.
bool ToLock(const struct flock *fl, linuxif_vfs_lock_t *lk)
{
    lk->type = LockType(fl->l_type);
    lk->start = fl->l_start;
    lk->end = fl->l_len == 0 ? -1 : fl->l_start + fl->l_len - 1;
    lk->pid = 0;
    return lk->type >= 0 && fl->l_len >= 0;
}

void ll_getlk(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, struct flock *fl)
{
    Caller c(req);
    linuxif_vfs_lock_t lk;
    if (!ToLock(fl, &lk))
        return Err(req, EINVAL);
    int rc = linuxif_vfs_lock(reinterpret_cast<linuxif_file *>(fi->fh), 5, 1, &lk, c.cred());
    if (rc != 0)
        return Err(req, rc);
    struct flock out{};
    out.l_type = static_cast<short>(lk.type == 0 ? F_RDLCK : lk.type == 1 ? F_WRLCK : F_UNLCK);
    out.l_whence = SEEK_SET;
    out.l_start = lk.start;
    out.l_len = lk.end == -1 ? 0 : lk.end - lk.start + 1;
    out.l_pid = lk.pid;
    fuse_reply_lock(req, &out);
}

// Sets or clears a lock: posix 1 byte-range (fcntl), 0 whole-file (flock).
// A waiting one ends when its caller is signalled (Interruptibly).
int SetLock(fuse_req_t req, linuxif_inode *ip, linuxif_file *f, int posix, linuxif_vfs_lock_t *lk, bool wait,
            const Caller &c)
{
    int rc = linuxif_vfs_lock(f, wait ? 7 : 6, posix, lk, c.cred());
    if (rc == 0 && lk->type != 2) {
        HostFuse *h = Host(req);
        std::lock_guard<std::mutex> g(h->lock);
        if (posix)
            h->posix_lockers.insert({ip, c.tgid()});
        else
            h->flock_holders[f] = c.tgid();
    }
    return rc;
}

void ll_setlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, struct flock *fl, int sleep)
{
    Caller c(req);
    linuxif_vfs_lock_t lk;
    if (!ToLock(fl, &lk))
        return Err(req, EINVAL);
    Err(req, SetLock(req, Inode(req, ino), reinterpret_cast<linuxif_file *>(fi->fh), 1, &lk, sleep != 0, c));
}

void ll_flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, int op)
{
    Caller c(req);
    int kind = op & (LOCK_SH | LOCK_EX | LOCK_UN);
    linuxif_vfs_lock_t lk{kind == LOCK_SH ? 0 : kind == LOCK_EX ? 1 : kind == LOCK_UN ? 2 : -1, 0, -1, 0};
    if (lk.type < 0)
        return Err(req, EINVAL);
    int rc = SetLock(req, Inode(req, ino), reinterpret_cast<linuxif_file *>(fi->fh), 0, &lk, (op & LOCK_NB) == 0, c);
    // flock(2) answers a held lock with EWOULDBLOCK.
    Err(req, rc == -LINUXIF_EACCES ? -EWOULDBLOCK : rc);
}

// A signal sent to a request's caller while it waits for the answer comes
// as FUSE's interrupt of the request: the task serving it is told, so that
// its waits end as the caller's would in a kernel. The kernel makes every
// fatal signal a kill of each thread, which ends any wait, and a caller that
// no longer exists counts as killed. Another signal is passed on only to
// lock requests, where it ends the wait: elsewhere the system call would
// fail with EINTR where a kernel restarts it or never sees it.
bool KillPending(pid_t tid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return true;
    bool kill = false;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "SigPnd:", 7) == 0 || strncmp(line, "ShdPnd:", 7) == 0)
            kill = kill || (strtoull(line + 7, nullptr, 16) & (1ull << (SIGKILL - 1))) != 0;
    fclose(f);
    return kill;
}

// Who serves a request while it is served. The interrupt may come as the
// request is answered, when its slot may serve another already: slots are
// reused, never freed, and a slot serves an interrupt only for its own
// request.
struct InterruptSlot {
    std::mutex m;
    fuse_req_t req = nullptr;       // the request in service, or none
    linuxif_task *task = nullptr;
    bool any = false;               // every signal, not only a kill
    InterruptSlot *next = nullptr;  // on the free list
};
std::mutex g_slots_lock;
InterruptSlot *g_free_slots = nullptr;

void OnInterrupt(fuse_req_t req, void *d)
{
    auto *s = static_cast<InterruptSlot *>(d);
    std::lock_guard<std::mutex> g(s->m);
    if (s->req != req)
        return;
    if (KillPending(fuse_req_ctx(req)->pid))
        linuxif_host_interrupt(s->task);
    else if (s->any)
        linuxif_host_signal(s->task);
}

class InterruptScope {
public:
    InterruptScope(fuse_req_t req, bool any)
    {
        {
            std::lock_guard<std::mutex> g(g_slots_lock);
            s_ = g_free_slots;
            if (s_ != nullptr)
                g_free_slots = s_->next;
        }
        if (s_ == nullptr)
            s_ = new InterruptSlot;
        {
            std::lock_guard<std::mutex> g(s_->m);
            s_->req = req;
            s_->task = linuxif_current();
            s_->any = any;
        }
        fuse_req_interrupt_func(req, OnInterrupt, s_);
    }
    ~InterruptScope()
    {
        {
            std::lock_guard<std::mutex> g(s_->m);
            s_->req = nullptr;
            s_->task = nullptr;
        }
        // One that came after the answer is no one's.
        linuxif_host_clear_signals();
        std::lock_guard<std::mutex> g(g_slots_lock);
        s_->next = g_free_slots;
        g_free_slots = s_;
    }
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    InterruptSlot *s_ = nullptr;
};

// An operation served with its caller's kills (Any: and other signals)
// passed on.
template <auto Op, bool Any = false> struct Interruptibly;
template <bool Any, typename... A, void (*Op)(fuse_req_t, A...)> struct Interruptibly<Op, Any> {
    static void Call(fuse_req_t req, A... a)
    {
        InterruptScope s(req, Any);
        Op(req, a...);
    }
};

// The kernel hands a program's asynchronous direct transfers over as
// background requests, no more at once than its limit on those (12 by
// default): a program keeping 16 or more in flight would see the rest wait
// in the kernel while the disks are idle.
void ll_init(void *, fuse_conn_info *conn)
{
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

// Every operation that may wait for the manager can be killed. Closes
// (flush, release) cannot, as a kernel's close path blocks signals: a dying
// process's flush must still give its locks back.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.init = ll_init;
    o.lookup = Interruptibly<ll_lookup>::Call;
    o.forget = ll_forget;
    o.forget_multi = ll_forget_multi;
    o.getattr = Interruptibly<ll_getattr>::Call;
    o.setattr = Interruptibly<ll_setattr>::Call;
    o.readlink = Interruptibly<ll_readlink>::Call;
    o.mknod = Interruptibly<ll_mknod>::Call;
    o.mkdir = Interruptibly<ll_mkdir>::Call;
    o.unlink = Interruptibly<ll_unlink>::Call;
    o.rmdir = Interruptibly<ll_rmdir>::Call;
    o.symlink = Interruptibly<ll_symlink>::Call;
    o.rename = Interruptibly<ll_rename>::Call;
    o.link = Interruptibly<ll_link>::Call;
    o.open = Interruptibly<ll_open>::Call;
    o.create = Interruptibly<ll_create>::Call;
    o.read = Interruptibly<ll_read>::Call;
    o.write = Interruptibly<ll_write>::Call;
    o.flush = ll_flush;
    o.release = ll_release;
    o.fsync = Interruptibly<ll_fsync>::Call;
    o.fallocate = Interruptibly<ll_fallocate>::Call;
    o.opendir = Interruptibly<ll_opendir>::Call;
    o.readdir = Interruptibly<ll_readdir>::Call;
    o.releasedir = ll_releasedir;
    o.statfs = Interruptibly<ll_statfs>::Call;
    o.access = Interruptibly<ll_access>::Call;
    o.setxattr = Interruptibly<ll_setxattr>::Call;
    o.getxattr = Interruptibly<ll_getxattr>::Call;
    o.listxattr = Interruptibly<ll_listxattr>::Call;
    o.removexattr = Interruptibly<ll_removexattr>::Call;
    o.getlk = Interruptibly<ll_getlk, true>::Call;
    o.setlk = Interruptibly<ll_setlk, true>::Call;
    o.flock = Interruptibly<ll_flock, true>::Call;
    o.ioctl = Interruptibly<ll_ioctl>::Call;
    return o;
}();

// A worker is held for as long as its request waits (for the manager, for
// a lock), as a kernel's task is: a new one starts whenever none is left
// free, so that the mount always answers and interrupts are always read.
// Beyond a few, idle ones end.
constexpr unsigned kMaxWorkers = 100000;
constexpr unsigned kIdleWorkers = 16;
// The mount's flags for the kernel's mount, which enforces them and shows
// them in its mount table: what mount(2) was asked for, with what the
// client made of its own options (read-only, no access times). What was not
// asked for is said too: FUSE would mount without set-ID programs and
// devices by default, where a local file system allows them.
std::string KernelFlags(uint32_t flags)
{
    static const struct {
        uint32_t bit;
        const char *on, *off;
    } kFlags[] = {
        {MS_RDONLY, "ro", "rw"},      {MS_NOSUID, "nosuid", "suid"},   {MS_NODEV, "nodev", "dev"},
        {MS_NOEXEC, "noexec", "exec"}, {MS_SYNCHRONOUS, "sync", nullptr}, {MS_DIRSYNC, "dirsync", nullptr},
        {MS_NOATIME, "noatime", nullptr}, {MS_NODIRATIME, "nodiratime", nullptr},
    };
    std::string out;
    for (const auto &f : kFlags) {
        const char *word = (flags & f.bit) != 0 ? f.on : f.off;
        if (word != nullptr)
            out += std::string(",") + word;
    }
    return out;
}

}  // namespace

HostFuse *HostFuseMount(linuxif_super_block *sb, const std::string &mountpoint, const std::string &fsname,
                        std::function<void()> gone, std::string *why)
{
    auto *h = new HostFuse;
    h->sb = sb;
    h->gone = std::move(gone);
    h->mountpoint = mountpoint;
    h->root = linuxif_vfs_root(sb);
    if (h->root == nullptr) {
        *why = "the file system has no root";
        delete h;
        return nullptr;
    }
    // The client checks permissions itself, for every caller.
    std::string opts = "allow_other,fsname=" + fsname + ",subtype=qvfs" + KernelFlags(linuxif_get_s_flags(sb));
    const char *argv[] = {"zrfs_host", "-o", opts.c_str(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    h->se = fuse_session_new(&args, &kOps, sizeof kOps, h);
    fuse_opt_free_args(&args);
    if (h->se == nullptr || fuse_session_mount(h->se, mountpoint.c_str()) != 0) {
        *why = "cannot mount at " + mountpoint;
        if (h->se)
            fuse_session_destroy(h->se);
        linuxif_vfs_forget(h->root, 1);
        delete h;
        return nullptr;
    }
    h->loop = std::thread([h] {
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(cfg, kMaxWorkers);
        fuse_loop_cfg_set_idle_threads(cfg, kIdleWorkers);
        (void)fuse_session_loop_mt(h->se, cfg);
        fuse_loop_cfg_destroy(cfg);
        Unserved(h);
        // The kernel ended the session: the mount point was unmounted.
        if (!h->stopping && h->gone)
            h->gone();
        std::lock_guard<std::mutex> g(h->done_lock);
        h->loop_done = true;
        h->done_cv.notify_all();
    });
    // Its device number, as files on it report it, now that requests are
    // served.
    struct stat st;
    if (stat(mountpoint.c_str(), &st) == 0) {
        h->dev = st.st_dev;
        std::lock_guard<std::mutex> g(g_served_lock);
        g_served.push_back(h);
    } else {
        fprintf(stderr, "zrfs_host: %s: %s; paths there cannot be resolved\n", mountpoint.c_str(), strerror(errno));
    }
    return h;
}

linuxif_inode *HostFuseGrabNode(dev_t dev, uint64_t nodeid, bool *ours)
{
    *ours = false;
    std::lock_guard<std::mutex> g(g_served_lock);
    for (HostFuse *h : g_served) {
        if (h->dev != dev)
            continue;
        *ours = true;
        if (nodeid == FUSE_ROOT_ID)
            return linuxif_igrab(h->root);
        // A node id is an inode's address only when the kernel holds it
        // from us; anything else is never dereferenced.
        std::lock_guard<std::mutex> hg(h->lock);
        auto it = h->held.find(nodeid);
        return it == h->held.end() ? nullptr : linuxif_igrab(it->second.ip);
    }
    return nullptr;
}

namespace {

void WakeOnly(int) {}

// The serving loop waits for its workers on a semaphore that a signal
// interrupts; a handler of ours (never restarting the wait) makes sure one
// does, unless the program has its own. false when no handler is there
// (the signal would end the process).
constexpr int kWakeSignal = SIGUSR2;
bool InstallWake()
{
    static bool ok = [] {
        struct sigaction old {};
        if (sigaction(kWakeSignal, nullptr, &old) != 0)
            return false;
        if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)
            return true;
        struct sigaction sa {};
        sa.sa_handler = WakeOnly;
        sigemptyset(&sa.sa_mask);
        return sigaction(kWakeSignal, &sa, nullptr) == 0;
    }();
    return ok;
}

// How long the serving threads get to end once the mount is gone.
constexpr auto kStopBound = std::chrono::seconds(10);

}  // namespace

bool HostFuseUnmount(HostFuse *h)
{
    if (h == nullptr)
        return true;
    if (!h->detached) {
        Unserved(h);
        h->stopping = true;
        fuse_session_exit(h->se);
        fuse_session_unmount(h->se);
        h->detached = true;
    }
    // The workers wait in reads of the device that only the kernel's next
    // request ends, and a file another process still holds open keeps the
    // detached mount's connection alive with no request to come. The loop
    // itself sees the end once woken, and then cancels those reads.
    bool wake = InstallWake();
    auto deadline = std::chrono::steady_clock::now() + kStopBound;
    {
        std::unique_lock<std::mutex> g(h->done_lock);
        while (!h->loop_done) {
            if (std::chrono::steady_clock::now() >= deadline) {
                fprintf(stderr, "zrfs_host: %s: requests still running in the client after %lld s\n",
                        h->mountpoint.c_str(), static_cast<long long>(kStopBound.count()));
                return false;
            }
            if (wake)
                pthread_kill(h->loop.native_handle(), kWakeSignal);
            h->done_cv.wait_for(g, std::chrono::milliseconds(20));
        }
    }
    h->loop.join();
    fuse_session_destroy(h->se);
    ReleaseLeftOpen(h);
    for (auto &[id, held] : h->held) {
        linuxif_vfs_forget(held.ip, held.n);
        UnheldLocked(h, id);
    }
    h->held.clear();
    linuxif_vfs_forget(h->root, 1);
    delete h;
    return true;
}
