// A kernel side for the per-file request wrappers, installed on the
// libraries' kernel-call seam (libutil/zrioctl.h) for one scope: every
// request is recorded with the record bytes the kernel would copy in, and
// answered by the test's `answer` (0, or the errno to fail with), which may
// write the reply over the record as the kernel does. Opens and closes pass
// to the system.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "include/zrextapi.h"
#include "libutil/zrioctl.h"
#include "tests/support/seam_scope.h"

namespace fakekernel {

using Bytes = std::vector<uint8_t>;

// The bytes the kernel copies in for a request, by its table of record
// sizes (the wrapper's whole storage where request and reply share it);
// bulk messages by their own size field.
inline size_t record_size(unsigned long request, const void *arg)
{
    static const struct {
        uint32_t req;
        size_t size;
    } sizes[] = {
        {F_ALLOCSPACE, 32},      {F_PUNCHHOLE, 32},       {F_GETSGNAME, 264},      {F_ENABLERTIO, 16},
        {F_ZRSTAT, 64},          {F_GETAFFINITY, 8},      {F_SWAPEXTENTS, 16},     {F_GETPHYSLOC, 72},
        {F_GETRTIO, 36},         {F_SETAFFINITY, 8},      {F_SETQUOTA, 280},       {F_GETQUOTA, 264},
        {F_GETPERFECTFITSTATUS, 8}, {F_LOADEXTENTS, 24},  {F_OPENSTAT, 20},        {F_GETCLIENTQOS, 16},
        {F_SETFILESIZE, 8},      {F_STATPLUS, 96},        {F_STATFS, 64},          {F_VERIFYALLOC, 24},
        {F_SETPERFECTFITSTATUS, 8}, {F_GETLINKINFO, 272}, {F_ATOMICSETXATTR, 1052}, {F_GETRTIO_V3, 36},
        {F_GETCLIENTQOS_V3, 16}, {F_SETERRINJECTION, 8},  {F_CLEARERRINJECTION, 8}, {F_SETRTIO, 16},
        {F_GETEXTLIST, 24},      {F_GETVERINFO, 200},     {F_GETDISKINFO, 24},     {F_GETSGINFO, 288},
        {F_SETEXTERNALREP, 96},  {F_GETEXTERNALREP, 96},  {F_RMEXTERNALREP, 96},   {F_RUNEVENTCMD, 24},
        {F_SWAPRANGE, 40},       {F_EXTENDEDSTAT, 104},   {F_GETNTSECURITY, 24},   {F_SETNTSECURITY, 24},
        {F_SETINGESTPARAM, 24},  {F_GETALLOCATEDRANGE, 24}, {F_SETFENCEPOSTS, 16}, {F_MOVERANGE, 56},
        {F_CHECKLATENCY, 48},    {F_DIRQUOTA, 40},        {F_GETFULLPATH, 32},     {F_GETNTATTRIBUTES, 4},
        {F_SETNTATTRIBUTES, 4},  {F_GETNTCREATETIME, 8},  {F_SETNTCREATETIME, 8},
    };
    if (arg == nullptr)
        return 0;
    if (request == F_BULKCREATE || request == F_BULKLINK) {
        uint32_t n;
        memcpy(&n, static_cast<const uint8_t *>(arg) + 4, 4);
        return n < 16 ? 16 : n;
    }
    for (const auto &s : sizes)
        if (s.req == request)
            return s.size;
    return 0;   // out only (the file-system name)
}

struct Call {
    int fd;
    unsigned long request;
    bool with_record;
    Bytes sent;
};

class FakeKernel {
public:
    // 0 answers success; another value fails the request with that errno.
    std::function<int(int fd, unsigned long request, void *arg)> answer;

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    size_t Count(unsigned long request)
    {
        size_t n = 0;
        for (const Call &c : Calls())
            n += c.request == request;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }

private:
    static int ioctl_fn(void *ctx, int fd, unsigned long request, void *arg)
    {
        auto *k = static_cast<FakeKernel *>(ctx);
        const uint8_t *p = static_cast<const uint8_t *>(arg);
        Call c{fd, request, arg != nullptr, Bytes(p, p + record_size(request, arg))};
        {
            std::lock_guard<std::mutex> g(k->mu_);
            k->calls_.push_back(std::move(c));
        }
        int e = k->answer ? k->answer(fd, request, arg) : 0;
        if (e == 0)
            return 0;
        errno = e;
        return -1;
    }

    std::mutex mu_;
    std::vector<Call> calls_;
    zr_ioctl_ops_t ops_{this, nullptr, ioctl_fn, nullptr};
    ScopedInstall<zr_ioctl_ops_t> scope_{ZrIoctlInstall, &ops_};
};

// A record of n zero bytes with fields put at their offsets (host order).
struct Rec {
    Bytes b;
    explicit Rec(size_t n) : b(n, 0) {}
    Rec &u16(size_t off, uint16_t v) { return put(off, &v, 2); }
    Rec &u32(size_t off, uint32_t v) { return put(off, &v, 4); }
    Rec &u64(size_t off, uint64_t v) { return put(off, &v, 8); }
    Rec &ptr(size_t off, const void *p) { return u64(off, reinterpret_cast<uintptr_t>(p)); }
    Rec &text(size_t off, const std::string &s) { return put(off, s.data(), s.size()); }
    Rec &put(size_t off, const void *v, size_t n)
    {
        memcpy(b.data() + off, v, n);
        return *this;
    }
    operator Bytes() const { return b; }
};

// Writes the bytes of r over the record at arg, as a reply.
inline void reply(void *arg, const Rec &r) { memcpy(arg, r.b.data(), r.b.size()); }

} // namespace fakekernel
