// Port-mapper list replies: coordinators, services and ids. Every size and
// offset of a reply is checked against its record and the reply's end
// before it is used; the first failed check frees what was decoded.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "libfsmcomm/fsmcomm.h"
#include "libfsmcomm/fsmpm.h"
#include "libutil/zrlog.h"

namespace {

// Decodes port-mapper list replies into linked lists that the caller frees, and encodes such lists
// and the service-list request back into bytes. A fetch builds a port-map record, exchanges it
// through one large buffer, and passes the reply to a decoder that copies what it keeps. When the
// peer refuses the newer service request, the fetch walks the older one ordinal by ordinal
// instead. Decoders work from the outside in, each record bounding those inside it, and hand over
// a list once the whole reply has passed. List encoders write a fixed part, then its contents,
// then return to fill in offsets and size.
void emsg_put(char *emsg, size_t emsg_len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void emsg_put(char *emsg, size_t emsg_len, const char *fmt, ...)
{
    // The message buffer is optional: without one, a failure shows in the return code alone.
    if (!emsg || emsg_len == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    ZrVsnprintf(emsg, emsg_len, fmt, ap);
    va_end(ap);
}

// A record's fixed part read from the bytes [p, end): false when they do not
// hold it all (the record is then zero).
template <typename T> bool fixed_part(const uint8_t *p, const uint8_t *end, void (*decode)(ZrByteReader &, T *), T *rec)
{
    // The test keeps end - p from becoming a huge size_t when a short reply ends before p; the
    // reader then gets no bytes at all.
    ZrByteReader r(p, p < end ? static_cast<size_t>(end - p) : 0);
    decode(r, rec);
    if (r.ok())
        return true;
    // Callers look at the size field, and some print it, even after a failed read, so a
    // half-decoded record must not be left behind.
    memset(rec, 0, sizeof *rec);
    return false;
}

// A terminated copy of the bytes [p, p + n), cut at the first NUL.
char *dup_text(const uint8_t *p, size_t n)
{
    // A null p gives an empty string rather than a null pointer, so a null result from here means
    // one thing to the callers: out of memory.
    size_t len = p ? strnlen(reinterpret_cast<const char *>(p), n) : 0;
    char *s = static_cast<char *>(malloc(len + 1));
    if (!s)
        return nullptr;
    if (len)
        memcpy(s, p, len);
    s[len] = 0;
    return s;
}

// Walks to the last node and links the new one there, which keeps the order of the reply. The
// node's own next must already be null, as calloc leaves it; otherwise whatever it points to joins
// the list too.
template <typename T> void append(T **first, T *node)
{
    T **pp = first;
    while (*pp)
        pp = &(*pp)->next;
    *pp = node;
}

void free_addrs(pm_svc_addr_t *a)
{
    while (a) {
        pm_svc_addr_t *n = a->next;
        free(a);
        a = n;
    }
}

// Frees one entry and what it owns, but does not follow e->next. It also serves entries whose
// allocation stopped halfway, because calloc left the pointers not yet filled as null.
void free_entry(pm_svc_entry_t *e)
{
    free(e->pse_svcname);
    free(e->pse_lpm);
    free_addrs(e->pse_addr);
    free(e);
}

void lpm_from(const LocalPortMap_t &l, pm_svc_lpm_t *p)
{
    p->lpm_state = l.state;
    p->lpm_substate = l.substate;
    p->lpm_last_change_ts = l.last_change_ts;
    p->lpm_flags = l.flags;
    p->lpm_flags2 = l.flags2;
    p->lpm_launch_count = l.launch_count;
    p->lpm_core_count = l.core_count;
    p->lpm_last_exit_status = l.last_exit_status;
    p->lpm_last_exit_ts = l.last_exit_ts;
    p->lpm_last_op = l.last_op;
    p->lpm_unused1 = l.unused1;
    p->lpm_last_op_ts = l.last_op_ts;
}

}  // namespace

const char *FsmPMSvcTypeName(int type)
{
    static const char *const names[] = {"FSM",        "Client",     "DMIG",      "zrmkfs",    "zrfsck",
                                        "zrupdatefs", "qvmetadump", "rmt_mover", "qvpolicyd", "qvstatd"};
    // Types count from 1 and the table from 0, so type 3 gives "DMIG". Numbers outside 1 to 10 get
    // a placeholder, so the result is never null and can go straight to a %s.
    return type >= 1 && type <= 10 ? names[type - 1] : "<unknown>";
}

// ---- addresses ----

int add_addr_list(pm_svc_addr_head_t *headp, const uint8_t *addrp, const uint8_t *endp, char *emsg, size_t emsg_len)
{
    // Walks the address records packed between addrp and endp and appends the ones it understands
    // to headp. On failure the nodes appended so far stay on headp, and the caller has to free
    // them.
    const uint8_t *p = addrp;
    while (p < endp) {
        PMSvcAddr_t sa;
        bool whole = fixed_part(p, endp, PMSvcAddrDecode, &sa);
        // The lower bound of 8 keeps the walk moving, since a size of 0 would loop on the same
        // record for ever. The upper bound keeps the step at the end of the loop from passing
        // endp.
        if (!whole || sa.sa_size < PMSA_FIXED || sa.sa_size > endp - p) {
            emsg_put(emsg, emsg_len, "address size check failure (%p < %p || %p > %p)",
                     static_cast<const void *>(p + sa.sa_size), static_cast<const void *>(p + PMSA_FIXED),
                     static_cast<const void *>(p + sa.sa_size), static_cast<const void *>(endp));
            return -1;
        }
        if (sa.sa_type == PM_ADDR_IN46) {
            // An address of this type needs the 8 fixed bytes and 16 address bytes, 24 in all. A
            // larger record is accepted and its extra bytes are ignored.
            if (sa.sa_size < PMSA_IN46_SIZE) {
                emsg_put(emsg, emsg_len, "in46 address size check failure (%p + %d > %p)",
                         static_cast<const void *>(p), int{PMSA_IN46_SIZE}, static_cast<const void *>(p + sa.sa_size));
                return -1;
            }
            auto *a = static_cast<pm_svc_addr_t *>(calloc(1, sizeof(pm_svc_addr_t)));
            if (!a) {
                emsg_put(emsg, emsg_len, "address memeory allocation failure");
                return -1;
            }
            a->psa_type = PM_ADDR_IN46;
            a->psa_port = sa.sa_port;
            a->psa_flags = sa.sa_flags;
            memcpy(a->psa_addr.s6_addr, p + PMSA_FIXED, 16);
            append(&headp->first, a);
        }
        // Steps by the size in the record, not by the size understood here. A record of another
        // address type is thereby passed over without an error, unlike in the coordinator list,
        // where an unknown type fails the whole reply.
        p += sa.sa_size;
    }
    return 0;
}

// ---- coordinator list ----

void FsmPMFreeCoordList(pm_coord_list_head_t *cl_headp)
{
    if (!cl_headp)
        return;
    // Names, ids and address arrays lie in the same allocation as the node that points to them, as
    // FsmPMDecodeCoordList lays them out. One free per node is therefore complete, and freeing
    // pcl_cluster_name or pce_id on its own would corrupt the heap.
    pm_coord_list_t *c = cl_headp->first;
    while (c) {
        pm_coord_entry_t *e = c->pcl_entry;
        while (e) {
            pm_coord_addr_t *a = e->pce_addr;
            while (a) {
                pm_coord_addr_t *an = a->next;
                free(a);
                a = an;
            }
            pm_coord_entry_t *en = e->next;
            free(e);
            e = en;
        }
        pm_coord_list_t *cn = c->next;
        free(c);
        c = cn;
    }
    free(cl_headp);
}

int FsmPMDecodeCoordList(const uint8_t *reply, size_t len, pm_coord_list_head_t **headpp, char *emsg,
                         size_t emsg_len)
{
    if (!headpp) {
        emsg_put(emsg, emsg_len, "received NULL pointer");
        return -1;
    }
    *headpp = nullptr;
    // Decoded records hang from this local head until the end, so a caller never sees a partial
    // list: *headpp stays null on each failure after this point.
    auto *head = static_cast<pm_coord_list_head_t *>(calloc(1, sizeof(pm_coord_list_head_t)));
    if (!head) {
        emsg_put(emsg, emsg_len, "Memory allocation failure");
        return -1;
    }
    const uint8_t *end = reply + len;
    const uint8_t *s = reply + FSMPM_OFF_MSG;
    if (len < FSMPM_OFF_MSG)
        s = end;
    // The first record is checked even when the reply holds none.
    do {
        // On the first pass s may equal end, which leaves no room and fails the check below. A
        // coordinator reply without a single record is thus an error, while the service decoder
        // returns an empty list for the same case.
        size_t room = static_cast<size_t>(end - s);
        PMCoordListReply_t cr;
        if (!fixed_part(s, end, PMCoordListReplyDecode, &cr) || cr.cl_size < PMCL_FIXED || cr.cl_size > room) {
            emsg_put(emsg, emsg_len, "cluster size check failure");
            goto fail;
        }
        // A record is laid out as 8 fixed bytes, the name area, then the entries from eoff to the
        // record's end. The two names may come in either order, and an offset of 0 means the name
        // is absent.
        uint16_t coff = cr.cl_cluster_offset, aoff = cr.cl_addom_offset, eoff = cr.cl_entry_offset;
        // Present names lie in the name area behind the fixed fields.
        if (eoff < aoff || eoff < coff || eoff > cr.cl_size || eoff < PMCL_FIXED || (coff && coff < PMCL_FIXED) ||
            (aoff && aoff < PMCL_FIXED)) {
            emsg_put(emsg, emsg_len, "cluster offset check failure");
            goto fail;
        }
        // This cannot wrap, because an entry offset below 8 has just been refused.
        size_t area = eoff - size_t{PMCL_FIXED};
        // One block holds the node, a copy of the name area and a final NUL. With eoff 20 the area
        // is 12 bytes; a cluster offset of 8 then points at names + 0 and a domain offset of 14 at
        // names + 6.
        auto *c = static_cast<pm_coord_list_t *>(calloc(1, sizeof(pm_coord_list_t) + area + 1));
        if (!c) {
            emsg_put(emsg, emsg_len, "cluster memory allocation failure");
            goto fail;
        }
        char *names = reinterpret_cast<char *>(c + 1);
        memcpy(names, s + PMCL_FIXED, area);
        names[area] = 0;    // a name never runs past its area
        // Offsets in the reply count from the start of the record, but the copy begins behind the
        // fixed part, hence the subtraction of 8. An offset equal to eoff lands on the added NUL
        // and reads as an empty name.
        c->pcl_cluster_name = coff ? names + (coff - PMCL_FIXED) : nullptr;
        c->pcl_addom_name = aoff ? names + (aoff - PMCL_FIXED) : nullptr;
        // Linked in before its entries are read, so that the fail path, which frees from head,
        // also releases this record and what has been attached to it.
        append(&head->first, c);

        const uint8_t *rend = s + cr.cl_size;
        for (const uint8_t *e = s + eoff; e < rend;) {
            size_t eroom = static_cast<size_t>(rend - e);
            PMCoordEntry_t ce;
            // Entries are bounded by their own cluster record rather than by the reply, so a wrong
            // entry size cannot reach into the next record. Leftover bytes too few for an entry
            // fail here as well.
            if (!fixed_part(e, rend, PMCoordEntryDecode, &ce) || ce.ce_size < PMCE_FIXED || ce.ce_size > eroom) {
                emsg_put(emsg, emsg_len, "cluster entry size check failure");
                goto fail;
            }
            uint16_t id_off = ce.ce_id_offset, id_len = ce.ce_id_len, addr_off = ce.ce_addr_offset;
            // The id must end at or before the address offset, and more than 12 bytes must follow
            // that offset. With a 5-byte id at 12 the addresses may start at 17, and the entry
            // must then be at least 30 bytes long. An entry with no addresses, offset 12 and size
            // 12, is refused.
            if ((id_off != 0 && addr_off < uint32_t{id_off} + id_len) || uint32_t{addr_off} + PMCE_FIXED >= ce.ce_size) {
                emsg_put(emsg, emsg_len, "cluster entry offset check failure");
                goto fail;
            }
            size_t idn = id_off ? id_len : 0;
            // The id is raw bytes with an explicit length, so it gets no terminator. It sits
            // directly behind the node in the same allocation; without an id, pce_id stays null
            // and pce_idlen 0.
            auto *node = static_cast<pm_coord_entry_t *>(calloc(1, sizeof(pm_coord_entry_t) + idn));
            if (!node) {
                emsg_put(emsg, emsg_len, "cluster entry memory allocation failure");
                goto fail;
            }
            if (id_off) {
                uint8_t *id = reinterpret_cast<uint8_t *>(node + 1);
                memcpy(id, e + id_off, idn);
                node->pce_id = id;
                node->pce_idlen = id_len;
            }
            node->pce_flags = ce.ce_flags;
            append(&c->pcl_entry, node);

            const uint8_t *eend = e + ce.ce_size;
            // Address records must fill the entry exactly up to its end; a remainder shorter than
            // the 6-byte fixed part is treated as a broken record.
            for (const uint8_t *a = e + addr_off; a < eend;) {
                size_t aroom = static_cast<size_t>(eend - a);
                PMCoordAddr_t ca;
                if (!fixed_part(a, eend, PMCoordAddrDecode, &ca) || ca.ca_size < PMCA_FIXED || ca.ca_size > aroom) {
                    emsg_put(emsg, emsg_len, "address size check failure");
                    goto fail;
                }
                if (ca.ca_type != PM_ADDR_IN46) {
                    emsg_put(emsg, emsg_len, "unknown address type %d", ca.ca_type);
                    goto fail;
                }
                // At least one whole address has to fit behind the offset: with offset 6, a size
                // of 22 passes and 21 does not. This also keeps the subtraction below from going
                // negative.
                if (ca.ca_size < uint32_t{ca.ca_addr_offset} + 16) {
                    emsg_put(emsg, emsg_len, "address offset check failure");
                    goto fail;
                }
                // One record can carry several addresses back to back. Size 38 with offset 6
                // leaves 32 bytes, so n is 2; a remainder of less than 16 bytes is dropped.
                uint32_t n = (ca.ca_size - ca.ca_addr_offset) / 16u;
                auto *an = static_cast<pm_coord_addr_t *>(calloc(1, sizeof(pm_coord_addr_t) + n * sizeof(in46addr_t)));
                if (!an) {
                    emsg_put(emsg, emsg_len, "address memeory allocation failure");
                    goto fail;
                }
                an->pca_type = PM_ADDR_IN46;
                an->pca_naddr = n;
                // The array lives behind the node in the block just allocated and goes away with
                // it. The addresses are copied as bytes, with no change of byte order.
                an->pca_addr = reinterpret_cast<in46addr_t *>(an + 1);
                memcpy(an->pca_addr, a + ca.ca_addr_offset, n * sizeof(in46addr_t));
                append(&node->pce_addr, an);
                a += ca.ca_size;
            }
            e += ce.ce_size;
        }
        s += cr.cl_size;
    } while (s < end);
    *headpp = head;
    return 0;
fail:
    // Everything decoded so far hangs from head, so this one call releases it, whichever check
    // failed.
    FsmPMFreeCoordList(head);
    return -1;
}

namespace {
// One list request with the 32 KiB reply buffer; 0 with the buffer and its
// length, -1 with error/refused (buffer freed).
int list_exchange(int pmfd, FsmPortMap *rec, uint8_t **bufp, size_t *lenp, uint32_t *error, bool *refused,
                  char *emsg, size_t emsg_len)
{
    *bufp = nullptr;
    *refused = false;
    *error = 0;
    // The reply overwrites the request in this same buffer. Just the first FSMPM_SIZE bytes are
    // sent, while the full size is offered for the reply.
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, FSMPM_LIST_REPLY_SIZE));
    if (!buf) {
        emsg_put(emsg, emsg_len, "Memory allocation failure");
        *error = ENOMEM;
        return -1;
    }
    FsmPortMapEncode(rec, buf);
    if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, FSMPM_LIST_REPLY_SIZE, error, refused) != 0) {
        // The buffer is released here on failure and *bufp stays null, so callers own and free it
        // only after a return of 0.
        free(buf);
        return -1;
    }
    *bufp = buf;
    *lenp = FsmReplyLength(buf, FSMPM_LIST_REPLY_SIZE);
    return 0;
}

void errno_text(char *emsg, size_t emsg_len, uint32_t error)
{
    // Turns an error number into text of the form "[errno 110]: ..." for the caller's buffer,
    // overwriting what was there.
    if (emsg && emsg_len)
        FsmFormatError(static_cast<int>(error), emsg, emsg_len);
}

// A list request without filters, its reply decoded by `decode`; the
// refusal is reported as `unsupported`.
template <typename Head>
int get_list(int pmfd, uint16_t type, const char *unsupported,
             int (*decode)(const uint8_t *, size_t, Head **, char *, size_t), Head **headpp, char *emsg,
             size_t emsg_len)
{
    // Checked before anything is sent, because the decoder would reject a null headpp only after
    // the exchange had taken place.
    if (!headpp) {
        emsg_put(emsg, emsg_len, "received NULL pointer");
        return -1;
    }
    FsmPortMap rec = {};
    rec.type = type;
    uint8_t *buf;
    size_t len = 0;
    uint32_t error;
    bool refused;
    if (list_exchange(pmfd, &rec, &buf, &len, &error, &refused, emsg, emsg_len) != 0) {
        // A refusal is reported apart from other failures, since it means the peer does not know
        // the request. For ENOMEM the text is left alone: list_exchange has already described its
        // own allocation failure.
        if (refused)
            emsg_put(emsg, emsg_len, "%s", unsupported);
        else if (error != ENOMEM)
            errno_text(emsg, emsg_len, error);
        return -1;
    }
    int rc = decode(buf, len, headpp, emsg, emsg_len);
    // The decoders copy what they keep, so no node of the list points into this buffer.
    free(buf);
    return rc;
}
}  // namespace

int FsmPMGetCoordList(int pmfd, pm_coord_list_head_t **headpp, char *emsg, size_t emsg_len)
{
    return get_list(pmfd, PORTMAP_GET_NSS_COORD_LIST, "PORTMAP_GET_NSS_COORD_LIST: unsupported message",
                    FsmPMDecodeCoordList, headpp, emsg, emsg_len);
}

// ---- service list ----

void FsmPMFreeSvcList(pm_svc_list_head_t *sl_headp)
{
    if (!sl_headp)
        return;
    // Unlike in the coordinator list, the names here are separate allocations and are freed one by
    // one. The next pointers are read before their node goes.
    pm_svc_list_t *c = sl_headp->first;
    while (c) {
        pm_svc_entry_t *e = c->psl_entry;
        while (e) {
            pm_svc_entry_t *en = e->next;
            free_entry(e);
            e = en;
        }
        pm_svc_list_t *cn = c->next;
        free(c->psl_cluster_name);
        free(c->psl_addom_name);
        free(c);
        c = cn;
    }
    free(sl_headp);
}

int FsmPMDecodeSvcList(const uint8_t *reply, size_t len, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len)
{
    if (!headpp) {
        emsg_put(emsg, emsg_len, "received NULL pointer");
        return -1;
    }
    *headpp = nullptr;
    auto *head = static_cast<pm_svc_list_head_t *>(calloc(1, sizeof(pm_svc_list_head_t)));
    if (!head) {
        emsg_put(emsg, emsg_len, "Memory allocation failure");
        return -1;
    }
    const uint8_t *end = reply + len;
    // A reply that ends at or before the first record's position skips the loop and gives an empty
    // list with success. Each pass moves s by at least 8 bytes, the smallest size accepted below.
    for (const uint8_t *s = reply + FSMPMGEN_OFF_NMSG; s < end;) {
        size_t room = static_cast<size_t>(end - s);
        PMSvcListReply_t cr;
        bool whole = fixed_part(s, end, PMCoordListReplyDecode, &cr);
        uint16_t cl_size = cr.cl_size;
        if (!whole || cl_size < PMCL_FIXED || cl_size > room) {
            emsg_put(emsg, emsg_len, "cluster size check failure (%p < %p || %p > %p)",
                     static_cast<const void *>(s + cl_size), static_cast<const void *>(s + PMCL_FIXED),
                     static_cast<const void *>(s + cl_size), static_cast<const void *>(end));
            goto fail;
        }
        uint16_t coff = cr.cl_cluster_offset, aoff = cr.cl_addom_offset, eoff = cr.cl_entry_offset;
        const uint8_t *rend = s + cl_size;
        if (eoff < 8 || eoff > cl_size) {
            emsg_put(emsg, emsg_len, "entry offset check failure (%d < %d || 0x%p > 0x%p)", eoff, 8,
                     static_cast<const void *>(s + eoff), static_cast<const void *>(rend));
            goto fail;
        }
        // Names carry no length, so each one is bounded by what follows it: the domain by the
        // cluster name, or by the entries when there is no cluster name. With offsets 8, 12 and 17
        // the domain has 4 bytes and the cluster 5, terminators included.
        uint16_t alimit = coff ? coff : eoff;
        if (aoff && (aoff < 8 || aoff >= alimit)) {
            emsg_put(emsg, emsg_len, "addom offset check failure (%d < %d) || (%d >= %d)", aoff, 8, aoff, alimit);
            goto fail;
        }
        // Together with the test above this fixes the order as domain, cluster, entries. The
        // lengths passed to dup_text are then at least 1 and stay inside the record.
        if (coff && (coff < 8 || coff >= eoff)) {
            emsg_put(emsg, emsg_len, "cluster offset check failure (%d < %d || %d >= %d)", coff, 8, coff, eoff);
            goto fail;
        }
        auto *c = static_cast<pm_svc_list_t *>(calloc(1, sizeof(pm_svc_list_t)));
        if (c) {
            // An absent name becomes an empty string, not null, so readers of the list can compare
            // and print names without a null check. A null pointer here therefore means the
            // allocation failed.
            c->psl_addom_name = aoff ? dup_text(s + aoff, alimit - aoff) : dup_text(nullptr, 0);
            c->psl_cluster_name = coff ? dup_text(s + coff, eoff - coff) : dup_text(nullptr, 0);
        }
        if (!c || !c->psl_addom_name || !c->psl_cluster_name) {
            // This record is not on the list yet, so the fail path would not find it; it has to be
            // released here.
            if (c) {
                free(c->psl_addom_name);
                free(c->psl_cluster_name);
                free(c);
            }
            emsg_put(emsg, emsg_len, "cluster memory allocation failure");
            goto fail;
        }
        append(&head->first, c);

        for (const uint8_t *e = s + eoff; e < rend;) {
            size_t eroom = static_cast<size_t>(rend - e);
            PMSvcEntry_t sv;
            bool ewhole = fixed_part(e, rend, PMSvcEntryDecode, &sv);
            uint16_t sv_size = sv.sv_size;
            if (!ewhole || sv_size < PMSE_FIXED || sv_size > eroom) {
                emsg_put(emsg, emsg_len, "cluster entry size check failure (%p < %p || %p > %p)",
                         static_cast<const void *>(e + sv_size), static_cast<const void *>(e + 20),
                         static_cast<const void *>(e + sv_size), static_cast<const void *>(rend));
                goto fail;
            }
            uint16_t name_off = sv.sv_fsname_offset, addr_off = sv.sv_addr_offset, lpm_off = sv.sv_lpm_offset;
            // Inside an entry the order is name, addresses, local state, and each part may be
            // missing. The name ends where the next present part starts: with addresses at 28 it
            // ends at 28, without them at the local state, and without either at the entry's end.
            uint16_t name_end = addr_off ? addr_off : lpm_off ? lpm_off : sv_size;
            if (name_off && (name_off < 20 || name_off >= name_end)) {
                emsg_put(emsg, emsg_len,
                         "cluster entry fsmname offset check failure ((%d < %d) || (%d >= (%d ? %d : %d ? %d : %d)))",
                         name_off, 20, name_off, addr_off, addr_off, lpm_off, lpm_off, sv_size);
                goto fail;
            }
            // The addresses run up to the local state when there is one, otherwise to the end of
            // the entry. add_addr_list gets exactly this range and must find it filled with whole
            // records.
            uint16_t addr_end = lpm_off ? lpm_off : sv_size;
            if (addr_off && (addr_off < 20 || addr_off >= addr_end)) {
                emsg_put(emsg, emsg_len, "cluster entry addr offset check failure (%d < %d || (%d >= %d ? %d : %d))",
                         addr_off, 20, addr_off, lpm_off, lpm_off, sv_size);
                goto fail;
            }
            // The local state must also fit whole inside the entry.
            if (lpm_off && (lpm_off < 20 || lpm_off >= sv_size || sv_size - lpm_off < LOCALPORTMAP_SIZE)) {
                emsg_put(emsg, emsg_len, "local portmap entry offset check failure (%d < %d || %d >= %d)", lpm_off,
                         20, lpm_off, sv_size);
                goto fail;
            }
            auto *se = static_cast<pm_svc_entry_t *>(calloc(1, sizeof(pm_svc_entry_t)));
            if (se) {
                se->pse_svcname = name_off ? dup_text(e + name_off, name_end - name_off) : dup_text(nullptr, 0);
                // A null pse_lpm is how the rest of the code tells that an entry carries no local
                // state, so it is allocated only when the offset is set.
                if (lpm_off)
                    se->pse_lpm = static_cast<pm_svc_lpm_t *>(calloc(1, sizeof(pm_svc_lpm_t)));
            }
            if (!se || !se->pse_svcname || (lpm_off && !se->pse_lpm)) {
                if (se)
                    free_entry(se);
                emsg_put(emsg, emsg_len, "cluster entry memory allocation failure");
                goto fail;
            }
            se->pse_is_managed = sv.sv_is_managed;
            se->pse_svc_pri = sv.sv_svc_pri;
            se->pse_type = sv.sv_type;
            se->pse_pid = sv.sv_pid;
            se->pse_flags = sv.sv_flags;
            if (lpm_off) {
                ZrByteReader r(e + lpm_off, LOCALPORTMAP_SIZE);
                LocalPortMap_t l;
                LocalPortMapDecode(r, &l, false);
                lpm_from(l, se->pse_lpm);
            }
            // From here on the fail path frees this entry through head. That is why a failure in
            // the addresses below must not free it as well.
            append(&c->psl_entry, se);
            if (addr_off) {
                // The addresses collect on a temporary head, which the list does not know yet. On
                // failure they are freed separately, and on success ownership passes to the entry.
                pm_svc_addr_head_t ah = {nullptr};
                if (add_addr_list(&ah, e + addr_off, e + addr_end, emsg, emsg_len) != 0) {
                    free_addrs(ah.first);
                    goto fail;
                }
                se->pse_addr = ah.first;
            }
            e += sv_size;
        }
        s += cl_size;
    }
    *headpp = head;
    return 0;
fail:
    FsmPMFreeSvcList(head);
    return -1;
}

int FsmPMEncodeSvcListReq(uint8_t *out, size_t outsz, int type, const char *addom_name, const char *cluster_name,
                          const char *svc_name)
{
    const char *names[3] = {addom_name, cluster_name, svc_name};
    uint16_t off[3] = {0, 0, 0}, len[3] = {0, 0, 0};
    ZrByteWriter w(out, outsz);
    // The fixed part is left open and filled in last, when the offsets are known. With no domain,
    // cluster "c1" and service "fs", the cluster gets offset 14 and length 3, the service offset
    // 17 and length 3, and the result is 20.
    w.seek(PMSLR_FIXED);
    for (int i = 0; i < 3; i++) {
        // A null name keeps offset and length 0, which the receiving side reads as no filter. An
        // empty string is different: it is written as a single NUL with a real offset.
        if (!names[i])
            continue;
        size_t n = strlen(names[i]) + 1;
        // Offsets and lengths travel as 16-bit numbers; this test makes both casts below exact.
        if (w.pos + n > 0xFFFF)
            return -1;
        off[i] = static_cast<uint16_t>(w.pos);
        len[i] = static_cast<uint16_t>(n);
        w.bytes(names[i], n);
    }
    // The length has to be saved now, because going back to write the fixed part moves the
    // position.
    size_t total = w.pos;
    PMSvcListReq_t q = {static_cast<uint16_t>(type), off[0], len[0], off[1], len[1], off[2], len[2]};
    w.seek(0);
    PMSvcListReqEncode(&q, w);
    return w.ok() ? static_cast<int>(total) : -1;
}

int FsmPMDecodeSvcListReq(const uint8_t *in, size_t len, int *type, const char **addom_name,
                          const char **cluster_name, const char **svc_name)
{
    // The names returned point into the input buffer, so that buffer must outlive them. After a
    // return of -1 the outputs may be partly set and must not be used.
    ZrByteReader r(in, len);
    PMSvcListReq_t q;
    PMSvcListReqDecode(r, &q);
    if (!r.ok())
        return -1;
    *type = q.slr_type;
    const struct {
        uint16_t off, len;
        const char **out;
    } names[3] = {{q.slr_addom_offset, q.slr_addom_len, addom_name},
                  {q.slr_cluster_offset, q.slr_cluster_len, cluster_name},
                  {q.slr_svc_offset, q.slr_svc_len, svc_name}};
    for (auto &n : names) {
        *n.out = nullptr;
        // Offset 0 means the name was not given, and the caller sees a null pointer, matching what
        // the encoder writes for a null name.
        if (n.off == 0)
            continue;
        // A given name lies behind the fixed part and ends with its length.
        if (n.off < PMSLR_FIXED || n.len == 0 || size_t{n.off} + n.len > len || in[n.off + n.len - 1] != 0)
            return -1;
        *n.out = reinterpret_cast<const char *>(in + n.off);
    }
    return 0;
}

namespace {

// A name into the writer, terminated; its offset from start, or 0 when there
// is no name.
uint16_t put_name(ZrByteWriter &w, size_t start, const char *name)
{
    if (!name)
        return 0;
    // The offset is taken before the name is written and counts from the start of the enclosing
    // record. As a fixed part always comes first, a real offset is never 0 and cannot be confused
    // with an absent name.
    size_t at = w.pos - start;
    w.bytes(name, strlen(name) + 1);
    return static_cast<uint16_t>(at);
}

// Patches a fixed part written earlier at `at` with the offsets now known.
template <typename T> void put_fixed(ZrByteWriter &w, size_t at, void (*encode)(const T *, ZrByteWriter &), const T &rec)
{
    // The end position is saved and restored so that later writes continue behind the contents.
    // This rewrites the whole fixed part, including a size field that is still 0, so the size must
    // be patched after this call, not before it.
    size_t end = w.pos;
    w.seek(at);
    encode(&rec, w);
    w.seek(end);
}

void put_svc_addr(ZrByteWriter &w, const pm_svc_addr_t *a)
{
    // The size is constant because each node holds exactly one 16-byte address: 8 fixed bytes and
    // 16 more make 24.
    PMSvcAddr_t sa = {PMSA_IN46_SIZE, a->psa_type, a->psa_port, a->psa_flags};
    PMSvcAddrEncode(&sa, w);
    w.bytes(a->psa_addr.s6_addr, 16);
}

// The initialiser goes by position, so its order must follow the fields of LocalPortMap. It is the
// reverse of lpm_from; a new field has to be added to both.
void lpm_to(const pm_svc_lpm_t *p, LocalPortMap_t *l)
{
    *l = {p->lpm_state,       p->lpm_substate,   p->lpm_last_change_ts, p->lpm_flags,
          p->lpm_flags2,      p->lpm_launch_count, p->lpm_core_count,   p->lpm_last_exit_status,
          p->lpm_last_exit_ts, p->lpm_last_op,   p->lpm_unused1,        p->lpm_last_op_ts};
}

}  // namespace

int FsmPMEncodeCoordList(const pm_coord_list_head_t *h, ZrByteWriter &w)
{
    // A null head or an empty list writes nothing and still succeeds, provided the writer is
    // intact. The decoder would not accept that as a reply, since it insists on a first record.
    for (const pm_coord_list_t *c = h ? h->first : nullptr; c; c = c->next) {
        size_t cl = w.pos;
        PMCoordListReply_t cr = {};
        PMCoordListReplyEncode(&cr, w);
        // Each record first goes out with zero offsets to reserve its space. With cluster "c1" and
        // domain "d1" the names land at 8 and 11, and the entries start at 14.
        cr.cl_cluster_offset = put_name(w, cl, c->pcl_cluster_name);
        cr.cl_addom_offset = put_name(w, cl, c->pcl_addom_name);
        cr.cl_entry_offset = static_cast<uint16_t>(w.pos - cl);
        put_fixed(w, cl, PMCoordListReplyEncode, cr);
        for (const pm_coord_entry_t *e = c->pcl_entry; e; e = e->next) {
            size_t at = w.pos;
            PMCoordEntry_t ce = {0, 0, 0, 0, e->pce_flags};
            PMCoordEntryEncode(&ce, w);
            if (e->pce_id) {
                ce.ce_id_offset = PMCE_FIXED;
                ce.ce_id_len = e->pce_idlen;
                w.bytes(e->pce_id, e->pce_idlen);
            }
            // Without an id the addresses start at 12, right behind the fixed part; a 5-byte id
            // moves them to 17. The decoder relies on the id ending at or before this offset.
            ce.ce_addr_offset = static_cast<uint16_t>(w.pos - at);
            put_fixed(w, at, PMCoordEntryEncode, ce);
            for (const pm_coord_addr_t *a = e->pce_addr; a; a = a->next) {
                size_t aa = w.pos;
                PMCoordAddr_t ca = {0, a->pca_type, PMCA_FIXED};
                PMCoordAddrEncode(&ca, w);
                w.bytes(a->pca_addr, size_t{a->pca_naddr} * sizeof(in46addr_t));
                // Sizes are patched from the inside out, addresses, then entry, then cluster, each
                // once its own contents are complete.
                w.patch_len16(aa, aa);
            }
            w.patch_len16(at, at);
        }
        w.patch_len16(cl, cl);
    }
    return w.ok() ? 0 : -1;
}

int FsmPMEncodeSvcList(const pm_svc_list_head_t *h, ZrByteWriter &w)
{
    for (const pm_svc_list_t *c = h ? h->first : nullptr; c; c = c->next) {
        size_t cl = w.pos;
        PMSvcListReply_t cr = {};
        PMCoordListReplyEncode(&cr, w);
        // The domain comes first: it runs up to the cluster name.
        const char *addom = c->psl_addom_name && *c->psl_addom_name ? c->psl_addom_name : nullptr;
        // Empty names are written as absent, the counterpart of the decoder, which turns an absent
        // name into an empty string. The list therefore survives a round trip unchanged in this
        // respect.
        const char *cluster = c->psl_cluster_name && *c->psl_cluster_name ? c->psl_cluster_name : nullptr;
        cr.cl_addom_offset = put_name(w, cl, addom);
        cr.cl_cluster_offset = put_name(w, cl, cluster);
        cr.cl_entry_offset = static_cast<uint16_t>(w.pos - cl);
        put_fixed(w, cl, PMCoordListReplyEncode, cr);
        for (const pm_svc_entry_t *e = c->psl_entry; e; e = e->next) {
            size_t at = w.pos;
            PMSvcEntry_t sv = {0, e->pse_is_managed, e->pse_svc_pri, e->pse_type, e->pse_pid, e->pse_flags, 0, 0, 0};
            PMSvcEntryEncode(&sv, w);
            // Name, addresses and local state must be written in this order, because
            // FsmPMDecodeSvcList takes the start of one part as the end of the part before it.
            sv.sv_fsname_offset = put_name(w, at, e->pse_svcname && *e->pse_svcname ? e->pse_svcname : nullptr);
            if (e->pse_addr) {
                sv.sv_addr_offset = static_cast<uint16_t>(w.pos - at);
                for (const pm_svc_addr_t *a = e->pse_addr; a; a = a->next)
                    put_svc_addr(w, a);
            }
            if (e->pse_lpm) {
                sv.sv_lpm_offset = static_cast<uint16_t>(w.pos - at);
                LocalPortMap_t l;
                lpm_to(e->pse_lpm, &l);
                LocalPortMapEncode(&l, w);
            }
            put_fixed(w, at, PMSvcEntryEncode, sv);
            w.patch_len16(at, at);
        }
        w.patch_len16(cl, cl);
    }
    return w.ok() ? 0 : -1;
}

int FsmPMEncodeIdList(const pm_id_list_head_t *h, ZrByteWriter &w)
{
    // The id list is a single record: a 4-byte fixed part, then the addresses up to its end. A
    // null or empty list gives just those 4 bytes with size 4, which FsmPMDecodeIdList accepts as
    // an empty list.
    size_t at = w.pos;
    PMIdReply_t ir = {0, PMID_FIXED};
    PMIdReplyEncode(&ir, w);
    for (const pm_svc_addr_t *a = h ? h->first : nullptr; a; a = a->next)
        put_svc_addr(w, a);
    w.patch_len16(at, at);
    return w.ok() ? 0 : -1;
}

// Splits a name such as "fs1@c1/d1" in place: fsp is cut to "fs1", cp receives "c1" and ap "d1",
// and the result is 1. Either output may be null or have no room, and is then skipped. An output
// with no matching part is left untouched, so callers should preset it. The result is 0 when no
// cluster was found.
int extract_embedded_cluster(char *fsp, char *cp, size_t clen, char *ap, size_t alen)
{
    if (!fsp)
        return 0;
    char *rest;
    char *at = strchr(fsp, '@');
    if (at) {
        *at = 0;
        rest = at + 1;
    } else {
        // A name split by an earlier call keeps "@..." behind its terminator;
        // callers give a buffer with a byte behind the name's terminator.
        size_t n = strlen(fsp);
        if (fsp[n + 1] != '@')
            return 0;
        rest = fsp + n + 2;
    }
    const char *seps = "/@";
    char *tok[2] = {nullptr, nullptr};
    size_t toklen[2] = {0, 0};
    char *p = rest;
    for (int i = 0; i < 2; i++) {
        // Runs of separators count as one, and "/" and "@" are equal, so "fs1@c1@d1" splits like
        // "fs1@c1/d1". Anything behind the second token is ignored.
        p += strspn(p, seps);
        if (!*p)
            break;
        tok[i] = p;
        toklen[i] = strcspn(p, seps);
        p += toklen[i];
    }
    if (tok[0] && cp && clen)
        zrdi_set_text(cp, clen, tok[0], toklen[0]);
    if (tok[1] && ap && alen)
        zrdi_set_text(ap, alen, tok[1], toklen[1]);
    return tok[0] ? 1 : 0;
}

int _FsmPMGetSvcListCompat(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                           const char *addom_name, const char *cluster_name, const char *svc_name, int local)
{
    if (!headpp) {
        emsg_put(emsg, emsg_len, "received NULL pointer");
        return -1;
    }
    *headpp = nullptr;
    // Builds the same kind of list as the newer request by asking for one service at a time. It
    // returns 0 with the list, -22 when the peer refuses this request too, the negated error
    // number when an exchange fails, and -1 for a null headpp or lack of memory.
    auto *head = static_cast<pm_svc_list_head_t *>(calloc(1, sizeof(pm_svc_list_head_t)));
    if (!head) {
        emsg_put(emsg, emsg_len, "Memory allocation failure");
        return -1;
    }
    pm_svc_list_t *cur = nullptr;
    // The ordinal selects which service to fetch. The limit ends the walk even if the peer keeps
    // answering; what was collected up to then is returned as a success.
    for (int ordinal = 0; ordinal < FSMPM_WALK_MAX; ordinal++) {
        FsmPortMap rec = {};
        rec.type = local ? PORTMAP_LIST_LOCAL : PORTMAP_LIST;
        rec.ordinal = static_cast<uint16_t>(ordinal);
        uint8_t buf[FSMPM_SIZE];
        FsmPortMapEncode(&rec, buf);
        uint32_t error = 0;
        bool refused = false;
        if (FsmPMExchange(pmfd, buf, FSMPM_SIZE, FSMPM_SIZE, &error, &refused) != 0) {
            if (refused) {
                emsg_put(emsg, emsg_len, "unsupported message");
                FsmPMFreeSvcList(head);
                return -22;
            }
            // A failed reply that names no error ends the list.
            zrfsmsg_t h;
            if (zrfsmsg_decode(buf, ZRFSMSG_HDR_SIZE, &h) == ZRFSMSG_OK && h.status != 0 && h.extended_error == 0)
                break;
            errno_text(emsg, emsg_len, error);
            FsmPMFreeSvcList(head);
            return -static_cast<int>(error);
        }
        // A reply that cannot be decoded or carries a non-zero record status ends the walk
        // normally, and the entries gathered so far are kept.
        if (FsmPortMapDecode(buf, FsmReplyLength(buf, FSMPM_SIZE), &rec) != 0 || rec.status != 0)
            break;
        char name[FSMPM_FSMNAME_LEN + 1];
        memcpy(name, rec.fsmname, FSMPM_FSMNAME_LEN);
        name[FSMPM_FSMNAME_LEN] = 0;
        char cl[256] = "", ad[256] = "";
        (void)extract_embedded_cluster(name, cl, sizeof cl, ad, sizeof ad);
        // The older request carries no filters, so they are applied here. A null name or type 0
        // matches anything. The service name is compared after the split, so "fs1" matches a
        // record named "fs1@c1/d1".
        if ((cluster_name && strcmp(cluster_name, cl) != 0) || (addom_name && strcmp(addom_name, ad) != 0) ||
            (svc_name && strcmp(svc_name, name) != 0) || (type && type != rec.type))
            continue;
        // Looks at the current cluster only, so services are grouped while neighbours share both
        // names. If a cluster turns up again after another one, it gets a second record in the
        // list.
        if (!cur || strcmp(cur->psl_cluster_name, cl) != 0 || strcmp(cur->psl_addom_name, ad) != 0) {
            auto *c = static_cast<pm_svc_list_t *>(calloc(1, sizeof(pm_svc_list_t)));
            if (c) {
                c->psl_cluster_name = strdup(cl);
                c->psl_addom_name = strdup(ad);
            }
            if (!c || !c->psl_cluster_name || !c->psl_addom_name) {
                if (c) {
                    free(c->psl_cluster_name);
                    free(c->psl_addom_name);
                    free(c);
                }
                emsg_put(emsg, emsg_len, "cluster memory allocation failure");
                FsmPMFreeSvcList(head);
                return -1;
            }
            append(&head->first, c);
            cur = c;
        }
        auto *se = static_cast<pm_svc_entry_t *>(calloc(1, sizeof(pm_svc_entry_t)));
        if (se) {
            se->pse_svcname = strdup(name);
            se->pse_addr = static_cast<pm_svc_addr_t *>(calloc(1, sizeof(pm_svc_addr_t)));
            if (local)
                se->pse_lpm = static_cast<pm_svc_lpm_t *>(calloc(1, sizeof(pm_svc_lpm_t)));
        }
        // Nothing here is on the list yet, so the entry is released on its own and then the list.
        // free_entry copes with whichever of the three allocations failed.
        if (!se || !se->pse_svcname || !se->pse_addr || (local && !se->pse_lpm)) {
            if (se)
                free_entry(se);
            emsg_put(emsg, emsg_len, "cluster entry memory allocation failure");
            FsmPMFreeSvcList(head);
            return -1;
        }
        // In this older form the managed value travels in the upper half of _data32: 0x00010000
        // gives 1.
        se->pse_is_managed = static_cast<uint16_t>(rec._data32 >> 16);
        // This is the ordinal of the reply, which decoding has just put into rec, not the ordinal
        // that was asked for.
        se->pse_svc_pri = rec.ordinal;
        se->pse_type = rec.type;
        se->pse_pid = rec.pid;
        se->pse_flags = 0;
        if (local) {
            ZrByteReader r(rec.msg, sizeof rec.msg);
            LocalPortMap_t l;
            LocalPortMapDecode(r, &l, false);
            lpm_from(l, se->pse_lpm);
        }
        // The older record has room for one address, so an entry from this path has exactly one
        // node, and its flags stay 0, without the mark for a full multihome list.
        se->pse_addr->psa_type = 1;
        se->pse_addr->psa_port = rec.port;
        se->pse_addr->psa_addr = rec.ipaddr;
        append(&cur->psl_entry, se);
    }
    *headpp = head;
    return 0;
}

int _FsmPMGetSvcList(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                     const char *addom_name, const char *cluster_name, const char *svc_name, int local)
{
    if (!headpp) {
        emsg_put(emsg, emsg_len, "received NULL pointer");
        return -1;
    }
    *headpp = nullptr;
    FsmPortMap rec = {};
    rec.type = local ? PORTMAP_GET_LCL_SVC_LIST : PORTMAP_GET_SVC_LIST;
    // The filters travel in the record's data area, so that area bounds them. The request fails
    // here, before anything is sent, when the names do not fit.
    if (FsmPMEncodeSvcListReq(rec.msg, sizeof rec.msg, type, addom_name, cluster_name, svc_name) < 0) {
        emsg_put(emsg, emsg_len, "%s", "service list request names too long");
        return -1;
    }
    uint8_t *buf;
    size_t len = 0;
    uint32_t error;
    bool refused;
    if (list_exchange(pmfd, &rec, &buf, &len, &error, &refused, emsg, emsg_len) != 0) {
        // Refusal means the peer does not know this request code, so the older one is tried with
        // the same filters, and its return codes, -22 among them, go straight to the caller. Other
        // failures do not trigger the fallback.
        if (refused)
            return _FsmPMGetSvcListCompat(pmfd, headpp, emsg, emsg_len, type, addom_name, cluster_name, svc_name,
                                          local);
        if (error != ENOMEM)
            errno_text(emsg, emsg_len, error);
        return -1;
    }
    int rc = FsmPMDecodeSvcList(buf, len, headpp, emsg, emsg_len);
    free(buf);
    return rc;
}

int FsmPMGetSvcList(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                    const char *addom_name, const char *cluster_name, const char *svc_name)
{
    return _FsmPMGetSvcList(pmfd, headpp, emsg, emsg_len, type, addom_name, cluster_name, svc_name, 0);
}

int FsmPMGetLclSvcList(int pmfd, pm_svc_list_head_t **headpp, char *emsg, size_t emsg_len, int type,
                       const char *addom_name, const char *cluster_name, const char *svc_name)
{
    return _FsmPMGetSvcList(pmfd, headpp, emsg, emsg_len, type, addom_name, cluster_name, svc_name, 1);
}

static void print_addr(const pm_svc_addr_t *a, FILE *stream)
{
    // Type 1 is the one address form that can be shown as text; for others just the type number is
    // printed.
    if (a->psa_type == 1) {
        char text[256];
        fprintf(stream, "    %s:%d\n", RawIp(&a->psa_addr, text), a->psa_port);
    } else {
        fprintf(stream, "    <type=%d>", a->psa_type);
    }
}

void FsmPMPrintSvcList(const pm_svc_list_head_t *sl_headp, FILE *stream)
{
    if (!sl_headp || !stream)
        return;
    for (const pm_svc_list_t *c = sl_headp->first; c; c = c->next) {
        fprintf(stream, "\nCluster: %s@%s\n", c->psl_cluster_name && *c->psl_cluster_name ? c->psl_cluster_name : "<unnamed>",
                c->psl_addom_name && *c->psl_addom_name ? c->psl_addom_name : "<unnamed>");
        for (const pm_svc_entry_t *e = c->psl_entry; e; e = e->next) {
            // The priority word carries two values: 0x8005 prints a "*" before the name here and
            // pri=5 on the next line, where the top bit is masked off.
            fprintf(stream, "  name: %s%s", (e->pse_svc_pri & 0x8000) ? "*" : "", e->pse_svcname);
            fprintf(stream, " managed=%d pid=%d type=%s(%d) pri=%d", e->pse_is_managed, static_cast<int>(e->pse_pid),
                    FsmPMSvcTypeName(e->pse_type), e->pse_type, e->pse_svc_pri & 0x7FFF);
            fprintf(stream, "\n");
            fprintf(stream, "    (%s full multihome list)\n", (e->pse_flags & 1) ? "has" : "does not have");
            for (const pm_svc_addr_t *a = e->pse_addr; a; a = a->next)
                print_addr(a, stream);
            if (const pm_svc_lpm_t *l = e->pse_lpm) {
                fprintf(stream, "   State: %d %d 0x%x", l->lpm_state, l->lpm_substate, l->lpm_last_change_ts);
                if (l->lpm_last_op != 0)
                    fprintf(stream, "\n   Last Admin: %d 0x%x", l->lpm_last_op, l->lpm_last_op_ts);
                // Bit 0x10 decides whether a last termination is shown at all. Of the two bits
                // that choose its kind, 0x40 is tested before 0x80, and with neither set the
                // status is shown as an exit code. Flags 0xb0 with status 11 print
                // "signal(11)+core", followed by the time in hex.
                if (l->lpm_flags & 0x10) {
                    fprintf(stream, "\n   Last Termination: ");
                    if (l->lpm_flags & 0x40)
                        fprintf(stream, "exception(0x%x)", l->lpm_last_exit_status);
                    else if (l->lpm_flags & 0x80)
                        fprintf(stream, "signal(%d)", static_cast<int>(l->lpm_last_exit_status));
                    else
                        fprintf(stream, "exit(%d)", static_cast<int>(l->lpm_last_exit_status));
                    fprintf(stream, "%s 0x%x", (l->lpm_flags & 0x20) ? "+core" : "", l->lpm_last_exit_ts);
                }
                fprintf(stream, "\n   Launches %u, core dumps %u, flags 0x%x\n", l->lpm_launch_count,
                        l->lpm_core_count, l->lpm_flags);
            }
        }
    }
}

// ---- id list ----

void FsmPMFreeIdList(pm_id_list_head_t *id_headp)
{
    if (!id_headp)
        return;
    // The id list has the same node type as a service entry's addresses, so the same helper frees
    // it; the head is a separate allocation and goes last.
    free_addrs(id_headp->first);
    free(id_headp);
}

void FsmPMPrintIdList(const pm_id_list_head_t *id_headp, FILE *stream)
{
    if (!id_headp || !stream)
        return;
    for (const pm_svc_addr_t *a = id_headp->first; a; a = a->next)
        print_addr(a, stream);
}

int FsmPMDecodeIdList(const uint8_t *reply, size_t len, pm_id_list_head_t **headpp, char *emsg, size_t emsg_len)
{
    if (!headpp) {
        emsg_put(emsg, emsg_len, "received NULL pointer");
        return -1;
    }
    *headpp = nullptr;
    const uint8_t *end = reply + len;
    const uint8_t *p = reply + FSMPMGEN_OFF_NMSG;
    // Guards the subtraction for replies shorter than the header fields: room is then 0,
    // fixed_part returns a zero record, and the check below refuses the reply.
    size_t room = len > FSMPMGEN_OFF_NMSG ? len - FSMPMGEN_OFF_NMSG : 0;
    PMIdReply_t ir;
    bool whole = fixed_part(p, end, PMIdReplyDecode, &ir);
    uint16_t id_size = ir.id_size;
    if (!whole || id_size < PMID_FIXED || id_size > room) {
        emsg_put(emsg, emsg_len, "id size check failure (%p < %p || %p > %p)", static_cast<const void *>(p + id_size),
                 static_cast<const void *>(p + PMID_FIXED), static_cast<const void *>(p + id_size),
                 static_cast<const void *>(end));
        return -1;
    }
    uint16_t aoff = ir.id_addr_offset;
    // The addresses may not overlap the 4-byte fixed part. An offset equal to the record size is
    // allowed and gives an empty list: size 4 with offset 4 succeeds without any address.
    if (aoff <= 3 || aoff > id_size) {
        emsg_put(emsg, emsg_len, "id addr offset check failure (%d < %d || %d > %d)", aoff, 4, aoff, id_size);
        return -1;
    }
    auto *head = static_cast<pm_id_list_head_t *>(calloc(1, sizeof(pm_id_list_head_t)));
    if (!head) {
        emsg_put(emsg, emsg_len, "Memory allocation failure");
        return -1;
    }
    // Addresses go directly onto the new head, so after a failure freeing the head also releases
    // those already decoded.
    if (add_addr_list(head, p + aoff, p + id_size, emsg, emsg_len) != 0) {
        FsmPMFreeIdList(head);
        return -1;
    }
    *headpp = head;
    return 0;
}

int FsmPMGetIdList(int pmfd, pm_id_list_head_t **headpp, char *emsg, size_t emsg_len)
{
    return get_list(pmfd, PORTMAP_GET_ID_LIST, "unsupported message", FsmPMDecodeIdList, headpp, emsg, emsg_len);
}
