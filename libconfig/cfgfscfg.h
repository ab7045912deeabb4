// The flat configuration record: an older, fixed-layout view of a parsed
// configuration for programs that predate the handle, with the disk types,
// disks and stripe groups as singly linked lists of fixed-size entries.
// Everything is allocated with cfg_malloc; config_fscfg_release frees it.
#pragma once
#include <cstdint>
#include "libconfig/cfgmodel.h"

enum { FSCFG_NAME_LEN = 256, FSCFG_FSNAME_LEN = 64, FSCFG_PATH_LEN = 1024 };

typedef struct zrname {
    char name[FSCFG_NAME_LEN];
    struct zrname *next;
} zrname_t;
typedef zrname_t *zrnameList;   // the first entry, or null

// Global settings of the record's older users; the conversion fills none.
typedef struct FsCfgGlobal_s {
    uint8_t reserved[512];
} FsCfgGlobal_t;

typedef struct DiskType_s {
    char name[FSCFG_NAME_LEN];
    uint64_t numSectors;
    uint32_t sectorSize;
    struct DiskType_s *next;
    int IsNewDiskType;          // left 0
} DiskType_t;

enum { FSCFG_DOWN = 0x1 };     // bit of diskStatus and stripeStatus

typedef struct Disk_s {
    char name[FSCFG_NAME_LEN];  // the label
    uint8_t diskStatus;         // FSCFG_DOWN
    char diskType[FSCFG_NAME_LEN];
    zrnameList devNames;        // the device name, when the disk has one
    uint8_t inUse;              // left 0
    struct Disk_s *next;
} Disk_t;

typedef struct zrstripe {
    char name[FSCFG_NAME_LEN];
    char originalname[FSCFG_NAME_LEN];
    uint8_t stripeStatus;       // FSCFG_DOWN
    uint8_t type;               // left 0
    uint8_t readEnable;
    uint8_t writeEnable;
    uint8_t exclusive;          // 0 only for a group open to any user data
    uint8_t metadata;
    uint8_t journal;
    uint8_t multi_path_method;  // the method when one was given, else 0
    uint16_t bwmFields;         // left 0
    uint32_t stripe_breadth;    // in units of 4096 bytes
    uint32_t stripe_clusters;   // always 8
    zrnameList DiskNameList;    // labels of its disks, in its order
    zrnameList affinities;      // left empty
    int32_t rtios, rtmb, rtios_reserve, rtmb_reserve, rt_tokentimeout;    // left 0
    struct zrstripe *next;
} zrstripe_t;

struct AutoAffinity_s;          // not carried by this view

typedef struct FsCfg_s {
    char FsName[FSCFG_FSNAME_LEN];
    char FilePath[FSCFG_PATH_LEN];
    char IsExistingCfg;         // left 0
    FsCfgGlobal_t FsCfgGlobal;  // left zero
    DiskType_t *DiskTypeList;   // in order
    Disk_t *DiskList;           // in definition order
    zrstripe_t *StripeList;     // in order
    struct AutoAffinity_s *AutoAffinityFirst;  // left null
} FsCfg_t;

// A new record for the handle; null when memory runs out or a name does not
// fit its field (nothing is then left allocated).
FsCfg_t *config_fscfg_get(config_handle_t cfgh);
// Frees the record with all its lists; null is accepted.
void config_fscfg_release(FsCfg_t *fscfg);
// 0 and a new copy of the handle's auxiliary text in *value (null when the
// handle has none); 22 without a handle or value; 12 when the copy fails.
int get_auxdata(config_handle_t cfgh, unsigned char **value);
