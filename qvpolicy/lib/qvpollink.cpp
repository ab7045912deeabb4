// Defaults of the daemon-link seam: the policy helpers and the tree walks.
#include "qvpolicy/lib/qvpollink.h"
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include "libutil/zrlog.h"
#include "libutil/zrseam.h"
#include "qvpolicy/lib/qvpoladdr.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolwalk.h"

namespace {

// The daemon link, path decoding and mount resolution of the policy
// helpers (qvpoladdr.h, qvpoldm.h, qvpold.h); their text buffers are sized
// here and copied out only when they fit the caller's.
int map_port(const char *host, uint32_t *port) { return nss_map_qvpolicyd_port(const_cast<char *>(host), port); }
int is_local(const char *host) { return is_local_address(const_cast<char *>(host)); }
int connect_target(const char *target, char *err, size_t errsz)
{
    // The helpers take non-const char pointers, which is why this call and its neighbours cast;
    // the error buffer's size is narrowed to the 32 bits this one expects.
    return create_stream_target(const_cast<char *>(target), err, static_cast<uint32_t>(errsz));
}
int connect_host(const char *host, uint32_t port, char *err, size_t errsz)
{
    // The port arrives in 32 bits but is passed on in 16. Without this test 65537 would be cut to
    // 1 by the cast below and the connection would go to the wrong port.
    if (port == 0 || port > 65535) {
        snprintf(err, errsz, "bad port %u", static_cast<unsigned>(port));
        return -1;
    }
    return create_stream_host(const_cast<char *>(host), static_cast<uint16_t>(port), 3, nullptr, err,
                              static_cast<uint32_t>(errsz));
}
// The copy is all or nothing. A text of n characters needs n + 1 bytes, so 7 characters fit a
// buffer of 8, while 8 characters give -1 and leave the buffer untouched. A size of 0 fails even
// for an empty text.
int copy_out(const char *from, char *to, size_t tosz)
{
    size_t n = strlen(from);
    if (n >= tosz)
        return -1;
    memcpy(to, from, n + 1);
    return 0;
}
int fs_server(const char *fspath, char *host, size_t hostsz)
{
    // The helper is told no size, so it writes into a local array of the full length; the caller's
    // buffer may be shorter and is measured only in copy_out.
    char h[QVPOL_HOST_MAX] = "";
    if (locate_filesystem_server(const_cast<char *>(fspath), h) != 0)
        return -1;
    return copy_out(h, host, hostsz);
}
int crack_common(const char *path, qvpol_crack_t *out, bool handle)
{
    // Cleared before decoding, so a caller that asked for no handle, or whose path fails before
    // one is made, finds null and 0 instead of old values.
    out->handle = nullptr;
    out->hlen = 0;
    return crack_path(const_cast<char *>(path), handle ? &out->handle : nullptr, handle ? &out->hlen : nullptr,
                      &out->fsid, &out->key, &out->inum, &out->igen, &out->path_type);
}
int crack(const char *path, qvpol_crack_t *out) { return crack_common(path, out, false); }
int crack_handle(const char *path, qvpol_crack_t *out) { return crack_common(path, out, true); }
int resolve(const char *path, dm_fsid_t *fsid, char *mount, size_t mountsz)
{
    // The id goes straight to the caller while the mount point passes through m, so fsid may
    // already be set when a mount point that is too long turns the result into -1.
    char m[PATH_MAX] = "";
    if (resolve_filesystem(path, fsid, m) != 0)
        return -1;
    return copy_out(m, mount, mountsz);
}
int session(void) { return init_dmig_api(nullptr, 0); }
int util_ready(void)
{
    util_init();
    return 0;
}
int event_key(const char *path, uint64_t key) { return update_event_key(const_cast<char *>(path), key); }
// Unlike the neighbours that answer -1, this one keeps its two failures apart by code: ENOENT when
// the helper gives no path, ENAMETOOLONG when the path does not fit the caller's buffer.
int private_path(const char *path, uint64_t key, char *out, size_t outsz)
{
    char d[PATH_MAX] = "";
    if (get_rep_private_path(path, key, d) != 0)
        return ENOENT;
    return copy_out(d, out, outsz) == 0 ? 0 : ENAMETOOLONG;
}
int start_walk(const char *path, uint64_t key, int op, void **progress, char *err, size_t errsz)
{
    *progress = nullptr;
    struct stat64 st;
    if (stat64(path, &st) != 0) {
        // Saved at once, because formatting the message may itself change errno.
        int e = errno;
        ZrSnprintf(err, errsz, "Policy: Error (%d) attempting to stat %s.", e, path);
        return e;
    }
    qvp_progress_t *p = nullptr;
    int r = qvpol_tree_walk(const_cast<char *>(path), static_cast<qvpol_op_t>(op), 0, key, &st, &p, err, errsz);
    *progress = p;
    return r;
}
// qvpol_progress_free wants the address of a typed pointer, so the void pointer is copied to a
// local and the caller's own pointer is cleared separately.
void progress_free(void **progress)
{
    qvp_progress_t *p = static_cast<qvp_progress_t *>(*progress);
    qvpol_progress_free(&p);
    *progress = nullptr;
}
// A walk waited for to its end.
int run_walk(const char *path, uint64_t key, int op, char *err, size_t errsz)
{
    void *progress = nullptr;
    int r = start_walk(path, key, op, &progress, err, errsz);
    if (r != 0)
        return r;
    // 110 is the one answer that means the walk still runs, so the loop asks again; 0 or another
    // code ends the wait and becomes the result. The progress record is released only after that,
    // since each turn reads it.
    while ((r = qvpol_progress(static_cast<qvp_progress_t *>(progress), 1000, err, errsz)) == 110) {
    }
    progress_free(&progress);
    return r;
}

constexpr qvpol_link_ops_t defaults{
    .map_port_fn = map_port,
    .is_local_fn = is_local,
    .connect_target_fn = connect_target,
    .locate_fs_server_fn = fs_server,
    .crack_path_fn = crack,
    .crack_path_handle_fn = crack_handle,
    .resolve_fs_fn = resolve,
    .init_session_fn = session,
    .util_init_fn = util_ready,
    .run_walk_fn = run_walk,
    .update_event_key_fn = event_key,
    .rep_private_path_fn = private_path,
    .start_walk_fn = start_walk,
    .progress_free_fn = progress_free,
    .connect_host_fn = connect_host,
};
// Constant-initialised, so the seam already holds the defaults when constructors of static objects
// in other files run.
constinit ZrSeam<qvpol_link_ops_t> seam{defaults};

}  // namespace

const qvpol_link_ops_t *QvPolLinkInstall(const qvpol_link_ops_t *ops) { return seam.install(ops); }
// Gives the built-in table whatever is installed, so that a replacement function can pass a call
// on to the default one.
const qvpol_link_ops_t *QvPolLinkDefaults(void) { return &defaults; }

// This and the wrappers below look their member up in the seam on each call, so a table installed
// later takes effect from the next call on.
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
int QvPolConnectHost(const char *host, uint32_t port, char *err, size_t errsz)
{
    return seam.get(&qvpol_link_ops_t::connect_host_fn)(host, port, err, errsz);
}
