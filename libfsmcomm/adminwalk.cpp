// The walks of the admin tap that the manager drives: the client list and
// the LAN proxy servers. Each walk ends at a fixed limit, so a manager that
// never answers "no more" cannot hold the caller or exhaust its memory.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include "include/zrerror.h"
#include "libfsmcomm/admin_int.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libutil/zrlog.h"

using namespace fsmadmin;

namespace {

// Asks a connected manager for its clients and its proxy servers, one entry per request. who_walk
// counts ordinals upward and gathers records in a growing array; FsmWho picks the V2 or V1 request
// by capability bit, and the V1 path converts its records so that callers see one type.
// FsmGetProxySrvAt instead carries an id and a generation from reply to reply and keeps a list
// sorted by server id. In both walks ENOENT is the normal end, and a walk that fails frees what it
// gathered. On success the caller owns the array or list.
bool kept(uint32_t ordinal, uint32_t flags)
{
    // Ordinal 0 counts whatever its flags say. An entry at ordinal 5 with neither active bit is
    // left out, but the walk continues behind it.
    return ordinal == 0 || (flags & (WHO_FLAG_ACTIVE | WHO_FLAG_ACTIVE2)) != 0;
}

void put_msg(char *ErrMsg, size_t ErrMsgSz, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void put_msg(char *ErrMsg, size_t ErrMsgSz, const char *fmt, ...)
{
    // Callers may pass no buffer and rely on the return code alone.
    if (!ErrMsg || ErrMsgSz == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(ErrMsg, ErrMsgSz, fmt, ap);
    va_end(ap);
}

// Grows *arr (of *cap entries of size sz) by FSM_WHO_GROW when full.
bool grow(void **arr, uint32_t *cap, uint32_t count, size_t sz)
{
    if (count < *cap)
        return true;
    // When realloc fails the old block stays valid and *arr is unchanged, so the caller still has
    // to free it.
    void *n = realloc(*arr, (size_t{*cap} + FSM_WHO_GROW) * sz);
    if (!n)
        return false;
    *arr = n;
    *cap += FSM_WHO_GROW;
    return true;
}

// Texts of one list version: out of memory, and "error %d" with its text.
struct WhoTexts {
    const char *nomem;
    // Used as a format with an int and then a string. It reaches put_msg through a variable, so a
    // new text must keep these two conversions in this order.
    const char *error;
};
const WhoTexts kWhoV2Texts = {"FsmWho failed - out of memory", "Fsm returned error %d (%s) for 'who' request."};
const WhoTexts kWhoV1Texts = {"Fsm 'who' (V1) failed - out of memory", "Fsm 'who' (V1) returned error %d - %s"};

// Asks for ordinals 0, 1, ... until the manager answers "not found", keeping
// the entries that count. On success *arr holds *count records (caller frees).
// With stamp_ordinal each kept record gets the ordinal it was asked for.
template <typename Rec>
int who_walk(int sockfd, uint8_t type, int (*decode)(const uint8_t *, size_t, Rec *), const WhoTexts &t,
             bool stamp_ordinal, Rec **arr_ret, uint32_t *count_ret, char *ErrMsg, size_t ErrMsgSz)
{
    // One buffer serves all rounds, so a reply has to be decoded into e before the next request
    // overwrites it.
    MsgBuf buf(ADMIN_BUFSZ);
    if (!buf.p) {
        put_msg(ErrMsg, ErrMsgSz, "%s", t.nomem);
        return ZR_ENOMEM;
    }
    void *arr = nullptr;
    uint32_t cap = 0, count = 0;
    int result = 0;
    for (uint32_t ordinal = 0;; ordinal++) {
        // The limit counts ordinals asked for and not entries kept, so inactive slots use it up as
        // well.
        if (ordinal >= FSM_WHO_MAX_CLIENTS) {
            put_msg(ErrMsg, ErrMsgSz, t.error, EOVERFLOW, strerror(EOVERFLOW));
            result = EOVERFLOW;
            break;
        }
        uint32_t error = 0;
        Rec e;
        ATWhoH_t q = {ordinal};
        // decode runs only after request() succeeded, and its result goes into the same variable,
        // so a failed exchange and a malformed reply share the branch below.
        if (request(sockfd, buf, type, q, encode_ATWhoH, ATWHO_H_SIZE, &error) != 0 ||
            (error = static_cast<uint32_t>(decode(buf.p, buf.Reply(), &e))) != 0) {
            // The end of the list leaves result at 0. If it comes for ordinal 0, the walk succeeds
            // with a null array and a count of 0.
            if (error == ENOENT)
                break;
            char etext[256];
            put_msg(ErrMsg, ErrMsgSz, t.error, static_cast<int>(error),
                    FsmErrorString(static_cast<int>(error), etext, sizeof etext));
            result = static_cast<int>(error);
            break;
        }
        if (!kept(ordinal, e.flags))
            continue;
        // Must come before the store below, which writes at index count without a check of its
        // own.
        if (!grow(&arr, &cap, count, sizeof(Rec))) {
            put_msg(ErrMsg, ErrMsgSz, "%s", t.nomem);
            result = ZR_ENOMEM;
            break;
        }
        if (stamp_ordinal)
            e.ordinal = ordinal;
        static_cast<Rec *>(arr)[count++] = e;
    }
    // The records gathered before the error are dropped and the output arguments stay untouched.
    if (result != 0) {
        free(arr);
        return result;
    }
    *arr_ret = static_cast<Rec *>(arr);
    *count_ret = count;
    return 0;
}

int who_v2(int sockfd, ATWhoRDv2_t **who_ret, uint32_t *client_count, char *ErrMsg, size_t ErrMsgSz)
{
    return who_walk<ATWhoRDv2_t>(sockfd, AT_WHO_V2, decode_ATWhoRDv2, kWhoV2Texts, true, who_ret, client_count,
                                 ErrMsg, ErrMsgSz);
}

int who_v1(int sockfd, ATWhoRDv2_t **who_ret, uint32_t *client_count, char *ErrMsg, size_t ErrMsgSz)
{
    ATWhoRD_t *arr = nullptr;
    uint32_t count = 0;
    int result = who_walk<ATWhoRD_t>(sockfd, AT_WHO, decode_ATWhoRD, kWhoV1Texts, false, &arr, &count, ErrMsg,
                                     ErrMsgSz);
    if (result != 0)
        return result;
    ATWhoRDv2_t *out = nullptr;
    // calloc(0, ...) may return null, which would look like a lack of memory; an empty list
    // therefore skips it and returns null with count 0.
    if (count > 0) {
        // The zeroed memory also supplies the V2 fields that the older record lacks, such as
        // local_addr, id and build_str.
        out = static_cast<ATWhoRDv2_t *>(calloc(count, sizeof(ATWhoRDv2_t)));
        if (!out) {
            put_msg(ErrMsg, ErrMsgSz, "%s", kWhoV1Texts.nomem);
            free(arr);
            return ZR_ENOMEM;
        }
    }
    const ATWhoRD_t *old = arr;
    for (uint32_t i = 0; i < count; i++) {
        ATWhoRDv2_t &n = out[i];
        n.ordinal = old[i].ordinal;
        n.flags = old[i].flags;
        n.type = old[i].type;
        n.ncpus = old[i].ncpus;
        n.expdate = old[i].expdate;
        n.uptime = old[i].uptime;
        n.hashed_id = old[i].hashed_id;
        static const uint8_t zero4[4] = {0, 0, 0, 0};
        if (memcmp(old[i].ipaddr, zero4, 4) != 0) {
            // IPv4-mapped form ::ffff:a.b.c.d
            n.remote_addr.s6_addr[10] = 0xff;
            n.remote_addr.s6_addr[11] = 0xff;
            memcpy(&n.remote_addr.s6_addr[12], old[i].ipaddr, 4);
        }
    }
    free(arr);
    *who_ret = out;
    *client_count = count;
    return 0;
}

// FsmGetProxySrvAt uses an all-zero address as the sign that the list changed.
bool zero_addr(const in46addr_t &a)
{
    for (uint8_t c : a.s6_addr)
        if (c)
            return false;
    return true;
}

}  // namespace

int FsmWho(int sockfd, uint32_t fsm_capabilities, ATWhoRDv2_t **who_ret, uint32_t *client_count, char *ErrMsg,
           size_t ErrMsgSz)
{
    *who_ret = nullptr;
    *client_count = 0;
    if (fsm_capabilities & FSM_CAP_CLIENT_LIST_V2)
        return who_v2(sockfd, who_ret, client_count, ErrMsg, ErrMsgSz);
    return who_v1(sockfd, who_ret, client_count, ErrMsg, ErrMsgSz);
}

// With the V2 capability the one ordinal is asked for directly; otherwise the full V1 list is
// fetched and searched. In both cases *who is written on success alone.
int FsmOneWho(int sockfd, uint32_t fsm_capabilities, uint32_t ordinal, ATWhoRDv2_t *who, char *ErrMsg,
              size_t ErrMsgSz)
{
    if (fsm_capabilities & FSM_CAP_CLIENT_LIST_V2) {
        MsgBuf buf(ADMIN_BUFSZ);
        if (!buf.p) {
            put_msg(ErrMsg, ErrMsgSz, "FsmOneWho failed - out of memory");
            return ZR_ENOMEM;
        }
        uint32_t error = 0;
        ATWhoRDv2_t e;
        ATWhoH_t q = {ordinal};
        int rc = request(sockfd, buf, AT_WHO_V2, q, encode_ATWhoH, ATWHO_H_SIZE, &error);
        if (rc == 0)
            error = static_cast<uint32_t>(decode_ATWhoRDv2(buf.p, buf.Reply(), &e));
        if (rc != 0 || error != 0) {
            char etext[256];
            put_msg(ErrMsg, ErrMsgSz, "FSM returned error %d (%s) for 'who' request (FsmOneWho).",
                static_cast<int>(error), FsmErrorString(static_cast<int>(error), etext, sizeof etext));
            return static_cast<int>(error);
        }
        // Applies the same rule as the list walk, so an inactive slot is reported as not found
        // here too.
        if (!kept(ordinal, e.flags)) {
            put_msg(ErrMsg, ErrMsgSz, "Fsm 'who' request returned no such client (FsmOneWho).");
            return ZR_ENOENT;
        }
        e.ordinal = ordinal;
        *who = e;
        return 0;
    }
    ATWhoRDv2_t *all = nullptr;
    uint32_t n = 0;
    int rc = FsmWho(sockfd, fsm_capabilities, &all, &n, ErrMsg, ErrMsgSz);
    if (rc != 0)
        return rc;
    // V1 records carry the ordinal from the manager's reply, so the match is on that field and not
    // on the array index, which shifts when entries are skipped.
    for (uint32_t i = 0; i < n; i++)
        if (all[i].ordinal == ordinal) {
            *who = all[i];
            free(all);
            return 0;
        }
    free(all);
    put_msg(ErrMsg, ErrMsgSz, "FsmOneWho failed - no such client");
    return ZR_ENOENT;
}

int AllocSrvAddr(PxSrvAddr_t **f_sxaddr)
{
    auto *s = static_cast<PxSrvAddr_t *>(calloc(1, sizeof(PxSrvAddr_t)));
    *f_sxaddr = s;
    if (!s)
        return ZR_ENOMEM;
    // Ties the link to its own record; insert_by_id gets back from a node to the record through
    // n_data.
    InitNode(&s->sx_link, s);
    return 0;
}

void FreeSrvAddr(PxSrvAddr_t *f_sxaddr) { free(f_sxaddr); }

void FreeAllSrvAddr(ListHdr_t *f_list)
{
    void *p;
    // The node is taken off the list before its memory goes, because the link is part of the
    // record. The list ends empty and can be filled again.
    while ((p = RemoveFirstNode(f_list)) != nullptr)
        FreeSrvAddr(static_cast<PxSrvAddr_t *>(p));
}

// Ascending by id as a 16-byte big-endian number; a record goes in front of
// the first one with a greater id.
static void insert_by_id(ListHdr_t *list, PxSrvAddr_t *s)
{
    for (Link_t *n = list->h_first; n; n = n->n_next) {
        auto *o = static_cast<PxSrvAddr_t *>(n->n_data);
        // memcmp compares unsigned bytes from the front, which is numeric order for a big-endian
        // id. A record with an equal id lands behind the one already present.
        if (memcmp(o->sx_internal.sxi_id, s->sx_internal.sxi_id, ADMIN_ADDR) > 0) {
            InsertBeforeNode(list, n, &s->sx_link);
            return;
        }
    }
    AppendNode(list, &s->sx_link);
}

int FsmGetProxySrvAt(int f_sockfd, ListHdr_t *f_list)
{
    // Starts a fresh list without freeing old entries, so the caller should hand in one that owns
    // none.
    InitHdr(f_list);
    MsgBuf buf(ADMIN_BUFSZ);
    if (!buf.p)
        return ENOMEM;
    // The position of the walk: both go out with each request. The first request sends 0 and 0,
    // and the generation is then taken from the first reply.
    uint32_t id = 0, gen = 0;
    bool first = true;
    int restarts = 0, result = 0;
    for (int requests = 0;; requests++) {
        // Counts all requests, those after a restart included, so restarts do not extend the
        // limit.
        if (requests >= FSM_PROXY_WALK_MAX) {
            result = EOVERFLOW;
            break;
        }
        uint32_t error = 0;
        ATProxyRD_t r;
        ATProxyH_t q = {id, gen};
        if (request(f_sockfd, buf, AT_GETPROXYSRV, q, encode_ATProxyH, ATPROXY_H_SIZE, &error) != 0 ||
            (error = static_cast<uint32_t>(decode_ATProxyRD(buf.p, buf.Reply(), &r))) != 0) {
            result = error == ENOENT ? 0 : static_cast<int>(error);
            break;
        }
        if (first) {
            gen = r.gen;
            first = false;
        }
        if (zero_addr(r.pxipaddr)) {
            // The manager's list changed under the walk: start again.
            if (++restarts > FSM_PROXY_MAX_RESTARTS) {
                result = EOVERFLOW;
                break;
            }
            FreeAllSrvAddr(f_list);
            // The new generation goes with id 0, so the next request starts over on the changed
            // list; the entries gathered under the old one were freed just above.
            gen = r.gen;
            id = 0;
            continue;
        }
        PxSrvAddr_t *s = nullptr;
        if (AllocSrvAddr(&s) != 0) {
            result = ZR_ENOMEM;
            break;
        }
        PxSrvAddr_internal_t &x = s->sx_internal;
        memcpy(x.sxi_id, r.pxid, ADMIN_ADDR);
        x.sxi_addr.ip_addr = r.pxipaddr;
        x.sxi_addr.ip_port = r.pxport;
        x.sxi_addr.ip_pmport = r.pxpmport;
        x.sxi_addr.ip_pmflags = r.pxpmflags;
        x.sxi_windowsize = r.windowsize;
        x.sxi_sbsize = r.sbsize;
        x.sxi_sbcount = r.sbcount;
        x.sxi_ndmons = r.ndmons;
        x.sxi_xfertimeout = r.xfertimeout;
        x.sxi_connecttimeout = r.connecttimeout;
        insert_by_id(f_list, s);
        // Continues from the id in this reply. It is separate from pxid, which identifies the
        // server and sets the sort order.
        id = r.id;
    }
    if (result != 0)
        FreeAllSrvAddr(f_list);
    return result;
}

// "0123456789AB" becomes "01-23-45-67-89-AB". f_dispbuf must have room for MACADDR_DISPLAY_SIZE
// bytes.
void FormatMacAddr(const char *f_macaddr, char *f_dispbuf)
{
    size_t o = 0, i = 0;
    // Five pairs, each followed by '-', then the rest of the text.
    for (; i < 10 && f_macaddr[i]; i++) {
        f_dispbuf[o++] = f_macaddr[i];
        if (i % 2 == 1)
            f_dispbuf[o++] = '-';
    }
    // Longer text is cut here, with one byte kept for the terminator.
    for (; f_macaddr[i] && o < MACADDR_DISPLAY_SIZE - 1; i++)
        f_dispbuf[o++] = f_macaddr[i];
    f_dispbuf[o] = 0;
}
