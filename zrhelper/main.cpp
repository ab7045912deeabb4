/*
 * Hands the command line to zrhelper_main and returns its result as exit status.
 */
#include "zrhelper/zrhelper.h"

int main(int argc, char **argv) { return zrhelper_main(argc, argv); }
