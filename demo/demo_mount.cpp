// The mount command against the stand-in port mapper, with a mount call that
// records what the kernel would receive instead of mounting.
// Usage: demo_mount ROOT PROGRAM-NAME ARGS...
//   ROOT holds the "/etc/mtab" the command reads and writes.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/util/mount_zrfs.h"
#include "client/util/mountsys.h"
#include "libutil/zrenv.h"

static int record_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                        const void *data)
{
    mntargs_t a;
    memcpy(&a, data, sizeof a);
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(a.ma_optbuf));
    printf("mount(2) source \"%s\" target \"%s\" type \"%s\" flags 0x%lx\n", source, target, fstype, flags);
    printf("  record: ma_fsname \"%s\", ma_mntpoint \"%s\"\n", a.ma_fsname, a.ma_mntpoint);
    printf("  ma_ndmons %u, ma_timeout %u, ma_sysloglevel %u, ma_buffercachecap %u MiB, ma_iso8859 %u\n",
           a.ma_ndmons, a.ma_timeout, a.ma_sysloglevel, a.ma_buffercachecap, a.ma_iso8859);
    printf("  ma_mountoptions 0x%llx, ma_cachemax %u, ma_numnicargs %u\n",
           static_cast<unsigned long long>(a.ma_mountoptions), a.ma_cachemax, a.ma_numnicargs);
    printf("  option text (ma_optbuf): \"%.*s\"\n", MNTARGS_OPTBUF_SIZE, text ? text : "");
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: demo_mount ROOT PROGRAM-NAME ARGS...\n");
        return 2;
    }
    static std::string root = argv[1];
    static const zr_env_ops_t env = {.host_root = root.c_str()};
    static const mountsys_ops_t sys = {.mount_fn = record_mount};
    ZrEnvInstall(&env);
    MountSysInstall(&sys);
    int status = MountZrfsMain(argc - 2, argv + 2);
    fflush(stdout);
    return status;
}
