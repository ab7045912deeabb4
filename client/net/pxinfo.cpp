// The LAN proxy context of a proxy mount: creation from the mount
// arguments with the per-interface settings, holds, daemon counts, the two
// unmount phases, list walks and the connection listing.
#include "client/fsctl/linux26/fsctl_calls.h"
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpmcon.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrpxsrv.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/vfsops.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"

// Ties one proxy context to a mount in the client or server role and keeps it valid while other
// threads use it. InitPxInfo copies and normalises the interface records, then publishes the
// context in mi_pxinfo with a hold count of one, which belongs to the mount. From then on
// mi_px_spinlock guards the pointer, the hold count, the flags and the daemon counters, and users
// bracket their access with PxHold and PxRele. Teardown has a fixed order: refuse new holds and
// stop I/O, stop the daemons, then wait for the connections to go and free the context. The
// listing reads the same contexts under the mount list lock.
extern ModuleLogInfo_t fsmproxy_log;

static const char zr_srcfile[] = "client/net/pxinfo";

namespace {

constexpr uint64_t kUs = 1000000;

bool is_client(MountInfo_t *f_mi) { return (f_mi->mi_mnt_opt & MI_OPT_PXCLIENT) != 0; }
bool is_server(MountInfo_t *f_mi) { return (f_mi->mi_mnt_opt & MI_OPT_PXSERVER) != 0; }

// A value outside the range is replaced by the default, not clamped to the nearer bound: with 4,
// 128 and 16, an input of 200 gives 16. Both bounds are themselves accepted.
uint32_t in_range(uint32_t f_v, uint32_t f_lo, uint32_t f_hi, uint32_t f_dflt)
{
    return f_v < f_lo || f_v > f_hi ? f_dflt : f_v;
}

// Does not empty the lists itself; the caller must have drained them, as the assertions check. It
// also serves a half-built context, because FreeProxyArgs accepts a null table.
void free_context(PxInfo_t *f_pxi)
{
    ZrBcastDestroy(&f_pxi->px_waitlock);
    ZrBcastDestroy(&f_pxi->px_connectlock);
    ZrBcastDestroy(&f_pxi->px_hblock);
    ZrBcastDestroy(&f_pxi->px_shutdown);
    ZrBcastDestroy(&f_pxi->px_rxbwaitlock);
    zrDelRwlock(&f_pxi->px_list_lock);
    ZR_KASSERT(FpFirstNode(&f_pxi->px_activecon) == nullptr);
    ZR_KASSERT(FpFirstNode(&f_pxi->px_srvaddrs) == nullptr);
    ZR_KASSERT(FpFirstNode(&f_pxi->px_listeners) == nullptr);
    ZR_KASSERT(FpFirstNode(&f_pxi->px_rxbuffer) == nullptr);
    FreeProxyArgs(f_pxi);
    zrZoneFree(f_pxi, sizeof *f_pxi, rawZone);
}

} // namespace

// The counter is unsigned, so the sum is made as int to let a negative delta count down. fi_iolock
// makes the read and write one step.
void PxCountActive(int f_delta)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_iolock, &fl);
    FsList.fi_sb_actv = static_cast<uint32_t>(static_cast<int>(FsList.fi_sb_actv) + f_delta);
    linuxif_spinunlock_irqrestore(&FsList.fi_iolock, fl);
}

// ---------------------------------------------------------------------------
// Settings.

// The settings table of one interface record, without its address.
void PxNicSettings(MountInfo_t *f_mi, ProxyNicArgs_t *f_nic)
{
    f_nic->pn_windowsize = in_range(f_nic->pn_windowsize, 0, 16384, 0) * 1024;
    f_nic->pn_sbcount = in_range(f_nic->pn_sbcount, 4, 128, 16);
    uint32_t sb = in_range(f_nic->pn_sbsize, 32, 1024, 256) * 1024;
    f_nic->pn_lbcount = in_range(f_nic->pn_lbcount, 4, 512, 24);
    // A power of two has a single bit set, so and-ing it with itself minus one gives zero and the
    // size is kept as it is.
    if ((sb & (sb - 1)) != 0) {
        // A quarter of the next power of two above: 300 KiB gives 128 KiB.
        uint32_t p = 1;
        while (p <= sb)
            p <<= 1;
        ZRTRACE(fsmproxy_log, 0x2, "Rounded from 0x%x to 0x%x", sb, p / 4);
        sb = p / 4;
    }
    // Runs after the power-of-two step, so the file system block size has the last word: 128 KiB
    // with 1 MiB blocks becomes 1 MiB. A null mount or a zero block size skips this and avoids a
    // division by zero.
    uint32_t bs = f_mi != nullptr ? f_mi->mi_attr.fsblocksize : 0;
    if (bs != 0 && sb % bs != 0)
        sb = (sb / bs + 1) * bs;
    f_nic->pn_sbsize = sb;
    // The range is checked before scaling, so the limits are in the caller's units: 200 is stored
    // as 20000000.
    f_nic->pn_xfertimeout = in_range(f_nic->pn_xfertimeout, 20, 600, 200) * 100000;
    f_nic->pn_connecttimeout = in_range(f_nic->pn_connecttimeout, 40, 600, 60) * 100000;
    f_nic->pn_ndmons = in_range(f_nic->pn_ndmons, 2, 256, 24);
}

// Writes the first twelve characters as six pairs joined by dashes, then up to four more without a
// dash. The longest result is 17 plus 4 characters and the terminator, which fits the 32 bytes. A
// null among the first twelve is shown as 0, whereas one in the last four ends the text.
void FormatMacAddr(const ProxyNicArgs_t *f_nic, char f_text[32])
{
    const char *m = f_nic->pn_macaddr;
    int n = 0;
    for (int i = 0; i < 12 && n < 31; i += 2) {
        if (i != 0)
            f_text[n++] = '-';
        f_text[n++] = m[i] != 0 ? m[i] : '0';
        f_text[n++] = m[i + 1] != 0 ? m[i + 1] : '0';
    }
    for (int i = 12; i < 16 && m[i] != 0 && n < 31; i++)
        f_text[n++] = m[i];
    f_text[n] = 0;
}

// Normalises the record first, then looks up the address for its MAC through the PmconRef
// connection. With no connection the result is ZR_ENOTCONN, which is logged like any lookup
// failure.
ZrError_t CheckNicArgs(MountInfo_t *f_mi, ProxyNicArgs_t *f_nic)
{
    PxNicSettings(f_mi, f_nic);
    // pn_macaddr may fill all 16 bytes with no terminator, so the lookup gets a copy with one
    // added.
    char mac[17];
    linuxif_memcpy(mac, f_nic->pn_macaddr, 16);
    mac[16] = 0;
    ZrError_t err;
    {
        PmconRef pm;
        err = pm.pc != nullptr ? PmGetNicIpaddr(pm.pc, mac, &f_nic->pn_nicip) : ZR_ENOTCONN;
    }
    if (err != ZR_OK) {
        char text[32];
        FormatMacAddr(f_nic, text);
        sLog(6, "ZRFS: Cannot get IP address of NIC with MAC %s  error '%s' (%d)", text, ZrErrStr(err),
             static_cast<int>(err));
        return err;
    }
    static const uint8_t zero[16] = {};
    // Only records with flag bit 1 need a usable address; for the others an all-zero address is
    // accepted.
    if ((f_nic->pn_flags & 1) && memcmp(f_nic->pn_nicip.s6_addr, zero, sizeof zero) == 0)
        return ZR_EINVAL;
    return ZR_OK;
}

// Fills the role-dependent settings and the interface table. The table is hung on the context only
// after every record has passed, so on an error it is freed here and px_nicargs stays null,
// although px_numnics may already be set.
ZrError_t AllocProxyArgs(MountInfo_t *f_mi, PxInfo_t *f_pxi, const mntargs_t *f_ma)
{
    if (is_server(f_mi) && f_ma->ma_numnicargs == 0)
        return ZR_EINVAL;
    if (is_client(f_mi)) {
        switch (f_ma->ma_pxpath) {
        case 1: f_pxi->px_path = PX_PATH_ROTATE; break;
        case 2: f_pxi->px_path = PX_PATH_BALANCE; break;
        case 4: f_pxi->px_path = PX_PATH_STICKY; break;
        case 16: f_pxi->px_path = PX_PATH_ROTATE | PX_PATH_ONESRV; break;
        // Any other code, zero included, means balancing combined with the one-server flag.
        default: f_pxi->px_path = PX_PATH_BALANCE | PX_PATH_ONESRV; break;
        }
        f_pxi->px_rescantimeout10ths = f_ma->ma_rescantimeout != 0 ? f_ma->ma_rescantimeout : 300;
    }
    f_pxi->px_numnics = f_ma->ma_numnicargs;
    if (f_pxi->px_numnics == 0)
        return ZR_OK;
    size_t bytes = size_t{f_pxi->px_numnics} * sizeof(ProxyNicArgs_t);
    auto *nics = static_cast<ProxyNicArgs_t *>(zrZoneAlloc(bytes, ALLOC_NORM, rawZone));
    if (nics == nullptr)
        return ZR_ENOMEM;
    // ma_proxynicargs holds a user-space address as an integer, so the records have to be copied
    // in before they can be read. Checking then works on the kernel copy, which user space can no
    // longer change.
    if (linuxif_copy_from_user(nics, reinterpret_cast<const void *>(static_cast<uintptr_t>(f_ma->ma_proxynicargs)),
                               bytes) != 0) {
        zrZoneFree(nics, bytes, rawZone);
        return ZR_EFAULT;
    }
    for (uint32_t i = 0; i < f_pxi->px_numnics; i++) {
        ZrError_t err = CheckNicArgs(f_mi, &nics[i]);
        if (err != ZR_OK) {
            zrZoneFree(nics, bytes, rawZone);
            return err;
        }
        // Compared after CheckNicArgs, so the maximum is in bytes and includes the rounding.
        if (nics[i].pn_sbsize > f_pxi->px_max_sbsize)
            f_pxi->px_max_sbsize = nics[i].pn_sbsize;
    }
    f_pxi->px_nicargs = nics;
    return ZR_OK;
}

// The size is recomputed from px_numnics, which therefore must not change while the table exists.
// Clearing the pointer makes a second call harmless.
void FreeProxyArgs(PxInfo_t *f_pxi)
{
    if (f_pxi->px_nicargs != nullptr)
        zrZoneFree(f_pxi->px_nicargs, size_t{f_pxi->px_numnics} * sizeof(ProxyNicArgs_t), rawZone);
    f_pxi->px_nicargs = nullptr;
}

// ---------------------------------------------------------------------------
// The context.

ZrError_t InitPxInfo(MountInfo_t *f_mi, mntargs_t *f_ma)
{
    if (is_client(f_mi) && is_server(f_mi))
        return ZR_EINVAL;
    if (is_server(f_mi) && f_ma->ma_numnicargs == 0) {
        sLog(6, "ZRFS: No NICs specified for Disk Proxy Server");
        return ZR_ENOENT;
    }
    auto *pxi = static_cast<PxInfo_t *>(zrZoneAlloc(sizeof(PxInfo_t), ALLOC_NORM, rawZone));
    if (pxi == nullptr)
        return ZR_ENOMEM;
    linuxif_memset(pxi, 0, sizeof *pxi);
    pxi->px_mi = f_mi;
    linuxif_spinlock_init(&f_mi->mi_px_spinlock);
    ZrBcastInit(&pxi->px_waitlock);
    ZrBcastInit(&pxi->px_connectlock);
    ZrBcastInit(&pxi->px_hblock);
    ZrBcastInit(&pxi->px_shutdown);
    ZrBcastInit(&pxi->px_rxbwaitlock);
    zrInitRwlock(&pxi->px_list_lock);
    FpInitHdr(&pxi->px_activecon);
    FpInitHdr(&pxi->px_pendcon);
    FpInitHdr(&pxi->px_rxbuffer);
    FpInitHdr(&pxi->px_srvaddrs);
    FpInitHdr(&pxi->px_listeners);
    InitBucket(&pxi->px_rbucket);
    InitBucket(&pxi->px_wbucket);
    // This first hold is the mount's own and is dropped in PxMntShutdown2.
    f_mi->mi_px_holdcnt = 1;
    ZrError_t err = AllocProxyArgs(f_mi, pxi, f_ma);
    if (err != ZR_OK) {
        f_mi->mi_px_holdcnt = 0;
        free_context(pxi);
        return err;
    }
    pxi->px_srvaddr_gen = 0;
    // Zero selects 15 for reads and 30 for writes. kUs is 64 bits wide, so the product is too: 15
    // becomes 15000000.
    pxi->px_read_timeout = (f_ma->ma_px_read_timeout != 0 ? f_ma->ma_px_read_timeout : 15) * kUs;
    pxi->px_write_timeout = (f_ma->ma_px_write_timeout != 0 ? f_ma->ma_px_write_timeout : 30) * kUs;
    f_mi->mi_pxinfo = pxi;
    return ZR_OK;
}

// A failed set-up's context: nothing uses it yet.
void FreePxInfo(MountInfo_t *f_mi)
{
    PxInfo_t *pxi = f_mi->mi_pxinfo;
    if (pxi == nullptr)
        return;
    f_mi->mi_pxinfo = nullptr;
    f_mi->mi_px_holdcnt = 0;
    free_context(pxi);
}

// For a server, adds up the daemons of the interfaces with flag bit 1 and adds one more, with a
// floor of 25. Two such interfaces with 8 each sum to 16 and give 25; with 24 each they sum to 48
// and give 49. The result is zero only for a mount without a proxy role.
int PxGetDmonCount(MountInfo_t *f_mi)
{
    if (is_client(f_mi))
        return 1;
    if (!is_server(f_mi))
        return 0;
    PxInfo_t *pxi = f_mi->mi_pxinfo;
    if (pxi == nullptr || pxi->px_numnics == 0)
        return 1;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < pxi->px_numnics; i++)
        if (pxi->px_nicargs[i].pn_flags & 1)
            sum += pxi->px_nicargs[i].pn_ndmons;
    return sum < 24 ? 25 : static_cast<int>(sum + 1);
}

// Succeeds only while the context is published and not shutting down. The test and the increment
// share one lock section, so no hold can slip in after PXI_SHUTDOWN is set. On failure the output
// is null and there is nothing to release.
ZrError_t PxHold(MountInfo_t *f_mi, PxInfo_t **f_pxip)
{
    *f_pxip = nullptr;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    PxInfo_t *pxi = f_mi->mi_pxinfo;
    if (!(f_mi->mi_mnt_opt & (MI_OPT_PXCLIENT | MI_OPT_PXSERVER)) || pxi == nullptr ||
        (pxi->px_flags & PXI_SHUTDOWN)) {
        linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
        return ZR_EHOSTUNREACH;
    }
    f_mi->mi_px_holdcnt++;
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    *f_pxip = pxi;
    return ZR_OK;
}

// For callers that need the hold but not the pointer; PxRele on the mount drops the same count.
ZrError_t PxHold(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    return PxHold(f_mi, &pxi);
}

// Reaching zero neither frees the context nor wakes anyone; PxMntShutdown2 inspects the count and
// does the freeing. The context is not touched after the count has dropped.
void PxRele(PxInfo_t *f_pxi)
{
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    mi->mi_px_holdcnt--;
    ZR_KASSERT(mi->mi_px_holdcnt >= 0);
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
}

void PxRele(MountInfo_t *f_mi)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    f_mi->mi_px_holdcnt--;
    ZR_KASSERT(f_mi->mi_px_holdcnt >= 0);
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
}

// Grows the daemon pool by at most one step per call, two for a client and one for a server, even
// when the target is further away. A client with 3 connections has a target of 8, so a count of 4
// becomes 6 now and 8 on a later call.
ZrError_t PxIoDmonChk(PxInfo_t *f_pxi, int f_client)
{
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
    uint32_t target = f_client ? 2 * (f_pxi->px_num_connections + 1) : f_pxi->px_num_connections;
    int add = 0;
    if (f_pxi->px_num_iodmons < target) {
        add = f_client ? 2 : 1;
        // The new daemons are counted before they exist, because creation happens outside the
        // lock. A concurrent caller then sees them and does not start the same ones again; a
        // failure below takes the count back.
        f_pxi->px_num_iodmons += static_cast<uint32_t>(add);
    }
    linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    if (add == 0)
        return ZR_OK;
    ZrError_t err = MdCreateDmons(add, "zrpxrx", 0);
    if (err == ZR_OK)
        err = ReleaseDmons(&mi->mi_dmonpxrxq, add, DMON_RELEASE_BIND);
    if (err != ZR_OK) {
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
        f_pxi->px_num_iodmons -= static_cast<uint32_t>(add);
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    }
    return err;
}

// ---------------------------------------------------------------------------
// Walks.

int IteratePxList(PxInfo_t *f_pxi, FpHdr_t *f_list, linuxif_irqflags_t *f_fl, PxIterFn_t f_fn, void *f_arg,
                  uint32_t f_flags)
{
    MountInfo_t *mi = f_pxi->px_mi;
    linuxif_irqflags_t own;
    linuxif_irqflags_t *lk = f_fl != nullptr ? f_fl : &own;
    bool locked = (f_flags & ITERATE_PXI_LOCKED) != 0;
    if (!locked)
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, lk);
    int result = 0;
    int m = FpSetMarker(f_list);
    for (void *e; (e = FpIterate(f_list, m)) != nullptr;) {
        int r;
        if (f_flags & ITERATE_PXI_LOCK_PASS_DOWN) {
            // Here the callback runs with the spinlock held and receives the flags, so it must
            // return with the lock held again.
            r = f_fn(f_pxi, lk, e, f_arg, f_flags);
        } else {
            // Without pass-down the lock is dropped around the callback, and the null flags
            // pointer tells it so. The list may change meanwhile.
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, *lk);
            r = f_fn(f_pxi, nullptr, e, f_arg, f_flags);
            linuxif_spinlock_irqsave(&mi->mi_px_spinlock, lk);
        }
        if (r != 0 && result == 0)
            result = r;
        if (r != 0 && (f_flags & ITERATE_PXI_STOP))
            break;
    }
    // The early stop also comes through here, so the marker is cleared on both ways out of the
    // loop, still under the lock.
    FpClearMarker(f_list, m);
    if (!locked)
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, *lk);
    return result;
}

// ---------------------------------------------------------------------------
// Unmount.

void PxMntShutdown1(MountInfo_t *f_mi)
{
    PxInfo_t *pxi;
    if (PxHold(f_mi, &pxi) != ZR_OK) {
        ZRTRACE(fsmproxy_log, 0x2, "PxMntShutdown1: no proxy context to hold");
        return;
    }
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    // The flag goes up before the wake-ups and under the same lock, so a woken thread that takes
    // the lock finds it set.
    pxi->px_flags |= PXI_SHUTDOWN;
    ZrBcastSignal(&pxi->px_connectlock);
    ZrBcastSignal(&pxi->px_hblock);
    ZrBcastRelease(&pxi->px_waitlock);
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    ShutdownAllPxcon(pxi, PXCON_STOPIO, is_server(f_mi));
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    // Checked after the connections have been told to stop I/O; the flag is cleared together with
    // the release, so the waiters are released once.
    if (pxi->px_flags & PXI_RXBWAIT) {
        pxi->px_flags &= ~PXI_RXBWAIT;
        ZrBcastRelease(&pxi->px_rxbwaitlock);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    PxRele(pxi);
}

// Needs PxMntShutdown1 to have run, as the assertion checks. It may sleep until the last
// connection is gone.
void PxMntShutdown2(MountInfo_t *f_mi)
{
    PxInfo_t *pxi = f_mi->mi_pxinfo;
    if (pxi == nullptr)
        return;
    PxRele(pxi);   // the mount's own hold
    ZR_KASSERT(pxi->px_flags & PXI_SHUTDOWN);
    ShutdownAllPxcon(pxi, PXCON_SHUTDOWN, is_server(f_mi));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    // The wait returns with the spinlock released, so it is taken again before the count is
    // retested. The loop guards against waking while connections remain, and the flag is set anew
    // before each wait.
    while (pxi->px_num_connections != 0) {
        pxi->px_flags |= PXI_UMOUNTWAIT;
        (void)ZrBcastWait(&pxi->px_shutdown, 0, &f_mi->mi_px_spinlock, fl, 0);
        linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    }
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    // These lists must be empty before free_context, which asserts it.
    FreeAllPxSrv(pxi, 1);
    FreeAllPxListen(pxi);
    PxFreeRxBuffers(pxi);
    linuxif_spinlock_irqsave(&f_mi->mi_px_spinlock, &fl);
    // Unhooked under the lock that PxHold reads it with. If holds remain, the context is left
    // allocated, since a holder may still use it.
    f_mi->mi_pxinfo = nullptr;
    int holds = f_mi->mi_px_holdcnt;
    linuxif_spinunlock_irqrestore(&f_mi->mi_px_spinlock, fl);
    if (holds != 0) {
        sLog(4, "Disk Proxy context still has holdcnt %d", holds);
        return;
    }
    free_context(pxi);
}

// Unmount and a failed mount: the first phase, the proxy daemons stopped,
// the second phase.
void PxMountShutdown(MountInfo_t *f_mi)
{
    if (!(f_mi->mi_mnt_opt & (MI_OPT_PXCLIENT | MI_OPT_PXSERVER)))
        return;
    PxMntShutdown1(f_mi);
    // Past the role test the count is at least 1, so both daemon queues are stopped. This comes
    // between the phases, before the second one frees what the daemons work with.
    if (PxGetDmonCount(f_mi) != 0) {
        StopDmons(&f_mi->mi_dmonpxq, 0);
        StopDmons(&f_mi->mi_dmonpxrxq, 0);
    }
    PxMntShutdown2(f_mi);
}

// ---------------------------------------------------------------------------
// Listing.

ZrError_t GetProxyCons(GetProxyCons_t *f_rec)
{
    ZrError_t err;
    // Bit 0x8 asks not to wait for the mount list lock. pc_flags is overwritten below with the
    // role of each matching mount, so the bit has to be read first.
    if (f_rec->pc_flags & 0x8)
        err = zrTryReadLock(&FsList.fi_rwlock);
    else
        err = zrAcqReadLock(&FsList.fi_rwlock, 0) == ZR_OK ? ZR_OK : ZR_ESRCH;
    if (err != ZR_OK) {
        f_rec->pc_error = err;
        return err;
    }
    // The name comes from the caller, so it is terminated before being compared. An empty name
    // selects all proxy mounts.
    f_rec->pc_fsname[sizeof f_rec->pc_fsname - 1] = 0;
    uint32_t skip = f_rec->pc_index, index = 0, count = 0, used = 0;
    bool full = false;
    for (Link_t *l = FsList.fi_mi.h_first; l != nullptr && !full; l = l->n_next) {
        auto *mi = static_cast<MountInfo_t *>(l->n_data);
        const char *name = mi->mi_fsmcon != nullptr ? mi->mi_fsmcon->fc_fsname : mi->mi_fsdispname;
        if (f_rec->pc_fsname[0] != 0 && linuxif_strcmp(f_rec->pc_fsname, name) != 0)
            continue;
        bool client = is_client(mi);
        if (!client && !is_server(mi))
            continue;
        f_rec->pc_flags = client ? 1 : 2;
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&mi->mi_px_spinlock, &fl);
        PxInfo_t *pxi = mi->mi_pxinfo;
        if (pxi == nullptr) {
            linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
            continue;
        }
        // Read once per mount, so its entries in this call carry the same file system rates.
        uint64_t fsr = GetBucket(&pxi->px_rbucket), fsw = GetBucket(&pxi->px_wbucket);
        size_t namelen = linuxif_strlen(name);
        // Rounds down to a multiple of 8 after adding 160: a 5-character name gives 160, an
        // 8-character one 168. At least 153 bytes remain beside the name, so a fixed part of up to
        // 152 bytes leaves a zero after it.
        uint32_t entrylen = static_cast<uint32_t>((namelen + 160) & ~size_t{7});
        for (Link_t *c = pxi->px_activecon.fp_hdr.h_first; c != nullptr; c = c->n_next) {
            auto *pc = static_cast<PxCon_t *>(c->n_data);
            if (pc == nullptr)
                continue;
            if (index < skip) {
                index++;
                continue;
            }
            // Entries are never split. The break still passes the unlock below, and full then ends
            // the mount loop, leaving index at the entry that did not fit.
            if (used + entrylen > sizeof f_rec->pc_cons) {
                full = true;
                break;
            }
            GetProxyCon_t e = {};
            linuxif_memcpy(&e.pn_id, pc->pc_remote_id, sizeof e.pn_id);
            FsmConnection_t *fc = pc->pc_fsmcon;
            in46addr_t raddr = {}, laddr = {};
            uint16_t rport = 0, lport = 0;
            // Without a connection object the addresses and ports stay zero. Its lock is taken
            // inside mi_px_spinlock and released before pc_spinlock is taken.
            if (fc != nullptr) {
                linuxif_irqflags_t f2;
                linuxif_spinlock_irqsave(&fc->fc_spinlock, &f2);
                raddr = fc->fc_remoteaddress;
                laddr = fc->fc_localaddress;
                rport = fc->fc_remoteport;
                lport = fc->fc_localport;
                linuxif_spinunlock_irqrestore(&fc->fc_spinlock, f2);
            }
            // A client reports the address and port stored for its server, which exist even
            // without a connection object; a server reports the remote end of the connection.
            const in46addr_t &peer = client ? pc->pc_remaddr.pa_addr : raddr;
            e.pn_addr = peer;
            e.pn_lcladdr = laddr;
            e.pn_remaddr = pc->pc_remaddr.pa_addr;
            e.pn_port = client ? pc->pc_remaddr.pa_port : rport;
            e.pn_lclport = lport;
            e.pn_remport = pc->pc_remaddr.pa_port;
            e.pn_entrylen = static_cast<uint16_t>(entrylen);
            e.pn_fsrbps = fsr;
            e.pn_fswbps = fsw;
            e.pn_backlog = static_cast<uint32_t>(pc->pc_path_usage);
            e.pn_flags = client ? 1 : ((fc != nullptr && (fc->fc_flags & FC_PXLISTEN)) ? 6 : 2);
            linuxif_irqflags_t f3;
            // Rates and totals are read in one lock section so that they belong to the same
            // moment.
            linuxif_spinlock_irqsave(&pc->pc_spinlock, &f3);
            e.pn_rbps = GetBucket(&pc->pc_rbucket);
            e.pn_wbps = GetBucket(&pc->pc_wbucket);
            e.pn_rs = pc->pc_path_reads;
            e.pn_ws = pc->pc_path_writes;
            e.pn_rbs = pc->pc_path_rbytes;
            e.pn_wbs = pc->pc_path_wbytes;
            linuxif_spinunlock_irqrestore(&pc->pc_spinlock, f3);
            // The record's in-memory layout is the interface (asserted with it).
            linuxif_memset(f_rec->pc_cons + used, 0, entrylen);
            linuxif_memcpy(f_rec->pc_cons + used, &e, sizeof e);
            linuxif_memcpy(f_rec->pc_cons + used + sizeof e, name, namelen);
            used += entrylen;
            count++;
            index++;
        }
        linuxif_spinunlock_irqrestore(&mi->mi_px_spinlock, fl);
    }
    zrRelLock(&FsList.fi_rwlock);
    f_rec->pc_index = index;
    f_rec->pc_count = count;
    f_rec->pc_error = ZR_OK;
    return ZR_OK;
}
