// Client information from the control device.
#include "client/vfs/zrclinfo.h"

#include "client/linuxif/linuxif.h"
#include "client/vfs/zrfsinfo.h"

uint16_t fsmpm_port = 0;
uint16_t fsmpm_flags = 0;
in46addr_t fsmpm_id = {};
uint16_t fsports_minport = 0;
uint16_t fsports_maxport = 0;

ZrError_t SetClInfo(const mac_addrs_t *f_authids, uint16_t f_port, uint16_t f_flags, const in46addr_t *f_id,
                    uint16_t f_minport, uint16_t f_maxport)
{
    ZrError_t err = zrAcqWriteLock(&FsList.fi_rwlock, 0);
    if (err != ZR_OK)
        return err;
    linuxif_memcpy(&FsList.fi_macaddrs, f_authids, sizeof(mac_addrs_t));
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    FsList.fi_flags |= FI_CLINFO;
    if (f_flags & 0x2)
        FsList.fi_flags |= FI_PMFLAG2;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    bool changed = f_port != fsmpm_port;
    for (int i = 0; i < 16 && !changed; i++)
        changed = f_id->s6_addr[i] != fsmpm_id.s6_addr[i];
    if (changed)
        fsmpm_port = f_port;
    fsmpm_flags = f_flags;
    fsmpm_id = *f_id;
    fsports_minport = f_minport;
    fsports_maxport = f_maxport;
    _zrRelLock(&FsList.fi_rwlock, 0);
    if (changed)
        PxSrvRefreshListens();
    return ZR_OK;
}

void GetAuthString(mac_addrs_t *f_sysid) { linuxif_memcpy(f_sysid, &FsList.fi_macaddrs, sizeof(mac_addrs_t)); }
void GetClientId(in46addr_t *f_id) { *f_id = fsmpm_id; }

uint16_t GetFsmPmPort(uint16_t *f_flags)
{
    if (f_flags != nullptr)
        *f_flags = fsmpm_flags;
    return fsmpm_port;
}

// Until the LAN proxy is built there are no proxy-server listeners to
// refresh; its definition replaces this one.
__attribute__((weak)) void PxSrvRefreshListens(void) {}
