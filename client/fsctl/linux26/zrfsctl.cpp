// The control-device dispatcher: one row per request, one small handler
// each. Handlers take the request's argument (a user address, or nothing)
// and return a kernel error number; the dispatcher maps it to a negative
// system error for the layer.
#include "client/fsctl/linux26/zrfsctl.h"

#include "client/fsctl/linux26/fsctl_calls.h"
#include "client/linuxif/linuxif_module.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrhamon.h"
#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmrecon.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrnodecache.h"
#include "client/vfs/zrsupport.h"

// Takes a request number and one argument from the control device, finds the row for that number
// in kRequests and runs its handler. Most handlers copy a record in through copy_in, pass it to an
// operation elsewhere in the client and copy the result back through copy_out; the small templates
// hold the variants of that path, which differ in when the record is written back. Handlers return
// positive ZR_ numbers, which mapped turns into negative system errors. The slot behind
// linuxif_ctldev_private links a permission exemption to the descriptor's close, where
// zrfsctl_release ends it.
extern ModuleLogInfo_t dmig_log;

namespace {
// Names the source file in the panic that CAUSEDUMP_ioctl raises, next to the line number.
const char zr_srcfile[] = "client/fsctl/linux26/zrfsctl";

// The result is a user address. Code here must not dereference it, just hand it to the copy calls
// or to operations that expect a user address.
void *uaddr(unsigned long f_arg) { return reinterpret_cast<void *>(f_arg); }

// The length comes from T and not from the size bits of the request number, so T must be the exact
// record that user programs build. The copy call returns the number of bytes it could not copy, so
// a partly readable record also gives ZR_EFAULT.
template <typename T> ZrError_t copy_in(T *f_rec, unsigned long f_arg)
{
    return linuxif_copy_from_user(f_rec, uaddr(f_arg), sizeof *f_rec) != 0 ? ZR_EFAULT : ZR_OK;
}

// Sends all bytes of T, padding included, so the record must be fully set before it gets here.
template <typename T> ZrError_t copy_out(unsigned long f_arg, const T *f_rec)
{
    return linuxif_copy_to_user(uaddr(f_arg), f_rec, sizeof *f_rec) != 0 ? ZR_EFAULT : ZR_OK;
}

// The operation's error, else that of copying the record back.
ZrError_t first_error(ZrError_t f_op, ZrError_t f_copy) { return f_op != ZR_OK ? f_op : f_copy; }

// Zero bypasses the mapping, so success stays 0 in the record fields and in the request's result.
int mapped(ZrError_t f_err) { return f_err == ZR_OK ? 0 : VopErrtoLinux(f_err); }

// A record too big for a kernel stack, from zone 0 and zeroed.
template <typename T> struct ZoneRecord {
    // Stays null when the zone has no memory. The constructor cannot report that, so a handler
    // must test r before using it and answer ZR_ENOMEM.
    T *r = static_cast<T *>(zrZoneAlloc(sizeof(T), ALLOC_NORM, noZone));
    ZoneRecord()
    {
        if (r != nullptr)
            linuxif_memset(r, 0, sizeof(T));
    }
    // Frees on each way out of a handler, early error returns included. The size and zone must be
    // those given to zrZoneAlloc.
    ~ZoneRecord()
    {
        if (r != nullptr)
            zrZoneFree(r, sizeof(T), noZone);
    }
    // A copy would hold the same pointer, and the two destructors would free it twice.
    ZoneRecord(const ZoneRecord &) = delete;
    ZoneRecord &operator=(const ZoneRecord &) = delete;
};

// The descriptor's mark: it switched permission checks off for some
// process, so its close must end that.
void *const kPermMark = reinterpret_cast<void *>(uintptr_t{1});

// ---------------------------------------------------------------------------

ZrError_t thread_request(unsigned long f_arg, ZrError_t (*f_op)(const char *))
{
    StartKthread_t st;
    ZrError_t err = copy_in(&st, f_arg);
    if (err != ZR_OK)
        return err;
    // The caller's text may fill all 256 bytes without an end, and f_op reads it as a C string.
    // Setting the last byte limits a name to 255 characters.
    st.st_name[sizeof st.st_name - 1] = '\0';
    err = f_op(st.st_name);
    // The record goes back even when the operation failed, so the program finds the error in
    // st_error as well as in the result. If the copy fails too, the operation's error is the one
    // returned.
    st.st_error = mapped(err);
    return first_error(err, copy_out(f_arg, &st));
}

ZrError_t STARTKTHREAD_ioctl(unsigned long f_arg)
{
    ZRTRACE(dmig_log, 4, "STARTKTHREAD_ioctl: start thread");
    return thread_request(f_arg, [](const char *f_name) {
        ZRTRACE(dmig_log, 4, "STARTKTHREAD_ioctl: thread name/<%s>", f_name);
        return MdCreateDmons(1, f_name, 0);
    });
}

ZrError_t STARTPMRECON_ioctl(unsigned long f_arg) { return thread_request(f_arg, StartPmRecon); }

// Shared by the two level requests. Their operations return nothing, so lf_error is 0 whenever the
// record comes back, and the only failures are those of the copies.
ZrError_t log_level_request(unsigned long f_arg, void (*f_op)(const LogLevel_t *))
{
    LogLevel_t lf;
    ZrError_t err = copy_in(&lf, f_arg);
    if (err != ZR_OK)
        return err;
    f_op(&lf);
    lf.lf_error = 0;
    return copy_out(f_arg, &lf);
}

ZrError_t SETLOGLEVEL_ioctl(unsigned long f_arg)
{
    return log_level_request(f_arg, [](const LogLevel_t *lf) { SetLogLevel(lf->lf_mask, lf->lf_level); });
}

ZrError_t SETSYSLOGLEVEL_ioctl(unsigned long f_arg)
{
    return log_level_request(f_arg, [](const LogLevel_t *lf) { SetSyslogLevel(static_cast<int>(lf->lf_syslog)); });
}

ZrError_t GETMSGLOG_ioctl(unsigned long f_arg)
{
    GetZrdbLog_t gl;
    ZrError_t err = copy_in(&gl, f_arg);
    if (err != ZR_OK)
        return err;
    uint32_t len = 0;
    // The trace data goes straight to user memory behind the 16-byte header: with the record at
    // 0x1000 it starts at 0x1010. gl_bufsize counts that data area alone, without the header.
    err = GetMsgLog(static_cast<char *>(uaddr(f_arg + GETMSGLOG_HDR_SIZE)), static_cast<uint32_t>(gl.gl_bufsize), &len,
                    gl.gl_flags);
    if (err != ZR_OK)
        return err;
    // The header is written last because its length is known only after the data is out. When
    // GetMsgLog fails, the header is not written at all.
    gl.gl_retsize = static_cast<int32_t>(len);
    gl.gl_error = 0;
    return copy_out(f_arg, &gl);
}

ZrError_t GETLOGINFO_ioctl(unsigned long f_arg)
{
    ZoneRecord<GetLogInfo_t> g;
    if (g.r == nullptr)
        return ZR_ENOMEM;
    GetLogInfo(g.r->g_mods, &g.r->g_mask, &g.r->g_modcnt, &g.r->g_flags, &g.r->g_bufsize);
    g.r->g_error = 0;
    return copy_out(f_arg, g.r);
}

ZrError_t DEBUG_ON_ioctl(unsigned long) { return zrEnableDebug(); }

ZrError_t DEBUG_OFF_ioctl(unsigned long)
{
    // Traced before the switch-off, as tracing is off afterwards.
    ZRTRACE(dmig_log, 0x10, "zrfsctl_ioctl: Client Logging Disabled!");
    zrDisableDebug();
    return ZR_OK;
}

// The data-management requests answer twice: in the record and as the
// request's result. A record of another version is not touched.
template <typename T>
ZrError_t dmig_request(unsigned long f_arg, int16_t T::*f_version, int16_t T::*f_error, ZrError_t (*f_op)(T *))
{
    // The three records that use this template take 24 or 32 bytes, small enough for the stack, so
    // no ZoneRecord is needed.
    T d;
    ZrError_t err = copy_in(&d, f_arg);
    if (err != ZR_OK)
        return err;
    if (d.*f_version != ZRFSCTL_DMIG_VERSION)
        return ZR_ECONNREFUSED;
    err = f_op(&d);
    // The field has 16 bits. Linux error numbers do not go beyond 4095, so the narrowed value is
    // unchanged.
    d.*f_error = static_cast<int16_t>(mapped(err));
    return first_error(err, copy_out(f_arg, &d));
}

// Records carry buffer addresses as 64-bit integers, which keeps their layout independent of the
// program's pointer size. The result is still a user address.
void *user_buf(uint64_t f_addr) { return reinterpret_cast<void *>(static_cast<uintptr_t>(f_addr)); }

ZrError_t DMIG_ioctl(unsigned long f_arg)
{
    // The record type has to be spelled out, because the compiler cannot deduce T from a lambda.
    // The member pointers tell the template where this record keeps its version and error.
    return dmig_request<Dmig_t>(f_arg, &Dmig_t::dmig_version, &Dmig_t::dmig_error, [](Dmig_t *d) {
        return DmigFunc(d->dmig_func, user_buf(d->dmig_buf), d->dmig_bufsize);
    });
}

ZrError_t DMIGFS_ioctl(unsigned long f_arg)
{
    return dmig_request<DmigFs_t>(f_arg, &DmigFs_t::dmigfs_version, &DmigFs_t::dmigfs_error, [](DmigFs_t *d) {
        return DmigFsFunc(nullptr, d->dmigfs_id, 3, d->dmigfs_func, user_buf(d->dmigfs_buf), d->dmigfs_bufsize, 0);
    });
}

ZrError_t DMIGINITFS_ioctl(unsigned long f_arg)
{
    return dmig_request<DmigInitFs_t>(f_arg, &DmigInitFs_t::dmig_initfs_version, &DmigInitFs_t::dmig_initfs_error,
                                      [](DmigInitFs_t *d) { return DmigInitFsm(d->dmig_initfs_id, &d->dmig_initfs_eventset); });
}

ZrError_t DEBUG_LOGSIZE_ioctl(unsigned long f_arg)
{
    DebugLogSize_t l;
    ZrError_t err = copy_in(&l, f_arg);
    if (err != ZR_OK)
        return err;
    // The byte count goes in by address, and the record is copied back even on an error, so the
    // caller sees whatever the operation left there.
    err = ZrDebugLogSize(&l.l_nbytes);
    return first_error(err, copy_out(f_arg, &l));
}

ZrError_t KTHREAD_CTL_ioctl(unsigned long f_arg)
{
    KthreadCtl_t k;
    ZrError_t err = copy_in(&k, f_arg);
    if (err != ZR_OK)
        return err;
    // The flags are compared as whole values, not tested as bits. A value of 3, both flags
    // together, is refused with ZR_EINVAL, and the record is not written back.
    if (k.k_flags == KTHREAD_CTL_WAIT)
        err = DmonCtl(k.k_ndmons, DMONCTL_WAITSTART, nullptr);
    else if (k.k_flags == KTHREAD_CTL_RELEASE)
        err = DmonCtl(k.k_ndmons, DMON_RELEASE_END, nullptr);
    else
        return ZR_EINVAL;
    return first_error(err, copy_out(f_arg, &k));
}

ZrError_t PMCON_SHUTDOWN_ioctl(unsigned long)
{
    ShutdownPmcon(0);
    return ZR_OK;
}

ZrError_t CACHEINFO_ioctl(unsigned long f_arg)
{
    ZoneRecord<CacheInfo_t> c;
    if (c.r == nullptr)
        return ZR_ENOMEM;
    uint32_t len = 0;
    ZrError_t err = GetCacheInfo(c.r, sizeof(CacheInfo_t), &len);
    ZRTRACE(dmig_log, 0x10, "CACHEINFO_ioctl: CACHEINFO error %d len %d", static_cast<int>(err), static_cast<int>(len));
    if (err != ZR_OK)
        return err;
    // Copies the full 11424 bytes, although the request number declares just 24. The caller's
    // buffer must therefore have the size of CacheInfo_t, not the encoded size.
    return copy_out(f_arg, c.r);
}

ZrError_t DISK_CHECKSUM_ioctl(unsigned long f_arg)
{
    uint32_t sum;
    ZrError_t err = copy_in(&sum, f_arg);
    return err != ZR_OK ? err : UpdateDiskChecksum(sum);
}

// The result is that of the copies only; the operation's is in i_error.
ZrError_t SETCLINFO_ioctl(unsigned long f_arg)
{
    ZoneRecord<SetClInfo_t> c;
    if (c.r == nullptr)
        return ZR_ENOMEM;
    SetClInfo_t *i = c.r;
    ZrError_t err = copy_in(i, f_arg);
    if (err != ZR_OK)
        return err;
    // The id is passed by address and the whole record is copied back afterwards, so a change the
    // operation makes to it reaches the caller.
    err = SetClInfo(&i->i_authids, i->i_port, i->i_flags, &i->i_id, i->i_minport, i->i_maxport);
    i->i_error = mapped(err);
    return copy_out(f_arg, i);
}

// Records copied in, handed to their operation and copied back only when it
// succeeded.
template <typename T> ZrError_t record_request(unsigned long f_arg, ZrError_t (*f_op)(T *))
{
    ZoneRecord<T> c;
    if (c.r == nullptr)
        return ZR_ENOMEM;
    ZrError_t err = copy_in(c.r, f_arg);
    // The operation runs only on a completely read record, and its error then skips the copy back,
    // leaving the caller's record as it was.
    if (err == ZR_OK)
        err = f_op(c.r);
    return err != ZR_OK ? err : copy_out(f_arg, c.r);
}

// T follows from the parameter type of the operation, which also fixes how many bytes are copied
// each way.
ZrError_t GETPROXYCONS_ioctl(unsigned long f_arg) { return record_request(f_arg, GetProxyCons); }
ZrError_t GETZRNODESTATS_ioctl(unsigned long f_arg) { return record_request(f_arg, GetZrnodeStats); }
ZrError_t GETZRPATHNAME_ioctl(unsigned long f_arg) { return record_request(f_arg, GetZrPathName); }

// The address is passed on without a copy here, so reading the user's data is left to HAmonUpdate.
// The first argument tells an update (0) from a death (1).
ZrError_t MON_UPDATE_ioctl(unsigned long f_arg) { return HAmonUpdate(0, uaddr(f_arg)); }
ZrError_t MON_DEATH_ioctl(unsigned long f_arg) { return HAmonUpdate(1, uaddr(f_arg)); }

ZrError_t MON_STOPPROC_ioctl(unsigned long)
{
    HAmonStopproc();
    return ZR_OK;
}

ZrError_t MON_SUSPEND_ioctl(unsigned long) { return HAmonSuspend(); }
ZrError_t MON_RESUME_ioctl(unsigned long) { return HAmonResume(); }

ZrError_t MON_SMITH_ioctl(unsigned long)
{
    HAmonSmith();
    return ZR_OK;
}

ZrError_t MON_UPDATE_BY_PID_ioctl(unsigned long f_arg)
{
    // The argument is the address of the process id, not the id itself, even though
    // MON_UPDATE_BY_PID is encoded as a request without data.
    int32_t pid;
    ZrError_t err = copy_in(&pid, f_arg);
    return err != ZR_OK ? err : HAmonUpdateByPid(pid);
}

ZrError_t MON_SMITH_INTERVAL_ioctl(unsigned long f_arg)
{
    int32_t value;
    ZrError_t err = copy_in(&value, f_arg);
    if (err != ZR_OK)
        return err;
    // Zero asks for the current value. This must be noted before the call, which gets the
    // variable's address and may overwrite it. If the call puts 30 there, a request that sent 0
    // gets 30 back, while one that sent 45 has nothing written to its memory.
    bool query = value == 0;
    err = HAmonSmithInterval(&value);
    return err != ZR_OK || !query ? err : copy_out(f_arg, &value);
}

ZrError_t CAUSEDUMP_ioctl(unsigned long)
{
    ZRTRACE(dmig_log, 1, "zrfsctl_ioctl CAUSEDUMP");
    ZrPanic(1, 0, __LINE__, zr_srcfile, "%s", "0");
    return ZR_OK;
}

ZrError_t MON_SMITH_CLR_SOC_ioctl(unsigned long)
{
    HAmonClearSmithOnClose();
    return ZR_OK;
}

ZrError_t MON_GETLOG_ioctl(unsigned long f_arg) { return HAmonGetLog(uaddr(f_arg)); }

ZrError_t CACHEINFO_RESET_ioctl(unsigned long)
{
    ResetCacheInfo();
    return ZR_OK;
}

ZrError_t ATOMIC_TEST_ioctl(unsigned long f_arg)
{
    // Sized by the record's text field, 256 bytes, which must stay equal to the length atomic_test
    // formats to.
    char text[sizeof(AtomicTest_t::at_errstr)];
    int32_t result = atomic_test(text);
    // A failed test is still a request that worked: the -1 goes into at_error and the ioctl
    // returns 0. The text is written only after a failure, so on success the caller's at_errstr
    // keeps its old content.
    if (linuxif_copy_to_user(uaddr(f_arg + offsetof(AtomicTest_t, at_error)), &result, sizeof result) != 0)
        return ZR_EFAULT;
    if (result == -1 && linuxif_copy_to_user(uaddr(f_arg + offsetof(AtomicTest_t, at_errstr)), text, sizeof text) != 0)
        return ZR_EFAULT;
    return ZR_OK;
}

ZrError_t KELSTAT_CTL_ioctl(unsigned long f_arg) { return static_cast<ZrError_t>(kelstat_kern_ioctl(f_arg)); }

ZrError_t NUKE_CONNECTIONS_ioctl(unsigned long)
{
    NukeConnections();
    return ZR_OK;
}

ZrError_t DEVNULL_ON_ioctl(unsigned long)
{
    // The flag is stored atomically because other threads may read it at any time. Relaxed order
    // is enough, as no other data is published with it.
    __atomic_store_n(&Devnull_enabled, 1, __ATOMIC_RELAXED);
    return ZR_OK;
}

ZrError_t PERMCHK_ENABLE_ioctl(unsigned long) { return static_cast<ZrError_t>(PermChkRemoveDisabled()); }

// The exemption lasts while the descriptor it came through is open.
ZrError_t PERMCHK_DISABLE_ioctl(unsigned long)
{
    // The address of the descriptor's private slot serves as the owner of the exemption.
    // zrfsctl_release passes the same address to PermChkDropOwner to end it.
    void **priv = linuxif_ctldev_private();
    ZrError_t err = static_cast<ZrError_t>(PermChkAddDisabledBy(priv));
    // The mark is set on success alone, so closing a descriptor whose request failed does not drop
    // an exemption it never got.
    if (err == ZR_OK && priv != nullptr)
        *priv = kPermMark;
    return err;
}

ZrError_t GETMNTCHGTIME_ioctl(unsigned long f_arg)
{
    zrfs_mount_change_time_t t = zrfs_mount_change_time;
    return copy_out(f_arg, &t);
}

// Rows whose result is always 0 return it without mapping.
struct CtlRequest {
    // The full encoded number, with direction and record size. KTHREAD_CTL, with its 8-byte
    // record, is 0xC008E575, so a program built with a record of another size sends a different
    // number and matches no row.
    uint32_t cr_cmd;
    ZrError_t (*cr_handler)(unsigned long);
    bool cr_always_ok;
};

// Searched from the top, and the first match wins, so the numbers must be distinct. A new request
// needs its number in the header and a row here; without the row it is answered with ZR_EINVAL.
const CtlRequest kRequests[] = {
    {STARTKTHREAD, STARTKTHREAD_ioctl, false},
    {SETLOGLEVEL, SETLOGLEVEL_ioctl, false},
    {SETSYSLOGLEVEL, SETSYSLOGLEVEL_ioctl, false},
    {GETMSGLOG, GETMSGLOG_ioctl, false},
    {GETLOGINFO, GETLOGINFO_ioctl, false},
    {DEBUG_ON, DEBUG_ON_ioctl, false},
    {DEBUG_OFF, DEBUG_OFF_ioctl, true},
    {STARTPMRECON, STARTPMRECON_ioctl, false},
    {DMIG, DMIG_ioctl, false},
    {DMIGFS, DMIGFS_ioctl, false},
    {DMIGINITFS, DMIGINITFS_ioctl, false},
    {DEBUG_LOGSIZE, DEBUG_LOGSIZE_ioctl, false},
    {KTHREAD_CTL, KTHREAD_CTL_ioctl, false},
    {PMCON_SHUTDOWN, PMCON_SHUTDOWN_ioctl, true},
    {CACHEINFO, CACHEINFO_ioctl, false},
    {DISK_CHECKSUM, DISK_CHECKSUM_ioctl, false},
    {SETCLINFO, SETCLINFO_ioctl, false},
    {GETPROXYCONS, GETPROXYCONS_ioctl, false},
    {MON_UPDATE, MON_UPDATE_ioctl, false},
    {MON_DEATH, MON_DEATH_ioctl, false},
    {MON_STOPPROC, MON_STOPPROC_ioctl, false},
    {MON_SUSPEND, MON_SUSPEND_ioctl, false},
    {MON_RESUME, MON_RESUME_ioctl, false},
    {MON_SMITH, MON_SMITH_ioctl, false},
    {MON_UPDATE_BY_PID, MON_UPDATE_BY_PID_ioctl, false},
    {MON_SMITH_INTERVAL, MON_SMITH_INTERVAL_ioctl, false},
    {CAUSEDUMP, CAUSEDUMP_ioctl, false},
    {MON_SMITH_CLR_SOC, MON_SMITH_CLR_SOC_ioctl, false},
    {MON_GETLOG, MON_GETLOG_ioctl, false},
    {GETZRNODESTATS, GETZRNODESTATS_ioctl, false},
    {GETZRPATHNAME, GETZRPATHNAME_ioctl, false},
    {CACHEINFO_RESET, CACHEINFO_RESET_ioctl, false},
    {ATOMIC_TEST, ATOMIC_TEST_ioctl, false},
    {KELSTAT_CTL, KELSTAT_CTL_ioctl, false},
    {NUKE_CONNECTIONS, NUKE_CONNECTIONS_ioctl, true},
    {DEVNULL_ON, DEVNULL_ON_ioctl, true},
    {PERMCHK_ENABLE, PERMCHK_ENABLE_ioctl, false},
    {PERMCHK_DISABLE, PERMCHK_DISABLE_ioctl, false},
    {GETMNTCHGTIME, GETMNTCHGTIME_ioctl, false},
};

} // namespace

// Every request changes or reveals node-wide state (resets, dumps, the
// permission switch, connections, client information), so only a caller
// with filesystem user id 0 gets past the first check, before any record
// is read.
int zrfsctl_ioctl(unsigned int f_cmd, unsigned long f_argbuf)
{
    ZRTRACE(dmig_log, 4, "zrfsctl_ioctl: cmd/0x%x", f_cmd);
    uint32_t uid = linuxif_get_fsuid();
    if (uid != 0) {
        ZRTRACE(dmig_log, 0x10, "zrfsctl_ioctl: EPERM, uid = %d", static_cast<int>(uid));
        return VopErrtoLinux(ZR_EPERM);
    }
    for (const CtlRequest &r : kRequests) {
        if (r.cr_cmd != f_cmd)
            continue;
        // The argument reaches the handler unchecked. Handlers without a record ignore it, and the
        // others find a bad address when they copy.
        ZrError_t err = r.cr_handler(f_argbuf);
        return r.cr_always_ok ? 0 : mapped(err);
    }
    ZRTRACE(dmig_log, 4, "zrfsctl_ioctl: EINVAL/0x%x", f_cmd);
    return VopErrtoLinux(ZR_EINVAL);
}

// Runs at the close of a control descriptor. Only a slot holding kPermMark has an exemption to
// end, and clearing it afterwards keeps a later call from dropping the owner again.
void zrfsctl_release(void)
{
    void **priv = linuxif_ctldev_private();
    if (priv != nullptr && *priv == kPermMark) {
        PermChkDropOwner(priv);
        *priv = nullptr;
    }
    // Called for each close, whether or not the descriptor carried the mark.
    HAmonClose();
}
