// The stand-in manager's answers to the extended node requests that keep
// no extents: one small handler per request.
#include "sim/sim_xnode.h"
#include <algorithm>
#include <cstring>
#include "include/zrerror.h"
#include "include/zrvopext.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

// H is the header's size and so also the offset of a body's first byte. A reply of length H is a
// bare header.
constexpr size_t H = ZRFSMSG_HDR_SIZE;
using Bytes = std::vector<uint8_t>;
using simh::fail;
constexpr uint8_t kDirectory = 2;      // file type of a directory

// The caller takes the returned object's mu before it touches any of its tables. A handler that
// calls X(c) several times under one guard sees one consistent state.
SimXnode &X(SimMgrCall &c) { return c.mgr.xnode; }

using simh::decode;
const auto reply = [](SimMgrCall &c, auto fields, const auto &rec, size_t size) {
    return simh::reply_fields(c, fields, rec, size);
};

// The entry of a bulk request at off: its fixed part through its field
// list and the terminated name behind it (at off + fixed); false when
// either does not lie in the request.
template <typename F, typename D>
bool bulk_entry(SimMgrCall &c, size_t off, size_t fixed, F fields, D *d, std::string *name)
{
    // Offsets in here count from the message's start, header included, so callers add the size of
    // their own request record to an entry's relative offset.
    ZrByteReader r(c.req.data(), c.req.size());
    r.seek(off);
    size_t name_at = off + fixed;
    // The test on name_at also protects the search below, which would otherwise start past the end
    // of the request.
    if (ZrDecodeFields(fields, *d, r) != 0 || name_at >= c.req.size())
        return false;
    // A name without a zero byte before the request's end is refused. The terminator itself is
    // left out of the string.
    auto z = std::find(c.req.begin() + static_cast<long>(name_at), c.req.end(), uint8_t{0});
    if (z == c.req.end())
        return false;
    name->assign(c.req.begin() + static_cast<long>(name_at), z);
    return true;
}

// The record sits at the message's start when byte 24 begins its cookie,
// behind a zero area otherwise (a cookie is never 0).
Bytes xattr(SimMgrCall &c)
{
    const Bytes &m = c.req;
    // The loop below reads the eight bytes at H, so a shorter message has to be refused first.
    if (m.size() < H + 8)
        return fail(c, ZR_EINVAL);
    // R is the base of the offsets below. One nonzero byte among the eight at H sets it to 0, the
    // message's start; eight zeros leave it at H, the record then following the header.
    size_t R = H;
    for (size_t i = H; i < H + 8; i++)
        if (m[i] != 0)
            R = 0;
    // The two subtypes differ in where the value lies: at a fixed offset for VOP_XATTR, directly
    // behind the name in the compact form. With a 5-byte name a compact value begins at R +
    // VOP_XATTR_NAME + 5.
    bool fixed = c.h.subtype == VOP_XATTR;
    ZrByteReader r(m.data(), m.size());
    r.seek(R + VOP_XATTR_HEAD);
    VopXattrHead_t q;
    // Only the name's length is checked against the message here. The data length is not, because
    // a read or a list uses that field for the client's room and sends no such bytes; the set case
    // checks it itself.
    if (ZrDecodeFields(VopXattrHeadFields, q, r) != 0 || R + VOP_XATTR_NAME + q.xattr_name_len > m.size())
        return fail(c, ZR_EINVAL);
    std::string name(m.begin() + static_cast<long>(R + VOP_XATTR_NAME),
                     m.begin() + static_cast<long>(R + VOP_XATTR_NAME + q.xattr_name_len));
    // The node must be known before the table is indexed below, since operator[] would create an
    // empty attribute map for whatever cookie was sent.
    if (!c.mgr.Namespace().Exists(q.file_cookie))
        return fail(c, ZR_ENOENT);
    std::lock_guard<std::mutex> g(X(c).mu);
    auto &attrs = X(c).xattrs[q.file_cookie];
    size_t value_at = R + (fixed ? VOP_XATTR_FIXED_DATA : VOP_XATTR_NAME + q.xattr_name_len);
    Bytes value;
    // Function 1 sets a value, 2 removes one, 0 reads one and 3 lists the names. Sets and removals
    // answer from within the switch; reads and lists fill value and go on to the shared reply
    // code.
    switch (q.xattr_function) {
    case 1:
        if (value_at + q.xattr_data_len > m.size())
            return fail(c, ZR_EINVAL);
        // An existing value under this name is replaced whole; a length of 0 stores an empty
        // value, which still counts as present for a read.
        attrs[name].assign(m.begin() + static_cast<long>(value_at),
                           m.begin() + static_cast<long>(value_at + q.xattr_data_len));
        // Called once the table has changed, and with mu still held. A std::mutex cannot be locked
        // twice by one thread, so nothing reached from here may take xnode.mu.
        c.mgr.Namespace().AttrsChanged(q.file_cookie);
        return SimReplyFrame(m.data(), std::max(H, R + VOP_XATTR_NAME + q.xattr_name_len));
    case 2:
        // Removing a name that is not there is an error and returns before AttrsChanged, so a
        // failed removal does not count as a change of the node.
        if (attrs.erase(name) == 0)
            return fail(c, ZR_ENOATTR);
        c.mgr.Namespace().AttrsChanged(q.file_cookie);
        return SimReplyFrame(m.data(), std::max(H, R + VOP_XATTR_NAME + q.xattr_name_len));
    case 0:
        if (!attrs.count(name))
            return fail(c, ZR_ENOATTR);
        value = attrs[name];
        break;
    case 3:
        // A list has no name in front of its data, so the compact form starts right at
        // VOP_XATTR_NAME, whatever name length the request gave.
        value_at = R + (fixed ? VOP_XATTR_FIXED_DATA : VOP_XATTR_NAME);
        // The names are joined with a zero byte after each, in the map's order: "ab" and "c" make
        // the five bytes a, b, 0, c, 0.
        for (auto &a : attrs) {
            value.insert(value.end(), a.first.begin(), a.first.end());
            value.push_back(0);
        }
        break;
    default:
        return fail(c, ZR_EINVAL);
    }
    // As much of the value as the room the client gave; its whole length.
    size_t copy = std::min<size_t>(value.size(), q.xattr_data_len);
    Bytes out = SimReplyFrame(m.data(), fixed ? R + VOP_XATTR_FIXED_SIZE : value_at + copy);
    // The request's head is sent back with nothing but its data length changed.
    VopXattrHead_t h = q;
    h.xattr_data_len = static_cast<uint16_t>(value.size());
    ZrByteWriter w(out.data(), out.size());
    w.seek(R + VOP_XATTR_HEAD);
    (void)ZrEncodeFields(VopXattrHeadFields, h, w);
    if (q.xattr_function == 0 && fixed)
        memcpy(out.data() + R + VOP_XATTR_NAME, name.data(), name.size());
    std::copy(value.begin(), value.begin() + static_cast<long>(copy), out.begin() + static_cast<long>(value_at));
    // Only reads and lists that succeeded get here, so a set, a removal or a refusal leaves the
    // pending status for a later request. It is cleared once used and spoils a single reply; the
    // record behind the header stays as built.
    if (X(c).xattr_status_next != 0) {
        zrfsmsg_t oh;
        (void)zrfsmsg_decode(out.data(), out.size(), &oh);
        oh.status = ZRFSMSG_STATUS_EXTENDED;
        oh.extended_error = X(c).xattr_status_next;
        X(c).xattr_status_next = 0;
        (void)zrfsmsg_encode(&oh, out.data(), out.size());
    }
    return out;
}

Bytes ntsd(SimMgrCall &c)
{
    VopGetSetNTSecurityH_t q;
    if (!decode(c, VopGetSetNTSecurityHFields, &q, VOP_NTSD_H_SIZE))
        return fail(c, ZR_EINVAL);
    // The upper half of the key is the descriptor's length in bytes: key 0x0000005000000007 means
    // 0x50, or 80 bytes, which a set must carry behind its fixed part.
    size_t len = q.ntsec_key >> 32;
    std::lock_guard<std::mutex> g(X(c).mu);
    if (c.h.subtype == VOP_SETNTSD) {
        if (c.req.size() < VOP_NTSD_H_SIZE + len)
            return fail(c, ZR_EINVAL);
        // Stored under the whole 64-bit key, so a get must present the same length half as well.
        // Setting a key again replaces its bytes.
        X(c).descriptors[q.ntsec_key].assign(c.req.begin() + VOP_NTSD_H_SIZE,
                                             c.req.begin() + static_cast<long>(VOP_NTSD_H_SIZE + len));
        return SimReplyFrame(c.req.data(), H);
    }
    auto it = X(c).descriptors.find(q.ntsec_key);
    if (it == X(c).descriptors.end())
        return fail(c, ZR_ENOENT);
    Bytes out = SimReplyFrame(c.req.data(), H + it->second.size());
    std::copy(it->second.begin(), it->second.end(), out.begin() + H);
    return out;
}

Bytes set_extrep(SimMgrCall &c)
{
    VopSetExternalRepH_t q;
    // The data is copied out of the record's own array below, so a length above VOP_EXTREP_DATA
    // would read past it.
    if (!decode(c, VopSetExternalRepHFields, &q, VOP_SETEXTREP_H_SIZE) || q.data_len > VOP_EXTREP_DATA)
        return fail(c, ZR_EINVAL);
    if (!c.mgr.Namespace().Exists(q.file_cookie))
        return fail(c, ZR_ENOENT);
    std::lock_guard<std::mutex> g(X(c).mu);
    // Indexing creates the list for a new cookie or key name. Entries are appended, and get_extrep
    // returns them in that order; the truncating subtype empties the list first, so its entry
    // becomes the sole one.
    auto &list = X(c).extreps[q.file_cookie][q.key_name];
    if (c.h.subtype == VOP_SETEXTREP_TRUNC)
        list.clear();
    SimExtRep e;
    e.offset = q.file_offset;
    e.length = q.length;
    e.data_offset = q.data_offset;
    e.flags = q.entry_flags;
    e.data.assign(q.data, q.data + q.data_len);
    list.push_back(e);
    return SimReplyFrame(c.req.data(), H);
}

// The entries of a key that meet the range, each as long as the longest,
// as many as the client's room holds.
Bytes get_extrep(SimMgrCall &c)
{
    VopGetExternalRepH_t q;
    if (!decode(c, VopGetExternalRepHFields, &q, VOP_GETEXTREP_H_SIZE))
        return fail(c, ZR_EINVAL);
    std::lock_guard<std::mutex> g(X(c).mu);
    std::vector<SimExtRep> hits;
    uint32_t field = 0;
    // Both ranges are half open. An entry at 100 of length 50 covers 100 to 149: a request
    // starting at 149 meets it, one starting at 150 does not. The loop also finds the longest data
    // among the hits, which sets the entry size.
    for (const SimExtRep &e : X(c).extreps[q.file_cookie][q.key_name])
        if (e.offset < q.file_offset + q.length && q.file_offset < e.offset + e.length) {
            hits.push_back(e);
            field = std::max<uint32_t>(field, static_cast<uint32_t>(e.data.size()));
        }
    // The data area is rounded up to a multiple of 8: a longest entry of 13 bytes gives (13 + 7) &
    // ~7 = 16. The reply's own record reports the unrounded 13.
    size_t esize = VOP_EXTREP_ENTRY_HEAD + ((field + 7) & ~7u);
    // Room for 100 bytes and entries of 40 give n = 2. Further hits are left out without an error.
    size_t n = std::min(hits.size(), q.data_len / esize);
    Bytes out = SimReplyFrame(c.req.data(), VOP_GETEXTREP_RD_FIXED + n * esize);
    ZrByteWriter w(out.data(), out.size());
    w.seek(H);
    VopGetExternalRepR_t rd = {static_cast<uint32_t>(n * esize), field};
    (void)ZrEncodeFields(VopGetExternalRepRFields, rd, w);
    for (size_t i = 0; i < n; i++) {
        const SimExtRep &e = hits[i];
        // Seeking to the entry's own slot skips the unused end of the one before; those bytes stay
        // zero from the frame.
        w.seek(VOP_GETEXTREP_RD_FIXED + i * esize);
        // The second value sent is the end of the range and not its length: offset 4096 with
        // length 512 goes out as 4096 and 4608.
        VopExtRepEntry_t h = {e.offset, e.offset + e.length, e.data_offset, static_cast<uint16_t>(e.flags)};
        (void)ZrEncodeFields(VopExtRepEntryFields, h, w);
        w.bytes(e.data.data(), e.data.size());
    }
    return w.ok() ? out : fail(c, ZR_EIO);
}

// Links: the first is the node's first name; there is no next.
Bytes link_info(SimMgrCall &c)
{
    VopGetLinkInfoH_t q;
    if (!decode(c, VopGetLinkInfoHFields, &q, VOP_GETLINKINFO_H_SIZE))
        return fail(c, ZR_EINVAL);
    SimNode n, p;
    // The search covers just the directory recorded as the node's parent, so a name for the same
    // file in another directory is not reported.
    if (!c.mgr.Namespace().Get(q.file_cookie, &n) || !c.mgr.Namespace().Get(n.parent, &p))
        return fail(c, ZR_ENOENT);
    // The links are the file's names in its directory, in name order; the
    // one after the cursor's, not found past the last.
    std::string after;
    if (q.flags != 1) {
        size_t at = VOP_GETLINKINFO_H_SIZE + 8;
        // At least one byte of the cursor must be present. A cursor without a terminator runs to
        // the request's end.
        if (c.req.size() < at + 1)
            return fail(c, ZR_EINVAL);
        auto z = std::find(c.req.begin() + static_cast<long>(at), c.req.end(), uint8_t{0});
        after.assign(c.req.begin() + static_cast<long>(at), z);
    }
    Bytes out = SimReplyFrame(c.req.data(), H + VOP_LINKDESC_LEN);
    // With links "a" and "c", cursor "a" finds "c" and cursor "c" finds nothing. The cursor need
    // not exist itself: "b" also leads to "c", so a walk survives the removal of the name it
    // stopped at.
    for (auto &e : p.entries)
        if (e.second == q.file_cookie && (q.flags == 1 || e.first > after)) {
            ZrByteWriter w(out.data(), out.size());
            w.seek(H);
            w.be64(n.parent);
            w.bytes(e.first.data(), std::min<size_t>(e.first.size(), 255));
            return out;
        }
    return fail(c, ZR_ENOENT);
}

Bytes affinity(SimMgrCall &c)
{
    VopAffinityApiH_t q;
    if (!decode(c, VopAffinityApiHFields, &q, VOP_AFFINITY_H_SIZE))
        return fail(c, ZR_EINVAL);
    if (!c.mgr.Namespace().Exists(q.file_cookie))
        return fail(c, ZR_ENOENT);
    std::lock_guard<std::mutex> g(X(c).mu);
    // Flag 0x2 stores the affinity before the answer is made, so a set and a query both return the
    // value now in force. A node that had none set answers 0.
    if (q.flags & 0x2)
        X(c).affinities[q.file_cookie] = q.affinity;
    return reply(c, VopAffinityApiRDFields, VopAffinityApiRD_t{X(c).affinities[q.file_cookie]}, VOP_AFFINITY_RD_SIZE);
}

// The whole list, however long: the client takes what it can.
Bytes affinity_list(SimMgrCall &c)
{
    std::lock_guard<std::mutex> g(X(c).mu);
    const auto &l = X(c).affinity_list;
    Bytes out = SimReplyFrame(c.req.data(), H + 8 + 8 * std::min<size_t>(l.size(), VOP_AFFINITY_LIST_MAX));
    ZrByteWriter w(out.data(), out.size());
    w.seek(H);
    // The count is the list's full length, while at most VOP_AFFINITY_LIST_MAX entries follow. A
    // count above that limit tells the client that entries are left out.
    w.be32(static_cast<uint32_t>(l.size()));
    w.be32(0);
    for (size_t i = 0; i < l.size() && i < VOP_AFFINITY_LIST_MAX; i++)
        w.be64(l[i]);
    return out;
}

Bytes ext_attr(SimMgrCall &c)
{
    VopCookieH_t q;
    if (!decode(c, VopCookieHFields, &q, VOP_COOKIE_H_SIZE))
        return fail(c, ZR_EINVAL);
    SimNode n;
    if (!c.mgr.Namespace().Get(q.file_cookie, &n))
        return fail(c, ZR_ENOENT);
    VopExtAttrRD_t rd = {};
    rd.native_format[7] = n.attr.filetype;
    rd.native_attributes = n.attr.attr_flags;
    // This is the affinity in the node's attributes, not the one the affinity request keeps in the
    // xnode tables.
    rd.special_rdev = n.attr.affinity;
    // The stripe fields describe the first stripe group; without any group they stay zero.
    if (!c.fx.kclient.groups.empty()) {
        rd.stripe_depth = c.fx.kclient.groups[0].stripe_depth;
        rd.stripe_breadth = c.fx.kclient.groups[0].stripe_breadth;
        rd.stripe_clusters = c.fx.kclient.groups[0].stripe_clusters;
    }
    return reply(c, VopExtAttrRDFields, rd, VOP_EXTATTR_RD_SIZE);
}

// Bulk create: each entry made in the directory, answered with its create
// record; the entries must chain as their offsets say.
Bytes bulk_create(SimMgrCall &c)
{
    VopBulkCreateH_t q;
    // The announced size is widened to 64 bits before the sum, so a value near the 32-bit limit
    // cannot wrap round and pass the check.
    if (!decode(c, VopBulkCreateHFields, &q, VOP_BULKCREATE_H_SIZE) ||
        VOP_BULKCREATE_H_SIZE + uint64_t{q.bulk_create_msgsize} > c.req.size())
        return fail(c, ZR_EINVAL);
    // There is room for as many records as the count announces. When the chain ends sooner, the
    // remaining ones stay zero.
    Bytes out = SimReplyFrame(c.req.data(), H + VOP_BULKCREATE_RD_PER_FILE * size_t{q.bulk_create_count});
    ZrByteWriter w(out.data(), out.size());
    w.seek(H);
    size_t at = 0;
    for (uint32_t i = 0; i < q.bulk_create_count; i++) {
        VopBulkCreateD_t d;
        std::string name;
        if (!bulk_entry(c, VOP_BULKCREATE_H_SIZE + at, VOP_BULKCREATE_D_FIXED, VopBulkCreateDFields, &d, &name))
            return fail(c, ZR_EINVAL);
        // The size matters for files alone. Entries made before one that is refused stay made,
        // although the whole request is then answered with an error.
        uint64_t cookie = d.bulk_create_filetype == kDirectory
                              ? c.mgr.Namespace().Mkdir(q.parent_cookie, name, d.bulk_create_file_modes)
                              : c.mgr.Namespace().Mkfile(q.parent_cookie, name, d.bulk_create_file_modes,
                                                         d.bulk_create_size);
        // A name that exists is answered with what it names.
        if (cookie == 0)
            cookie = c.mgr.Namespace().Lookup(q.parent_cookie, name);
        SimNode n;
        if (cookie == 0 || !c.mgr.Namespace().Get(cookie, &n))
            return fail(c, ZR_ENOENT);
        VopCreateRD_t rd = {};
        rd.file_cookie = cookie;
        {
            // The lock covers just the read of bulk_open and is not held during the namespace
            // calls of this loop.
            std::lock_guard<std::mutex> g(c.mgr.xnode.mu);
            if (c.mgr.xnode.bulk_open && n.attr.filetype != kDirectory)
                rd.flags |= 0x80000000u;
        }
        const VopGetattrV4D_t &a = n.attr;
        // The initialisers go by position, so they must stay in the order of VopGetattrV2D_t's
        // members.
        rd.attr = VopGetattrV2D_t{a.filetype, a.fsid,     a.attr_flags, a.misc_flags, a.events,     a.nchildren,
                                  a.mode,     a.uid,      a.gid,        a.size,       a.blocks,     a.seqno,
                                  a.atime,    a.ctime,    a.mtime,      a.gen,        a.user_flags, a.nt_sd_key,
                                  a.affinity, a.owner_zruuid, a.project_zruuid};
        (void)ZrEncodeFields(VopCreateV2RDFields, rd, w);
        if (d.bulk_create_next == 0)
            break;
        // Offsets count from the first entry and must grow: at 64, a next of 64 or 32 is refused,
        // so a chain cannot loop back. A next of 0 ends it above.
        if (d.bulk_create_next <= at)
            return fail(c, ZR_EINVAL);
        at = d.bulk_create_next;
    }
    return w.ok() ? out : fail(c, ZR_EIO);
}

// Bulk link: each entry's cookie linked into the directory under its name
// (or, with flag 0x1, each name unlinked).
Bytes bulk_link(SimMgrCall &c)
{
    VopBulkLinkH_t q;
    if (!decode(c, VopBulkLinkHFields, &q, VOP_BULKLINK_H_SIZE) ||
        VOP_BULKLINK_H_SIZE + uint64_t{q.msgsize} > c.req.size())
        return fail(c, ZR_EINVAL);
    size_t at = 0;
    for (uint32_t i = 0; i < q.count; i++) {
        VopBulkLinkD_t d;
        std::string name;
        if (!bulk_entry(c, VOP_BULKLINK_H_SIZE + at, VOP_BULKLINK_D_FIXED, VopBulkLinkDFields, &d, &name))
            return fail(c, ZR_EINVAL);
        // The cookie carries the generation; the namespace's nodes are
        // named without it. Flag 0x1: each name is removed instead (never
        // a directory's).
        uint16_t err = 0;
        // The name is resolved first so that a missing one and a directory get different errors
        // before anything is removed.
        if (q.flags & 0x1) {
            SimNode n;
            uint64_t cookie = c.mgr.Namespace().Lookup(q.parent_cookie, name);
            if (cookie == 0 || !c.mgr.Namespace().Get(cookie, &n))
                err = ZR_ENOENT;
            else if (n.attr.filetype == kDirectory)
                err = ZR_EISDIR;
            else if (!c.mgr.Namespace().Lose(q.parent_cookie, name))
                err = ZR_ENOENT;
        } else {
            // The mask clears the high bits: cookie 0x0001000000000005 links node 5.
            err = c.mgr.Namespace().Link(q.parent_cookie, name, d.bl_cookie & 0x7fffffffffffull);
        }
        // The first error ends the request. Entries handled before it keep their effect.
        if (err != 0)
            return fail(c, err);
        if (d.bl_next == 0)
            break;
        if (d.bl_next <= at)
            return fail(c, ZR_EINVAL);
        at = d.bl_next;
    }
    // Read after the loop, so the attributes returned for the directory include the changes just
    // made.
    SimNode p;
    (void)c.mgr.Namespace().Get(q.parent_cookie, &p);
    return reply(c, VopGetattrV4DFields, p.attr, VOP_BULKLINK_RD_SIZE);
}

constexpr uint32_t Vop() { return SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_VOP); }

// A row ties a message code and subtype to its handler. Where two subtypes share a handler, it
// tells them apart by c.h.subtype.
const SimMgrHandler kXnode[] = {
    {Vop(), xattr, VOP_XATTR},
    {Vop(), xattr, VOP_XATTR_COMPACT},
    {Vop(), ntsd, VOP_GETNTSD},
    {Vop(), ntsd, VOP_SETNTSD},
    {Vop(), get_extrep, VOP_GETEXTREP},
    {Vop(), set_extrep, VOP_SETEXTREP},
    {Vop(), set_extrep, VOP_SETEXTREP_TRUNC},
    {Vop(), link_info, VOP_GETLINKINFO},
    {Vop(), affinity, VOP_AFFINITY_API},
    {Vop(), affinity_list, VOP_AFFINITYLIST_API},
    {Vop(), ext_attr, VOP_EXTATTR},
    {Vop(), bulk_create, VOP_BULKCREATE},
    {Vop(), bulk_link, VOP_BULKLINK},
};

}  // namespace

// The row count comes from the array itself, so a new request needs only its row above.
const SimMgrTable SimXnodeTable = {kXnode, sizeof kXnode / sizeof kXnode[0]};
