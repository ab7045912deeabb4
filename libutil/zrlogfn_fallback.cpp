// Weak stand-in for the runtime's installable log function until the
// logging module defines it; a strong definition replaces this one.
typedef void (*zrfs_logfunc_t)(int level, const char *fmt, ...);

static void zrfs_logfn_nothing(int, const char *, ...) {}

__attribute__((weak)) zrfs_logfunc_t __zrfs_logfn = zrfs_logfn_nothing;
