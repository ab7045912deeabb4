// Statistics tables of the kernel client and their transfer format.
//
// A table is an array of fixed-size statistic records (counts, levels, sums
// and timings), each described by a help entry. Code paths record into
// tables without locks; a control request reads a table out as a
// self-describing byte stream (written below), reads one statistic, or
// resets tables. The same library decodes the stream.
//
// Transfer format. Every object begins with a 32-bit tag stored
// little-endian, 0xBEEF | (object type << 16) (bytes EF BE type 00); every
// other integer is big-endian.
//   statistic record, 40 bytes: tag 0x0005BEEF, event id, count, minimum,
//     maximum, total (signed 64-bit each);
//   help record: tag 0x0007BEEF, event id (0xFFFFFFFE for a table's own
//     help), kind, priority, subject low and high words, audience,
//     (title length << 16) | summary length, detail length, suffix length,
//     then the four texts each with a NUL, padded with 'H' to (length
//     rounded down to 4) + 4; older writers sent tag types below 7 with only
//     event id, kind, lengths, title and summary;
//   array object: tag 0x0003BEEF (values) or 0x0005BEEF (help entries), the
//     array's size, the number of records that follow, the records;
//   table chunk: tag 0x0002BEEF, the stream's object type and event id, then
//     for type 2 the table id, reset time (64-bit), array size and the
//     table's help record, followed (type 3) by a value array object and
//     (type 4) a help array object as far as they fit.
#pragma once
#include <cstddef>
#include <cstdint>
#include "client/misclib/zrlock.h"

typedef int64_t kelstat_time_t;     // seconds
typedef uint64_t kelstat_timer_t;   // start of a timing, microseconds
typedef char kelstat_detail_t;

// One statistic. For a level, kelstat_total is the current level; for a
// count it mirrors the count.
typedef struct kelstat {
    int64_t kelstat_count;
    int64_t kelstat_min;
    int64_t kelstat_max;
    int64_t kelstat_total;
} kelstat_t;
static_assert(sizeof(kelstat_t) == 32, "a statistic is four 64-bit values");

typedef enum {
    KELSTAT_TYPE_INVALID = 0,
    KELSTAT_TYPE_TBL = 1,
    KELSTAT_TYPE_CNT = 2,
    KELSTAT_TYPE_LVL = 3,
    KELSTAT_TYPE_SUM = 4,
    KELSTAT_TYPE_TIME = 5,
    KELSTAT_TYPE_DEAD = 99
} kelstat_type_t;

// kelstat_hlp_alloc
#define KELSTAT_HLP_IN_ARRAY 0x1    // entry of an allocated help array
#define KELSTAT_HLP_TEXTS 0x2       // its texts are allocated copies

typedef struct kelstat_help {
    kelstat_type_t kelstat_type;
    const char *kelstat_title;
    const char *kelstat_summary;
    const kelstat_detail_t *kelstat_detail;
    int32_t kelstat_priority;
    uint32_t kelstat_audience;
    uint64_t kelstat_subject;
    const char *kelstat_suffix;
    uint8_t kelstat_hlp_alloc;
} kelstat_help_t;

// kelstat_tbl_flgs
#define KELSTAT_TBL_ALLOC 0x1       // the table record was allocated
#define KELSTAT_TBL_ARRAY 0x2       // kelstat_array was allocated by the library
#define KELSTAT_TBL_HELP 0x4        // the help array belongs to the table
#define KELSTAT_TBL_HELP_KEEP 0x8   // ... but is not freed with it

// Array selectors of resets and accessors.
#define KELSTAT_ARR_CURR 0x1
#define KELSTAT_ARR_HRLY 0x2
#define KELSTAT_ARR_PREV 0x4
#define KELSTAT_ARR_NEW 0x8
#define KELSTAT_ARR_ALL 0xFF

// Ids of group lookups and of a table's own help record.
#define KELSTAT_TBL_ID_FIRST 0xFFFFFFFEu
#define KELSTAT_EVT_ID_TBL 0xFFFFFFFEu
// Stream event id: the array is complete / the stream moved to a new table.
#define KELSTAT_EVT_ID_DONE 0xFFFFFFFFu

typedef struct kelstat_tbl_s {
    kelstat_help_t kelstat_help;        // the table's own (kind KELSTAT_TYPE_TBL)
    kelstat_help_t *kelstat_help_array; // one per statistic, plus an end entry
    kelstat_t *kelstat_array;
    uint32_t kelstat_array_sz;
    uint8_t kelstat_tbl_flgs;
    kelstat_t *kelstat_array_hrly;
    kelstat_time_t kelstat_time_reset_hrly;
    kelstat_t *kelstat_array_prev;
    kelstat_time_t kelstat_time_reset_prev;
    kelstat_t *kelstat_array_new;
    kelstat_time_t kelstat_time_reset_new;
    kelstat_time_t kelstat_time_reset;
    uint32_t kelstat_crc_help;          // 0: not computed
    uint32_t kelstat_crc_tbl;           // 0: not computed
    uint32_t kelstat_tbl_id;            // 0: none yet
    struct kelstat_tbl_s *kelstat_tbl_prev;
    struct kelstat_tbl_s *kelstat_tbl_next;
} kelstat_tbl_t;

typedef struct kelstat_grp_s {
    char *kelstat_host_or_ip;
    char *kelstat_module_name;
    char *kelstat_grp_name;
    uint64_t kelstat_pid;
    kelstat_time_t kelstat_time_snap;
    kelstat_time_t kelstat_time_csv;
    kelstat_tbl_t *kelstat_tbl_first;
    uint32_t kelstat_tbl_id_curr;       // highest id given
    uint32_t kelstat_grp_flags;
    void *kelstat_tbl_hash;             // not used here
} kelstat_grp_t;

// Position of a table stream: the table, the object type (0 or 2 start of
// a table, 3 values, 4 help entries) and the next index.
typedef struct kelstat_net_strm {
    kelstat_tbl_t *kelstat_tbl;
    uint32_t kelstat_obj_type;
    uint32_t kelstat_evt_id;
} kelstat_net_strm_t;

// Control codes.
typedef enum {
    KELSTAT_IOCTL_TBLNM_GET = 1,
    KELSTAT_IOCTL_GRP_GET = 2,
    KELSTAT_IOCTL_TBL_GET = 3,
    KELSTAT_IOCTL_STAT_GET = 4,
    KELSTAT_IOCTL_GRP_RESET = 10,
    KELSTAT_IOCTL_TBL_RESET = 11
} kelstat_ctrl_id_t;

// A transfer buffer of the library, its data area right behind it.
typedef struct kelstat_netbuff {
    uint32_t kelnb_ctrl_id;
    uint32_t kelnb_tbl_id;
    uint32_t kelnb_evt_id;
    uint32_t kelnb_obj_type;
    uint32_t kelnb_buff_sz_alloc;
    uint32_t kelnb_buff_sz_used;
    uint8_t *kelnb_buff;
} kelstat_netbuff_t;

// The statistics control request's record (host byte order; its layout is
// part of the control device's interface).
typedef struct kelstat_netbuff_ctrl {
    uint64_t kelnb_buff;                // user address of the data buffer
    uint32_t kelnb_ctrl_id;
    uint32_t kelnb_tbl_id;
    uint32_t kelnb_evt_id;
    uint32_t kelnb_obj_type;
    uint32_t kelnb_buff_sz_alloc;
    uint32_t kelnb_buff_sz_used;        // returned
} kelstat_netbuff_ctrl_t;
static_assert(sizeof(kelstat_netbuff_ctrl_t) == 32, "statistics request record is 32 bytes");
static_assert(offsetof(kelstat_netbuff_ctrl_t, kelnb_ctrl_id) == 8, "layout");
static_assert(offsetof(kelstat_netbuff_ctrl_t, kelnb_buff_sz_used) == 28, "layout");

// The largest data buffer the control request allocates for one call: a
// bigger kelnb_buff_sz_alloc is served with chunks of this size.
#define KELSTAT_NETBUFF_MAX (1u << 20)

// Results: 0, or one of these library codes.
#define KELSTAT_ENOENT 2    // nothing there: no table, index out of range, stream finished
#define KELSTAT_E2SMALL 7   // the buffer is too small
#define KELSTAT_ENOMEM 12
#define KELSTAT_EINVAL 22   // bad tag, bad arguments, unknown control code

// The library lock: every table, group and transfer function holds it for
// writing (the underscore forms expect it held). Recording never takes it.
typedef struct kelstat_mutex {
    int kmx_locked;
    const char *kmx_file;               // last locker, for diagnosis
    int kmx_line;
    zrRwlock_t kmx_rwlock;
} kelstat_mutex_t;
extern kelstat_mutex_t g_kelstat_lib_api_mutex;
void kelstat_lock(const char *f_file, int f_line);
void kelstat_unlock(void);

// ---------------------------------------------------------------------------
// Recording: no lock, any context; a NULL table or a table without values
// is ignored; the index is trusted.
void kelstat_rec_cnt(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id);
void kelstat_rec_lvl(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, int64_t kelstat_val);
void kelstat_rec_sum(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, int64_t kelstat_val);
void kelstat_rec_time(kelstat_timer_t *kelstat_timer);
// Records the microseconds since *kelstat_timer as a sum sample (0 when the
// clock went back) and returns them.
int64_t kelstat_rec_time_end(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, kelstat_timer_t *kelstat_timer);
kelstat_time_t kelstat_time(void);

// ---------------------------------------------------------------------------
// Tables and groups.
kelstat_tbl_t *kelstat_tbl_alloc(const char *kelstat_title, const char *kelstat_summary, uint32_t kelstat_array_sz,
                                 kelstat_help_t *kelstat_help_array, uint8_t kelstat_tbl_flgs);
int kelstat_tbl_title_set(kelstat_tbl_t *kelstat_tbl, const char *f_format, ...)
    __attribute__((format(printf, 2, 3)));
void kelstat_tbl_free(kelstat_tbl_t **kelstat_tbl);
void kelstat_grp_insert(kelstat_grp_t *kelstat_grp, kelstat_tbl_t *kelstat_tbl);
void kelstat_grp_remove(kelstat_grp_t *kelstat_grp, kelstat_tbl_t *kelstat_tbl);
int kelstat_grp_alloc(const char *kelstat_host_or_ip, const char *kelstat_module_name, const char *kelstat_grp_name,
                      kelstat_grp_t **kelstat_grp);
void kelstat_grp_free(kelstat_grp_t **kelstat_grp);
kelstat_tbl_t *kelstat_grp_find_tbl(kelstat_grp_t *kelstat_grp, uint32_t kelstat_tbl_id);
kelstat_t *kelstat_tbl_to_stat(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id, uint32_t kelstat_arr_id);
kelstat_help_t *kelstat_tbl_to_help(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_evt_id);
uint32_t kelstat_tbl_size(kelstat_tbl_t *kelstat_tbl);
void kelstat_reset(kelstat_t *kelstat, kelstat_type_t kelstat_type);
void kelstat_tbl_reset(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_arr_id);
void kelstat_grp_reset(kelstat_grp_t *kelstat_grp, uint32_t kelstat_arr_id);

kelstat_help_t *kelstat_help_array_alloc(uint32_t kelstat_array_sz);
void kelstat_help_array_free(kelstat_help_t **kelstat_help_array);
void kelstat_help_free(kelstat_help_t *kelstat_help);
char *kelstat_strdup(const char *s);
kelstat_netbuff_t *kelstat_netbuff_alloc(uint32_t kelstat_buff_sz);
void kelstat_netbuff_free(kelstat_netbuff_t **kelstat_netbuff);
void kelstat_netbuff_init(kelstat_netbuff_t *kelstat_netbuff);
void kelstat_net_strm_init(kelstat_net_strm_t *kelstat_net_strm, kelstat_tbl_t *kelstat_tbl);
void *kelstat_help_hash_create(void);
void kelstat_help_hash_destroy(void *kelstat_hash);

// The same without the library lock (held by the caller).
kelstat_tbl_t *_kelstat_tbl_alloc(const char *kelstat_title, const char *kelstat_summary, uint32_t kelstat_array_sz,
                                  kelstat_help_t *kelstat_help_array, uint8_t kelstat_tbl_flgs);
void _kelstat_tbl_free(kelstat_tbl_t **kelstat_tbl);
void _kelstat_grp_insert(kelstat_grp_t *kelstat_grp, kelstat_tbl_t *kelstat_tbl);
void _kelstat_grp_remove(kelstat_grp_t *kelstat_grp, kelstat_tbl_t *kelstat_tbl);
kelstat_tbl_t *_kelstat_grp_find_tbl(kelstat_grp_t *kelstat_grp, uint32_t kelstat_tbl_id);
void _kelstat_tbl_reset(kelstat_tbl_t *kelstat_tbl, uint32_t kelstat_arr_id);
void _kelstat_grp_reset(kelstat_grp_t *kelstat_grp, uint32_t kelstat_arr_id);
void _kelstat_tbl_crc(kelstat_tbl_t *kelstat_tbl);

// ---------------------------------------------------------------------------
// Transfer. The writers report through *net_buff_sz_used the bytes written
// (for a statistic record also when it did not fit).
int kelstat_to_net(const kelstat_t *kelstat, uint32_t kelstat_evt_id, void *net_buff, uint32_t net_buff_sz,
                   uint32_t *net_buff_sz_used);
int kelstat_help_to_net(const kelstat_help_t *kelstat_help, uint32_t kelstat_evt_id, void *net_buff,
                        uint32_t net_buff_sz, uint32_t *net_buff_sz_used);
// Exactly one of the two arrays is given. *kelstat_evt_idNext: the next
// index to send, or KELSTAT_EVT_ID_DONE when the array is complete.
int kelstat_array_to_net(const kelstat_t *kelstat_array, const kelstat_help_t *kelstat_help_array,
                         uint32_t kelstat_array_sz, uint32_t kelstat_evt_idStart, uint32_t *kelstat_evt_idNext,
                         void *net_buff, uint32_t net_buff_sz, uint32_t *net_buff_sz_used);
// The next chunk of a table stream; the stream moves on.
int kelstat_tbl_to_net(kelstat_net_strm_t *kelstat_net_strm, void *net_buff, uint32_t net_buff_sz,
                       uint32_t *net_buff_sz_used);

// Decoders: each reads one object at the start of the bytes and reports the
// bytes it took. Texts and missing arrays are allocated; a help entry's
// earlier allocated texts are freed.
int kelstat_fm_net(kelstat_t *kelstat, uint32_t *kelstat_evt_id, const void *net_buff, uint32_t net_buff_sz,
                   uint32_t *net_buff_sz_used);
int kelstat_help_fm_net(kelstat_help_t *kelstat_help, uint32_t *kelstat_evt_id, const void *net_buff,
                        uint32_t net_buff_sz, uint32_t *net_buff_sz_used);
// Values go to *kelstat_array, help entries to *kelstat_help_array (by the
// object's tag); *kelstat_array_sz is taken from the object when 0, and an
// object of another size is refused.
int kelstat_array_fm_net(kelstat_t **kelstat_array, kelstat_help_t **kelstat_help_array, uint32_t *kelstat_array_sz,
                         const void *net_buff, uint32_t net_buff_sz, uint32_t *net_buff_sz_used);
// A whole chunk into a receiving table (e.g. one from kelstat_tbl_alloc with
// no texts and size 0).
int kelstat_tbl_fm_net(kelstat_tbl_t *kelstat_tbl, const void *net_buff, uint32_t net_buff_sz,
                       uint32_t *net_buff_sz_used);

// The control operation on a library transfer buffer (the lock is taken).
int kelstat_ctrl(kelstat_grp_t *kelstat_grp, kelstat_netbuff_t *kelstat_netbuff);
int _kelstat_ctrl(kelstat_grp_t *kelstat_grp, kelstat_netbuff_t *kelstat_netbuff);
// The control device's statistics request on the client's group: the
// library's codes, ZR_EFAULT for a bad user address, ZR_ENOMEM without
// memory.
int kelstat_kern_ioctl(unsigned long argp);
