// Where one byte of a file lies (client/vfs/shared/sh_physloc.cpp); the
// record is include/zrphysloc.h.
#pragma once
#include "client/vfs/zrnode.h"
#include "include/zrerror.h"
#include "include/zrphysloc.h"

struct _ZrCred;

// f_arg addresses a GetPhysLocation_t: in kernel memory when the low 16
// bits of f_bufloc are not 0, else a user address. f_access_mode is not
// used. 0; 19 for a failed copy; 2 for an offset in a hole or past the
// allocation; 11 for an extent whose stripe shape gives no location; the
// attribute refresh's or extent fetch's error. Nothing is copied out on
// failure.
[[nodiscard]] ZrError_t ZrGetPhysLocation(zrnode_t *f_zrp, void *f_arg, int f_access_mode, struct _ZrCred *f_credp,
                                          int *f_filelocked, int f_bufloc);
