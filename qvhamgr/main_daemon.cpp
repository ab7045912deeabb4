// qvhamgr_daemon [hostname [debug]]: the HA daemon of this server.
#include "qvhamgr/hmcmd.h"

int main(int argc, char **argv) { return QvHamgrDaemonMain(argc, argv); }
