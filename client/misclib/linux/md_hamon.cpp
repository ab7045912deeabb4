// Platform back end of the HA monitor: its timer and the node reset.
#include "client/misclib/zrhamon.h"

// Once, at start: initialising a timer that may still be armed would lose
// it from the platform's list.
void MdHaInitTimer(HAmonTimer_t *f_timer) { linuxif_init_timer(&f_timer->ha_timer, f_timer->ha_TimerFunc, 0); }

// Arms the timer, or moves it when a check that raced with a cancel armed
// it already.
void MdHaScheduleTimer(HAmonTimer_t *f_timer, uint32_t f_usecs) { linuxif_add_timer(&f_timer->ha_timer, f_usecs); }

// Called with HAmon_spinlock held, which the check itself takes: it must
// not wait for a check that is running (that check sees the list empty and
// does not arm the timer again).
void MdHaCancelTimer(HAmonTimer_t *f_timer) { (void)linuxif_del_timer_async(&f_timer->ha_timer); }

void MdReset(void) { linuxif_reset(); }
