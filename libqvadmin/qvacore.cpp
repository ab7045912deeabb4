// Library set-up and teardown, the connection table and its matching rule,
// status texts, reason buffers and small formatting helpers.
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "authlib/qvauth.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libqvadmin/qvadmin_int.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"

// Keeps a fixed table of connections to FSMPM and FSM peers, which callers name by table index and
// may share by reference count. Set-up comes first: it creates the mutexes once, empties the table
// and then marks the library ready; teardown closes the sockets but leaves the mutexes for a later
// set-up. A connect finds or claims a slot under con_list_lock, then pings or opens its socket
// under the slot's sendrecv_lock. Release drops a reference and closes the socket with the last
// one. The remaining functions turn codes, sizes and states into text and keep no state.
qv_connection_t QVAdminConnection[QVA_MAX_CONNECTIONS];
thread_mutex_t con_list_lock;
// Not part of the table's locking: the configuration calls hold it around the parser's globals.
// They ask QVAdmin_MutexReady first, because it cannot be locked before the first set-up has
// created it.
thread_mutex_t parser_lock;

namespace {

// Library flags: written under con_list_lock (or by the once-only set-up),
// read anywhere.
std::atomic<int> qva_ready{0};
std::atomic<int> qva_privileged{0};
std::atomic<int> qva_mutex_ready{0};
std::once_flag qva_mutex_once;

// Trace bits for QVAdmin_Init. A first call shows 0x5 (no mutexes yet, first set-up), a repeated
// call 0x8, and a set-up after a teardown 0x4, since the mutexes are still there.
enum { DBG_NO_MUTEX = 0x1, DBG_FIRST = 0x4, DBG_AGAIN = 0x8 };

// Runs once per process through qva_mutex_once, so a lock is never initialized again while another
// thread may hold it. A mutex that cannot be made is reported through DoPanic.
void create_mutexes()
{
    if (zr_thread_mutex_init(&con_list_lock, nullptr) != 0)
        DoPanic("qvadminlib: ", "qvadminlib: failed to initialize con_list_lock mutex", 1, __FILE__, __LINE__);
    if (zr_thread_mutex_init(&parser_lock, nullptr) != 0)
        DoPanic("qvadminlib: ", "qvadminlib: failed to initialize parser_lock mutex", 1, __FILE__, __LINE__);
    for (auto &s : QVAdminConnection) {
        if (zr_thread_mutex_init(&s.sendrecv_lock, nullptr) != 0)
            DoPanic("qvadminlib: ", "qvadminlib: failed to initialize a connection mutex", 1, __FILE__, __LINE__);
        // The table starts zeroed and 0 is a valid descriptor number, so "no socket" has to be
        // written as -1.
        s.fd = -1;
    }
    // Set last, so whoever reads 1 finds all the locks created.
    qva_mutex_ready.store(1);
}

// Empties a slot; its lock stays. Caller holds con_list_lock (and the slot
// lock while the slot may be in use).
void clear_slot(qv_connection_t *s)
{
    // Cleared field by field: a memset over the whole slot would also wipe its mutex. CLOSED is
    // what marks a slot as free to the search in QvAdConConnectMsecs.
    s->type.store(QVACONN_TYPE_CLOSED);
    s->fd = -1;
    memset(s->hostname, 0, sizeof s->hostname);
    memset(s->fsname, 0, sizeof s->fsname);
    s->fspriority = 0;
    s->ref_count = 0;
    s->capabilities = 0;
    s->flags = 0;
}

void put_text(char *dst, size_t dstsz, const char *text)
{
    if (dst && dstsz)
        ZrSnprintf(dst, dstsz, "%s", text);
}

}  // namespace

// Copies at most cap - 1 bytes and always terminates: "abcdef" into a field of 4 becomes "abc".
// src need not be terminated within that length, and a null src gives an empty text. Unlike
// put_field, it cuts a long text without telling the caller.
void qva_copy_text(char *dst, size_t cap, const char *src)
{
    if (!dst || cap == 0)
        return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = 0;
}

int QVAdmin_Ready(void) { return qva_ready.load(); }
int QVAdmin_Privileged(void) { return qva_privileged.load(); }
// Stays 1 after a teardown, while QVAdmin_Ready goes back to 0. The configuration calls test this
// one, as they need only parser_lock and not the connection table.
int QVAdmin_MutexReady(void) { return qva_mutex_ready.load(); }

// May be called repeatedly and from several threads: the mutexes are made once, and con_list_lock
// lets one caller do the set-up while the others then find the library ready. The result is 0 on
// every return.
int QVAdmin_Init(void)
{
    LibraryInit();
    AuthenticationInit();
    unsigned dbg = qva_mutex_ready.load() ? 0 : DBG_NO_MUTEX;
    std::call_once(qva_mutex_once, create_mutexes);
    bool first = false;
    thread_mutex_lock(&con_list_lock);
    if (qva_ready.load()) {
        AuthenticationInit();
        dbg |= DBG_AGAIN;
    } else {
        for (auto &s : QVAdminConnection)
            clear_slot(&s);
        qva_privileged.store(PrivCheck());
        configure_branding();
        // Stored after the slots are emptied and the privilege is known, because connects test
        // this flag without holding the lock.
        qva_ready.store(1);
        first = true;
        dbg |= DBG_FIRST;
    }
    thread_mutex_unlock(&con_list_lock);
    if (first)
        QVAdmin_DebugInit(nullptr);
    QVA_TRACE(" QVAdmin_Init: Done: dbg_tracks=0x%X\n", dbg);
    return 0;
}

int QVAdmin_Teardown(void)
{
    QVA_TRACE("Enter: %s\n", __func__);
    // Before the first set-up there is no lock to take and no slot in use, so only the closing
    // debug step is left to do.
    if (qva_mutex_ready.load()) {
        thread_mutex_lock(&con_list_lock);
        // A second teardown ends here and so does not run QVAdmin_DebugAtExit again.
        if (!qva_ready.load()) {
            thread_mutex_unlock(&con_list_lock);
            QVA_TRACE(" Exit: OK: %s: QVAdmin was not ready though.\n", __func__);
            return 0;
        }
        for (auto &s : QVAdminConnection) {
            int t = s.type.load();
            if ((t != QVACONN_TYPE_NSCON && t != QVACONN_TYPE_FSMCON) || s.fd == -1)
                continue;
            // An exchange in flight on another thread ends at once; its lock
            // is then free, and the descriptor is closed only after it, so
            // nobody uses it once the number is handed out again.
            shutdown(s.fd, SHUT_RDWR);
            thread_mutex_lock(&s.sendrecv_lock);
            close(s.fd);
            clear_slot(&s);
            thread_mutex_unlock(&s.sendrecv_lock);
        }
        // Cleared while the table's lock is still held, so a set-up on another thread runs either
        // wholly before or wholly after this teardown.
        qva_ready.store(0);
        thread_mutex_unlock(&con_list_lock);
    }
    QVA_TRACE(" Exit: OK: %s\n", __func__);
    QVAdmin_DebugAtExit();
    return 0;
}

// ---- connection table ----

int _QvAdConIsMatch(const qv_connection_t *slot, const char *hostname, const char *fsname)
{
    // A private connection never matches, so its slot is not shared even with a connect to the
    // same host and name.
    if (slot->type.load() == QVACONN_TYPE_CLOSED || (slot->flags & QVACONN_PRIVATE))
        return 0;
    // Null and empty count as the same name, just as the slot stores a missing host or FSM name as
    // an empty text.
    const char *h = hostname ? hostname : "";
    const char *f = fsname ? fsname : "";
    return strncmp(slot->hostname, h, QVA_NAME_LEN) == 0 && strncmp(slot->fsname, f, QVA_NAME_LEN) == 0;
}

// The index stays meaningful only while the caller holds con_list_lock; after that the slot may be
// released and taken for another peer.
int _QvAdConFind(const char *hostname, const char *fsname)
{
    for (int i = 0; i < QVA_MAX_CONNECTIONS; i++)
        if (_QvAdConIsMatch(&QVAdminConnection[i], hostname, fsname))
            return i;
    return -1;
}

namespace {

// Gives back the reference of a connect that failed after the table's lock
// was let go; the last one empties the slot. slot_held: the slot's lock is
// the caller's (a connect with HaveLock), else it is free here.
void drop_failed_ref(qv_connection_t *s, bool slot_held)
{
    // The table's lock comes before the slot's, the same order as in release and teardown. Other
    // threads may still hold references to this slot, so the count decides whether it is emptied.
    thread_mutex_lock(&con_list_lock);
    // A teardown meanwhile has emptied the slot already.
    if (s->type.load() != QVACONN_TYPE_CLOSED && --s->ref_count <= 0) {
        if (!slot_held)
            thread_mutex_lock(&s->sendrecv_lock);
        if (s->fd != -1)
            close(s->fd);
        clear_slot(s);
        if (!slot_held)
            thread_mutex_unlock(&s->sendrecv_lock);
    }
    thread_mutex_unlock(&con_list_lock);
}

}  // namespace

// Yields a table index in QvAdFdOut, not a socket, and returns 0; a failure gives -1 there, a QVA_
// code as result and a text in ErrMsg. HaveLock tells that the caller already holds the lock of
// the slot that will be found, which is then neither taken nor released here.
int QvAdConConnectMsecs(char *QvAdHostname, char *QvAdFsmName, int *QvAdFdOut, char *ErrMsg, size_t ErrMsgSz,
                        int flags, int HaveLock, int msecs, uint16_t altport)
{
    char msg[QVA_REASON_LEN] = "";
    put_text(ErrMsg, ErrMsgSz, "");
    // An empty name means the same as none: without an FSM name the connection goes to the FSMPM.
    if (QvAdFsmName && !QvAdFsmName[0])
        QvAdFsmName = nullptr;
    const char *host = QvAdHostname && QvAdHostname[0] ? QvAdHostname : nullptr;
    // Declared before the first goto, since C++ does not allow a jump to fail past an initialized
    // variable.
    int h = -1;
    int result = 0;
    bool took_lock = false;
    qv_connection_t *s = nullptr;
    if (!qva_ready.load()) {
        ZrSnprintf(msg, sizeof msg, "QV Admin Connect: Library not ready.");
        result = QVA_ENOTREADY;
        goto fail;
    }
    // The table's lock covers finding or taking a slot and its reference,
    // never a wait for the slot's own lock, a check or a (re)connect: those
    // may last as long as an exchange with a peer that does not answer, and
    // would hold up every connect, release and lookup of the process.
    thread_mutex_lock(&con_list_lock);
    h = (flags & QVACONN_PRIVATE) ? -1 : _QvAdConFind(host, QvAdFsmName);
    if (h >= 0) {
        // The reference keeps the slot while its lock is awaited.
        s = &QVAdminConnection[h];
        s->ref_count++;
        thread_mutex_unlock(&con_list_lock);
        if (!HaveLock) {
            thread_mutex_lock(&s->sendrecv_lock);
            took_lock = true;
        }
        if (s->type.load() == QVACONN_TYPE_CLOSED) {
            // Emptied by a teardown while this connect waited.
            if (took_lock)
                thread_mutex_unlock(&s->sendrecv_lock);
            // No reference is given back on this path: clear_slot has already reset the count.
            ZrSnprintf(msg, sizeof msg, "QV Admin Connect: Library not ready.");
            result = QVA_ENOTREADY;
            goto fail;
        }
        // A shared socket may have died since its last use, so it is pinged before it is handed
        // out again.
        if (s->fd != -1) {
            char why[QVA_REASON_LEN] = "";
            int err = s->type.load() == QVACONN_TYPE_FSMCON ? FsmPing(s->fd, why, sizeof why)
                                                             : FsmPMPing(s->fd, why, sizeof why);
            if (err != 0) {
                // If the reconnect below succeeds, this text only reaches the log and ErrMsg stays
                // empty; if it fails, the reconnect's message replaces it.
                ZrSnprintf(msg, sizeof msg, "QvAdmin Connect: Error %d pinging %s%s%s on fd %d", err, s->hostname,
                           s->fsname[0] ? " FSM=" : "", s->fsname, s->fd);
                QVA_ERROR("%s\n", msg);
                // The old socket goes before the reconnect takes a new one.
                close(s->fd);
                __atomic_store_n(&s->fd, -1, __ATOMIC_RELAXED);
            }
        }
    } else {
        for (int i = 0; i < QVA_MAX_CONNECTIONS; i++)
            if (QVAdminConnection[i].type.load() == QVACONN_TYPE_CLOSED) {
                h = i;
                break;
            }
        if (h < 0) {
            thread_mutex_unlock(&con_list_lock);
            ZrSnprintf(msg, sizeof msg, "QV Admin Connect: Too many open connections.");
            result = QVA_ETABLEFULL;
            goto fail;
        }
        // A free slot's lock is nobody's: taken at once.
        s = &QVAdminConnection[h];
        thread_mutex_lock(&s->sendrecv_lock);
        took_lock = true;
        clear_slot(s);
        qva_copy_text(s->hostname, sizeof s->hostname, host);
        if (QvAdFsmName) {
            qva_copy_text(s->fsname, sizeof s->fsname, QvAdFsmName);
            s->type.store(QVACONN_TYPE_FSMCON);
        } else {
            s->type.store(QVACONN_TYPE_NSCON);
        }
        s->ref_count = 1;
        s->flags = flags;
        // From here other connects can find the slot by name. They add their reference and then
        // wait for its lock, which is kept until the socket is open or the attempt has failed.
        thread_mutex_unlock(&con_list_lock);
    }
    // Reached for a new slot, after a failed ping, or after another thread's failed attempt. Say A
    // claims the slot (count 1) and B joins (count 2): A's connect fails and drops the count to 1,
    // then B finds -1 and tries for itself. If B fails too, the count reaches 0 and the slot is
    // emptied.
    if (s->fd == -1) {
        char why[QVA_REASON_LEN] = "";
        int fd;
        if (s->type.load() == QVACONN_TYPE_FSMCON) {
            uint32_t caps = 0;
            fd = FsmGetSocketMsecs(host, s->fsname, 0, why, sizeof why, 1, &caps, msecs, altport);
            if (fd >= 0)
                s->capabilities = caps;
        } else {
            fd = FsmPMConnectMsecs(host, why, sizeof why, msecs, altport);
        }
        if (fd < 0) {
            if (s->fsname[0])
                ZrSnprintf(msg, sizeof msg, "QvAdmin Connect: (Re)connect failed to MDC '%s' at '%s' - %s", s->fsname,
                           host ? host : "", why);
            else
                ZrSnprintf(msg, sizeof msg, "QvAdmin Connect: (Re)connect failed to FSMPM at '%s' - %s",
                           host ? host : "", why);
            // Let go before drop_failed_ref, which takes the table's lock and then this one itself
            // when told that the slot is not held.
            if (took_lock)
                thread_mutex_unlock(&s->sendrecv_lock);
            drop_failed_ref(s, !took_lock);
            result = QVA_ECONNECT;
            goto fail;
        }
        __atomic_store_n(&s->fd, fd, __ATOMIC_RELAXED);
    }
    if (took_lock)
        thread_mutex_unlock(&s->sendrecv_lock);
    if (QvAdFdOut)
        *QvAdFdOut = h;
    return 0;

fail:
    if (QvAdFdOut)
        *QvAdFdOut = -1;
    put_text(ErrMsg, ErrMsgSz, msg);
    if (msg[0])
        QVA_ERROR("** ERROR ** %s\n", msg);
    return result;
}

// The usual connect: a limit of 5000 milliseconds and no alternative port.
int QvAdConConnect(char *QvAdHostname, char *QvAdFsmName, int *QvAdFdOut, char *ErrMsg, size_t ErrMsgSz, int flags,
                   int HaveLock)
{
    return QvAdConConnectMsecs(QvAdHostname, QvAdFsmName, QvAdFdOut, ErrMsg, ErrMsgSz, flags, HaveLock, 5000, 0);
}

// Checks the index range and the slot's type without a lock, so the answer can be outdated as soon
// as it is given. With QVACONN_TYPE_ANY even a closed slot passes.
int QvAdConValidate(int QvAdConnFd, int QvAdConnType, char *ErrMsg, size_t ErrMsgSz)
{
    char msg[QVA_REASON_LEN];
    if (!qva_ready.load()) {
        ZrSnprintf(msg, sizeof msg, "The QV Admin library has not been initialized.");
    } else if (QvAdConnFd < 0 || QvAdConnFd >= QVA_MAX_CONNECTIONS) {
        ZrSnprintf(msg, sizeof msg, "Invalid connection handle: %d\n", QvAdConnFd);
    } else {
        int t = QVAdminConnection[QvAdConnFd].type.load();
        if (QvAdConnType == QVACONN_TYPE_ANY || t == QvAdConnType)
            return 0;
        ZrSnprintf(msg, sizeof msg, "Invalid connection type. Expected %d but type is %d.\n", QvAdConnType, t);
    }
    QVA_ERROR("%s", msg);
    if (ErrMsg && ErrMsgSz)
        put_text(ErrMsg, ErrMsgSz, msg);
    return -1;
}

// handle must be a valid table index. The caller must not hold the slot's lock, as giving back the
// last reference takes it. Releasing a closed slot does nothing.
int QvAdConRelease(int handle, bool logbad)
{
    thread_mutex_lock(&con_list_lock);
    qv_connection_t *s = &QVAdminConnection[handle];
    if (s->type.load() != QVACONN_TYPE_CLOSED) {
        if (s->ref_count > 1) {
            s->ref_count--;
        } else {
            if (logbad && s->ref_count < 1)
                QVA_ERROR("QVAdmin_NSDisconnect bad ref count (%d).\n", s->ref_count);
            // Closed under the slot lock: an exchange of a careless sharer
            // ends at once (the shutdown) and finishes before the number can
            // be handed out again, so the table's lock is not held long.
            if (s->fd != -1)
                shutdown(s->fd, SHUT_RDWR);
            thread_mutex_lock(&s->sendrecv_lock);
            if (s->fd != -1)
                close(s->fd);
            clear_slot(s);
            thread_mutex_unlock(&s->sendrecv_lock);
        }
    }
    thread_mutex_unlock(&con_list_lock);
    return 0;
}

int QVAConnStat(int QvAdFd, QVAConn_t *QVAConn)
{
    // Zeroed before the checks, so a refused handle leaves no old values behind. A closed slot in
    // range is not an error: it is reported with its closed type and result 0.
    memset(QVAConn, 0, sizeof *QVAConn);
    if (!qva_ready.load() || QvAdFd < 0 || QvAdFd >= QVA_MAX_CONNECTIONS)
        return QvAdConValidate(QvAdFd, QVACONN_TYPE_ANY, nullptr, 0);
    thread_mutex_lock(&con_list_lock);
    const qv_connection_t *s = &QVAdminConnection[QvAdFd];
    QVAConn->QVAC_fd = QvAdFd;
    QVAConn->QVAC_conntype = static_cast<QVAC_ConnType_t>(s->type.load());
    QVAConn->QVAC_capabilities = s->capabilities;
    QVAConn->QVAC_ref_count = s->ref_count;
    qva_copy_text(QVAConn->QVAC_hostname, sizeof QVAConn->QVAC_hostname, s->hostname);
    qva_copy_text(QVAConn->QVAC_fsname, sizeof QVAConn->QVAC_fsname, s->fsname);
    thread_mutex_unlock(&con_list_lock);
    return 0;
}

// ---- codes, buffers, helpers ----

char *QVAdmin_Error2String(int error)
{
    // The position is the error code, so a new text goes at the end. The results are constants
    // behind a char pointer: callers must neither change nor free them.
    static const char *const texts[] = {
        "No Error.",
        "Permission denied.",
        "Entry not found.",
        "Object already exists.",
        "No configuration.",
        "Object is not local.",
        "End of file/list.",
        "Retry from start.",
        "A timeout occured.",
        "The operation was interrupted.",
        "Blocked by HA operation.",
        "Blocaked by HA mis-configuration.",
        "Non-approved daemon.",
    };
    if (error >= 0 && error < static_cast<int>(sizeof texts / sizeof texts[0]))
        return const_cast<char *>(texts[error]);
    if (error == QVA_ENOTSUP)
        return const_cast<char *>("Operation is not supported.");
    return const_cast<char *>("Unknown error.");
}

// Zeroed, so the buffer reads as an empty text until something is written. The result is null when
// memory runs out; otherwise it is given back through QVAdmin_FreeReasonBuffer.
char *QVAdmin_AllocReasonBuffer(void) { return static_cast<char *>(calloc(1, QVA_REASON_LEN)); }

void QVAdmin_FreeReasonBuffer(char *buffer) { free(buffer); }

// Units are powers of 1024, and a unit is used only above its own size: 1024 gives "1024.00" and
// "B", 1536 gives "1.50" and "KB". The longest results are "1024.00" and two unit letters, so
// value_str needs 8 bytes and unit_str 3.
void QVAdmin_SizeStr(uint64_t size, char *value_str, char *unit_str)
{
    static const struct {
        unsigned shift;
        const char *unit;
    } units[] = {{60, "EB"}, {50, "PB"}, {40, "TB"}, {30, "GB"}, {20, "MB"}, {10, "KB"}};
    const char *unit = "B";
    uint64_t div = 1;
    for (auto &u : units)
        if (size > (uint64_t{1} << u.shift)) {
            unit = u.unit;
            div = uint64_t{1} << u.shift;
            break;
        }
    float q = static_cast<float>(static_cast<double>(size) / static_cast<double>(div));
    char v[32];
    snprintf(v, sizeof v, "%2.2f", static_cast<double>(q));
    strcpy(value_str, v);
    strcpy(unit_str, unit);
}

char *QVAdmin_GetHostFromIp(in46addr_t *address, char *hname) { return GetHostFromIp(address, hname); }

// Cuts the text at the first separator and returns what follows, or null if there is none:
// "process/bin/cfg" leaves "process" and returns "bin/cfg". A separator at the very end returns an
// empty text, not null, so a caller's loop sees one more, empty field.
char *QVAdmin_nibble_string(char *in, char *out, char separator)
{
    char *rest = strchr(in, separator);
    if (rest)
        *rest++ = 0;
    // With out equal to in the cut is made in place; memmove also allows the two to overlap.
    if (out != in)
        memmove(out, in, strlen(in) + 1);
    return rest;
}

int QVA_DiskPathState_SnPrintf(uint32_t path_state, char *Buff, size_t BuffSz)
{
    static const struct {
        uint32_t all;
        const char *text;
    } states[] = {
        {0x4 | 0x1, "Active"},           {0x4 | 0x2, "Primary"},
        {0x4, "Available"},              {0x8 | 0x1, "Passive"},
        {0x8 | 0x2, "Secondary"},        {0x8, "Standby"},
        {0x10000000, "Deferred Close"},  {0x20000000, "Label Not Verified"},
        {0x40000000, "Unusable"},        {0x80000000, "Unavailable"},
    };
    const char *text = "<Unknwon>";
    // The first entry whose bits are all set wins, so the pairs stand before their single bit: 0x5
    // gives "Active" and 0x4 alone "Available". With 0x4 first, "Active" and "Primary" could never
    // be reached.
    for (auto &s : states)
        if ((path_state & s.all) == s.all) {
            text = s.text;
            break;
        }
    return ZrSnprintf(Buff, BuffSz, "%s", text);
}

int QVAFsmListSnPrintf(QVAFsmList_t *QVAFsmList, char *Buff, size_t BuffSz)
{
    static const char *const names[] = {"DOWN", "INACTIVE", "ACTIVE"};
    char state[32];
    // The range check protects the index into names: 2 prints "ACTIVE", while 7 prints "<Invalid
    // 7>".
    if (QVAFsmList->state >= 0 && QVAFsmList->state <= 2)
        ZrSnprintf(state, sizeof state, "%s", names[QVAFsmList->state]);
    else
        ZrSnprintf(state, sizeof state, "<Invalid %d>", QVAFsmList->state);
    char addr[256];
    char name[QVA_NAME_LEN];
    qva_copy_text(name, sizeof name, QVAFsmList->name);
    return ZrSnprintf(Buff, BuffSz, "Name=%s State=%s Addr=%s:%d Pid=%d Pri=%d Ordinal=%ds", name, state,
                      RawIp(&QVAFsmList->ip_address, addr), static_cast<int>(QVAFsmList->port),
                      static_cast<int>(QVAFsmList->pid), QVAFsmList->priority, QVAFsmList->ordinal);
}
