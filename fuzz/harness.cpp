// The fuzz targets' bodies (see harness.h).
#include "fuzz/harness.h"
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "authlib/qvauth.h"
#include "fsmlib/cfgi.h"
#include "include/dsklabel.h"
#include "fsmlib/label.h"
#include "fsmlib/thinprov.h"
#include "include/zrerror.h"
#include "include/nsshb.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgvalidate.h"
#include "libconfig/cfgxml.h"
#include "libutil/zrenv.h"

// A broken promise of the codecs: stop here, where the fuzzer sees it.
#define FUZZ_CHECK(c)                                                                                                  \
    do {                                                                                                               \
        if (!(c))                                                                                                      \
            __builtin_trap();                                                                                          \
    } while (0)

namespace {

// Holds fuzz bodies that check properties as well as looking for crashes. The usual pattern is a
// round trip: decode the input, encode the result, decode that again and trap through FUZZ_CHECK
// if the two records differ; input that the first decoder refuses is simply skipped. Bodies that
// need a live connection use Peer, which queues the bytes on a socket pair and swaps in this poll
// function for as long as it exists. The return values tell the caller how far an input got: a
// result code, a count or a mask of accepted forms, with -2 in several bodies for an input that
// could not be run.
int no_wait_poll(struct pollfd *fds, nfds_t n, int) { return ::poll(fds, n, 0); }
// Everything the peer sends is queued before the call: waits never block.
const zr_env_ops_t NoWait = {.poll_fn = no_wait_poll};

// A socket pair whose far end has sent `bytes` and closed its writing side;
// waits do not block while it is in use.
struct Peer {
    // Both stay -1 if the pair cannot be made, which is how the destructor knows there is nothing
    // to close.
    int sv[2] = {-1, -1};
    // The table that was in force before, put back by the destructor even when the constructor
    // gave up early.
    const zr_env_ops_t *saved;
    // True only when all bytes were queued in one write. Callers test it before using fd(), since
    // a partly queued stream would not be the input under test. An empty stream counts as queued,
    // and the reader then meets its end at once.
    bool ok = false;
    Peer(const uint8_t *bytes, size_t n) : saved(ZrEnvInstall(&NoWait))
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        // The code under test may write requests to sv[0] that nobody reads, so its send buffer is
        // enlarged to keep those writes from filling it. The results are ignored because the
        // system may grant less than the 1 MiB asked for.
        int big = 1 << 20;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ok = write(sv[1], bytes, n) == static_cast<ssize_t>(n);
        // Ends the stream behind the queued bytes, so a reader that wants more sees the end of the
        // stream instead of an open, silent connection.
        shutdown(sv[1], SHUT_WR);
    }
    ~Peer()
    {
        // The descriptors are closed before the former table returns, so the connection never
        // outlives the non-waiting poll.
        for (int fd : sv)
            if (fd >= 0)
                close(fd);
        ZrEnvInstall(saved);
    }
    int fd() const { return sv[0]; }
};

// ---- administrative records ----

template <typename T>
void admin_round_trip(const uint8_t *d, size_t n, int (*dec)(const uint8_t *, size_t, T *),
                      int (*enc)(const T *, uint8_t *, size_t), size_t size)
{
    // The record starts uninitialised and is later compared as raw memory. A decoder that accepts
    // its input therefore has to set the whole of T, padding included, or stale stack bytes would
    // make the comparison fail.
    T a;
    if (dec(d, n, &a) != 0)
        return;
    // Sized to exactly one encoded record: an encoder that needs more than its declared size fails
    // the check, or writes past the heap block where a sanitizer can see it.
    std::vector<uint8_t> b(size);
    FUZZ_CHECK(enc(&a, b.data(), b.size()) == 0);
    T c;
    // Records are compared, not bytes, because the input may be longer than the record or hold
    // bits that the decoder does not keep.
    FUZZ_CHECK(dec(b.data(), b.size(), &c) == 0 && memcmp(&a, &c, sizeof a) == 0);
}

void admin_decoders(const uint8_t *d, size_t n)
{
    admin_round_trip(d, n, decode_ATQuotaRecRD, encode_ATQuotaRecRD, ATQUOTAREC_RD_SIZE);
    admin_round_trip(d, n, decode_ATGetDeviceNameRD, encode_ATGetDeviceNameRD, ATGETDEVICENAME_RD_SIZE);
    admin_round_trip(d, n, decode_ATGetPartitionV2RD, encode_ATGetPartitionV2RD, ATGETPARTITIONV2_RD_SIZE);
    admin_round_trip(d, n, decode_ATGetPartitionRD, encode_ATGetPartitionRD, ATGETPARTITION_RD_SIZE);
    admin_round_trip(d, n, decode_VfsFsStatRD, encode_VfsFsStatRD, VFSFSSTAT_RD_SIZE);
    admin_round_trip(d, n, decode_ATFileCounts, encode_ATFileCounts, ATFILECOUNTS_RD_SIZE);
    admin_round_trip(d, n, decode_ATQuotaRD, encode_ATQuotaRD, ATQUOTA_RD_SIZE);
    admin_round_trip(d, n, decode_ATBrlRD, encode_ATBrlRD, ATBRL_RD_SIZE);
    admin_round_trip(d, n, decode_ATDebugRD, encode_ATDebugRD, ATDEBUG_RD_SIZE);
    admin_round_trip(d, n, decode_ATQosRD, encode_ATQosRD, ATQOS_RD_SIZE);
    admin_round_trip(d, n, decode_ATGenReportRD, encode_ATGenReportRD, ATGENREPORT_RD_SIZE);
    admin_round_trip(d, n, decode_ATWhoRD, encode_ATWhoRD, ATWHO_RD_SIZE);
    admin_round_trip(d, n, decode_ATWhoRDv2, encode_ATWhoRDv2, ATWHOV2_RD_SIZE);
    admin_round_trip(d, n, decode_ATProxyRD, encode_ATProxyRD, ATPROXY_RD_SIZE);
    admin_round_trip(d, n, decode_ATMetaDumpRD, encode_ATMetaDumpRD, ATMETADUMP_RD_SIZE);
    // The buffer for this record has room for a message header in front, unlike the others in this
    // list.
    admin_round_trip(d, n, decode_ATGetFsmInfo, encode_ATGetFsmInfo, size_t{ZRFSMSG_HDR_SIZE} + ATGETFSMINFO_SIZE);
    admin_round_trip(d, n, decode_ATQosStatH, encode_ATQosStatH, ATQOSSTAT_H_SIZE);

    std::vector<uint8_t> b(ADMIN_BUFSZ);
    // Refused indexes are skipped without ending the loop, so indexes beyond the entries present
    // are tried too. The buffer is not cleared between rounds; each round looks only at the entry
    // it has just written.
    for (uint32_t i = 0; i < 40; i++) {
        ATQosClntStat_t s, t;
        if (decode_ATQosClntStat(d, n, i, &s) != 0)
            continue;
        FUZZ_CHECK(encode_ATQosClntStat(&s, i, b.data(), b.size()) == 0);
        FUZZ_CHECK(decode_ATQosClntStat(b.data(), b.size(), i, &t) == 0 && memcmp(&s, &t, sizeof s) == 0);
    }

    uint32_t numkeys, avail;
    // The copy below reads avail times 8 bytes behind the header without a check of its own, so it
    // relies on the decoder to count only keys that lie within n. With avail 3 that is 24 bytes.
    if (decode_ATGetPartitionNatKeyRD(d, n, &numkeys, &avail) == 0) {
        ATGetPartitionNatKeyRD_t k = {numkeys, 0};
        std::vector<uint64_t> keys(avail);
        if (avail)
            memcpy(keys.data(), d + ATGETPARTNATKEY_RD_HDR, size_t{avail} * 8);
        std::vector<uint8_t> kb(ATGETPARTNATKEY_RD_HDR + size_t{avail} * 8);
        FUZZ_CHECK(encode_ATGetPartitionNatKeyRD(&k, keys.data(), avail, kb.data(), kb.size()) == 0);
        uint32_t n2, a2;
        FUZZ_CHECK(decode_ATGetPartitionNatKeyRD(kb.data(), kb.size(), &n2, &a2) == 0 && n2 == numkeys && a2 == avail);
        // The keys were copied out as raw memory and are compared the same way, so the encoder
        // must not change their byte order.
        FUZZ_CHECK(avail == 0 || memcmp(kb.data() + ATGETPARTNATKEY_RD_HDR, keys.data(), size_t{avail} * 8) == 0);
    }

    ATKelstatControlRsp_t ks, kt;
    const uint8_t *data, *data2;
    size_t dl, dl2;
    if (decode_ATKelstatControlRsp(d, n, &ks, &data, &dl) == 0) {
        std::vector<uint8_t> kb(ATKELSTAT_RSP_HDR + dl);
        FUZZ_CHECK(encode_ATKelstatControlRsp(&ks, data, dl, kb.data(), kb.size()) == 0);
        FUZZ_CHECK(decode_ATKelstatControlRsp(kb.data(), kb.size(), &kt, &data2, &dl2) == 0);
        // A reply without data is legal; the length is tested first so that memcmp is not handed a
        // pointer that may be null.
        FUZZ_CHECK(memcmp(&ks, &kt, sizeof ks) == 0 && dl == dl2 && (dl == 0 || memcmp(data, data2, dl) == 0));
    }

    // Both records are allocated once and kept for the life of the process, reachable through the
    // static pointers. They still hold the previous input's contents, so a decoder that leaves
    // part of a record unset would carry old bytes into the comparison.
    static ATGetDisksRD_t *disks = new ATGetDisksRD_t();
    static ATGetDisksRD_t *again = new ATGetDisksRD_t();
    if (decode_ATGetDisksRD(d, n, disks) == 0) {
        std::vector<uint8_t> db(ATGETDISKS_BUFSZ);
        FUZZ_CHECK(encode_ATGetDisksRD(disks, db.data(), db.size()) == 0);
        FUZZ_CHECK(decode_ATGetDisksRD(db.data(), db.size(), again) == 0 && memcmp(disks, again, sizeof *disks) == 0);
    }
}

// ---- port-mapper lists, compared field by field ----

bool same_text(const char *a, const char *b)
{
    // A null text equals only another null, so an encoder that turned a missing name into an empty
    // one would be caught.
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

bool same_svc_addrs(const pm_svc_addr_t *a, const pm_svc_addr_t *b)
{
    // Walks the two chains in step, so order matters as well as content. The loop also stops when
    // one chain is shorter, and the return then reports a difference because the other still has a
    // node.
    for (; a && b; a = a->next, b = b->next)
        if (a->psa_type != b->psa_type || a->psa_port != b->psa_port || a->psa_flags != b->psa_flags ||
            memcmp(&a->psa_addr, &b->psa_addr, sizeof a->psa_addr) != 0)
            return false;
    return !a && !b;
}

bool same_svc(const pm_svc_list_head_t *x, const pm_svc_list_head_t *y)
{
    const pm_svc_list_t *a = x->first, *b = y->first;
    for (; a && b; a = a->next, b = b->next) {
        if (!same_text(a->psl_cluster_name, b->psl_cluster_name) || !same_text(a->psl_addom_name, b->psl_addom_name))
            return false;
        const pm_svc_entry_t *e = a->psl_entry, *f = b->psl_entry;
        for (; e && f; e = e->next, f = f->next) {
            // The negations compare only whether the optional part is present on both sides; its
            // contents are compared once both are known to have it.
            if (!same_text(e->pse_svcname, f->pse_svcname) || e->pse_is_managed != f->pse_is_managed ||
                e->pse_svc_pri != f->pse_svc_pri || e->pse_type != f->pse_type || e->pse_pid != f->pse_pid ||
                e->pse_flags != f->pse_flags || !same_svc_addrs(e->pse_addr, f->pse_addr) ||
                !e->pse_lpm != !f->pse_lpm || (e->pse_lpm && memcmp(e->pse_lpm, f->pse_lpm, sizeof *e->pse_lpm) != 0))
                return false;
        }
        // One cluster's entry chain ended before the other's.
        if (e || f)
            return false;
    }
    return !a && !b;
}

bool same_coords(const pm_coord_list_head_t *x, const pm_coord_list_head_t *y)
{
    const pm_coord_list_t *a = x->first, *b = y->first;
    for (; a && b; a = a->next, b = b->next) {
        if (!same_text(a->pcl_cluster_name, b->pcl_cluster_name) || !same_text(a->pcl_addom_name, b->pcl_addom_name))
            return false;
        const pm_coord_entry_t *e = a->pcl_entry, *f = b->pcl_entry;
        for (; e && f; e = e->next, f = f->next) {
            // The lengths are compared before the bytes, so the memcmp reads no more than either
            // identifier is said to hold. Present or absent must agree as well.
            if (!e->pce_id != !f->pce_id || e->pce_idlen != f->pce_idlen || e->pce_flags != f->pce_flags ||
                (e->pce_id && memcmp(e->pce_id, f->pce_id, e->pce_idlen) != 0))
                return false;
            const pm_coord_addr_t *p = e->pce_addr, *q = f->pce_addr;
            for (; p && q; p = p->next, q = q->next)
                if (p->pca_type != q->pca_type || p->pca_naddr != q->pca_naddr ||
                    memcmp(p->pca_addr, q->pca_addr, size_t{p->pca_naddr} * sizeof(in46addr_t)) != 0)
                    return false;
            if (p || q)
                return false;
        }
        if (e || f)
            return false;
    }
    return !a && !b;
}

// Encodes a decoded list at `at` of a fresh reply and decodes it again. A
// list whose records grow past 16 bits on the way out is not compared.
template <typename Head>
void list_round_trip(const Head *h, size_t at, int (*enc)(const Head *, ZrByteWriter &),
                     int (*dec)(const uint8_t *, size_t, Head **, char *, size_t), void (*release)(Head *),
                     bool (*same)(const Head *, const Head *))
{
    // Zero-filled and four times the usual reply size, because a list read from a compact input
    // may take more room when written again.
    std::vector<uint8_t> b(4 * FSMPM_LIST_REPLY_SIZE, 0);
    ZrByteWriter w(b.data(), b.size());
    // Leaves the first `at` bytes as zeros where a reply has its header. The decoder gets the
    // buffer from its start and has to find the list at that same offset, so `at` must match what
    // the decoder expects.
    w.seek(at);
    if (enc(h, w) != 0)
        return;
    Head *again = nullptr;
    char why[256];
    FUZZ_CHECK(dec(b.data(), w.pos, &again, why, sizeof why) == 0);
    FUZZ_CHECK(same(h, again));
    // Only the second list is released here; the first still belongs to the caller.
    release(again);
}

// An id list is a plain chain of service addresses, so the address comparison is enough.
bool same_ids(const pm_id_list_head_t *x, const pm_id_list_head_t *y) { return same_svc_addrs(x->first, y->first); }

// Decodes a client-control reply and, if it carries a list, sends it through encoder and decoder
// again in the same entry form. Returns 1 when there was a list and 0 otherwise.
int cctl_round_trip(const uint8_t *d, size_t n, bool older)
{
    clientctl_t c = {};
    char why[256];
    int rc = FsmPMDecodeCctlsReply(d, n, older, &c, why, sizeof why);
    // Both 0 and 1 count as a usable decode, but other statuses carry no list to encode.
    bool listed = (rc == 0 || rc == 1) && c.status == CCTL_CLIENT_STATUS_LIST;
    if (listed) {
        std::vector<uint8_t> b(FSMPM_CCTL_REPLY_SIZE * 4, 0);
        ZrByteWriter w(b.data(), b.size());
        w.seek(FSMPM_OFF_MSG);
        // Both leading counts are the number of entries decoded, so the new reply is complete in
        // itself. That is why its decode must give 0 even where the original gave 1.
        cctl_nss_reply_t head = {c.num_filesystems, c.num_filesystems, c.generation, CCTL_NSS_STATUS_LIST, 0};
        FUZZ_CHECK(FsmPMEncodeCctlsReply(&head, c.fsctls, c.num_filesystems, older, w) == 0);
        clientctl_t again = {};
        FUZZ_CHECK(FsmPMDecodeCctlsReply(b.data(), w.pos, older, &again, why, sizeof why) == 0);
        FUZZ_CHECK(again.num_filesystems == c.num_filesystems && again.generation == c.generation);
        for (uint32_t i = 0; i < c.num_filesystems; i++) {
            const clientfsctls_t &p = c.fsctls[i], &q = again.fsctls[i];
            // Compared field by field, since bytes behind a name's terminator may differ without
            // meaning anything.
            FUZZ_CHECK(strcmp(p.fsname, q.fsname) == 0 && p.fs_ctl == q.fs_ctl && p.euid == q.euid &&
                       p.egid == q.egid);
        }
        free(again.fsctls);
    }
    // Freed on every path; the pointer is null from the initialiser if the decoder stored nothing.
    free(c.fsctls);
    return listed ? 1 : 0;
}

template <typename T>
void pm_record_round_trip(const uint8_t *d, size_t n, int (*dec)(const uint8_t *, size_t, T *),
                          void (*enc)(const T *, uint8_t *))
{
    // T is any of the three port-map records.
    T a, c;
    if (dec(d, n, &a) != 0)
        return;
    // One buffer size serves all three record types, so FSMPM_SIZE must not be smaller than what
    // any of their encoders writes.
    uint8_t b[FSMPM_SIZE];
    enc(&a, b);
    FUZZ_CHECK(dec(b, sizeof b, &c) == 0);
    memset(&a.stdmsg, 0, sizeof a.stdmsg);     // the encoder leaves the header to the engine
    memset(&c.stdmsg, 0, sizeof c.stdmsg);
    FUZZ_CHECK(memcmp(&a, &c, sizeof a) == 0);
}

}  // namespace

// Round-trips the fixed records at the start of the input, then lets the exchange engine read up
// to three replies from the bytes after the first. Returns the result of the first exchange, or -2
// if none was run.
int FuzzMsgDecode(const uint8_t *data, size_t size)
{
    zrfsmsg_t h;
    if (zrfsmsg_decode(data, size, &h) == ZRFSMSG_OK) {
        uint8_t b[ZRFSMSG_HDR_SIZE];
        // Stricter than comparing records: an accepted header has to come back byte for byte, so
        // no bit of it may be dropped or normalised.
        FUZZ_CHECK(zrfsmsg_encode(&h, b, sizeof b) == ZRFSMSG_OK && memcmp(b, data, sizeof b) == 0);
    }
    // This decoder takes no length, so the size test here is its only bound; the same holds for
    // the token below.
    if (size >= ALTPMAP_SIZE) {
        altpmap_t a;
        uint8_t b[ALTPMAP_SIZE];
        altpmap_decode(data, &a);
        altpmap_encode(&a, b);
        FUZZ_CHECK(memcmp(b, data, sizeof b) == 0);
    }
    if (size >= QVAUTH_TOKEN_SIZE) {
        qvfs_auth_token_t t;
        uint8_t b[QVAUTH_TOKEN_SIZE];
        auth_token_decode(data, &t);
        auth_token_encode(&t, b);
        FUZZ_CHECK(memcmp(b, data, sizeof b) == 0);
    }
    if (size < 1 || size > 32768)
        return -2;
    Peer peer(data + 1, size - 1);
    if (!peer.ok)
        return -2;
    // The first byte adds 0 to 255 to the header size, so isize stays at least one byte below the
    // size of buf.
    size_t isize = ZRFSMSG_HDR_SIZE + data[0];
    uint8_t buf[ZRFSMSG_HDR_SIZE + 256];
    memset(buf, 0, sizeof buf);
    int first = -2;
    for (int i = 0; i < 3; i++) {   // several replies in a row keep framing honest
        uint32_t err = 0;
        // The same buffer goes into every round without being cleared, so a later exchange starts
        // from whatever the earlier one left in it.
        int rc = _sendrcvmsg(peer.fd(), buf, ZRFSMSG_HDR_SIZE, isize, &err, 1);
        // Errors are errno values, the system's generic number, or a 16-bit
        // extended error.
        FUZZ_CHECK(rc == 0 || err == ZR_EGENERIC || err <= 0xFFFF);
        if (i == 0)
            first = rc;
    }
    return first;
}

// Plays the peer's answer to one of two connection openings; the low bit of the first byte chooses
// which. Returns that call's result, or -2 if it was not made.
int FuzzConnect(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 32768)
        return -2;
    // Takes the log hook out for the duration of the call. The size test comes first so that its
    // early return cannot leave the hook missing.
    auth_log_fn_t log = AuthLogFn.exchange(nullptr);
    int rc = -2;
    {
        // The inner scope ends the peer, and with it the poll replacement, before the log hook is
        // put back.
        Peer peer(data + 1, size - 1);
        if (peer.ok) {
            if (data[0] & 1) {
                uint32_t err = 0, caps = 0;
                rc = send_at_connect(peer.fd(), &err, &caps);
            } else {
                rc = send_pm_auth(peer.fd());
            }
        }
    }
    AuthLogFn.store(log);
    return rc;
}

// Checks the record codecs on the raw input, then plays it as framed replies to one client call.
// The codecs run for any size; the stream needs at least the selector byte.
int FuzzAdmin(const uint8_t *data, size_t size)
{
    admin_decoders(data, size);
    if (size < 1 || size > 65536)
        return -2;
    // Replies framed from the input, so that most get past the header.
    std::vector<uint8_t> stream;
    // Each round uses up at least its five control bytes, so the loop ends even when the lengths
    // are 0. Fewer than five bytes left over are ignored.
    for (size_t at = 1; at + 5 <= size;) {
        size_t len = (size_t{data[at]} << 8 | data[at + 1]) % 1400;
        // A byte that is not a multiple of 4 gives status 0, so most replies are successes; 12
        // gives status 12, while 13 gives 0. The extended error is sent only along with a failure.
        uint8_t status = data[at + 2] % 4 == 0 ? data[at + 2] : 0;
        uint16_t exterr = data[at + 3] % 8 == 0 ? 2 : data[at + 4];
        at += 5;
        if (len > size - at)
            len = size - at;
        zrfsmsg_t h = {};
        h.length = static_cast<uint32_t>(ZRFSMSG_HDR_SIZE + len);
        h.msgclass = MSGCLASS_ADMIN;
        h.flags = ZRFSMSG_FLAG_REPLY;
        h.status = status;
        h.extended_error = status ? exterr : 0;
        uint8_t hdr[ZRFSMSG_HDR_SIZE];
        (void)zrfsmsg_encode(&h, hdr, sizeof hdr);
        stream.insert(stream.end(), hdr, hdr + sizeof hdr);
        stream.insert(stream.end(), data + at, data + at + len);
        at += len;
    }
    Peer peer(stream.data(), stream.size());
    if (!peer.ok)
        return -2;
    uint32_t err = 0;
    char msg[256];
    uint32_t caps = data[0] & 0x80 ? FSM_CAP_CLIENT_LIST_V2 : 0;
    // The top bit is masked off before the remainder, so the capability and the call are chosen
    // independently: 0x80 is FsmWho with the capability and 0x00 the same call without it.
    switch ((data[0] & 0x7F) % 7) {
    case 0: {
        ATWhoRDv2_t *list = nullptr;
        uint32_t n = 0;
        int rc = FsmWho(peer.fd(), caps, &list, &n, msg, sizeof msg);
        // Freed whatever the result; the pointer starts as null, so a call that stored nothing
        // does no harm.
        free(list);
        return rc;
    }
    case 1: {
        ListHdr_t l;
        int rc = FsmGetProxySrvAt(peer.fd(), &l);
        if (rc == 0)
            FreeAllSrvAddr(&l);
        return rc;
    }
    case 2: {
        ATQosClntStat_t *arr = nullptr;
        uint32_t n = 0;
        int rc = FsmGetQosStat(peer.fd(), 1, &arr, &n, &err);
        free(arr);
        return rc;
    }
    case 3: {
        uint64_t keys[16];
        return FsmGetPartitionNativeKeys(peer.fd(), 0, keys, 16, &err);
    }
    case 4: {
        static ATGetDisksRD_t *d = new ATGetDisksRD_t();
        return FsmGetDisks(peer.fd(), 0, d, &err);
    }
    case 5: {
        uint8_t buf[64];
        // The buffer offers 64 bytes while a framed body may have up to 1399, so replies that do
        // not fit are tried as well.
        ATKelstatControl_t k = {1, 2, 3, 4, sizeof buf, 0, buf};
        return FsmKelstatControl(peer.fd(), &k);
    }
    default: {
        ATWhoRDv2_t one;
        return FsmOneWho(peer.fd(), caps, 3, &one, msg, sizeof msg);
    }
    }
}

// Tries the same bytes as each kind of port-mapper reply in turn. The returned mask has a bit for
// each list or disk form that was accepted; the three port-map records and the V2 label are
// checked without setting one.
int FuzzPmReplies(const uint8_t *data, size_t size)
{
    int accepted = 0;
    pm_record_round_trip<FsmPortMap>(data, size, FsmPortMapDecode, FsmPortMapEncode);
    pm_record_round_trip<OldFsmPortMap>(data, size, OldFsmPortMapDecode, OldFsmPortMapEncode);
    pm_record_round_trip<FsmPortMapGen>(data, size, FsmPortMapGenDecode, FsmPortMapGenEncode);

    // Disk records one after another, as a disk reply is walked.
    size_t pos = 0;
    for (int i = 0; i < 64 && pos < size; i++) {
        zrfsdsklabel_t d = {}, again = {};
        // Returns the bytes used, which is also the step to the next record; 0 ends the walk,
        // since without a length the next start is unknown.
        size_t used = DskLabelMsgDecode(data + pos, size - pos, &d);
        if (used == 0)
            break;
        uint8_t rec[2048];
        size_t len = DskLabelMsgEncode(&d, rec, sizeof rec);
        // The new record need not be as long as the original, but the decoder has to use up
        // exactly what the encoder wrote.
        FUZZ_CHECK(len != 0 && DskLabelMsgDecode(rec, len, &again) == len && memcmp(&d, &again, sizeof d) == 0);
        pos += used;
        accepted |= FUZZ_PM_DISKS;
    }
    zrfsdsklabel_t v2 = {};
    if (DskLabelV2Decode(data, size, &v2) == 0) {
        uint8_t rec[DSKV2_SIZE];
        zrfsdsklabel_t again = {};
        DskLabelV2Encode(&v2, rec);
        FUZZ_CHECK(DskLabelV2Decode(rec, sizeof rec, &again) == 0 && memcmp(&v2, &again, sizeof v2) == 0);
    }

    // The two entry forms are tried on the same bytes, as nothing in the call tells which one the
    // input is meant to be.
    if (cctl_round_trip(data, size, false))
        accepted |= FUZZ_PM_CCTLS;
    if (cctl_round_trip(data, size, true))
        accepted |= FUZZ_PM_CCTLS_OLDER;

    char why[256];
    pm_coord_list_head_t *cl = nullptr;
    if (FsmPMDecodeCoordList(data, size, &cl, why, sizeof why) == 0) {
        list_round_trip<pm_coord_list_head_t>(cl, FSMPM_OFF_MSG, FsmPMEncodeCoordList, FsmPMDecodeCoordList,
                                              FsmPMFreeCoordList, same_coords);
        FsmPMFreeCoordList(cl);
        accepted |= FUZZ_PM_COORDS;
    }
    pm_svc_list_head_t *sl = nullptr;
    if (FsmPMDecodeSvcList(data, size, &sl, why, sizeof why) == 0) {
        // Printing to the null device makes the printer walk the whole decoded list without
        // output.
        FILE *f = fopen("/dev/null", "w");
        if (f) {
            FsmPMPrintSvcList(sl, f);
            fclose(f);
        }
        list_round_trip<pm_svc_list_head_t>(sl, FSMPMGEN_OFF_NMSG, FsmPMEncodeSvcList, FsmPMDecodeSvcList,
                                            FsmPMFreeSvcList, same_svc);
        FsmPMFreeSvcList(sl);
        accepted |= FUZZ_PM_SERVICES;
    }
    pm_id_list_head_t *il = nullptr;
    if (FsmPMDecodeIdList(data, size, &il, why, sizeof why) == 0) {
        list_round_trip<pm_id_list_head_t>(il, FSMPMGEN_OFF_NMSG, FsmPMEncodeIdList, FsmPMDecodeIdList,
                                           FsmPMFreeIdList, same_ids);
        FsmPMFreeIdList(il);
        accepted |= FUZZ_PM_IDS;
    }

    // The name splitter on a bounded copy with room behind the terminator.
    char name[258] = {};
    // At most 256 of the 258 bytes are overwritten, so the name is terminated even when the input
    // has no zero byte.
    memcpy(name, data, size < 256 ? size : 256);
    char cbuf[256], abuf[256];
    (void)extract_embedded_cluster(name, cbuf, sizeof cbuf, abuf, sizeof abuf);
    return accepted;
}

// Returns 1 when the reader finds a label, 0 when it does not, and -2 if nothing was run. The
// outcome of the analysis does not affect the result.
int FuzzLabel(const uint8_t *data, size_t size)
{
    if (size < 2)
        return -2;
    static const uint32_t sizes[] = {0, 512, 1024, 2048, 4096, 8192, 520, 0x80000000u};
    // Only the low three bits of the first byte count. The table mixes ordinary sizes with 0, a
    // size that is no power of two, and one too large for a signed 32-bit field.
    const uint32_t bps = sizes[data[0] & 7];
    data += 2;
    size -= 2;
    if (size > VHSIZE)
        size = VHSIZE;
    // The reader on exactly the bytes given.
    uint8_t *exact = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!exact)
        return -2;
    memcpy(exact, data, size);
    // Only whether a label was found is kept; the returned pointer is not used once the copy is
    // freed.
    int found = extract_zrlabel(exact, size, bps) != nullptr ? 1 : 0;
    free(exact);
    // The analysis on a 1 MiB primary image holding the bytes: one image for
    // every input, cleared of the previous one.
    static label_buffer_t *lb = ZrAllocateLabelBuffer();
    if (lb == nullptr)
        return found;
    // The buffers outlive the call, so without this clearing the result would depend on the inputs
    // run before and a failure could not be reproduced from its input alone.
    memset(lb->primary_buf, 0, VHSIZE);
    memset(lb->backup_buf, 0, ZR_BACKUP_BUF_SIZE);
    lb->backup_offset = 0;
    lb->backup_len = 0;
    memcpy(lb->primary_buf, data, size);
    info_s d;
    info_init(&d);
    // 0x80000000 would turn negative in this signed field, so the analysis gets 512 instead,
    // although the reader above was given the large value.
    d.geom.bps = (int32_t)(bps > 65536 ? 512 : bps);
    d.raw_blockcount = 1ull << 24;
    (void)ZrAnalyzeLabel(&d, lb, 0);
    return found;
}

// ---- device replies ----

namespace {

template <typename T, size_t N>
void page_round_trip(const uint8_t *d, size_t n, void (*dec)(const uint8_t *, size_t, T *),
                     void (*enc)(const T *, uint8_t *))
{
    // These decoders have no failure result, since short input reads as zeros, so every input
    // makes the round trip. N cannot be deduced and must be the size that the encoder writes.
    T a, c;
    dec(d, n, &a);
    uint8_t b[N];
    enc(&a, b);
    dec(b, N, &c);
    FUZZ_CHECK(memcmp(&a, &c, sizeof a) == 0);
}

}  // namespace

int FuzzDevReplies(const uint8_t *data, size_t size)
{
    int accepted = 0;
    page_round_trip<scsi_lb_provision, SCSI_LB_PROVISION_SIZE>(data, size, scsi_lb_provision_decode,
                                                               scsi_lb_provision_encode);
    page_round_trip<scsi_blk_limits, SCSI_BLK_LIMITS_SIZE>(data, size, scsi_blk_limits_decode, scsi_blk_limits_encode);
    page_round_trip<scsi_capacity_16, SCSI_CAPACITY_16_SIZE>(data, size, scsi_capacity_16_decode,
                                                             scsi_capacity_16_encode);

    uint32_t n = lba_status_count(data, size);
    if (n > 0) {
        // Widened to 64 bits so that a huge count cannot wrap and pass. Two descriptors need 8 + 2
        // * 16 = 40 bytes.
        FUZZ_CHECK((uint64_t)LBA_STATUS_HDR_SIZE + (uint64_t)n * LBA_STATUS_DESC_SIZE <= size);
        accepted |= FUZZ_DEV_LBA_STATUS;
        std::vector<lba_status_desc> d(n);
        for (uint32_t i = 0; i < n; i++)
            FUZZ_CHECK(lba_status_decode(data, size, i, &d[i]) == 0);
        std::vector<uint8_t> b(LBA_STATUS_HDR_SIZE + (size_t)n * LBA_STATUS_DESC_SIZE);
        // The buffer is an exact fit, so the encoder has to accept a full one and report its whole
        // size.
        FUZZ_CHECK(lba_status_encode(d.data(), n, b.data(), b.size()) == b.size());
        FUZZ_CHECK(lba_status_count(b.data(), b.size()) == n);
        for (uint32_t i = 0; i < n; i++) {
            lba_status_desc x;
            FUZZ_CHECK(lba_status_decode(b.data(), b.size(), i, &x) == 0 && memcmp(&x, &d[i], sizeof x) == 0);
        }
    }

    uint64_t lba;
    uint32_t blocks;
    if (scsi_unmap_list_decode(data, size, &lba, &blocks) == 0) {
        accepted |= FUZZ_DEV_UNMAP;
        uint8_t b[SCSI_UNMAP_LIST_SIZE];
        scsi_unmap_list_encode(lba, blocks, b);
        uint64_t lba2;
        uint32_t blocks2;
        FUZZ_CHECK(scsi_unmap_list_decode(b, sizeof b, &lba2, &blocks2) == 0 && lba2 == lba && blocks2 == blocks);
    }

    qvxcp_params p, q;
    // Length is the only ground for refusal, so any input of 108 bytes or more is taken and its
    // first 108 bytes are tested.
    if (qvxcp_params_decode(data, size, &p) == 0) {
        accepted |= FUZZ_DEV_XCOPY;
        uint8_t b[QVXCP_PARAM_SIZE];
        qvxcp_params_encode(&p, b);
        FUZZ_CHECK(qvxcp_params_decode(b, sizeof b, &q) == 0 && memcmp(&p, &q, sizeof p) == 0);
    }
    return accepted;
}

namespace {

// One parse of a text as a file of the chosen variant: the parse's result,
// then defaults and validation as the entry points run them.
int parse_config_text(config_handle_t h, bool plist, const char *text, size_t len)
{
    // An anonymous file in memory: the parsers want a descriptor, and this way parallel runs share
    // no path on disk.
    int fd = memfd_create("qvfuzzcfg", 0);
    if (fd < 0)
        return -2;
    size_t done = 0;
    // A write may take only part of the text, so it is repeated; if it fails, the short count
    // below turns the run into -2 instead of parsing a truncated text.
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    int rc = done == len ? (plist ? parse_plist_file(fd, h) : parse_xml_file(fd, h)) : -2;
    close(fd);
    // These steps need a parsed tree, so they are skipped after a failed parse. Their results are
    // dropped because a configuration that fails validation is an ordinary outcome here.
    if (rc == 0) {
        (void)xml_post_parse(-1, h);
        (void)xml_setup_defaults(h);
        (void)validate_cfg_semantics(h);
    }
    return rc;
}

}  // namespace

// The low bit of the first byte picks the plist or the XML form, and the rest is the document.
// Returns the parse result, or -2 if the parse could not be run.
int FuzzConfigXml(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -2;
    const bool plist = (data[0] & 1) != 0;
    config_handle_t h;
    if (init_config(&h, 4) != 0)
        return -2;
    int rc = parse_config_text(h, plist, (const char *)data + 1, size - 1);
    if (rc == 0) {
        // What the writer makes of a document that read without errors reads
        // back: the writer never leaves the schema.
        char *text = nullptr;
        int wrc = plist ? plist_write_to_buf(&text, h) : xml_write_to_buf(&text, h);
        // The error count is read after the writer has run, so errors reported during defaults,
        // validation or writing also exempt the text from the check.
        if (wrc == 0 && config_errors(h) == 0) {
            config_handle_t again;
            if (init_config(&again, 4) == 0) {
                FUZZ_CHECK(parse_config_text(again, plist, text, strlen(text)) == 0);
                free_config(again);
            }
        }
        cfg_free(text);
        char *response = nullptr;
        emit_message_buffer(h, &response, 1);
        cfg_free(response);
    }
    free_config(h);
    return rc;
}

namespace {

// A text as a file the entry points read: format by content, parse,
// fix-ups, defaults and validation.
int parse_config_any(config_handle_t h, const char *text, size_t len)
{
    int fd = memfd_create("qvfuzzcfg", 0);
    if (fd < 0)
        return -2;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    int rc = -2;
    // Writing left the file offset at the end, so it is set back before the reader gets the
    // descriptor.
    if (done == len && lseek(fd, 0, SEEK_SET) == 0)
        rc = parse_config_fd(h, 6, "", "qvfuzz.cfg", fd);
    close(fd);
    return rc;
}

// Each group's disks as "name: label label; ...". A disk has one link for
// all groups: one on two lists, or a list that does not end within the
// disks there are, stops the fuzzer.
std::string group_disks(const zrfs_config_t *h)
{
    // Counted first, as the upper bound for the disks found through the groups.
    size_t disks = 0;
    const cfg_disk *d;
    TAILQ_FOREACH(d, &h->cfg_fsdisks, dk_fslink)
        disks++;
    std::vector<const cfg_disk *> seen;
    std::string s;
    const cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &h->cfg_stripegroups, sg_link) {
        s += std::string(sg->sg_name.value) + ":";
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
            // A list that loops comes back to a disk already seen and stops here; the count check
            // below catches group disks that exceed the file system's own list.
            for (const cfg_disk *o : seen)
                FUZZ_CHECK(o != d);
            seen.push_back(d);
            FUZZ_CHECK(seen.size() <= disks);
            s += std::string(" ") + d->dk_label.value;
        }
        // Two groups give, for example, "a: d1 d2; b: d3; ", so a changed order shows up as a
        // difference too.
        s += "; ";
    }
    return s;
}

std::string path_settings(const zrfs_config_t *h)
{
    std::string s;
    for (const element_path *p : {&h->cfg_globals.gl_ZrRootDir, &h->cfg_globals.gl_EventFileDir,
                                  &h->cfg_globals.gl_RestoreJournalDir, &h->cfg_globals.gl_OnPanicAction})
        s += (p->ctx != nullptr && p->value[0] != '\0' ? std::string(p->value) : std::string("(none)")) + "|";
    return s;
}

}  // namespace

int FuzzConfigAscii(const uint8_t *data, size_t size)
{
    config_handle_t h;
    if (init_config(&h, 4) != 0)
        return -2;
    int rc = parse_config_any(h, (const char *)data, size);
    // Taken even after a failed parse, so the list checks inside also cover a partly built
    // configuration. It also fixes the state before the writers run.
    std::string groups = group_disks(h);
    if (rc == 0 && config_errors(h) == 0) {
        char *text = nullptr;
        int wrc = ascii_write_to_buf(&text, h);
        // The writer may decline a configuration with one of these two codes; any other failure
        // stops the fuzzer.
        FUZZ_CHECK(wrc == 0 || wrc == 22 || wrc == 7);
        if (wrc == 0) {
            config_handle_t again;
            if (init_config(&again, 4) == 0) {
                FUZZ_CHECK(parse_config_any(again, text, strlen(text)) == 0);
                // Reading back without an error is not enough: the paths and the groups' disks, in
                // their order, must also have survived.
                FUZZ_CHECK(path_settings(again) == path_settings(h));
                FUZZ_CHECK(group_disks(again) == groups);
                free_config(again);
            }
        }
        cfg_free(text);
        // Reset so that the last cfg_free cannot release the first text a second time if the XML
        // writer stores nothing.
        text = nullptr;
        if (xml_write_to_buf(&text, h) == 0 && config_errors(h) == 0) {
            config_handle_t again;
            if (init_config(&again, 4) == 0) {
                FUZZ_CHECK(parse_config_text(again, false, text, strlen(text)) == 0);
                free_config(again);
            }
        }
        cfg_free(text);
    }
    free_config(h);
    return rc;
}

// ---- metadata blocks ----

int FuzzMetaBlocks(const uint8_t *data, size_t size)
{
    int accepted = 0;
    // Allocated once and reused for each input, which is why the block is cleared before every
    // copy.
    static cfgi_t *block = static_cast<cfgi_t *>(malloc(sizeof(cfgi_t)));
    static char *text = static_cast<char *>(malloc(CFGI_TEXT_BUF));
    if (block == nullptr || text == nullptr)
        return -2;
    memset(block, 0, sizeof *block);
    // Input shorter than the block is followed by zeros, and longer input is cut.
    memcpy(block->cfgi_block, data, size < sizeof *block ? size : sizeof *block);
    uint32_t len = check_cfgi(block, text);
    if (len != 0) {
        accepted |= FUZZ_MD_CFGI;
        // A non-zero result is the text's length, so the terminator must stand exactly there and
        // the length must respect the limit.
        FUZZ_CHECK(len <= CFGI_MAX_TEXT && text[len] == '\0');
    }
    cfgi_header_t h, h2;
    if (cfgi_decode_header(data, size, &h) == 0) {
        uint8_t b[CFGI_HDR_SIZE];
        FUZZ_CHECK(cfgi_encode_header(&h, b, sizeof b) == 0 && cfgi_decode_header(b, sizeof b, &h2) == 0 &&
                   memcmp(&h, &h2, sizeof h) == 0);
    }

    // The header on exactly the bytes given: nothing may be read past them.
    uint8_t *exact = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (exact == nullptr)
        return -2;
    memcpy(exact, data, size);
    mcan_t m, m2;
    if (mcan_decode(exact, size, &m) == 0) {
        uint8_t b[MCAN_HDR_SIZE];
        FUZZ_CHECK(mcan_encode(&m, b, sizeof b) == 0 && mcan_decode(b, sizeof b, &m2) == 0 &&
                   memcmp(&m, &m2, sizeof m) == 0);
        // The magic comes from the block itself, since random input would hardly ever match a
        // fixed one; its complement is a value this header cannot have.
        if (mcan_check(exact, size, m.mc_magic, ~m.mc_magic) == 0)
            accepted |= FUZZ_MD_MCAN;
        // Judges the checksum as it arrived, so it has to come before mcan_set_checksum below,
        // which writes into the same copy.
        if ((m.mc_cstype == MCAN_CS_CRC32 || m.mc_cstype == MCAN_CS_CRC32C) && mcan_check_checksum(exact, size) == 0)
            accepted |= FUZZ_MD_MCAN_SUM;
        // A checksum that could be stored is then valid.
        if (mcan_set_checksum(exact, size) == 0)
            FUZZ_CHECK(mcan_check_checksum(exact, size) == 0 &&
                       mcan_get_checksum(exact, size) == mcan_checksum(exact, size));
    }
    free(exact);
    return accepted;
}


// Walks a heartbeat reply and checks each entry as the decoder hands it over. Returns the number
// of entries if the whole reply was good, otherwise the decoder's code, though entries seen before
// the error have been checked by then.
int FuzzHeartbeat(const uint8_t *data, size_t size)
{
    nss_msg_t h;
    int entries = 0;
    int rc = nss_hb_reply_decode(data, size, &h, [&](const nss_fss_msg_t &e) {
        // A zero byte inside the name makes the text shorter than its stated length, but it may
        // never be longer.
        size_t name = strlen(e.nsfm_fss);
        FUZZ_CHECK(name <= NSS_NAME_MAX && name <= e.nsfm_name_len);
        // The entry written back from what was read holds the same.
        nss_fss_msg_t copy = e, again;
        // The length is set to what the text really has: a stated 8 with only "ab" before the zero
        // byte becomes 2, and the encoded entry must then be the header plus 2 bytes.
        copy.nsfm_name_len = static_cast<uint16_t>(name);
        uint8_t buf[NSS_FSS_HDR_SIZE + NSS_NAME_MAX + 1];
        size_t n = nss_fss_encode(&copy, buf, sizeof buf), next = 0;
        FUZZ_CHECK(n == NSS_FSS_HDR_SIZE + name && nss_fss_decode(buf, n, 0, &again, &next) == 0 && next == n &&
                   memcmp(&copy, &again, sizeof copy) == 0);
        entries++;
    });
    // Does not look at rc: once the input holds a full header, h must have been filled even if an
    // entry behind it was refused.
    if (size >= NSS_MSG_SIZE) {
        uint8_t buf[NSS_MSG_SIZE];
        nss_msg_t again;
        FUZZ_CHECK(nss_msg_encode(&h, buf, sizeof buf) == 0 && memcmp(buf, data, sizeof buf) == 0 &&
                   nss_msg_decode(buf, sizeof buf, &again) == 0 && memcmp(&h, &again, sizeof h) == 0);
    }
    return rc == NSS_HB_OK ? entries : rc;
}
