// Data-management records exchanged between user space and the kernel
// client: the control request `Dmig`, its function codes and record sizes,
// the per-file command numbers, the file handle, and the field offsets of
// every record. Records are in host byte order except handles and
// file-system ids (big-endian); every field is read and written through the
// byte codec (DmPut*/DmGet* below), never by casting a record.
#pragma once
#include "include/bytecodec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint32_t dm_sessid_t;
typedef int32_t dm_token_t;
typedef uint64_t dm_fsid_t;  // the 8 bytes that begin a handle, kept as they stand
typedef uint64_t dm_ino_t;
typedef uint32_t dm_igen_t;
typedef uint64_t dm_eventset_t;
typedef uint64_t dm_size_t;
typedef int64_t dm_off_t;
typedef int64_t dm_ssize_t;
typedef int32_t dm_eventtype_t;
typedef int32_t dm_response_t;
typedef int32_t dm_dir_t;

// Control request on the control device.
#define DMIG_IOCTL 0xC018E571UL
#define DMIG_MNT_CHANGE_IOCTL 0x8010E693UL  // 16 bytes: seconds, microseconds
#define DMIG_VERSION 6
#define DMIG_SIZE 24
enum { DMIG_OFF_FUNC = 0, DMIG_OFF_VERSION = 4, DMIG_OFF_ERROR = 6, DMIG_OFF_BUFSIZE = 8, DMIG_OFF_BUF = 16 };

// Function codes of the control request and their record sizes.
enum {
    DMIG_INIT_SERVICE = 1,
    DMIG_CREATE_SESS = 2,
    DMIG_DESTROY_SESS = 3,
    DMIG_GETALL_SESS = 4,
    DMIG_QUERY_SESS = 5,
    DMIG_PATH_HANDLE = 7,
    DMIG_GET_EVENTLIST = 9,
    DMIG_SET_EVENTLIST = 10,
    DMIG_SET_DISP = 15,
    DMIG_GETALL_TOK = 16,
    DMIG_GETALL_DISP = 17,
    DMIG_GET_EVENTS = 18,
    DMIG_FIND_EVENTMSG = 21,
    DMIG_RESPOND_EVENT = 22,
    DMIG_ROLL_EVENTFILE = 37,
    DMIG_ADD_EVENTENTRY = 38,
    DMIG_GET_DIR = 39,
    DMIG_UPDATE_EVENTLIST = 40,
};

// Per-file command numbers (ioctl on an open file of the mounted file system).
enum {
    DMF_GET_EVENTLIST = 1034,
    DMF_SET_EVENTLIST = 1035,
    DMF_GET_FILEATTR = 1036,
    DMF_SET_FILEATTR = 1037,
    DMF_GET_DMATTR = 1038,
    DMF_SET_DMATTR = 1039,
    DMF_PROBE_HOLE = 1043,
    DMF_READ_INVIS = 1044,
    DMF_WRITE_INVIS = 1045,
    DMF_FD_TO_HANDLE = 1046,
    DMF_PUNCH_HOLE = 1047,
    DMF_HANDLE_TO_PATH = 1049,
    DMF_REMOVE_DMATTR = 1058,
    DMF_UPDATE_FILEATTR = 1061,
    DMF_UPDATE_EVENTLIST = 1062,
};

// Record sizes and field offsets.
enum {
    DM_CREATE_SESS_SIZE = 264, DM_CS_OLD = 0, DM_CS_NEW = 4, DM_CS_INFO = 8,
    DM_DESTROY_SESS_SIZE = 8, DM_DS_ID = 0,
    DM_GETALL_SESS_SIZE = 16, DM_GAS_NELEM = 0, DM_GAS_UBUF = 8,
    DM_QUERY_SESS_SIZE = 264, DM_QS_ID = 0, DM_QS_INFO = 8,
    DM_SESS_INFO_LEN = 256,
    DM_SET_DISP_SIZE = 88, DM_SD_SID = 0, DM_SD_TOKEN = 4, DM_SD_MAXEVENT = 8, DM_SD_HANDLE_LEN = 12,
    DM_SD_EVENTSET = 16, DM_SD_HANDLE = 24,
    DM_GETALL_TOK_SIZE = 16, DM_GAT_SID = 0, DM_GAT_NELEM = 4, DM_GAT_UBUF = 8,
    DM_GETALL_DISP_SIZE = 16, DM_GAD_SID = 0, DM_GAD_BUFLEN = 4, DM_GAD_UBUF = 8,
    DM_GET_EVENTS_SIZE = 32, DM_GEV_SID = 0, DM_GEV_MAXMSGS = 4, DM_GEV_FLAGS = 8, DM_GEV_BUFLEN = 16, DM_GEV_BUFP = 24,
    DM_FIND_EVENTMSG_SIZE = 24, DM_FE_SID = 0, DM_FE_TOKEN = 4, DM_FE_BUFLEN = 8, DM_FE_BUFP = 16,
    DM_RESPOND_EVENT_SIZE = 32, DM_RE_SID = 0, DM_RE_TOKEN = 4, DM_RE_RESPONSE = 12, DM_RE_RETERRNO = 14,
    DM_RE_BUFLEN = 16, DM_RE_BUFP = 24,
    DM_GET_EVENTLIST_SIZE = 96, DM_GE_HANDLE = 0, DM_GE_SID = 64, DM_GE_TOKEN = 68, DM_GE_HANDLE_LEN = 72,
    DM_GE_NELEM = 76, DM_GE_FSID = 80, DM_GE_EVENTSET = 88,
    DM_SET_EVENTLIST_SIZE = 32, DM_SE_SID = 0, DM_SE_TOKEN = 4, DM_SE_MAXEVENT = 8, DM_SE_FSID = 16, DM_SE_EVENTSET = 24,
    DM_UPDATE_EVENTLIST_SIZE = 40, DM_UE_SID = 0, DM_UE_TOKEN = 4, DM_UE_MAXEVENT = 8, DM_UE_FSID = 16,
    DM_UE_TO_SET = 24, DM_UE_TO_CLEAR = 32,
    DM_ROLL_EVENTFILE_SIZE = 24, DM_RL_SID = 0, DM_RL_FSID = 8, DM_RL_EVENT = 16,
    DM_ADD_EVENTENTRY_SIZE = 1256, DM_AEE_SID = 0, DM_AEE_FSID = 8, DM_AEE_EVENT = 16, DM_AEE_BUFLEN = 20,
    DM_AEE_BUFFER = 24, DM_AEE_MAXBUF = 1232,
    DM_GET_DIR_SIZE = 1040, DM_GD_FSID = 0, DM_GD_TYPE = 8, DM_GD_BUFFER = 12, DM_GD_BUFLEN = 1025,
    DM_PATH_HANDLE_SIZE = 1112, DM_PH_HANDLE = 0, DM_PH_HANDLEN = 64, DM_PH_FD = 72, DM_PH_FLAGS = 76,
    DM_PH_PATHLEN = 80, DM_PH_PATH = 84, DM_PATH_MAX = 1024,
    DM_HANDLE_PATH_SIZE = 1168, DM_HP_DIRHANDLE = 0, DM_HP_DIRHANDLEN = 64, DM_HP_HANDLE = 72,
    DM_HP_HANDLEN = 136, DM_HP_PATH = 144,
    DM_STAT_SIZE = 168,
    DM_GET_ATTR_SIZE = 184, DM_FA_SID = 0, DM_FA_TOKEN = 4, DM_FA_MASK = 8, DM_FA_STAT = 16,
    DM_SET_ATTR_SIZE = 80, DM_FA_ATTR = 16, DM_FILEATTR_SIZE = 64,
    DM_DMATTR_SIZE = 160, DM_DA_SID = 0, DM_DA_TOKEN = 4, DM_SDA_SETDTIME = 12, DM_SDA_BUFLEN = 14,
    DM_GDA_BUFLEN = 12, DM_DA_COOKIE = 16, DM_DA_NAME = 24, DM_DA_VALUE = 32, DM_DMATTR_MAX = 128,
    DM_REMOVE_DMATTR_SIZE = 32, DM_RDA_SETDTIME = 12,
    DM_PROBE_HOLE_SIZE = 24, DM_PRH_SID = 0, DM_PRH_TOKEN = 4, DM_PRH_OFFSET = 8, DM_PRH_LENGTH = 16,
    DM_READ_INVIS_SIZE = 40, DM_RW_SID = 0, DM_RW_TOKEN = 4, DM_RW_FLAGS = 12, DM_RW_OFFSET = 16,
    DM_RW_LENGTH = 24, DM_RW_BUFP = 32,
};

// dm_stat field offsets.
enum {
    DT_LINK = 0, DT_HANDLE = 8, DT_ATTR = 16, DT_COMPNAME = 24, DT_NEVENTS = 32, DT_EMASK = 40, DT_DEV = 48,
    DT_INO = 56, DT_GEN = 64, DT_MODE = 72, DT_NLINK = 80, DT_UID = 88, DT_GID = 96, DT_RDEV = 104, DT_SIZE = 112,
    DT_ATIME = 120, DT_MTIME = 128, DT_CTIME = 136, DT_BLKSIZE = 144, DT_FLAGS = 148, DT_AFFINITY = 152,
    DT_BLOCKS = 160,
};

// Handles.
#define DM_HANDLE_MAX 64
#define DM_FILE_HANDLE_LEN 24
#define DM_FSHANDLE_LEN 8
#define DM_FIDLEN 14
#define DM_INO_MASK 0x7F807FFFFFFFFFFFULL
#define DM_FIDLEN_MAX (DM_HANDLE_MAX - 10)  // the largest fid a 64-byte buffer can carry

// Events.
enum {
    DM_EVENT_INVALID = -1, DM_EVENT_CANCEL = 0, DM_EVENT_MOUNT = 1, DM_EVENT_POSTCREATE = 7, DM_EVENT_READ = 16,
    DM_EVENT_WRITE = 17, DM_EVENT_DESTROY = 20, DM_EVENT_BLOCKLET = 28, DM_EVENT_INVIS_READ = 38,
    DM_EVENT_MAX = 40, DM_EVENT_POSTDIRCREATE = 40, DM_EVENT_REPLICATE = 44, DM_EVENT_MAX_VALUE = 45,
};
#define DM_EVENTFILE_EVENTS 0x3F0010100080ULL
enum { DM_RESP_INVALID = 0, DM_RESP_CONTINUE = 1, DM_RESP_ABORT = 2, DM_RESP_DONTCARE = 3 };
enum { DM_EVENT_DIR = 1 };

// Field access through the codec: host order for the record fields.
inline void DmPut16(void *rec, size_t size, size_t off, uint16_t v)
{
    ZrByteWriter w(rec, size);
    w.seek(off);
    w.le16(v);
}
inline void DmPut32(void *rec, size_t size, size_t off, uint32_t v)
{
    ZrByteWriter w(rec, size);
    w.seek(off);
    w.le32(v);
}
inline void DmPut64(void *rec, size_t size, size_t off, uint64_t v)
{
    ZrByteWriter w(rec, size);
    w.seek(off);
    w.le64(v);
}
inline void DmPutBytes(void *rec, size_t size, size_t off, const void *src, size_t n)
{
    ZrByteWriter w(rec, size);
    w.seek(off);
    w.bytes(src, n);
}
inline uint16_t DmGet16(const void *rec, size_t size, size_t off)
{
    ZrByteReader r(rec, size);
    r.seek(off);
    return r.le16();
}
inline uint32_t DmGet32(const void *rec, size_t size, size_t off)
{
    ZrByteReader r(rec, size);
    r.seek(off);
    return r.le32();
}
inline uint64_t DmGet64(const void *rec, size_t size, size_t off)
{
    ZrByteReader r(rec, size);
    r.seek(off);
    return r.le64();
}
inline void DmGetBytes(const void *rec, size_t size, size_t off, void *dst, size_t n)
{
    ZrByteReader r(rec, size);
    r.seek(off);
    r.bytes(dst, n);
}

// The control request record.
inline void DmigEncode(uint8_t (&d)[DMIG_SIZE], int func, uint32_t bufsize, const void *buf)
{
    memset(d, 0, sizeof d);
    DmPut32(d, sizeof d, DMIG_OFF_FUNC, static_cast<uint32_t>(func));
    DmPut16(d, sizeof d, DMIG_OFF_VERSION, DMIG_VERSION);
    DmPut32(d, sizeof d, DMIG_OFF_BUFSIZE, bufsize);
    DmPut64(d, sizeof d, DMIG_OFF_BUF, reinterpret_cast<uintptr_t>(buf));
}

// The 24-byte file handle (big-endian fields).
inline void DmHandleEncode(uint8_t *out, dm_fsid_t fsid, dm_ino_t ino, dm_igen_t gen)
{
    memcpy(out, &fsid, 8);
    ZrByteWriter w(out, DM_FILE_HANDLE_LEN);
    w.seek(8);
    w.be16(DM_FIDLEN);
    w.be16(0);
    w.be32(gen);
    w.be64(ino & DM_INO_MASK);
}
