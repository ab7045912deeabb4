// The HA command as a function: the whole of qvhamgr, so tests run it as a
// program and in-process alike.
#pragma once

// qvhamgr [-m|-v]... <cmd>: 0, 1, or 255 for a usage error.
int QvHamgrMain(int argc, char **argv);
