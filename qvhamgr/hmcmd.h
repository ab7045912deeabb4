// The HA command and the daemon program as functions: the whole of qvhamgr, so tests run it as a
// program and in-process alike.
#pragma once

// qvhamgr [-m|-v]... <cmd>: 0, 1, or 255 for a usage error.
int QvHamgrMain(int argc, char **argv);
// qvhamgr_daemon [hostname [debug]]: 0 (unconfigured, already running), 1,
// or 255 when the lock file cannot be opened.
int QvHamgrDaemonMain(int argc, char **argv);
