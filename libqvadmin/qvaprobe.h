/* The probe's collector: from start hosts and name servers it gathers the
 * whole installation into one JSON report (jansson). Built into qvprobe
 * only, never into the shared library, which does not link jansson. */
#ifndef QVAPROBE_H
#define QVAPROBE_H

#include <jansson.h>
#include <regex.h>
#include <stdint.h>
#include "libqvadmin/qvadmin.h"

/* One disk label asked about with -D. disk_match_status: 0 found, 2 not
 * found, 22 more than one disk with that label. active_fs: the manager name
 * of the file system using it, empty when none. */
typedef struct QVADiskMatchStatus_s {
    char *disk_label_match;
    QVADiskStat_t disk_stat;
    int disk_match_status;
    char active_fs[QVA_NAME_LEN + 1];
} QVADiskMatchStatus_t;

typedef struct QVAQVPStatus_s {
    json_t *root;
    int get_clients;
    int get_disks;
    int get_services;
    int get_quotas;
    int do_links;
    char **patterns;
    regex_t *pregs;
    int num_patterns;
    char **hostnames;
    int num_hostnames;
    char **nameservers;
    int num_nameservers;
    uint16_t altport;
    int disk_status_count;
    QVADiskMatchStatus_t *disk_status_array;
} QVAQVPStatus_t;

/* Fills root; 0, or -1 with a reason in error (size bytes). */
int QVAdmin_QvProbe(QVAQVPStatus_t *settings, char *error, int size);
/* The same collection for "localhost" with clients and disks; fills the
 * matches. 0, or -1 (logged at warning level). */
int QVAdmin_DisksInUse(QVADiskMatchStatus_t *matches, int count);

/* Longest disk walk restarts before a host's disks are given up on. */
enum { QVAPROBE_DISK_RESTARTS = 16, QVAPROBE_DISK_BATCH = 32 };

#endif
