// qvhamgr with its fixed host paths under the directory QVTEST_HOST_ROOT
// names, so a test runs the whole command as a program against its own tree.
#include <cstdio>
#include <cstdlib>
#include "fsmlib/proginit.h"
#include "libutil/zrenv.h"
#include "qvhamgr/hmcmd.h"

int main(int argc, char **argv)
{
    static zr_env_ops_t env;
    env.host_root = getenv("QVTEST_HOST_ROOT");
    ZrEnvInstall(&env);
    ProgramInit(argv[0]);
    int rc = QvHamgrMain(argc, argv);
    fflush(stdout);
    return rc;
}
