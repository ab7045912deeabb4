// The no-space event, in a file of its own: programs that play the data
// path's callees define it themselves.
#include "client/dmiglib/dmig.h"

#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"
#include "client/vfs/zrrw.h"

ZrError_t FsmDmigEventNoSpace(zrnode_t *f_zrp, uint32_t f_event)
{
    DmigCliEventNospaceD_t d{};
    d.dmcli_ns_inode = f_zrp->zr_cookie;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&f_zrp->zr_spinlock, &fl);
    d.dmcli_ns_inodegen = f_zrp->zr_attr.gen;
    linuxif_spinunlock_irqrestore(&f_zrp->zr_spinlock, fl);
    uint8_t b[DMIG_CLI_NOSPACE_SIZE];
    ZrByteWriter w(b, sizeof b);
    if (ZrEncodeFields(DmigCliEventNospaceDFields, d, w) != 0)
        return ZR_EGENERIC;
    return send_dmig_event_msg(f_zrp->zr_mi->mi_fsmcon, static_cast<int>(f_event), b, sizeof b);
}
