// Fast removal of a directory tree: a dump thread has the file system list
// each directory's entries into the event directory, the caller unlinks the
// listed names with bulk requests and removes the directories deepest
// first. When the dump fails the process removes the tree itself, on
// descriptors only.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <string>
#include "extapi/zrapi.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvpoladdr.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolutil.h"

namespace {

// ---- Fallback removal ----

// The mount a file lies on: statx's mount id where the system has it (a bind
// mount of the same device differs there), else the device.
struct Where {
    // Meaningful only while has_mnt_id is true.
    uint64_t mnt_id;
    dev_t dev;
    bool has_mnt_id;
};

bool where_at(int dfd, const char *name, int flags, Where *w)
{
    struct statx sx;
    // The mask passed to statx is only a request. The kernel reports in stx_mask what it really
    // filled in, so a successful call may still come back without a mount id. AT_SYMLINK_NOFOLLOW
    // makes a link describe itself and not its target.
    if (statx(dfd, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) == 0) {
        w->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        w->has_mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0;
        w->mnt_id = sx.stx_mnt_id;
        return true;
    }
    // Where statx fails, fstatat answers the same question with the device alone. If that fails
    // too, the result is false and *w is left untouched.
    struct stat st;
    if (fstatat(dfd, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    w->dev = st.st_dev;
    w->has_mnt_id = false;
    w->mnt_id = 0;
    return true;
}

bool same_mount(const Where &a, const Where &b)
{
    // Different devices settle it at once. On equal devices the ids decide, but only when both
    // sides have one: ids 31 and 45 are two mounts, while 31 against a missing id counts as the
    // same mount.
    if (a.dev != b.dev)
        return false;
    return !(a.has_mnt_id && b.has_mnt_id) || a.mnt_id == b.mnt_id;
}

// Removes what dfd holds; false when anything stayed. Follows no link and
// never enters another mount.
bool remove_contents(int dfd, const Where &top, const char *path, int depth)
{
    // closedir closes the descriptor that fdopendir was given, so the stream works on a duplicate.
    // dfd stays usable for the calls below and remains the caller's to close.
    int dup_fd = dup(dfd);
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (d == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure the duplicate
        // still has to be closed here.
        if (dup_fd >= 0)
            close(dup_fd);
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    // Turns false with the first entry that stays and is not set back. The loop still goes on to
    // the other entries, so as much as possible gets removed.
    bool all = true;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        struct stat st;
        // Links are not followed here, so a link to a directory counts as a non-directory: the
        // link itself is unlinked and its target is not entered.
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            all = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dfd, n, 0) != 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: cannot remove %s/%s: %s\n", path, n, strerror(errno));
                all = false;
            }
            continue;
        }
        Where w{};
        // The comparison is with the mount of the top directory, handed down unchanged through the
        // recursion. Something mounted inside the tree stays in place and makes the result false.
        if (!where_at(dfd, n, 0, &w) || !same_mount(w, top) || depth > 4096) {
            __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: %s/%s lies on another mount, left\n", path, n);
            all = false;
            continue;
        }
        // O_DIRECTORY and O_NOFOLLOW make the open fail if the name was replaced by a file or a
        // link after the checks above.
        int cfd = openat(dfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) {
            all = false;
            continue;
        }
        std::string child = std::string(path) + "/" + n;
        // The child is emptied through its own descriptor; the path string serves log messages
        // only. Every level keeps its descriptor and the duplicate open while deeper levels run.
        bool ok = remove_contents(cfd, top, child.c_str(), depth + 1);
        close(cfd);
        // Removing a directory needs it empty, so unlinkat is tried only when the child reported
        // nothing left. The message is limited to that case because errno belongs to unlinkat only
        // then.
        if (!ok || unlinkat(dfd, n, AT_REMOVEDIR) != 0) {
            if (ok)
                __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: cannot remove %s: %s\n", child.c_str(), strerror(errno));
            all = false;
        }
    }
    closedir(d);
    return all;
}

}  // namespace

// Opens the top directory once, takes its mount as the limit, empties it and finally removes it by
// path. Returns 0 when the tree is gone and -1 when something stayed or the top could not be
// opened. O_NOFOLLOW refuses a path whose last component is a symbolic link.
int remove_tree_fallback(const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    Where top{};
    // An empty name with AT_EMPTY_PATH asks about fd itself, so the limit belongs to the directory
    // really opened, whatever the path names by now.
    if (!where_at(fd, "", AT_EMPTY_PATH, &top)) {
        close(fd);
        return -1;
    }
    bool ok = remove_contents(fd, top, path, 0);
    close(fd);
    if (ok && rmdir(path) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: cannot remove %s: %s\n", path, strerror(errno));
        ok = false;
    }
    return ok ? 0 : -1;
}

// ---- Directory list and dump ----

namespace {

// 255 is the usual Linux limit for a name (NAME_MAX), and with the terminator it fills the dump
// thread's name[256] exactly. Refusing the two dot names keeps a removal from aiming at the
// directory itself or its parent.
bool dump_name_ok(const char *name)
{
    size_t l = strlen(name);
    return l > 0 && l <= 255 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

}  // namespace

// Turns a line of an entry file into a name in place: newline off, check, then decode. Returns -1
// for a name that is empty, too long or a dot name, and remove_listed skips such a line.
int parse_dump_entry_line(char *line)
{
    size_t l = strlen(line);
    if (l > 0 && line[l - 1] == '\n')
        line[--l] = '\0';
    if (!dump_name_ok(line))
        return -1;
    decode_newline_char(line);
    return 0;
}

// Reads a line made of a hex inode, a decimal generation and a name: 0x1f,7,src gives inode 31,
// generation 7 and the name src. The outputs are written only once the whole line has been
// accepted, and name must hold at least 256 bytes.
int parse_dump_dir_line(const char *line, uint64_t *ino, uint32_t *gen, char *name)
{
    unsigned long i = 0;
    int g = 0;
    char buf[512];
    int used = 0;
    // sscanf does not count %n, so 2 is a full match. used stays 0 when scanning stopped early,
    // for instance at a missing second comma, and the line is refused. For 0x1f,7,src it is 7, the
    // offset of the name; taking the name by offset keeps any spaces in it.
    if (sscanf(line, "0x%lx,%d,%n", &i, &g, &used) != 2 || used == 0)
        return -1;
    size_t l = strcspn(line + used, "\n");
    if (l >= sizeof buf)
        return -1;
    memcpy(buf, line + used, l);
    buf[l] = '\0';
    if (!dump_name_ok(buf))
        return -1;
    decode_newline_char(buf);
    strcpy(name, buf);
    *ino = i;
    *gen = (uint32_t)g;
    return 0;
}

// One directory of the tree, as an element of a circular list. Children are appended behind all
// earlier elements, so the order is breadth first and a parent stands before its children. The
// dump thread walks forwards, the remover follows it, and the directories are finally removed
// backwards.
typedef struct dir_dlist {
    uint64_t inum;
    uint32_t igen;
    // The first element holds the path given to cleanup_tree, the others a single name relative to
    // pdir. The string belongs to the element.
    char *dirname;
    // Set under dir_mutex once the subdirectories of this element are in the list; wait_for_dir
    // waits for it.
    int dump_done;
    void *handlep;
    size_t hlen;
    // pdir is null in the first element only.
    struct dir_dlist *pdir, *prev, *next;
} dir_dlist_t;

typedef struct fs_eventdir {
    char event_dir[DM_PATH_MAX + 1];
    char fsname[256];
    char mount_pnt[PATH_MAX];
    dm_fsid_t fsid;
} fs_eventdir_t;

// Shared by the dump thread and the remover. While the thread runs, dir_mutex guards the links,
// dump_done, wait, state and both counters; fs_info is filled before the thread starts and only
// read afterwards.
typedef struct dir_dlist_head {
    dir_dlist_t *dir_first, *dir_last;
    pthread_mutex_t dir_mutex;
    pthread_cond_t dir_cond;
    fs_eventdir_t fs_info;
    int wait;  // 1: the dump thread waits, 2: the remover waits
    int state;
    // The difference of the two is the lead of the dump thread, counted in directories.
    int dumped_dirs, removed_dirs;
} dir_dlist_head_t;

// calloc's zero makes DUMP_RUNNING the initial state. DUMP_CANCELLED comes from cleanup_tree, the
// other end states from the thread, or from cleanup_tree when no thread could be started.
enum { DUMP_RUNNING = 0, DUMP_COMPLETE = 1, DUMP_FAILED = 2, DUMP_CANCELLED = 3 };
enum { DUMP_AHEAD_MAX = 20, DUMP_AHEAD_WAKE = 10 };

namespace {

// Copies the name and makes a file handle from inode and generation, with which the directory is
// later opened without its path. Returns null on failure, with the element and the name freed.
dir_dlist_t *alloc_dir_list(dm_fsid_t *fsid, const char *dirname, dir_dlist_t *parent, uint64_t inum, uint32_t igen)
{
    dir_dlist_t *d = (dir_dlist_t *)calloc(1, sizeof *d);
    char *name = d != nullptr ? strdup(dirname) : nullptr;
    dm_ino_t ino = inum;
    dm_igen_t gen = igen;
    if (name == nullptr || dm_make_handle(fsid, &ino, &gen, &d->handlep, &d->hlen) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "alloc_dir_list: calloc failed.\n");
        free(name);
        free(d);
        return nullptr;
    }
    d->dirname = name;
    d->inum = inum;
    d->igen = igen;
    d->pdir = parent;
    // Linked to itself, the element is already a valid ring of one, which append_locked and the
    // tests for the end of the list rely on.
    d->prev = d->next = d;
    return d;
}

void free_dir_list(dir_dlist_t *d)
{
    dm_handle_free(d->handlep, d->hlen);
    free(d->dirname);
    free(d);
}

// Dump thread and remover both derive the file names here, so they must agree on inum. With
// event_dir /ev, fsname fs1 and a masked inode of 42 the names are /ev/fs1_dir_42 and
// /ev/fs1_dir_42.dir. sz is the size of each buffer.
void dump_names(const fs_eventdir_t *fi, uint64_t inum, char *entries, char *dirs, size_t sz)
{
    ZrSnprintf(entries, sz, "%s/%s_dir_%ld", fi->event_dir, fi->fsname, (long)(inum & DM_INO_MASK));
    ZrSnprintf(dirs, sz, "%s/%s_dir_%ld%s", fi->event_dir, fi->fsname, (long)(inum & DM_INO_MASK), ".dir");
}

// Each step of the chain needs results of the steps before it, and first stays null if one of them
// fails. That single test decides the outcome. The mutex and the condition are set up only after
// it, so the failure path has just the memory to free.
dir_dlist_head_t *init_dir_dlist(char *dirpath)
{
    dir_dlist_head_t *h = (dir_dlist_head_t *)calloc(1, sizeof *h);
    if (h == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: calloc failed: %s\n", strerror(errno));
        return nullptr;
    }
    fs_eventdir_t &fi = h->fs_info;
    int fd = -1;
    ExtendedStat_t es{};
    dir_dlist_t *first = nullptr;
    if (resolve_filesystem(dirpath, &fi.fsid, fi.mount_pnt) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: failed resolve filesystem for %s\n", dirpath);
    } else if (locate_filesystem_name(fi.mount_pnt, fi.fsname, sizeof fi.fsname, nullptr) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: failed to find filesystem for %s\n", dirpath);
    } else if (dm_get_dir(fi.fsid, DM_EVENT_DIR, fi.event_dir) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: dm_get_dir failed for fsid 0x%lx, mount path %s.\n",
                     (unsigned long)fi.fsid, fi.mount_pnt);
    } else if ((fd = qvpol_open(dirpath, O_RDONLY | O_DIRECTORY)) < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: Failed to open %s: %s\n", dirpath, strerror(errno));
    } else if (int rc = ZrApi_ExtendedStat(fd, &es); rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: ZrApi_ExtendedStat failed: %s\n", strerror(rc));
    } else if ((first = alloc_dir_list(&fi.fsid, dirpath, nullptr, es.sr_ino, es.sr_gen)) == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_dir_dlist: alloc failed: %s\n", strerror(ENOMEM));
    }
    if (fd >= 0)
        qvpol_close(fd);
    if (first == nullptr) {
        free(h);
        return nullptr;
    }
    if (pthread_mutex_init(&h->dir_mutex, nullptr) != 0)
        DoPanic("pddh dir_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    if (pthread_cond_init(&h->dir_cond, nullptr) != 0)
        DoPanic("pddh dir_cond THREAD_COND_INIT", "", 1, __FILE__, __LINE__);
    h->dir_first = h->dir_last = first;
    return h;
}

// Runs the dump of one directory and opens its subdirectory list (removed
// from the disk once open): the stream, or null.
FILE *cleanup_dir_dump(fs_eventdir_t *fi, int dir_fd, uint64_t inum)
{
    uint64_t result[8] = {};
    int rc = ZrApi_RunEventCommand(dir_fd, 6, 2, result);
    if (rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_dir_dump: ZrApi_RunEventCommand failed, %s (ret %d)\n", strerror(rc), rc);
        return nullptr;
    }
    char entries[PATH_MAX], dirs[PATH_MAX];
    // Only the subdirectory list is opened here. The entry file stays on disk for remove_listed,
    // or for the last loop of cleanup_tree if the remover never gets to it.
    dump_names(fi, inum, entries, dirs, sizeof entries);
    FILE *f = fopen(dirs, "re");
    if (f != nullptr)
        unlink(dirs);
    return f;
}

// The caller holds dir_mutex once the thread runs. The old last element and the first one both get
// linked to d, which keeps the ring closed; this also works when they are the same element.
void append_locked(dir_dlist_head_t *h, dir_dlist_t *d)
{
    d->prev = h->dir_last;
    d->next = h->dir_first;
    h->dir_last->next = d;
    h->dir_first->prev = d;
    h->dir_last = d;
}

// Walks the list while appending the subdirectories it finds, so the list grows ahead of cur until
// no new ones turn up. The mutex is released for the slow open and dump and held for every change
// to the list. Each way out of the loop leaves it locked, as the code after the loop expects.
void *cleanup_dump_thread(void *arg)
{
    auto *h = (dir_dlist_head_t *)arg;
    pthread_mutex_lock(&h->dir_mutex);
    dir_dlist_t *cur = h->dir_first;
    int end_state = DUMP_COMPLETE;
    while (h->state == DUMP_RUNNING) {
        pthread_mutex_unlock(&h->dir_mutex);
        // cur can be read without the mutex: its handle, inode and name do not change once it is
        // linked, and elements are freed only after this thread has been joined.
        int fd = dm_open_by_handle_nocache(cur->handlep, cur->hlen, O_RDONLY | O_DIRECTORY);
        FILE *f = nullptr;
        if (fd < 0)
            __zrfs_logfn(LOG_LVL_ERROR, "cleanup_dump_thread: dir file %s (inum: %ld igen: %d) open failed: %s.\n",
                         cur->dirname, (long)cur->inum, (int)cur->igen, strerror(errno));
        else
            f = cleanup_dir_dump(&h->fs_info, fd, cur->inum);
        if (fd >= 0)
            dm_close_by_handle_nocache(cur->handlep, cur->hlen, fd);
        pthread_mutex_lock(&h->dir_mutex);
        if (f == nullptr) {
            end_state = DUMP_FAILED;
            break;
        }
        char line[512];
        bool bad = false;
        while (fgets(line, sizeof line, f) != nullptr) {
            uint64_t ino = 0;
            uint32_t gen = 0;
            char name[256];
            // A line that cannot be used makes the whole dump fail, since a subdirectory missing
            // from the list would never be emptied. The remover then turns to
            // remove_tree_fallback.
            if (parse_dump_dir_line(line, &ino, &gen, name) != 0) {
                bad = true;
                continue;
            }
            dir_dlist_t *d = alloc_dir_list(&h->fs_info.fsid, name, cur, ino, gen);
            if (d == nullptr) {
                bad = true;
                break;
            }
            append_locked(h, d);
        }
        fclose(f);
        if (bad) {
            end_state = DUMP_FAILED;
            break;
        }
        // The children were linked under the same hold of the mutex. A remover that sees dump_done
        // therefore also sees all subdirectories of this element.
        cur->dump_done = 1;
        h->dumped_dirs++;
        if (h->wait == 2)
            pthread_cond_broadcast(&h->dir_cond);
        cur = cur->next;
        // The successor of the last element is the first: all known directories are dumped and
        // none of them added another.
        if (cur == h->dir_first)
            break;
        // Limits the dump files waiting on disk. With 20 dumped and 0 removed the lead is 20 and
        // the thread sleeps. A broadcast comes from wait_for_dir or, at a lead of 10 or less, from
        // cleanup_tree; the test is repeated after each one, so a lead of 19 lets the dump go on.
        while (h->state == DUMP_RUNNING && h->dumped_dirs - h->removed_dirs >= DUMP_AHEAD_MAX) {
            h->wait = 1;
            pthread_cond_wait(&h->dir_cond, &h->dir_mutex);
        }
    }
    // A cancellation outranks the thread's own result. The broadcast below is unconditional, so a
    // remover waiting for a directory that will not be dumped wakes up and finds the end state.
    if (h->state != DUMP_CANCELLED)
        h->state = end_state;
    h->wait = 0;
    pthread_cond_broadcast(&h->dir_cond);
    pthread_mutex_unlock(&h->dir_mutex);
    return nullptr;
}

// Blocks until d is dumped or the dump has ended. DUMP_RUNNING means that d is ready, even if the
// dump has failed on a later directory; otherwise the end state is returned.
int wait_for_dir(dir_dlist_head_t *h, dir_dlist_t *d)
{
    pthread_mutex_lock(&h->dir_mutex);
    if (h->wait == 1)
        pthread_cond_broadcast(&h->dir_cond);
    while (!d->dump_done && h->state == DUMP_RUNNING) {
        h->wait = 2;
        pthread_cond_wait(&h->dir_cond, &h->dir_mutex);
    }
    int s = d->dump_done ? DUMP_RUNNING : h->state;
    pthread_mutex_unlock(&h->dir_mutex);
    return s;
}

// The full path of an element (names are joined up the parent chain).
std::string full_path(const dir_dlist_t *d)
{
    // For src below a below the top /fs/t the string grows from src to a/src to /fs/t/a/src.
    std::string p = d->dirname;
    for (const dir_dlist_t *up = d->pdir; up != nullptr; up = up->pdir)
        p = std::string(up->dirname) + "/" + p;
    return p;
}

// Unlinks the names of one element's entry file with bulk requests: the
// number of files, or -1 when the directory cannot be opened.
int remove_listed(dir_dlist_head_t *h, dir_dlist_t *d, BulkLink_t *bl, uint32_t bulk_flags)
{
    char entries[PATH_MAX], dirs[PATH_MAX];
    dump_names(&h->fs_info, d->inum, entries, dirs, sizeof entries);
    FILE *f = fopen(entries, "re");
    // The result 0 lets the run continue. Files left behind this way keep their directory from
    // being removed, so the final rmdir fails and the fallback takes over.
    if (f == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: failed to open dump_path %s: %s.\n", entries, strerror(errno));
        return 0;
    }
    unlink(entries);
    int fd = dm_open_by_handle_nocache(d->handlep, d->hlen, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: dir file %s (inum: %ld igen: %d) open failed: %s.\n", d->dirname,
                     (long)d->inum, (int)d->igen, strerror(errno));
        fclose(f);
        return -1;
    }
    int files = 0;
    uint32_t count = 0;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (parse_dump_entry_line(line) != 0)
            continue;  // not a name of this directory: never sent
        // Names are relative to fd, so it has to stay open until execute_bulk_link has run. count
        // accompanies bl from call to call, and the same bl serves the next directory.
        add_bulk_link_record(fd, bl, 0, 0, line, &count, bulk_flags, 0);
        // Counts names handed over, not confirmed removals.
        files++;
    }
    execute_bulk_link(fd, bl, &count);
    fclose(f);
    dm_close_by_handle_nocache(d->handlep, d->hlen, fd);
    return files;
}

}  // namespace

// Unlinks files while the tree is still being dumped, then removes the directories. Returns -2
// when path cannot be examined or is no directory, and -1 when the request buffer or the list
// cannot be set up. Once the list exists, failures lead to remove_tree_fallback.
int cleanup_tree(char *path, int flags)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: can't stat path %s: %s.\n", path, strerror(errno));
        return -2;
    }
    if (!S_ISDIR(st.st_mode)) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: Path %s is not a directory.\n", path);
        return -2;
    }
    uint64_t t0 = ZrMonotonicUsec();
    int info = (flags & 0x4) ? LOG_LVL_INFO : LOG_LVL_DEBUG;
    uint32_t bulk_flags = (flags & 0x2) ? 9 : 1;
    BulkLink_t *bl = alloc_bulk_link();
    if (bl == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: malloc failed: %s", strerror(errno));
        return -1;
    }
    dir_dlist_head_t *h = init_dir_dlist(path);
    if (h == nullptr) {
        free(bl);
        return -1;
    }
    pthread_t thr;
    // Without the thread nothing would ever set dump_done. failed is then true from the start, the
    // loop is skipped and the fallback does the whole removal.
    bool started = pthread_create(&thr, nullptr, cleanup_dump_thread, h) == 0;
    if (!started) {
        pthread_mutex_lock(&h->dir_mutex);
        h->state = DUMP_FAILED;
        pthread_mutex_unlock(&h->dir_mutex);
    }
    bool failed = !started;
    int files = 0, dirs = 0;
    dir_dlist_t *d = h->dir_first;
    while (!failed) {
        int s = wait_for_dir(h, d);
        if (s == DUMP_FAILED || s == DUMP_CANCELLED) {
            __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree(%s): directory dump failed.\n", path);
            failed = true;
            break;
        }
        int n = remove_listed(h, d, bl, bulk_flags);
        if (n < 0) {
            failed = true;
            break;
        }
        files += n;
        pthread_mutex_lock(&h->dir_mutex);
        h->removed_dirs++;
        if (h->wait == 1 && h->dumped_dirs - h->removed_dirs <= DUMP_AHEAD_WAKE)
            pthread_cond_broadcast(&h->dir_cond);
        // The links are read under the mutex because the thread may be appending. d is dumped and
        // its children are linked, so a next that equals the first element is the real end, even
        // if the thread has not stored DUMP_COMPLETE yet.
        bool done = h->state == DUMP_COMPLETE && d->next == h->dir_first;
        dir_dlist_t *next = d->next;
        pthread_mutex_unlock(&h->dir_mutex);
        if (done || next == h->dir_first)
            break;
        d = next;
    }
    if (started) {
        pthread_mutex_lock(&h->dir_mutex);
        // A thread paused on its lead would sleep on once removals stop. The new state and the
        // broadcast end that wait so that the join can return. After the join the list belongs to
        // this thread alone and needs no lock.
        if (failed)
            h->state = DUMP_CANCELLED;
        pthread_cond_broadcast(&h->dir_cond);
        pthread_mutex_unlock(&h->dir_mutex);
        pthread_join(thr, nullptr);
    }
    if (!failed) {
        // Directories deepest first: the last element back to the second.
        for (dir_dlist_t *e = h->dir_last; e != h->dir_first && !failed; e = e->prev) {
            // With a, b and a/c under /t the list is /t, a, b, c and the removal order c, b, a, so
            // a parent comes up only after its children. /t has no parent element and is left to
            // rmdir.
            int pfd = dm_open_by_handle_nocache(e->pdir->handlep, e->pdir->hlen, O_RDONLY | O_DIRECTORY);
            if (pfd < 0) {
                __zrfs_logfn(LOG_LVL_ERROR, "cleanup_tree: parent dir file %s (inum: %ld igen: %d) open failed: %s.\n",
                             e->pdir->dirname, (long)e->pdir->inum, (int)e->pdir->igen, strerror(errno));
                failed = true;
                break;
            }
            // Only a warning, because a directory that stays keeps its ancestors non-empty: the
            // rmdir below then fails and starts the fallback.
            if (unlinkat(pfd, e->dirname, AT_REMOVEDIR) != 0)
                __zrfs_logfn(LOG_LVL_WARN, "cleanup_tree: unlinkat dir %s failed: %s\n", full_path(e).c_str(),
                             strerror(errno));
            else
                dirs++;
            dm_close_by_handle_nocache(e->pdir->handlep, e->pdir->hlen, pfd);
        }
        if (!failed && rmdir(path) != 0) {
            __zrfs_logfn(LOG_LVL_INFO, "cleanup_tree: rmdir %s failed: %s.\n", path, strerror(errno));
            remove_tree_fallback(path);
        }
        if (!failed)
            __zrfs_logfn(info, "cleanup_tree(%s): successfully removed %d files and %d directories.\n", path, files,
                         dirs);
    }
    if (failed) {
        __zrfs_logfn(LOG_LVL_INFO, "%s: remove dir %s forcibly.\n", "cleanup_tree", path);
        remove_tree_fallback(path);
    }
    // Dump files of elements not processed, and the list.
    dir_dlist_t *e = h->dir_first;
    // In a ring the end is also the start, so the test has to follow the first step. next is saved
    // before the element is freed. Dump files already gone just make unlink fail, and that result
    // is ignored.
    do {
        dir_dlist_t *next = e->next;
        char entries[PATH_MAX], dirsf[PATH_MAX];
        dump_names(&h->fs_info, e->inum, entries, dirsf, sizeof entries);
        unlink(entries);
        unlink(dirsf);
        free_dir_list(e);
        e = next;
    } while (e != h->dir_first);
    pthread_mutex_destroy(&h->dir_mutex);
    pthread_cond_destroy(&h->dir_cond);
    free(h);
    free(bl);
    uint64_t us = ZrMonotonicUsec() - t0;
    // The padding to six digits matters: 1000042 microseconds print as 1.000042.
    __zrfs_logfn(info, "cleanup_tree(%s) ran for %ld.%06ld secs. \n", path, (long)(us / 1000000), (long)(us % 1000000));
    return 0;
}

// Checks that path is a managed directory, cleans it up and, for a private root, deletes its
// policy as well. A null or empty path counts as nothing to do and returns 0; a path that fails a
// check returns -1 before anything is removed.
int cleanup_namespace(char *path, int flags)
{
    if (path == nullptr || path[0] == '\0') {
        __zrfs_logfn(LOG_LVL_DEBUG, "cleanup_namespace: No path to remove.\n");
        return 0;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        __zrfs_logfn(LOG_LVL_DEBUG, "cleanup_namespace: Can't stat path %s: %s.\n", path, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        __zrfs_logfn(LOG_LVL_ERROR, "Path %s is not a directory.\n", path);
        return -1;
    }
    uint64_t key = 0;
    dm_fsid_t fsid = 0;
    int type = 0;
    // A file system root and a directory without policy are refused. fsid and key must be fetched
    // now, as delete_policy needs them after the path itself has been removed.
    if (crack_path(path, nullptr, nullptr, &fsid, &key, nullptr, nullptr, &type) != 0 || type == QVPATH_FS_ROOT ||
        type == QVPATH_NO_POLICY) {
        __zrfs_logfn(LOG_LVL_ERROR, "Path %s is not a managed directory\n", path);
        return -1;
    }
    bool loud = (flags & 0x4) != 0;
    __zrfs_logfn(loud ? LOG_LVL_INFO : LOG_LVL_DEBUG, "Cleaning up directory %s\n", path);
    int rc = cleanup_tree(path, flags);
    __zrfs_logfn(loud ? LOG_LVL_INFO : LOG_LVL_DEBUG, loud ? "Clean up done %s\n" : "Cleanup up done %s\n", path);
    if (type == QVPATH_PRIVATE_ROOT)
        delete_policy(fsid, nullptr, key);
    return rc;
}
