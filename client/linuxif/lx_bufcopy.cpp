// Copies between a kernel buffer and a caller's memory that report how far
// they got: a fault part way leaves the bytes before it copied.
#include "client/linuxif/linuxif.h"
#include "client/linuxif/lx_internal.h"

#include <cstring>

namespace {

// A page at a time, each copy able to fault.
[[gnu::noinline]] size_t copy_by_page(void *kbuf, void *addr, size_t len, int to_kbuf)
{
    constexpr uintptr_t kPage = 4096;
    size_t done = 0;
    while (done < len) {
        char *a = static_cast<char *>(addr) + done;
        size_t n = kPage - (reinterpret_cast<uintptr_t>(a) & (kPage - 1));
        if (n > len - done)
            n = len - done;
        char *k = static_cast<char *>(kbuf) + done;
        int rc = to_kbuf ? linuxif_copy_from_user(k, a, n) : linuxif_copy_to_user(a, k, n);
        if (rc != 0)
            break;
        done += n;
    }
    return done;
}

} // namespace

size_t linuxif_buf_copy(void *kbuf, void *addr, size_t len, int to_kbuf, int user)
{
    // Kernel memory, or memory of this process that nothing can make
    // fault: one copy, not one per page.
    if (user && (addr == nullptr || !lx_user_copy_plain()))
        return copy_by_page(kbuf, addr, len, to_kbuf);
    if (to_kbuf)
        memcpy(kbuf, addr, len);
    else
        memcpy(addr, kbuf, len);
    return len;
}
