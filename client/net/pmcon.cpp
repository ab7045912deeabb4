// The local port-mapper client: the connection, its registration, and the
// requests of the port-mapper record.
#include "client/net/zrpmcon.h"

#include <cstdarg>
#include "client/net/zrras.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrbufinfo.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zriodesc.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"

// Keeps one connection to the port mapper on the loopback address and runs the request and reply
// exchanges over it. StartPmRecon opens, registers and publishes the connection in FsList, and
// ShutdownPmcon takes it down; fi_rwlock keeps the two apart, while fi_spinlock guards the
// pointer, its FI_PMCON flag and the hold count. A request fills a zeroed FsmPortMap, sends it
// with pm_send, checks the status in the decoded head, reads further fields from the raw reply and
// ends with pm_done. If holders remain at shutdown, the last RelePmcon frees the connection.
extern ModuleLogInfo_t portmap_log;

namespace {

const char zr_srcfile[] = "client/net/pmcon";
constexpr uint32_t kReplyBody = uint32_t{FSMPM_SIZE} - ZRFSMSG_HDR_SIZE;    // a whole record back
constexpr uint32_t kRasTextSize = 4096;
constexpr uint32_t kMacLen = 16;
constexpr uint32_t kStandbyWaitUs = 2000000;
// Top bit of the record's 16-bit ordinal, whose other bits carry the number of disks already
// received. Both users set it on ordinal 0.
constexpr uint16_t kDiskOrdinalRescan = 0x8000;
constexpr uint32_t kDiskPagePid = 256;
// The most disks the caller's 16-bit count can hold.
constexpr uint32_t kMaxDiskCount = 0xFFFF;

// Holds on a port-mapper connection count in fc_refcnt, under fi_spinlock;
// one that a shutdown took down while held also carries this mark.
constexpr uint32_t kPmRetired = 0x80000000u;

// ---------------------------------------------------------------------------
// One exchange of a port-mapper record.

struct PmExchange {
    // Both buffers belong to the exchange until pm_done. The msg pointer leads into rep, so
    // nothing read through it may be used after that.
    FsmMsgBuf_t *req = nullptr;
    FsmMsgBuf_t *rep = nullptr;
    uint32_t flags = 0;
    const uint8_t *msg = nullptr;   // the reply message, header first
    uint32_t len = 0;               // bytes of it received
    FsmPortMapHead_t head = {};
};

// Sends rec in a message of type msgtype (0 for requests, 14 for the mount
// event) with the flag word msgflags; with a reply, waits for one of up to
// replybody body bytes and decodes its head. 0, the exchange's error, the
// reply header's error, or ZR_EGENERIC when the reply is shorter than the
// head. The caller ends it with pm_done whatever the result.
ZrError_t pm_send(FsmConnection_t *f_pmcon, const FsmPortMap &f_rec, uint8_t f_msgtype, uint32_t f_msgflags,
                  uint32_t f_replybody, PmExchange *f_x)
{
    // Stored before anything can fail, since pm_done hands the flags to cleanup_msgbufs on every
    // path. The exchange must come in fresh: buffers left from an earlier one would be overwritten
    // here, not freed.
    f_x->flags = f_msgflags;
    ZrError_t err = InitFsmRequest(&f_x->req, FSMPM_SIZE, 0, ReplyDataZone, f_msgtype, 0);
    if (err != ZR_OK)
        return err;
    if (zrfsmsg_put_body(FsmPortMapFields, f_rec, f_x->req->mb_msgaddr, f_x->req->mb_msglen, FSMPM_SIZE) != 0)
        return ZR_EGENERIC;
    // Without a reply buffer the function returns right after the send, leaving msg null and the
    // head zeroed.
    if (!(f_msgflags & MSG_NOREPLY)) {
        err = InitFsmReply(&f_x->rep, f_replybody, ReplyDataZone);
        if (err != ZR_OK)
            return err;
    }
    // The flags go by pointer, so whatever the send leaves in them is what pm_done cleans up with.
    err = SendFsmMsg(f_pmcon, f_x->req, f_x->rep, &f_x->flags);
    if (err != ZR_OK || f_x->rep == nullptr)
        return err;
    err = get_msgbuf_error(f_x->rep);
    if (err != ZR_OK)
        return err;
    const uint8_t *body;
    uint32_t bodylen;
    // FSMPM offsets count from the start of the message, while a body length leaves out the
    // header; hence the subtraction here and the addition for len below.
    err = get_msgbuf_body(f_x->rep, uint32_t{FSMPM_OFF_FSMNAME} - ZRFSMSG_HDR_SIZE, &body, &bodylen);
    if (err != ZR_OK)
        return err;
    f_x->msg = f_x->rep->mb_msgaddr;
    f_x->len = ZRFSMSG_HDR_SIZE + bodylen;
    // Reads from the header on, so that the FSMPM offsets can be used for seeking unchanged.
    ZrByteReader r(f_x->msg, f_x->len);
    r.seek(FSMPM_OFF_TYPE);
    return ZrDecodeFields(FsmPortMapHeadFields, f_x->head, r) == 0 ? ZR_OK : ZR_EGENERIC;
}

void pm_done(PmExchange *f_x)
{
    cleanup_msgbufs(f_x->req, f_x->rep, f_x->flags);
    *f_x = PmExchange{};
}

// The reply's address field, when the reply reaches past it.
ZrError_t reply_ipaddr(const PmExchange &f_x, in46addr_t *f_addr)
{
    // pm_send vouches for the head alone, and this field lies beyond it. The reader is asked once,
    // at the end, whether the seek and the read both stayed inside the reply; the address counts
    // only on ZR_OK.
    ZrByteReader r(f_x.msg, f_x.len);
    r.seek(FSMPM_OFF_IPADDR);
    r.bytes(f_addr->s6_addr, sizeof f_addr->s6_addr);
    return r.ok() ? ZR_OK : ZR_EGENERIC;
}

void zero_record(FsmPortMap *f_rec, uint16_t f_type)
{
    // A record is sent with many fields unset; zeroing makes them go out as 0 instead of as
    // leftover stack contents.
    linuxif_memset(f_rec, 0, sizeof *f_rec);
    f_rec->type = f_type;
}

// Copies a text of the caller into a record's text field, cut to fit.
void set_text(char *f_dst, size_t f_size, const char *f_src, size_t f_srcmax)
{
    size_t n = 0;
    // Leaves room for the terminator: with a size of 4, "abcdef" becomes "abc". f_srcmax bounds
    // the read of a source without a terminator. A null source gives an empty text, and f_size
    // must be at least 1.
    if (f_src != nullptr)
        for (; n + 1 < f_size && n < f_srcmax && f_src[n] != '\0'; n++)
            f_dst[n] = f_src[n];
    f_dst[n] = '\0';
}

void set_global_flags(uint32_t f_set, uint32_t f_clear)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    // A bit named in both masks ends up clear.
    FsList.fi_flags = (FsList.fi_flags | f_set) & ~f_clear;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
}

bool is_pmcon(FsmConnection_t *f_fc)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    bool pm = (f_fc->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    return pm;
}

// The port mapper listens on the loopback address of the family its flags
// name: ::1 with bit 0, else 127.0.0.1. 11 without a port.
ZrError_t pm_endpoint(in46addr_t *f_addr, uint16_t *f_port, int *f_family)
{
    uint16_t flags = 0;
    *f_port = GetFsmPmPort(&flags);
    if (*f_port == 0)
        return ZR_EINVAL;
    linuxif_memset(f_addr, 0, sizeof *f_addr);
    if (flags & 0x1) {
        f_addr->s6_addr[15] = 1;
        *f_family = LINUXIF_AF_INET6;
    } else {
        f_addr->s6_addr[10] = 0xff;
        f_addr->s6_addr[11] = 0xff;
        f_addr->s6_addr[12] = 127;
        f_addr->s6_addr[15] = 1;
        *f_family = LINUXIF_AF_INET;
    }
    return ZR_OK;
}

void set_peer(FsmConnection_t *f_fc, const in46addr_t *f_addr, uint16_t f_port, uint64_t f_setflags)
{
    char text[sizeof f_fc->fc_ipaddr];
    // The text is made before the lock is taken; flags, address, port and text then change under
    // one hold, so a reader with fc_spinlock sees a matching set.
    ZrInetNtoA(text, f_addr->s6_addr);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    f_fc->fc_flags |= f_setflags;
    f_fc->fc_remoteaddress = *f_addr;
    f_fc->fc_remoteport = f_port;
    linuxif_memcpy(f_fc->fc_ipaddr, text, sizeof text);
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
}

// Steps 2 to 10 of the opening, with fi_initpmcon_lock held.
ZrError_t open_pmcon(const mntargs_t *f_mntargs, FsmConnection_t **f_pmconpp)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    FsmConnection_t *cur = (FsList.fi_flags & FI_PMCON) ? FsList.fi_pmcon : nullptr;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    // A published connection is handed back as it is, without raising its hold count.
    if (cur != nullptr) {
        *f_pmconpp = cur;
        return ZR_OK;
    }
    FsmConnection_t *fc = nullptr;
    ZrError_t err = AllocFsmCon(f_mntargs, &fc);
    if (err != ZR_OK)
        return err;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // Set before the connection is used, because RecoverPort and VerifyFsmEndpoint tell by this
    // flag not to ask the port mapper for its own address.
    fc->fc_flags |= FC_PMCON;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    in46addr_t addr;
    uint16_t port = 0;
    int family = LINUXIF_AF_INET;
    err = InitLocalDmons();
    if (err == ZR_OK)
        err = pm_endpoint(&addr, &port, &family);
    if (err == ZR_OK)
        err = ZrSockOpenTo(fc, family, &addr, port);
    if (err == ZR_OK) {
        // The connection serves all file systems and so belongs to no mount.
        fc->fc_mi = nullptr;
        // Registration waits for a reply, so it comes after the handlers are set up; a failure of
        // either step undoes them.
        err = InitSockHandlers(fc);
        if (err == ZR_OK)
            err = FsmPortMapperReg(fc, &addr, port);
        if (err != ZR_OK)
            KillSockHandlers(fc);
    }
    if (err != ZR_OK) {
        ZRTRACE(portmap_log, 0x1, "InitPmcon port %u error %d\n", port, static_cast<int>(err));
        // The shutdown mark goes on before the free, and the caller's pointer is not written on
        // this path.
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags |= FC_ZRFS_SHUTDOWN;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        FreeFsmCon(fc);
        return err;
    }
    // FC_CONNECTED appears once registration has succeeded. ShutdownPmcon later uses it to decide
    // whether a reconnect has to be waited for.
    set_peer(fc, &addr, port, FC_CONNECTED);
    *f_pmconpp = fc;
    return ZR_OK;
}

// Global daemons that stay when the port-mapper connection goes while
// file systems are mounted: the I/O completion daemons, one more, and one
// per buffer cache.
uint32_t daemons_kept()
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bool mounted = !EmptyList(&FsList.fi_mi);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (!mounted)
        return 0;
    // With file systems mounted, four completion queues and two buffer caches give 4 + 1 + 2 = 7;
    // with none mounted the answer is 0 and no daemon is kept.
    uint32_t n = static_cast<uint32_t>(io_completion_queues()) + 1;
    for (buff_info *b = FsList.fi_buff_cache; b != nullptr; b = b->bi_next)
        n++;
    return n;
}

// The reconnect thread ends once it sees the shutdown; two seconds bound the
// wait for one that cannot run.
void wait_recon_ended(FsmConnection_t *f_fc)
{
    constexpr uint32_t kSliceUs = 10000;
    // At most 200 slices of 10 ms. It sleeps, so no spinlock may be held, and it returns without a
    // sign when the time runs out.
    for (uint32_t waited = 0; waited < 2000000; waited += kSliceUs) {
        if (!(FsmConFlags(f_fc) & (FC_RECON_RUNNING | FC_RECON_LEAVING)))
            return;
        (void)ZrWait(kSliceUs);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The connection.

FsmConnection_t *GetPmcon(void)
{
    // Takes no hold, so the result stays valid just as long as the caller keeps ShutdownPmcon out,
    // for example through fi_rwlock. Others need HoldPmcon.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    FsmConnection_t *fc = (FsList.fi_flags & FI_PMCON) ? FsList.fi_pmcon : nullptr;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return fc;
}

FsmConnection_t *HoldPmcon(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    FsmConnection_t *fc = (FsList.fi_flags & FI_PMCON) ? FsList.fi_pmcon : nullptr;
    // Counted under the same lock hold that found the pointer; otherwise a shutdown in between
    // could see a count of 0 and free the connection. Each result that is not null needs one
    // RelePmcon.
    if (fc != nullptr)
        fc->fc_refcnt++;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return fc;
}

void RelePmcon(FsmConnection_t *f_pmcon)
{
    if (f_pmcon == nullptr)
        return;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    ZR_KASSERT((f_pmcon->fc_refcnt & ~kPmRetired) != 0);
    // With the mark, a last hold goes from 0x80000001 to 0x80000000 and this caller must free.
    // Without it, going from 1 to 0 frees nothing, since the connection is still published.
    bool last = --f_pmcon->fc_refcnt == kPmRetired;
    if (last)
        f_pmcon->fc_refcnt = 0;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    // Runs after fi_spinlock is dropped. The connection is unpublished by then, so no new hold can
    // appear.
    if (last)
        SetPmconNuke(f_pmcon);
}

ZrError_t InitPmcon(const mntargs_t *f_mntargs, FsmConnection_t **f_pmconpp)
{
    ZrError_t err = zrAcqWriteLock(&FsList.fi_initpmcon_lock, 0);
    if (err != ZR_OK)
        return err;
    // Opens the connection but does not publish it; that is left to the caller, as StartPmRecon
    // does.
    err = open_pmcon(f_mntargs, f_pmconpp);
    _zrRelLock(&FsList.fi_initpmcon_lock, 0);
    return err;
}

ZrError_t StartPmRecon(const char *f_name)
{
    ZRTRACE(portmap_log, 0x2, "StartPmRecon %s\n", f_name != nullptr ? f_name : "");
    ZrError_t err = zrAcqWriteLock(&FsList.fi_rwlock, 0);
    if (err != ZR_OK)
        return err;
    // Tested under fi_rwlock, so of several concurrent callers one opens the connection and the
    // rest return ZR_OK.
    if (!(FsListFlags() & FI_PMCON)) {
        // Opening binds pool threads, which takes fi_rwlock again.
        ZrSetLockOverride(&FsList.fi_rwlock);
        FsmConnection_t *fc = nullptr;
        err = InitPmcon(&FsList.fi_defargs, &fc);
        ZrClearLockOverride(&FsList.fi_rwlock);
        if (err == ZR_OK) {
            linuxif_irqflags_t fl;
            // Pointer and flag change in one hold, because lookups trust the pointer as soon as
            // they see FI_PMCON.
            linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
            FsList.fi_pmcon = fc;
            FsList.fi_flags |= FI_PMCON;
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        }
    }
    _zrRelLock(&FsList.fi_rwlock, 0);
    return err;
}

void ShutdownPmcon(int f_called_from_dmon)
{
    // A daemon must not queue for fi_rwlock during a shutdown: the thread that holds it is
    // stopping the daemons, and each would wait for the other.
    uint32_t gf = FsListFlags();
    if (!(gf & FI_PMCON) || (f_called_from_dmon && (gf & FI_PMSHUTDOWN)))
        return;
    if (zrAcqWriteLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return;
    // Looked up again under the lock, as another caller may have finished the shutdown since the
    // first test.
    FsmConnection_t *fc = GetPmcon();
    if (fc != nullptr) {
        set_global_flags(FI_PMSHUTDOWN, 0);
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        // Set before the socket closes, so that threads woken by the close find the connection
        // shutting down.
        fc->fc_flags |= FC_ZRFS_SHUTDOWN;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        if (ZrSockClose(fc) != ZR_OK) {
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
            // When the close fails, the alive mark is taken off by hand.
            fc->fc_flags &= ~FC_SOCK_ALIVE;
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        }
        // The connection's threads are daemons of the global queue; the
        // caller, when it is one, cannot leave before it returns.
        StopDmons(&FsList.fi_dmonq, daemons_kept() + (f_called_from_dmon ? 1 : 0));
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        // Requests still waiting for a reply end with ZR_ENOTCONN instead of waiting for one that
        // cannot come.
        WakeupFsmReq(fc, ZR_ENOTCONN);
        if (fc->fc_flags & FC_CONNECTED) {
            fc->fc_flags &= ~FC_CONNECTED;
        } else {
            // Not connected means a reconnect may be under way: wake it to see the shutdown, then
            // wait for its end. The spinlock is dropped meanwhile because the wait sleeps.
            ZrBcastSignal(&fc->fc_reconsync);
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
            wait_recon_ended(fc);
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        }
        ZrBcastRelease(&fc->fc_reconwait);
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
        // From here on HoldPmcon finds nothing, so the hold count can only fall.
        FsList.fi_pmcon = nullptr;
        FsList.fi_flags &= ~FI_PMCON;
        // A holder still sending on it frees it when it lets go.
        bool held = fc->fc_refcnt != 0;
        // Two holders turn the count from 2 into 0x80000002; the second RelePmcon then reaches the
        // bare mark and frees the connection.
        if (held)
            fc->fc_refcnt |= kPmRetired;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
        if (!held)
            SetPmconNuke(fc);
    }
    set_global_flags(0, FI_PMSHUTDOWN);
    _zrRelLock(&FsList.fi_rwlock, 0);
}

// ---------------------------------------------------------------------------
// Requests.

ZrError_t FsmPortMapperReg(FsmConnection_t *f_pmcon, const in46addr_t *f_address, uint16_t f_port)
{
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_KCLIENT_REGISTER);
    rec.port = f_port;
    rec.pid = 2;
    rec.ipaddr = *f_address;
    PmExchange x;
    // Also sent while the connection is being built again: a live socket
    // is enough.
    ZrError_t err = pm_send(f_pmcon, rec, 0, MSG_WAITREPLY | MSG_RECON, kReplyBody, &x);
    if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY)
        err = ZR_EINVAL;
    if (err == ZR_OK && x.len > FSMPM_OFF_MSG) {
        // This reply byte is optional, hence the length test above. It is taken as signed, so 0xff
        // becomes -1.
        int mode = static_cast<int8_t>(x.msg[FSMPM_OFF_MSG]);
        __atomic_store_n(&Qvfs_Checked_Build, mode, __ATOMIC_RELAXED);
    }
    ZRTRACE(portmap_log, 0x2, "FsmPortMapperReg port %u status %u error %d\n", f_port, x.head.status,
            static_cast<int>(err));
    pm_done(&x);
    return err;
}

ZrError_t GetFsmAddr(FsmConnection_t *f_pmcon, in46addr_t *f_addr, uint16_t *f_portp, const char *f_fsname)
{
    if (f_pmcon == nullptr)
        return ZR_ENOENT;
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_LOOKUP_ACTIVATE);
    set_text(rec.fsmname, sizeof rec.fsmname, f_fsname, sizeof rec.fsmname);
    for (;;) {
        // Cleared again for each try, so a failed lookup never leaves the address of an earlier
        // one. The port is filled in last, after the address was read in full.
        linuxif_memset(f_addr, 0, sizeof *f_addr);
        *f_portp = 0;
        PmExchange x;
        ZrError_t err = pm_send(f_pmcon, rec, 0, MSG_WAITREPLY, kReplyBody, &x);
        if (err == ZR_OK && x.head.status == PORTMAP_STATUS_STANDBY) {
            // The manager is still starting: ask again, each time anew.
            pm_done(&x);
            err = ZrWait(kStandbyWaitUs);
            // ZR_ETIME is the normal end of the two-second pause and leads to the next try; any
            // other error ends the lookup. The number of tries has no limit, so a caller can block
            // for as long as the manager stays on standby.
            if (err != ZR_OK && err != ZR_ETIME)
                return err;
            continue;
        }
        if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY)
            err = ZR_ESRCH;
        if (err == ZR_OK)
            err = reply_ipaddr(x, f_addr);
        if (err == ZR_OK)
            *f_portp = x.head.port;
        pm_done(&x);
        return err;
    }
}

ZrError_t RecoverPort(FsmConnection_t *f_fsmcon)
{
    in46addr_t addr;
    uint16_t port = 0;
    ZrError_t err;
    if (is_pmcon(f_fsmcon)) {
        int family;
        // The port mapper's own endpoint is worked out locally, since asking for it would need the
        // very connection that is being recovered.
        err = pm_endpoint(&addr, &port, &family);
    } else {
        PmconRef pm;
        // Without a port-mapper connection pc is null and this gives ZR_ENOENT.
        err = GetFsmAddr(pm.pc, &addr, &port, f_fsmcon->fc_fsname);
    }
    if (err != ZR_OK)
        return err;
    // No flags are added: the address changes, but the connection does not become FC_CONNECTED
    // through it.
    set_peer(f_fsmcon, &addr, port, 0);
    return ZR_OK;
}

ZrError_t VerifyFsmEndpoint(FsmConnection_t *f_fsmcon)
{
    // There is no one to ask about the port mapper itself, so it passes unchecked.
    if (is_pmcon(f_fsmcon))
        return ZR_OK;
    in46addr_t addr;
    uint16_t port = 0;
    ZrError_t err;
    {
        PmconRef pm;
        err = GetFsmAddr(pm.pc, &addr, &port, f_fsmcon->fc_fsname);
    }
    if (err != ZR_OK)
        return err;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Compares and changes nothing. When the manager has moved to another address or port the
    // answer is ZR_ENOTCONN, and taking over the new endpoint is RecoverPort's work.
    bool same = memcmp(addr.s6_addr, f_fsmcon->fc_remoteaddress.s6_addr, sizeof addr.s6_addr) == 0 &&
                port == f_fsmcon->fc_remoteport;
    linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    return same ? ZR_OK : ZR_ENOTCONN;
}

ZrError_t PmGetLocalCentralCtl(FsmConnection_t *f_pmcon, const char *f_fsname, uint64_t *f_control, uint32_t *f_st,
                               uint32_t *f_euid, uint32_t *f_egid, char *)
{
    if (f_pmcon == nullptr)
        return ZR_ENOTCONN;
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_GET_LOCAL_CCTLS);
    set_text(rec.fsmname, sizeof rec.fsmname, f_fsname, sizeof rec.fsmname);
    PmExchange x;
    ZrError_t err = pm_send(f_pmcon, rec, 0, MSG_WAITREPLY, kReplyBody, &x);
    if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY)
        err = ZR_ENOENT;
    if (err == ZR_OK) {
        cctl_local_reply_t c;
        ZrByteReader r(x.msg, x.len);
        r.seek(FSMPM_OFF_MSG);
        // The control fields lie past the head that pm_send checked, so a short reply fails here.
        // The outputs are written on full success alone.
        if (ZrDecodeFields(CctlLocalReplyFixedFields, c, r) != 0) {
            err = ZR_EGENERIC;
        } else {
            *f_control = c.fs_ctl;
            *f_st = c.fs_ctl_status;
            *f_euid = c.euid;
            *f_egid = c.egid;
        }
    }
    pm_done(&x);
    return err;
}

ZrError_t PmGetNicIpaddr(FsmConnection_t *f_pmcon, const char *f_macaddr, in46addr_t *f_ipaddr)
{
    if (f_pmcon == nullptr)
        return ZR_ENOTCONN;
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_NIC_IPADDR);
    // f_ipaddr works both ways: its value goes out with the request, so the caller must set it
    // first.
    rec.ipaddr = *f_ipaddr;
    // The address text travels in the name field; at most 16 characters are read, so it needs no
    // terminator at that length.
    set_text(rec.fsmname, sizeof rec.fsmname, f_macaddr, kMacLen);
    PmExchange x;
    ZrError_t err = pm_send(f_pmcon, rec, 0, MSG_WAITREPLY, kReplyBody, &x);
    if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY)
        err = ZR_ENOENT;
    // Read into a local first, so the caller's value survives a failed or short reply.
    in46addr_t got;
    if (err == ZR_OK)
        err = reply_ipaddr(x, &got);
    if (err == ZR_OK)
        *f_ipaddr = got;
    pm_done(&x);
    return err;
}

// ---------------------------------------------------------------------------
// The disk list.

ZrError_t GetPmDiskPage(const uint8_t *f_msg, uint32_t f_len, uint32_t f_op, ListHdr_t *f_disklist, uint32_t *f_taken)
{
    *f_taken = 0;
    ZrByteReader r(f_msg, f_len);
    FsmPortMapHead_t head;
    r.seek(FSMPM_OFF_TYPE);
    if (ZrDecodeFields(FsmPortMapHeadFields, head, r) != 0)
        return ZR_EGENERIC;
    // Disk records start where the name field would be, packed one after the other; the head's
    // port field holds how many there are.
    uint32_t pos = FSMPM_OFF_FSMNAME;
    for (uint32_t k = 0; k < head.port; k++) {
        vhlabel_list_t *e = static_cast<vhlabel_list_t *>(zrZoneAlloc(sizeof(vhlabel_list_t), ALLOC_NORM, noZone));
        if (e == nullptr)
            return ZR_ENOMEM;
        linuxif_memset(e, 0, sizeof *e);
        zrfsdsklabel_msg_t d;
        // Order must match caps below: entry n of one is the buffer whose size is entry n of the
        // other.
        char *const texts[] = {e->vh_label.vh_name, e->vh_label.vh_serial_number, e->path_info.path_blkdevname,
                               e->path_info.path_rawdevname};
        const size_t caps[] = {sizeof e->vh_label.vh_name, sizeof e->vh_label.vh_serial_number,
                               sizeof e->path_info.path_blkdevname, sizeof e->path_info.path_rawdevname};
        // A record must lie whole inside what arrived, texts included.
        size_t used = pos < f_len ? DskLabelMsgDecodeTexts(f_msg + pos, f_len - pos, &d, texts, caps, 4) : 0;
        if (used == 0) {
            // Not on the list yet, so it is freed here. Entries from earlier records stay on the
            // list, and clearing them is left to the caller.
            zrZoneFree(e, sizeof *e, noZone);
            return ZR_EGENERIC;
        }
        // Records vary in length with their texts, so the next one is found by the bytes this one
        // used.
        pos += static_cast<uint32_t>(used);
        e->vh_label.vh_size = d.zrdi_size;
        e->vh_label.vh_volsize = d.zrdi_vhsize;
        e->vh_label.vh_sectorsize = d.zrdi_sectorsize;
        e->path_info.path_hba_id = d.zrdi_hba_id;
        e->path_info.path_lun_id = d.zrdi_lun_id;
        e->path_info.path_cntl_id = d.zrdi_cntl_id;
        e->path_info.path_state = d.zrdi_path_state;
        // A proxy disk gets a mark in its path state, and its path_dev stays 0; the device number
        // received is stored for other disks.
        if (f_op & PMDISK_PROXY)
            e->path_info.path_state |= PATH_STATE_PROXY;
        else
            e->path_info.path_dev = d.zrdi_dev_arg2;
        // The node is given its entry as owner, which is what RemoveFirstNode hands back in
        // FreePmDiskList.
        InitNode(&e->vh_link, e);
        AppendNode(f_disklist, &e->vh_link);
        (*f_taken)++;
    }
    return ZR_OK;
}

void FreePmDiskList(ListHdr_t *f_disklist)
{
    void *e;
    // Takes off each entry before freeing it and leaves the list empty. The size must be the one
    // GetPmDiskPage allocated.
    while ((e = RemoveFirstNode(f_disklist)) != nullptr)
        zrZoneFree(e, sizeof(vhlabel_list_t), noZone);
}

ZrError_t GetPmDiskList(FsmConnection_t *f_pmcon, ListHdr_t *f_disklist, uint16_t *f_diskcountp, uint32_t f_op)
{
    if (f_pmcon == nullptr)
        return ZR_ENOTCONN;
    uint32_t i = 0;             // disks received; every page moves it on
    uint32_t diskcount = 0;
    uint32_t orig_cksum = 0;
    ZrError_t err = ZR_OK;
    bool done = false;
    // One round per page. For 150 disks in pages of 64, the ordinals are 0, 64 and 128, and the
    // pages bring 64, 64 and 22.
    while (err == ZR_OK && !done) {
        FsmPortMap rec;
        zero_record(&rec, PORTMAP_KCLIENT_DISKS);
        rec.pid = kDiskPagePid;
        rec.ordinal = static_cast<uint16_t>(i);
        // Asked for on the first page only, as a rescan between pages could change the list being
        // read.
        if (i == 0 && (f_op & PMDISK_RESCAN))
            rec.ordinal |= kDiskOrdinalRescan;
        // In a disk request the port field tells how much room the reply has, matching the body
        // size given to pm_send.
        rec.port = PMDISK_PAGE_ROOM;
        PmExchange x;
        err = pm_send(f_pmcon, rec, 0, MSG_WAITREPLY, PMDISK_PAGE_ROOM, &x);
        if (err == ZR_OK && x.head.status == PORTMAP_STATUS_LAST) {
            // Nothing more to list: the end, unless more disks were announced.
            done = true;
            if (i > 0 && i < diskcount)
                err = ZR_EGENERIC;
        } else if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY) {
            err = ZR_EGENERIC;
        } else if (err == ZR_OK) {
            if (i == 0) {
                // The first page fixes the total and the checksum for the whole run; later pages
                // must carry the same checksum.
                diskcount = x.head.pid;
                orig_cksum = x.head._data32;
                done = diskcount == 0;
                if (diskcount > kMaxDiskCount)
                    err = ZR_EGENERIC;
            } else if (x.head._data32 != orig_cksum) {
                err = ZR_EAGAIN;        // the list changed while it was paged
            }
            if (err == ZR_OK && !done) {
                uint32_t taken = 0;
                err = GetPmDiskPage(x.msg, x.len, f_op, f_disklist, &taken);
                // A page that moves nothing on would be asked for forever.
                if (err == ZR_OK && (taken == 0 || taken > diskcount - i))
                    err = ZR_EGENERIC;
                // Cannot pass diskcount: the check above refuses a page with more than diskcount -
                // i entries, and that difference is above 0 because the loop ends once i reaches
                // diskcount.
                i += taken;
                done = i >= diskcount;
            }
        }
        pm_done(&x);
    }
    if (err != ZR_OK) {
        ZRTRACE(portmap_log, 0x1, "GetPmDiskList after %u disks error %d\n", i, static_cast<int>(err));
        // Clears the whole list, including any entries it held before the call, so a caller never
        // sees a partial one.
        FreePmDiskList(f_disklist);
        return err;
    }
    // With no disks the call succeeds without writing the count, so the caller has to set it to 0
    // beforehand.
    if (diskcount != 0)
        *f_diskcountp = static_cast<uint16_t>(diskcount);
    return ZR_OK;
}

ZrError_t ForceDiskRescan(FsmConnection_t *f_pmcon)
{
    if (f_pmcon == nullptr)
        return ZR_ENOTCONN;
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_KCLIENT_DISKS);
    rec.ordinal = kDiskOrdinalRescan;
    rec.port = PMDISK_RESCAN_ROOM;
    PmExchange x;
    ZrError_t err = pm_send(f_pmcon, rec, 0, MSG_WAITREPLY, PMDISK_RESCAN_ROOM, &x);
    // PORTMAP_STATUS_LAST, meaning nothing to list, is as good as OKAY here; any disks in the
    // reply are dropped.
    if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY && x.head.status != PORTMAP_STATUS_LAST)
        err = ZR_EGENERIC;
    pm_done(&x);
    return err;
}

// ---------------------------------------------------------------------------
// Events.

ZR_COMMON_NS_BEGIN
ZrError_t RasEvent(const char *f_event, const char *f_format, ...)
{
    PmconRef pm;
    FsmConnection_t *pmcon = pm.pc;
    if (pmcon == nullptr)
        return ZR_ENOENT;
    // Allocated because 4096 bytes is too much for a kernel stack.
    char *text = static_cast<char *>(zrZoneAlloc(kRasTextSize, ALLOC_NORM, rawZone));
    if (text == nullptr)
        return ZR_ENOMEM;
    va_list ap;
    va_start(ap, f_format);
    (void)linuxif_vsnprintf(text, kRasTextSize, f_format, ap);
    va_end(ap);

    RasMsg_t m;
    linuxif_memset(&m, 0, sizeof m);
    // The text may be longer than the record's field and is cut to fit it.
    set_text(m.ras_detail, sizeof m.ras_detail, text, kRasTextSize);
    set_text(m.ras_event, sizeof m.ras_event, f_event, sizeof m.ras_event);
    zrtimespec_t now;
    ZrGetCurTime(&now);
    m.ras_sec = static_cast<uint32_t>(now.tv_sec);
    // Nanoseconds to microseconds: 1500000 becomes 1500.
    m.ras_usec = static_cast<uint32_t>(now.tv_nsec / 1000);
    m.ras_type = 1;
    m.ras_flags = 1;
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_KCLIENT_RAS);
    ZrByteWriter w(rec.msg, sizeof rec.msg);
    ZrError_t err = ZrEncodeFields(RasMsgFields, m, w) == 0 ? ZR_OK : ZR_EGENERIC;
    // Starts out empty, so pm_done below is in order even when encoding failed and nothing was
    // sent.
    PmExchange x;
    if (err == ZR_OK)
        err = pm_send(pmcon, rec, 0, MSG_WAITREPLY | 0x200, kReplyBody, &x);
    if (err == ZR_OK && x.head.status != PORTMAP_STATUS_OKAY)
        err = ZR_EGENERIC;
    pm_done(&x);
    zrZoneFree(text, kRasTextSize, rawZone);
    return err;
}
ZR_COMMON_NS_END

void SendPmMountEvent(const char *f_devname, const char *f_mntpnt, int f_type)
{
    PmconRef pm;
    FsmConnection_t *pmcon = pm.pc;
    if (pmcon == nullptr)
        return;
    FsmPortMap rec;
    zero_record(&rec, PORTMAP_MOUNT_EVENT);
    // Any type other than 0 goes out as ordinal 1, and 0 as ordinal 2.
    rec.ordinal = f_type != 0 ? 1 : 2;
    set_text(rec.fsmname, sizeof rec.fsmname, f_mntpnt, sizeof rec.fsmname);
    // The name field holds the mount point, so the device name takes the first FSMPM_FSMNAME_LEN
    // bytes of the message area.
    set_text(reinterpret_cast<char *>(rec.msg), FSMPM_FSMNAME_LEN, f_devname, FSMPM_FSMNAME_LEN);
    PmExchange x;
    // Sent one way, with no reply and no retry: success does not show that the port mapper acted
    // on it, and a failure is traced but not reported to the caller.
    ZrError_t err = pm_send(pmcon, rec, PORTMAP_MOUNT_EVENT_MSGTYPE, MSG_NOREPLY | MSG_NORETRY | 0x10, 0, &x);
    if (err != ZR_OK)
        ZRTRACE(portmap_log, 0x1, "SendPmMountEvent %s error %d\n", f_mntpnt, static_cast<int>(err));
    pm_done(&x);
}

void SendPmReconnectEvent(MountInfo_t *f_mi)
{
    ZRTRACE(portmap_log, 0x2, "SendPmReconnectEvent mi 0x%p: cannot find the mount point\n",
            static_cast<void *>(f_mi));
}
