// The manager's change notices as the connection delivers them, decoded and
// handed to the node cache (zrnodechg.h). Kept apart from the node-cache
// code so a program can take the notices itself.
#include "client/misclib/zrlock.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/shared/sh_nodehold.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrnodechg.h"
#include "client/vfs/zrsgroup.h"
#include "client/vfs/zrsupport.h"
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"
#include "include/zrnotice.h"

extern ModuleLogInfo_t fsmtoken_log;

void FsmNodeChange(FsmConnection_t *f_fsmcon, ZrCookie_t f_cookie, uint64_t f_seqno, uint16_t f_valid_mask,
                   VopGetattrV4D_t *f_attrs, DirNotifyEventD_t *, int f_mark_stale)
{
    MountInfo_t *mi = f_fsmcon->fc_mi;
    if (mi == nullptr || mi->mi_zrphash == nullptr)
        return;
    zrnode_t *zrp = nullptr;
    uint32_t lm = WRITE_ACCESS;
    // A cookie that is not cached needs nothing.
    if (FindZrpLockNodeChange(f_fsmcon, f_cookie, &zrp, &lm) != ZR_OK)
        return;
    int locked = 1;
    NodeChange(zrp, f_seqno, f_valid_mask, f_attrs, 1, &locked, f_mark_stale);
}

void FsmOpenChange(FsmConnection_t *f_fsmcon, const uint8_t *f_msg, uint32_t f_msglen)
{
    TokenOpenChgD_t o;
    ZrByteReader r(f_msg, f_msglen);
    r.seek(TOKEN_OPENCHG_REC_OFF);
    if (ZrDecodeFields(TokenOpenChgDFields, o, r) == 0)
        OpenChange(f_fsmcon, o);
}

void FsmFsTokenChange(FsmConnection_t *f_fsmcon, const uint8_t *f_msg, uint32_t f_msglen)
{
    MountInfo_t *mi = f_fsmcon->fc_mi;
    TokenFsChgD_t f;
    if (mi == nullptr || zrfsmsg_get_body(TokenFsChgDFields, &f, f_msg, f_msglen, TOKEN_FSCHG_SIZE) != 0)
        return;
    ZrSpinHold s(&mi->mi_spinlock);
    mi->mi_attr.fs_eventset = f.eventset;
}

void FsmPartTokenChange(FsmConnection_t *f_fsmcon, const uint8_t *f_msg, uint32_t f_msglen)
{
    MountInfo_t *mi = f_fsmcon->fc_mi;
    TokenPartChgD_t p;
    if (mi == nullptr || zrfsmsg_get_body(TokenPartChgDFields, &p, f_msg, f_msglen, TOKEN_PARTCHG_SIZE) != 0)
        return;
    if (p.partition >= mi->mi_npgroups) {
        sLog(4, "FsmPartTokenChange partition %d exceeds %d", static_cast<int>(p.partition),
             static_cast<int>(mi->mi_npgroups));
        return;
    }
    // Only an interruption is worth waiting out; a lock that was shut
    // down (the mount goes away) ends the retries.
    ZrError_t err;
    while ((err = zrAcqWriteLock(&mi->mi_disk_rwlock, 0)) == ZR_EINTR) {
        if (FsmShutdown(f_fsmcon, 0))
            return;
        (void)ZrWait(1000000);
    }
    if (err != ZR_OK)
        return;
    PartInfo_t *pi = mi->mi_ptab != nullptr ? mi->mi_ptab[p.partition] : nullptr;
    if (pi == nullptr || !(pi->pi_status & 0x1)) {
        zrRelLock(&mi->mi_disk_rwlock);
        ZRTRACE(fsmtoken_log, 0x1, "FsmPartTokenChange partition %u not on line\n", p.partition);
        return;
    }
    pi->pi_fsmflags = p.flags;
    pi->pi_device_flags = p.device_flags;
    pi->pi_multi_path_method = p.multi_path_method;
    zrRelLock(&mi->mi_disk_rwlock);
    sLog(7, "Stripe group %d %s realtime.", static_cast<int>(p.partition),
         (p.flags & PARTCHG_REALTIME) ? "now" : "no longer");
}

