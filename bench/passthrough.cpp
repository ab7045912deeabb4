// qvb_passthrough SOURCE MOUNTPOINT: a plain FUSE passthrough of a local
// directory, the reference of the metadata benchmarks through the real
// mount. It serves what those benchmarks do (lookup, getattr, create, open,
// flush, release, unlink, rename, mkdir, rmdir, directory reads) the way zrfs_host serves them to the kernel: low
// level, the same multi-threaded loop, allow_other, attributes and entries
// never cached by the kernel (timeouts 0), no negative entries, data
// uncached (direct I/O). Each request is done on the source with one system
// call, through descriptors kept per node as a passthrough does. It says
// "ready" on standard output once mounted and unmounts on SIGTERM or SIGINT.
//
// With -d it is the reference of the data benchmarks: it also serves reads,
// and reaches its source files as the mount reaches its disks (O_DIRECT: a
// shared disk is never read through this host's page cache), with the
// host's loop and background request limits. Transfers must then be
// aligned to 4 KiB, as the benchmarks' are.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Node {
    int fd;             // O_PATH
    uint64_t nlookup;
};

struct Fs {
    Node root{-1, 0};
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, Node *> nodes;
};

Fs g_fs;
bool g_direct = false;   // -d

Node *N(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &g_fs.root : reinterpret_cast<Node *>(ino); }

void Reply(fuse_req_t req, int rc) { fuse_reply_err(req, rc == 0 ? 0 : errno); }

// The entry of name in parent, one lookup count more: 0 or an errno.
int Entry(Node *parent, const char *name, fuse_entry_param *e)
{
    memset(e, 0, sizeof *e);
    int fd = openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    std::lock_guard<std::mutex> g(g_fs.lock);
    Node *&n = g_fs.nodes[{e->attr.st_dev, e->attr.st_ino}];
    if (n == nullptr) {
        n = new Node{fd, 0};
    } else {
        close(fd);
    }
    n->nlookup++;
    e->ino = reinterpret_cast<fuse_ino_t>(n);
    e->attr_timeout = 0;
    e->entry_timeout = 0;
    return 0;
}

void Forget(fuse_ino_t ino, uint64_t n)
{
    Node *node = N(ino);
    if (node == &g_fs.root)
        return;
    std::lock_guard<std::mutex> g(g_fs.lock);
    node->nlookup -= n < node->nlookup ? n : node->nlookup;
    if (node->nlookup != 0)
        return;
    struct stat st;
    if (fstatat(node->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0)
        g_fs.nodes.erase({st.st_dev, st.st_ino});
    close(node->fd);
    delete node;
}

void pt_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fuse_entry_param e;
    int err = Entry(N(parent), name, &e);
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_entry(req, &e);
}

void pt_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n)
{
    Forget(ino, n);
    fuse_reply_none(req);
}

void pt_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *f)
{
    for (size_t i = 0; i < count; i++)
        Forget(f[i].ino, f[i].nlookup);
    fuse_reply_none(req);
}

void pt_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st;
    if (fstatat(N(ino)->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
        return Reply(req, -1);
    fuse_reply_attr(req, &st, 0);
}

void pt_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    int fd = openat(N(parent)->fd, name, (fi->flags | O_CREAT | O_CLOEXEC) & ~O_NOFOLLOW, mode);
    if (fd < 0)
        return Reply(req, -1);
    fuse_entry_param e;
    int err = Entry(N(parent), name, &e);
    if (err != 0) {
        close(fd);
        return (void)fuse_reply_err(req, err);
    }
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    fuse_reply_create(req, &e, fi);
}

void pt_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", N(ino)->fd);
    int fd = open(path, (fi->flags | O_CLOEXEC | (g_direct ? O_DIRECT : 0)) & ~(O_NOFOLLOW | O_CREAT));
    if (fd < 0)
        return Reply(req, -1);
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void pt_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    // One room per worker, aligned for direct transfers and freed when the
    // worker ends, as the host keeps it.
    struct Room {
        void *p = nullptr;
        size_t cap = 0;
        ~Room() { free(p); }
    };
    thread_local Room room;
    if (room.cap < size) {
        free(room.p);
        room.cap = (size + 4095) & ~static_cast<size_t>(4095);
        room.p = aligned_alloc(4096, room.cap);
        if (room.p == nullptr) {
            room.cap = 0;
            return (void)fuse_reply_err(req, ENOMEM);
        }
    }
    ssize_t n = pread(static_cast<int>(fi->fh), room.p, size, off);
    if (n < 0)
        return Reply(req, -1);
    fuse_reply_buf(req, static_cast<char *>(room.p), static_cast<size_t>(n));
}

// As the mount host: a program's asynchronous direct transfers beyond the
// kernel's default of 12 background requests must not wait in the kernel.
void pt_init(void *, fuse_conn_info *conn)
{
    conn->max_background = 64;
    conn->congestion_threshold = 48;
}

void pt_flush(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    Reply(req, close(dup(static_cast<int>(fi->fh))));
}

void pt_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    close(static_cast<int>(fi->fh));
    fuse_reply_err(req, 0);
}

void pt_unlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Reply(req, unlinkat(N(parent)->fd, name, 0));
}

void pt_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags)
{
    if (flags != 0)
        return (void)fuse_reply_err(req, EINVAL);
    Reply(req, renameat(N(parent)->fd, name, N(newparent)->fd, newname));
}

void pt_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    if (mkdirat(N(parent)->fd, name, mode) != 0)
        return Reply(req, -1);
    fuse_entry_param e;
    int err = Entry(N(parent), name, &e);
    if (err != 0)
        return (void)fuse_reply_err(req, err);
    fuse_reply_entry(req, &e);
}

void pt_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Reply(req, unlinkat(N(parent)->fd, name, AT_REMOVEDIR));
}

// A directory's entries read whole at its opening (as the mount host
// does); reads page through them by index.
struct Dir {
    struct Ent {
        std::string name;
        ino_t ino;
        unsigned char type;
    };
    std::vector<Ent> ents;
};

void pt_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", N(ino)->fd);
    DIR *dp = opendir(path);
    if (dp == nullptr)
        return Reply(req, -1);
    auto *d = new Dir;
    while (dirent *de = readdir(dp))
        d->ents.push_back({de->d_name, de->d_ino, de->d_type});
    closedir(dp);
    fi->fh = reinterpret_cast<uint64_t>(d);
    fuse_reply_open(req, fi);
}

void pt_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi)
{
    auto *d = reinterpret_cast<Dir *>(fi->fh);
    thread_local std::vector<char> room;     // as the mount host keeps it
    if (room.size() < size)
        room.resize(size);
    char *buf = room.data();
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < d->ents.size(); i++) {
        struct stat st{};
        st.st_ino = d->ents[i].ino;
        st.st_mode = static_cast<mode_t>(d->ents[i].type) << 12;
        size_t n = fuse_add_direntry(req, buf + used, size - used, d->ents[i].name.c_str(), &st,
                                     static_cast<off_t>(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf, used);
}

void pt_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    delete reinterpret_cast<Dir *>(fi->fh);
    fuse_reply_err(req, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "-d") == 0) {
        g_direct = true;
        argv++;
        argc--;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: qvb_passthrough [-d] SOURCE MOUNTPOINT\n");
        return 2;
    }
    g_fs.root.fd = open(argv[1], O_PATH | O_CLOEXEC);
    if (g_fs.root.fd < 0) {
        perror(argv[1]);
        return 1;
    }
    fuse_lowlevel_ops ops{};
    ops.lookup = pt_lookup;
    ops.forget = pt_forget;
    ops.forget_multi = pt_forget_multi;
    ops.getattr = pt_getattr;
    ops.create = pt_create;
    ops.open = pt_open;
    ops.flush = pt_flush;
    ops.release = pt_release;
    ops.unlink = pt_unlink;
    ops.rename = pt_rename;
    ops.mkdir = pt_mkdir;
    ops.rmdir = pt_rmdir;
    ops.opendir = pt_opendir;
    ops.readdir = pt_readdir;
    ops.releasedir = pt_releasedir;
    if (g_direct) {
        ops.init = pt_init;
        ops.read = pt_read;
    }
    const char *fargv[] = {"qvb_passthrough", "-o", "allow_other,fsname=qvbpass,subtype=qvbpass", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(fargv));
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (se == nullptr || fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[2]) != 0) {
        fprintf(stderr, "qvb_passthrough: cannot mount at %s\n", argv[2]);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    fuse_loop_config *cfg = fuse_loop_cfg_create();
    if (g_direct) {
        // the host's: a worker for every request in flight, 16 kept idle
        fuse_loop_cfg_set_max_threads(cfg, 100000);
        fuse_loop_cfg_set_idle_threads(cfg, 16);
    } else {
        fuse_loop_cfg_set_max_threads(cfg, 16);
    }
    int rc = fuse_session_loop_mt(se, cfg);
    fuse_loop_cfg_destroy(cfg);
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    // A stop signal ends the loop as asked.
    return rc == 0 || rc == SIGTERM || rc == SIGINT ? 0 : 1;
}
