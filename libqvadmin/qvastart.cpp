// Starting, stopping, failing over and activating managers and processes
// through port mappers, and the waits for the state the caller wants. Each
// request goes over a connection of the table and holds its lock for the
// one exchange; waits poll without holding any lock and pace themselves
// through the clock seam.
#include <netdb.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "libfsmcomm/fsmpm.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"

namespace {

// The 64-bit type makes a product with a timeout in seconds 64-bit too. In a 32-bit int, timeouts
// above 2147 seconds would overflow.
enum : uint64_t { ONE_SECOND_USEC = 1000000 };
enum {
    // With the 2500 microsecond pause, 24000 polls make 60 seconds of sleeping, plus the time the
    // searches take.
    LAUNCH_POLLS = 24000,
    LAUNCH_POLL_USEC = 2500,
    RUN_RATE_START = 128,
    RUN_RATE_MIN = 4,
    SEEN_LAUNCHED = 0x100,      // local flag: the process was launched
    QVA_ADDR_MAXCNT = 32,
};

bool is_loopback(const in46addr_t *a)
{
    // In a mapped IPv4 address the four IPv4 bytes start at index 12, so a first byte of 127
    // covers the whole IPv4 loopback range. The second test covers the single IPv6 loopback
    // address.
    return (ZrIsMapped(a) && a->s6_addr[12] == 127) || IN6_IS_ADDR_LOOPBACK(a);
}

// One start/stop request to the port mapper of `host` over a temporary
// connection. The request's answer (FsmPMStartStopFsm), -1 when the connect
// failed (reason: the connect's text), or -2 when the disconnect failed.
int start_stop_on(char *host, int op, const char *fsname, uint16_t port, char *reason)
{
    int h = QVAdmin_NSConnect(host, reason);
    if (h < 0)
        return -1;
    FsmPortMap pm;
    memset(&pm, 0, sizeof pm);
    // Callers that know only a name pass 0. QVAdmin_FSMStop passes the port of the instance it has
    // located.
    pm.port = port;
    int answer = QvAdLocked(h, [&](int fd) { return FsmPMStartStopFsm(fd, op, fsname, &pm, reason); });
    // The connection is closed whatever the answer was. A failed disconnect replaces the answer,
    // even a successful one, so -2 does not say whether the request was carried out.
    if (QVAdmin_NSDisconnect(h) != 0)
        return -2;
    return answer;
}

// The local service `fsname` through the port mapper of nshandle: 0 with
// its state, else the search's code.
int search(int nshandle, char *fsname, QVAFsServiceState_t *st)
{
    // The search writes its text to a local buffer, so the repeated polls of a wait do not
    // overwrite the reason the caller will get.
    char why[QVA_REASON_LEN];
    return QVAdmin_NSFsmSearch(nshandle, fsname, st, why);
}

// The checks the stop calls begin with: the port-mapper handle (reason
// given), then the caller's privilege. 0 to go on, else the result.
int may_stop(int nshandle, QvaReason &why)
{
    // The handle comes first because its failure has a text from the validation. Callers return
    // the nonzero result as it is.
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return -1;
    if (!QVAdmin_Privileged()) {
        why.set("Permission denied");
        return QVA_EPERM;
    }
    return 0;
}

int fail(int code, const char *function, const char *reason)
{
    // Logs and hands the code back, so that a caller can log and return in one statement. It does
    // not touch the caller's reason, which must be set beforehand.
    QVA_ERROR("ERROR %d: %s: %s\n", code, function, reason);
    return code;
}

}  // namespace

// The answer of a start, stop or activate exchange as the calls here return
// it: 0 to go on, else the code after its log line, with a failed disconnect
// (-2) told by `nodisc` in why.
static int answer_code(int answer, char *why, const char *nodisc, const char *function)
{
    // This test must come before the mapping: -2 has no row in the table and would fall to the
    // default, which is QVA_OK.
    if (answer == -2) {
        qva_copy_text(why, QVA_REASON_LEN, nodisc);
        return fail(-1, function, why);
    }
    int rc = QVAdmin_MapStartStopAnswer(answer);
    return rc != 0 ? fail(rc, function, why) : 0;
}

int QVAdmin_MapStartStopAnswer(int answer)
{
    // Answers without a row count as done. A caller with failure codes of its own must therefore
    // turn them into -1, or handle them, before it calls this.
    switch (answer) {
    case FSMPM_SS_SUCCESS:
        return QVA_OK;
    case FSMPM_SS_EXISTS:
        return QVA_EEXIST;
    case FSMPM_SS_NOT_FOUND:
        return QVA_ENOENT;
    case FSMPM_SS_NOT_CONFIGURED:
        return QVA_ENOCONFIG;
    case FSMPM_SS_NOT_LOCAL:
        return QVA_ENOTLOCAL;
    case FSMPM_SS_HA_TIMERS:
        return QVA_EHACONFIG;
    case FSMPM_SS_NOT_PRIMARY:
        return QVA_EHABLOCKED;
    case FSMPM_SS_NOT_APPROVED:
        return QVA_ENOTAPPROVED;
    case -1:
        // The request did not complete: nothing was started or stopped.
        return -1;
    default:
        return QVA_OK;
    }
}

// ---- start and activate ----

// Start (op) or activate (op < 0) `fsname` on `hostname`, after validation
// and the privilege check: the library code.
static int start_or_activate(int nshandle, char *fsname, char *hostname, int op, const char *noperm,
                             const char *nodisc, char *reason, const char *function)
{
    QvaReason why(reason);
    QVA_TRACE("Enter: %s: nshandle=%d fsname='%s' hostname='%s'\n", function, nshandle, fsname ? fsname : "",
              hostname ? hostname : "");
    // nshandle is only validated here. The request itself travels over a temporary connection to
    // hostname, made below or inside start_stop_on.
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return -1;
    if (!QVAdmin_Privileged()) {
        why.set(noperm);
        return fail(QVA_EPERM, function, why.p);
    }
    int answer;
    if (op >= 0) {
        answer = start_stop_on(hostname, op, fsname, 0, why.p);
    } else {
        // Activation is a different request from start and stop, so it cannot use start_stop_on
        // and opens and closes its own connection in the same pattern.
        int h = QVAdmin_NSConnect(hostname, why.p);
        if (h < 0)
            return fail(-1, function, why.p);
        FsmPortMap pm;
        memset(&pm, 0, sizeof pm);
        {
            // The inner braces end the lock as soon as the answer is in, so it is not held any
            // more when the connection is closed.
            QvAdSlotLock l(h);
            answer = FsmActivateFsm(l.fd(), fsname, 0, &pm, why.p);
        }
        if (QVAdmin_NSDisconnect(h) != 0)
            answer = -2;
        // The start/stop table has no row for this refusal, and its "any
        // other" row would report a manager that was not activated as done.
        else if (answer == FSMPM_ACT_INTERNAL)
            answer = -1;
    }
    if (int rc = answer_code(answer, why.p, nodisc, function))
        return rc;
    QVA_TRACE(" Exit: OK: %s: fsname=%s\n", function, fsname ? fsname : "");
    return 0;
}

int QVAdmin_FSMStart(int nshandle, char *fsname, char *hostname, char *reason)
{
    return start_or_activate(nshandle, fsname, hostname, FSMPM_OP_START, "Insufficient privileges",
                             "Disconnect failed", reason, __func__);
}

int QVAdmin_FSMActivate(int nshandle, char *fsname, char *hostname, char *reason)
{
    return start_or_activate(nshandle, fsname, hostname, -1, "Insufficient privileges.", "Disconnect failed.", reason,
                             __func__);
}

int QVAdmin_FSMStartAndWaitCore(int nshandle, char *fsname, char *hostname, int timeout, int once,
                                QVAFsServiceState_t *fsstate, char *reason)
{
    QvaReason why(reason);
    QVA_TRACE("Enter: %s: nshandle=%d fsname='%s' hostname='%s' timeout=%d once=%d\n", __func__, nshandle,
              fsname ? fsname : "", hostname ? hostname : "", timeout, once);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return -1;
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    int answer = start_stop_on(hostname, once ? FSMPM_OP_START_ONCE : FSMPM_OP_START, fsname, 0, why.p);
    if (int rc = answer_code(answer, why.p, "Disconnect failed", __func__))
        return rc;
    QVAFsServiceState_t scratch;
    // A caller that passes no state record still needs the state for the wait, so a local one
    // stands in. If a record was passed, it is rewritten by the polls and shows the last state
    // seen.
    QVAFsServiceState_t *st = fsstate ? fsstate : &scratch;
    // Running means registered in two polls in a row.
    int in_a_row = 0;
    for (int poll = 0;; poll++) {
        int found = search(nshandle, fsname, st);
        // A failed search starts the count again, so a manager that registers and then disappears
        // from the list is not reported as running.
        if (found != 0)
            in_a_row = 0;
        else if (st->state == FSM_REGISTERED)
            in_a_row++;
        if (in_a_row >= 2) {
            QVA_TRACE(" Exit: OK: %s: fsname=%s\n", __func__, fsname);
            return 0;
        }
        // timeout counts the pauses of one second; the time spent searching comes on top. Since
        // two polls are needed, 0 times out after the first one. With 1, a manager registered at
        // once is confirmed in the second poll.
        if (poll >= timeout) {
            why.set("Wait timed out");
            return fail(QVA_ETIMEDOUT, __func__, why.p);
        }
        ZrSleepUsec(ONE_SECOND_USEC);
    }
}

int QVAdmin_FSMStartAndWaitOnce(int nshandle, char *fsname, char *hostname, int timeout,
                                QVAFsServiceState_t *fsstate, char *reason)
{
    return QVAdmin_FSMStartAndWaitCore(nshandle, fsname, hostname, timeout, 1, fsstate, reason);
}

int getHApeer(char *peer, size_t peersz)
{
    char path[1024];
    // A result as long as the buffer means the path was cut. That is treated like a missing file:
    // no peer is known, and 0 is returned.
    if (ZrSnprintf(path, sizeof path, "%s/ha_peer", GetZrfsConfigDir()) >= static_cast<int>(sizeof path))
        return 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    // Line reads of at most 254 characters: a longer line arrives in pieces.
    char piece[255];
    int found = 0;
    while (!found && fgets(piece, sizeof piece, f)) {
        size_t n = strlen(piece);
        if (n && piece[n - 1] == '\n')
            piece[--n] = 0;
        if (piece[0] == '#')
            continue;
        char *host = nullptr;
        uint16_t port = 0;
        // Lines that do not parse or have no host part, blank ones included, are passed over, and
        // the search goes on with the next line.
        if (ExtractAddrPort(piece, &host, &port) != 0 || !host || !host[0])
            continue;
        if (strcmp(host, "255.255.255.255") == 0)
            continue;
        // A host that does not fit ends the search with no peer. It is not shortened, because a
        // cut name could reach a different machine, and later lines are not tried.
        if (strlen(host) >= peersz || strlen(host) > 255)
            break;
        memcpy(peer, host, strlen(host) + 1);
        found = 1;
    }
    fclose(f);
    return found;
}

int QVAdmin_FSMStartHA(int nshandle, char *fsname, char *reason)
{
    char local[] = "localhost";
    int rc = QVAdmin_FSMStart(nshandle, fsname, local, reason);
    char peer[QVA_NAME_LEN];
    // The peer is asked only after the local start succeeded. Its result and its text are dropped,
    // so the caller's code and reason describe the local start alone.
    if (rc == 0 && getHApeer(peer, sizeof peer)) {
        char ignored[QVA_REASON_LEN];
        (void)QVAdmin_FSMStart(nshandle, fsname, peer, ignored);
    }
    return rc;
}

int QVAdmin_FSMStartAndWaitHA(int nshandle, char *fsname, int timeout, QVAFsServiceState_t *fsstate, char *reason)
{
    char local[] = "localhost";
    // Only the local manager is waited for. The peer gets a plain start request afterwards, and a
    // successful return says nothing about whether it is up.
    int rc = QVAdmin_FSMStartAndWaitCore(nshandle, fsname, local, timeout, 0, fsstate, reason);
    char peer[QVA_NAME_LEN];
    if (rc == 0 && getHApeer(peer, sizeof peer)) {
        char ignored[QVA_REASON_LEN];
        (void)QVAdmin_FSMStart(nshandle, fsname, peer, ignored);
    }
    return rc;
}

// ---- processes ----

int QVAdmin_ProcessStartAndWait(int nshandle, char *fsname, char *hostname, int timeout, int *cancel,
                                QVAFsServiceState_t *fsstate, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d fsname='%s' hostname='%s' timeout=%d\n", __func__, nshandle,
              fsname ? fsname : "", hostname ? hostname : "", timeout);
    QvaReason why(reason);
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return -1;
    why.set("");
    // The flag is cleared on entry, so a cancel set before the call is lost. The waits below read
    // it again in each round, and it has to be set while they run.
    if (cancel)
        *cancel = 0;
    if (!QVAdmin_Privileged()) {
        why.set("Insufficient privileges.");
        return fail(QVA_EPERM, __func__, why.p);
    }
    int answer;
    {
        FsmPortMap pm;
        memset(&pm, 0, sizeof pm);
        // Unlike the manager starts, this request goes over the caller's own handle. hostname is
        // only traced, and there is no disconnect that could fail.
        QvAdSlotLock l(nshandle);
        answer = FsmPMStartStopFsm(l.fd(), FSMPM_OP_START_ONCE, fsname, &pm, why.p);
    }
    if (int rc = answer_code(answer, why.p, "Disconnect failed", __func__))
        return rc;

    QVAFsServiceState_t scratch;
    QVAFsServiceState_t *st = fsstate ? fsstate : &scratch;
    bool seen = false;
    for (int poll = 0; poll < LAUNCH_POLLS && !seen; poll++) {
        ZrSleepUsec(LAUNCH_POLL_USEC);
        // A short process may no longer be registered when a poll sees it, so the launched flag
        // counts as well. Without it such a process would look as if it had never started and the
        // wait would run to its end.
        seen = search(nshandle, fsname, st) == 0 && (st->state == FSM_REGISTERED || (st->flags & SEEN_LAUNCHED));
        // The cancel is looked at only when the process has not been seen, so a launch noticed in
        // the same poll wins over it.
        if (!seen && cancel && *cancel) {
            why.set("Launch Wait interrupted");
            return fail(QVA_EINTR, __func__, why.p);
        }
    }
    if (!seen) {
        why.set("Launch timed out");
        return fail(QVA_ERETRY, __func__, why.p);
    }
    // A process that had already stopped by the time it was seen needs no run wait, and the call
    // succeeds at once.
    if (st->state != FSM_STOPPED) {
        // The run wait: fast polls first for short processes, slowing down to
        // four a second; its length is measured on the clock.
        uint64_t start = ZrMonotonicUsec();
        // Zero stands for no limit, and a timeout of 0 or less selects it. The clock starts after
        // the launch wait, so the launch time is not charged against the timeout.
        uint64_t limit = timeout > 0 ? uint64_t(timeout) * ONE_SECOND_USEC : 0;
        int rate = RUN_RATE_START, n = 0;
        // One failed search is forgiven, and a success clears the mark. Two in a row end the wait
        // with the code of the second search.
        bool search_failed = false;
        for (;;) {
            int found = search(nshandle, fsname, st);
            if (found == 0 && st->state == FSM_STOPPED)
                break;
            if (found == 0) {
                search_failed = false;
            } else if (search_failed) {
                why.set("Service not found");
                return fail(found, __func__, why.p);
            } else {
                search_failed = true;
            }
            // n counts the polls at the current rate. At 128 a second, n reaches 129 after about
            // one second, becomes 129 / 128 = 1 and the rate drops to 32. About a second later it
            // is 8, then 4, because 8 / 4 = 2 is below the minimum. It stays there.
            if (n > rate && rate > RUN_RATE_MIN) {
                n /= rate;
                rate = rate / 4 > RUN_RATE_MIN ? rate / 4 : RUN_RATE_MIN;
            }
            // Tested after the search, so a process found stopped in the last round counts as
            // success and not as a timeout. The monotonic clock keeps changes of the system time
            // out of the measurement.
            if (limit && ZrMonotonicUsec() - start >= limit) {
                why.set("Wait timed out");
                return fail(QVA_ETIMEDOUT, __func__, why.p);
            }
            if (cancel && *cancel) {
                why.set("Wait interrupted");
                return fail(QVA_EINTR, __func__, why.p);
            }
            n++;
            // At the starting rate this is 1000000 / 128 = 7812 microseconds, at the lowest rate
            // 250000.
            ZrSleepUsec(ONE_SECOND_USEC / uint64_t(rate));
        }
    }
    QVA_TRACE(" Exit: OK: %s: fsname=%s hostname=%s\n", __func__, fsname ? fsname : "", hostname ? hostname : "");
    return 0;
}

int QVAdmin_ProcessStopAndWait(int nshandle, char *fsname, char *hostname, int timeout, int *cancel, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d fsname='%s' hostname='%s' timeout=%d\n", __func__, nshandle,
              fsname ? fsname : "", hostname ? hostname : "", timeout);
    QvaReason why(reason);
    if (cancel)
        *cancel = 0;
    if (QvAdConValidate(nshandle, QVACONN_TYPE_NSCON, nullptr, 0) != 0)
        return -1;
    if (!QVAdmin_Privileged()) {
        why.set("Permission denied");
        return fail(-1, __func__, why.p);
    }
    int answer = start_stop_on(hostname, FSMPM_OP_STOP, fsname, 0, why.p);
    if (int rc = answer_code(answer, why.p, "Disconnect failed", __func__))
        return rc;
    for (int poll = 0;; poll++) {
        QVAFsServiceState_t st;
        // Only an entry that is found and stopped ends the wait successfully. A failed search
        // counts as not stopped yet, and polling goes on.
        if (search(nshandle, fsname, &st) == 0 && st.state == FSM_STOPPED)
            break;
        // A timeout of 0 waits without limit, in contrast to QVAdmin_FSMStartAndWaitCore, where 0
        // allows a single poll. Otherwise it is the number of one-second pauses.
        if (timeout != 0 && poll >= timeout) {
            why.set("Wait timed out");
            return fail(QVA_ETIMEDOUT, __func__, why.p);
        }
        if (cancel && *cancel) {
            why.set("Wait interrupted");
            return fail(QVA_EINTR, __func__, why.p);
        }
        ZrSleepUsec(ONE_SECOND_USEC);
    }
    QVA_TRACE(" Exit: OK: %s: nshandle=%d\n", __func__, nshandle);
    return 0;
}

// ---- stopping managers ----

int _QVAdmin_QVAFsm_StartStopFsm(QVAFsm_t *QVAFsm, QVAFSM_action_t QVAFSM_action, char *Errmsg, int Errmsg_sz)
{
    char host[QVA_NAME_LEN];
    // The list entry holds an address, while the connect takes a host name, so the address is
    // turned into text first. The request goes to the port mapper of the machine where this
    // instance is listed.
    GetHostFromIp(&QVAFsm->ip_address, host);
    QVA_DETAIL("QVA StartStopFsm: h='%s' QVA action=%d\n", host, static_cast<int>(QVAFSM_action));
    // A size of 0 means there is no buffer to write to. Each write to Errmsg below is guarded by
    // it, so a null pointer or a size of 0 or less is accepted.
    size_t esz = Errmsg && Errmsg_sz > 0 ? static_cast<size_t>(Errmsg_sz) : 0;
    if (esz)
        Errmsg[esz - 1] = 0;
    int op;
    switch (QVAFSM_action) {
    case QVAFSM_ACTION_START:
        op = FSMPM_OP_START;
        break;
    case QVAFSM_ACTION_STOP:
        op = FSMPM_OP_STOP;
        break;
    case QVAFSM_ACTION_FAILOVER:
        op = FSMPM_OP_STOP_FAILOVER;
        break;
    default:
        QVA_ERROR("QVA StartStopFsm: Invalid QVA action=%d\n", static_cast<int>(QVAFSM_action));
        if (esz)
            ZrSnprintf(Errmsg, esz, "Invalid FSM Action (%d)", static_cast<int>(QVAFSM_action));
        return -1;
    }
    // The request's reason has a buffer of its own; the caller's may be
    // shorter and gets it cut.
    char why[QVA_REASON_LEN] = "";
    int h = QVAdmin_NSConnect(host, why);
    if (h < 0) {
        QVA_ERROR("QVA StartStopFsm: Connect failed ERROR=%d\n", -h);
        if (esz)
            qva_copy_text(Errmsg, esz, why);
        return -1;
    }
    FsmPortMap pm;
    memset(&pm, 0, sizeof pm);
    // Name and port from the list entry go into the request together, so it refers to the instance
    // that the caller picked.
    pm.port = static_cast<uint16_t>(QVAFsm->port);
    char name[QVA_NAME_LEN];
    qva_copy_text(name, sizeof name, QVAFsm->name);
    int answer = QvAdLocked(h, [&](int fd) { return FsmPMStartStopFsm(fd, op, name, &pm, why); });
    // Copied before the disconnect, so that a failed disconnect can replace it with its own
    // message. It is copied after a success too and may then be empty.
    if (esz)
        qva_copy_text(Errmsg, esz, why);
    // A failed disconnect gives -1 even if the port mapper had accepted the request, so -1 here
    // does not prove that nothing changed.
    if (QVAdmin_NSDisconnect(h) != 0) {
        QVA_ERROR("QVA StartStopFsm: Disonnect failed ERROR=%d\n", -1);
        if (esz)
            ZrSnprintf(Errmsg, esz, "NS Disconnect failed (error %d)", -1);
        return -1;
    }
    QVA_TRACE(" Exit: QVA StartStopFsm: FSM err=%d\n", answer);
    return QVAdmin_MapStartStopAnswer(answer);
}

int QVAdmin_FSMStop(int pmhandle, char *fsname, int fail_over, char *reason)
{
    QVA_TRACE("Enter: %s: hndl=%d fs='%s' fail=%d\n", __func__, pmhandle, fsname ? fsname : "", fail_over);
    QvaReason why(reason);
    if (QvAdConValidate(pmhandle, QVACONN_TYPE_NSCON, why.p, QVA_REASON_LEN) != 0)
        return -1;
    if (!QVAdmin_Privileged())
        return QVA_EPERM;
    QVAFsmList_t fsm;
    // Negative means the lookup failed and positive that no instance matched. The two are told
    // apart so the caller gets -1 for the first and QVA_ENOENT for the second.
    int found = QVAdmin_NSFsmLocate(pmhandle, fsname, -1, &fsm);
    if (found < 0) {
        why.set("Locating the active FSM failed");
        return fail(-1, __func__, why.p);
    }
    if (found != 0) {
        why.set("No FSM found");
        return fail(QVA_ENOENT, __func__, why.p);
    }
    char host[QVA_NAME_LEN];
    QVAdmin_GetHostFromIp(&fsm.ip_address, host);
    // Only the exact value 1 asks for a stop with failover; other nonzero values are a plain stop.
    // The request goes to the host of the located instance, which need not be the one behind
    // pmhandle.
    int answer = start_stop_on(host, fail_over == 1 ? FSMPM_OP_STOP_FAILOVER : FSMPM_OP_STOP, fsm.name,
                               static_cast<uint16_t>(fsm.port), why.p);
    if (answer == -2) {
        why.set("Disconnect failed");
        return fail(-1, __func__, why.p);
    }
    QVA_TRACE(" Exit: %s: hndl=%d fs='%s' fail=%d FSMERR=%d\n", __func__, pmhandle, fsname ? fsname : "", fail_over,
              answer);
    return QVAdmin_MapStartStopAnswer(answer);
}

int QVAdmin_FSMStopByHost(int nshandle, char *fsname, char *hostname, char *reason)
{
    QVA_TRACE("Enter: %s: nshndl=%d fs='%s' host='%s'\n", __func__, nshandle, fsname ? fsname : "",
              hostname ? hostname : "");
    QvaReason why(reason);
    if (int refused = may_stop(nshandle, why))
        return refused;
    const char *fs = fsname ? fsname : "";
    const char *hn = hostname ? hostname : "";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *ai = nullptr;
    // A null hostname is not given to the resolver but treated as an unknown name, and so takes
    // the error path below. The canonical name asked for in the hints is used for the trace only.
    int gai = hostname ? ZrResolve(hostname, &hints, &ai) : EAI_NONAME;
    if (gai != 0 || !ai) {
        QVA_ERROR("%s: ERROR %d: gethostbyname(%s)\n", __func__, gai, hn);
        ZrFreeResolved(ai);
        why.set("Unknown Host");
        return QVA_ENOENT;
    }
    if (qva_trace_on(QVA_DEBUG_GENERAL)) {
        __zrfs_debugfn(0, "Hostent structure:\n");
        __zrfs_debugfn(0, "\tHostname: %s\n", ai->ai_canonname ? ai->ai_canonname : hn);
        __zrfs_debugfn(0, "\tType: %d\n", ai->ai_family);
        __zrfs_debugfn(0, "\tLength: %d\n", static_cast<int>(ai->ai_addrlen));
    }
    // Every answer of either family is kept, IPv4 in the mapped form.
    in46addr_t addrs[QVA_ADDR_MAXCNT];
    int naddrs = 0;
    for (const struct addrinfo *p = ai; p; p = p->ai_next) {
        if (naddrs == QVA_ADDR_MAXCNT) {
            QVA_DETAIL("WARNING: %s reached QVA_ADDR_MAXCNT\n", __func__);
            break;
        }
        // The length is checked before the cast, so a short address record is not read as a full
        // one. Such a record lands in the last branch and is skipped.
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in)) {
            ZrInToMapped(reinterpret_cast<const struct sockaddr_in *>(p->ai_addr)->sin_addr, &addrs[naddrs++]);
        } else if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(struct sockaddr_in6)) {
            addrs[naddrs++] = reinterpret_cast<const struct sockaddr_in6 *>(p->ai_addr)->sin6_addr;
        } else {
            QVA_ERROR("%s: Unsupported address type: %d\n", __func__, p->ai_family);
        }
    }
    ZrFreeResolved(ai);

    char listwhy[QVA_REASON_LEN];
    // The fixed limit ends the walk even if the list never reports its end. Normally QVA_EOF does
    // that much earlier.
    for (int ordinal = 0; ordinal < QVA_ORDINAL_LIMIT; ordinal++) {
        QVAFsmList_t e;
        int rc = QVAdmin_NSListFsm(nshandle, ordinal, &e, listwhy);
        if (rc == QVA_EOF)
            break;
        if (rc < 0) {
            QVA_ERROR("%s: ERROR %d: nshndl=%d fs='%s' host='%s'\n", __func__, rc, nshandle, fs, hn);
            return rc;
        }
        // A positive code other than QVA_EOF concerns this ordinal alone, so the walk goes on with
        // the next one. Negative codes have already ended the call above.
        if (rc != 0 || strncmp(e.name, fs, QVA_NAME_LEN) != 0)
            continue;
        bool local = IsLocalAddr(&e.ip_address) != 0;
        for (int i = 0; i < naddrs; i++) {
            if (qva_trace_on(QVA_DEBUG_GENERAL)) {
                char t[256], c[256];
                __zrfs_debugfn(0, "%s: Ord=%d Addr#=%d: Trg=%s@%s Cur=%s@%s\n", __func__, ordinal, i, fs,
                               RawIp(&addrs[i], t), e.name, RawIp(&e.ip_address, c));
            }
            // Equal addresses match directly. A manager on this machine may also be listed under a
            // network address while the caller said "localhost"; then the bytes differ, and the
            // entry counts because it is local and the wanted address is loopback.
            if (memcmp(&addrs[i], &e.ip_address, sizeof addrs[i]) != 0 && !(local && is_loopback(&addrs[i])))
                continue;
            QVA_DETAIL("QVAdmin_FSMStopByHost found it!\n");
            // The first matching entry is the only one acted on, and its result is the result of
            // the call.
            int r = _QVAdmin_QVAFsm_StartStopFsm(&e, QVAFSM_ACTION_STOP, why.p, QVA_REASON_LEN);
            if (r == 0)
                QVA_TRACE(" Exit: %s: nshndl=%d fs='%s' host='%s'\n", __func__, nshandle, fs, hn);
            else
                QVA_ERROR("%s: ERROR %d: nshndl=%d fs='%s' host='%s'\n", __func__, r, nshandle, fs, hn);
            return r;
        }
    }
    QVA_ERROR("QVadmin_FSMStopByHost: ERROR: FSM not found\n");
    why.set("FSM not found (incorrect name or not a backchannel IP address)");
    QVA_ERROR("%s: ERROR %d: nshndl=%d fs='%s' host='%s'\n", __func__, QVA_EOF, nshandle, fs, hn);
    return QVA_EOF;
}

// The wait for one stopped instance. pm_handle: the caller's port-mapper
// handle (used for a loopback host), or -1 with pmsock the caller's socket.
// Takes whole seconds from *budget. 0 stopped or gone, 8 out of time, -1
// when the list could not be read or the host not reached.
static int wait_gone(int pm_handle, int pmsock, const char *name, const char *host, int *budget)
{
    if (!QVAdmin_Ready()) {
        QVA_ERROR("QV Admin module is not initialized");
        return -1;
    }
    QVA_TRACE("WaitForStoppedFsm: Wait for %s on %s to go away.\n", name, host);
    in46addr_t addr;
    if (GetHostByName(host, &addr) != 0) {
        char err[256];
        QVA_ERROR("WaitForStoppedFsm: GetHostByName(%s) failed: %s\n", host, _FormatSysError(errno, err, sizeof err));
        return -1;
    }
    // Three ways to read the list meet here: the caller's handle for a loopback host, the caller's
    // socket when that handle is -1, and an own connection for a remote host. Only the last is
    // recorded in own, as it alone must be closed at the end.
    int h = pm_handle;
    int own = -1;
    in46addr_t lo;
    if (IsLoopbackHostname(host, &lo)) {
        QVA_TRACE("WaitForStoppedFsm: Need to find an fsm with a local IP address at %s\n", host);
    } else {
        QVA_TRACE("WaitForStoppedFsm: Need to find an fsm at %s\n", host);
        char why[QVA_REASON_LEN] = "";
        char hostcopy[QVA_NAME_LEN];
        qva_copy_text(hostcopy, sizeof hostcopy, host);
        own = QVAdmin_NSConnect(hostcopy, why);
        if (own < 0) {
            QVA_TRACE("WaitForStoppedFsm: QVAdmin_NSConnect(%s) failed: %s\n", host, why);
            return -1;
        }
        h = own;
    }
    int result = 0;
    for (;;) {
        bool stopped = false, listed = false, failed = false;
        for (int ordinal = 0; ordinal < QVA_ORDINAL_LIMIT; ordinal++) {
            FsmPortMap pm;
            memset(&pm, 0, sizeof pm);
            char why[QVA_REASON_LEN] = "";
            int rc;
            if (h >= 0) {
                // The slot is locked for one list request at a time, so other users of the handle
                // get their turn between the entries and during the pauses.
                QvAdSlotLock l(h);
                rc = FsmPMListLocalFsm(l.fd(), ordinal, &pm, why);
            } else {
                rc = FsmPMListLocalFsm(pmsock, ordinal, &pm, why);
            }
            if (rc != 0) {
                // A positive code is the normal end of the list and a negative one a failed read.
                // The difference decides below whether a missing entry means gone or unknown.
                failed = rc < 0;
                break;
            }
            char on[256];
            QVA_TRACE("need=%s found=%s pid=%d on=%s\n", name, pm.fsmname, static_cast<int>(pm.pid),
                      RawIp(&pm.ipaddr, on));
            // The first entry with the name decides the round; later entries of the same name are
            // not looked at.
            if (strncmp(pm.fsmname, name, QVA_NAME_LEN) != 0)
                continue;
            LocalPortMap_t lpm;
            FsmPMLocalState(&pm, &lpm);
            stopped = lpm.state == FSM_STOPPED;
            listed = true;
            QVA_TRACE("WaitForStoppedFsm: Found %s at %s. stopped = %d\n", name, host, stopped ? 1 : 0);
            break;
        }
        // An entry that is no longer listed counts as stopped, but only if the list was read to
        // its end. After a failed read nothing is known, so the result is -1.
        if (!listed) {
            QVA_TRACE("WaitForStoppedFsm: Didn't find %s on %s Wait is over.\n", name, host);
            result = failed ? -1 : 0;
            break;
        }
        if (stopped)
            break;
        // The budget is tested after the look at the list, so a budget of 0 still gets one look
        // and can return success for an instance already stopped.
        if (*budget <= 0) {
            result = QVA_ETIMEDOUT;
            break;
        }
        ZrSleepUsec(ONE_SECOND_USEC);
        --*budget;
    }
    // A failed disconnect turns only a success into -1. A timeout or an earlier failure keeps its
    // own code.
    if (own >= 0 && QVAdmin_NSDisconnect(own) != 0 && result == 0)
        result = -1;
    return result;
}

int WaitForStoppedFsm(int pmsock, char *fsmname, char *hostname, int *timeout, int locked)
{
    // A null timeout works as a budget of 0: one look, no pause. Otherwise the seconds left over
    // are written back, so a caller can spend one budget over several waits.
    int budget = timeout ? *timeout : 0;
    int rc = wait_gone(-1, pmsock, fsmname ? fsmname : "", hostname ? hostname : "", &budget);
    if (timeout)
        *timeout = budget;
    return rc;
}

int QVAdmin_FSMStopAndWait(int nshandle, char *fsname, int timeout, char *reason)
{
    QVA_TRACE("Enter: %s: nshandle=%d fs='%s' timeout=%d\n", __func__, nshandle, fsname ? fsname : "", timeout);
    QvaReason why(reason);
    if (int refused = may_stop(nshandle, why))
        return refused;
    const char *fs = fsname ? fsname : "";
    // One budget serves all the instances in both passes, so a slow stand-by leaves less time for
    // the active manager.
    int budget = timeout;
    // Stand-by instances go first, so the active one does not fail over to them.
    for (int pass = 0; pass < 2; pass++) {
        for (int ordinal = 0; ordinal < QVA_ORDINAL_LIMIT; ordinal++) {
            QVAFsmList_t e;
            char listwhy[QVA_REASON_LEN];
            int rc = QVAdmin_NSListFsm(nshandle, ordinal, &e, listwhy);
            if (rc == QVA_EOF)
                break;
            // Code 3 passes over this ordinal only. Other nonzero codes apart from QVA_EOF end the
            // whole call, and instances asked to stop before that are not started again.
            if (rc == 3)
                continue;
            if (rc != 0) {
                QVA_ERROR("QVAdmin_FSMStopAndWait: ERROR=%d\n", rc);
                return rc;
            }
            // The first pass leaves out entries in state 2, and the second takes each entry with
            // the name. The list is read afresh in the second pass, because stopping instances may
            // have changed it.
            if (strncmp(e.name, fs, QVA_NAME_LEN) != 0 || (pass == 0 && e.state == 2))
                continue;
            int r = _QVAdmin_QVAFsm_StartStopFsm(&e, QVAFSM_ACTION_STOP, why.p, QVA_REASON_LEN);
            if (r < 0) {
                QVA_ERROR("QVAdmin_FSMStopAndWait: ERROR=%d\n", -1);
                return -1;
            }
            // Only an accepted stop is waited for. A positive code from the request is passed over
            // and the walk goes on, while a negative one has ended the call above.
            if (r == 0) {
                char host[QVA_NAME_LEN];
                GetHostFromIp(&e.ip_address, host);
                (void)wait_gone(nshandle, -1, e.name, host, &budget);
            }
            if (budget <= 0)
                break;
        }
    }
    QVA_DETAIL("QVAdmin_FSMStopAndWait: SUCCESS\n");
    return 0;
}
