// The descriptor walk under the policy tree walks and the post-restore
// program (qvpolwalk.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolwalk.h"

namespace {

// One directory on the chain being walked. When its descriptor is given up fd becomes -1, while
// dev and ino stay, since reopen needs them to recognise the directory again.
struct Level {
    int fd;
    dev_t dev;
    ino_t ino;
};

// State of one walk. levels[d] is the directory at depth d and open_count the number of levels
// with fd >= 0, which make_room compares with the limit; the short-lived descriptor of names_of is
// not counted.
struct Walker {
    const qvpol_walk_fns_t *fns;
    dev_t root_dev = 0;
    std::vector<Level> levels;  // the directories from the root down to the one being read
    int open_count = 0;
    char *err;
    size_t errsz;

    // Sets errno last, since formatting the message may change it.
    int fail(int e, const char *what, const std::string &path)
    {
        ZrSnprintf(err, errsz, "%s %s: %s", what, path.c_str(), strerror(e));
        errno = e;
        return -1;
    }
    void close_level(Level &l)
    {
        if (l.fd >= 0) {
            close(l.fd);
            l.fd = -1;
            open_count--;
        }
    }
    // Gives up the descriptor of the highest open directory above depth so
    // that one more fits under the limit.
    void make_room(size_t depth)
    {
        // Levels from depth down are left alone, because the caller is about to open a child
        // through levels[depth].fd. At depth 3 with levels 0 to 3 open, level 0 goes first and
        // level 1 the next time.
        if (open_count < QVPOL_WALK_MAX_OPEN)
            return;
        for (size_t i = 0; i < depth; i++)
            if (levels[i].fd >= 0) {
                close_level(levels[i]);
                return;
            }
    }
    // A directory given up comes back through its child's "..", and must
    // still be the directory it was.
    int reopen(size_t depth, int child_fd, const std::string &path)
    {
        Level &l = levels[depth];
        if (l.fd >= 0)
            return 0;
        int fd = openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(errno, "cannot re-enter the directory above", path);
        struct stat64 st;
        // ".." names the parent the child has now. If the child was moved, device or inode differ
        // and the walk ends with ESTALE instead of going on in a foreign directory.
        if (fstat64(fd, &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
            close(fd);
            return fail(ESTALE, "directory moved during the walk above", path);
        }
        l.fd = fd;
        open_count++;
        return 0;
    }
    // The names of a directory, read to the end first so that its
    // descriptor may be given up while deeper directories are walked.
    int names_of(int fd, std::vector<std::string> &names, const std::string &path)
    {
        // Opening "." gives a descriptor with its own read position, which closedir can close
        // without touching the level's.
        int rfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *d = rfd >= 0 ? fdopendir(rfd) : nullptr;
        if (d == nullptr) {
            int e = errno;
            if (rfd >= 0)
                close(rfd);
            return fail(e, "cannot read directory", path);
        }
        // readdir returns null both at the end and on error, and errno alone tells them apart, so
        // it is zeroed before each call.
        errno = 0;
        while (struct dirent *de = readdir(d)) {
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                names.emplace_back(de->d_name);
            errno = 0;
        }
        int e = errno;
        closedir(d);
        return e != 0 ? fail(e, "cannot read directory", path) : 0;
    }

    int walk_dir(size_t depth, const std::string &dir_path)
    {
        std::vector<std::string> names;
        if (names_of(levels[depth].fd, names, dir_path) != 0)
            return -1;
        std::string path;
        for (const std::string &name : names) {
            path = dir_path;
            // A root of "/" already ends in a slash and gets no second one. For "/a/b" and the
            // name "c" the path is "/a/b/c" and base is 5, the index of "c".
            if (path.empty() || path.back() != '/')
                path += '/';
            size_t base = path.size();
            path += name;
            qvpol_walk_ent_t e{};
            // Fetched anew for each name: walking the previous subdirectory may have closed this
            // level and reopened it under another number.
            e.parent_fd = levels[depth].fd;
            e.name = name.c_str();
            e.path = path.c_str();
            e.level = static_cast<int>(depth) + 1;
            e.base = static_cast<int>(base);
            e.dir_fd = -1;
            if (fstatat64(e.parent_fd, e.name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    return fail(errno, "cannot examine", path);
                e.type = FTW_NS;  // gone since the directory was read
                int r = fns->visit(fns->ctx, &e);
                if (r != 0 && r != QVPOL_WALK_SKIP)
                    return r;
                continue;
            }
            // A mount point below the root is neither visited nor entered; other_fs, when set, is
            // told of it.
            if (e.st.st_dev != root_dev) {
                if (fns->other_fs)
                    fns->other_fs(fns->ctx, &e);
                continue;
            }
            if (!S_ISDIR(e.st.st_mode)) {
                e.type = S_ISLNK(e.st.st_mode) ? FTW_SL : FTW_F;
                int r = fns->visit(fns->ctx, &e);
                if (r != 0 && r != QVPOL_WALK_SKIP)
                    return r;
                continue;
            }
            int r = enter(depth, e);
            if (r != 0)
                return r;
        }
        return 0;
    }

    int enter(size_t depth, qvpol_walk_ent_t &e)
    {
        // Must come before the push below, while levels[depth] is still the parent that the openat
        // needs.
        make_room(depth);
        int cfd = openat(e.parent_fd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) {
            int err_no = errno;
            if (err_no == EACCES || err_no == ENOENT) {
                e.type = err_no == EACCES ? FTW_DNR : FTW_NS;
                int r = fns->visit(fns->ctx, &e);
                return r == QVPOL_WALK_SKIP ? 0 : r;
            }
            // ENOTDIR or ELOOP: something else stands there now.
            return fail(err_no == ENOTDIR || err_no == ELOOP ? ESTALE : err_no, "directory replaced during the walk:",
                        e.path);
        }
        struct stat64 now;
        // The entry was examined by name and then opened by name. Comparing both results catches a
        // directory swapped in between.
        if (fstat64(cfd, &now) != 0 || now.st_dev != e.st.st_dev || now.st_ino != e.st.st_ino) {
            close(cfd);
            return fail(ESTALE, "directory replaced during the walk:", e.path);
        }
        open_count++;
        levels.push_back(Level{cfd, now.st_dev, now.st_ino});
        e.type = FTW_D;
        e.dir_fd = cfd;
        std::string path = e.path;
        int r = fns->visit(fns->ctx, &e);
        // leave runs after everything below has been walked without a stop; a skipped directory
        // gets no leave call.
        if (r == 0) {
            r = walk_dir(depth + 1, path);
            if (r == 0 && fns->leave) {
                e.path = path.c_str();
                r = fns->leave(fns->ctx, &e);
            }
        } else if (r == QVPOL_WALK_SKIP) {
            r = 0;
        }
        // The parent is reopened through the child's "..", so this has to happen before the
        // child's descriptor is closed.
        int rr = reopen(depth, levels[depth + 1].fd >= 0 ? levels[depth + 1].fd : -1, path);
        close_level(levels[depth + 1]);
        levels.pop_back();
        return r != 0 ? r : rr;
    }
};

}  // namespace

// The root is visited first, at level 0, and left last. Unlike the directories below, it is opened
// without O_NOFOLLOW, so a root that is a symbolic link is followed. Returns 0, -1 with err and
// errno set, or the code a callback stopped with.
int qvpol_dirwalk(const char *root, const qvpol_walk_fns_t *fns, char *err, size_t errsz)
{
    Walker w;
    w.fns = fns;
    w.err = err;
    w.errsz = errsz;
    if (errsz > 0)
        err[0] = 0;
    std::string path = root;
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return w.fail(errno, "cannot open", path);
    qvpol_walk_ent_t e{};
    if (fstat64(fd, &e.st) != 0) {
        int er = errno;
        close(fd);
        return w.fail(er, "cannot examine", path);
    }
    w.root_dev = e.st.st_dev;
    w.levels.push_back(Level{fd, e.st.st_dev, e.st.st_ino});
    w.open_count = 1;
    e.parent_fd = AT_FDCWD;
    e.name = root;
    e.path = path.c_str();
    e.type = FTW_D;
    e.level = 0;
    const char *slash = strrchr(root, '/');
    // Index of the last component: 3 for "/a/b", but 0 for "b", for "/" and for a path with a
    // trailing slash.
    e.base = slash && slash[1] ? static_cast<int>(slash + 1 - root) : 0;
    e.dir_fd = fd;
    int r = fns->visit(fns->ctx, &e);
    if (r == 0) {
        r = w.walk_dir(0, path);
        if (r == 0 && fns->leave)
            r = fns->leave(fns->ctx, &e);
    } else if (r == QVPOL_WALK_SKIP) {
        r = 0;
    }
    w.close_level(w.levels[0]);
    return r;
}
