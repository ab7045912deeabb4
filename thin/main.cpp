// qv_dmap: see thin/qv_dmap.h.
#include "thin/qv_dmap.h"

int main(int argc, char **argv) { return QvDmapMain(argc, argv); }
