// The policy store.
#include "qvpolicy/lib/qvpolstore.h"
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include "libutil/zrenv.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpolutil.h"
#include "libutil/zrpanic.h"
#include "qvpolicy/lib/qvpolfields.h"

namespace {

// Keeps parsed policies in a hash table, loads them from the policy directory of a mount and
// rewrites their files. A lookup checks the inheritance chain and the table; on a miss or a stale
// entry it parses the file, merges inherited and built-in values and returns a counted handle. A
// change builds a record, validates it, writes and re-reads a temporary file, renames it into
// place and marks the cached entry stale. policy_lock covers the table, the reference counts and
// the changes; policy_dir_lock covers the directory cache and comes second when both are needed.
pthread_mutex_t policy_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards pol_dir_cache and pol_dir_cnt. It is taken while policy_lock is held, so code holding
// this one must not go on to take policy_lock, or two threads can block each other.
pthread_mutex_t policy_dir_lock = PTHREAD_MUTEX_INITIALIZER;
// Separate from policy_lock because need_pol_ras is also a hook for validation, which runs inside
// lookups and changes that already hold policy_lock. A default mutex cannot be taken twice by one
// thread.
pthread_mutex_t pol_ras_lock = PTHREAD_MUTEX_INITIALIZER;

// Chains are linked through pol_state->polst_next. The table owns one reference on each entry,
// which whoever unlinks the entry must release.
Policy_t *policy_hash[POLICY_HASH_SIZE];
pol_dir_t *pol_dir_cache;
int pol_dir_cnt;

// One slot of the event throttle. LastRasTime 0 marks a free slot; a null name means that key
// identifies the policy.
struct pol_ras_time {
    uint64_t key;
    char *name;
    uint32_t LastRasTime;
};
pol_ras_time pol_ras_times[POL_RAS_SLOTS];
bool pol_ras_on;

// The member order matters: register_policy_callouts fills this by position, and init and
// deactivate share a type, so swapping those two would still compile.
struct Callouts {
    pol_callout_t init, deactivate;
    pol_free_config_callout_t free_config;
    pol_free_state_callout_t free_state;
    pol_check_cache_callout_t check_cache;
} callouts;

constexpr size_t MSG_SZ = 4096;


// Multiplies by 65599 and adds the next byte, wrapping at 32 bits: "ab" gives 97 * 65599 + 98 =
// 6363201. The cast through signed char gives bytes above 127 the same value whether or not plain
// char is signed.
uint32_t qv_name_hash(const char *s)
{
    uint32_t h = 0;
    for (; *s != '\0'; s++)
        h = h * 65599u + (uint32_t)(int32_t)(signed char)*s;
    return h;
}

// Releases the mutex at the end of the scope, so the many early returns below cannot leave it
// locked. It is not recursive: functions named _locked expect the lock to be held already.
struct Lock {
    pthread_mutex_t *m;
    explicit Lock(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
    ~Lock() { pthread_mutex_unlock(m); }
};

// ---- Built-in policies ----

void set_local(PolicyConfig_t *pc, uint32_t id) { pc->polcfg_origin[id] = QVP_ORIGIN_LOCAL; }

// Fills pc with the values that end each chain of merges. It calls init_policy_config first, so
// contents pc already owns must be freed before the call.
void compiled_default(PolicyConfig_t *pc)
{
    init_policy_config(pc);
    pc->polcfg_name = strdup("default");
    pc->polcfg_dedup_bfst = strdup("localhost");
    pc->polcfg_max_seg_size = 1ll << 30;
    pc->polcfg_max_seg_age = 300;
    pc->polcfg_dedup_age = 60;
    pc->polcfg_dedup_min_size = 4096;
    pc->polcfg_dedup_seg_size = 1ull << 30;
    pc->polcfg_dedup_min_round = 8ull << 20;
    pc->polcfg_dedup_max_round = 256ull << 20;
    pc->polcfg_fencepost_gap = 16ll << 20;
    pc->polcfg_trunc_age = 31536000;
    pc->polcfg_rep_flags = POL_REP_REPORT;
    pc->polcfg_rep_inline_size = 4096;
    pc->polcfg_rep_copies = 1;
    pc->polcfg_flags = POL_NAME_SET;
    // Marks these fields as set, so that they reach other records with origin INHERITED.
    // polcfg_rep_copies is not in the list: merge_policy still copies its 1, but the field keeps
    // origin DEFAULT.
    for (uint32_t id : {M_name, M_dedup_onoff, M_dedup_filter_onoff, M_dedup_max_seg_sz, M_dedup_max_seg_age,
                        M_dedup_min_age, M_dedup_min_size, M_dedup_seg_size, M_dedup_min_round, M_dedup_max_round,
                        M_dedup_bfst, M_dedup_gap_size, M_trunc_onoff, M_trunc_min_age, M_trunc_low_water,
                        M_trunc_high_water, M_cloud_onoff, M_cloud_min_age, M_cloud_min_size, M_cloud_seg_size,
                        M_rep_output_onoff, M_rep_report_onoff, M_rep_inline_size})
        set_local(pc, id);
}

// Leaves the values that init_policy_config gives and marks six fields as set, so a merge passes
// them on as chosen values.
void compiled_config(PolicyConfig_t *pc)
{
    init_policy_config(pc);
    for (uint32_t id : {M_dedup_gap_size, M_dedup_max_seg_sz, M_dedup_max_seg_age, M_trunc_onoff, M_trunc_low_water,
                        M_trunc_high_water})
        set_local(pc, id);
}

// Sets the replication input control to disabled and marks it as set; a target file that sets the
// field itself wins in the merge.
void compiled_target(PolicyConfig_t *pc)
{
    init_policy_config(pc);
    pc->polcfg_rep_flags = POL_REP_INPUT_DISABLED;
    set_local(pc, M_rep_input_ctrl);
}

// Names that are valid without a stored file. update_policy starts from the compiled values when
// one of these has no file yet.
bool is_builtin(const char *n)
{
    return strcmp(n, "default") == 0 || strcmp(n, "global") == 0 || strcmp(n, "config") == 0 ||
           strcmp(n, "target") == 0;
}

// ---- Cache ----

uint32_t bucket_of(const char *name, uint64_t key)
{
    // A name takes precedence and the key is then ignored. Without a name the low 32 bits of the
    // key count, so key 0x100000005 falls in the same bucket as key 5.
    return name != nullptr ? qv_name_hash(name) % POLICY_HASH_SIZE : (uint32_t)(key & 0xffffffffu) % POLICY_HASH_SIZE;
}

// Returns a policy with one reference on the object, its configuration and its state, or null with
// nothing left allocated.
Policy_t *new_policy(void)
{
    auto *p = (Policy_t *)calloc(1, sizeof(Policy_t));
    auto *pc = (PolicyConfig_t *)calloc(1, sizeof(PolicyConfig_t));
    auto *ps = (PolicyState_t *)calloc(1, sizeof(PolicyState_t));
    if (p == nullptr || pc == nullptr || ps == nullptr) {
        free(p);
        free(pc);
        free(ps);
        return nullptr;
    }
    p->pol_config = pc;
    p->pol_state = ps;
    init_policy(p);
    // The counts are set after init_policy because that clears the state, polst_ref included.
    p->pol_ref = 1;
    pc->polcfg_ref = 1;
    ps->polst_ref = 1;
    return p;
}

// p must be the table's own object, not a handle from _lookup_policy, since the chain is searched
// by pointer. The bucket comes from the current configuration, so this has to run before the
// configuration is replaced. The caller still owns the table's reference afterwards.
void unlink_from_cache(Policy_t *p)
{
    const PolicyConfig_t *pc = p->pol_config;
    uint32_t b = bucket_of(pc->polcfg_name, pc->polcfg_key);
    Policy_t **pp = &policy_hash[b];
    while (*pp != nullptr && *pp != p)
        pp = &(*pp)->pol_state->polst_next;
    Policy_t *pol = *pp;
    ZR_ASSERT(p == nullptr || pol == p);
    *pp = p->pol_state->polst_next;
    p->pol_state->polst_next = nullptr;
}

// Adds at the head without looking for a duplicate; callers search the table or unlink the old
// entry first.
void insert_in_cache(Policy_t *p)
{
    uint32_t b = bucket_of(p->pol_config->polcfg_name, p->pol_config->polcfg_key);
    p->pol_state->polst_next = policy_hash[b];
    policy_hash[b] = p;
}

// Finds an entry by name when there is one, otherwise by key. A named entry with file system 0,
// which is how the built-in default is stored, matches for every file system. A keyed entry must
// belong to fsid and have no name.
Policy_t *find_cached(dm_fsid_t fsid, const char *name, uint64_t key)
{
    for (Policy_t *p = policy_hash[bucket_of(name, key)]; p != nullptr; p = p->pol_state->polst_next) {
        const PolicyConfig_t *pc = p->pol_config;
        if (name != nullptr) {
            if ((pc->polcfg_fsid == fsid || pc->polcfg_fsid == 0) && pc->polcfg_name != nullptr &&
                strcmp(pc->polcfg_name, name) == 0)
                return p;
        } else if (pc->polcfg_fsid == fsid && pc->polcfg_name == nullptr && pc->polcfg_key == key) {
            return p;
        }
    }
    return nullptr;
}

template <typename F>
void for_each_cached(F f)
{
    for (Policy_t *&head : policy_hash) {
        Policy_t *p = head;
        while (p != nullptr) {
            // The successor is read before the call because f may unlink and free p.
            Policy_t *next = p->pol_state->polst_next;
            f(p);
            p = next;
        }
    }
}

// ---- Directory cache (policy_dir_lock held) ----

const pol_dir_t *find_dir_locked(dm_fsid_t fsid)
{
    // An empty cache is rebuilt at each call, so a failed rebuild is tried again. The returned
    // pointer is good only while policy_dir_lock is held, since a rebuild frees the entries.
    if (pol_dir_cnt == 0 || QvPolMountsChanged())
        build_pol_dir_cache_locked();
    for (int i = 0; i < pol_dir_cnt; i++)
        if (pol_dir_cache[i].poldir_fsid == fsid)
            return &pol_dir_cache[i];
    return nullptr;
}

// Copies the directory and mount of a file system; false when unknown.
bool policy_dir_of(dm_fsid_t fsid, char *dir, size_t dirsz, char *mount, size_t mountsz)
{
    Lock g(&policy_dir_lock);
    const pol_dir_t *d = find_dir_locked(fsid);
    if (d == nullptr)
        return false;
    // Copied out under the lock, because another thread's rebuild could free these strings as soon
    // as the lock is dropped.
    ZrSnprintf(dir, dirsz, "%s", d->poldir_dir);
    if (mount != nullptr)
        ZrSnprintf(mount, mountsz, "%s", d->poldir_mount);
    return true;
}

void free_dir_cache_locked(void)
{
    for (int i = 0; i < pol_dir_cnt; i++) {
        free(pol_dir_cache[i].poldir_dir);
        free(pol_dir_cache[i].poldir_mount);
    }
    free(pol_dir_cache);
    pol_dir_cache = nullptr;
    pol_dir_cnt = 0;
}

// ---- Names and paths ----

void file_name_of(const char *name, uint64_t key, char *out, size_t sz)
{
    // The key is printed as a signed number: key 0xffffffffffffffff gives "key_-1". _lookup_policy
    // reads such a name back with strtoll and the cast to unsigned restores the key.
    if (name != nullptr)
        ZrSnprintf(out, sz, "%s", name);
    else
        ZrSnprintf(out, sz, "key_%ld", (long)key);
}

// Writes two digits per byte and a terminator, so out needs 2 * hlen + 1 bytes: 49 for a handle of
// 24.
void hex_of(const void *h, size_t hlen, char *out)
{
    static const char digits[] = "0123456789abcdef";
    const auto *b = (const uint8_t *)h;
    for (size_t i = 0; i < hlen; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[2 * hlen] = '\0';
}

// Reads a whole file into an allocated, terminated buffer.
int read_file(const char *path, char **out, size_t *len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // Anything but a regular file is refused, so st_size is a usable length.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    size_t size = (size_t)st.st_size;
    char *buf = (char *)malloc(size + 1);
    bool whole = buf != nullptr && qvpol_read_exact(fd, buf, size);
    close(fd);
    if (!whole) {
        free(buf);
        return -1;
    }
    // The terminator is not counted in *len. The caller frees the buffer.
    buf[size] = '\0';
    *out = buf;
    *len = size;
    return 0;
}

// Goes on after a short write and stops at an error or a zero result. *written lets the caller
// tell a partial file from one with nothing in it.
bool write_all(int fd, const char *buf, size_t len, size_t *written)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    *written = done;
    return done == len;
}

int mkdirs(const char *path, mode_t mode)
{
    char buf[4096];
    if (ZrSnprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf)
        return ENAMETOOLONG;
    // Starts after the first character to skip the leading slash, then cuts the path at each later
    // one: "/a/b/c" creates "/a", then "/a/b". The last part is created after the loop. EEXIST is
    // accepted, so repeated calls succeed.
    for (char *p = buf + 1; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(buf, mode) != 0 && errno != EEXIST)
            return errno;
        *p = '/';
    }
    if (mkdir(buf, mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

// ---- Inheritance hook ----

int inherit_hook(dm_fsid_t fsid, PolicyConfig_t *pc, const char *name, int recurse, char **inheritance, char *ErrMsg,
                 size_t ErrMsgSz)
{
    // Runs inside a parse that holds policy_lock and so uses the locked calls. The separate buffer
    // shows whether the lookup explained its failure; if it stayed empty, a general message is
    // given instead.
    char msg[MSG_SZ] = "";
    Policy_t *src = _lookup_policy(fsid, nullptr, name, 0, recurse + 1, inheritance, msg, sizeof msg);
    if (src == nullptr) {
        if (msg[0] != '\0')
            qvpol_msg(ErrMsg, ErrMsgSz, "%s", msg);
        else
            qvpol_msg(ErrMsg, ErrMsgSz, "Failed to inherit policy %s", name);
        return -1;
    }
    // The merge makes its own copies of strings and targets, which is why the source can be
    // released right after it.
    merge_policy(pc, src->pol_config);
    release_policy_locked(src);
    return 0;
}

int root_path_hook(const PolicyConfig_t *pc, int mapit, char *path, size_t len)
{
    int type = 0;
    return get_policy_root_path(pc, mapit, 1, (int)len, &type, path);
}

void free_config_hook(PolicyConfig_t *pc)
{
    // Read at call time, so a callout registered after the hooks were installed still takes
    // effect.
    if (callouts.free_config != nullptr)
        callouts.free_config(pc);
}

// A static object whose constructor connects the parser and the record code to the store before
// the store is used.
struct HookInstaller {
    HookInstaller()
    {
        qvpol_store_hooks.inherit = inherit_hook;
        qvpol_store_hooks.root_path = root_path_hook;
        qvpol_store_hooks.need_ras = need_pol_ras;
        qvpol_store_hooks.free_config = free_config_hook;
    }
} hook_installer;

// Merges a compiled built-in into pc.
void merge_compiled(PolicyConfig_t *pc, void (*build)(PolicyConfig_t *))
{
    // The record lives on the stack, so its contents are freed but not the record itself. The
    // builder initialises it.
    PolicyConfig_t c;
    build(&c);
    merge_policy(pc, &c);
    free_policy_config_contents(&c);
}

// Looks up and merges a policy of the chain; a failed lookup leaves pc as it is.
void merge_looked_up(dm_fsid_t fsid, PolicyConfig_t *pc, const char *name, uint64_t key, int recurse,
                     char **inheritance)
{
    // The message is dropped on purpose: a chain member that cannot be loaded leaves its fields
    // unset here, and validation of the result comes later.
    char msg[MSG_SZ];
    Policy_t *src = _lookup_policy(fsid, nullptr, name, key, recurse, inheritance, msg, sizeof msg);
    if (src == nullptr)
        return;
    merge_policy(pc, src->pol_config);
    release_policy_locked(src);
}

// Adjusts values that depend on each other. It must run after the merges, when the final switches
// and sizes are known, and before validation.
void complete_policy(PolicyConfig_t *pc)
{
    if ((pc->polcfg_flags & POL_REP_OUTPUT) && pc->polcfg_rep_inline_size != 0 &&
        pc->polcfg_trunc_size < pc->polcfg_rep_inline_size) {
        // With replication output on, the truncation size is raised to the inline size: 0 with an
        // inline size of 4096 becomes 4096, while 8192 stays.
        pc->polcfg_trunc_size = pc->polcfg_rep_inline_size;
        set_local(pc, M_trunc_min_size);
    }
    if ((pc->polcfg_flags & (POL_DEDUP | POL_CLOUD)) && pc->polcfg_dedup_min_size != 0) {
        // With deduplication or cloud on, the truncation size is also raised to the deduplication
        // minimum; a larger value is kept.
        if (pc->polcfg_trunc_size < pc->polcfg_dedup_min_size)
            pc->polcfg_trunc_size = pc->polcfg_dedup_min_size;
        set_local(pc, M_trunc_min_size);
        set_local(pc, M_rep_inline_size);
    }
    // Deduplicated replication follows the deduplication switch only where no file, parent or
    // built-in has set it. An explicit "off" has a non-default origin and stays.
    if ((pc->polcfg_flags & POL_DEDUP) && pc->polcfg_origin[M_rep_dedup_onoff] == QVP_ORIGIN_DEFAULT) {
        pc->polcfg_rep_flags |= POL_REP_DEDUP;
        set_local(pc, M_rep_dedup_onoff);
    }
}

// Parses a stored or built-in policy for a change (no inheritance).
int read_for_change(dm_fsid_t fsid, const char *name, uint64_t key, PolicyConfig_t *pc, char *msg, size_t msgsz)
{
    // Initialised before the parse, so callers may free the contents after a failure too. With
    // inheritance off, parents and the global policy are not merged in, and a later rewrite does
    // not turn their values into the file's own.
    init_policy_config(pc);
    char *chain[QVPOL_INHERIT_MAX] = {};
    return parse_policy_file(fsid, nullptr, name, key, pc, 0, 0, chain, msg, msgsz);
}

int do_update_file(dm_fsid_t fsid, PolicyConfig_t *pc, uint64_t key, const char *name, char *msg, size_t msgsz);

}  // namespace

// ---- Module, callouts, policy objects ----

void init_policy_module(void)
{
    Lock g(&policy_lock);
    // A second call finds the entry and does nothing. The entry belongs to file system 0, which
    // find_cached accepts for every file system.
    if (find_cached(0, "default", 0) != nullptr)
        return;
    Policy_t *p = new_policy();
    if (p == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "init_policy_module: calloc failed.\n");
        return;
    }
    // new_policy has already initialised the configuration; its contents are freed before
    // compiled_default starts the record afresh.
    free_policy_config_contents(p->pol_config);
    compiled_default(p->pol_config);
    // Set again because the record was rebuilt after new_policy had set the count.
    p->pol_config->polcfg_ref = 1;
    insert_in_cache(p);
}

void register_policy_callouts(pol_callout_t init, pol_callout_t deactivate, pol_free_config_callout_t free_config,
                              pol_free_state_callout_t free_state, pol_check_cache_callout_t check_cache)
{
    // Takes no lock, so registration belongs before other threads use the store. Policies created
    // earlier do not get the init callout.
    callouts = {init, deactivate, free_config, free_state, check_cache};
}

// Prepares a policy whose configuration and state are already allocated. The init callout runs
// last, with the mutexes usable but the state's count still 0, so it must not take a reference on
// the state.
void init_policy(Policy_t *p)
{
    PolicyState_t *ps = p->pol_state;
    memset(ps, 0, sizeof *ps);
    if (pthread_mutex_init(&ps->polst_mutex, nullptr) != 0)
        DoPanic("policy pol_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    if (pthread_mutex_init(&ps->polst_state_mutex, nullptr) != 0)
        DoPanic("policy pol_state_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    if (pthread_mutex_init(&ps->polst_name_mutex, nullptr) != 0)
        DoPanic("policy pol_namespace_mutex THREAD_MUTEX_INIT", "", 1, __FILE__, __LINE__);
    init_policy_config(p->pol_config);
    if (callouts.init != nullptr)
        callouts.init(p);
}

// The callout comes first, while the state and its mutexes are still usable.
void free_policy_state(PolicyState_t *ps)
{
    if (callouts.free_state != nullptr)
        callouts.free_state(ps);
    pthread_mutex_destroy(&ps->polst_mutex);
    pthread_mutex_destroy(&ps->polst_state_mutex);
    pthread_mutex_destroy(&ps->polst_name_mutex);
    free(ps->polst_cross_mount);
    free(ps);
}

// The mutex sits in the shared state, so separate handles of one cached policy exclude each other.
void lock_policy(Policy_t *p) { pthread_mutex_lock(&p->pol_state->polst_mutex); }
void unlock_policy(Policy_t *p) { pthread_mutex_unlock(&p->pol_state->polst_mutex); }

void hold_policy_config_locked(PolicyConfig_t *pc)
{
    // A count of 0 means the object is already on its way out, so a new reference may be taken
    // only from an existing one.
    ZR_ASSERT(pc->polcfg_ref > 0);
    pc->polcfg_ref++;
}

void hold_policy_state_locked(PolicyState_t *ps)
{
    ZR_ASSERT(ps->polst_ref > 0);
    ps->polst_ref++;
}

void release_policy_config_locked(PolicyConfig_t *pc)
{
    ZR_ASSERT(pc->polcfg_ref > 0);
    if (--pc->polcfg_ref == 0)
        free_policy_config(pc);
}

void release_policy_state_locked(PolicyState_t *ps)
{
    ZR_ASSERT(ps->polst_ref > 0);
    if (--ps->polst_ref == 0)
        free_policy_state(ps);
}

// Counts this Policy_t object only. The configuration and state have counts of their own, which
// stay unchanged until the last release of the object.
Policy_t *hold_policy_locked(Policy_t *p)
{
    ZR_ASSERT(p->pol_ref > 0);
    p->pol_ref++;
    return p;
}

Policy_t *hold_policy(Policy_t *p)
{
    Lock g(&policy_lock);
    return hold_policy_locked(p);
}

void release_policy_locked(Policy_t *p)
{
    if (p == nullptr)
        return;
    ZR_ASSERT(p->pol_ref > 0);
    if (--p->pol_ref > 0)
        return;
    // The last release of this object gives back one reference on each shared part. If a table
    // entry and one handle share a configuration, its count is 2; purging the entry leaves 1, and
    // the handle's release frees it.
    release_policy_config_locked(p->pol_config);
    release_policy_state_locked(p->pol_state);
    free(p);
}

void release_policy(Policy_t *p)
{
    Lock g(&policy_lock);
    release_policy_locked(p);
}

// Returns 1 after building pc, or 0 with pc untouched when the name is null or not built in. In
// the 0 case pc has not been initialised and must not be freed.
int builtin_policy_config(const char *name, PolicyConfig_t *pc)
{
    if (name == nullptr)
        return 0;
    if (strcmp(name, "default") == 0 || strcmp(name, "global") == 0)
        compiled_default(pc);
    else if (strcmp(name, "config") == 0)
        compiled_config(pc);
    else if (strcmp(name, "target") == 0)
        compiled_target(pc);
    else
        return 0;
    return 1;
}

// ---- Lookup ----

Policy_t *_lookup_policy(dm_fsid_t fsid, const char *mount, const char *name, uint64_t key, int recurse,
                         char **inheritance, char *ErrMsg, size_t ErrMsgSz)
{
    // The depth is also the index into the chain array, whose 16 slots are 0 to 15, so 15 is the
    // last depth allowed. policy_lock must be held, since parsing a parent comes back into this
    // function.
    if (recurse > 15) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Policy inheritance too deep");
        return nullptr;
    }
    if (name != nullptr && strncmp(name, "key_", 4) == 0) {
        char *end = nullptr;
        errno = 0;
        long long k = strtoll(name + 4, &end, 10);
        // "key_" alone, trailing characters and out-of-range numbers fail without a message;
        // inherit_hook then supplies one.
        if (end == name + 4 || *end != '\0' || errno != 0)
            return nullptr;
        name = nullptr;
        key = (uint64_t)k;
    } else if (name != nullptr) {
        // Compares with the names of the levels above. If a inherits b and b inherits a, slots 0
        // and 1 hold "a" and "b", and the lookup of "a" at depth 2 stops here. The check comes
        // before the table so that a cached entry cannot hide a cycle.
        for (int i = 0; i < recurse && inheritance != nullptr; i++) {
            if (inheritance[i] != nullptr && strcmp(inheritance[i], name) == 0) {
                qvpol_msg(ErrMsg, ErrMsgSz, "Cycle detected in policy inheritance");
                return nullptr;
            }
        }
    }
    // Keys 1 to 3 are other ways to ask for the built-in policies. Turning them into names here
    // makes both forms share one table entry and one file.
    if (name == nullptr && key >= 1 && key <= 3) {
        static const char *const names[] = {"global", "config", "target"};
        name = names[key - 1];
        key = 0;
    }
    Policy_t *p = nullptr;
    if (name != nullptr || key != 0)
        p = find_cached(fsid, name, key);
    if (p == nullptr) {
        p = new_policy();
        if (p == nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Memory allocation failure during parse");
            return nullptr;
        }
        if (mount != nullptr)
            p->pol_config->polcfg_mount = strdup(mount);
        // The entry joins the table only after a successful parse, so a bad file is read again at
        // the next lookup instead of leaving a broken entry.
        if (parse_policy_file(fsid, mount, name, key, p->pol_config, 1, recurse, inheritance, ErrMsg, ErrMsgSz) != 0) {
            release_policy_locked(p);
            return nullptr;
        }
        insert_in_cache(p);
    } else if (p->pol_state->polst_stale) {
        // Refreshes the entry in place: the Policy_t and its state stay, the configuration is
        // replaced. Handles given out earlier keep the old configuration through their own
        // reference.
        PolicyConfig_t *fresh = (PolicyConfig_t *)calloc(1, sizeof(PolicyConfig_t));
        if (fresh == nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Memory allocation failure during parse");
            unlink_from_cache(p);
            release_policy_locked(p);
            return nullptr;
        }
        init_policy_config(fresh);
        fresh->polcfg_ref = 1;
        // Called while p still carries the old configuration, so the callout can see what is being
        // retired.
        if (callouts.deactivate != nullptr)
            callouts.deactivate(p);
        PolicyConfig_t *old = p->pol_config;
        if (old->polcfg_mount != nullptr)
            fresh->polcfg_mount = strdup(old->polcfg_mount);
        // The cache's entry is found by the old record's name until it is replaced.
        unlink_from_cache(p);
        p->pol_config = fresh;
        release_policy_config_locked(old);
        if (parse_policy_file(fsid, mount, name, key, fresh, 1, recurse, inheritance, ErrMsg, ErrMsgSz) != 0) {
            // p has left the table by now, so this release drops the table's reference together
            // with the half-built configuration.
            release_policy_locked(p);
            return nullptr;
        }
        insert_in_cache(p);
        // Cleared only after the new file parsed and validated.
        p->pol_state->polst_stale = 0;
    }
    // The caller gets a new Policy_t that shares configuration and state with the entry. It stays
    // usable after the entry is refreshed or purged, and must be given back with release_policy.
    auto *r = (Policy_t *)calloc(1, sizeof(Policy_t));
    if (r == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Memory allocation failure during parse");
        return nullptr;
    }
    ZR_ASSERT(p->pol_config->polcfg_ref > 0);
    ZR_ASSERT(p->pol_state->polst_ref > 0);
    r->pol_config = p->pol_config;
    r->pol_state = p->pol_state;
    r->pol_ref = 1;
    p->pol_config->polcfg_ref++;
    p->pol_state->polst_ref++;
    return r;
}

Policy_t *lookup_policy(dm_fsid_t fsid, const char *mount, const char *name, uint64_t key)
{
    char msg[MSG_SZ] = "";
    // Holds borrowed name pointers, one per inheritance depth, which are not freed here.
    char *chain[QVPOL_INHERIT_MAX] = {};
    Policy_t *p;
    {
        Lock g(&policy_lock);
        // Runs with policy_lock held, so the callout must not call store functions that take this
        // lock. It comes before the lookup so that changed files are seen as stale.
        if (callouts.check_cache != nullptr)
            callouts.check_cache(fsid);
        p = _lookup_policy(fsid, mount, name, key, 0, chain, msg, sizeof msg);
    }
    // Logged after the lock is released. A failure that left no message passes silently, and the
    // caller sees just the null.
    if (p == nullptr && msg[0] != '\0')
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", msg);
    return p;
}

// ---- Loading a policy file ----

int parse_policy_file(dm_fsid_t fsid, const char *mount, const char *name, uint64_t key, PolicyConfig_t *pc,
                      int do_inherit, int recurse, char **inheritance, char *ErrMsg, size_t ErrMsgSz)
{
    (void)mount;
    // find_cached compares these two fields, so they are set before the record can enter the
    // table.
    pc->polcfg_key = key;
    pc->polcfg_fsid = fsid;
    char dir[4096], mnt[4096], fname[64];
    bool have_dir = policy_dir_of(fsid, dir, sizeof dir, mnt, sizeof mnt);
    // The name becomes part of a path below, so it is checked before the path is built.
    if (name != nullptr && !qvpol_name_ok(name)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Invalid policy name");
        return -1;
    }
    file_name_of(name, key, fname, sizeof fname);
    if (have_dir && pc->polcfg_mount == nullptr) {
        QVPOL_DEBUG("Setting policy mount point for %s to %s\n", fname, mnt);
        pc->polcfg_mount = strdup(mnt);
    }
    bool had_file = false;
    if (have_dir) {
        char path[8192];
        ZrSnprintf(path, sizeof path, "%s/%s", dir, fname);
        struct stat st;
        if (stat(path, &st) != 0) {
            // A missing file is an error here only for an ordinary key. Names are decided further
            // down, since the built-in ones work without a file.
            if (name == nullptr && key > 3) {
                qvpol_msg(ErrMsg, ErrMsgSz, "Policy file for key %ld does not exist.\n", (long)key);
                return -1;
            }
        } else if ((uint64_t)st.st_blocks * 512u < (uint64_t)st.st_size) {
            // The file has fewer blocks than its size needs, so part of it has no data behind it.
            // A size of 3000 needs 6 blocks of 512; with 5, or 2560 bytes, the file is refused
            // rather than parsed with gaps.
            if (name != nullptr)
                qvpol_msg(ErrMsg, ErrMsgSz, "Policy file for policy %s  is truncated.\n", name);
            else
                qvpol_msg(ErrMsg, ErrMsgSz, "Policy file for key %ld is truncated.\n", (long)key);
            return -1;
        } else {
            char *text = nullptr;
            size_t len = 0;
            if (read_file(path, &text, &len) != 0) {
                qvpol_msg(ErrMsg, ErrMsgSz, "Failed to read policy file");
                return -1;
            }
            had_file = true;
            pc->polcfg_mtime = st.st_mtime;
            // Entered before the parse, because the parser may look up a parent and that lookup
            // checks this slot for a cycle.
            if (inheritance != nullptr && recurse >= 0 && recurse < QVPOL_INHERIT_MAX && name != nullptr)
                inheritance[recurse] = const_cast<char *>(name);
            int rc = parse_policy_string(fsid, pc, text, (int)len, do_inherit, recurse, inheritance, ErrMsg, ErrMsgSz);
            free(text);
            if (rc != 0)
                return -1;
        }
    }
    if (do_inherit) {
        if (name != nullptr) {
            // A name given in the file stays; otherwise the name asked for is used and marked as
            // the policy's own.
            if (pc->polcfg_name == nullptr) {
                pc->polcfg_name = strdup(name);
                set_local(pc, M_name);
                pc->polcfg_flags |= POL_NAME_SET;
            }
            if (strcmp(name, "default") == 0) {
                // The default policy ends the chain: its gaps are filled from compiled values,
                // with no further lookup.
                merge_compiled(pc, compiled_default);
            } else if (strcmp(name, "global") == 0) {
                if (pc->polcfg_inherit == nullptr)
                    pc->polcfg_inherit = strdup("default");
                merge_compiled(pc, compiled_default);
            } else if (strcmp(name, "config") == 0) {
                pc->polcfg_flags &= ~POL_TRUNC;
                merge_compiled(pc, compiled_config);
            } else if (strcmp(name, "target") == 0) {
                merge_compiled(pc, compiled_target);
            } else {
                // Any other name must have a file. No message is set here; inherit_hook adds one
                // when the policy was wanted as a parent.
                if (!had_file)
                    return -1;
                if (inheritance != nullptr && recurse < QVPOL_INHERIT_MAX)
                    inheritance[recurse] = pc->polcfg_name;
                // Global comes after the file and its parents. A merge fills unset fields only, so
                // the order of the merges is the order of precedence.
                merge_looked_up(fsid, pc, "global", 1, recurse + 1, inheritance);
            }
        } else if (key != 2) {
            merge_looked_up(fsid, pc, "global", 1, recurse + 1, inheritance);
        } else {
            char msg[MSG_SZ];
            Policy_t *src = _lookup_policy(fsid, nullptr, "config", 2, recurse + 1, inheritance, msg, sizeof msg);
            pc->polcfg_flags &= ~POL_TRUNC;
            set_local(pc, M_trunc_onoff);
            if (src != nullptr) {
                merge_policy(pc, src->pol_config);
                release_policy_locked(src);
            }
        }
    }
    // The compiled truncation switch of "config" holds whatever its file says.
    if (name != nullptr && strcmp(name, "config") == 0)
        pc->polcfg_flags &= ~POL_TRUNC;
    complete_policy(pc);
    // Merging copies the schedule texts and not the parsed entries, so both schedules are rebuilt
    // from the final texts. A text that cannot be parsed fails the whole load.
    free_entry(pc->polcfg_ingest_sched);
    free_entry(pc->polcfg_rep_sched);
    pc->polcfg_ingest_sched = pc->polcfg_rep_sched = nullptr;
    if (pc->polcfg_ingest_sched_str != nullptr) {
        pc->polcfg_ingest_sched = load_entry(pc->polcfg_ingest_sched_str);
        if (pc->polcfg_ingest_sched == nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Bad ingest blackout window");
            return -1;
        }
    }
    if (pc->polcfg_rep_sched_str != nullptr) {
        pc->polcfg_rep_sched = load_entry(pc->polcfg_rep_sched_str);
        if (pc->polcfg_rep_sched == nullptr) {
            qvpol_msg(ErrMsg, ErrMsgSz, "Bad replication blackout window");
            return -1;
        }
    }
    // Checks the finished record, since values from different levels can be wrong only in
    // combination.
    if (!validate_policy(pc, fsid, ErrMsg, ErrMsgSz))
        return -1;
    return 0;
}

// ---- Merge ----

void merge_policy(PolicyConfig_t *target, const PolicyConfig_t *source)
{
    QVPOL_DEBUG("Merging from %s\n", source->polcfg_name != nullptr ? source->polcfg_name : "#none#");
    auto take_origin = [&](uint32_t id) {
        // A value the source had set becomes INHERITED. One the source left at its default is
        // copied but stays DEFAULT, so a later merge can still replace it.
        target->polcfg_origin[id] =
            source->polcfg_origin[id] != QVP_ORIGIN_DEFAULT ? QVP_ORIGIN_INHERITED : QVP_ORIGIN_DEFAULT;
    };
    for (size_t i = 0; i < PolFieldCount; i++) {
        const PolField &f = PolFields[i];
        // A field that already has an origin wins over the source. Namespaces and targets hold
        // several values each and are handled after the loop.
        if (target->polcfg_origin[f.id] != QVP_ORIGIN_DEFAULT || f.kind == PK_NAMESPACE || f.kind == PK_TARGETS)
            continue;
        switch (f.kind) {
        case PK_TEXT:
        case PK_SCHED: {
            const char *s = pc_at<char *>(source, f.pc_off);
            // Copied before the old text is freed, so running out of memory leaves the target's
            // field valid. The function then returns early, with the fields before this one
            // merged.
            char *c = s != nullptr ? strdup(s) : nullptr;
            if (s != nullptr && c == nullptr) {
                __zrfs_logfn(LOG_LVL_ERROR, "merge_policy: failed to alloc memory.\n");
                return;
            }
            free(pc_at<char *>(target, f.pc_off));
            pc_at<char *>(target, f.pc_off) = c;
            break;
        }
        case PK_U32:
        case PK_I32: pc_at<uint32_t>(target, f.pc_off) = pc_at<uint32_t>(source, f.pc_off); break;
        case PK_U64:
        case PK_I64:
        case PK_AFFINITY: pc_at<uint64_t>(target, f.pc_off) = pc_at<uint64_t>(source, f.pc_off); break;
        case PK_FLAG:
        case PK_REPFLAG:
        case PK_REPINPUT: {
            uint32_t &w = pc_at<uint32_t>(target, f.pc_off);
            // Takes over just the bits of this field from the shared flag word. For bit 0x4,
            // target 0x8004 and source 0x8001 give 0x8000: the bit is cleared and the others stay.
            w = (w & ~f.bit) | (pc_at<uint32_t>(source, f.pc_off) & f.bit);
            break;
        }
        default: break;
        }
        take_origin(f.id);
    }
    // The steering entries and the single container share one origin, so they are replaced
    // together and never mixed from two policies.
    if (target->polcfg_origin[M_cloud_container] == QVP_ORIGIN_DEFAULT) {
        for (int i = 0; i < target->polcfg_cloud_steer_cnt && i < QVP_MAX_STEER; i++)
            free(target->polcfg_cloud_steer_entries[i].container);
        target->polcfg_cloud_steer_cnt = 0;
        for (int i = 0; i < source->polcfg_cloud_steer_cnt && i < QVP_MAX_STEER; i++) {
            const steer_entry_t &s = source->polcfg_cloud_steer_entries[i];
            target->polcfg_cloud_steer_entries[i].file_size = s.file_size;
            target->polcfg_cloud_steer_entries[i].container = s.container != nullptr ? strdup(s.container) : nullptr;
            // Raised entry by entry, so the count covers only slots that have been filled.
            target->polcfg_cloud_steer_cnt = i + 1;
        }
        free(target->polcfg_cloud_container);
        target->polcfg_cloud_container =
            source->polcfg_cloud_container != nullptr ? strdup(source->polcfg_cloud_container) : nullptr;
        take_origin(M_cloud_container);
    }
    // A target list is taken over whole or not at all. A source without targets leaves the field
    // unset for the next merge.
    if (target->polcfg_origin[M_rep_target] == QVP_ORIGIN_DEFAULT && source->polcfg_rep_targ_cnt > 0) {
        free_policy_targets(target);
        auto **tg = (pol_target_t **)calloc(source->polcfg_rep_targ_cnt, sizeof(void *));
        // One extra element, because calloc with a count of 0 may return null and would look like
        // a failure.
        auto **nm = (char **)calloc(source->polcfg_target_cnt + 1, sizeof(char *));
        bool ok = tg != nullptr && nm != nullptr;
        uint32_t nt = 0, nn = 0;
        for (; ok && nt < source->polcfg_rep_targ_cnt; nt++) {
            tg[nt] = duplicate_target(source->polcfg_rep_target[nt]);
            ok = tg[nt] != nullptr;
        }
        // After a failed copy the loop has already counted the null slot, so it is taken off
        // again. If the second of three copies fails, nt is 2 here and becomes 1, which covers
        // just the one good copy.
        if (ok)
            nt = source->polcfg_rep_targ_cnt;
        else if (nt > 0)
            nt--;
        for (; ok && nn < source->polcfg_target_cnt; nn++) {
            nm[nn] = strdup(source->polcfg_target_names[nn]);
            ok = nm[nn] != nullptr;
        }
        if (!ok && nn > 0)
            nn--;
        // The arrays are attached even after a failure, with counts that cover the good copies, so
        // that free_policy_targets can release them below.
        target->polcfg_rep_target = tg;
        target->polcfg_target_names = nm;
        target->polcfg_rep_targ_cnt = tg != nullptr ? nt : 0;
        target->polcfg_target_cnt = nm != nullptr ? nn : 0;
        if (!ok) {
            free_policy_targets(target);
            __zrfs_logfn(LOG_LVL_ERROR, "merge_policy: failed to alloc memory.\n");
            return;
        }
        target->polcfg_origin[M_rep_target] = QVP_ORIGIN_INHERITED;
    }
    // The record ends up with the newest modification time among the files it was built from.
    if (source->polcfg_mtime > target->polcfg_mtime)
        target->polcfg_mtime = source->polcfg_mtime;
}

// ---- Rewriting a policy file ----

namespace {

void write_history(const char *final_path, const char *name, const char *text, size_t len)
{
    // construct_policy_dir places policies below "/.rep_private", so the text in front of that
    // part is the mount point. Failures in this function are logged and do not undo the rewrite,
    // which is already in place.
    const char *rp = strstr(final_path, "/.rep_private");
    if (rp == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "Internal Error: cannot parse string %s. Policy not backed up.\n", final_path);
        return;
    }
    char mount[4096];
    ZrSnprintf(mount, sizeof mount, "%.*s", (int)(rp - final_path), final_path);
    char fsname[256];
    int rc = QvPolFsName(mount, fsname, sizeof fsname);
    if (rc != 0) {
        char why[256];
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot locate filesystem name for %s: %s.\n", mount,
                     _FormatSysError(rc, why, sizeof why));
        return;
    }
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    time_t now = tv.tv_sec;
    struct tm lt;
    localtime_r(&now, &lt);
    char dir[4096], path[4096];
    int n = ZrSnprintf(dir, sizeof dir, "%s/%s/policy_history", QvPolDataDir(), fsname);
    int m = ZrSnprintf(path, sizeof path, "%s/%s.%04d-%02d-%02d_%02d-%02d-%02d", dir, name, lt.tm_year + 1900,
                       lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    // The longer path is checked before use, since a cut-off name would put the backup somewhere
    // else.
    if (n >= (int)sizeof dir || m >= (int)sizeof path) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot create backup path for policy %s: ZrSnprintf returned %d.\n", name, m);
        return;
    }
    rc = mkdirs(dir, 0700);
    if (rc != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot access backup directory for file %s: %s.\n", path, strerror(rc));
        return;
    }
    // Readable by the owner alone, and O_NOFOLLOW refuses a symbolic link in the last part of the
    // path.
    int fd = open(path, O_CREAT | O_TRUNC | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "Cannot open %s: %s.\n", path, strerror(errno));
        return;
    }
    size_t written = 0;
    if (!write_all(fd, text, len, &written)) {
        if (written == 0)
            __zrfs_logfn(LOG_LVL_ERROR, "Cannot write to %s: %s,\n", path, strerror(errno));
        else
            __zrfs_logfn(LOG_LVL_ERROR, "Incomplete write: wrote %d expected %d: file %s.\n", (int)written, (int)len,
                         path);
    }
    close(fd);
}

// Writes pc to the policy's file through a temporary file. policy_lock must be held: the check
// parse can look up parents, and stale_policy searches the table. An earlier file stays in place
// until the rename succeeds.
int do_update_file(dm_fsid_t fsid, PolicyConfig_t *pc, uint64_t key, const char *name, char *msg, size_t msgsz)
{
    char dir[4096], fname[64];
    if (!policy_dir_of(fsid, dir, sizeof dir, nullptr, 0))
        return -1;
    if (name != nullptr && !qvpol_name_ok(name)) {
        qvpol_msg(msg, msgsz, "Invalid policy name");
        return -1;
    }
    file_name_of(name, key, fname, sizeof fname);
    QVPOL_DEBUG("Attempting to update policy file for %s/0x%lx\n", name != nullptr ? name : "#none#", (long)key);
    char tmpdir[4200], tmp[4300], final_path[4200];
    // The temporary file sits below the policy directory, so the rename stays within the directory
    // tree, and the process number keeps two processes apart.
    ZrSnprintf(tmpdir, sizeof tmpdir, "%s/tmp", dir);
    ZrSnprintf(tmp, sizeof tmp, "%s/%s.%d", tmpdir, fname, (int)getpid());
    ZrSnprintf(final_path, sizeof final_path, "%s/%s", dir, fname);
    // Opened for the fsync after the rename. Failing to open it does not stop the rewrite, hence
    // the checks for dfd >= 0.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mkdir(tmpdir, 0700) != 0 && errno != EEXIST) {
        qvpol_msg(msg, msgsz, "Failed to open temp file %s: %s.\n", tmp, strerror(errno));
        if (dfd >= 0)
            close(dfd);
        return -1;
    }
    // A stale file of a crashed rewrite is removed; the new one must be ours.
    unlink(tmp);
    // O_EXCL makes the open fail if something took the name after the unlink.
    int fd = open(tmp, O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        qvpol_msg(msg, msgsz, "Failed to open temp file %s: %s.\n", tmp, strerror(errno));
        if (dfd >= 0)
            close(dfd);
        return -1;
    }
    char text[4096];
    size_t len = format_policy_contents(pc, QVPOL_FMT_FILE, text, sizeof text);
    int rc = 0;
    size_t written = 0;
    // A length equal to the buffer is already too long, because the terminator needs a byte: at
    // most 4095 characters fit.
    if (len >= sizeof text) {
        qvpol_msg(msg, msgsz, "Overflow(%d/%d) formatting policy file for key %ld\n", (int)len, (int)sizeof text,
                (long)key);
        rc = -1;
    } else if (!write_all(fd, text, len, &written)) {
        qvpol_msg(msg, msgsz, "Cannot create policy file for key %ld\n", (long)key);
        rc = -1;
    } else if (fsync(fd) != 0) {
        qvpol_msg(msg, msgsz, "Cannot create policy file for key %ld\n", (long)key);
        rc = -1;
    }
    close(fd);
    if (rc == 0) {
        QVPOL_DEBUG("Verifying written policy file for %s/0x%lx\n", name != nullptr ? name : "#none#",
                       (long)key);
        char *back = nullptr;
        size_t blen = 0;
        // Reads back what was written and parses it, so a text the parser refuses cannot replace a
        // good file.
        if (read_file(tmp, &back, &blen) != 0) {
            qvpol_msg(msg, msgsz, "Failed to read policy %s: %s.\n", tmp, strerror(errno));
            rc = -1;
        } else {
            PolicyConfig_t check;
            init_policy_config(&check);
            check.polcfg_key = key;
            check.polcfg_mount = strdup("/verify");
            char *chain[QVPOL_INHERIT_MAX] = {};
            if (name != nullptr)
                chain[0] = const_cast<char *>(name);
            rc = parse_policy_string(fsid, &check, back, (int)blen, 1, 0, chain, msg, msgsz);
            free_policy_config_contents(&check);
            free(back);
        }
    }
    // rename(2) swaps the name in one step, so a reader finds the old file or the new one and not
    // a partial text.
    if (rc == 0 && QvPolRename(tmp, final_path) != 0) {
        qvpol_msg(msg, msgsz, "Cannot create policy file for key %ld\n", (long)key);
        rc = -1;
    }
    if (rc != 0) {
        unlink(tmp);
        if (dfd >= 0)
            close(dfd);
        return -1;
    }
    // Only named policies other than "config" get a history copy; keyed ones have a null name.
    if (name != nullptr && strcmp(name, "config") != 0)
        write_history(final_path, name, text, len);
    if (dfd >= 0) {
        // The file's data was synced before the rename; this makes the new directory entry durable
        // as well.
        fsync(dfd);
        close(dfd);
    }
    // Done after the rename, so the next lookup reads the new file.
    stale_policy(fsid, key, name);
    return 0;
}

}  // namespace

int update_policy_file(dm_fsid_t fsid, const char *mount, PolicyConfig_t *pc, uint64_t key, const char *name,
                       char *ErrMsg, size_t ErrMsgSz)
{
    (void)mount;
    char msg[MSG_SZ] = "";
    // Takes no lock of its own: the caller must hold policy_lock, as the change functions below
    // do.
    int rc = do_update_file(fsid, pc, key, name, msg, sizeof msg);
    if (rc != 0 && msg[0] != '\0') {
        // With no buffer from the caller the reason goes to the log; pivot_policy_root relies on
        // this.
        if (ErrMsg != nullptr && ErrMsgSz > 0)
            qvpol_msg(ErrMsg, ErrMsgSz, "%s", msg);
        else
            __zrfs_logfn(LOG_LVL_ERROR, "%s", msg);
    }
    return rc;
}

// The locking form of update_policy_file, for callers that do not hold policy_lock.
int update_policy_config(dm_fsid_t fsid, const char *mount, PolicyConfig_t *pc, uint64_t key, const char *name,
                         char *ErrMsg, size_t ErrMsgSz)
{
    Lock g(&policy_lock);
    if (callouts.check_cache != nullptr)
        callouts.check_cache(fsid);
    return update_policy_file(fsid, mount, pc, key, name, ErrMsg, ErrMsgSz);
}

// ---- Changes ----

namespace {

// Parses caller options into pc without inheritance.
int parse_options(dm_fsid_t fsid, PolicyConfig_t *pc, const char *options, char *ErrMsg, size_t ErrMsgSz)
{
    if (options == nullptr)
        return 0;
    // The parser changes the text in place, so it works on a copy and the caller's string stays
    // intact.
    char *copy = strdup(options);
    if (copy == nullptr) {
        qvpol_msg(ErrMsg, ErrMsgSz, "memory allocation failure");
        return -1;
    }
    char *chain[QVPOL_INHERIT_MAX] = {};
    int rc = parse_policy_string(fsid, pc, copy, (int)strlen(copy), 0, 0, chain, ErrMsg, ErrMsgSz);
    free(copy);
    return rc;
}

}  // namespace

// Builds a record from the name and options, validates it without filling in inherited values, and
// writes it. Whether the policy already exists is not checked here: a file of that name is
// replaced.
int create_policy(dm_fsid_t fsid, const char *policy_name, const char *policy_options, char *ErrMsg, size_t ErrMsgSz)
{
    Lock g(&policy_lock);
    if (callouts.check_cache != nullptr)
        callouts.check_cache(fsid);
    if (policy_name != nullptr && strcmp(policy_name, "default") == 0) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Cannot create the built-in \"%s\" policy", policy_name);
        return -1;
    }
    if (!qvpol_name_ok(policy_name)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Invalid policy name");
        return -1;
    }
    PolicyConfig_t pc;
    init_policy_config(&pc);
    pc.polcfg_name = strdup(policy_name);
    set_local(&pc, M_name);
    pc.polcfg_flags |= POL_NAME_SET;
    int rc = parse_options(fsid, &pc, policy_options, ErrMsg, ErrMsgSz);
    if (rc == 0 && !validate_policy(&pc, fsid, ErrMsg, ErrMsgSz))
        rc = -1;
    if (rc == 0)
        rc = update_policy_file(fsid, nullptr, &pc, 0, policy_name, ErrMsg, ErrMsgSz);
    free_policy_config_contents(&pc);
    return rc;
}

int assign_policy(const void *handlep, size_t hlen, uint64_t key, int polflags, const char *policy_options,
                  char *ErrMsg, size_t ErrMsgSz)
{
    dm_fsid_t fsid = 0;
    // Besides the decoder's verdict, the length must be exactly 24, because the hex buffer below
    // has room for 48 digits and a terminator.
    if (handlep == nullptr || hlen != 24 || QvPolHandleFsid(handlep, hlen, &fsid) != 0) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Invalid directory handle");
        return -1;
    }
    Lock g(&policy_lock);
    if (callouts.check_cache != nullptr)
        callouts.check_cache(fsid);
    PolicyConfig_t pc;
    init_policy_config(&pc);
    char hex[49];
    hex_of(handlep, hlen, hex);
    pc.polcfg_key = key;
    pc.polcfg_root = strdup(hex);
    pc.polcfg_flags = (uint32_t)polflags;
    static const struct {
        uint32_t bit, id;
    } sw[] = {{POL_DEDUP, M_dedup_onoff}, {POL_TRUNC, M_trunc_onoff}, {POL_REP_OUTPUT, M_rep_output_onoff},
              {POL_DEDUP_FILTER, M_dedup_filter_onoff}, {POL_CLOUD, M_cloud_onoff}};
    // A switch present in polflags is marked as the policy's own. One that is absent keeps origin
    // DEFAULT, so it means "not stated" and can still be inherited, not "off".
    for (const auto &s : sw)
        if ((uint32_t)polflags & s.bit)
            set_local(&pc, s.id);
    // Parsed after polflags are stored, so the options work on a record that already holds the
    // switches.
    int rc = parse_options(fsid, &pc, policy_options, ErrMsg, ErrMsgSz);
    if (rc == 0 && !validate_policy(&pc, fsid, ErrMsg, ErrMsgSz))
        rc = -1;
    if (rc == 0)
        rc = update_policy_file(fsid, nullptr, &pc, key, nullptr, ErrMsg, ErrMsgSz);
    free_policy_config_contents(&pc);
    return rc;
}

// Puts the new options on top of what is stored and rewrites the file. The options go into a fresh
// record first, and merging the stored one into it fills the rest, so new values win.
int update_policy(dm_fsid_t fsid, const char *name, const char *policy_options, char *ErrMsg, size_t ErrMsgSz)
{
    Lock g(&policy_lock);
    if (callouts.check_cache != nullptr)
        callouts.check_cache(fsid);
    if (name != nullptr && strcmp(name, "default") == 0) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Cannot update the built-in \"%s\" policy.\n", name);
        return -1;
    }
    if (!qvpol_name_ok(name)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "Invalid policy name");
        return -1;
    }
    char dir[4096];
    if (!policy_dir_of(fsid, dir, sizeof dir, nullptr, 0)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "No policy directory for the file system");
        return -1;
    }
    char path[8192];
    ZrSnprintf(path, sizeof path, "%s/%s", dir, name);
    struct stat st;
    bool has_file = lstat(path, &st) == 0;
    PolicyConfig_t stored;
    int rc;
    if (!has_file && is_builtin(name)) {
        // Without a file a built-in starts from its compiled values. If this fails, stored was not
        // initialised, which is why it is not freed on that path.
        rc = builtin_policy_config(name, &stored) ? 0 : -1;
        if (rc != 0)
            qvpol_msg(ErrMsg, ErrMsgSz, "Failed to update builtin policy \"%s\".\n", name);
    } else {
        rc = read_for_change(fsid, name, 0, &stored, ErrMsg, ErrMsgSz);
        if (rc != 0)
            free_policy_config_contents(&stored);
    }
    if (rc != 0)
        return -1;
    PolicyConfig_t pc;
    init_policy_config(&pc);
    pc.polcfg_name = strdup(name);
    set_local(&pc, M_name);
    pc.polcfg_flags |= POL_NAME_SET;
    rc = parse_options(fsid, &pc, policy_options, ErrMsg, ErrMsgSz);
    if (rc == 0) {
        merge_policy(&pc, &stored);
        // Inheritance and root are part of what the file says: keep them
        // unless the new options set them.
        if (pc.polcfg_inherit == nullptr && stored.polcfg_inherit != nullptr) {
            pc.polcfg_inherit = strdup(stored.polcfg_inherit);
            pc.polcfg_origin[M_inherit] = stored.polcfg_origin[M_inherit];
        }
        if (pc.polcfg_root == nullptr && stored.polcfg_root != nullptr) {
            pc.polcfg_root = strdup(stored.polcfg_root);
            pc.polcfg_origin[M_root] = stored.polcfg_origin[M_root];
        }
        if (!validate_policy(&pc, fsid, ErrMsg, ErrMsgSz))
            rc = -1;
    }
    if (rc == 0) {
        // The merge marked the stored values as INHERITED. Those the file had set itself become
        // LOCAL again, so they still count as the policy's own when the text is written.
        for (uint32_t id = 0; id < QVP_NFIELDS; id++)
            if (stored.polcfg_origin[id] == QVP_ORIGIN_LOCAL)
                pc.polcfg_origin[id] = QVP_ORIGIN_LOCAL;
        rc = update_policy_file(fsid, nullptr, &pc, 0, name, ErrMsg, ErrMsgSz);
    }
    free_policy_config_contents(&pc);
    free_policy_config_contents(&stored);
    return rc;
}

// Points a keyed policy at a new root directory: reads its file without inheritance, replaces the
// root with the hex form of the handle and writes the file back. The file system comes from the
// handle, so the policy must be stored there.
int pivot_policy_root(const void *handlep, size_t hlen, uint64_t key)
{
    dm_fsid_t fsid = 0;
    if (handlep == nullptr || hlen != 24 || QvPolHandleFsid(handlep, hlen, &fsid) != 0)
        return -1;
    Lock g(&policy_lock);
    if (callouts.check_cache != nullptr)
        callouts.check_cache(fsid);
    char msg[MSG_SZ] = "";
    PolicyConfig_t pc;
    int rc = read_for_change(fsid, nullptr, key, &pc, msg, sizeof msg);
    if (rc == 0) {
        char hex[49];
        hex_of(handlep, hlen, hex);
        free(pc.polcfg_root);
        pc.polcfg_root = strdup(hex);
        set_local(&pc, M_root);
        if (!validate_policy(&pc, fsid, msg, sizeof msg))
            rc = -1;
    }
    if (rc != 0)
        __zrfs_logfn(LOG_LVL_ERROR, "%s\n", msg);
    else
        rc = update_policy_file(fsid, nullptr, &pc, key, nullptr, nullptr, 0);
    // Freed on the failure paths too, since read_for_change initialises pc before it can fail.
    free_policy_config_contents(&pc);
    return rc;
}

// Returns 0 when done or when the file system has no known directory, 1 when the policy is still
// inherited, and -1 for a bad name. Errors from unlink are ignored, so a file that is already gone
// does no harm.
int delete_policy(dm_fsid_t fsid, const char *name, uint64_t key)
{
    Lock g(&policy_lock);
    if (callouts.check_cache != nullptr)
        callouts.check_cache(fsid);
    char dir[4096], mnt[4096];
    if (!policy_dir_of(fsid, dir, sizeof dir, mnt, sizeof mnt))
        return 0;
    char path[8400];
    if (name == nullptr) {
        // A keyed policy has two companion files outside the policy directory, which are removed
        // along with it.
        ZrSnprintf(path, sizeof path, "%s/.rep_private/.config/.key_%ld", mnt, (long)key);
        unlink(path);
        ZrSnprintf(path, sizeof path, "%s/.rep_private/target_state/key_%ld", mnt, (long)key);
        unlink(path);
        ZrSnprintf(path, sizeof path, "%s/key_%ld", dir, (long)key);
        unlink(path);
    } else {
        if (!qvpol_name_ok(name))
            return -1;
        bool inherited = false;
        for_each_cached([&](Policy_t *p) {
            const PolicyConfig_t *pc = p->pol_config;
            // Looks at the table's entries for this file system. One that names the policy as its
            // parent blocks the deletion before anything is removed.
            if (pc->polcfg_fsid == fsid && pc->polcfg_inherit != nullptr && strcmp(pc->polcfg_inherit, name) == 0)
                inherited = true;
        });
        if (inherited)
            return 1;
        ZrSnprintf(path, sizeof path, "%s/%s", dir, name);
        unlink(path);
    }
    delete_policy_from_hash_locked(fsid, key, name);
    return 0;
}

// ---- Staleness ----

void stale_policy(dm_fsid_t fsid, uint64_t key, const char *name)
{
    // Marks this one entry. Policies that merged its values are caught by the directory check,
    // because a rename into the directory changes its modification time. policy_lock must be held.
    Policy_t *p = find_cached(fsid, name, key);
    if (p != nullptr)
        p->pol_state->polst_stale = 1;
}

namespace {

void mark_stale_locked(dm_fsid_t fsid)
{
    for_each_cached([&](Policy_t *p) {
        // Entries of file system 0 are left alone: the built-in default has no file to read again.
        if (p->pol_config->polcfg_fsid == fsid && fsid != 0)
            p->pol_state->polst_stale = 1;
    });
}

uint64_t dir_mtime_ns(const char *dir, bool *exists)
{
    struct stat st;
    *exists = stat(dir, &st) == 0;
    // Seconds and nanoseconds become one number, so two changes within the same second can differ.
    // A missing directory gives 0.
    return *exists ? (uint64_t)st.st_mtim.tv_sec * 1000000000u + (uint64_t)st.st_mtim.tv_nsec : 0;
}

// 1 when the policy directory changed (its policies are then stale).
int check_cache_locked(dm_fsid_t fsid, bool purge)
{
    Lock d(&policy_dir_lock);
    if (pol_dir_cnt == 0 || QvPolMountsChanged())
        build_pol_dir_cache_locked();
    pol_dir_t *e = nullptr;
    for (int i = 0; i < pol_dir_cnt; i++)
        if (pol_dir_cache[i].poldir_fsid == fsid)
            e = &pol_dir_cache[i];
    bool exists = false;
    uint64_t now = e != nullptr ? dir_mtime_ns(e->poldir_dir, &exists) : 0;
    // The policies count as unchanged only if the directory is known, exists and has the recorded
    // time. A rebuilt cache starts with time 0, so the first check after a rebuild reports a
    // change.
    if (e != nullptr && exists && now == e->poldir_mtime)
        return 0;
    mark_stale_locked(fsid);
    if (e != nullptr)
        e->poldir_mtime = now;
    if (purge)
        purge_stale_policies_locked(fsid);
    return 1;
}

}  // namespace

void mark_policy_cache_stale(dm_fsid_t fsid)
{
    Lock g(&policy_lock);
    // Here policy_lock is already held and policy_dir_lock follows, the same order as in
    // check_cache_locked.
    mark_stale_locked(fsid);
    Lock d(&policy_dir_lock);
    for (int i = 0; i < pol_dir_cnt; i++) {
        if (pol_dir_cache[i].poldir_fsid == fsid) {
            bool exists;
            // Records the present time as seen, so the next check does not mark the same policies
            // again for the same change.
            pol_dir_cache[i].poldir_mtime = dir_mtime_ns(pol_dir_cache[i].poldir_dir, &exists);
        }
    }
}

int daemon_check_policy_cache(dm_fsid_t fsid)
{
    Lock g(&policy_lock);
    // Marks without purging: stale entries stay in the table and are refreshed when they are next
    // looked up.
    return check_cache_locked(fsid, false);
}

void purge_stale_policies_locked(dm_fsid_t fsid)
{
    for_each_cached([&](Policy_t *p) {
        if (p->pol_config->polcfg_fsid == fsid && p->pol_state->polst_stale) {
            // Unlinked first, since releasing may free p. Handles that callers hold keep the
            // configuration and state alive.
            unlink_from_cache(p);
            release_policy_locked(p);
        }
    });
}

void purge_stale_policies(dm_fsid_t fsid)
{
    Lock g(&policy_lock);
    purge_stale_policies_locked(fsid);
}

void delete_policy_from_hash_locked(dm_fsid_t fsid, uint64_t key, const char *name)
{
    Policy_t *p = find_cached(fsid, name, key);
    // File system 0 is the built-in default, which find_cached returns for other file systems too;
    // it must stay in the table.
    if (p == nullptr || p->pol_config->polcfg_fsid == 0)
        return;
    unlink_from_cache(p);
    release_policy_locked(p);
}

void delete_policy_from_hash(dm_fsid_t fsid, uint64_t key, const char *name)
{
    Lock g(&policy_lock);
    delete_policy_from_hash_locked(fsid, key, name);
}

// ---- Directory cache ----

int build_pol_dir_cache_locked(void)
{
    QVPOL_DEBUG("Rebuilding mnt cache old size %d\n", pol_dir_cnt);
    // The old entries go first, so a failure below leaves an empty cache with count 0, which
    // find_dir_locked tries to rebuild.
    free_dir_cache_locked();
    qvpol_mnt_t *m = (qvpol_mnt_t *)calloc(64, sizeof(qvpol_mnt_t));
    if (m == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "build_pol_dir_cache_locked: calloc failed.\n");
        return 0;
    }
    int n = QvPolReportMounts(m, 64);
    if (n < 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "build_pol_dir_cache_locked: dm_report_mnt_cache failed to alloc memory.\n");
        free(m);
        return 0;
    }
    // At least one element, because calloc with a count of 0 may return null and would be taken
    // for a failure.
    pol_dir_cache = (pol_dir_t *)calloc((size_t)(n > 0 ? n : 1), sizeof(pol_dir_t));
    if (pol_dir_cache == nullptr) {
        __zrfs_logfn(LOG_LVL_ERROR, "build_pol_dir_cache_locked: calloc failed.\n");
        free(m);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        char dir[4096];
        construct_policy_dir(m[i].fsid, m[i].path, dir, sizeof dir);
        pol_dir_t &e = pol_dir_cache[pol_dir_cnt];
        e.poldir_dir = strdup(dir);
        e.poldir_mount = strdup(m[i].path);
        e.poldir_fsid = m[i].fsid;
        if (e.poldir_dir == nullptr || e.poldir_mount == nullptr) {
            free(e.poldir_dir);
            free(e.poldir_mount);
            __zrfs_logfn(LOG_LVL_ERROR, "build_pol_dir_cache_locked: calloc failed.\n");
            // The count is not raised, so the next mount reuses this slot and the freed pointers
            // are not reached.
            continue;
        }
        pol_dir_cnt++;
    }
    free(m);
    QVPOL_DEBUG("New mnt cache size %d\n", pol_dir_cnt);
    return pol_dir_cnt;
}

int build_pol_dir_cache(void)
{
    Lock g(&policy_dir_lock);
    return build_pol_dir_cache_locked();
}

void construct_policy_dir(dm_fsid_t fsid, const char *mount, char *dir, size_t dirsz)
{
    (void)fsid;
    // A mount of "/fs1" gives "/fs1/.rep_private/config". write_history searches for the
    // "/.rep_private" part, so the two must change together.
    ZrSnprintf(dir, dirsz, "%s/.rep_private/config", mount);
}

int policy_file_exists(dm_fsid_t fsid, const char *policy_name, char *ErrMsg, size_t ErrMsgSz)
{
    char dir[4096];
    // Three answers: -1 with a message when the directory is unknown, 0 when the name is invalid
    // or has no file, and 1 when it has one.
    if (!policy_dir_of(fsid, dir, sizeof dir, nullptr, 0)) {
        qvpol_msg(ErrMsg, ErrMsgSz, "No policy directory for the file system");
        return -1;
    }
    if (!qvpol_name_ok(policy_name))
        return 0;
    char path[8192];
    ZrSnprintf(path, sizeof path, "%s/%s", dir, policy_name);
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // gone.
    return lstat(path, &st) == 0 ? 1 : 0;
}

// ---- Root path, namespace steering ----

int get_policy_root_path(const PolicyConfig_t *pc, int mapit, int full, int pathlen, int *pol_type, char *path)
{
    (void)mapit;
    if (pol_type != nullptr)
        *pol_type = 0;
    if (pc->polcfg_root == nullptr || path == nullptr || pathlen <= 0)
        return -1;
    char real[4096];
    // The root is resolved at each call through the seam, so the answer follows the present state
    // of the file system. A failure is logged and gives -1.
    if (QvPolRootRealpath(pc->polcfg_root, real, sizeof real) != 0) {
        __zrfs_logfn(LOG_LVL_ERROR, "get_policy_root_path failed for policy root %s\n", pc->polcfg_root);
        return -1;
    }
    const char *out = real;
    size_t ml = pc->polcfg_mount != nullptr ? strlen(pc->polcfg_mount) : 0;
    if (!full && ml > 0 && strncmp(real, pc->polcfg_mount, ml) == 0) {
        out = real + ml;
        if (*out == '/')
            out++;
    }
    ZrSnprintf(path, (size_t)pathlen, "%s", out);
    return 0;
}

// Chooses the container for a file by its size. The pointer belongs to the policy and is valid
// only while the caller holds it.
const char *get_cloud_container(uint64_t size, const Policy_t *p)
{
    if (p == nullptr) {
        __zrfs_logfn(LOG_LVL_WARN, "get_cloud_container: no policy\n");
        return nullptr;
    }
    const PolicyConfig_t *pc = p->pol_config;
    int cnt = pc->polcfg_cloud_steer_cnt;
    if (cnt <= 0)
        return pc->polcfg_cloud_container;
    const steer_entry_t *e = pc->polcfg_cloud_steer_entries;
    int n = cnt - 1;
    int pick = 0;
    // Entry i takes sizes below its file_size, in rising order, and the last entry takes the rest,
    // its own limit not being compared. With limits 1000 and 5000 and a third entry, size 999
    // picks 0, 1000 picks 1 and 5000 picks 2. A single entry takes everything.
    if (cnt >= 2 && size >= e[0].file_size) {
        pick = n;
        for (int i = 1; i < n; i++) {
            if (e[i - 1].file_size <= size && size < e[i].file_size) {
                pick = i;
                break;
            }
        }
    }
    QVPOL_DEBUG("File size: 0x%lx, return namespace: %s \n", (unsigned long)size,
                   e[pick].container != nullptr ? e[pick].container : "(none)");
    return e[pick].container;
}

// ---- RAS throttle ----

int need_pol_ras(const char *name, uint64_t key)
{
    // Decides whether an event for this policy may go out and, if so, records the time. Until
    // set_pol_ras_throttle has run, the answer is yes and nothing is recorded.
    Lock g(&pol_ras_lock);
    if (!pol_ras_on)
        return 1;
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    uint32_t now = (uint32_t)tv.tv_sec;
    pol_ras_time *oldest = nullptr, *free_slot = nullptr;
    for (pol_ras_time &s : pol_ras_times) {
        if (s.LastRasTime == 0) {
            // Remembered but not used yet, since the policy's own slot may come later in the
            // array.
            if (free_slot == nullptr)
                free_slot = &s;
            continue;
        }
        bool same = name != nullptr ? (s.name != nullptr && strcmp(s.name, name) == 0)
                                    : (s.name == nullptr && s.key == key);
        if (same) {
            // One event per policy in 86400 seconds: after one at time 100000, calls up to 186399
            // get 0 and 186400 gets 1. The sum is made in 64 bits so that it cannot wrap.
            if ((uint64_t)s.LastRasTime + 86400u > now)
                return 0;
            s.LastRasTime = now;
            return 1;
        }
        if (oldest == nullptr || s.LastRasTime < oldest->LastRasTime)
            oldest = &s;
    }
    // When the slots are all taken, the one with the oldest event is given up, and that policy may
    // then report again early.
    pol_ras_time *slot = free_slot != nullptr ? free_slot : oldest;
    free(slot->name);
    slot->name = name != nullptr ? strdup(name) : nullptr;
    slot->key = name != nullptr ? 0 : key;
    // 0 marks a free slot, so a clock reading of 0 is stored as 1.
    slot->LastRasTime = now != 0 ? now : 1;
    return 1;
}

void set_pol_ras_throttle(void)
{
    Lock g(&pol_ras_lock);
    pol_ras_on = true;
}

// Empties the slots and turns the throttle off, after which need_pol_ras says yes again. A second
// call does nothing.
void free_pol_ras_throttle(void)
{
    Lock g(&pol_ras_lock);
    if (!pol_ras_on)
        return;
    for (pol_ras_time &s : pol_ras_times) {
        free(s.name);
        s = {0, nullptr, 0};
    }
    pol_ras_on = false;
}

// ---- Self-test and statistics ----

int policy_test(void)
{
    // Loads four schedule texts, from a named period to lists with ranges, steps and weekday
    // names, and frees the results.
    for (const char *s : {"@weekly", "5 0 * * *", "23 0-23/2 * * *", "5 4 * * sun"})
        free_entry(load_entry(s));
    return 0;
}

void init_policy_struct_stats(void) {}
void print_policy_struct_stats(void) {}

void qvpol_store_reset(void)
{
    Lock g(&policy_lock);
    // Removes every entry, the built-in default included; init_policy_module can then enter it
    // again. Handles still held by callers stay valid through their own references.
    for_each_cached([](Policy_t *p) {
        unlink_from_cache(p);
        release_policy_locked(p);
    });
    // Taken after policy_lock, in the usual order. The next directory lookup finds an empty cache
    // and rebuilds it.
    Lock d(&policy_dir_lock);
    free_dir_cache_locked();
}
