// Walks through what the build can do so far; each capability adds a step.
#include <cstdio>
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

int main(int argc, char **argv)
{
    set_caller_name(argv[0]);
    printf("runtime utilities: caller %s\n", CallerName);
    fflush(stdout);
    RasEvent("KX_EVT_DEMO", "demo started with %d argument(s)", argc - 1);
    return 0;
}
