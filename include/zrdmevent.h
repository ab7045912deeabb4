// Data-management event formats shared by the kernel client and the
// data-management library, beside the request records of zrdmrec.h: the
// full event numbering and its masks, the event message a session reads
// (host order) with its five event structures, the disposition list entry,
// and the client-event records that go to the metadata manager (every
// integer big-endian, names NUL-terminated in fixed fields). Every record is
// written through the byte codec.
#pragma once
#include "include/bytecodec.h"
#include "include/zrdmrec.h"

#include <cstddef>
#include <cstdint>

// The whole event numbering (zrdmrec.h names the events it uses).
enum {
    DM_EVENT_PREUNMOUNT = 2, DM_EVENT_UNMOUNT = 3, DM_EVENT_DEBUT = 4, DM_EVENT_CREATE = 5, DM_EVENT_CLOSE = 6,
    DM_EVENT_REMOVE = 8, DM_EVENT_POSTREMOVE = 9, DM_EVENT_RENAME = 10, DM_EVENT_POSTRENAME = 11,
    DM_EVENT_LINK = 12, DM_EVENT_POSTLINK = 13, DM_EVENT_SYMLINK = 14, DM_EVENT_POSTSYMLINK = 15,
    DM_EVENT_TRUNCATE = 18, DM_EVENT_ATTRIBUTE = 19, DM_EVENT_NOSPACE = 21, DM_EVENT_USER = 22,
    DM_EVENT_KLR_RETRIEVING = 23, DM_EVENT_INHERIT_EVENTS = 24, DM_EVENT_INHERIT_DMATTRS = 25,
    DM_EVENT_INHERITED_EVENTS = 26, DM_EVENT_INHERITED_DMATTRS = 27, DM_EVENT_QVPOLICY = 29,
    DM_EVENT_OK2PUNCH = 30, DM_EVENT_UNUSED_31 = 31, DM_EVENT_INGEST_READ = 32, DM_EVENT_INGEST_WRITE = 33,
    DM_EVENT_ENTIRE_READ = 34, DM_EVENT_ENTIRE_WRITE = 35, DM_EVENT_INGEST_TRUNCATE = 36,
    DM_EVENT_INGEST_NOSPACE = 37, DM_EVENT_SPARE_1 = 39, DM_EVENT_BLOCKLET_DESTROY = 41,
    DM_EVENT_BLOCKLET_TRUNCATE = 42, DM_EVENT_REPLICATE_SRC = 43, DM_EVENT_BLOCKLET_CLOUD_DESTROY = 45,
};
// Events a file-system event list or disposition may hold.
#define DM_FS_EVENT_MASK 0xFF733FFFBCULL
// Events below maxevent (1 to DM_EVENT_MAX).
constexpr uint64_t DmEventsBelow(uint32_t maxevent) { return maxevent >= 64 ? ~0ULL : (1ULL << maxevent) - 1; }

enum { DM_RESP_LAST_XFR = 4 };
enum { DM_MSGTYPE_INVALID = 0, DM_MSGTYPE_SYNC = 1, DM_MSGTYPE_ASYNC_MSG = 2, DM_MSGTYPE_ASYNC_QD = 3 };
#define DM_ASYNC_TOKEN (-2)

enum {
    DM_BLOCKLET_INGEST = 0, DM_BLOCKLET_DELETE = 1, DM_BLOCKLET_TRUNCATE = 2, DM_BLOCKLET_REPLICATE = 3,
    DM_BLOCKLET_REPLICATE_SRC = 4, DM_BLOCKLET_FS_SPACE_MONITOR = 5, DM_BLOCKLET_REPLICATE_SCHED = 6,
    DM_BLOCKLET_CLOUD_DELETE = 7, DM_BLOCKLET_MAX_EVENT_THREADS = 8, DM_BLOCKLET_GC = 9,
    DM_BLOCKLET_COMPACT = 10, DM_BLOCKLET_FENCE = 11, DM_BLOCKLET_KLR_TRUNCATE = 12,
    DM_BLOCKLET_KLR_VERSION = 13,
};

// Event message as a session reads it: header, then the event structure
// and its variable data (offsets in a dm_vardata_t count from the start of
// the event structure).
enum {
    DM_EVMSG_HDR_SIZE = 24, DM_EVMSG_LINK = 0, DM_EVMSG_TYPE = 4, DM_EVMSG_TOKEN = 8, DM_EVMSG_SEQUENCE = 12,
    DM_EVMSG_DATA_OFFSET = 16, DM_EVMSG_DATA_LENGTH = 20,
};
// dm_mount_event and dm_namesp_event (48 bytes).
enum {
    DM_MOUNT_EVENT_SIZE = 48, DM_ME_MODE = 0, DM_ME_HANDLE1 = 8, DM_ME_HANDLE2 = 16, DM_ME_NAME1 = 24,
    DM_ME_NAME2 = 32, DM_ME_ROOTHANDLE = 40,
    DM_NAMESP_EVENT_SIZE = 48, DM_NE_MODE = 0, DM_NE_HANDLE1 = 8, DM_NE_HANDLE2 = 16, DM_NE_NAME1 = 24,
    DM_NE_NAME2 = 32, DM_NE_RETCODE = 40,
    DM_DATA_EVENT_SIZE = 24, DM_DE_HANDLE = 0, DM_DE_OFFSET = 8, DM_DE_LENGTH = 16, DM_DATA_EVENT_RESERVE = 64,
    DM_DESTROY_EVENT_SIZE = 24, DM_DS_HANDLE = 0, DM_DS_ATTRNAME = 8, DM_DS_ATTRCOPY = 16,
    DM_DESTROY_EVENT_RESERVE = 192,
    DM_BLOCKLET_EVENT_SIZE = 56, DM_BE_HANDLE = 0, DM_BE_BLOBTAG = 8, DM_BE_SUBTYPE = 16, DM_BE_KEY = 24,
    DM_BE_FILE_OFFSET = 32, DM_BE_LENGTH = 40, DM_BE_FILE_EOF = 48, DM_BLOCKLET_EVENT_RESERVE = 64,
};
// Payload reserves of the structures whose variable data depends on names.
constexpr uint32_t DmMountEventReserve(uint32_t mntlen, uint32_t namelen, bool covered)
{
    return mntlen + namelen + 2 + (covered ? 136 : 72);
}
constexpr uint32_t DmNamespEventReserve(bool second_handle, int32_t name1len, int32_t name2len)
{
    return (second_handle ? 128 : 64) + (name1len >= 0 ? name1len + 1 : 0) + (name2len >= 0 ? name2len + 1 : 0);
}
// Which structure an event carries: its size, or 0 when no message can be
// built for it.
constexpr uint32_t DmEventStructSize(int32_t ev)
{
    switch (ev) {
    case 1: case 3: case 5: case 7: case 8: case 9: case 10: case 11: case 12: case 14: case 21: case 37:
        return 48;
    case 16: case 17: case 18: case 20: case 32: case 33: case 34: case 35: case 36: case 38:
        return 24;
    case 28:
        return 56;
    default:
        return 0;
    }
}

// A dm_vardata_t (offset, length) pair.
inline void DmPutVardata(void *rec, size_t size, size_t off, uint32_t voff, uint32_t vlen)
{
    DmPut32(rec, size, off, voff);
    DmPut32(rec, size, off + 4, vlen);
}
// The event message header.
inline void DmEventMsgHdrEncode(void *msg, size_t size, int32_t type, int32_t token, uint32_t seq, uint32_t paylen)
{
    DmPut32(msg, size, DM_EVMSG_LINK, 0);
    DmPut32(msg, size, DM_EVMSG_TYPE, static_cast<uint32_t>(type));
    DmPut32(msg, size, DM_EVMSG_TOKEN, static_cast<uint32_t>(token));
    DmPut32(msg, size, DM_EVMSG_SEQUENCE, seq);
    DmPutVardata(msg, size, DM_EVMSG_DATA_OFFSET, DM_EVMSG_HDR_SIZE, paylen);
}
// dm_data_event at ev (the handle follows the structure); size covers
// the payload.
inline void DmDataEventEncode(uint8_t *ev, size_t size, const uint8_t *handle, uint32_t hlen, int64_t off,
                              uint64_t len)
{
    DmPutVardata(ev, size, DM_DE_HANDLE, DM_DATA_EVENT_SIZE, hlen);
    DmPut64(ev, size, DM_DE_OFFSET, static_cast<uint64_t>(off));
    DmPut64(ev, size, DM_DE_LENGTH, len);
    DmPutBytes(ev, size, DM_DATA_EVENT_SIZE, handle, hlen);
}
// dm_blocklet_event at ev (blob tag and end of file 0).
inline void DmBlockletEventEncode(uint8_t *ev, size_t size, const uint8_t *handle, uint32_t hlen, uint64_t subtype,
                                  int64_t key, int64_t foff, uint64_t len)
{
    DmPutVardata(ev, size, DM_BE_HANDLE, DM_BLOCKLET_EVENT_SIZE, hlen);
    DmPutVardata(ev, size, DM_BE_BLOBTAG, 0, 0);
    DmPut64(ev, size, DM_BE_SUBTYPE, subtype);
    DmPut64(ev, size, DM_BE_KEY, static_cast<uint64_t>(key));
    DmPut64(ev, size, DM_BE_FILE_OFFSET, static_cast<uint64_t>(foff));
    DmPut64(ev, size, DM_BE_LENGTH, len);
    DmPut64(ev, size, DM_BE_FILE_EOF, 0);
    DmPutBytes(ev, size, DM_BLOCKLET_EVENT_SIZE, handle, hlen);
}

// Disposition list entry (96-byte stride).
enum {
    DM_DISPINFO_SIZE = 24, DM_DISPINFO_STRIDE = 96, DM_DI_LINK = 0, DM_DI_FSHANDLE = 8, DM_DI_EVENTSET = 16,
};
inline void DmDispinfoEncode(uint8_t *ent, size_t size, bool last, uint64_t fsid, uint64_t eventset)
{
    DmPut32(ent, size, DM_DI_LINK, last ? 0 : DM_DISPINFO_STRIDE);
    DmPutVardata(ent, size, DM_DI_FSHANDLE, DM_DISPINFO_SIZE, DM_FSHANDLE_LEN);
    DmPut64(ent, size, DM_DI_EVENTSET, eventset);
    DmPutBytes(ent, size, DM_DISPINFO_SIZE, &fsid, DM_FSHANDLE_LEN);
}

// ---------------------------------------------------------------------------
// Client events: the header behind the 24-byte message header, and one data
// record per kind.
#define DMIG_CLI_EVENT_SUBTYPE 201
#define DMIG_CLI_EVENT_TYPE 15
#define DMIG_REQ_CLASS 3      // data-management requests (subtype = function code)
#define DMIG_EVENT_CLASS 4    // client events
#define DMIG_CLI_DATA_OFFSET 40u
#define DMIG_NAME_LEN 256

typedef struct {
    uint64_t dmcli_eventset;
    uint32_t dmcli_data_offset;
    uint32_t dmcli_data_length;
} DmigCliEventH_t;
#define DMIG_CLI_EVENT_H_SIZE 40
inline auto DmigCliEventHFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_eventset);
    io.be32(r.dmcli_data_offset);
    io.be32(r.dmcli_data_length);
};

typedef struct {
    uint64_t dmcli_me_root, dmcli_me_under;
    uint32_t dmcli_me_rootgen, dmcli_me_undergen;
    uint64_t dmcli_me_mode;
    char dmcli_me_mountpnt[DMIG_NAME_LEN];
    char dmcli_me_fsname[DMIG_NAME_LEN];
} DmigCliEventMountD_t;
#define DMIG_CLI_MOUNT_SIZE 544
inline auto DmigCliEventMountDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_me_root);
    io.be64(r.dmcli_me_under);
    io.be32(r.dmcli_me_rootgen);
    io.be32(r.dmcli_me_undergen);
    io.be64(r.dmcli_me_mode);
    io.text(r.dmcli_me_mountpnt, DMIG_NAME_LEN);
    io.text(r.dmcli_me_fsname, DMIG_NAME_LEN);
};

typedef struct {
    uint64_t dmcli_ue_root, dmcli_ue_mode;
    uint64_t dmcli_ue_retcode;     // i64
    uint32_t dmcli_ue_rootgen;
} DmigCliEventUnMountD_t;
#define DMIG_CLI_UNMOUNT_SIZE 32
inline auto DmigCliEventUnMountDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_ue_root);
    io.be64(r.dmcli_ue_mode);
    io.be64(r.dmcli_ue_retcode);
    io.be32(r.dmcli_ue_rootgen);
    io.pad(4);
};

typedef struct {
    uint64_t dmcli_rn_old_parent, dmcli_rn_new_parent;
    uint32_t dmcli_rn_rval, dmcli_rn_old_parentgen, dmcli_rn_new_parentgen;
    char dmcli_rn_old_name[DMIG_NAME_LEN];
    char dmcli_rn_new_name[DMIG_NAME_LEN];
} DmigCliEventRenameD_t;
#define DMIG_CLI_RENAME_SIZE 544
inline auto DmigCliEventRenameDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_rn_old_parent);
    io.be64(r.dmcli_rn_new_parent);
    io.pad(4);
    io.be32(r.dmcli_rn_rval);
    io.be32(r.dmcli_rn_old_parentgen);
    io.be32(r.dmcli_rn_new_parentgen);
    io.text(r.dmcli_rn_old_name, DMIG_NAME_LEN);
    io.text(r.dmcli_rn_new_name, DMIG_NAME_LEN);
};

typedef struct {
    uint64_t dmcli_ns_inode;
    uint32_t dmcli_ns_inodegen;
} DmigCliEventNospaceD_t;
#define DMIG_CLI_NOSPACE_SIZE 16
inline auto DmigCliEventNospaceDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_ns_inode);
    io.be32(r.dmcli_ns_inodegen);
    io.pad(4);
};

// Read, write and truncate share one layout.
typedef struct {
    uint64_t dmcli_rd_inode, dmcli_rd_offset, dmcli_rd_length;
    uint32_t dmcli_rd_inodegen;
} DmigCliEventReadD_t;
typedef DmigCliEventReadD_t DmigCliEventWriteD_t;
typedef DmigCliEventReadD_t DmigCliEventTruncD_t;
#define DMIG_CLI_DATA_SIZE 32
inline auto DmigCliEventReadDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_rd_inode);
    io.be64(r.dmcli_rd_offset);
    io.be64(r.dmcli_rd_length);
    io.be32(r.dmcli_rd_inodegen);
    io.pad(4);
};

typedef struct {
    uint64_t dmcli_de_inode;
    uint8_t dmcli_de_attr_name[8];
    uint32_t dmcli_de_inodegen;
    uint8_t dmcli_de_attr_copy[128];
    uint32_t dmcli_de_attr_len;
} DmigCliEventDestroyD_t;
#define DMIG_CLI_DESTROY_SIZE 152
inline auto DmigCliEventDestroyDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_de_inode);
    io.bytes(r.dmcli_de_attr_name, 8);
    io.be32(r.dmcli_de_inodegen);
    io.bytes(r.dmcli_de_attr_copy, 128);
    io.be32(r.dmcli_de_attr_len);
};

typedef struct {
    uint64_t dmcli_bl_inode, dmcli_bl_key;
    uint32_t dmcli_bl_gen, dmcli_bl_subtype, dmcli_bl_mtime_sec, dmcli_bl_mtime_nsec;
    uint64_t dmcli_bl_file_offset, dmcli_bl_length;
} DmigCliEventBlockLetD_t;
#define DMIG_CLI_BLOCKLET_SIZE 48
inline auto DmigCliEventBlockLetDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_bl_inode);
    io.be64(r.dmcli_bl_key);
    io.be32(r.dmcli_bl_gen);
    io.be32(r.dmcli_bl_subtype);
    io.be32(r.dmcli_bl_mtime_sec);
    io.be32(r.dmcli_bl_mtime_nsec);
    io.be64(r.dmcli_bl_file_offset);
    io.be64(r.dmcli_bl_length);
};

typedef struct {
    uint64_t dmcli_cr_parent, dmcli_cr_child, dmcli_cr_mode;
    uint64_t dmcli_cr_rval;        // i64
    uint32_t dmcli_cr_parentgen, dmcli_cr_childgen;
    char dmcli_cr_name[DMIG_NAME_LEN];
} DmigCliEventCreateD_t;
#define DMIG_CLI_CREATE_SIZE 296
inline auto DmigCliEventCreateDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_cr_parent);
    io.be64(r.dmcli_cr_child);
    io.be64(r.dmcli_cr_mode);
    io.be64(r.dmcli_cr_rval);
    io.be32(r.dmcli_cr_parentgen);
    io.be32(r.dmcli_cr_childgen);
    io.text(r.dmcli_cr_name, DMIG_NAME_LEN);
};

typedef struct {
    uint64_t dmcli_rm_parent, dmcli_rm_mode;
    uint64_t dmcli_rm_rval;        // i64
    uint32_t dmcli_rm_parentgen;
    char dmcli_rm_name[DMIG_NAME_LEN];
} DmigCliEventRemoveD_t;
#define DMIG_CLI_REMOVE_SIZE 288
inline auto DmigCliEventRemoveDFields = [](auto &io, auto &r) {
    io.be64(r.dmcli_rm_parent);
    io.be64(r.dmcli_rm_mode);
    io.be64(r.dmcli_rm_rval);
    io.be32(r.dmcli_rm_parentgen);
    io.text(r.dmcli_rm_name, DMIG_NAME_LEN);
    io.pad(4);
};

// ---------------------------------------------------------------------------
// The manager channel between the kernel and the local manager process
// carries the same client-event records in host order: the field lists
// above, run with these IOs. Decoding notes a text field without its NUL.
struct DmChanDecodeIO {
    ZrByteReader &r;
    bool unterminated = false;
    void be32(uint32_t &v) { v = r.le32(); }
    void be64(uint64_t &v) { v = r.le64(); }
    void bytes(void *p, size_t n) { r.bytes(p, n); }
    template <size_t N> void text(char (&d)[N], size_t width)
    {
        bool nul = false;
        for (size_t i = 0; r.remaining() >= width && i < width && !nul; i++)
            nul = r.buf[r.pos + i] == 0;
        unterminated |= !nul;
        r.text(d, width, N);
    }
    void pad(size_t n) { r.skip(n); }
};
struct DmChanEncodeIO {
    ZrByteWriter &w;
    void be32(uint32_t v) { w.le32(v); }
    void be64(uint64_t v) { w.le64(v); }
    void bytes(const void *p, size_t n) { w.bytes(p, n); }
    template <size_t N> void text(const char (&s)[N], size_t width) { w.text(s, width, N); }
    void pad(size_t n) { w.zero(n); }
};
// 0, or -1 when the record does not fit or (decoding) a text field is not
// terminated within its width.
template <typename Fields, typename T> int DmChanDecode(Fields f, T &rec, const uint8_t *p, size_t n)
{
    ZrByteReader r(p, n);
    DmChanDecodeIO io{r};
    f(io, rec);
    return r.ok() && !io.unterminated ? 0 : -1;
}
template <typename Fields, typename T> int DmChanEncode(Fields f, const T &rec, uint8_t *p, size_t n)
{
    ZrByteWriter w(p, n);
    DmChanEncodeIO io{w};
    f(io, rec);
    return w.ok() ? 0 : -1;
}

// The channel's message header (host order): the first word is the mark
// and the total length, then class, type, flags, status, subtype, extended
// error and cookie.
#define DMFS_MSG_MARK 0xC0C1C2C3C4ULL
enum {
    DMFS_HDR_WORD = 0, DMFS_HDR_CLASS = 8, DMFS_HDR_TYPE = 9, DMFS_HDR_FLAGS = 10, DMFS_HDR_STATUS = 11,
    DMFS_HDR_SUBTYPE = 12, DMFS_HDR_EXTERR = 14, DMFS_HDR_COOKIE = 16, DMFS_HDR_SIZE = 24,
    DMFS_EVH_EVENTSET = 24, DMFS_EVH_DATA_OFFSET = 32, DMFS_EVH_DATA_LENGTH = 36,
};
inline uint32_t DmfsHdrLength(const uint8_t *m, size_t n) { return static_cast<uint32_t>(DmGet64(m, n, 0) & 0xFFFFFF); }
inline void DmfsHdrEncode(uint8_t *m, size_t n, uint32_t totlen, uint8_t cls, uint8_t status, uint16_t subtype,
                          uint16_t exterr, uint64_t cookie)
{
    DmPut64(m, n, DMFS_HDR_WORD, (DMFS_MSG_MARK << 24) | totlen);
    DmPutBytes(m, n, DMFS_HDR_CLASS, &cls, 1);
    uint8_t type = DMIG_CLI_EVENT_TYPE, flags = 0;
    DmPutBytes(m, n, DMFS_HDR_TYPE, &type, 1);
    DmPutBytes(m, n, DMFS_HDR_FLAGS, &flags, 1);
    DmPutBytes(m, n, DMFS_HDR_STATUS, &status, 1);
    DmPut16(m, n, DMFS_HDR_SUBTYPE, subtype);
    DmPut16(m, n, DMFS_HDR_EXTERR, exterr);
    DmPut64(m, n, DMFS_HDR_COOKIE, cookie);
}
