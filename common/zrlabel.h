// The volume label: the 520-byte label record, the VTOC form (SGI volume
// header overlaid by a Sun VTOC) and the GPT form, and the reader that finds
// the record in the first bytes of a disk.
//
// This header and zrlabel_core.cpp are also compiled into the kernel client:
// nothing here allocates, throws or uses a standard
// container. Every field is read and written at its byte offset through the
// byte codec; no struct is ever cast onto disk bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include "common/zrbuild.h"

ZR_COMMON_NS_BEGIN

// ---- Units ----
constexpr uint32_t VHSIZE = 1048576;  // label area at the start of every labelled disk
constexpr uint32_t ZRLABEL_READ_LEN = 32768;  // what readers take from the start of a disk

// ---- Label type codes (index of ZrLabelTable) ----
enum {
    ZRLABEL_UNKNOWN = 0,
    ZRLABEL_SGI_IRIX = 1,
    ZRLABEL_WINDOWS = 2,
    ZRLABEL_SUN_V4 = 3,
    ZRLABEL_SUN_VTOC8 = 4,
    ZRLABEL_SUN_VTOC16 = 5,
    ZRLABEL_AIX = 6,
    ZRLABEL_ZRFS = 7,
    ZRLABEL_ZRFS_EFI = 8,
    ZRLABEL_MBR = 9,
    ZRLABEL_EFI = 10,
    ZRLABEL_EFI_FREE = 11,
    ZRLABEL_VKRMAP = 12,
    ZRLABEL_VKRVH = 13,
    ZRLABEL_TABLE_SIZE = 14,
};
extern const char *const ZrLabelTable[ZRLABEL_TABLE_SIZE];

// ---- The label record zrfslabel (520 bytes, big-endian) ----
enum : uint32_t {
    ZRL_DISKNAME = 0,          // 256, NUL-terminated
    ZRL_INQUIRY = 256,         // 32
    ZRL_SERIAL = 288,          // 64
    ZRL_CTQ_DEPTH = 352,       // 1
    ZRL_CTQ_DEPTH_XOR = 353,   // 1, complement of the depth
    ZRL_FILL1 = 354,           // 150 zero bytes
    ZRL_LABEL_VERSION = 504,   // 4
    ZRL_STRIPEBREADTH = 508,   // 4
    ZRL_CSUM = 512,            // 4, makes the word sum of the record 0
    ZRL_FILL2 = 516,           // 4
    ZRFSLABEL_SIZE = 520,
};
constexpr uint32_t ZRFS_LABEL_VERSION = 2;

// Native form of the record; zrfslabel_encode/decode convert.
struct zrfslabel {
    char cl_diskname[256];
    char cl_inquiry_string[32];
    char cl_serial_number[64];
    uint8_t cl_ctq_depth;
    uint8_t cl_ctq_depth_xor;
    uint32_t cl_label_version;
    uint32_t cl_stripebreadth;
    uint32_t cl_csum;
};

// ---- The VTOC form: volume header zrfsdvh in block 0 (512 bytes, big-endian) ----
constexpr uint32_t VHMAGIC_OLD = 0x0BE5A941;
constexpr uint32_t VHMAGIC_NEW = 0x05EAF00D;
constexpr uint32_t SUN_DKL_MAGIC = 0xDABE;
constexpr uint32_t SUN_VTOC_SANE = 0x600DDEEE;
enum : uint32_t {
    VH_MAGIC = 0,
    VH_ROOTPT = 4,
    VH_SWAPPT = 6,
    VH_BOOTFILE = 8,
    VH_CSUM = 16,
    VH_CSUM_PART2 = 20,
    VH_DP = 24,      // dp_t, 48 bytes
    VH_VDIR = 72,    // 15 x vdir_t (16 bytes)
    VH_PT = 312,     // 16 x pt_t (12 bytes)
    VH_OLD_CSUM = 504,
    VH_SUN_MAGIC = 508,
    VH_SUN_XOR = 510,
    VH_SIZE = 512,
    // dp_t, relative to VH_DP
    DP_LABEL_VERSION = 0,
    DP_CYLINDERS = 4,
    DP_UNUSED2 = 6,
    DP_HEADS = 8,
    DP_CTQ_DEPTH = 10,
    DP_UNUSED3 = 11,
    DP_SECT = 14,
    DP_SECBYTES = 16,
    DP_UNUSED4 = 18,
    DP_FLAGS = 20,
    DP_UNUSED5 = 24,
    DP_DRIVECAP = 44,
    DP_CTQ_ENABLE = 0x40,
    // vdir_t and pt_t
    VD_NAME = 0, VD_LBN = 8, VD_NBYTES = 12, VDIR_SIZE = 16, NVDIR = 15,
    PT_NBLKS = 0, PT_FIRSTLBN = 4, PT_TYPE = 8, PT_SIZE = 12, NPARTAB = 16,
    PTYPE_VOLHDR = 0, PTYPE_RAW = 3, PTYPE_VOLUME = 6,
    // The Sun overlay (sundk_label), offsets in the same 512 bytes.
    DKL_ASCIILABEL = 0,
    DKL_VTOC = 128,
    SV_VERSION = 128,
    SV_VOLUME = 132,
    SV_NPARTS = 140,
    SV_PART = 142,         // 8 x {p_tag, p_flag}
    SV_BOOTINFO = 176,
    SV_SANITY = 188,
    SV_RESERVED = 192,     // v_reserved[0] is sv_evenmaker
    SV_TIMESTAMP = 232,
    DKL_WRITE_REINSTRUCT = 264,
    DKL_READ_REINSTRUCT = 266,
    DKL_PAD = 268,
    DKL_RPM = 420,
    DKL_PCYL = 422,
    DKL_APC = 424,
    DKL_OBS1 = 426,
    DKL_OBS2 = 428,
    DKL_INTRLV = 430,
    DKL_NCYL = 432,
    DKL_ACYL = 434,
    DKL_NHEAD = 436,
    DKL_NSECT = 438,
    DKL_OBS3 = 440,
    DKL_OBS4 = 442,
    DKL_MAP = 444,         // 8 x {dkl_cylno, dkl_nblk}
    DKL_MAGIC = 508,
    DKL_CKSUM = 510,
};
constexpr uint32_t ZRFS_VTOC_LABEL_OFFSET = 1024;  // directory entry lbn 2 in 512-byte units
extern const char ZRFS_VDIR_NAME[8];               // "ZRFSLABL", not terminated

// ---- The GPT form (little-endian) ----
enum : uint32_t {
    MBR_REC = 446,          // four 16-byte legacy_mbr_rec_t
    MBR_SIGNATURE = 510,
    MBR_TYPE_PMBR = 0xEE,
    GPT_SIGNATURE = 0,      // "EFI PART"
    GPT_REVISION = 8,
    GPT_HEADERSIZE = 12,
    GPT_HEADERCRC32 = 16,
    GPT_RESERVED1 = 20,
    GPT_MYLBA = 24,
    GPT_ALTERNATELBA = 32,
    GPT_FIRSTUSABLELBA = 40,
    GPT_LASTUSABLELBA = 48,
    GPT_DISKGUID = 56,
    GPT_PARTENTRYLBA = 72,
    GPT_NUMPARTENTRIES = 80,
    GPT_SIZEOFPARTENTRY = 84,
    GPT_PARTARRAYCRC32 = 88,
    GPT_HEADER_FIXED = 92,
    PE_TYPEGUID = 0,
    PE_UNIQUEGUID = 16,
    PE_STARTINGLBA = 32,
    PE_ENDINGLBA = 40,
    PE_ATTRIBUTES = 48,
    PE_NAME = 56,           // 36 UCS-2 units
    PE_NAME_UNITS = 36,
    PE_SIZE = 128,
    ZRFS_EFI_NPARTS = 9,
    EFI_ARRAY_BYTES = 16384,
    ZRFS_EFI_RESERVED_BLOCKS = 16384,
};
constexpr uint32_t GPT_REVISION_1_0 = 0x00010000;
constexpr uint32_t GPT_REVISION_1_2 = 0x00010002;

// A GUID in memory; on disk the first three fields are little-endian.
struct xguid_t {
    uint32_t part1;
    uint16_t part2;
    uint16_t part3;
    uint8_t part4[2];
    uint8_t part5[6];
};
void guid_encode(const xguid_t *g, uint8_t out[16]);
void guid_decode(const uint8_t in[16], xguid_t *g);

extern const xguid_t qvfs_label_guid;      // 4D4806F0-E756-11D9-8CD6-001143A60701
extern const xguid_t qvfs_data_guid;       // 147A7BD0-E758-11D9-8CD6-001143A60701
extern const xguid_t qvfs_solaris_reserved_guid;  // 6A945A3B-1DD2-11B2-99A6-080020736631
enum { ZRFS_KNOWN_EFI_PARTITIONS = 37 };
struct zrfs_efi_partition_t {
    xguid_t guid;
    const char *name;
};
// Well-known type GUIDs of other systems; nothing consults them. User space only.
extern const zrfs_efi_partition_t zrfs_known_efi_partitions[ZRFS_KNOWN_EFI_PARTITIONS];

// ---- Sums, comparisons and the reader ----

// Sum modulo 2^32 of the range read as big-endian 32-bit words. A length
// that is not a multiple of 4 ends in a partial word whose missing bytes
// count as zero (no byte past `bytes` is read); 0 for bytes <= 0.
uint32_t do_sum(const void *buff, long bytes);
// Same value, eight words per step.
uint32_t DoSum(const void *buff, long bytes);

// Compares a GUID as stored on disk with one in memory: part1, part2, part3
// as unsigned numbers, then the last 8 bytes in order. -1, 0 or 1.
int guid_cmp(const uint8_t disk_guid[16], const xguid_t *mem_guid);

// Compares at most n little-endian UCS-2 units with the 7-bit characters of
// ascii; a position where both are 0 ends the comparison. 0 equal, 1 not.
int ucs2cmp(const uint8_t *ucs, const char *ascii, int n);

// ---- This system's two label forms, each with its own verifier ----
//
// A verifier checks one form in the first buflen bytes of a disk, down to
// the label record's word sum, reading nothing outside the buffer. It
// returns 0 (ZRLABEL_FORM_OK) when the form holds a valid record, and
// otherwise the form's own failure code: the first check that failed, so
// callers can name it.
enum { ZRLABEL_FORM_OK = 0 };
struct zrlabel_found_t {
    uint64_t record_off;            // the label record, from the buffer start
    uint64_t data_start, data_end;  // GPT: partition 1
    uint8_t disk_guid[16];          // GPT: as stored
    int header_crc_was_alternate;   // GPT: the header CRC matched only with the field set to 1
};
enum { ZRLABEL_VERIFY_REV12 = 0x1 };  // GPT: also accept header revision 1.2
typedef int (*zrlabel_verify_t)(uint8_t *buffer, uint64_t buflen, uint32_t blocksize, int flags,
                                zrlabel_found_t *found);
struct zrlabel_form_t {
    int type;                 // ZRLABEL_ZRFS or ZRLABEL_ZRFS_EFI
    const char *word;         // the form's name in listings: "VTOC", "EFI"
    zrlabel_verify_t verify;
};
extern const zrlabel_form_t zrlabel_vtoc_form;  // zrlabel_vtoc.cpp
extern const zrlabel_form_t zrlabel_gpt_form;   // zrlabel_gpt.cpp
// In the order readers try them: VTOC first, as its header sits in block 0.
enum { ZRLABEL_NFORMS = 2 };
extern const zrlabel_form_t *const zrlabel_forms[ZRLABEL_NFORMS];
// The form of a label type code, or null.
const zrlabel_form_t *zrlabel_form(int type);

// VTOC failures, in the order checked.
enum vtoc_check_t {
    VTOC_OK = ZRLABEL_FORM_OK,
    VTOC_NO_HEADER,  // neither volume header magic, or its word sum is not 0
    VTOC_NO_RECORD,  // a valid header without a "ZRFSLABL" entry, or its record lies outside or fails its sum
};
// GPT failures, in the order checked; the label analysis has a message and a
// type code for each.
enum gpt_check_t {
    GPT_OK = ZRLABEL_FORM_OK,
    GPT_NO_BLOCKSIZE,
    GPT_NO_MBR_SIGNATURE,
    GPT_NO_PMBR,
    GPT_BAD_SIGNATURE,
    GPT_BAD_REVISION,
    GPT_BAD_HEADERSIZE,
    GPT_BAD_ENTRYSIZE,
    GPT_BAD_HEADERCRC,       // neither with the CRC field 0 nor with it 1
    GPT_BAD_TABLESIZE,
    GPT_BAD_ENTRYLBA,
    GPT_BAD_ARRAYCRC,
    GPT_TOO_FEW_PARTS,
    GPT_P0_TYPE,
    GPT_P0_NAME,
    GPT_P0_START,
    GPT_P1_TYPE,
    GPT_P1_NAME,
    GPT_P8_TYPE,
    GPT_P8_NAME,
    GPT_BAD_RECORD,          // the structure is this system's; its label record lies outside or fails its sum
};

// The label record inside buffer (the first buflen bytes of a disk), or
// null when neither form holds a valid record.
uint8_t *extract_zrlabel(uint8_t *buffer, uint64_t buflen, uint32_t blocksize);

// Writes the label record's checksum into rec (520 bytes); returns it.
uint32_t zrlabel_set_checksum(uint8_t *rec);
void zrfslabel_encode(const zrfslabel *l, uint8_t out[ZRFSLABEL_SIZE]);
void zrfslabel_decode(const uint8_t in[ZRFSLABEL_SIZE], zrfslabel *l);

// Block numbers of the GPT form for a block size (0 when bps is 0).
inline uint64_t efi_array_blocks(uint32_t bps) { return bps ? (EFI_ARRAY_BYTES + bps - 1) / bps : 0; }

ZR_COMMON_NS_END
