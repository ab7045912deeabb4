// qvprobe: reports a whole installation as one JSON document.
#include "qvcfggen/qvprobe.h"

int main(int argc, char **argv) { return QvProbeMain(argc, argv); }
