// Port-mapper calls: connections, host facts, disks, proxy connections, the
// manager and local service lists, and the HA-monitor operations. Each
// request holds its connection's lock for one exchange and turns the
// port mapper's record into one of the library's records.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include "libfsmcomm/fsmpm.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrnet.h"

// The coordinator list is handed out as the messaging layer built it.
static_assert(sizeof(qva_coord_list_t) == sizeof(pm_coord_list_t) &&
                  offsetof(qva_coord_list_t, qva_next) == offsetof(pm_coord_list_t, next) &&
                  offsetof(qva_coord_list_t, qva_cluster_name) == offsetof(pm_coord_list_t, pcl_cluster_name) &&
                  offsetof(qva_coord_list_t, qva_addom_name) == offsetof(pm_coord_list_t, pcl_addom_name) &&
                  offsetof(qva_coord_list_t, qva_entry) == offsetof(pm_coord_list_t, pcl_entry),
              "coordinator list layout");
// The cast in QVAdmin_GetCoordList changes only the type of the head pointer, so these nested
// records are read in place, at whatever offsets the messaging layer used. If a field listed here
// moves on one side alone, the build stops instead of callers reading the wrong bytes at run time.
static_assert(sizeof(qva_coord_entry_t) == sizeof(pm_coord_entry_t) &&
                  offsetof(qva_coord_entry_t, qva_id) == offsetof(pm_coord_entry_t, pce_id) &&
                  offsetof(qva_coord_entry_t, qva_idlen) == offsetof(pm_coord_entry_t, pce_idlen) &&
                  offsetof(qva_coord_entry_t, qva_flags) == offsetof(pm_coord_entry_t, pce_flags) &&
                  offsetof(qva_coord_entry_t, qva_addr) == offsetof(pm_coord_entry_t, pce_addr),
              "coordinator entry layout");
static_assert(sizeof(qva_coord_addr_t) == sizeof(pm_coord_addr_t) &&
                  offsetof(qva_coord_addr_t, qva_type) == offsetof(pm_coord_addr_t, pca_type) &&
                  offsetof(qva_coord_addr_t, qva_naddr) == offsetof(pm_coord_addr_t, pca_naddr) &&
                  offsetof(qva_coord_addr_t, qva_addr) == offsetof(pm_coord_addr_t, pca_addr),
              "coordinator address layout");
static_assert(sizeof(qva_coord_list_head_t) == sizeof(pm_coord_list_head_t), "coordinator head layout");

namespace {

// The ordinal field of a manager's port-map record packs two values: bit 15 says the manager is
// active and the low 15 bits hold its priority. So 0x8003 is an active manager of priority 3, and
// 0x0003 is one of the same priority that is not active.
enum { ACTIVE_BIT = 0x8000, PRIORITY_MASK = 0x7FFF };
// Result of the manager-list call for an entry of another service type.
enum { LIST_NOT_FSM = 3 };

// Tested before a request is made, so a negative or too large ordinal is not sent to the port
// mapper. Callers report a false result as the end of the list, which lets a plain counting loop
// stop by itself.
bool ordinal_in_range(int ordinal) { return ordinal >= 0 && ordinal < QVA_ORDINAL_LIMIT; }

// The list position comes from the caller, because the record's own ordinal field holds the active
// bit and the priority. Clearing the output first matters when a loop reuses one record for many
// entries, as QVAdmin_NSFsmLocate does.
void to_fsm_list(const FsmPortMap &pm, int ordinal, QVAFsmList_t *out)
{
    memset(out, 0, sizeof *out);
    out->ordinal = ordinal;
    // Gives 2 for an active manager and 1 for any other. QVAdmin_NSFsmLocate relies on the 2 when
    // it is asked for the active manager, so the two must change together.
    out->state = (pm.ordinal & ACTIVE_BIT) ? 2 : 1;
    out->priority = pm.ordinal & PRIORITY_MASK;
    out->ip_address = pm.ipaddr;
    out->port = pm.port;
    out->pid = pm.pid;
    qva_copy_text(out->name, sizeof out->name, pm.fsmname);
}

// A list call's non-zero result, logged as every list call does.
int list_result(int rc, const char *function, const char *reason)
{
    // Zero passes through without a log line, so a caller can wrap its final result whatever it
    // turned out to be. QVA_EOF is logged like a failure, so a walk that runs to the end of a list
    // leaves one such line.
    if (rc != 0)
        QVA_ERROR("ERROR %d: %s: %s\n", rc, function, reason);
    return rc;
}

}  // namespace

// Used by the search by name, the local service list and the process list, so all three show a
// record in the same way. FsmPMLocalState unpacks the service's state, times and counters into a
// local record; name, address, port, pid and the packed ordinal are taken from the port map
// itself.
void QVAdmin_PortMapToServiceState(const FsmPortMap *pm, QVAFsServiceState_t *out)
{
    LocalPortMap_t l;
    FsmPMLocalState(pm, &l);
    memset(out, 0, sizeof *out);
    out->type = pm->type;
    out->state = l.state;
    out->substate = l.substate;
    out->active = (pm->ordinal & ACTIVE_BIT) ? 1 : 0;
    out->state_change_time = l.last_change_ts;
    out->priority = pm->ordinal & PRIORITY_MASK;
    out->ip_address = pm->ipaddr;
    out->port = pm->port;
    out->pid = pm->pid;
    qva_copy_text(out->name, sizeof out->name, pm->fsmname);
    // Joins two flag words into one: flags fills the low 16 bits and flags2 the high 16. With
    // flags 0x0001 and flags2 0x0002 the result is 0x00020001.
    out->flags = uint32_t{l.flags} | (uint32_t{l.flags2} << 16);
    out->launch_count = static_cast<int>(l.launch_count);
    out->core_count = static_cast<int>(l.core_count);
    out->last_exit_status = static_cast<int>(l.last_exit_status);
    out->last_exit_time = l.last_exit_ts;
    out->last_admin_op = l.last_op;
    out->last_admin_time = l.last_op_ts;
}

// ---- connections ----

static int ns_connect(const char *function, char *hostname, char *reason, int msecs, uint16_t altport, int havelock)
{
    QVA_TRACE("Enter: %s: Hostname='%s'\n", function, hostname ? hostname : "");
    int h = -1;
    // A caller without a reason buffer passes null, and the length then goes down as 0 to match.
    // The handle h is meaningful only when the result is 0.
    int rc = QvAdConConnectMsecs(hostname, nullptr, &h, reason, reason ? QVA_REASON_LEN : 0, 0, havelock, msecs,
                                 altport);
    if (rc != 0) {
        QVA_TRACE(" Exit: ERROR %d: %s\n", rc, function);
        // Handles and errors share one return value. The error code is returned with its sign
        // turned, so a code of 5 comes back as -5 and callers can test for a negative handle.
        return -rc;
    }
    QVA_TRACE(" Exit: OK: %s: nshandle=%d\n", function, h);
    return h;
}

int QVAdmin_NSConnect(char *hostname, char *reason) { return ns_connect(__func__, hostname, reason, 5000, 0, 0); }

int QVAdmin_NSConnectMsecs(char *hostname, char *reason, int msecs, uint16_t altport)
{
    return ns_connect(__func__, hostname, reason, msecs, altport, 0);
}

// Differs from QVAdmin_NSConnect only in passing havelock as 1, for a caller that already holds
// the lock the connect would otherwise take. Timeout and alternate port are the same, 5000 and 0.
int QVAdmin_NSConnect_Locked(char *hostname, char *reason)
{
    return ns_connect(__func__, hostname, reason, 5000, 0, 1);
}

int QVAdmin_NSDisconnect(int nshandle)
{
    char msg[QVA_REASON_LEN] = "";
    // The type is checked before the release, so a handle that is not a live port-mapper
    // connection is refused with -1 and its slot is left as it was.
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, msg, sizeof msg) != 0) {
        QVA_ERROR("*** ERROR %d ***: %s\n", -1, msg);
        return -1;
    }
    return QvAdConRelease(nshandle, true);
}

// Scans the connection table without taking con_list_lock, so the caller must hold it;
// QVAdmin_NSName2Handle is the form that takes it. The first slot that matches wins, and -1 means
// that none did.
int _QVAdmin_NSName2Handle(char *hostname)
{
    if (!QVAdmin_Ready())
        return -1;
    const char *h = hostname ? hostname : "";
    for (int i = 0; i < QVA_MAX_CONNECTIONS; i++) {
        const qv_connection_t *s = &QVAdminConnection[i];
        // The type test comes first, so the host name of a slot that holds no port-mapper
        // connection is not compared. A null host name is looked up as an empty one.
        if (s->type.load() == QVACONN_TYPE_NSCON && strncmp(s->hostname, h, QVA_NAME_LEN) == 0)
            return i;
    }
    return -1;
}

int QVAdmin_NSName2Handle(char *hostname)
{
    if (!QVAdmin_MutexReady())
        return -1;
    // The lock covers the scan only and is released before the handle is returned. The answer is
    // therefore true for the moment of the scan, and another thread may change the slot
    // afterwards.
    thread_mutex_lock(&con_list_lock);
    int h = _QVAdmin_NSName2Handle(hostname);
    thread_mutex_unlock(&con_list_lock);
    return h;
}

// ---- host facts ----

int QVAdmin_GetCoordList(int nshandle, qva_coord_list_head_t **coord_list_head, char *err_str, int err_str_len)
{
    QVA_TRACE("Enter: %s: nshandle=%d\n", __func__, nshandle);
    // A null buffer or a length of zero or less becomes a length of 0. Without this a negative
    // length would turn into a huge size_t.
    size_t elen = err_str && err_str_len > 0 ? static_cast<size_t>(err_str_len) : 0;
    // Cleared before the handle is checked, so the caller finds null here after any failure and
    // never a pointer left from an earlier call.
    if (coord_list_head)
        *coord_list_head = nullptr;
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, err_str, elen) != 0)
        return -1;
    pm_coord_list_head_t *head = nullptr;
    int rc = QvAdLocked(nshandle, [&](int fd) { return FsmPMGetCoordList(fd, &head, err_str, elen); });
    // On success the caller takes over the list and gives it back through QVAdmin_FreeCoordList.
    // If the caller passed no place for it, nobody else could release it, so it is freed here and
    // the call still returns 0.
    if (rc == 0 && coord_list_head)
        *coord_list_head = reinterpret_cast<qva_coord_list_head_t *>(head);
    else if (rc == 0)
        FsmPMFreeCoordList(head);
    QVA_TRACE(" Exit: %s: %s: nshandle=%d error=%d\n", rc == 0 ? "OK" : "ERROR", __func__, nshandle, rc);
    return rc == 0 ? 0 : -1;
}

// The handle is not used, so a list can still be freed after its connection was closed.
void QVAdmin_FreeCoordList(int nshandle, qva_coord_list_head_t *coord_list_head)
{
    FsmPMFreeCoordList(reinterpret_cast<pm_coord_list_head_t *>(coord_list_head));
}

int QVAdmin_GetHostOSVersion(int nshandle, QVAHostOSVersion_t *version, char *err_str, int err_str_len)
{
    QVA_TRACE("Enter: %s: nshandle=%d\n", __func__, nshandle);
    size_t elen = err_str && err_str_len > 0 ? static_cast<size_t>(err_str_len) : 0;
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, err_str, elen) != 0)
        return -1;
    // A null version record, or a buffer size of zero or less, leads to a length of 0 in the
    // request. The text is written straight into the caller's buffer, not by way of a local copy.
    char *buf = version ? version->qva_host_os_version : nullptr;
    size_t len = version && version->qva_host_os_version_buf_size > 0
                     ? static_cast<size_t>(version->qva_host_os_version_buf_size)
                     : 0;
    int rc = QvAdLocked(nshandle, [&](int fd) { return FsmPMGetHostOSVersion(fd, buf, len, err_str, elen); });
    if (rc != 0)
        QVA_ERROR("ERROR %d: %s: %s\n", rc, __func__, err_str ? err_str : "");
    return rc == 0 ? 0 : -1;
}

int QVAdmin_GetHAMgrStatus(int nshandle, QVAHAMgrStatus_t *status, char *err_str, int err_str_len)
{
    QVA_TRACE("Enter: %s: nshandle=%d\n", __func__, nshandle);
    size_t elen = err_str && err_str_len > 0 ? static_cast<size_t>(err_str_len) : 0;
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, err_str, elen) != 0)
        return -1;
    // The answer is gathered in locals and copied out only after the request succeeded, so a
    // failed call leaves the caller's status record unchanged.
    uint32_t hanode = 0, haenabled = 0;
    in46addr_t peer;
    memset(&peer, 0, sizeof peer);
    int rc = QvAdLocked(nshandle, [&](int fd) { return FsmPMGetHAMgrState(fd, &hanode, &haenabled, &peer, err_str, elen); });
    if (rc != 0) {
        QVA_ERROR("ERROR %d: %s: %s\n", rc, __func__, err_str ? err_str : "");
        return -1;
    }
    if (status) {
        status->qva_hanode = static_cast<int>(hanode);
        status->qva_haenabled = static_cast<int>(haenabled);
        status->qva_peer_ipaddr = peer;
    }
    return 0;
}

// A host fact with no reason buffer of the caller's: the port-mapper handle
// validated, request(fd, reason) made under its lock, a failure logged with
// the request's name. 0 or -1.
template <typename Request> static int ns_fact(const char *function, const char *what, int nshandle, Request request)
{
    // The callers differ only in the request they pass in. Each lambda writes into a local of its
    // own caller, which copies the value out after a 0, so a failure leaves the caller's output
    // alone. The reason text lives in this function and reaches only the log.
    QVA_TRACE("Enter: %s: nshandle=%d\n", function, nshandle);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, nullptr, 0) != 0)
        return -1;
    char reason[QVA_REASON_LEN] = "";
    if (QvAdLocked(nshandle, [&](int fd) { return request(fd, reason); }) != 0) {
        QVA_ERROR("%s: %s Failed: %s\n", function, what, reason);
        return -1;
    }
    return 0;
}

int QVAdmin_NSGetPlatformInfo(int nshandle, QVAPlatformInfo_t *info)
{
    PlatformInfo_t pi;
    memset(&pi, 0, sizeof pi);
    if (ns_fact(__func__, "FsmPMGetPlatformInfo", nshandle,
                [&](int fd, char *why) { return FsmPMGetPlatformInfo(fd, &pi, why); }) != 0)
        return -1;
    if (info) {
        memset(info, 0, sizeof *info);
        qva_copy_text(info->qva_pi_ssn, sizeof info->qva_pi_ssn, pi.pi_ssn);
    }
    return 0;
}

int QVAdmin_NSCheckPrimary(int nshandle, int *primary)
{
    int value = 0;
    if (ns_fact(__func__, "FsmPMHaCheckPrimary", nshandle,
                [&](int fd, char *why) { return FsmPMHaCheckPrimary(fd, &value, why); }) != 0)
        return -1;
    // The output may be null; the return value then still tells whether the host answered the
    // question.
    if (primary)
        *primary = value;
    return 0;
}

int QVAdmin_NSGetQvfsVersion(int nshandle, QVAQvfsVersion_t *version)
{
    QvfsVersion_t v;
    memset(&v, 0, sizeof v);
    if (ns_fact(__func__, "FsmPMGetQvfsVersion", nshandle,
                [&](int fd, char *why) { return FsmPMGetQvfsVersion(fd, &v, why); }) != 0)
        return -1;
    if (version) {
        memset(version, 0, sizeof *version);
        qva_copy_text(version->qva_qv_release, sizeof version->qva_qv_release, v.qv_release);
        version->qva_qv_release_major = static_cast<int>(v.qv_release_major);
        version->qva_qv_release_minor = static_cast<int>(v.qv_release_minor);
        version->qva_qv_release_rel = static_cast<int>(v.qv_release_rel);
        version->qva_svn_revision = static_cast<int>(v.svn_revision);
    }
    return 0;
}

char *QVAdmin_NSTypeName(int type, char *in_string)
{
    // The position in the table is the type number, so 1 gives "FSM" and 9 gives "daemon". A new
    // name must go in at its own number; negative numbers and those past the end give "Unknown".
    static const char *const names[] = {"Empty", "FSM",     "FSD",        "DMIG",    "zrmkfs",
                                        "zrfsck", "zrupdatefs", "qvmetadump", "process", "daemon"};
    if (!in_string)
        return nullptr;
    const char *name = type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0]) ? names[type] : "Unknown";
    // The caller's buffer must have room for QVA_NAME_LEN bytes, since no size is passed in. The
    // same pointer is returned, so the call can stand inside an expression.
    qva_copy_text(in_string, QVA_NAME_LEN, name);
    return in_string;
}

// ---- proxy connections and disks ----

int QVAdmin_NSGetProxyConnections(int nshandle, QVAProxyConnection_t **connectionlist)
{
    QVA_TRACE("Enter: %s: nshandle=%d\n", __func__, nshandle);
    *connectionlist = nullptr;
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, nullptr, 0) != 0)
        return -1;
    QVAProxyConnection_t *list = nullptr;
    int count = 0, restarts = 0;
    char reason[QVA_REASON_LEN] = "";
    // The walk ends at the record's ordinal limit; a port mapper that keeps
    // reporting a changed list is given up on after a bounded number of restarts.
    for (int ordinal = 0; ordinal < QVA_ORDINAL_LIMIT; ordinal++) {
        FsmPortMap pm;
        memset(&pm, 0, sizeof pm);
        // The lock is taken for one entry at a time, so other threads can use the connection
        // between entries and a long list does not block them. The results are 0 for an entry, 1
        // for a list that changed, 2 for the end and other values for a failure.
        int rc = QvAdLocked(nshandle, [&](int fd) { return FsmPMListProxyConnection(fd, ordinal, &pm, reason); });
        if (rc == 2)
            break;
        if (rc == 1) {
            if (++restarts > QVA_PROXY_MAX_RESTARTS) {
                QVA_ERROR("%s: FsmPMListProxyConnection: Returned %d: %s\n", __func__, rc,
                          "the list kept changing");
                goto fail;
            }
            // Entries read before the change may be stale or appear twice, so all of them are
            // dropped. Setting the ordinal to -1 makes the loop's increment bring it back to 0 for
            // the next request.
            free(list);
            list = nullptr;
            count = 0;
            ordinal = -1;
            continue;
        }
        if (rc == -1) {
            QVA_ERROR("%s: FsmPMListProxyConnection: Failed: %s\n", __func__, reason);
            goto fail;
        }
        if (rc != 0) {
            QVA_ERROR("%s: FsmPMListProxyConnection: Returned %d: %s\n", __func__, rc, reason);
            goto fail;
        }
        {
            // The new pointer is kept apart from list until it is known to be good. When realloc
            // fails the old block is still allocated, and the fail path can then free it through
            // list.
            auto *grown = static_cast<QVAProxyConnection_t *>(realloc(list, sizeof *list * (size_t(count) + 1)));
            if (!grown) {
                QVA_ERROR("QVAdmin_NSGetProxyConnections: Out of memory\n");
                goto fail;
            }
            list = grown;
            ProxyConnectionState_t pcs;
            FsmPMProxyState(&pm, &pcs);
            QVAProxyConnection_t *e = &list[count++];
            memset(e, 0, sizeof *e);
            e->id = pcs.pcs_id;
            e->address = pcs.pcs_addr;
            e->port = pcs.pcs_port;
            e->flags = pcs.pcs_flags;
            e->rbps = pcs.pcs_rbps;
            e->wbps = pcs.pcs_wbps;
            qva_copy_text(e->fsname, QVA_NAME_LEN + 1, pcs.pcs_fsname);
        }
    }
    *connectionlist = count ? list : nullptr;
    // A count of 0 always comes with a null list, so a caller has something to free only when the
    // count is positive.
    if (!count)
        free(list);
    QVA_TRACE(" Exit: OK: %s: nshandle=%d count=%d\n", __func__, nshandle, count);
    return count;
// Every failure after the handle check ends here. Entries gathered so far are dropped, and the
// caller's pointer keeps the null it was given at the start, so a partial list is never handed
// out.
fail:
    free(list);
    QVA_ERROR("ERROR %d: %s\n", -1, __func__);
    return -1;
}

// Must stay paired with the realloc in QVAdmin_NSGetProxyConnections; a change of allocator has to
// be made in both places.
void QVAdmin_NSFreeProxyConnections(QVAProxyConnection_t *connectionlist) { free(connectionlist); }

// Fetches up to count disks from position diskidx. The result is 0 with *ndisk set, QVA_EOF past
// the last disk, QVA_ERETRY when the caller must start over, or -1. In the three non-zero cases
// *ndisk is not written, so it must not be read then.
int QVAdmin_NSGetDisks(int pmhandle, int diskidx, int count, QVADiskStat_t *diskstat, int *ndisk, int *chksum,
                       char *reason_string)
{
    QVA_TRACE("Enter: %s: pmhandle=%d diskidx=%d count=%d\n", __func__, pmhandle, diskidx, count);
    QvaReason why(reason_string);
    if (QvAdConValidate(pmhandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return -1;
    if (!ndisk) {
        qva_copy_text(why.p, QVA_REASON_LEN, "QVAdmin_NSGetDisks: NULL ndisk value\n");
        return list_result(-1, __func__, why.p);
    }
    if (count < 1 || !diskstat) {
        qva_copy_text(why.p, QVA_REASON_LEN, "QVAdmin_NSGetDisks: no room for disk records\n");
        return list_result(-1, __func__, why.p);
    }
    auto *labels = static_cast<zrfsdsklabel_t *>(calloc(size_t(count), sizeof(zrfsdsklabel_t)));
    if (!labels) {
        qva_copy_text(why.p, QVA_REASON_LEN, "QVAdmin_NSGetDisks: Out of memory.\n");
        return list_result(-1, __func__, why.p);
    }
    // All count records are cleared before the request, so records beyond the number returned, or
    // all of them after a failure, read as zero.
    memset(diskstat, 0, sizeof *diskstat * size_t(count));
    int rc = QvAdLocked(pmhandle, [&](int fd) { return FsmPMGetDisks(fd, diskidx, count, 0, labels, chksum, why.p); });
    int result;
    if (rc > 0) {
        // The reply's number is not trusted to fit: with count 32 and an answer of 40, 32 records
        // are copied and *ndisk becomes 32. Both labels and diskstat have exactly count elements.
        for (int i = 0; i < rc && i < count; i++) {
            const zrfsdsklabel_t &d = labels[i];
            QVADiskStat_t &o = diskstat[i];
            qva_copy_text(o.name, sizeof o.name, d.zrdi_name);
            qva_copy_text(o.blkdev_name, sizeof o.blkdev_name, d.zrdi_blkdevname);
            qva_copy_text(o.rawdev_name, sizeof o.rawdev_name, d.zrdi_rawdevname);
            qva_copy_text(o.inquiry_string, sizeof o.inquiry_string, d.zrdi_inquiry_string);
            qva_copy_text(o.controller_name, sizeof o.controller_name, d.zrdi_controller_name);
            qva_copy_text(o.serial_number, sizeof o.serial_number, d.zrdi_serial_number);
            o.size = d.zrdi_size;
            o.vhsize = d.zrdi_vhsize;
            o.sector_size = d.zrdi_sectorsize;
            o.rawdev_vhsize = d.zrdi_rawdev_vhsize;
            o.qva_blkdev = d.zrdi_dev_arg2;
            o.qva_rawdev = d.zrdi_dev_arg1;
            o.hba_id = d.zrdi_hba_id;
            o.lun_id = d.zrdi_lun_id;
            o.path_state = d.zrdi_path_state;
        }
        *ndisk = rc < count ? rc : count;
        result = 0;
    } else if (rc == 0) {
        result = QVA_EOF;
    } else if (rc == -2) {
        result = QVA_ERETRY;
    } else {
        result = -1;
    }
    free(labels);
    return list_result(result, __func__, why.p);
}

// A batch of one. The count that comes back is dropped because a result of 0 already means that
// one disk was filled in, and no checksum is asked for.
int QVAdmin_NSGetDisk(int pmhandle, int diskidx, QVADiskStat_t *diskstat, char *reason_string)
{
    int n = 0;
    return QVAdmin_NSGetDisks(pmhandle, diskidx, 1, diskstat, &n, nullptr, reason_string);
}

int QVAdmin_NSRefreshDisks(int pmhandle)
{
    QVA_TRACE("Enter: %s: pmhandle=%d\n", __func__, pmhandle);
    if (QvAdConValidate(pmhandle, QVACONN_TYPE_NSCON, nullptr, 0) != 0)
        return -1;
    char reason[QVA_REASON_LEN] = "";
    // The request that QVAdmin_NSGetDisks also uses, here with a count of 0, no buffers and the
    // flag after the count set to 1. Only a negative result is a failure, since no disk records
    // are expected back.
    int rc = QvAdLocked(pmhandle, [&](int fd) { return FsmPMGetDisks(fd, 0, 0, 1, nullptr, nullptr, reason); });
    if (rc < 0) {
        QVA_ERROR("QVAdmin_NSRefreshDisks: FsmPMGetDisks failed ret=%d: %s\n", rc, reason);
        return -1;
    }
    return 0;
}

// ---- manager and service lists ----

int QVAdmin_NSFsmSearch(int nshandle, char *fsmname, QVAFsServiceState_t *fssitem, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d fsmname='%s'\n", __func__, nshandle, fsmname ? fsmname : "");
    QvaReason why(reason);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0) {
        QVA_ERROR("%s: Error %d: %s\n", __func__, -1, why.p);
        return -1;
    }
    FsmPortMap pm;
    memset(&pm, 0, sizeof pm);
    // This request answers with a truth value instead of an error code: non-zero means that pm was
    // filled in, and zero leads to QVA_ENOENT below.
    int found = QvAdLocked(nshandle, [&](int fd) { return FsmPMSearchLocalFsmlist(fd, fsmname, &pm); });
    if (fssitem)
        memset(fssitem, 0, sizeof *fssitem);
    if (found) {
        if (fssitem)
            QVAdmin_PortMapToServiceState(&pm, fssitem);
        QVA_TRACE(" Exit: OK: %s: Found='%s'\n", __func__, pm.fsmname);
        return 0;
    }
    // The name is cut to a bounded local copy before it goes into the message, so a long name
    // cannot push the rest of the text out of the reason buffer.
    char name[QVA_NAME_LEN];
    qva_copy_text(name, sizeof name, fsmname);
    ZrSnprintf(why.p, QVA_REASON_LEN, "Name '%s' not found.\n", name);
    QVA_TRACE(" Exit: %s: %s\n", __func__, why.p);
    return QVA_ENOENT;
}

// Common part of the two local list calls, which pass their own name in function so that log lines
// show the public call. With filter set, an entry that is no manager gives QVA_ENOENT and not
// QVA_EOF, so a walking caller can skip it and go on.
int _QVAdmin_NSListLocalCore(int nshandle, int ordinal, int filter, const char *function,
                             QVAFsServiceState_t *fssitem, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d ordinal=%d\n", function, nshandle, ordinal);
    QvaReason why(reason);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return list_result(-1, function, why.p);
    if (!ordinal_in_range(ordinal)) {
        qva_copy_text(why.p, QVA_REASON_LEN, "End of list");
        return list_result(QVA_EOF, function, why.p);
    }
    FsmPortMap pm;
    memset(&pm, 0, sizeof pm);
    int rc = QvAdLocked(nshandle, [&](int fd) { return FsmPMListLocalFsm(fd, ordinal, &pm, why.p); });
    if (rc == 2)
        return list_result(QVA_EOF, function, why.p);
    if (rc != 0)
        return list_result(-1, function, why.p);
    if (filter && pm.type != SVC_TYPE_FSM) {
        qva_copy_text(why.p, QVA_REASON_LEN, "Type is not MDC");
        return list_result(QVA_ENOENT, function, why.p);
    }
    // The output is written only here, after every check has passed, so any non-zero result leaves
    // the caller's record as it was.
    if (fssitem)
        QVAdmin_PortMapToServiceState(&pm, fssitem);
    return 0;
}

int QVAdmin_NSListLocalProcess(int nshandle, int ordinal, QVAFsServiceState_t *fssitem, char *reason)
{
    return _QVAdmin_NSListLocalCore(nshandle, ordinal, 0, __func__, fssitem, reason);
}

int QVAdmin_NSListLocalFsm(int nshandle, int ordinal, QVAFsServiceState_t *fssitem, char *reason)
{
    return _QVAdmin_NSListLocalCore(nshandle, ordinal, 1, __func__, fssitem, reason);
}

// Entry `ordinal` of the manager list: 0, 2 at the end, or the request's
// negative code; the reason in why.
static int list_entry(int nshandle, int ordinal, FsmPortMap *pm, char *why)
{
    if (!ordinal_in_range(ordinal)) {
        qva_copy_text(why, QVA_REASON_LEN, "End of list");
        return 2;
    }
    memset(pm, 0, sizeof *pm);
    // The lock belongs to l and is released when the function returns, after the request has
    // filled in pm. When the ordinal was out of range pm has not even been cleared, so callers
    // must not read it after a 2.
    QvAdSlotLock l(nshandle);
    return FsmPMListFsm(l.fd(), ordinal, pm, why);
}

int QVAdmin_NSListService(int nshandle, int ordinal, QVAFsServiceList_t *fssitem, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d ordinal=%d\n", __func__, nshandle, ordinal);
    QvaReason why(reason);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return list_result(-1, __func__, why.p);
    FsmPortMap pm;
    int rc = list_entry(nshandle, ordinal, &pm, why.p);
    if (rc == 2)
        return list_result(QVA_EOF, __func__, why.p);
    if (rc != 0)
        return list_result(-1, __func__, why.p);
    if (fssitem) {
        memset(fssitem, 0, sizeof *fssitem);
        fssitem->type = pm.type;
        fssitem->ordinal = ordinal;
        // Only a manager's ordinal field has the active bit and priority packed into it. For other
        // service types the whole value is passed on as the priority and the state is 0, which
        // keeps them apart from the 1 and 2 of managers.
        if (pm.type == SVC_TYPE_FSM) {
            fssitem->state = (pm.ordinal & ACTIVE_BIT) ? 2 : 1;
            fssitem->priority = pm.ordinal & PRIORITY_MASK;
        } else {
            fssitem->state = 0;
            fssitem->priority = pm.ordinal;
        }
        fssitem->ip_address = pm.ipaddr;
        fssitem->port = pm.port;
        fssitem->pid = pm.pid;
        qva_copy_text(fssitem->name, sizeof fssitem->name, pm.fsmname);
    }
    return 0;
}

// Walks the same manager list as QVAdmin_NSListService and also accepts every service type, but
// returns the longer state record.
int QVAdmin_NSListProcess(int nshandle, int ordinal, QVAFsServiceState_t *fsstate, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d ordinal=%d\n", __func__, nshandle, ordinal);
    QvaReason why(reason);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return list_result(-1, __func__, why.p);
    FsmPortMap pm;
    int rc = list_entry(nshandle, ordinal, &pm, why.p);
    if (rc == 2)
        return list_result(QVA_EOF, __func__, why.p);
    if (rc != 0) {
        QVA_ERROR("%s: FsmPMListFsm returned %d: %s\n", __func__, rc, why.p);
        return list_result(-1, __func__, why.p);
    }
    if (fsstate)
        QVAdmin_PortMapToServiceState(&pm, fsstate);
    return 0;
}

int QVAdmin_NSListFsm(int nshandle, int ordinal, QVAFsmList_t *fsmstruct, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d ordinal=%d\n", __func__, nshandle, ordinal);
    QvaReason why(reason);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return list_result(-1, __func__, why.p);
    FsmPortMap pm;
    int rc = list_entry(nshandle, ordinal, &pm, why.p);
    if (rc == 2)
        return list_result(QVA_EOF, __func__, why.p);
    if (rc < 0) {
        QVA_ERROR("QVAdmin List Fsm: %s (%d)\n", why.p, rc);
        return list_result(rc, __func__, why.p);
    }
    // An entry of another type gives LIST_NOT_FSM, a positive value, and leaves fsmstruct
    // unwritten. A walking caller can so tell an entry to step over from a failure, which is
    // negative, and from QVA_EOF.
    if (pm.type != SVC_TYPE_FSM) {
        QVA_DETAIL("QVAdmin List Fsm: Not FSM type (%d)\n", pm.type);
        ZrSnprintf(why.p, QVA_REASON_LEN, "Not FSM type (%d)", pm.type);
        return list_result(LIST_NOT_FSM, __func__, why.p);
    }
    if (fsmstruct)
        to_fsm_list(pm, ordinal, fsmstruct);
    return 0;
}

int QVAdmin_NSFsmLocate(int nshandle, char *fsmname, int priority, QVAFsmList_t *fsmlist)
{
    QVA_TRACE("Enter: %s: nshandle=%d fsmname='%s' priority=%d\n", __func__, nshandle, fsmname ? fsmname : "",
              priority);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, nullptr, 0) != 0)
        return -1;
    // Stands in when the caller only wants to know whether the manager exists. The search reads
    // the entry back through e, so it needs a record in either case.
    QVAFsmList_t scratch;
    QVAFsmList_t *e = fsmlist ? fsmlist : &scratch;
    const char *want = fsmname ? fsmname : "";
    char reason[QVA_REASON_LEN] = "";
    for (int ordinal = 0; ordinal < QVA_ORDINAL_LIMIT; ordinal++) {
        int rc = QVAdmin_NSListFsm(nshandle, ordinal, e, reason);
        if (rc == QVA_EOF)
            break;
        if (rc < 0) {
            QVA_ERROR("QVAdmin Locate: List Fsm %d error(%d): %s\n", ordinal + 1, rc, reason);
            QVA_ERROR("ERROR %d: %s\n", rc, __func__);
            return rc;
        }
        // The result is tested before the name, because an entry of another type leaves e holding
        // the previous manager, or nothing at all on the first step.
        if (rc != 0 || strncmp(e->name, want, QVA_NAME_LEN) != 0)
            continue;
        // A priority of -1 asks for the active manager, and any other value must match exactly.
        // Stored priorities run from 0 to 0x7FFF, so -1 can never match by the second test.
        if ((priority == -1 && e->state == 2) || priority == e->priority) {
            QVA_TRACE(" Exit: OK: %s: found=%s\n", __func__, e->name);
            return 0;
        }
    }
    QVA_ERROR("ERROR %d: %s\n", QVA_ENOENT, __func__);
    return QVA_ENOENT;
}

// ---- HA monitor ----

int QVAdmin_HaMonOp(int nshandle, int op, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d op=%d\n", __func__, nshandle, op);
    // Unlike most calls here this one needs a reason buffer, and it fails before touching the
    // connection when there is none. The privilege check follows the handle check, so a bad handle
    // gives -1 even to an unprivileged caller.
    if (!reason)
        return -1;
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, reason, QVA_REASON_LEN) != 0)
        return -1;
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    int rc = QvAdLocked(nshandle, [&](int fd) { return FsmPMHaMonOp(fd, op, reason); });
    return rc == 0 ? 0 : -1;
}

// Operation numbers as they are passed to the port mapper, so the values must not be renumbered.
// The five wrappers below differ only in the number they send.
enum { HAMON_SUSPEND = 1, HAMON_RESUME = 2, HAMON_SMITH = 3, HAMON_PRIMARY = 4, HAMON_STATUS = 6 };

int QVAdmin_SuspendHaMon(int nshandle, char *reason_string) { return QVAdmin_HaMonOp(nshandle, HAMON_SUSPEND, reason_string); }
int QVAdmin_ResumeHaMon(int nshandle, char *reason_string) { return QVAdmin_HaMonOp(nshandle, HAMON_RESUME, reason_string); }
int QVAdmin_SmithHaMon(int nshandle, char *reason_string) { return QVAdmin_HaMonOp(nshandle, HAMON_SMITH, reason_string); }
int QVAdmin_PrimaryHaMon(int nshandle, char *reason_string) { return QVAdmin_HaMonOp(nshandle, HAMON_PRIMARY, reason_string); }
int QVAdmin_StatusHaMon(int nshandle, char *reason_string) { return QVAdmin_HaMonOp(nshandle, HAMON_STATUS, reason_string); }
