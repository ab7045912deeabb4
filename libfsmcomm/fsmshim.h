// ---------------------------------------------------------------------------
// TEMPORARY LOCAL INTERFACE - to be removed at merge.
//
// Stand-ins for runtime utilities that other branches are building: the
// 16-byte address type, name resolution and socket helpers (network
// inventory), the port-range file reader, and two foundation functions that
// are declared but not yet defined. Each keeps the final name and signature,
// so switching over is: delete fsmshim.h/fsmshim.cpp and include the real
// headers where fsmshim.h is included.
// ---------------------------------------------------------------------------
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include "libutil/zrlog.h"     // _FormatSysError (declared there)
#include "libutil/zrpanic.h"   // GetZrfsConfigDir (declared there)

// Every network address in 16 bytes; IPv4 in the mapped form ::ffff:a.b.c.d.
typedef struct in6_addr in46addr_t;

// 0 and the address, or -1 with errno 2, 11 or 22.
int GetHostByName(const char *name, in46addr_t *ret);
void GetLoopbackAddr(in46addr_t *addr);
int IsLocalAddr(const in46addr_t *addr);
// An address of this host becomes the loopback address of its family.
void RemapLocalHost(in46addr_t *addr);
// A connected (blocking) TCP socket, or -1 with errno in *error.
int SockConnect(const in46addr_t *addr, uint16_t port, int *error);
// Address text; text must hold 256 bytes.
char *RawIp(const in46addr_t *addr, char *text);
// Reads the port-range file; each target may be null.
void genportrange(int *minport, int *maxport, int *altpmapport, int verbose);
