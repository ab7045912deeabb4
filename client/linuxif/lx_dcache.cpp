// Directory entries: anonymous entries of inodes, named entries under a
// parent with their hash, negative entries with the file system's stamp,
// and the pruning of unused ones.
//
// Names are kept by the directory they are in, not by the entry the
// directory was reached through: a directory with a second name (its handle
// name) shows and loses the same children under both.
//
// Locking: the super block's table lock guards every entry field but the
// name and parent of an entry in use, which only a rename (under the super
// block's rename mutex and the directories' i_mutex) changes.
#include "client/linuxif/lx_vfsobj.h"

#include <cstdlib>
#include <cstring>

namespace {

// The directory a parent entry stands for. A parent always has its inode
// (names are looked up only under directories), which never changes.
const void *dir_of(const linuxif_dentry *parent)
{
    return parent->d_inode != nullptr ? static_cast<const void *>(parent->d_inode) : parent;
}

bool same_dir(const linuxif_dentry *a, const linuxif_dentry *b) { return a == b || dir_of(a) == dir_of(b); }

// The entry of name in the directory parent stands for (table lock held).
linuxif_dentry *find_locked(linuxif_super_block *sb, const linuxif_dentry *parent, const char *name, int len);

uint64_t name_hash(const linuxif_dentry *parent, const char *name, int len)
{
    uint64_t h = reinterpret_cast<uintptr_t>(dir_of(parent)) * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < len; i++)
        h = (h ^ static_cast<unsigned char>(name[i])) * 0x100000001B3ull;
    return h;
}

// The chain of name in the directory parent stands for (table lock held).
linuxif_dentry **chain_locked(linuxif_super_block *sb, const linuxif_dentry *parent, const char *name, int len)
{
    return &sb->sb_dhash[hash_bucket(name_hash(parent, name, len), sb->sb_dhashbits)];
}

void grow_names_locked(linuxif_super_block *sb)
{
    grow_chains_locked(
        sb->sb_dhash, sb->sb_dhashbits, sb->sb_nhashed, [](linuxif_dentry *d) { return &d->d_hnext; },
        [](linuxif_dentry *d) { return name_hash(d->d_parent, d->d_name, d->d_namelen); });
}

void unhash_locked(linuxif_dentry *d)
{
    if (!d->d_hashed)
        return;
    linuxif_dentry **pp = chain_locked(d->d_sb, d->d_parent, d->d_name, d->d_namelen);
    while (*pp != nullptr && *pp != d)
        pp = &(*pp)->d_hnext;
    if (*pp == d)
        *pp = d->d_hnext;
    d->d_hnext = nullptr;
    d->d_hashed = 0;
    d->d_sb->sb_nhashed--;
}

void hash_locked(linuxif_dentry *d)
{
    if (d->d_hashed || d->d_parent == d)
        return;
    grow_names_locked(d->d_sb);
    linuxif_dentry **bucket = chain_locked(d->d_sb, d->d_parent, d->d_name, d->d_namelen);
    d->d_hnext = *bucket;
    *bucket = d;
    d->d_hashed = 1;
    d->d_dropped = 0;
    d->d_sb->sb_nhashed++;
}

void link_alias_locked(linuxif_dentry *d, linuxif_inode *ip)
{
    d->d_inode = ip;
    d->d_prev = nullptr;
    d->d_next = ip->i_dentries;
    if (ip->i_dentries != nullptr)
        ip->i_dentries->d_prev = d;
    ip->i_dentries = d;
}

void drop_locked(linuxif_dentry *d)
{
    unhash_locked(d);
    d->d_dropped = 1;
}

linuxif_dentry *find_locked(linuxif_super_block *sb, const linuxif_dentry *parent, const char *name, int len)
{
    linuxif_dentry *d = *chain_locked(sb, parent, name, len);
    while (d != nullptr && !(same_dir(d->d_parent, parent) && d->d_namelen == len &&
                             memcmp(d->d_name, name, static_cast<size_t>(len)) == 0))
        d = d->d_hnext;
    return d;
}

linuxif_dentry *new_entry(linuxif_super_block *sb)
{
    linuxif_dentry *d = static_cast<linuxif_dentry *>(calloc(1, sizeof(linuxif_dentry)));
    if (d == nullptr)
        return nullptr;
    d->d_sb = sb;
    d->d_parent = d;
    d->d_count = 1;
    return d;
}

// Whether d lies below the directory top stands for, through any of its
// names.
bool below(linuxif_dentry *d, linuxif_dentry *top)
{
    for (linuxif_dentry *p = d->d_parent; ; p = p->d_parent) {
        if (same_dir(p, top))
            return true;
        if (p->d_parent == p)
            return false;
    }
}

// Asks the file system whether an entry whose last user goes stays cached.
bool fs_wants_delete(linuxif_dentry *d)
{
    const linuxif_fs_ops_t *fo = d->d_sb->sb_fsops;
    if (fo == nullptr || fo->fo_dentry_ops == nullptr || fo->fo_dentry_ops->d_delete == nullptr)
        return false;
    linuxif_inode *ip = d->d_inode;
    return fo->fo_dentry_ops->d_delete(d, ip != nullptr ? ip->i_private : nullptr,
                                       linuxif_get_superblock_generic_sbp(d->d_sb)) != 0;
}

} // namespace

void lx_unlink_alias_locked(linuxif_dentry *d)
{
    linuxif_inode *ip = d->d_inode;
    if (ip == nullptr)
        return;
    if (d->d_prev != nullptr)
        d->d_prev->d_next = d->d_next;
    else if (ip->i_dentries == d)
        ip->i_dentries = d->d_next;
    if (d->d_next != nullptr)
        d->d_next->d_prev = d->d_prev;
    d->d_next = d->d_prev = nullptr;
}

void lx_dentry_release(linuxif_dentry *d)
{
    // Parents are let go of in a loop, not by recursion: a deep tree of
    // idle entries may go at once.
    while (d != nullptr) {
        linuxif_inode *ip = d->d_inode;
        linuxif_dentry *parent = d->d_parent != d ? d->d_parent : nullptr;
        if (ip != nullptr) {
            const linuxif_super_ops_t *ops = ip->i_sb->sb_ops;
            if (ops != nullptr && ops->so_d_iput != nullptr)
                ops->so_d_iput(d, ip);
            else
                linuxif_iput_real(ip);
        }
        free(d);
        if (parent == nullptr)
            return;
        linuxif_super_block *sb = parent->d_sb;
        pthread_mutex_lock(&sb->sb_lock);
        int n = parent->d_count - 1;
        __atomic_store_n(&parent->d_count, n, __ATOMIC_RELEASE);
        bool release = n == 0 && parent->d_dropped;
        if (release) {
            lx_unlink_alias_locked(parent);
            sb->sb_ndentries--;
        }
        pthread_mutex_unlock(&sb->sb_lock);
        d = release ? parent : nullptr;
    }
}

void lx_dentry_free_unused(linuxif_super_block *sb, linuxif_dentry *under)
{
    // Freeing a child may leave its parent unused: pass again until a pass
    // frees nothing.
    for (;;) {
        linuxif_dentry *victims = nullptr;
        pthread_mutex_lock(&sb->sb_lock);
        for (int b = 0; b < (1 << sb->sb_dhashbits); b++) {
            linuxif_dentry **pp = &sb->sb_dhash[b];
            while (*pp != nullptr) {
                linuxif_dentry *d = *pp;
                if (d->d_count == 0 && (under == nullptr || below(d, under))) {
                    *pp = d->d_hnext;
                    d->d_hashed = 0;
                    sb->sb_nhashed--;
                    d->d_dropped = 1;
                    lx_unlink_alias_locked(d);
                    sb->sb_ndentries--;
                    d->d_hnext = victims;
                    victims = d;
                } else {
                    pp = &d->d_hnext;
                }
            }
        }
        pthread_mutex_unlock(&sb->sb_lock);
        if (victims == nullptr)
            return;
        while (victims != nullptr) {
            linuxif_dentry *next = victims->d_hnext;
            lx_dentry_release(victims);
            victims = next;
        }
    }
}

// ---------------------------------------------------------------------------

linuxif_dentry *linuxif_d_alloc_anon(linuxif_inode *ip)
{
    if (ip == nullptr || lx_fault_fire(LINUXIF_FAULT_DALLOC))
        return nullptr;
    linuxif_super_block *sb = ip->i_sb;
    linuxif_dentry *d = new_entry(sb);
    if (d == nullptr)
        return nullptr;
    pthread_mutex_lock(&sb->sb_lock);
    link_alias_locked(d, ip);
    sb->sb_ndentries++;
    pthread_mutex_unlock(&sb->sb_lock);
    return d;
}

linuxif_dentry *linuxif_d_alloc(linuxif_dentry *parent, const char *name, int len)
{
    if (parent == nullptr || name == nullptr || len <= 0 || len > LINUXIF_NAME_MAX ||
        lx_fault_fire(LINUXIF_FAULT_DALLOC))
        return nullptr;
    linuxif_super_block *sb = parent->d_sb;
    linuxif_dentry *d = new_entry(sb);
    if (d == nullptr)
        return nullptr;
    memcpy(d->d_name, name, static_cast<size_t>(len));
    d->d_namelen = len;
    pthread_mutex_lock(&sb->sb_lock);
    __atomic_store_n(&parent->d_count, parent->d_count + 1, __ATOMIC_RELEASE);
    d->d_parent = parent;
    sb->sb_ndentries++;
    pthread_mutex_unlock(&sb->sb_lock);
    return d;
}

linuxif_dentry *linuxif_d_lookup(linuxif_dentry *parent, const char *name, int len)
{
    if (parent == nullptr || len <= 0 || len > LINUXIF_NAME_MAX)
        return nullptr;
    linuxif_super_block *sb = parent->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    linuxif_dentry *d = find_locked(sb, parent, name, len);
    if (d != nullptr)
        __atomic_store_n(&d->d_count, d->d_count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sb->sb_lock);
    return d;
}

void linuxif_d_add(linuxif_dentry *d, linuxif_inode *ip)
{
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    if (ip != nullptr && d->d_inode == nullptr)
        link_alias_locked(d, ip);
    hash_locked(d);
    pthread_mutex_unlock(&sb->sb_lock);
}

void linuxif_d_add_null(linuxif_dentry *d, uint32_t stamp)
{
    linuxif_dentry_set_time(d, stamp);
    linuxif_d_add(d, nullptr);
}

void linuxif_d_instantiate(linuxif_dentry *d, linuxif_inode *ip)
{
    if (ip == nullptr)
        return;
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    bool had = d->d_inode != nullptr;
    if (!had)
        link_alias_locked(d, ip);
    pthread_mutex_unlock(&sb->sb_lock);
    if (had)
        linuxif_panic("linuxif_d_instantiate: entry %.*s already has an inode", d->d_namelen, d->d_name);
}

linuxif_dentry *linuxif_d_splice_alias(linuxif_inode *ip, linuxif_dentry *d, int just_add)
{
    if (ip == nullptr) {
        linuxif_d_add(d, nullptr);
        return nullptr;
    }
    linuxif_super_block *sb = d->d_sb;
    bool dir = (ip->i_mode & 0170000) == 0040000;
    pthread_mutex_lock(&sb->sb_lock);
    linuxif_dentry *alias = nullptr;
    if (dir && !just_add) {
        // A name added beside stays where it is: only the directory's own
        // entry moves.
        for (linuxif_dentry *a = ip->i_dentries; a != nullptr; a = a->d_next) {
            if (!a->d_dropped && !a->d_beside && a != d && a != sb->sb_root) {
                alias = a;
                break;
            }
        }
        // Found below its own entry: another host moved it there after
        // this cache last saw the names between. The old entry is left to
        // go with its last user, and the one looked up takes its place.
        if (alias != nullptr && below(d, alias)) {
            drop_locked(alias);
            alias = nullptr;
        }
    }
    if (alias == nullptr) {
        d->d_beside = dir && just_add;
        link_alias_locked(d, ip);
        hash_locked(d);
        pthread_mutex_unlock(&sb->sb_lock);
        return nullptr;
    }
    // The directory keeps its one entry: it moves to the name looked up.
    unhash_locked(alias);
    linuxif_dentry *oldparent = alias->d_parent != alias ? alias->d_parent : nullptr;
    alias->d_parent = d->d_parent;
    __atomic_store_n(&d->d_parent->d_count, d->d_parent->d_count + 1, __ATOMIC_RELEASE);
    // The file system reads the name as a string: a shorter new name must
    // not keep the tail of the old one.
    memcpy(alias->d_name, d->d_name, static_cast<size_t>(d->d_namelen));
    alias->d_name[d->d_namelen] = '\0';
    alias->d_namelen = d->d_namelen;
    hash_locked(alias);
    __atomic_store_n(&alias->d_count, alias->d_count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sb->sb_lock);
    if (oldparent != nullptr)
        linuxif_dput(oldparent);
    linuxif_iput_real(ip);
    return alias;
}

void linuxif_d_invalidate_rename(linuxif_dentry *source, linuxif_dentry *target)
{
    linuxif_super_block *sb = source->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    unhash_locked(source);
    drop_locked(target);
    linuxif_dentry *oldparent = source->d_parent;
    linuxif_dentry *newparent = target->d_parent;
    if (below(target, source)) {
        // The new parent is below the entry in this cache only (a lookup
        // moved a name meanwhile): the entry goes, its new name is looked
        // up afresh.
        drop_locked(source);
        pthread_mutex_unlock(&sb->sb_lock);
        return;
    }
    __atomic_store_n(&newparent->d_count, newparent->d_count + 1, __ATOMIC_RELEASE);
    source->d_parent = newparent;
    // The file system reads the name as a string: a shorter new name must
    // not keep the tail of the old one.
    memcpy(source->d_name, target->d_name, static_cast<size_t>(target->d_namelen));
    source->d_name[target->d_namelen] = '\0';
    source->d_namelen = target->d_namelen;
    hash_locked(source);
    pthread_mutex_unlock(&sb->sb_lock);
    if (oldparent != source)
        linuxif_dput(oldparent);
}

int linuxif_d_invalidate_neg_dentry(linuxif_inode *dir, const char *name, int len)
{
    if (dir == nullptr || len <= 0 || len > LINUXIF_NAME_MAX)
        return 0;
    linuxif_super_block *sb = dir->i_sb;
    linuxif_dentry *victims = nullptr;
    int n = 0;
    pthread_mutex_lock(&sb->sb_lock);
    // Every name of the directory finds the one entry.
    for (linuxif_dentry *a = dir->i_dentries; a != nullptr; a = a->d_next) {
        if (a->d_dropped)
            continue;
        linuxif_dentry *d = find_locked(sb, a, name, len);
        if (d == nullptr || d->d_inode != nullptr)
            break;
        drop_locked(d);
        n++;
        if (d->d_count == 0) {
            sb->sb_ndentries--;
            d->d_hnext = victims;
            victims = d;
        }
        break;
    }
    pthread_mutex_unlock(&sb->sb_lock);
    while (victims != nullptr) {
        linuxif_dentry *next = victims->d_hnext;
        lx_dentry_release(victims);
        victims = next;
    }
    return n;
}

linuxif_dentry *linuxif_dget(linuxif_dentry *d)
{
    if (d == nullptr)
        return nullptr;
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    __atomic_store_n(&d->d_count, d->d_count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sb->sb_lock);
    return d;
}

void linuxif_dput(linuxif_dentry *d)
{
    if (d == nullptr)
        return;
    linuxif_super_block *sb = d->d_sb;
    // The last user of a cached entry asks the file system whether it stays.
    pthread_mutex_lock(&sb->sb_lock);
    bool ask = d->d_count == 1 && d->d_hashed;
    pthread_mutex_unlock(&sb->sb_lock);
    bool last = ask && fs_wants_delete(d);
    pthread_mutex_lock(&sb->sb_lock);
    if (d->d_count <= 0) {
        pthread_mutex_unlock(&sb->sb_lock);
        linuxif_panic("linuxif_dput: entry %.*s has no user", d->d_namelen, d->d_name);
    }
    int n = d->d_count - 1;
    __atomic_store_n(&d->d_count, n, __ATOMIC_RELEASE);
    if (n == 0 && last)
        drop_locked(d);
    // A named entry out of the hash is reachable by nobody once unused.
    bool release = n == 0 && (d->d_dropped || (!d->d_hashed && d->d_parent != d));
    if (release) {
        unhash_locked(d);
        lx_unlink_alias_locked(d);
        sb->sb_ndentries--;
    }
    pthread_mutex_unlock(&sb->sb_lock);
    if (release)
        lx_dentry_release(d);
}

void linuxif_d_drop(linuxif_dentry *d)
{
    if (d == nullptr)
        return;
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    drop_locked(d);
    pthread_mutex_unlock(&sb->sb_lock);
}

int linuxif_dentry_count(linuxif_dentry *d) { return __atomic_load_n(&d->d_count, __ATOMIC_ACQUIRE); }

linuxif_inode *linuxif_dentry_inode(linuxif_dentry *d)
{
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    linuxif_inode *ip = d->d_inode;
    pthread_mutex_unlock(&sb->sb_lock);
    return ip;
}

const char *linuxif_dentry_name(linuxif_dentry *d) { return d->d_name; }
int linuxif_dentry_name_len(linuxif_dentry *d) { return d->d_namelen; }
uint32_t linuxif_dentry_get_time(linuxif_dentry *d) { return __atomic_load_n(&d->d_time, __ATOMIC_ACQUIRE); }
void linuxif_dentry_set_time(linuxif_dentry *d, uint32_t stamp) { __atomic_store_n(&d->d_time, stamp, __ATOMIC_RELEASE); }

int linuxif_d_hashed(linuxif_dentry *d)
{
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    int h = d->d_hashed;
    pthread_mutex_unlock(&sb->sb_lock);
    return h;
}

linuxif_dentry *linuxif_get_parent(linuxif_dentry *d)
{
    linuxif_super_block *sb = d->d_sb;
    pthread_mutex_lock(&sb->sb_lock);
    linuxif_dentry *p = d->d_parent;
    __atomic_store_n(&p->d_count, p->d_count + 1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&sb->sb_lock);
    return p;
}

void linuxif_shrink_dcache_parent(linuxif_dentry *d) { lx_dentry_free_unused(d->d_sb, d); }
void linuxif_prune_dcache(linuxif_super_block *sb) { lx_dentry_free_unused(sb, nullptr); }

int linuxif_test_sb_dentries(linuxif_super_block *sb)
{
    pthread_mutex_lock(&sb->sb_lock);
    int n = sb->sb_ndentries;
    pthread_mutex_unlock(&sb->sb_lock);
    return n;
}

void linuxif_d_prune_aliases(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    linuxif_dentry *unused = nullptr;
    pthread_mutex_lock(&sb->sb_lock);
    linuxif_dentry *d = ip->i_dentries;
    while (d != nullptr) {
        linuxif_dentry *next = d->d_next;
        if (d->d_count == 0) {
            unhash_locked(d);
            lx_unlink_alias_locked(d);
            sb->sb_ndentries--;
            d->d_hnext = unused;
            unused = d;
        }
        d = next;
    }
    pthread_mutex_unlock(&sb->sb_lock);
    // Each entry holds its own reference, so only the last release can
    // evict the inode.
    while (unused != nullptr) {
        linuxif_dentry *next = unused->d_hnext;
        lx_dentry_release(unused);
        unused = next;
    }
}

void linuxif_d_invalidate_aliases(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    pthread_mutex_lock(&sb->sb_lock);
    for (linuxif_dentry *d = ip->i_dentries; d != nullptr; d = d->d_next)
        drop_locked(d);
    pthread_mutex_unlock(&sb->sb_lock);
    linuxif_d_prune_aliases(ip);
}

int linuxif_test_d_aliases(linuxif_inode *ip)
{
    linuxif_super_block *sb = ip->i_sb;
    pthread_mutex_lock(&sb->sb_lock);
    int n = 0;
    for (linuxif_dentry *d = ip->i_dentries; d != nullptr; d = d->d_next)
        n += d->d_dropped == 0;
    pthread_mutex_unlock(&sb->sb_lock);
    return n;
}
