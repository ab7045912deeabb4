// The administrative requests of an admin-tap connection.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "include/zrerror.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/admin_int.h"
#include "libutil/zrlog.h"

using namespace fsmadmin;

namespace {

// Turns each administrative call into an exchange with the manager over a connected socket. A call
// allocates a MsgBuf, lets request() or bare() build, send and receive in that one buffer, then
// decodes no more than the b.Reply() bytes that arrived. Most calls return 0, or -1 with the
// reason in *error, and a reply that cannot be decoded goes through bad_reply. A few return the
// error code itself instead. Nothing is kept between calls, but the result of FsmFsStat can be
// handed to FsmGetPartition to choose the message form.
int bad_reply(uint32_t *error)
{
    *error = FSMADMIN_EBADREPLY;
    return -1;
}

void copy_text(char *dst, const char *src, size_t dstsz)
{
    // A null or zero-sized destination means the caller does not want the text, so optional path
    // arguments need no check of their own.
    if (!dst || dstsz == 0)
        return;
    ZrSnprintf(dst, dstsz, "%s", src);
}

}  // namespace

int FsmGetDevice(int sockfd, uint32_t ordinal, ATGetDeviceNameRD_t *device, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATGetDeviceNameH_t q = {ordinal, 0};
    if (request(sockfd, b, AT_GETDEVICE, q, encode_ATGetDeviceNameH, ATGETDEVICENAME_H_SIZE, error) != 0)
        return -1;
    // Decoding goes into a local first, so the caller's record is written only once the whole
    // reply has proved valid.
    ATGetDeviceNameRD_t d;
    if (decode_ATGetDeviceNameRD(b.p, b.Reply(), &d) != 0)
        return bad_reply(error);
    *device = d;
    return 0;
}

int FsmFsStat(int sockfd, VfsFsStatRD_t *pfsstat, uint32_t *error)
{
    // The result is cleared before anything can fail, so a failed exchange leaves zeros rather
    // than old figures. Unlike FsmGetDevice, the decoder then writes directly into the caller's
    // record.
    memset(pfsstat, 0, sizeof *pfsstat);
    MsgBuf b(ADMIN_BUFSZ);
    if (bare(sockfd, b, AT_FSSTAT, error) != 0)
        return -1;
    if (decode_VfsFsStatRD(b.p, b.Reply(), pfsstat) != 0)
        return bad_reply(error);
    return 0;
}

// Uses a file system status request as the probe and discards the figures. The error code is the
// return value, and ErrMsg is written only on failure.
int FsmPing(int fsm_fd, char *ErrMsg, size_t ErrMsgSz)
{
    VfsFsStatRD_t st;
    uint32_t error = 0;
    if (FsmFsStat(fsm_fd, &st, &error) == 0)
        return 0;
    char etext[256];
    if (ErrMsg && ErrMsgSz)
        ZrSnprintf(ErrMsg, ErrMsgSz, "%s", FsmErrorString(static_cast<int>(error), etext, sizeof etext));
    return static_cast<int>(error);
}

int FsmGetPartition(int sockfd, uint32_t ordinal, ATGetPartitionV2RD_t *partition, const VfsFsStatRD_t *vfsstat,
                    uint32_t *error)
{
    // The newer message is used only when the caller passes a status record carrying the V2 flag.
    // A null vfsstat selects the older form.
    bool v2 = vfsstat && (vfsstat->flags & VFSFSSTAT_FLAG_PARTITION_V2);
    MsgBuf b(ADMIN_BUFSZ);
    ATGetPartitionH_t q = {ordinal, 0};
    if (request(sockfd, b, v2 ? AT_GETPARTITION_V2 : AT_GETPARTITION, q, encode_ATGetPartitionH,
                ATGETPARTITION_H_SIZE, error) != 0)
        return -1;
    ATGetPartitionV2RD_t p;
    // Both decoders fill the same V2 record, so callers handle one type whichever form was
    // exchanged. The decoder has to match the request type sent above.
    int rc = v2 ? decode_ATGetPartitionV2RD(b.p, b.Reply(), &p) : decode_ATGetPartitionRD(b.p, b.Reply(), &p);
    if (rc != 0)
        return bad_reply(error);
    *partition = p;
    return 0;
}

int FSMModifyPartition(int sockfd, uint32_t partnum, uint32_t partflags, uint32_t device_flags,
                       uint16_t multi_path_method, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATModifyPartitionH_t m = {partnum, partflags, device_flags, multi_path_method};
    // The reply body is not decoded; the outcome of the exchange is the whole result.
    return request(sockfd, b, AT_MODIFYPARTITION, m, encode_ATModifyPartitionH, ATMODIFYPARTITION_H_SIZE, error) == 0
               ? 0
               : -1;
}

int FsmDebug(int sockfd, uint32_t command, uint32_t debug_flags, uint32_t *debug_ret, char *logpath,
             uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATDebugH_t q = {command, debug_flags};
    if (request(sockfd, b, AT_DEBUG, q, encode_ATDebugH, ATDEBUG_H_SIZE, error) != 0)
        return -1;
    ATDebugRD_t d;
    if (decode_ATDebugRD(b.p, b.Reply(), &d) != 0)
        return bad_reply(error);
    // Stored before the check below, so a caller that gets ENOSYS can still see which flags the
    // manager reports.
    if (debug_ret)
        *debug_ret = d.debug_flags;
    // Only command 1 compares the flags. Asking for 6 and getting 2 back fails with ENOSYS, while
    // other commands accept whatever value is returned.
    if (command == 1 && d.debug_flags != debug_flags) {
        *error = ENOSYS;    // the manager did not take the flags asked for
        return -1;
    }
    // A non-null logpath must have room for ADMIN_PATH bytes, since no size is passed in. The same
    // holds for the rptpath arguments below.
    copy_text(logpath, d.logpath, ADMIN_PATH);
    return 0;
}

// Returns the number of keys, or -1 on failure, so 0 is a valid answer. With a null keylist the
// count is still returned and nothing is copied.
int FsmGetPartitionNativeKeys(int sockfd, uint32_t ordinal, uint64_t *keylist, uint32_t maxkeys, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATGetPartitionNatKeyH_t q = {ordinal, 0};
    if (request(sockfd, b, AT_GETPARTNATKEYS, q, encode_ATGetPartitionH, ATGETPARTNATKEY_H_SIZE, error) != 0)
        return -1;
    uint32_t numkeys = 0, avail = 0;
    size_t len = b.Reply();
    if (decode_ATGetPartitionNatKeyRD(b.p, len, &numkeys, &avail) != 0)
        return bad_reply(error);
    uint32_t n = numkeys;
    // The count ends as the smallest of three: what the reply states, what the decoder found
    // available, and what the caller can take. With 100 stated, 60 available and maxkeys 40, 40
    // keys are copied.
    if (n > avail)
        n = avail;
    if (n > maxkeys)
        n = maxkeys;
    // The keys are opaque 8-byte values: copied as they are.
    if (n > 0 && keylist)
        memcpy(keylist, b.p + ATGETPARTNATKEY_RD_HDR, size_t{n} * 8);
    return static_cast<int>(n);
}

int FsmGetQos(int sockfd, uint32_t ordinal, ATQosRD_t *qos, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    // The request carries a version and flags beside the ordinal, unlike the partition requests,
    // which send a zero there.
    ATQosH_t q0 = {ordinal, ATQOS_VERSION, ATQOS_FLAGS};
    if (request(sockfd, b, AT_GETQOS, q0, encode_ATQosH, ATQOS_H_SIZE, error) != 0)
        return -1;
    ATQosRD_t q;
    if (decode_ATQosRD(b.p, b.Reply(), &q) != 0)
        return bad_reply(error);
    *qos = q;
    return 0;
}

int FsmQuotas(int sockfd, uint32_t command, uint32_t quotas_state, uint32_t *quotas_ret, char *rptpath,
              uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATQuotaH_t rq = {command, quotas_state};
    // Passes kNoLimit in place of the default kTimed, so this exchange does not run under the
    // usual timed wait. FsmQuotaCmd does the same.
    if (request(sockfd, b, AT_QUOTAS, rq, encode_ATQuotaH, ATQUOTA_H_SIZE, error, kNoLimit) != 0)
        return -1;
    ATQuotaRD_t q;
    if (decode_ATQuotaRD(b.p, b.Reply(), &q) != 0)
        return bad_reply(error);
    if (quotas_ret)
        *quotas_ret = q.quotas_state;
    copy_text(rptpath, q.rptpath, ADMIN_PATH);
    return 0;
}

// The name and limit pointers serve as both input and output. A return of 0 means that the
// exchange worked; the manager's own verdict is in *quotas_state and, when that is 1, in *error.
int FsmQuotaRec(int sockfd, uint32_t command, char *name, uint64_t *hardlim, uint64_t *softlim, uint32_t *timelim,
                uint32_t *timeout, uint64_t *cursize, uint32_t *quotas_state, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATQuotaRecH_t q = {};
    q.command = command;
    copy_text(q.name, name, sizeof q.name);
    // Limits are read from the caller only for the set commands. Other commands send the zeros
    // from the initializer, so the caller's limits need not hold meaningful values then.
    if (command == QUOTA_SET_USER || command == QUOTA_SET_GROUP || command == QUOTA_SET_DIR ||
        command == QUOTA_SET_DIR2) {
        q.hardlimit = *hardlim;
        q.softlimit = *softlim;
        q.timelimit = *timelim;
    }
    if (request(sockfd, b, AT_QUOTAREC, q, encode_ATQuotaRecH, ATQUOTAREC_H_SIZE, error) != 0)
        return -1;
    ATQuotaRecRD_t rd;
    if (decode_ATQuotaRecRD(b.p, b.Reply(), &rd) != 0)
        return bad_reply(error);
    *quotas_state = rd.quotas_state;
    // The record is handed back only in state 1. In any other state the name, limits and usage
    // stay as the caller left them, so *quotas_state must be checked before they are read.
    if (rd.quotas_state == 1) {
        *hardlim = rd.hardlimit;
        *softlim = rd.softlimit;
        *timelim = rd.timelimit;
        *timeout = rd.timeout;
        *cursize = rd.cursize;
        *error = rd.error;
        // The returned name may be longer than the one passed in, so the caller's buffer must hold
        // ADMIN_TEXT bytes.
        copy_text(name, rd.name, ADMIN_TEXT);
    }
    return 0;
}

// Sends a zero state with the command. As in FsmQuotaRec, a return of 0 can come with a nonzero
// *error taken from the reply.
int FsmQuotaCmd(int sockfd, uint32_t command, uint32_t *quotas_state, char *rptpath, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATQuotaH_t rq = {command, 0};
    if (request(sockfd, b, AT_QUOTACMD, rq, encode_ATQuotaH, ATQUOTA_H_SIZE, error, kNoLimit) != 0)
        return -1;
    ATQuotaRD_t q;
    if (decode_ATQuotaRD(b.p, b.Reply(), &q) != 0)
        return bad_reply(error);
    *quotas_state = q.quotas_state;
    *error = q.error;
    copy_text(rptpath, q.rptpath, ADMIN_PATH);
    return 0;
}

int FsmBrls(int sockfd, uint32_t command, uint32_t brls_state, uint32_t *brls_ret, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATBrlH_t q = {command, brls_state};
    if (request(sockfd, b, AT_BRLS, q, encode_ATBrlH, ATBRL_H_SIZE, error) != 0)
        return -1;
    ATBrlRD_t r;
    if (decode_ATBrlRD(b.p, b.Reply(), &r) != 0)
        return bad_reply(error);
    // The resulting state is optional: a null brls_ret still carries out the command.
    if (brls_ret)
        *brls_ret = r.brls_state;
    return 0;
}

// Report requests: a failure the exchange could not name reports EIO.
static int report_reply(int rc, MsgBuf &b, char *rptpath, uint32_t *error)
{
    if (rc != 0) {
        // An error already named by the exchange is kept; EIO only fills in for a zero. Callers
        // can therefore rely on a nonzero *error after a failed exchange.
        if (*error == 0)
            *error = EIO;
        return -1;
    }
    ATGenReportRD_t r;
    if (decode_ATGenReportRD(b.p, b.Reply(), &r) != 0)
        return bad_reply(error);
    copy_text(rptpath, r.rptpath, ADMIN_PATH);
    return 0;
}

int FsmGenOpenFileReport(int sockfd, char *rptpath, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    // The buffer is passed by reference and the exchange finishes before report_reply starts, so b
    // already holds the reply when it is decoded.
    return report_reply(bare(sockfd, b, AT_OPENFILEREPORT, error), b, rptpath, error);
}

int FsmGenReport(int sockfd, uint32_t report_type, char *rptpath, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATGenReportH_t q = {report_type};
    if (!b.p) {
        *error = ENOMEM;
        return -1;
    }
    int rc = request(sockfd, b, AT_GENREPORT, q, encode_ATGenReportH, ATGENREPORT_H_SIZE, error);
    return report_reply(rc, b, rptpath, error);
}

// Asks once for the number of clients, then walks them in batches and keeps those flagged as
// reported. On success the caller owns *clientarray and releases it with free(); with no clients
// it stays null. Failures return -1 before the array is allocated, -2 when the allocation fails
// and -3 during the walk, and none of them hands out an array.
int FsmGetQosStat(int sockfd, uint32_t sg, ATQosClntStat_t **clientarray, uint32_t *maxentry, uint32_t *error)
{
    *clientarray = nullptr;
    *maxentry = 0;
    MsgBuf b(ADMIN_BUFSZ);
    ATQosStatH_t q = {0, sg};
    if (request(sockfd, b, AT_QOSSTAT, q, encode_ATQosStatH, ATQOSSTAT_H_SIZE, error) != 0)
        return -1;
    size_t len = b.Reply();
    ATQosStatH_t head;
    if (decode_ATQosStatH(b.p, len, &head) != 0)
        return bad_reply(error);
    // In this first reply the index field carries the client count; in the requests below the same
    // field carries the client to start from.
    uint32_t nclients = head.qs_clientindex;
    // Limits the allocation and the number of rounds, both of which follow from a count sent by
    // the peer.
    if (nclients > FSM_QOSSTAT_MAX_CLIENTS) {
        *error = EOVERFLOW;
        return -1;
    }
    if (nclients == 0)
        return 0;
    // Sized for every client, although some may be skipped below. Since kept never passes the
    // number of entries decoded, out[kept] stays inside the array.
    auto *out = static_cast<ATQosClntStat_t *>(calloc(nclients, sizeof(ATQosClntStat_t)));
    if (!out)
        return -2;
    uint32_t kept = 0;
    for (uint32_t index = 0; index < nclients;) {
        q.qs_clientindex = index;
        // Each round overwrites b with the next reply, which is why the wanted entries are copied
        // out before the loop continues.
        if (request(sockfd, b, AT_QOSSTAT, q, encode_ATQosStatH, ATQOSSTAT_H_SIZE, error) != 0) {
            free(out);
            return -3;
        }
        len = b.Reply();
        // The last batch asks only for the remainder. If a reply held at most 20 entries, 50
        // clients would be read as 20, 20 and 10.
        uint32_t want = nclients - index < uint32_t{ATQOSSTAT_MAX_ENTRIES} ? nclients - index : uint32_t{ATQOSSTAT_MAX_ENTRIES};
        uint32_t n = 0;
        for (; n < want; n++) {
            ATQosClntStat_t e;
            // A failed decode ends the batch without failing the call, since a reply may carry
            // fewer entries than wanted.
            if (decode_ATQosClntStat(b.p, len, n, &e) != 0)
                break;
            if (e.aqs_flags & AQS_FLAG_REPORTED)
                out[kept++] = e;
        }
        if (n == 0) {
            // A reply with no entries would never finish the walk.
            free(out);
            *error = FSMADMIN_EBADREPLY;
            return -3;
        }
        // Advances by the entries decoded, not by those wanted or kept. After a short batch the
        // next request starts at the first client not yet read, and skipped entries are not
        // fetched again.
        index += n;
    }
    *clientarray = out;
    *maxentry = kept;
    return 0;
}

// Reports failure as text only: the result is 0 or -1, and the error code appears nowhere but in
// the message.
int FsmStartIoTest(int sockfd, uint32_t fsm_capabilities, uint32_t ordinal, int seconds, char *failure,
                   size_t failuresz)
{
    // Checked before anything is sent, so a manager without the capability never receives the
    // request.
    if (!(fsm_capabilities & FSM_CAP_IO_TEST)) {
        copy_text(failure, "FSM does not support I/O testing", failuresz);
        return -1;
    }
    MsgBuf b(ADMIN_BUFSZ);
    if (!b.p) {
        copy_text(failure, "StartIoTest failed - out of memory", failuresz);
        return -1;
    }
    // Zero or negative selects 2 seconds and anything above 10 is cut to 10, so -5 becomes 2, 1
    // stays 1 and 60 becomes 10. This must come before the cast to unsigned below, which would
    // turn a negative value into a huge one.
    if (seconds <= 0)
        seconds = 2;
    else if (seconds > 10)
        seconds = 10;
    ATSiotH_t q = {ordinal, static_cast<uint32_t>(seconds)};
    uint32_t error = 0;
    if (request(sockfd, b, AT_STARTIOTEST, q, encode_ATSiotH, ATSIOT_H_SIZE, &error) != 0) {
        char etext[256];
        if (failure && failuresz)
            ZrSnprintf(failure, failuresz, "StartIoTest failed - %s",
                       FsmErrorString(static_cast<int>(error), etext, sizeof etext));
        return -1;
    }
    return 0;
}

// Waits as long as any exchange may (TIMEDWAIT_VALUE): a manager that never
// answers must not hold its connection, and the callers queued for it, for
// ever.
int FsmResetRPL(int sockfd, uint16_t msg_subtype)
{
    MsgBuf b(ADMIN_BUFSZ);
    uint32_t error = 0;
    // The subtype travels in the message header, so no record is needed. The error code is dropped
    // and callers learn only success or failure.
    return bare(sockfd, b, AT_RESETRPL, &error, kTimed, msg_subtype) == 0 ? 0 : -1;
}

int FsmRefreshDisks(int sockfd, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    return bare(sockfd, b, AT_REFRESHDISKS, error) == 0 ? 0 : -1;
}

int FsmGetDisks(int sockfd, uint32_t index, ATGetDisksRD_t *disks, uint32_t *error)
{
    // This request has its own buffer size, separate from the ADMIN_BUFSZ used by the other calls.
    MsgBuf b(ATGETDISKS_BUFSZ);
    ATGetDisksH_t q = {index};
    if (request(sockfd, b, AT_GETDISKS, q, encode_ATGetDisksH, ATGETDISKS_H_SIZE, error) != 0)
        return -1;
    // Decodes directly into the caller's record, so its contents should not be used after a
    // failure.
    if (decode_ATGetDisksRD(b.p, b.Reply(), disks) != 0)
        return bad_reply(error);
    return 0;
}

// Returns 0 or an error code directly, with -1 when the exchange failed without naming one. The
// record is both input and output: its ids select the data and are replaced by those in the reply.
int FsmKelstatControl(int fsm_socket, ATKelstatControl_t *qnb)
{
    if (fsm_socket == -1)
        return EINVAL;
    MsgBuf b(ADMIN_BUFSZ);
    if (!b.p)
        return ENOMEM;
    // Without a buffer the room is 0 whatever size the caller states, so a null kelstat_buff is
    // never written. The manager is told this same room.
    uint32_t room = qnb->kelstat_buff ? qnb->kelstat_buff_sz_alloc : 0;
    if (room > ATKELSTAT_MAX_DATA)
        room = ATKELSTAT_MAX_DATA;
    uint32_t error = 0;
    ATKelstatControlReq_t q = {qnb->kelstat_ctrl_id, qnb->kelstat_tbl_id, qnb->kelstat_evt_id, qnb->kelstat_obj_type,
                               room};
    if (request(fsm_socket, b, AT_KELSTAT, q, encode_ATKelstatControlReq, ATKELSTAT_REQ_SIZE, &error) != 0)
        return error ? static_cast<int>(error) : -1;
    ATKelstatControlRsp_t got;
    const uint8_t *data = nullptr;
    size_t datalen = 0;
    if (decode_ATKelstatControlRsp(b.p, b.Reply(), &got, &data, &datalen) != 0)
        return FSMADMIN_EBADREPLY;
    qnb->kelstat_tbl_id = got.kelstat_tbl_id;
    qnb->kelstat_evt_id = got.kelstat_evt_id;
    qnb->kelstat_obj_type = got.kelstat_obj_type;
    // Stored before the size checks, so after E2BIG the caller can read how much data there was.
    // With room for 4096 bytes and 6000 reported, the field holds 6000 and nothing is copied.
    qnb->kelstat_buff_sz_used = got.kelstat_buff_sz_used;
    if (got.kelstat_buff_sz_used > room)
        return E2BIG;       // more data than the caller has room for
    // The copy needs both checks: the one above protects the caller's buffer, this one keeps the
    // read inside the received reply.
    if (got.kelstat_buff_sz_used > datalen)
        return FSMADMIN_EBADREPLY;     // the reply claims more than it carries
    if (got.kelstat_buff_sz_used > 0)
        memcpy(qnb->kelstat_buff, data, got.kelstat_buff_sz_used);
    return 0;
}

// Prints the outcome to standard output as well as returning it, so it suits command-line callers.
int FsmMetaDump(int sockfd, uint32_t command, uint32_t *error)
{
    MsgBuf b(ADMIN_BUFSZ);
    ATMetaDumpRD_t m;
    ATMetaDumpH_t q = {command};
    // The decoder runs only if the exchange succeeded. Either failure ends as ZR_EIO, replacing
    // any more specific code from the exchange.
    if (request(sockfd, b, AT_METADUMP, q, encode_ATMetaDumpH, ATMETADUMP_H_SIZE, error) != 0 ||
        decode_ATMetaDumpRD(b.p, b.Reply(), &m) != 0) {
        *error = ZR_EIO;
        return -1;
    }
    // The exchange worked but the manager refused; its own code is passed on in *error.
    if (m.error != 0) {
        *error = m.error;
        if (m.error == METADUMP_ENOTENABLED)
            printf("Metadump is not enabled on this file system.\n");
        else
            printf("Metadump request failed, err %d\n", static_cast<int>(m.error));
        return -1;
    }
    switch (command) {
    case METADUMP_REBUILD:
        printf("Metadump rebuild has been requested.\n");
        break;
    case METADUMP_SUSPEND:
        printf("Metadump update application has been suspended.\n");
        break;
    case METADUMP_RESUME:
        printf("Metadump update application has been resumed.\n");
        break;
    case METADUMP_STATUS:
        switch (m.status) {
        case 1:
            printf("Status:  Uninitialized\n");
            break;
        // Multiplying by 100.0 first keeps the division in floating point: 50 of 200 gives 25.00
        // percent, where integer division would give 0. The zero test also avoids dividing by an
        // empty total.
        case 2: {
            // A manager that reports no total yet has done nothing of it.
            double pct = m.scan_iel_total ? 100.0 * m.scan_iel_completed / m.scan_iel_total : 0.0;
            printf("Status:  Building (%3.02f percent complete)\n", pct);
            break;
        }
        case 3:
            // Inode counts are printed only when the dump is current; otherwise the number of
            // bundles still to be applied is shown.
            if (m.is_current)
                printf("Status   : Current\nFs Inodes: %ld\nMd Inodes: %ld\n", static_cast<long>(m.fs_num_inodes),
                       static_cast<long>(m.md_num_inodes));
            else
                printf("Status:  Updating (%d bundles pending apply)\n", static_cast<int>(m.apply_backlog));
            break;
        default:
            printf("Status:  Unknown\n");
            break;
        }
        break;
    // A command without a message of its own still succeeds, and prints nothing.
    default:
        break;
    }
    return 0;
}

// Returns the error code itself, as there is no error argument. The counts are cleared first, so
// they read as zero if the exchange fails.
int FsmGetFileCountsAt(int f_sockfd, ATFileCounts_t *counts)
{
    memset(counts, 0, sizeof *counts);
    MsgBuf b(ADMIN_BUFSZ);
    uint32_t error = 0;
    if (bare(f_sockfd, b, AT_FILECOUNTS, &error) != 0)
        return static_cast<int>(error);
    if (decode_ATFileCounts(b.p, b.Reply(), counts) != 0)
        return FSMADMIN_EBADREPLY;
    return 0;
}
