// Platform side of the kernel log and panic, and the kernel error numbers
// with their mapping to and from the system's error numbers.
#include "client/vfs/debuglog.h"

// Translates between the module's own error numbers and the system's, and carries panic text and
// alerts out to the platform. Outbound codes index a 64-entry table and come back negated, while
// inbound ones are searched for in a list of pairs. The two directions are not inverses: several
// codes share one system error, and some system errors have no way back.
const char NoErrMsg[] = "(No error description available";

namespace {

// System error (positive) of each kernel error number. Code 21 is decided at
// run time (interrupted with a signal pending restarts the call).
const int kToSys[64] = {
    0, LINUXIF_EPERM, LINUXIF_ENOENT, LINUXIF_EIO, LINUXIF_EBADF, LINUXIF_EACCES, LINUXIF_EBUSY,
    LINUXIF_EEXIST, LINUXIF_ENOTCONN, LINUXIF_ENOTDIR, LINUXIF_EISDIR, LINUXIF_EINVAL, LINUXIF_ENOSPC,
    LINUXIF_EMLINK, LINUXIF_ENOTSUPP, LINUXIF_ENOTUNIQ, LINUXIF_ENAMETOOLONG, LINUXIF_ENOTEMPTY,
    LINUXIF_EAGAIN, LINUXIF_EFAULT, LINUXIF_ENOMEM, LINUXIF_EINTR, LINUXIF_E2BIG, LINUXIF_EREMOTE,
    LINUXIF_ENOBUFS, LINUXIF_ETIME, LINUXIF_ESTALE, LINUXIF_EAGAIN, LINUXIF_EIO, LINUXIF_EINVAL,
    LINUXIF_EHOSTUNREACH, LINUXIF_EAGAIN, LINUXIF_ENETUNREACH, LINUXIF_EIO, LINUXIF_EBUSY,
    LINUXIF_ECONNREFUSED, LINUXIF_ENODEV, LINUXIF_ENOSYS, LINUXIF_ESRCH, LINUXIF_EIO, LINUXIF_EBADMSG,
    LINUXIF_ENODATA, LINUXIF_EROFS, LINUXIF_EDQUOT, LINUXIF_EFBIG, LINUXIF_EDEADLK, LINUXIF_ELOOP,
    LINUXIF_EIO, LINUXIF_EIO, LINUXIF_EIO, LINUXIF_EOVERFLOW, LINUXIF_ETIMEDOUT, LINUXIF_ENODATA,
    LINUXIF_ERANGE, LINUXIF_EPIPE, LINUXIF_ENXIO, LINUXIF_EAGAIN, LINUXIF_ERESTARTSYS, LINUXIF_EXDEV,
    LINUXIF_ECONNABORTED, LINUXIF_EIO, LINUXIF_EIO, LINUXIF_EIO, LINUXIF_ESTALE,
};

// System errors that map back to a kernel error number; any other is 3.
struct FromSys {
    // Stored positive, as in kToSys; LinuxErrtoVop negates it for the comparison.
    int sys;
    ZrError_t code;
};
// Searched from the top, so the first match wins. Codes 18, 27, 31 and 56 all go out as EAGAIN and
// come back as ZR_EAGAIN. ELOOP, EOVERFLOW and ECONNABORTED have no pair here and come back as
// ZR_EIO.
const FromSys kFromSys[] = {
    {LINUXIF_EPERM, ZR_EPERM}, {LINUXIF_ENOENT, ZR_ENOENT}, {LINUXIF_EBADF, ZR_EBADF},
    {LINUXIF_EACCES, ZR_EACCES}, {LINUXIF_EBUSY, ZR_EBUSY}, {LINUXIF_EEXIST, ZR_EEXIST},
    {LINUXIF_ENOTCONN, ZR_ENOTCONN}, {LINUXIF_ENOTDIR, ZR_ENOTDIR}, {LINUXIF_EISDIR, ZR_EISDIR},
    {LINUXIF_EINVAL, ZR_EINVAL}, {LINUXIF_ENOSPC, ZR_ENOSPC}, {LINUXIF_EMLINK, ZR_EMLINK},
    {LINUXIF_ENOTSUPP, ZR_ENOTSUPP}, {LINUXIF_ENOTUNIQ, ZR_ENOTUNIQ},
    {LINUXIF_ENAMETOOLONG, ZR_ENAMETOOLONG}, {LINUXIF_ENOTEMPTY, ZR_ENOTEMPTY},
    {LINUXIF_EFAULT, ZR_EFAULT}, {LINUXIF_ENOMEM, ZR_ENOMEM}, {LINUXIF_EINTR, ZR_EINTR},
    {LINUXIF_E2BIG, ZR_E2BIG}, {LINUXIF_EREMOTE, ZR_EREMOTE}, {LINUXIF_ENOBUFS, ZR_ENOBUFS},
    {LINUXIF_ETIME, ZR_ETIME}, {LINUXIF_ESTALE, ZR_ESTALE}, {LINUXIF_EAGAIN, ZR_EAGAIN},
    {LINUXIF_EHOSTUNREACH, ZR_EHOSTUNREACH}, {LINUXIF_ENETUNREACH, ZR_ENETUNREACH},
    {LINUXIF_ECONNREFUSED, ZR_ECONNREFUSED}, {LINUXIF_ENODEV, ZR_ENODEV}, {LINUXIF_ENOSYS, ZR_ENOSYS},
    {LINUXIF_ESRCH, ZR_ESRCH}, {LINUXIF_EBADMSG, ZR_EBADMSG}, {LINUXIF_ENODATA, ZR_ENODATA},
    {LINUXIF_EROFS, ZR_EROFS}, {LINUXIF_EDQUOT, ZR_EDQUOT}, {LINUXIF_EFBIG, ZR_EFBIG},
    {LINUXIF_EDEADLK, ZR_EDEADLK}, {LINUXIF_ETIMEDOUT, ZR_ETIMEDOUT}, {LINUXIF_ERANGE, ZR_ERANGE},
    {LINUXIF_EPIPE, ZR_EPIPE}, {LINUXIF_ENXIO, ZR_ENXIO}, {LINUXIF_ERESTARTSYS, ZR_ERESTARTSYS},
    {LINUXIF_EXDEV, ZR_EXDEV},
};

} // namespace

const char *ZrErrStr(ZrError_t f_error)
{
    // Signed here, so a negative code needs its own test before it can index the table.
    int32_t e = static_cast<int32_t>(f_error);
    if (e < 0 || e > 63)
        return NoErrMsg;
    return ZrErrTable[e];
}

// Returns zero or a negative system error, the form kernel entry points hand back.
int VopErrtoLinux(ZrError_t f_error)
{
    // The unsigned cast turns a negative code into a huge one, so the single upper test rejects
    // both ends: -1 becomes 4294967295 and yields -EIO.
    uint32_t e = static_cast<uint32_t>(f_error);
    if (e > 63)
        return -LINUXIF_EIO;
    // Must come before the table lookup, whose entry 21 is plain EINTR and would lose the restart.
    if (e == ZR_EINTR)
        return linuxif_signal_pending() ? -LINUXIF_ERESTARTSYS : -LINUXIF_EINTR;
    return -kToSys[e];
}

ZrError_t LinuxErrtoVop(int f_syserr)
{
    if (f_syserr == 0)
        return ZR_OK;
    // Kernel calls report failure as a negative number, so a positive value is no valid error and
    // is not looked up.
    if (f_syserr > 0)
        return ZR_EIO;
    for (const FromSys &f : kFromSys)
        if (-f.sys == f_syserr)
            return f.code;
    return ZR_EIO;
}

void MdPanic(const char *f_str, int f_linenum, const char *f_filename)
{
    (void)f_linenum;
    (void)f_filename;
    // The text is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    linuxif_printk("%s\n", f_str);
    linuxif_panic("%s", f_str);
}

void MdSendAlert(const char *f_message) { linuxif_tty_write(f_message); }
