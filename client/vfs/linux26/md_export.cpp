// Export operations: the pieces of a file handle, its decoding, the entry
// of a cookie, the parent of a directory and the name of a child.
#include "client/vfs/linux26/md_vnops.h"

#include "client/net/fsmcom.h"
#include "client/vfs/linux26/md_node.h"
#include "client/vfs/shared/sh_nsutil.h"
#include "client/vfs/zrnsops.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsupport.h"

namespace {
const char zr_srcfile[] = "client/vfs/linux26/md_vnops";

zrnode_t *valid_node(linuxif_inode *f_ip) { return zrfs_node_of(f_ip); }

MountInfo_t *mount_of(linuxif_super_block *f_sb)
{
    return static_cast<MountInfo_t *>(linuxif_get_superblock_generic_sbp(f_sb));
}

// The manager's statistics (the epoch among them) change under mi_spinlock.
uint64_t mount_epoch(MountInfo_t *f_mi)
{
    ZrSpinHold s(&f_mi->mi_spinlock);
    return f_mi->mi_attr.fstat_epoch;
}

linuxif_dentry *err_entry(int f_err) { return static_cast<linuxif_dentry *>(linuxif_ERR_PTR(f_err)); }

// Widened before the shift, because shifting a 32-bit value by 32 is undefined. High 1 and low 2
// give 0x100000002.
uint64_t words_to_u64(uint32_t f_high, uint32_t f_low) { return (static_cast<uint64_t>(f_high) << 32) | f_low; }

// What zrfs_filldir_one looks for and finds.
struct getdents_callback {
    // The caller's buffer; it needs room for LINUXIF_NAME_MAX bytes and a terminator.
    char *name;
    uint64_t ino;
    int found;
    // Counts every entry met, matching or not, so zrfs_get_name can tell a pass that made progress
    // from the end of the directory.
    int sequence;
};
} // namespace

// Writes the cookie low word first: 0x100000002 becomes words 2, 1. zrfs_get_dentry_verf reads it
// in that order, whereas the epoch in a handle goes high word first. Returns 1 and leaves the
// words untouched if the inode has no node.
int zrfs_encode_inode(linuxif_inode *f_ip, uint32_t *f_words)
{
    zrnode_t *zrp = valid_node(f_ip);
    if (zrp == nullptr)
        return 1;
    f_words[0] = static_cast<uint32_t>(zrp->zr_cookie);
    f_words[1] = static_cast<uint32_t>(zrp->zr_cookie >> 32);
    return 0;
}

uint32_t zrfs_inode_generation(linuxif_inode *f_ip)
{
    zrnode_t *zrp = valid_node(f_ip);
    return zrp != nullptr ? zrp->zr_attr.gen : 0;
}

// Zero for a missing node, a value the handle checks below take as "no epoch to compare".
uint64_t zrfs_epoch(zrnode_t *f_zrp) { return f_zrp != nullptr ? mount_epoch(f_zrp->zr_mi) : 0; }
uint64_t zrfs_inode_epoch(linuxif_inode *f_ip) { return zrfs_epoch(valid_node(f_ip)); }

linuxif_dentry *zrfs_decode_fh(linuxif_super_block *f_sb, uint32_t *f_fh, int f_len, int f_type,
                               linuxif_acceptable_t f_acceptable, void *f_context)
{
    // Two words are the least that hold the object's cookie.
    if ((f_type != LINUXIF_FH_OBJECT && f_type != LINUXIF_FH_PARENT) || f_len < 2)
        return nullptr;
    // Five words carry the epoch after the object, which an object-and-
    // parent handle cannot have: there words 2-3 are the parent's cookie.
    if (f_type == LINUXIF_FH_PARENT && f_len == 5)
        return nullptr;
    // Stays zero for lengths other than 5 and 7, and the epoch test is then skipped. With 7 words
    // the epoch follows the parent's cookie, in words 4 and 5.
    uint64_t epoch = 0;
    if (f_len == 5)
        epoch = words_to_u64(f_fh[2], f_fh[3]);
    else if (f_len == 7)
        epoch = words_to_u64(f_fh[4], f_fh[5]);
    MountInfo_t *mi = mount_of(f_sb);
    if (epoch != 0 && epoch != mount_epoch(mi))
        return err_entry(-LINUXIF_ESTALE);
    // The parent's cookie needs words 2 and 3, so a parent-type handle of three words is decoded
    // by its object alone.
    uint32_t *parent = f_type == LINUXIF_FH_PARENT && f_len >= 4 ? f_fh + 2 : nullptr;
    return linuxif_find_exported_dentry(f_sb, f_fh, parent, f_acceptable, f_context);
}

// Turns a cookie into an anonymous entry. A null f_epoch or f_gen skips that check, and a zero
// epoch counts as absent. Failures come back as error pointers, not as null.
linuxif_dentry *zrfs_get_dentry_verf(linuxif_super_block *f_sb, void *f_words, const uint64_t *f_epoch,
                                     const uint32_t *f_gen)
{
    MountInfo_t *mi = mount_of(f_sb);
    if (f_epoch != nullptr && *f_epoch != 0 && *f_epoch != mount_epoch(mi))
        return err_entry(-LINUXIF_ESTALE);
    const uint32_t *w = static_cast<const uint32_t *>(f_words);
    igetdesc_t desc = {};
    desc.i_info.iu_cookie = words_to_u64(w[1], w[0]);
    desc.i_flags = IGET_COOKIE;
    desc.i_lockmode = WRITE_ACCESS;
    desc.i_gen = f_gen != nullptr ? *f_gen : ZR_ANYGEN;
    // zrfs_iget holds the node-change lock across the find-or-create.
    linuxif_inode *ip = zrfs_iget(mi, desc.i_info.iu_cookie, &desc);
    if (ip == nullptr)
        return err_entry(-LINUXIF_ENOMEM);
    // A bad inode still carries a reference, which has to be dropped before the handle is reported
    // stale.
    if (linuxif_is_bad_inode(ip)) {
        linuxif_iput(ip);
        return err_entry(-LINUXIF_ESTALE);
    }
    zrnode_t *zrp = valid_node(ip);
    // zrfs_iget reports through i_lockmode whether it left the node locked. The lock must go
    // before zrfs_revalidate, which verifies the node and takes that lock itself.
    if (zrp != nullptr && (desc.i_lockmode & LOCKED_ACCESS))
        zrRelLock(&zrp->zr_rwlock);
    // On success the entry takes over the inode reference, so later failures drop the entry; on
    // null the reference is still ours and needs linuxif_iput.
    linuxif_dentry *d = linuxif_d_alloc_anon(ip);
    // An anonymous entry is not a name to keep: it goes with its last user.
    if (d != nullptr)
        linuxif_d_drop(d);
    // Tested ahead of the null entry, so a generation mismatch is reported as stale even when the
    // allocation failed too.
    if (f_gen != nullptr && (zrp == nullptr || *f_gen != zrp->zr_attr.gen)) {
        if (d != nullptr)
            linuxif_dput(d);
        else
            linuxif_iput(ip);
        return err_entry(-LINUXIF_ESTALE);
    }
    if (d == nullptr) {
        linuxif_iput(ip);
        return err_entry(-LINUXIF_ENOMEM);
    }
    // Whatever the cause, a failed refresh is reported as a stale handle.
    if (zrfs_revalidate(ip) != 0) {
        linuxif_dput(d);
        return err_entry(-LINUXIF_ESTALE);
    }
    return d;
}

linuxif_dentry *zrfs_get_dentry(linuxif_super_block *f_sb, void *f_words)
{
    return zrfs_get_dentry_verf(f_sb, f_words, nullptr, nullptr);
}

linuxif_dentry *zrfs_get_parent(linuxif_dentry *f_child)
{
    zrnode_t *zrp = valid_node(linuxif_dentry_inode(f_child));
    if (zrp == nullptr)
        return err_entry(-LINUXIF_EACCES);
    // The lookup of ".." runs with the kernel's credentials, not the caller's.
    ZrCred_t cred = {ZRFS_CRED_KERNEL};
    zrnode_t *pzrp = nullptr;
    if (ZrShLookup(zrp, "..", 2, &cred, nullptr, &pzrp) != ZR_OK)
        return err_entry(-LINUXIF_EACCES);
    // The new entry keeps the inode reference that came with the lookup. That is why the success
    // path releases just the node, while the failure path also calls MdRelOsNode.
    linuxif_dentry *d = linuxif_d_alloc_anon(pzrp->zr_ip);
    if (d == nullptr) {
        MdRelOsNode(pzrp);
        ZrReleZrp(pzrp, 0, zr_srcfile, __LINE__);
        return err_entry(-LINUXIF_ENOMEM);
    }
    linuxif_d_drop(d);
    ZrReleZrp(pzrp, 0, zr_srcfile, __LINE__);
    return d;
}

// Called for each entry of a directory read: 0 asks for the next one, -1 stops the read once the
// inode number matches.
int zrfs_filldir_one(void *f_buf, const char *f_name, int f_len, int64_t, uint64_t f_ino, unsigned)
{
    getdents_callback *buf = static_cast<getdents_callback *>(f_buf);
    buf->sequence++;
    if (f_ino != buf->ino)
        return 0;
    // Clamped so that the copy and its terminator fit the buffer: a negative length gives an empty
    // name, an overlong one is cut to LINUXIF_NAME_MAX.
    int len = f_len < 0 ? 0 : f_len > LINUXIF_NAME_MAX ? LINUXIF_NAME_MAX : f_len;
    linuxif_memcpy(buf->name, f_name, static_cast<size_t>(len));
    buf->name[len] = '\0';
    buf->found = 1;
    return -1;
}

int zrfs_get_name(linuxif_dentry *f_parent, char *f_name, linuxif_dentry *f_child)
{
    linuxif_inode *pip = linuxif_dentry_inode(f_parent);
    if (pip == nullptr || (linuxif_get_i_mode(pip) & 0xf000) != 0x4000)
        return -LINUXIF_ENOTDIR;
    linuxif_dentry *p = linuxif_dget(f_parent);
    linuxif_file *file = linuxif_dentry_open(p, nullptr, 0);
    if (linuxif_IS_ERR(file)) {
        linuxif_dput(p);
        return static_cast<int>(linuxif_PTR_ERR(file));
    }
    // Stands when the child has no node, as the directory is then not searched at all.
    int rc = -LINUXIF_ENOENT;
    zrnode_t *czrp = valid_node(linuxif_dentry_inode(f_child));
    if (czrp != nullptr) {
        // Entries carry inode numbers, not cookies, so the child's cookie is first converted with
        // FSMINODE.
        getdents_callback buf = {f_name, FSMINODE(czrp->zr_cookie), 0, 0};
        for (;;) {
            int before = buf.sequence;
            // One call may deliver just part of a directory. The open file keeps the position, so
            // each pass goes on where the last one stopped.
            int err = linuxif_vfs_readdir(file, zrfs_filldir_one, &buf);
            if (err < 0) {
                rc = err;
                break;
            }
            if (buf.found) {
                rc = 0;
                break;
            }
            // A pass that met no entry is the end of the directory.
            if (buf.sequence == before) {
                rc = -LINUXIF_ENOENT;
                break;
            }
        }
    }
    linuxif_fput(file);
    linuxif_dput(p);
    return rc;
}

// Hands out the mount's own buffer, not a copy, so it must not be used after the mount is gone.
char *zrfs_get_optbuf(linuxif_super_block *f_sb) { return mount_of(f_sb)->mi_machdep.milinux_optbuf; }
void zrfs_alloc_ip_traces(void) {}
void zrfs_free_ip_traces(int) {}
