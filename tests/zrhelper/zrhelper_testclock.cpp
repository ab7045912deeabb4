// zrhelper under a test clock: each one-second nap takes QVTEST_NAP_USEC
// microseconds of real time (none when unset). At the end it reports on
// standard error how many naps were taken and how many of them began after
// termination was set, so a test can tell that the helper reacts within one
// nap without timing it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include "libutil/zrenv.h"
#include "zrhelper/zrhelper.h"

namespace {

std::atomic<int> naps{0}, naps_after_termination{0};
uint64_t nap_real_usec = 0;

void sleep_fn(uint64_t usec)
{
    if (usec == 1000000) {
        if (g_terminate.load())
            naps_after_termination++;
        naps++;
        usec = nap_real_usec;
    }
    ZrEnvDefaults()->sleep_usec_fn(usec);
}

}  // namespace

int main(int argc, char **argv)
{
    if (const char *v = getenv("QVTEST_NAP_USEC"))
        nap_real_usec = strtoull(v, nullptr, 10);
    static zr_env_ops_t ops;
    ops.sleep_usec_fn = sleep_fn;
    ZrEnvInstall(&ops);
    int rc = zrhelper_main(argc, argv);
    fprintf(stderr, "naps=%d after_termination=%d\n", naps.load(), naps_after_termination.load());
    return rc;
}
