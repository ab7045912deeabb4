// Shared pieces of the label tests: sparse files as disks, a path record
// that points at one, and a fixed clock for GUIDs.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fsmlib/devaccess.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/label.h"
#include "fsmlib/scsi.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "tests/support/seam_scope.h"

namespace labeltest {

// A scratch directory removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qvlabelXXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir_ = tmpl;
    }
    ~TempDir()
    {
        if (!dir_.empty())
            (void)system(("rm -rf " + dir_).c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    bool ok() const { return !dir_.empty(); }

private:
    std::string dir_;
};

inline bool make_sparse(const std::string &path, uint64_t bytes)
{
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, (off_t)bytes) == 0;
    ::close(fd);
    return ok;
}

inline std::vector<uint8_t> read_at(const std::string &path, uint64_t off, size_t len)
{
    std::vector<uint8_t> v(len);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n = pread(fd, v.data(), len, (off_t)off);
    ::close(fd);
    if (n != (ssize_t)len)
        return {};
    return v;
}

inline bool write_at(const std::string &path, uint64_t off, const void *p, size_t len)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = pwrite(fd, p, len, (off_t)off);
    ::close(fd);
    return n == (ssize_t)len;
}

// A path record for a disk backed by a file: N blocks of bps bytes, with a
// geometry when cyl/heads/sect are given.
inline void file_disk(info_s *d, const std::string &path, int bps, uint64_t blocks, uint64_t cyl = 0,
                      uint32_t heads = 0, uint32_t sect = 0)
{
    info_init(d);
    ZrSnprintf(d->rawdevice, sizeof d->rawdevice, "%s", path.c_str());
    ZrSnprintf(d->inquiry_string, sizeof d->inquiry_string, "QVLAB Disk 1.0");
    ZrSnprintf(d->serial_number, sizeof d->serial_number, "SN0001");
    d->geom.bps = bps;
    d->geom.cap_bps = bps;
    d->geom.capacity = blocks;
    d->geom.cylinders = cyl;
    d->geom.tpc = heads;
    d->geom.spt = sect;
    d->raw_blockcount = blocks;
    d->sectorsize = bps;
    d->path_state = PATH_AVAILABLE;
    // The limits as discovery's analysis leaves them, which the builders read.
    d->maxsize_vtoc = maxsize_vtoc(d, 0);
    d->maxsize_efi = efi_qvfs_maxsize(d, blocks);
    d->maxsize_dflt = d->maxsize_efi != 0 ? d->maxsize_efi : d->maxsize_vtoc;
}

inline std::string run(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    int st = pclose(p);
    if (status != nullptr)
        *status = st;
    return out;
}

// The key=value lines of an outside reader's output.
inline std::map<std::string, std::string> key_values(const std::string &text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// The Debian interpreter when installed (fast start), else whatever is on PATH.
inline std::string python3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A fixed wall clock, so GUID timestamps are known.
struct FixedClock {
    static inline uint64_t now = 1700000000ull * 1000000ull + 123456;
    static void tod(struct timeval *tv)
    {
        tv->tv_sec = (time_t)(now / 1000000);
        tv->tv_usec = (suseconds_t)(now % 1000000);
    }
    static constexpr zr_env_ops_t ops{.gettimeofday_fn = tod};
    ScopedInstall<zr_env_ops_t> installed{ZrEnvInstall, &ops};
};

struct LabelBuffers {
    label_buffer_t *lb = ZrAllocateLabelBuffer();
    ~LabelBuffers() { ZrFreeLabelBuffer(lb); }
    label_buffer_t *operator->() const { return lb; }
};

inline uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint32_t le32(const uint8_t *p) { return (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]; }
inline uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p + 4) << 32 | le32(p); }

// Bitwise CRC-32, written here so the tests do not check the library with itself.
inline uint32_t ref_crc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

inline std::vector<uint8_t> unhex(const char *s)
{
    std::vector<uint8_t> v;
    for (; s[0] && s[1]; s += 2)
        v.push_back((uint8_t)std::stoi(std::string(s, 2), nullptr, 16));
    return v;
}

}  // namespace labeltest
