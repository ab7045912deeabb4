// The global client state: the fields the support code uses so far. The
// mount code owns the record and grows it.
#pragma once
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrdmon.h"
#include "client/misclib/zrlock.h"
#include "client/vfs/zrclinfo.h"

struct fsInfo_t {
    // Taken for writing around pool-thread creation and thread control.
    zrRwlock_t fi_rwlock;
    // Guards force_sync_io changes, the daemon pool fields below and fi_flags.
    linuxif_spinlock_t fi_spinlock;
    // Written around trace read-out and resize so that they exclude each other.
    zrRwlock_t fi_log_lock;
    // Daemon pool (protected by fi_spinlock).
    int32_t fi_waitingdmons;        // idle pool threads
    // Threads released from the pool that have not yet taken their binding:
    // a wake-up of fi_dmonblock may reach several idle threads, and only
    // this many may leave the pool.
    int32_t fi_dmonrelease;
    bcastlock_t fi_dmonblock;       // idle pool threads sleep here
    bcastlock_t fi_dmonstart;       // a thread joined the pool
    bcastlock_t fi_dmonqueued;      // a released thread took its binding
    ListHdr_t fi_dmonpendlist;      // binding requests (DmonWaitReq, queue)
    dmonReqQ_t fi_dmonq;            // the global daemon queue
    // Client information, with fsmpm_* and fsports_* (zrclinfo.h): written
    // with fi_rwlock held for writing, and stored and read under
    // fi_spinlock (fi_flags changes always under fi_spinlock).
    uint32_t fi_flags;
    mac_addrs_t fi_macaddrs;
    // Fallback wait of ZrWait.
    linuxif_spinlock_t fi_waitspinlock;
    bcastlock_t fi_waitsynclock;
};

extern fsInfo_t FsList;
