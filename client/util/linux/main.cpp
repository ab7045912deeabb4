// mount_zrfs and mount.zrfs: the same program; its name picks the form of
// the command line.
#include "client/util/mount_zrfs.h"

int main(int argc, char **argv) { return MountZrfsMain(argc, argv); }
