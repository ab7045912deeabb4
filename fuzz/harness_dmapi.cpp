// Body of the data-management library's fuzz target: handles taken apart,
// and the records the kernel hands back read by the library.
#include "fuzz/harness.h"
#include "libutil/zrioctl.h"
#include "zrdmapi/zrdmapi.h"

#include <cstdlib>
#include <cstring>

namespace {

// Drives the library with its system calls replaced: reply and reply_len hold the fuzz bytes, and
// fake_ioctl copies them over whatever record the library passes. FuzzDmapi uses the first byte to
// choose between cracking a handle directly and one of three library calls made through the fakes.
// The pointer is borrowed from the caller's input, so it is valid only during the call.
const uint8_t *reply;
size_t reply_len;

int fake_open(void *, const char *, int) { return 1000; }
int fake_close(void *, int) { return 0; }

// Every request is answered with the fuzz bytes laid over its record.
int fake_ioctl(void *, int, unsigned long request, void *arg)
{
    uint8_t *rec = static_cast<uint8_t *>(arg);
    size_t size;
    if (request == DMIG_IOCTL) {
        // This request wraps another record: its size and address are read from the argument, and
        // the copy goes there.
        size = DmGet32(arg, DMIG_SIZE, DMIG_OFF_BUFSIZE);
        rec = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(DmGet64(arg, DMIG_SIZE, DMIG_OFF_BUF)));
    } else if (request == DMF_GET_DMATTR) {
        size = DM_DMATTR_SIZE;
    } else {
        return 0;
    }
    // A short reply leaves the tail of the record as the library filled it.
    memcpy(rec, reply, reply_len < size ? reply_len : size);
    return 0;
}

} // namespace

int FuzzDmapi(const uint8_t *data, size_t size)
{
    if (size == 0)
        return -2;
    uint8_t which = data[0] % 4;
    data++;
    size--;
    if (which == 0) {
        dm_fsid_t fsid;
        dm_ino_t ino;
        dm_igen_t gen;
        return dm_crack_handle(size > 0 ? data : nullptr, size, &fsid, &ino, &gen);
    }
    static const zr_ioctl_ops_t ops = {nullptr, fake_open, fake_ioctl, fake_close};
    const zr_ioctl_ops_t *prev = ZrIoctlInstall(&ops);
    reply = data;
    reply_len = size;
    int rc = -1;
    if (which == 1) {
        void *h = nullptr;
        size_t hlen = 0;
        rc = dm_path_to_handle("/mnt/qvfs1/a", &h, &hlen);
        if (rc == 0) {
            (void)dm_crack_handle(h, hlen, nullptr, nullptr, nullptr);
            dm_handle_free(h, hlen);
        }
    } else if (which == 2) {
        char text[256];
        size_t rlen = 0;
        rc = dm_query_session(1, sizeof text, text, &rlen);
    } else {
        dm_attrname_t name = {{'Q', 'V', 'E', 'A'}};
        uint8_t value[DM_DMATTR_MAX];
        size_t rlen = 0;
        rc = dm_get_dmattr_fd(1000, 1, 0, &name, sizeof value, value, &rlen);
    }
    // Runs while the fakes are still installed, so a close made here reaches fake_close and not
    // the real system.
    dm_release_dmfd();
    ZrIoctlInstall(prev);
    return rc;
}
