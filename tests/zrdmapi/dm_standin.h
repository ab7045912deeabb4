// A small in-process stand-in of the kernel client's data-management
// requests, installed as the kernel-call seam: the control device, files
// opened by special path or mount point, sessions, path handles, DM
// attributes, file data and holes, all in memory and driven by the test.
// Every descriptor it hands out is a real descriptor of /dev/null, so a
// number it has not opened (or has closed) answers EBADF.
#pragma once
#include "libutil/zrenv.h"
#include "libutil/zrioctl.h"
#include "zrdmapi/zrdmapi.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct DmStandin {
    DmStandin();
    ~DmStandin();

    // Mount table: adds a "zrfs" mount line and its file-system id; moves
    // the mount-change time.
    void add_mount(const std::string &dir, dm_fsid_t fsid, const char *type = "zrfs");
    // A path the path-to-handle request resolves to (fsid, inode, generation).
    void add_path(const std::string &path, dm_fsid_t fsid, dm_ino_t ino, dm_igen_t gen);
    // The answer of handle-to-path for an inode.
    void set_full_path(dm_ino_t ino, const std::string &path) { full_paths[ino] = path; }

    // Requests answered so far: control codes as they are, per-file codes
    // as the command number.
    std::vector<int> calls;
    int count(int code) const;
    // Device opens, and opens of paths other than the device.
    int device_opens = 0;
    std::vector<std::string> opened_paths;
    std::set<int> open_fds() const;

    // Replaces the answer to a code: return -1 (no override), or the errno
    // to answer (0 for success) after changing the record as wanted.
    std::function<int(int code, uint8_t *rec, size_t size)> answer;
    // The next n requests on the control device answer EBADF.
    int ebadf_next = 0;
    // Opens of the control device fail with this errno (0: they succeed).
    int device_open_errno = 0;

    std::map<dm_sessid_t, std::string> sessions;
    std::map<std::pair<dm_ino_t, std::string>, std::vector<uint8_t>> dmattrs;
    std::map<dm_ino_t, std::vector<uint8_t>> data;
    std::string event_dir = "/var/qvfs1/events";
    uint64_t change_sec = 1, change_usec = 0;
    std::string host_root;  // temporary root holding proc/mounts

    // Seam entry points.
    int open(const char *path, int flags);
    int ioctl(int fd, unsigned long request, void *arg);
    int close(int fd);

private:
    struct Obj {
        bool device;
        dm_fsid_t fsid;
        dm_ino_t ino;
    };
    mutable std::mutex mu;
    std::map<int, Obj> fds;
    std::map<std::string, std::pair<dm_fsid_t, std::pair<dm_ino_t, dm_igen_t>>> paths;
    std::map<std::string, dm_fsid_t> mounts;
    std::map<dm_ino_t, std::string> full_paths;
    std::string mounts_text;
    dm_sessid_t next_sid = 100;
    zr_ioctl_ops_t ops;
    const zr_ioctl_ops_t *prev_ops;
    zr_env_ops_t env;
    const zr_env_ops_t *prev_env;

    int control(uint8_t *dmig);
    int per_file(const Obj &o, int code, uint8_t *rec);
    int builtin_control(int func, uint8_t *rec, size_t size);
    void write_mounts();
    std::string dir_of(dm_fsid_t fsid) const;
};

// A file handle for (fsid, inode, generation).
std::vector<uint8_t> DmFileHandle(dm_fsid_t fsid, dm_ino_t ino, dm_igen_t gen);
