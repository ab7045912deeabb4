// Port-mapper requests on the fixed 1024-byte record.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>
#include "include/zrerror.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrsockio.h"

namespace {

// Builds requests to the port mapper, sends them over a connected socket and turns the replies
// into return codes and reason texts. Short requests go through Req, which encodes, exchanges and
// decodes one record; those with long replies use a heap buffer and call FsmPMExchange themselves.
// Where a request has older codes, the newest is tried first and an older one only after a
// refusal. A reason pointer passed without a length may be null, but otherwise needs room for
// FSMPM_REASON_LEN bytes. The only state kept between calls is the cache of names by address,
// guarded by a mutex.
void put_reason(char *reason, const char *text) { ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "%s", text); }

void exchange_text(char *reason, uint32_t error, bool refused)
{
    // A refusal is told in words, and the error number is ignored in that case.
    if (refused)
        put_reason(reason, "unsupported message");
    else
        FsmFormatError(static_cast<int>(error), reason, reason ? FSMPM_REASON_LEN : 0);
}

// The system's text for err, with errno set to it.
void strerror_text(char *reason, int err)
{
    char tmp[256];
    put_reason(reason, FsmErrorString(err, tmp, sizeof tmp));
    // Set last, because building the text may itself change errno.
    errno = err;
}

// One record of the given request: built, exchanged, decoded. The reply
// record lands in *rep; buf is the caller's wire buffer of isize bytes.
struct Req {
    // Holds the request before Send and the reply after it, so anything needed from the request
    // must be kept elsewhere.
    FsmPortMap rec;
    uint8_t buf[FSMPM_SIZE];
    uint32_t error = 0;
    bool refused = false;
    // Length of the reply in buf, set by Send once the exchange succeeds. Data() depends on it.
    size_t len = 0;

    // Fields that a request does not fill in go out as zero.
    Req() { memset(&rec, 0, sizeof rec); }
    // 0, or -1 with error/refused.
    int Send(int pmfd)
    {
        FsmPortMapEncode(&rec, buf);
        // The reply replaces the request in buf.
        if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, FSMPM_SIZE, &error, &refused) != 0)
            return -1;
        len = FsmReplyLength(buf, FSMPM_SIZE);
        if (FsmPortMapDecode(buf, len, &rec) != 0) {
            error = EINVAL;     // too short to hold a status
            return -1;
        }
        return 0;
    }
    // The failure of Send in the emsg form: "<what>: unsupported message"
    // when refused, else the error text. Always -1.
    int Fail(const char *what, char *emsg, size_t emsg_len) const
    {
        if (refused)
            ZrSnprintf(emsg, emsg ? emsg_len : 0, "%s: unsupported message", what);
        else
            FsmFormatError(static_cast<int>(error), emsg, emsg ? emsg_len : 0);
        return -1;
    }
    // A reader over the reply's data area, bounded by what arrived.
    ZrByteReader Data() const
    {
        // FSMPM_OFF_MSG counts from the start of the record, so the reader covers the whole reply
        // and is then moved forward. Callers decode first and test ok() afterwards; nothing
        // decoded should be handed out before that test.
        ZrByteReader r(buf, len);
        r.seek(FSMPM_OFF_MSG);
        return r;
    }
};

void mapped_v4_loopback(FsmPortMap *p) { FsmPortMapLoopback(&p->ipaddr); }

}  // namespace

// ---- start, stop, activate ----

int FsmPMStartStopFsm(int pmfd, int start, const char *fsmname, FsmPortMap *pmsg, char *reason)
{
    // The row is the value of start, the column the form from newest to oldest, and 0 means there
    // is no older form. With start 1 up to three codes are tried; with start 3 a refusal of
    // PORTMAP_START_ONCE is final.
    static const uint16_t codes[6][3] = {
        {PORTMAP_STOP, PORTMAP_STOP_V1, PORTMAP_STOP_V0},
        {PORTMAP_START, PORTMAP_START_V1, PORTMAP_START_V0},
        {PORTMAP_STOP_FAILOVER, PORTMAP_STOP_FAILOVER_V1, PORTMAP_STOP_FAILOVER_V0},
        {PORTMAP_START_ONCE, 0, 0},
        {PORTMAP_STARTSTOP_OP4, 0, 0},
        {PORTMAP_STARTSTOP_OP5, 0, 0},
    };
    // The range check also guards the row index into codes.
    if (start < 0 || start > 5 || !pmsg) {
        strerror_text(reason, EINVAL);
        return -1;
    }
    // The port is the only input taken from *pmsg. The rest of that record is output.
    uint16_t port = pmsg->port;
    Req q;
    for (int form = 0; form < 3; form++) {
        uint16_t code = codes[start][form];
        if (code == 0)
            break;
        // Each form starts from a zeroed record, so nothing of the previous attempt is sent again.
        memset(&q.rec, 0, sizeof q.rec);
        q.rec.type = code;
        q.rec.port = port;
        mapped_v4_loopback(&q.rec);
        FsmPortMapSetName(&q.rec, fsmname);
        if (form > 0)
            q.rec._data32 = 0x7F000001;     // the older record's IPv4 loopback
        // An answered request ends here whatever its status, and *pmsg receives the reply even
        // when the operation was turned down.
        if (q.Send(pmfd) == 0) {
            *pmsg = q.rec;
            static const struct {
                uint16_t status;
                int result;
                const char *text;
            } table[] = {
                {1, FSMPM_SS_NOT_FOUND, "No FSM found"},
                {3, FSMPM_SS_NOT_CONFIGURED, "FSM not configured"},
                {4, FSMPM_SS_NOT_LOCAL, "FSM not local"},
                {10, FSMPM_SS_NOT_PRIMARY, "FSM cannot start on non-Primary server"},
                {11, FSMPM_SS_HA_TIMERS, "HA timers mis-configured"},
                {13, FSMPM_SS_NOT_APPROVED, "Cannot start non-approved daemons"},
            };
            uint16_t st = q.rec.status;
            // Status 2 is kept out of the table because its text depends on the operation.
            if (st == 2) {
                put_reason(reason, start == FSMPM_OP_START ? "FSM is already running" : "FSM already exists");
                return FSMPM_SS_EXISTS;
            }
            for (auto &t : table)
                if (t.status == st) {
                    put_reason(reason, t.text);
                    return t.result;
                }
            // Any other status is the port mapper's own way of saying done
            // (9, for one, answers a request that is already in effect).
            put_reason(reason, "Success");
            return FSMPM_SS_SUCCESS;
        }
        // Only a refusal leads to an older code. After any other failure the request may already
        // have been acted on, so it is not sent again.
        if (!q.refused)
            break;
    }
    // Reached when the exchange failed or when the last available form was refused.
    exchange_text(reason, q.error, q.refused);
    return -1;
}

int FsmActivateFsm(int pmfd, const char *fsmname, int votes, FsmPortMap *pmsg, char *reason)
{
    if (!pmsg) {
        strerror_text(reason, EINVAL);
        return -1;
    }
    uint8_t buf[FSMPM_SIZE];
    // The record is sent and received directly instead of through FsmPMExchange, so the refusal
    // has to be recognised here. The first pass uses the current code, the second the old one.
    for (int attempt = 0; attempt < 2; attempt++) {
        pmsg->type = votes ? (attempt ? PORTMAP_ACTIVATE_VOTES_OLD : PORTMAP_ACTIVATE_VOTES)
                           : (attempt ? PORTMAP_ACTIVATE_OLD : PORTMAP_ACTIVATE);
        // With votes the data word carries their number; without votes the word in the record is
        // left as it is.
        pmsg->_data32 = votes ? static_cast<uint32_t>(votes) : pmsg->_data32;
        // pmsg is both request and reply. On the second pass it holds the refusal just decoded, so
        // these fields have to be cleared again.
        pmsg->port = 0;
        pmsg->ordinal = 0;
        pmsg->status = 0;
        pmsg->pid = 0;
        memset(&pmsg->ipaddr, 0, sizeof pmsg->ipaddr);
        FsmPortMapSetName(pmsg, fsmname);
        // Written as it stands: the header carries no magic.
        FsmPortMapEncode(pmsg, buf);
        int limit = ZrExchangeWaitMs();
        // Send and receive each get a fresh deadline, so one pass can wait up to twice the limit.
        if (ZrSendAll(pmfd, buf, sizeof buf, ZrDeadlineMs(limit)) != 0) {
            if (errno)
                _FormatSysError(errno, reason, reason ? FSMPM_REASON_LEN : 0);
            else
                put_reason(reason, "Unexpected short write");
            return -1;
        }
        ssize_t n = ZrRecvExact(pmfd, buf, sizeof buf, 1, ZrDeadlineMs(limit));
        // A negative count has its cause in errno. A short or zero count means the peer stopped in
        // mid-reply and is reported as a reset.
        if (n != static_cast<ssize_t>(sizeof buf)) {
            if (n < 0)
                _FormatSysError(errno, reason, reason ? FSMPM_REASON_LEN : 0);
            else
                put_reason(reason, "Connection reset");
            return -1;
        }
        if (FsmPortMapDecode(buf, sizeof buf, pmsg) != 0) {
            put_reason(reason, "Connection reset");
            return -1;
        }
        // A refusal shows in the message header, as an extended status with EPERM, and not in the
        // record's own status.
        bool refused = pmsg->stdmsg.status == ZRFSMSG_STATUS_EXTENDED && pmsg->stdmsg.extended_error == EPERM;
        if (!refused)
            break;
        if (attempt == 1) {
            // Refused in both forms: nothing was activated.
            put_reason(reason, "unsupported message");
            return -1;
        }
    }
    // Only 1 and 6 count as failures. Any other status returns 0, so a caller that needs finer
    // detail must read pmsg->status.
    switch (pmsg->status) {
    case 1:
        put_reason(reason, "FSM Not found");
        return FSMPM_ACT_NOT_FOUND;
    case 6:
        put_reason(reason, "Internal use only");
        return FSMPM_ACT_INTERNAL;
    default:
        put_reason(reason, "FSM Activated");
        return 0;
    }
}

// ---- lists of managers, local entries and proxies ----

int FsmPMListFsm(int pmfd, int ordinal, FsmPortMap *pmsg, char *reason)
{
    static const uint16_t codes[3] = {PORTMAP_LIST, PORTMAP_LIST_V1, PORTMAP_LIST_V0};
    Req q;
    for (int form = 0; form < 3; form++) {
        memset(&q.rec, 0, sizeof q.rec);
        q.rec.type = codes[form];
        q.rec.ordinal = static_cast<uint16_t>(ordinal);
        if (q.Send(pmfd) == 0) {
            // The type in an older reply is not passed on; the caller finds 1 there.
            if (form > 0)
                q.rec.type = 1;
            if (form == 2) {
                struct in_addr v4;
                v4.s_addr = htonl(q.rec._data32);
                ZrInToMapped(v4, &q.rec.ipaddr);
            }
            if (pmsg)
                *pmsg = q.rec;
            // 2 tells the caller that there is no entry at this ordinal, which is how getfsms
            // finds the end of its walk.
            return q.rec.status == 0 ? 0 : 2;
        }
        if (!q.refused)
            break;
    }
    exchange_text(reason, q.error, q.refused);
    // Failures are negative, so they cannot be mistaken for the 2 that ends a list. An error of
    // 104 comes back as -104, and a refusal of all forms as -22.
    return q.refused ? -22 : -static_cast<int>(q.error);
}

int FsmPMListLocalFsm(int pmfd, int ordinal, FsmPortMap *pmsg, char *reason)
{
    Req q;
    // A negative ordinal asks by name: the name is taken from *pmsg and ordinal 0 is sent. With an
    // ordinal of 0 or more no name is sent.
    if (pmsg && ordinal < 0)
        FsmPortMapSetName(&q.rec, pmsg->fsmname);
    q.rec.type = PORTMAP_LIST_LOCAL;
    q.rec.ordinal = static_cast<uint16_t>(ordinal < 0 ? 0 : ordinal);
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    // Copied before the status is tested, so *pmsg is overwritten at the end of the list as well.
    if (pmsg)
        *pmsg = q.rec;
    if (q.rec.status != 0) {
        put_reason(reason, "FSMPM List Local Fsm: End of File");
        return 2;
    }
    return 0;
}

void FsmPMLocalState(const FsmPortMap *pmsg, LocalPortMap_t *lpm)
{
    // Works on a record that FsmPMListLocalFsm has filled; the state is read from its data area
    // and no request is sent.
    ZrByteReader r(pmsg->msg, sizeof pmsg->msg);
    LocalPortMapDecode(r, lpm, true);
}

int FsmPMSearchLocalFsmlist(int pmfd, const char *fsmname, FsmPortMap *pmap)
{
    // fsmname must not point into *pmap. Each reply overwrites that record, and the comparison
    // below would then match itself.
    if (!fsmname || !fsmname[0] || !pmap)
        return 0;
    FsmPortMapSetName(pmap, fsmname);
    // Pass -1 asks for the entry by name. If the reply carries another name, the walk goes on
    // through ordinals 0, 1, 2 and so on.
    for (int ordinal = -1; ordinal < FSMPM_WALK_MAX; ordinal++) {
        // The end of the list and a failed query both come back as 0, not found. After a 1, *pmap
        // holds the matching entry.
        if (FsmPMListLocalFsm(pmfd, ordinal, pmap, nullptr) != 0)
            return 0;
        if (strcmp(pmap->fsmname, fsmname) == 0)
            return 1;
    }
    return 0;
}

int FsmPMListProxyConnection(int pmfd, int ordinal, FsmPortMap *pmsg, char *reason)
{
    Req q;
    q.rec.type = PORTMAP_LIST_PROXY;
    q.rec.ordinal = static_cast<uint16_t>(ordinal);
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    if (pmsg)
        *pmsg = q.rec;
    // The wire status is not the return value: 0 is an entry, 1 becomes 2 for the end of the list,
    // and 8 becomes 1.
    switch (q.rec.status) {
    case 0:
        return 0;
    case 1:
        return 2;
    case 8:
        return 1;
    default:
        ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "Unknown status %d", q.rec.status);
        return -1;
    }
}

void FsmPMProxyState(const FsmPortMap *pmsg, ProxyConnectionState_t *pcs)
{
    // Reads the record that FsmPMListProxyConnection returned, without a further request.
    ZrByteReader r(pmsg->msg, sizeof pmsg->msg);
    ProxyConnectionStateDecode(r, pcs);
}

// ---- disks ----

int FsmPMGetDisks(int pmfd, int ordinal, int ret_count, int refresh, zrfsdsklabel_t *gdstruct, int *chksum,
                  char *reason)
{
    // A count of 0 with no array is allowed; FsmPMDiskRescan uses it to ask for a refresh without
    // reading any label.
    if (ret_count < 0 || (ret_count > 0 && !gdstruct)) {
        strerror_text(reason, EINVAL);
        return -1;
    }
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, FSMPM_DISKS_BUFSZ));
    if (!buf) {
        strerror_text(reason, ENOMEM);
        return -1;
    }
    // Only the low 15 bits of the ordinal are sent, so 32769 would go out as 1. The refresh
    // request travels as a flag in the same field.
    uint16_t ord = static_cast<uint16_t>((ordinal & 0x7FFF) | (refresh ? FSMPM_DISKS_REFRESH : 0));
    static const uint16_t codes[3] = {PORTMAP_GET_DISKS, PORTMAP_GET_DISKS_V1, PORTMAP_GET_DISKS_V0};
    int form = 0;
    uint32_t error = 0;
    bool refused = false;
    for (; form < 3; form++) {
        FsmPortMap rec = {};
        rec.type = codes[form];
        rec.ordinal = ord;
        size_t zero = FSMPM_DISKS_ZERO;
        // The two newer forms tell the port mapper how much room there is and how many disks are
        // wanted. The oldest has neither field.
        if (form < 2) {
            rec.port = FSMPM_DISKS_ROOM;
            rec.pid = static_cast<uint32_t>(ret_count);
        } else {
            zero = FSMPM_DISKS_V0_ZERO;
        }
        // Cleared on every pass, because the reply to a refused form was received into the same
        // buffer.
        memset(buf, 0, zero);
        FsmPortMapEncode(&rec, buf);
        // One record is sent in every form; isize bounds the reply, which is larger.
        size_t isize = form < 2 ? FSMPM_DISKS_BUFSZ : FSMPM_DISKS_V0_BUFSZ;
        if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, isize, &error, &refused) == 0)
            break;
        if (!refused) {
            // Freed first, so that strerror_text is the last to touch errno.
            free(buf);
            strerror_text(reason, static_cast<int>(error));
            return -1;
        }
    }
    // The loop ran out, so all three forms were refused.
    if (form == 3) {
        free(buf);
        put_reason(reason, "message not supported");
        errno = EPERM;
        return -1;
    }
    size_t isize = form < 2 ? FSMPM_DISKS_BUFSZ : FSMPM_DISKS_V0_BUFSZ;
    size_t len = FsmReplyLength(buf, isize);
    FsmPortMap rep;
    if (FsmPortMapDecode(buf, len, &rep) != 0) {
        free(buf);
        strerror_text(reason, EINVAL);
        return -1;
    }
    // A bad status gives 0 disks and not -1; only the reason text tells it from an empty list.
    if (rep.status != 0) {
        ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "FSMPM returned status=%d", rep.status);
        free(buf);
        return 0;
    }
    int stored = 0;
    if (form == 2) {
        // One disk at byte 1024, when the reply carries all of it.
        if (chksum)
            *chksum = 0;
        // All of the label must have arrived. The size_t operand keeps the comparison unsigned,
        // and the first test makes sure gdstruct[0] exists.
        if (ret_count > 0 && len >= size_t{FSMPM_SIZE} + DSKV2_SIZE &&
            DskLabelV2Decode(buf + FSMPM_SIZE, len - FSMPM_SIZE, &gdstruct[0]) == 0)
            stored = 1;
        free(buf);
        return stored;
    }
    uint32_t gen = rep._data32;
    // A list longer than one reply is read in several calls, which must all see the same
    // generation. Ordinal 0 without refresh stores it; other calls compare. If the first call
    // stored 7 and a later reply says 8, the result is -2, *chksum becomes 8, and the labels read
    // so far belong to the old list.
    if (ordinal != 0 || refresh) {
        if (chksum && static_cast<uint32_t>(*chksum) != gen) {
            ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "FSMPM checksum mismatch: Wanted=%d Got=%d", *chksum,
                       static_cast<int>(gen));
            *chksum = static_cast<int>(gen);
            free(buf);
            return -2;
        }
    } else if (chksum) {
        *chksum = static_cast<int>(gen);
    }
    // In this reply the labels start where a plain record has its name, and the port field holds
    // their number.
    size_t pos = FSMPM_OFF_FSMNAME;
    int count = rep.port;
    // Three limits hold at once: the caller's array, the number of labels announced, and the bytes
    // that arrived.
    while (stored < ret_count && stored < count && pos < len) {
        size_t used = DskLabelMsgDecode(buf + pos, len - pos, &gdstruct[stored]);
        if (used == 0)
            break;      // malformed or past the reply: not decoded
        stored++;
        // Labels vary in length, so the decoder's own count gives the start of the next one.
        pos += used;
    }
    free(buf);
    return stored;
}

namespace {
// One rescan request; 0 with status and generation, -1 with error/refused.
int rescan_once(int pmfd, uint16_t ordinal, uint16_t *status, uint32_t *gen, uint32_t *error, bool *refused)
{
    // FsmPMDiskRescan sends ordinal 1 to start a rescan and ordinal 0 to poll, where only the
    // generation of the answer is used.
    FsmPortMap rec = {};
    rec.type = PORTMAP_DISK_RESCAN;
    rec.ordinal = ordinal;
    rec._data32 = 0xFFFFFFFF;
    uint8_t buf[FSMPM_SIZE];
    FsmPortMapEncode(&rec, buf);
    if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, FSMPM_SIZE, error, refused) != 0)
        return -1;
    if (FsmPortMapDecode(buf, FsmReplyLength(buf, FSMPM_SIZE), &rec) != 0) {
        *error = EINVAL;
        return -1;
    }
    *status = rec.status;
    *gen = rec._data32;
    return 0;
}
}  // namespace

int FsmPMDiskRescan(int pmfd, char *reason, int wait)
{
    uint16_t status = 0;
    uint32_t gen = 0, error = 0;
    bool refused = false;
    // The generation in this first answer is the baseline; the polling below waits for it to
    // change.
    if (rescan_once(pmfd, 1, &status, &gen, &error, &refused) != 0) {
        // The fallback does not wait, even when wait is set. A disk count of 0 or more becomes 0,
        // and -2 becomes -1.
        if (refused)   // the older way: ask for the disks with a rescan
            return FsmPMGetDisks(pmfd, 0, 0, 1, nullptr, nullptr, reason) < 0 ? -1 : 0;
        strerror_text(reason, static_cast<int>(error));
        return -1;
    }
    // Whatever the first answer's status, an answered request is waited on.
    if (!wait)
        return status;
    uint64_t start = ZrNowMs();
    for (int polls = 1;; polls++) {
        ZrSleepUsec(1000000);
        // The limit is measured in elapsed time and not in polls, since an exchange may itself
        // take long.
        if (ZrNowMs() - start > FSMPM_RESCAN_LIMIT_MS) {
            printf("\n");
            fflush(stdout);
            put_reason(reason, "disk rescan timeout");
            return -1;
        }
        uint16_t st = 0;
        uint32_t now_gen = 0;
        if (rescan_once(pmfd, 0, &st, &now_gen, &error, &refused) != 0) {
            strerror_text(reason, static_cast<int>(error));
            return -1;
        }
        // Dots start with the second poll, so a rescan that ends within the first second shows
        // only the newline.
        if (polls >= 2) {
            printf(".");
            fflush(stdout);
        }
        if (now_gen != gen) {
            printf("\n");
            fflush(stdout);
            // The result is the status of the first answer. The status of the polls is not used.
            return status;
        }
    }
}

// ---- small queries ----

int FsmPMPing(int pmfd, char *ErrMsg, size_t ErrMsgSz)
{
    // Allocated on the heap without exceptions, so running out of memory comes back as ENOMEM like
    // any other error number.
    Req *q = new (std::nothrow) Req;
    if (!q) {
        ZrSnprintf(ErrMsg, ErrMsg ? ErrMsgSz : 0, "FSM ping - out of memory.");
        return ENOMEM;
    }
    q->rec.type = PORTMAP_PING;
    // Send is not used because it fails on a reply too short to decode, while here any answer is
    // enough.
    FsmPortMapEncode(&q->rec, q->buf);
    uint32_t error = 0;
    bool refused = false;
    // Any answer means alive: success, the refusal of the code, or a failed
    // status that names no error.
    zrfsmsg_t h;
    // FsmFailedReply fills h before h.extended_error is read, so the order of this condition
    // matters. A port mapper that refuses PORTMAP_PING still counts as alive.
    bool alive = FsmPMExchange(pmfd, q->buf, FSMPM_SIZE, FSMPM_SIZE, &error, &refused) == 0 || refused ||
                 (error == ZR_EGENERIC && FsmFailedReply(q->buf, FSMPM_SIZE, &h) && h.extended_error == 0);
    // Only now can the buffer go, as the condition above reads the reply in it.
    delete q;
    if (alive)
        return 0;
    char tmp[256];
    ZrSnprintf(ErrMsg, ErrMsg ? ErrMsgSz : 0, "FSM ping returned error (%d): %s", static_cast<int>(error),
               FsmErrorString(static_cast<int>(error), tmp, sizeof tmp));
    return static_cast<int>(error);
}

int FsmPMHaCheckPrimary(int pmfd, int *primary, char *reason)
{
    Req q;
    q.rec.type = PORTMAP_HA_CHECK_PRIMARY;
    if (q.Send(pmfd) != 0) {
        strerror_text(reason, static_cast<int>(q.error));
        return -1;
    }
    // No reason text is written for a bad status; reason keeps its earlier contents.
    if (q.rec.status != 0)
        return -1;
    if (primary)
        *primary = static_cast<int>(q.rec._data32);
    return 0;
}

int FsmPMHaMonOp(int pmfd, int op, char *reason)
{
    Req q;
    q.rec.type = PORTMAP_HAMON_OP;
    // The operation is passed through unchecked. Its meaning is left to the port mapper, which
    // answers with a status.
    q.rec._data32 = static_cast<uint32_t>(op);
    if (q.Send(pmfd) != 0) {
        strerror_text(reason, static_cast<int>(q.error));
        return -1;
    }
    if (q.rec.status != 0) {
        ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "msg.status = %d (!PORTMAP_STATUS_OKAY)\n", q.rec.status);
        return -1;
    }
    return 0;
}

int FsmPMGetLocalCctls(int pmfd, const char *f_fsname, uint64_t *f_ctl, uint32_t *f_st, char *reason)
{
    Req q;
    q.rec.type = PORTMAP_GET_LOCAL_CCTLS;
    FsmPortMapSetName(&q.rec, f_fsname);
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    // The port mapper's own status is returned as it is, so callers must expect other values than
    // 0 and -1.
    if (q.rec.status != 0)
        return q.rec.status;
    ZrByteReader r = q.Data();
    cctl_local_reply_t c;
    CctlLocalReplyDecode(r, &c);
    // Tested before the outputs are written, so a reply that ends too early leaves them untouched.
    if (!r.ok()) {
        exchange_text(reason, EINVAL, false);
        return -1;
    }
    if (f_ctl)
        *f_ctl = c.fs_ctl;
    if (f_st)
        *f_st = c.fs_ctl_status;
    return 0;
}

int FsmPMDecodeCctlsReply(const uint8_t *buf, size_t len, bool older, clientctl_t *pctl, char *reason, size_t reason_len)
{
    // Decoding builds a new list beside the old one and swaps it in at the very end. After a
    // result of -1 the caller's list and generation are therefore unchanged.
    FsmPortMap rep;
    if (FsmPortMapDecode(buf, len, &rep) != 0) {
        _FormatSysError(EINVAL, reason, reason ? reason_len : 0);
        return -1;
    }
    if (rep.status != 0) {
        return rep.status;
    }
    ZrByteReader r(buf, len);
    r.seek(FSMPM_OFF_MSG);
    cctl_nss_reply_t h;
    CctlNssReplyDecode(r, &h);
    if (!r.ok()) {
        ZrSnprintf(reason, reason ? reason_len : 0, "client-control reply too short (%zu bytes)", len);
        return -1;
    }
    int result = 0;
    if (h.status == CCTL_NSS_STATUS_NONE || h.status == CCTL_NSS_STATUS_UNSUPPORTED) {
        // These two statuses mean there is no list, so a count or generation beside them
        // contradicts the reply, and the old list is kept.
        if (h.total_num_filesystems != 0 || h.generation != 0) {
            ZrSnprintf(reason, reason ? reason_len : 0,
                       "inconsistent client-control reply: status %d with %u entries, generation %u", h.status,
                       h.total_num_filesystems, h.generation);
            return -1;
        }
        // An answer without a list drops the old entries. The generation goes back to 0, which the
        // next request then sends.
        free(pctl->fsctls);
        pctl->fsctls = nullptr;
        pctl->num_filesystems = 0;
        pctl->generation = 0;
        return 0;
    }
    // Any other status brings no entries, and the caller keeps the list it has.
    if (h.status != CCTL_NSS_STATUS_LIST) {
        return 0;
    }
    // The count is believed only as far as the reply can hold its entries.
    size_t start = r.pos;
    // Older entries have a fixed size. Newer ones vary, and the smallest possible one is the fixed
    // part and one more byte.
    size_t min_entry = older ? FSCTLV1_SIZE : FSCTL_FIXED + 1;
    uint32_t total = h.total_num_filesystems;
    // If 1000 bytes were left and an entry needed at least 100, a claim of 11 would be turned
    // down. This also bounds the allocation below. Dividing avoids the overflow that multiplying
    // the claimed count could cause.
    if (total > (len - start) / min_entry) {
        ZrSnprintf(reason, reason ? reason_len : 0, "client-control reply claims %u entries in %zu bytes", total,
                   len - start);
        return -1;
    }
    // Older replies are cut to CCTL_V1_MAX entries, and the result 1 reports the cut.
    uint32_t keep = older && total > CCTL_V1_MAX ? uint32_t{CCTL_V1_MAX} : total;
    clientfsctls_t *arr = nullptr;
    // An empty list is a null array. Calling calloc with 0 could return null too and would look
    // like a lack of memory.
    if (keep > 0) {
        arr = static_cast<clientfsctls_t *>(calloc(keep, sizeof *arr));
        if (!arr) {
            _FormatSysError(ENOMEM, reason, reason ? reason_len : 0);
            return -1;
        }
    }
    size_t pos = start;
    for (uint32_t i = 0; i < keep; i++) {
        if (older) {
            ZrByteReader e(buf, len);
            // Each older entry is read from its own fixed position, so the step does not depend on
            // how much the decoder consumed. The count check above has shown that all of these
            // entries lie inside the reply.
            e.seek(pos);
            fsctlv1_t v1;
            FsctlV1Decode(e, &v1);
            zrdi_set_text(arr[i].fsname, sizeof arr[i].fsname, v1.fsname);
            arr[i].fs_ctl = v1.fs_ctl;
            // Only the older entries carry these ids. For newer ones they stay 0 from calloc.
            arr[i].euid = v1.euid;
            arr[i].egid = v1.egid;
            pos += FSCTLV1_SIZE;
            continue;
        }
        fsctl_t cur;
        // The count check assumed the smallest entries, so longer ones may still run out of reply.
        // A used of 0 catches that.
        size_t used = FsctlDecode(buf + pos, len - pos, &cur);
        if (used == 0) {
            free(arr);
            ZrSnprintf(reason, reason ? reason_len : 0, "client-control entry %u malformed", i);
            return -1;
        }
        arr[i].fs_ctl = cur.fs_ctl;
        zrdi_set_text(arr[i].fsname, sizeof arr[i].fsname, cur.fsname);
        pos += used;
    }
    if (older && total > CCTL_V1_MAX) {
        ZrSnprintf(reason, reason ? reason_len : 0, "truncated list from %d to %d entries", static_cast<int>(total),
                   CCTL_V1_MAX);
        result = 1;
    }
    // Nothing can fail from here on, so the old list can be released. It must be null or come from
    // the malloc family.
    free(pctl->fsctls);
    pctl->fsctls = arr;
    pctl->num_filesystems = keep;
    pctl->generation = h.generation;
    pctl->status = CCTL_CLIENT_STATUS_LIST;
    return result;
}

int FsmPMEncodeCctlsReply(const cctl_nss_reply_t *head, const clientfsctls_t *entries, uint32_t n, bool older,
                          ZrByteWriter &w)
{
    // The head is written as the caller filled it: its total_num_filesystems has to agree with n,
    // because the decoder goes by that field.
    CctlNssReplyEncode(head, w);
    for (uint32_t i = 0; i < n; i++) {
        if (older) {
            // The older layout also carries the user and group ids, which are left out of the
            // newer one.
            fsctlv1_t v1 = {};
            zrdi_set_text(v1.fsname, sizeof v1.fsname, entries[i].fsname);
            v1.fs_ctl = entries[i].fs_ctl;
            v1.euid = entries[i].euid;
            v1.egid = entries[i].egid;
            FsctlV1Encode(&v1, w);
        } else {
            fsctl_t e = {};
            e.fs_ctl = entries[i].fs_ctl;
            zrdi_set_text(e.fsname, sizeof e.fsname, entries[i].fsname);
            FsctlEncode(&e, w);
        }
    }
    // One test at the end covers the head and all entries. On -1 the output is incomplete and must
    // not be sent.
    return w.ok() ? 0 : -1;
}

int FsmPMGetCctlsFromNss(int pmfd, clientctl_t *pctl, const in46addr_t *clientip, char *reason, size_t reason_len)
{
    // pctl must be initialised before the first call: its generation is sent and its fsctls
    // pointer is freed when a new list arrives.
    if (!pctl) {
        ZrSnprintf(reason, reason ? reason_len : 0, "invalid argument (NULL pointer)");
        return -1;
    }
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, FSMPM_CCTL_REPLY_SIZE));
    if (!buf) {
        _FormatSysError(ENOMEM, reason, reason ? reason_len : 0);
        return -1;
    }
    uint32_t error = 0;
    bool refused = false;
    bool older = false;
    // Makes at most two passes, the current code and then the old one, and leaves by break or
    // return.
    for (int form = 0;; form++) {
        FsmPortMap rec = {};
        rec.type = form == 0 ? PORTMAP_GET_NSS_CCTLS : PORTMAP_GET_NSS_CCTLS_OLD;
        if (clientip)
            rec.ipaddr = *clientip;
        // Sends the generation of the list the caller already holds.
        cctl_nss_req_t nq = {1, pctl->generation, 0};
        ZrByteWriter w(rec.msg, sizeof rec.msg);
        CctlNssReqEncode(&nq, w);
        memset(buf, 0, FSMPM_CCTL_REPLY_SIZE);
        FsmPortMapEncode(&rec, buf);
        if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, FSMPM_CCTL_REPLY_SIZE, &error, &refused) == 0) {
            // The old code is answered in the old entry layout, so the decoder has to know which
            // form succeeded.
            older = form == 1;
            break;
        }
        if (refused && form == 0)
            continue;
        free(buf);
        // Both codes were refused. The old list is dropped and 1 is returned, apart from the -1 of
        // a failed exchange, which leaves the list alone.
        if (refused) {
            free(pctl->fsctls);
            pctl->fsctls = nullptr;
            pctl->num_filesystems = 0;
            pctl->status = 8;
            ZrSnprintf(reason, reason ? reason_len : 0, "unsupported message");
            return 1;
        }
        FsmFormatError(static_cast<int>(error), reason, reason ? reason_len : 0);
        return -1;
    }
    size_t len = FsmReplyLength(buf, FSMPM_CCTL_REPLY_SIZE);
    int rc = FsmPMDecodeCctlsReply(buf, len, older, pctl, reason, reason_len);
    // The decoder copies the names into its own array, so nothing in pctl points into this buffer.
    free(buf);
    return rc;
}

int FsmPMQueryID(int pmfd, const in46addr_t *id, char *buffer, size_t buffer_size, char *reason)
{
    if (!buffer || buffer_size == 0 || !id) {
        strerror_text(reason, EINVAL);
        return -1;
    }
    // Emptied first, so the buffer is a valid string on every later return.
    buffer[0] = 0;
    Req q;
    q.rec.type = PORTMAP_QUERY_ID;
    q.rec.ipaddr = *id;
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    // 1 means that the port mapper answered but gave no name; -1 means that it could not be asked.
    if (q.rec.status != 0)
        return 1;
    // At most 254 characters are given out: a buffer of 256 gets up to 254 and the terminator, a
    // buffer of 100 up to 99.
    size_t n = buffer_size - 1 < 254 ? buffer_size - 1 : 254;
    zrdi_set_text(buffer, n + 1, q.rec.fsmname);
    return 0;
}

namespace {
// One remembered name. Entries are added at the head and never removed or freed, which is what
// lets FsmPMDecodeID keep a pointer to one while it does not hold the lock. Anything that expires
// entries would have to change that as well.
struct idcache {
    idcache *next;
    in46addr_t id;
    char name[256];
    // Wall-clock time in microseconds when the entry was added or last refreshed.
    uint64_t ts;
};
idcache *IdCache = nullptr;
std::mutex IdCacheLock;    // the list itself; lookups run outside it
}  // namespace

char *FsmPMDecodeID(const in46addr_t *id, const char *addr, char *buffer, size_t buffer_size)
{
    if (!buffer || buffer_size == 0)
        return buffer;
    buffer[0] = 0;
    if (!id)
        return buffer;
    uint64_t now = ZrWallUsec();
    idcache *e = nullptr;
    {
        // The lock covers only the search and the insertion, so a slow lookup does not hold up
        // callers asking for other addresses.
        std::lock_guard<std::mutex> g(IdCacheLock);
        for (e = IdCache; e; e = e->next)
            if (memcmp(&e->id, id, sizeof *id) == 0)
                break;
        // An entry stamped later than now, as after the clock was set back, counts as stale and is
        // looked up again.
        if (e && e->ts <= now && now - e->ts <= FSMPM_IDCACHE_USEC) {
            zrdi_set_text(buffer, buffer_size, e->name);
            return buffer;
        }
        if (!e) {
            e = static_cast<idcache *>(calloc(1, sizeof *e));
            if (e) {
                e->id = *id;
                // Stamped before the name is known: until the lookup ends, another caller with the
                // same id finds a fresh entry and gets an empty name without starting a second
                // lookup.
                e->ts = now;
                e->next = IdCache;
                IdCache = e;
            }
        }
    }
    char name[256] = "";
    char why[256];
    // addr names the host whose port mapper is asked, while id is the address to be named.
    int pm = FsmPMConnectMsecs(addr, why, sizeof why, 5000, 0);
    int rc = -1;
    if (pm >= 0) {
        rc = FsmPMQueryID(pm, id, name, sizeof name, why);
        close(pm);
    }
    // The resolver is tried only when the port mapper could not be asked. An answer without a
    // name, rc 1, stays empty and is cached that way.
    if (rc < 0)
        GetHostFromIp(id, name);
    zrdi_set_text(buffer, buffer_size, name);
    // e is null only when the allocation failed; the name is then returned without being
    // remembered.
    if (e) {
        std::lock_guard<std::mutex> g(IdCacheLock);
        zrdi_set_text(e->name, sizeof e->name, name);
        // Taken anew, so the age counts from the end of the lookup and not from its start.
        e->ts = ZrWallUsec();
    }
    return buffer;
}

int FsmPMGetQvfsVersion(int pmfd, QvfsVersion_t *qvfsversion, char *reason)
{
    Req q;
    q.rec.type = PORTMAP_GET_VERSION;
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    ZrByteReader r = q.Data();
    QvfsVersion_t v;
    QvfsVersionDecode(r, &v);
    // The caller's structure is written only after all of the reply has been decoded, so a short
    // reply leaves it untouched.
    if (!r.ok()) {
        exchange_text(reason, EINVAL, false);
        return -1;
    }
    if (qvfsversion)
        *qvfsversion = v;
    return 0;
}

int FsmPMGetPlatformInfo(int pmfd, PlatformInfo_t *platforminfo, char *reason)
{
    // Cleared at the start, so after a failure the caller finds zeros and not old values.
    if (platforminfo)
        memset(platforminfo, 0, sizeof *platforminfo);
    Req q;
    q.rec.type = PORTMAP_GET_PLATFORM_INFO;
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    ZrByteReader r = q.Data();
    PlatformInfo_t pi;
    PlatformInfoDecode(r, &pi);
    if (!r.ok()) {
        exchange_text(reason, EINVAL, false);
        return -1;
    }
    if (platforminfo)
        *platforminfo = pi;
    return 0;
}

int FsmPMGetHostOSVersion(int pmfd, char *version, size_t version_len, char *emsg, size_t emsg_len)
{
    if (!version || version_len == 0) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "Invalid input paramters: NULL string.");
        return -1;
    }
    Req q;
    q.rec.type = PORTMAP_GET_HOSTOS_VERSION;
    if (q.Send(pmfd) != 0)
        return q.Fail("PORTMAP_GET_HOST_OS_VERSION", emsg, emsg_len);
    ZrByteReader r = q.Data();
    const uint8_t *text = nullptr;
    uint16_t osv_len = 0;
    // The text must lie inside the reply and end inside its own length.
    if (PMLenDataDecode(r, &text, &osv_len) != 0 || osv_len == 0 || !memchr(text, 0, osv_len)) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "PORTMAP_GET_HOST_OS_VERSION: malformed reply");
        return -1;
    }
    // The length of the field is compared, not that of the text: a 20-byte field holding 5
    // characters needs a buffer of 20.
    if (osv_len > version_len) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "PORTMAP_GET_HOSTOS_VERSION: %d byte buffer too short, needed %d bytes",
                   static_cast<int>(version_len), osv_len);
        return -1;
    }
    zrdi_set_text(version, version_len, reinterpret_cast<const char *>(text));
    return 0;
}

int FsmPMGetHAMgrState(int pmfd, uint32_t *hanode, uint32_t *haenabled, in46addr_t *peer_ipaddr, char *emsg,
                       size_t emsg_len)
{
    // The peer address is the one output that must be given; the other two may be null.
    if (!peer_ipaddr) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "Invalid input paramters: NULL string.");
        return -1;
    }
    Req q;
    q.rec.type = PORTMAP_GET_HA_MGR_STATUS;
    if (q.Send(pmfd) != 0)
        return q.Fail("PORTMAP_GET_HA_MGR_STATUS", emsg, emsg_len);
    ZrByteReader r = q.Data();
    PMHAMgrStatusReply_t h;
    PMHAMgrStatusReplyDecode(r, &h);
    if (!r.ok()) {
        _FormatSysError(EINVAL, emsg, emsg ? emsg_len : 0);
        return -1;
    }
    if (hanode)
        *hanode = h.ham_hanode;
    if (haenabled)
        *haenabled = h.ham_haenabled;
    *peer_ipaddr = h.ham_peer_ipaddr;
    return 0;
}

int FsmPMGetNssId(int pmfd, uint8_t *idp, uint16_t *idlenp, char *emsg, size_t emsg_len)
{
    if (!idp || !idlenp) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "invalid argument (NULL pointer)");
        return -1;
    }
    Req q;
    q.rec.type = PORTMAP_GET_NSS_ID;
    if (q.Send(pmfd) != 0)
        return q.Fail("PORTMAP_GET_NSS_ID", emsg, emsg_len);
    ZrByteReader r = q.Data();
    const uint8_t *id = nullptr;
    uint16_t mi_len = 0;
    if (PMLenDataDecode(r, &id, &mi_len) != 0) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "PORTMAP_GET_NSS_ID: malformed reply");
        return -1;
    }
    // *idlenp holds the room on entry and the length on success. With 16 given, an 8-byte id is
    // copied and *idlenp becomes 8; a 20-byte id fails and leaves it at 16.
    if (mi_len > *idlenp) {
        ZrSnprintf(emsg, emsg ? emsg_len : 0, "PORTMAP_GET_NSS_ID: %d byte buffer too short, needed %d bytes",
                   *idlenp, mi_len);
        return -1;
    }
    // The id is plain bytes without a terminator, so the length has to travel with it.
    memcpy(idp, id, mi_len);
    *idlenp = mi_len;
    return 0;
}

int FsmPMGetAuthIds(int pmfd, mac_addrs_t *macaddrs, char *reason)
{
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, FSMPM_AUTHIDS_SIZE));
    if (!buf) {
        strerror_text(reason, ENOMEM);
        return -1;
    }
    FsmPortMap rec = {};
    rec.type = PORTMAP_GET_AUTH_IDS;
    FsmPortMapEncode(&rec, buf);
    uint32_t error = 0;
    bool refused = false;
    if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, FSMPM_AUTHIDS_SIZE, &error, &refused) != 0) {
        free(buf);
        strerror_text(reason, static_cast<int>(error));
        return -1;
    }
    zrfsmsg_t h;
    (void)zrfsmsg_decode(buf, ZRFSMSG_HDR_SIZE, &h);
    // Only a reply of the full size has the address block. Any other length means no ids: the
    // result is 0, with errno at EINVAL to tell it from a bad status.
    if (h.length != FSMPM_AUTHIDS_SIZE) {
        free(buf);
        errno = EINVAL;
        return 0;
    }
    FsmPortMap rep;
    (void)FsmPortMapDecode(buf, FSMPM_AUTHIDS_SIZE, &rep);
    if (rep.status != 0) {
        free(buf);
        return 0;
    }
    ZrByteReader r(buf, FSMPM_AUTHIDS_SIZE);
    // The addresses follow the first record, outside its data area.
    r.seek(FSMPM_SIZE);
    mac_addrs_t m;
    memset(&m, 0, sizeof m);
    MacAddrsDecode(r, &m);
    // Callers may loop up to mac_addr_count, so the number from the wire is capped before it is
    // handed out.
    if (m.mac_addr_count > ZR_MAX_MACADDRS)
        m.mac_addr_count = ZR_MAX_MACADDRS;
    free(buf);
    // Returns 1 when ids were received, even if the caller passed no place for them.
    if (macaddrs)
        *macaddrs = m;
    return 1;
}

int FsmPMGetQvfsPath(int pmfd, const char *fsname, uint64_t qvfspath, char *filepath, size_t filepath_len,
                     char *reason)
{
    if (!filepath || filepath_len == 0) {
        strerror_text(reason, EINVAL);
        return -1;
    }
    filepath[0] = 0;
    Req q;
    q.rec.type = PORTMAP_GET_PATH;
    FsmPortMapSetName(&q.rec, fsname);
    ZrByteWriter w(q.rec.msg, sizeof q.rec.msg);
    // The identifier goes into the record's data area and must be there before Send encodes the
    // record.
    w.be64(qvfspath);
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    if (q.rec.status != 0) {
        ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "FSMPM returned status=%d", q.rec.status);
        return -1;
    }
    // The path comes back in the name field, the same one that carried the file system name in the
    // request.
    zrdi_set_text(filepath, filepath_len, q.rec.fsmname);
    return 0;
}

int FsmPMGetQvfsStats(int pmfd, QvfsClientStats_t *qvfsstats, const char *fsname, char *reason)
{
    if (!qvfsstats) {
        strerror_text(reason, EINVAL);
        return -1;
    }
    Req q;
    q.rec.type = PORTMAP_GET_STATS;
    FsmPortMapSetName(&q.rec, fsname);
    QvfsClientStats_t ask;
    memset(&ask, 0, sizeof ask);
    // The structure works both ways, but this flag is the only thing read from the caller. The
    // rest is sent as zeros.
    ask.sc_clear_counters = qvfsstats->sc_clear_counters;
    ZrByteWriter w(q.rec.msg, sizeof q.rec.msg);
    QvfsClientStatsEncode(&ask, w);
    if (q.Send(pmfd) != 0) {
        exchange_text(reason, q.error, q.refused);
        return -1;
    }
    if (q.rec.status != 0) {
        ZrSnprintf(reason, reason ? FSMPM_REASON_LEN : 0, "FSMPM returned status=%d", q.rec.status);
        return -1;
    }
    ZrByteReader r = q.Data();
    QvfsClientStats_t s;
    memset(&s, 0, sizeof s);
    QvfsClientStatsDecode(r, &s);
    if (!r.ok()) {
        exchange_text(reason, EINVAL, false);
        return -1;
    }
    // Capped so that a caller going through the returned entries stays within QVFS_STAT_ENTRIES.
    if (s.sc_num_returned > QVFS_STAT_ENTRIES)
        s.sc_num_returned = QVFS_STAT_ENTRIES;
    *qvfsstats = s;
    return 0;
}

// ---- RAS events ----

int FsmPmRasEvent(int f_pmfd, const char *f_event, const char *f_rep_fru, const char *f_vio_fru,
                  const char *f_vio_fru_inst, const char *f_detail, uint32_t f_secs, uint32_t f_usecs)
{
    FsmPortMap rec = {};
    ZrByteWriter w(rec.msg, sizeof rec.msg);
    // The instance decides the layout: with one the V2 message is sent, without one the plain
    // message, which has no field for it. A refused V2 message is not repeated in the plain form.
    if (f_vio_fru_inst) {
        rec.type = PORTMAP_RAS_EVENT_V2;
        RasGenericMsgV2_t m = {};
        zrdi_set_text(m.ras_detail, sizeof m.ras_detail, f_detail);
        zrdi_set_text(m.ras_event, sizeof m.ras_event, f_event);
        zrdi_set_text(m.ras_rep_fru, sizeof m.ras_rep_fru, f_rep_fru);
        zrdi_set_text(m.ras_vio_fru, sizeof m.ras_vio_fru, f_vio_fru);
        zrdi_set_text(m.ras_vio_fru_inst, sizeof m.ras_vio_fru_inst, f_vio_fru_inst);
        m.ras_sec = f_secs;
        m.ras_usec = f_usecs;
        m.ras_type = 1;
        RasGenericMsgV2Encode(&m, w);
    } else {
        rec.type = PORTMAP_RAS_EVENT;
        RasGenericMsg_t m = {};
        zrdi_set_text(m.ras_detail, sizeof m.ras_detail, f_detail);
        zrdi_set_text(m.ras_event, sizeof m.ras_event, f_event);
        zrdi_set_text(m.ras_rep_fru, sizeof m.ras_rep_fru, f_rep_fru);
        zrdi_set_text(m.ras_vio_fru, sizeof m.ras_vio_fru, f_vio_fru);
        m.ras_sec = f_secs;
        m.ras_usec = f_usecs;
        m.ras_type = 1;
        RasGenericMsgEncode(&m, w);
    }
    uint8_t buf[FSMPM_SIZE];
    FsmPortMapEncode(&rec, buf);
    uint32_t error = 0;
    bool refused = false;
    // The result is the error number, or -1 when the exchange failed without one, so a failure
    // never looks like 0.
    if (FsmPMExchange(f_pmfd, buf, FSMPM_SIZE, FSMPM_SIZE, &error, &refused) != 0)
        return error ? static_cast<int>(error) : -1;
    return 0;
}

int SendPmGenRasEvent(const char *f_event, const char *f_rep_fru, const char *f_vio_fru, const char *f_vio_fru_inst,
                      const char *f_detail, uint32_t f_secs, uint32_t f_usecs)
{
    char host[256];
    if (FsmGetHostName(sizeof host, host) != 0) {
        Warn_Output("Cannot get local host name\n");
        return -1;
    }
    char why[256];
    // Opens a connection for this one event and closes it again whatever the result.
    int pm = FsmPMConnect(host, why, sizeof why);
    if (pm < 0) {
        Warn_Output("FsmPmConnect failed: %s\n", why);
        return -1;
    }
    int rc = FsmPmRasEvent(pm, f_event, f_rep_fru, f_vio_fru, f_vio_fru_inst, f_detail, f_secs, f_usecs);
    close(pm);
    // The error number of FsmPmRasEvent is folded into -1 here; callers that need it must use that
    // function with their own connection.
    return rc == 0 ? 0 : -1;
}

int SendPmRasEvent(const char *f_event, const char *f_detail, uint32_t f_secs, uint32_t f_usecs)
{
    // The same unit is named as reporter and as cause. The null instance selects the plain
    // message.
    return SendPmGenRasEvent(f_event, "KX_FRU_QVFS", "KX_FRU_QVFS", nullptr, f_detail, f_secs, f_usecs);
}
