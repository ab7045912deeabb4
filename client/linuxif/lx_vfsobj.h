// The layer's super blocks, inodes, directory entries and open files, shared
// by its inode, name-cache, export and host-call sources.
#pragma once
#include <cstdlib>
#include "client/linuxif/lx_internal.h"

namespace lx {
// The inode and name tables start this small and double whenever they hold
// more than a chain per bucket: a directory of 100 000 names keeps its
// lookups short without every mount paying for a large table up front.
constexpr int kHashBits = 8;
constexpr int kMaxHashBits = 24;

// The bucket of a 64-bit hash in a table of 2^bits.
inline int hash_bucket(uint64_t h, int bits) { return static_cast<int>(h >> (64 - bits)); }

// Doubles a table of 2^bits chains once it holds more entries than chains
// (table lock held). A chain's entries go to the two chains that split it,
// in their order, so that a lookup still meets the newest entry of a key
// first; a table that cannot grow serves on as it is.
template <typename T, typename NextOf, typename HashOf>
void grow_chains_locked(T **&table, int &bits, int count, NextOf next_of, HashOf hash_of)
{
    if (count < (1 << bits) || bits >= kMaxHashBits)
        return;
    auto **t = static_cast<T **>(calloc(size_t{1} << (bits + 1), sizeof(T *)));
    if (t == nullptr)
        return;
    for (int b = 0; b < (1 << bits); b++) {
        T **tail[2] = {&t[2 * b], &t[2 * b + 1]};
        for (T *e = table[b], *next; e != nullptr; e = next) {
            next = *next_of(e);
            int half = hash_bucket(hash_of(e), bits + 1) & 1;
            *next_of(e) = nullptr;
            *tail[half] = e;
            tail[half] = next_of(e);
        }
    }
    free(table);
    table = t;
    bits++;
}

enum : uint32_t {
    I_NEW = 0x1,        // set has run, fill has not returned
    I_FREEING = 0x2,    // last reference gone: being evicted
    I_CLEAR = 0x4,      // so_clear_inode has run (or is running)
};
} // namespace lx
using lx::I_CLEAR;
using lx::I_FREEING;
using lx::I_NEW;
using lx::grow_chains_locked;
using lx::hash_bucket;
using lx::kHashBits;
using lx::kMaxHashBits;

struct lx_page {
    uint64_t pg_index;
    int pg_dirty;
    int pg_writeback;   // so_writepage runs on it; it is not freed meanwhile
    void *pg_data;
    lx_page *pg_next;   // sorted by index
};

struct linuxif_super_block {
    const linuxif_super_ops_t *sb_ops;
    void *sb_fsdata;
    const linuxif_fs_type_t *sb_type;   // mounted through linuxif_mount
    uint32_t sb_dev;
    uint32_t sb_flags;                  // LINUXIF_MS_*
    uint32_t sb_blocksize;
    uint32_t sb_blocksize_bits;
    uint64_t sb_maxbytes;
    linuxif_dentry *sb_root;
    pthread_mutex_t sb_lock;
    pthread_cond_t sb_cond;     // an inode left I_NEW or was evicted
    int sb_ninodes;
    linuxif_inode **sb_hash;            // 2^sb_hashbits chains, by inode number
    int sb_hashbits;
    const linuxif_fs_ops_t *sb_fsops;   // the file system's operation tables
    linuxif_dentry **sb_dhash;          // 2^sb_dhashbits chains: hashed names by parent directory and name
    int sb_dhashbits;
    int sb_nhashed;                     // names in sb_dhash
    linuxif_mutex_t sb_rename_mutex;    // renames across directories
    int sb_ndentries;
};

struct linuxif_inode {
    linuxif_super_block *i_sb;
    linuxif_inode *i_hnext;
    uint64_t i_ino;             // the table's number
    int i_count;                // written under the table lock; atomic
    uint32_t i_state;           // I_*, under the table lock
    int i_bad;                  // atomic
    void *i_private;
    uint64_t i_inum;
    uint32_t i_mode;
    uint32_t i_opflags;
    uint64_t i_affinity;
    uint32_t i_blksize;
    uint32_t i_nlink;
    uint32_t i_uid;
    uint32_t i_gid;
    uint32_t i_generation;
    uint64_t i_size;
    uint64_t i_blocks;
    linuxif_timespec_t i_atime;
    linuxif_timespec_t i_mtime;
    linuxif_timespec_t i_ctime;
    linuxif_mutex_t i_mutex;
    pthread_rwlock_t i_alloc_sem;      // size changes exclusive, direct I/O shared
    const linuxif_inode_ops_t *i_op;   // chosen by mode
    const linuxif_file_ops_t *i_fop;   // regular files and directories only
    uint64_t i_rdev;
    linuxif_dentry *i_dentries; // aliases, under the table lock
    pthread_mutex_t i_pglock;
    pthread_cond_t i_pgcond;    // a write-back ended
    int i_npages;               // atomic
    lx_page *i_pages;
};

struct linuxif_dentry {
    linuxif_inode *d_inode;
    int d_count;                // written under the table lock; atomic
    int d_dropped;
    linuxif_dentry *d_next;     // the inode's aliases
    linuxif_dentry *d_prev;
    linuxif_super_block *d_sb;
    // Holds one user of the parent; an anonymous or root entry is its own.
    linuxif_dentry *d_parent;
    linuxif_dentry *d_hnext;    // name hash chain (sb_dhash)
    int d_hashed;
    // A directory's extra name (added beside its own): never moved to
    // another name, and not where its children are put.
    int d_beside;
    uint32_t d_time;            // the file system's stamp
    int d_namelen;
    char d_name[256];
};

// A lock request as the kernel hands it to the file system: flags 0x1 a
// POSIX lock (else a whole-file one), the owning process, the open file.
struct linuxif_file_lock {
    uint32_t fl_flags;
    int32_t fl_pid;
    linuxif_file *fl_file;
    int fl_type;
    int64_t fl_start;
    int64_t fl_end;
};

struct linuxif_file {
    linuxif_dentry *f_dentry;   // one user
    linuxif_inode *f_inode;
    uint32_t f_flags;           // LINUXIF_O_*
    int f_mode;                 // LINUXIF_FMODE_*
    int64_t f_pos;
};

// Entries without users of a super block are freed by the name cache.
void lx_dentry_free_unused(linuxif_super_block *sb, linuxif_dentry *under);
// Frees an entry that is out of every list (its inode reference and its
// parent's user go with it).
void lx_dentry_release(linuxif_dentry *d);
void lx_unlink_alias_locked(linuxif_dentry *d);

