// The calls the daemon protocol and the public interface make into the
// addressing, daemon-link and path-decoding code of the policy helpers: the
// daemon's port on a host, whether a host is this one, a connected socket to
// a daemon (the local socket when the host is this one, else TCP), the host
// of a file system's active manager, path decoding and mount resolution.
// The shape is that of every user-space seam (libutil/zrenv.h): a null
// member keeps the default: the policy helpers' own calls and tree walks.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qvpolicy/lib/qvpolseam.h"

// Path types of a decoded path.
enum {
    QVPOL_PATH_INVALID = 1,
    QVPOL_PATH_UNRESOLVED = 2,
    QVPOL_PATH_FSID_MISMATCH = 3,
    QVPOL_PATH_FS_ROOT = 4,
    QVPOL_PATH_NO_KEY = 5,
    QVPOL_PATH_POLICY_ROOT = 6,
    QVPOL_PATH_BELOW_ROOT = 7,
    QVPOL_PATH_PRIVATE_ROOT = 8,
};

typedef struct qvpol_crack {
    dm_fsid_t fsid;
    uint64_t key;
    uint64_t inum;
    uint32_t igen;
    int path_type;
    void *handle = nullptr;     // the directory's handle when asked for (freed with dm_handle_free)
    size_t hlen = 0;
} qvpol_crack_t;

struct qvpol_link_ops_t {
    // The daemon's port on a host: 0, or -1.
    int (*map_port_fn)(const char *host, uint32_t *port) = nullptr;
    // Non-zero when the host is this host.
    int (*is_local_fn)(const char *host) = nullptr;
    // A connected socket for a target text "status:/host:port", or a
    // negative code with the reason in err.
    int (*connect_target_fn)(const char *target, char *err, size_t errsz) = nullptr;
    // The host of a mounted file system's active manager: 0, or -1.
    int (*locate_fs_server_fn)(const char *fspath, char *host, size_t hostsz) = nullptr;
    // Decodes a path: 0 with out filled, or -1; the second form also
    // gives the directory's handle.
    int (*crack_path_fn)(const char *path, qvpol_crack_t *out) = nullptr;
    int (*crack_path_handle_fn)(const char *path, qvpol_crack_t *out) = nullptr;
    // The file system id and mount point of a path: 0, or -1.
    int (*resolve_fs_fn)(const char *path, dm_fsid_t *fsid, char *mount, size_t mountsz) = nullptr;
    // The data-management session of the policy helpers (no session name,
    // no takeover): 0 or an errno-style code.
    int (*init_session_fn)(void) = nullptr;
    // The policy helpers' start-up: 0 or an errno-style code.
    int (*util_init_fn)(void) = nullptr;
    // A tree walk of operation op with the key over path, waited for to its
    // end: its result (0 or an errno-style code), the reason in err.
    int (*run_walk_fn)(const char *path, uint64_t key, int op, char *err, size_t errsz) = nullptr;
    // Gives a file or directory the policy key in its event attribute: 0 or -1.
    int (*update_event_key_fn)(const char *path, uint64_t key) = nullptr;
    // The root of the replication policy of a path and key: 0 or an
    // errno-style code.
    int (*rep_private_path_fn)(const char *path, uint64_t key, char *out, size_t outsz) = nullptr;
    // Starts a tree walk on its own thread; its progress record goes to
    // *progress. 0 or an errno-style code with the reason in err.
    int (*start_walk_fn)(const char *path, uint64_t key, int op, void **progress, char *err, size_t errsz) = nullptr;
    // Releases a walk's progress record and clears the pointer.
    void (*progress_free_fn)(void **progress) = nullptr;
    // A connected socket to a daemon at host and port (the local socket
    // when the host is this one, else TCP), or a negative code with the
    // reason in err.
    int (*connect_host_fn)(const char *host, uint32_t port, char *err, size_t errsz) = nullptr;
};

const qvpol_link_ops_t *QvPolLinkInstall(const qvpol_link_ops_t *ops);
const qvpol_link_ops_t *QvPolLinkDefaults(void);

int QvPolMapPort(const char *host, uint32_t *port);
int QvPolIsLocal(const char *host);
int QvPolConnectTarget(const char *target, char *err, size_t errsz);
int QvPolLocateFsServer(const char *fspath, char *host, size_t hostsz);
int QvPolCrackPath(const char *path, qvpol_crack_t *out);
int QvPolResolveFs(const char *path, dm_fsid_t *fsid, char *mount, size_t mountsz);
int QvPolInitSession(void);
int QvPolUtilInit(void);
int QvPolRunWalk(const char *path, uint64_t key, int op, char *err, size_t errsz);
int QvPolUpdateEventKey(const char *path, uint64_t key);
int QvPolCrackPathHandle(const char *path, qvpol_crack_t *out);
int QvPolRepPrivatePath(const char *path, uint64_t key, char *out, size_t outsz);
int QvPolStartWalk(const char *path, uint64_t key, int op, void **progress, char *err, size_t errsz);
void QvPolProgressFree(void **progress);
int QvPolConnectHost(const char *host, uint32_t port, char *err, size_t errsz);
