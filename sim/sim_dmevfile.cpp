// The stand-in local data-management manager's event files: entries the
// kernel forwards are appended to the file of their event.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "include/zrdmevent.h"
#include "sim/sim_dmmgr.h"

namespace {

constexpr uint32_t kMarker = 0xEFEFEFEF;

// Goes on after a short write and retries an interrupted one, so true means that all n bytes were
// written.
bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

// Returns 0 or an errno value. path_of is asked only after the record has passed its checks, and
// an empty path from it rejects the event.
int SimDmAppendEventEntry(const uint8_t *msg, size_t len,
                          const std::function<std::string(uint64_t fsid, uint32_t event)> &path_of)
{
    if (msg == nullptr || len < size_t{DMFS_HDR_SIZE} + DM_AEE_BUFFER ||
        DmGet16(msg, len, DMFS_HDR_SUBTYPE) != DMIG_ADD_EVENTENTRY)
        return EINVAL;
    const uint8_t *rec = msg + DMFS_HDR_SIZE;
    size_t size = len - DMFS_HDR_SIZE;
    uint64_t fsid = 0;
    DmGetBytes(rec, size, DM_AEE_FSID, &fsid, 8);
    uint32_t event = DmGet32(rec, size, DM_AEE_EVENT);
    uint32_t n = DmGet32(rec, size, DM_AEE_BUFLEN);
    // The sum is made in size_t so it cannot wrap in 32 bits; the declared length must lie wholly
    // within the record.
    if (n == 0 || n > DM_AEE_MAXBUF || DM_AEE_BUFFER + size_t{n} > size)
        return EINVAL;
    std::string path = path_of(fsid, event);
    if (path.empty())
        return EINVAL;
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // if the last part of the path is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    int rc = 0;
    off_t end = lseek(fd, 0, SEEK_END);
    // Only an empty file gets the 16-byte header, so later entries follow the earlier ones
    // directly.
    if (end == 0) {
        uint8_t hdr[16];
        DmPut32(hdr, sizeof hdr, 0, kMarker);
        DmPut32(hdr, sizeof hdr, 4, event);
        DmPut32(hdr, sizeof hdr, 8, 1);
        DmPut32(hdr, sizeof hdr, 12, 0);
        if (!write_all(fd, hdr, sizeof hdr))
            rc = errno != 0 ? errno : EIO;
    } else if (end < 0) {
        rc = errno;
    }
    if (rc == 0 && !write_all(fd, rec + DM_AEE_BUFFER, n))
        rc = errno != 0 ? errno : EIO;
    close(fd);
    return rc;
}
