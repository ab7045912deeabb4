// Reconnection of manager and port-mapper connections and the replay of a
// mount's state to the manager after a failover (order in fsmrecon.h).
#include "client/net/fsmrecon.h"
#include "client/misclib/zrkpanic.h"
#include "client/net/fsmbrl.h"
#include "client/net/fsmtoken.h"
#include "client/net/fsmvnops.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrattr.h"
#include "client/vfs/zrdisk.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/shared/sh_nsutil.h"

// Brings a lost manager or port-mapper connection back and restores the mount's state at the
// manager. Two threads cooperate through fc_flags under fc_spinlock. The input thread runs
// HandleReconnect, which opens a socket, sets FC_SOCK_RECONNECTED and signals fc_recondmon; the
// thread in WaitReconReq then calls ReconnectLocalpm or ReconnectFsm. ReconnectFsm refreshes the
// disks, does the handshake, restores locks and opens, and only then sets FC_CONNECTED and
// releases waiting requests. FC_RECON_ACTIVE marks a handshake in progress and FC_RECON_RACE a
// socket lost during it; HandleReconnect opens no new socket until that handshake has ended.
extern ModuleLogInfo_t recon_log;

// Starts null. When set, rh_nuke and rh_reconnect replace the whole of NukeConnection and
// HandleReconnect, while rh_delay_wait replaces only the pause in WaitReconReq; a null member
// leaves the normal code in place.
const FsmReconHooks_t *FsmReconTestHooks = nullptr;

namespace {

const char zr_srcfile[] = "client/net/fsmrecon";

constexpr uint32_t kSecond = 1000000;
// connect_once tests the attempt number modulo this value, so attempts 0, 3600 and 7200 write a
// message and those between are silent.
constexpr uint32_t kLogEvery = 3600;        // socket attempts between two "retrying" messages
constexpr uint32_t kDelayStep = 60;         // seconds added per handshake failed for disks
constexpr uint32_t kDelayMax = 300;
constexpr uint32_t kDelayPoll = 5;          // seconds between looks at the disk checksum
constexpr int kMaxMsgs = 10;                // per-node messages of one reconnect
constexpr uint32_t kRaslMissingDisks = 0x1; // fc_rasflags: the missing-disk message was written
constexpr uint32_t kReconDisks = 0x1;       // fc_reconflags: the last handshake failed for disks
// The operand of sizeof is not evaluated, so the null pointer is never followed. Allocation and
// release of the address text both use this size and must agree.
constexpr uint32_t kIpTextSize = sizeof(((FsmConnection_t *)nullptr)->fc_ipaddr);

// The acquire load pairs with a release store of the pointer, so the hook members are seen filled
// in. Callers load it once and test that copy, as the global may change between two reads.
const FsmReconHooks_t *recon_hooks() { return __atomic_load_n(&FsmReconTestHooks, __ATOMIC_ACQUIRE); }

// Runs f_f with fc_spinlock held and interrupts off, and hands back its result. f_f has to return
// a value, so callers with nothing to report return 0. It must not sleep or take fc_spinlock
// again.
template <typename F> auto fc_locked(FsmConnection_t *f_fc, F f_f)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, &fl);
    auto r = f_f();
    linuxif_spinunlock_irqrestore(&f_fc->fc_spinlock, fl);
    return r;
}

// The result is a snapshot that may be out of date once the lock is dropped. Code that tests a
// flag and then changes it has to do both under one hold of the lock instead.
uint64_t con_flags(FsmConnection_t *f_fc)
{
    return fc_locked(f_fc, [&] { return f_fc->fc_flags; });
}

bool unmounting_all() { return (FsListFlags() & FI_UNMOUNTALL) != 0; }

uint64_t mount_opts(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    uint64_t o = f_mi->mi_mnt_opt;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return o;
}

uint64_t mount_flags(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
    uint64_t f = f_mi->mi_flags;
    linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    return f;
}

// A waiter of fc_reconsync or another broadcast under fc_spinlock; the lock
// is held again on return.
ZrError_t wait_locked(FsmConnection_t *f_fc, bcastlock_t *f_b, int f_usecs, linuxif_irqflags_t *f_fl, int f_intr = 1)
{
    // The wait gives up the lock, so any flag tested before it may have changed by the return.
    // Callers have to look at the flags again; ZR_ETIME only means that the period ran out.
    ZrError_t w = ZrBcastWait(f_b, f_usecs, &f_fc->fc_spinlock, *f_fl, f_intr);
    linuxif_spinlock_irqsave(&f_fc->fc_spinlock, f_fl);
    return w;
}

// Runs on the daemon queue filled by ReconFailure and owns f_arg: the address text is freed here,
// after the message is written.
void log_recon_fail_tramp(void *f_arg)
{
    char *ip = static_cast<char *>(f_arg);
    sLog(3, "Cannot connect with FSS on host %s; Giving up.", ip);
    zrZoneFree(ip, kIpTextSize, noZone);
}

// The message counter of one reconnect: true while another may be written.
bool count_msg(int *f_msg_cnt)
{
    // A null counter means the caller is not part of a counted reconnect, and its messages are not
    // limited.
    if (f_msg_cnt == nullptr)
        return true;
    // With the limit at 10, counter values 0 to 9 let a message through and raise the counter; the
    // eleventh call finds 10 and is refused. ReconnectFsm passes one counter to both the lock
    // restore and the open pass, so they share the ten.
    if (*f_msg_cnt >= kMaxMsgs)
        return false;
    (*f_msg_cnt)++;
    return true;
}

// A re-open's failure as the re-open pass and the lock restore report it.
// ZR_ESTALE closes the file by force.
void reopen_failed(FsmConnection_t *f_fc, zrnode_t *f_zrp, ZrError_t f_err, int *f_msg_cnt)
{
    // The cookie and lsn are copied under the node's spin lock so that the logging and the forced
    // close below can run without it.
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    unsigned long long cookie = f_zrp->zr_cookie;
    unsigned long long lsn = f_zrp->zr_lsn;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    if (f_err == ZR_ESTALE) {
        if (count_msg(f_msg_cnt))
            sLog(3, "Cookie/0x%llx lsn 0x%llx got ESTALE for reopen, about to manually close", cookie, lsn);
        // The close is outside the message test: a stale file is closed even when the reconnect
        // has used up its messages.
        ZrCloseHard(f_zrp);
        return;
    }
    if (count_msg(f_msg_cnt))
        sLog(3, "Failed to re-open '%s' cookie/0x%llx lsn 0x%llx error/%d",
             f_zrp->basename != nullptr ? f_zrp->basename : "", cookie, lsn, static_cast<int>(f_err));
    ZRTRACE(recon_log, 0x1, "re-open of 0x%llx on %s: error %d\n", cookie, f_fc->fc_fsname, static_cast<int>(f_err));
}

} // namespace

// ---------------------------------------------------------------------------
// Tearing down.

void NukeConnection(FsmConnection_t *f_fsmcon)
{
    const FsmReconHooks_t *h = recon_hooks();
    if (h != nullptr && h->rh_nuke != nullptr) {
        h->rh_nuke(f_fsmcon);
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
    // Clearing FC_CONNECTED matters to WaitReconReq, which skips the manager handshake while that
    // flag is set.
    f_fsmcon->fc_flags &= ~(FC_CONNECTED | FC_FSM_RECONFAILED);
    if (f_fsmcon->fc_flags & FC_MOUNTING) {
        // The mount in progress owns the socket; it sees the loss here.
        f_fsmcon->fc_flags &= ~FC_SOCK_ALIVE;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
    } else {
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        (void)ZrSockClose(f_fsmcon);
        // The flags are read again because the lock was dropped for ZrSockClose and a shutdown may
        // have begun meanwhile. A port-mapper connection, or one without a mount, has nothing to
        // tell RtioDiscon.
        linuxif_spinlock_irqsave(&f_fsmcon->fc_spinlock, &fl);
        bool rtio = !(f_fsmcon->fc_flags & (FC_PMCON | FC_ZRFS_SHUTDOWN)) && f_fsmcon->fc_mi != nullptr;
        linuxif_spinunlock_irqrestore(&f_fsmcon->fc_spinlock, fl);
        if (rtio)
            RtioDiscon(f_fsmcon->fc_mi);
    }
    // The request whose reply was being read is told to send again; only
    // the input thread may finish it, since it may be writing its reply.
    FinishCurrentInput(f_fsmcon, ZR_EAGAIN);
}

void NukeConnections(void)
{
    // The read lock keeps the mount list in place during the walk. When it cannot be had, no
    // connection is touched.
    if (zrAcqReadLock(&FsList.fi_rwlock, 0) != ZR_OK)
        return;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr; l = l->n_next) {
        MountInfo_t *mi = static_cast<MountInfo_t *>(l->n_data);
        if (mi != nullptr && mi->mi_fsmcon != nullptr)
            NukeConnection(mi->mi_fsmcon);
    }
    zrRelLock(&FsList.fi_rwlock);
}

void ReconFailure(FsmConnection_t *f_fsmcon, int f_warnuser)
{
    // The caller holds fc_spinlock, so nothing in this function may sleep. The flag is set before
    // the waiters are released, so that they find it when they run. Requests already sent end with
    // ZR_EINTR here, in contrast to the ZR_EAGAIN that HandleReconnect uses to have them sent
    // again.
    f_fsmcon->fc_flags |= FC_FSM_RECONFAILED;
    ZrBcastRelease(&f_fsmcon->fc_reconwait);
    WakeupFsmReq(f_fsmcon, ZR_EINTR);
    if (!f_warnuser || (f_fsmcon->fc_flags & (FC_PMCON | FC_ZRFS_SHUTDOWN)))
        return;
    // Written later by a daemon: the caller holds a spin lock.
    char *ip = static_cast<char *>(zrZoneAlloc(kIpTextSize, ALLOC_NOSLEEP, noZone));
    // Without memory only the message is lost; the flag is set and the waiters are already
    // released.
    if (ip == nullptr)
        return;
    linuxif_memcpy(ip, f_fsmcon->fc_ipaddr, kIpTextSize);
    ip[kIpTextSize - 1] = '\0';
    // On success the queued request owns ip and log_recon_fail_tramp frees it. When queueing fails
    // no one else will, so it is freed here.
    if (_DebugDmonEnqReq(&FsList.fi_dmonq, reinterpret_cast<dmonfunc_t>(log_recon_fail_tramp), "LogReconFail", 1,
                         ip, nullptr, nullptr, nullptr) != ZR_OK)
        zrZoneFree(ip, kIpTextSize, noZone);
}

// ---------------------------------------------------------------------------
// The socket, on the input thread.

namespace {

// True for an IPv4 address held in IPv6 form: bytes 0 to 9 are zero, bytes 10 and 11 are 0xff, and
// the last four bytes hold the IPv4 address. connect_once picks the socket family by this.
bool is_v4_mapped(const in46addr_t &f_a)
{
    for (int i = 0; i < 8; i++)
        if (f_a.s6_addr[i] != 0)
            return false;
    return f_a.s6_addr[8] == 0 && f_a.s6_addr[9] == 0 && f_a.s6_addr[10] == 0xff && f_a.s6_addr[11] == 0xff;
}

// One attempt at a new socket to the peer the port mapper names now.
// *die: a manager connection could not pause after a failed look-up.
ZrError_t connect_once(FsmConnection_t *f_fc, bool f_pm, uint32_t f_attempt, bool *f_die)
{
    *f_die = false;
    ZrError_t err = RecoverPort(f_fc);
    if (err != ZR_OK) {
        // No pause is made here for the port mapper's own connection; the wait at the end of
        // HandleReconnect's loop spaces its attempts.
        if (f_pm)
            return err;
        if (f_attempt % kLogEvery == 0) {
            if (err == ZR_ESRCH)
                sLog(5, "No FSS registered with PortMapper on host %s, retrying...", f_fc->fc_ipaddr);
            else
                sLog(5, "FSS PortMapper on host %s not responding, retrying...", f_fc->fc_ipaddr);
        }
        // The normal end of this pause is ZR_ETIME. Any other result means the thread cannot
        // sleep, and going on would turn the retry loop into a busy one, so the caller is told to
        // give up. The error returned is still that of the look-up, not of the wait.
        ZrError_t w = ZrWait(kSecond);
        if (w != ZR_ETIME) {
            sLog(5, "FSS can't wait err %d, so die", static_cast<int>(w));
            *f_die = true;
        }
        return err;
    }
    in46addr_t addr;
    uint16_t port;
    // Address and port are copied under one hold of the lock so that they belong together; the
    // open then works on the copies without it.
    fc_locked(f_fc, [&] {
        addr = f_fc->fc_remoteaddress;
        port = f_fc->fc_remoteport;
        return 0;
    });
    err = ZrSockOpenTo(f_fc, is_v4_mapped(addr) ? LINUXIF_AF_INET : LINUXIF_AF_INET6, &addr, port);
    if (err != ZR_OK && f_attempt % kLogEvery == 0) {
        if (f_pm)
            sLog(5, "Fsmportmapper on host %s not responding, retrying...", f_fc->fc_ipaddr);
        else
            sLog(5, "FSS on host %s not responding, retrying... ", f_fc->fc_ipaddr);
    }
    return err;
}

} // namespace

// Gets a new socket for a lost connection and leaves the handshake to WaitReconReq. It first ends
// what still depends on the old socket, then tries about once a second with no limit on attempts.
// ZR_OK means that a socket is open and the reconnect thread was signalled, not that the manager
// has accepted the client. ZR_EACCES means that everything is being unmounted and returns without
// ReconFailure.
ZrError_t HandleReconnect(FsmConnection_t *f_fsmcon)
{
    const FsmReconHooks_t *h = recon_hooks();
    if (h != nullptr && h->rh_reconnect != nullptr)
        return h->rh_reconnect(f_fsmcon);
    FsmConnection_t *fc = f_fsmcon;
    MountInfo_t *mi = fc->fc_mi;
    bool warn = false;
    ZrError_t err = ZR_OK;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // A jump to fail must be made with fc_spinlock held, because the code there calls ReconFailure
    // and then releases the lock. Paths that have dropped it take it again first.
    if (fc->fc_flags & FC_ZRFS_SHUTDOWN) {
        err = ZR_EINTR;
        goto fail;
    }
    // Requests sent on the lost socket can get no answer there: they are
    // told to send again now rather than at their time-out. Those of a
    // handshake or replay in progress end it, which the wait below and
    // the reconnect thread both depend on.
    WakeupFsmReq(fc, ZR_EAGAIN);
    {
        // The inner braces end the scope of these variables before the fail label; C++ does not
        // let a goto jump past an initialised variable into its scope.
        bool proxied = !(fc->fc_flags & (FC_PMCON | FC_PXPMCON | FC_TEARDOWN)) && mi != nullptr;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        // fc_spinlock is not held here: PxHold keeps the proxy state for the short update under
        // mi_px_spinlock, and PxRele gives it back. A successful hold must be paired with that
        // release.
        if (proxied && (mount_opts(mi) & MI_OPT_PXCLIENT) && PxHold(mi) == ZR_OK) {
            linuxif_irqflags_t pfl;
            linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &pfl);
            if (mi->mi_pxinfo != nullptr)
                mi->mi_pxinfo->px_flags |= 0x10;
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, pfl);
            PxRele(mi);
        }
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    }
    {
        bool pm = (fc->fc_flags & FC_PMCON) != 0;
        bool mounting = (fc->fc_flags & FC_MOUNTING) != 0;
        // Set before the first wait so that a handshake ending during the pause already knows that
        // this thread depends on it and signals fc_recondmon.
        if (fc->fc_flags & FC_RECON_ACTIVE)
            fc->fc_flags |= FC_RECON_RACE;
        if (!pm && !mounting) {
            // A moment's pause lets a manager that is going away finish.
            ZrError_t w = wait_locked(fc, &fc->fc_reconsync, kSecond, &fl);
            // ZR_OK and ZR_ETIME both mean the pause is over; other results end the reconnect.
            if (w != ZR_OK && w != ZR_ETIME) {
                err = w;
                goto fail;
            }
        }
        // The old socket has to be fully closed before connect_once opens another on the same
        // connection. The one-second limit makes the flag be looked at again even if a signal is
        // missed.
        while (fc->fc_flags & FC_SOCK_CLOSING) {
            if (fc->fc_flags & FC_RECON_ACTIVE)
                fc->fc_flags |= FC_RECON_RACE;
            ZrError_t w = wait_locked(fc, &fc->fc_sock->s_closesync, kSecond, &fl);
            if (w != ZR_OK && w != ZR_ETIME) {
                err = w;
                goto fail;
            }
        }
        // A handshake in progress ends first; it signals fc_recondmon. Its
        // requests were sent on the lost socket: one that waits for its
        // reply is told to send again, one that waits for the socket learns
        // of the race (59); either ends the handshake. Looked at once a
        // second, as a request may have been between the two states.
        while (fc->fc_flags & FC_RECON_ACTIVE) {
            fc->fc_flags |= FC_RECON_RACE;
            WakeupFsmReq(fc, ZR_EAGAIN);
            ZrBcastRelease(&fc->fc_reconwait);
            ZrError_t w = wait_locked(fc, &fc->fc_recondmon, kSecond, &fl);
            if (w != ZR_OK && w != ZR_ETIME) {
                err = w;
                goto fail;
            }
        }
        // No handshake is active now, so the race is settled. The mounting flag is read again
        // since the lock was dropped in the waits above.
        fc->fc_flags &= ~FC_RECON_RACE;
        mounting = (fc->fc_flags & FC_MOUNTING) != 0;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

        if (!mounting) {
            if (pm) {
                sLog(5, "Reconnecting to local portmapper on host '%s'", fc->fc_ipaddr);
            } else {
                // Only a manager connection outside a mount asks ReconFailure for the message
                // about giving up; the port mapper and a mount in progress leave warn false.
                warn = true;
                if (mi == nullptr || !(mount_flags(mi) & MI_REINIT))
                    sLog(5, "Reconnecting to FSS '%s'", fc->fc_fsname);
            }
        }

        for (uint32_t attempt = 0;; attempt++) {
            if (unmounting_all())
                return ZR_EACCES;
            bool die = false;
            ZrError_t cerr = connect_once(fc, pm, attempt, &die);
            if (die) {
                linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
                err = cerr;
                goto fail;
            }
            bool connected = cerr == ZR_OK;
            // connect_once may have taken a long time, so the unmount test is made again. A socket
            // it opened is closed here, because no handshake will follow to use it.
            if (unmounting_all()) {
                if (connected)
                    (void)ZrSockClose(fc);
                return ZR_EACCES;
            }
            linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
            if (fc->fc_flags & FC_ZRFS_SHUTDOWN) {
                // The lock is dropped for ZrSockClose and taken again, as the code at fail expects
                // it held.
                linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
                if (connected)
                    (void)ZrSockClose(fc);
                linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
                err = ZR_EINTR;
                goto fail;
            }
            if (connected) {
                // The flag is set before the signal and under the same lock under which
                // WaitReconReq tests it. The reconnect thread therefore either sees the flag
                // before it waits or is woken by the signal.
                fc->fc_flags |= FC_SOCK_RECONNECTED;
                ZrBcastSignal(&fc->fc_recondmon);
                // A handshake request of an earlier round may be waiting
                // for a live socket: it can go now, not a period later.
                ZrBcastRelease(&fc->fc_reconwait);
                linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
                ZRTRACE(recon_log, 0x2, "HandleReconnect %s: socket connected after %u attempts\n",
                        fc->fc_fsname, attempt + 1);
                return ZR_OK;
            }
            // It may be signalled to try again at once.
            ZrError_t w = wait_locked(fc, &fc->fc_reconsync, kSecond, &fl);
            // An interrupted wait ends the attempts only for the port mapper. A manager connection
            // goes on trying until shutdown, a general unmount or a failed pause in connect_once.
            if ((w == ZR_EINTR && pm) || (fc->fc_flags & FC_ZRFS_SHUTDOWN)) {
                err = ZR_EINTR;
                goto fail;
            }
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        }
    }
fail:
    // fc_spinlock held.
    ReconFailure(fc, warn ? 1 : 0);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    ZRTRACE(recon_log, 0x1, "HandleReconnect %s: gave up, error %d\n", fc->fc_fsname, static_cast<int>(err));
    return err;
}

// ---------------------------------------------------------------------------
// The reconnect thread.

void WaitReconReq(FsmConnection_t *f_fsmcon, bcastlock_t *f_startsema)
{
    // The body of the reconnect thread. It sleeps until a new socket or a disk sync is asked for,
    // sits out any delay left by a disk failure, does the work and sleeps again. It leaves when
    // the input thread is gone, when a wait is interrupted or when a handshake answers ZR_EINTR.
    FsmConnection_t *fc = f_fsmcon;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    // Starting gives way to running under one hold of the lock, so no one sees the thread as
    // neither. The starter is signalled after both flags are right.
    fc->fc_flags &= ~FC_THREAD_STARTING;
    fc->fc_flags |= FC_RECON_RUNNING;
    ZrBcastSignal(f_startsema);
    bool pm = (fc->fc_flags & FC_PMCON) != 0;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    MdSetCurThreadName(pm ? "zrfs_reconpm" : "zrfs_reconfsm");

    for (;;) {
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        if (!(fc->fc_flags & FC_SOCKIN_RUNNING)) {
            linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
            break;
        }
        if (!(fc->fc_flags & (FC_DISK_SYNC | FC_SOCK_RECONNECTED))) {
            // The wait returns without the lock, so the loop starts over, takes it and tests the
            // flags anew; a wake-up alone does not prove that there is work.
            ZrError_t w = ZrBcastWait(&fc->fc_recondmon, 0, &fc->fc_spinlock, fl, 1);
            if (w != ZR_OK && w != ZR_ETIME)
                break;
            continue;
        }
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

        // The wait after handshakes that failed for disks; a new set of
        // disks at the port mapper ends it.
        for (uint32_t elapsed = 0;; elapsed += kDelayPoll) {
            // The delay is read anew in each round, so a change made elsewhere takes effect within
            // one poll. With a delay of 60 the loop pauses at 0, 5 and so on up to 55, twelve
            // times, and leaves at 60; with a delay of 0 it leaves at once.
            uint32_t delay, rflags, cksum;
            fc_locked(fc, [&] {
                delay = fc->fc_recondelay;
                rflags = fc->fc_reconflags;
                cksum = fc->fc_reconcksum;
                return 0;
            });
            if (elapsed >= delay)
                break;
            linuxif_irqflags_t gfl;
            linuxif_spinlock_irqsave(&FsList.fi_spinlock, &gfl);
            bool changed = FsList.fi_newchecksum != cksum;
            linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, gfl);
            // The checksum counts only after a disk failure, when ReconnectFsm has stored the one
            // it worked with. A different one at hand means the set of disks has changed, and
            // waiting longer gains nothing.
            if ((rflags & kReconDisks) && changed)
                break;
            const FsmReconHooks_t *h = recon_hooks();
            if (h != nullptr && h->rh_delay_wait != nullptr) {
                h->rh_delay_wait(fc, elapsed, delay);
                continue;
            }
            ZrError_t w = ZrWait(kDelayPoll * kSecond);
            // This leaves only the delay loop: the handshake is then tried early, and the thread
            // does not end here.
            if (w != ZR_OK && w != ZR_ETIME)
                break;
        }

        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        // The requests are read and cleared in one step. One that arrives while the work below is
        // going on sets its flag again and is handled in the next round; clearing after the work
        // would lose it.
        uint64_t taken = fc->fc_flags & (FC_DISK_SYNC | FC_SOCK_RECONNECTED);
        fc->fc_flags &= ~taken;
        bool connected = (fc->fc_flags & FC_CONNECTED) != 0;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

        if (taken & FC_SOCK_RECONNECTED) {
            ZrError_t err = ZR_OK;
            if (pm)
                err = ReconnectLocalpm(fc);
            else if (!connected)
                err = ReconnectFsm(fc->fc_mi);
            // Only ZR_EINTR ends the thread. ReconnectFsm returns it when the input thread is gone
            // and also when the volume is not recognised, which a further attempt cannot mend.
            // After other errors the loop waits for the next socket.
            if (err == ZR_EINTR)
                break;
        }
        if (!(con_flags(fc) & FC_SOCKIN_RUNNING))
            break;
        // The disk sync comes after the handshake, so with both flags taken it runs once the
        // manager has been contacted. On a port-mapper connection the flag is cleared without any
        // work.
        if ((taken & FC_DISK_SYNC) && !pm)
            ZrSyncDisks(fc->fc_mi);
    }
    if (pm) {
        // ShutdownPmcon is called from this very thread, so the running flag is cleared first
        // while FC_RECON_LEAVING still shows that the thread exists. FsmConThreadExit is given
        // both bits, which covers either way out.
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        fc->fc_flags &= ~FC_RECON_RUNNING;
        fc->fc_flags |= FC_RECON_LEAVING;
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        ShutdownPmcon(1);
    }
    FsmConThreadExit(fc, FC_RECON_RUNNING | FC_RECON_LEAVING);
}

// ---------------------------------------------------------------------------
// Handshake and replay.

namespace {

// Steps 7 to 9 failed: the manager is told goodbye and the socket closed.
void disk_failure_disconnect(FsmConnection_t *f_fc)
{
    if (FsmDisconnect(f_fc, 0) != ZR_OK)
        sLog(3, "Cannot disconnect from FSS on host %s during reconnect.", f_fc->fc_ipaddr);
    (void)ZrSockClose(f_fc);
}

// Opens the pending disk table and puts it in use, or aligns the one in
// use. 0 or the open's error.
ZrError_t install_disks(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    // Only the pointer is read under the spin lock; ZrOpenDisks runs without it. When the open
    // fails the table stays in mi_diskspending, and ReconnectFsm detaches and frees it.
    mi_disktab_t *pending = f_mi->mi_diskspending;
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    if (pending == nullptr) {
        linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
        zrFixupStripeAlignment(f_mi, 0);
        linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
        return ZR_OK;
    }
    ZrError_t err = ZrOpenDisks(f_mi, pending, 1);
    if (err != ZR_OK)
        return err;
    linuxif_spinlock_irqsave(&f_mi->mi_disklock, &fl);
    zrFixupStripeAlignment(f_mi, 1);
    linuxif_spinunlock_irqrestore(&f_mi->mi_disklock, fl);
    ZrInstallDisks(f_mi);
    return ZR_OK;
}

// The highest version wins when several bits are set: 0x400001 gives v3, 0x1 gives v2 and 0 gives
// v1. The text is used only in a log message.
const char *readdir_version(uint64_t f_caps)
{
    if (f_caps & 0x400000ull)
        return "v3";
    return (f_caps & 0x1ull) ? "v2" : "v1";
}

// Runs after FC_CONNECTED is set and the waiting requests are released. Errors are traced or
// dropped here, since the reconnect already stands and nothing in this part can take it back.
void replay_tail(MountInfo_t *f_mi, FsmConnection_t *f_fc)
{
    uint64_t caps;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_spinlock, &fl);
        caps = f_mi->mi_capabilities;
        linuxif_spinunlock_irqrestore(&f_mi->mi_spinlock, fl);
    }
    sLog(5, "Reconnect successful to FSS '%s' on host '%s'.", f_fc->fc_fsname, f_fc->fc_ipaddr);
    sLog(5, "Using %s readdir for '%s'", readdir_version(caps), f_fc->fc_fsname);
    SendPmReconnectEvent(f_mi);
    ZrError_t err = FsmMountUpdate(f_fc, 0x400);
    if (err != ZR_OK)
        ZRTRACE(recon_log, 0x1, "ReconnectFsm %s: mount update error %d\n", f_fc->fc_fsname, static_cast<int>(err));
    zrnode_t *root = f_mi->mi_rootzrp;
    if (root != nullptr) {
        uint64_t opts = mount_opts(f_mi);
        err = dmig_send_mount_event(__builtin_bswap64(f_mi->mi_attr.fstat_epoch), DM_EVENT_MOUNT, root->zr_cookie,
                                    root->zr_attr.gen, 0, 0, f_mi->mi_mntpoint, f_fc->fc_fsname,
                                    (opts & MI_OPT_RDONLY) ? 1 : 0, DM_MSGTYPE_ASYNC);
        (void)err;
    }
    uint32_t now = ZrGetCurSecs(nullptr);
    // The times are reset and the flags tested under one hold of the lock. If a shutdown has
    // begun, the two notices below are not sent.
    bool others = fc_locked(f_fc, [&] {
        f_fc->fc_last_log_msg = 0;
        f_fc->fc_recontime = now;
        return (f_fc->fc_flags & (FC_PMCON | FC_ZRFS_SHUTDOWN)) == 0;
    });
    if (others) {
        RtioRecon(f_mi);
        if (mount_opts(f_mi) & MI_OPT_PXSERVER)
            PxSrvRecon(f_mi, f_fc);
    }
}

} // namespace

// The handshake and replay form a chain in which a step runs only while result is still ZR_OK.
// Once FC_RECON_ACTIVE is set, success and failure alike go through the closing part, which sets
// the delay, settles the disk tables and clears the flag. A new step must therefore store its
// error in result and not return.
ZrError_t ReconnectFsm(MountInfo_t *f_mi)
{
    MountInfo_t *mi = f_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    uint64_t lsn;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_dirtylock, &fl);
        // Taken before any request of this reconnect is sent, so that OpenSync judges the dirty
        // nodes by the value the client held when it began.
        lsn = mi->mi_attr.last_lsn_synced;
        linuxif_spinunlock_irqrestore(&mi->mi_dirtylock, fl);
    }
    // This return comes before FC_RECON_ACTIVE is set, so there is nothing to undo.
    if (mount_flags(mi) & MI_REINIT)
        return ZR_ECONNABORTED;

    ZrError_t result = ZR_OK;
    bool mounting = false, sockin_gone = false, disk_failure = false, from_step2 = false;
    uint32_t cksum = 0;
    int msg_cnt = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    fc->fc_flags &= ~FC_FSM_RECONFAILED;
    fc->fc_flags |= FC_RECON_ACTIVE;
    if (!(fc->fc_flags & FC_SOCKIN_RUNNING)) {
        sockin_gone = true;
        from_step2 = true;
        result = ZR_EINTR;
    } else if (fc->fc_flags & FC_MOUNTING) {
        mounting = true;
        from_step2 = true;
        // The mount in progress does its own handshake. This call only raises the generation and,
        // in the closing part, releases those who wait on fc_reconwait.
        fc->fc_rgen++;
        result = ZR_ENOTCONN;
    }
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    if (result == ZR_OK) {
        // The checksum returned here is kept if a later disk step fails; WaitReconReq compares it
        // with the newest one to cut its delay short.
        result = GetPmDisks(GetPmcon(), &cksum, PMDISKS_LOCAL | PMDISKS_REPLACE, nullptr);
        if (result != ZR_OK)
            ZRTRACE(recon_log, 0x1, "ReconnectFsm %s: port-mapper disks error %d\n", fc->fc_fsname,
                    static_cast<int>(result));
    }
    if (result == ZR_OK && (mount_opts(mi) & MI_OPT_PXCLIENT)) {
        // A proxy failure is only traced and result stays ZR_OK, so the handshake goes on without
        // the proxy's disks.
        ZrError_t perr = ProxyReconnDisk(mi);
        if (perr != ZR_OK)
            ZRTRACE(recon_log, 0x1, "ReconnectFsm %s: proxy disks error %d\n", fc->fc_fsname, static_cast<int>(perr));
    }
    if (result == ZR_OK) {
        linuxif_irqflags_t gfl;
        linuxif_spinlock_irqsave(&FsList.fi_spinlock, &gfl);
        uint32_t ndisks = FsList.fi_diskcount;
        linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, gfl);
        if (ndisks != 0)
            result = GetDiskDevices(mi, 1);
    }
    if (result == ZR_OK) {
        linuxif_irqflags_t dfl;
        linuxif_spinlock_irqsave(&mi->mi_disklock, &dfl);
        // The table just built, if there is one, is what the manager is told about; it is put in
        // use only after the handshake, by install_disks.
        mi_disktab_t *table = mi->mi_diskspending != nullptr ? mi->mi_diskspending : mi->mi_disks;
        linuxif_spinunlock_irqrestore(&mi->mi_disklock, dfl);
        // Raising fc_open_rgen makes the open state of each node out of date, which is how
        // reopen_one knows what to open again. It is raised before the request goes out and
        // lowered again if the connect fails, as the manager then learned of no new round.
        fc_locked(fc, [&] { return ++fc->fc_open_rgen; });
        result = FsmConnect(fc, table, 0);
        if (result != ZR_OK) {
            fc_locked(fc, [&] { return --fc->fc_open_rgen; });
            if (result == ZR_EBADVOL) {
                ZRTRACE(recon_log, 0x1, "ReconnectFsm %s: volume not recognised\n", fc->fc_fsname);
                sLog(3,
                     "Metadata for file system '%s' has been modified by some non-FSM process (for example, "
                     "zrfsck).  Remount is required to regain access to the file system.  Rebooting may be "
                     "required if the file system does not unmount.\n",
                     fc->fc_fsname);
                // ZR_EINTR makes WaitReconReq end its thread, so a changed volume is not tried
                // again and again.
                result = ZR_EINTR;
            }
        }
    }
    if (result == ZR_OK) {
        // The two checks and the installation run in this order and stop at the first failure. The
        // connect has already succeeded, so a failure here needs a disconnect as well as a closed
        // socket.
        result = VerifyNumPgroups(mi);
        if (result == ZR_OK)
            result = VerifyPartTokens(mi);
        if (result == ZR_OK)
            result = install_disks(mi);
        if (result != ZR_OK) {
            disk_failure = true;
            disk_failure_disconnect(fc);
        }
    }
    ZrError_t lock_err = ZR_OK;
    if (result == ZR_OK) {
        // A failed lock restore does not stop the open pass. Its error becomes the result only if
        // the opens succeed; failed opens give ZR_EINVAL, which the closing part treats
        // differently.
        lock_err = static_cast<ZrError_t>(Brl_ReconstructAll(mi, &msg_cnt));
        if (lock_err != ZR_OK)
            sLog(3, "Cannot resync file and record locks with FSM on host %s during reconnect error %d",
                 fc->fc_ipaddr, static_cast<int>(lock_err));
        ZrError_t oerr = OpenSync(mi, lsn, &msg_cnt);
        if (oerr != ZR_OK) {
            sLog(3, "Cannot resync open state with FSM on host %s during reconnect.", fc->fc_ipaddr);
            result = ZR_EINVAL;
        } else {
            result = lock_err;
        }
    }

    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    if (disk_failure) {
        // The delay grows by 60 seconds per failure: 0 becomes 60, then 120, up to 300, where 360
        // is cut back to 300. The test against kDelayStep catches a sum that wrapped around zero.
        uint32_t d = fc->fc_recondelay + kDelayStep;
        fc->fc_recondelay = d < kDelayStep ? kDelayStep : d > kDelayMax ? kDelayMax : d;
        fc->fc_reconflags |= kReconDisks;
        fc->fc_reconcksum = cksum;
    } else {
        // Success and failures that have nothing to do with disks clear the delay, so the next
        // handshake starts without a pause.
        fc->fc_recondelay = 0;
        fc->fc_reconflags = 0;
        fc->fc_reconcksum = 0;
    }
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    bool close_socket = false;
    if (result != ZR_OK) {
        mi_disktab_t *pending = nullptr;
        linuxif_irqflags_t dfl;
        linuxif_spinlock_irqsave(&mi->mi_disklock, &dfl);
        // A call that stopped before the disk steps built no table, so a pending one is not its
        // own to free. Otherwise the pointer is detached under the lock and the table freed after
        // it, so that no one else can pick it up.
        if (!from_step2) {
            pending = mi->mi_diskspending;
            mi->mi_diskspending = nullptr;
        }
        linuxif_spinunlock_irqrestore(&mi->mi_disklock, dfl);
        if (pending != nullptr)
            FreeDiskDevices(mi, pending, 0);
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        if (mounting) {
            if (result != ZR_ECONNABORTED)
                ZrBcastRelease(&fc->fc_reconwait);
        } else if (result == ZR_EINVAL) {
            ReconFailure(fc, 0);
        } else if (!sockin_gone) {
            close_socket = true;
        }
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        if (close_socket)
            (void)ZrSockClose(fc);
    } else {
        linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
        // The connected flag and the new generation are in place before anyone is woken, all under
        // one hold of the lock. A request that wakes to send again thus finds the connection
        // usable.
        fc->fc_flags |= FC_CONNECTED;
        fc->fc_rasflags &= ~kRaslMissingDisks;
        fc->fc_rgen++;
        WakeupFsmReq(fc, ZR_EAGAIN);
        ZrBcastRelease(&fc->fc_reconwait);
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    }

    bool missing_msg = false;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    fc->fc_lastfsshb = ZrGetCurSecs(nullptr);
    // This must be reached on each path that set the flag: HandleReconnect loops until it is
    // clear. With FC_RECON_RACE set that thread is waiting on fc_recondmon, and the signal spares
    // it the rest of its one-second wait.
    fc->fc_flags &= ~FC_RECON_ACTIVE;
    if (fc->fc_flags & FC_RECON_RACE)
        ZrBcastSignal(&fc->fc_recondmon);
    // The flag lets the message out once per outage: further disk failures find it set, and a
    // successful reconnect clears it. The text is written after the lock is released.
    if (disk_failure && !(fc->fc_rasflags & kRaslMissingDisks)) {
        fc->fc_rasflags |= kRaslMissingDisks;
        missing_msg = true;
    }
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    // Waits until FC_RECON_ACTIVE is clear and the connection counts as connected.
    if (result == ZR_OK)
        Brl_Resend(mi);
    if (missing_msg)
        sLog(4, "ZRFS: fs '%s': Failed to resume operations after FSM reconnect due to missing or inaccessible "
                "LUN(s)",
             fc->fc_fsname);
    if (result == ZR_OK)
        replay_tail(mi, fc);
    if (result == ZR_EINVAL && !from_step2)
        sLog(3, "Failed to reconnect to FSS on host %s, zrfs error '%s' (%d).", fc->fc_ipaddr,
             ZrErrStr(ZR_EINVAL), static_cast<int>(ZR_EINVAL));
    ZRTRACE(recon_log, 0x2, "ReconnectFsm %s: result %d\n", fc->fc_fsname, static_cast<int>(result));
    return result;
}

// The port mapper's handshake is a single registration, with no disks or open state to restore. A
// failure closes the socket and is returned; WaitReconReq keeps going unless it is ZR_EINTR.
ZrError_t ReconnectLocalpm(FsmConnection_t *f_pmcon)
{
    FsmConnection_t *fc = f_pmcon;
    in46addr_t addr;
    uint16_t port = 0;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    if (!(fc->fc_flags & FC_SOCKIN_RUNNING)) {
        linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
        return ZR_EINTR;
    }
    // Copies are taken because the registration runs without the lock and is given a pointer to
    // the address.
    addr = fc->fc_remoteaddress;
    port = fc->fc_remoteport;
    fc->fc_flags |= FC_RECON_ACTIVE;
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);

    ZrError_t err = FsmPortMapperReg(fc, &addr, port);
    if (err != ZR_OK)
        (void)ZrSockClose(fc);
    linuxif_spinlock_irqsave(&fc->fc_spinlock, &fl);
    if (err == ZR_OK) {
        fc->fc_flags |= FC_CONNECTED;
        fc->fc_rgen++;
        // Look-ups that waited for the port mapper go on now.
        ZrBcastRelease(&fc->fc_reconwait);
    }
    // Cleared on success and failure alike, for the same reason as in ReconnectFsm:
    // HandleReconnect may be waiting for it.
    fc->fc_flags &= ~FC_RECON_ACTIVE;
    if (fc->fc_flags & FC_RECON_RACE)
        ZrBcastSignal(&fc->fc_recondmon);
    linuxif_spinunlock_irqrestore(&fc->fc_spinlock, fl);
    if (err == ZR_OK)
        sLog(5, "Local portmapper OK");
    return err;
}

// ---------------------------------------------------------------------------
// Re-creates and re-opens.

ZrError_t fsm_OpenResync(FsmConnection_t *f_fsmcon, zrnode_t *f_zrp, int *f_msg_cnt, int f_force_write, int f_no_lookup)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    f_zrp->zr_open_seqno = 0;
    bool writer = f_force_write || (f_zrp->zr_flags2 & ZR_WRITE_OPEN);
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    // The bits add up to one word: a writer gives 0x9, a reader 0xa, and a writer with f_no_lookup
    // 0x29. f_force_write selects the writer bit even when the node is not open for writing.
    uint16_t flags = 0x8u | (writer ? 0x1u : 0x2u) | (f_no_lookup ? 0x20u : 0u);
    ZrError_t err = FsmOpenMsg(f_fsmcon, f_zrp, flags, MSG_WAITREPLY | MSG_RECON);
    if (err != ZR_OK)
        reopen_failed(f_fsmcon, f_zrp, err, f_msg_cnt);
    return err;
}

// Makes a file or symbolic link again at the manager from what the node still holds. A node
// without a saved name or with zr_lsn 0 sends nothing and gives ZR_OK. During a reconnect one
// attempt is made; otherwise the request is repeated as long as ZrNsResend asks for it.
ZrError_t TryFsmRecreate(zrnode_t *f_zrp, int f_in_recon)
{
    zrnode_t *zrp = f_zrp;
    MountInfo_t *mi = zrp->zr_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    if (!f_in_recon) {
        // Outside a reconnect the caller must own the node's read-write lock, and this stops the
        // system if it does not. The replay comes in without that lock and skips the test.
        linuxif_spinlock(&zrp->zr_rwlock.rw_spinlock);
        bool mine = __atomic_load_n(&zrp->zr_rwlock.rw_owner, __ATOMIC_RELAXED) == ZrGetThreadId();
        linuxif_spinunlock(&zrp->zr_rwlock.rw_spinlock);
        ZR_KASSERT(mine);
    }
    char name[256];
    name[0] = '\0';
    // A symbolic link is made again from the node's target cache.
    char target[VOP_READLINK_DATA];
    target[0] = '\0';
    bool symlink;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    symlink = zrp->zr_attr.filetype == VOP_FILETYPE_LNK;
    // Names and attributes are copied under the spin lock because the requests below cannot be
    // sent while it is held. A target too long for the buffer is left out, not cut, and then
    // counts as missing.
    if (zrp->zr_lsn != 0) {
        const char *src = symlink ? zrp->zr_symlink_name : zrp->basename;
        if (src != nullptr)
            linuxif_strncpy(name, src, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        if (symlink && zrp->zr_symlink_target != nullptr && zrp->zr_symlink_tgt_len > 0 &&
            zrp->zr_symlink_tgt_len < static_cast<int32_t>(sizeof target)) {
            linuxif_memcpy(target, zrp->zr_symlink_target, static_cast<size_t>(zrp->zr_symlink_tgt_len));
            target[zrp->zr_symlink_tgt_len] = '\0';
        }
    }
    uint32_t uid = zrp->zr_attr.uid, gid = zrp->zr_attr.gid;
    ZrCookie_t dircookie = zrp->zr_dircookie;
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
    int ignorecase = (mount_opts(mi) & MI_OPT_NOCASE) ? 1 : 0;

    ZrError_t err = ZR_OK;
    if (name[0] != '\0' && symlink && target[0] == '\0') {
        // Without its target the link cannot be made again; the manager's
        // own copy, if any, stands.
        err = ZR_EINVAL;
    } else if (name[0] != '\0' && symlink) {
        do {
            uint64_t lsn = 0;
            ZrCookie_t cookie = 0;
            err = FsmSymLink(fc, dircookie, name, target, uid, gid, ignorecase, &lsn, zrp, f_in_recon, &cookie);
            // A cookie other than the node's own means that the name now belongs to a different
            // object, so the node is reported as stale.
            if (err == ZR_OK && cookie != 0 && cookie != zrp->zr_cookie)
                err = ZR_ESTALE;
        } while (!f_in_recon && ZrNsResend(err, false));
    } else if (name[0] != '\0') {
        FsmDesc_t *desc = static_cast<FsmDesc_t *>(zrZoneAlloc(sizeof(FsmDesc_t), ALLOC_NORM, rawZone));
        if (desc == nullptr)
            return ZR_ENOMEM;
        do {
            // Cleared for each attempt, so that nothing from a failed one is left in the
            // descriptor.
            linuxif_memset(desc, 0, sizeof *desc);
            ZrCookie_t cookie = 0;
            err = FsmCreateWithZrp(nullptr, ignorecase, 0x80, name, &cookie, desc, 0, nullptr, nullptr, nullptr, zrp,
                                   f_in_recon);
        } while (!f_in_recon && ZrNsResend(err, false));
        zrZoneFree(desc, sizeof(FsmDesc_t), rawZone);
    }

    if (err == ZR_OK || err == ZR_ESTALE) {
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        // With zr_lsn at 0 a later call finds no name to send, so the same node is not made twice.
        // For ZR_ESTALE that is all that happens; the node is not marked dirty.
        zrp->zr_lsn = 0;
        bool dirty = err == ZR_OK && name[0] != '\0';
        if (dirty) {
            // A newly made object lacks the client's times and size, so they are marked to be
            // written out. The size is marked only when it is not 0.
            zrp->zr_flags |= ZR_MTIME_DIRTY | ZR_ATIME_DIRTY | ZR_CTIME_DIRTY;
            if (zrp->zr_attr.size != 0) {
                zrp->zr_flags |= ZR_SIZE_DIRTY;
                zrp->zr_flags2 |= ZR_SIZE_CHANGE;
            }
        }
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        // Called after the node's spin lock is released. collect_dirty takes mi_dirtylock first
        // and the node's lock inside it, so the opposite order could deadlock.
        if (dirty)
            QueueDirty(zrp);
        return err;
    }
    // The manager already has the object, so zr_lsn is cleared as after a success, but no
    // attributes are marked and no message is written.
    if (err == ZR_EEXIST) {
        linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
        zrp->zr_lsn = 0;
        linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
        return err;
    }
    sLog(3, "ZRFS: recon FS '%s' %screate error %d, file '%s' inode 0x%llx\n", fc->fc_fsname, f_in_recon ? "re" : "",
         static_cast<int>(err), zrp->basename != nullptr ? zrp->basename : "",
         static_cast<unsigned long long>(FSMINODE(zrp->zr_cookie)));
    return err;
}

namespace {

// Counts for the log line at the end of OpenSync. A failed re-create shows up here only and does
// not make the pass fail.
struct RecreateStats {
    int attempts = 0, done = 0, exist = 0, stale = 0, errors = 0;
};

// The dirty nodes, each held; NULL with *n 0 when there are none. ZR_ENOMEM
// when the array cannot be had.
ZrError_t collect_dirty(MountInfo_t *f_mi, zrnode_t ***f_out, int *f_n)
{
    *f_out = nullptr;
    *f_n = 0;
    for (;;) {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&f_mi->mi_dirtylock, &fl);
        // The count is read first because the array is allocated without the lock. If the list has
        // grown past it by the second look, the array is freed and the loop starts again: 5 wanted
        // and 7 found means another round, while 5 and 3 leaves two empty slots.
        int want = f_mi->mi_dirtycnt;
        linuxif_spinunlock_irqrestore(&f_mi->mi_dirtylock, fl);
        if (want <= 0)
            return ZR_OK;
        uint32_t size = static_cast<uint32_t>(want) * sizeof(zrnode_t *);
        zrnode_t **arr = static_cast<zrnode_t **>(zrZoneAlloc(size, ALLOC_NORM, rawZone));
        if (arr == nullptr)
            return ZR_ENOMEM;
        linuxif_spinlock_irqsave(&f_mi->mi_dirtylock, &fl);
        if (f_mi->mi_dirtycnt > want) {
            linuxif_spinunlock_irqrestore(&f_mi->mi_dirtylock, fl);
            zrZoneFree(arr, size, rawZone);
            continue;
        }
        int got = 0;
        for (Link_t *l = f_mi->mi_dirtyzrps.h_first; l != nullptr; l = l->n_next) {
            zrnode_t *z = static_cast<zrnode_t *>(l->n_data);
            if (z == nullptr || z->zr_cookie == 1)
                continue;
            linuxif_irqflags_t zfl;
            linuxif_spinlock_irqsave(&z->zr_spinlock, &zfl);
            if (z->zr_magic == ZR_MAGIC) {
                ZR_KASSERT(got < want);
                // The hold is taken while both locks keep the node on the list and its magic
                // valid. It lets OpenSync work on the node after the list has changed; ZrReleZrp
                // there gives it back.
                ZrHoldZrp(z, 1, zr_srcfile, __LINE__);
                arr[got++] = z;
            }
            linuxif_spinunlock_irqrestore(&z->zr_spinlock, zfl);
        }
        linuxif_spinunlock_irqrestore(&f_mi->mi_dirtylock, fl);
        *f_out = arr;
        *f_n = want;
        // Unused slots are NULL.
        for (int i = got; i < want; i++)
            arr[i] = nullptr;
        return ZR_OK;
    }
}

// Re-opens one collected node when the manager must learn its open.
ZrError_t reopen_one(FsmConnection_t *f_fc, zrnode_t *f_z, int *f_msg_cnt)
{
    // A node whose zr_open_rgen equals this value was already opened in the current round, for
    // example by the lock restore, and is not sent twice.
    uint32_t open_rgen = fc_locked(f_fc, [&] { return f_fc->fc_open_rgen; });
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_z->zr_spinlock, &fl);
    bool open = (f_z->zr_flags2 & ZR_FSM_OPEN_MASK) != 0 && f_z->zr_open_rgen != open_rgen;
    bool writer = (f_z->zr_flags2 & ZR_WRITE_OPEN) != 0;
    bool shared = (f_z->zr_flags & (ZR_SHARED | ZR_SHARED_WRITE)) != 0;
    // An open node without children is always sent again. One with children is sent only if it is
    // open for writing and not shared.
    bool wanted = open && (f_z->zr_attr.nchildren == 0 || (writer && !shared));
    if (wanted)
        f_z->zr_open_seqno = 0;
    linuxif_spinunlock_irqrestore(&f_z->zr_spinlock, fl);
    if (!wanted)
        return ZR_OK;
    ZrError_t err = FsmOpenMsg(f_fc, f_z, writer ? 0x9 : 0xa, MSG_WAITREPLY | MSG_RECON);
    if (err != ZR_OK)
        reopen_failed(f_fc, f_z, err, f_msg_cnt);
    return err;
}

} // namespace

// Works through a held snapshot of the dirty nodes: each is made again if the manager may have
// lost it, then re-opened, then released. One bad node does not stop the others; the first error
// that counts is kept and returned at the end.
ZrError_t OpenSync(MountInfo_t *f_mi, uint64_t f_lsn, int *f_msg_cnt)
{
    MountInfo_t *mi = f_mi;
    FsmConnection_t *fc = mi->mi_fsmcon;
    zrnode_t **arr = nullptr;
    int n = 0;
    ZrError_t err = collect_dirty(mi, &arr, &n);
    // Returning here also skips the closing message, and ReconnectFsm turns the error into
    // ZR_EINVAL.
    if (err != ZR_OK)
        return err;
    bool recreate = false;
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
        recreate = (mi->mi_capabilities & 0x40000ull) != 0;
        linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    }
    RecreateStats st;
    ZrError_t pass = ZR_OK;
    for (int i = 0; i < n; i++) {
        zrnode_t *z = arr[i];
        if (z == nullptr)
            continue;
        if (recreate) {
            linuxif_irqflags_t fl;
            linuxif_spinlock_irqsave(&z->zr_spinlock, &fl);
            // Nodes below f_lsn are taken as known to the manager. With f_lsn 500, a node at 480
            // is skipped while those at 500 and 510 are made again.
            bool durable = z->zr_lsn < f_lsn;
            linuxif_spinunlock_irqrestore(&z->zr_spinlock, fl);
            if (!durable) {
                st.attempts++;
                ZrError_t r = TryFsmRecreate(z, 1);
                if (r == ZR_OK)
                    st.done++;
                else if (r == ZR_EEXIST)
                    st.exist++;
                else if (r == ZR_ESTALE)
                    st.stale++;
                else
                    st.errors++;
            }
        }
        // A file the new manager no longer knows (another client removed
        // it meanwhile) was closed by force: the other files go on.
        ZrError_t r = reopen_one(fc, z, f_msg_cnt);
        if (r != ZR_OK && r != ZR_ENOENT && r != ZR_ESTALE && pass == ZR_OK)
            pass = r;
        ZrReleZrp(z, 0, zr_srcfile, __LINE__);
    }
    // The size must match the allocation, so n is the full length of the array, empty slots
    // included. With no dirty nodes arr is null.
    if (arr != nullptr)
        zrZoneFree(arr, static_cast<uint32_t>(n) * sizeof(zrnode_t *), rawZone);

    // The end of the pass for the manager.
    ZrError_t last = FsmOpenMsg(fc, nullptr, 0x9, MSG_WAITREPLY | MSG_RECON);
    if (last != ZR_OK && last != ZR_ENOENT && pass == ZR_OK)
        pass = last;
    if (st.attempts > 0) {
        if (st.errors > 0)
            sLog(6, "ZRFS: recon FS '%s' re-create stats: attempts/%d done/%d exist/%d stale/%d errors/%d\n",
                 fc->fc_fsname, st.attempts, st.done, st.exist, st.stale, st.errors);
        else
            sLog(6, "ZRFS: recon FS '%s' re-create stats: attempts/%d done/%d exist/%d stale/%d\n", fc->fc_fsname,
                 st.attempts, st.done, st.exist, st.stale);
    }
    return pass;
}
