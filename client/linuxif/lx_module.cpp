// Module load and unload, the in-process control device and file-system
// type registration.
#include "client/linuxif/linuxif_module.h"
#include "client/linuxif/lx_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One open of the control device. cf_refs counts the open itself and the
// requests running on it; the last reference runs the close hook.
struct lx_ctlfile {
    int cf_fd;
    int cf_refs;
    int cf_open;                // still reachable through its descriptor
    void *cf_private;           // the module's word for this open
    lx_ctlfile *cf_next;
};

constexpr int kMaxFsTypes = 8;
constexpr size_t kFsNameLen = 32;

// Load and unload are serialised by g_load_lock, held around the module's
// start and end. Everything below it is guarded by g_mod_lock, which no
// module function runs under.
pthread_mutex_t g_load_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_mod_lock = PTHREAD_MUTEX_INITIALIZER;
const linuxif_module_t *g_module = nullptr;
int g_inert = 0;
int g_unloading = 0;            // the end runs: no new opens
lx_ctlfile *g_files = nullptr;
int g_nfiles = 0;               // opens not yet released: they pin the module
char g_fstypes[kMaxFsTypes][kFsNameLen];
int g_layout_mismatch = 0;      // atomic

thread_local lx_ctlfile *tls_ctl = nullptr;

lx_ctlfile *find_open(int fd)
{
    for (lx_ctlfile *f = g_files; f != nullptr; f = f->cf_next)
        if (f->cf_open && f->cf_fd == fd)
            return f;
    return nullptr;
}

void unlink_file(lx_ctlfile *f)
{
    lx_ctlfile **pp = &g_files;
    while (*pp != f)
        pp = &(*pp)->cf_next;
    *pp = f->cf_next;
}

void put_file(lx_ctlfile *f)
{
    pthread_mutex_lock(&g_mod_lock);
    bool last = --f->cf_refs == 0;
    const linuxif_module_t *m = g_module;
    if (last)
        unlink_file(f);
    pthread_mutex_unlock(&g_mod_lock);
    if (!last)
        return;
    lx_ctlfile *prev = tls_ctl;
    tls_ctl = f;
    m->mo_release();
    tls_ctl = prev;
    // The descriptor number stays taken until the close hook is done, so it
    // cannot name another open meanwhile.
    ::close(f->cf_fd);
    free(f);
    pthread_mutex_lock(&g_mod_lock);
    g_nfiles--;
    pthread_mutex_unlock(&g_mod_lock);
}

int find_fstype(const char *name)
{
    for (int i = 0; i < kMaxFsTypes; i++)
        if (g_fstypes[i][0] != '\0' && strncmp(g_fstypes[i], name, kFsNameLen) == 0)
            return i;
    return -1;
}

} // namespace

int lx_layout_mismatch(void) { return __atomic_load_n(&g_layout_mismatch, __ATOMIC_ACQUIRE); }
void linuxif_test_layout_mismatch(int on) { __atomic_store_n(&g_layout_mismatch, on != 0, __ATOMIC_RELEASE); }

int linuxif_module_load(const linuxif_module_t *m)
{
    pthread_mutex_lock(&g_load_lock);
    pthread_mutex_lock(&g_mod_lock);
    bool loaded = g_module != nullptr;
    pthread_mutex_unlock(&g_mod_lock);
    int r = -LINUXIF_EBUSY;
    if (!loaded) {
        r = m->mo_init();
        if (r >= 0) {
            pthread_mutex_lock(&g_mod_lock);
            g_module = m;
            g_inert = r > 0;
            r = g_inert;
            pthread_mutex_unlock(&g_mod_lock);
        }
    }
    pthread_mutex_unlock(&g_load_lock);
    return r;
}

int linuxif_module_unload(void)
{
    pthread_mutex_lock(&g_load_lock);
    pthread_mutex_lock(&g_mod_lock);
    const linuxif_module_t *m = g_module;
    int r = m == nullptr ? -LINUXIF_ENOENT : (g_nfiles > 0 || lx_mounted() > 0) ? -LINUXIF_EBUSY : 0;
    if (r == 0)
        g_unloading = 1;
    pthread_mutex_unlock(&g_mod_lock);
    if (r == 0) {
        if (m->mo_exit() != 0)
            r = -LINUXIF_EBUSY;
        pthread_mutex_lock(&g_mod_lock);
        if (r == 0)
            g_module = nullptr;
        g_unloading = 0;
        pthread_mutex_unlock(&g_mod_lock);
    }
    pthread_mutex_unlock(&g_load_lock);
    return r;
}

int linuxif_ctldev_open(void)
{
    pthread_mutex_lock(&g_mod_lock);
    int r = -LINUXIF_ENODEV;
    if (g_module != nullptr && !g_inert && !g_unloading) {
        lx_ctlfile *f = static_cast<lx_ctlfile *>(calloc(1, sizeof *f));
        int fd = f != nullptr ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
        if (fd < 0) {
            r = f != nullptr ? -errno : -LINUXIF_ENOMEM;
            free(f);
        } else {
            f->cf_fd = fd;
            f->cf_refs = 1;
            f->cf_open = 1;
            f->cf_next = g_files;
            g_files = f;
            g_nfiles++;
            r = fd;
        }
    }
    pthread_mutex_unlock(&g_mod_lock);
    return r;
}

int linuxif_ctldev_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
    pthread_mutex_lock(&g_mod_lock);
    lx_ctlfile *f = find_open(fd);
    if (f != nullptr)
        f->cf_refs++;
    const linuxif_module_t *m = g_module;
    pthread_mutex_unlock(&g_mod_lock);
    if (f == nullptr)
        return -LINUXIF_EBADF;
    lx_ctlfile *prev = tls_ctl;
    tls_ctl = f;
    int r = m->mo_ioctl(cmd, arg);
    tls_ctl = prev;
    put_file(f);
    // A request a signal interrupted is not restarted here: the caller sees
    // EINTR, as user space does.
    return r == -LINUXIF_ERESTARTSYS ? -LINUXIF_EINTR : r;
}

int linuxif_ctldev_close(int fd)
{
    pthread_mutex_lock(&g_mod_lock);
    lx_ctlfile *f = find_open(fd);
    if (f != nullptr)
        f->cf_open = 0;
    pthread_mutex_unlock(&g_mod_lock);
    if (f == nullptr)
        return -LINUXIF_EBADF;
    put_file(f);
    return 0;
}

int linuxif_ctldev_owns(int fd)
{
    pthread_mutex_lock(&g_mod_lock);
    int r = find_open(fd) != nullptr;
    pthread_mutex_unlock(&g_mod_lock);
    return r;
}

void **linuxif_ctldev_private(void) { return tls_ctl != nullptr ? &tls_ctl->cf_private : nullptr; }

int linuxif_register_filesystem(const char *name)
{
    pthread_mutex_lock(&g_mod_lock);
    int r = -LINUXIF_EBUSY;
    if (find_fstype(name) < 0) {
        r = -LINUXIF_ENOMEM;
        for (int i = 0; i < kMaxFsTypes; i++) {
            if (g_fstypes[i][0] == '\0') {
                snprintf(g_fstypes[i], kFsNameLen, "%s", name);
                r = 0;
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_mod_lock);
    return r;
}

int linuxif_unregister_filesystem(const char *name)
{
    pthread_mutex_lock(&g_mod_lock);
    int i = find_fstype(name);
    if (i >= 0)
        g_fstypes[i][0] = '\0';
    pthread_mutex_unlock(&g_mod_lock);
    return i >= 0 ? 0 : -LINUXIF_ENOENT;
}

int linuxif_test_fs_registered(const char *name)
{
    pthread_mutex_lock(&g_mod_lock);
    int r = find_fstype(name) >= 0;
    pthread_mutex_unlock(&g_mod_lock);
    return r;
}
