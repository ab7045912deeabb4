// Disk discovery: which labelled disks this host reaches, and through which
// device paths. Candidates come from an explicit path list (the "ZRPATHS"
// variable, or the "zrpaths" file of the configuration directory, which may
// be a program) or from built-in device-name patterns; each is identified,
// MD RAID members and device-mapper multipath partitions and member paths
// are set aside, paths are sorted active before passive per controller, the
// labels are read, passive paths are merged with their active twins, queue
// parameters from the "deviceparams" file are applied through sysfs, the
// site's set-up script runs per disk, and the list comes back with a
// checksum that shows whether anything changed since the last scan.
//
// Discovery is single-threaded: its process-wide tables (the device
// parameters, the set-up script's selection, the progress file) are kept
// without locks, and ZrDskVolumes must not run in two threads at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fsmlib/diskinfo.h"
#include "include/dsklabel.h"

// Rebuilds the list at *plink (the old list is freed first) and stores its
// checksum in *cksum when given. Returns the number of entries.
int ZrDskVolumes(zrfsdsklabel_t **plink, uint32_t *cksum);
// The list checksum: 0 for an empty list. It covers the first 512 bytes of
// each entry as laid out field by field (sizes, device numbers, name,
// inquiry text, controller name, serial number and the start of the block
// device name), so a renamed disk or a changed path changes it.
uint32_t disk_list_cksum(const zrfsdsklabel_t *head);

// ---- candidates ----
// The candidate array is a malloc'd array of count records, grown by one per
// probe; the caller frees it.

// Probes the explicit path list (only the device named devname when it is
// not null): 1 when a list was processed, 0 when none is in force.
int disk_scan_explicit_config(const char *devname, int *count, info_s **array, int verbose);
// Probes every match of each blank- or tab-separated pattern, in directory
// order.
void disk_scan_glob(const char *patterns, int *count, info_s **array, int verbose);
// The same on a directory's own name (the flag is ignored).
void disk_scan_traverse(const char *dirname, int voldir, int *count, info_s **array, int verbose);
// Identifies one candidate (rawdevice set, with the list's settings) and
// appends a copy when array is given: 0, or -1 when the path is not usable.
// The path is closed again in every case.
int disk_scan_try_device(info_s *cand, int *count, info_s **array, int verbose);
// Drops the members of the MD arrays identified so far (the slave list is
// consumed).
void disk_scan_mdslave_filter(info_s *array, int *count, int verbose);
// Marks multipath devices, their partitions and their member paths; drops
// the partitions, and with remove_entries the member paths too.
void disk_scan_multipath_filter(info_s *array, int *count, int remove_entries, int verbose);
// Active paths (by controller, adapter, LUN) before passive ones.
int infot_compare(const info_s *a, const info_s *b);

// ---- disk-list entries ----

// Reads the label of one path and appends its entry: 0, or -1 when memory
// ran out. A path that cannot be used is marked so and adds nothing.
int disk_scan_finalize(info_s *path, zrfsdsklabel_t **plink, info_s *array, int array_count, int *entry_count);
// Appends a copy of entry: 1, 0 when multiple paths are off and a path of
// that disk name is listed already, -1 out of memory.
int chain_new_disk(const zrfsdsklabel_t *entry, zrfsdsklabel_t **plink);

// ---- device parameters ("deviceparams") ----
enum { DEVPARAM_ALL = 0, DEVPARAM_SSD = 1, DEVPARAM_HD = 2 };
enum { DEVICEPARAMS_MAX = 32, DEVPARAM_TEXT = 256 };
struct block_dev_param {
    int32_t type;                   // DEVPARAM_*
    char param[DEVPARAM_TEXT];      // a queue attribute
    char value[DEVPARAM_TEXT];
};
// Applies the table (reloaded when the file changed) to the kernel devices
// behind an entry and adds their non-rotational and discard bits to its
// path state. array may be null.
void set_device_io_params(zrfsdsklabel_t *entry, const info_s *path, const info_s *array, int count);
// PATH_NONROTATIONAL and PATH_DISCARD of a kernel block device name.
uint32_t get_device_special_states(const char *devname);
void set_device_io_params_on_device(const char *devname, uint32_t state);

// ---- the site's set-up script ("qvfs_device_setup" in the bin directory) ----
// 1 with the word for this path state ("multipathd", "active", "passive";
// type holds at least 11 characters), 0 when the script does not want the
// disk, -1 without a word buffer. The script's selection is asked once.
int active_device_processing_types(uint32_t path_state, char *type);
// Runs the script for an entry when it wants it: 0, or -1 when it could not
// be run.
int do_external_device_processing(const zrfsdsklabel_t *entry);
// Runs the script with args split at blanks; its first output line (at most
// 254 characters) into line (256 bytes) when given. 0 or -1.
int run_external_processing_script(const char *args, char *line);

// ---- progress and rescans ----
enum { SCAN_START = 0, SCAN_INC = 1, SCAN_STOP = 2 };
// The progress file "<program>_scan_progress" in the debug directory holds
// the number of paths probed so far.
void scan_progress(int code);
// Asks the local port mapper to rescan its disks (and with wait, waits until
// it did): 0, 2 when the port mapper cannot be reached, else its error.
int disk_rescan(int wait);
