// qvpostrestore: run by an administrator on a file system whose files were
// restored from a backup. It walks the tree under the mount point, removes
// the storage-policy leftovers of files and directories whose policy is not
// kept, and lists (with -r deletes) the regular files that have a size but
// no allocated blocks and whose data is not known to be stored elsewhere.
//
// QvPostRestoreMain is the whole program with its three standard streams
// handed in, so tests run it in-process against a stand-in of the kernel
// client's data-management requests.
#pragma once
#include <stdio.h>
#include <cstddef>
#include <cstdint>

#define QVPR_DEFAULT_LOG "/usr/dorq/logs/qvpostrestore.out"

// Exit status: 0 after a complete walk or -h, 1 after any failure.
int QvPostRestoreMain(int argc, char **argv, FILE *in, FILE *out, FILE *err);

// The data-tag check of a file without allocation on its open descriptor:
// 1 when its event attribute says its data tags or object ids are stored
// (the file is kept), else 0. Messages at verbosity 3 go to out, failures
// to err.
int qvpr_tag_objid_exists(int fd, const char *path, int was_enabled, int verbosity, FILE *out, FILE *err);
