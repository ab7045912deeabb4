// The per-file operations of the policy tree walks and the per-file report.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "extapi/zrapi.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpollink.h"
#include "qvpolicy/lib/qvpolstore.h"
#include "qvpolicy/lib/qvpolwalk.h"

namespace {

// Single-bit forms of the event sets in qvpoldm.h, so the two must stay in step: READ, WRITE and
// TRUNCATE together make 0x70000, which is EVSET_DATA, and bits 28, 29 and 30 match
// EVSET_BLOCKLET, EVSET_QVPOLICY and EVSET_OK2PUNCH.
enum : dm_eventset_t {
    EV_READ = 1ull << 16, EV_WRITE = 1ull << 17, EV_TRUNCATE = 1ull << 18, EV_BLOCKLET = 1ull << 28,
    EV_QVPOLICY = 1ull << 29, EV_OK2PUNCH = 1ull << 30,
};
constexpr dm_token_t NO_TOKEN = -1;

// Symbolic links are not covered, so callers that must skip them test S_ISLNK as well.
bool special(const struct stat64 *st)
{
    return S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISSOCK(st->st_mode);
}
// A regular file whose allocated bytes are fewer than its size.
bool truncated(const struct stat64 *st)
{
    // st_blocks counts 512-byte units: 8 blocks are 4096 bytes, so a 1 MiB file with 8 blocks
    // passes and a 10-byte file with 8 blocks does not. Only the counts are compared, so a sparse
    // file passes too, and an empty file cannot.
    return S_ISREG(st->st_mode) && static_cast<int64_t>(st->st_blocks) * 512 < static_cast<int64_t>(st->st_size);
}
bool general_debug() { return qvpol_debug_flag(0); }

// A file opened by its handle, closed and freed at the end of the scope.
struct ByHandle {
    // Owns both the handle and the descriptor, so an instance must not be copied: two destructors
    // would release the same pair. A negative fd means the open failed, which callers check before
    // any use.
    void *h = nullptr;
    size_t hlen = 0;
    int fd = -1;
    ByHandle(char *path, int flags) { fd = open_path_by_handle(path, &h, &hlen, flags); }
    ~ByHandle()
    {
        // The close needs the handle, so the handle is freed only afterwards.
        if (fd >= 0) {
            dm_close_by_handle_nocache(h, hlen, fd);
            dm_handle_free(h, hlen);
        }
    }
};

}  // namespace

// Puts the policy's key, with no flags set, into the event attribute of directories and regular
// files. A directory is passed without its stat data, and a negative result becomes 1 for the
// walk.
int set_blocklet_properties(char *Path, qvp_progress_t *qvp_progress, struct stat64 *st, int flag, struct FTW *)
{
    if (S_ISLNK(st->st_mode) || special(st))
        return 0;
    return create_event_attr(Path, qvp_progress->Qvpa_Keynbr, 0, flag == FTW_D ? nullptr : st) < 0 ? 1 : 0;
}

// Asks for the whole file, from 0 to st_size, to be punched, with no policy and an age of 0. Only
// a failure to get the handle returns 1; the result of the truncation itself does not reach the
// walk.
int truncate_filespace(char *Path, qvp_progress_t *, struct stat64 *st, int flag, struct FTW *)
{
    if (flag == FTW_D || !S_ISREG(st->st_mode))
        return 0;
    void *h = nullptr;
    size_t hlen = 0;
    if (dm_path_to_handle_client(Path, &h, &hlen) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "dm_path_to_fshandle failed on path %s: %s.\n", Path, strerror(errno));
        return 1;
    }
    uint64_t space = 0;
    int r = truncate_file_by_handle(nullptr, h, hlen, nullptr, 0, 0, static_cast<uint64_t>(st->st_size), &space);
    if (r == 1 && general_debug())
        __zrfs_logfn(LOG_LVL_INFO, "Punched %s\n", Path);
    dm_handle_free(h, hlen);
    return 0;
}

// Files that already have all their blocks are left unopened, so a repeated walk retrieves just
// those that still look truncated.
int retrieve_filespace(char *Path, qvp_progress_t *, struct stat64 *st, int flag, struct FTW *)
{
    if (flag == FTW_D || !truncated(st))
        return 0;
    ByHandle f(Path, O_RDONLY);
    if (f.fd < 0) {
        fprintf(stderr, "Retrieve file %s failed: %s\n", Path, strerror(errno));
        return 1;
    }
    int rc = ZrApi_RetrieveFile(f.fd);
    if (rc != 0) {
        // The error number is the return value here, not errno.
        fprintf(stderr, "Retrieve file %s failed: %s\n", Path, strerror(rc));
        return 1;
    }
    if (g_qvpol_dbglvl > 5)
        printf("Retrieved %s\n", Path);
    return 0;
}

int fix_dmapi_events(char *Path, qvp_progress_t *, struct stat64 *st, int flag, struct FTW *)
{
    if (flag == FTW_D || !S_ISREG(st->st_mode))
        return 0;
    ByHandle f(Path, O_RDONLY);
    if (f.fd < 0)
        return 1;
    dm_eventset_t ev = 0;
    u_int n = 0;
    if (dm_get_eventlist_fd(f.fd, 0, NO_TOKEN, DM_EVENT_MAX, &ev, &n) != 0) {
        // Nothing known to be enabled: nothing to repair.
        __zrfs_logfn(LOG_LVL_WARN, "Event list read failed on %s: %s\n", Path, strerror(errno));
        return 0;
    }
    // Read or write events without the policy event mark a file to repair. For example, 0x30000
    // gets 0x20000000 added and 0x40000 cleared, while 0x20030000 is left as it is.
    if ((ev & (EV_READ | EV_WRITE)) && !(ev & EV_QVPOLICY)) {
        dm_eventset_t set = EV_QVPOLICY, clear = EV_TRUNCATE;
        if (dm_update_eventlist_fd(f.fd, 0, NO_TOKEN, &set, &clear, DM_EVENT_MAX) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "Event update failed\n");
            return 1;
        }
    }
    return 0;
}

// Order matters: the data comes back first, then the events are cleared, and the event attribute
// goes last. A failed retrieval returns before either is touched, so the file stays managed.
int remove_from_management(char *Path, qvp_progress_t *, struct stat64 *st, int flag, struct FTW *)
{
    if (S_ISLNK(st->st_mode) || special(st))
        return 0;
    ByHandle f(Path, O_RDONLY);
    if (f.fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "open_path_by_handle failed for %s: %s\n", Path, strerror(errno));
        return 1;
    }
    // A truncated file that the tiering check recognizes is not retrieved here, but its events and
    // attribute are still removed.
    if (flag != FTW_D && truncated(st) && !klr_present_on_file_fd(f.fd)) {
        if (general_debug())
            __zrfs_logfn(LOG_LVL_INFO, "Retrieving truncated file %s\n", Path);
        if (ZrApi_RetrieveFile(f.fd) != 0) {
            __zrfs_logfn(LOG_LVL_ERROR, "Failed to retrieve truncated file %s.\n", Path);
            return 1;
        }
        if (general_debug())
            __zrfs_logfn(LOG_LVL_INFO, "Retrieved truncated file %s\n", Path);
    }
    // Directories clear 0x50000000 and files 0x70000000; the policy event is left alone on a
    // directory.
    dm_eventset_t none = 0, clear = EV_BLOCKLET | EV_OK2PUNCH;
    if (flag != FTW_D)
        clear |= EV_QVPOLICY;
    // A failure here is logged only, and the attribute is still removed.
    if (dm_update_eventlist_fd(f.fd, 0, NO_TOKEN, &none, &clear, DM_EVENT_MAX) != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "dm_update_eventlist failed on %s, errno: %d\n", Path, errno);
    remove_event_attribute(f.fd);
    return 0;
}

int _qvp_reingest_file(char *Path, qvp_progress_t *, struct stat64 *st, int flag, struct FTW *)
{
    if (flag == FTW_D || !S_ISREG(st->st_mode))
        return 0;
    return reingest_file(Path, st) != 0 ? 1 : 0;
}

int report_filespace(char *Path, qvpol_op_t op, int mode, qvp_progress_t *, struct stat64 *st, int flag,
                     struct FTW *)
{
    report_filespace_to(stdout, Path, op, mode, st, flag);
    return 0;
}

// Collects the file's attribute and entries, sums what they cover, then prints. For the hole
// report, files that are fully covered, directories, links and special files print nothing. The
// result is 0 even when collection fails, so one unreadable file does not stop a walk.
int report_filespace_to(FILE *out, const char *Path, qvpol_op_t op, int mode, const struct stat64 *st, int flag)
{
    bool hole = op == QVPOL_OP_REPORT_HOLE;
    if (special(st) || S_ISLNK(st->st_mode)) {
        if (!hole)
            fprintf(out, "%s: Not a regular file.\n", Path);
        return 0;
    }
    event_attr_t ea{};
    ExtendedStat_t xs{};
    uint8_t *entries = nullptr;
    // The entry buffer belongs to this function from here on, so each return below has to free it.
    int count = collect_file_info(Path, 0, mode, &ea, &xs, &entries, nullptr);
    if (count < 0) {
        free(entries);
        return 0;
    }
    uint16_t f = ea.blk_flags;
    if (flag == FTW_D || S_ISDIR(st->st_mode)) {
        if (!hole) {
            // The private root label wins when both root bits are set.
            const char *label = (f & BLK_PRIVATE_ROOT) ? " ROOT (private)" : (f & BLK_POLICY_ROOT) ? " ROOT" : "";
            fprintf(out, "%s: [ %ld %ld]%s ", Path, static_cast<long>(ea.blk_key), static_cast<long>(st->st_ino),
                    label);
            fprintf(out, "%s%s%s\n", (f & BLK_NODEDUP) ? "NODEDUP " : "", (f & BLK_NOREP) ? "NOREP " : "",
                    (f & BLK_NOOBJS) ? "NOOBJS " : "");
        }
        free(entries);
        return 0;
    }
    // Entries come as the collector gathered them: object ids when the
    // flags say so (modes 2 and 3), else data tags.
    bool objids = (mode == 2 || mode == 3) && (f & BLK_OBJID_PRESENT);
    // Each entry is a 32-byte header followed by a 64-byte object id or a 16-byte tag, hence
    // strides of 96 and 48. A wrong choice would misread each entry after the first.
    size_t stride = objids ? CLOUD_ENTRY_SIZE : TAG_ENTRY_SIZE;
    int64_t covered = 0;
    // With entries, coverage is the sum of their ranges: 0-4096 and 8192-12288 give 8192, so a
    // 12288-byte file counts as having a hole. Without tags or ids, the allocated bytes stand in.
    if (f & (BLK_OBJID_PRESENT | BLK_TAG_PRESENT)) {
        for (int i = 0; i < count; i++) {
            extrep_entry_t e{};
            extrep_entry_decode(entries + i * stride, stride, &e);
            covered += static_cast<int64_t>(e.entry_end - e.entry_offset);
        }
    } else {
        covered = static_cast<int64_t>(st->st_blocks) * 512;
    }
    // An empty file ends here too, since 0 >= 0.
    if (hole && covered >= static_cast<int64_t>(st->st_size)) {
        free(entries);
        return 0;
    }
    fprintf(out, "%s\n   policy: %ld    inode: %ld\n    flags: ", Path, static_cast<long>(ea.blk_key),
            static_cast<long>(st->st_ino));
    static const struct {
        uint16_t bit;
        const char *word;
    } words[] = {{BLK_POLICY_ROOT, "ROOT "}, {BLK_TRUNCATED, "TRUNC "}, {BLK_NOTRUNC, "NOTRUNC "},
                 {BLK_NODEDUP, "NODEDUP "},  {BLK_NOREP, "NOREP "},     {BLK_NOOBJS, "NOOBJS "},
                 {BLK_REP_TARGET, "TARGET "}};
    for (const auto &w : words)
        if (f & w.bit)
            fputs(w.word, out);
    if (ea.blk_rep_status != 0)
        fputs("REPLICATED ", out);
    if (f & BLK_REP_STALE)
        fputs("REP_STALE ", out);
    if (f & BLK_TAG_ERROR)
        fputs("BLK_TAG_ERROR ", out);
    // TAG takes precedence if both bits are set.
    fputs(!(f & (BLK_OBJID_PRESENT | BLK_TAG_PRESENT)) ? "NO_TAG\n" : (f & BLK_TAG_PRESENT) ? "TAG\n" : "OBJECT_ID\n",
          out);
    tmspec_t mtime{static_cast<uint32_t>(st->st_mtim.tv_sec), static_cast<uint32_t>(st->st_mtim.tv_nsec)};
    format_time(out, const_cast<char *>("    mtime: "), &mtime, 1);
    format_time(out, const_cast<char *>("   ingest: "), &ea.blk_ingest_time, 1);
    fprintf(out, "     size: %12ld disk blocks: %ld\n", static_cast<long>(st->st_size), static_cast<long>(st->st_blocks));
    fprintf(out, "    seqno: %6d blk seqno: %6d\n", static_cast<int>(ea.blk_ino_seqno),
            static_cast<int>(ea.blk_attr_seqno));
    Policy_t *pol = nullptr;
    qvpol_crack_t ck{};
    if (QvPolCrackPath(Path, &ck) == 0) {
        // The key comes from the file's attribute and the file system from its path. The policy is
        // kept only if it has the cloud flag; otherwise it is released at once and pol goes back
        // to null, which the loop and the final release rely on.
        pol = lookup_policy(ck.fsid, nullptr, nullptr, ea.blk_key);
        if (pol != nullptr && !(pol->pol_config->polcfg_flags & POL_CLOUD)) {
            release_policy(pol);
            pol = nullptr;
        }
        if (pol != nullptr) {
            const char *id = pol->pol_config->polcfg_cloud_id;
            fprintf(out, "    objs-id: %s\n", id != nullptr && id[0] != 0 ? id : "<not set>");
        }
    }
    for (int i = 0; i < count; i++) {
        const uint8_t *raw = entries + i * stride;
        extrep_entry_t e{};
        extrep_entry_decode(raw, stride, &e);
        uint64_t len = e.entry_end - e.entry_offset;
        if (objids) {
            // The lookup is given the end of the entry's range in the representation, rep_offset +
            // len. Without a cloud policy there is no lookup, and the namespace prints as unknown.
            const char *container = pol != nullptr ? get_cloud_container(e.rep_offset + len, pol) : nullptr;
            // The precision limits the read to 64 bytes, so the id needs no terminating null.
            fprintf(out, "   offset: %12ld length: %10ld tag: %.*s namespace: %s\n", static_cast<long>(e.entry_offset),
                    static_cast<long>(len), CLOUD_OBJID_SIZE, reinterpret_cast<const char *>(raw + EXTREP_HDR_SIZE),
                    container != nullptr ? container : "<unknown>");
        } else {
            // Room for 16 bytes as 32 digits plus the null. Each snprintf writes its own null,
            // which the next one overwrites; the last byte fills positions 30 to 32.
            char hex[33];
            for (int b = 0; b < 16; b++)
                snprintf(hex + 2 * b, 3, "%02x", raw[EXTREP_HDR_SIZE + b]);
            fprintf(out, "   offset: %12ld length: %10ld tag: %s\n", static_cast<long>(e.entry_offset),
                    static_cast<long>(len), hex);
        }
        if (e.rep_offset != 0)
            fprintf(out, "    boffset: %9ld\n", static_cast<long>(e.rep_offset));
    }
    // Held until now because the loop's container lookups use the policy.
    if (pol != nullptr)
        release_policy(pol);
    free(entries);
    return 0;
}
