// Array families: which vendor pages tell a path's controller and whether
// the path is active, passive or not to be used. The family is chosen from
// the path's inquiry string through a table that is built in and can be
// replaced by the "raid-strings" file of the configuration directory.
#pragma once
#include <cstdint>
#include <cstdio>
#include "fsmlib/diskinfo.h"

enum raid_type_t : int32_t {
    RAID_JBOD = 0,      // no special handling
    RAID_LSI = 1,
    RAID_CLARIION = 2,
    RAID_SEAGATE = 3,
    RAID_XYRATEX = 4,
    RAID_JW = 5,
    RAID_TYPE_COUNT = 6,
};

typedef void (*raid_handling_t)(int fd, const char *devname, const uint8_t *inq, info_s *info, int verbose);
// The array families, indexed by raid type: the name the table file and its
// listing use, and the family's handling (null for a type without one, which
// identification reports as unknown).
struct raid_family_t {
    const char *name;
    raid_handling_t handle;
};
extern const raid_family_t raid_names[RAID_TYPE_COUNT];

// Matches when name1 equals the inquiry string at name1_offset over its
// length and, when name2 is not empty, so does name2 at name2_offset.
struct inquiry_match {
    const char *name1;      // empty: end of the table
    int32_t name1_offset;
    const char *name2;
    int32_t name2_offset;
    int32_t raid_type;
};
static_assert(sizeof(inquiry_match) == 32, "array table entries are 32 bytes");

enum { STATIC_INQ_COUNT = 29 };  // the end entry included
extern const inquiry_match static_inq_strings[STATIC_INQ_COUNT];
// The table in use and its count (the count bounds every search).
extern const inquiry_match *inq_strings;
extern int inq_name_count;
extern int test_for_raid_config;  // the table file is still to be tried

void check_for_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info,
                                int verbose);
void dgc_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info, int verbose);
void lsi_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info, int verbose);
void seagate_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info,
                              int verbose);
void jw_special_handling(int fd, const char *devname, const uint8_t *inq, info_s *info, int verbose);
[[nodiscard]] int32_t disk_get_max_unmap_nblks(info_s *info, uint32_t *count, int verbose);
[[nodiscard]] int32_t disk_get_blks_per_page(info_s *info, uint32_t *count, int verbose);

// Replaces the table in use with the table file, when it exists and parses.
void parse_inquiry_table(int verbose);
// The same for a named file: 0 replaced, 1 no file, -1 a file that cannot be
// read or parsed (said on standard error and in the log; the table in use
// stays).
int parse_inquiry_table_file(const char *path, int verbose);
// Prints the built-in table in the table file's format.
void dump_inquiry_table(void);
void dump_inquiry_table_to(FILE *out);
// Back to the built-in table, with the table file to be tried again.
void reset_inquiry_table(void);
