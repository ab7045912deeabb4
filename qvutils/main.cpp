// qvpostrestore: see qvutils/qvpostrestore.h.
#include "qvutils/qvpostrestore.h"

// Runs QvPostRestoreMain on the standard streams and exits with its result.
int main(int argc, char **argv) { return QvPostRestoreMain(argc, argv, stdin, stdout, stderr); }
