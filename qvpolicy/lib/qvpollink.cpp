// Defaults of the daemon-link seam: each reports that the helper is missing.
#include "qvpolicy/lib/qvpollink.h"
#include <errno.h>
#include "libutil/zrlog.h"
#include "libutil/zrseam.h"

namespace {

int no_port(const char *, uint32_t *) { return -1; }
int not_local(const char *) { return 0; }
int no_connect(const char *target, char *err, size_t errsz)
{
    ZrSnprintf(err, errsz, "no daemon link for %s", target ? target : "(null)");
    return -1;
}
int no_server(const char *, char *, size_t) { return -1; }
int no_crack(const char *, qvpol_crack_t *) { return -1; }
int no_resolve(const char *, dm_fsid_t *, char *, size_t) { return -1; }
int no_session(void) { return ENOSYS; }
int util_ready(void) { return 0; }
int no_walk(const char *path, uint64_t, int, char *err, size_t errsz)
{
    ZrSnprintf(err, errsz, "no tree walk for %s", path ? path : "(null)");
    return ENOSYS;
}
int no_event_key(const char *, uint64_t) { return -1; }
int no_private_path(const char *, uint64_t, char *, size_t) { return ENOSYS; }
int no_start_walk(const char *path, uint64_t, int, void **, char *err, size_t errsz)
{
    ZrSnprintf(err, errsz, "no tree walk for %s", path ? path : "(null)");
    return ENOSYS;
}
void no_progress(void **progress) { *progress = nullptr; }

constexpr qvpol_link_ops_t defaults{
    .map_port_fn = no_port,
    .is_local_fn = not_local,
    .connect_target_fn = no_connect,
    .locate_fs_server_fn = no_server,
    .crack_path_fn = no_crack,
    .crack_path_handle_fn = no_crack,
    .resolve_fs_fn = no_resolve,
    .init_session_fn = no_session,
    .util_init_fn = util_ready,
    .run_walk_fn = no_walk,
    .update_event_key_fn = no_event_key,
    .rep_private_path_fn = no_private_path,
    .start_walk_fn = no_start_walk,
    .progress_free_fn = no_progress,
};
constinit ZrSeam<qvpol_link_ops_t> seam{defaults};

}  // namespace

const qvpol_link_ops_t *QvPolLinkInstall(const qvpol_link_ops_t *ops) { return seam.install(ops); }
const qvpol_link_ops_t *QvPolLinkDefaults(void) { return &defaults; }

int QvPolMapPort(const char *host, uint32_t *port) { return seam.get(&qvpol_link_ops_t::map_port_fn)(host, port); }
int QvPolIsLocal(const char *host) { return seam.get(&qvpol_link_ops_t::is_local_fn)(host); }
int QvPolConnectTarget(const char *target, char *err, size_t errsz)
{
    return seam.get(&qvpol_link_ops_t::connect_target_fn)(target, err, errsz);
}
int QvPolLocateFsServer(const char *fspath, char *host, size_t hostsz)
{
    return seam.get(&qvpol_link_ops_t::locate_fs_server_fn)(fspath, host, hostsz);
}
int QvPolCrackPath(const char *path, qvpol_crack_t *out) { return seam.get(&qvpol_link_ops_t::crack_path_fn)(path, out); }
int QvPolResolveFs(const char *path, dm_fsid_t *fsid, char *mount, size_t mountsz)
{
    return seam.get(&qvpol_link_ops_t::resolve_fs_fn)(path, fsid, mount, mountsz);
}
int QvPolInitSession(void) { return seam.get(&qvpol_link_ops_t::init_session_fn)(); }
int QvPolUtilInit(void) { return seam.get(&qvpol_link_ops_t::util_init_fn)(); }
int QvPolRunWalk(const char *path, uint64_t key, int op, char *err, size_t errsz)
{
    return seam.get(&qvpol_link_ops_t::run_walk_fn)(path, key, op, err, errsz);
}
int QvPolUpdateEventKey(const char *path, uint64_t key)
{
    return seam.get(&qvpol_link_ops_t::update_event_key_fn)(path, key);
}
int QvPolCrackPathHandle(const char *path, qvpol_crack_t *out)
{
    return seam.get(&qvpol_link_ops_t::crack_path_handle_fn)(path, out);
}
int QvPolRepPrivatePath(const char *path, uint64_t key, char *out, size_t outsz)
{
    return seam.get(&qvpol_link_ops_t::rep_private_path_fn)(path, key, out, outsz);
}
int QvPolStartWalk(const char *path, uint64_t key, int op, void **progress, char *err, size_t errsz)
{
    return seam.get(&qvpol_link_ops_t::start_walk_fn)(path, key, op, progress, err, errsz);
}
void QvPolProgressFree(void **progress) { seam.get(&qvpol_link_ops_t::progress_free_fn)(progress); }
