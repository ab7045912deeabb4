// The stand-in local data-management manager process: event messages in
// the manager channel's form (host order, one per event kind), and the
// channel calls on the control device (registration, read, reply, write)
// through the ioctl seam, so the same code runs against an in-process
// control device or the mount host's socket.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A written event for one event number, with the record's fields given
// (names and the attribute copy as texts; fields a kind has not are
// ignored). Event 1 mount, 3 unmount, 10 rename, 16-18 and 32-36, 38 data,
// 20 destroy, 21 and 37 no-space, 28 blocklet.
struct SimDmEventDesc {
    int event = 16;
    uint64_t ino = 0x1234;           // inode or root or old parent
    uint32_t gen = 7;
    uint64_t ino2 = 0;               // covered directory or new parent
    uint32_t gen2 = 0;
    uint64_t offset = 4096, length = 8192;
    uint64_t mode = 0;
    int64_t retcode = 0;
    uint32_t subtype = 1;            // blocklet
    uint64_t key = 0x55;
    std::string name1 = "/mnt/qvfs1", name2 = "qvfs1";
    std::string attrname = "QVDM";
    std::string attrcopy = "copy";
};
// The message, or empty for an event no record carries.
std::vector<uint8_t> SimDmEventMsg(const SimDmEventDesc &s);
// A client event's record as it travels to the metadata manager (every
// integer big-endian) in the manager channel's form; empty when the kind
// has no record or the record is short.
std::vector<uint8_t> SimDmChannelForm(int event, const uint8_t *netrec, size_t len);
// The record size of an event's kind (0: none).
uint32_t SimDmRecordSize(int event);

// The channel on an open control device (fd from ZrIoctlOpen).
struct SimDmChannel {
    int fd = -1;
    uint64_t fsid = 0;               // the 8 bytes as handles carry them
    // 0, or the errno of the failed call; *eventlist as kept.
    int Register(uint64_t *eventlist);
    // One channel request: 0 or the request's errno (positive).
    int Call(int32_t func, void *buf, uint32_t size);
};

// An event-file entry the kernel forwards (a channel message: header, then
// the add-event-entry record) appended to the file path_of names for the
// record's file-system id (its 8 bytes as the record carries them) and
// event; a new file begins with the 16-byte event-file header (marker
// 0xEFEFEFEF, event, version 1.0, host order). 0, or an errno: 22 for a
// message that is not such a request, an entry of 0 bytes or past the
// record, or an event path_of gives no name for (empty); the file's own
// errors otherwise.
int SimDmAppendEventEntry(const uint8_t *msg, size_t len,
                          const std::function<std::string(uint64_t fsid, uint32_t event)> &path_of);

// The stand-in manager hands client events to the manager process over a
// UNIX stream socket: each event message (the manager channel's form) goes
// as a 4-byte length in host order and the message, and comes back as the
// 2-byte error of its outcome (0 when the sessions took it).
// The manager's end: the outcome's error, or 3 when the process cannot be
// reached or goes away before it answers.
uint16_t SimDmHandOver(const std::string &path, const std::vector<uint8_t> &msg);
// The manager process's end: a listening socket at path (-1 with errno),
// the next message on a connection (false at its end or on a length
// outside 40..8168), and the answer to it (false when it cannot go).
int SimDmHandOverListen(const std::string &path);
bool SimDmTakeHandOver(int fd, std::vector<uint8_t> *msg);
bool SimDmAnswerHandOver(int fd, uint16_t err);
