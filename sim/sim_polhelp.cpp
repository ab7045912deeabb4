// The stand-in manager's directory dump: event command 6 on a directory
// writes "<event dir>/<fs name>_dir_<inode>" with the names of its entries
// that are removed by unlinking, one a line, and the same name with ".dir"
// with its subdirectories as "0x<inode>,<generation>,<name>" lines (a
// newline inside a name travels as "/"). The answer is left to the next
// table, which records the command.
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>
#include "include/fsmingestrec.h"
#include "include/zrerror.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"
#include "sim/sim_polhelp.h"

namespace {

constexpr uint64_t kInoMask = 0x7f807fffffffffffULL;
constexpr uint8_t kDirType = 2;  // the namespace's directory type

std::string line_name(std::string n)
{
    for (char &ch : n)
        if (ch == '\n')
            ch = '/';
    return n;
}

bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t at = 0;
    while (at < text.size()) {
        ssize_t w = write(fd, text.data() + at, text.size() - at);
        if (w <= 0)
            break;
        at += static_cast<size_t>(w);
    }
    close(fd);
    return at == text.size();
}

std::vector<uint8_t> dir_dump(SimMgrCall &c)
{
    EventCtlReq_t q;
    if (!simh::decode(c, EventCtlReqFields, &q, EVENTCTL_REQ_SIZE) || q.dedup_cmd != 6)
        return {};
    std::string dir, fsname;
    {
        std::lock_guard<std::mutex> g(c.mgr.polhelp.mu);
        dir = c.mgr.polhelp.event_dir;
        fsname = c.mgr.polhelp.fsname;
    }
    if (dir.empty())
        return {};
    std::vector<SimDirEntry> entries;
    uint64_t seq = 0;
    if (!c.mgr.Namespace().ListDir(q.key, &entries, &seq))
        return simh::fail(c, ZR_ENOTDIR);
    std::string names, subdirs;
    for (const SimDirEntry &e : entries) {
        if (e.name == "." || e.name == "..")
            continue;
        if (e.filetype == kDirType) {
            char head[64];
            snprintf(head, sizeof head, "0x%llx,%u,", static_cast<unsigned long long>(e.cookie & kInoMask),
                     SimNamespace::kGen);
            subdirs += head + line_name(e.name) + "\n";
        } else {
            names += line_name(e.name) + "\n";
        }
    }
    char base[64];
    snprintf(base, sizeof base, "_dir_%llu", static_cast<unsigned long long>(q.key & kInoMask));
    std::string path = dir + "/" + fsname + base;
    if (!write_file(path, names) || !write_file(path + ".dir", subdirs))
        return simh::fail(c, ZR_EIO);
    return {};
}

constexpr uint32_t Code(uint8_t type) { return SimMgrCode(MSGCLASS_FSM, type); }

const SimMgrHandler kPolHelp[] = {
    {Code(FSM_MSGTYPE_EVENTCMD), dir_dump, 6},
};

}  // namespace

const SimMgrTable SimPolHelpTable = {kPolHelp, sizeof kPolHelp / sizeof kPolHelp[0]};
