// Label operations on one path of a disk: analysis, building, writing,
// reading, removing and comparing labels, and their listings and dumps.
// Formats are in common/zrlabel.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fsmlib/diskinfo.h"
#include "common/zrlabel.h"

// A pair of label images for one disk.
struct label_buffer_t {
    uint8_t *primary_buf;    // VHSIZE image of the label area; reads fill the first 32 KiB
    uint8_t *backup_buf;     // ZR_BACKUP_BUF_SIZE image written near the end of the disk
    uint64_t backup_offset;  // byte offset of the backup image on the disk
    uint32_t backup_len;     // bytes of backup_buf written there; 0 = nothing
};
constexpr uint32_t ZR_BACKUP_BUF_SIZE = 32768;

// Size requests in new_size / nblks: 0 default (largest), ZR_SIZE_SHORT32
// the largest size whose block numbers fit in 32 bits, else a block count.
constexpr uint64_t ZR_SIZE_SHORT32 = (uint64_t)(int64_t)-206;

// Process-wide debug mask of the volume and disk library; the top bit turns
// on verbose label diagnostics.
extern uint32_t LogDebug;
constexpr uint32_t LOGDEBUG_VERBOSE = 0x80000000u;
// Set once a path showed that its block numbers wrap; no backup label is
// written while it is set.
extern int DriverWraps;

// ---- GUIDs and limits ----
void gen_guid(xguid_t *res);
uint64_t maxsize_vtoc(const info_s *dvhinfop, int allow_overflow);
uint64_t efi_qvfs_maxsize(const info_s *dvhinfo, uint64_t raw_blockcount);
uint64_t efi_get_backup_label_len(const info_s *dvhinfop);
uint64_t efi_get_zrfs_label_offset(const info_s *dvhinfop);
uint64_t u64_getpow2_floor(uint64_t val);

// ---- Building ----
label_buffer_t *ZrAllocateLabelBuffer(void);
void ZrFreeLabelBuffer(label_buffer_t *lb);
void ZrCopyLabel(label_buffer_t *dst, const label_buffer_t *src);
[[nodiscard]] int ZrBuildLabel(label_buffer_t *lb, info_s *dvhinfop, int ctq_depth, int verbose,
                               int label_type, const char *label_name, uint64_t nblks, int new_vtoc);
[[nodiscard]] int ZrBuildLabelVTOC(label_buffer_t *lb, info_s *dvhinfop, int ctq_depth, int verbose,
                                   int new_vtoc, int irix_only);
[[nodiscard]] int ZrBuildLabelEFI(label_buffer_t *lb, info_s *dvhinfop, int ctq_depth, int verbose);
[[nodiscard]] int efi_build_labels(label_buffer_t *lb, info_s *dvhinfop, int verbose, uint64_t datablocks,
                                   int do_backup, int ctq_depth);
void fill_zrfs_label(uint8_t *rec, const info_s *dvhinfop, int ctq_depth);
uint32_t ZrSetZrfsLabelChecksum(uint8_t *rec);
uint8_t *ZrGetZrfsLabel(label_buffer_t *lb, const info_s *dvhinfop);
int ZrRemoveLabel(label_buffer_t *lb, info_s *dvhinfop);
int ZrCmpLabel(const info_s *dvhinfop, int verbose);
// Computes the volume header's checksums in place (all other fields set);
// irix_only: a header without the Sun overlay (no XOR word).
void zrlabel_vh_checksum(uint8_t *vh, int verbose, int irix_only);

// ---- Analysis, reading, writing ----
int ZrAnalyzeLabel(info_s *dvhinfo, label_buffer_t *lb, int verbose);
int efi_label_type(info_s *dvhinfo, uint8_t *buffer, int verbose, uint64_t *qvfs_data_size,
                   uint64_t *zrfs_label_lba, int *qvfs_data_partition);
void label_config_failed(info_s *dvhinfo, const char *found);
[[nodiscard]] int ZrWriteLabel(info_s *dvhinfop, label_buffer_t *lb, int verbose, uint64_t *max_wrap_blocks);
[[nodiscard]] int write_label_section(info_s *dvhinfop, const uint8_t *buf, uint64_t offset, uint32_t len,
                                      int verbose, const char *which);
[[nodiscard]] int ZrReadLabel(info_s *dvhinfop, label_buffer_t *lb, int verbose, char *err_str, size_t err_len);
[[nodiscard]] int verify_lun_readable(info_s *dvhinfo, int verbose, int inactive_on_wrap);
int read_cmp_block_n(info_s *dvhinfo, uint64_t blknum, const char *what, const uint8_t *ref, int size,
                     int verbose);

// ---- Listings and dumps ----
enum { ZRDL_NONE = 0, ZRDL_SHORT = 1, ZRDL_LONG = 2, ZRDL_CREAT = 3, ZRDL_CREAT_LONG = 4, ZRDL_XML = 5,
       ZRDL_JSON = 6 };
enum { ZRDL_FLAG_CONTROLLER = 0x1, ZRDL_FLAG_GUID = 0x2, ZRDL_FLAG_CONVERT = 0x4 };
void ZrDisplayLabel(const info_s *dvhinfop, int dm, const char *fmt, int flags);
void display_label_plist(const info_s *dvhinfo, int flags);
void PlistHeader(void);
void PlistTrailer(void);
void PlistMIndent(int step);
void PlistPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void PlistString(const char *text);
void ZrDumpLabel(const info_s *dvhinfo, const label_buffer_t *lb);
void dump_efi_label(int bps, const uint8_t *buffer);
void prt_dvhinfo(const info_s *dvhinfo);
constexpr size_t ZR_GUID_TEXT = 82;
char *decode_guid(const xguid_t *guid, char *buf);
void print_ucs2(uint32_t unit);
void human_capacity(uint64_t bytes);
void ZrLabelWarnings(const info_s *dvhinfop, int verbose, uint32_t *warnings, char **text);
void ZrLabelChangeEssay(const info_s *dvhinfop, int verbose);
void ZrLabelGlobalWarnings(void);
