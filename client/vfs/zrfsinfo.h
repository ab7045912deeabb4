// The global client state: only the fields the zone and trace code use so
// far. The mount code owns the record and grows it.
#pragma once
#include "client/linuxif/linuxif.h"

struct fsInfo_t {
    // Guards changes of force_sync_io (and later the daemon pool and fi_flags).
    linuxif_spinlock_t fi_spinlock;
    // Serialises trace read-out and resize. A sleeping mutex until the
    // reader/writer lock of the lock module replaces it (taken for writing).
    linuxif_mutex_t fi_log_lock;
};

extern fsInfo_t FsList;
