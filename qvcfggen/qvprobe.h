// The probe as a function, so the tests can also build it under their own
// resolver and run it as a program.
#pragma once

int QvProbeMain(int argc, char **argv);
