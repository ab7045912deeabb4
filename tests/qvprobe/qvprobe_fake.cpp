// qvprobe built for the tests: the same program, with host names served by
// the tests' resolver (sim/sim_hostnames.h) so stand-ins on 127.0.0.N are hosts
// qvhostN.
#include "libutil/zrnet.h"
#include "qvcfggen/qvprobe.h"
#include "sim/sim_hostnames.h"

int main(int argc, char **argv)
{
    ZrNetInstall(simhostnames::SimHostNames());
    return QvProbeMain(argc, argv);
}
