// Translation between system error numbers and the file system's own codes
// for user-space servers and tools. The kernel client keeps its own, wider
// mapping (it also knows the network and quota errors); these two tables
// are the ones the manager's tools and the administration library agree on.
#include <cerrno>
#include "fsmlib/fsmutil.h"

namespace {

struct ErrPair {
    int sys;
    ZrError_t code;
};

// errno -> code. Numbers 0..110 not listed, and any outside, give ZR_EIO.
constexpr ErrPair kSysToVop[] = {
    {0, ZR_OK},           {EPERM, ZR_EPERM},     {ENOENT, ZR_ENOENT},       {ESRCH, ZR_ESRCH},
    {EINTR, ZR_EINTR},    {EIO, ZR_EIO},         {ENXIO, ZR_ENXIO},         {E2BIG, ZR_E2BIG},
    {EBADF, ZR_EBADF},    {EAGAIN, ZR_EAGAIN},   {ENOMEM, ZR_ENOMEM},       {EACCES, ZR_EACCES},
    {EFAULT, ZR_EFAULT},  {EBUSY, ZR_EBUSY},     {EEXIST, ZR_EEXIST},       {EXDEV, ZR_EXDEV},
    {ENODEV, ZR_ENODEV},  {ENOTDIR, ZR_ENOTDIR}, {EISDIR, ZR_EISDIR},       {EINVAL, ZR_EINVAL},
    {EFBIG, ZR_EFBIG},    {ENOSPC, ZR_ENOSPC},   {EROFS, ZR_EROFS},         {EMLINK, ZR_EMLINK},
    {EPIPE, ZR_EPIPE},    {ERANGE, ZR_ERANGE},   {EDEADLK, ZR_EDEADLK},     {ENAMETOOLONG, ZR_ENAMETOOLONG},
    {ENOSYS, ZR_ENOSYS},  {ETIMEDOUT, ZR_ETIMEDOUT},
};

// code -> errno. Codes 0..58 not listed, and any outside, give EIO. Several
// codes share an errno (11 and 29 EINVAL; 27 and 31 EAGAIN; 6 and 34 EBUSY).
constexpr ErrPair kVopToSys[] = {
    {0, ZR_OK},            {EPERM, ZR_EPERM},           {ENOENT, ZR_ENOENT},   {EBADF, ZR_EBADF},
    {EACCES, ZR_EACCES},   {EBUSY, ZR_EBUSY},           {EEXIST, ZR_EEXIST},   {ENOTDIR, ZR_ENOTDIR},
    {EISDIR, ZR_EISDIR},   {EINVAL, ZR_EINVAL},         {ENOSPC, ZR_ENOSPC},   {EMLINK, ZR_EMLINK},
    {ENAMETOOLONG, ZR_ENAMETOOLONG}, {EFAULT, ZR_EFAULT}, {ENOMEM, ZR_ENOMEM}, {EINTR, ZR_EINTR},
    {E2BIG, ZR_E2BIG},     {EAGAIN, ZR_EAGAIN},         {EINVAL, ZR_ENOMOREFILES}, {EAGAIN, ZR_EPENDING},
    {EBUSY, ZR_EMAPPED},   {ENODEV, ZR_ENODEV},         {ENOSYS, ZR_ENOSYS},   {ESRCH, ZR_ESRCH},
    {EROFS, ZR_EROFS},     {EFBIG, ZR_EFBIG},           {EDEADLK, ZR_EDEADLK}, {ETIMEDOUT, ZR_ETIMEDOUT},
    {ERANGE, ZR_ERANGE},   {EPIPE, ZR_EPIPE},           {ENXIO, ZR_ENXIO},     {EXDEV, ZR_EXDEV},
};

}  // namespace

ZrError_t QVFSErrtoVop(int f_syserr)
{
    for (const ErrPair &p : kSysToVop)
        if (p.sys == f_syserr)
            return p.code;
    return ZR_EIO;
}

int VopErrtoQVFS(ZrError_t f_error)
{
    for (const ErrPair &p : kVopToSys)
        if (p.code == f_error)
            return p.sys;
    return EIO;
}

int filemode2filetype(uint32_t mode)
{
    switch (mode & 0xF000u) {
    case 0x4000: return 1;     // directory
    case 0x8000: return 2;     // regular file
    case 0x6000: return 3;     // block device
    case 0x2000: return 4;     // character device
    case 0xA000: return 5;     // symbolic link
    case 0x1000: return 6;     // FIFO
    case 0xC000: return 8;     // socket
    default: return 0;
    }
}
