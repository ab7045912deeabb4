// Validation of one configuration, the values it derives, and comparison of
// an old and a new configuration with the actions the change requires.
//
// Every finding is a message on the handle (cfgmsg.h); a check's result is
// -1 exactly when the handle's error count grew while it ran. Validation
// runs once per parse, after the defaults, on a handle whose format handler
// is known; comparison needs both handles validated (resolved disk types,
// sorted disk lists, encoded values).
#pragma once
#include <cstdint>
#include "libconfig/cfgmodel.h"

constexpr uint64_t CFG_KIB = 1024;
constexpr uint64_t CFG_MIB = 1024 * CFG_KIB;
constexpr uint64_t CFG_GIB = 1024 * CFG_MIB;
constexpr uint64_t CFG_TIB = 1024 * CFG_GIB;

// Limits named by more than one check.
constexpr uint64_t CFG_MAX_DISKS = 512;
constexpr uint64_t CFG_EXTENT_THRESHOLD_DEFAULT = 32816;   // 49152 extents, encoded
constexpr uint64_t CFG_MIN_DATASPACE = 5 * CFG_GIB;

// ---- Validation -----------------------------------------------------------

// 0, or -1 when any check added an error.
int validate_cfg_semantics(zrfs_config_t *cfg);
int validate_cfg_globals(zrfs_config_t *cfg);
int validate_cfg_disktypes(zrfs_config_t *cfg);
int validate_cfg_autoaffinities(zrfs_config_t *cfg);
// 0, -1, or 12 when the ordinal array cannot be allocated.
int validate_disks(zrfs_config_t *cfg);
int validate_cfg_stripegroups(zrfs_config_t *cfg);
int validate_cfg_stripegroup(zrfs_config_t *cfg, cfg_stripegroup *cur, int *journal, int *meta, int *data);
int validate_cfg_sg_disks(zrfs_config_t *cfg, cfg_stripegroup *sg);
// 0, -1, or 1 when the block size is 0.
int validate_cfg_rtios(zrfs_config_t *cfg, cfg_stripegroup *sg);

// Closing steps, also callable alone.
int check_total_dataspace(zrfs_config_t *cfg);
void check_for_unused_disks(zrfs_config_t *cfg);
void check_for_out_of_order_disks(zrfs_config_t *cfg);
int sort_disks(zrfs_config_t *cfg);
int sort_disks_in_sg(zrfs_config_t *cfg);

// 1 when allocation-session reservation is on.
int cfg_ASR_set(zrfs_config_t *cfg);
// The real-time limit from a rate in MB/s and an I/O count (breadth in
// blocks): 0 with the limit (0 when neither is given), 1 when the stripe
// width is 0 under a rate or the limit exceeds 2147483647.
int compute_rtios(uint64_t stripebreadth, uint64_t num_disks, uint64_t fs_blocksize, uint64_t rtmb_param,
                  uint64_t rtios_param, uint64_t *computed_rtios);
// Raises *computed_rtios to the minimum reserve max(W, 1 MiB) / W; 1 when W is 0.
int compute_rtios_default(uint64_t stripebreadth, uint64_t num_disks, uint64_t fs_blocksize,
                          uint64_t *computed_rtios);
// 0 and the size in bytes (sector size x sectors of the resolved type), or -1.
int calc_disk_size(zrfs_config_t *cfg, cfg_disk *disk, uint64_t *size);

// Size texts into a caller buffer of at least 64 characters.
// Exact: "0", "<n>G", "<n>M", "<n>" (not a multiple of 1024) or "<n>K".
void pq(char *buf, int64_t val);
// Rounded down: "0", plain below 1024, else K, M, G or T; a "-" for negatives.
void round_to_nearest_Xbyte(char *buf, int64_t val);
enum { CFG_SIZE_TEXT_LEN = 64 };

// ---- Comparison -----------------------------------------------------------

// 0, or -1 when any of the three parts added an error to cfg (the new one).
int validate_cfg_transformation(int caller, const char *fsname, config_handle_t oldcfg, config_handle_t cfg);
int validate_global_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg, int caller);
int validate_disk_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg, int caller);
int validate_disktype_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg);
int validate_stripegroups_transform(zrfs_config_t *oldcfg, zrfs_config_t *cfg, int caller);
int validate_stripegroup_transform(zrfs_config_t *cfg, cfg_stripegroup *oldsg, cfg_stripegroup *newsg, int caller);
int validate_disk_in_sg_transform(zrfs_config_t *cfg, cfg_stripegroup *oldsg, cfg_stripegroup *newsg,
                                  cfg_disk *olddisk, cfg_disk *newdisk, int caller);

void set_required_action(config_handle_t cfgh, enum transform_actions action);
int is_action_set(config_handle_t cfgh, enum transform_actions action);
// CFG_MSG_ERROR or CFG_MSG_WARNING for a finding requiring action, by the
// handle's caller id.
int get_add_msg_type(zrfs_config_t *cfg, enum transform_actions action);
