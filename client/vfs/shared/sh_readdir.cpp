// Directory reading: one manager block per call, from the block cache when
// it holds the block, walked from the caller's position and handed entry by
// entry to the caller's formatting callback. The request version follows
// the manager's capabilities: 64-bit keys (4096-byte leaves), 32-bit keys
// with names (2048-byte blocks), or byte positions (the oldest form).
#include "client/misclib/zrkpanic.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/fsmstub.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrdir.h"


namespace {
const char zr_srcfile[] = "client/vfs/shared/sh_readdir";
// The reply head sizes count the message header, while get_msgbuf_body works on the body behind
// it, so this is subtracted from them.
constexpr uint32_t H = ZRFSMSG_HDR_SIZE;
// Clears bit 63 and bits 47 to 54 of a cookie and keeps the rest.
constexpr uint64_t kInoMask = 0x7f807fffffffffffull;

const uint8_t zrfs_fsmtype_table[11] = {0, 4, 8, 6, 2, 10, 1, 0, 12, 0, 0};

uint64_t be64_of(const void *f_p)
{
    const auto *b = static_cast<const uint8_t *>(f_p);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | b[i];
    return v;
}
// Builds a value whose bytes in memory are big-endian on any host; be16_load reads it back.
uint16_t be16_swap(uint16_t f_v)
{
    uint8_t b[2] = {static_cast<uint8_t>(f_v >> 8), static_cast<uint8_t>(f_v)};
    uint16_t out;
    linuxif_memcpy(&out, b, 2);
    return out;
}
uint16_t be16_load(uint16_t f_stored)
{
    uint8_t b[2];
    linuxif_memcpy(b, &f_stored, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// The lock covers only this read, so the flags may already have changed when the caller tests
// them.
uint32_t node_flags2(zrnode_t *f_zrp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    uint32_t f = f_zrp->zr_flags2;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    return f;
}
void node_set_flags2(zrnode_t *f_zrp, uint32_t f_bits)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    f_zrp->zr_flags2 |= f_bits;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
}
uint64_t mi_flags_of(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    uint64_t f = f_mi->mi_flags;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return f;
}

// One block, from a reply or from the cache.
struct Block {
    const uint8_t *data = nullptr;
    uint32_t len = 0;               // block bytes (without a next key name)
    bool eod = false;
    uint64_t nkey = 0;
    uint32_t flags = 0;
    uint32_t nkeylen = 0;
    char nkeyname[DIR_NAMEMAX + 1] = {};
    bool nokeyname = false;         // the reply asked to drop the position key's name
    zrFsmDirBlock_t *cached = nullptr;
    FsmMsgBuf_t *req = nullptr;
    FsmMsgBuf_t *rep = nullptr;
    uint32_t msgflags = MSG_WAITREPLY;

    void release()
    {
        zrdir_put_dblk(cached);
        cached = nullptr;
        cleanup_msgbufs(req, rep, msgflags);
        req = rep = nullptr;
    }
};

void from_cache(Block *f_b, zrFsmDirBlock_t *f_d)
{
    f_b->cached = f_d;
    // A cached block without data becomes a null pointer with length 0, and the callers then skip
    // the scan.
    f_b->data = f_d->d_msglen > 0 ? f_d->d_fsmdirblk : nullptr;
    f_b->len = f_d->d_msglen > 0 ? static_cast<uint32_t>(f_d->d_msglen) : 0;
    f_b->eod = f_d->d_eofset != 0;
    f_b->nkey = f_d->d_dirent_cookie;
    f_b->flags = f_d->d_flags;
    f_b->nkeylen = f_d->d_nkeylen;
    if (f_d->d_nkeylen != 0 && f_d->d_nkeyname != nullptr) {
        linuxif_memcpy(f_b->nkeyname, f_d->d_nkeyname, f_d->d_nkeylen);
        f_b->nkeyname[f_d->d_nkeylen] = 0;
    }
}

// The cache's answer for a block position: a held block (hit), the
// directory's end, or nothing.
enum CacheAnswer { CACHE_MISS, CACHE_HIT, CACHE_END };
CacheAnswer look_up(MountInfo_t *f_mi, zrnode_t *f_zrdp, uint64_t f_pos, Block *f_b)
{
    // With no directory buffers configured the cache is bypassed; the same test keeps fetched
    // blocks from being offered.
    if (f_mi->mi_maxdirbufs == 0)
        return CACHE_MISS;
    int eof = 0;
    zrFsmDirBlock_t *d = zrdir_get_dblk(f_mi, f_zrdp, f_pos, &eof);
    if (d != nullptr) {
        from_cache(f_b, d);
        return CACHE_HIT;
    }
    // Without a block, the eof mark separates a position known to be the end from one that must be
    // fetched.
    return eof ? CACHE_END : CACHE_MISS;
}

// The end of the directory without a request.
ZrError_t at_end(dirblkreq_t *f_req)
{
    // Leaves db_offset alone; a caller that needs another end position sets it first.
    f_req->db_flags |= DB_EOF;
    f_req->db_copied = 0;
    return ZR_OK;
}

// The reply's own result: 0 (with *last), an extended error, or 28.
ZrError_t reply_status(const FsmMsgBuf_t *f_rep, bool *f_last)
{
    zrfsmsg_t h;
    // The header is copied out of the message buffer. The last-block mark is taken from the status
    // before the status is judged, so it is set on errors too.
    get_msgbuf_hdr(f_rep, &h);
    *f_last = (h.status & DIR_STATUS_LAST) != 0;
    if (h.status == 0 || h.status == 1)
        return ZR_OK;
    if (h.status == ZRFSMSG_STATUS_EXTENDED)
        return static_cast<ZrError_t>(h.extended_error);
    return ZR_EGENERIC;
}

ZrError_t bad_block(const char *f_what, zrnode_t *f_zrdp)
{
    sLog(4, "ReadDir: malformed directory block (%s) of directory 0x%llx", f_what,
         static_cast<unsigned long long>(f_zrdp->zr_cookie));
    return ZR_EBADMSG;
}

// Offers a copy of a fetched block to the cache.
void offer(MountInfo_t *f_mi, zrnode_t *f_zrdp, uint64_t f_pos, const Block &f_b)
{
    // Caching is optional: when an allocation fails the function returns without an error and the
    // read goes on with the block it already has.
    zrFsmDirBlock_t *d = zrdir_alloc_dblk();
    if (d == nullptr)
        return;
    d->d_zrp = f_zrdp;
    d->d_fsmoffset = f_pos;
    d->d_dirent_cookie = f_b.nkey;
    d->d_eofset = f_b.eod;
    d->d_flags = f_b.flags;
    d->d_cookie = f_zrdp->zr_cookie;
    d->d_msglen = static_cast<int32_t>(f_b.len);
    if (f_b.nkeylen != 0) {
        d->d_nkeyname = static_cast<char *>(zrZoneAlloc(f_b.nkeylen + 1, ALLOC_NORM, dirnameZone));
        if (d->d_nkeyname == nullptr) {
            zrdir_free_dbp(d);
            return;
        }
        linuxif_memcpy(d->d_nkeyname, f_b.nkeyname, f_b.nkeylen + 1);
        // The length is set only once the name is in place, so the cached block does not announce
        // a name it lacks.
        d->d_nkeylen = f_b.nkeylen;
    }
    zrdir_save_dblk(f_mi, d, f_b.data);
}

// Asks the manager for the block at a key (versions 2 and 3).
ZrError_t fetch_keyed(MountInfo_t *f_mi, zrnode_t *f_zrdp, bool f_v3, uint32_t f_blksize, uint16_t f_msg_type,
                      uint64_t f_key, const char *f_keyname, uint32_t f_keylen, Block *f_b)
{
    ZrError_t err;
    // Version 3 sends the whole 64-bit key. Version 2 sends 32 bits, which can collide, and so
    // adds the name when there is one, with one more byte for its NUL.
    if (f_v3) {
        VopReaddir3H_t q = {f_zrdp->zr_cookie, f_key, f_blksize, 0};
        err = fsmstub::build(&f_b->req, VOP_READDIR3_H_SIZE, 0, ReqNoDataZone, f_msg_type, VopReaddir3HFields, q);
        if (err == ZR_OK)
            err = InitFsmReply(&f_b->rep, f_blksize + VOP_READDIR3_R_EXTRA, ReplyDataZone);
    } else {
        VopReaddir2H_t q = {f_zrdp->zr_cookie, static_cast<uint32_t>(f_key), f_keylen, f_blksize, 0, 0};
        err = fsmstub::build(&f_b->req, VOP_READDIR2_H_SIZE, f_keylen ? f_keylen + 1 : 0,
                             f_keylen ? ReqDataZone : ReqNoDataZone, f_msg_type, VopReaddir2HFields, q);
        if (err == ZR_OK && f_keylen)
            fsmstub::put_text(f_b->req, VOP_READDIR2_H_SIZE, f_keyname, f_keylen);
        if (err == ZR_OK)
            err = InitFsmReply(&f_b->rep, f_blksize + VOP_READDIR2_R_EXTRA, ReplyDataZone);
    }
    // On failure the buffers stay in f_b, and read_keyed releases them along with the block.
    if (err == ZR_OK)
        err = SendFsmMsg(f_mi->mi_fsmcon, f_b->req, f_b->rep, &f_b->msgflags);
    if (err != ZR_OK)
        return err;
    err = reply_status(f_b->rep, &f_b->eod);
    if (err != ZR_OK)
        return err;
    const uint8_t *body;
    uint32_t bodylen;
    uint32_t head = (f_v3 ? VOP_READDIR3_R_HEAD : VOP_READDIR2_R_HEAD) - H;
    if (get_msgbuf_body(f_b->rep, head, &body, &bodylen) != ZR_OK)
        return bad_block("short reply", f_zrdp);
    // What follows the fixed reply head is the block, plus in version 2 an optional key name.
    uint32_t msglen = bodylen - head;
    f_b->data = body + head;
    if (f_v3) {
        VopReaddir3R_t p;
        (void)zrfsmsg_get_body(VopReaddir3RFields, &p, f_b->rep->mb_msgaddr, bodylen + H, VOP_READDIR3_R_HEAD);
        f_b->nkey = p.d3_nkey;
        f_b->flags = p.d3_flags;
        if (msglen > f_blksize)
            return bad_block("block too long", f_zrdp);
        f_b->len = msglen;
    } else {
        VopReaddir2R_t p;
        (void)zrfsmsg_get_body(VopReaddir2RFields, &p, f_b->rep->mb_msgaddr, bodylen + H, VOP_READDIR2_R_HEAD);
        f_b->nkey = p.dr_nkey;
        f_b->flags = p.dr_flags;
        f_b->nokeyname = (p.dr_flags & DR_NO_KEYNAME) != 0;
        if (p.dr_nkeylen != 0) {
            // The name sits behind a whole block and ends with its NUL.
            if (p.dr_nkeylen > DIR_NAMEMAX || msglen != f_blksize + p.dr_nkeylen + 1)
                return bad_block("next key name", f_zrdp);
            const uint8_t *n = f_b->data + f_blksize;
            // A NUL inside the name would make its text shorter than the length says, so such a
            // reply is refused.
            for (uint32_t i = 0; i < p.dr_nkeylen; i++)
                if (n[i] == 0)
                    return bad_block("next key name", f_zrdp);
            if (n[p.dr_nkeylen] != 0)
                return bad_block("next key name", f_zrdp);
            linuxif_memcpy(f_b->nkeyname, n, p.dr_nkeylen + 1);
            f_b->nkeylen = p.dr_nkeylen;
            f_b->len = msglen - p.dr_nkeylen - 1;
        } else {
            if (msglen > f_blksize)
                return bad_block("block too long", f_zrdp);
            f_b->len = msglen;
        }
    }
    // Folds the two end keys into one before the block is cached or scanned.
    if (f_b->nkey == DIR_KEY_END1)
        f_b->nkey = DIR_KEY_END3;
    // The entries are checked as a whole before the block is offered to the cache or walked. An
    // empty block has nothing to check.
    if (f_b->len != 0 &&
        (f_v3 ? qvbt_check_block(f_b->data, f_b->len) : zrbt_check_block(f_b->data, f_b->len)) != ZR_OK)
        return bad_block("entries", f_zrdp);
    return ZR_OK;
}

void fill_fsmdir(fsmdir_t *f_d, const dirscan_ent_t &f_e)
{
    f_d->dir_inode = f_e.cookie;
    f_d->dir_namlen = static_cast<uint8_t>(f_e.namelen);
    // Name length plus 13, rounded up to a multiple of 8: a 5-byte name gives 25 & 0x1f8 = 24. The
    // value is stored big-endian, and zrDirFormat loads it the same way.
    f_d->dir_reclen = be16_swap(static_cast<uint16_t>((f_e.namelen + 20) & 0x1f8));
    f_d->dir_type = f_e.type;
    // The extra byte copies the NUL, so the scanner must hand over terminated names.
    linuxif_memcpy(f_d->dir_name, f_e.name, f_e.namelen + 1);
}

fsmdir_t *alloc_fsmdir(void) { return static_cast<fsmdir_t *>(zrZoneAlloc(sizeof(fsmdir_t), ALLOC_NORM, rawZone)); }
void free_fsmdir(fsmdir_t *f_d)
{
    if (f_d != nullptr)
        zrZoneFree(f_d, sizeof *f_d, rawZone);
}

// Versions 2 and 3.
ZrError_t read_keyed(dirblkreq_t *f_req, uint32_t f_blksize, uint16_t f_msg_type, bool f_v3)
{
    zrnode_t *zrdp = f_req->db_zrdp;
    MountInfo_t *mi = zrdp->zr_mi;
    int64_t reqlen = f_req->db_buflen, resid = reqlen, bytes = 0;
    bool single = (f_req->db_flags & DB_ONE) != 0;
    bool eod = false;
    bool compat = (mi_flags_of(mi) & MI_COMPAT32) != 0;
    ZrError_t err = ZR_OK;

    // Position.
    uint64_t key;
    char keyname[DIR_NAMEMAX + 1];
    uint32_t keylen = 0;
    keyname[0] = 0;
    if (f_v3)
        key = compat ? dirmap_utod64(zrdp, static_cast<uint64_t>(f_req->db_offset), &err)
                     : static_cast<uint64_t>(f_req->db_offset);
    else
        key = dirmap_utod(zrdp, f_req->db_offset, keyname, &keylen, &err);
    if (err != ZR_OK)
        return err;
    Block b;
    // An end key is answered without touching the cache or the manager.
    CacheAnswer cached = key == DIR_KEY_END1 || key == DIR_KEY_END3 ? CACHE_END : look_up(mi, zrdp, key, &b);
    if (cached == CACHE_END) {
        f_req->db_offset = static_cast<int64_t>(key);
        return at_end(f_req);
    }
    if (cached == CACHE_MISS) {
        err = fetch_keyed(mi, zrdp, f_v3, f_blksize, f_msg_type, key, keyname, keylen, &b);
        if (err != ZR_OK) {
            b.release();
            return err;
        }
        // The manager can withdraw the position's name; the scan below then starts from the key
        // alone.
        if (b.nokeyname)
            keylen = 0;
        bool cacheable = mi->mi_maxdirbufs != 0;
        // Blocks in the middle of a run of equal keys are not cached, since the cache is looked up
        // by key only and could not tell them apart. Once a directory is marked ZR_DIR_NOCACHE
        // none of its version 2 blocks are offered.
        if (!f_v3 && ((node_flags2(zrdp) & ZR_DIR_NOCACHE) ||
                    (b.flags & (DR_NEXT_SHARES_LAST | DR_NEXT_SHARED)) == (DR_NEXT_SHARES_LAST | DR_NEXT_SHARED)))
            cacheable = false;
        // Offered before the duplicate step changes b.flags, so the cache keeps the flags as the
        // manager sent them and a later hit runs that step again.
        if (cacheable)
            offer(mi, zrdp, key, b);
    }
    eod = b.eod;

    // Duplicate state of the directory.
    if (!f_v3) {
        // The mark on the node is sticky here: once one block has shown equal keys, later blocks
        // of the directory are scanned with DR_DUPS as well. The costly look through the entries
        // is skipped when the node is marked already.
        bool dups = (node_flags2(zrdp) & ZR_DIR_DUPS) != 0;
        if (!dups && !(b.flags & DR_NEXT_SHARES_LAST) && b.len != 0 && zrbt_block_has_dups(b.data, b.len))
            b.flags |= DR_DUPS;
        if (!dups && (b.flags & (DR_NEXT_SHARES_LAST | DR_DUPS))) {
            node_set_flags2(zrdp, ZR_DIR_DUPS);
            dups = true;
        }
        if ((b.flags & (DR_NEXT_SHARES_LAST | DR_NEXT_SHARED)) == (DR_NEXT_SHARES_LAST | DR_NEXT_SHARED) &&
            !(node_flags2(zrdp) & ZR_DIR_NOCACHE))
            node_set_flags2(zrdp, ZR_DIR_NOCACHE);
        if (dups)
            b.flags |= DR_DUPS;
    }

    uint64_t cur = key;
    fsmdir_t *fd = nullptr;
    if (b.len != 0) {
        fd = alloc_fsmdir();
        if (fd == nullptr) {
            b.release();
            return ZR_ENOMEM;
        }
        // Index -1 means that no entry has been taken yet. The scan finds its starting place from
        // the key, and for version 2 also from the name.
        dirscan2_t s2 = {static_cast<uint32_t>(key), keylen, keyname, static_cast<uint32_t>(b.nkey), b.nkeylen,
                         b.nkeyname, b.flags, -1};
        dirscan3_t s3 = {key, b.nkey, -1, compat};
        dirscan_ent_t ent;
        for (;;) {
            int idx = f_v3 ? s3.idx : s2.idx;
            // The position of the entry about to be read. For the first one it is the caller's own
            // offset, which may be in mapped form; after that it is the key left by the scan
            // before.
            uint64_t opos = idx == -1 ? static_cast<uint64_t>(f_req->db_offset) : (f_v3 ? s3.key : s2.key);
            ZrError_t serr = ZR_OK;
            int r = f_v3 ? qvbt_scan(zrdp, mi, b.data, b.len, &s3, &ent, mi->mi_iso8859, &serr)
                       : zrBtDataScan2(zrdp, b.data, b.len, &s2, &ent, mi->mi_iso8859, &serr);
            if (r < 0) {
                free_fsmdir(fd);
                b.release();
                return serr;
            }
            cur = f_v3 ? s3.key : s2.key;
            if (r == 0)
                break;
            // The entry is copied into a zone buffer and reused for each round, so the callback
            // must take what it needs before it returns.
            fill_fsmdir(fd, ent);
            int64_t nbytes = 0;
            (void)zrMkDirent(mi, fd, f_req, static_cast<int64_t>(opos), static_cast<int64_t>(cur), resid, f_req->db_buf,
                             &nbytes);
            if (nbytes > 0) {
                bytes += nbytes;
                resid -= nbytes;
                if (single || resid <= 0) {
                    // The loop stops by choice, not at the block's end, so the last-block mark may
                    // not be passed on; the next call finds out whether anything follows.
                    eod = false;
                    break;
                }
                continue;
            }
            // The caller is full: this entry comes first next time.
            cur = opos;
            eod = false;
            break;
        }
    }
    if (bytes > 0) {
        chk_clear_more(f_req, reqlen, bytes);
    } else if (!eod && (f_req->db_flags & DB_MORE)) {
        f_req->db_offset = static_cast<int64_t>(b.nkey);
        free_fsmdir(fd);
        b.release();
        return ZR_E2BIG;
    }
    if (eod)
        f_req->db_flags |= DB_EOF;
    f_req->db_copied = bytes;
    // The position behind the last entry taken, or that of the refused one, so the next call
    // continues there.
    f_req->db_offset = static_cast<int64_t>(cur);
    free_fsmdir(fd);
    b.release();
    return ZR_OK;
}

} // namespace

// Types beyond the table's end map to 0 and do not read past it.
unsigned zrfs_fsmtype(uint8_t f_type)
{
    return f_type < sizeof zrfs_fsmtype_table ? unsigned{zrfs_fsmtype_table[f_type]} : 0u;
}

int zrDirFormat(MountInfo_t *f_mi, fsmdir_t *f_src, void *f_dst, int64_t f_resid, int64_t f_offset,
                filldir_t f_filldir)
{
    int64_t reclen = be16_load(f_src->dir_reclen);
    // Tested before the callback runs, so an entry that does not fit is not handed out in part. A
    // return of 0 means not taken.
    if (f_resid <= 0 || f_resid < reclen)
        return 0;
    uint64_t cookie = be64_of(&f_src->dir_inode);
    // Callers with 32-bit inode numbers get the low half of the cookie; zrfs_filldir_one still
    // gets the masked 64-bit form on such mounts.
    uint64_t ino = (mi_flags_of(f_mi) & MI_COMPAT32) && f_filldir != zrfs_filldir_one
                       ? (cookie & 0xffffffffull)
                       : (cookie & kInoMask);
    int r = f_filldir(f_dst, f_src->dir_name, f_src->dir_namlen, f_offset, ino, zrfs_fsmtype(f_src->dir_type));
    // The callback reports success as 0, while this function reports the bytes used, so the two
    // meanings are swapped here.
    return r == 0 ? static_cast<int>(reclen) : 0;
}

// Calls the request's format function with the entry's own position, not the one behind it; the
// following position and the buffer argument are unused.
ZrError_t zrMkDirent(MountInfo_t *f_mi, fsmdir_t *f_fsmdir, dirblkreq_t *f_blkreq, int64_t f_oblkoffset, int64_t,
                     int64_t f_resid, void *, int64_t *f_nbytes)
{
    linuxdirblkreq_t &md = f_blkreq->db_machdep;
    *f_nbytes = md.linuxdb_formatfunc(f_mi, f_fsmdir, f_blkreq->db_buf, f_resid, f_oblkoffset, md.linuxdb_fillfunc);
    // An entry was refused and the buffer was already the caller's real limit, so asking for more
    // blocks cannot help.
    if (*f_nbytes == 0 && (f_blkreq->db_flags & (DB_BOUNDED | DB_MORE)) == (DB_BOUNDED | DB_MORE))
        f_blkreq->db_flags &= ~DB_MORE;
    return ZR_OK;
}

// Drops DB_MORE when the rest is too small to go on with: 504 of 512 bytes leaves 8 and clears it,
// 500 leaves 12 and keeps it. Buffers cut to 4096 lack DB_BOUNDED and are left alone.
void chk_clear_more(dirblkreq_t *f_blkreq, int64_t f_reqlen, int64_t f_bytescopied)
{
    ZR_KASSERT(f_bytescopied <= f_reqlen);
    if ((f_blkreq->db_flags & (DB_BOUNDED | DB_MORE)) == (DB_BOUNDED | DB_MORE) && f_reqlen - f_bytescopied < 10)
        f_blkreq->db_flags &= ~DB_MORE;
}

void ReadDirSetBuf(dirblkreq_t *f_reqp, uint32_t f_user_resid)
{
    // DB_BOUNDED says that db_buflen is all the user has. At exactly 4096 bytes it is set; at 4097
    // the length is cut and the flag is not touched.
    if (f_user_resid > 4096) {
        f_reqp->db_buflen = 4096;
    } else {
        f_reqp->db_buflen = f_user_resid;
        f_reqp->db_flags |= DB_BOUNDED;
    }
}

ZrError_t ReadDirBlkN(dirblkreq_t *f_blkreq, uint32_t f_blksize, uint16_t f_msg_type)
{
    return read_keyed(f_blkreq, f_blksize, f_msg_type, false);
}

ZrError_t ReadDirBlk3(dirblkreq_t *f_blkreq, uint32_t f_blksize, uint16_t f_msg_type)
{
    return read_keyed(f_blkreq, f_blksize, f_msg_type, true);
}

// The oldest form uses byte positions: the offset is split into a block start, which is what the
// cache and the manager are asked for, and an index at which the scan begins. Otherwise it follows
// the keyed path, without names or duplicate handling.
ZrError_t ReadDirBlk(dirblkreq_t *f_blkreq)
{
    zrnode_t *zrdp = f_blkreq->db_zrdp;
    MountInfo_t *mi = zrdp->zr_mi;
    int64_t reqlen = f_blkreq->db_buflen, resid = reqlen, bytes = 0;
    bool single = (f_blkreq->db_flags & DB_ONE) != 0;
    uint32_t dirblksize = mi->mi_attr.fsblocksize < uint32_t{DIRBLK_V1_MAX} ? mi->mi_attr.fsblocksize : uint32_t{DIRBLK_V1_MAX};
    // The size divides the offset just below, so 0 must be refused first.
    if (dirblksize == 0)
        return ZR_EINVAL;
    // With 4096-byte blocks, offset 5000 gives index 904 in the block at 4096.
    uint32_t blkoff = static_cast<uint32_t>(f_blkreq->db_offset) % dirblksize;
    uint64_t fsmoffset = static_cast<uint64_t>(f_blkreq->db_offset) - blkoff;

    Block b;
    CacheAnswer cached = look_up(mi, zrdp, fsmoffset, &b);
    if (cached == CACHE_END)
        return at_end(f_blkreq);
    if (cached == CACHE_MISS) {
        int64_t want = reqlen < int64_t{DIRBLK_V1_MAX} ? reqlen : int64_t{DIRBLK_V1_MAX};
        // Rounds up to whole blocks: with 512-byte blocks, a request for 1000 bytes asks for 1024.
        want = (want + dirblksize - 1) / dirblksize * dirblksize;
        // Nothing is held yet on a miss, so returning without a release leaks nothing.
        if (want < 0 || fsmoffset > 0xffffffffull)
            return ZR_EINVAL;
        VopReaddirH_t q = {zrdp->zr_cookie, fsmoffset, static_cast<uint32_t>(want)};
        ZrError_t err = fsmstub::build(&b.req, VOP_READDIR_H_SIZE, 0, ReqNoDataZone, VOP_READDIR, VopReaddirHFields, q);
        if (err == ZR_OK)
            err = InitFsmReply(&b.rep, VOP_READDIR_R_DATA, ReplyDataZone);
        if (err == ZR_OK)
            err = SendFsmMsg(mi->mi_fsmcon, b.req, b.rep, &b.msgflags);
        if (err == ZR_OK)
            err = reply_status(b.rep, &b.eod);
        const uint8_t *body = nullptr;
        uint32_t bodylen = 0;
        if (err == ZR_OK && get_msgbuf_body(b.rep, VOP_READDIR_R_HEAD - H, &body, &bodylen) != ZR_OK)
            err = bad_block("short reply", zrdp);
        if (err == ZR_OK) {
            VopReaddirR_t p;
            (void)zrfsmsg_get_body(VopReaddirRFields, &p, b.rep->mb_msgaddr, bodylen + H, VOP_READDIR_R_HEAD);
            b.nkey = p.dirent_cookie;
            b.data = body + (VOP_READDIR_R_HEAD - H);
            b.len = bodylen - (VOP_READDIR_R_HEAD - H);
            // Length and entries are checked before the block reaches the cache or the scan.
            if (b.len > DIRBLK_V1_MAX || (b.len != 0 && zrbt_check_block(b.data, b.len) != ZR_OK))
                err = bad_block("entries", zrdp);
        }
        if (err != ZR_OK) {
            b.release();
            return err;
        }
        if (mi->mi_maxdirbufs != 0)
            offer(mi, zrdp, fsmoffset, b);
    }

    // Copied out because the early return below still needs it after the release, and the loop may
    // clear it.
    bool eod = b.eod;
    if ((b.len == 0 && eod) || (b.len != 0 && b.len < blkoff)) {
        b.release();
        // A position past the data of a block that is not the last.
        return eod ? at_end(f_blkreq) : bad_block("position beyond the block", zrdp);
    }

    uint32_t index = blkoff;
    bool warped = false;
    if (b.len != 0) {
        zrbtdd_t h{};
        ZrByteReader r(b.data, ZRBTDD_HDR_SIZE);
        (void)ZrDecodeFields(ZrbtddFields, h, r);
        // In a warped block the next position does not follow from this block's offset, so it is
        // taken from nkey at the end.
        warped = (h.zrbtdd_flags & ZRBTDD_WARP) != 0;
        fsmdir_t *fd = alloc_fsmdir();
        if (fd == nullptr) {
            b.release();
            return ZR_ENOMEM;
        }
        dirscan_ent_t ent;
        uint32_t next = 0;
        while (zrBtDataScan(b.data, b.len, index, &next, &ent, dirblksize, mi->mi_iso8859) > 0) {
            fill_fsmdir(fd, ent);
            int64_t nbytes = 0;
            (void)zrMkDirent(mi, fd, f_blkreq, static_cast<int64_t>(fsmoffset + index),
                             static_cast<int64_t>(fsmoffset + next), resid, f_blkreq->db_buf, &nbytes);
            // index has not moved, so the refused entry comes first on the next call.
            if (nbytes <= 0) {
                eod = false;
                break;
            }
            bytes += nbytes;
            resid -= nbytes;
            // Advances only after the entry was accepted, which keeps db_offset in step with what
            // the caller received.
            index = next;
            if (single || resid <= 0) {
                eod = false;
                break;
            }
            // Scanning from index 0 means the first entry; past the last one
            // there is nothing left in this block.
            if (index >= dirblksize)
                break;
        }
        free_fsmdir(fd);
    }
    if (bytes > 0) {
        chk_clear_more(f_blkreq, reqlen, bytes);
    } else if (!eod && (f_blkreq->db_flags & DB_MORE)) {
        f_blkreq->db_offset = static_cast<int64_t>(b.nkey);
        b.release();
        return ZR_E2BIG;
    }
    if (eod)
        f_blkreq->db_flags |= DB_EOF;
    f_blkreq->db_copied = bytes;
    // A warped block that was read through continues at nkey; in all other cases the position is
    // the block's start plus the index reached.
    f_blkreq->db_offset = static_cast<int64_t>(warped && index >= dirblksize ? b.nkey : fsmoffset + index);
    b.release();
    return ZR_OK;
}

// The newest form the manager offers wins, so a manager with both capabilities gets version 3. The
// choice is made on each call, and db_offset means something different in each form.
ZrError_t ReadDir(MountInfo_t *f_mi, dirblkreq_t *f_blkreqp)
{
    uint64_t caps = MiCapabilities(f_mi);
    if (caps & MI_CAP_READDIR3)
        return ReadDirBlk3(f_blkreqp, DIRBLK_V3, VOP_READDIR3);
    if (caps & MI_CAP_READDIR2)
        return ReadDirBlkN(f_blkreqp, DIRBLK_V2, VOP_READDIR2);
    return ReadDirBlk(f_blkreqp);
}
