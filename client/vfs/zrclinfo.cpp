// Client information from the control device.
#include "client/vfs/zrclinfo.h"

#include "client/linuxif/linuxif.h"
#include "client/vfs/zrfsinfo.h"

// Keeps one host-wide copy of the client information, partly in these variables and partly in
// FsList. SetClInfo replaces the set in one step, and the getters hand out copies taken under the
// same spin lock, so callers use them without a lock.
uint16_t fsmpm_port = 0;
uint16_t fsmpm_flags = 0;
in46addr_t fsmpm_id = {};
uint16_t fsports_minport = 0;
uint16_t fsports_maxport = 0;

ZrError_t SetClInfo(const mac_addrs_t *f_authids, uint16_t f_port, uint16_t f_flags, const in46addr_t *f_id,
                    uint16_t f_minport, uint16_t f_maxport)
{
    // fi_rwlock keeps setters apart; every field is stored under fi_spinlock,
    // under which the readers copy them, so none sees half an address list
    // or identifier.
    ZrError_t err = zrAcqWriteLock(&FsList.fi_rwlock, 0);
    // Nothing has been stored yet, so the previous information stays whole.
    if (err != ZR_OK)
        return err;
    // Compared before the stores below overwrite the old values; fi_rwlock keeps another SetClInfo
    // from storing in between. With equal ports and identifiers first differing in byte 3, the
    // loop ends after i = 3.
    bool changed = f_port != fsmpm_port;
    for (int i = 0; i < 16 && !changed; i++)
        changed = f_id->s6_addr[i] != fsmpm_id.s6_addr[i];
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    linuxif_memcpy(&FsList.fi_macaddrs, f_authids, sizeof(mac_addrs_t));
    FsList.fi_flags |= FI_CLINFO;
    if (f_flags & 0x2)
        FsList.fi_flags |= FI_PMFLAG2;
    if (changed)
        fsmpm_port = f_port;
    fsmpm_flags = f_flags;
    fsmpm_id = *f_id;
    fsports_minport = f_minport;
    fsports_maxport = f_maxport;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    _zrRelLock(&FsList.fi_rwlock, 0);
    // Runs after both locks are released, with the new values already visible to the getters.
    if (changed)
        PxSrvRefreshListens();
    return ZR_OK;
}

void GetAuthString(mac_addrs_t *f_sysid)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    linuxif_memcpy(f_sysid, &FsList.fi_macaddrs, sizeof(mac_addrs_t));
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
}

void GetClientId(in46addr_t *f_id)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    *f_id = fsmpm_id;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
}

uint16_t GetFsmPmPort(uint16_t *f_flags)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    // Both are copied under one hold, so port and flags come from the same SetClInfo call.
    uint16_t port = fsmpm_port;
    uint16_t flags = fsmpm_flags;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (f_flags != nullptr)
        *f_flags = flags;
    return port;
}
