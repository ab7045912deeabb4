// Candidate paths: the explicit path list, the pattern scan through the
// device seam, and the probe that identifies one path.
#include "fsmlib/discover_int.h"
#include "fsmlib/devaccess.h"
#include "fsmlib/extprog.h"
#include "fsmlib/label.h"
#include "fsmlib/scsi.h"
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace dscint;

namespace {

// Turns an explicit list or file-name patterns into an array of probed candidate paths.
// disk_scan_explicit_config chooses the source, and read_list cuts it into words for list_word,
// which keeps one pending candidate: refine adds settings to it until the next device, wildcard or
// directory word, or the end of the list, makes probe_pending probe it. Patterns go through
// disk_scan_glob, which expands them and probes each match. Both ways end in disk_scan_try_device,
// which opens, identifies and closes the path and appends a copy to the caller's array.
int next_char(line_reader *r)
{
    // The cast to unsigned char keeps byte 0xFF at 255, apart from the -1 that means the end.
    // Memory comes first, then the stream, then the descriptor, so a reader should have just one
    // source set.
    if (r->mem != nullptr)
        return r->pos < r->memlen ? (unsigned char)r->mem[r->pos++] : -1;
    if (r->fp != nullptr) {
        int c = fgetc(r->fp);
        return c == EOF ? -1 : c;
    }
    if (r->pos >= r->have) {
        if (r->eof || r->fd < 0)
            return -1;
        ssize_t n;
        do
            n = dev_read(r->fd, r->buf, sizeof r->buf);
        while (n < 0 && errno == EINTR);
        // A read error ends the input just like the end of the file. eof is remembered, so the
        // descriptor is not read again afterwards.
        if (n <= 0) {
            r->eof = true;
            return -1;
        }
        r->have = (size_t)n;
        r->pos = 0;
    }
    return (unsigned char)r->buf[r->pos++];
}

bool has_magic(const std::string &s) { return s.find_first_of("*?[") != std::string::npos; }

// The file-name pattern matching of the system, over the device seam: each
// component with a wildcard is matched against its directory's entries in
// directory order (no sorting; a leading period must be matched explicitly);
// a match must exist.
void expand(const std::string &prefix, bool absolute, const std::vector<std::string> &comps, size_t i,
            std::vector<std::string> *out)
{
    // An empty prefix means that no component has been placed yet: "dev" becomes "/dev" for an
    // absolute pattern and stays "dev" for a relative one. Later components are joined with a
    // slash.
    auto join = [&](const std::string &name) {
        return prefix.empty() ? (absolute ? "/" + name : name) : prefix + "/" + name;
    };
    // All components are placed. Components without wildcards were joined unchecked, so this is
    // where a path is proved to exist; one that does not is dropped quietly.
    if (i == comps.size()) {
        struct stat st;
        if (!prefix.empty() && dev_stat(prefix.c_str(), &st) == 0)
            out->push_back(prefix);
        return;
    }
    const std::string &comp = comps[i];
    if (!has_magic(comp)) {
        expand(join(comp), absolute, comps, i + 1, out);
        return;
    }
    std::string dir = prefix.empty() ? (absolute ? "/" : ".") : prefix;
    std::vector<std::string> names;
    // The names are collected first and the recursion starts only after the listing is done, so
    // directory listings are not nested.
    auto collect = [](void *arg, const char *name) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
    };
    // A directory that cannot be listed just gives no matches; the other branches of the expansion
    // go on.
    if (dev_list_dir(dir.c_str(), collect, &names) != 0)
        return;
    for (const std::string &name : names) {
        if (name == "." || name == "..")
            continue;
        // FNM_PERIOD keeps "*" from matching a name that starts with a period.
        if (fnmatch(comp.c_str(), name.c_str(), FNM_PERIOD) == 0)
            expand(join(name), absolute, comps, i + 1, out);
    }
}

std::vector<std::string> seam_glob(const std::string &pattern)
{
    std::vector<std::string> comps;
    size_t start = 0;
    // Repeated and trailing slashes give no component: "/dev//sd*" splits into "dev" and "sd*".
    // The last piece moves start past the end of the text, which ends the loop.
    while (start <= pattern.size()) {
        size_t slash = pattern.find('/', start);
        if (slash == std::string::npos)
            slash = pattern.size();
        if (slash > start)
            comps.push_back(pattern.substr(start, slash - start));
        start = slash + 1;
    }
    std::vector<std::string> out;
    // An empty pattern, or one made only of slashes, has no components and therefore no matches.
    if (!comps.empty())
        expand("", !pattern.empty() && pattern[0] == '/', comps, 0, &out);
    return out;
}

void new_candidate(info_s *c)
{
    info_init(c);
    // The starting state is available alone. A usage= word can exchange it for standby, and since
    // this is an assignment, settings of a previous candidate do not survive.
    c->path_state = PATH_AVAILABLE;
}

const char *file_kind(mode_t m)
{
    if (S_ISDIR(m))
        return "directory";
    if (S_ISBLK(m))
        return "block device";
    if (S_ISCHR(m))
        return "character device";
    if (S_ISFIFO(m))
        return "fifo";
    if (S_ISSOCK(m))
        return "socket";
    return "not a regular file";
}

// A decimal number of the list: digits only, within 32 bits.
bool list_int(const char *s, int *out)
{
    // strtol would accept leading blanks and a sign, so the first character is tested here. "+5"
    // and an empty value are refused.
    if (*s < '0' || *s > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    // Trailing text and large values are refused: "12" passes, "12x" and "2147483648" do not. On
    // refusal *out keeps its old value.
    if (errno != 0 || *end != '\0' || v > INT32_MAX)
        return false;
    *out = (int)v;
    return true;
}

// One explicit list being read.
struct list_walk {
    const char *devname;    // only this device, or null
    // The array and its count belong to the caller and are only passed on to the probe, which may
    // move the array when it grows.
    int *count;
    info_s **array;
    int verbose;
    const char *source;     // for messages
    // Counts the pieces read_line returns, so a line longer than the buffer advances it more than
    // once.
    int lineno;
    info_s cand;
    // True from a device= word until its probe; only in that time does cand name a device and
    // accept further settings.
    bool pending;
};

void probe_pending(list_walk *w, bool at_end)
{
    if (!w->pending)
        return;
    info_s *c = &w->cand;
    // With a device name given, other device= entries of the list are passed over silently. The
    // names are compared as text, so another spelling of the same path does not match.
    if (w->devname == nullptr || strcmp(c->rawdevice, w->devname) == 0) {
        // A failed probe is reported and the list goes on; it does not affect the entries that
        // follow.
        if (disk_scan_try_device(c, w->count, w->array, w->verbose) != 0) {
            printf(at_end ? "%s: disk_scan_try_device erred <%s>\n" : "%s: disk_scan_try_device failed for <%s>\n",
                   CallerName, c->rawdevice);
            prt_dvhinfo(c);
        } else if (w->verbose >= 2) {
            printf("%s: Explicitly configured <%s>\n", CallerName, c->rawdevice);
            prt_dvhinfo(c);
        }
    }
    // Reset for the next device, which must not inherit an hba=, lun= or geometry= of this one.
    new_candidate(c);
    w->pending = false;
}

bool starts(const char *word, const char *key, const char **rest)
{
    // *rest is set only on a match: "hba=3" with key "hba=" leaves it at "3". Callers must not use
    // it after false.
    size_t n = strlen(key);
    if (strncmp(word, key, n) != 0)
        return false;
    *rest = word + n;
    return true;
}

// A word that refines the pending candidate; false when it is not one.
bool refine(info_s *c, const char *word)
{
    const char *v;
    if (starts(word, "usage=", &v)) {
        static const char *const passive[] = {"Passive", "passive", "Standby", "standby", "Secondary", "secondary"};
        // Only four characters are compared, so "Pass" is enough for "Passive". A value that
        // matches none is accepted and leaves the path available.
        for (const char *p : passive)
            if (strncmp(v, p, 4) == 0) {
                // The two bits are exchanged together, because the scan tests the available bit
                // first and would otherwise treat the path as active.
                c->path_state = (c->path_state | PATH_STANDBY) & ~PATH_AVAILABLE;
                break;
            }
        return true;
    }
    if (starts(word, "hba=", &v)) {
        // False makes list_word report the word as unknown; the id and its flag stay as they were
        // and the candidate is still probed.
        if (!list_int(v, &c->hba_id))
            return false;
        c->path_state |= PATH_HBA_SET;
        return true;
    }
    if (starts(word, "lun=", &v)) {
        if (!list_int(v, &c->lun_id))
            return false;
        c->path_state |= PATH_LUN_SET;
        return true;
    }
    if (starts(word, "failover=", &v)) {
        if (strcmp(v, "NO") == 0 || strcmp(v, "no") == 0)
            c->path_state |= PATH_NO_FAILOVER;
        else if (strcmp(v, "AVT") == 0 || strcmp(v, "avt") == 0)
            c->path_state |= PATH_AVT;
        else if (strcmp(v, "RDAC") == 0 || strcmp(v, "rdac") == 0)
            c->path_state |= PATH_RDAC;
        else
            return false;
        return true;
    }
    // The word is accepted so that it draws no message, but its value is not used.
    if (starts(word, "verify=", &v))
        return true;
    if (starts(word, "capacity=", &v)) {
        long cap;
        if (sscanf(v, "%ld", &cap) != 1 || cap < 0)
            return false;
        c->geom.capacity = (uint64_t)cap;
        c->path_state |= PATH_CAPACITY_SET;
        return true;
    }
    if (starts(word, "geometry=", &v)) {
        long cyl;
        int tpc, spt, bps;
        // All four numbers must be present and not negative before one of them is stored, so a
        // refused word leaves the geometry unchanged. "geometry=1000/16/63/512" gives 1000
        // cylinders, tpc 16, spt 63 and 512 bytes per sector.
        if (sscanf(v, "%ld/%d/%d/%d", &cyl, &tpc, &spt, &bps) != 4 || cyl < 0 || tpc < 0 || spt < 0 || bps < 0)
            return false;
        c->geom.cylinders = (uint64_t)cyl;
        c->geom.tpc = (uint32_t)tpc;
        c->geom.spt = (uint32_t)spt;
        c->geom.bps = bps;
        c->path_state |= PATH_GEOMETRY_SET;
        return true;
    }
    // Only the first six characters count, so "blockdev" and "blockdevice" both set the flag.
    if (strncmp(word, "blockd", 6) == 0) {
        c->info_flags |= INFO_BLOCKDEV;
        return true;
    }
    return false;
}

void list_word(list_walk *w, const char *word)
{
    const char *v;
    if (starts(word, "device=", &v)) {
        // The previous device ends where the next one begins. It must be probed before its name is
        // overwritten below.
        probe_pending(w, false);
        ZrSnprintf(w->cand.rawdevice, sizeof w->cand.rawdevice, "%s", v);
        w->pending = true;
        return;
    }
    // The pending device is probed first, which keeps the array in list order. Nothing is pending
    // afterwards, so a setting such as hba= right after a wildcard draws the message at the end.
    if (starts(word, "wildcard=", &v) || starts(word, "directory=", &v)) {
        probe_pending(w, false);
        disk_scan_glob(v, w->count, w->array, w->verbose);
        return;
    }
    if (w->pending) {
        // A word that is not understood is reported but does not discard the device it follows.
        if (!refine(&w->cand, word))
            fprintf(stderr, "%s: Unknown keyword in file \"%s\" on line # %d <%s>\n", CallerName, w->source,
                    w->lineno, word);
        return;
    }
    fprintf(stderr, "%s: Cannot understand <%s>\n", CallerName, word);
    fprintf(stderr, "%s:   Expecting device=, directory= or wildcard=\n", CallerName);
}

void read_list(line_reader *r, list_walk *w)
{
    char line[LIST_LINE_BUF];
    new_candidate(&w->cand);
    w->pending = false;
    // The pending candidate lives on from line to line, so "device=/dev/sda" on one line and
    // "hba=2" on the next describe the same device.
    while (read_line(r, line, sizeof line)) {
        w->lineno++;
        size_t n = strlen(line);
        // The newline goes first and the carriage return second, so lines ending in "\r\n" lose
        // both.
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = '\0';
        if (line[0] == '#')
            continue;
        for (const std::string &word : words(line, " \t,")) {
            // A word that starts with '#' ends the line. The first character can be read without a
            // length test, because words returns no empty ones.
            if (word[0] == '#')
                break;
            list_word(w, word.c_str());
        }
    }
    // No further device= word follows the last device, so it is probed here.
    probe_pending(w, true);
}

// "ZRPATHS" holding paths: each item becomes the line a list file would hold.
std::string items_as_list(const char *value)
{
    std::string text;
    for (const std::string &item : words(value, " \t")) {
        // Wildcards are tested before the trailing slash. "/dev/sda /dev/md/ /dev/sd[bc]" becomes
        // the lines "device=/dev/sda", "directory=/dev/md" and "wildcard=/dev/sd[bc]".
        if (item.find_first_of("*?[") != std::string::npos)
            text += "wildcard=" + item + "\n";
        else if (item.back() == '/')
            text += "directory=" + item.substr(0, item.size() - 1) + "\n";
        else
            text += "device=" + item + "\n";
    }
    return text;
}

}  // namespace

std::vector<std::string> dscint::words(const std::string &text, const char *separators)
{
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        // A run of separators yields no empty words: "a,,b" split at commas gives "a" and "b".
        // Callers rely on this when they look at the first or last character.
        if (end > start)
            v.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return v;
}

bool dscint::read_line(line_reader *r, char *line, size_t size)
{
    if (size == 0)
        return false;
    size_t n = 0;
    // One byte is kept back for the terminator, so a size of 255 returns at most 254 characters.
    while (n + 1 < size) {
        int c = next_char(r);
        if (c < 0)
            break;
        line[n++] = (char)c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    // A blank line still holds its newline and gives true; with a buffer of two bytes or more,
    // false means the end of the input.
    return n > 0;
}

int disk_scan_try_device(info_s *cand, int *count, info_s **array, int verbose)
{
    // The block name starts out equal to the raw name, so it is filled even when the probe fails
    // early.
    ZrSnprintf(cand->blkdevice, sizeof cand->blkdevice, "%s", cand->rawdevice);
    struct stat st;
    if (dev_stat(cand->rawdevice, &st) != 0) {
        if (verbose >= 2)
            printf("%s: Cannot find device \"%s\" - %s. Skipping.\n", CallerName, cand->rawdevice, strerror(errno));
        return -1;
    }
    cand->fd = cand->fd_cntl = -1;
    if (ZrOpen_Device_core(cand, verbose, 0, verbose <= 4) != 0) {
        if (verbose >= 5)
            fprintf(stderr, "ZrOpen_Device '%s' FAIL, errno %d @ line #%d\n", cand->rawdevice, errno, 2);
        return -1;
    }
    // Only devices are probed, judged by what was opened: the path may have
    // been replaced since the stat above.
    struct stat opened = {};
    if (dev_fstat(cand->fd, &opened) != 0 || !(S_ISBLK(opened.st_mode) || S_ISCHR(opened.st_mode))) {
        if (verbose >= 2)
            printf("%s: \"%s\" is not a device. Skipping.\n", CallerName, cand->rawdevice);
        ZrClose_Device(cand);
        return -1;
    }
    // Taken from the opened device, not from the earlier stat. The MD filter later compares this
    // number with the member devices it has to drop.
    cand->info_rawdev = (uint32_t)opened.st_rdev;
    int rc = identify_open_path(cand, verbose);
    // Saved before the close, which may change errno, so that the message below reports the
    // identification's own error.
    int err = errno;
    ZrClose_Device(cand);
    if (rc != 0) {
        if (verbose > 4)
            fprintf(stderr, "ZrOpen_Device = %d '%s', errno %d @ line # %d\n", rc, cand->rawdevice, err, 3);
        return -1;
    }
    // Without an array the call is a mere probe: the result is returned, and nothing is appended
    // or counted as progress.
    if (array == nullptr || count == nullptr)
        return 0;
    size_t bytes = ((size_t)*count + 1) * sizeof(info_s);
    info_s *grown = static_cast<info_s *>(realloc(*array, bytes));
    // A failed realloc leaves the old block valid and *array still points to it, so the candidates
    // found so far are kept and the caller can still free them.
    if (grown == nullptr) {
        if (*array == nullptr)
            fprintf(stderr, "%s: Cannot malloc %ld bytes\n", CallerName, (long)bytes);
        else
            fprintf(stderr, "%s: Cannot realloc 0x%lx bytes\n", CallerName, (unsigned long)bytes);
        return -1;
    }
    *array = grown;
    // Copied after the close, so the stored record holds no open descriptor of this probe.
    grown[*count] = *cand;
    (*count)++;
    scan_progress(SCAN_INC);
    return 0;
}

void disk_scan_glob(const char *patterns, int *count, info_s **array, int verbose)
{
    if (patterns == nullptr)
        return;
    if (verbose)
        printf("\n\t");
    int matches = 0;
    for (const std::string &word : words(patterns, " \t")) {
        for (const std::string &path : seam_glob(word)) {
            // Counts matches, usable or not; it only drives the dots, with a new line after every
            // 50.
            matches++;
            if (verbose) {
                putchar('.');
                if (matches % 50 == 0)
                    printf("\n\t");
                fflush(stdout);
            }
            info_s cand;
            // Each match gets a fresh record, and a failed probe is ignored, so the caller sees
            // the outcome only in count and array.
            new_candidate(&cand);
            ZrSnprintf(cand.rawdevice, sizeof cand.rawdevice, "%s", path.c_str());
            (void)disk_scan_try_device(&cand, count, array, verbose);
        }
    }
}

void disk_scan_traverse(const char *dirname, int, int *count, info_s **array, int verbose)
{
    disk_scan_glob(dirname, count, array, verbose);
}

int disk_scan_explicit_config(const char *devname, int *count, info_s **array, int verbose)
{
    list_walk w = {};
    w.devname = devname;
    w.count = count;
    w.array = array;
    w.verbose = verbose;

    const char *env = ZrGetenv("ZRPATHS");
    char path[512];
    if (env != nullptr) {
        // "none" switches off the configuration file too. The 0 makes ZrDskVolumes use its
        // built-in patterns.
        if (strcmp(env, "none") == 0)
            return 0;
        // A value starting with "/dev/" is itself the list; another value is taken as the name of
        // a list file.
        if (strncmp(env, "/dev/", 5) == 0) {
            // Read like a list file, from memory: no temporary file to make.
            std::string text = items_as_list(env);
            line_reader r;
            // The reader only points into text, so text has to stay unchanged until read_list
            // returns.
            r.mem = text.data();
            r.memlen = text.size();
            w.source = "$ZRPATHS";
            read_list(&r, &w);
            return 1;
        }
        if (strlen(env) > 255) {
            // A path cut to fit would name another file.
            fprintf(stderr, "%s: $ZRPATHS is longer than 255 characters, reverting to implicit scan.\n", CallerName);
            return 0;
        }
        ZrSnprintf(path, sizeof path, "%s", env);
    } else if (ZrSnprintf(path, sizeof path, "%s/zrpaths", dev_config_dir()) >= (int)sizeof path) {
        return 0;
    }

    struct stat st;
    if (dev_stat(path, &st) != 0) {
        if (verbose > 2)
            printf("%s: %s does not exist, trying %s.txt\n", CallerName, path, path);
        size_t len = strlen(path);
        bool found = false;
        // The suffix needs five bytes with its terminator: a length of 507 just fits the 512-byte
        // buffer, 508 does not. The suffix is tried for a name from the variable as well as for
        // the default one.
        if (len + 4 < sizeof path) {
            memcpy(path + len, ".txt", 5);
            found = dev_stat(path, &st) == 0;
        }
        if (!found) {
            if (verbose > 2)
                printf("%s: %s does not exist, reverting to implicit scan.\n", CallerName, path);
            return 0;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: <%s> is not a regular file - %s\n", CallerName, path, file_kind(st.st_mode));
        return 0;
    }
    w.source = path;
    line_reader r;
    // One execute bit, whoever it is for, makes the file a program. It is started with its own
    // path as sole argument, and its output is read as the list.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
        char *argv[] = {path, nullptr};
        zr_prog_t prog;
        if (zr_prog_start(path, argv, &prog) != 0) {
            fprintf(stderr, "%s: Cannot execute %s - %s\n", CallerName, path, strerror(errno));
            return 0;
        }
        r.fp = prog.out;
        // The output has to be read to its end before zr_prog_finish. The finishing result is
        // ignored, and the list counts as processed even when it was empty.
        read_list(&r, &w);
        (void)zr_prog_finish(&prog, nullptr);
        return 1;
    }
    // Opened without blocking and judged again by what was opened: the
    // name may have been replaced since the stat, by a FIFO for one.
    r.fd = dev_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r.fd < 0) {
        fprintf(stderr, "%s: Cannot open %s - %s\n", CallerName, path, strerror(errno));
        return 0;
    }
    // Zeroed so that a failed dev_fstat leaves mode 0, which file_kind reports as "not a regular
    // file" instead of reading unset memory.
    struct stat opened = {};
    if (dev_fstat(r.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        fprintf(stderr, "%s: <%s> is not a regular file - %s\n", CallerName, path, file_kind(opened.st_mode));
        dev_close(r.fd);
        return 0;
    }
    read_list(&r, &w);
    dev_close(r.fd);
    return 1;
}
