// The file system's own error numbering (0..63). It is a distinct type from
// errno values so the two cannot be mixed silently: an int converts to
// ZrError_t only through an explicit cast or ZrErr().
#pragma once
#include <cstdint>

enum ZrError_t : int32_t {
    ZR_OK = 0,
    ZR_EPERM = 1,
    ZR_ENOENT = 2,          // not found
    ZR_EIO = 3,
    ZR_EBADF = 4,           // bad handle / file type
    ZR_EACCES = 5,
    ZR_EBUSY = 6,
    ZR_EEXIST = 7,
    ZR_ENOTCONN = 8,
    ZR_ENOTDIR = 9,
    ZR_EISDIR = 10,
    ZR_EINVAL = 11,
    ZR_ENOSPC = 12,
    ZR_EMLINK = 13,
    ZR_ENOTSUPP = 14,
    ZR_ENOTUNIQ = 15,
    ZR_ENAMETOOLONG = 16,
    ZR_ENOTEMPTY = 17,
    ZR_EWOULDBLOCK = 18,
    ZR_EFAULT = 19,
    ZR_ENOMEM = 20,
    ZR_EINTR = 21,
    ZR_E2BIG = 22,
    ZR_EREMOTE = 23,
    ZR_ENOBUFS = 24,
    ZR_ETIME = 25,
    ZR_ESTALE = 26,
    ZR_EAGAIN = 27,         // send the same request again
    ZR_EGENERIC = 28,       // generic os error; also a malformed peer message
    ZR_ENOMOREFILES = 29,
    ZR_EHOSTUNREACH = 30,
    ZR_EPENDING = 31,
    ZR_ENETUNREACH = 32,
    ZR_EBADVOL = 33,
    ZR_EMAPPED = 34,
    ZR_ECONNREFUSED = 35,
    ZR_ENODEV = 36,
    ZR_ENOSYS = 37,
    ZR_ESRCH = 38,
    ZR_EBADMEDIA = 39,
    ZR_EBADMSG = 40,
    ZR_ENODATA = 41,
    ZR_EROFS = 42,
    ZR_EDQUOT = 43,
    ZR_EFBIG = 44,
    ZR_EDEADLK = 45,
    ZR_ELOOP = 46,
    ZR_ESYNCING = 47,       // wait one second, then send again
    ZR_EFTYPE = 48,
    ZR_EDELPENDING = 49,
    ZR_EOVERFLOW = 50,
    ZR_ETIMEDOUT = 51,
    ZR_ENOATTR = 52,
    ZR_ERANGE = 53,
    ZR_EPIPE = 54,
    ZR_ENXIO = 55,
    ZR_EOFFLINE = 56,
    ZR_ERESTARTSYS = 57,
    ZR_EXDEV = 58,
    ZR_ECONNABORTED = 59,
    ZR_ESHARING = 60,
    ZR_ECONVRETRY = 61,
    ZR_EMETARETRY = 62,
    ZR_ESTALE_INTERNAL = 63,
    ZR_MAX_ERROR = 64
};

// Explicit conversion from a raw number (for instance one taken off the wire).
constexpr ZrError_t ZrErr(int32_t n) { return static_cast<ZrError_t>(n); }
