// The file system's POSIX rules on the real mount, one row per rule: each
// row's calls run as root or as another user (a forked child that drops to
// that identity) once on the mount and once on a tmpfs directory of this
// machine, and what they give is compared. A row that the mount answers
// differently says why: what the file system's records or requests cannot
// carry.
#include <gtest/gtest.h>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>
#include "tests/fusehost/realmount.h"

namespace {

using rm::Host;
using rm::RealMount;

// The numbers appear literally in the rows' expected texts ("0 1000:1001", "0 65534:65534"), so
// changing one here means changing those strings too. They serve as group numbers as well: a child
// running as kUser has group 1000, and kOther stands for a group that neither user nor member
// belongs to.
constexpr uid_t kRoot = 0, kUser = 1000, kOther = 1001, kNobody = 65534;
constexpr gid_t kShared = 100;     // a group user kUser is a member of

// What a call gave: "0" or its errno's name.
std::string E(int rc) { return rc == 0 ? "0" : rc > 0 ? std::to_string(rc) : strerrorname_np(errno); }

// Texts in the order given, each computed after the one before (the
// elements of a braced list are), joined by blanks.
std::string J(std::initializer_list<std::string> parts)
{
    std::string out;
    // The blank goes in front of a part only once something is there, so "0" and "1000:100" become
    // "0 1000:100" with no blank at either end, which is the form of the expected strings.
    for (const auto &p : parts)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

std::string Octal(mode_t m)
{
    char b[16];
    // The mask drops the file type and keeps the permission, set-ID and sticky bits. The leading 0
    // is literal text, so 02755 shows as "02755" and a mode of no bits at all shows as "00", not
    // "0".
    snprintf(b, sizeof b, "0%o", m & 07777);
    return b;
}

// Reads the name itself, not what a symbolic link points to, as the row that checks a new link's
// own times needs. When the name is missing the result keeps its zeros but for the link count, so
// its change time is 0 and CtimeRow reports "unmoved".
struct stat St(const std::string &p)
{
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0)
        st.st_nlink = 9999;     // shows as a wrong count
    return st;
}

std::string Mode(const std::string &p) { return Octal(St(p).st_mode); }
std::string Owner(const std::string &p)
{
    struct stat st = St(p);
    // Numeric on purpose: the expected texts need no entry for these users in the machine's user
    // database.
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}
std::string Links(const std::string &p) { return std::to_string(St(p).st_nlink); }
// The nanoseconds are not padded: 1000000000 s and 5 ns show as "1000000000.5". The text is for
// comparing with expected strings of the same form, not for reading as a decimal fraction.
std::string Time(const struct timespec &t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

struct timespec Clock(clockid_t id = CLOCK_REALTIME)
{
    struct timespec t;
    clock_gettime(id, &t);
    return t;
}

bool Later(const struct timespec &a, const struct timespec &b)
{
    // Strictly later: two equal times give false, so a change that left the time as it was cannot
    // pass for one that moved it.
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// "now" when t lies between two readings of the clock (to the second: the
// file system's clock and ours are read at different moments).
std::string Near(const struct timespec &t, const struct timespec &from, const struct timespec &to)
{
    // Only whole seconds count, with one second of slack on both sides. With readings of 100.9 and
    // 101.1, any time from 99 up to the end of second 102 is "now". The slack matters because a
    // file system may stamp from a clock that lags the one Clock reads.
    if (t.tv_sec >= from.tv_sec - 1 && t.tv_sec <= to.tv_sec + 1)
        return "now";
    return "at " + std::to_string(t.tv_sec) + ", not " + std::to_string(from.tv_sec);
}

// The clock has moved a millisecond past t, as the coarsest of the file
// systems' clocks reads it: a change made now gets a later time, also from
// a clock that keeps only microseconds.
bool ClockPast(const struct timespec &t)
{
    // Adds 1000000 ns and carries into the seconds. For t = 5 s and 999500000 ns the sum is
    // 1000500000 ns, which becomes 6 s and 500000 ns; without the carry tv_nsec would leave its
    // range and Later would compare wrongly.
    struct timespec past = {t.tv_sec + (t.tv_nsec + 1000000) / 1000000000, (t.tv_nsec + 1000000) % 1000000000};
    // Polls for at most kWaitBound. The caller has to look at the result: when the clock did not
    // get past the time in question, a later comparison says nothing about the file system.
    return wait_until([&] { return Later(Clock(CLOCK_REALTIME_COARSE), past); }, kWaitBound, "the clock to move");
}

// Makes a new file with exactly this owner, group, mode and content, or gives -1 with the step's
// error in errno. It is meant for set-up, which runs as root: giving the file to another owner
// needs that right.
int MakeFile(const std::string &p, mode_t mode, uid_t uid = 0, gid_t gid = 0, const char *text = "")
{
    // O_EXCL makes a leftover of the same name an error instead of a file with an unknown past.
    // The mode here is only provisional; the real one is set at the end.
    int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    size_t n = strlen(text);
    // With the default empty text this writes 0 bytes and gets 0 back, which counts as success and
    // leaves an empty file.
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    close(fd);
    // The order matters: a change of owner clears a file's set-ID bits, so chmod has to come after
    // chown. With 06777 the other way round, the file would start as 0777 and the rows on set-ID
    // bits would test nothing. A final chmod also sets the bits regardless of the umask, which
    // open's mode would not.
    return ok && chown(p.c_str(), uid, gid) == 0 && chmod(p.c_str(), mode) == 0 ? 0 : -1;
}

int MakeDir(const std::string &p, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    // The mode is set last and by chmod, so the umask takes nothing from it: 0777 stays 0777 and
    // 01777 keeps its sticky bit. Until then the directory is open to its owner only. As in
    // MakeFile, 0 means every step succeeded.
    return mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), uid, gid) == 0 && chmod(p.c_str(), mode) == 0 ? 0 : -1;
}

std::string Append(const std::string &p, const char *text)
{
    // The open is part of what is tested: a caller without write permission gets the open's error
    // name as the result, and nothing is written.
    int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return E(-1);
    ssize_t n = write(fd, text, strlen(text));
    // close may set errno itself, so the write's error is put aside and restored before E turns it
    // into a name.
    int e = errno;
    close(fd);
    errno = e;
    return n == static_cast<ssize_t>(strlen(text)) ? "0" : E(-1);
}

std::string SetTimes(const std::string &p, struct timespec a, struct timespec m)
{
    // utimensat takes the access time first and the modification time second. UTIME_NOW and
    // UTIME_OMIT travel in tv_nsec and so pass through here unchanged; the flag makes the call act
    // on a link itself.
    struct timespec ts[2] = {a, m};
    return E(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW));
}

// Who runs a row's calls: a user with its own group and these others.
struct Who {
    // Doubles as the number of the user's own group: As sets the group ID to the same value, so
    // kUser runs as 1000:1000.
    uid_t uid;
    // Supplementary groups besides that one. They are not used for uid 0, whose child keeps the
    // groups the test program has.
    std::vector<gid_t> groups;
};

// fn's text, computed in a child running as who (no capabilities but
// root's): a system call there is the user's own, as a shell's would be.
std::string As(const Who &who, const std::function<std::string()> &fn)
{
    // The pipe carries the child's text back. The child has its own copy of memory, so anything fn
    // assigns to captured variables is lost to the test; only the returned string arrives.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // A fixed umask makes the modes of new names predictable whatever the test was started
        // with: mkdir with 0755 and mkfifo with 0640 both keep their bits under 022.
        umask(022);
        if (who.uid != 0) {
            // The user's own group goes to the front of the list, followed by the row's extra
            // ones: member gets {1000, 100}, user just {1000}.
            std::vector<gid_t> g = who.groups;
            g.insert(g.begin(), who.uid);
            // Groups first, then the group ID, the user ID last: once the user ID is no longer 0
            // the process loses the capabilities that the two group calls need. All three IDs are
            // set, so no saved ID is left to return to root with. A failure ends the child with
            // 100, and no call of the row runs under a half-changed identity.
            if (setgroups(g.size(), g.data()) != 0 || setresgid(who.uid, who.uid, who.uid) != 0 ||
                setresuid(who.uid, who.uid, who.uid) != 0)
                _exit(100);
        }
        std::string out = fn();
        (void)!write(p[1], out.data(), out.size());
        // _exit, not exit: the child is a copy of the test program and must not run its exit
        // handlers or write out the buffered output it inherited a second time.
        _exit(0);
    }
    // The parent has to give up its copy of the write end, or the loop below would never see the
    // end of the pipe and would wait forever after the child has ended.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads to the end before reaping. The other way round, a text larger than the pipe holds
    // would block the child in write while the parent waited for it to exit.
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int rc = rm::Reap(pid);
    // A child that ended badly gives a text in angle brackets that no row expects, so the row
    // fails with the status in its message instead of comparing a partial result.
    return rc == 0 ? out : "<child ended with " + std::to_string(rc) + ">";
}

// One rule: set-up as root in a fresh directory (0 when made), then the
// calls as `who`, whose text must be `want` on both file systems, unless
// the mount is to answer `mount_want` because of `why`.
struct Row {
    // Printed when the row fails; it has no part in the comparison.
    const char *rule;
    Who who;
    // Runs in the test process itself, not in the child. When it gives other than 0, RunRows
    // reports errno's name, so the failing call should be the last to set it.
    std::function<int(const std::string &d)> setup;
    // Runs in the child made by As, with the identity above. Its text lists results in the order
    // of the calls, usually followed by the state they left, such as a mode or an owner.
    std::function<std::string(const std::string &d)> act;
    // The reference directory is always held to this text; the mount is too as long as why is
    // null.
    std::string want;
    // Looked at only when why is set. A row that gives this text without a reason is still
    // compared with want on the mount.
    std::string mount_want = "";
    // The switch for an accepted difference, and the explanation shown in the failure message.
    const char *why = nullptr;
};

int None(const std::string &) { return 0; }

std::string Long(size_t n, char c = 'a') { return std::string(n, c); }

// A change moves the change time: the file's ctime before (under one name)
// and after (under another, or the same).
Row CtimeRow(const char *rule, uid_t uid, const std::function<int(const std::string &d)> &setup,
             const std::function<int(const std::string &d)> &change, const char *before_name,
             const char *after_name)
{
    // The lambda outlives this call, so it captures change by copy; the two names are kept as bare
    // pointers and must be string literals or live as long as the row. The set-up runs as root,
    // the change as uid with no extra groups.
    return {rule, {uid, {}}, setup,
            [change, before_name, after_name](const std::string &d) {
                struct timespec before = St(d + "/" + before_name).st_ctim;
                // Without the wait, the change could fall into the same clock tick as the file's
                // creation. A correct file system would then store an equal time and the row would
                // say "unmoved".
                if (!ClockPast(before))
                    return std::string("<clock>");
                if (change(d) != 0)
                    return "change failed: " + E(-1);
                // The name to look at afterwards can differ: rename starts from "f" and ends at
                // "g". If that name does not exist, St gives a time of 0 and the result is
                // "unmoved".
                return std::string(Later(St(d + "/" + after_name).st_ctim, before) ? "moved" : "unmoved");
            },
            "moved"};
}

std::vector<Row> Rows()
{
    // user and member are the same uid and differ only in kShared, so a pair of rows using both
    // shows what group membership alone changes.
    const Who root{kRoot, {}}, user{kUser, {}}, member{kUser, {kShared}}, nobody{kNobody, {}};
    // Gives a set-up step, not a file: the arguments are copied into a function that runs later,
    // once the row's directory is known. The content is the four bytes "data", which the row on a
    // replaced open file reads back.
    auto file = [](const char *name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
        return [=](const std::string &d) { return MakeFile(d + "/" + name, mode, uid, gid, "data"); };
    };
    auto dir = [](const char *name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
        return [=](const std::string &d) { return MakeDir(d + "/" + name, mode, uid, gid); };
    };
    // Chains two steps into one and skips the second when the first failed. Nested calls run from
    // left to right, so a parent has to stand before what goes into it: "a", then "a/b", then
    // "a/b/f".
    auto both = [](std::function<int(const std::string &)> a, std::function<int(const std::string &)> b) {
        return [=](const std::string &d) { return a(d) == 0 ? b(d) : -1; };
    };
    // The seconds are ignored with UTIME_OMIT; the 0 has no meaning.
    const timespec omit{0, UTIME_OMIT};
    // In the texts a "0" is a call that succeeded. "0 1000:1001" in the first row is chown's
    // result followed by the owner and group then read. New rows can go anywhere: a row's position
    // only decides the name of its directory.
    std::vector<Row> rows = {
        // Ownership.
        {"root gives a file to another owner and group", root, file("f", 0644),
         [](auto &d) { return J({E(chown((d + "/f").c_str(), kUser, kOther)), Owner(d + "/f")}); }, "0 1000:1001"},
        {"root gives a directory to another owner", root, dir("s", 0755),
         [](auto &d) { return J({E(chown((d + "/s").c_str(), kNobody, kNobody)), Owner(d + "/s")}); },
         "0 65534:65534"},
        {"root changes only the group", root, file("f", 0644),
         [](auto &d) { return J({E(chown((d + "/f").c_str(), -1, kShared)), Owner(d + "/f")}); }, "0 0:100"},
        {"a user cannot take another's file", user, file("f", 0666),
         [](auto &d) { return E(chown((d + "/f").c_str(), kUser, -1)); }, "EPERM"},
        {"an owner cannot give a file away", user, file("f", 0644, kUser, kUser),
         [](auto &d) { return E(chown((d + "/f").c_str(), kOther, -1)); }, "EPERM"},
        {"an owner gives a file to a group of its own", member, file("f", 0644, kUser, kUser),
         [](auto &d) { return J({E(chown((d + "/f").c_str(), -1, kShared)), Owner(d + "/f")}); }, "0 1000:100"},
        {"an owner cannot give a file to a group it is not in", user, file("f", 0644, kUser, kUser),
         [](auto &d) { return E(chown((d + "/f").c_str(), -1, kOther)); }, "EPERM"},
        {"a user cannot change another's mode", user, file("f", 0666),
         [](auto &d) { return E(chmod((d + "/f").c_str(), 0777)); }, "EPERM"},
        {"an owner changes its mode", user, file("f", 0644, kUser, kUser),
         [](auto &d) { return J({E(chmod((d + "/f").c_str(), 0600)), Mode(d + "/f")}); }, "0 0600"},
        {"a writer who is not the owner cannot set given times", user, file("f", 0666),
         [](auto &d) { return SetTimes(d + "/f", {1000, 0}, {1000, 0}); }, "EPERM"},
        {"a writer who is not the owner sets the times to now", user, file("f", 0666),
         [](auto &d) { return E(utimensat(AT_FDCWD, (d + "/f").c_str(), nullptr, 0)); }, "0"},
        {"a user without write permission cannot set the times to now", user, file("f", 0644),
         [](auto &d) { return E(utimensat(AT_FDCWD, (d + "/f").c_str(), nullptr, 0)); }, "EACCES"},

        // Search permission on every component of a path.
        {"a directory closed to others hides what is below it", user,
         both(dir("a", 0700), both(dir("a/b", 0755), file("a/b/f", 0644))),
         [](auto &d) {
             // Both "b" and the file are open to everyone, so only the missing search permission
             // on "a" (0700, owned by root) can cause the refusal.
             struct stat st;
             return E(stat((d + "/a/b/f").c_str(), &st));
         },
         "EACCES"},
        {"read without search permission does not reach names", user, both(dir("a", 0744), file("a/f", 0644)),
         [](auto &d) {
             // 0744 gives others the read bit on "a" without the search bit. The file itself is
             // readable, so the error has to come from the directory.
             struct stat st;
             return E(stat((d + "/a/f").c_str(), &st));
         },
         "EACCES"},
        {"search without read permission reaches known names but lists none", user,
         both(dir("a", 0711), file("a/f", 0644)),
         [](auto &d) {
             // 0711 is the reverse case: others may search but not read. The stat of a known name
             // therefore succeeds while opendir, which needs to read the directory, is refused.
             struct stat st;
             std::string r = E(stat((d + "/a/f").c_str(), &st));
             DIR *dp = opendir((d + "/a").c_str());
             r += " " + std::string(dp != nullptr ? "0" : strerrorname_np(errno));
             if (dp != nullptr)
                 closedir(dp);
             return r;
         },
         "0 EACCES"},

        // Write and search permission on the directory for each name change.
        {"create needs write permission on the directory", user, dir("r", 0755),
         [](auto &d) { return E(open((d + "/r/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644) < 0 ? -1 : 0); },
         "EACCES"},
        {"mkdir needs write permission on the directory", user, dir("r", 0755),
         [](auto &d) { return E(mkdir((d + "/r/new").c_str(), 0755)); }, "EACCES"},
        {"mknod of a FIFO needs write permission on the directory", user, dir("r", 0755),
         [](auto &d) { return E(mkfifo((d + "/r/new").c_str(), 0644)); }, "EACCES"},
        {"symlink needs write permission on the directory", user, dir("r", 0755),
         [](auto &d) { return E(symlink("x", (d + "/r/new").c_str())); }, "EACCES"},
        {"write without search permission on the directory is not enough", user, dir("r", 0766),
         [](auto &d) { return E(open((d + "/r/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644) < 0 ? -1 : 0); },
         "EACCES"},
        {"link needs write permission on the target directory", user,
         both(dir("w", 0777), both(file("w/f", 0644, kUser, kUser), dir("r", 0755))),
         [](auto &d) { return E(link((d + "/w/f").c_str(), (d + "/r/g").c_str())); }, "EACCES"},
        {"rename needs write permission on the source directory", user,
         both(dir("r", 0755), both(file("r/f", 0644, kUser, kUser), dir("w", 0777))),
         [](auto &d) { return E(rename((d + "/r/f").c_str(), (d + "/w/f").c_str())); }, "EACCES"},
        {"rename needs write permission on the target directory", user,
         both(dir("w", 0777), both(file("w/f", 0644, kUser, kUser), dir("r", 0755))),
         [](auto &d) { return E(rename((d + "/w/f").c_str(), (d + "/r/f").c_str())); }, "EACCES"},
        {"unlink needs write permission on the directory", user, both(dir("r", 0755), file("r/f", 0666, kUser, kUser)),
         [](auto &d) { return E(unlink((d + "/r/f").c_str())); }, "EACCES"},
        {"rmdir needs write permission on the directory", user, both(dir("r", 0755), dir("r/s", 0777, kUser, kUser)),
         [](auto &d) { return E(rmdir((d + "/r/s").c_str())); }, "EACCES"},
        {"rename that must not replace", root, both(file("f", 0644), file("g", 0644)),
         [](auto &d) {
             std::string f = d + "/f", g = d + "/g", h = d + "/h";
             // The first rename aims at the existing "g" and has to fail, which leaves "f" in
             // place for the second one to the free name "h". On the mount that second one gives
             // EINVAL.
             return J({E(renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, g.c_str(), RENAME_NOREPLACE)),
                       E(renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, h.c_str(), RENAME_NOREPLACE))});
         },
         "EEXIST 0", "EEXIST EINVAL",
         "the kernel refuses an existing target itself; the client's rename has no form that must not replace"},
        {"with write and search permission a user makes, links, renames and removes", user, dir("w", 0777),
         [](auto &d) {
             // Six results and an owner: create, link, rename, unlink, mkdir, rmdir. The rename
             // goes to the new name "h" because "f" and "g" are one file by then, and a rename
             // between two names of one file succeeds without doing anything. "f" remains at the
             // end and shows that a new file belongs to its maker.
             std::string w = d + "/w/";
             int fd = open((w + "f").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
             std::string r = fd >= 0 ? "0" : E(-1);
             if (fd >= 0)
                 close(fd);
             r += " " + E(link((w + "f").c_str(), (w + "g").c_str()));
             r += " " + E(rename((w + "g").c_str(), (w + "h").c_str()));
             r += " " + E(unlink((w + "h").c_str()));
             r += " " + E(mkdir((w + "s").c_str(), 0755));
             r += " " + E(rmdir((w + "s").c_str()));
             return r + " " + Owner(w + "f");
         },
         "0 0 0 0 0 0 1000:1000"},

        // A file's own permission bits.
        {"read needs read permission", user, file("f", 0600),
         [](auto &d) { return E(open((d + "/f").c_str(), O_RDONLY | O_CLOEXEC) < 0 ? -1 : 0); }, "EACCES"},
        {"write needs write permission", user, file("f", 0644),
         [](auto &d) { return E(open((d + "/f").c_str(), O_WRONLY | O_CLOEXEC) < 0 ? -1 : 0); }, "EACCES"},
        {"a member of the file's group gets the group's permission", member, file("f", 0640, 0, kShared),
         [](auto &d) { return E(open((d + "/f").c_str(), O_RDONLY | O_CLOEXEC) < 0 ? -1 : 0); }, "0"},
        {"the owner gets the owner's permission, not the others'", user, file("f", 0077, kUser, kUser),
         [](auto &d) { return E(open((d + "/f").c_str(), O_RDONLY | O_CLOEXEC) < 0 ? -1 : 0); }, "EACCES"},
        {"root reads and writes whatever the mode", root, file("f", 0000, kUser, kUser),
         [](auto &d) { return E(open((d + "/f").c_str(), O_RDWR | O_CLOEXEC) < 0 ? -1 : 0); }, "0"},
        {"root searches any directory but runs only what someone may run", root,
         both(file("f", 0644), both(file("g", 0001, kUser, kUser), dir("s", 0000))),
         [](auto &d) {
             // Root's override covers execute permission on a file only if at least one execute
             // bit is set: 0644 has none and is refused, 0001 has one and passes. For a directory
             // no bit is needed, so 0000 passes.
             return J({E(access((d + "/f").c_str(), X_OK)), E(access((d + "/g").c_str(), X_OK)),
                       E(access((d + "/s").c_str(), X_OK))});
         },
         "EACCES 0 0"},
        {"truncate by name needs write permission", user, file("f", 0644),
         [](auto &d) { return E(truncate((d + "/f").c_str(), 0)); }, "EACCES"},
        {"ftruncate works on a descriptor opened for writing whatever the mode", nobody, dir("w", 0777),
         [](auto &d) {
             // The file is created with mode 0 by a user who is not root, so a second open by name
             // would be refused. The descriptor from the create is still writable, and ftruncate
             // has to go by the descriptor, not by the mode.
             int fd = open((d + "/w/t0").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0);
             if (fd < 0)
                 return "open " + E(-1);
             std::string r = write(fd, "x", 1) == 1 ? "1" : E(-1);
             // The one byte goes away, then the file grows to 100 bytes without a write; fstat has
             // to report 100. The closing "00" is Octal's form of mode 0 and shows that the mode
             // really stayed closed.
             r += " " + E(ftruncate(fd, 0));
             r += " " + E(ftruncate(fd, 100));
             struct stat st;
             r += fstat(fd, &st) == 0 ? " " + std::to_string(st.st_size) : " " + E(-1);
             close(fd);
             return r + " " + Mode(d + "/w/t0");
         },
         "1 0 0 100 00"},

        // Sticky directories.
        {"sticky: others cannot unlink a file", user, both(dir("t", 01777), file("t/f", 0666, kOther, kOther)),
         [](auto &d) { return E(unlink((d + "/t/f").c_str())); }, "EPERM"},
        {"sticky: the file's owner unlinks it", user, both(dir("t", 01777), file("t/f", 0644, kUser, kUser)),
         [](auto &d) { return E(unlink((d + "/t/f").c_str())); }, "0"},
        {"sticky: the directory's owner unlinks anyone's file", user,
         both(dir("t", 01777, kUser, kUser), file("t/f", 0644, kOther, kOther)),
         [](auto &d) { return E(unlink((d + "/t/f").c_str())); }, "0"},
        {"sticky: root unlinks anyone's file", root, both(dir("t", 01777), file("t/f", 0644, kOther, kOther)),
         [](auto &d) { return E(unlink((d + "/t/f").c_str())); }, "0"},
        {"sticky: others cannot rename a file", user, both(dir("t", 01777), file("t/f", 0666, kOther, kOther)),
         [](auto &d) { return E(rename((d + "/t/f").c_str(), (d + "/t/g").c_str())); }, "EPERM"},
        {"sticky: others cannot replace a file by rename", user,
         both(dir("t", 01777), both(file("t/mine", 0644, kUser, kUser), file("t/theirs", 0666, kOther, kOther))),
         [](auto &d) { return E(rename((d + "/t/mine").c_str(), (d + "/t/theirs").c_str())); }, "EPERM"},
        {"sticky: others cannot remove a directory", user, both(dir("t", 01777), dir("t/s", 0777, kOther, kOther)),
         [](auto &d) { return E(rmdir((d + "/t/s").c_str())); }, "EPERM"},

        // Set-user-ID and set-group-ID bits.
        {"a write by another user clears set-user-ID and set-group-ID", user, file("f", 06777),
         [](auto &d) { return J({Append(d + "/f", "x"), Mode(d + "/f")}); }, "0 0777"},
        {"a write by a member of the file's group keeps set-group-ID without group execute", member,
         file("f", 02666, 0, kShared), [](auto &d) { return J({Append(d + "/f", "x"), Mode(d + "/f")}); },
         "0 02666"},
        {"a write by a user outside the file's group clears set-group-ID", user, file("f", 02666),
         [](auto &d) { return J({Append(d + "/f", "x"), Mode(d + "/f")}); }, "0 0666"},
        {"a write by root keeps set-ID bits", root, file("f", 06755),
         [](auto &d) { return J({Append(d + "/f", "x"), Mode(d + "/f")}); }, "0 06755"},
        {"truncate by another user clears set-ID bits", user, file("f", 06777),
         [](auto &d) { return J({E(truncate((d + "/f").c_str(), 1)), Mode(d + "/f")}); }, "0 0777"},
        {"chown of a file clears set-ID bits, also by root", root, file("f", 06755),
         [](auto &d) { return J({E(chown((d + "/f").c_str(), kUser, kUser)), Mode(d + "/f")}); }, "0 0755"},
        {"chown keeps set-group-ID without group execute", root, file("f", 02744),
         [](auto &d) { return J({E(chown((d + "/f").c_str(), kUser, kUser)), Mode(d + "/f")}); }, "0 02744"},
        {"chown of a directory keeps its set-ID bits", root, dir("s", 06755),
         [](auto &d) { return J({E(chown((d + "/s").c_str(), kUser, kUser)), Mode(d + "/s")}); }, "0 06755"},
        {"an owner outside the file's group cannot set set-group-ID", user, file("f", 0644, kUser, 0),
         [](auto &d) { return J({E(chmod((d + "/f").c_str(), 02755)), Mode(d + "/f")}); }, "0 0755"},
        {"an owner sets set-user-ID", user, file("f", 0644, kUser, kUser),
         [](auto &d) { return J({E(chmod((d + "/f").c_str(), 04755)), Mode(d + "/f")}); }, "0 04755"},
        {"a set-group-ID directory gives new names its group, and directories the bit", member,
         dir("g", 02777, 0, kShared),
         [](auto &d) {
             // The caller's own group is 1000, so the 100 in both owners can only come from the
             // directory. The subdirectory is asked for with 0755 and shows 02755: it takes over
             // the set-group-ID bit, so the rule carries on below it.
             std::string g = d + "/g/";
             std::string r = E(mkdir((g + "s").c_str(), 0755));
             int fd = open((g + "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             r += " " + E(fd < 0 ? -1 : close(fd));
             return J({r, Owner(g + "s"), Mode(g + "s"), Owner(g + "f")});
         },
         "0 0 1000:100 02755 1000:100"},

        // Device nodes and FIFOs.
        {"a character device keeps its numbers", root, None,
         [](auto &d) {
             std::string p = d + "/c";
             std::string r = E(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 2)));
             struct stat st = St(p);
             // The type is checked along with the numbers: a node of another type shows "?" even
             // if its numbers happen to agree. The node is only looked at, never opened.
             return r + " " + (S_ISCHR(st.st_mode) ? "chr " : "? ") + std::to_string(major(st.st_rdev)) + "," +
                    std::to_string(minor(st.st_rdev));
         },
         "0 chr 1,2"},
        {"a block device keeps its numbers", root, None,
         [](auto &d) {
             std::string p = d + "/b";
             // 70000 does not fit in 16 bits and 259 does not fit in 8, so a path that carries
             // device numbers in narrower fields gives other numbers back.
             std::string r = E(mknod(p.c_str(), S_IFBLK | 0600, makedev(259, 70000)));
             struct stat st = St(p);
             return r + " " + (S_ISBLK(st.st_mode) ? "blk " : "? ") + std::to_string(major(st.st_rdev)) + "," +
                    std::to_string(minor(st.st_rdev));
         },
         "0 blk 259,70000"},
        {"a FIFO is a FIFO", user, dir("w", 0777),
         [](auto &d) {
             std::string p = d + "/w/p";
             std::string r = E(mkfifo(p.c_str(), 0640));
             struct stat st = St(p);
             return r + (S_ISFIFO(st.st_mode) ? " fifo " : " ? ") + Mode(p);
         },
         "0 fifo 0640"},
        {"a user cannot make a device node", user, dir("w", 0777),
         [](auto &d) { return E(mknod((d + "/w/c").c_str(), S_IFCHR | 0600, makedev(1, 2))); }, "EPERM"},

        // Link counts.
        {"link and unlink move the count of every name", user, file("f", 0644, kUser, kUser),
         [](auto &d) {
             std::string f = d + "/f", g = d + "/g";
             return J({E(link(f.c_str(), g.c_str())), Links(f), Links(g), E(unlink(g.c_str())), Links(f)});
         },
         "0 2 2 0 1"},
        {"rename over one of two names leaves the other with one link", root,
         both(file("f", 0644), file("h", 0644)),
         [](auto &d) {
             // "f" and "g" start as one file with two links. The rename puts the file of "h" in
             // the place of "g", so "f" falls to 1, and "g" also shows 1 because it is now the
             // other file.
             std::string f = d + "/f", g = d + "/g", h = d + "/h";
             return J({E(link(f.c_str(), g.c_str())), Links(f), E(rename(h.c_str(), g.c_str())), Links(f),
                       Links(g)});
         },
         "0 2 0 1 1"},
        {"an open file replaced by rename has no links left", root, both(file("f", 0644), file("h", 0644)),
         [](auto &d) {
             // The descriptor is opened before the rename, so it refers to the replaced file,
             // which no name leads to afterwards. That file must report 0 links and still give its
             // content.
             int fd = open((d + "/f").c_str(), O_RDONLY | O_CLOEXEC);
             std::string r = E(rename((d + "/h").c_str(), (d + "/f").c_str()));
             struct stat st{};
             r += " " + E(fstat(fd, &st));
             r += " " + std::to_string(st.st_nlink);
             // Zeroed and larger than the four bytes in the file, so the text made from it is
             // terminated.
             char b[8] = {};
             r += " " + std::to_string(pread(fd, b, sizeof b, 0));
             r += " " + std::string(b);
             close(fd);
             return r;
         },
         "0 0 0 4 data"},
        {"a removed directory held open has no links and takes no new names", root,
         both(dir("x", 0755), dir("y", 0755)),
         [](auto &d) {
             std::string x = d + "/x", y = d + "/y";
             // Opened while the directory still has its name; the last two checks go through this
             // descriptor after rmdir has removed that name.
             int fd = open(x.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             // A name moved through it first changes its times on this host.
             std::string r = J({E(MakeFile(x + "/f", 0644, 0, 0, "data")),
                                E(rename((x + "/f").c_str(), (y + "/f").c_str())), E(rmdir(x.c_str()))});
             struct stat st{};
             r += " " + E(fstat(fd, &st)) + " " + std::to_string(st.st_nlink);
             // A create that wrongly succeeds gives a descriptor number, which E shows as that
             // number, so the text differs from ENOENT in that case as well.
             r += " " + E(openat(fd, "g", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             close(fd);
             return r;
         },
         "0 0 0 0 0 ENOENT"},
        {"a directory counts its name, its dot and its subdirectories", root, dir("x", 0755),
         [](auto &d) {
             std::string x = d + "/x";
             return J({Links(x), E(mkdir((x + "/y").c_str(), 0755)), Links(x), E(rmdir((x + "/y").c_str())),
                       Links(x)});
         },
         "2 0 3 0 2"},
        {"moving a directory moves a link between its parents", root,
         both(dir("a", 0755), both(dir("b", 0755), dir("a/s", 0755))),
         [](auto &d) {
             std::string a = d + "/a", b = d + "/b";
             // The dot-dot entry of "s" counts as a link to its parent. "a" starts at 3 because of
             // it and falls to 2, while "b" goes from 2 to 3.
             return J({Links(a), Links(b), E(rename((a + "/s").c_str(), (b + "/s").c_str())), Links(a), Links(b)});
         },
         "3 2 0 2 3"},

        // Times.
        {"given times read back to the nanosecond", root, file("f", 0644),
         [](auto &d) {
             // The two times differ in seconds and nanoseconds, so swapped fields would show, and
             // 999999999 is the largest nanosecond value there is.
             std::string r = SetTimes(d + "/f", {1234567890, 123456789}, {1300000000, 999999999});
             struct stat st = St(d + "/f");
             return r + " " + Time(st.st_atim) + " " + Time(st.st_mtim);
         },
         "0 1234567890.123456789 1300000000.999999999"},
        {"UTIME_OMIT leaves a time as it was", user, file("f", 0644, kUser, kUser),
         [=](auto &d) {
             std::string r = SetTimes(d + "/f", {1000000000, 5}, {1000000001, 6});
             // Omits the access time and gives a new modification time: the first must still be
             // 1000000000.5 from the call before, the second must be 1200000000.7.
             r += " " + SetTimes(d + "/f", omit, {1200000000, 7});
             struct stat st = St(d + "/f");
             return r + " " + Time(st.st_atim) + " " + Time(st.st_mtim);
         },
         "0 0 1000000000.5 1200000000.7"},
        {"UTIME_NOW sets the times to the clock", user, file("f", 0644, kUser, kUser),
         [](auto &d) {
             // Puts both times far into the past first. The file was made moments ago, so without
             // this step a UTIME_NOW that did nothing would still look like "now".
             std::string r = SetTimes(d + "/f", {1000000000, 0}, {1000000000, 0});
             struct timespec from = Clock();
             r += " " + SetTimes(d + "/f", {0, UTIME_NOW}, {0, UTIME_NOW});
             struct timespec to = Clock();
             struct stat st = St(d + "/f");
             return r + " " + Near(st.st_atim, from, to) + " " + Near(st.st_mtim, from, to);
         },
         "0 0 now now"},
        {"2^31 seconds reads back", root, file("f", 0644),
         [](auto &d) {
             // One more than 2147483647, the largest signed 32-bit number: a signed field on the
             // way would turn this into a time before 1970.
             std::string r = SetTimes(d + "/f", {2147483648, 0}, {2147483648, 1});
             return r + " " + Time(St(d + "/f").st_atim) + " " + Time(St(d + "/f").st_mtim);
         },
         "0 2147483648.0 2147483648.1"},
        {"2^32 - 1 seconds reads back", root, file("f", 0644),
         [](auto &d) {
             // The largest value of an unsigned 32-bit field. The nanoseconds are at their maximum
             // too, so rounding up anywhere would overflow the seconds.
             std::string r = SetTimes(d + "/f", {4294967295, 999999999}, {4294967295, 0});
             return r + " " + Time(St(d + "/f").st_atim) + " " + Time(St(d + "/f").st_mtim);
         },
         "0 4294967295.999999999 4294967295.0"},
        {"2^32 seconds", root, file("f", 0644),
         [](auto &d) {
             // Sets a known time first, so the last value tells what a refused call did: 1000.0
             // means nothing changed. Had the value been cut to 32 bits, 4294967296 would read
             // back as 0.
             std::string r = SetTimes(d + "/f", {1000, 0}, {1000, 0});
             r += " " + SetTimes(d + "/f", {1000, 0}, {4294967296, 0});
             return r + " " + Time(St(d + "/f").st_mtim);
         },
         "0 0 4294967296.0", "0 EOVERFLOW 1000.0", "the records hold unsigned 32-bit seconds: refused, not wrapped"},
        {"a time before 1970", root, file("f", 0644),
         [](auto &d) {
             // The same check at the lower end: -1 forced into an unsigned 32-bit field would read
             // back as 4294967295, and the known 1000 shows that the refusal left the access time
             // alone.
             std::string r = SetTimes(d + "/f", {1000, 0}, {1000, 0});
             r += " " + SetTimes(d + "/f", {-1, 0}, {1000, 0});
             return r + " " + Time(St(d + "/f").st_atim);
         },
         "0 0 -1.0", "0 EOVERFLOW 1000.0", "the records hold unsigned 32-bit seconds: refused, not wrapped"},
        {"new nodes take their times from the clock", user, dir("w", 0777),
         [](auto &d) {
             std::string w = d + "/w/";
             struct timespec from = Clock();
             int fd = open((w + "f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             if (fd >= 0)
                 close(fd);
             // Stops at the first call that fails, so the error name below belongs to that call.
             // The link's target is "f", but St does not follow it and reports the times of the
             // link itself.
             bool made = fd >= 0 && mkdir((w + "d").c_str(), 0755) == 0 && symlink("f", (w + "l").c_str()) == 0 &&
                         mkfifo((w + "p").c_str(), 0644) == 0;
             struct timespec to = Clock();
             std::string r = made ? "0" : E(-1);
             for (const char *n : {"f", "d", "l", "p"}) {
                 struct stat st = St(w + n);
                 r += " " + Near(st.st_mtim, from, to) + "," + Near(st.st_ctim, from, to);
             }
             return r;
         },
         "0 now,now now,now now,now now,now"},
        CtimeRow("rename moves the change time", kUser, file("f", 0644, kUser, kUser),
                 [](auto &d) { return rename((d + "/f").c_str(), (d + "/g").c_str()); }, "f", "g"),
        CtimeRow("link moves the change time", kUser, file("f", 0644, kUser, kUser),
                 [](auto &d) { return link((d + "/f").c_str(), (d + "/g").c_str()); }, "f", "f"),
        CtimeRow("unlink of another name moves the change time", kRoot,
                 [](auto &d) {
                     // Needs two names for one file: the change removes "g" and the time is read
                     // through "f", which the call never mentions.
                     return MakeFile(d + "/f", 0644) == 0 ? link((d + "/f").c_str(), (d + "/g").c_str()) : -1;
                 },
                 [](auto &d) { return unlink((d + "/g").c_str()); }, "f", "f"),
        CtimeRow("chmod moves the change time", kUser, file("f", 0644, kUser, kUser),
                 [](auto &d) { return chmod((d + "/f").c_str(), 0600); }, "f", "f"),
        CtimeRow("chown moves the change time", kRoot, file("f", 0644),
                 [](auto &d) { return chown((d + "/f").c_str(), kUser, kUser); }, "f", "f"),
        CtimeRow("truncate moves the change time", kUser, file("f", 0644, kUser, kUser),
                 [](auto &d) { return truncate((d + "/f").c_str(), 1); }, "f", "f"),
        CtimeRow("write moves the change time", kUser, file("f", 0644, kUser, kUser),
                 [](auto &d) { return Append(d + "/f", "x") == "0" ? 0 : -1; }, "f", "f"),

        // Lengths of names and of link targets.
        {"a name of 255 bytes", user, dir("w", 0777),
         [](auto &d) { return E(mkdir((d + "/w/" + Long(255)).c_str(), 0755)); }, "0"},
        {"a name of 256 bytes", user, dir("w", 0777),
         [](auto &d) { return E(mkdir((d + "/w/" + Long(256)).c_str(), 0755)); }, "ENAMETOOLONG"},
        {"a link target of 351 bytes reads back whole", user, dir("w", 0777),
         [](auto &d) {
             // 350 times "t" and a closing "z" make 351 bytes. The different last byte shows a
             // target that lost its end or had it overwritten.
             std::string t = Long(350, 't') + "z", p = d + "/w/l";
             std::string r = E(symlink(t.c_str(), p.c_str()));
             char b[4096];
             ssize_t n = readlink(p.c_str(), b, sizeof b);
             // readlink does not terminate its result, so the comparison uses the length. That n
             // is 351 is checked first; otherwise the string would be built from bytes that were
             // never filled in.
             return r + " " + std::to_string(n) + (n == 351 && std::string(b, 351) == t ? " same" : " differs");
         },
         "0 351 same"},
        {"a link target of 352 bytes", user, dir("w", 0777),
         [](auto &d) {
             // One byte beyond what the row before stores. The lstat that follows tells a clean
             // refusal from one that leaves a name behind: on the mount it has to give ENOENT.
             std::string p = d + "/w/l";
             std::string r = E(symlink(Long(352).c_str(), p.c_str()));
             struct stat st;
             return r + " " + E(lstat(p.c_str(), &st));
         },
         "0 0", "ENAMETOOLONG ENOENT", "a link's record holds a target of at most 351 bytes"},
        {"a link target of 4095 bytes", user, dir("w", 0777),
         [](auto &d) {
             // The longest target Linux accepts, since its limit of 4096 bytes includes the
             // terminating zero. The reference stores it, so the refusal on the mount is the file
             // system's own.
             std::string p = d + "/w/l";
             std::string r = E(symlink(Long(4095).c_str(), p.c_str()));
             struct stat st;
             return r + " " + E(lstat(p.c_str(), &st));
         },
         "0 0", "ENAMETOOLONG ENOENT", "a link's record holds a target of at most 351 bytes"},
        {"a link target of 4096 bytes", user, dir("w", 0777),
         [](auto &d) {
             // With the terminating zero this is 4097 bytes, over the kernel's own limit. Both
             // sides refuse it alike, so the row needs no separate answer for the mount.
             std::string p = d + "/w/l";
             std::string r = E(symlink(Long(4096).c_str(), p.c_str()));
             struct stat st;
             return r + " " + E(lstat(p.c_str(), &st));
         },
         "ENAMETOOLONG ENOENT"},
    };
    return rows;
}

// The mount and a tmpfs of this machine side by side.
class RealPosix : public RealMount {
protected:
    std::string ref;
    // Stays false until the mount has succeeded, so TearDown unmounts only what is there. It also
    // chooses the wording of a failure on the reference side.
    bool ref_mounted = false;

    void SetUp() override
    {
        RealMount::SetUp();
        // A skip or a failed assertion in the base class only leaves that function, so it has to
        // be checked for here before anything is built on its result.
        if (IsSkipped() || HasFatalFailure())
            return;
        ref = dir + "/tmpfs";
        ASSERT_EQ(0, mkdir(ref.c_str(), 0755));
        // A plain directory of the test's own stands in when tmpfs cannot
        // be mounted here.
        ref_mounted = mount("qvposixref", ref.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }

    void TearDown() override
    {
        // Goes before the base class's teardown because this tmpfs lies inside the test's
        // directory. TearDown also runs after a skipped or failed SetUp, where the flag is still
        // false.
        if (ref_mounted) {
            // MNT_DETACH takes the mount out of the tree at once, even if something still has a
            // file open on it.
            EXPECT_EQ(0, umount2(ref.c_str(), MNT_DETACH)) << strerror(errno);
        }
        RealMount::TearDown();
    }

    // Runs every row on both file systems: each row in a directory of its
    // own, open to every user.
    void RunRows(const std::string &mnt)
    {
        int n = 0;
        for (const Row &row : Rows()) {
            n++;
            std::string got[2];
            // Index 0 is the mount and 1 the reference, in got as well; the expectations below
            // depend on that order.
            const std::string bases[2] = {mnt, ref};
            for (int i = 0; i < 2; i++) {
                std::string d = bases[i] + "/row" + std::to_string(n);
                // mkdir's mode is cut by the umask, so chmod opens the directory to every user
                // explicitly. Without that, a row that acts as user directly in it would fail for
                // the wrong reason.
                if (mkdir(d.c_str(), 0777) != 0 || chmod(d.c_str(), 0777) != 0 || row.setup(d) != 0) {
                    // Takes the place of the row's text. It matches no expected string, so the row
                    // is reported as failed and the loop still goes on to the other file system
                    // and the remaining rows.
                    got[i] = "<set-up failed: " + std::string(strerrorname_np(errno)) + ">";
                    continue;
                }
                got[i] = As(row.who, [&] { return row.act(d); });
            }
            // An accepted difference changes only what the mount must answer. The reference is
            // still checked against want, so a mistake in the row itself shows even where the
            // mount is known to differ.
            const std::string &mount_want = row.why != nullptr ? row.mount_want : row.want;
            EXPECT_EQ(mount_want, got[0]) << "on the mount: " << row.rule
                                          << (row.why != nullptr ? std::string(" (") + row.why + ")" : "");
            EXPECT_EQ(row.want, got[1]) << "on " << (ref_mounted ? "tmpfs" : "the test's directory") << ": "
                                        << row.rule;
        }
    }
};

TEST_F(RealPosix, EveryRuleAsOnTmpfs)
{
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    RunRows(h->mnt);
}

// A site whose manager does not grant the superuser its rights: root is an
// ordinary user there, but for what its capabilities allow.
TEST_F(RealPosix, RootWithoutSuperuserRightsOnTheFileSystem)
{
    // Comes before the host mounts, so the host deals with the changed manager from the start.
    RestartManager({"--no-suops"});
    Host *h = MountedHostWith(1, SmallCache());
    ASSERT_NE(nullptr, h);
    std::string f = h->mnt + "/f";
    // The file is root's own, with no permission bits. MakeFile's chown to 0:0 changes nobody's
    // ownership, so it asks for no more than an ordinary owner may do.
    ASSERT_EQ(0, MakeFile(f, 0000, 0, 0, "data")) << strerror(errno);
    // Giving a file away is what an ordinary owner may not do, so here root gets the answer that
    // kUser gets in the table of rules.
    EXPECT_EQ("EPERM", As({kRoot, {}}, [&] { return E(chown(f.c_str(), kUser, kUser)); }));
    EXPECT_EQ("0", As({kRoot, {}}, [&] { return E(open(f.c_str(), O_RDWR | O_CLOEXEC) < 0 ? -1 : 0); }))
        << "the capabilities still let root read and write";
}

// A mount that converts names from ISO 8859-1: a link target's limit is
// that of its UTF-8 form, and a target within it reads back as it was
// given.
TEST_F(RealPosix, LinkTargetsOfAConvertingMount)
{
    Host *h = MountedHostWith(1, {"iso8859=1,buffercachecap=4"});
    ASSERT_NE(nullptr, h);
    // The single byte that ISO 8859-1 uses for the letter; in UTF-8 it becomes 0xC3 0xA9. Each
    // such byte thus counts double towards the limit.
    const std::string e_acute(1, '\xe9');   // two bytes in UTF-8
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++)
            out += s;
        return out;
    };
    // The cases sit on both sides of 351 bytes: 175 converted letters and an "x" make 2 * 175 + 1
    // = 351 and fit, 176 letters make 352 and do not. The second and third targets are equally
    // long as given, so only the converted length can decide between them.
    struct {
        const char *what;
        std::string target;
        int want;   // 0, or the errno
    } cases[] = {
        {"351 bytes that need no conversion", Long(351, 'x'), 0},
        {"176 bytes that are 351 in UTF-8", repeat(e_acute, 175) + "x", 0},
        {"176 bytes that are 352 in UTF-8", repeat(e_acute, 176), ENAMETOOLONG},
        {"200 bytes that are 400 in UTF-8", repeat(e_acute, 200), ENAMETOOLONG},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Every case gets a name of its own, so the check that nothing was left behind cannot meet
        // a link from an earlier case.
        std::string p = h->mnt + "/l" + std::to_string(n++);
        errno = 0;
        int rc = symlink(c.target.c_str(), p.c_str());
        EXPECT_EQ(c.want, rc == 0 ? 0 : errno) << c.what;
        char b[4096];
        ssize_t len = readlink(p.c_str(), b, sizeof b);
        if (c.want == 0) {
            // The target must come back in the mount's character set, byte for byte as it was
            // given. A failed readlink gives -1, which counts as an empty string here instead of
            // becoming a huge length.
            EXPECT_EQ(c.target, std::string(b, len > 0 ? static_cast<size_t>(len) : 0)) << c.what;
        } else {
            EXPECT_EQ(-1, len) << c.what << ": something was left behind";
            EXPECT_EQ(ENOENT, errno) << c.what;
        }
    }
}

}  // namespace
