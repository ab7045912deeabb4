// ---------------------------------------------------------------------------
// TEMPORARY LOCAL INTERFACE - to be removed at merge.
//
// Stand-in for the port-range file reader of the configuration-file branch
// (libutil/zrcfgfile.h), with its final name and signature. Switching over:
// delete fsmshim.h and fsmshim.cpp and include "libutil/zrcfgfile.h" in
// connect.cpp instead.
// ---------------------------------------------------------------------------
#pragma once
#include <cstdint>

// Reads "fsports" of the configuration directory; each target may be null.
void genportrange(uint16_t *minport, uint16_t *maxport, uint16_t *altpmapport, int verbose);
