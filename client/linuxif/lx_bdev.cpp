// Block devices: a block device node, or a regular file standing in for one,
// with exclusive claims and the block size of the device's I/O.
#include "client/linuxif/lx_internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

// One exclusively claimed device: the claim belongs to the device, not to
// an open of it, so two opens of one path see each other's holder.
struct lx_bdev_claim {
    dev_t bc_dev;           // the device number of a device node
    ino_t bc_ino;           // with bc_dev, the file standing in for a device
    void *bc_holder;
    int bc_opens;
    lx_bdev_claim *bc_next;
};

namespace {

constexpr int kMinBlock = 512;

pthread_mutex_t g_claims_lock = PTHREAD_MUTEX_INITIALIZER;
lx_bdev_claim *g_claims = nullptr;
int g_sector_override = 0;      // atomic; 0: the device's own
int g_max_pages_override = 0;   // atomic; 0: the default
constexpr int kDefaultMaxPages = 256;   // 1 MiB, what a disk takes in one request

int page_size()
{
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int>(n) : 4096;
}

bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Claims the device for holder; -EBUSY when another holder has it.
int claim(dev_t dev, ino_t ino, void *holder, lx_bdev_claim **out)
{
    pthread_mutex_lock(&g_claims_lock);
    lx_bdev_claim *c = g_claims;
    while (c != nullptr && !(c->bc_dev == dev && c->bc_ino == ino))
        c = c->bc_next;
    int rc = 0;
    if (c != nullptr) {
        if (c->bc_holder != holder)
            rc = -LINUXIF_EBUSY;
        else
            c->bc_opens++;
    } else {
        c = static_cast<lx_bdev_claim *>(calloc(1, sizeof(lx_bdev_claim)));
        if (c == nullptr) {
            rc = -LINUXIF_ENOMEM;
        } else {
            c->bc_dev = dev;
            c->bc_ino = ino;
            c->bc_holder = holder;
            c->bc_opens = 1;
            c->bc_next = g_claims;
            g_claims = c;
        }
    }
    pthread_mutex_unlock(&g_claims_lock);
    *out = rc == 0 ? c : nullptr;
    return rc;
}

void unclaim(lx_bdev_claim *c)
{
    pthread_mutex_lock(&g_claims_lock);
    if (--c->bc_opens == 0) {
        lx_bdev_claim **pp = &g_claims;
        while (*pp != nullptr && *pp != c)
            pp = &(*pp)->bc_next;
        if (*pp == c)
            *pp = c->bc_next;
        free(c);
    }
    pthread_mutex_unlock(&g_claims_lock);
}

} // namespace

int linuxif_bdev_open(const char *path, int rdonly, void *holder, linuxif_bdev **bdev)
{
    if (path == nullptr || bdev == nullptr)
        return -LINUXIF_EINVAL;
    *bdev = nullptr;
    int fd = open(path, (rdonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    int sector = kMinBlock;
    uint64_t size = 0;
    dev_t dev;
    ino_t ino;
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        if (ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0)
            sector = ss;
        unsigned long long bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            size = bytes;
        dev = st.st_rdev;
        ino = 0;
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
        dev = st.st_dev;
        ino = st.st_ino;
    } else {
        close(fd);
        return -LINUXIF_ENOTBLK;
    }
    int forced = __atomic_load_n(&g_sector_override, __ATOMIC_ACQUIRE);
    if (forced > 0)
        sector = forced;

    lx_bdev_claim *c = nullptr;
    if (holder != nullptr) {
        int rc = claim(dev, ino, holder, &c);
        if (rc != 0) {
            close(fd);
            return rc;
        }
    }
    linuxif_bdev *b = static_cast<linuxif_bdev *>(calloc(1, sizeof(linuxif_bdev)));
    if (b == nullptr) {
        if (c != nullptr)
            unclaim(c);
        close(fd);
        return -LINUXIF_ENOMEM;
    }
    b->bd_fd = fd;
    // Direct I/O is an optimisation: a file system that refuses it leaves
    // every transfer on the ordinary descriptor.
    b->bd_dfd = open(path, (rdonly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_DIRECT);
    int mp = __atomic_load_n(&g_max_pages_override, __ATOMIC_ACQUIRE);
    b->bd_max_pages = mp > 0 ? mp : kDefaultMaxPages;
    b->bd_rdonly = rdonly != 0;
    b->bd_sector = sector;
    b->bd_size = size;
    b->bd_holder = holder;
    b->bd_claim = c;
    // The first block size: the largest power of two up to a page that
    // divides the device, and never below its sector.
    int bs = sector;
    while (bs < page_size() && size % (2 * static_cast<uint64_t>(bs)) == 0)
        bs *= 2;
    b->bd_blocksize = bs;
    *bdev = b;
    return 0;
}

void linuxif_bdev_close(linuxif_bdev *bdev)
{
    if (bdev == nullptr)
        return;
    if (bdev->bd_claim != nullptr)
        unclaim(bdev->bd_claim);
    close(bdev->bd_fd);
    if (bdev->bd_dfd >= 0)
        close(bdev->bd_dfd);
    free(bdev);
}

int linuxif_set_blocksize(linuxif_bdev *bdev, int size)
{
    if (!power_of_two(size) || size < kMinBlock || size > page_size() || size < bdev->bd_sector)
        return -LINUXIF_EINVAL;
    bdev->bd_blocksize = size;
    return 0;
}

int linuxif_get_blocksize(linuxif_bdev *bdev) { return bdev->bd_blocksize; }

int linuxif_bdev_read(linuxif_bdev *bdev, uint64_t off, void *buf, uint32_t len)
{
    uint64_t sector = static_cast<uint64_t>(bdev->bd_sector);
    if (off % sector != 0 || len % sector != 0)
        return -LINUXIF_EINVAL;
    if (lx_fault_fire(LINUXIF_FAULT_BDEV_READ))
        return -LINUXIF_EIO;
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = pread(bdev->bd_fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -LINUXIF_EIO;
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

void linuxif_test_set_sector_size(int size)
{
    __atomic_store_n(&g_sector_override, size > 0 ? size : 0, __ATOMIC_RELEASE);
}

void linuxif_test_set_max_pages(int pages)
{
    __atomic_store_n(&g_max_pages_override, pages > 0 ? pages : 0, __ATOMIC_RELEASE);
}

void lx_bdev_test_reset(void)
{
    linuxif_test_set_sector_size(0);
    linuxif_test_set_max_pages(0);
    linuxif_test_bio_hold(0);
}
