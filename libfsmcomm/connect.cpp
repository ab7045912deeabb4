// Connecting to port mappers and managers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <syslog.h>
#include "authlib/qvauth.h"
#include "include/bytecodec.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmportmap.h"
#include "libutil/zrcfgfile.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrsockio.h"

// Opens sockets to port mappers and managers. An alternate port mapper is asked for the port of
// the main one, which is then connected, authenticated where that is switched on, and asked for
// the address of the manager that serves a file system. The last step connects to that manager and
// introduces the caller as admin tap or as client. Functions that return a socket hand its
// ownership to the caller and close it on their own error paths. The chosen alternate port is
// shared by the whole process through two atomics; TestLink stands apart and merely probes an
// address.
std::atomic<int> AltPmapPortKnown{0};
// Belongs with AltPmapPortKnown, whose values are 0 for no choice yet, 2 while a thread is
// publishing one, and 1 once the port here is set.
std::atomic<int> AltPmapPort{0};

namespace {
constexpr auto AltPmap = [](auto &io, auto &a) {
    // One opcode and then the parameters, all 32-bit big-endian. Greeting, request and reply share
    // this record and differ in opcode and in what the parameters mean.
    io.be32(a.opcode);
    for (auto &p : a.param)
        io.be32(p);
};
}  // namespace

void altpmap_encode(const altpmap_t *a, uint8_t out[ALTPMAP_SIZE])
{
    ZrByteWriter w(out, ALTPMAP_SIZE);
    (void)ZrEncodeFields(AltPmap, *a, w);
}

void altpmap_decode(const uint8_t in[ALTPMAP_SIZE], altpmap_t *a)
{
    ZrByteReader r(in, ALTPMAP_SIZE);
    (void)ZrDecodeFields(AltPmap, *a, r);
}

// Picks the port from altport, then the configuration file, then ALTPMAP_DEFAULT_PORT. The choice
// holds for the whole process: once a port is published, a different altport has no effect until
// alt_forget_port is called.
uint16_t alt_choose_port(uint32_t altport)
{
    if (AltPmapPortKnown.load())
        return static_cast<uint16_t>(AltPmapPort.load());
    // Just the low 16 bits count, so 0x10000 is treated like 0 and falls through to the
    // configuration file.
    int port = static_cast<int>(altport & 0xffff);
    if (port == 0) {
        uint16_t fromfile = 0;
        genportrange(nullptr, nullptr, &fromfile, 0);
        port = fromfile != 0 ? int{fromfile} : int{ALTPMAP_DEFAULT_PORT};
    }
    // Two threads may choose at once; the first to publish wins for both.
    int expected = 0;
    // The winner stores the port before it sets the state to 1. In the other order a thread
    // waiting for 1 could still read the old port.
    if (AltPmapPortKnown.compare_exchange_strong(expected, 2)) {
        AltPmapPort.store(port);
        AltPmapPortKnown.store(1);
        return static_cast<uint16_t>(port);
    }
    // The loser drops the port it worked out and waits for the winner's, so both return the same
    // number. The wait spans two atomic stores.
    while (AltPmapPortKnown.load() != 1) {
    }
    return static_cast<uint16_t>(AltPmapPort.load());
}

void alt_forget_port(void)
{
    AltPmapPort.store(0);
    AltPmapPortKnown.store(0);
}

// Returns 0 for any failure, be it a refused connection, a time-out or an unexpected record, so
// callers cannot tell these apart. The exchange is a greeting from the peer, a request and a
// reply, all of ALTPMAP_SIZE bytes.
uint16_t alt_getport_msecs(const in46addr_t *a, uint32_t program, uint32_t versnum, uint32_t protocol, int msecs,
                           uint32_t altport)
{
    uint16_t port = alt_choose_port(altport);
    struct sockaddr_storage ss;
    socklen_t sl = ZrSockAddr(a, port, &ss);
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    uint16_t result = 0;
    uint8_t rec[ALTPMAP_SIZE];
    altpmap_t g;
    if (connect(s, reinterpret_cast<struct sockaddr *>(&ss), sl) != 0) {
        if (errno != EINPROGRESS)
            goto out;
        short rev = 0;
        // Waits for readable data and not just for the connection, since the peer speaks first;
        // msecs thus covers the connect and the arrival of the greeting's first bytes.
        if (ZrWaitFd(s, POLLIN, 1, ZrDeadlineMs(msecs), &rev) != 0)
            goto out;
    }
    {
        // Cut to whole seconds but never below one: 5000 stays 5000, 2500 becomes 2000 and 300
        // becomes 1000. The enclosing block keeps these initialised variables out of the scope
        // that the earlier gotos jump across.
        int greet_ms = (msecs / 1000 > 1 ? msecs / 1000 : 1) * 1000;
        if (ZrRecvExact(s, rec, sizeof rec, 1, ZrDeadlineMs(greet_ms)) != ALTPMAP_SIZE)
            goto out;
        altpmap_decode(rec, &g);
        // A greeting whose first parameter is 0 ends the exchange before a request is sent.
        if (g.opcode != ALTPMAP_OPCODE(ALTPMAP_GREETING) || g.param[0] == 0)
            goto out;
        altpmap_t req = {};
        req.opcode = ALTPMAP_OPCODE(ALTPMAP_REQUEST);
        req.param[0] = program;
        req.param[1] = versnum;
        req.param[2] = protocol;
        altpmap_encode(&req, rec);
        if (ZrSendAll(s, rec, sizeof rec, ZrDeadlineMs(1000)) != 0)
            goto out;
        if (ZrRecvExact(s, rec, sizeof rec, 1, ZrDeadlineMs(1000)) != ALTPMAP_SIZE)
            goto out;
        altpmap_t rep;
        altpmap_decode(rec, &rep);
        if (rep.opcode == ALTPMAP_OPCODE(ALTPMAP_REPLY))
            result = static_cast<uint16_t>(rep.param[0]);
    }
out:
    close(s);
    return result;
}

uint16_t alt_getport(const in46addr_t *a, uint32_t program, uint32_t versnum, uint32_t protocol)
{
    return alt_getport_msecs(a, program, versnum, protocol, 5000, 0);
}

// Connects within the exchange's wait limit, so a peer whose accept queue is
// full cannot hold the caller for the kernel's connect retries. The reason of
// a time-out names the address that did not answer.
static int connect_bounded(const in46addr_t *addr, uint16_t port, const char *what, char *failure,
                           size_t failure_msgsz)
{
    // Read once, so the deadline and the figure in the time-out message agree.
    int limit = ZrExchangeWaitMs();
    int error = 0;
    int s = ZrConnectBefore(addr, port, ZrDeadlineMs(limit), &error);
    if (s >= 0)
        return s;
    char err[256], text[256];
    _FormatSysError(error, err, sizeof err);
    if (error == ETIMEDOUT)
        ZrSnprintf(failure, failure_msgsz, "%s: %s (no answer from %s port %u within %d ms)", what, err,
                   RawIp(addr, text), port, limit);
    else
        ZrSnprintf(failure, failure_msgsz, "%s: %s", what, err);
    return -1;
}

// Returns a connected socket or -1 with the reason in failure. msecs limits the query for the
// port; the connection that follows is bounded by ZrExchangeWaitMs() instead. A null hostname
// means this host.
int FsmPMConnectMsecs(const char *hostname, char *failure, size_t failure_msgsz, int msecs, uint32_t altport)
{
    char text[256];
    in46addr_t addr;
    if (failure && failure_msgsz)
        failure[0] = 0;
    if (!hostname) {
        GetLoopbackAddr(&addr);
    } else {
        if (GetHostByName(hostname, &addr) != 0) {
            // Saved at once, because later calls may change errno before the message is built.
            int e = errno;
            ZrSnprintf(failure, failure_msgsz, "%s - %s", "Cannot get host by name", strerror(e));
            return -1;
        }
        RemapLocalHost(&addr);
    }
    // A secret that is configured but cannot be used fails here, before
    // anything is sent, and says why.
    if (AuthenticateConnection.load()) {
        char why[512];
        if (auth_key_ready(why, sizeof why) != 0) {
            ZrSnprintf(failure, failure_msgsz, "Authentication Failed: %s", why);
            return -1;
        }
    }
    uint16_t port = alt_getport_msecs(&addr, ALTPMAP_PROG_ZRFS, ALTPMAP_VERS_ZRFS, ALTPMAP_PROTO_TCP, msecs, altport);
    if (port == 0) {
        ZrSnprintf(failure, failure_msgsz, "The File System Services on %s may be stopped.", RawIp(&addr, text));
        return -1;
    }
    int s = connect_bounded(&addr, port, "Cannot open socket", failure, failure_msgsz);
    if (s < 0)
        return -1;
    // send_pm_auth returns a positive value on success, so 0 and negative results both end here.
    if (AuthenticateConnection.load() && send_pm_auth(s) <= 0) {
        ZrSnprintf(failure, failure_msgsz, "Authentication Failed");
        close(s);
        return -1;
    }
    return s;
}

// Sends an opening record and acts on the status in the answer: OKAY goes on to
// client_authenticate, NO_AUTH is accepted only when no secret is present here, and any other
// status fails. The result is positive on success.
int send_pm_auth(int pm_sock)
{
    FsmPortMap p;
    memset(&p, 0, sizeof p);
    p.type = PORTMAP_AUTH;
    uint8_t rec[FSMPM_SIZE];
    FsmPortMapEncode(&p, rec);
    // Written as it stands: the opening carries no header magic.
    if (ZrSendAll(pm_sock, rec, sizeof rec, ZrDeadlineMs(ZrExchangeWaitMs())) != 0)
        return 0;
    ssize_t n = ZrRecvExact(pm_sock, rec, sizeof rec, 1, ZrDeadlineMs(ZrExchangeWaitMs()));
    // The answer must have the full record size; a short read or a failed decode counts as a
    // refusal.
    if (n != FSMPM_SIZE || FsmPortMapDecode(rec, sizeof rec, &p) != 0)
        return 0;
    if (p.status == PORTMAP_STATUS_NO_AUTH) {
        // While this host holds the secret, a port mapper that waives the
        // check may be an impostor that does not know it.
        if (auth_secret_present()) {
            auth_log(LOG_ERR, "send_pm_auth: port mapper asks no authentication although a secret is configured");
            return 0;
        }
        return 1;
    }
    if (p.status != PORTMAP_STATUS_OKAY)
        return 0;
    return client_authenticate(pm_sock);
}

int FsmPMConnect(const char *hostname, char *failure, size_t failure_msgsz)
{
    return FsmPMConnectMsecs(hostname, failure, failure_msgsz, 5000, 0);
}

// Fills a complete request from zeros, so fields that a lookup does not set go out as 0.
static void build_lookup(uint8_t rec[FSMPM_SIZE], uint16_t code, const char *fsname)
{
    FsmPortMap p;
    memset(&p, 0, sizeof p);
    p.type = code;
    FsmPortMapSetName(&p, fsname);
    FsmPortMapEncode(&p, rec);
}

// One second between tries gives at most 29 pauses, because the 30th standby answer ends the loop
// without another.
enum { STANDBY_TRIES = 30, STANDBY_PAUSE_MS = 1000 };

// Finds the manager of fsname through the port mapper on hostname and returns a socket that has
// finished its opening exchange, or -1. A null fsname fails with an empty message. With isAT the
// manager's capabilities are stored; on the client path *fsm_capabilities is not written.
int FsmGetSocketMsecs(const char *hostname, const char *fsname, int activate, char *failure, size_t failure_msgsz,
                      int isAT, uint32_t *fsm_capabilities, int msecs, uint32_t altport)
{
    char err[256];
    if (failure && failure_msgsz)
        failure[0] = 0;
    if (!fsname)
        return -1;
    const char *hosttext = hostname ? hostname : "localhost";
    int pm = FsmPMConnectMsecs(hostname, failure, failure_msgsz, msecs, altport);
    if (pm < 0)
        return -1;

    uint8_t *rec = static_cast<uint8_t *>(calloc(1, FSMPM_SIZE));
    if (!rec) {
        ZrSnprintf(failure, failure_msgsz, "fsmportmapper request failed: %s", _FormatSysError(ENOMEM, err, sizeof err));
        close(pm);
        return -1;
    }
    uint16_t code = activate ? PORTMAP_LOOKUP_ACTIVATE : PORTMAP_LOOKUP;
    bool older = false;
    uint16_t status = 0;
    for (int tries = 1;; tries++) {
        // Rebuilt for each try, since SendRcvMsg puts the reply in the same memory.
        build_lookup(rec, code, fsname);
        uint32_t error = 0;
        if (SendRcvMsg(pm, rec, FSMPM_SIZE, FSMPM_SIZE, &error) != 0) {
            // EPERM alone is not enough: the reply itself must show that the request was refused.
            // That is taken as a port mapper that knows the older code, which is tried once; a
            // second refusal is final.
            if (error == EPERM && FsmRefusedReply(rec, FSMPM_SIZE)) {
                if (!older) {
                    older = true;
                    code = activate ? PORTMAP_LOOKUP_ACTIVATE_OLD : PORTMAP_LOOKUP_OLD;
                    // Cancels the loop's increment, so the change of code does not use up one of
                    // the standby tries.
                    tries--;
                    continue;
                }
                ZrSnprintf(failure, failure_msgsz, "unsupported request");
            } else {
                ZrSnprintf(failure, failure_msgsz, "fsmportmapper request failed: %s",
                           FsmFormatError(static_cast<int>(error), err, sizeof err));
            }
            free(rec);
            close(pm);
            return -1;
        }
        // The reader ends where the reply ends, so bytes left in rec from the request are not
        // taken for an answer.
        ZrByteReader r(rec, FsmReplyLength(rec, FSMPM_SIZE));
        r.seek(FSMPM_OFF_STATUS);
        status = r.be16();
        if (!r.ok()) {
            // Too short to hold a status: nothing behind it is believed.
            ZrSnprintf(failure, failure_msgsz, "fsmportmapper request failed: %s",
                       _FormatSysError(EINVAL, err, sizeof err));
            free(rec);
            close(pm);
            return -1;
        }
        // Only a caller that asked for activation waits for a standby manager to take over. Others
        // leave after the first answer and get the standby message below.
        if (status != PORTMAP_STATUS_STANDBY || !activate || tries >= STANDBY_TRIES)
            break;
        ZrSleepUsec(uint64_t{STANDBY_PAUSE_MS} * 1000u);
    }
    if (status == PORTMAP_STATUS_STANDBY) {
        ZrSnprintf(failure, failure_msgsz, "File System Manager \"%s\" on %s is in standby mode.\n", fsname, hosttext);
        free(rec);
        close(pm);
        return -1;
    }
    if (status != PORTMAP_STATUS_OKAY) {
        ZrSnprintf(failure, failure_msgsz, "Could not find File System Manager for \"%s\" on %s.\n", fsname, hosttext);
        free(rec);
        close(pm);
        return -1;
    }
    // The lookup is complete and its reply is still in rec, so this connection can go before the
    // manager is contacted.
    close(pm);

    in46addr_t maddr;
    ZrByteReader r(rec, FsmReplyLength(rec, FSMPM_SIZE));
    r.seek(FSMPM_OFF_PORT);
    uint16_t mport = r.be16();
    // The older reply carries a 4-byte IPv4 address in another place. It is widened to
    // ::ffff:a.b.c.d, so the connect below handles a single address form.
    if (older) {
        uint8_t v4[4];
        r.seek(FSMPM_OFF_DATA32);
        r.bytes(v4, sizeof v4);
        memset(&maddr, 0, sizeof maddr);
        maddr.s6_addr[10] = 0xff;
        maddr.s6_addr[11] = 0xff;
        memcpy(&maddr.s6_addr[12], v4, 4);
    } else {
        r.seek(FSMPM_OFF_IPADDR);
        r.bytes(&maddr, sizeof maddr);
    }
    free(rec);
    // One test covers the port and the address: neither is used if the reply ended before them.
    // Both are copies, so rec may already be freed.
    if (!r.ok()) {
        ZrSnprintf(failure, failure_msgsz, "fsmportmapper request failed: %s",
                   _FormatSysError(EINVAL, err, sizeof err));
        return -1;
    }

    int s = connect_bounded(&maddr, mport, "Connect to FSM failed", failure, failure_msgsz);
    if (s < 0)
        return -1;
    uint32_t cerr = 0;
    if (isAT) {
        uint32_t caps = 0;
        if (send_at_connect(s, &cerr, &caps) != 0) {
            // A reset connection gets an extra hint, because it can mean that the manager ended
            // while it was being addressed.
            ZrSnprintf(failure, failure_msgsz, "Admin Tap Connection to FSM failed: %s%s",
                       FsmFormatError(static_cast<int>(cerr), err, sizeof err),
                       cerr == ECONNRESET ? "\nFSM may have ended abnormally. Check the zrlog for details.\n" : "");
            close(s);
            return -1;
        }
        if (fsm_capabilities)
            *fsm_capabilities = caps;
    } else if (fsm_connect_client(s, &cerr) != 0) {
        ZrSnprintf(failure, failure_msgsz, "Connection to FSM failed: %s",
                   FsmFormatError(static_cast<int>(cerr), err, sizeof err));
        close(s);
        return -1;
    }
    return s;
}

int FsmGetSocket(const char *hostname, const char *fsname, int activate, char *failure, size_t failure_msgsz,
                 int isAT, uint32_t *fsm_capabilities)
{
    return FsmGetSocketMsecs(hostname, fsname, activate, failure, failure_msgsz, isAT, fsm_capabilities, 5000, 0);
}

namespace {
constexpr auto AtConnectReq = [](auto &io, auto &r) {
    io.be32(r.at_capabilities);
    io.be32(r.reserved);
};
constexpr auto AtConnectReply = [](auto &io, auto &r) {
    io.be32(r.fsm_capabilities);
    io.be32(r.reserved);
};
constexpr auto ClientConnect = [](auto &io, auto &r) {
    io.be32(r.CapsClient);
    io.be32(r.interface_version);
    io.be32(r.platform);
    io.be32(r.ncpus);
    io.u8(r.mac_addr_count);
    io.u8(r.mac_addr_padding);
    for (auto &m : r.mac_addr_str)
        io.text(m, ZR_MACSTR_LEN);
    io.text(r.reserved, sizeof r.reserved);
    // The two bytes stand between the reserved text and the last capability word and are part of
    // FSM_CONNECT_V2_SIZE.
    io.pad(2);
    io.be32(r.CapsClientUpper);
};

}  // namespace

int encode_ATConnectH(const ATConnectH_t *r, uint8_t *buf, size_t bufsz)
{
    return zrfsmsg_put_body(AtConnectReq, *r, buf, bufsz, AT_CONNECT_SIZE);
}
int decode_ATConnectH(const uint8_t *buf, size_t len, ATConnectH_t *r)
{
    // Passes on the result of zrfsmsg_get_body as it is, unlike the admin record decoders, which
    // turn it into FSMADMIN_EBADREPLY. send_at_connect reports it as EINVAL.
    return zrfsmsg_get_body(AtConnectReq, r, buf, len, AT_CONNECT_SIZE);
}
int encode_ATConnectRD(const ATConnectRD_t *r, uint8_t *buf, size_t bufsz)
{
    return zrfsmsg_put_body(AtConnectReply, *r, buf, bufsz, AT_CONNECT_RD_SIZE);
}
int decode_ATConnectRD(const uint8_t *buf, size_t len, ATConnectRD_t *r)
{
    return zrfsmsg_get_body(AtConnectReply, r, buf, len, AT_CONNECT_RD_SIZE);
}
int encode_FsmConnectV2H(const FsmConnectV2H_t *r, uint8_t *buf, size_t bufsz)
{
    return zrfsmsg_put_body(ClientConnect, *r, buf, bufsz, FSM_CONNECT_V2_SIZE);
}
int decode_FsmConnectV2H(const uint8_t *buf, size_t len, FsmConnectV2H_t *r)
{
    return zrfsmsg_get_body(ClientConnect, r, buf, len, FSM_CONNECT_V2_SIZE);
}

int encode_at_connect(uint8_t *out, size_t outsz)
{
    ATConnectH_t r = {0, 0};
    // The size is tested first, so a small buffer is not written to. buildreqmsg makes the header
    // and the body is added afterwards; the 0 capabilities mean that none are announced.
    if (outsz < AT_CONNECT_SIZE || buildreqmsg(out, outsz, AT_CONNECT_TYPE, 0) != 0)
        return -1;
    return encode_ATConnectH(&r, out, outsz);
}

int encode_fsm_connect_v2(uint8_t *out, size_t outsz)
{
    FsmConnectV2H_t r;
    // Leaves the capabilities, the unused address slots and the reserved text at zero, so no stack
    // contents reach the wire.
    memset(&r, 0, sizeof r);
    r.interface_version = FSM_INTERFACE_VERSION;
    r.platform = 1;
    r.ncpus = 1;
    r.mac_addr_count = 1;
    snprintf(r.mac_addr_str[0], sizeof r.mac_addr_str[0], "%s", "123456789ABCDE");  // a tool is no client host
    if (outsz < FSM_CONNECT_V2_SIZE || buildclntmsg(out, outsz, MSGCLASS_FSM, FSM_CONNECT_TYPE, 0) != 0)
        return -1;
    return encode_FsmConnectV2H(&r, out, outsz);
}

int send_at_connect(int sockfd, uint32_t *error, uint32_t *capabilities)
{
    *error = 0;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, FSM_CONNECT_BUFSZ));
    if (!buf) {
        *error = ENOMEM;
        return -1;
    }
    // The buffer is larger than the request because the reply comes back in it. An encoding
    // failure sets no error itself, so a 0 is turned into EINVAL and the caller has a reason to
    // show.
    if (encode_at_connect(buf, FSM_CONNECT_BUFSZ) != 0 ||
        SendRcvMsg(sockfd, buf, AT_CONNECT_SIZE, FSM_CONNECT_BUFSZ, error) != 0) {
        if (*error == 0)
            *error = EINVAL;
        free(buf);
        return -1;
    }
    // Read only what the reply carried.
    ATConnectRD_t rd;
    // FsmReplyLength and not the buffer size sets the limit. A reply without the capability words
    // fails, where the zeros or request bytes in buf would otherwise pass for an answer.
    int rc = decode_ATConnectRD(buf, FsmReplyLength(buf, FSM_CONNECT_BUFSZ), &rd);
    free(buf);
    if (rc != 0) {
        *error = EINVAL;
        return -1;
    }
    if (capabilities)
        *capabilities = rd.fsm_capabilities;
    return 0;
}

// Success means that the exchange went through; the body of the reply is not looked at and no
// capabilities are returned.
int fsm_connect_client(int sockfd, uint32_t *error)
{
    *error = 0;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, FSM_CONNECT_BUFSZ));
    if (!buf) {
        *error = ENOMEM;
        return -1;
    }
    int rc = -1;
    if (encode_fsm_connect_v2(buf, FSM_CONNECT_BUFSZ) != 0)
        *error = EINVAL;
    else
        rc = SendRcvMsg(sockfd, buf, FSM_CONNECT_V2_SIZE, FSM_CONNECT_BUFSZ, error);
    free(buf);
    return rc;
}

// A non-zero on switches waiting off and 0 restores it. Returns the ioctl result, so 0 is success.
static int set_nonblocking(int s, int on)
{
    int v = on;
    return ioctl(s, FIONBIO, &v);
}

// Tests whether addr and port accept a connection, without speaking to the peer. With keep_open
// the connected socket is handed over and the caller must close it; without it the socket is
// closed here. *keep_open is -1 after any failure.
int TestLink(const in46addr_t *ipaddr, uint16_t port, int *keep_open, char *failure)
{
    // No size is passed for failure, so the caller's buffer must hold at least 256 bytes.
    enum { FAILSZ = 256 };
    char err[256];
    if (keep_open)
        *keep_open = -1;
    if (failure)
        failure[0] = 0;
    struct sockaddr_storage ss;
    socklen_t sl = ZrSockAddr(ipaddr, port, &ss);
    int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ZrSnprintf(failure, FAILSZ, "Cannot open socket: %s", _FormatSysError(-1, err, sizeof err));
        return -1;
    }
    if (set_nonblocking(s, 1) != 0) {
        ZrSnprintf(failure, FAILSZ, "Cannot ioctl FIONBIO: %s", _FormatSysError(-1, err, sizeof err));
        close(s);
        return -1;
    }
    // An immediate success skips the wait. EINPROGRESS is the usual answer of a non-blocking
    // socket and not an error.
    if (connect(s, reinterpret_cast<struct sockaddr *>(&ss), sl) != 0) {
        if (errno != EINPROGRESS) {
            ZrSnprintf(failure, FAILSZ, "Connect failed: %s", _FormatSysError(-1, err, sizeof err));
            close(s);
            return -1;
        }
        short rev = 0;
        // A pending connect makes the socket writable when it ends, whether it worked or not, so
        // this wait alone proves nothing and SO_ERROR has to be read next.
        int rc = ZrWaitFd(s, POLLOUT, 1, ZrDeadlineMs(TESTLINK_WAIT_MS), &rev);
        if (rc != 0 && errno == ETIMEDOUT) {
            ZrSnprintf(failure, FAILSZ, "Connect timed out");
            close(s);
            return -1;
        }
        if (rc != 0) {
            ZrSnprintf(failure, FAILSZ, "Connect error: %s", _FormatSysError(-1, err, sizeof err));
            close(s);
            return -1;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
            ZrSnprintf(failure, FAILSZ, "Could not getsockopt(SO_ERROR) %s", _FormatSysError(-1, err, sizeof err));
            close(s);
            return -1;
        }
        // Here a refused or unreachable peer shows up: getsockopt itself succeeds and delivers the
        // outcome of the connect in soerr.
        if (soerr != 0) {
            ZrSnprintf(failure, FAILSZ, "getsockopt(SO_ERROR) returned error %d %s", soerr,
                       _FormatSysError(soerr, err, sizeof err));
            close(s);
            return -1;
        }
    }
    if (keep_open) {
        // The probe needed a socket that does not wait; the caller gets it back in ordinary
        // blocking mode. If that fails the link counts as failed, although the connection was
        // made.
        if (set_nonblocking(s, 0) != 0) {
            ZrSnprintf(failure, FAILSZ, "Cannot ioctl FIONBIO: %s", _FormatSysError(-1, err, sizeof err));
            close(s);
            *keep_open = -1;
            return -1;
        }
        *keep_open = s;
    } else {
        close(s);
    }
    return 0;
}
