#include "fsmlib/scsi.h"
#include "fsmlib/devaccess.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

void flush_buffer_cache(const info_s *info)
{
    if (info->info_flags & INFO_RAMDISK)
        return;  // flushing a RAM disk's buffer cache would drop its contents
    (void)dev_ioctl(info->fd, BLKFLSBUF, nullptr);
}

void close_handles(info_s *info)
{
    if (info->fd_cntl != -1 && info->fd_cntl != info->fd)
        dev_close(info->fd_cntl);
    info->fd_cntl = -1;
    dev_close(info->fd);
    info->fd = -1;
}

void set_err(char *err_str, size_t err_len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err_str, size_t err_len, const char *fmt, ...)
{
    if (err_str == nullptr || err_len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(err_str, err_len, fmt, ap);
    va_end(ap);
}

int transfer(info_s *info, void *buf, int count, int64_t offset, int verbose, char *err_str,
             size_t err_len, bool writing)
{
    const char *dir = writing ? "writing" : "reading";
    if (verbose)
        printf("%s: %s %s (%d bytes at offset 0x%" PRIx64 ")\n", CallerName,
               writing ? "Writing to" : "Reading from", info->rawdevice, count, (uint64_t)offset);
    if (count < 0 || offset < 0) {
        set_err(err_str, err_len, "Invalid %s of %d bytes at offset %" PRId64 ".", dir, count, offset);
        return -1;
    }
    if (ZrOpen_Device_core(info, verbose, writing ? 1 : 0, 1) != 0) {
        int e = errno;
        if (verbose > 2)
            printf("%s: Failed to reopen device \"%s\" for %s - %s.\n", CallerName, info->rawdevice,
                   dir, strerror(e));
        set_err(err_str, err_len, "Cannot open device \"%s\" for %s - %s.", info->rawdevice, dir,
                strerror(e));
        errno = e;
        return -1;
    }
    if (dev_lseek(info->fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
        int e = errno;
        if (verbose > 2)
            printf("%s: Cannot seek device \"%s\" to 0x%" PRIx64 " - %s.\n", CallerName,
                   info->rawdevice, (uint64_t)offset, strerror(e));
        if (writing)
            set_err(err_str, err_len, "Cannot write-seek device \"%s\" to %" PRId64 " - %s.\n",
                    info->rawdevice, offset, strerror(e));
        else
            set_err(err_str, err_len, "Cannot seek device \"%s\" to 0x%" PRIx64 " - %s.\n",
                    info->rawdevice, (uint64_t)offset, strerror(e));
        return -1;
    }
    ssize_t n = writing ? dev_write(info->fd, buf, (size_t)count)
                        : dev_read(info->fd, buf, (size_t)count);
    if (n == count)
        return 0;
    int e = errno;
    if (verbose) {
        if (n < 0)
            printf("%s: Bad %s to \"%s\" - %s\n", CallerName, writing ? "write" : "read",
                   info->rawdevice, strerror(e));
        else
            printf("%s: Short %s to \"%s\" - returned %d of %d bytes\n", CallerName,
                   writing ? "write" : "read", info->rawdevice, (int)n, count);
    }
    set_err(err_str, err_len, "Cannot %s to device \"%s\" - %s.\n", writing ? "write" : "read",
            info->rawdevice, n < 0 ? strerror(e) : (writing ? "short write" : "short read"));
    return -1;
}

}  // namespace

int ZrOpen_Device_core(info_s *info, int verbose, int mode, int always_complain)
{
    if (info->fd != -1) {
        if (info->open_mode == mode)
            return 0;
        flush_buffer_cache(info);
        close_handles(info);
    }
    // Never blocking: a path may name a FIFO, whose open would wait for a
    // writer for ever; block devices and files ignore the flag for I/O.
    int fd = dev_open(info->rawdevice, (mode == 1 ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (verbose > 2 && (always_complain || (e != ENXIO && e != ENOENT)))
            printf("%s: Cannot open device - %d %s . Skipping.\n", info->rawdevice, e, strerror(e));
        errno = e;
        return -1;
    }
    info->fd = fd;
    info->fd_cntl = fd;
    info->open_mode = mode;
    return 0;
}

void ZrClose_Device(info_s *info)
{
    if (info->fd == -1)
        return;
    flush_buffer_cache(info);
    close_handles(info);
}

int ZrReadDevice(info_s *info, void *buf, int count, int64_t offset, int verbose, char *err_str,
                 size_t err_len)
{
    return transfer(info, buf, count, offset, verbose, err_str, err_len, false);
}

int ZrWriteDevice(info_s *info, const void *buf, int count, int64_t offset, int verbose,
                  char *err_str, size_t err_len)
{
    return transfer(info, const_cast<void *>(buf), count, offset, verbose, err_str, err_len, true);
}

int read_block_n(info_s *info, uint64_t blknum, void *buf, int count, const char *what, int verbose)
{
    const uint64_t bps = info->geom.bps > 0 ? (uint64_t)info->geom.bps : 0;
    if (bps == 0 || count < (int)bps || (blknum != 0 && blknum > (uint64_t)INT64_MAX / bps))
        return -1;
    const uint64_t offset = blknum * bps;
    if (verbose > 2 && blknum != 0)
        printf("read_block_n: blknum/0x%" PRIx64 ", dvhinfo->geom.bps/0x%" PRIx64
               " offset/0x%" PRIx64 "\n", blknum - 2, bps, offset);
    if (dev_lseek(info->fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
        int e = errno;
        if (verbose > 2)
            printf("verify_lun_readable: %s: %s lseek(0x0x%" PRIx64 ") failed: %s (%d)\n",
                   info->rawdevice, what, offset, strerror(e), e);
        return -1;
    }
    ssize_t n = dev_read(info->fd, buf, (size_t)count);
    if (n >= (ssize_t)bps)
        return 0;
    if (verbose > 2) {
        if (n < 0)
            printf("verify_lun_readable: %s: read of %s failed: %s (%d)\n", info->rawdevice, what,
                   strerror(errno), errno);
        else
            printf("verify_lun_readable: %s: short read of %s\n", info->rawdevice, what);
    }
    return -1;
}
