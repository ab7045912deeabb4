// Policy daemon control calls.
#include "qvpolicy/lib/qvpolctl.h"
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <atomic>
#include <initializer_list>
#include <vector>
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolproto.h"

namespace {

// Process-wide switch read by credentials_may_go and set by qvpol_set_objs_cleartext. It starts at
// 0, so clear text to a remote daemon is refused until a caller opts in. Being atomic, it can be
// changed while other threads read it.
std::atomic<int> objs_cleartext{0};

// A null return means the open failed, and callers then pass ErrMsg straight on to fail. A stream
// that is returned belongs to the caller, who must end it with cleanup_status_stream on each path
// out.
status_stream_t *open_stream(const char *path, dm_fsid_t *fsid, uint64_t *key, char *ErrMsg, size_t ErrMsgSz)
{
    return create_status_stream(path, fsid, key, 0, ErrMsg, ErrMsgSz);
}

// Logs ErrMsg and hands back the code unchanged, so a caller can write its message and then return
// in one statement. ErrMsg must already hold text, because it is printed with %s.
int fail(const char *who, int code, char *ErrMsg)
{
    __zrfs_logfn(LOG_LVL_ERROR, "%s: %s\n", who, ErrMsg);
    return code;
}

// A null string counts as not too long, so optional arguments need no check first. The limit
// itself is allowed: with max 255, 255 characters pass and 256 fail.
bool too_long(const char *s, size_t max) { return s != nullptr && strlen(s) > max; }

// The first text longer than its limit writes its reason: true when one was.
struct LenCheck {
    const char *value;
    int max;
    // Used directly as a format string with max as its one argument, so it must contain exactly
    // one %d and must never come from outside data.
    const char *fmt;    // takes the limit
};
// Checks run in list order and stop at the first failure, so the order of the entries decides
// which message the caller sees. ErrMsg is untouched when all entries fit.
bool any_too_long(std::initializer_list<LenCheck> checks, char *ErrMsg, size_t ErrMsgSz)
{
    for (const LenCheck &c : checks)
        if (too_long(c.value, static_cast<size_t>(c.max))) {
            ZrSnprintf(ErrMsg, ErrMsgSz, c.fmt, c.max);
            return true;
        }
    return false;
}
const char *const kUserLong = "username too long (max %d).\n";
const char *const kPassLong = "password too long (max %d).\n";
const char *const kCertLong = "cacertfile path too long (max %d).\n";
const char *const kCapathLong = "capath too long (max %d).\n";
bool empty(const char *s) { return s == nullptr || s[0] == 0; }

// Credentials may leave only over the local socket to a root daemon, or
// in clear text when the caller allowed it.
bool credentials_may_go(status_stream_t *s, char *ErrMsg, size_t ErrMsgSz)
{
    if (status_stream_peer_is_local_root(s))
        return true;
    // The flag is read at the moment of each check, so a change affects the next request and not
    // one already allowed. This path leaves a warning in the log, while the local root path is
    // silent.
    if (objs_cleartext.load()) {
        __zrfs_logfn(LOG_LVL_WARN, "Object-store credentials sent in clear text to a remote qvpolicyd.\n");
        return true;
    }
    ZrSnprintf(ErrMsg, ErrMsgSz,
               "Object-store credentials go only to a local qvpolicyd running as root; clear text to a remote "
               "daemon is not allowed.\n");
    return false;
}

// Sends a request whose payload holds credentials, then clears every copy.
int send_secret(status_stream_t *s, uint16_t cmd, uint8_t *payload, size_t len)
{
    int r = send_rep_command_sync(s->out, cmd, payload, len);
    explicit_bzero(payload, len);
    // The payload wipe above covers only the caller's buffer; the stream is scrubbed separately,
    // after the send has finished with it.
    status_stream_scrub(s);
    return r;
}

// Providers that follow the S3 rules in qvpol_was_connectivity: virtual hosting is allowed, auth
// method 9 is required, and both username and password must be given.
bool s3_type(int provider)
{
    return provider == 2 || provider == 3 || provider == 4 || provider == 5 || provider == 6 || provider == 9;
}

}  // namespace

// Any nonzero value allows clear text, and 0 forbids it again.
void qvpol_set_objs_cleartext(int allow) { objs_cleartext.store(allow); }

// Maps the subsystem to a command and the action to an option, then runs both over a fresh stream.
// Arguments are checked before the stream is opened, and those failures return 22; a failed open
// returns -1. For IS_SUSPENDED the return value is the state itself, 0 or 1, so its errors must be
// negative.
int qvpol_subsys_ctrl(const char *Qvpol_Path, qvpol_subsys_t Qvpol_Subsys, qvpol_action_t Qvpol_Action,
                      uint64_t Qvpol_Keynbr, uint64_t Qvpol_Age, uint64_t Qvpol_Space, char *ErrMsg, size_t ErrMsgSz)
{
    const char *who = "qvpol_subsys_ctrl";
    int cmd;
    switch (Qvpol_Subsys) {
    case QVPOL_SUBSYS_INGEST:
        // INGEST accepts an age and a key but no space value.
        if (Qvpol_Space != 0) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "Error(%d): Invalid INGEST option sz=0x%lx", 22,
                       static_cast<unsigned long>(Qvpol_Space));
            return fail(who, 22, ErrMsg);
        }
        cmd = REP_INGEST_CTL;
        break;
    // TRUNCATE is the one subsystem with no argument check here; key, age and space all go through
    // as given.
    case QVPOL_SUBSYS_TRUNCATE:
        cmd = REP_TRUNCATE_CTL;
        break;
    case QVPOL_SUBSYS_REPLICATE:
        // REPLICATE takes none of the three values, so any nonzero one is rejected.
        if (Qvpol_Age != 0 || Qvpol_Keynbr != 0 || Qvpol_Space != 0) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "Error(%d): Invalid REPLICATE optionage=0x%lx key=0x%lx sz=0x%lx", 22,
                       static_cast<unsigned long>(Qvpol_Age), static_cast<unsigned long>(Qvpol_Keynbr),
                       static_cast<unsigned long>(Qvpol_Space));
            return fail(who, 22, ErrMsg);
        }
        cmd = REP_REPLICATE_CTL;
        break;
    default:
        ZrSnprintf(ErrMsg, ErrMsgSz, "Error(%d): Invalid subsystem %d for %s", 22, static_cast<int>(Qvpol_Subsys),
                   Qvpol_Path ? Qvpol_Path : "(null)");
        return fail(who, 22, ErrMsg);
    }
    // Each action is a separate bit. Suspending INGEST, for example, sends REP_INGEST_CTL with
    // option 8.
    int opt;
    switch (Qvpol_Action) {
    case QVPOL_ACTION_WAIT: opt = 4; break;
    case QVPOL_ACTION_SUSPEND: opt = 8; break;
    case QVPOL_ACTION_RESUME: opt = 16; break;
    case QVPOL_ACTION_IS_SUSPENDED: opt = 32; break;
    default:
        ZrSnprintf(ErrMsg, ErrMsgSz, "Error(%d): Invalid ingest control action %d for %s", 22,
                   static_cast<int>(Qvpol_Action), Qvpol_Path ? Qvpol_Path : "(null)");
        return fail(who, 22, ErrMsg);
    }
    dm_fsid_t fsid;
    uint64_t key;
    status_stream_t *s = open_stream(Qvpol_Path, &fsid, &key, ErrMsg, ErrMsgSz);
    if (s == nullptr)
        return fail(who, -1, ErrMsg);
    // Space goes before Age here, the reverse of this function's own parameter order. Both have
    // the same type, so take care when editing the call.
    int r = run_event_cmd_args(s, Qvpol_Path, cmd, opt, Qvpol_Keynbr, Qvpol_Space, Qvpol_Age);
    cleanup_status_stream(s);
    // What counts as success depends on the action: suspend and resume accept 0 or 1, the state
    // query returns 0 or 1 as its answer, and wait accepts only 0.
    switch (Qvpol_Action) {
    case QVPOL_ACTION_SUSPEND:
    case QVPOL_ACTION_RESUME:
        if (r == 0 || r == 1)
            return 0;
        break;
    case QVPOL_ACTION_IS_SUSPENDED:
        if (r == 0 || r == 1)
            return r;
        ZrSnprintf(ErrMsg, ErrMsgSz, "Error(%d): Failed to get suspend/resume state for \"%s\".", r, Qvpol_Path);
        // A positive error is negated so that it cannot be taken for a state: 5 becomes -5, while
        // -3 stays -3.
        return fail(who, r < 0 ? r : -r, ErrMsg);
    default:
        if (r == 0)
            return 0;
        break;
    }
    ZrSnprintf(ErrMsg, ErrMsgSz, "Error(%d): Ingest control action %d failed for \"%s\".", r,
               static_cast<int>(Qvpol_Action), Qvpol_Path);
    return fail(who, r, ErrMsg);
}

// Runs one replication request on its own stream. The handle is used only in the debug trace; the
// directory is chosen by Path alone.
int qvpol_replicate(struct qvpol_hndl_s *Qvpol_hndl, const char *Path, int Force, int Test, int Wait, char *ErrMsg,
                    size_t ErrMsgSz)
{
    const debug_facility &api = facilities[1];
    // The flags pointer may be null, so it is tested before its first entry is read.
    if (api.debug_flags != nullptr && (api.debug_flags[0] & 0x1))
        __zrfs_debugfn(1, "qvpol_replicate(hndl=%p, path=%s)\n", static_cast<void *>(Qvpol_hndl), Path ? Path : "");
    dm_fsid_t fsid;
    uint64_t key;
    status_stream_t *s = open_stream(Path, &fsid, &key, ErrMsg, ErrMsgSz);
    if (s == nullptr)
        return fail("qvpol_replicate", -1, ErrMsg);
    int r = run_replicate_cmd(s, Path, Force, Test, 0, Wait);
    cleanup_status_stream(s);
    // Result 14 is accepted only when the caller did not ask to wait. With Wait set, it is
    // reported as a failure like any other nonzero code.
    if (r == 0 || (r == 14 && !Wait))
        return 0;
    ZrSnprintf(ErrMsg, ErrMsgSz, "Replication failed for \"%s\" %s", Path,
               replication_failure_reason(static_cast<uint32_t>(r)));
    return fail("qvpol_replicate", r, ErrMsg);
}

// On success the open stream is handed out through Qvpol_stream, and the caller must later pass it
// to qvpol_rep_progress_close. The out pointer is cleared first and set only at the end, so it
// stays null on every failure.
int qvpol_rep_progress_open(const char *Qvpol_path, void **Qvpol_stream, char *ErrMsg, size_t ErrMsgSz)
{
    *Qvpol_stream = nullptr;
    dm_fsid_t fsid;
    // Starts at 0 so that the test below has a defined value even if opening the stream does not
    // set a key.
    uint64_t key = 0;
    status_stream_t *s = open_stream(Qvpol_path, &fsid, &key, ErrMsg, ErrMsgSz);
    if (s == nullptr)
        return fail("qvpol_rep_progress_open", -1, ErrMsg);
    // A key of 0 means there is nothing to query. The stream is already open by now, so it has to
    // be cleaned up before returning.
    if (key == 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "%s is not replication source directory.\n", Qvpol_path);
        cleanup_status_stream(s);
        return fail("qvpol_rep_progress_open", -1, ErrMsg);
    }
    // The directory is identified to the daemon by the fsid and key obtained when the stream was
    // opened, not by its path.
    pol_query_t q = {fsid, key};
    uint8_t raw[16];
    pol_encode_query(&q, raw, sizeof raw);
    if (send_rep_command_sync(s->out, REP_LIST_PROGRESS, raw, sizeof raw) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Failed to send out REP_LIST_PROGRESS command.\n");
        cleanup_status_stream(s);
        return fail("qvpol_rep_progress_open", -1, ErrMsg);
    }
    *Qvpol_stream = s;
    return 0;
}

// Reads one progress record per call from a stream made by qvpol_rep_progress_open. Qvpol_progress
// must point to room for a whole progress_info_t. Returns the record's own prog_retcode, or -1 for
// a null argument or an unusable reply.
int qvpol_rep_progress_get(void *Qvpol_stream, void *Qvpol_progress)
{
    if (Qvpol_stream == nullptr || Qvpol_progress == nullptr)
        return -1;
    status_stream_t *s = static_cast<status_stream_t *>(Qvpol_stream);
    uint8_t buf[POL_REPORT_BUF];
    uint32_t len = 0;
    // A record under the fixed size would leave part of the caller's record
    // unset: refused.
    if (extract_rep_cmd(s->in, buf, sizeof buf, &len) != REP_LIST_PROGRESS || len < PROGRESS_INFO_SIZE)
        return -1;
    // Decoding goes into a local first, so the caller's record is left as it was when decoding
    // fails.
    progress_info_t p;
    if (pol_decode_progress(buf, len, &p) != 0)
        return -1;
    memcpy(Qvpol_progress, &p, sizeof p);
    return static_cast<int>(p.prog_retcode);
}

// Ends a stream from qvpol_rep_progress_open. The caller's pointer is not cleared, so it must not
// be used again.
int qvpol_rep_progress_close(void *Qvpol_stream)
{
    if (Qvpol_stream == nullptr)
        return -1;
    cleanup_status_stream(static_cast<status_stream_t *>(Qvpol_stream));
    return 0;
}

// On entry *cnt is the number of slots in list; on success it becomes the count reported by the
// daemon, cut to that room. Names are stored with strdup, so the caller frees them. All arguments
// are checked before the stream is opened.
int qvpol_get_container_list(const char *Qvpol_path, const char *url, int provider, int auth_method,
                             const char *username, const char *password, int server_auth, const char *cacertfile,
                             const char *capath, int *cnt, char **list, char *ErrMsg, size_t ErrMsgSz)
{
    const char *who = "qvpol_get_container_list";
    if (any_too_long({{username, 255, kUserLong}, {password, 255, kPassLong}, {cacertfile, 511, kCertLong},
                      {capath, 511, kCapathLong}},
                     ErrMsg, ErrMsgSz))
        return fail(who, -1, ErrMsg);
    // A positive count is needed below, where it sizes the written vector and bounds each store
    // into list.
    if (cnt == nullptr || *cnt <= 0 || list == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "cnt %d must be greater than 0.\n", cnt ? *cnt : 0);
        return fail(who, -1, ErrMsg);
    }
    if (url == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "url cannot be NULL.\n");
        return fail(who, -1, ErrMsg);
    }
    if (too_long(url, 1023)) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "url too long (max %d).\n", 1023);
        return fail(who, -1, ErrMsg);
    }
    // Kept apart because *cnt is overwritten while replies are read, and the slot limit must stay
    // the caller's original one.
    const int room = *cnt;
    objs_header_info_t *req = static_cast<objs_header_info_t *>(calloc(1, sizeof(objs_header_info_t)));
    uint8_t *raw = static_cast<uint8_t *>(malloc(CONTAINER_LIST_STAT_SIZE));
    container_list_stat_t *ans = static_cast<container_list_stat_t *>(malloc(sizeof(container_list_stat_t)));
    // Any of the three may have succeeded, and free accepts null, so all are released together.
    if (req == nullptr || raw == nullptr || ans == nullptr) {
        free(req);
        free(raw);
        free(ans);
        ZrSnprintf(ErrMsg, ErrMsgSz, "Out of memory.\n");
        return fail(who, -1, ErrMsg);
    }
    req->provider = static_cast<int16_t>(provider);
    req->auth_method = static_cast<int16_t>(auth_method);
    req->server_auth = static_cast<int16_t>(server_auth);
    // The field has 16 bits, so a larger room is capped: 40000 slots are sent as 32767 instead of
    // wrapping to a negative number.
    req->max_cnt = static_cast<int16_t>(room > 32767 ? 32767 : room);
    snprintf(req->username, sizeof req->username, "%s", username ? username : "");
    snprintf(req->password, sizeof req->password, "%s", password ? password : "");
    snprintf(req->cacertfile, sizeof req->cacertfile, "%s", cacertfile ? cacertfile : "");
    snprintf(req->capath, sizeof req->capath, "%s", capath ? capath : "");
    snprintf(req->url, sizeof req->url, "%s", url);
    pol_encode_objs_header(req, raw, OBJS_HEADER_INFO_SIZE);
    // The struct holds the password, so it is wiped before its memory goes back to the heap.
    // explicit_bzero is used because a plain memset just before free may be optimised away.
    explicit_bzero(req, sizeof *req);
    free(req);

    int result = -1;
    int added = 0;
    // Records which slots this call has filled. It decides what may be freed, both when a slot is
    // stored again and in the cleanup at the end.
    std::vector<bool> written(static_cast<size_t>(room), false);
    dm_fsid_t fsid;
    uint64_t key;
    status_stream_t *s = open_stream(Qvpol_path, &fsid, &key, ErrMsg, ErrMsgSz);
    if (s == nullptr) {
        // send_secret is not reached on this path or the next, so the encoded credentials must be
        // wiped here.
        explicit_bzero(raw, OBJS_HEADER_INFO_SIZE);
    } else if (!credentials_may_go(s, ErrMsg, ErrMsgSz)) {
        explicit_bzero(raw, OBJS_HEADER_INFO_SIZE);
    } else if (send_secret(s, REP_LIST_CONTAINERS, raw, OBJS_HEADER_INFO_SIZE) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Failed to send out REP_LIST_CONTAINERS command.\n");
    } else {
        // Slot where the next record's names begin, carried from one reply to the next.
        int pos = 0;
        // The answer may span several records. Reading goes on until REP_DONE, even after a record
        // with an error code, and result keeps the code of the last record read.
        for (;;) {
            uint32_t len = 0;
            // The request buffer is reused for replies, which is possible because send_secret has
            // finished with the request and cleared it.
            int type = extract_rep_cmd(s->in, raw, CONTAINER_LIST_STAT_SIZE, &len);
            // Negative counts are refused as well, because cur_cnt moves pos, and a negative pos
            // would give a slot before the start of list.
            if ((type != REP_LIST_CONTAINERS && type != REP_DONE) || pol_decode_container_stat(raw, len, ans) != 0 ||
                ans->cnt < 0 || ans->cur_cnt < 0) {
                ZrSnprintf(ErrMsg, ErrMsgSz, "Failed to receive response from qvpolicyd.\n");
                result = -1;
                break;
            }
            result = ans->retCode;
            if (ans->retCode != 0) {
                ZrSnprintf(ErrMsg, ErrMsgSz, "%s", ans->errMsg);
            } else {
                // Never more than the caller has room for.
                *cnt = ans->cnt < room ? ans->cnt : room;
                // The names lie in the 2048-byte area; none is taken past
                // it, and none is stored past the caller's count. The
                // caller's entries may hold anything: only a name this call
                // stored there itself is ever freed.
                size_t at = 0;
                for (int i = 0; i < ans->cnt && at < CONTAINER_LIST_AREA; i++) {
                    const char *name = ans->container_list + at;
                    size_t n = strnlen(name, CONTAINER_LIST_AREA - at);
                    // No terminator was found inside the area, so the name is cut off and is
                    // dropped. With a 2048-byte area and at = 2040, eight bytes without a zero
                    // give n = 8, and 2048 stops the loop.
                    if (at + n >= CONTAINER_LIST_AREA)
                        break;
                    if (pos + i < room) {
                        size_t slot = static_cast<size_t>(pos + i);
                        // The loop is bounded by cnt but pos advances by cur_cnt, so records can
                        // overlap. With cnt 3 and cur_cnt 2, the first record may fill slots 0 to
                        // 2, and the next starts at slot 2 and replaces it; the earlier string is
                        // freed first.
                        if (written[slot])
                            free(list[slot]);
                        list[slot] = strdup(name);
                        written[slot] = true;
                        added++;
                    }
                    // Steps over the name and its terminator, also when the name had no slot.
                    at += n + 1;
                }
                pos += ans->cur_cnt;
            }
            if (type == REP_DONE)
                break;
        }
    }
    if (s != nullptr)
        cleanup_status_stream(s);
    explicit_bzero(raw, CONTAINER_LIST_STAT_SIZE);
    free(raw);
    free(ans);
    // With a result of -1, the names stored so far are freed and their slots set to null, so the
    // caller gets no partial list. Slots this call never wrote keep their contents.
    if (result == -1 && added > 0)
        for (size_t i = 0; i < written.size(); i++)
            if (written[i]) {
                free(list[i]);
                list[i] = nullptr;
            }
    if (result != 0)
        return fail(who, result, ErrMsg);
    return 0;
}

// Checks the arguments, builds the store's URL, and asks the daemon to try the connection. The
// order of the checks matters: later ones rely on earlier ones having ruled out null strings.
// Returns 0, -1 for a local or transport failure, or the daemon's own nonzero code.
int qvpol_was_connectivity(const char *Qvpol_path, int provider, int use_https, int vhost, const char *host, int port,
                           const char *container, int auth_method, const char *username, const char *password,
                           int server_auth, const char *cacertfile, const char *capath, char *ErrMsg,
                           size_t ErrMsgSz)
{
    const char *who = "qvpol_was_connectivity";
    const char *service = provider == 1 ? "/namespace" : "";
    if (vhost) {
        if (!s3_type(provider)) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "virtual hosting is only valid for AWS S3 REST interface.\n");
            return fail(who, -1, ErrMsg);
        }
        // Also protects the prefix comparison further down, which calls strlen on container when
        // vhost is set.
        if (empty(container)) {
            ZrSnprintf(ErrMsg, ErrMsgSz, "bucket name is required for virtual hosting style.\n");
            return fail(who, -1, ErrMsg);
        }
    }
    if (s3_type(provider) && auth_method != 9) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Only AWS Signature Version 2 is supported  for AWS S3 authentication.\n");
        return fail(who, -1, ErrMsg);
    }
    if (any_too_long({{container, 255, "container too long (max %d).\n"}}, ErrMsg, ErrMsgSz))
        return fail(who, -1, ErrMsg);
    if (empty(host)) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "host name cannot be NULL.\n");
        return fail(who, -1, ErrMsg);
    }
    if (any_too_long({{host, 255, "host name too long (max %d).\n"}}, ErrMsg, ErrMsgSz))
        return fail(who, -1, ErrMsg);
    // Both strings are known to be non-null here. Case is ignored, so bucket "logs" matches host
    // "LOGS.example".
    if (vhost && strncasecmp(host, container, strlen(container)) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "bucket (%s) must be the prefix of host(%s) if virtual hosting style is used.\n",
                   container, host);
        return fail(who, -1, ErrMsg);
    }
    if (any_too_long({{username, 255, kUserLong}, {password, 255, kPassLong}}, ErrMsg, ErrMsgSz))
        return fail(who, -1, ErrMsg);
    if (s3_type(provider) && (empty(username) || empty(password))) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "access key ID and secret access key must be specified for AWS S3 protocol.\n");
        return fail(who, -1, ErrMsg);
    }
    if (any_too_long({{cacertfile, 511, kCertLong}, {capath, 511, kCapathLong}}, ErrMsg, ErrMsgSz))
        return fail(who, -1, ErrMsg);
    // One of the two certificate locations is enough, and plain http needs neither.
    if (use_https && empty(cacertfile) && empty(capath)) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "cacertfile or capath must be specified to use https.\n");
        return fail(who, -1, ErrMsg);
    }
    was_conn_info_t *req = static_cast<was_conn_info_t *>(calloc(1, sizeof(was_conn_info_t)));
    if (req == nullptr) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Out of memory.\n");
        return fail(who, -1, ErrMsg);
    }
    req->provider = static_cast<int16_t>(provider);
    req->auth_method = static_cast<int16_t>(auth_method);
    req->vhost = static_cast<int16_t>(vhost);
    req->server_auth = static_cast<int16_t>(server_auth);
    snprintf(req->container, sizeof req->container, "%s", container ? container : "");
    snprintf(req->username, sizeof req->username, "%s", username ? username : "");
    snprintf(req->password, sizeof req->password, "%s", password ? password : "");
    snprintf(req->cacertfile, sizeof req->cacertfile, "%s", cacertfile ? cacertfile : "");
    snprintf(req->capath, sizeof req->capath, "%s", capath ? capath : "");
    const char *scheme = use_https ? "https" : "http";
    // With virtual hosting the bucket is already part of the host name, so it is not repeated in
    // the path.
    bool with_container = !empty(container) && !vhost;
    if (port != 0 && with_container)
        snprintf(req->url, sizeof req->url, "%s://%s:%d%s/%s", scheme, host, port, service, container);
    else if (with_container)
        snprintf(req->url, sizeof req->url, "%s://%s%s/%s", scheme, host, service, container);
    else if (port != 0)
        snprintf(req->url, sizeof req->url, "%s://%s:%d%s", scheme, host, port, service);
    else
        snprintf(req->url, sizeof req->url, "%s://%s%s", scheme, host, service);
    uint8_t raw[WAS_CONN_INFO_SIZE];
    pol_encode_was_conn_info(req, raw, sizeof raw);
    explicit_bzero(req, sizeof *req);
    free(req);

    dm_fsid_t fsid;
    uint64_t key;
    status_stream_t *s = open_stream(Qvpol_path, &fsid, &key, ErrMsg, ErrMsgSz);
    // The null test comes first so that credentials_may_go only sees an open stream. Either
    // failure has already put its text in ErrMsg.
    if (s == nullptr || !credentials_may_go(s, ErrMsg, ErrMsgSz)) {
        // The encoded request sits on the stack and was not sent, so it is wiped here; otherwise
        // send_secret does it.
        explicit_bzero(raw, sizeof raw);
        if (s != nullptr)
            cleanup_status_stream(s);
        return fail(who, -1, ErrMsg);
    }
    if (send_secret(s, REP_CHECK_OBJS_CONN, raw, sizeof raw) != 0) {
        cleanup_status_stream(s);
        ZrSnprintf(ErrMsg, ErrMsgSz, "Failed to send out REP_CHECK_OBJS_CONN command.\n");
        return fail(who, -1, ErrMsg);
    }
    uint8_t buf[WAS_CONN_STAT_SIZE];
    uint32_t len = 0;
    was_conn_stat_t st;
    int type = extract_rep_cmd(s->in, buf, sizeof buf, &len);
    // The reply is already in buf, so the stream can be closed before the reply is checked, and
    // the exits below need no cleanup.
    cleanup_status_stream(s);
    // Exactly one record is expected, so anything but REP_DONE is an error, unlike the container
    // list, which also takes intermediate records.
    if (type != REP_DONE || pol_decode_was_conn_stat(buf, len, &st) != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Failed to receive response from qvpolicyd.\n");
        return fail(who, -1, ErrMsg);
    }
    if (st.retCode != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "%s", st.errMsg);
        return fail(who, st.retCode, ErrMsg);
    }
    return 0;
}

// Asks the daemon to reload one kind of configuration. Each local refusal has its own code: 13 for
// privileges, 22 for the config type, and 107 when the stream cannot be opened, where the other
// calls return -1.
int qvpol_reload_config(const char *Qvpol_path, const char *Config, char *ErrMsg, size_t ErrMsgSz)
{
    const char *who = "qvpol_reload_config";
    // Refuses to run when the real and effective user ids differ, as in a set-user-ID program
    // started by another user. It does not require root.
    if (ZrGetUid() != ZrGetEuid()) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Insufficient privileges.\n");
        return fail(who, 13, ErrMsg);
    }
    // The null test must come first, since strcasecmp needs a valid string. Case is ignored, so
    // "OBJS" is accepted and is passed on as the caller wrote it.
    if (Config == nullptr || strcasecmp(Config, "objs") != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "Invaid config type, only 'objs' is supported.\n");
        return fail(who, 22, ErrMsg);
    }
    dm_fsid_t fsid;
    uint64_t key;
    status_stream_t *s = open_stream(Qvpol_path, &fsid, &key, ErrMsg, ErrMsgSz);
    if (s == nullptr)
        return fail(who, 107, ErrMsg);
    int r = send_reload_config(s, REP_RELOAD_CONFIG, Config);
    cleanup_status_stream(s);
    if (r != 0) {
        ZrSnprintf(ErrMsg, ErrMsgSz, "REP_RELOAD_CONFIG command failed.\n");
        return fail(who, r, ErrMsg);
    }
    return 0;
}
