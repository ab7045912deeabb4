// The kernel's side of the file-system calls: inode facts the entry points
// keep, the attribute-change rules, open files, handles, and the host calls
// that drive a mount through the file system's tables with the kernel's
// locks and permission checks.
#include "client/linuxif/lx_vfsobj.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
// Cached pages hold 4096 bytes each: linuxif_vmtruncate turns byte sizes into page counts with
// this, and clears the tail of pg_data up to it.
constexpr size_t kPageSize = 4096;
// The mode word holds the file type above the low 12 bits (07777), which carry the permission,
// set-ID and sticky bits. A mode change must keep the part under this mask.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kDir = 0040000;
constexpr uint32_t kReg = 0100000;
constexpr uint32_t kLnk = 0120000;
// What AsCaller grants a caller with uid 0. A capability missing from this set would be denied to
// root in host calls.
constexpr uint32_t kAllCaps = LINUXIF_CAP_DAC_OVERRIDE | LINUXIF_CAP_DAC_READ_SEARCH | LINUXIF_CAP_CHOWN |
                              LINUXIF_CAP_FOWNER | LINUXIF_CAP_FSETID;
// The values match one octal digit of the mode, so generic_permission compares a shifted mode with
// a mask directly: in 0640 the owner digit 6 is MAY_READ | MAY_WRITE.
enum { MAY_EXEC = 0x1, MAY_WRITE = 0x2, MAY_READ = 0x4 };

bool is_dir(linuxif_inode *ip) { return (ip->i_mode & kTypeMask) == kDir; }

// The clock is read in microseconds, so tv_nsec comes out as a multiple of 1000.
void now(linuxif_timespec_t *t)
{
    linuxif_timeval_t tv;
    linuxif_do_gettimeofday(&tv);
    t->tv_sec = tv.tv_sec;
    t->tv_nsec = tv.tv_usec * 1000;
}
} // namespace

// ---------------------------------------------------------------------------
// Inode facts.

void linuxif_add_i_nlink(linuxif_inode *ip, int delta)
{
    // Summed in signed 64 bits so that a drop below zero can be seen and held at 0: a count of 1
    // with delta -2 gives -1 and is stored as 0, where unsigned arithmetic would wrap to a huge
    // count.
    int64_t n = static_cast<int64_t>(ip->i_nlink) + delta;
    ip->i_nlink = n < 0 ? 0 : static_cast<uint32_t>(n);
}

// A null time means the current time. linuxif_set_i_mtime keeps the same convention.
void linuxif_set_i_ctime(linuxif_inode *ip, const linuxif_timespec_t *t)
{
    if (t != nullptr)
        ip->i_ctime = *t;
    else
        now(&ip->i_ctime);
}

void linuxif_set_i_mtime(linuxif_inode *ip, const linuxif_timespec_t *t)
{
    if (t != nullptr)
        ip->i_mtime = *t;
    else
        now(&ip->i_mtime);
}

void linuxif_inc_i_count(linuxif_inode *ip)
{
    // The caller must already hold a reference, so the grab is expected to succeed. There is no
    // return value to report a failure with, and going on would leave a pointer to a dying inode,
    // hence the panic.
    if (linuxif_igrab(ip) == nullptr)
        linuxif_panic("linuxif_inc_i_count: inode %llu is being evicted", static_cast<unsigned long long>(ip->i_ino));
}

uint64_t linuxif_get_i_rdev(linuxif_inode *ip) { return ip->i_rdev; }
void linuxif_set_i_rdev(linuxif_inode *ip, uint64_t rdev) { ip->i_rdev = rdev; }
int linuxif_IS_RDONLY(linuxif_inode *ip) { return (linuxif_get_s_flags(ip->i_sb) & LINUXIF_MS_RDONLY) != 0; }
// Taken inside i_mutex where both are needed: do_setattr locks i_mutex, then holds this for
// writing across a size change. Code that takes them the other way round could deadlock with it.
void linuxif_down_write_alloc_sem(linuxif_inode *ip) { pthread_rwlock_wrlock(&ip->i_alloc_sem); }
void linuxif_up_write_alloc_sem(linuxif_inode *ip) { pthread_rwlock_unlock(&ip->i_alloc_sem); }
void linuxif_down_read_alloc_sem(linuxif_inode *ip) { pthread_rwlock_rdlock(&ip->i_alloc_sem); }
void linuxif_up_read_alloc_sem(linuxif_inode *ip) { pthread_rwlock_unlock(&ip->i_alloc_sem); }

int linuxif_vmtruncate(linuxif_inode *ip, uint64_t size)
{
    // The number of pages the new size still touches, rounded up. For size 5000 that is 9095 /
    // 4096 = 2, so pages 0 and 1 stay, and page 1 is cleared from byte 904 on. Size 0 keeps none.
    // Growth works too: no old data is cut and i_size moves up.
    uint64_t keep = (size + kPageSize - 1) / kPageSize;
    pthread_mutex_lock(&ip->i_pglock);
    // Walks the links rather than the pages, so that unlinking a page is one store, whether it is
    // the first or a later one. After a removal pp stays put, because it already leads to the next
    // page.
    lx_page **pp = &ip->i_pages;
    while (*pp != nullptr) {
        lx_page *p = *pp;
        // A page under writeback is left on the list even when it lies past the new end, since its
        // buffer must not be freed while it is being written.
        if (p->pg_index >= keep && !p->pg_writeback) {
            *pp = p->pg_next;
            free(p->pg_data);
            free(p);
            __atomic_sub_fetch(&ip->i_npages, 1, __ATOMIC_RELEASE);
            continue;
        }
        // The page that holds the new end reads zeros past it.
        if (p->pg_index == keep - 1 && size % kPageSize != 0)
            memset(static_cast<char *>(p->pg_data) + size % kPageSize, 0, kPageSize - size % kPageSize);
        pp = &p->pg_next;
    }
    pthread_mutex_unlock(&ip->i_pglock);
    ip->i_size = size;
    return 0;
}

// The sync argument is ignored: the pages are flushed the same way for either value, and the flush
// result is returned.
int linuxif_write_inode_now(linuxif_inode *ip, int) { return linuxif_flush_inode_pages(ip); }

// True only when the task holds every bit asked for, so a caller may pass several capabilities at
// once and need them all.
int linuxif_capable(uint32_t caps) { return (linuxif_current()->t_caps & caps) == caps; }

int linuxif_in_group_p(uint32_t gid) { return linuxif_get_fsgid() == gid || linuxif_check_gid(gid) != 0; }

// Tests a change without applying it, with one exception: it may clear the set-group-ID bit in
// attr->ia_mode. The caller must therefore apply attr as it stands after the call. ATTR_FORCE
// skips all the tests.
int linuxif_inode_change_ok(linuxif_inode *ip, linuxif_iattr_t *attr)
{
    uint32_t valid = attr->ia_valid;
    if (valid & LINUXIF_ATTR_FORCE)
        return 0;
    uint32_t fsuid = linuxif_get_fsuid();
    bool owner = fsuid == ip->i_uid || linuxif_capable(LINUXIF_CAP_FOWNER);
    // Without CAP_CHOWN an owner may only "change" the uid to the one the file already has. Anyone
    // else is refused even that.
    if ((valid & LINUXIF_ATTR_UID) && (fsuid != ip->i_uid || attr->ia_uid != ip->i_uid) &&
        !linuxif_capable(LINUXIF_CAP_CHOWN))
        return -LINUXIF_EPERM;
    // An owner may give the file to a group the caller belongs to, or leave it in its present
    // group. Other changes of group need CAP_CHOWN.
    if ((valid & LINUXIF_ATTR_GID) &&
        (fsuid != ip->i_uid || (!linuxif_in_group_p(attr->ia_gid) && attr->ia_gid != ip->i_gid)) &&
        !linuxif_capable(LINUXIF_CAP_CHOWN))
        return -LINUXIF_EPERM;
    if (valid & LINUXIF_ATTR_MODE) {
        if (!owner)
            return -LINUXIF_EPERM;
        // The set-group-ID bit is judged against the group the file will have after the change,
        // not the one it has now. A caller outside that group and without CAP_FSETID who asks for
        // 02755 gets 0755, with no error.
        uint32_t gid = (valid & LINUXIF_ATTR_GID) ? attr->ia_gid : ip->i_gid;
        if (!linuxif_in_group_p(gid) && !linuxif_capable(LINUXIF_CAP_FSETID))
            attr->ia_mode &= ~02000u;
    }
    // Explicit times need ownership. Times set to now follow a weaker rule, which setattr tests
    // before it gets here.
    if ((valid & (LINUXIF_ATTR_ATIME_SET | LINUXIF_ATTR_MTIME_SET)) && !owner)
        return -LINUXIF_EPERM;
    return 0;
}

void linuxif_generic_fillattr(linuxif_inode *ip, linuxif_kstat_t *st, uint32_t blksize)
{
    // The number reported is i_inum, not the i_ino that linuxif_inc_i_count prints. The block size
    // is the caller's choice; fill_stat passes the inode's i_blksize.
    st->ino = ip->i_inum;
    st->mode = ip->i_mode;
    st->nlink = ip->i_nlink;
    st->uid = ip->i_uid;
    st->gid = ip->i_gid;
    st->rdev = ip->i_rdev;
    st->size = ip->i_size;
    st->atime = ip->i_atime;
    st->mtime = ip->i_mtime;
    st->ctime = ip->i_ctime;
    st->blksize = blksize;
    st->blocks = ip->i_blocks;
}

// Only the pointer is kept, so the table must stay in place as long as the superblock uses it. It
// may be null: the code that reads sb_fsops tests for that.
void linuxif_sb_set_fs_ops(linuxif_super_block *sb, const linuxif_fs_ops_t *ops) { sb->sb_fsops = ops; }

// ---------------------------------------------------------------------------
// Open files and directory reading.

linuxif_dentry *linuxif_file_dentry(linuxif_file *f) { return f->f_dentry; }
linuxif_inode *linuxif_file_inode(linuxif_file *f) { return f->f_inode; }
int64_t linuxif_file_pos(linuxif_file *f) { return f->f_pos; }

namespace {
// An access mode that is neither write-only nor read-write counts as read, so the result is never
// 0.
int fmode_of(uint32_t flags)
{
    switch (flags & LINUXIF_O_ACCMODE) {
    case LINUXIF_O_WRONLY:
        return LINUXIF_FMODE_WRITE;
    case LINUXIF_O_RDWR:
        return LINUXIF_FMODE_READ | LINUXIF_FMODE_WRITE;
    default:
        return LINUXIF_FMODE_READ;
    }
}

// An open of an entry the caller has checked; the file takes a user of it.
int open_entry(linuxif_dentry *d, uint32_t flags, linuxif_file **fp)
{
    linuxif_inode *ip = d->d_inode;
    // The zeroed memory also sets f_pos to 0, so directory reading starts at the beginning.
    linuxif_file *f = static_cast<linuxif_file *>(calloc(1, sizeof(linuxif_file)));
    if (f == nullptr)
        return -LINUXIF_ENOMEM;
    f->f_mode = fmode_of(flags);
    f->f_flags = flags;
    // The file system's open runs before a user of the entry is taken, so a refusal has only the
    // memory to undo. A file system without an open hook accepts the open.
    if (ip->i_fop != nullptr && ip->i_fop->open != nullptr) {
        int rc = ip->i_fop->open(ip, f->f_mode);
        if (rc != 0) {
            free(f);
            return rc;
        }
    }
    // The file holds a user of the entry but takes no reference of its own on the inode. f_inode
    // is good for as long as f_dentry is held, which sets the order of steps in linuxif_fput.
    f->f_dentry = linuxif_dget(d);
    f->f_inode = ip;
    *fp = f;
    return 0;
}
} // namespace

// Makes no permission check; a caller that needs one does it first. The second argument is unused.
// Failures come back as error pointers, never as null, so test the result with linuxif_IS_ERR. The
// caller's own user of d is left alone.
linuxif_file *linuxif_dentry_open(linuxif_dentry *d, void *, uint32_t flags)
{
    if (d == nullptr || linuxif_dentry_inode(d) == nullptr)
        return static_cast<linuxif_file *>(linuxif_ERR_PTR(-LINUXIF_ENOENT));
    linuxif_file *f = nullptr;
    int rc = open_entry(d, flags, &f);
    if (rc != 0)
        return static_cast<linuxif_file *>(linuxif_ERR_PTR(rc));
    return f;
}

void linuxif_fput(linuxif_file *f)
{
    if (f == nullptr)
        return;
    linuxif_inode *ip = f->f_inode;
    // The close hook gets the inode, so it must run before the entry is put: that may be what
    // keeps the inode alive. Its result is dropped, as there is nobody to report it to.
    if (ip->i_fop != nullptr && ip->i_fop->close != nullptr)
        (void)ip->i_fop->close(ip, f->f_mode, 0);
    linuxif_dput(f->f_dentry);
    free(f);
}

int linuxif_vfs_readdir(linuxif_file *f, linuxif_filldir_t fill, void *buf)
{
    linuxif_inode *ip = f->f_inode;
    if (!is_dir(ip))
        return -LINUXIF_ENOTDIR;
    if (ip->i_fop == nullptr || ip->i_fop->readdir == nullptr)
        return -LINUXIF_ENOTDIR;
    // i_mutex keeps names from being added or removed by the calls below while the directory is
    // read. The hook advances f_pos through the pointer, so the next call on the same file goes on
    // where this one stopped.
    linuxif_lock_i_mutex(ip);
    int rc = ip->i_fop->readdir(ip, buf, fill, &f->f_pos, (f->f_flags & LINUXIF_O_NOATIME) ? 0x40000 : 0);
    linuxif_unlock_i_mutex(ip);
    return rc;
}

// ---------------------------------------------------------------------------
// Handles. Type 1: object cookie (2 words), epoch (high word first),
// generation: 5 words. Type 2: object cookie, parent cookie, epoch,
// generation: 7 words. No other length is written, so each length reads one
// way only.

namespace {
const linuxif_export_ops_t *export_ops(linuxif_super_block *sb)
{
    const linuxif_fs_ops_t *fo = sb->sb_fsops;
    return fo != nullptr ? fo->fo_export_ops : nullptr;
}
} // namespace

// Returns the handle type, LINUXIF_FH_TOO_SMALL or a negative error. *len comes in as the room in
// words and goes out as the words needed or used; on a negative error it is unchanged.
int linuxif_encode_fh(linuxif_dentry *d, uint32_t *fh, int *len, int connectable)
{
    const linuxif_export_ops_t *ex = export_ops(d->d_sb);
    linuxif_inode *ip = linuxif_dentry_inode(d);
    if (ex == nullptr || ip == nullptr || ex->encode_inode == nullptr)
        return -LINUXIF_ESTALE;
    linuxif_dentry *parent = linuxif_get_parent(d);
    // A root is its own parent and so has no parent cookie to write. It falls back to the 5-word
    // handle, and so does any directory, since linuxif_find_exported_dentry finds a directory's
    // parent through the get_parent hook.
    linuxif_inode *pip = parent != d ? linuxif_dentry_inode(parent) : nullptr;
    int type = connectable && !is_dir(ip) && pip != nullptr ? LINUXIF_FH_PARENT : LINUXIF_FH_OBJECT;
    int need = type == LINUXIF_FH_PARENT ? 7 : 5;
    int rc = type;
    // Nothing is written to fh in this case. A connectable handle for a regular file with *len 5
    // sets *len to 7, and the caller can come back with more room.
    if (*len < need) {
        *len = need;
        rc = LINUXIF_FH_TOO_SMALL;
    } else if (ex->encode_inode(ip, fh) != 0 ||
               (type == LINUXIF_FH_PARENT && ex->encode_inode(pip, fh + 2) != 0)) {
        rc = -LINUXIF_ESTALE;
    } else {
        uint64_t epoch = ex->epoch != nullptr ? ex->epoch(ip) : 0;
        // The epoch follows the cookies: words 2 and 3 with the generation in word 4, or words 4
        // and 5 with the generation in word 6. An epoch of 0x0000000500000007 is stored as 5, then
        // 7. linuxif_decode_fh finds the generation at the same places, so the two must change
        // together.
        int at = type == LINUXIF_FH_PARENT ? 4 : 2;
        fh[at] = static_cast<uint32_t>(epoch >> 32);
        fh[at + 1] = static_cast<uint32_t>(epoch);
        fh[at + 2] = ex->inode_generation != nullptr ? ex->inode_generation(ip) : 0;
        *len = need;
    }
    linuxif_dput(parent);
    return rc;
}

linuxif_dentry *linuxif_decode_fh(linuxif_super_block *sb, uint32_t *fh, int len, int type)
{
    const linuxif_export_ops_t *ex = export_ops(sb);
    if (ex == nullptr || ex->decode_fh == nullptr)
        return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
    // The file system's own decoder reads the words and finds the entry. Null from it is turned
    // into ESTALE, so callers get an entry or an error pointer.
    linuxif_dentry *d = ex->decode_fh(sb, fh, len, type, nullptr, nullptr);
    if (d == nullptr)
        return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
    if (linuxif_IS_ERR(d))
        return d;
    // The generation word is ours: a reused cookie names another file.
    int genat = type == LINUXIF_FH_PARENT ? 6 : 4;
    if (len > genat && ex->inode_generation != nullptr) {
        linuxif_inode *ip = linuxif_dentry_inode(d);
        if (ip == nullptr || ex->inode_generation(ip) != fh[genat]) {
            // The decoder gave a user of the entry, which has to be returned when the entry is
            // refused.
            linuxif_dput(d);
            return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
        }
    }
    return d;
}

namespace {
linuxif_dentry *lookup_locked(linuxif_dentry *parent, const char *name, int len);
linuxif_dentry *entry_of(linuxif_inode *ip);
}

// Finds the entry for the object words. If acceptable turns it down, the entry is looked up again
// by name under its parent, which gives one connected to the tree. A null acceptable takes
// whatever get_dentry finds. The result is an entry the caller must put, or an error pointer.
linuxif_dentry *linuxif_find_exported_dentry(linuxif_super_block *sb, uint32_t *obj_words, uint32_t *parent_words,
                                             linuxif_acceptable_t acceptable, void *context)
{
    const linuxif_export_ops_t *ex = export_ops(sb);
    if (ex == nullptr || ex->get_dentry == nullptr)
        return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
    linuxif_dentry *d = ex->get_dentry(sb, obj_words);
    if (d == nullptr || linuxif_IS_ERR(d) || acceptable == nullptr || acceptable(context, d))
        return d;
    // Not acceptable as it is: reconnect it under its parent by name.
    linuxif_inode *ip = linuxif_dentry_inode(d);
    linuxif_dentry *parent = nullptr;
    // A directory can name its own parent. Any other object needs the parent words of a
    // connectable handle, and without them ends in ESTALE.
    if (ip != nullptr && is_dir(ip) && ex->get_parent != nullptr)
        parent = ex->get_parent(d);
    else if (parent_words != nullptr)
        parent = ex->get_dentry(sb, parent_words);
    // An error from finding the parent is passed on as it is; a missing parent or a file system
    // without get_name becomes ESTALE. d is put here as it will not be returned.
    if (parent == nullptr || linuxif_IS_ERR(parent) || ex->get_name == nullptr) {
        linuxif_dput(d);
        return parent != nullptr && linuxif_IS_ERR(parent) ? parent
                                                           : static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
    }
    // The parent's own entry when it has one, so the name lands where
    // lookups find it.
    linuxif_dentry *known = entry_of(linuxif_dentry_inode(parent));
    if (known != nullptr) {
        linuxif_dput(parent);
        parent = known;
    }
    char name[LINUXIF_NAME_MAX + 1];
    int rc = ex->get_name(parent, name, d);
    linuxif_dentry *found = nullptr;
    if (rc == 0) {
        linuxif_inode *pip = linuxif_dentry_inode(parent);
        // lookup_locked needs the parent's i_mutex, as it may add an entry for the name. get_name
        // runs before the lock is taken.
        linuxif_lock_i_mutex(pip);
        found = lookup_locked(parent, name, static_cast<int>(strlen(name)));
        linuxif_unlock_i_mutex(pip);
    }
    linuxif_dput(parent);
    linuxif_dput(d);
    if (rc != 0)
        return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(rc));
    if (linuxif_IS_ERR(found))
        return found;
    // Between get_name and the lookup the name may have gone to another file or vanished, so the
    // entry found must lead to the same inode and also pass the caller's test.
    if (linuxif_dentry_inode(found) != ip || !acceptable(context, found)) {
        linuxif_dput(found);
        return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(-LINUXIF_ESTALE));
    }
    return found;
}

// ---------------------------------------------------------------------------
// Host calls.

namespace {

// The caller's identity on the current task for the length of one call.
class AsCaller {
public:
    // A null cred leaves the task's identity as it is. Host calls declare this object before any
    // DirCall, so the directory entry is put while the caller's identity still holds, and the old
    // identity returns last.
    explicit AsCaller(const linuxif_vfs_cred_t *cred) : t_(linuxif_current())
    {
        saved_uid_ = t_->t_fsuid;
        saved_gid_ = t_->t_fsgid;
        saved_caps_ = t_->t_caps;
        if (cred == nullptr)
            return;
        t_->t_fsuid = cred->uid;
        t_->t_fsgid = cred->gid;
        // Capabilities follow from the uid alone: uid 0 gets the full set, any other uid none,
        // whatever the host task itself holds.
        t_->t_caps = cred->uid == 0 ? kAllCaps : 0;
        // No group list: the task's own stand (a host task acting for a
        // caller reads them when asked).
        if (cred->groups == nullptr && cred->ngroups < 0)
            return;
        // From here on the group list is replaced, and the flag tells the destructor to put it
        // back. A null list with a count of 0 gets this far and means a caller with no extra
        // groups, unlike a null list with a negative count.
        groups_ = true;
        saved_n_ = t_->t_ngroups;
        memcpy(saved_groups_, t_->t_groups, sizeof saved_groups_);
        // Held to 0..32, the size of saved_groups_: a list of 40 keeps its first 32 groups, and a
        // negative count with a list gives none.
        int n = cred->ngroups < 0 ? 0 : cred->ngroups > 32 ? 32 : cred->ngroups;
        for (int i = 0; i < n; i++)
            t_->t_groups[i] = cred->groups[i];
        t_->t_ngroups = n;
    }
    ~AsCaller()
    {
        t_->t_fsuid = saved_uid_;
        t_->t_fsgid = saved_gid_;
        t_->t_caps = saved_caps_;
        if (groups_) {
            t_->t_ngroups = saved_n_;
            memcpy(t_->t_groups, saved_groups_, sizeof saved_groups_);
        }
    }
    AsCaller(const AsCaller &) = delete;
    AsCaller &operator=(const AsCaller &) = delete;

private:
    linuxif_task *t_;
    uint32_t saved_uid_, saved_gid_, saved_caps_;
    bool groups_ = false;
    int saved_n_ = 0;
    uint32_t saved_groups_[32];
};

linuxif_dentry *err_entry(long e) { return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(e)); }

// An entry of the inode with a user: a live one (a directory's own name
// before one added beside it, so that new names go where the tree has
// them), else a new anonymous one that goes with its last user.
linuxif_dentry *entry_of(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    pthread_mutex_lock(&sb->sb_lock);
    linuxif_dentry *pick = nullptr;
    bool live = false;
    // Three choices in falling order: a live entry not marked d_beside ends the search, else the
    // first live one marked so, else a dropped entry that is its own parent. A live entry found
    // later replaces a dropped pick, since live is still false then.
    for (linuxif_dentry *a = ip->i_dentries; a != nullptr; a = a->d_next) {
        if (!a->d_dropped && !a->d_beside) {
            pick = a;
            live = true;
            break;
        }
        if (!a->d_dropped && !live) {
            pick = a;
            live = true;
        } else if (a->d_parent == a && pick == nullptr) {
            pick = a;
        }
    }
    // The user is added before sb_lock is released; otherwise the entry could go away between
    // being picked and being used.
    if (pick != nullptr)
        __atomic_store_n(&pick->d_count, pick->d_count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sb->sb_lock);
    if (pick != nullptr)
        return pick;
    // The new entry needs an inode reference of its own, which linuxif_d_alloc_anon takes over
    // when it succeeds. On failure it is given back here. Null from entry_of means no memory or an
    // inode already on its way out; the callers below report it as ENOMEM.
    linuxif_inode *ref = linuxif_igrab(ip);
    if (ref == nullptr)
        return nullptr;
    linuxif_dentry *d = linuxif_d_alloc_anon(ref);
    if (d == nullptr) {
        linuxif_iput_real(ref);
        return nullptr;
    }
    linuxif_d_drop(d);
    return d;
}

int generic_permission(linuxif_inode *ip, int mask)
{
    uint32_t mode = ip->i_mode;
    uint32_t bits;
    // Exactly one class applies, the first that matches, even if a later one would allow more:
    // under mode 0077 the owner gets no bits, though group and others have all three. What the
    // bits refuse, a capability may still grant.
    if (linuxif_get_fsuid() == ip->i_uid)
        bits = (mode >> 6) & 7;
    else if (linuxif_in_group_p(ip->i_gid))
        bits = (mode >> 3) & 7;
    else
        bits = mode & 7;
    if ((bits & static_cast<uint32_t>(mask)) == static_cast<uint32_t>(mask))
        return 0;
    return linuxif_cap_permitted(ip, mask & MAY_READ, mask & MAY_WRITE, mask & MAY_EXEC) ? 0 : -LINUXIF_EACCES;
}

int permission(linuxif_inode *ip, int mask)
{
    if (mask == 0)
        return 0;
    // A file system's own permission hook answers alone: neither the read-only test nor the mode
    // bits below are consulted as well.
    if (ip->i_op != nullptr && ip->i_op->permission != nullptr)
        return ip->i_op->permission(ip, mask);
    if ((mask & MAY_WRITE) && linuxif_IS_RDONLY(ip))
        return -LINUXIF_EROFS;
    return generic_permission(ip, mask);
}

// The sticky directory rule: only the owner of the directory or of the
// file (or a caller with the owner override) removes or renames it.
int may_delete(linuxif_inode *dir, linuxif_inode *victim)
{
    // Taking a name away changes the directory, so write and search permission on it come first.
    // Example of the sticky rule: in a directory of mode 01777 owned by uid 0, uid 1001 gets EPERM
    // for a file of uid 1000, while uid 1000 may remove it.
    int rc = permission(dir, MAY_WRITE | MAY_EXEC);
    if (rc != 0)
        return rc;
    uint32_t fsuid = linuxif_get_fsuid();
    if ((dir->i_mode & 01000) && fsuid != dir->i_uid && fsuid != victim->i_uid &&
        !linuxif_capable(LINUXIF_CAP_FOWNER))
        return -LINUXIF_EPERM;
    return 0;
}

// Accepts a single path component. "." and ".." are refused because the callers make, remove or
// look up real entries by this name. A slash is reported as EINVAL even when the name is also too
// long.
int check_name(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || strchr(name, '/') != nullptr)
        return -LINUXIF_EINVAL;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return -LINUXIF_EINVAL;
    if (len > LINUXIF_NAME_MAX)
        return -LINUXIF_ENAMETOOLONG;
    return 0;
}

// The name's cached entry, when there and still valid, else null.
linuxif_dentry *cached_locked(linuxif_dentry *parent, const char *name, int len)
{
    linuxif_dentry *d = linuxif_d_lookup(parent, name, len);
    const linuxif_fs_ops_t *fo = parent->d_sb->sb_fsops;
    if (d != nullptr && fo != nullptr && fo->fo_dentry_ops != nullptr && fo->fo_dentry_ops->d_revalidate != nullptr &&
        fo->fo_dentry_ops->d_revalidate(d, 0) == 0) {
        // A revalidate result of 0 means the entry no longer holds. It is taken out of the cache
        // before it is put, so that the lookup that follows asks the file system and does not find
        // the stale entry again. Without the hook, cached entries are trusted as they are.
        linuxif_d_drop(d);
        linuxif_dput(d);
        d = nullptr;
    }
    return d;
}

// The caller holds the directory's i_mutex. Returns an entry with a user, negative if the name
// does not exist, or an error pointer; never null. The cache is tried first, then the file
// system's lookup.
linuxif_dentry *lookup_locked(linuxif_dentry *parent, const char *name, int len)
{
    linuxif_inode *dir = parent->d_inode;
    linuxif_dentry *d = cached_locked(parent, name, len);
    if (d != nullptr)
        return d;
    if (dir->i_op == nullptr || dir->i_op->lookup == nullptr)
        return err_entry(-LINUXIF_ENOTDIR);
    linuxif_dentry *nd = linuxif_d_alloc(parent, name, len);
    if (nd == nullptr)
        return err_entry(-LINUXIF_ENOMEM);
    linuxif_dentry *r = dir->i_op->lookup(dir, nd, name, len);
    // Null from the hook means it used the entry handed in, with or without an inode. Anything
    // else, another entry or an error pointer, takes its place, so the unused one is dropped and
    // put.
    if (r == nullptr)
        return nd;
    linuxif_d_drop(nd);
    linuxif_dput(nd);
    return r;
}

int fill_stat(linuxif_dentry *d, linuxif_kstat_t *st)
{
    // A null st means the caller does not want attributes, and counts as success.
    if (st == nullptr)
        return 0;
    linuxif_inode *ip = d->d_inode;
    if (ip->i_op != nullptr && ip->i_op->getattr != nullptr)
        return ip->i_op->getattr(nullptr, d, st);
    linuxif_generic_fillattr(ip, st, ip->i_blksize);
    return 0;
}

// Hands the entry's inode to the host with a reference, and its attributes.
int hand_out(linuxif_dentry *d, linuxif_inode **ipp, linuxif_kstat_t *st)
{
    int rc = fill_stat(d, st);
    if (rc == 0 && ipp != nullptr) {
        *ipp = linuxif_igrab(d->d_inode);
        if (*ipp == nullptr)
            rc = -LINUXIF_ESTALE;
    }
    return rc;
}

// Looks name up under a directory the caller locked: an entry with a user
// (maybe negative), or an error pointer.
struct DirCall {
    linuxif_inode *dir;
    linuxif_dentry *parent = nullptr;
    explicit DirCall(linuxif_inode *d) : dir(d) {}
    // The name (when given) and the directory checked, the caller's access
    // to the directory tested, and its entry taken.
    int begin(int mask, const char *name = nullptr)
    {
        int rc = name != nullptr ? check_name(name) : 0;
        if (rc != 0)
            return rc;
        if (!is_dir(dir))
            return -LINUXIF_ENOTDIR;
        rc = permission(dir, mask);
        if (rc != 0)
            return rc;
        parent = entry_of(dir);
        return parent == nullptr ? -LINUXIF_ENOMEM : 0;
    }
    // The name under the directory (the caller holds its i_mutex).
    linuxif_dentry *lookup(const char *name) { return lookup_locked(parent, name, static_cast<int>(strlen(name))); }
    // The same for a name the caller's own lookup has just found absent: a
    // cached entry still counts, else a new negative one stands for the
    // miss, as the kernel hands its create the entry of its lookup.
    linuxif_dentry *lookup_missed(const char *name)
    {
        int len = static_cast<int>(strlen(name));
        linuxif_dentry *d = cached_locked(parent, name, len);
        if (d != nullptr)
            return d;
        d = linuxif_d_alloc(parent, name, len);
        return d != nullptr ? d : err_entry(-LINUXIF_ENOMEM);
    }
    // Puts the directory's entry at the end of the caller's scope, on early returns too. By then
    // the callers have released i_mutex, so the put runs outside it.
    ~DirCall() { linuxif_dput(parent); }
    DirCall(const DirCall &) = delete;
    DirCall &operator=(const DirCall &) = delete;
};

// The set-ID bits a change takes away, as the kernel's VFS takes them:
// set-user-ID, and set-group-ID where it marks a group-executable file or
// the caller is outside the file's group (and without CAP_FSETID). A write
// or size change of a regular file by a caller without CAP_FSETID drops
// them, and so does a change of owner or group of anything but a
// directory, whoever makes it.
uint32_t setid_to_drop(linuxif_inode *ip, bool owner_change)
{
    uint32_t mode = ip->i_mode;
    bool fsetid = linuxif_capable(LINUXIF_CAP_FSETID) != 0;
    // For a change of owner only directories are exempt, and CAP_FSETID does not help. For a write
    // or a size change, anything but a regular file is exempt, and so is a caller with CAP_FSETID.
    if (owner_change ? is_dir(ip) : ((mode & kTypeMask) != kReg || fsetid))
        return 0;
    uint32_t drop = mode & 04000;
    // A file of mode 06755 written without CAP_FSETID loses 06000. One of mode 02644 has no group
    // execute bit, so it keeps 02000 when the writer is in the file's group and loses it when not.
    if ((mode & 02000) && ((mode & 00010) || (!fsetid && !linuxif_in_group_p(ip->i_gid))))
        drop |= 02000;
    return drop;
}

// The set-ID bits an attribute change drops, as a mode change in the same
// record (i_mutex held): unchecked for a size change, whose writer need
// not own the file.
void drop_setid(linuxif_inode *ip, linuxif_iattr_t *attr)
{
    uint32_t valid = attr->ia_valid;
    bool owner = (valid & (LINUXIF_ATTR_UID | LINUXIF_ATTR_GID)) != 0;
    // Both reasons may hold in one record, so their bits are joined.
    uint32_t drop = (owner ? setid_to_drop(ip, true) : 0) |
                    ((valid & LINUXIF_ATTR_SIZE) ? setid_to_drop(ip, false) : 0);
    if (drop == 0)
        return;
    // If the record already carries a mode, the bits are taken from that one, or the change would
    // bring back what is being dropped. Otherwise the inode's present mode is the base.
    uint32_t mode = (valid & LINUXIF_ATTR_MODE) ? attr->ia_mode : ip->i_mode;
    attr->ia_mode = mode & ~drop;
    attr->ia_valid |= LINUXIF_ATTR_MODE | (owner ? 0 : LINUXIF_ATTR_FORCE);
}

// Applies a record under the inode's i_mutex, so the caller must not hold it. Truncating opens and
// creations come here directly, having done their own access tests; setattr comes here after its
// tests.
int do_setattr(linuxif_dentry *d, linuxif_iattr_t *attr)
{
    linuxif_inode *ip = d->d_inode;
    bool size = (attr->ia_valid & LINUXIF_ATTR_SIZE) != 0;
    linuxif_lock_i_mutex(ip);
    // Has to run under i_mutex, as it works out the new mode from the present one, and before the
    // hook or the checks, which act on the record it edits.
    drop_setid(ip, attr);
    if (size)
        linuxif_down_write_alloc_sem(ip);
    int rc;
    // A setattr hook takes over both the checks and the changes. The code after it serves file
    // systems without one.
    if (ip->i_op != nullptr && ip->i_op->setattr != nullptr) {
        rc = ip->i_op->setattr(d, attr);
    } else {
        rc = linuxif_inode_change_ok(ip, attr);
        if (rc == 0) {
            // Only the low 12 bits come from the record, so a mode passed with or without type
            // bits cannot turn the file into another type.
            if (attr->ia_valid & LINUXIF_ATTR_MODE)
                ip->i_mode = (ip->i_mode & kTypeMask) | (attr->ia_mode & 07777);
            if (attr->ia_valid & LINUXIF_ATTR_UID)
                ip->i_uid = attr->ia_uid;
            if (attr->ia_valid & LINUXIF_ATTR_GID)
                ip->i_gid = attr->ia_gid;
            if (size)
                rc = linuxif_vmtruncate(ip, attr->ia_size);
        }
    }
    if (size)
        linuxif_up_write_alloc_sem(ip);
    linuxif_unlock_i_mutex(ip);
    return rc;
}

} // namespace

linuxif_inode *linuxif_vfs_root(linuxif_super_block *sb)
{
    linuxif_dentry *root = linuxif_get_s_root(sb);
    // The inode comes with a reference the host must give back, or is null if the superblock has
    // no root.
    return root != nullptr ? linuxif_igrab(linuxif_dentry_inode(root)) : nullptr;
}

int linuxif_vfs_lookup(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred, linuxif_inode **ipp,
                       linuxif_kstat_t *st)
{
    int beside = 0;
    return linuxif_vfs_lookup_beside(dir, name, cred, ipp, st, &beside);
}

// Success gives a referenced inode, its attributes when st is set, and in *beside the entry's
// d_beside mark. *beside is 0 on any failure.
int linuxif_vfs_lookup_beside(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred,
                              linuxif_inode **ipp, linuxif_kstat_t *st, int *beside)
{
    *beside = 0;
    AsCaller as(cred);
    DirCall call(dir);
    int rc = call.begin(MAY_EXEC, name);
    if (rc != 0)
        return rc;
    linuxif_lock_i_mutex(dir);
    linuxif_dentry *d = call.lookup(name);
    linuxif_unlock_i_mutex(dir);
    if (linuxif_IS_ERR(d))
        return static_cast<int>(linuxif_PTR_ERR(d));
    // A negative entry is a successful lookup of a missing name, and becomes ENOENT only here.
    rc = linuxif_dentry_inode(d) == nullptr ? -LINUXIF_ENOENT : hand_out(d, ipp, st);
    if (rc == 0) {
        // d_beside is read under sb_lock, the same lock entry_of holds when it reads the mark.
        pthread_mutex_lock(&d->d_sb->sb_lock);
        *beside = d->d_beside;
        pthread_mutex_unlock(&d->d_sb->sb_lock);
    }
    linuxif_dput(d);
    return rc;
}

// Gives back n references in one call, for a host that counts how often it was handed the inode. n
// must not exceed the references the host holds, and ip may be gone afterwards.
void linuxif_vfs_forget(linuxif_inode *ip, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        linuxif_iput_real(ip);
}

int linuxif_vfs_getattr(linuxif_inode *ip, const linuxif_vfs_cred_t *cred, linuxif_kstat_t *st)
{
    AsCaller as(cred);
    // Attributes need no permission on the file itself, so none is tested. The entry is there
    // because a getattr hook takes an entry, not an inode.
    linuxif_dentry *d = entry_of(ip);
    if (d == nullptr)
        return -LINUXIF_ENOMEM;
    int rc = fill_stat(d, st);
    linuxif_dput(d);
    return rc;
}

namespace {
// An attribute change by name, or through a file open for writing.
int setattr(linuxif_inode *ip, linuxif_file *f, linuxif_iattr_t *attr, linuxif_kstat_t *st)
{
    // ATTR_FORCE is stripped from what the host passes, because it makes linuxif_inode_change_ok
    // skip its tests.
    uint32_t valid = attr->ia_valid & ~LINUXIF_ATTR_FORCE;
    attr->ia_valid = valid;
    // Nothing to change, so the present attributes are returned, even on a read-only mount. The
    // null cred keeps the identity that the calling host function has already put on the task.
    if (valid == 0)
        return linuxif_vfs_getattr(ip, nullptr, st);
    if (linuxif_IS_RDONLY(ip))
        return -LINUXIF_EROFS;
    // Times set to now need ownership or write permission; a size change
    // needs write permission (truncate by name).
    bool owner = linuxif_get_fsuid() == ip->i_uid || linuxif_capable(LINUXIF_CAP_FOWNER);
    // True when a time is to be set and neither explicit-time flag is present. A record with
    // ATIME, MTIME and MTIME_SET is not "to now" and falls under the ownership rule in
    // linuxif_inode_change_ok.
    bool tonow = (valid & (LINUXIF_ATTR_ATIME | LINUXIF_ATTR_MTIME)) &&
                 !(valid & (LINUXIF_ATTR_ATIME_SET | LINUXIF_ATTR_MTIME_SET));
    int rc = 0;
    if (tonow && !owner)
        rc = permission(ip, MAY_WRITE);
    if (rc == 0 && (valid & LINUXIF_ATTR_SIZE)) {
        if (is_dir(ip))
            return -LINUXIF_EISDIR;
        if ((ip->i_mode & kTypeMask) != kReg)
            return -LINUXIF_EINVAL;
        // Through an open file the right to write was settled when it was opened, so the file's
        // mode is tested and not the permissions of the moment. By name, write permission is
        // needed now.
        if (f == nullptr)
            rc = permission(ip, MAY_WRITE);
        else if (!(f->f_mode & LINUXIF_FMODE_WRITE))
            rc = -LINUXIF_EINVAL;
    }
    if (rc != 0)
        return rc;
    // One reading of the clock serves both times, so they come out equal when both are set.
    if (tonow) {
        linuxif_timespec_t t;
        now(&t);
        if (valid & LINUXIF_ATTR_ATIME)
            attr->ia_atime = t;
        if (valid & LINUXIF_ATTR_MTIME)
            attr->ia_mtime = t;
    }
    linuxif_dentry *d = entry_of(ip);
    if (d == nullptr)
        return -LINUXIF_ENOMEM;
    rc = do_setattr(d, attr);
    if (rc == 0)
        rc = fill_stat(d, st);
    linuxif_dput(d);
    return rc;
}
} // namespace

int linuxif_vfs_setattr(linuxif_inode *ip, linuxif_iattr_t *attr, const linuxif_vfs_cred_t *cred,
                        linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return setattr(ip, nullptr, attr, st);
}

int linuxif_vfs_fsetattr(linuxif_file *f, linuxif_iattr_t *attr, const linuxif_vfs_cred_t *cred,
                         linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return setattr(f->f_inode, f, attr, st);
}

int linuxif_vfs_access(linuxif_inode *ip, int mask, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    // Bits beyond read, write and execute are dropped. A mask of 0 asks for nothing and succeeds.
    return permission(ip, mask & 7);
}

int linuxif_vfs_readlink(linuxif_inode *ip, char *buf, int len, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    // Anything but a symbolic link is refused with EINVAL, as is a link whose file system cannot
    // read it. The hook's own result is returned unchanged.
    if ((ip->i_mode & kTypeMask) != kLnk || ip->i_op == nullptr || ip->i_op->readlink == nullptr)
        return -LINUXIF_EINVAL;
    linuxif_dentry *d = entry_of(ip);
    if (d == nullptr)
        return -LINUXIF_ENOMEM;
    int rc = ip->i_op->readlink(d, buf, len);
    linuxif_dput(d);
    return rc;
}

namespace {
enum class Make { Node, Dir, Link, File };

// Creation under the directory's i_mutex: the name must not exist. After
// a miss (the caller's lookup found the name absent just before) it is not
// asked for again: the file system's creation answers for a name made
// meanwhile elsewhere.
int make(linuxif_inode *dir, const char *name, Make what, uint32_t mode, uint64_t dev, const char *target,
         uint32_t flags, linuxif_inode **ipp, linuxif_kstat_t *st, linuxif_file **fp, bool after_miss = false)
{
    DirCall call(dir);
    // Creating a name needs write and search permission on the directory. The call also proves dir
    // is a directory before its operations table is used.
    int rc = call.begin(MAY_WRITE | MAY_EXEC, name);
    if (rc != 0)
        return rc;
    const linuxif_inode_ops_t *op = dir->i_op;
    linuxif_lock_i_mutex(dir);
    linuxif_dentry *d = after_miss ? call.lookup_missed(name) : call.lookup(name);
    if (linuxif_IS_ERR(d)) {
        linuxif_unlock_i_mutex(dir);
        return static_cast<int>(linuxif_PTR_ERR(d));
    }
    bool exists = linuxif_dentry_inode(d) != nullptr;
    // An existing name is an error except for an open with create and without O_EXCL, which goes
    // on to open the file that is there. mkdir, mknod and symlink get EEXIST.
    if (exists && (what != Make::File || (flags & LINUXIF_O_EXCL))) {
        rc = -LINUXIF_EEXIST;
    } else if (!exists) {
        switch (what) {
        case Make::Node:
            rc = op->mknod != nullptr ? op->mknod(dir, d, mode, dev) : -LINUXIF_EPERM;
            break;
        case Make::Dir:
            rc = op->mkdir != nullptr ? op->mkdir(dir, d, mode & 07777) : -LINUXIF_EPERM;
            break;
        case Make::Link:
            rc = op->symlink != nullptr ? op->symlink(dir, d, target) : -LINUXIF_EPERM;
            break;
        case Make::File: {
            int fmode = fmode_of(flags);
            // The access wanted, written as owner bits: read-only gives 0400, write-only 0200,
            // read-write 0600. The create hook receives it apart from the new file's mode.
            int amode = ((fmode & LINUXIF_FMODE_READ) ? 0400 : 0) | ((fmode & LINUXIF_FMODE_WRITE) ? 0200 : 0);
            rc = op->create != nullptr ? op->create(dir, d, kReg | (mode & 07777), amode,
                                                    (flags & LINUXIF_O_EXCL) != 0, (flags & LINUXIF_O_TRUNC) != 0)
                                       : -LINUXIF_EACCES;
            break;
        }
        }
        // A hook that reports success but leaves no inode on the entry would make the steps below
        // follow a null pointer, so it is treated as a name that is not there.
        if (rc == 0 && linuxif_dentry_inode(d) == nullptr)
            rc = -LINUXIF_ENOENT;
        // A new entry joins the cache as its lookup's would have.
        if (rc == 0 && after_miss)
            linuxif_d_add(d, nullptr);
    }
    linuxif_unlock_i_mutex(dir);
    // Runs after the directory is unlocked; the file's own i_mutex is taken inside do_setattr.
    // Permission is tested only for a file that already existed: a new file of mode 0444 may be
    // opened for writing by the call that creates it.
    if (rc == 0 && what == Make::File) {
        linuxif_inode *ip = linuxif_dentry_inode(d);
        if (is_dir(ip))
            rc = -LINUXIF_EISDIR;
        else if (exists)
            rc = permission(ip, ((fmode_of(flags) & LINUXIF_FMODE_READ) ? MAY_READ : 0) |
                                    ((fmode_of(flags) & LINUXIF_FMODE_WRITE) ? MAY_WRITE : 0));
        // Only an existing file needs cutting here. For a new one the create hook was told of
        // O_TRUNC.
        if (rc == 0 && exists && (flags & LINUXIF_O_TRUNC)) {
            linuxif_iattr_t a{};
            a.ia_valid = LINUXIF_ATTR_SIZE;
            rc = do_setattr(d, &a);
        }
        if (rc == 0)
            rc = open_entry(d, flags, fp);
    }
    if (rc == 0)
        rc = hand_out(d, ipp, st);
    // The file was opened but its inode or attributes could not be handed out. It is closed again
    // and *fp cleared, so that a failed call leaves the host nothing to release.
    if (rc != 0 && fp != nullptr && *fp != nullptr) {
        linuxif_fput(*fp);
        *fp = nullptr;
    }
    linuxif_dput(d);
    return rc;
}
} // namespace

int linuxif_vfs_mknod(linuxif_inode *dir, const char *name, uint32_t mode, uint64_t dev,
                      const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return make(dir, name, Make::Node, mode, dev, nullptr, 0, ipp, st, nullptr);
}

int linuxif_vfs_mkdir(linuxif_inode *dir, const char *name, uint32_t mode, const linuxif_vfs_cred_t *cred,
                      linuxif_inode **ipp, linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return make(dir, name, Make::Dir, mode, 0, nullptr, 0, ipp, st, nullptr);
}

int linuxif_vfs_symlink(linuxif_inode *dir, const char *name, const char *target, const linuxif_vfs_cred_t *cred,
                        linuxif_inode **ipp, linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return make(dir, name, Make::Link, 0777, 0, target, 0, ipp, st, nullptr);
}

int linuxif_vfs_create(linuxif_inode *dir, const char *name, uint32_t mode, uint32_t flags,
                       const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st,
                       linuxif_file **fp)
{
    AsCaller as(cred);
    *fp = nullptr;
    // O_CREAT is added to whatever the host passed, and ends up in the open file's f_flags.
    return make(dir, name, Make::File, mode, 0, nullptr, flags | LINUXIF_O_CREAT, ipp, st, fp);
}

int linuxif_vfs_mkdir_after_miss(linuxif_inode *dir, const char *name, uint32_t mode,
                                 const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return make(dir, name, Make::Dir, mode, 0, nullptr, 0, ipp, st, nullptr, true);
}

int linuxif_vfs_symlink_after_miss(linuxif_inode *dir, const char *name, const char *target,
                                   const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st)
{
    AsCaller as(cred);
    return make(dir, name, Make::Link, 0777, 0, target, 0, ipp, st, nullptr, true);
}

int linuxif_vfs_create_after_miss(linuxif_inode *dir, const char *name, uint32_t mode, uint32_t flags,
                                  const linuxif_vfs_cred_t *cred, linuxif_inode **ipp, linuxif_kstat_t *st,
                                  linuxif_file **fp)
{
    AsCaller as(cred);
    *fp = nullptr;
    return make(dir, name, Make::File, mode, 0, nullptr, flags | LINUXIF_O_CREAT, ipp, st, fp, true);
}

namespace {
int remove(linuxif_inode *dir, const char *name, bool rmdir)
{
    DirCall call(dir);
    // Only search permission is asked for at first. Write permission is tested in may_delete once
    // the name has been looked up, so a missing name gives ENOENT and a wrong type ENOTDIR or
    // EISDIR, even in a directory the caller cannot write.
    int rc = call.begin(MAY_EXEC, name);
    if (rc != 0)
        return rc;
    linuxif_lock_i_mutex(dir);
    linuxif_dentry *d = call.lookup(name);
    if (linuxif_IS_ERR(d)) {
        linuxif_unlock_i_mutex(dir);
        return static_cast<int>(linuxif_PTR_ERR(d));
    }
    linuxif_inode *victim = linuxif_dentry_inode(d);
    if (victim == nullptr)
        rc = -LINUXIF_ENOENT;
    else if (rmdir && !is_dir(victim))
        rc = -LINUXIF_ENOTDIR;
    else if (!rmdir && is_dir(victim))
        rc = -LINUXIF_EISDIR;
    else
        rc = may_delete(dir, victim);
    if (rc == 0) {
        int (*fn)(linuxif_inode *, linuxif_dentry *) = rmdir ? dir->i_op->rmdir : dir->i_op->unlink;
        // The victim's i_mutex is taken inside the directory's, the order the other calls here
        // follow for a directory and a file in it.
        linuxif_lock_i_mutex(victim);
        rc = fn != nullptr ? fn(dir, d) : -LINUXIF_EPERM;
        linuxif_unlock_i_mutex(victim);
        // The entry still names the removed file. Dropping it before the directory is unlocked
        // makes the next lookup of the name ask the file system.
        if (rc == 0)
            linuxif_d_drop(d);
    }
    linuxif_unlock_i_mutex(dir);
    linuxif_dput(d);
    return rc;
}
} // namespace

int linuxif_vfs_unlink(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return remove(dir, name, false);
}

int linuxif_vfs_rmdir(linuxif_inode *dir, const char *name, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return remove(dir, name, true);
}

int linuxif_rename_need_target_unlock(void) { return 1; }

namespace {
// The order is: names, same superblock, access to both directories, locks, lookups, checks on what
// was found, then the file system's rename. With after_miss the caller has just found the target
// name absent, which may spare its lookup.
int rename_names(linuxif_inode *sdir, const char *sname, linuxif_inode *tdir, const char *tname, bool after_miss)
{
    int rc = check_name(sname);
    if (rc == 0)
        rc = check_name(tname);
    if (rc != 0)
        return rc;
    if (sdir->i_sb != tdir->i_sb)
        return -LINUXIF_EXDEV;
    DirCall scall(sdir);
    DirCall tcall(tdir);
    rc = scall.begin(MAY_WRITE | MAY_EXEC);
    if (rc == 0)
        rc = tcall.begin(MAY_WRITE | MAY_EXEC);
    if (rc != 0)
        return rc;
    linuxif_super_block *sb = sdir->i_sb;
    bool cross = sdir != tdir;
    // Two directories need a fixed order, or a rename from A to B and one from B to A could each
    // hold one lock and wait for the other. The superblock's rename mutex comes first, then both
    // i_mutexes by address. It also holds off other renames between directories while the parents
    // are walked below.
    if (cross) {
        linuxif_mutex_lock(&sb->sb_rename_mutex);
        linuxif_inode *first = sdir < tdir ? sdir : tdir;
        linuxif_lock_i_mutex(first);
        linuxif_lock_i_mutex(first == sdir ? tdir : sdir);
    } else {
        linuxif_lock_i_mutex(sdir);
    }
    linuxif_dentry *sd = lookup_locked(scall.parent, sname, static_cast<int>(strlen(sname)));
    linuxif_dentry *td = nullptr;
    if (!linuxif_IS_ERR(sd)) {
        const int tlen = static_cast<int>(strlen(tname));
        // After a miss, only a name this layer holds no entry for is taken
        // as absent unasked; an entry, even one that no longer holds, sends
        // the rename through a full lookup, so that a name made meanwhile
        // is known as the victim it is.
        linuxif_dentry *known = after_miss ? linuxif_d_lookup(tcall.parent, tname, tlen) : nullptr;
        if (after_miss && known == nullptr) {
            td = linuxif_d_alloc(tcall.parent, tname, tlen);
            if (td == nullptr)
                td = err_entry(-LINUXIF_ENOMEM);
        } else {
            // This user came from the probe of the cache alone; the full lookup takes its own.
            if (known != nullptr)
                linuxif_dput(known);
            td = lookup_locked(tcall.parent, tname, tlen);
        }
    }
    linuxif_inode *src = nullptr;
    linuxif_inode *victim = nullptr;
    if (linuxif_IS_ERR(sd)) {
        rc = static_cast<int>(linuxif_PTR_ERR(sd));
        // An error pointer must not reach the puts at the end, so it is replaced by null once its
        // code is saved. td is still null when the source lookup failed, as the target is not
        // looked up then.
        sd = nullptr;
    } else if (linuxif_IS_ERR(td)) {
        rc = static_cast<int>(linuxif_PTR_ERR(td));
        td = nullptr;
    } else if ((src = linuxif_dentry_inode(sd)) == nullptr) {
        rc = -LINUXIF_ENOENT;
    } else {
        victim = linuxif_dentry_inode(td);
        // Two names of one file: the rename succeeds and both names stay. The value 1 keeps the
        // rename step below from running and is turned into 0 on return.
        if (victim == src) {
            rc = 1;   // the same file: nothing to do
        } else if (victim != nullptr && is_dir(src) && !is_dir(victim)) {
            rc = -LINUXIF_ENOTDIR;
        } else if (victim != nullptr && !is_dir(src) && is_dir(victim)) {
            rc = -LINUXIF_EISDIR;
        } else {
            // The source name is taken out of sdir and a replaced target out of tdir, so each
            // falls under the removal rule of its own directory.
            rc = may_delete(sdir, src);
            if (rc == 0 && victim != nullptr)
                rc = may_delete(tdir, victim);
            // A directory cannot move below itself.
            if (rc == 0 && is_dir(src)) {
                // Climbs from the target directory to the root, which is its own parent. Moving /a
                // to /a/b/c starts at b, then reaches a, which is the source entry, and gives
                // EINVAL. If the walk ends at the root without meeting it, the move is allowed.
                for (linuxif_dentry *p = tcall.parent;; p = p->d_parent) {
                    if (p == sd) {
                        rc = -LINUXIF_EINVAL;
                        break;
                    }
                    if (p->d_parent == p)
                        break;
                }
            }
        }
    }
    if (rc == 0) {
        // The moved node's and the replaced node's own mutexes too, in
        // address order.
        linuxif_inode *first = victim != nullptr && victim < src ? victim : src;
        // With no victim, first is src and second is null, so one lock is taken. With a victim at
        // a lower address than src, first is the victim and second is src.
        linuxif_inode *second = first == src ? victim : src;
        linuxif_lock_i_mutex(first);
        if (second != nullptr)
            linuxif_lock_i_mutex(second);
        rc = sdir->i_op->rename != nullptr ? sdir->i_op->rename(sdir, sd, tdir, td) : -LINUXIF_EPERM;
        if (second != nullptr)
            linuxif_unlock_i_mutex(second);
        linuxif_unlock_i_mutex(first);
    }
    if (cross) {
        linuxif_unlock_i_mutex(sdir);
        linuxif_unlock_i_mutex(tdir);
        linuxif_mutex_unlock(&sb->sb_rename_mutex);
    } else {
        linuxif_unlock_i_mutex(sdir);
    }
    if (td != nullptr)
        linuxif_dput(td);
    if (sd != nullptr)
        linuxif_dput(sd);
    return rc == 1 ? 0 : rc;
}
} // namespace

int linuxif_vfs_rename(linuxif_inode *sdir, const char *sname, linuxif_inode *tdir, const char *tname,
                       const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return rename_names(sdir, sname, tdir, tname, false);
}

int linuxif_vfs_rename_after_miss(linuxif_inode *sdir, const char *sname, linuxif_inode *tdir, const char *tname,
                                  const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return rename_names(sdir, sname, tdir, tname, true);
}

int linuxif_vfs_link(linuxif_inode *ip, linuxif_inode *tdir, const char *tname, const linuxif_vfs_cred_t *cred,
                     linuxif_kstat_t *st)
{
    AsCaller as(cred);
    // A directory may not have a second name, whoever asks.
    if (is_dir(ip))
        return -LINUXIF_EPERM;
    if (ip->i_sb != tdir->i_sb)
        return -LINUXIF_EXDEV;
    DirCall call(tdir);
    int rc = call.begin(MAY_WRITE | MAY_EXEC, tname);
    if (rc != 0)
        return rc;
    // The link hook takes an entry for the existing file, not its inode. Any entry will do,
    // including an anonymous one.
    linuxif_dentry *src = entry_of(ip);
    if (src == nullptr)
        return -LINUXIF_ENOMEM;
    linuxif_lock_i_mutex(tdir);
    linuxif_dentry *d = call.lookup(tname);
    if (linuxif_IS_ERR(d)) {
        rc = static_cast<int>(linuxif_PTR_ERR(d));
        d = nullptr;
    } else if (linuxif_dentry_inode(d) != nullptr) {
        rc = -LINUXIF_EEXIST;
    } else {
        // Locked inside the target directory's i_mutex, like the victim in remove. The attributes
        // are read after both locks are released, and show the file with its new name counted.
        linuxif_lock_i_mutex(ip);
        rc = tdir->i_op->link != nullptr ? tdir->i_op->link(src, tdir, d) : -LINUXIF_EPERM;
        linuxif_unlock_i_mutex(ip);
    }
    linuxif_unlock_i_mutex(tdir);
    if (rc == 0)
        rc = fill_stat(d, st);
    if (d != nullptr)
        linuxif_dput(d);
    linuxif_dput(src);
    return rc;
}

int linuxif_vfs_open(linuxif_inode *ip, uint32_t flags, const linuxif_vfs_cred_t *cred, linuxif_file **fp)
{
    AsCaller as(cred);
    *fp = nullptr;
    uint32_t type = ip->i_mode & kTypeMask;
    int fmode = fmode_of(flags);
    // Links are not followed here: the host resolves them before it opens. Directories can be
    // opened for reading only, and device nodes, pipes and the like not at all.
    if (type == kLnk)
        return -LINUXIF_ELOOP;
    if (type == kDir && (fmode & LINUXIF_FMODE_WRITE))
        return -LINUXIF_EISDIR;
    if (type != kDir && type != kReg)
        return -LINUXIF_ENXIO;
    int rc = permission(ip, ((fmode & LINUXIF_FMODE_READ) ? MAY_READ : 0) | ((fmode & LINUXIF_FMODE_WRITE) ? MAY_WRITE : 0));
    if (rc != 0)
        return rc;
    linuxif_dentry *d = entry_of(ip);
    if (d == nullptr)
        return -LINUXIF_ENOMEM;
    // O_TRUNC works only together with write access; on a read-only open it is ignored. do_setattr
    // may be called directly because write permission was tested just above. The cut is made
    // before the file system's open hook runs.
    if (type == kReg && (flags & LINUXIF_O_TRUNC) && (fmode & LINUXIF_FMODE_WRITE)) {
        linuxif_iattr_t a{};
        a.ia_valid = LINUXIF_ATTR_SIZE;
        rc = do_setattr(d, &a);
    }
    if (rc == 0)
        rc = open_entry(d, flags, fp);
    linuxif_dput(d);
    return rc;
}

namespace {
long transfer(linuxif_file *f, void *buf, uint64_t len, uint64_t off, bool write)
{
    linuxif_inode *ip = f->f_inode;
    // The mode the file was opened with decides, not the permissions of the moment, so a file
    // stays writable to its holder after a chmod.
    if (!(f->f_mode & (write ? LINUXIF_FMODE_WRITE : LINUXIF_FMODE_READ)))
        return -LINUXIF_EBADF;
    if (is_dir(ip))
        return -LINUXIF_EISDIR;
    const linuxif_file_ops_t *fop = ip->i_fop;
    long (*fn)(linuxif_inode *, int, int, int, const linuxif_iovec_t *, int, uint64_t *) =
        fop == nullptr ? nullptr : write ? fop->write : fop->read;
    if (fn == nullptr)
        return -LINUXIF_EINVAL;
    // The offset comes from the caller and moves only in this local copy. f_pos is neither used
    // nor changed, so transfers through one open file do not disturb each other's position.
    linuxif_iovec_t iov = {buf, len};
    uint64_t pos = off;
    // A write by a caller without CAP_FSETID drops the set-ID bits first.
    if (write && (ip->i_mode & 06000) != 0 && setid_to_drop(ip, false) != 0) {
        linuxif_iattr_t a{};
        a.ia_valid = LINUXIF_ATTR_MODE | LINUXIF_ATTR_FORCE;
        a.ia_mode = ip->i_mode & ~setid_to_drop(ip, false);
        int rc = do_setattr(f->f_dentry, &a);
        if (rc != 0)
            return rc;
    }
    // Writers to one inode take turns under i_mutex; readers go in without it, so any ordering
    // between reads and writes is up to the file system.
    if (write)
        linuxif_lock_i_mutex(ip);
    long rc = fn(ip, LINUXIF_UIO_SYSSPACE, static_cast<int>(f->f_flags), 0, &iov, 1, &pos);
    if (write)
        linuxif_unlock_i_mutex(ip);
    return rc;
}
} // namespace

long linuxif_vfs_read(linuxif_file *f, void *buf, uint64_t len, uint64_t off, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return transfer(f, buf, len, off, false);
}

long linuxif_vfs_write(linuxif_file *f, const void *buf, uint64_t len, uint64_t off, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return transfer(f, const_cast<void *>(buf), len, off, true);
}

int linuxif_vfs_flush(linuxif_file *f, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    linuxif_inode *ip = f->f_inode;
    // A file system without a flush hook has nothing to do at this point, which is success.
    // linuxif_vfs_fsync differs: it reports EINVAL without its hook, so the host does not take
    // data for stored when nothing was done.
    return ip->i_fop != nullptr && ip->i_fop->flush != nullptr ? ip->i_fop->flush(ip) : 0;
}

int linuxif_vfs_release(linuxif_file *f, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    // Frees f, which must not be used again. The result is 0 whatever the close hook said, so
    // write errors have to be collected earlier through flush or fsync.
    linuxif_fput(f);
    return 0;
}

int linuxif_vfs_fsync(linuxif_file *f, int datasync, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    linuxif_inode *ip = f->f_inode;
    if (ip->i_fop == nullptr || ip->i_fop->fsync == nullptr)
        return -LINUXIF_EINVAL;
    return ip->i_fop->fsync(f, f->f_dentry, datasync);
}

int linuxif_vfs_fallocate(linuxif_file *f, int mode, uint64_t off, uint64_t len, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    linuxif_inode *ip = f->f_inode;
    if (mode & ~LINUXIF_FALLOC_KEEP_SIZE)
        return -LINUXIF_EOPNOTSUPP;
    // The second test catches a range that wraps past 64 bits: an offset of 2^64 - 1 with length 2
    // sums to 1, which is less than the offset.
    if (len == 0 || off + len < off)
        return -LINUXIF_EINVAL;
    if (!(f->f_mode & LINUXIF_FMODE_WRITE))
        return -LINUXIF_EBADF;
    if (is_dir(ip))
        return -LINUXIF_EISDIR;
    if ((ip->i_mode & kTypeMask) != kReg)
        return -LINUXIF_ENODEV;
    if (ip->i_fop == nullptr || ip->i_fop->fallocate == nullptr)
        return -LINUXIF_EOPNOTSUPP;
    linuxif_lock_i_mutex(ip);
    int rc = ip->i_fop->fallocate(ip, (mode & LINUXIF_FALLOC_KEEP_SIZE) != 0, off, len);
    linuxif_unlock_i_mutex(ip);
    return rc;
}

int linuxif_vfs_lock(linuxif_file *f, int cmd, int posix, linuxif_vfs_lock_t *lk, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    linuxif_inode *ip = f->f_inode;
    // An end of -1 is let through as a range without a fixed end; any other end must not lie
    // before the start. A range whose end equals its start is accepted.
    if (cmd < 5 || cmd > 7 || lk->type < 0 || lk->type > 2 || lk->start < 0 || (lk->end != -1 && lk->end < lk->start))
        return -LINUXIF_EINVAL;
    // A type 0 lock needs a file open for reading and type 1 one open for writing. Command 5 is
    // exempt, as are locks that are not posix ones.
    if (posix && cmd != 5 && ((lk->type == 0 && !(f->f_mode & LINUXIF_FMODE_READ)) ||
                              (lk->type == 1 && !(f->f_mode & LINUXIF_FMODE_WRITE))))
        return -LINUXIF_EBADF;
    if (ip->i_fop == nullptr || ip->i_fop->flock == nullptr)
        return -LINUXIF_ENOLCK;
    linuxif_file_lock fl{};
    fl.fl_flags = posix ? 0x1 : 0;
    fl.fl_pid = linuxif_get_tgid();
    fl.fl_file = f;
    fl.fl_type = lk->type;
    // A lock that is not a posix one covers the whole file, whatever range lk holds.
    fl.fl_start = posix ? lk->start : 0;
    fl.fl_end = posix ? lk->end : -1;
    int rc = ip->i_fop->flock(ip, cmd, &fl);
    // Command 5 is the one that answers through lk: what the hook left in the record is copied
    // back. For the other commands lk stays as the caller filled it.
    if (rc == 0 && cmd == 5) {
        lk->type = fl.fl_type;
        lk->start = fl.fl_start;
        lk->end = fl.fl_end;
        lk->pid = fl.fl_pid;
    }
    return rc;
}

int linuxif_vfs_readdir_as(linuxif_file *f, linuxif_filldir_t fill, void *buf, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    return linuxif_vfs_readdir(f, fill, buf);
}

int linuxif_vfs_ioctl(linuxif_inode *ip, linuxif_file *f, unsigned int cmd, unsigned long arg,
                      const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    // Without a hook no command is known, which callers expect as ENOTTY. No access check is made
    // here, and cmd and arg go to the hook untouched.
    if (ip->i_fop == nullptr || ip->i_fop->ioctl == nullptr)
        return -LINUXIF_ENOTTY;
    return ip->i_fop->ioctl(ip, f, cmd, arg);
}

int linuxif_vfs_statfs(linuxif_super_block *sb, linuxif_kstatfs *st, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    const linuxif_fs_ops_t *fo = sb->sb_fsops;
    if (fo == nullptr || fo->fo_statfs == nullptr)
        return -LINUXIF_ENOSYS;
    return fo->fo_statfs(sb, st);
}

// ---------------------------------------------------------------------------
// Extended attributes: the kernel's checks around the user namespace's
// handler.

namespace {
constexpr char kUserPrefix[] = "user.";
// sizeof counts the closing null byte, so one is taken off: 5 characters.
constexpr size_t kUserPrefixLen = sizeof kUserPrefix - 1;
constexpr size_t kXattrNameMax = 255;
constexpr size_t kXattrSizeMax = 65536;

const linuxif_xattr_ops_t *xattr_ops(linuxif_inode *ip)
{
    const linuxif_fs_ops_t *fo = ip->i_sb->sb_fsops;
    return fo != nullptr ? fo->fo_xattr_ops : nullptr;
}

// The name behind the prefix, or an error.
int user_name(linuxif_inode *ip, const char *name, const char **suffix)
{
    // Reads at most 256 bytes of the name, enough to tell a name of 255 from one that is too long.
    // The limit counts the prefix. A null or empty name gives ERANGE as well.
    size_t len = name != nullptr ? strnlen(name, kXattrNameMax + 1) : 0;
    if (len == 0 || len > kXattrNameMax)
        return -LINUXIF_ERANGE;
    // Names outside the user namespace are refused here and do not reach the handler. Success also
    // means the handler table exists, so callers use xattr_ops(ip) afterwards without testing it
    // again.
    if (strncmp(name, kUserPrefix, kUserPrefixLen) != 0 || xattr_ops(ip) == nullptr)
        return -LINUXIF_EOPNOTSUPP;
    *suffix = name + kUserPrefixLen;
    return 0;
}

int xattr_permission(linuxif_inode *ip, int mask)
{
    uint32_t type = ip->i_mode & kTypeMask;
    // User attributes belong to regular files and directories. On any other type a change gives
    // EPERM, while a read gives ENODATA, as if the attribute were not set. In a sticky directory
    // that others may write, only the owner or a caller with CAP_FOWNER may change them.
    if (mask & MAY_WRITE) {
        if (linuxif_IS_RDONLY(ip))
            return -LINUXIF_EROFS;
        if (type != kReg && type != kDir)
            return -LINUXIF_EPERM;
        if (type == kDir && (ip->i_mode & 01000) && linuxif_get_fsuid() != ip->i_uid &&
            !linuxif_capable(LINUXIF_CAP_FOWNER))
            return -LINUXIF_EPERM;
    } else if (type != kReg && type != kDir) {
        return -LINUXIF_ENODATA;
    }
    return permission(ip, mask);
}

// Serves both setting and removing: a null value tells the handler to remove the name. The checks
// run before i_mutex is taken, and only the handler's change runs under it.
int change_xattr(linuxif_inode *ip, const char *name, const void *value, size_t size, int flags)
{
    const char *suffix = nullptr;
    int rc = user_name(ip, name, &suffix);
    if (rc == 0)
        rc = xattr_permission(ip, MAY_WRITE);
    if (rc != 0)
        return rc;
    linuxif_lock_i_mutex(ip);
    rc = xattr_ops(ip)->set(ip, suffix, value, size, flags);
    linuxif_unlock_i_mutex(ip);
    return rc;
}
}  // namespace

int linuxif_vfs_getxattr(linuxif_inode *ip, const char *name, void *buf, size_t size, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    const char *suffix = nullptr;
    int rc = user_name(ip, name, &suffix);
    if (rc == 0)
        rc = xattr_permission(ip, MAY_READ);
    if (rc != 0)
        return rc;
    // No value is longer than the limit, so a larger buffer gains nothing and is treated as one of
    // 65536 bytes. With size 0 the handler gets a null buffer, which asks for the length alone.
    if (size > kXattrSizeMax)
        size = kXattrSizeMax;
    return xattr_ops(ip)->get(ip, suffix, size != 0 ? buf : nullptr, size);
}

int linuxif_vfs_setxattr(linuxif_inode *ip, const char *name, const void *value, size_t size, int flags,
                         const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    if ((flags & ~(LINUXIF_XATTR_CREATE | LINUXIF_XATTR_REPLACE)) != 0)
        return -LINUXIF_EINVAL;
    if (size > kXattrSizeMax)
        return -LINUXIF_E2BIG;
    // An empty value is a value: only removal passes none.
    return change_xattr(ip, name, value != nullptr ? value : "", size, flags);
}

int linuxif_vfs_removexattr(linuxif_inode *ip, const char *name, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    // The null value means removal, and the replace flag says the name must already be there.
    return change_xattr(ip, name, nullptr, 0, LINUXIF_XATTR_REPLACE);
}

// Builds the list in two steps: the handler gives bare names, each ended by a null byte, and each
// gets the prefix put back. No permission is tested. A size of 0 returns the length the full list
// needs and leaves buf untouched.
int linuxif_vfs_listxattr(linuxif_inode *ip, char *buf, size_t size, const linuxif_vfs_cred_t *cred)
{
    AsCaller as(cred);
    const linuxif_xattr_ops_t *xo = xattr_ops(ip);
    if (xo == nullptr)
        return 0;
    // The names are fetched at once into room for the caller's whole buffer
    // (the prefixes only add to them) or, when only the length is asked, for
    // the longest list a caller may take: a length asked first may be short
    // by the time the names come, should another caller add one meanwhile.
    std::vector<char> raw(size != 0 && size < kXattrSizeMax ? size : kXattrSizeMax);
    int n = xo->list(ip, raw.data(), raw.size());
    // The list outgrew the 65536 bytes tried first, and the caller either wants only the length or
    // has more room than that. The exact length is asked for and the names fetched again. For a
    // smaller buffer ERANGE is simply the answer.
    if (n == -LINUXIF_ERANGE && (size == 0 || size > raw.size())) {
        n = xo->list(ip, nullptr, 0);
        if (n <= 0)
            return n;
        raw.resize(static_cast<size_t>(n));
        n = xo->list(ip, raw.data(), raw.size());
    }
    if (n < 0)
        return n;
    std::string out;
    // With raw holding "a" and "bc", n is 5: at 0 gives "user.a", at 2 gives "user.bc", and at 5
    // the loop ends. The result takes 7 + 8 = 15 bytes. strnlen keeps the scan inside the n bytes
    // even if the last name lacks its null byte, and empty names are skipped.
    for (size_t at = 0; at < static_cast<size_t>(n);) {
        size_t len = strnlen(raw.data() + at, static_cast<size_t>(n) - at);
        if (len != 0) {
            out.append(kUserPrefix);
            out.append(raw.data() + at, len);
            out.push_back('\0');
        }
        at += len + 1;
    }
    if (size == 0)
        return static_cast<int>(out.size());
    // The bare names may fit where the prefixed ones do not: the 5 bytes of the two names above
    // fit a buffer of 10, but the 15 bytes of the result do not. The caller gets ERANGE and no
    // partial list.
    if (out.size() > size)
        return -LINUXIF_ERANGE;
    memcpy(buf, out.data(), out.size());
    return static_cast<int>(out.size());
}
