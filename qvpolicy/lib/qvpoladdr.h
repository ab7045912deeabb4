// Finding the policy daemon of a file system and reaching it: target and
// block-pool address texts, name-service lookups (the local port mapper and
// the manager host's), the daemon connections (the UNIX socket in the debug
// directory for this host, TCP with keep-alive otherwise) and address helpers.
#pragma once
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include "include/zrextapi.h"
#include "libqvadmin/qvadmin.h"
#include "zrdmapi/zrdmapi.h"

typedef int SOCKET_T;

// The seam of the daemon link: the name-service calls, the debug directory
// that holds the local socket, the host test and the user the local daemon
// must run as. A null member keeps the default.
struct qvpol_ns_ops_t {
    int (*ns_connect)(char *host, char *reason) = nullptr;
    int (*ns_disconnect)(int handle) = nullptr;
    int (*ns_fsm_locate)(int handle, char *name, int priority, QVAFsmList_t *out) = nullptr;
    int (*ns_fsm_search)(int handle, char *name, QVAFsServiceState_t *out, char *reason) = nullptr;
    const char *(*debug_dir)(void) = nullptr;
    int (*is_local)(const in46addr_t *addr) = nullptr;
    uid_t (*daemon_uid)(void) = nullptr;
};
const qvpol_ns_ops_t *QvPolNsInstall(const qvpol_ns_ops_t *ops);
const qvpol_ns_ops_t *QvPolNsDefaults(void);

enum { QVPOL_TARGET_MAX = 512, QVPOL_HOST_MAX = 256, QVPOL_BFST_ADDR_MAX = 520, QVPOL_SNDBUF = 262144 };
extern const char *const QVPOL_SOCKET_NAME;  // ".qvpol_sock"
extern const char *const QVPOLICYD_PROCESS;  // "process/qvpolicyd"

int crack_target_spec(char *target, char *pathname, char *location, uint16_t *port);
int reparse_source(char *source, char *src_host);
int crack_blockpool_address(char *bfst_address, char *hostname, char *vserver, char *security);

int nss_map_qvpolicyd_port(char *host, uint32_t *port);
int nss_map_fsm_address(char *fsm_name, char *address);
int nss_is_fsm_local(char *fsm_name);
void nss_connection_cleanup(void);

int locate_filesystem_name(char *path, char *fsname, size_t fsname_sz, StatFsReply_t *statfsbufp);
int locate_filesystem_server(char *path, char *hostname);
int locate_filesystem_server_fsid(dm_fsid_t fsid, char *hostname);

SOCKET_T create_stream_target(char *target, char *errstr, uint32_t errsize);
SOCKET_T create_stream_host(char *location, uint16_t port, int proto, int *proto_used, char *errstr,
                            uint32_t errsize);
void set_keepalive(SOCKET_T tcp_sock);
int compare_hosts(char *source, char *dest);
int normalize_peer_address(int sock, char *out);
int normalize_address(int sock, char *out);
int is_local_address(char *host);
