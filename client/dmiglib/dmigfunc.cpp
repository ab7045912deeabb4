// The control request entry of data management, and the codes that are
// checked here and forwarded to a manager.
#include "client/dmiglib/dmig.h"

#include "client/misclib/zrmemalloc.h"
#include "client/net/fsmcom.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrnodecache.h"

// Dispatches control requests by code: DmigFunc finds the code's row in a static table, compares
// the buffer size with the row's and calls the row's handler with the caller's pointer. The
// handlers below share one path: a KRec takes a kernel copy of the record, its fields are checked
// there, and that copy goes to a manager through DmigFsFunc. Event sets travel to the manager in
// big-endian form. The two requests that change a file system's event list also update the list
// held in its dmigfs_fsm, under that entry's lock and after the manager has accepted the change.
extern ModuleLogInfo_t dmig_log;

namespace {

// A handler receives the caller's pointer without a size, so its record size must be the same
// constant as in its table row.
typedef ZrError_t (*dmig_handler_t)(void *);
struct FuncRow {
    int32_t func;
    uint32_t size;       // 0: not checked
    dmig_handler_t handler;
};

// A code without a row here is refused with ZR_ENOTSUPP. The search takes the first match, so a
// code listed twice would never reach its second row.
const FuncRow kFuncs[] = {
    {DMIG_INIT_SERVICE, 0, dmig_session_init},
    {DMIG_CREATE_SESS, DM_CREATE_SESS_SIZE, dmig_create_session},
    {DMIG_DESTROY_SESS, DM_DESTROY_SESS_SIZE, dmig_destroy_session},
    {DMIG_GETALL_SESS, DM_GETALL_SESS_SIZE, dmig_getall_sessions},
    {DMIG_QUERY_SESS, DM_QUERY_SESS_SIZE, dmig_query_session},
    {DMIG_PATH_HANDLE, DM_PATH_HANDLE_SIZE, dmig_path_to_handle},
    {DMIG_GET_EVENTLIST, DM_GET_EVENTLIST_SIZE, dmig_get_eventlist},
    {DMIG_SET_EVENTLIST, DM_SET_EVENTLIST_SIZE, dmig_set_eventlist},
    {DMIG_SET_DISP, DM_SET_DISP_SIZE, dmig_set_disp},
    {DMIG_GETALL_TOK, DM_GETALL_TOK_SIZE, dmig_getall_tokens},
    {DMIG_GETALL_DISP, DM_GETALL_DISP_SIZE, dmig_getall_disp},
    {DMIG_GET_EVENTS, DM_GET_EVENTS_SIZE, dmig_get_events},
    {DMIG_FIND_EVENTMSG, DM_FIND_EVENTMSG_SIZE, dmig_find_eventmsg},
    {DMIG_RESPOND_EVENT, DM_RESPOND_EVENT_SIZE, dmig_respond_event},
    {DMIG_ROLL_EVENTFILE, DM_ROLL_EVENTFILE_SIZE, dmig_roll_eventfile},
    {DMIG_ADD_EVENTENTRY, DM_ADD_EVENTENTRY_SIZE, dmig_add_evententry},
    {DMIG_GET_DIR, DM_GET_DIR_SIZE, dmig_get_dir},
    {DMIG_UPDATE_EVENTLIST, DM_UPDATE_EVENTLIST_SIZE, dmig_update_eventlist},
};

const FuncRow *find_func(int32_t f_func)
{
    for (const FuncRow &r : kFuncs)
        if (r.func == f_func)
            return &r;
    return nullptr;
}

// A kernel copy of a user record, freed on scope exit.
struct KRec {
    uint8_t *p = nullptr;
    uint32_t size = 0;
    // The constructor cannot return an error, so a failed allocation leaves p null and in()
    // reports it as ZR_ENOMEM.
    explicit KRec(uint32_t n) : size(n) { p = static_cast<uint8_t *>(zrZoneAlloc(n, ALLOC_NOSLEEP, rawZone)); }
    ~KRec()
    {
        if (p)
            zrZoneFree(p, size, rawZone);
    }
    // The destructor frees p, so a copied record would free the same memory twice.
    KRec(const KRec &) = delete;
    KRec &operator=(const KRec &) = delete;
    ZrError_t in(const void *f_ubuf) const
    {
        if (p == nullptr)
            return ZR_ENOMEM;
        return linuxif_copy_from_user(p, f_ubuf, size) != 0 ? ZR_EFAULT : ZR_OK;
    }
    // Does not test p, so it may be called after in() has succeeded, not before.
    ZrError_t out(void *f_ubuf) const { return linuxif_copy_to_user(f_ubuf, p, size) != 0 ? ZR_EFAULT : ZR_OK; }
};

uint64_t read_fsid(const KRec &r, size_t off)
{
    uint64_t fsid = 0;
    // The eight bytes are copied in the order they have in the record, since the fsid is passed on
    // as an opaque value.
    DmGetBytes(r.p, r.size, off, &fsid, sizeof fsid);
    return fsid;
}

// Host-order event set in a record turned into its big-endian form, in place.
void to_big_endian(const KRec &r, size_t off)
{
    // The value is read before the writer overwrites the same eight bytes. On a little-endian host
    // a second call on the field would swap it back, so each field is converted once.
    uint64_t v = DmGet64(r.p, r.size, off);
    ZrByteWriter w(r.p, r.size);
    w.seek(off);
    w.be64(v);
}

// An event list of a file system: maxevent 1 to DM_EVENT_MAX, the events
// below it within the file-system mask; the events at or above maxevent
// are dropped, not forwarded.
ZrError_t check_fs_eventset(uint32_t f_maxevent, uint64_t *f_set)
{
    // The range is tested before maxevent is used to build the mask.
    if (f_maxevent < 1 || f_maxevent > DM_EVENT_MAX)
        return ZR_EINVAL;
    *f_set &= DmEventsBelow(f_maxevent);
    return (*f_set & ~DM_FS_EVENT_MASK) != 0 ? ZR_EINVAL : ZR_OK;
}

// The range test comes first because a shift by a negative count, or by 64 or more, is undefined.
bool eventfile_event(int32_t f_ev) { return f_ev >= 0 && f_ev < 64 && ((DM_EVENTFILE_EVENTS >> f_ev) & 1); }

// Forwarded to the local manager process.
ZrError_t forward_local(const KRec &r, uint64_t f_fsid, int32_t f_func)
{
    // The null connection selects the local manager. The record is passed in place, and
    // dmig_get_dir reads the reply from the same buffer.
    return DmigFsFunc(nullptr, f_fsid, DMIG_REQ_CLASS, f_func, r.p, r.size, 1);
}

} // namespace

int64_t dmig_func_size(int32_t f_func)
{
    const FuncRow *r = find_func(f_func);
    return r == nullptr ? -1 : r->size;
}

ZrError_t DmigFunc(int32_t f_func, void *f_buf, uint32_t f_bufsize)
{
    (void)DmigFsInit();
    const FuncRow *r = find_func(f_func);
    if (r == nullptr) {
        ZRTRACE(dmig_log, 0x2, "DmigFunc: unknown function %d\n", f_func);
        return ZR_ENOTSUPP;
    }
    // The size must match exactly, a larger buffer is refused too. A row with size 0 skips the
    // test.
    if (r->size != 0 && f_bufsize != r->size) {
        ZRTRACE(dmig_log, 0x10, "DMIG_SIZE_CHECK: EFAULT func %d size %u\n", f_func, f_bufsize);
        return ZR_EFAULT;
    }
    ZRTRACE(dmig_log, 0x1, "DmigFunc: func %d\n", f_func);
    ZrError_t err = r->handler(f_buf);
    ZRTRACE(dmig_log, 0x2, "DmigFunc: func %d error %d\n", f_func, static_cast<int>(err));
    return err;
}

ZrError_t dmig_get_eventlist(void *f_ubuf)
{
    KRec r(DM_GET_EVENTLIST_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint64_t fsid = read_fsid(r, DM_GE_FSID);
    // Over the mount's own manager connection when mounted here.
    MountInfo_t *mi = FindMiFromFsid(fsid);
    err = DmigFsFunc(mi != nullptr ? mi->mi_fsmcon : nullptr, fsid, DMIG_REQ_CLASS, DMIG_GET_EVENTLIST, r.p, r.size,
                     1);
    if (err != ZR_OK)
        return err;
    ZrByteReader rd(r.p, r.size);
    rd.seek(DM_GE_EVENTSET);
    // The manager's reply holds the set big-endian. It is read whole before the same field is
    // rewritten in host order for the caller.
    DmPut64(r.p, r.size, DM_GE_EVENTSET, rd.be64());
    return r.out(f_ubuf);
}

ZrError_t dmig_set_eventlist(void *f_ubuf)
{
    KRec r(DM_SET_EVENTLIST_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint64_t set = DmGet64(r.p, r.size, DM_SE_EVENTSET);
    err = check_fs_eventset(DmGet32(r.p, r.size, DM_SE_MAXEVENT), &set);
    if (err != ZR_OK)
        return err;
    // The masked set is stored first because to_big_endian reads its input from the record. In the
    // other order the dropped events would be forwarded.
    DmPut64(r.p, r.size, DM_SE_EVENTSET, set);
    to_big_endian(r, DM_SE_EVENTSET);
    uint64_t fsid = read_fsid(r, DM_SE_FSID);
    err = forward_local(r, fsid, DMIG_SET_EVENTLIST);
    if (err != ZR_OK)
        return err;
    dmigfs_fsm *f = nullptr;
    // The manager has already accepted the list here, so a file system without an entry is not an
    // error.
    if (dmfs_find_fsm_and_lock(fsid, &f, 1) == ZR_OK) {
        // Raw bytes are copied, which keeps the entry's list in the big-endian form that
        // dmig_update_eventlist relies on.
        DmGetBytes(r.p, r.size, DM_SE_EVENTSET, &f->dmfs_fsm_eventlist, 8);
        dmfs_fsm_unlock(f);
    }
    return r.out(f_ubuf);
}

ZrError_t dmig_update_eventlist(void *f_ubuf)
{
    KRec r(DM_UPDATE_EVENTLIST_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    uint32_t maxevent = DmGet32(r.p, r.size, DM_UE_MAXEVENT);
    uint64_t set = DmGet64(r.p, r.size, DM_UE_TO_SET), clear = DmGet64(r.p, r.size, DM_UE_TO_CLEAR);
    // Both sets are checked against the same maxevent before the record is touched, so one bad set
    // stops the whole request.
    err = check_fs_eventset(maxevent, &set);
    if (err == ZR_OK)
        err = check_fs_eventset(maxevent, &clear);
    if (err != ZR_OK)
        return err;
    DmPut64(r.p, r.size, DM_UE_TO_SET, set);
    DmPut64(r.p, r.size, DM_UE_TO_CLEAR, clear);
    to_big_endian(r, DM_UE_TO_SET);
    to_big_endian(r, DM_UE_TO_CLEAR);
    uint64_t fsid = read_fsid(r, DM_UE_FSID);
    err = forward_local(r, fsid, DMIG_UPDATE_EVENTLIST);
    if (err != ZR_OK)
        return err;
    dmigfs_fsm *f = nullptr;
    if (dmfs_find_fsm_and_lock(fsid, &f, 1) == ZR_OK) {
        // Both sets and the list are in their big-endian form: bit
        // operations on the same bytes.
        uint64_t beset = 0, beclear = 0;
        DmGetBytes(r.p, r.size, DM_UE_TO_SET, &beset, 8);
        DmGetBytes(r.p, r.size, DM_UE_TO_CLEAR, &beclear, 8);
        // Clearing comes before setting, so an event named in both sets ends up set. For example,
        // list 0110 with clear 0010 and set 0011 gives 0111.
        f->dmfs_fsm_eventlist = (f->dmfs_fsm_eventlist & ~beclear) | beset;
        dmfs_fsm_unlock(f);
    }
    return ZR_OK;
}

ZrError_t dmig_roll_eventfile(void *f_ubuf)
{
    KRec r(DM_ROLL_EVENTFILE_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    // The event is taken as signed, so 0xFFFFFFFF becomes -1 and fails the lower bound.
    if (!eventfile_event(static_cast<int32_t>(DmGet32(r.p, r.size, DM_RL_EVENT))))
        return ZR_EINVAL;
    return forward_local(r, read_fsid(r, DM_RL_FSID), DMIG_ROLL_EVENTFILE);
}

ZrError_t dmig_add_evententry(void *f_ubuf)
{
    KRec r(DM_ADD_EVENTENTRY_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    if (!eventfile_event(static_cast<int32_t>(DmGet32(r.p, r.size, DM_AEE_EVENT))))
        return ZR_EINVAL;
    // The entry must lie within its field before anyone reads it.
    if (DmGet32(r.p, r.size, DM_AEE_BUFLEN) > DM_AEE_MAXBUF)
        return ZR_EINVAL;
    return forward_local(r, read_fsid(r, DM_AEE_FSID), DMIG_ADD_EVENTENTRY);
}

ZrError_t dmig_get_dir(void *f_ubuf)
{
    KRec r(DM_GET_DIR_SIZE);
    ZrError_t err = r.in(f_ubuf);
    if (err != ZR_OK)
        return err;
    // This request is answered for DM_EVENT_DIR alone, other types are refused before the manager
    // is asked.
    if (static_cast<int32_t>(DmGet32(r.p, r.size, DM_GD_TYPE)) != DM_EVENT_DIR)
        return ZR_EINVAL;
    err = forward_local(r, read_fsid(r, DM_GD_FSID), DMIG_GET_DIR);
    if (err != ZR_OK)
        return err;
    // The manager's path is terminated within its field.
    r.p[DM_GD_BUFFER + DM_GD_BUFLEN - 1] = 0;
    return r.out(f_ubuf);
}
