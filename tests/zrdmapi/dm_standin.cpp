/*
 * Answers the library's open, ioctl and close calls from memory, so the data-management API can be
 * tested without the real kernel client. The constructor installs these calls and a temporary host
 * root; open records what a descriptor stands for, and ioctl uses that record to choose the
 * control route or the per-file route. On both routes the request code is logged, then the test's
 * answer hook may settle the result, and the built-in tables reply when it declines. One
 * non-recursive mutex guards the tables, so helpers called with it held must not lock it again.
 */
#include "tests/zrdmapi/dm_standin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

DmStandin *current = nullptr;

// The seam takes plain function pointers, so these three forwarders get the object back from ctx,
// which the constructor sets to this.
int s_open(void *ctx, const char *path, int flags) { return static_cast<DmStandin *>(ctx)->open(path, flags); }
int s_ioctl(void *ctx, int fd, unsigned long req, void *arg)
{
    return static_cast<DmStandin *>(ctx)->ioctl(fd, req, arg);
}
int s_close(void *ctx, int fd) { return static_cast<DmStandin *>(ctx)->close(fd); }

// control() demands exactly this record size for a code: a code absent here answers ENOTSUP, a
// different size EFAULT. DMIG_INIT_SERVICE is missing on purpose, since control() skips the check
// for it.
const std::map<int, size_t> record_sizes = {
    {DMIG_CREATE_SESS, DM_CREATE_SESS_SIZE},   {DMIG_DESTROY_SESS, DM_DESTROY_SESS_SIZE},
    {DMIG_GETALL_SESS, DM_GETALL_SESS_SIZE},   {DMIG_QUERY_SESS, DM_QUERY_SESS_SIZE},
    {DMIG_PATH_HANDLE, DM_PATH_HANDLE_SIZE},   {DMIG_GET_EVENTLIST, DM_GET_EVENTLIST_SIZE},
    {DMIG_SET_EVENTLIST, DM_SET_EVENTLIST_SIZE}, {DMIG_SET_DISP, DM_SET_DISP_SIZE},
    {DMIG_GETALL_TOK, DM_GETALL_TOK_SIZE},     {DMIG_GETALL_DISP, DM_GETALL_DISP_SIZE},
    {DMIG_GET_EVENTS, DM_GET_EVENTS_SIZE},     {DMIG_FIND_EVENTMSG, DM_FIND_EVENTMSG_SIZE},
    {DMIG_RESPOND_EVENT, DM_RESPOND_EVENT_SIZE}, {DMIG_ROLL_EVENTFILE, DM_ROLL_EVENTFILE_SIZE},
    {DMIG_ADD_EVENTENTRY, DM_ADD_EVENTENTRY_SIZE}, {DMIG_GET_DIR, DM_GET_DIR_SIZE},
    {DMIG_UPDATE_EVENTLIST, DM_UPDATE_EVENTLIST_SIZE},
};

// Accepts both letter cases, so 'B' and 'b' give 11. Any other character counts as 0, so a name
// with bad digits is still decoded and is left to the handle check in open().
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

} // namespace

std::vector<uint8_t> DmFileHandle(dm_fsid_t fsid, dm_ino_t ino, dm_igen_t gen)
{
    std::vector<uint8_t> h(DM_FILE_HANDLE_LEN);
    DmHandleEncode(h.data(), fsid, ino, gen);
    return h;
}

// Order matters: proc must exist before write_mounts() creates a file in it, and the reset comes
// after both seams are installed. The env keeps a pointer into host_root, so that string must not
// change while the object lives.
DmStandin::DmStandin()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/dmstandinXXXXXX";
    host_root = mkdtemp(tmpl);
    std::filesystem::create_directories(host_root + "/proc");
    write_mounts();
    ops = {this, s_open, s_ioctl, s_close};
    prev_ops = ZrIoctlInstall(&ops);
    env = {};
    env.host_root = host_root.c_str();
    prev_env = ZrEnvInstall(&env);
    current = this;
    zrdmapi_reset_for_tests();
}

DmStandin::~DmStandin()
{
    zrdmapi_reset_for_tests();
    ZrIoctlInstall(prev_ops);
    ZrEnvInstall(prev_env);
    // Uses the global close, because the member close() would erase from the map during this loop.
    for (auto &f : fds)
        ::close(f.first);
    std::filesystem::remove_all(host_root);
    current = nullptr;
}

// Returns an empty string for an unknown id, which open() then finds is no directory. It takes no
// lock, because open() calls it with mu held.
std::string DmStandin::dir_of(dm_fsid_t fsid) const
{
    for (auto &m : mounts)
        if (m.second == fsid)
            return m.first;
    return "";
}

// Rewrites the whole file from mounts_text. It takes no lock: add_mount() already holds mu, and
// the constructor runs before the object is shared.
void DmStandin::write_mounts()
{
    FILE *f = fopen((host_root + "/proc/mounts").c_str(), "w");
    fputs(mounts_text.c_str(), f);
    fclose(f);
}

// The mount root is registered as inode 2, generation 0. Adding the same directory again appends a
// second mount line but replaces the map entries, and the change time still advances.
void DmStandin::add_mount(const std::string &dir, dm_fsid_t fsid, const char *type)
{
    std::lock_guard<std::mutex> g(mu);
    mounts_text += "qvfs1 " + dir + " " + type + " rw 0 0\n";
    mounts[dir] = fsid;
    paths[dir] = {fsid, {2, 0}};
    change_sec++;
    write_mounts();
}

void DmStandin::add_path(const std::string &path, dm_fsid_t fsid, dm_ino_t ino, dm_igen_t gen)
{
    std::lock_guard<std::mutex> g(mu);
    paths[path] = {fsid, {ino, gen}};
}

// Counts refused requests too, since codes are logged before the size check and the answer hook.
// Requests used up by ebadf_next are logged as -1 and so do not count under their own code.
int DmStandin::count(int code) const
{
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (int c : calls)
        n += c == code;
    return n;
}

std::set<int> DmStandin::open_fds() const
{
    std::lock_guard<std::mutex> g(mu);
    std::set<int> s;
    for (auto &f : fds)
        s.insert(f.first);
    return s;
}

// Recognises the device names, a mount point, or a handle name directly below a mount point; other
// paths answer ENOENT. The chosen object is stored under a real descriptor number for ioctl() to
// look up.
int DmStandin::open(const char *path, int flags)
{
    std::string p = path;
    Obj o{false, 0, 0};
    std::lock_guard<std::mutex> g(mu);
    if (p == ZRFSCTL_DEVICE0 || p == ZRFSCTL_DEVICE) {
        if (device_open_errno != 0) {
            errno = device_open_errno;
            return -1;
        }
        device_opens++;
        o.device = true;
    } else {
        // Recorded before the path is resolved, so failed opens are listed as well.
        opened_paths.push_back(p);
        auto slash = p.rfind('/');
        std::string dir = p.substr(0, slash), name = p.substr(slash + 1);
        const std::string prefix = "__ZRFS_Handle.";
        if (mounts.count(p) != 0) {
            o.fsid = mounts[p];
            o.ino = 2;
        } else if (mounts.count(dir) != 0 && name.compare(0, prefix.size(), prefix) == 0 &&
                   name.size() == prefix.size() + 48) {
            uint8_t h[24];
            // The high digit comes first: "A7" gives 10 << 4 | 7 = 167.
            for (size_t i = 0; i < 24; i++)
                h[i] = static_cast<uint8_t>(hexval(name[prefix.size() + 2 * i]) << 4 |
                                            hexval(name[prefix.size() + 2 * i + 1]));
            // The file-system id and inode come from the handle itself; the id is not compared
            // with that of the mount directory.
            if (dm_crack_handle(h, sizeof h, &o.fsid, &o.ino, nullptr) != FILE_HANDLE) {
                errno = ENOENT;
                return -1;
            }
        } else {
            errno = ENOENT;
            return -1;
        }
    }
    // The root of a mount that is a real directory opens that directory.
    std::error_code ec;
    // A real directory descriptor lets fstat and openat-style calls work on the root. With a
    // made-up mount point such as /mnt/qvfs1 that does not exist on the host, /dev/null is opened
    // instead.
    int fd = !o.device && o.ino == 2 && std::filesystem::is_directory(dir_of(o.fsid), ec)
                 ? ::open(dir_of(o.fsid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
    fds[fd] = o;
    return fd;
}

// The number is erased before the real close, so closing it twice answers EBADF and cannot close a
// descriptor that has since reused the number.
int DmStandin::close(int fd)
{
    std::lock_guard<std::mutex> g(mu);
    if (fds.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(fd);
}

// Finds the object under the lock, then dispatches without it, because control() and per_file()
// lock mu themselves. The handlers return an errno value or 0, which is turned into the -1 and
// errno convention at the end.
int DmStandin::ioctl(int fd, unsigned long request, void *arg)
{
    Obj o;
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = fds.find(fd);
        struct stat st;
        if (it != fds.end()) {
            o = it->second;
        } else if (request != DMIG_IOCTL && request != DMIG_MNT_CHANGE_IOCTL && fstat(fd, &st) == 0) {
            // A file the library opened itself below a real directory.
            o = Obj{false, 0, st.st_ino};
        } else {
            errno = EBADF;
            return -1;
        }
        // Applies to the device alone, and to mount-change requests as well as control requests.
        // With a value of 2, the next two fail and the third is answered.
        if (o.device && ebadf_next > 0) {
            ebadf_next--;
            calls.push_back(-1);
            errno = EBADF;
            return -1;
        }
    }
    int e;
    if (o.device && request == DMIG_IOCTL) {
        e = control(static_cast<uint8_t *>(arg));
    } else if (o.device && request == DMIG_MNT_CHANGE_IOCTL) {
        // The reply is 16 bytes, seconds at 0 and microseconds at 8. This request is not logged in
        // calls.
        std::lock_guard<std::mutex> g(mu);
        DmPut64(arg, 16, 0, change_sec);
        DmPut64(arg, 16, 8, change_usec);
        e = 0;
    } else if (!o.device) {
        e = per_file(o, static_cast<int>(request), static_cast<uint8_t *>(arg));
    } else {
        e = ENOTTY;
    }
    if (e != 0) {
        errno = e;
        return -1;
    }
    return 0;
}

// A wrong version is refused before logging, so it leaves calls unchanged. Size errors come after
// logging.
int DmStandin::control(uint8_t *dmig)
{
    int func = static_cast<int>(DmGet32(dmig, DMIG_SIZE, DMIG_OFF_FUNC));
    if (DmGet16(dmig, DMIG_SIZE, DMIG_OFF_VERSION) != DMIG_VERSION)
        return ECONNREFUSED;
    size_t size = DmGet32(dmig, DMIG_SIZE, DMIG_OFF_BUFSIZE);
    auto *rec = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(DmGet64(dmig, DMIG_SIZE, DMIG_OFF_BUF)));
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(func);
    }
    if (func != DMIG_INIT_SERVICE) {
        auto it = record_sizes.find(func);
        if (it == record_sizes.end())
            return ENOTSUP;
        if (it->second != size)
            return EFAULT;
    }
    // Zero or more is final, and a negative result falls through to the built-in reply. mu is not
    // held, so the hook may call count() or open_fds() without deadlock.
    if (answer) {
        int e = answer(func, rec, size);
        if (e >= 0)
            return e;
    }
    std::lock_guard<std::mutex> g(mu);
    return builtin_control(func, rec, size);
}

// The caller holds mu. Codes without a case succeed and leave the record as it was sent.
int DmStandin::builtin_control(int func, uint8_t *rec, size_t size)
{
    switch (func) {
    case DMIG_INIT_SERVICE:
        return 0;
    case DMIG_CREATE_SESS: {
        dm_sessid_t old = DmGet32(rec, size, DM_CS_OLD);
        std::string text(reinterpret_cast<char *>(rec + DM_CS_INFO), strnlen((char *)rec + DM_CS_INFO, 256));
        // A nonzero old id must name an existing session, which is replaced under the same id with
        // the new text. With old 0 a fresh id is taken: 100, then 101.
        if (old != 0 && sessions.erase(old) == 0)
            return EINVAL;
        dm_sessid_t id = old != 0 ? old : next_sid++;
        sessions[id] = text;
        DmPut32(rec, size, DM_CS_NEW, id);
        return 0;
    }
    case DMIG_DESTROY_SESS:
        return sessions.erase(DmGet32(rec, size, DM_DS_ID)) != 0 ? 0 : EINVAL;
    case DMIG_QUERY_SESS: {
        auto it = sessions.find(DmGet32(rec, size, DM_QS_ID));
        if (it == sessions.end())
            return EINVAL;
        // The extra byte carries the terminator.
        DmPutBytes(rec, size, DM_QS_INFO, it->second.c_str(), it->second.size() + 1);
        return 0;
    }
    case DMIG_PATH_HANDLE: {
        // The path is taken by its length field, so it needs no terminator.
        std::string p(reinterpret_cast<char *>(rec + DM_PH_PATH), DmGet32(rec, size, DM_PH_PATHLEN));
        auto it = paths.find(p);
        if (it == paths.end())
            return ENOENT;
        auto h = DmFileHandle(it->second.first, it->second.second.first, it->second.second.second);
        DmPutBytes(rec, size, DM_PH_HANDLE, h.data(), h.size());
        DmPut64(rec, size, DM_PH_HANDLEN, h.size());
        return 0;
    }
    case DMIG_GET_DIR: {
        DmPutBytes(rec, size, DM_GD_BUFFER, event_dir.c_str(), event_dir.size() + 1);
        return 0;
    }
    default:
        return 0;
    }
}

// The hook gets size 0 here, because a per-file request carries no size; a hook must use the
// record's own size constant.
int DmStandin::per_file(const Obj &o, int code, uint8_t *rec)
{
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(code);
    }
    if (answer) {
        int e = answer(code, rec, 0);
        if (e >= 0)
            return e;
    }
    std::lock_guard<std::mutex> g(mu);
    switch (code) {
    case DMF_GET_DMATTR:
    case DMF_SET_DMATTR:
    case DMF_REMOVE_DMATTR: {
        // A name may fill all 8 bytes without a terminator. Attributes are keyed by inode and
        // name, so equal inodes on two file systems share them.
        std::string name(reinterpret_cast<char *>(rec + DM_DA_NAME), strnlen((char *)rec + DM_DA_NAME, 8));
        auto key = std::make_pair(o.ino, name);
        if (code == DMF_SET_DMATTR) {
            size_t n = DmGet16(rec, DM_DMATTR_SIZE, DM_SDA_BUFLEN);
            dmattrs[key].assign(rec + DM_DA_VALUE, rec + DM_DA_VALUE + n);
            return 0;
        }
        auto it = dmattrs.find(key);
        if (it == dmattrs.end())
            return ENODATA;
        if (code == DMF_REMOVE_DMATTR) {
            dmattrs.erase(it);
            return 0;
        }
        // The field holds the caller's room on entry and the stored size on return, also when the
        // value does not fit. A 32-byte value with room for 16 reports 32 and E2BIG and copies
        // nothing.
        size_t room = DmGet32(rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN);
        DmPut32(rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN, static_cast<uint32_t>(it->second.size()));
        if (room < it->second.size())
            return E2BIG;
        DmPutBytes(rec, DM_DMATTR_SIZE, DM_DA_VALUE, it->second.data(), it->second.size());
        return 0;
    }
    case DMF_GET_FILEATTR: {
        uint8_t *st = rec + DM_FA_STAT;
        DmPut32(st, DM_STAT_SIZE, DT_NEVENTS, 40);
        DmPut64(st, DM_STAT_SIZE, DT_INO, o.ino);
        DmPut64(st, DM_STAT_SIZE, DT_SIZE, data[o.ino].size());
        return 0;
    }
    case DMF_READ_INVIS:
    case DMF_WRITE_INVIS: {
        auto &d = data[o.ino];
        uint64_t off = DmGet64(rec, DM_READ_INVIS_SIZE, DM_RW_OFFSET);
        uint64_t len = DmGet64(rec, DM_READ_INVIS_SIZE, DM_RW_LENGTH);
        auto *buf = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(DmGet64(rec, DM_READ_INVIS_SIZE, DM_RW_BUFP)));
        if (code == DMF_WRITE_INVIS) {
            // Writing past the end grows the file and zero-fills the gap: 10 bytes at offset 4 of
            // an empty file make it 14 long.
            if (d.size() < off + len)
                d.resize(off + len);
            memcpy(d.data() + off, buf, len);
        } else {
            // Reads stop at the end of the data: with 14 bytes stored, 32 asked at offset 4 become
            // 10, and offset 100 gives 0. The length is then written back as the count moved.
            len = off >= d.size() ? 0 : std::min<uint64_t>(len, d.size() - off);
            memcpy(buf, d.data() + off, len);
        }
        DmPut64(rec, DM_READ_INVIS_SIZE, DM_RW_LENGTH, len);
        return 0;
    }
    case DMF_FD_TO_HANDLE: {
        auto h = DmFileHandle(o.fsid, o.ino, 1);
        DmPutBytes(rec, DM_PATH_HANDLE_SIZE, DM_PH_HANDLE, h.data(), h.size());
        return 0;
    }
    case DMF_HANDLE_TO_PATH: {
        dm_ino_t ino = 0;
        dm_crack_handle(rec + DM_HP_HANDLE, DmGet64(rec, DM_HANDLE_PATH_SIZE, DM_HP_HANDLEN), nullptr, &ino, nullptr);
        // The root gives an empty path, and so does an inode with no path set, because the map
        // lookup creates an empty entry.
        std::string p = ino == 2 ? "" : full_paths[ino];
        DmPutBytes(rec, DM_HANDLE_PATH_SIZE, DM_HP_PATH, p.c_str(), p.size() + 1);
        return 0;
    }
    default:
        return 0;
    }
}
