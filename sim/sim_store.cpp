// The stand-alone stand-in manager's store (sim_store.h). The file: the
// mark "QVSIMST" and a version byte, then the namespace, the allocator and
// the extended node tables, every number big-endian, every attribute record
// through its own field list, and last a CRC-32 of all that precedes it.
#include "sim/sim_store.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "common/zrcrc.h"
#include "include/bytecodec.h"
#include "include/zrvoprec.h"
#include "sim/sim_manager.h"

namespace simstore {

// A list of characters rather than a string literal, so there is no terminator and sizeof is
// exactly 8. Decode compares all eight, so a file with another version byte is refused.
constexpr char kMark[8] = {'Q', 'V', 'S', 'I', 'M', 'S', 'T', 1};

// An encoder over a growing buffer, through the one byte codec.
struct Out {
    std::vector<uint8_t> b;
    // Grows the buffer by n and lets f write into the new tail. The pointer is taken after the
    // resize because that may move the storage. f should write exactly n bytes; bytes it leaves
    // out stay zero.
    template <typename F> void put(size_t n, F f)
    {
        size_t at = b.size();
        b.resize(at + n);
        ZrByteWriter w(b.data() + at, n);
        f(w);
    }
    void u8(uint8_t v) { put(1, [&](ZrByteWriter &w) { w.u8(v); }); }
    void u32(uint32_t v) { put(4, [&](ZrByteWriter &w) { w.be32(v); }); }
    void u64(uint64_t v) { put(8, [&](ZrByteWriter &w) { w.be64(v); }); }
    void raw(const void *p, size_t n) { put(n, [&](ZrByteWriter &w) { w.bytes(p, n); }); }
    // A 32-bit length, then the bytes, for strings and byte vectors alike: "abc" takes 7 bytes.
    template <typename C> void text(const C &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void attr(const VopGetattrV4D_t &a)
    {
        put(VOP_GETATTR_V4_SIZE, [&](ZrByteWriter &w) { (void)ZrEncodeFields(VopGetattrV4DFields, a, w); });
    }
};

// The decoding side; a count is believed only as far as the bytes left
// could hold that many entries.
struct In {
    ZrByteReader r;
    In(const uint8_t *p, size_t n) : r(p, n) {}
    uint8_t u8() { return r.u8(); }
    uint32_t u32() { return r.be32(); }
    uint64_t u64() { return r.be64(); }
    // least_each is the smallest encoding of one entry. With 100 bytes left and 12 per entry, 8
    // passes and 9 does not. The product is taken in 64 bits so that a large count cannot wrap and
    // pass. This bounds what callers allocate before they have read the entries.
    uint32_t count(size_t least_each)
    {
        uint32_t n = r.be32();
        if (static_cast<uint64_t>(n) * least_each > r.remaining()) {
            r.seek(r.size + 1);     // bad from here on
            return 0;
        }
        return n;
    }
    // The length is checked against the bytes left before the resize, so a damaged one cannot ask
    // for gigabytes.
    template <typename C> void text(C *s)
    {
        uint32_t n = count(1);
        s->resize(n);
        r.bytes(s->data(), n);
    }
    void attr(VopGetattrV4D_t *a) { (void)ZrDecodeFields(VopGetattrV4DFields, *a, r); }
};

} // namespace simstore

using simstore::In;
using simstore::kMark;
using simstore::Out;

// The namespace's private tables: the store is its friend.
struct SimStoreNs {
    // The lock is held throughout, so the counters match the nodes written. get must read in
    // exactly this order, as nothing in the file names a field.
    static void put(Out &o, SimNamespace &ns)
    {
        std::lock_guard<std::mutex> g(ns.mu_);
        o.u64(ns.next_cookie_);
        o.u64(ns.seq_);
        o.u64(ns.lsn_);
        o.u64(ns.opseq_);
        o.u32(static_cast<uint32_t>(ns.nodes_.size()));
        for (const auto &[cookie, n] : ns.nodes_) {
            o.u64(cookie);
            o.u64(n.parent);
            o.attr(n.attr);
            o.u8(n.orphan ? 1 : 0);
            o.text(n.target);
            o.u32(static_cast<uint32_t>(n.entries.size()));
            for (const auto &[name, child] : n.entries) {
                o.text(name);
                o.u64(child);
            }
        }
    }
    // Reads everything into locals and touches ns only after the checks, so a false return leaves
    // the namespace as it was.
    static bool get(In &in, SimNamespace &ns)
    {
        std::map<uint64_t, SimNode> nodes;
        // Declarators in one declaration are initialised left to right, so these four reads follow
        // the order in which put wrote them.
        uint64_t next = in.u64(), seq = in.u64(), lsn = in.u64(), opseq = in.u64();
        // The least a node takes: cookie, parent, attributes, orphan byte, and the lengths of an
        // empty target and an empty entry list. A field added to put must be added here too.
        uint32_t count = in.count(8 + 8 + VOP_GETATTR_V4_SIZE + 1 + 4 + 4);
        for (uint32_t i = 0; i < count && in.r.ok(); i++) {
            SimNode n;
            n.cookie = in.u64();
            n.parent = in.u64();
            in.attr(&n.attr);
            n.orphan = in.u8() != 0;
            in.text(&n.target);
            uint32_t names = in.count(4 + 8);
            for (uint32_t k = 0; k < names && in.r.ok(); k++) {
                std::string name;
                in.text(&name);
                n.entries[name] = in.u64();
            }
            nodes[n.cookie] = std::move(n);
        }
        // A read past the end is noticed here at the latest. The tree must also have its root, and
        // the next cookie must lie above the root's so that a new node cannot take it.
        if (!in.r.ok() || nodes.count(SimNamespace::kRoot) == 0 || next <= SimNamespace::kRoot)
            return false;
        std::lock_guard<std::mutex> g(ns.mu_);
        // The old nodes end up in the local map, which is declared before the guard and so is
        // freed after the unlock.
        ns.nodes_.swap(nodes);
        ns.next_cookie_ = next;
        ns.seq_ = seq;
        ns.lsn_ = lsn;
        ns.opseq_ = opseq;
        // These two are not stored; what they hold belongs to the nodes just replaced.
        ns.changes_.clear();
        ns.freed_.clear();
        return true;
    }
};

namespace {

void put_namespace(Out &o, SimNamespace &ns) { SimStoreNs::put(o, ns); }
bool get_namespace(In &in, SimNamespace &ns) { return SimStoreNs::get(in, ns); }

// Groups go out by position, without an index, while files and quotas carry their keys. Each list
// is preceded by its count, which get_alloc needs to find where the next one begins.
void put_alloc(Out &o, SimAlloc &a)
{
    std::lock_guard<std::mutex> g(a.mu);
    o.u64(a.granted);
    o.u32(static_cast<uint32_t>(a.groups.size()));
    for (const SimAlloc::Group &gr : a.groups) {
        o.u8(gr.ready ? 1 : 0);
        o.u64(gr.total);
        o.u32(static_cast<uint32_t>(gr.free.size()));
        for (const auto &[first, blocks] : gr.free) {
            o.u64(first);
            o.u64(blocks);
        }
    }
    o.u32(static_cast<uint32_t>(a.files.size()));
    for (const auto &[cookie, f] : a.files) {
        o.u64(cookie);
        o.u64(f.size_seqno);
        o.u32(f.perfect_fit);
        o.u32(static_cast<uint32_t>(f.ext.size()));
        for (const auto &[fb, e] : f.ext) {
            o.u64(fb);
            o.u32(e.sg);
            o.u64(e.base);
            o.u64(e.end);
            o.u32(e.flags);
        }
    }
    o.u32(static_cast<uint32_t>(a.quotas.size()));
    for (const auto &[id, q] : a.quotas) {
        o.u64(id);
        o.u8(q.type);
        o.u64(q.softlimit);
        o.u64(q.hardlimit);
        o.u64(q.usage);
        o.u32(q.timeout);
        o.u32(q.timelimit);
    }
}

// Follows the same plan as the namespace: decode into locals, check once, then swap under the
// lock.
bool get_alloc(In &in, SimAlloc &a)
{
    uint64_t granted = in.u64();
    // The vector is sized at once from the count, which is bounded at 13 bytes a group: the ready
    // byte, the total and the number of free runs.
    std::vector<SimAlloc::Group> groups(in.count(1 + 8 + 4));
    for (SimAlloc::Group &gr : groups) {
        gr.ready = in.u8() != 0;
        gr.total = in.u64();
        uint32_t runs = in.count(16);
        for (uint32_t i = 0; i < runs && in.r.ok(); i++) {
            // Read in a statement of its own: in an assignment the right side is evaluated first,
            // so reading both in one would take the length for the start.
            uint64_t first = in.u64();
            gr.free[first] = in.u64();
        }
    }
    std::map<uint64_t, SimAlloc::File> files;
    uint32_t nfiles = in.count(8 + 8 + 4 + 4);
    for (uint32_t i = 0; i < nfiles && in.r.ok(); i++) {
        // The key is read first and the fields then go through the reference, which stays valid as
        // the map grows.
        SimAlloc::File &f = files[in.u64()];
        f.size_seqno = in.u64();
        f.perfect_fit = in.u32();
        uint32_t n = in.count(8 + 4 + 8 + 8 + 4);
        for (uint32_t k = 0; k < n && in.r.ok(); k++) {
            uint64_t fb = in.u64();
            SimExtent &e = f.ext[fb];
            e.sg = in.u32();
            e.base = in.u64();
            e.end = in.u64();
            e.flags = in.u32();
        }
    }
    std::map<uint64_t, SimQuotaRec> quotas;
    // 41 bytes: the id, the type byte, three 64-bit amounts and two 32-bit times.
    uint32_t nq = in.count(8 + 1 + 8 * 3 + 8);
    for (uint32_t i = 0; i < nq && in.r.ok(); i++) {
        SimQuotaRec &q = quotas[in.u64()];
        q.type = in.u8();
        q.softlimit = in.u64();
        q.hardlimit = in.u64();
        q.usage = in.u64();
        q.timeout = in.u32();
        q.timelimit = in.u32();
    }
    // The loops merely stop on a bad read; this is where it turns into a failure, before the
    // allocator is touched.
    if (!in.r.ok())
        return false;
    std::lock_guard<std::mutex> g(a.mu);
    a.granted = granted;
    a.groups.swap(groups);
    a.files.swap(files);
    a.quotas.swap(quotas);
    return true;
}

void put_xnode(Out &o, SimXnode &x)
{
    std::lock_guard<std::mutex> g(x.mu);
    o.u32(static_cast<uint32_t>(x.xattrs.size()));
    for (const auto &[cookie, names] : x.xattrs) {
        o.u64(cookie);
        o.u32(static_cast<uint32_t>(names.size()));
        for (const auto &[name, value] : names) {
            o.text(name);
            o.text(value);
        }
    }
    o.u32(static_cast<uint32_t>(x.descriptors.size()));
    for (const auto &[key, d] : x.descriptors) {
        o.u64(key);
        o.text(d);
    }
}

// The attribute names are kept per cookie, so the inner count bounds one node's names and the
// outer one the nodes. Both tables are swapped in together under the lock.
bool get_xnode(In &in, SimXnode &x)
{
    std::map<uint64_t, std::map<std::string, std::vector<uint8_t>>> xattrs;
    uint32_t n = in.count(8 + 4);
    for (uint32_t i = 0; i < n && in.r.ok(); i++) {
        auto &names = xattrs[in.u64()];
        uint32_t k = in.count(4 + 4);
        for (uint32_t j = 0; j < k && in.r.ok(); j++) {
            std::string name;
            in.text(&name);
            // Decodes straight into the map's value; a name that occurs twice keeps the later
            // value.
            in.text(&names[name]);
        }
    }
    std::map<uint64_t, std::vector<uint8_t>> descriptors;
    uint32_t nd = in.count(8 + 4);
    // The key is read while the argument is evaluated, so before text reads the length and the
    // bytes that follow it.
    for (uint32_t i = 0; i < nd && in.r.ok(); i++)
        in.text(&descriptors[in.u64()]);
    if (!in.r.ok())
        return false;
    std::lock_guard<std::mutex> g(x.mu);
    x.xattrs.swap(xattrs);
    x.descriptors.swap(descriptors);
    return true;
}

uint32_t crc_of(const uint8_t *p, size_t n) { return Crc32(p, static_cast<long>(n)); }

// write may take only part of the buffer, so this goes on from where it stopped, and repeats a
// call that a signal interrupted.
bool write_all(int fd, const std::vector<uint8_t> &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

SimStore::SimStore(const std::string &dir) : dir_(dir), path_(dir + "/manager.state") {}

// Each put locks its own table and releases it before the next, so no two of these locks are held
// at once. The order of the tables is part of the format.
std::vector<uint8_t> SimStore::Encode(SimManager &m)
{
    Out o;
    o.raw(kMark, sizeof kMark);
    put_namespace(o, m.Namespace());
    put_alloc(o, m.alloc);
    put_xnode(o, m.xnode);
    // The sum is worked out before u32 grows the buffer, so it covers the mark and the tables but
    // not itself.
    o.u32(crc_of(o.b.data(), o.b.size()));
    return o.b;
}

// Checks the mark, then the checksum, then that the tables decode, and only then changes m.
bool SimStore::Decode(const std::vector<uint8_t> &bytes, SimManager &m)
{
    // At least 12 bytes, the mark and the checksum; without this test the subtraction below could
    // wrap.
    if (bytes.size() < sizeof kMark + 4 || memcmp(bytes.data(), kMark, sizeof kMark) != 0)
        return false;
    size_t body = bytes.size() - 4;
    ZrByteReader tail(bytes.data() + body, 4);
    if (tail.be32() != crc_of(bytes.data(), body))
        return false;
    // Ends before the checksum, so its four bytes cannot be read as table data.
    In in(bytes.data(), body);
    in.r.skip(sizeof kMark);
    // Each table is taken only once all of them read well: decode into a
    // scratch manager first.
    SimManager scratch;
    // Bytes left over after the last table are an error too: the reader and the writer would then
    // disagree on the format.
    if (!get_namespace(in, scratch.Namespace()) || !get_alloc(in, scratch.alloc) || !get_xnode(in, scratch.xnode) ||
        in.r.remaining() != 0)
        return false;
    // The same bytes pass the same checks a second time. Decoding into m directly could replace
    // the namespace and then fail on the allocator, leaving tables that do not belong together.
    In again(bytes.data(), body);
    again.r.skip(sizeof kMark);
    return get_namespace(again, m.Namespace()) && get_alloc(again, m.alloc) && get_xnode(again, m.xnode);
}

bool SimStore::Load(SimManager &m, std::string *why)
{
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file yet is a first start, not an error: m stays as it is, and last_ stays empty, so
        // the first Save writes.
        if (errno == ENOENT)
            return true;
        *why = path_ + ": " + strerror(errno);
        return false;
    }
    std::vector<uint8_t> b;
    uint8_t chunk[65536];
    ssize_t n;
    // An interrupted read is repeated; the loop ends at end of file with n at 0, or on a real
    // error with n below 0.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            b.insert(b.end(), chunk, chunk + n);
    // Kept before close, which may change errno.
    int err = n < 0 ? errno : 0;
    close(fd);
    if (err != 0) {
        *why = path_ + ": " + strerror(err);
        return false;
    }
    if (!Decode(b, m)) {
        *why = path_ + ": damaged";
        return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    // What the disk now holds, so a Save with nothing changed since has nothing to write.
    last_ = std::move(b);
    return true;
}

// Writes a new file beside the old one, syncs it, renames it over the old one and syncs the
// directory. A crash on the way leaves either the old state or the new one under the real name,
// not a part of one.
bool SimStore::Save(SimManager &m, std::string *why)
{
    std::vector<uint8_t> b = Encode(m);
    // Taken after Encode, so the table locks are not held together with this one. It also keeps
    // two saves from writing the same temporary file.
    std::lock_guard<std::mutex> g(mu_);
    if (b == last_)
        return true;
    // In the same directory, since rename cannot move a file to another file system.
    std::string tmp = path_ + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = tmp + ": " + strerror(errno);
        return false;
    }
    // The contents must be on disk before the rename; otherwise a crash could leave the real name
    // on a file whose data never arrived.
    bool ok = write_all(fd, b) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (ok && rename(tmp.c_str(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) {
        // The rename itself must reach the disk before the answer goes.
        int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = dfd >= 0 && fsync(dfd) == 0;
        err = errno;
        if (dfd >= 0)
            close(dfd);
    }
    // last_ is left alone on failure, so the next Save tries again even if the state has not
    // changed, including when only the directory sync failed.
    if (!ok) {
        *why = path_ + ": " + strerror(err);
        return false;
    }
    last_ = std::move(b);
    return true;
}
