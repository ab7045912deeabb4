// The stand-in manager's answers to the read-directory requests, each
// format a row of this file's table, every record through the field lists of
// include/zrdirrec.h.
#include "sim/sim_dirblk.h"
#include <algorithm>
#include "include/bytecodec.h"
#include "include/zrdirrec.h"
#include "include/zrerror.h"
#include "include/zrvoprec.h"
#include "sim/sim_manager.h"
#include "sim/simcore.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The next key a keyed reply carries once no entry is left; readdir2 sends its low 32 bits.
constexpr uint64_t kEnd = DIR_KEY_END1;

// 32-bit FNV-1a over the name's bytes. The hash depends on the name alone, so a name keeps its
// 32-bit key when the directory around it changes.
uint32_t fnv(const std::string &s)
{
    uint32_t h = 2166136261u;
    // Bytes are taken unsigned so that one above 0x7f is not sign-extended into the upper bits of
    // h; the product wraps modulo 2^32.
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

uint8_t block_type(uint8_t filetype)
{
    // The block formats number directories 1 and regular files 2.
    return filetype == VOP_FILETYPE_REG ? 2 : filetype == VOP_FILETYPE_DIR ? 1 : filetype;
}

std::mutex g_state_mu;  // guards the creation of a namespace's state
// g_state_mu covers only the creation of the state. Its contents are guarded by the state's own
// mu, which callers take after this returns.
std::shared_ptr<SimDirblkState> state_of(SimNamespace &ns)
{
    std::lock_guard<std::mutex> g(g_state_mu);
    if (!ns.dirblk)
        ns.dirblk = std::make_shared<SimDirblkState>();
    return ns.dirblk;
}

// The layout of a directory as it stands; nullptr when it is no directory.
const SimDirblkState::Layout *layout_of(SimNamespace &ns, SimDirblkState &st, uint64_t dir)
{
    // A sequence number of 0 is taken to mean that dir is no directory; otherwise it tells whether
    // the cached layout still matches the names.
    uint64_t seq = ns.DirSeq(dir);
    if (seq == 0)
        return nullptr;
    auto it = st.dirs.find(dir);
    if (it != st.dirs.end() && it->second.seq == seq)
        return &it->second;
    std::vector<SimDirEntry> names;
    if (!ns.ListDir(dir, &names, &seq))
        return nullptr;
    // The caller must hold st.mu for as long as it uses the returned pointer: a later request may
    // rebuild this layout in place, and SimDirblkSet clears the whole map.
    SimDirblkState::Layout &l = st.dirs[dir];
    l = SimDirblkState::Layout();
    l.seq = seq;
    uint32_t mask = st.opt.key_mask;
    for (const SimDirEntry &e : names)
        l.by32.push_back({e.name, e.cookie, block_type(e.filetype), SimDirKey32(e.name, mask), 0});
    // Names break ties between equal keys, which gives the fixed order readdir2 needs to resume by
    // name in the middle of a shared key.
    std::sort(l.by32.begin(), l.by32.end(), [](const SimDirLayoutEnt &a, const SimDirLayoutEnt &b) {
        return a.key32 != b.key32 ? a.key32 < b.key32 : a.name < b.name;
    });
    // Equal keys are neighbours after the sort, so comparing each entry with the one before finds
    // any shared key.
    for (size_t i = 1; i < l.by32.size(); i++)
        l.dups32 |= l.by32[i].key32 == l.by32[i - 1].key32;
    // 64-bit keys: the half twice, or a shared key ranked by name.
    std::map<uint32_t, std::vector<size_t>> halves;
    l.by64 = l.by32;
    // The groups hold positions in by64, so by64 must keep its order until every key64 is filled
    // in; it is sorted by key only after that.
    for (size_t i = 0; i < l.by64.size(); i++)
        halves[SimDirHalf64(l.by64[i].name, mask)].push_back(i);
    for (auto &h : halves) {
        std::sort(h.second.begin(), h.second.end(),
                  [&](size_t a, size_t b) { return l.by64[a].name < l.by64[b].name; });
        for (size_t r = 0; r < h.second.size(); r++) {
            uint64_t half = h.first;
            // A half of 0x1000001 held by one name gives 0x0100000101000001. If two names have
            // that half, the upper word stays the same and the lower word becomes QVBT_DUP_KEY
            // with rank 1 or 2, in name order.
            l.by64[h.second[r]].key64 =
                h.second.size() == 1 ? (half << 32 | half) : (half << 32 | QVBT_DUP_KEY | (r + 1));
        }
    }
    // No tie-break is needed: groups differ in the upper word, and names within a group differ in
    // rank.
    std::sort(l.by64.begin(), l.by64.end(),
              [](const SimDirLayoutEnt &a, const SimDirLayoutEnt &b) { return a.key64 < b.key64; });
    // Records where each byte-positioned block begins, so that readdir1 can go straight to block
    // b. A fit of 0 still advances by one entry, so the loop ends.
    for (size_t i = 0; i < l.by32.size();) {
        l.v1_starts.push_back(i);
        size_t n = SimZrbtFit(l.by32, i, st.opt.v1_blksize);
        i += n == 0 ? 1 : n;
    }
    return &l;
}

// Changes the status of a finished reply by decoding its header and encoding it back in place; a
// frame that does not decode is left as it is.
void set_status(Bytes &r, uint8_t status)
{
    zrfsmsg_t h;
    if (zrfsmsg_decode(r.data(), r.size(), &h) != ZRFSMSG_OK)
        return;
    h.status = status;
    (void)zrfsmsg_encode(&h, r.data(), r.size());
}

// A reply: head record, then the data.
template <typename F, typename T> Bytes reply(SimMgrCall &c, F fields, const T &rec, size_t head, const Bytes &data)
{
    // head counts from the start of the frame, message header included, so the data begins at byte
    // head and the frame is head plus the data long.
    Bytes r = SimReplyFrame(c.req.data(), head + data.size());
    if (zrfsmsg_put_body(fields, rec, r.data(), r.size(), head) != 0)
        return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, ZR_EIO);
    std::copy(data.begin(), data.end(), r.begin() + static_cast<std::ptrdiff_t>(head));
    return r;
}

Bytes fail(SimMgrCall &c, uint16_t err) { return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, err); }

// Answers by block number: the cookie is a byte position in a directory imagined as blocks of
// v1_blksize bytes each. With 2048, cookie 4096 asks for block 2 and the reply names 6144 as the
// next position, however few bytes the block really fills.
Bytes readdir1(SimMgrCall &c, SimDirblkState &st)
{
    VopReaddirH_t q;
    if (zrfsmsg_get_body(VopReaddirHFields, &q, c.req.data(), c.req.size(), VOP_READDIR_H_SIZE) != 0)
        return fail(c, ZR_EINVAL);
    const SimDirblkState::Layout *l = layout_of(c.mgr.Namespace(), st, q.file_cookie);
    if (l == nullptr)
        return fail(c, ZR_ENOTDIR);
    uint32_t bs = st.opt.v1_blksize;
    // Only positions that begin a block can be asked for, as v1_starts knows no others.
    if (q.dirent_cookie % bs != 0)
        return fail(c, ZR_EINVAL);
    size_t b = q.dirent_cookie / bs;
    VopReaddirR_t p = {(b + 1) * bs};
    Bytes data;
    // Also true for an empty directory and for a position past the end; both then get a reply with
    // no data and the last status.
    bool last = b + 1 >= l->v1_starts.size();
    if (b < l->v1_starts.size()) {
        size_t first = l->v1_starts[b];
        size_t end = last ? l->by32.size() : l->v1_starts[b + 1];
        data = SimZrbtBlock(l->by32, first, end - first, bs);
    }
    Bytes r = reply(c, VopReaddirRFields, p, VOP_READDIR_R_HEAD, data);
    if (last)
        set_status(r, DIR_STATUS_LAST);
    return r;
}

// Answers from the entry at or after (key, name). Keys alone do not identify an entry here, so a
// reply whose next entry shares its key also carries that entry's name, for the caller to send
// back as the key name.
Bytes readdir2(SimMgrCall &c, SimDirblkState &st)
{
    VopReaddir2H_t q;
    if (zrfsmsg_get_body(VopReaddir2HFields, &q, c.req.data(), c.req.size(), VOP_READDIR2_H_SIZE) != 0)
        return fail(c, ZR_EINVAL);
    std::string keyname;
    if (q.dr_keylen != 0) {
        size_t off = VOP_READDIR2_H_SIZE;
        // The name follows the fixed request and must end in a zero byte inside the frame. The
        // size test comes before the read of that byte, and dr_keylen does not count it.
        if (q.dr_keylen > DIR_NAMEMAX || off + q.dr_keylen >= c.req.size() || c.req[off + q.dr_keylen] != 0)
            return fail(c, ZR_EINVAL);
        keyname.assign(c.req.begin() + static_cast<std::ptrdiff_t>(off),
                       c.req.begin() + static_cast<std::ptrdiff_t>(off + q.dr_keylen));
    }
    const SimDirblkState::Layout *l = layout_of(c.mgr.Namespace(), st, q.dr_file_cookie);
    if (l == nullptr)
        return fail(c, ZR_ENOTDIR);
    const auto &v = l->by32;
    size_t first = 0;
    // With entries (5, a), (5, b), (7, c), key 5 and name b start at the second entry, while key 5
    // without a name starts at the first. An entry that has since gone is no obstacle: the next
    // one in order is taken.
    while (first < v.size() &&
           (v[first].key32 < q.dr_key || (v[first].key32 == q.dr_key && !keyname.empty() && v[first].name < keyname)))
        first++;
    size_t n = SimZrbtFit(v, first, DIRBLK_V2);
    size_t next = first + n;
    VopReaddir2R_t p = {};
    p.dr_nkey = next < v.size() ? v[next].key32 : static_cast<uint32_t>(kEnd);
    p.dr_flags = l->dups32 ? DR_DUPS : 0;
    bool next_shared = false;
    if (next < v.size()) {
        // For keys 5, 5, 7 with the block ending after the first entry, the next key equals the
        // last one sent and both flags are set. For keys 3, 5, 5 with the block ending after the
        // 3, only DR_NEXT_SHARED is set, found by looking one entry further.
        bool with_prev = n > 0 && v[next - 1].key32 == v[next].key32;
        bool with_after = next + 1 < v.size() && v[next + 1].key32 == v[next].key32;
        if (with_prev)
            p.dr_flags |= DR_NEXT_SHARES_LAST;
        next_shared = with_prev || with_after;
        if (next_shared)
            p.dr_flags |= DR_NEXT_SHARED;
    }
    Bytes data = n > 0 ? SimZrbtBlock(v, first, n, DIRBLK_V2) : Bytes();
    if (next_shared) {
        // The next key's name lies behind a whole block.
        data.resize(DIRBLK_V2, 0);
        data.insert(data.end(), v[next].name.begin(), v[next].name.end());
        data.push_back(0);
        // The length leaves out the zero byte, just as dr_keylen does in a request.
        p.dr_nkeylen = static_cast<uint32_t>(v[next].name.size());
    }
    Bytes r = reply(c, VopReaddir2RFields, p, VOP_READDIR2_R_HEAD, data);
    if (next >= v.size())
        set_status(r, DIR_STATUS_LAST);
    return r;
}

// Resumes by key alone: 64-bit keys are unique within a layout, so no name has to travel with the
// next key.
Bytes readdir3(SimMgrCall &c, SimDirblkState &st)
{
    VopReaddir3H_t q;
    if (zrfsmsg_get_body(VopReaddir3HFields, &q, c.req.data(), c.req.size(), VOP_READDIR3_H_SIZE) != 0)
        return fail(c, ZR_EINVAL);
    const SimDirblkState::Layout *l = layout_of(c.mgr.Namespace(), st, q.d3_file_cookie);
    if (l == nullptr)
        return fail(c, ZR_ENOTDIR);
    const auto &v = l->by64;
    size_t first = 0;
    while (first < v.size() && v[first].key64 < q.d3_key)
        first++;
    size_t n = SimQvbtFit(v, first);
    size_t next = first + n;
    VopReaddir3R_t p = {next < v.size() ? v[next].key64 : kEnd, 0};
    Bytes r = reply(c, VopReaddir3RFields, p, VOP_READDIR3_R_HEAD, n > 0 ? SimQvbtBlock(v, first, n) : Bytes());
    if (next >= v.size())
        set_status(r, DIR_STATUS_LAST);
    return r;
}

// The table row matches every node operation, so the subtypes are sorted out here; replies and
// other subtypes get an empty result.
Bytes dirblk(SimMgrCall &c)
{
    if (c.h.flags & ZRFSMSG_FLAG_REPLY)
        return {};
    std::shared_ptr<SimDirblkState> st = state_of(c.mgr.Namespace());
    std::lock_guard<std::mutex> g(st->mu);
    Bytes r;
    switch (c.h.subtype) {
    case VOP_READDIR:
        r = readdir1(c, *st);
        break;
    case VOP_READDIR2:
        r = readdir2(c, *st);
        break;
    case VOP_READDIR3:
        r = readdir3(c, *st);
        break;
    default:
        return {};
    }
    // Failure replies count against edit_times too. The edit runs with st->mu held, so it must not
    // call SimDirblkSet for the same namespace, which would wait for that lock.
    if (st->opt.edit_times > 0 && st->opt.edit) {
        st->opt.edit_times--;
        st->opt.edit(r);
    }
    return r;
}

const SimMgrHandler kDirblk[] = {
    {SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_VOP), dirblk},
};

} // namespace

const SimMgrTable SimDirblkTable = {kDirblk, sizeof kDirblk / sizeof kDirblk[0]};

void SimDirblkSet(SimNamespace &ns, const SimDirblkOptions &o)
{
    std::shared_ptr<SimDirblkState> st = state_of(ns);
    std::lock_guard<std::mutex> g(st->mu);
    st->opt = o;
    // The cached keys and block starts were made with the old mask and block size, and a change of
    // options does not change a directory's sequence number, so the layouts must be dropped here.
    st->dirs.clear();
}

// The forced bit keeps every key at 0x100000 or above. A mask of 0 gives all names the key
// 0x100000, the extreme case of sharing.
uint32_t SimDirKey32(const std::string &name, uint32_t mask) { return (fnv(name) & mask) | 0x100000u; }

uint32_t SimDirHalf64(const std::string &name, uint32_t mask)
{
    // The remainder is at most 0x3efffffe, so the result lies between 0x1000001 and 0x3fffffff and
    // leaves bit 30 clear, the bit that marks a shared key.
    return 0x1000001u + (fnv(name) & mask) % 0x3effffffu;
}

// Counts whole entries until the next would pass blksize. The size added per entry must match what
// SimZrbtBlock writes: a key, the 8-byte cookie, the name and its trailer. Returns 0 when first is
// at the end or its entry does not fit.
size_t SimZrbtFit(const std::vector<SimDirLayoutEnt> &ents, size_t first, uint32_t blksize)
{
    size_t used = ZRBTDD_HDR_SIZE, n = 0;
    for (size_t i = first; i < ents.size(); i++, n++) {
        size_t add = ZRBTDDK_SIZE + 8 + ents[i].name.size() + ZRBTDD_DIRTYPE_LEN;
        if (used + add > blksize)
            break;
        used += add;
    }
    return n;
}

size_t SimQvbtFit(const std::vector<SimDirLayoutEnt> &ents, size_t first)
{
    size_t used = QVBT_LEAF_HDR_SIZE, n = 0;
    for (size_t i = first; i < ents.size(); i++, n++) {
        // The 9 bytes are the cookie and the type byte; the name has no terminator in this format.
        size_t add = QVBT_LK_SIZE + 9 + ents[i].name.size();
        if (used + add > DIRBLK_V3)
            break;
        used += add;
    }
    return n;
}

// Lays out the header, then all keys, then the entry bodies in the same order. count must be no
// more than SimZrbtFit allows for the same first and blksize, since nothing here checks for room.
std::vector<uint8_t> SimZrbtBlock(const std::vector<SimDirLayoutEnt> &ents, size_t first, size_t count,
                                  uint32_t blksize)
{
    Bytes b(blksize, 0);
    size_t keys_end = ZRBTDD_HDR_SIZE + count * ZRBTDDK_SIZE;
    zrbtdd_t h = {};
    h.zrbtdd_sig = ZRBT_SIG;
    h.zrbtdd_type = ZRBT_DATA_DIR;
    h.zrbtdd_ents = static_cast<uint16_t>(count);
    h.zrbtdd_brkbase = static_cast<uint16_t>(keys_end);
    size_t off = keys_end;
    for (size_t i = 0; i < count; i++) {
        const SimDirLayoutEnt &e = ents[first + i];
        size_t len = 8 + e.name.size() + ZRBTDD_DIRTYPE_LEN;
        // Offsets count from the start of the block, not from the end of the keys.
        zrbtddk_t k = {e.key32, static_cast<uint16_t>(off), static_cast<uint16_t>(len)};
        ZrByteWriter kw(b.data() + ZRBTDD_HDR_SIZE + i * ZRBTDDK_SIZE, ZRBTDDK_SIZE);
        (void)ZrEncodeFields(ZrbtddkFields, k, kw);
        ZrByteWriter ew(b.data() + off, len);
        ew.be64(e.cookie);
        ew.bytes(e.name.data(), e.name.size());
        ew.u8(0);
        ew.u8(e.type);
        off += len;
    }
    // The header is written last because its sizes are known only now. The free bytes describe the
    // full block, although the unused tail is then cut off and not sent.
    h.zrbtdd_brksize = static_cast<uint16_t>(off - keys_end);
    h.zrbtdd_freebytes = static_cast<uint16_t>(blksize - off);
    ZrByteWriter hw(b.data(), ZRBTDD_HDR_SIZE);
    (void)ZrEncodeFields(ZrbtddFields, h, hw);
    b.resize(off);
    return b;
}

// Same arrangement as SimZrbtBlock, but the type byte comes before the name and the key's length
// alone tells where the name ends: abc makes a body of 12 bytes. count must come from SimQvbtFit.
std::vector<uint8_t> SimQvbtBlock(const std::vector<SimDirLayoutEnt> &ents, size_t first, size_t count)
{
    Bytes b(DIRBLK_V3, 0);
    size_t keys_end = QVBT_LEAF_HDR_SIZE + count * QVBT_LK_SIZE;
    qvbt_leaf_t h = {};
    h.sl_type = QVBT_LEAF;
    h.sl_ents = static_cast<uint16_t>(count);
    h.sl_brkbase = static_cast<uint16_t>(keys_end);
    size_t off = keys_end;
    for (size_t i = 0; i < count; i++) {
        const SimDirLayoutEnt &e = ents[first + i];
        size_t len = 9 + e.name.size();
        qvbt_lk_t k = {e.key64, QVBT_TYPE_DIRENT, static_cast<uint16_t>(len), static_cast<uint16_t>(off),
                       static_cast<uint16_t>(len)};
        ZrByteWriter kw(b.data() + QVBT_LEAF_HDR_SIZE + i * QVBT_LK_SIZE, QVBT_LK_SIZE);
        (void)ZrEncodeFields(QvbtLkFields, k, kw);
        ZrByteWriter ew(b.data() + off, len);
        ew.be64(e.cookie);
        ew.u8(e.type);
        ew.bytes(e.name.data(), e.name.size());
        off += len;
    }
    h.sl_brksize = static_cast<uint16_t>(off - keys_end);
    h.sl_freebytes = static_cast<uint16_t>(DIRBLK_V3 - off);
    ZrByteWriter hw(b.data(), QVBT_LEAF_HDR_SIZE);
    (void)ZrEncodeFields(QvbtLeafFields, h, hw);
    b.resize(off);
    return b;
}
