// Path resolution for the data-management path-to-handle request.
#include <atomic>
#include "client/linuxif/linuxif.h"
#include "client/linuxif/linuxif_errno.h"

namespace {
// Turns a path into a handle record through two callbacks installed at run time: the resolver
// finds the inode, then the builder fills the record from the inode's private data. Both slots
// start empty.
std::atomic<linuxif_handle_builder_t> g_builder{nullptr};
std::atomic<linuxif_path_resolver_t> g_resolver{nullptr};
}

void linuxif_set_handle_builder(linuxif_handle_builder_t f_builder) { g_builder.store(f_builder); }

// Hands back the resolver it replaces, so a caller can restore it later.
linuxif_path_resolver_t linuxif_set_path_resolver(linuxif_path_resolver_t f_resolver)
{
    return g_resolver.exchange(f_resolver);
}

int linuxif_path_lookup(const char *path, int follow, linuxif_inode **ipp)
{
    *ipp = nullptr;
    linuxif_path_resolver_t r = g_resolver.load();
    if (r == nullptr || path == nullptr)
        return -LINUXIF_ENOENT;
    return r(path, follow, ipp);
}

int linuxif_user_path_get_handle(const char *path, int follow, uint8_t *rec)
{
    if (path == nullptr || rec == nullptr)
        return -LINUXIF_EFAULT;
    linuxif_inode *ip = nullptr;
    int rc = linuxif_path_lookup(path, follow, &ip);
    if (rc != 0)
        return rc;
    linuxif_handle_builder_t b = g_builder.load();
    void *priv = linuxif_get_inode_generic_ip(ip);
    rc = (b == nullptr || priv == nullptr) ? -LINUXIF_EINVAL : b(priv, rec);
    // The lookup's reference goes on success and failure alike, after the builder has used the
    // private data.
    linuxif_iput_real(ip);
    return rc;
}
