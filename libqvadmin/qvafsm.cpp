// Manager calls: connections, file-system status, stripe groups, real-time
// I/O figures, byte-range-lock state, debug flags, disks, file counts, and
// the client and proxy-server lists. Each request holds its connection's
// lock for its exchanges and turns the manager's reply into the library's
// record.
#include <time.h>
#include <cstdlib>
#include <cstring>
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrnet.h"

namespace {

// Capability bit of the admin-tap reply: the manager serves the proxy-server list.
enum { FSM_CAP_PROXY_LIST = 0x4 };

// Status flag bits of the file-system status.
enum {
    FS_GLOBAL_SUPERUSER = 0x1,
    FS_WINDOWS_SECURITY = 0x4,
    FS_BANDWIDTH_MGMT = 0x8,
    FS_QOS = 0x40,
    FS_QUOTAS = 0x80,
    FS_DATA_MIGRATION = 0x800,
};

// Stripe-group flags.
enum {
    // These bits are tested against the flags of a partition reply, and SG_UP and SG_DOWN serve a
    // second time as the wanted state that modify_sg sends to the manager.
    SG_UP = 0x1,
    SG_DOWN = 0x2,
    SG_METADATA = 0x4,
    SG_JOURNAL = 0x8,
    SG_REALTIME = 0x100,
    SG_EXCLUSIVE = 0x400,
};
// A positive answer of the up and down calls: the group already has the wanted state and no change
// request was sent.
enum { SG_ALREADY = 3 };

// Reduces a masked bit to 0 or 1, so FS_DATA_MIGRATION (0x800) is stored in a record as 1 and not
// as 2048.
int flag(uint32_t v, uint32_t bit) { return (v & bit) ? 1 : 0; }

// Status and stripe group `sgnum`, on a connection whose lock the caller holds.
int read_sg(int fd, int sgnum, VfsFsStatRD_t *st, ATGetPartitionV2RD_t *p)
{
    uint32_t err = 0;
    // A negative number is refused before anything is sent, because the cast below would turn -1
    // into group 4294967295. The status must be read first, since FsmGetPartition takes it as an
    // argument.
    if (sgnum < 0 || FsmFsStat(fd, st, &err) != 0)
        return -1;
    return FsmGetPartition(fd, static_cast<uint32_t>(sgnum), p, st, &err) == 0 ? 0 : -1;
}

uint32_t map_mp_method(uint16_t m)
{
    // The index is the manager's method number and the value is the library's: 0 gives 1, 1 gives
    // 3, 2 gives 2. A number past the table, such as 5, gives 0, which no listed method maps to.
    static const uint32_t map[] = {1, 3, 2, 4, 5};
    return m < sizeof map / sizeof map[0] ? map[m] : 0;
}

}  // namespace

// ---- connections ----

int QVAdmin_FSMConnectWithFlagsMsecs(QVAFsmList_t *fsmstruct, int flags, char *reason, int msecs, uint16_t altport)
{
    // Error text is collected here and copied out at the end, so every failure is logged and
    // traced even when the caller passed no reason buffer.
    char why[QVA_REASON_LEN] = "";
    char name[QVA_NAME_LEN] = "";
    // A null fsmstruct leaves the name empty and so ends in the no-name branch below, before
    // ip_address or priority is dereferenced.
    if (fsmstruct)
        qva_copy_text(name, sizeof name, fsmstruct->name);
    QVA_TRACE("Enter: %s: name='%s'\n", __func__, name);
    int rc;
    int h = -1;
    if (!QVAdmin_Ready()) {
        qva_copy_text(why, sizeof why, "QVAdmin connect - library is not initialized.\n");
        rc = -1;
    } else if (!name[0]) {
        // An empty name would open a port-mapper connection instead.
        qva_copy_text(why, sizeof why, "QVAdmin connect - no manager name given.\n");
        rc = -1;
    } else {
        char host[QVA_NAME_LEN];
        QVAdmin_GetHostFromIp(&fsmstruct->ip_address, host);
        // The 0 after flags tells the connect that con_list_lock is not held here. A non-zero code
        // is returned negated: code 2 reaches the caller as -2, while success returns the slot
        // index as the handle.
        int code = QvAdConConnectMsecs(host, name, &h, why, sizeof why, flags, 0, msecs, altport);
        if (code == 0) {
            // The priority belongs to the fields guarded by con_list_lock, and the connect call
            // has no argument for it, so it is recorded in a second step. On a shared slot the
            // latest caller's priority replaces the earlier one.
            thread_mutex_lock(&con_list_lock);
            QVAdminConnection[h].fspriority = fsmstruct->priority;
            thread_mutex_unlock(&con_list_lock);
            // Clearing the buffer on success keeps the text of an earlier failed attempt from
            // being taken for this one's.
            if (reason)
                reason[0] = 0;
            QVA_TRACE(" Exit: OK: %s fshandle=%d\n", __func__, h);
            return h;
        }
        rc = -code;
    }
    if (reason)
        qva_copy_text(reason, QVA_REASON_LEN, why);
    QVA_ERROR("QVAdmin_FSMConnect: %s\n", why);
    QVA_TRACE(" Exit: ERROR %d: %s: %s\n", rc, __func__, why);
    return rc;
}

int QVAdmin_FSMConnectWithFlags(int _UNUSED_, QVAFsmList_t *fsmstruct, int flags, char *reason, uint16_t altport)
{
    // This form and QVAdmin_FSMConnect fix the time limit at 5000 milliseconds; the Msecs forms
    // leave it to the caller.
    return QVAdmin_FSMConnectWithFlagsMsecs(fsmstruct, flags, reason, 5000, altport);
}

int QVAdmin_FSMConnectMsecs(QVAFsmList_t *fsmstruct, char *reason, int msecs, uint16_t altport)
{
    return QVAdmin_FSMConnectWithFlagsMsecs(fsmstruct, 0, reason, msecs, altport);
}

int QVAdmin_FSMConnect(int _UNUSED_, QVAFsmList_t *fsmstruct, char *reason)
{
    return QVAdmin_FSMConnectWithFlagsMsecs(fsmstruct, 0, reason, 5000, 0);
}

int QVAdmin_FSMDisconnect(int fshandle)
{
    // The handle is used as a table index below, so it must pass validation before the slot is
    // touched, even for the trace.
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    if (qva_trace_on(QVA_DEBUG_GENERAL)) {
        // The lock is held just long enough to read the count and is dropped before
        // QvAdConRelease, which takes con_list_lock itself. The traced value is therefore the
        // count before this release, and another thread may change it in between.
        thread_mutex_lock(&con_list_lock);
        int refs = QVAdminConnection[fshandle].ref_count;
        thread_mutex_unlock(&con_list_lock);
        __zrfs_debugfn(0, "FSM Disconnect Handle: %d, Ref count: %d\n", fshandle, refs);
    }
    return QvAdConRelease(fshandle, false);
}

int _QVAdmin_FSMName2Handle(char *fsmname)
{
    // The caller holds con_list_lock, as QVAdmin_FSMName2Handle does, because the slot names
    // compared below are rewritten under that lock.
    if (!QVAdmin_Ready())
        return -1;
    // A null name is compared as an empty one, so strncmp never receives a null pointer.
    const char *want = fsmname ? fsmname : "";
    int last = -1;
    for (int i = 0; i < QVA_MAX_CONNECTIONS; i++) {
        const qv_connection_t *s = &QVAdminConnection[i];
        if (s->type.load() != QVACONN_TYPE_FSMCON || strncmp(s->fsname, want, QVA_NAME_LEN) != 0)
            continue;
        // The descriptor may change under the slot's own lock, which is not held here, hence the
        // atomic load. A slot with an open descriptor wins at once; one at -1 is just remembered.
        // With matches in slot 2 (fd -1) and slot 5 (fd 9) the answer is 5; if slot 5 were also at
        // -1 it would still be 5, the last match.
        if (__atomic_load_n(&s->fd, __ATOMIC_RELAXED) != -1)
            return i;
        last = i;
    }
    return last;
}

int QVAdmin_FSMName2Handle(char *fsmname)
{
    // This has to come before the lock call: the mutex must be ready before it can be taken.
    if (!QVAdmin_MutexReady())
        return -1;
    thread_mutex_lock(&con_list_lock);
    int h = _QVAdmin_FSMName2Handle(fsmname);
    thread_mutex_unlock(&con_list_lock);
    return h;
}

static int slot_text(int fshandle, char *out, bool host)
{
    // The validator's own code is passed on here, whereas most manager calls turn a bad handle
    // into -1.
    int rc = QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0);
    if (rc != 0)
        return rc;
    // The names are cleared and rewritten under this lock, so copying without it could yield a
    // half-changed text. The caller's buffer must hold QVA_NAME_LEN bytes.
    thread_mutex_lock(&con_list_lock);
    const qv_connection_t *s = &QVAdminConnection[fshandle];
    qva_copy_text(out, QVA_NAME_LEN, host ? s->hostname : s->fsname);
    thread_mutex_unlock(&con_list_lock);
    return 0;
}

int QVAdmin_FSMHostname(int fshandle, char *hostname) { return slot_text(fshandle, hostname, true); }
int QVAdmin_FSMHandle2Name(int fshandle, char *fsmname) { return slot_text(fshandle, fsmname, false); }

int QVAdmin_LocalFSMConnect(int nshandle, QVAFsServiceState_t *fsmservice, char *reason)
{
    QVAFsmList_t l;
    // Fields that are not copied from the service entry below must reach the connect call as zero,
    // not as stack contents.
    memset(&l, 0, sizeof l);
    l.priority = fsmservice->priority;
    l.ip_address = fsmservice->ip_address;
    qva_copy_text(l.name, sizeof l.name, fsmservice->name);
    return QVAdmin_FSMConnect(0, &l, reason);
}

// ---- status and stripe groups ----

int QVAdmin_FSMStat(int fshandle, QVAFsmStat_t *fsmstat)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    VfsFsStatRD_t st;
    uint32_t err = 0;
    // The reply goes to a local structure and fsmstat is written after success, so a failed
    // request leaves the caller's record as it was.
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmFsStat(fd, &st, &err); });
    if (rc != 0) {
        QVA_TRACE(" Exit: ERROR %d: %s\n", static_cast<int>(err), __func__);
        return -1;
    }
    memset(fsmstat, 0, sizeof *fsmstat);
    fsmstat->global_superuser = flag(st.flags, FS_GLOBAL_SUPERUSER);
    fsmstat->windows_security = flag(st.flags, FS_WINDOWS_SECURITY);
    fsmstat->bandwidth_mgmt = flag(st.flags, FS_BANDWIDTH_MGMT);
    fsmstat->qos = flag(st.flags, FS_QOS);
    fsmstat->quotas = flag(st.flags, FS_QUOTAS);
    fsmstat->clients = st.clients;
    fsmstat->stripegroups = st.partgroups;
    fsmstat->devices = st.devices;
    fsmstat->data_migration = flag(st.flags, FS_DATA_MIGRATION);
    fsmstat->mbufsize = st.mbufsize;
    fsmstat->fsblocksize = st.fsblocksize;
    fsmstat->fstat_epoch = st.fstat_epoch;
    fsmstat->total_blocks = st.total_blocks;
    fsmstat->free_blocks = st.blocks_free;
    return 0;
}

int QVAdmin_StripeGroupStat(int fshandle, int sgnum, QVASgStat_t *sgstat)
{
    QVA_TRACE("Enter: %s: fshandle=%d sgnum=%d\n", __func__, fshandle, sgnum);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    // Unlike QVAdmin_FSMStat, this clears the caller's record before the request, so a failed
    // exchange leaves zeros and not old figures.
    memset(sgstat, 0, sizeof *sgstat);
    VfsFsStatRD_t st;
    ATGetPartitionV2RD_t p;
    // read_sg makes two exchanges; running both under one hold of the slot lock keeps another
    // thread's request from coming between them.
    int rc = QvAdLocked(fshandle, [&](int fd) { return read_sg(fd, sgnum, &st, &p); });
    if (rc != 0) {
        QVA_TRACE(" Exit: ERROR %d: %s\n", rc, __func__);
        return -1;
    }
    qva_copy_text(sgstat->name, sizeof sgstat->name, p.partname);
    sgstat->index = sgnum;
    // The index counts from 0 and the ordinal from 1: group 0 has index 0 and ordinal 1.
    sgstat->ordinal = sgnum + 1;
    sgstat->status = flag(p.flags, SG_UP);
    sgstat->metadata = flag(p.flags, SG_METADATA);
    sgstat->journal = flag(p.flags, SG_JOURNAL);
    sgstat->realtime = flag(p.flags, SG_REALTIME);
    sgstat->exclusive = flag(p.flags, SG_EXCLUSIVE);
    sgstat->device_flags = p.device_flags & 0x3;
    sgstat->mp_method = map_mp_method(p.multi_path_method);
    sgstat->breadth = p.stripe_breadth;
    sgstat->depth = p.num_disks;
    sgstat->affinity_count = p.native_key_num;
    sgstat->affinity_flags = static_cast<uint32_t>(p.alloc_type_mask);
    sgstat->total_blocks = p.total_blocks;
    sgstat->free_blocks = p.free_blocks;
    sgstat->rsvd_blocks = p.rsvd_blocks;
    sgstat->deprecated_mirrors = 1;
    return 0;
}

// Sets stripe group `sgnum` up or down, unless it already is: 0, 3, -1.
static int modify_sg(int fshandle, int sgnum, uint32_t want, uint32_t already, bool check_priv_inside)
{
    // The lock stays held over the status, the partition read and the change, so no other thread
    // on this connection can alter the group between the test of its state and the request. The
    // destructor releases it on each early return.
    QvAdSlotLock l(fshandle);
    VfsFsStatRD_t st;
    uint32_t err = 0;
    if (sgnum < 0 || FsmFsStat(l.fd(), &st, &err) != 0)
        return -1;
    // At this point the status exchange has succeeded, so an unprivileged caller with a broken
    // connection gets -1 and not QVA_EPERM.
    if (check_priv_inside && !QVAdmin_Privileged())
        return QVA_EPERM;
    ATGetPartitionV2RD_t p;
    if (FsmGetPartition(l.fd(), static_cast<uint32_t>(sgnum), &p, &st, &err) != 0)
        return -1;
    if (p.flags & already)
        return SG_ALREADY;
    // The device flags and multipath method are sent back just as they were read, so the request
    // carries a new value for the up or down state alone.
    if (FSMModifyPartition(l.fd(), static_cast<uint32_t>(sgnum), want, p.device_flags, p.multi_path_method, &err) !=
        0)
        return -1;
    return 0;
}

int QVAdmin_UpStripeGroup(int fshandle, int sgnum)
{
    QVA_TRACE("Enter: %s: fshandle=%d sgnum=%d\n", __func__, fshandle, sgnum);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    return modify_sg(fshandle, sgnum, SG_UP, SG_UP, true);
}

int QVAdmin_DownStripeGroup(int fshandle, int sgnum)
{
    QVA_TRACE("Enter: %s: fshandle=%d sgnum=%d\n", __func__, fshandle, sgnum);
    // Privilege is tested before the handle here, so an unprivileged caller gets QVA_EPERM even
    // for a bad handle; QVAdmin_UpStripeGroup answers -1 in that case.
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    return modify_sg(fshandle, sgnum, SG_DOWN, SG_DOWN, false);
}

int QVAdmin_StripeGroupAffinities(int fshandle, int sgnum, uint64_t **affinity_list, int *list_size)
{
    QVA_TRACE("Enter: %s: fshandle=%d sgnum=%d\n", __func__, fshandle, sgnum);
    *affinity_list = nullptr;
    *list_size = 0;
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    QVASgStat_t sg;
    // This call takes and releases the slot lock itself, so it must run before the lock is taken
    // for the keys. It supplies the number of keys to make room for.
    if (QVAdmin_StripeGroupStat(fshandle, sgnum, &sg) != 0)
        return -1;
    uint32_t want = sg.affinity_count;
    // A group without affinities needs no array: keys stays null and the call succeeds with a null
    // list and size 0. Otherwise the array passes to the caller on success.
    uint64_t *keys = want ? static_cast<uint64_t *>(calloc(want, sizeof *keys)) : nullptr;
    if (want && !keys)
        return -1;
    uint32_t err = 0;
    int got = QvAdLocked(fshandle, [&](int fd) { return FsmGetPartitionNativeKeys(fd, static_cast<uint32_t>(sgnum), keys, want, &err); });
    // The count and the keys come from separate locked exchanges, so the number may have changed
    // in between; anything but an exact match is refused. The sign is tested first, since -1 cast
    // to unsigned would be 4294967295.
    if (got < 0 || static_cast<uint32_t>(got) != want) {
        free(keys);
        return -1;
    }
    *affinity_list = keys;
    *list_size = static_cast<int>(want);
    return 0;
}

int QVAdmin_QosStat(int fshandle, int sgnum, QVAQosStat_t *qosstat)
{
    QVA_TRACE("Enter: %s: fshandle=%d sgnum=%d\n", __func__, fshandle, sgnum);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0 || sgnum < 0)
        return -1;
    ATQosRD_t q;
    uint32_t err = 0;
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmGetQos(fd, static_cast<uint32_t>(sgnum), &q, &err); });
    if (rc != 0)
        return -1;
    qosstat->rtios_limit = q.rtios_limit;
    qosstat->rtmb_limit = q.rtmb_limit;
    qosstat->rtios_reserve = q.rtios_reserve;
    qosstat->rtios_cur = q.rtios_cur;
    qosstat->nrtios_clients = q.nrtios_clients;
    qosstat->nrtios_hint = q.nrtios_hint;
    return 0;
}

int QVAdmin_GetBrlsState(int fshandle)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    uint32_t state = 0, err = 0;
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmBrls(fd, 0, 0, &state, &err); });
    if (rc != 0)
        return -1;
    // Just state 1 counts as on; any other value the manager reports becomes 0, which leaves -1
    // free to mean a failed call.
    return state == 1 ? 1 : 0;
}

enum { DEBUG_GET = 0, DEBUG_SET = 1 };

int QVAdmin_FSMGetDebug(int fshandle, uint32_t *debug_flags)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    uint32_t flags = 0, err = 0;
    // The flags arrive in a local variable and are handed over after success, so the caller's
    // value survives a failed request.
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmDebug(fd, DEBUG_GET, 0, &flags, nullptr, &err); });
    if (rc != 0)
        return -1;
    *debug_flags = flags;
    return 0;
}

int QVAdmin_FSMSetDebug(int fshandle, uint32_t *debug_flags)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    // Changing the manager's flags is an administrative act like the others.
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    uint32_t got = 0, err = 0;
    // The flags travel from the caller to the manager; what comes back goes to a local variable
    // and is dropped, so *debug_flags is not updated.
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmDebug(fd, DEBUG_SET, *debug_flags, &got, nullptr, &err); });
    return rc == 0 ? 0 : -1;
}

int QVAdmin_FsmResetRPL(int fshandle)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    QvAdSlotLock l(fshandle);
    return FsmResetRPL(l.fd(), 0) == 0 ? 0 : -1;
}

int QVAdmin_GetFSMDiskList(int fshandle, int index, QVAFSMDisk_t *disklist)
{
    QVA_TRACE("Enter: %s: fshandle=%d index=%d\n", __func__, fshandle, index);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    // A negative index gets the same answer as a request that fails below, so a caller counting
    // upwards from 0 has one code to stop at.
    if (index < 0)
        return QVA_ENOENT;
    ATGetDeviceNameRD_t d;
    uint32_t err = 0;
    int rc = QvAdLocked(fshandle, [&](int fd) { return FsmGetDevice(fd, static_cast<uint32_t>(index), &d, &err); });
    if (rc != 0)
        return QVA_ENOENT;
    memset(disklist, 0, sizeof *disklist);
    disklist->id = d.uniqid;
    disklist->sectors = d.sectors;
    disklist->stripegroup = d.partgroup;
    disklist->stripe_position = d.stripenum;
    disklist->connect_count = d.connect_count;
    // A disk without an id is no usable disk; non-zero flags mean it is down.
    disklist->device_up = d.uniqid != 0 && d.flags == 0 ? 1 : 0;
    qva_copy_text(disklist->labelname, sizeof disklist->labelname, d.fsmname);
    qva_copy_text(disklist->devname, sizeof disklist->devname, d.devname);
    qva_copy_text(disklist->unittypename, sizeof disklist->unittypename, d.unittypename);
    return 0;
}

static int file_counts(int fshandle, ATFileCounts_t *c)
{
    // Clears the counts before the exchange and returns the request's own code, which both callers
    // pass on unchanged.
    memset(c, 0, sizeof *c);
    QvAdSlotLock l(fshandle);
    return FsmGetFileCountsAt(l.fd(), c);
}

int QVAdmin_GetFileCounts(int fshandle, QVAFileCounts_t *qvacounts)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    // A failed request leaves zero counts here, while QVAdmin_GetConversionProgress leaves its
    // record untouched.
    memset(qvacounts, 0, sizeof *qvacounts);
    ATFileCounts_t c;
    int rc = file_counts(fshandle, &c);
    if (rc == 0) {
        qvacounts->qva_files = c.files;
        qvacounts->qva_directories = c.directories;
        qvacounts->qva_symlinks = c.symlinks;
        qvacounts->qva_other = c.other;
        qvacounts->qva_converting = c.converting;
        qvacounts->qva_done = c.done;
        qvacounts->qva_total = c.total;
    }
    QVA_TRACE(" Exit: %s: %s: fshandle=%d error=%d\n", rc == 0 ? "OK" : "ERROR", __func__, fshandle, rc);
    return rc;
}

int QVAdmin_GetConversionProgress(int fshandle, QVAConversionProgress_t *qvastat)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    ATFileCounts_t c;
    int rc = file_counts(fshandle, &c);
    if (rc == 0) {
        qvastat->qva_cnv_inodes_done = c.done;
        qvastat->qva_cnv_inodes_total = c.total;
    }
    QVA_TRACE(" Exit: %s: %s: fshandle=%d error=%d\n", rc == 0 ? "OK" : "ERROR", __func__, fshandle, rc);
    return rc;
}

int QVAdmin_MultiPathMethod(int fshandle, int sgnum, int method)
{
    int rc = QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0);
    if (rc != 0)
        return rc;
    // The checks decide which error is reported: the validator's code for a bad handle, -1 for a
    // negative argument, then QVA_EPERM for an unprivileged caller.
    if (sgnum < 0 || method < 0)
        return -1;
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    // Changing the multipath method is not offered.
    return -1;
}

// ---- lists ----

int QVAdmin_GetClientList(int fshandle, QVAClientList_t **clientlist)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", __func__, fshandle);
    *clientlist = nullptr;
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    ATWhoRDv2_t *who = nullptr;
    uint32_t count = 0;
    char msg[QVA_REASON_LEN] = "";
    int rc;
    {
        QvAdSlotLock l(fshandle);
        // FsmWho needs the slot's capabilities as well as the descriptor, and both are read under
        // the slot lock, so QvAdSlotLock is used directly; QvAdLocked would hand over the
        // descriptor alone. The enclosing block frees the connection for other threads before the
        // reply is converted.
        rc = FsmWho(l.fd(), l.slot->capabilities, &who, &count, msg, sizeof msg);
    }
    if (rc != 0) {
        free(who);
        QVA_ERROR("QVAdmin_GetClientList: %s\n", msg);
        return -rc;
    }
    // An empty reply is reported as error -2, not as an empty list, so a successful call returns
    // at least 1 and a non-null list.
    if (count < 1) {
        free(who);
        QVA_ERROR("QVAdmin_GetClientList: %s\n", msg);
        return -2;
    }
    // The count is at least 1 here, so a null result can mean just lack of memory. On success the
    // array belongs to the caller, who gives it back through QVAdmin_FreeClientList.
    auto *list = static_cast<QVAClientList_t *>(calloc(count, sizeof(QVAClientList_t)));
    if (!list) {
        free(who);
        QVA_ERROR("QVAdmin_GetClientList out of memory.\n");
        return -20;
    }
    for (uint32_t i = 0; i < count; i++) {
        const ATWhoRDv2_t &w = who[i];
        QVAClientList_t &c = list[i];
        c.ordinal = w.ordinal;
        c.flags = w.flags;
        c.type = w.type;
        c.ncpus = w.ncpus;
        c.expires = w.expdate;
        c.uptime = w.uptime;
        c.hashed_id = w.hashed_id;
        c.ip_address = w.remote_addr;
        c.local_address = w.local_addr;
        c.id = w.id;
        c.iotest_rate = w.iotest_rate;
        c.iotest_last = w.iotest_last;
        // Every field of the NUL-separated build text, terminated at the end.
        static_assert(sizeof c.build_str == sizeof w.build_str);
        memcpy(c.build_str, w.build_str, sizeof c.build_str - 1);
        c.build_str[sizeof c.build_str - 1] = 0;
        c.reconnect_ts = w.reconnect_ts;
        c.num_reconnects = w.num_reconnects;
    }
    free(who);
    *clientlist = list;
    QVA_TRACE(" Exit: OK: %s: fshandle=%d filled=%d\n", __func__, fshandle, static_cast<int>(count));
    return static_cast<int>(count);
}

void QVAdmin_FreeClientList(QVAClientList_t *clientlist)
{
    QVA_TRACE("Enter: %s: clientlist=%p\n", __func__, static_cast<void *>(clientlist));
    // A null list is accepted, because free ignores it; QVAdmin_GetClientList leaves one behind on
    // failure.
    free(clientlist);
}

// The manager's proxy servers as library records of type T, filled by fill.
template <typename T, typename Fill>
static int proxy_servers(int fshandle, T **serverlist, const char *function, const char *nocap, Fill fill)
{
    QVA_TRACE("Enter: %s: fshandle=%d\n", function, fshandle);
    *serverlist = nullptr;
    if (QvAdConValidate(fshandle, QVACONN_TYPE_FSMCON, nullptr, 0) != 0)
        return -1;
    ListHdr_t servers;
    int rc;
    {
        QvAdSlotLock l(fshandle);
        // A manager without this capability is not an error: the caller gets 0 servers and a null
        // list, and no request is sent. The return also releases the slot lock through the
        // destructor.
        if (!(l.slot->capabilities & FSM_CAP_PROXY_LIST)) {
            __zrfs_logfn(QVA_LOG_DEBUG, "%s", nocap);
            return 0;
        }
        rc = FsmGetProxySrvAt(l.fd(), &servers);
    }
    if (rc != 0) {
        QVA_ERROR("%s: FsmGetProxySrvAt returned %d\n", function, rc);
        return -1;
    }
    int n = 0;
    // The reply is a linked list without a count used here, so one pass sizes the array and a
    // second one fills it.
    for (Link_t *k = servers.h_first; k; k = k->n_next)
        n++;
    if (n == 0)
        return 0;
    // The zeroed array means that a field which neither the loop nor fill sets reads as 0.
    T *list = static_cast<T *>(calloc(size_t(n), sizeof(T)));
    if (!list) {
        FreeAllSrvAddr(&servers);
        QVA_ERROR("%s: Out of memory\n", function);
        return -1;
    }
    int i = 0;
    for (Link_t *k = servers.h_first; k; k = k->n_next) {
        const PxSrvAddr_internal_t &x = static_cast<const PxSrvAddr_t *>(k->n_data)->sx_internal;
        T &o = list[i++];
        // The number of bytes is set by the library record's id, so that field must not grow
        // larger than sxi_id.
        memcpy(&o.id, x.sxi_id, sizeof o.id);
        o.address = x.sxi_addr.ip_addr;
        o.port = x.sxi_addr.ip_port;
        // Id, address and port are common to both record types; fill adds what the V2 record has
        // beyond them, and the older form passes an empty function.
        fill(o, x);
    }
    // The records hold copies of the values, so the linked list can go before the array is handed
    // over.
    FreeAllSrvAddr(&servers);
    *serverlist = list;
    QVA_TRACE(" Exit: OK: %s: fshandle=%d n_servers=%d\n", function, fshandle, n);
    return n;
}

int QVAdmin_FSGetProxyServersV2(int fshandle, QVAProxyServerV2_t **serverlist)
{
    return proxy_servers(fshandle, serverlist, __func__,
                         "QVAdmin_FSGetProxyServersV2: Proxy capability not supported\n",
                         [](QVAProxyServerV2_t &o, const PxSrvAddr_internal_t &x) {
                             o.pmport = x.sxi_addr.ip_pmport;
                             o.pmflags = x.sxi_addr.ip_pmflags;
                             o.windowsize = x.sxi_windowsize;
                             o.sbsize = x.sxi_sbsize;
                             o.sbcount = x.sxi_sbcount;
                             o.ndmons = x.sxi_ndmons;
                             o.xfertimeout = x.sxi_xfertimeout;
                             o.connecttimeout = x.sxi_connecttimeout;
                             o.unused1 = 0;
                         });
}

int QVAdmin_FSGetProxyServers(int fshandle, QVAProxyServer_t **serverlist)
{
    return proxy_servers(fshandle, serverlist, __func__,
                         "QVAdmin_FSGetProxyServers: Proxy capability is not supported\n",
                         [](QVAProxyServer_t &, const PxSrvAddr_internal_t &) {});
}

void QVAdmin_FSFreeProxyServersV2(QVAProxyServerV2_t *serverlist)
{
    QVA_TRACE("Enter: %s: serverlist=%p\n", __func__, static_cast<void *>(serverlist));
    free(serverlist);
}

void QVAdmin_FSFreeProxyServers(QVAProxyServer_t *serverlist)
{
    QVA_TRACE("Enter: %s: serverlist=%p\n", __func__, static_cast<void *>(serverlist));
    free(serverlist);
}

char *QVAdmin_DecodeID(in46addr_t *id, in46addr_t *addr, char *buf, int bufsize)
{
    char host[256];
    RawIp(addr, host);
    // A negative size is turned into 0 first, because cast directly to size_t it would claim an
    // enormous buffer.
    return FsmPMDecodeID(id, host, buf, bufsize > 0 ? static_cast<size_t>(bufsize) : 0);
}

void SprintfQVAClientList(QVAClientList_t *c, char *Buff, size_t BuffSz)
{
    static const char *const types[] = {nullptr, nullptr, "FSM", "Client", "NSS", "Admin"};
    char type[32];
    // The range test must come before the lookup, and the null entries count as unknown too: type
    // 2 prints "FSM", while 0 and 6 print "Unknown(0)" and "Unknown(6)".
    if (c->type < sizeof types / sizeof types[0] && types[c->type])
        ZrSnprintf(type, sizeof type, "%s", types[c->type]);
    else
        ZrSnprintf(type, sizeof type, "Unknown(%d)", static_cast<int>(c->type));
    auto yn = [&](uint32_t bit) { return (c->flags & bit) ? "Y" : "N"; };
    if (!Buff || !BuffSz)
        return;
    // The later calls append to the text already in the buffer, so it has to start as an empty
    // string.
    Buff[0] = 0;
    ZrAppendf(Buff, BuffSz, "Ordinal=%u ProxySrv=%s ProxyClnt=%s NDAD=%s Type=%s Cpus=%u\n", c->ordinal,
              yn(0x20000), yn(0x40000), yn(0x80000), type, c->ncpus);
    char when[64] = "";
    time_t exp = c->expires;
    struct tm tm;
    // localtime_r returns null for a time it cannot express; the date then stays empty and the
    // rest of the record is still printed.
    if (localtime_r(&exp, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // Each unit is divided out and reduced by the next larger one: an uptime of 93784 seconds
    // prints as 1d-2h-3m, with the last 4 seconds dropped.
    ZrAppendf(Buff, BuffSz, "Expire=%s Uptime=%dd-%dh-%dm Hashed Id=0x%lx\n", when,
              static_cast<int>(c->uptime / 86400), static_cast<int>(c->uptime / 3600 % 24),
              static_cast<int>(c->uptime / 60 % 60), static_cast<unsigned long>(c->hashed_id));
    auto name = [](const in46addr_t &a, char *out) -> const char * {
        static const in46addr_t zero = {};
        // An all-zero address means none is set and prints as "-" without a host lookup.
        if (memcmp(&a, &zero, sizeof a) == 0)
            return "-";
        return GetHostFromIp(&a, out);
    };
    char n1[256], n2[256], n3[256];
    ZrAppendf(Buff, BuffSz, "IP: Rmt=%s ", name(c->ip_address, n1));
    ZrAppendf(Buff, BuffSz, "Local=%s\n", name(c->local_address, n2));
    ZrAppendf(Buff, BuffSz, "Id=%s \n", name(c->id, n3));
    ZrAppendf(Buff, BuffSz, "IoTstRate=%d IoTestLst=%ld RconTs=%ld RconCnt=%d\n", static_cast<int>(c->iotest_rate),
              static_cast<long>(c->iotest_last), static_cast<long>(c->reconnect_ts),
              static_cast<int>(c->num_reconnects));
    char build[sizeof c->build_str];
    // The build text holds several NUL-separated fields, and this copy stops at the first NUL, so
    // the line shows the first field alone.
    qva_copy_text(build, sizeof build, c->build_str);
    ZrAppendf(Buff, BuffSz, "Build: %s\n", build);
}
