// Client information installed by the control device before the first
// mount: the host's hardware-address list that identifies it to managers,
// and the local port mapper's port, flags, this client's identifier and the
// LAN proxy server's port range.
#pragma once
#include <cstdint>
#include "include/zrerror.h"
#include "include/zrnettypes.h"

#define FI_PMCON 0x2            // fi_flags: the port-mapper connection is set up
#define FI_CLINFO 0x4           // fi_flags: client information present
#define FI_UNMOUNTALL 0x8        // fi_flags: every mount is going away
#define FI_PMSHUTDOWN 0x10      // fi_flags: the port-mapper connection is being shut down
#define FI_PMFLAG2 0x80         // fi_flags: the port mapper's flags had 0x2

// Stored and read under FsList.fi_spinlock; the accessors below take it.
extern uint16_t fsmpm_port;
extern uint16_t fsmpm_flags;
extern in46addr_t fsmpm_id;
extern uint16_t fsports_minport;
extern uint16_t fsports_maxport;

// 0, or 21 when the wait for FsList.fi_rwlock was interrupted.
[[nodiscard]] ZrError_t SetClInfo(const mac_addrs_t *f_authids, uint16_t f_port, uint16_t f_flags,
                                  const in46addr_t *f_id, uint16_t f_minport, uint16_t f_maxport);
void GetAuthString(mac_addrs_t *f_sysid);
void GetClientId(in46addr_t *f_id);
uint16_t GetFsmPmPort(uint16_t *f_flags);

// LAN proxy: registers the listening sockets of every proxy-server mount
// again after the port mapper's port, identifier or port range changed.
void PxSrvRefreshListens(void);
