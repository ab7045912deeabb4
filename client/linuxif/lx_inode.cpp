// Super blocks, inodes with their page caches, directory entries and the
// capability overrides of the mode bits.
//
// Locking: a super block's table lock guards its inode table, every inode's
// reference count and state, and the directory entries of its inodes. An
// inode's page lock guards its page cache. File-system hooks never run under
// the page lock; only so_compare and so_set run under the table lock.
#include "client/linuxif/lx_internal.h"
#include "client/linuxif/lx_vfsobj.h"

#include <cstdlib>
#include <cstring>

namespace {
// Size and alignment of a cached page's data, and the block size a new inode reports until the
// file system sets another.
constexpr size_t kPageSize = 4096;
} // namespace

namespace {

// The multiplication wraps modulo 2^64. The multiplier is odd, so different inode numbers never
// share a full hash; they meet only when hash_bucket reduces it to a chain.
uint64_t hash_of(uint64_t ino) { return ino * 0x9E3779B97F4A7C15ull; }

// The chain of inode number ino (table lock held).
linuxif_inode **chain_locked(linuxif_super_block *sb, uint64_t ino)
{
    return &sb->sb_hash[hash_bucket(hash_of(ino), sb->sb_hashbits)];
}

// Growing changes sb_hashbits and may move inodes to other chains, so a chain head obtained before
// this call must be looked up again after it.
void grow_inodes_locked(linuxif_super_block *sb)
{
    grow_chains_locked(
        sb->sb_hash, sb->sb_hashbits, sb->sb_ninodes, [](linuxif_inode *ip) { return &ip->i_hnext; },
        [](linuxif_inode *ip) { return hash_of(ip->i_ino); });
}

// Counts change only under the table lock, which is why a load followed by a store is enough to
// adjust one. The atomic access serves linuxif_get_i_count, which reads without the lock.
int count_of(linuxif_inode *ip) { return __atomic_load_n(&ip->i_count, __ATOMIC_ACQUIRE); }
void set_count(linuxif_inode *ip, int n) { __atomic_store_n(&ip->i_count, n, __ATOMIC_RELEASE); }

// Takes no page lock, so the caller must be the inode's last user. Dirty pages are thrown away,
// not written: whatever should reach the file system has to be flushed before the last reference
// goes.
void free_pages_of(linuxif_inode *ip)
{
    lx_page *p = ip->i_pages;
    while (p != nullptr) {
        lx_page *next = p->pg_next;
        free(p->pg_data);
        free(p);
        p = next;
    }
    ip->i_pages = nullptr;
    __atomic_store_n(&ip->i_npages, 0, __ATOMIC_RELEASE);
}

// For an inode no table chain leads to: either evict has unhashed it or so_set refused it before
// it was hashed. Runs no file-system hook.
void free_inode(linuxif_inode *ip)
{
    free_pages_of(ip);
    pthread_cond_destroy(&ip->i_pgcond);
    pthread_mutex_destroy(&ip->i_pglock);
    linuxif_mutex_destroy(&ip->i_mutex);
    pthread_rwlock_destroy(&ip->i_alloc_sem);
    free(ip);
}

// Table lock held. The walk keeps the address of the link rather than the inode, so the chain's
// head and its middle are unlinked the same way. It searches by i_ino, which therefore must not
// change while the inode is hashed.
void unhash_locked(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    linuxif_inode **pp = chain_locked(sb, ip->i_ino);
    while (*pp != nullptr && *pp != ip)
        pp = &(*pp)->i_hnext;
    if (*pp == ip)
        *pp = ip->i_hnext;
    sb->sb_ninodes--;
}

// The last reference went: the hooks in their order, then the memory.
void evict(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    const linuxif_super_ops_t *ops = sb->sb_ops;
    if (ops->so_put_inode != nullptr)
        ops->so_put_inode(ip);
    if (ops->so_delete_inode != nullptr)
        ops->so_delete_inode(ip);
    // A delete hook that forgot the clear still gets it: the inode is freed
    // next and so_clear_inode is where the file system lets go of it.
    linuxif_clear_inode(ip);
    pthread_mutex_lock(&sb->sb_lock);
    unhash_locked(ip);
    set_count(ip, 0);
    // Waiters in linuxif_iget search the chain afresh after waking and do not touch the old
    // pointer, so the memory can be freed once the lock is released.
    pthread_cond_broadcast(&sb->sb_cond);
    pthread_mutex_unlock(&sb->sb_lock);
    free_inode(ip);
}

} // namespace

// ---------------------------------------------------------------------------

namespace {
// Every hook null: the operations of a mounting super block until linuxif_setup_superblock puts
// the type's own in place.
const linuxif_super_ops_t kNoOps = {};
} // namespace

// Keeps the ops pointer itself, so the table must outlive the super block. Everything not set here
// is zero from calloc, including sb_type and sb_fsops, which only linuxif_mount fills in.
linuxif_super_block *linuxif_sb_create(const linuxif_super_ops_t *ops, void *fsdata)
{
    if (ops == nullptr)
        return nullptr;
    linuxif_super_block *sb = static_cast<linuxif_super_block *>(calloc(1, sizeof(linuxif_super_block)));
    if (sb == nullptr)
        return nullptr;
    sb->sb_hash = static_cast<linuxif_inode **>(calloc(size_t{1} << kHashBits, sizeof(linuxif_inode *)));
    sb->sb_dhash = static_cast<linuxif_dentry **>(calloc(size_t{1} << kHashBits, sizeof(linuxif_dentry *)));
    // Either table may be the one that failed; free accepts the null one.
    if (sb->sb_hash == nullptr || sb->sb_dhash == nullptr) {
        free(sb->sb_hash);
        free(sb->sb_dhash);
        free(sb);
        return nullptr;
    }
    sb->sb_hashbits = sb->sb_dhashbits = kHashBits;
    sb->sb_ops = ops;
    sb->sb_fsdata = fsdata;
    pthread_mutex_init(&sb->sb_lock, nullptr);
    pthread_cond_init(&sb->sb_cond, nullptr);
    linuxif_mutex_init(&sb->sb_rename_mutex);
    return sb;
}

// Returns 1 and leaves the super block untouched while it has inodes, 0 once it is freed or when
// sb is null. The lock is released before it is destroyed, so the caller must ensure nobody else
// still uses sb.
int linuxif_sb_destroy(linuxif_super_block *sb)
{
    if (sb == nullptr)
        return 0;
    pthread_mutex_lock(&sb->sb_lock);
    int alive = sb->sb_ninodes;
    pthread_mutex_unlock(&sb->sb_lock);
    if (alive != 0)
        return 1;
    pthread_cond_destroy(&sb->sb_cond);
    pthread_mutex_destroy(&sb->sb_lock);
    linuxif_mutex_destroy(&sb->sb_rename_mutex);
    free(sb->sb_hash);
    free(sb->sb_dhash);
    free(sb);
    return 0;
}

void *linuxif_get_superblock_generic_sbp(linuxif_super_block *sb) { return sb->sb_fsdata; }
linuxif_super_block *linuxif_get_i_sb(linuxif_inode *ip) { return ip->i_sb; }

// Counts hashed inodes, so one still being filled or evicted is included.
int linuxif_test_sb_inodes(linuxif_super_block *sb)
{
    pthread_mutex_lock(&sb->sb_lock);
    int n = sb->sb_ninodes;
    pthread_mutex_unlock(&sb->sb_lock);
    return n;
}

// Finds or makes the inode of number ino and returns it with a reference for the caller, or null
// when allocation or so_set fails. Several inodes may share a number if so_compare tells them
// apart by desc; without so_compare the number alone decides.
linuxif_inode *linuxif_iget(linuxif_super_block *sb, uint64_t ino, void *desc)
{
    if (sb == nullptr)
        return nullptr;
    const linuxif_super_ops_t *ops = sb->sb_ops;
    pthread_mutex_lock(&sb->sb_lock);
    // An inode of the number still being filled or evicted is waited for
    // before any compare looks at it: its fill or hooks run without the lock
    // (and the table may grow meanwhile).
    for (bool again = true; again;) {
        again = false;
        for (linuxif_inode *ip = *chain_locked(sb, ino); ip != nullptr; ip = ip->i_hnext) {
            if (ip->i_ino != ino)
                continue;
            // The condition is shared by all inodes of the super block, so a wake-up may concern
            // another one. The search restarts at the chain's head because this inode may have
            // been freed and the table regrown during the wait.
            if (ip->i_state & (I_NEW | I_FREEING)) {
                pthread_cond_wait(&sb->sb_cond, &sb->sb_lock);
                again = true;
                break;
            }
            if (ops->so_compare == nullptr || ops->so_compare(ip, desc)) {
                set_count(ip, count_of(ip) + 1);
                pthread_mutex_unlock(&sb->sb_lock);
                return ip;
            }
        }
    }
    linuxif_inode *ip = nullptr;
    // A firing fault point leaves ip null and so takes the same path as a failed allocation.
    if (!lx_fault_fire(LINUXIF_FAULT_IGET))
        ip = static_cast<linuxif_inode *>(calloc(1, sizeof(linuxif_inode)));
    if (ip == nullptr) {
        pthread_mutex_unlock(&sb->sb_lock);
        return nullptr;
    }
    ip->i_sb = sb;
    ip->i_ino = ino;
    ip->i_inum = ino;
    ip->i_count = 1;
    // The table lock has been held since the search found nothing, so no other thread can have
    // added the same inode. I_NEW keeps later callers waiting until the fill is done.
    ip->i_state = I_NEW;
    ip->i_blksize = kPageSize;
    linuxif_mutex_init(&ip->i_mutex);
    pthread_rwlock_init(&ip->i_alloc_sem, nullptr);
    pthread_mutex_init(&ip->i_pglock, nullptr);
    pthread_cond_init(&ip->i_pgcond, nullptr);
    // The hook runs under the table lock, so it must not call linuxif_iget, linuxif_igrab or
    // linuxif_iput_real on this super block. A refused inode is not yet hashed or counted and is
    // freed without any hook.
    if (ops->so_set != nullptr && ops->so_set(ip, desc) < 0) {
        pthread_mutex_unlock(&sb->sb_lock);
        free_inode(ip);
        return nullptr;
    }
    // Must come before the bucket is looked up: growth would leave a bucket pointer taken earlier
    // pointing into the old table.
    grow_inodes_locked(sb);
    linuxif_inode **bucket = chain_locked(sb, ino);
    ip->i_hnext = *bucket;
    *bucket = ip;
    sb->sb_ninodes++;
    pthread_mutex_unlock(&sb->sb_lock);

    // Without the lock, so the fill may fetch other inodes. Asking for this same inode number
    // would wait for I_NEW to clear, which only happens after the fill returns.
    if (ops->so_fill != nullptr)
        ops->so_fill(ip, desc);

    pthread_mutex_lock(&sb->sb_lock);
    ip->i_state &= ~I_NEW;
    pthread_cond_broadcast(&sb->sb_cond);
    pthread_mutex_unlock(&sb->sb_lock);
    return ip;
}

// Adds a reference to an inode the caller already knows to be in memory, since ip is read before
// the lock is taken. Null means its last reference has gone and eviction has begun, or the fault
// point fired.
linuxif_inode *linuxif_igrab(linuxif_inode *ip)
{
    if (lx_fault_fire(LINUXIF_FAULT_IGRAB))
        return nullptr;
    linuxif_super_block *sb = ip->i_sb;
    pthread_mutex_lock(&sb->sb_lock);
    if (ip->i_state & I_FREEING) {
        ip = nullptr;
    } else {
        set_count(ip, count_of(ip) + 1);
    }
    pthread_mutex_unlock(&sb->sb_lock);
    return ip;
}

// Drops one reference; null is ignored. Dropping the last one runs the file system's hooks in the
// caller's thread, so it must hold neither the table lock nor any lock those hooks take.
void linuxif_iput_real(linuxif_inode *ip)
{
    if (ip == nullptr)
        return;
    linuxif_super_block *sb = ip->i_sb;
    pthread_mutex_lock(&sb->sb_lock);
    int n = count_of(ip);
    if (n <= 0 || (ip->i_state & I_FREEING)) {
        pthread_mutex_unlock(&sb->sb_lock);
        linuxif_panic("linuxif_iput_real: inode %llu has no reference to drop",
                      static_cast<unsigned long long>(ip->i_ino));
    }
    if (n > 1) {
        set_count(ip, n - 1);
        pthread_mutex_unlock(&sb->sb_lock);
        return;
    }
    // Set under the same lock that showed the count to be 1, so no linuxif_igrab or linuxif_iget
    // can slip in and revive the inode before evict starts.
    ip->i_state |= I_FREEING;
    pthread_mutex_unlock(&sb->sb_lock);
    evict(ip);
}

int linuxif_is_bad_inode(linuxif_inode *ip) { return __atomic_load_n(&ip->i_bad, __ATOMIC_ACQUIRE); }
void linuxif_make_bad_inode(linuxif_inode *ip) { __atomic_store_n(&ip->i_bad, 1, __ATOMIC_RELEASE); }

// May be called from the delete hook and again from evict: the I_CLEAR bit, tested and set under
// the table lock, lets so_clear_inode run once per inode. The hook itself runs unlocked.
void linuxif_clear_inode(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    pthread_mutex_lock(&sb->sb_lock);
    bool first = (ip->i_state & I_CLEAR) == 0;
    ip->i_state |= I_CLEAR;
    pthread_mutex_unlock(&sb->sb_lock);
    if (first && sb->sb_ops->so_clear_inode != nullptr)
        sb->sb_ops->so_clear_inode(ip);
}

// ---------------------------------------------------------------------------
// Fields. The file system serialises its own updates of them.

void *linuxif_get_inode_generic_ip(linuxif_inode *ip) { return ip->i_private; }
void linuxif_set_inode_generic_ip(linuxif_inode *ip, void *p) { ip->i_private = p; }
int linuxif_get_i_count(linuxif_inode *ip) { return count_of(ip); }
// The number reported, which linuxif_set_inum may change. The table goes on using i_ino, the
// number given to linuxif_iget, so changing this one neither moves the inode nor alters how it is
// found.
uint64_t linuxif_get_i_ino(linuxif_inode *ip) { return ip->i_inum; }
void linuxif_set_inum(linuxif_inode *ip, uint64_t ino) { ip->i_inum = ino; }
uint32_t linuxif_get_i_mode(linuxif_inode *ip) { return ip->i_mode; }
void linuxif_set_i_mode(linuxif_inode *ip, uint32_t mode) { ip->i_mode = mode; }

// Uses the tables linuxif_mount took from the type; on a super block made by linuxif_sb_create
// alone, both operation pointers become null.
void linuxif_set_inode_ops(linuxif_inode *ip, uint32_t mode, uint32_t flags, uint64_t affinity)
{
    ip->i_mode = mode;
    ip->i_opflags = flags;
    ip->i_affinity = affinity;
    // One inode table serves every type; file operations only regular
    // files and directories.
    const linuxif_fs_ops_t *fo = ip->i_sb->sb_fsops;
    // The type bits of the mode: 0100644 gives 0100000, a regular file with both tables, while
    // 0120777 gives 0120000, a symbolic link with inode operations but no file operations.
    uint32_t type = mode & 0170000;
    // A device node's number is what the file system keeps as its affinity.
    if (type == 0020000 || type == 0060000)
        ip->i_rdev = affinity;
    ip->i_op = fo != nullptr ? fo->fo_inode_ops : nullptr;
    ip->i_fop = fo != nullptr && (type == 0100000 || type == 0040000) ? fo->fo_file_ops : nullptr;
}

uint32_t linuxif_get_i_blksize(linuxif_inode *ip) { return ip->i_blksize; }
void linuxif_set_i_blksize(linuxif_inode *ip, uint32_t blksize) { ip->i_blksize = blksize; }
uint32_t linuxif_get_i_nlink(linuxif_inode *ip) { return ip->i_nlink; }
void linuxif_set_i_nlink(linuxif_inode *ip, uint32_t nlink) { ip->i_nlink = nlink; }
uint32_t linuxif_get_i_uid(linuxif_inode *ip) { return ip->i_uid; }
void linuxif_set_i_uid(linuxif_inode *ip, uint32_t uid) { ip->i_uid = uid; }
uint32_t linuxif_get_i_gid(linuxif_inode *ip) { return ip->i_gid; }
void linuxif_set_i_gid(linuxif_inode *ip, uint32_t gid) { ip->i_gid = gid; }
uint64_t linuxif_get_i_size(linuxif_inode *ip) { return ip->i_size; }
void linuxif_set_i_size(linuxif_inode *ip, uint64_t size) { ip->i_size = size; }
void linuxif_get_i_atime(linuxif_inode *ip, linuxif_timespec_t *t) { *t = ip->i_atime; }
void linuxif_set_i_atime(linuxif_inode *ip, int64_t sec, int64_t nsec) { ip->i_atime = {sec, nsec}; }
void linuxif_get_i_mtime(linuxif_inode *ip, linuxif_timespec_t *t) { *t = ip->i_mtime; }
void linuxif_set_i_mtime(linuxif_inode *ip, int64_t sec, int64_t nsec) { ip->i_mtime = {sec, nsec}; }
void linuxif_get_i_ctime(linuxif_inode *ip, linuxif_timespec_t *t) { *t = ip->i_ctime; }
void linuxif_set_i_ctime(linuxif_inode *ip, int64_t sec, int64_t nsec) { ip->i_ctime = {sec, nsec}; }
uint64_t linuxif_get_i_blocks(linuxif_inode *ip) { return ip->i_blocks; }
void linuxif_set_i_blocks(linuxif_inode *ip, uint64_t blocks) { ip->i_blocks = blocks; }
uint32_t linuxif_get_i_generation(linuxif_inode *ip) { return ip->i_generation; }
void linuxif_set_i_generation(linuxif_inode *ip, uint32_t gen) { ip->i_generation = gen; }
void linuxif_lock_i_mutex(linuxif_inode *ip) { linuxif_mutex_lock(&ip->i_mutex); }
void linuxif_unlock_i_mutex(linuxif_inode *ip) { linuxif_mutex_unlock(&ip->i_mutex); }

// ---------------------------------------------------------------------------
// Page cache.

int linuxif_test_page_add(linuxif_inode *ip, uint64_t index, int dirty)
{
    pthread_mutex_lock(&ip->i_pglock);
    lx_page **pp = &ip->i_pages;
    // The list is kept in ascending index order without duplicates. With pages 1 and 4 cached,
    // adding 3 stops at the link to 4 and goes in before it.
    while (*pp != nullptr && (*pp)->pg_index < index)
        pp = &(*pp)->pg_next;
    if (*pp != nullptr && (*pp)->pg_index == index) {
        // A clean add of a cached page is a read hit: it stays as it is.
        if (dirty)
            (*pp)->pg_dirty = 1;
        pthread_mutex_unlock(&ip->i_pglock);
        return 0;
    }
    lx_page *p = static_cast<lx_page *>(calloc(1, sizeof(lx_page)));
    void *data = aligned_alloc(kPageSize, kPageSize);
    if (p == nullptr || data == nullptr) {
        pthread_mutex_unlock(&ip->i_pglock);
        free(p);
        free(data);
        return -LINUXIF_ENOMEM;
    }
    memset(data, 0, kPageSize);
    p->pg_index = index;
    p->pg_dirty = dirty != 0;
    p->pg_data = data;
    p->pg_next = *pp;
    *pp = p;
    // Atomic although the page lock is held, because linuxif_inode_mapped reads the count without
    // it.
    __atomic_add_fetch(&ip->i_npages, 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ip->i_pglock);
    return 0;
}

int linuxif_test_page_count(linuxif_inode *ip, int *dirty)
{
    pthread_mutex_lock(&ip->i_pglock);
    int n = 0;
    int d = 0;
    for (lx_page *p = ip->i_pages; p != nullptr; p = p->pg_next) {
        n++;
        d += p->pg_dirty;
    }
    pthread_mutex_unlock(&ip->i_pglock);
    if (dirty != nullptr)
        *dirty = d;
    return n;
}

// Tells whether any page is cached, clean or dirty. The answer can be out of date as soon as it is
// returned, as no lock is taken.
int linuxif_inode_mapped(linuxif_inode *ip) { return __atomic_load_n(&ip->i_npages, __ATOMIC_ACQUIRE) != 0; }

// Writes dirty pages in index order and waits until no page is under writeback. A failed page does
// not stop the rest; the first error is returned. Without a so_writepage hook, dirty pages are
// simply marked clean.
int linuxif_flush_inode_pages(linuxif_inode *ip)
{
    int (*writepage)(linuxif_inode *, uint64_t, const void *) = ip->i_sb->sb_ops->so_writepage;
    int first = 0;
    pthread_mutex_lock(&ip->i_pglock);
    for (lx_page *p = ip->i_pages; p != nullptr; p = p->pg_next) {
        if (!p->pg_dirty || p->pg_writeback)
            continue;
        // Clean before the write: a page dirtied again meanwhile stays dirty.
        p->pg_dirty = 0;
        if (writepage == nullptr)
            continue;
        // While the lock is dropped this flag keeps the page in the list, since
        // linuxif_truncate_pages_cond passes over it. That is what makes p, and its pg_next read
        // afterwards, still valid when the lock is taken again.
        p->pg_writeback = 1;
        pthread_mutex_unlock(&ip->i_pglock);
        int rc = writepage(ip, p->pg_index, p->pg_data);
        pthread_mutex_lock(&ip->i_pglock);
        p->pg_writeback = 0;
        // The data did not get out, so the page is dirty again for a later flush. A positive
        // result is not an errno of this layer and is reported as -LINUXIF_EIO.
        if (rc != 0) {
            p->pg_dirty = 1;
            if (first == 0)
                first = rc < 0 ? rc : -LINUXIF_EIO;
        }
        pthread_cond_broadcast(&ip->i_pgcond);
    }
    // Pages another flush is writing count as ours to wait for.
    for (;;) {
        // Looked at afresh after each wake-up, as one finished page may leave others still being
        // written.
        bool busy = false;
        for (lx_page *p = ip->i_pages; p != nullptr && !busy; p = p->pg_next)
            busy = p->pg_writeback != 0;
        if (!busy)
            break;
        pthread_cond_wait(&ip->i_pgcond, &ip->i_pglock);
    }
    pthread_mutex_unlock(&ip->i_pglock);
    return first;
}

// Drops only clean, idle pages; those dirty or under writeback stay cached, so the inode may still
// count as mapped afterwards.
void linuxif_truncate_pages_cond(linuxif_inode *ip)
{
    if (!linuxif_inode_mapped(ip))
        return;
    pthread_mutex_lock(&ip->i_pglock);
    lx_page **pp = &ip->i_pages;
    while (*pp != nullptr) {
        lx_page *p = *pp;
        if (p->pg_dirty || p->pg_writeback) {
            // A kept page moves the link forward. After a removal pp stays put, because the link
            // it points to already leads to the next page.
            pp = &p->pg_next;
            continue;
        }
        *pp = p->pg_next;
        free(p->pg_data);
        free(p);
        __atomic_sub_fetch(&ip->i_npages, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&ip->i_pglock);
}

// ---------------------------------------------------------------------------

int linuxif_cap_permitted(linuxif_inode *ip, int read, int write, int execute)
{
    uint32_t caps = linuxif_current()->t_caps;
    uint32_t mode = ip != nullptr ? ip->i_mode : 0;
    bool dir = (mode & 0170000) == 0040000;
    bool override = (caps & LINUXIF_CAP_DAC_OVERRIDE) != 0;
    bool search = (caps & LINUXIF_CAP_DAC_READ_SEARCH) != 0;
    bool may_read = override || search;
    bool may_write = override;
    // Override does not make a plain file executable: mode 0644 is refused, 0755 allowed. On a
    // directory execute means search, which either capability grants.
    bool may_exec = (override && (dir || (mode & 0111) != 0)) || (search && dir);
    return (!read || may_read) && (!write || may_write) && (!execute || may_exec);
}

// ---------------------------------------------------------------------------
// Mount path.

namespace {
// Mounts that succeeded less those unmounted; a failed mount never enters it.
int g_mounted = 0;
}

int lx_mounted(void) { return __atomic_load_n(&g_mounted, __ATOMIC_ACQUIRE); }

// On success *sbp is the new super block, on failure null, with a negative errno returned. The
// type's ft_fill_super is expected to set the root, for which linuxif_set_s_params exists.
int linuxif_mount(const linuxif_fs_type_t *ft, uint32_t dev, uint32_t flags, void *data, linuxif_super_block **sbp)
{
    *sbp = nullptr;
    if (ft == nullptr || ft->ft_fill_super == nullptr)
        return -LINUXIF_EINVAL;
    linuxif_super_block *sb = linuxif_sb_create(&kNoOps, nullptr);
    if (sb == nullptr)
        return -LINUXIF_ENOMEM;
    sb->sb_type = ft;
    // Set before the fill, because linuxif_set_inode_ops takes its operation tables from here when
    // the fill makes the root inode.
    sb->sb_fsops = ft->ft_ops;
    sb->sb_dev = dev;
    sb->sb_flags = flags;
    int rc = ft->ft_fill_super(sb, data, 0);
    if (rc != 0) {
        // The file system has undone its part; an entry it left is dropped.
        if (sb->sb_root != nullptr)
            linuxif_dput(sb->sb_root);
        sb->sb_root = nullptr;
        if (linuxif_sb_destroy(sb) != 0)
            linuxif_printk("linuxif_mount: busy inodes after a failed mount\n");
        // Turns a positive error from the file system negative: both 5 and -5 come back as -5.
        return rc < 0 ? rc : -rc;
    }
    if (sb->sb_root == nullptr) {
        linuxif_printk("linuxif_mount: file system set no root\n");
    }
    __atomic_add_fetch(&g_mounted, 1, __ATOMIC_ACQ_REL);
    *sbp = sb;
    return 0;
}

// A busy root refuses the unmount before the file system is told anything. -LINUXIF_EBUSY can also
// come at the end, when inodes remain; by then the root is gone, ft_put_super has run and the
// mount is no longer counted.
int linuxif_umount(linuxif_super_block *sb)
{
    if (sb == nullptr || sb->sb_type == nullptr)
        return -LINUXIF_EINVAL;
    // Idle names hold users of their parents up to the root: they go first.
    lx_dentry_free_unused(sb, nullptr);
    linuxif_dentry *root = sb->sb_root;
    // The super block holds one reference to its root itself; more than that means somebody is
    // still using the tree.
    if (root != nullptr && linuxif_dentry_count(root) > 1)
        return -LINUXIF_EBUSY;
    const linuxif_fs_type_t *ft = sb->sb_type;
    if (ft->ft_umount_begin != nullptr)
        ft->ft_umount_begin(sb);
    sb->sb_root = nullptr;
    if (root != nullptr) {
        linuxif_d_drop(root);
        linuxif_dput(root);
    }
    // Runs after the root has been let go but before the super block is freed, so the file system
    // can still reach its private data through sb.
    if (ft->ft_put_super != nullptr)
        ft->ft_put_super(sb);
    __atomic_sub_fetch(&g_mounted, 1, __ATOMIC_ACQ_REL);
    if (linuxif_sb_destroy(sb) != 0) {
        // As the kernel does: the inodes and the super block stay.
        linuxif_printk("VFS: Busy inodes after unmount\n");
        return -LINUXIF_EBUSY;
    }
    return 0;
}

// Replaces the private data and, if the type has them, the super operations. The three options
// only add flags: one passed to linuxif_mount stays set when its argument here is 0. Returns 1
// when the result is read-only, else 0.
int linuxif_setup_superblock(linuxif_super_block *sb, void *fsdata, int read_only, int noatime, int nodiratime)
{
    pthread_mutex_lock(&sb->sb_lock);
    sb->sb_fsdata = fsdata;
    if (sb->sb_type != nullptr && sb->sb_type->ft_super_ops != nullptr)
        sb->sb_ops = sb->sb_type->ft_super_ops;
    if (read_only)
        sb->sb_flags |= LINUXIF_MS_RDONLY;
    if (noatime)
        sb->sb_flags |= LINUXIF_MS_NOATIME;
    if (nodiratime)
        sb->sb_flags |= LINUXIF_MS_NODIRATIME;
    int ro = (sb->sb_flags & LINUXIF_MS_RDONLY) != 0;
    pthread_mutex_unlock(&sb->sb_lock);
    return ro;
}

void linuxif_set_superblock_generic_sbp(linuxif_super_block *sb, void *p) { sb->sb_fsdata = p; }

// Returns 0, or 1 when no root entry could be made; the sizes are stored in either case.
int linuxif_set_s_params(linuxif_super_block *sb, linuxif_inode *root, uint32_t blocksize, uint64_t maxbytes)
{
    sb->sb_blocksize = blocksize;
    uint32_t bits = 0;
    // Smallest power of two not below blocksize: 4096 gives 12, 5000 gives 13. The limit of 31
    // keeps the shift within 32 bits.
    while (bits < 31 && (1u << bits) < blocksize)
        bits++;
    sb->sb_blocksize_bits = bits;
    sb->sb_maxbytes = maxbytes;
    linuxif_dentry *d = linuxif_d_alloc_anon(root);
    if (d == nullptr)
        return 1;
    sb->sb_root = d;
    return 0;
}

// Takes the root entry away directly, without linuxif_dput, so nobody else may hold it. Clearing
// sb_root first also keeps linuxif_mount from dropping the freed entry when the fill then fails.
void linuxif_clear_s_root(linuxif_super_block *sb)
{
    linuxif_dentry *d = sb->sb_root;
    if (d == nullptr)
        return;
    sb->sb_root = nullptr;
    pthread_mutex_lock(&sb->sb_lock);
    lx_unlink_alias_locked(d);
    sb->sb_ndentries--;
    pthread_mutex_unlock(&sb->sb_lock);
    free(d);
}

// Returns the pointer without taking a reference.
linuxif_dentry *linuxif_get_s_root(linuxif_super_block *sb) { return sb->sb_root; }
uint32_t linuxif_get_s_dev(linuxif_super_block *sb) { return sb->sb_dev; }
uint32_t linuxif_get_s_flags(linuxif_super_block *sb) { return sb->sb_flags; }
uint32_t linuxif_get_s_blocksize(linuxif_super_block *sb) { return sb->sb_blocksize; }
uint32_t linuxif_get_s_blocksize_bits(linuxif_super_block *sb) { return sb->sb_blocksize_bits; }
// No big kernel lock in this layer.
void linuxif_lock_kernel(void) {}
void linuxif_unlock_kernel(void) {}
