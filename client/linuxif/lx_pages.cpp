// Page arrays of block transfers: in user space a page is its address, so
// an array lists the page-size pieces of the caller's memory; user memory
// that faults (test ranges) refuses to be pinned.
#include "client/linuxif/lx_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Turns byte ranges into allocated arrays of page-aligned addresses, which the caller hands back
// to a matching release call. The user and kernel entry points share one builder and differ only
// in whether the range is probed for faults first. The vector form makes two passes over its
// segments, one to count pages and one to fill the array.
constexpr uintptr_t kPage = 4096;

int build(void *addr, size_t count, bool user, void ***pages)
{
    *pages = nullptr;
    if (count == 0)
        return 0;
    if (user && (addr == nullptr || lx_user_faults(addr, count)))
        return -EFAULT;
    uintptr_t first = reinterpret_cast<uintptr_t>(addr) & ~(kPage - 1);
    uintptr_t end = reinterpret_cast<uintptr_t>(addr) + count;
    // The start is rounded down first, so partly covered pages count: addr 0x1ff0 with count 0x20
    // gives first 0x1000, end 0x2010 and n = 2.
    size_t n = (end - first + kPage - 1) / kPage;
    void **arr = static_cast<void **>(linuxif_kmalloc(n * sizeof(void *), LINUXIF_GFP_KERNEL_NOWARN));
    if (arr == nullptr)
        return -ENOMEM;
    for (size_t i = 0; i < n; i++)
        arr[i] = reinterpret_cast<void *>(first + i * kPage);
    *pages = arr;
    return static_cast<int>(n);
}

} // namespace

int linuxif_get_user_pages(int, void *addr, size_t count, void ***pages) { return build(addr, count, true, pages); }

int linuxif_get_kern_pages(void *addr, size_t count, void ***pages) { return build(addr, count, false, pages); }

void linuxif_put_user_pages(void **pages, int, int) { linuxif_kfree(pages); }

void **linuxif_alloc_page_ptr(const linuxif_iovec_t *iov, int iovcnt)
{
    size_t n = 0;
    for (int i = 0; i < iovcnt; i++) {
        uintptr_t b = reinterpret_cast<uintptr_t>(iov[i].iov_base);
        if (lx_user_faults(iov[i].iov_base, iov[i].iov_len))
            return nullptr;
        // Must match what the fill loop below writes, or arr would overrun. Pages are counted per
        // segment, so two segments sharing a page list it twice.
        n += ((b + iov[i].iov_len + kPage - 1) & ~(kPage - 1)) / kPage - b / kPage;
    }
    if (n == 0)
        return nullptr;
    void **arr = static_cast<void **>(linuxif_kmalloc(n * sizeof(void *), LINUXIF_GFP_KERNEL_NOWARN));
    if (arr == nullptr)
        return nullptr;
    size_t k = 0;
    for (int i = 0; i < iovcnt; i++) {
        uintptr_t b = reinterpret_cast<uintptr_t>(iov[i].iov_base) & ~(kPage - 1);
        uintptr_t e = reinterpret_cast<uintptr_t>(iov[i].iov_base) + iov[i].iov_len;
        for (; b < e; b += kPage)
            arr[k++] = reinterpret_cast<void *>(b);
    }
    return arr;
}

void linuxif_free_buf_pages(void **pages, int) { linuxif_kfree(pages); }

void linuxif_zero_buf_pages(void **pages, uint32_t off, uint32_t len)
{
    while (len > 0) {
        // off is counted from the start of pages[0]. With off 4000 and len 200, the first turn
        // clears 96 bytes of page 0 and the second 104 bytes of page 1.
        uint32_t pg = off / kPage, in = off % kPage;
        uint32_t n = static_cast<uint32_t>(kPage) - in;
        if (n > len)
            n = len;
        memset(static_cast<char *>(pages[pg]) + in, 0, n);
        off += n;
        len -= n;
    }
}

int linuxif_clear_user(void *addr, size_t len)
{
    if (len == 0)
        return 0;
    // Failure is a plain 1, not a negative error number, and nothing has been cleared by then.
    if (addr == nullptr || lx_user_faults(addr, len))
        return 1;
    memset(addr, 0, len);
    return 0;
}

int linuxif_kernel_space(void) { return 0; }
