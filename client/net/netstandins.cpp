// Stand-ins for what the connections call in code that is built later: the
// LAN proxy, the handlers of the manager's notices, what
// the token requests need of the buffer cache and the attribute cache, and
// what a stripe group needs of the data I/O and real-time code. Each is a
// weak definition with the owner's contract in its simplest safe form; the
// owner's definition replaces it (and this file loses the entry).
#include "client/net/fsmbrl.h"
#include "client/net/fsmrecon.h"
#include "client/net/fsmrecords.h"
#include "client/net/fsmrtio.h"
#include "client/net/fsmtoken.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"

#define ZR_STANDIN __attribute__((weak))

// What the reconnect's replay calls in the data I/O, LAN proxy, data
// migration and forced-close code, until those are built.


// The forced close: the file's locks go locally (the caller may be the
// lock restore, which holds the mount's lock mutex), and the node no
// longer counts as open at the manager.
ZR_STANDIN void ZrCloseHard(zrnode_t *zrp)
{
    MountInfo_t *mi = zrp->zr_mi;
    if (BrlSplay_HeldByCaller(mi))
        (void)BrlSplay_RemAllLocked(mi, zrp->zr_cookie, 0);
    else
        (void)BrlSplay_RemAll(mi, zrp->zr_cookie, 0);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&zrp->zr_spinlock, &fl);
    zrp->zr_flags2 &= ~ZR_FSM_OPEN_MASK;
    zrp->zr_flags |= ZR_STALE;
    linuxif_spinunlock_irqrestore(&zrp->zr_spinlock, fl);
}

