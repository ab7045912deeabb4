// Small services shared by the manager server, its tools and the
// administration library's quota requests: security identifiers (SIDs),
// file-type codes, the translation between system error numbers and the file
// system's own numbers, quota limit checks, directory-quota names, the build
// tag and the partner platform's file-event record.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/zrerror.h"
#include "libutil/zrsid.h"
#include "libutil/zrthread.h"

// ---- Security identifiers ----
//
// Layout of the published Windows SID: byte 0 revision, byte 1 number of
// sub-authorities n, bytes 2..7 identifier authority, then n 4-byte
// sub-authorities. Revision 0 marks an empty SID. The file system's own kinds
// all have revision 1 and a zero authority:
//   Unix user     count 1 (2 when the uid has bit 31 set), bytes 8..11 uid LE
//   Unix group    count 1 (2 when the gid has bit 31 set), bytes 8..11 gid with
//                 bit 31 inverted, LE
//   Directory     count 3, bytes 8..15 directory id BE, bytes 16..19 BE 1 ('D')
//   quota         or 2 ('F')
typedef uint8_t *zrPSID_t;

enum {
    ZRSID_HEADER = 8,
    ZRSID_UNIX_BUFSZ = 16,          // Unix SIDs are built in a cleared 16-byte buffer
    ZRSID_DQUOTA_LENGTH = 20,
    // Copies take at most 15 sub-authorities (68 bytes); the limit is exclusive.
    MAX_ZRSID_LENGTH = ZRSID_HEADER + 4 * (ZR_SID_MAX_SUBAUTH + 1),
    ZRSID_NAME_MAX = 256,           // name buffer of GetIdentityNameBySID
};

[[nodiscard]] int sid_length(const uint8_t *sid);    // 0 empty, 8 + 4n for n <= 16, else -1
[[nodiscard]] int sid_is_unix(const uint8_t *sid);
[[nodiscard]] int sid_is_dquota(const uint8_t *sid);
void CreateUnixSID(char acct_type, uint32_t unixid, zrPSID_t pSid);
void GetOwnerGroupSIDs_from_uidgid(uint32_t uid, uint32_t gid, zrPSID_t owner, zrPSID_t group);
void CreateDirSID(char type, uint64_t did, zrPSID_t pSid);
void CopyZrSID(zrPSID_t dst, const uint8_t *src);
// Owner and group out of a self-relative security descriptor (owner offset
// LE at byte 4, group offset LE at byte 8). An offset of 0 means the
// descriptor has none: that SID comes out empty.
void GetOwnerGroupSIDs_from_sdbuf(const void *secdesc, zrPSID_t owner, zrPSID_t group);
// Type letter ('U', 'G', 'D', 'F', '?') and a name of at most ZRSID_NAME_MAX
// bytes (terminated) for a SID: 0, or 37 (ZR_ENOSYS) for a SID of no known kind.
[[nodiscard]] int GetIdentityNameBySID(const uint8_t *ptr, int numeric_only, char *acct_type, char *name);

// Serialises the system user and group database look-ups, which are not
// reentrant.
extern thread_mutex_t fsm_pw_lock;

// ---- File types ----
int filemode2filetype(uint32_t mode);

// ---- Error numbers ----
// System errno -> file-system code: numbers not in the table give ZR_EIO.
[[nodiscard]] ZrError_t QVFSErrtoVop(int f_syserr);
// File-system code -> system errno: codes not in the table give EIO.
[[nodiscard]] int VopErrtoQVFS(ZrError_t f_error);

// ---- Quotas ----
// "D:<decimal id>": 0 with the id, or 11 with the id 0.
[[nodiscard]] int GetValuesByDName(const char *f_name, uint64_t *did_out);
// 0, or -1 with a message of at most error_length bytes in error_str.
[[nodiscard]] int CheckQuotaParameters(uint64_t HL, uint64_t SL, uint32_t TL, char *error_str, uint32_t error_length);

// ---- Build information ----
extern const char Revision[];
extern const char Build[];
extern const char CreationDate[];
enum { BUILD_TAG_SIZE = 2048 };
const char *build_tag(void);

// ---- Partner platform's file-event record ----
typedef struct fse_info {
    uint64_t ino;
    uint32_t dev;
    int32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t nlink;
} fse_info;
// Copies src into dest with every field in big-endian byte order.
void VeskarFSEProxyEvent_finfo_hton(fse_info *dest, const fse_info *src);
