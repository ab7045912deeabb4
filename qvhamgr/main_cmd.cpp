/*
 * Runs the HA command and returns its result as exit status.
 */
#include <cstdio>
#include "fsmlib/proginit.h"
#include "qvhamgr/hmcmd.h"

int main(int argc, char **argv)
{
    ProgramInit(argv[0]);
    int rc = QvHamgrMain(argc, argv);
    fflush(stdout);
    return rc;
}
