// The stand-in manager's allocator and its answers: one small handler per
// request, each decoding its request and encoding its reply through the
// records' field lists.
#include "sim/sim_alloc.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include "include/zrerror.h"
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

// The offset at which a reply's record starts, and the size of a reply without one. Handlers are
// reached through kAlloc: they read the request with take or decode, lock the allocator's mutex
// where they touch its state, and write the answer through Out. The helpers that work on groups,
// files and quotas do not lock; they count on the handler holding the mutex.
constexpr size_t H = ZRFSMSG_HDR_SIZE;
using Bytes = std::vector<uint8_t>;
using simh::fail;

// The low two bits of a group's flags are its state, and only the value 1 counts as up: a group
// with both bits set is not up.
constexpr uint32_t kStateMask = 0x3, kStateUp = 0x1;
// Compared with the extended_error field of a version 4 or 5 data token request, where it marks a
// write.
constexpr uint16_t kKindAllocate = 2;
constexpr uint8_t kDirectory = 2;      // file type of a directory

using simh::decode;

// A reply of size bytes with a writer placed behind its header.
struct Out {
    Bytes r;
    ZrByteWriter w;
    // r is declared before w and so is built first, which w needs because it points into r's
    // buffer. Keep that order, and do not resize r or copy an Out, or the writer would point at
    // the wrong memory.
    Out(SimMgrCall &c, size_t size) : r(SimReplyFrame(c.req.data(), size)), w(r.data(), r.size()) { w.seek(H); }
    // The result is dropped because done looks at the writer's state once, after all the records,
    // and answers ZR_EIO when it is not ok.
    template <typename F, typename T> void put(F fields, const T &rec) { (void)ZrEncodeFields(fields, rec, w); }
    Bytes done(SimMgrCall &c) { return w.ok() ? r : fail(c, ZR_EIO); }
};

// A fixture size of 0 stands for 4096, which also keeps the divisions by the block size away from
// zero.
uint32_t block_size(SimMgrCall &c) { return c.fx.kclient.stat.fsblocksize != 0 ? c.fx.kclient.stat.fsblocksize : 4096; }

SimAlloc &A(SimMgrCall &c) { return c.mgr.alloc; }

// A failure scripted for this request, for a number of times or for good.
bool scripted(SimMgrCall &c, Bytes *out);

// The request's record, after the failures scripted for it, with the
// files its cookie fields name: false with the answer in *out otherwise.
template <typename F, typename T>
bool take(SimMgrCall &c, F fields, T *q, size_t size, std::initializer_list<uint64_t T::*> files, Bytes *out)
{
    // Scripted failures come before decoding, so they win even over a malformed request. scripted
    // locks the allocator's mutex itself, so a handler must call take before it locks.
    if (scripted(c, out))
        return false;
    if (!decode(c, fields, q, size)) {
        *out = fail(c, ZR_EINVAL);
        return false;
    }
    // An empty list skips the check. modify_space names two files, and either one missing gives
    // ZR_ENOENT.
    for (uint64_t T::*f : files)
        if (!c.mgr.Namespace().Exists(q->*f)) {
            *out = fail(c, ZR_ENOENT);
            return false;
        }
    return true;
}

bool scripted(SimMgrCall &c, Bytes *out)
{
    // Asked first and before the lock is taken; fail_next counts down only when this has no
    // failure to give.
    if (simh::scripted_failure(c, out))
        return true;
    std::lock_guard<std::mutex> g(A(c).mu);
    // The type sits above the 16-bit subtype, exactly as FailNext builds the key: type 2 with
    // subtype 5 is 0x20005.
    auto it = A(c).fail_next.find(uint32_t{c.h.type} << 16 | c.h.subtype);
    if (it == A(c).fail_next.end() || it->second.times == 0)
        return false;
    // A count of 2 fails two requests and lets the third through. A negative count moves away from
    // 0, which is how a failure lasts for good.
    it->second.times--;
    *out = fail(c, it->second.err);
    return true;
}

// The allocator's groups, grown to the fixtures' count.
void ready_groups(SimMgrCall &c)
{
    SimAlloc &a = A(c);
    const auto &fg = c.fx.kclient.groups;
    // Groups are added but not removed, and ready marks those already filled. Without that mark
    // each request would hand out a full group again; it also means that a later change of
    // total_blocks in the fixtures is not picked up.
    if (a.groups.size() < fg.size())
        a.groups.resize(fg.size());
    for (size_t i = 0; i < fg.size(); i++)
        if (!a.groups[i].ready) {
            a.groups[i].ready = true;
            a.groups[i].total = fg[i].total_blocks;
            // free maps a run's first block to its length, so a new group of 1000 blocks is the
            // single run 0 to length 1000. Runs of length 0 are not stored.
            if (fg[i].total_blocks != 0)
                a.groups[i].free[0] = fg[i].total_blocks;
        }
}

uint64_t group_free(const SimAlloc::Group &g)
{
    uint64_t n = 0;
    for (auto &f : g.free)
        n += f.second;
    return n;
}

uint64_t all_free(SimMgrCall &c)
{
    uint64_t n = 0;
    // Sees only the groups that ready_groups has set up, so a handler calls that first.
    for (auto &g : A(c).groups)
        n += group_free(g);
    return n;
}

uint64_t file_blocks(const SimAlloc::File &f)
{
    uint64_t n = 0;
    // Extent ends are inclusive, hence the + 1: base 10 and end 14 are 5 blocks.
    for (auto &e : f.ext)
        n += e.second.end - e.second.base + 1;
    return n;
}

// A file's allocation as attributes and replies count it: 512-byte units,
// as stat reports them.
uint64_t units512(SimMgrCall &c, uint64_t blocks) { return blocks * block_size(c) / 512; }
// With 4096-byte blocks, a file of 3 blocks counts as 24 units.
uint64_t file_units512(SimMgrCall &c, const SimAlloc::File &f) { return units512(c, file_blocks(f)); }

// Gives a run back to its group, merged with its neighbours.
void give_back(SimAlloc::Group &g, uint64_t base, uint64_t n)
{
    // The run after is joined first, so that the run before can then take in both. With free runs
    // at 0 of length 10 and at 15 of length 5, giving back 5 blocks at 10 first makes a run of 10
    // and then a single run at 0 of length 20.
    auto next = g.free.lower_bound(base);
    if (next != g.free.end() && base + n == next->first) {
        n += next->second;
        // erase returns the entry after the one removed, so std::prev(next) below still finds the
        // run before base.
        next = g.free.erase(next);
    }
    if (next != g.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == base) {
            prev->second += n;
            return;
        }
    }
    g.free[base] = n;
}

// The quota ids of a file: user, group, then up to four directory ids.
std::vector<uint64_t> quota_ids_of(SimMgrCall &c, const SimNode &n)
{
    std::vector<uint64_t> ids;
    ids.push_back(SimQuotaId('U', n.attr.uid));
    ids.push_back(SimQuotaId('G', n.attr.gid));
    std::vector<uint64_t> dirs;
    uint64_t d = n.parent;
    // The depth limit ends the walk even if parents form a loop. Only directories that already
    // have a quota record add an id, nearest first.
    for (int depth = 0; d != 0 && depth < 64 && dirs.size() < 4; depth++) {
        // One directory can have both a D and an F record, and each takes one of the four places.
        for (uint8_t k : {uint8_t{'D'}, uint8_t{'F'}})
            if (A(c).quotas.count(SimQuotaId(k, d)) && dirs.size() < 4)
                dirs.push_back(SimQuotaId(k, d));
        SimNode p;
        // Tested after the lookups above, so that the root's own quotas are counted before the
        // walk ends there.
        if (d == SimNamespace::kRoot || !c.mgr.Namespace().Get(d, &p))
            break;
        d = p.parent;
    }
    ids.insert(ids.end(), dirs.begin(), dirs.end());
    return ids;
}

std::vector<uint64_t> quota_ids(SimMgrCall &c, uint64_t cookie)
{
    SimNode n;
    // An unknown cookie has no ids, and so nothing is charged for it. That is why SimAllocDropFile
    // works the ids out from the node it is handed.
    if (!c.mgr.Namespace().Get(cookie, &n))
        return {};
    return quota_ids_of(c, n);
}

// Charges blocks to every space record of the ids: false (nothing charged)
// when one would pass its hard limit.
bool charge(SimMgrCall &c, const std::vector<uint64_t> &ids, int64_t blocks)
{
    auto &q = A(c).quotas;
    // The first pass only checks and the second one applies, so a refusal by the last record
    // cannot leave the earlier ones charged.
    for (uint64_t id : ids) {
        auto it = q.find(id);
        // F records, a hard limit of 0 and amounts of 0 or less are not checked. With a usage of
        // 90 and a hard limit of 100, 10 more blocks pass and 11 are refused.
        if (it == q.end() || it->second.type == 'F' || it->second.hardlimit == 0 || blocks <= 0)
            continue;
        if (it->second.usage + static_cast<uint64_t>(blocks) > it->second.hardlimit)
            return false;
    }
    for (uint64_t id : ids) {
        auto it = q.find(id);
        if (it == q.end() || it->second.type == 'F')
            continue;
        // Worked out signed so that giving back more than was charged ends at 0 and does not wrap:
        // a usage of 3 less 5 blocks becomes 0.
        int64_t u = static_cast<int64_t>(it->second.usage) + blocks;
        it->second.usage = u > 0 ? static_cast<uint64_t>(u) : 0;
    }
    return true;
}

// Takes n blocks for the file from the first group that is up, holds user
// data and has a run that long; 0, 12 without space.
uint16_t take_blocks(SimMgrCall &c, uint64_t n, SimExtent *out)
{
    const auto &fg = c.fx.kclient.groups;
    // Bounded by both lists, because the allocator's groups do not shrink when the fixtures have
    // fewer.
    for (size_t i = 0; i < A(c).groups.size() && i < fg.size(); i++) {
        uint32_t f = fg[i].flags;
        // A group that is up is passed over only when 0x400 is set together with 0x4 or 0x8: flags
        // 0x405 are skipped, while 0x401 and 0x5 are used.
        if ((f & kStateMask) != kStateUp || (f & 0x404) == 0x404 || (f & 0x408) == 0x408)
            continue;
        auto &free = A(c).groups[i].free;
        // First fit, and the run must hold the whole request, so one call yields one extent. Many
        // short runs can therefore still end in ZR_ENOSPC although their sum would do.
        for (auto it = free.begin(); it != free.end(); ++it)
            if (it->second >= n) {
                out->sg = static_cast<uint32_t>(i);
                out->base = it->first;
                out->end = it->first + n - 1;
                // Both values are read before the entry is erased. Taking 4 blocks from a run at
                // 100 of length 10 gives 100 to 103 and leaves a run at 104 of length 6.
                uint64_t rest = it->second - n, at = it->first + n;
                free.erase(it);
                if (rest != 0)
                    free[at] = rest;
                return 0;
            }
    }
    return ZR_ENOSPC;
}

// Adds an extent, merged with the one before it when both follow on.
void add_extent(SimAlloc::File &f, uint64_t frblock, const SimExtent &e)
{
    auto next = f.ext.lower_bound(frblock);
    if (next != f.ext.begin()) {
        auto prev = std::prev(next);
        uint64_t plen = prev->second.end - prev->second.base + 1;
        // File blocks and group blocks must both follow on, in the same group. If file blocks 0 to
        // 3 lie at 100 to 103, four more for file block 4 at 104 extend that extent to 107. An
        // extent that comes after the new one is not merged.
        if (prev->first + plen == frblock && prev->second.sg == e.sg && prev->second.end + 1 == e.base) {
            prev->second.end = e.end;
            return;
        }
    }
    f.ext[frblock] = e;
}

// Maps every hole of file blocks [first, last]: 0, 12 or 43. Runs are
// rounded up to the stripe breadth (never over the next extent) unless
// exact; *newblocks counts what was taken.
uint16_t fill_holes(SimMgrCall &c, uint64_t cookie, uint64_t first, uint64_t last, bool exact, uint64_t *newblocks)
{
    SimAlloc::File &f = A(c).files[cookie];
    // Looked up once, so that a charge and its undoing go to the same records.
    std::vector<uint64_t> ids = quota_ids(c, cookie);
    *newblocks = 0;
    uint64_t b = first;
    while (b <= last) {
        // next is the first extent that starts after b, so only the one before it can cover b. If
        // it does, b jumps past its end: with blocks 0 to 3 mapped and b at 2, the search goes on
        // at 4.
        auto next = f.ext.upper_bound(b);
        if (next != f.ext.begin()) {
            auto cur = std::prev(next);
            uint64_t cend = cur->first + (cur->second.end - cur->second.base);
            if (cend >= b) {
                b = cend + 1;
                continue;
            }
        }
        // With no extent behind it the hole has no end, and the largest block number stands for
        // that.
        uint64_t hole_end = next != f.ext.end() ? next->first - 1 : ~uint64_t{0};
        // Counted as last block - first block, so that a hole up to the end
        // of the file's block numbers does not wrap.
        uint64_t span = std::min(last, hole_end) - b;
        if (!exact) {
            uint64_t breadth = 1;
            // The breadth comes from the first group that is up, even if take_blocks then picks
            // another one. A breadth of 0 counts as 1.
            for (size_t i = 0; i < c.fx.kclient.groups.size(); i++)
                if ((c.fx.kclient.groups[i].flags & kStateMask) == kStateUp) {
                    breadth = std::max<uint64_t>(1, c.fx.kclient.groups[i].stripe_breadth);
                    break;
                }
            // span is one less than the number of blocks. With a breadth of 8 and a span of 9, 9 /
            // 8 * 8 + 7 gives 15, so 16 blocks are taken; an extent starting 12 blocks on cuts
            // this to 12. The length is rounded, not the starting block.
            span = std::min(span / breadth * breadth + breadth - 1, hole_end - b);
        }
        // Refused before anything is charged or taken; the bound also keeps want well inside the
        // signed type that charge uses.
        if (span >= (uint64_t{1} << 40))
            return ZR_ENOSPC;
        uint64_t want = span + 1;
        // Charged before blocks are taken, so a quota refusal leaves the free runs as they were.
        if (!charge(c, ids, static_cast<int64_t>(want)))
            return ZR_EDQUOT;
        SimExtent e;
        // The charge for this hole is taken back when no group has a run for it.
        if (uint16_t err = take_blocks(c, want, &e); err != 0) {
            (void)charge(c, ids, -static_cast<int64_t>(want));
            return err;
        }
        add_extent(f, b, e);
        *newblocks += want;
        // After rounding, want can reach beyond last, which simply ends the loop.
        b += want;
    }
    c.mgr.Namespace().SetBlocks(cookie, file_units512(c, f));
    return 0;
}

// Frees file blocks [first, last], charged back to the quota ids; the
// blocks freed.
uint64_t punch_ids(SimMgrCall &c, uint64_t cookie, uint64_t first, uint64_t last, const std::vector<uint64_t> &ids);

uint64_t punch(SimMgrCall &c, uint64_t cookie, uint64_t first, uint64_t last)
{
    // Uses the ids the file has now. punch_ids takes them from the caller for the case where the
    // file has already left the namespace.
    return punch_ids(c, cookie, first, last, quota_ids(c, cookie));
}

uint64_t punch_ids(SimMgrCall &c, uint64_t cookie, uint64_t first, uint64_t last, const std::vector<uint64_t> &ids)
{
    SimAlloc::File &f = A(c).files[cookie];
    uint64_t freed = 0;
    // Built beside f.ext, since that map is being walked, and moved into place at the end.
    std::map<uint64_t, SimExtent> kept;
    for (auto &[fb, e] : f.ext) {
        uint64_t n = e.end - e.base + 1, fe = fb + n - 1;
        if (fe < first || fb > last) {
            kept[fb] = e;
            continue;
        }
        // An extent can be cut at both sides. Punching blocks 3 to 5 out of file blocks 0 to 9 at
        // base 100 keeps 0 at 100 to 102 and 6 at 106 to 109, and gives 103 to 105 back to the
        // group.
        uint64_t cut0 = std::max(fb, first), cut1 = std::min(fe, last);
        if (cut0 > fb)
            kept[fb] = SimExtent{e.sg, e.base, e.base + (cut0 - fb) - 1, e.flags};
        if (cut1 < fe)
            kept[cut1 + 1] = SimExtent{e.sg, e.base + (cut1 + 1 - fb), e.end, e.flags};
        give_back(A(c).groups[e.sg], e.base + (cut0 - fb), cut1 - cut0 + 1);
        freed += cut1 - cut0 + 1;
    }
    f.ext = std::move(kept);
    (void)charge(c, ids, -static_cast<int64_t>(freed));
    c.mgr.Namespace().SetBlocks(cookie, file_units512(c, f));
    return freed;
}

TokenDataExtentRD_t wire(uint64_t frblock, const SimExtent &e) { return {e.flags, e.sg, frblock, e.base, e.end}; }

// The extents that meet file blocks [first, last], at most max of them.
std::vector<TokenDataExtentRD_t> extents_of(const SimAlloc::File &f, uint64_t first, uint64_t last, size_t max)
{
    std::vector<TokenDataExtentRD_t> v;
    // Extents are returned whole, not clipped: a range of blocks 4 to 5 inside an extent of 0 to 9
    // yields all ten blocks. They come in file order because the map is sorted by file block.
    for (auto &[fb, e] : f.ext) {
        uint64_t fe = fb + (e.end - e.base);
        if (fe >= first && fb <= last && v.size() < max)
            v.push_back(wire(fb, e));
    }
    return v;
}

// A data token's extents: each allocated one carries its group's depth in
// bits 9 to 15 of its group word; a read also learns the holes of its range
// as zero-fill extents (a trailing hole reaches to the range's end, kept
// within 2^32 blocks).
std::vector<TokenDataExtentRD_t> token_extents(SimMgrCall &c, const SimAlloc::File &f, uint64_t first, uint64_t last,
                                               bool holes)
{
    std::vector<TokenDataExtentRD_t> ext = extents_of(f, first, last, TOKEN_MAX_EXTENTS);
    const auto &fg = c.fx.kclient.groups;
    // Only the copies for the reply are changed; the file's own extents keep the plain group
    // number. Group 2 with a depth of 4 is sent as 0x802, and a depth above 127 is sent as 127.
    for (auto &e : ext)
        if (e.flags == 1 && e.sg < fg.size())
            e.sg |= std::min<uint32_t>(fg[e.sg].stripe_depth, 0x7f) << 9;
    if (!holes)
        return ext;
    std::vector<TokenDataExtentRD_t> out;
    uint64_t at = first, stop = std::min(last, first + (uint64_t{1} << 32));
    // A hole has no place in a group, so its base is 0 and its end is its length less one: file
    // blocks 4 to 7 go out as base 0, end 3. Length is thus counted as for other extents.
    auto hole = [&](uint64_t a, uint64_t b) {
        if (a <= b && out.size() < TOKEN_MAX_EXTENTS)
            out.push_back({255, 0, a, 0, b - a});
    };
    // at is the first block not yet described. Reading blocks 0 to 9 with one extent at 4 to 5
    // gives a hole of 0 to 3, the extent, and a hole of 6 to 9. An extent that begins before the
    // range adds no hole in front of it.
    for (auto &e : ext) {
        if (e.frblock > at)
            hole(at, std::min(e.frblock - 1, stop));
        if (out.size() < TOKEN_MAX_EXTENTS)
            out.push_back(e);
        at = std::max(at, e.frblock + (e.end - e.base) + 1);
    }
    if (at <= stop)
        hole(at, stop);
    return out;
}

VopGetquotaV2D_t v2_of(uint64_t id, const SimQuotaRec &q)
{
    VopGetquotaV2D_t d = {};
    d.dq_type = q.type;
    d.dq_zruuid = id;
    d.dq_softlimit = q.softlimit;
    d.dq_hardlimit = q.hardlimit;
    d.dq_cursize = q.usage;
    d.dq_timeout = q.timeout;
    d.dq_timelimit = q.timelimit;
    return d;
}

// The version-1 record (user and group) and four version-2 records
// (directories) of a file's ids. Every user and group has a record, one
// without limits when none was set.
void quota_records(SimMgrCall &c, const std::vector<uint64_t> &ids, VopGetquotaD_t *v1, VopGetquotaV2D_t v2[4])
{
    // Cleared first, so the slots for which no id turns up go out as zeros.
    memset(v1, 0, sizeof *v1);
    memset(v2, 0, 4 * sizeof *v2);
    auto &q = A(c).quotas;
    int nd = 0;
    for (uint64_t id : ids) {
        auto it = q.find(id);
        SimQuotaRec r;
        // The top byte of an id is its type, so a user or group without a record still finds its
        // slot. A directory id without a record is skipped.
        r.type = static_cast<uint8_t>(id >> 56);
        if (it != q.end())
            r = it->second;
        else if (r.type != 'U' && r.type != 'G')
            continue;
        // An id of 0 in the slot means it is still free, so the first user or group in the list is
        // the one kept.
        if (r.type == 'U' && v1->userq_zruuid == 0) {
            v1->userq_zruuid = id;
            v1->userq_softlimit = r.softlimit;
            v1->userq_hardlimit = r.hardlimit;
            v1->userq_cursize = r.usage;
            v1->userq_timeout = r.timeout;
            v1->userq_timelimit = r.timelimit;
        } else if (r.type == 'G' && v1->projq_zruuid == 0) {
            v1->projq_zruuid = id;
            v1->projq_softlimit = r.softlimit;
            v1->projq_hardlimit = r.hardlimit;
            v1->projq_cursize = r.usage;
            v1->projq_timeout = r.timeout;
            v1->projq_timelimit = r.timelimit;
        } else if ((r.type == 'D' || r.type == 'F') && nd < 4) {
            v2[nd++] = v2_of(id, r);
        }
    }
}

// ---- handlers ----

Bytes data_token(SimMgrCall &c)
{
    if (Bytes f; scripted(c, &f))
        return f;
    // Versions 4 and 5 share one request layout and differ in the reply. The V3 read and write
    // subtypes both count as version 3.
    int version = c.h.subtype == TOKEN_DATA_V5 ? 5 : c.h.subtype == TOKEN_DATA_V4 ? 4 : 3;
    TokenDataH_t q;
    if (!(version == 3 ? decode(c, TokenDataV3HFields, &q, TOKEN_DATA_V3_H_SIZE)
                       : decode(c, TokenDataV4HFields, &q, TOKEN_DATA_V4_H_SIZE)))
        return fail(c, ZR_EINVAL);
    if (!c.mgr.Namespace().Exists(q.file_cookie))
        return fail(c, ZR_ENOENT);
    // Locked only now, because scripted above takes the same mutex.
    std::lock_guard<std::mutex> g(A(c).mu);
    ready_groups(c);
    uint32_t bs = block_size(c);
    uint64_t first = q.byte_offs / bs;
    // A length hint of 0 is taken as one byte, so the range always covers at least one block.
    uint64_t len = q.byte_len_hint != 0 ? q.byte_len_hint : 1;
    // A range that would wrap is cut at the last byte a 64-bit offset can name. With 4096-byte
    // blocks, offset 5000 and length 4000 end at byte 8999, which gives blocks 1 to 2.
    uint64_t last = q.byte_offs + len - 1 < q.byte_offs ? ~uint64_t{0} / bs : (q.byte_offs + len - 1) / bs;
    bool write = c.h.subtype == TOKEN_DATA_WRITE_V3 || (version >= 4 && c.h.extended_error == kKindAllocate);
    SimAlloc::File &f = A(c).files[q.file_cookie];
    // The writer's size rides on its request (and is no longer dirty there).
    if (write && (q.flags & TOKEN_FLAG_SIZE) == TOKEN_FLAG_SIZE)
        c.mgr.Namespace().TakeSize(q.file_cookie, q.inode_size, c.conn);
    // A write maps the missing blocks before the extents are gathered, so the reply already lists
    // them. A read maps nothing and is told of the holes.
    if (write) {
        uint64_t got;
        if (uint16_t err = fill_holes(c, q.file_cookie, first, last, (q.flags & ALLOCSPACE_NO_AUTO_STRIPE_ALIGN_V2) != 0,
                                      &got);
            err != 0)
            return fail(c, err);
    }
    std::vector<TokenDataExtentRD_t> ext = token_extents(c, f, first, last, !write);
    size_t g_count = c.fx.kclient.groups.size();
    bool seqno = (q.flags & 0x2) != 0;
    // This sum has to match the puts below: the fixed part, the extents, 8 bytes for each group,
    // 320 bytes for the four directory quota records of version 5, and 8 for the sequence number
    // if asked for. A part added below needs its size added here.
    size_t size = TOKEN_DATA_RD_FIXED + TOKEN_EXTENT_LEN * ext.size() + 8 * g_count + (version == 5 ? 320 : 0) +
                  (seqno ? 8 : 0);
    TokenDataV3RD_t rd = {};
    rd.td_file_cookie = q.file_cookie;
    rd.td_file_blocks = file_units512(c, f);
    rd.td_file_extents = static_cast<uint32_t>(ext.size());
    rd.td_npgroups = static_cast<uint32_t>(g_count);
    VopGetquotaV2D_t v2[4];
    quota_records(c, quota_ids(c, q.file_cookie), &rd.td_quotadata, v2);
    Out o(c, size);
    o.put(TokenDataV3RDFields, rd);
    for (auto &e : ext)
        o.put(TokenDataExtentRDFields, e);
    // Every group is given the same value, the one last set through SetGranted.
    for (size_t i = 0; i < g_count; i++)
        o.w.be64(A(c).granted);
    if (version == 5)
        for (auto &r : v2)
            o.put(VopGetquotaV2DFields, r);
    // Raised before it is sent, so each request on this file that asks for it, read or write, sees
    // a higher number than the one before.
    if (seqno)
        o.w.be64(++f.size_seqno);
    return o.done(c);
}

Bytes extent_list(SimMgrCall &c)
{
    TokenDataH_t q;
    if (Bytes r; !take(c, TokenDataHFields, &q, TOKEN_DATA_H_SIZE, {&TokenDataH_t::file_cookie}, &r))
        return r;
    std::lock_guard<std::mutex> g(A(c).mu);
    const SimAlloc::File &f = A(c).files[q.file_cookie];
    // The range has no upper end: the list starts with the extent that holds the offset, or the
    // next one, and goes on until the file or TOKEN_MAX_EXTENTS ends it.
    std::vector<TokenDataExtentRD_t> ext =
        extents_of(f, q.byte_offs / block_size(c), ~uint64_t{0}, TOKEN_MAX_EXTENTS);
    // No extent at or past the offset: not found, as the manager says it.
    if (ext.empty())
        return fail(c, ZR_ENOENT);
    TokenDataV2RD_t rd = {q.file_cookie, file_units512(c, f), static_cast<uint32_t>(ext.size()), 0};
    Out o(c, TOKEN_DATA_V2_RD_FIXED + TOKEN_EXTENT_LEN * ext.size());
    o.put(TokenDataV2RDFields, rd);
    for (auto &e : ext)
        o.put(TokenDataExtentRDFields, e);
    return o.done(c);
}

Bytes part_token(SimMgrCall &c)
{
    TokenPartV2H_t q;
    if (Bytes r; !take(c, TokenPartV2HFields, &q, TOKEN_PART_H_SIZE, {}, &r))
        return r;
    // Checked before q.partition is used as an index into the fixtures and the groups.
    if (q.partition >= c.fx.kclient.groups.size())
        return fail(c, ZR_ENOENT);
    std::lock_guard<std::mutex> g(A(c).mu);
    ready_groups(c);
    const VfsFsPartStatRD_t &s = c.fx.kclient.groups[q.partition];
    std::vector<uint32_t> units;
    if (auto it = A(c).units.find(q.partition); it != A(c).units.end())
        units = it->second;
    // Units set through SetUnits come first, missing ones are numbered by their position, and the
    // resize drops extra ones. A depth of 4 with units 7 and 5 set gives 7, 5, 2, 3.
    for (uint32_t i = static_cast<uint32_t>(units.size()); i < s.stripe_depth; i++)
        units.push_back(i);
    units.resize(s.stripe_depth);
    std::vector<uint64_t> keys = A(c).keys[q.partition];
    TokenPartV2RD_t rd = {};
    rd.total_blocks = s.total_blocks;
    // The free count is the allocator's current one, while the total and the layout come from the
    // fixtures.
    rd.free_blocks = group_free(A(c).groups[q.partition]);
    rd.flags = s.flags;
    rd.stripe_breadth = s.stripe_breadth;
    rd.stripe_depth = static_cast<uint16_t>(s.stripe_depth);
    rd.device_flags = s.device_flags;
    rd.stripe_clusters = s.stripe_clusters;
    memcpy(rd.partname, s.partname, sizeof rd.partname);
    rd.num_native_keys = static_cast<uint32_t>(keys.size());
    rd.granted_reserved = A(c).granted;
    rd.alloc_type_mask = s.alloc_type_mask;
    Out o(c, TOKEN_PART_RD_FIXED + 4 * units.size() + 8 * keys.size());
    o.put(TokenPartV2RDFields, rd);
    for (uint32_t u : units)
        o.w.be32(u);
    for (uint64_t k : keys)
        o.w.be64(k);
    return o.done(c);
}

Bytes alloc_space(SimMgrCall &c)
{
    VopAllocSpaceH_t q;
    if (Bytes r; !take(c, VopAllocSpaceHFields, &q, VOP_ALLOCSPACE_H_SIZE, {&VopAllocSpaceH_t::file_cookie}, &r))
        return r;
    std::lock_guard<std::mutex> g(A(c).mu);
    ready_groups(c);
    uint64_t got = 0;
    // A size of 0 is acknowledged without allocating, which also keeps size - 1 from wrapping.
    // With 4096-byte blocks, 8192 bytes map blocks 0 to 1, with no rounding to the stripe breadth.
    if (q.size != 0)
        if (uint16_t err = fill_holes(c, q.file_cookie, 0, (q.size - 1) / block_size(c), true, &got); err != 0)
            return fail(c, err);
    return SimReplyFrame(c.req.data(), H);
}

Bytes alloc_space_api(SimMgrCall &c)
{
    VopAllocSpaceApiH_t q;
    if (Bytes r; !take(c, VopAllocSpaceApiHFields, &q, VOP_ALLOCSPACE_API_H_SIZE,
                        {&VopAllocSpaceApiH_t::file_cookie}, &r))
        return r;
    std::lock_guard<std::mutex> g(A(c).mu);
    ready_groups(c);
    uint32_t bs = block_size(c);
    VopAllocSpaceApiRD_t p = {};
    if (q.size != 0) {
        uint64_t first = q.offset / bs, last = (q.offset + q.size - 1) / bs, got = 0;
        if (uint16_t err = fill_holes(c, q.file_cookie, first, last, true, &got); err != 0)
            return fail(c, err);
        // The reply has room for one extent, so only the first that meets the range is sent even
        // when the range has several.
        std::vector<TokenDataExtentRD_t> ext = extents_of(A(c).files[q.file_cookie], first, last, 1);
        if (!ext.empty())
            p.ext = ext[0];
        // Counts only blocks taken by this request; a range that was already mapped gives 0.
        p.allocd_size = got * bs;
    }
    p.size = q.size;
    p.offset = q.offset;
    p.blocks = file_units512(c, A(c).files[q.file_cookie]);
    p.fsblocks = all_free(c);
    Out o(c, VOP_ALLOCSPACE_API_RD_SIZE);
    o.put(VopAllocSpaceApiRDFields, p);
    return o.done(c);
}

Bytes modify_space(SimMgrCall &c)
{
    VopModifySpaceH_t q;
    if (Bytes r; !take(c, VopModifySpaceHFields, &q, VOP_MODIFYSPACE_H_SIZE,
                        {&VopModifySpaceH_t::file_cookie_a, &VopModifySpaceH_t::file_cookie_b}, &r))
        return r;
    // Nothing is changed: the request is acknowledged once both files are known to exist.
    return SimReplyFrame(c.req.data(), H);
}

// Whole blocks inside the byte range [start, end] are freed; an end of 0
// reaches to the end of the file (a truncation's punch).
Bytes punch_hole(SimMgrCall &c)
{
    if (Bytes f; scripted(c, &f))
        return f;
    VopPunchHoleH_t q;
    if (!decode(c, VopPunchHoleHFields, &q, VOP_PUNCHHOLE_H_SIZE))
        return fail(c, ZR_EINVAL);
    // One less than the maximum, so that the + 1 below does not wrap to 0. If the start is 0 as
    // well, the range stays the single byte 0.
    if (q.frbyteend == 0 && q.frbytestart != 0)
        q.frbyteend = UINT64_MAX - 1;
    if (q.frbyteend < q.frbytestart)
        return fail(c, ZR_EINVAL);
    if (!c.mgr.Namespace().Exists(q.file_cookie))
        return fail(c, ZR_ENOENT);
    std::lock_guard<std::mutex> g(A(c).mu);
    ready_groups(c);
    uint64_t bs = block_size(c);
    // The start is rounded up and the end down, so blocks covered only in part stay mapped. With
    // 4096-byte blocks, bytes 1000 to 12287 give first 1 and stop 3, which frees blocks 1 and 2.
    uint64_t first = (q.frbytestart + bs - 1) / bs, stop = (q.frbyteend + 1) / bs;
    // stop is exclusive. A range that lies within one block can leave it at or below first, and
    // then nothing is freed.
    uint64_t freed = stop > first ? punch(c, q.file_cookie, first, stop - 1) : 0;
    uint64_t fileblocks = file_units512(c, A(c).files[q.file_cookie]);
    // Both subtypes punch in the same way and differ only in the reply.
    if (c.h.subtype == VOP_PUNCHHOLE) {
        Out o(c, VOP_PUNCHHOLE_RD_SIZE);
        o.put(VopPunchHoleRDFields, VopPunchHoleRD_t{fileblocks});
        return o.done(c);
    }
    // What was freed counts as the file's blocks do; the free blocks of
    // the file system are file-system blocks, as its statistics give them.
    VopPunchHoleApiRD_t p = {first * bs, stop * bs, units512(c, freed), fileblocks, all_free(c)};
    Out o(c, VOP_PUNCHHOLE_API_RD_SIZE);
    o.put(VopPunchHoleApiRDFields, p);
    return o.done(c);
}

Bytes perfect_fit(SimMgrCall &c)
{
    VopPerfectFitH_t q;
    if (Bytes r; !take(c, VopPerfectFitHFields, &q, VOP_PERFECTFIT_H_SIZE, {&VopPerfectFitH_t::file_cookie}, &r))
        return r;
    std::lock_guard<std::mutex> g(A(c).mu);
    SimAlloc::File &f = A(c).files[q.file_cookie];
    if (c.h.subtype == VOP_SETPERFECTFIT) {
        // The status is only remembered for a later get; fill_holes and take_blocks do not look at
        // it.
        f.perfect_fit = q.status;
        return SimReplyFrame(c.req.data(), H);
    }
    Out o(c, VOP_PERFECTFIT_RD_SIZE);
    o.put(VopPerfectFitRDFields, VopPerfectFitRD_t{f.perfect_fit});
    return o.done(c);
}

Bytes partition_io(SimMgrCall &c)
{
    FsmDataRequestPartH_t q;
    if (Bytes r; !take(c, FsmDataRequestPartHFields, &q, FSM_DATAREQPART_H_SIZE, {}, &r))
        return r;
    if (q.partition >= c.fx.kclient.groups.size())
        return fail(c, ZR_ENOENT);
    // Only the partition number is checked; no data are read or written.
    return SimReplyFrame(c.req.data(), H);
}

// The kernel client's quota query: the records of a file (by cookie), of a
// user or group (by id, or by name: the number in decimal), or of the
// owner and group a security-descriptor key carries (low and high 32 bits).
Bytes get_quota(SimMgrCall &c)
{
    VopGetquotaH_t q;
    if (Bytes r; !take(c, VopGetquotaHFields, &q, VOP_GETQUOTA_H_SIZE, {}, &r))
        return r;
    if (c.fx.quotas_state != 1)
        return fail(c, ZR_ENOTSUPP);
    std::vector<uint64_t> ids;
    // A name that does not begin with a number gives 0, and so looks up id 0.
    uint64_t number = strtoull(q.qt_name, nullptr, 10);
    switch (q.qt_lookuptype) {
    case 1:
        if (!c.mgr.Namespace().Exists(q.qt_key))
            return fail(c, ZR_ENOENT);
        break;
    case 2:
        ids = {SimQuotaId('U', number)};
        break;
    case 3:
        ids = {SimQuotaId('G', number)};
        break;
    case 4:
        ids = {SimQuotaId('U', q.qt_key)};
        break;
    case 5:
        ids = {SimQuotaId('G', q.qt_key)};
        break;
    case 6:
        // A key of 0x0000000a00000014 asks for user 20 and group 10.
        ids = {SimQuotaId('U', q.qt_key & 0xffffffffu), SimQuotaId('G', q.qt_key >> 32)};
        break;
    default:
        return fail(c, ZR_EINVAL);
    }
    std::lock_guard<std::mutex> g(A(c).mu);
    // Put off until the mutex is held, because quota_ids reads the quota table to find the
    // directory ids.
    if (q.qt_lookuptype == 1)
        ids = quota_ids(c, q.qt_key);
    VopGetquotaRD_t rd;
    quota_records(c, ids, &rd.v1, rd.v2);
    if (c.h.subtype == VOP_GETQUOTA) {
        Out o(c, H + VOP_GETQUOTA_D_LEN);
        o.put(VopGetquotaV1RDFields, rd);
        return o.done(c);
    }
    Out o(c, H + VOP_GETQUOTA_RD_BODY);
    o.put(VopGetquotaV2RDFields, rd);
    return o.done(c);
}

// A set names the quota by its number in decimal; the usage stays.
Bytes set_quota(SimMgrCall &c)
{
    VopSetquotaH_t q;
    if (Bytes r; !take(c, VopSetquotaHFields, &q, VOP_SETQUOTA_H_SIZE, {}, &r))
        return r;
    uint8_t type = static_cast<uint8_t>(q.qt_type);
    // The limits must be both zero or both set: a soft limit of 0 with a hard limit of 100 is
    // refused.
    if ((q.qt_softlimit == 0) != (q.qt_hardlimit == 0) || (type != 'U' && type != 'G' && type != 'D' && type != 'F'))
        return fail(c, ZR_EINVAL);
    std::lock_guard<std::mutex> g(A(c).mu);
    // A record is made if there is none yet. In an existing one the timeout, too, is left alone.
    SimQuotaRec &r = A(c).quotas[SimQuotaId(type, strtoull(q.qt_name, nullptr, 10))];
    r.type = type;
    r.softlimit = q.qt_softlimit;
    r.hardlimit = q.qt_hardlimit;
    r.timelimit = q.qt_timelimit;
    return SimReplyFrame(c.req.data(), H);
}

Bytes dir_quota(SimMgrCall &c)
{
    VopDirquotaH_t q;
    if (Bytes r; !take(c, VopDirquotaHFields, &q, VOP_DIRQUOTA_H_SIZE, {}, &r))
        return r;
    SimNode n;
    VopDirquotaRD_t rd = {0};
    // These two errors travel inside a normal reply, in vop_error, and not as a failed frame, so a
    // caller has to look at the record.
    if (!c.mgr.Namespace().Get(q.did, &n))
        rd.vop_error = ZR_ENOENT;
    else if (n.attr.filetype != kDirectory)
        rd.vop_error = ZR_ENOTDIR;
    Out o(c, VOP_DIRQUOTA_RD_SIZE);
    o.put(VopDirquotaRDFields, rd);
    return o.done(c);
}

// Swapping extents: the two files trade their extents.
Bytes swap_extents(SimMgrCall &c)
{
    VopSwapExtentsH_t q;
    if (Bytes r; !take(c, VopSwapExtentsHFields, &q, VOP_SWAPEXTENTS_H_SIZE,
                        {&VopSwapExtentsH_t::primary_cookie, &VopSwapExtentsH_t::temp_cookie}, &r))
        return r;
    std::lock_guard<std::mutex> g(A(c).mu);
    // Only the maps change hands. The blocks stay taken in their groups, so the free runs need no
    // change.
    std::swap(A(c).files[q.primary_cookie].ext, A(c).files[q.temp_cookie].ext);
    Out o(c, VOP_SWAPEXTENTS_RD_SIZE);
    o.put(VopSwapExtentsRDFields, VopSwapExtentsRD_t{file_units512(c, A(c).files[q.primary_cookie])});
    return o.done(c);
}

// Swapping a range: the extents that start inside it trade places.
Bytes swap_range(SimMgrCall &c)
{
    VopSwapRangeH_t q;
    if (Bytes r; !take(c, VopSwapRangeHFields, &q, VOP_SWAPRANGE_H_SIZE,
                        {&VopSwapRangeH_t::primary_cookie, &VopSwapRangeH_t::temp_cookie}, &r))
        return r;
    std::lock_guard<std::mutex> g(A(c).mu);
    // end is exclusive: with 4096-byte blocks, offset 4096 and length 8192 give first 1 and end 3.
    uint64_t bs = block_size(c), first = q.fr_offset / bs, end = (q.fr_offset + q.length) / bs;
    auto &a = A(c).files[q.primary_cookie].ext, &b = A(c).files[q.temp_cookie].ext;
    std::map<uint64_t, SimExtent> ina, inb;
    // Both ranges are lifted out before either is put back. insert does not overwrite an existing
    // key, so an extent still in place would keep its counterpart out.
    for (auto *m : {&a, &b})
        for (auto it = m->lower_bound(first); it != m->end() && it->first < end;) {
            (m == &a ? ina : inb)[it->first] = it->second;
            it = m->erase(it);
        }
    a.insert(inb.begin(), inb.end());
    b.insert(ina.begin(), ina.end());
    Out o(c, VOP_SWAPRANGE_RD_SIZE);
    o.put(VopSwapRangeRDFields,
          VopSwapRangeRD_t{file_units512(c, A(c).files[q.primary_cookie]), q.fr_offset + q.length});
    return o.done(c);
}

// Moving a range: the source's extents that begin in it go to the target
// at the target offset (whole extents: the stand-in keeps no data);
// answered with both files' attributes and where the move ends.
Bytes move_range(SimMgrCall &c)
{
    VopMoveRangeH_t q;
    if (Bytes r; !take(c, VopMoveRangeHFields, &q, VOP_MOVERANGE_H_SIZE, {}, &r))
        return r;
    SimNode s, t;
    // Get both checks that the files exist and fetches the attributes for the reply, which is why
    // take is given no cookie fields.
    if (!c.mgr.Namespace().Get(q.source_cookie, &s) || !c.mgr.Namespace().Get(q.target_cookie, &t))
        return fail(c, ZR_ENOENT);
    {
        std::lock_guard<std::mutex> g(A(c).mu);
        uint64_t bs = block_size(c), first = q.source_froffset / bs, end = (q.source_froffset + q.length) / bs;
        uint64_t to = q.target_froffset / bs;
        auto &a = A(c).files[q.source_cookie].ext, &b = A(c).files[q.target_cookie].ext;
        for (auto it = a.lower_bound(first); it != a.end() && it->first < end;) {
            // The distance from the start of the range is kept: with first at 1 and the target at
            // 10, an extent at file block 3 lands at 12.
            b[to + (it->first - first)] = it->second;
            it = a.erase(it);
        }
    }
    VopMoveRangeRD_t rd = {s.attr, t.attr, q.source_froffset + q.length};
    Out o(c, VOP_MOVERANGE_RD_SIZE);
    o.put(VopMoveRangeRDFields, rd);
    return o.done(c);
}

constexpr uint32_t Fsm(uint8_t type) { return SimMgrCode(MSGCLASS_FSM, type); }

// The third value is the subtype, by which one message type is split over many handlers. A handler
// listed more than once reads c.h.subtype to tell its requests apart.
const SimMgrHandler kAlloc[] = {
    {Fsm(FSM_MSGTYPE_TOKEN), data_token, TOKEN_DATA_READ_V3},
    {Fsm(FSM_MSGTYPE_TOKEN), data_token, TOKEN_DATA_WRITE_V3},
    {Fsm(FSM_MSGTYPE_TOKEN), data_token, TOKEN_DATA_V4},
    {Fsm(FSM_MSGTYPE_TOKEN), data_token, TOKEN_DATA_V5},
    {Fsm(FSM_MSGTYPE_TOKEN), extent_list, TOKEN_EXTENT_LIST},
    {Fsm(FSM_MSGTYPE_TOKEN), part_token, TOKEN_PART},
    {Fsm(FSM_MSGTYPE_VOP), alloc_space, VOP_ALLOCSPACE},
    {Fsm(FSM_MSGTYPE_VOP), alloc_space_api, VOP_ALLOCSPACE_API},
    {Fsm(FSM_MSGTYPE_VOP), modify_space, VOP_MODIFYSPACE},
    {Fsm(FSM_MSGTYPE_VOP), punch_hole, VOP_PUNCHHOLE},
    {Fsm(FSM_MSGTYPE_VOP), punch_hole, VOP_PUNCHHOLE_API},
    {Fsm(FSM_MSGTYPE_VOP), perfect_fit, VOP_SETPERFECTFIT},
    {Fsm(FSM_MSGTYPE_VOP), perfect_fit, VOP_GETPERFECTFIT},
    {Fsm(FSM_MSGTYPE_PARTIO), partition_io},
    {Fsm(FSM_MSGTYPE_VOP), get_quota, VOP_GETQUOTA},
    {Fsm(FSM_MSGTYPE_VOP), get_quota, VOP_GETQUOTA_V2},
    {Fsm(FSM_MSGTYPE_VOP), set_quota, VOP_SETQUOTA},
    {Fsm(FSM_MSGTYPE_VOP), dir_quota, VOP_DIRQUOTA},
    {Fsm(FSM_MSGTYPE_VOP), swap_extents, VOP_SWAPEXTENTS},
    {Fsm(FSM_MSGTYPE_VOP), swap_range, VOP_SWAPRANGE},
    {Fsm(FSM_MSGTYPE_VOP), move_range, VOP_MOVERANGE},
};

}  // namespace

const SimMgrTable SimAllocTable = {kAlloc, sizeof kAlloc / sizeof kAlloc[0]};

bool SimAllocOneWay(const zrfsmsg_t &h) { return h.msgclass == MSGCLASS_FSM && h.type == FSM_MSGTYPE_BWMZONE; }

void SimAlloc::SetGranted(uint64_t blocks)
{
    // The SimAlloc methods below lock for themselves. A handler that already holds the mutex must
    // not call them, since std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(mu);
    granted = blocks;
}

void SimAlloc::SetUnits(uint32_t sg, const std::vector<uint32_t> &u)
{
    std::lock_guard<std::mutex> g(mu);
    // Replaces the group's whole list; part_token fits it to the stripe depth when it answers.
    units[sg] = u;
}

void SimAlloc::SetKeys(uint32_t sg, const std::vector<uint64_t> &k)
{
    std::lock_guard<std::mutex> g(mu);
    keys[sg] = k;
}

void SimAlloc::SetQuota(uint64_t id, const SimQuotaRec &q)
{
    std::lock_guard<std::mutex> g(mu);
    // Replaces the whole record with its usage, unlike set_quota, which keeps the usage.
    quotas[id] = q;
}

bool SimAlloc::Quota(uint64_t id, SimQuotaRec *out)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = quotas.find(id);
    // *out is left untouched when there is no such record.
    if (it == quotas.end())
        return false;
    *out = it->second;
    return true;
}

std::map<uint64_t, SimExtent> SimAlloc::Extents(uint64_t cookie)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = files.find(cookie);
    // A copy, so that the caller can go on reading it after the lock is released. find is used
    // because [] would create a record for an unknown file.
    return it == files.end() ? std::map<uint64_t, SimExtent>() : it->second.ext;
}

void SimAllocDropFile(SimMgrCall &c, const SimNode &gone)
{
    // Taken here, so callers must not hold the mutex.
    std::lock_guard<std::mutex> g(A(c).mu);
    // A file without a record holds no blocks, and going on would make punch_ids create one.
    if (A(c).files.count(gone.cookie) == 0)
        return;
    (void)punch_ids(c, gone.cookie, 0, UINT64_MAX, quota_ids_of(c, gone));
    // Last, because punch_ids needs the record to know which blocks to give back to their groups.
    A(c).files.erase(gone.cookie);
}

uint64_t SimAlloc::UsedBlocks()
{
    std::lock_guard<std::mutex> g(mu);
    uint64_t used = 0;
    // Groups not yet set up by ready_groups are left out, so before the first allocation request
    // the answer is 0.
    for (const Group &gr : groups)
        if (gr.ready)
            used += gr.total - group_free(gr);
    return used;
}

uint64_t SimAlloc::FreeBlocks(uint32_t sg)
{
    std::lock_guard<std::mutex> g(mu);
    // A group that does not exist yet also answers 0, so 0 does not always mean a full group.
    return sg < groups.size() ? group_free(groups[sg]) : 0;
}

void SimAlloc::FailNext(uint8_t type, uint16_t subtype, uint16_t err, int times)
{
    std::lock_guard<std::mutex> g(mu);
    // Replaces an earlier script for the same request. A count of 0 switches it off, and a
    // negative one fails every time.
    fail_next[uint32_t{type} << 16 | subtype] = Failure{err, times};
}

uint32_t SimAlloc::PerfectFit(uint64_t cookie)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = files.find(cookie);
    // A file without a record answers 0, and asking does not create one.
    return it == files.end() ? 0 : it->second.perfect_fit;
}
