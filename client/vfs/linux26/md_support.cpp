// Platform accessors of the node-support layer: time, processor, process and
// thread identity.
#include "client/vfs/zrsupport.h"

// Reads the clock, the processor, the calling task and its credentials through the kernel
// interface layer, so the portable code never calls the kernel itself. The time calls share one
// wall clock: ZrGetCurTime scales its microseconds to nanoseconds, and the performance timers
// count plain microseconds on it. The signal calls work in pairs: the set that a suspend fills
// must go to the matching resume.
void ZrGetCurTime(zrtimespec_t *f_t)
{
    linuxif_timeval_t tv;
    linuxif_do_gettimeofday(&tv);
    f_t->tv_sec = tv.tv_sec;
    f_t->tv_nsec = tv.tv_usec * 1000;
}

uint32_t ZrGetCurSecs(zrtimespec_t *f_t)
{
    // Every node lookup stamps its node: whole seconds alone come from the
    // layer's cheaper coarse clock.
    if (f_t == nullptr)
        return linuxif_get_seconds();
    ZrGetCurTime(f_t);
    return static_cast<uint32_t>(f_t->tv_sec);
}

void zr_gettimeofday(linuxif_timeval_t *f_tv) { linuxif_do_gettimeofday(f_tv); }

// The seconds are widened to 64 bits before the multiplication, so 2 s and 5 us give 2000005
// without overflow.
uint64_t zr_getmicrotime(void)
{
    linuxif_timeval_t tv;
    linuxif_do_gettimeofday(&tv);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t zrGetPerfTime(void) { return zr_getmicrotime(); }
// The difference is signed: a clock set back since f_start gives a negative time, not a huge one.
int64_t zrGetPerfTimeElapsed(uint64_t f_start) { return static_cast<int64_t>(zr_getmicrotime() - f_start); }
int64_t zrGetPerfTimeBetween(uint64_t f_start, uint64_t f_stop) { return static_cast<int64_t>(f_stop - f_start); }
uint64_t zrPerfTimeToMicroseconds(uint64_t f_t) { return f_t; }
int getcpuid(void) { return linuxif_smp_processor_id(); }
int MdNumCpus(void) { return linuxif_smp_num_cpus(); }
linuxif_task *ZrGetThreadId(void) { return linuxif_current(); }
int32_t zrGetPid(void) { return linuxif_get_pid(); }
int32_t zrGetSessId(void) { return linuxif_get_session(); }

int zrGetPidName(int32_t, char *f_name, int f_size)
{
    linuxif_get_procname(f_name, f_size);
    return 0;
}

int MdPrivilegedCred(ZrCred_t *, int f_suops) { return linuxif_get_fsuid() == 0 && f_suops != 0; }

int CredHasGroup(ZrCred_t *f_credp, uint32_t f_gid)
{
    // The file-system group is compared first, and only for a non-null credential; the task's
    // group list then decides.
    if (f_credp != nullptr && linuxif_get_fsgid() == f_gid)
        return 1;
    return linuxif_check_gid(f_gid) != 0;
}

uint64_t ZrGetRfsLimit(struct zr_uio *) { return linuxif_get_rfs_limit(); }

void zrfs_suspend_signals_intr(linuxif_sigset_t *f_savedset) { linuxif_sigintr(f_savedset, 1); }
void zrfs_resume_signals_intr(linuxif_sigset_t *f_savedset) { linuxif_sigunintr(f_savedset); }
void zrfs_suspend_signals_noint(linuxif_sigset_t *f_savedset, void *) { linuxif_sigintr(f_savedset, 0); }
void zrfs_resume_signals_noint(linuxif_sigset_t *f_savedset, void *) { linuxif_sigunintr(f_savedset); }
