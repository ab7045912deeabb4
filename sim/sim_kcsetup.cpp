#include "sim/sim_kcsetup.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "include/bytecodec.h"
#include "libutil/zrioctl.h"

namespace {

constexpr unsigned kType = 0xE5;
constexpr size_t kClInfoSize = 800;     // client information
constexpr size_t kThreadSize = 264;     // thread and port-mapper requests
constexpr unsigned long kSetClInfo = _IOC(_IOC_READ, kType, 0x7A, kClInfoSize);
constexpr unsigned long kStartThread = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x64, kThreadSize);
constexpr unsigned long kStartPmRecon = _IOC(_IOC_READ | _IOC_WRITE, kType, 0x70, kThreadSize);


int Fail(std::string *why, const char *what)
{
    *why = std::string(what) + ": " + strerror(errno);
    return -1;
}

// The request's own error, copied back into the record (little-endian
// 32-bit at `at`), as a negative system error.
int32_t RecordError(const uint8_t *rec, size_t at)
{
    ZrByteReader r(rec + at, 4);
    return static_cast<int32_t>(r.le32());
}

int Named(int fd, unsigned long request, const char *name, std::string *why, const char *what)
{
    uint8_t rec[kThreadSize] = {};
    ZrByteWriter w(rec, sizeof rec);
    w.zero(8);   // the error, written back
    w.text(name, 256);
    if (ZrIoctl(fd, request, rec) != 0)
        return Fail(why, what);
    if (RecordError(rec, 0) != 0) {
        errno = -RecordError(rec, 0);
        return Fail(why, what);
    }
    return 0;
}

}  // namespace

int SimKcSetup(uint16_t pm_port, int threads, int host, std::string *why)
{
    if (host < 1 || host > 99) {
        *why = "host number out of range";
        return -1;
    }
    // One hardware address of our own names the host to managers.
    char mac[16];
    snprintf(mac, sizeof mac, "0x0242ac1100%02x", host);
    int fd = ZrIoctlOpen(ZRFSCTL_DEVICE0, O_RDWR);
    if (fd < 0)
        return Fail(why, "control device");
    uint8_t rec[kClInfoSize] = {};
    ZrByteWriter w(rec, sizeof rec);
    w.u8(1);        // one address
    w.zero(1);
    w.text(mac, 16);
    w.zero(47 * 16);
    w.le16(pm_port);
    w.le16(0);      // flags
    w.zero(2);
    // The host's identity: 127.0.0.N in the IPv4-mapped form.
    const uint8_t id[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, static_cast<uint8_t>(host)};
    w.bytes(id, sizeof id);
    w.le16(0);      // any local port
    w.le16(0);
    int rc = ZrIoctl(fd, kSetClInfo, rec) == 0 ? 0 : Fail(why, "client information");
    if (rc == 0 && RecordError(rec, 796) != 0) {
        errno = -RecordError(rec, 796);
        rc = Fail(why, "client information");
    }
    for (int i = 0; rc == 0 && i < threads; i++)
        rc = Named(fd, kStartThread, "zrfsdmon", why, "pool thread");
    if (rc == 0)
        rc = Named(fd, kStartPmRecon, "sim_pmd", why, "port-mapper connection");
    int e = errno;
    ZrIoctlClose(fd);
    errno = e;
    return rc;
}
