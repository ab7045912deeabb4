// zrfs_host: runs the kernel client in user space and plays its kernel's
// part for the programs of this host: the control device and mount(2) on a
// socket, the mounted file systems served through FUSE.
//
//     zrfs_host [-s socket]
//
// Stops on SIGTERM or SIGINT within a bound. Exit 0 after a clean stop, 1
// when the client or the socket could not start or requests had to be cut
// short at the stop, 2 on a usage error.
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "client/fsctl/linux26/zrfsctl.h"
#include "client/linuxif/fusehost/hostctl.h"
#include "client/linuxif/fusehost/sitekey.h"
#include "client/linuxif/linuxif_module.h"
#include "client/vfs/linux26/md_vfsops.h"
#include "libutil/zrhostcall.h"
#include "libutil/zrsvc.h"

#if defined(__SANITIZE_ADDRESS__)
// libfuse keeps an interrupt that comes after its request was answered until
// a later request meets it, and does not free such leftovers when the
// session ends: its memory, not ours, so the leak check leaves it out.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfuse3.so\n"; }
#endif

int main(int argc, char **argv)
{
    std::string path = ZrHostSocketPath();
    int opt;
    while ((opt = getopt(argc, argv, "s:")) != -1) {
        if (opt != 's') {
            fprintf(stderr, "usage: zrfs_host [-s socket]\n");
            return 2;
        }
        path = optarg;
    }
    // Every thread started from here on leaves these to the main thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    int rc = linuxif_module_load(&zrfs_module);
    if (rc != 0) {
        fprintf(stderr, "zrfs_host: the kernel client did not start (%s)\n",
                rc > 0 ? "layout check failed" : strerror(-rc));
        if (rc > 0)
            (void)linuxif_module_unload();
        return 1;
    }
    if (HostHandSiteKey() != 0) {
        (void)linuxif_module_unload();
        return 1;
    }
    std::string why;
    HostCtlServer *ctl = HostCtlStart(path, &zrfs_fs_type, "zrfs", &why);
    if (ctl == nullptr) {
        fprintf(stderr, "zrfs_host: cannot serve the control device: %s\n", why.c_str());
        (void)linuxif_module_unload();
        return 1;
    }
    fprintf(stderr, "zrfs_host: serving the control device on %s\n", path.c_str());
    ZrNotifyReady();

    sigdelset(&set, SIGPIPE);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    fprintf(stderr, "zrfs_host: stopping (signal %d)\n", sig);
    if (!HostCtlStop(ctl)) {
        // Requests still in the client: it cannot be unloaded under them.
        // The process's end closes what the kernel still holds.
        fprintf(stderr, "zrfs_host: stopped with requests cut short; the client was not unloaded\n");
        fflush(stderr);
        _exit(1);
    }
    rc = linuxif_module_unload();
    if (rc != 0)
        fprintf(stderr, "zrfs_host: the kernel client did not stop cleanly (%s)\n", strerror(-rc));
    return rc == 0 ? 0 : 1;
}
