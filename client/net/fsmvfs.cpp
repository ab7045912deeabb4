// File-system requests of a mount's manager connection: the connect
// handshake, statistics, keep-alive answer, mount update, disconnect and
// the device names.
#include "buildinfo/qvbuildinfo.h"
#include "client/net/zrfsreq.h"
#include "client/net/zrsock.h"
#include "client/vfs/debuglog.h"
#include "client/vfs/zrclinfo.h"
#include "client/vfs/zrfsinfo.h"
#include "client/vfs/zrmount.h"
#include "client/vfs/zrsupport.h"

// Carries out a mount's file-system level exchanges with the manager and stores what the replies
// say in the mount and the connection. A typical call builds its request with request() and put(),
// sends it with send() and decodes the answer with get(), while an Exchange on the stack owns both
// buffers. FsmConnect runs the handshake in a fixed order: the connect record, FsmCapNegotiate,
// FsmSetClientId, and then the manager's bits become mi_capabilities, from which FsmStatVfs later
// picks its version. Mount fields are changed under mi_spinlock and the manager's version code
// under fc_spinlock; neither lock is held while a message is sent.
extern ModuleLogInfo_t fsmvfs_log;

// The build's texts, in order, ending with a null entry.
extern "C" const char *const BuildInfo[8];

namespace {
const char zr_srcfile[] = "client/net/fsmvfs";

// More devices than a file system's 16-bit device count can name: the
// walk is not the manager's to hold open.
constexpr uint32_t kMaxDevices = 0x10000;

// One exchange's buffers, released by the engine's busy rules when it goes
// out of scope: request() builds the request, send() the reply buffer (none
// without a reply) and sends with the flag word, giving the reply's own
// error; get() decodes the reply's record.
struct Exchange {
    FsmMsgBuf_t *req = nullptr;
    FsmMsgBuf_t *rep = nullptr;
    uint32_t flags = 0;
    // Runs on every way out of the scope, early returns and loop continues included, so callers
    // release nothing by hand. Pointers decoded from rep must not outlive the Exchange.
    ~Exchange() { cleanup_msgbufs(req, rep, flags); }
};

ZrError_t request(Exchange *f_x, uint32_t f_len, int f_zone, uint8_t f_msgclass, uint8_t f_type, uint16_t f_subtype)
{
    return InitGenericRequest(&f_x->req, f_len, 0, f_zone, f_type, f_subtype, f_msgclass);
}

// The record behind the header into the request.
template <typename F, typename T> ZrError_t put(Exchange *f_x, F f_fields, const T &f_rec, uint32_t f_size)
{
    return zrfsmsg_put_body(f_fields, f_rec, f_x->req->mb_msgaddr, f_x->req->mb_msglen, f_size) == 0 ? ZR_OK
                                                                                                     : ZR_EGENERIC;
}

// With f_with_reply false, rep stays null and the result is the engine's alone. Otherwise the
// engine's error comes first, and only when the exchange itself went well is the error carried in
// the reply returned; the caller cannot tell the two apart.
ZrError_t send(FsmConnection_t *f_fc, Exchange *f_x, uint32_t f_flags, bool f_with_reply, uint32_t f_replybody,
               int f_zone)
{
    f_x->flags = f_flags;
    if (f_with_reply) {
        ZrError_t err = InitFsmReply(&f_x->rep, f_replybody, f_zone);
        if (err != ZR_OK)
            return err;
    }
    // The flag word goes by address from the Exchange, so whatever the engine changes in it is
    // also what the destructor hands to cleanup_msgbufs.
    ZrError_t err = SendFsmMsg(f_fc, f_x->req, f_x->rep, &f_x->flags);
    if (err == ZR_OK && f_x->rep != nullptr)
        err = get_msgbuf_error(f_x->rep);
    return err;
}

// The reply's record, which must be there whole (ZR_EGENERIC otherwise).
template <typename F, typename T> ZrError_t get(const Exchange &f_x, F f_fields, T *f_rec, uint32_t f_bodysize)
{
    const uint8_t *body;
    uint32_t bodylen;
    ZrError_t err = get_msgbuf_body(f_x.rep, f_bodysize, &body, &bodylen);
    if (err != ZR_OK)
        return err;
    // Both lengths include the header because decoding starts from mb_msgaddr, not from the body:
    // the first is what the reply holds, the second what the record needs.
    return zrfsmsg_get_body(f_fields, f_rec, f_x.rep->mb_msgaddr, ZRFSMSG_HDR_SIZE + bodylen,
                            ZRFSMSG_HDR_SIZE + f_bodysize) == 0
               ? ZR_OK
               : ZR_EGENERIC;
}

// Runs f_f with the lock held and interrupts off, and returns its result by value. The callback
// must return something, as r cannot be void; callers that only change a flag word therefore
// return it and cast the result away. It must not sleep, send a message or take the same lock.
template <typename F> auto under(zrspinlock_t *f_lock, F f_f)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(f_lock, &fl);
    auto r = f_f();
    linuxif_spinunlock_irqrestore(f_lock, fl);
    return r;
}

uint64_t mnt_opt(MountInfo_t *f_mi)
{
    return under(&f_mi->mi_spinlock, [&] { return f_mi->mi_mnt_opt; });
}

// The host's hardware-address list as the connect and disconnect messages
// carry it.
void legacy_macs(mac_addrs_legacy_t *f_out)
{
    mac_addrs_t all;
    GetAuthString(&all);
    static_assert(sizeof(mac_addrs_legacy_t) == MACADDRS_LEGACY_SIZE, "no padding in the legacy list");
    // Takes just the leading part of the full list, which relies on both structures starting with
    // the count and laying out their entries alike.
    linuxif_memcpy(f_out, &all, sizeof *f_out);
    // The copied count still describes the full list, so it is cut to the entries that came along;
    // addresses beyond MACADDRS_LEGACY_COUNT are not sent.
    if (f_out->mac_addr_count > MACADDRS_LEGACY_COUNT)
        f_out->mac_addr_count = MACADDRS_LEGACY_COUNT;
}

// A disk the client reaches other than through a LAN proxy.
bool locally_reachable(const mi_disktab_t *f_t)
{
    // Without a disk table nothing is reachable directly, so a mount with MI_OPT_PXCLIENT then
    // announces CLIENT_CAP_PROXY_ONLY in FsmConnect.
    if (f_t == nullptr)
        return false;
    for (uint32_t k = 0; k < f_t->mi_ndisks; k++) {
        const DiskInfo_t *d = f_t->mi_di[k];
        if (d == nullptr || d->d_npaths == 0)
            continue;
        // Paths that are counted but not listed cannot be told to be proxies, so the disk is taken
        // as reachable.
        if (d->d_paths == nullptr)
            return true;
        // One direct path on one disk is enough: a disk with two proxy paths and one without
        // PATH_STATE_PROXY gives true.
        for (uint32_t p = 0; p < d->d_npaths; p++)
            if (!(d->d_paths[p].d_info.path_state & PATH_STATE_PROXY))
                return true;
    }
    return false;
}

// The manager's capability bits and what each gives the mount.
struct CapRow {
    uint64_t mgr;       // every bit of it must be set
    uint64_t caps;
};
constexpr uint64_t B(int f_n) { return 1ull << f_n; }
// Rows are independent and their results are ORed: bits 32 and 39 together give 0x400, 0x1000,
// 0x80000 and MI_CAP_STATFS_V4. A manager bit without a row adds nothing by itself. Bit 37 is kept
// out of the table because it ends up as a mount option, not a capability.
const CapRow kCapRows[] = {
    {B(13), MI_CAP_DIR_V2},
    {B(14), 0x2},
    {B(16), 0x4},
    {B(35), 0x10000},
    {B(32), 0x400 | 0x1000},
    {B(1), 0x8000},
    {B(36), MI_CAP_STATFS_V3},
    {B(40), MI_CAP_REPLAY_UNSYNCED},
    {B(39), 0x80000 | MI_CAP_STATFS_V4},
    {B(41), MI_CAP_DATATOKEN_V5},
};
constexpr uint64_t kCaseInsensitive = B(37);
constexpr uint32_t kDirV3Release = 0x4ffff;     // managers above this read directories in version 3

// Bits 0 and 32 alike (both set or both clear): the manager's allocation
// sessions and version 4 data tokens.
bool alloc_sessions(Caps_t f_m) { return ((f_m & B(0)) != 0) == ((f_m & B(32)) != 0); }

uint64_t mount_caps(Caps_t f_m, uint32_t f_release)
{
    uint64_t caps = 0;
    for (const CapRow &r : kCapRows)
        if ((f_m & r.mgr) == r.mgr)
            caps |= r.caps;
    if (alloc_sessions(f_m))
        caps |= MI_CAP_ALLOCSESS;
    // Strictly above: in the packing of ZrClientVersionCode, 0x4ffff is 4.255.255, so 5.0.0
    // (0x50000) is the first release that gets MI_CAP_DIR_V3.
    if (f_release > kDirV3Release)
        caps |= MI_CAP_DIR_V3;
    return caps;
}

} // namespace

// ---------------------------------------------------------------------------
// The handshake.

uint32_t ZrClientVersionCode(void)
{
    // One byte each for minor and rel, so 5.2.1 becomes 0x50201 and codes compare in release
    // order. That holds only while both stay below 256; a larger value would run into the field
    // above it.
    return static_cast<uint32_t>(BuildInfoReleaseMajor) << 16 | static_cast<uint32_t>(BuildInfoReleaseMinor) << 8 |
           static_cast<uint32_t>(BuildInfoReleaseRel);
}

// Bits 20 and 21 follow the mount's proxy options and bit 33 the file-system list's flags; the
// rest are offered on every mount. FsmConnect and FsmCapNegotiate both call it, so a bit added
// here is announced in both messages.
Caps_t CapsSupportedByClient(MountInfo_t *f_mi)
{
    static const int kAlways[] = {0, 13, 14, 15, 16, 17, 18, 19, 27, 30, 32, 34, 35, 36, 37, 39, 40, 41};
    Caps_t c = 0;
    for (int b : kAlways)
        c |= B(b);
    uint64_t opt = mnt_opt(f_mi);
    if (opt & MI_OPT_PXSERVER)
        c |= B(20);
    if (opt & MI_OPT_PXCLIENT)
        c |= B(21);
    if (FsListFlags() & FI_PMFLAG2)
        c |= B(33);
    return c;
}

// Offers the client's bits and returns the manager's in *f_CapsFsmOut, which is 0 on any error.
// The mount and the connection are changed only after the whole reply has been decoded.
ZrError_t FsmCapNegotiate(FsmConnection_t *f_fsmcom, Caps_t *f_CapsFsmOut)
{
    *f_CapsFsmOut = 0;
    MountInfo_t *mi = f_fsmcom->fc_mi;
    ZR_KASSERT(mi != NULL);
    Caps_t c = CapsSupportedByClient(mi);
    VopCapNegotiateH_t q = {static_cast<uint32_t>(c), static_cast<uint32_t>(c >> 32)};
    Exchange x;
    ZrError_t err = request(&x, VOPCAPNEGOTIATE_H_SIZE, ReqNoDataZone, MSGCLASS_FSM, FSM_MSGTYPE_VOP, VOP_CAPNEGOTIATE);
    if (err == ZR_OK)
        err = put(&x, VopCapNegotiateHFields, q, VOPCAPNEGOTIATE_H_SIZE);
    if (err == ZR_OK)
        err = send(f_fsmcom, &x, MSG_WAITREPLY | MSG_RECON | MSG_NORETRY, true, VOPCAPNEGOTIATE_D_BODY,
                   ReplyNoDataZone);
    VopCapNegotiateD_t d;
    if (err == ZR_OK)
        err = get(x, VopCapNegotiateDFields, &d, VOPCAPNEGOTIATE_D_BODY);
    if (err != ZR_OK)
        return err;
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. Halves of 1 and 1 give 0x100000001, that is bits 32 and 0.
    Caps_t m = static_cast<Caps_t>(d.CapsFsmUpper) << 32 | d.CapsFsm;
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    // Other capability bits are left alone here. During a connect, FsmConnect later replaces the
    // whole word, working out this bit from the same manager bits, so both steps agree.
    if (alloc_sessions(m))
        mi->mi_capabilities |= MI_CAP_ALLOCSESS;
    else
        mi->mi_capabilities &= ~MI_CAP_ALLOCSESS;
    // Only a manager with bit 32 has its root cookie taken from the reply; for others the root is
    // file 2.
    mi->mi_zrroot_cookie = (m & B(32)) ? d.zrroot_cookie : 2;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    // Taken after mi_spinlock is dropped, so the two locks never nest. FsmConnect reads the code
    // back to decide on MI_CAP_DIR_V3, so it must be stored before the return.
    linuxif_spinlock_irqsave(&f_fsmcom->fc_spinlock, &fl);
    f_fsmcom->fc_qv_version_code = d.qv_version_code;
    linuxif_spinunlock_irqrestore(&f_fsmcom->fc_spinlock, fl);
    *f_CapsFsmOut = m;
    return ZR_OK;
}

ZrError_t FsmSetClientId(FsmConnection_t *f_fsmcom, const in46addr_t *f_id)
{
    // The id record holds a kilobyte of texts: from a zone, not the stack.
    VopClientIdH_t *q = static_cast<VopClientIdH_t *>(zrZoneAlloc(sizeof(VopClientIdH_t), ALLOC_NORM, rawZone));
    if (q == nullptr)
        return ZR_ENOMEM;
    // The copy loop below never writes the last byte, so this zeroing is what terminates a text
    // that gets cut off, and it clears the unused tail.
    linuxif_memset(q, 0, sizeof *q);
    q->ClientId = *f_id;
    q->flags = 1;
    // Each text with its terminator; byte 1023 stays the last terminator.
    uint32_t pos = 0;
    // The texts are packed back to back: "ab" and "c" become a, b, 0, c, 0 and leave pos at 5.
    // When room runs out within a text, that text is cut and later ones are left out.
    for (int i = 0; BuildInfo[i] != nullptr && pos < CLIENT_BUILDSTRS_LEN - 1; i++) {
        const char *s = BuildInfo[i];
        size_t n = 0;
        do {
            q->ClientBuildStrs[pos++] = static_cast<uint8_t>(s[n]);
        } while (s[n++] != '\0' && pos < CLIENT_BUILDSTRS_LEN - 1);
    }
    Exchange x;
    ZrError_t err = request(&x, VOPCLIENTID_H_SIZE, rawZone, MSGCLASS_FSM, FSM_MSGTYPE_VOP, VOP_CLIENTID);
    if (err == ZR_OK)
        err = put(&x, VopClientIdHFields, *q, VOPCLIENTID_H_SIZE);
    // put() has already encoded the record into the request, so q is released here once for
    // success and failure alike, before the wait for the reply.
    zrZoneFree(q, sizeof *q, rawZone);
    if (err == ZR_OK)
        err = send(f_fsmcom, &x, MSG_WAITREPLY | MSG_RECON | MSG_NORETRY, true, 0, ReplyNoDataZone);
    return err;
}

// f_diskinfo may be null, which announces no disks. The capabilities, the stripe breadth and the
// case option are committed only after all three exchanges succeeded. The root cookie and version
// code, however, are stored by FsmCapNegotiate, so they are already new if FsmSetClientId then
// fails.
ZrError_t FsmConnect(FsmConnection_t *f_fsmcom, mi_disktab_t *f_diskinfo, int f_mounting)
{
    MountInfo_t *mi = f_fsmcom->fc_mi;
    ZR_KASSERT(mi != NULL);
    uint32_t n = f_diskinfo != nullptr ? f_diskinfo->mi_ndisks : 0;
    uint64_t opt = mnt_opt(mi);

    FsmConnectV3H_t c;
    linuxif_memset(&c, 0, sizeof c);
    Caps_t caps = CapsSupportedByClient(mi);
    // Added to the connect record only; FsmCapNegotiate asks for the client's bits afresh and does
    // not send this one.
    if ((opt & MI_OPT_PXCLIENT) && !locally_reachable(f_diskinfo))
        caps |= CLIENT_CAP_PROXY_ONLY;
    c.CapsClient = static_cast<uint32_t>(caps);
    c.CapsClientUpper = static_cast<uint32_t>(caps >> 32);
    c.interface_version = FSM_INTERFACE_VERSION_V3;
    c.platform = FSM_PLATFORM_LINUX;
    c.ncpus = static_cast<uint32_t>(MdNumCpus());
    legacy_macs(&c.authenticate);
    c.ConnectFlags = (opt & MI_OPT_DUPMOUNT) ? 1 : 0;
    c.qv_version_code = ZrClientVersionCode();
    // A first mount has no earlier epoch to report and sends 0; otherwise the epoch kept in the
    // mount's attributes goes out.
    c.ModMetaEpoch = f_mounting ? 0 : mi->mi_attr.modmeta_epoch;

    FsmConnectV2RD_t rd;
    {
        // The enclosing block ends this exchange before the negotiation starts, so its buffers are
        // not held through the two requests that follow.
        Exchange x;
        ZrError_t err = InitFsmRequest(&x.req, FSMCONNECTV3_SIZE, 8 * n, noZone, FSM_MSGTYPE_CONNECT_V3, 0);
        if (err != ZR_OK)
            return err;
        err = put(&x, FsmConnectV3HFields, c, FSMCONNECTV3_SIZE);
        ZrByteWriter w(x.req->mb_msgaddr, x.req->mb_msglen);
        w.seek(FSMCONNECTV3_SIZE);
        // One 8-byte id per slot behind the fixed part. An empty slot sends 0 instead of being
        // skipped, so positions match the table: three slots with the middle one empty give id, 0,
        // id in 24 bytes.
        for (uint32_t k = 0; k < n; k++)
            w.be64(f_diskinfo->mi_di[k] != nullptr ? f_diskinfo->mi_di[k]->d_uniqid : 0);
        if (err == ZR_OK && !w.ok())
            err = ZR_EGENERIC;
        if (err == ZR_OK)
            err = send(f_fsmcom, &x, MSG_WAITREPLY | MSG_RECON | MSG_CONNECT, true, FSMCONNECT_RD_ROOM + 4 * n,
                       noZone);
        // The reply buffer has room for 4 more bytes per disk, but only the fixed part is required
        // and decoded.
        if (err == ZR_OK)
            err = get(x, FsmConnectV2RDFields, &rd, FSMCONNECT_RD_FIXED);
        if (err != ZR_OK) {
            ZRTRACE(fsmvfs_log, 0x1, "FsmConnect %s error %d\n", f_fsmcom->fc_fsname, static_cast<int>(err));
            return err;
        }
    }
    Caps_t m = 0;
    ZrError_t err = FsmCapNegotiate(f_fsmcom, &m);
    if (err == ZR_OK) {
        in46addr_t id;
        GetClientId(&id);
        err = FsmSetClientId(f_fsmcom, &id);
    }
    if (err != ZR_OK)
        return err;

    // A manager that folds case without the replay of unsynced creates is
    // taken as one that replays them and does not fold case.
    if ((m & B(36)) && (m & B(37)) && !(m & B(40))) {
        m &= ~B(37);
        m |= B(40);
    }
    uint32_t release = under(&f_fsmcom->fc_spinlock, [&] { return f_fsmcom->fc_qv_version_code; });
    // Must come after the adjustment above: a manager with bits 36 and 37 but not 40 thereby gets
    // MI_CAP_REPLAY_UNSYNCED, and the mount is not switched to MI_OPT_NOCASE below.
    uint64_t caps_mi = mount_caps(m, release);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
    mi->mi_inode_stripe_breadth = rd.inode_stripe_breadth;
    // Assigned, not ORed, so a capability from an earlier connection does not survive one to a
    // manager that lacks it. It also brings back MI_CAP_STATFS_V4 after FsmStatVfs had cleared it,
    // if the manager has bit 39.
    mi->mi_capabilities = caps_mi;
    if (m & kCaseInsensitive)
        mi->mi_mnt_opt |= MI_OPT_NOCASE;
    linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
    ZRTRACE(fsmvfs_log, 0x2, "FsmConnect: FSM capabilities 0x%llx transformed to mi_capabilities 0x%llx\n",
            static_cast<unsigned long long>(m), static_cast<unsigned long long>(caps_mi));
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Statistics.

namespace {

// A version-1 reply in the 144-byte form: the fields it has, the rest 0.
void widen(const VfsFsStatRD_t &f_v1, VfsFsStatV4RD_t *f_out)
{
    linuxif_memset(f_out, 0, sizeof *f_out);
    // The size names the wide form being filled in, not the shorter version-1 body that was
    // received.
    f_out->size = VFSFSSTAT_V3_BODY;
    f_out->flags = f_v1.flags;
    f_out->clients = f_v1.clients;
    f_out->partgroups = f_v1.partgroups;
    f_out->devices = f_v1.devices;
    f_out->fsblocksize = f_v1.fsblocksize;
    f_out->extent_threshold = f_v1.extent_threshold;
    f_out->max_affinities = f_v1.max_affinities;
    f_out->version = f_v1.version;
    f_out->maxclients = f_v1.maxclients;
    f_out->mbufsize = f_v1.mbufsize;
    f_out->fs_eventset = f_v1.fs_eventset;
    f_out->fstat_epoch = f_v1.fstat_epoch;
    f_out->nodes_configured = f_v1.nodes_configured;
    f_out->nodes_free = f_v1.nodes_free;
    f_out->total_blocks = f_v1.total_blocks;
    f_out->blocks_free = f_v1.blocks_free;
}

} // namespace

// Starts with the newest version the mount's capabilities allow and steps down when the manager
// answers ZR_ENOTSUPP. With f_as_at the request goes out in the admin class, starts at 4 whatever
// the capabilities and may fall from 4 to 3 to 1; without it the only step is from 4 to 3. A
// connection without a mount has no capabilities and so uses version 1 unless f_as_at is set.
ZrError_t FsmStatVfs(FsmConnection_t *f_fsmcom, VfsFsStatV4RD_t *f_statbuf, uint32_t f_msgflags, int f_as_at)
{
    MountInfo_t *mi = f_fsmcom->fc_mi;
    uint64_t caps = mi != nullptr ? under(&mi->mi_spinlock, [&] { return mi->mi_capabilities; }) : 0;
    int version = (f_as_at || (caps & MI_CAP_STATFS_V4)) ? 4 : (caps & MI_CAP_STATFS_V3) ? 3 : 1;
    for (;;) {
        uint16_t subtype = version == 4 ? FSSTAT_SUBTYPE_V4 : version == 3 ? FSSTAT_SUBTYPE_V3 : FSSTAT_SUBTYPE_V1;
        // Versions 3 and 4 share one body size and one field list; only the subtype differs.
        uint32_t body = version == 1 ? VFSFSSTAT_V1_BODY : VFSFSSTAT_V3_BODY;
        // Fresh for each attempt: a continue destroys it, so the refused version's buffers are
        // released before the next request is built.
        Exchange x;
        ZrError_t err = f_as_at ? request(&x, ZRFSMSG_HDR_SIZE, ReqNoDataZone, MSGCLASS_ADMIN, AT_FSSTAT, subtype)
                                : request(&x, ZRFSMSG_HDR_SIZE, ReqNoDataZone, MSGCLASS_FSM, FSM_MSGTYPE_STATFS,
                                          subtype);
        if (err != ZR_OK)
            return err;
        err = InitFsmReply(&x.rep, body, ReplyDataZone);
        if (err != ZR_OK)
            return err;
        x.flags = 0x405 | f_msgflags;
        // Called directly and not through send(), which keeps the two kinds of error apart: an
        // engine error is returned as it is, while one carried in the reply either leads to a
        // lower version or becomes ZR_EGENERIC.
        err = SendFsmMsg(f_fsmcom, x.req, x.rep, &x.flags);
        if (err != ZR_OK)
            return err;
        err = get_msgbuf_error(x.rep);
        if (err == ZR_ENOTSUPP && version == 4) {
            // A manager that does not know version 4: version 3 at once,
            // and the mount stops asking for 4.
            if (!f_as_at && mi != nullptr) {
                linuxif_irqflags_t fl;
                linuxif_spinlock_irqsave(&mi->mi_spinlock, &fl);
                mi->mi_capabilities &= ~MI_CAP_STATFS_V4;
                linuxif_spinunlock_irqrestore(&mi->mi_spinlock, fl);
            }
            version = 3;
            continue;
        }
        if (err == ZR_ENOTSUPP && version == 3 && f_as_at) {
            version = 1;
            continue;
        }
        // Version 1 is the last one there is: no further fallback.
        if (err != ZR_OK)
            return ZR_EGENERIC;
        if (version == 1) {
            VfsFsStatRD_t v1;
            err = get(x, VfsFsStatRDFields<true>, &v1, VFSFSSTAT_V1_BODY);
            if (err == ZR_OK)
                widen(v1, f_statbuf);
        } else {
            err = get(x, VfsFsStatV3RDFields, f_statbuf, VFSFSSTAT_V3_BODY);
        }
        return err;
    }
}

ZrError_t FsmStatVfsUnconnected(FsmConnection_t *f_fsmcom, VfsFsStatV4RD_t *f_statbuf)
{
    return FsmStatVfs(f_fsmcom, f_statbuf, 12, 1);
}

ZrError_t FsmStatPart(FsmConnection_t *f_fsmcom, uint32_t f_sg, PartInfo_t *f_statbuf)
{
    VfsFsPartStatH_t q = {f_sg};
    Exchange x;
    ZrError_t err =
        request(&x, VFSFSPARTSTAT_H_SIZE, ReqNoDataZone, MSGCLASS_FSM, FSM_MSGTYPE_STATFS, FSSTAT_SUBTYPE_PART);
    if (err == ZR_OK)
        err = put(&x, VfsFsPartStatHFields, q, VFSFSPARTSTAT_H_SIZE);
    if (err == ZR_OK)
        err = send(f_fsmcom, &x, MSG_WAITREPLY, true, VFSFSPARTSTAT_RD_BODY, ReplyDataZone);
    VfsFsPartStatRD_t r;
    if (err == ZR_OK)
        err = get(x, VfsFsPartStatRDFields, &r, VFSFSPARTSTAT_RD_BODY);
    if (err != ZR_OK)
        return err;
    // Reached only with a whole reply, so f_statbuf is untouched on error. Only the fields below
    // are set; others, such as pi_mi, keep their values.
    f_statbuf->pi_nblks = r.total_blocks;
    f_statbuf->pi_freeblks = r.free_blocks;
    f_statbuf->pi_breadth = r.stripe_breadth;
    f_statbuf->pi_depth = r.stripe_depth;
    f_statbuf->pi_clusters = r.stripe_clusters;
    f_statbuf->pi_fsmflags = r.flags;
    f_statbuf->pi_device_flags = r.device_flags;
    static_assert(sizeof f_statbuf->pi_partname == sizeof r.partname, "the name fits");
    linuxif_memcpy(f_statbuf->pi_partname, r.partname, sizeof r.partname);
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Proxy negotiation.

ZrError_t FsmVistrelProxNego(FsmConnection_t *f_fsmcon, int *f_flags, uint32_t f_msgflags)
{
    // *f_flags carries the proposal in and the manager's result out; on error it keeps the
    // proposal and the mount's flag does not change.
    VopVistrelProxNegoH_t q = {0, static_cast<uint32_t>(*f_flags)};
    Exchange x;
    ZrError_t err =
        request(&x, VOPVISTRELPROXNEGO_H_SIZE, ReqNoDataZone, MSGCLASS_FSM, FSM_MSGTYPE_VOP, VOP_VISTREL_PROXNEGO);
    if (err == ZR_OK)
        err = put(&x, VopVistrelProxNegoHFields, q, VOPVISTRELPROXNEGO_H_SIZE);
    if (err == ZR_OK)
        err = send(f_fsmcon, &x, f_msgflags | MSG_WAITREPLY | MSG_NORETRY, true, VOPVISTRELPROXNEGO_D_BODY,
                   ReplyNoDataZone);
    VopVistrelProxNegoD_t d = {};
    if (err == ZR_OK)
        err = get(x, VopVistrelProxNegoDFields, &d, VOPVISTRELPROXNEGO_D_BODY);
    if (err != ZR_OK)
        return err;
    MountInfo_t *mi = f_fsmcon->fc_mi;
    // Bit 0 of the result sets or clears MI_VISTREL_PROXY, so a later refusal also withdraws an
    // earlier agreement. A connection without a mount only gets the result back through f_flags.
    if (mi != nullptr)
        (void)under(&mi->mi_spinlock, [&] {
            if (d.nego_result & 0x1)
                mi->mi_flags |= MI_VISTREL_PROXY;
            else
                mi->mi_flags &= ~MI_VISTREL_PROXY;
            return mi->mi_flags;
        });
    *f_flags = static_cast<int>(d.nego_result);
    return ZR_OK;
}

// ---------------------------------------------------------------------------
// Keep-alive, mount update, disconnect.

ZrError_t FsmKeepAlive(FsmConnection_t *f_comm)
{
    MountInfo_t *mi = f_comm->fc_mi;
    if (mi != nullptr) {
        // Test and set under one hold of the lock, so of two callers arriving together just one
        // sees the flag clear and sends.
        bool busy = under(&mi->mi_spinlock, [&] {
            bool b = (mi->mi_flags & MI_KEEPALIVE) != 0;
            mi->mi_flags |= MI_KEEPALIVE;
            return b;
        });
        // An answer is already on its way from another caller; that one clears the flag, so this
        // path must leave it set.
        if (busy)
            return ZR_OK;
    }
    Exchange x;
    ZrError_t err = request(&x, KEEPALIVE_ANSWER_SIZE, ReqNoDataZone, MSGCLASS_FSM, FSM_MSGTYPE_KEEPALIVE, 0);
    if (err == ZR_OK)
        err = send(f_comm, &x, MSG_NOREPLY | MSG_HEARTBEAT, false, 0, 0);
    // Cleared whether or not the send worked; a flag left set would make every later call return
    // ZR_OK without answering.
    if (mi != nullptr)
        (void)under(&mi->mi_spinlock, [&] { return mi->mi_flags &= ~MI_KEEPALIVE; });
    return err;
}

ZrError_t FsmMountUpdate(FsmConnection_t *f_fsmcom, int f_flags)
{
    MountInfo_t *mi = f_fsmcom->fc_mi;
    ZR_KASSERT(mi != NULL);
    FsmMountUpdateD_t d = {1, (mnt_opt(mi) & MI_OPT_RDONLY) ? 1ull : 0ull};
    Exchange x;
    ZrError_t err = request(&x, FSMMOUNTUPDATE_SIZE, noZone, MSGCLASS_FSM, FSM_MSGTYPE_MOUNTUPDATE, 0);
    if (err == ZR_OK)
        err = put(&x, FsmMountUpdateDFields, d, FSMMOUNTUPDATE_SIZE);
    // Bit 0x400 of f_flags adds MSG_NORETRY; no other bit of it is looked at.
    if (err == ZR_OK)
        err = send(f_fsmcom, &x, (f_flags & 0x400) ? (MSG_WAITREPLY | MSG_NORETRY) : MSG_WAITREPLY, true, 0, noZone);
    return err;
}

ZrError_t FsmDisconnect(FsmConnection_t *f_fsmcom, int f_unmount)
{
    FsmDisConnectV2H_t q;
    linuxif_memset(&q, 0, sizeof q);
    q.platform = FSM_PLATFORM_LINUX;
    q.flags = f_unmount ? 1 : 0;
    // The same address list that FsmConnect sent, built by the same helper.
    legacy_macs(&q.authenticate);
    Exchange x;
    ZrError_t err = request(&x, FSMDISCONNECTV2_SIZE, noZone, MSGCLASS_FSM, FSM_MSGTYPE_DISCONNECT, 0);
    if (err == ZR_OK)
        err = put(&x, FsmDisConnectV2HFields, q, FSMDISCONNECTV2_SIZE);
    if (err == ZR_OK)
        err = send(f_fsmcom, &x, MSG_WAITREPLY | MSG_RECON | MSG_NORETRY, true, 0, ReplyNoDataZone);
    return err;
}

// ---------------------------------------------------------------------------
// Device names.

ZrError_t FsmGetDiskNames(FsmConnection_t *f_fsmcom, ListHdr_t *f_devlist, uint32_t *f_count)
{
    *f_count = 0;
    // Asks for one device per exchange, counting up until the manager answers ZR_ENOENT, which is
    // the normal end. On any other error the entries gathered so far stay on f_devlist and in
    // *f_count, for the caller to release with FreeDevList.
    for (uint32_t index = 0;; index++) {
        // Indexes 0 to 65535 are asked for; a manager that has still not reported the end by then
        // fails the walk.
        if (index >= kMaxDevices)
            return ZR_EGENERIC;
        ATGetDeviceNameH_t q = {index, 0};
        Exchange x;
        ZrError_t err = request(&x, ATGETDEVICENAME_H_SIZE, ReqNoDataZone, MSGCLASS_ADMIN, AT_GETDEVICE, 0);
        if (err == ZR_OK)
            err = put(&x, ATGetDeviceNameHFields, q, ATGETDEVICENAME_H_SIZE);
        if (err == ZR_OK)
            err = send(f_fsmcom, &x, MSG_WAITREPLY | MSG_RECON | MSG_NORETRY, true, ATGETDEVICENAME_RD_BODY,
                       ReplyDataZone);
        // Checked before the entry is allocated, so the normal end has nothing to free.
        if (err == ZR_ENOENT)
            return ZR_OK;       // past the last device
        DevList_t *d = nullptr;
        if (err == ZR_OK) {
            d = static_cast<DevList_t *>(zrZoneAlloc(sizeof(DevList_t), ALLOC_NORM, noZone));
            if (d == nullptr)
                err = ZR_ENOBUFS;
        }
        if (err == ZR_OK) {
            // Until it is appended the entry belongs to this loop, so a reply that does not decode
            // must free it here; FreeDevList would not find it.
            err = get(x, ATGetDeviceNameRDFields, &d->d_device, ATGETDEVICENAME_RD_BODY);
            if (err != ZR_OK)
                zrZoneFree(d, sizeof *d, noZone);
        }
        if (err != ZR_OK)
            return err;
        // The node is given its owner d, which is the pointer FreeDevList gets back from
        // RemoveFirstNode and frees.
        InitNode(&d->d_link, d);
        AppendNode(f_devlist, &d->d_link);
        (*f_count)++;
    }
}

void FreeDevList(ListHdr_t *f_devlist)
{
    void *d;
    // Size and zone must match the allocation in FsmGetDiskNames. The list is empty afterwards,
    // and an empty list is simply left alone.
    while ((d = RemoveFirstNode(f_devlist)) != nullptr)
        zrZoneFree(d, sizeof(DevList_t), noZone);
}

// ---------------------------------------------------------------------------
// Latency probe.

ZrError_t FsmMeasureLatency(FsmConnection_t *f_fsmcom, FsmLatency_t *f_fsm_latency)
{
    FsmLatency_t q = {VFS_LATENCY_VERSION, 0, 0};
    Exchange x;
    ZrError_t err = request(&x, VFS_LATENCY_H_SIZE, ReqNoDataZone, MSGCLASS_FSM, FSM_MSGTYPE_LATENCY, 0);
    if (err == ZR_OK)
        err = put(&x, VfsLatencyHFields, q, VFS_LATENCY_H_SIZE);
    if (err == ZR_OK)
        err = send(f_fsmcom, &x, MSG_WAITREPLY, true, VFS_LATENCY_RD_BODY, ReplyDataZone);
    // The only place that writes f_fsm_latency, so a failed build or send leaves the caller's
    // record as it was.
    if (err == ZR_OK)
        err = get(x, VfsLatencyRDFields, f_fsm_latency, VFS_LATENCY_RD_BODY);
    return err;
}
