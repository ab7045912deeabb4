// Addressing of the policy daemon and the daemon link.
#include "qvpolicy/lib/qvpoladdr.h"
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include "extapi/zrapi.h"
#include "libutil/zrlog.h"
#include "libutil/zrnet.h"
#include "libutil/zrpanic.h"
#include "libutil/zrseam.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpolutil.h"

const char *const QVPOL_SOCKET_NAME = ".qvpol_sock";
const char *const QVPOLICYD_PROCESS = "process/qvpolicyd";

namespace {

uid_t root_uid(void) { return 0; }

// The table in force until QvPolNsInstall replaces it. Calls go through ns_seam.get rather than
// straight to these functions, so an installed table reaches the look-ups, the local-address test
// and the daemon user check alike.
const qvpol_ns_ops_t ns_defaults = {
    .ns_connect = QVAdmin_NSConnect,
    .ns_disconnect = QVAdmin_NSDisconnect,
    .ns_fsm_locate = QVAdmin_NSFsmLocate,
    .ns_fsm_search = QVAdmin_NSFsmSearch,
    .debug_dir = GetZrfsDebugDir,
    .is_local = IsLocalAddr,
    .daemon_uid = root_uid,
};
// constinit makes this ready before dynamic initialisation, so code running from another static
// constructor can already use it.
constinit ZrSeam<qvpol_ns_ops_t> ns_seam{ns_defaults};

// Guards qvfs_ns_handle. Functions ending in _locked expect the caller to hold it, and since it is
// not recursive they must not take it themselves.
std::mutex fsmpm_lock;
// The shared name service connection, opened on first need and kept between calls; -1 means none
// is open.
int qvfs_ns_handle = -1;
// The look-up result on which the shared handle is dropped, so that a later call connects afresh.
const int NS_LOST = -104;

// A port text: digits only, 1 to 65535 (never cut to 16 bits); empty means
// the configured replication port.
int parse_port(const char *p, uint16_t *port)
{
    if (*p == '\0') {
        // Checked before the cast, since a setting of 70000 would otherwise wrap to 4464.
        if (Params.rep_port < 1 || Params.rep_port > 65535)
            return -1;
        *port = (uint16_t)Params.rep_port;
        return 0;
    }
    unsigned long v = 0;
    for (const char *c = p; *c != '\0'; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        v = v * 10 + (unsigned long)(*c - '0');
        // Testing after each digit keeps v from overflowing however long the text is: it never
        // exceeds 655359 here. "65536" fails on its fifth digit, while leading zeros pass, so
        // "0080" gives 80.
        if (v > 65535)
            return -1;
    }
    if (v == 0)
        return -1;
    *port = (uint16_t)v;
    return 0;
}

int ns_connect_locked(void)
{
    // An open handle is reused without a probe; a dead one shows up only when a look-up returns
    // NS_LOST.
    if (qvfs_ns_handle >= 0)
        return 0;
    char reason[256] = "";
    int h = ns_seam.get(&qvpol_ns_ops_t::ns_connect)((char *)"localhost", reason);
    if (h < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot contact name service: %s\n", reason);
        return -1;
    }
    qvfs_ns_handle = h;
    return 0;
}

// Caller holds fsmpm_lock. Does nothing harmful when no connection is open.
void ns_drop_locked(void)
{
    if (qvfs_ns_handle >= 0)
        ns_seam.get(&qvpol_ns_ops_t::ns_disconnect)(qvfs_ns_handle);
    qvfs_ns_handle = -1;
}

bool host_is_local(const in46addr_t *a) { return ns_seam.get(&qvpol_ns_ops_t::is_local)(a) != 0; }

// The local daemon's socket, refused unless its peer runs as the daemon's
// user (root).
int connect_local(char *errstr, uint32_t errsize)
{
    struct sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const char *dir = ns_seam.get(&qvpol_ns_ops_t::debug_dir)();
    int n = ZrSnprintf(sun.sun_path, sizeof sun.sun_path, "%s/%s", dir, QVPOL_SOCKET_NAME);
    // sun_path is a short fixed array, and a cut name would address a different socket, so a long
    // directory is an error.
    if (n < 0 || (size_t)n >= sizeof sun.sun_path) {
        qvpol_msg(errstr, errsize, "cannot connect to local socket: %s", strerror(ENAMETOOLONG));
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, (struct sockaddr *)&sun, sizeof sun) != 0) {
        // The text is built before close, which may change errno.
        qvpol_msg(errstr, errsize, "cannot connect to local socket: %s", strerror(errno));
        if (s >= 0)
            close(s);
        return -1;
    }
    struct ucred cred{};
    socklen_t cl = sizeof cred;
    // The kernel supplies this uid, not the peer's own data. The test comes before the descriptor
    // is handed out, so nothing is sent to a socket that another user has set up under the same
    // path.
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
        cred.uid != ns_seam.get(&qvpol_ns_ops_t::daemon_uid)()) {
        qvpol_msg(errstr, errsize, "cannot connect to local socket: %s", "peer is not the policy daemon's user");
        close(s);
        return -1;
    }
    return s;
}

int connect_tcp(const in46addr_t *addr, uint16_t port, const char *host, char *errstr, uint32_t errsize)
{
    int e = 0;
    // The failure code comes back in e, which is why the message uses it and not errno.
    int s = SockConnect(addr, port, &e);
    if (s < 0) {
        qvpol_msg(errstr, errsize, "cannot connect to %s: %s", host, strerror(e));
        return -2;
    }
    int sz = QVPOL_SNDBUF;
    // The result is ignored on purpose of use: the connection still works with the system's buffer
    // size.
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    set_keepalive(s);
    return s;
}

}  // namespace

const qvpol_ns_ops_t *QvPolNsInstall(const qvpol_ns_ops_t *ops) { return ns_seam.install(ops); }
const qvpol_ns_ops_t *QvPolNsDefaults(void) { return &ns_defaults; }

int crack_target_spec(char *target, char *pathname, char *location, uint16_t *port)
{
    if (target == nullptr || strnlen(target, QVPOL_TARGET_MAX) >= QVPOL_TARGET_MAX)
        return -1;
    static const char *const prefixes[] = {"target:/", "source:/", "HA_source:/", "status:/"};
    int which = -1;
    std::string rest = target;
    for (int i = 0; i < 4; i++) {
        size_t l = strlen(prefixes[i]);
        if (strncmp(target, prefixes[i], l) == 0) {
            which = i;
            rest = target + l;
            break;
        }
    }
    std::string path, hostport;
    // The "status:/" form carries no path, so pathname receives an empty string.
    if (which == 3) {
        hostport = rest;
    } else {
        // The first "@" ends the path, so a path cannot contain one.
        size_t at = rest.find('@');
        if (at == std::string::npos)
            return -1;
        path = rest.substr(0, at);
        hostport = rest.substr(at + 1);
        if (which == 0) {
            // One leading "/" stays: target://p and target:/p both give /p.
            path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
            // Runs after all leading slashes are gone, so an empty path becomes "/".
            path.insert(0, "/");
        }
    }
    // Without a colon, substr takes the whole text as host. Both "h" and "h:" then pass an empty
    // port text to parse_port and get the replication port.
    size_t colon = hostport.rfind(':');
    std::string host = hostport.substr(0, colon);
    if (host.size() >= QVPOL_HOST_MAX)
        return -1;
    uint16_t p = 0;
    if (parse_port(colon != std::string::npos ? hostport.c_str() + colon + 1 : "", &p) != 0)
        return -1;
    if (pathname != nullptr)
        strcpy(pathname, path.c_str());
    if (location != nullptr)
        strcpy(location, host.c_str());
    if (port != nullptr)
        *port = p;
    return 0;
}

// Rewrites the host in place, for "source:/" specifications only; other valid ones return 0
// unchanged. The port is always written out, so the text can grow: with replication port 7000 and
// src_host "h2", "source:/a@h1" becomes "source:/a@h2:7000". The caller's buffer must have room
// for that.
int reparse_source(char *source, char *src_host)
{
    char path[QVPOL_TARGET_MAX];
    char host[QVPOL_HOST_MAX];
    uint16_t port = 0;
    if (crack_target_spec(source, path, host, &port) != 0)
        return -1;
    if (strncmp(source, "source:/", 8) != 0)
        return 0;
    char out[QVPOL_TARGET_MAX + QVPOL_HOST_MAX + 16];
    ZrSnprintf(out, sizeof out, "source:/%s@%s:%d", path, src_host, (int)port);
    strcpy(source, out);
    return 0;
}

// Takes "vserver/security@host:port" and drops the port. "v/s@h:90" gives "h", "v" and "s"; with
// no slash before the "@", as in "x@h", both vserver and security come back empty and "x" is
// discarded.
int crack_blockpool_address(char *bfst_address, char *hostname, char *vserver, char *security)
{
    if (bfst_address == nullptr || strnlen(bfst_address, QVPOL_BFST_ADDR_MAX) >= QVPOL_BFST_ADDR_MAX)
        return -1;
    const char *at = strchr(bfst_address, '@');
    if (at == nullptr)
        return -1;
    std::string head(bfst_address, (size_t)(at - bfst_address));
    std::string host(at + 1);
    host = host.substr(0, host.find(':'));
    std::string vs, sec;
    size_t slash = head.find('/');
    if (slash != std::string::npos) {
        vs = head.substr(0, slash);
        sec = head.substr(slash + 1);
    }
    if (hostname != nullptr)
        strcpy(hostname, host.c_str());
    if (vserver != nullptr)
        strcpy(vserver, vs.c_str());
    if (security != nullptr)
        strcpy(security, sec.c_str());
    return 0;
}

int nss_map_qvpolicyd_port(char *host, uint32_t *port)
{
    std::lock_guard<std::mutex> g(fsmpm_lock);
    char reason[256] = "";
    // Uses a connection of its own to the given host, closed below on success and failure alike;
    // the shared handle is not touched.
    int h = ns_seam.get(&qvpol_ns_ops_t::ns_connect)(host, reason);
    if (h < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot contact nss: %s\n", reason);
        return -1;
    }
    QVAFsServiceState_t st{};
    int rc = ns_seam.get(&qvpol_ns_ops_t::ns_fsm_search)(h, (char *)QVPOLICYD_PROCESS, &st, reason);
    // On failure *port keeps its old value.
    if (rc == 0)
        *port = st.port;
    ns_seam.get(&qvpol_ns_ops_t::ns_disconnect)(h);
    return rc == 0 ? 0 : -1;
}

int nss_map_fsm_address(char *fsm_name, char *address)
{
    std::unique_lock<std::mutex> g(fsmpm_lock);
    if (ns_connect_locked() != 0)
        return -1;
    QVAFsmList_t e{};
    auto locate = ns_seam.get(&qvpol_ns_ops_t::ns_fsm_locate);
    int rc = locate(qvfs_ns_handle, fsm_name, -1, &e);
    // A lost connection is retried once. A second loss drops the new handle too, leaving the next
    // call to reconnect.
    if (rc == NS_LOST) {
        ns_drop_locked();
        // Gives waiting threads a turn. One of them may reconnect meanwhile, so ns_connect_locked
        // and the handle are consulted again after relocking.
        g.unlock();
        g.lock();
        if (ns_connect_locked() != 0)
            return -1;
        rc = ns_seam.get(&qvpol_ns_ops_t::ns_fsm_locate)(qvfs_ns_handle, fsm_name, -1, &e);
        if (rc == NS_LOST)
            ns_drop_locked();
    }
    if (rc != 0)
        return -1;
    // The entry is a local copy, so formatting it needs no lock.
    g.unlock();
    RawIp(&e.ip_address, address);
    return 0;
}

// Gives -1 when no connection can be made, the service's active value when found, and 0 for any
// failed search. A lost connection also gives 0: unlike nss_map_fsm_address, there is no retry
// here.
int nss_is_fsm_local(char *fsm_name)
{
    std::lock_guard<std::mutex> g(fsmpm_lock);
    if (ns_connect_locked() != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot contact nss: %s\n", "no connection");
        return -1;
    }
    QVAFsServiceState_t st{};
    char reason[256] = "";
    int rc = ns_seam.get(&qvpol_ns_ops_t::ns_fsm_search)(qvfs_ns_handle, fsm_name, &st, reason);
    if (rc == NS_LOST)
        ns_drop_locked();
    return rc == 0 ? st.active : 0;
}

void nss_connection_cleanup(void)
{
    std::lock_guard<std::mutex> g(fsmpm_lock);
    ns_drop_locked();
}

// fsname is filled only when 0 is returned, but a caller's statfsbufp may be filled even when a
// later step fails. Failures can be negative or positive, so test against 0.
int locate_filesystem_name(char *path, char *fsname, size_t fsname_sz, StatFsReply_t *statfsbufp)
{
    int fd = qvpol_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot open %s error: %s\n", path, strerror(errno));
        return -2;
    }
    StatFsReply_t local{};
    // fr_options is needed below even when the caller wants no statistics.
    StatFsReply_t *sf = statfsbufp != nullptr ? statfsbufp : &local;
    int rc = ZrApi_StatFs(fd, sf);
    char name[256] = "";
    if (rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot stat mount point %s. Error %d.\n", path, rc);
    } else if ((rc = ZrApi_GetFsName(fd, name, sizeof name)) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot extract fsname.  Error %d.\n", rc);
    } else if (strlen(name) >= fsname_sz) {
        rc = 75;
        __zrfs_logfn(LOG_LVL_ERROR, "Buffer overflow.  Error %d.\n", rc);
    } else if (!(sf->fr_options & 0x20)) {
        __zrfs_logfn(LOG_LVL_DEBUG, "Discarding file system %s\n", name);
        rc = -2;
    } else {
        strcpy(fsname, name);
    }
    qvpol_close(fd);
    return rc;
}

int locate_filesystem_server(char *path, char *hostname)
{
    char name[255];
    int rc = locate_filesystem_name(path, name, sizeof name, nullptr);
    // Positive codes are negated, so 75 becomes -75 and each failure from here is below zero.
    if (rc != 0)
        return rc < 0 ? rc : -rc;
    return nss_map_fsm_address(name, hostname);
}

int locate_filesystem_server_fsid(dm_fsid_t fsid, char *hostname)
{
    char mnt[PATH_MAX];
    if (locate_mountpoint(fsid, mnt) != 0)
        return -1;
    return locate_filesystem_server(mnt, hostname);
}

SOCKET_T create_stream_target(char *target, char *errstr, uint32_t errsize)
{
    char host[QVPOL_HOST_MAX];
    uint16_t port = 0;
    if (crack_target_spec(target, nullptr, host, &port) != 0) {
        qvpol_msg(errstr, errsize, "bad target address: %s", target != nullptr ? target : "");
        return -1;
    }
    in46addr_t addr{};
    if (GetHostByName(host, &addr) != 0) {
        qvpol_msg(errstr, errsize, "cannot map host %s", host);
        return -2;
    }
    // A local target goes through the Unix socket, where the parsed port plays no part and the
    // peer's user is checked. If that fails there is no fall-back to TCP.
    if (!host_is_local(&addr))
        return connect_tcp(&addr, port, host, errstr, errsize);
    return connect_local(errstr, errsize);
}

// proto is a bit mask: 1 allows the local socket, 2 allows TCP. With 3, a local host uses the
// socket only and a remote one uses TCP; with 1, a remote host fails with -1. proto_used is set
// only on success.
SOCKET_T create_stream_host(char *location, uint16_t port, int proto, int *proto_used, char *errstr,
                            uint32_t errsize)
{
    in46addr_t addr{};
    if (location == nullptr || GetHostByName(location, &addr) != 0) {
        qvpol_msg(errstr, errsize, "cannot map host %s", location != nullptr ? location : "");
        return -2;
    }
    if ((proto & 1) && host_is_local(&addr)) {
        int s = connect_local(errstr, errsize);
        if (s >= 0 && proto_used != nullptr)
            *proto_used = 1;
        return s;
    }
    if (proto & 2) {
        int s = connect_tcp(&addr, port, location, errstr, errsize);
        if (s >= 0 && proto_used != nullptr)
            *proto_used = 2;
        return s;
    }
    qvpol_msg(errstr, errsize, "no protocol for host %s", location);
    return -1;
}

void set_keepalive(SOCKET_T s)
{
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Values of zero or less leave the system's own timing in place.
    if (Params.keepalive_idle > 0)
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &Params.keepalive_idle, sizeof(int));
    if (Params.keepalive_count > 0)
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &Params.keepalive_count, sizeof(int));
    if (Params.keepalive_interval > 0)
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &Params.keepalive_interval, sizeof(int));
}

int compare_hosts(char *source, char *dest)
{
    in46addr_t a{}, b{};
    // A name that cannot be resolved counts as "not the same", so 0 does not prove that the hosts
    // differ.
    if (GetHostByName(source, &a) != 0 || GetHostByName(dest, &b) != 0)
        return 0;
    return IN6_CMP(&a, &b) == 0 ? 1 : 0;
}

// Writes the address of the far end; normalize_address does the same for this end.
int normalize_peer_address(int sock, char *out)
{
    in46addr_t a{};
    uint16_t port = 0;
    if (GetPeerName(sock, &a, &port) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot map socket to an ip address\n");
        return -1;
    }
    RawIp(&a, out);
    return 0;
}

int normalize_address(int sock, char *out)
{
    in46addr_t a{};
    uint16_t port = 0;
    if (GetSockName(sock, &a, &port) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot map socket to an ip address\n");
        return -1;
    }
    RawIp(&a, out);
    return 0;
}

// Has three results: 1 for local or a null host, 0 for remote, -1 when the name cannot be
// resolved. Compare with 1, since -1 also counts as true.
int is_local_address(char *host)
{
    if (host == nullptr)
        return 1;
    ResetAddrLists();
    in46addr_t a{};
    if (GetHostByName(host, &a) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "cannot map host %s\n", host);
        return -1;
    }
    return host_is_local(&a) ? 1 : 0;
}
