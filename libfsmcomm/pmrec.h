// ---------------------------------------------------------------------------
// TEMPORARY LOCAL INTERFACE - to be replaced at merge by the FsmPortMap record
// and its codec from the port-mapper requests branch.
//
// Only what connecting and authenticating need of the 1024-byte port-mapper
// record: the offsets of a few fields and the request codes used here.
// ---------------------------------------------------------------------------
#pragma once
#include <cstdint>

enum {
    PMREC_SIZE = 1024,
    PMREC_OFF_TYPE = 24,        // 16 bits: request code
    PMREC_OFF_PORT = 26,        // 16 bits
    PMREC_OFF_STATUS = 28,      // 16 bits: reply status of the record
    PMREC_OFF_DATA32 = 32,      // 32 bits; the older record's IPv4 address (network order)
    PMREC_OFF_FSMNAME = 40,     // 256 bytes, NUL-terminated
    PMREC_OFF_IPADDR = 296,     // 16-byte address
    PMREC_FSMNAME_LEN = 256,
};

enum {
    PM_REQ_LOOKUP_ACTIVATE = 0x82,
    PM_REQ_LOOKUP_ACTIVATE_OLD = 0x02,
    PM_REQ_LOOKUP = 0x8C,
    PM_REQ_LOOKUP_OLD = 0x0C,
    PM_REQ_AUTH = 0x13,
};

enum {
    PM_STATUS_OK = 0,
    PM_STATUS_NO_AUTH = 2,      // reply to PM_REQ_AUTH: no authentication asked
    PM_STATUS_STANDBY = 5,      // reply to a look-up: the manager is in stand-by
};
