// The manager's byte-range lock grant notice as the connection delivers it.
// Kept apart from the lock code so a program can take the notice itself.
#include "client/net/fsmbrl.h"

ZrError_t BrlFsm_Callback(FsmConnection_t *f_fsmcon, uint64_t f_inodenum, uint32_t, uint32_t, uint64_t f_start,
                          uint64_t f_end, uint64_t f_pid)
{
    return BrlFsm_Grant(f_fsmcon->fc_mi, f_inodenum, f_start, f_end, f_pid);
}
