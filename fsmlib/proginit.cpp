// Program start-up: name, environment switches, allocation hooks, thread
// attributes and the consistency-check mode.
#include "fsmlib/proginit.h"
#include "authlib/qvauth.h"
#include "libutil/zrenv.h"
#include "libutil/zrpanic.h"

#include <cstdlib>
#include <cstring>

// Sets up process-wide state once, in a fixed order, before the program starts threads. The
// environment and platform checks fill the globals below, while the allocation hooks, stack size
// and priorities prepare the libraries.
int NoMultiplePaths = 0;
const char *ApplianceType = nullptr;
int HalbrekAppliance = 0;
int AllowAsyncAllocTrans = 0;
int Privileged = 0;
int QvfsCheckedBuild = 0;
int ProgramInitDone = 0;

// Stack of every thread the programs start; the appliances use the same.
static const size_t kThreadStackSize = 131072;

void _ProgramInit(const char *caller_name, int is_install)
{
    (void)is_install;
    set_caller_name(caller_name);
    AuthenticationInit();
    NoMultiplePaths = DisallowMultiplePaths();
    AllocMemory = MyMemalign;
    FreeMemory = MyFree;
    ApplianceType = ZrGetenv(APPLIANCE_TYPE_ENV);
    HalbrekAppliance = IsHalbrekAppliance();
    ThreadStackSize = kThreadStackSize;
    // ApplianceType must be read first; the null test protects strcmp when the variable is unset.
    AllowAsyncAllocTrans = ApplianceType != nullptr && strcmp(ApplianceType, "orvane") == 0;
    thrpri_init();
    Privileged = PrivCheck();
    // Seeded in whole seconds, so programs started within the same second draw the same sequence.
    srand48((long)(ZrWallUsec() / 1000000u));
    qvfs_thread_init();
    QvfsCheckedBuild = IsQvfsCheckedBuild();
    if (QvfsCheckedBuild)
        Thread_checking_enabled = 1;
    // Set last, so a non-zero value means the steps above have finished.
    ProgramInitDone = 1;
}

void ProgramInit(const char *caller_name) { _ProgramInit(caller_name, 0); }

void ProgramInitInstall(const char *caller_name) { _ProgramInit(caller_name, 1); }

int ProgramExit(char *errmsg, int errmsg_sz)
{
    (void)errmsg;
    (void)errmsg_sz;
    return 0;
}

// Only the variable's presence counts: a value of "0" disables multiple paths too.
int DisallowMultiplePaths(void) { return ZrGetenv(NO_MULTIPLE_PATHS_ENV) != nullptr ? 1 : 0; }
