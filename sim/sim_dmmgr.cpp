// The stand-in local data-management manager: channel messages and calls.
#include "sim/sim_dmmgr.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "include/zrdmevent.h"
#include "include/zrerror.h"
#include "libutil/zrioctl.h"
#include "libutil/zrsockio.h"

namespace {

// The control device's registration and channel requests.
constexpr unsigned long kDmigInitFs = 0xC018E573UL;
constexpr unsigned long kDmigFs = 0xC020E572UL;

// Lays out one channel message: the common header, the event header's fields, then the record from
// DMIG_CLI_DATA_OFFSET on. The field table must belong to the type of f_rec, and f_size must be
// that kind's record size.
template <typename Fields, typename T>
std::vector<uint8_t> message(uint64_t f_set, Fields f_fields, const T &f_rec, uint32_t f_size)
{
    std::vector<uint8_t> m(DMIG_CLI_DATA_OFFSET + f_size, 0);
    // No event's own cookie is set here; sim_dmmgr puts one into the finished message just before
    // the write call, so that the outcome can be matched to it.
    DmfsHdrEncode(m.data(), m.size(), static_cast<uint32_t>(m.size()), DMIG_EVENT_CLASS, 0, DMIG_CLI_EVENT_SUBTYPE,
                  0, 0);
    DmPut64(m.data(), m.size(), DMFS_EVH_EVENTSET, f_set);
    DmPut32(m.data(), m.size(), DMFS_EVH_DATA_OFFSET, DMIG_CLI_DATA_OFFSET);
    DmPut32(m.data(), m.size(), DMFS_EVH_DATA_LENGTH, f_size);
    DmChanEncode(f_fields, f_rec, m.data() + DMIG_CLI_DATA_OFFSET, f_size);
    return m;
}

// Cuts a text to N - 1 bytes, so the field keeps a terminating zero: "abcdef" in a char[4] becomes
// "abc".
template <size_t N> void text(char (&d)[N], const std::string &s)
{
    memset(d, 0, N);
    memcpy(d, s.data(), std::min(s.size(), N - 1));
}

} // namespace

// The 0 for unlisted numbers matters to the two builders below: their default branches compare
// this size with DMIG_CLI_DATA_SIZE to tell a data event from an unknown one. A new data event
// therefore has to be added here to be built at all.
uint32_t SimDmRecordSize(int event)
{
    switch (event) {
    case 1: return DMIG_CLI_MOUNT_SIZE;
    case 3: return DMIG_CLI_UNMOUNT_SIZE;
    case 10: return DMIG_CLI_RENAME_SIZE;
    case 16: case 17: case 18: case 32: case 33: case 34: case 35: case 36: case 38: return DMIG_CLI_DATA_SIZE;
    case 20: return DMIG_CLI_DESTROY_SIZE;
    case 21: case 37: return DMIG_CLI_NOSPACE_SIZE;
    case 28: return DMIG_CLI_BLOCKLET_SIZE;
    default: return 0;
    }
}

std::vector<uint8_t> SimDmEventMsg(const SimDmEventDesc &s)
{
    // Event n is bit n of the set, so rename (10) gives 0x400, and sim_dmmgr gets the number back
    // by counting trailing zeros. The number must lie in 0 to 63 for the shift to be defined.
    uint64_t set = 1ULL << s.event;
    switch (s.event) {
    case 1: {
        DmigCliEventMountD_t r{};
        r.dmcli_me_root = s.ino;
        r.dmcli_me_rootgen = s.gen;
        r.dmcli_me_under = s.ino2;
        r.dmcli_me_undergen = s.gen2;
        r.dmcli_me_mode = s.mode;
        text(r.dmcli_me_mountpnt, s.name1);
        text(r.dmcli_me_fsname, s.name2);
        return message(set, DmigCliEventMountDFields, r, DMIG_CLI_MOUNT_SIZE);
    }
    case 3: {
        DmigCliEventUnMountD_t r{};
        r.dmcli_ue_root = s.ino;
        r.dmcli_ue_rootgen = s.gen;
        r.dmcli_ue_mode = s.mode;
        // A negative code keeps its two's complement bits: -1 travels as 64 one bits.
        r.dmcli_ue_retcode = static_cast<uint64_t>(s.retcode);
        return message(set, DmigCliEventUnMountDFields, r, DMIG_CLI_UNMOUNT_SIZE);
    }
    case 10: {
        DmigCliEventRenameD_t r{};
        r.dmcli_rn_old_parent = s.ino;
        r.dmcli_rn_old_parentgen = s.gen;
        r.dmcli_rn_new_parent = s.ino2;
        r.dmcli_rn_new_parentgen = s.gen2;
        text(r.dmcli_rn_old_name, s.name1);
        text(r.dmcli_rn_new_name, s.name2);
        return message(set, DmigCliEventRenameDFields, r, DMIG_CLI_RENAME_SIZE);
    }
    case 20: {
        DmigCliEventDestroyD_t r{};
        r.dmcli_de_inode = s.ino;
        r.dmcli_de_inodegen = s.gen;
        // Unlike the text fields, a name of 8 bytes fills the field with no terminating zero; a
        // shorter one such as "QVDM" is followed by the zeros from the record's initialisation.
        memcpy(r.dmcli_de_attr_name, s.attrname.data(), std::min<size_t>(s.attrname.size(), 8));
        memcpy(r.dmcli_de_attr_copy, s.attrcopy.data(), std::min<size_t>(s.attrcopy.size(), 128));
        r.dmcli_de_attr_len = static_cast<uint32_t>(s.attrcopy.size());
        return message(set, DmigCliEventDestroyDFields, r, DMIG_CLI_DESTROY_SIZE);
    }
    // Both kinds have the same record, so only the bit in the event set tells them apart.
    case 21: case 37: {
        DmigCliEventNospaceD_t r{};
        r.dmcli_ns_inode = s.ino;
        r.dmcli_ns_inodegen = s.gen;
        return message(set, DmigCliEventNospaceDFields, r, DMIG_CLI_NOSPACE_SIZE);
    }
    case 28: {
        DmigCliEventBlockLetD_t r{};
        r.dmcli_bl_inode = s.ino;
        r.dmcli_bl_gen = s.gen;
        r.dmcli_bl_key = s.key;
        r.dmcli_bl_subtype = s.subtype;
        r.dmcli_bl_file_offset = s.offset;
        r.dmcli_bl_length = s.length;
        return message(set, DmigCliEventBlockLetDFields, r, DMIG_CLI_BLOCKLET_SIZE);
    }
    default:
        if (SimDmRecordSize(s.event) != DMIG_CLI_DATA_SIZE)
            return {};
        DmigCliEventReadD_t r{};
        r.dmcli_rd_inode = s.ino;
        r.dmcli_rd_inodegen = s.gen;
        r.dmcli_rd_offset = s.offset;
        r.dmcli_rd_length = s.length;
        return message(set, DmigCliEventReadDFields, r, DMIG_CLI_DATA_SIZE);
    }
}

int SimDmChannel::Register(uint64_t *eventlist)
{
    uint8_t rec[24] = {};
    DmPut16(rec, sizeof rec, 0, DMIG_VERSION);
    // Copied byte for byte, without conversion: main has already stored the identifier's bytes
    // with the highest first.
    memcpy(rec + 8, &fsid, 8);
    if (ZrIoctl(fd, kDmigInitFs, rec) != 0)
        return errno;
    // The list is handed out only after the request succeeded; on failure the caller's variable
    // stays untouched.
    if (eventlist != nullptr)
        memcpy(eventlist, rec + 16, 8);
    return 0;
}

// The request carries only the buffer's address and size, so a read gives back no byte count; the
// reader takes the length from the message header instead. EINTR is returned like other errors,
// and repeating the call is left to the caller.
int SimDmChannel::Call(int32_t func, void *buf, uint32_t size)
{
    uint8_t rec[32] = {};
    memcpy(rec, &fsid, 8);
    DmPut32(rec, sizeof rec, 8, static_cast<uint32_t>(func));
    DmPut16(rec, sizeof rec, 12, DMIG_VERSION);
    DmPut32(rec, sizeof rec, 20, size);
    DmPut64(rec, sizeof rec, 24, reinterpret_cast<uintptr_t>(buf));
    return ZrIoctl(fd, kDmigFs, rec) != 0 ? errno : 0;
}

namespace {

// Decodes the big-endian record into f_rec and encodes it again through message(). f_rec is passed
// by value: callers give an empty record that selects the type and serves as working space.
template <typename Fields, typename T>
std::vector<uint8_t> rewrap(int f_event, Fields f_fields, T f_rec, const uint8_t *f_net, size_t f_len, uint32_t f_size)
{
    ZrByteReader r(f_net, f_len);
    // Bytes past f_size are accepted but not carried over, since the new message has room for the
    // record alone.
    if (f_len < f_size || ZrDecodeFields(f_fields, f_rec, r) != 0)
        return {};
    return message(1ULL << f_event, f_fields, f_rec, f_size);
}

} // namespace

std::vector<uint8_t> SimDmChannelForm(int event, const uint8_t *netrec, size_t len)
{
    switch (event) {
    case 1: return rewrap(event, DmigCliEventMountDFields, DmigCliEventMountD_t{}, netrec, len, DMIG_CLI_MOUNT_SIZE);
    case 3:
        return rewrap(event, DmigCliEventUnMountDFields, DmigCliEventUnMountD_t{}, netrec, len, DMIG_CLI_UNMOUNT_SIZE);
    case 10:
        return rewrap(event, DmigCliEventRenameDFields, DmigCliEventRenameD_t{}, netrec, len, DMIG_CLI_RENAME_SIZE);
    case 20:
        return rewrap(event, DmigCliEventDestroyDFields, DmigCliEventDestroyD_t{}, netrec, len, DMIG_CLI_DESTROY_SIZE);
    case 21: case 37:
        return rewrap(event, DmigCliEventNospaceDFields, DmigCliEventNospaceD_t{}, netrec, len, DMIG_CLI_NOSPACE_SIZE);
    case 28:
        return rewrap(event, DmigCliEventBlockLetDFields, DmigCliEventBlockLetD_t{}, netrec, len,
                      DMIG_CLI_BLOCKLET_SIZE);
    default:
        if (SimDmRecordSize(event) != DMIG_CLI_DATA_SIZE)
            return {};
        return rewrap(event, DmigCliEventReadDFields, DmigCliEventReadD_t{}, netrec, len, DMIG_CLI_DATA_SIZE);
    }
}

namespace {

bool unix_address(const std::string &path, sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107
    // characters fit and 108 do not. An empty path would not name a socket file.
    if (path.empty() || path.size() >= sizeof sa->sun_path)
        return false;
    memcpy(sa->sun_path, path.data(), path.size());
    return true;
}

// The largest message the manager channel carries.
constexpr uint32_t kHandOverMax = 8168;

} // namespace

// Opens a new connection for each message and blocks until the answer arrives. Local failures
// return ZR_EIO too, so a caller cannot tell them from an outcome with that error.
uint16_t SimDmHandOver(const std::string &path, const std::vector<uint8_t> &msg)
{
    sockaddr_un sa;
    if (!unix_address(path, &sa) || msg.size() > kHandOverMax)
        return ZR_EIO;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ZR_EIO;
    uint16_t err = ZR_EIO;
    uint32_t len = static_cast<uint32_t>(msg.size());
    // The answer waits for the sessions, which may take their time.
    uint16_t answer = 0;
    // The chain stops at the first step that fails, and err changes only once both answer bytes
    // are in.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        fprintf(stderr, "hand-over to %s: %s\n", path.c_str(), strerror(errno));
    else if (ZrSendAll(fd, &len, sizeof len, ZR_NO_DEADLINE) == 0 &&
             ZrSendAll(fd, msg.data(), msg.size(), ZR_NO_DEADLINE) == 0 &&
             ZrRecvExact(fd, &answer, sizeof answer, 1, ZR_NO_DEADLINE) == static_cast<ssize_t>(sizeof answer))
        err = answer;
    else
        fprintf(stderr, "hand-over to %s: no answer\n", path.c_str());
    close(fd);
    return err;
}

int SimDmHandOverListen(const std::string &path)
{
    sockaddr_un sa;
    if (!unix_address(path, &sa)) {
        // unix_address sets no errno, so one is supplied here, for an empty path as well.
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. Whatever
    // non-directory has this name is removed.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        // close may change errno, and the caller reports the reason from it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// After false the stream may stand in the middle of a message, so the connection must be dropped,
// as sim_dmmgr does. The contents of msg are then not to be used.
bool SimDmTakeHandOver(int fd, std::vector<uint8_t> *msg)
{
    uint32_t len = 0;
    // The lower bound guarantees a whole event header, which the caller relies on when it stores
    // the cookie and reads the event set; the upper bound limits the allocation below.
    if (ZrRecvExact(fd, &len, sizeof len, 1, ZR_NO_DEADLINE) != static_cast<ssize_t>(sizeof len) ||
        len < DMIG_CLI_DATA_OFFSET || len > kHandOverMax)
        return false;
    msg->assign(len, 0);
    return ZrRecvExact(fd, msg->data(), len, 1, ZR_NO_DEADLINE) == static_cast<ssize_t>(len);
}

// Must follow each message taken, as the sender waits for these two bytes without a deadline.
bool SimDmAnswerHandOver(int fd, uint16_t err)
{
    return ZrSendAll(fd, &err, sizeof err, ZR_NO_DEADLINE) == 0;
}
