// Address and hardware-address records shared by user space and the kernel
// client. The control request carries them byte for byte, so both sides
// must see one type with one layout; this header holds plain records only,
// with no code, so kernel-flag code can include it.
#pragma once
#include <cstdint>
#include <netinet/in.h>

// 16-byte address: IPv6 as it is, IPv4 in the IPv4-mapped form ::ffff:a.b.c.d.
typedef struct in6_addr in46addr_t;
static_assert(sizeof(in46addr_t) == 16, "addresses are 16 bytes");

#define ZR_MAX_MACADDRS 48
#define ZR_MACSTR_LEN 16

// The host's hardware addresses that identify it to managers.
typedef struct _mac_addrs {
    uint8_t mac_addr_count;
    uint8_t mac_addr_padding;
    char mac_addr_str[ZR_MAX_MACADDRS][ZR_MACSTR_LEN];
} mac_addrs_t;
static_assert(sizeof(mac_addrs_t) == 770, "hardware-address list is 770 bytes");
