// Client information installed by the control device before the first
// mount: the host's hardware-address list that identifies it to managers,
// and the local port mapper's port, flags, this client's identifier and the
// LAN proxy server's port range.
#pragma once
#include <cstdint>
#include "include/zrerror.h"

// The kernel's forms of the user-space records of the same names (same
// layout: the control request carries them byte for byte).
#define ZRK_MAX_MACADDRS 48
#define ZRK_MACSTR_LEN 16
typedef struct _mac_addrs {
    uint8_t mac_addr_count;
    uint8_t mac_addr_padding;
    char mac_addr_str[ZRK_MAX_MACADDRS][ZRK_MACSTR_LEN];
} mac_addrs_t;
static_assert(sizeof(mac_addrs_t) == 770, "hardware-address list is 770 bytes");
typedef struct {
    uint8_t s6_addr[16];
} in46addr_t;
static_assert(sizeof(in46addr_t) == 16, "addresses are 16 bytes");

#define FI_CLINFO 0x4           // fi_flags: client information present
#define FI_PMFLAG2 0x80         // fi_flags: the port mapper's flags had 0x2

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
