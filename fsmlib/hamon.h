// The HA-monitor calls: the commands of the kernel client's node-fencing
// monitor on its control device, and the smith log, where the HA daemon
// records each fencing decision.
//
// A registered process must refresh its registration with MON_UPDATE more
// often than the monitor interval (5 seconds unless set otherwise) or the
// kernel resets the node; MON_STOPPROC ends the registration cleanly;
// MON_DEATH also asks for a reset should the process end while registered,
// which MON_SMITH_CLR_SOC withdraws. The control device is opened once per
// process and never closed: its close by a registered process counts as that
// process's end. The kernel takes commands from the super-user only.
#pragma once
#include <linux/ioctl.h>
#include <cstdint>

// The monitor's commands on the control device.
#define MON_UPDATE _IOR(0xE5, 0x7C, void *)
#define MON_DEATH _IOR(0xE5, 0x7D, void *)
#define MON_STOPPROC _IO(0xE5, 0x7E)
#define MON_SUSPEND _IO(0xE5, 0x7F)
#define MON_RESUME _IO(0xE5, 0x80)
#define MON_SMITH _IO(0xE5, 0x81)
#define MON_SMITH_INTERVAL _IOWR(0xE5, 0x83, int32_t)
#define MON_SMITH_CLR_SOC _IOWR(0xE5, 0x86, int32_t)

// Issues one command. MON_SMITH_INTERVAL answers the interval the kernel
// hands back (value 0 reads it, another value sets it) or -1; every other
// command 0 or -1. Failures are reported on the standard error stream.
int hamon_ioctl(uint32_t cmd, int value);

// Registers the calling process (MON_DEATH when mon_death is non-zero, else
// MON_UPDATE) or refreshes its registration: 0 or -1.
int HaStartProcMon(int mon_death);
void HaStatusUpdate(void);
int HaStopProcMon(void);
int HaSuspend(void);
int HaResume(void);
int HaSmith(void);
int HaSmithNow(void);
int HaClearSmithOnClose(void);
// Sets the interval in seconds (3 to 1000, only while no process is
// registered) and answers it, or -1; HaGetIntervalTimer answers the
// current one.
int HaSetIntervalTimer(int value);
int HaGetIntervalTimer(void);

// Appends "MM/DD/YY HH:MM:SS.mmm message" (local time) to "smithlog" in the
// debug directory and flushes file and directory to disk.
void HaLogSmith(const char *f_format, ...) __attribute__((format(printf, 1, 2)));

// Closes the process's control-device descriptor as its end would (its
// registration ends; with a reset on death pending, the node resets). The
// next command opens the device again.
void HaCloseControlDevice(void);
