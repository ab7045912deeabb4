// The stand-in manager's namespace and its answers to node operations: one
// small handler per operation, each decoding its request and encoding its
// reply through the records' field lists (include/zrvoprec.h).
#include "sim/sim_namespace.h"
#include <algorithm>
#include <ctime>
#include "include/zrerror.h"
#include "sim/sim_manager.h"
#include "sim/simcore.h"

namespace {

// Keeps a tree of files, directories and symbolic links in memory and answers the client requests
// that read or change it. Answer takes the lock, finds the handler for the subtype in kVops and
// lets it decode the request, work on the nodes and encode a reply. Handlers run with mu_ held, so
// they may call only the helpers that do not lock, such as Find, Dir, AddNode, Touch and Unlink;
// the public methods lock for themselves. Changes gather in changes_ under the connection that
// made them until TakeChanges, and freed nodes in freed_ until node_operation has them cleaned up.
constexpr size_t H = ZRFSMSG_HDR_SIZE;
constexpr uint32_t kNameMax = 255;
// A create answer's flag: the new file is open for its creator too.
constexpr uint32_t kCreateOpened = 0x80000000u;

using Bytes = std::vector<uint8_t>;

Bytes fail(SimNamespace::Call &c, uint16_t err) { return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, err); }

template <typename F, typename T> bool decode(SimNamespace::Call &c, F fields, T *rec, size_t size)
{
    // Sizes here count from the start of the message, header included, so the same constant is
    // also the offset of a name that follows the record.
    return zrfsmsg_get_body(fields, rec, c.req.data(), c.req.size(), size) == 0;
}

// A reply of size bytes carrying one record behind the header.
template <typename F, typename T> Bytes reply(SimNamespace::Call &c, F fields, const T &rec, size_t size)
{
    // The size includes the header: a record of one 64-bit cookie is H + 8.
    Bytes r = SimReplyFrame(c.req.data(), size);
    if (zrfsmsg_put_body(fields, rec, r.data(), r.size(), size) != 0)
        return fail(c, ZR_EIO);
    return r;
}

// "__ZRFS_Handle." and the 24 bytes of a file handle in hexadecimal: the
// client asks for such a name when the node is not in its cache, and the
// manager finds the node by the handle's inode and generation.
bool handle_name(const std::string &name, uint64_t *ino, uint32_t *gen)
{
    // The prefix has 14 characters, so only a name of exactly 62 can match: 14 and two digits for
    // each of 24 bytes.
    static const std::string prefix = "__ZRFS_Handle.";
    if (name.size() != prefix.size() + 48 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    uint8_t b[24];
    for (size_t i = 0; i < 24; i++) {
        int v = 0;
        for (size_t k = 0; k < 2; k++) {
            char ch = name[prefix.size() + 2 * i + k];
            int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 0;
            // Two digits make a byte, high one first: "3f" is 3 * 16 + 15 = 63.
            v = v * 16 + d;
        }
        b[i] = static_cast<uint8_t>(v);
    }
    *gen = 0;
    // Bytes 12 to 15 are the generation and 16 to 23 the inode, both with the highest byte first:
    // 00 00 01 02 gives 258.
    for (size_t i = 12; i < 16; i++)
        *gen = (*gen << 8) | b[i];
    *ino = 0;
    for (size_t i = 16; i < 24; i++)
        *ino = (*ino << 8) | b[i];
    return true;
}

// The NUL-terminated text at off, which must end within the message.
bool text_at(SimNamespace::Call &c, size_t off, std::string *out)
{
    // Checked before the iterator is formed, since one past the end of the buffer would be
    // undefined.
    if (off >= c.req.size())
        return false;
    auto b = c.req.begin() + static_cast<std::ptrdiff_t>(off);
    // The search stops at the end of the message, so a name without its NUL fails instead of
    // running on.
    auto z = std::find(b, c.req.end(), uint8_t{0});
    if (z == c.req.end())
        return false;
    out->assign(b, z);
    return true;
}

// The older attribute record: the common fields. It has no subdirectory
// count, so a directory's entry count there is its link count (what a
// client takes as both).
VopGetattrV2D_t older_attr(const VopGetattrV4D_t &s)
{
    uint32_t nchildren = s.filetype == VOP_FILETYPE_DIR ? s.nsubdirs : s.nchildren;
    // Filled by position, so the values must stay in the order in which the record declares its
    // fields.
    return VopGetattrV2D_t{s.filetype, s.fsid,       s.attr_flags, s.misc_flags,   s.events,        nchildren,
                           s.mode,     s.uid,        s.gid,        s.size,         s.blocks,        s.seqno,
                           s.atime,    s.ctime,      s.mtime,      s.gen,          s.user_flags,    s.nt_sd_key,
                           s.affinity, s.owner_zruuid, s.project_zruuid};
}

// "." and ".." are answered by lookup before it reads the entries, so an entry of that name could
// never be found. Length is not judged here; callers compare it with kNameMax so that they can
// give it an error of its own.
bool bad_name(const std::string &n) { return n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos; }

// Looks only at the file type bits: 0060644 & 0170000 is 0060000, which gives 3. Bits not listed,
// those of a directory or symbolic link included, give 1, the type Mkfile uses.
uint8_t type_of_mode(uint32_t mode)
{
    switch (mode & 0170000) {
    case 0060000:
        return 3;
    case 0020000:
        return 4;
    case 0010000:
        return 6;
    case 0140000:
        return 8;
    default:
        return 1;
    }
}

} // namespace

// The handlers, with access to the namespace's state (its lock is held).
struct SimNsOps {
    static Bytes lookup(SimNamespace::Call &c);
    static Bytes getattr(SimNamespace::Call &c);
    static Bytes setattr(SimNamespace::Call &c);
    static Bytes resync(SimNamespace::Call &c);
    static Bytes open(SimNamespace::Call &c);
    static Bytes close(SimNamespace::Call &c);
    static Bytes create(SimNamespace::Call &c);
    static Bytes remove(SimNamespace::Call &c);
    static Bytes rename(SimNamespace::Call &c);
    static Bytes link(SimNamespace::Call &c);
    static Bytes symlink(SimNamespace::Call &c);
    static Bytes readlink(SimNamespace::Call &c);
    static Bytes fullpath(SimNamespace::Call &c);
    static Bytes named_stream(SimNamespace::Call &c);

    // A node made again for a client after a failover that lost it: when
    // the old cookie is free, the new node takes it (and its generation)
    // back. The cookie the name now leads to.
    static uint64_t take_back(SimNamespace::Call &c, SimNode *d, const std::string &name, uint64_t cookie,
                              uint64_t old, uint32_t gen)
    {
        // With no old cookie, or one still in use, the node keeps the cookie AddNode just gave it.
        if (old == 0 || c.ns.Find(old) != nullptr)
            return cookie;
        // Copied out before the erase destroys it. The map key, the node's own cookie and the
        // directory entry must agree, so all three change: a node made as 90 that was 41 ends up
        // under 41 everywhere. It was only just made, so no child names 90 as its parent.
        // References to the node taken earlier are dead afterwards.
        SimNode moved = c.ns.nodes_[cookie];
        c.ns.nodes_.erase(cookie);
        moved.cookie = old;
        moved.attr.gen = gen;
        c.ns.nodes_[old] = moved;
        d->entries[name] = old;
        return old;
    }

    // The directory a new name goes into, or null with the failure to
    // answer in *out (the name's own existence is the caller's to judge).
    static SimNode *dir_for_name(SimNamespace::Call &c, uint64_t dir, const std::string &name, Bytes *out)
    {
        // Length is judged before content, so a name that is both too long and contains a slash is
        // answered as too long.
        uint16_t err = 0;
        SimNode *d = c.ns.Dir(dir, &err);
        if (d == nullptr)
            *out = fail(c, err);
        else if (name.size() > kNameMax)
            *out = fail(c, ZR_ENAMETOOLONG);
        else if (bad_name(name))
            *out = fail(c, ZR_EINVAL);
        else
            return d;
        return nullptr;
    }

    // The request's record and the node its cookie field names, or null
    // with the failure to answer in *out.
    template <typename F, typename T>
    static SimNode *node_of(SimNamespace::Call &c, F fields, T *q, size_t size, uint64_t T::*cookie, Bytes *out)
    {
        // The member pointer says which field of the record holds the cookie, which lets requests
        // of different layouts share this lookup. After ENOENT the decoded record is still in *q,
        // and open reads it there.
        if (!decode(c, fields, q, size)) {
            *out = fail(c, ZR_EINVAL);
            return nullptr;
        }
        SimNode *n = c.ns.Find(q->*cookie);
        if (n == nullptr)
            *out = fail(c, ZR_ENOENT);
        return n;
    }
};

namespace {

// A create subtype plus one makes a directory; the handler tells the versions and kinds apart from
// the subtype in the header. Answer scans all rows and keeps the last match, so a subtype belongs
// in one row only.
const SimNsHandler kVops[] = {
    {VOP_LOOKUP, SimNsOps::lookup},          {VOP_GETATTR, SimNsOps::getattr},
    {VOP_SETATTR, SimNsOps::setattr},        {VOP_RESYNC, SimNsOps::resync},
    {VOP_RESYNC_V2, SimNsOps::resync},       {VOP_OPEN, SimNsOps::open},
    {VOP_CLOSE, SimNsOps::close},            {VOP_CLOSE_BLOCKLET, SimNsOps::close},
    {VOP_CREATE_V4, SimNsOps::create},       {VOP_CREATE_V4 + 1, SimNsOps::create},
    {VOP_CREATE_V5, SimNsOps::create},       {VOP_CREATE_V5 + 1, SimNsOps::create},
    {VOP_CREATE_V6, SimNsOps::create},       {VOP_CREATE_V6 + 1, SimNsOps::create},
    {VOP_REMOVE, SimNsOps::remove},          {VOP_REMOVE_DIR, SimNsOps::remove},
    {VOP_RENAME, SimNsOps::rename},          {VOP_LINK, SimNsOps::link},
    {VOP_SYMLINK, SimNsOps::symlink},        {VOP_SYMLINK_V2, SimNsOps::symlink},
    {VOP_READLINK, SimNsOps::readlink},      {VOP_FULLPATH, SimNsOps::fullpath},
    {VOP_FULLPATH_V2, SimNsOps::fullpath},   {VOP_NAMEDSTREAM, SimNsOps::named_stream},
};

} // namespace

// ---------------------------------------------------------------------------
// The tree.

SimNamespace::SimNamespace()
{
    SimNode &root = nodes_[kRoot];
    root.cookie = kRoot;
    // The root is its own parent. That ends the upward walk in rename, and makes ".." in the root
    // lead back to the root.
    root.parent = kRoot;
    root.attr.filetype = VOP_FILETYPE_DIR;
    root.attr.mode = 0755;
    root.attr.gen = kGen;
    // An empty directory counts 2, and each subdirectory adds one.
    root.attr.nsubdirs = 2;
    root.attr.crttime = now_;
    Touch(root);
}

// The made-up clock counts one second per change, so two changes never share a time. With now_ at
// 100, Stamp(true) gives 101 and a following Stamp(false) gives 101 again. The real clock ignores
// the argument.
tmspec_t SimNamespace::Stamp(bool change)
{
    if (!real_clock_)
        return {change ? ++now_ : now_, 0};
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// Every change ends here, after its fields are set: the node gets a fresh sequence number and
// change time and is noted for the other clients. Without content the modification time stays, as
// for a change of owner. The caller holds mu_.
void SimNamespace::Touch(SimNode &n, bool content)
{
    n.attr.seqno = ++seq_;
    n.attr.ctime = Stamp();
    if (content)
        n.attr.mtime = n.attr.ctime;
    // A directory's links: its entry in the parent, its own "." and the
    // ".." of each subdirectory (nsubdirs is kept as 2 + subdirectories).
    if (n.attr.filetype == VOP_FILETYPE_DIR)
        n.attr.nchildren = n.attr.nsubdirs;
    Noted(n.cookie, n.attr, false);
}

// One entry is kept per node and origin. A second change by the same connection overwrites the
// attributes but leaves the renamed mark, so ten changes to a file still tell the others once.
void SimNamespace::Noted(uint64_t cookie, const VopGetattrV4D_t &attr, bool removed)
{
    for (Change &c : changes_)
        if (c.cookie == cookie && c.origin == origin_) {
            c.attr = attr;
            c.removed = removed;
            return;
        }
    changes_.push_back({cookie, attr, removed, false, origin_});
}

// The node's change made by the request in hand: the other clients are told
// only that its name went.
void SimNamespace::MarkRenamed(uint64_t cookie)
{
    // Marks only what is already noted, so it has to come after the Touch of the same node.
    for (Change &c : changes_)
        if (c.cookie == cookie && c.origin == origin_)
            c.renamed = true;
}

std::vector<SimNamespace::Change> SimNamespace::TakeChanges(int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Change> out, kept;
    // Changes made under origin -1 go to whoever asks first. With origins 3, -1 and 5 waiting,
    // TakeChanges(3) returns the first two and leaves the last.
    for (Change &c : changes_)
        (c.origin == conn || c.origin == -1 ? out : kept).push_back(c);
    changes_.swap(kept);
    // A handler may set fields after it stamped the node: send them as left.
    for (Change &c : out) {
        // A removed node can no longer be looked up, so its entry keeps the attributes noted when
        // it was freed.
        SimNode *n = c.removed ? nullptr : Find(c.cookie);
        if (n != nullptr)
            c.attr = n->attr;
    }
    return out;
}

// Takes no lock; the caller holds mu_. Cookie 0 stands for no node, and callers pass it on purpose
// to get null.
SimNode *SimNamespace::Find(uint64_t cookie)
{
    auto it = nodes_.find(cookie);
    return it == nodes_.end() ? nullptr : &it->second;
}

SimNode *SimNamespace::Dir(uint64_t cookie, uint16_t *err)
{
    // *err is set on every path, to 0 on success, so a caller may test either it or the pointer.
    SimNode *d = Find(cookie);
    *err = d == nullptr ? ZR_ENOENT : d->attr.filetype != VOP_FILETYPE_DIR ? ZR_ENOTDIR : 0;
    return *err == 0 ? d : nullptr;
}

void SimNamespace::EventsOnCreate(const std::string &name, uint32_t events)
{
    std::lock_guard<std::mutex> g(mu_);
    // Applies to every node of this name made later, in whatever directory, and is not used up by
    // the first.
    create_events_[name] = events;
}

// The caller holds mu_. Returns 0 and changes nothing when the directory is missing or the name is
// bad, too long or taken. Otherwise the node is entered, stamped and noted together with its
// directory.
uint64_t SimNamespace::AddNode(uint64_t dir, const std::string &name, uint8_t type, uint32_t mode)
{
    uint16_t err;
    SimNode *d = Dir(dir, &err);
    if (d == nullptr || bad_name(name) || name.size() > kNameMax || d->entries.count(name))
        return 0;
    uint64_t cookie = next_cookie_++;
    SimNode &n = nodes_[cookie];
    n.cookie = cookie;
    n.parent = dir;
    n.attr.filetype = type;
    // The kind of file lives in filetype, so only the permission bits are kept: 0100644 becomes
    // 0644.
    n.attr.mode = mode & 07777;
    n.attr.gen = kGen;
    // For other nodes nchildren is the link count and starts at 1. For a directory Touch sets it
    // from nsubdirs, which starts at 2.
    n.attr.nchildren = type == 2 ? 0 : 1;
    n.attr.nsubdirs = type == 2 ? 2 : 0;
    // Read without moving the clock; the Touch further down advances it for the change itself.
    n.attr.atime = Stamp(false);
    n.attr.crttime = n.attr.atime.tv_sec;
    if (auto ev = create_events_.find(name); ev != create_events_.end())
        n.attr.events = ev->second;
    d->entries[name] = cookie;
    // Counted before the directory's Touch, which copies this number into its link count.
    if (type == 2)
        d->attr.nsubdirs++;
    Touch(n);
    Touch(*d);
    return cookie;
}

// Takes one name away and returns the node's attributes as they were left. The target may be
// erased on the way out, so callers must not use their reference afterwards, or must look it up
// again by cookie. remove and rename make sure beforehand that a directory is empty.
VopGetattrV4D_t SimNamespace::Unlink(SimNode &dir, const std::string &name, SimNode &target)
{
    dir.entries.erase(name);
    if (target.attr.filetype == VOP_FILETYPE_DIR)
        dir.attr.nsubdirs--;
    Touch(dir);
    // Another name still leads to the file, so it only loses a link: two names become one and the
    // node stays.
    if (target.attr.filetype != VOP_FILETYPE_DIR && target.attr.nchildren > 1) {
        target.attr.nchildren--;
        Touch(target);
        return target.attr;
    }
    target.attr.nchildren = 0;
    // A removed directory has no links left either: its record must say so
    // (Touch takes a directory's links from its subdirectory count).
    if (target.attr.filetype == VOP_FILETYPE_DIR)
        target.attr.nsubdirs = 0;
    Touch(target);
    // Copied now because Free erases the node this refers to.
    VopGetattrV4D_t last = target.attr;
    if (target.attr.filetype != VOP_FILETYPE_DIR && target.opens > 0) {
        // Still open somewhere: its data stays readable and writable there.
        // The other clients only forget the name.
        target.orphan = true;
        MarkRenamed(target.cookie);
        return last;
    }
    Free(target);
    return last;
}

void SimNamespace::Free(SimNode &n)
{
    // Noted first, while the attributes can still be read. The node is then copied to freed_,
    // because its owner's space and extended attributes are cleaned up after the lock is gone.
    Noted(n.cookie, n.attr, true);
    freed_.push_back(n);
    nodes_.erase(n.cookie);
}

// Ends the opens one connection holds on a node, all of them at once. With opens at 3, two of them
// by connection 4, its close takes off 2 and leaves 1. Without a connection a single open is taken
// off and open_by is not touched, so the count there can exceed opens; the min keeps the
// subtraction from going below zero. Returns whether there was anything to end.
bool SimNamespace::EndOpen(SimNode &n, int conn)
{
    uint32_t held = n.opens > 0 ? 1 : 0;
    if (conn >= 0) {
        auto it = n.open_by.find(conn);
        held = it == n.open_by.end() ? 0 : std::min(it->second, n.opens);
        if (it != n.open_by.end())
            n.open_by.erase(it);
    }
    n.opens -= held;
    return held != 0;
}

std::vector<SimNode> SimNamespace::TakeFreed()
{
    std::lock_guard<std::mutex> g(mu_);
    // The swap hands each freed node to exactly one caller, even when several requests finish
    // together.
    std::vector<SimNode> out;
    out.swap(freed_);
    return out;
}

// Climbs from the node to the root by parent and puts each name in front: "/b" first, then "/a/b".
// The depth limit ends the climb even if the parents formed a ring. An empty result means no path;
// the root itself gives "/".
std::string SimNamespace::PathOf(uint64_t cookie)
{
    std::string path;
    for (int depth = 0; cookie != kRoot && depth < 256; depth++) {
        SimNode *n = Find(cookie);
        if (n == nullptr)
            return std::string();
        SimNode *p = Find(n->parent);
        if (p == nullptr)
            return std::string();
        std::string name;
        // Entries are keyed by name, so finding a name by cookie means reading them all. When one
        // directory has two names for the file, the later one in name order is used.
        for (const auto &e : p->entries)
            if (e.second == cookie)
                name = e.first;
        if (name.empty())
            return std::string();   // removed, still open: no path leads to it
        path = "/" + name + path;
        cookie = n->parent;
    }
    return path.empty() ? "/" : path;
}

uint64_t SimNamespace::Mkdir(uint64_t dir, const std::string &name, uint32_t mode)
{
    std::lock_guard<std::mutex> g(mu_);
    return AddNode(dir, name, 2, mode);
}

uint64_t SimNamespace::Mkfile(uint64_t dir, const std::string &name, uint32_t mode, uint64_t size)
{
    std::lock_guard<std::mutex> g(mu_);
    uint64_t c = AddNode(dir, name, 1, mode);
    // Set after AddNode has stamped the node, so no second change is counted; TakeChanges reads
    // the attributes afresh and still sends this size.
    if (c != 0)
        nodes_[c].attr.size = size;
    return c;
}

uint64_t SimNamespace::Mksymlink(uint64_t dir, const std::string &name, const std::string &target)
{
    std::lock_guard<std::mutex> g(mu_);
    uint64_t c = AddNode(dir, name, 5, 0777);
    if (c != 0) {
        nodes_[c].target = target;
        // A symbolic link's size is the length of its target, without a terminator.
        nodes_[c].attr.size = target.size();
    }
    return c;
}

// Takes a name away without a client having asked, to play a loss in a failover. A file that has
// another name stays under that one.
bool SimNamespace::Lose(uint64_t dir, const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    uint16_t err = 0;
    SimNode *d = Dir(dir, &err);
    // The empty iterator only fills the other branch; the next line tests d before it looks at it.
    auto it = d != nullptr ? d->entries.find(name) : std::map<std::string, uint64_t>::iterator{};
    SimNode *n = d != nullptr && it != d->entries.end() ? Find(it->second) : nullptr;
    if (n == nullptr)
        return false;
    // Kept aside because Unlink may erase the node that n points to.
    uint64_t cookie = n->cookie;
    (void)Unlink(*d, name, *n);
    // What a failover loses goes whole, open or not.
    if (SimNode *left = Find(cookie); left != nullptr && left->orphan)
        Free(*left);
    return true;
}

uint16_t SimNamespace::Link(uint64_t dir, const std::string &name, uint64_t cookie)
{
    std::lock_guard<std::mutex> g(mu_);
    uint16_t err = 0;
    SimNode *d = Dir(dir, &err);
    SimNode *n = Find(cookie);
    if (d == nullptr)
        return err;
    if (n == nullptr)
        return ZR_ENOENT;
    if (n->attr.filetype == VOP_FILETYPE_DIR)
        return ZR_EPERM;
    // An orphan has lost its last name and is freed at its last close, so a name given now would
    // lead nowhere.
    if (n->orphan)
        return ZR_ENOENT;
    if (bad_name(name) || name.size() > kNameMax)
        return ZR_EINVAL;
    if (d->entries.count(name))
        return ZR_EEXIST;
    d->entries[name] = cookie;
    // Unlink frees a node only when its count is down to one, so each further name must be counted
    // here.
    n->attr.nchildren++;
    Touch(*n);
    Touch(*d);
    return 0;
}

// Reads the entries alone, unlike the lookup handler: "." and ".." and handle names are not found.
// Something that is not a directory has no entries and gives 0.
uint64_t SimNamespace::Lookup(uint64_t dir, const std::string &name)
{
    std::lock_guard<std::mutex> g(mu_);
    SimNode *d = Find(dir);
    if (d == nullptr)
        return 0;
    auto it = d->entries.find(name);
    return it == d->entries.end() ? 0 : it->second;
}

bool SimNamespace::Get(uint64_t cookie, SimNode *out)
{
    std::lock_guard<std::mutex> g(mu_);
    SimNode *n = Find(cookie);
    // A copy taken under the lock, so the caller can read it while requests go on changing the
    // tree.
    if (n != nullptr)
        *out = *n;
    return n != nullptr;
}

uint64_t SimNamespace::DirSeq(uint64_t dir)
{
    std::lock_guard<std::mutex> g(mu_);
    SimNode *d = Find(dir);
    return d != nullptr && d->attr.filetype == VOP_FILETYPE_DIR ? d->attr.seqno : 0;
}

// The entries and the sequence number are read under one lock, so they belong together. A caller
// can later compare the number with DirSeq to see whether the listing still holds. On failure
// neither output is touched.
bool SimNamespace::ListDir(uint64_t dir, std::vector<SimDirEntry> *out, uint64_t *seqno)
{
    std::lock_guard<std::mutex> g(mu_);
    SimNode *d = Find(dir);
    if (d == nullptr || d->attr.filetype != VOP_FILETYPE_DIR)
        return false;
    out->clear();
    out->reserve(d->entries.size());
    for (const auto &e : d->entries) {
        SimNode *n = Find(e.second);
        // An entry whose node is missing is still listed, with type 0.
        out->push_back({e.first, e.second, n != nullptr ? n->attr.filetype : uint8_t{0}});
    }
    *seqno = d->attr.seqno;
    return true;
}

bool SimNamespace::Exists(uint64_t cookie)
{
    std::lock_guard<std::mutex> g(mu_);
    return Find(cookie) != nullptr;
}

// Gives the node a new sequence number and change time like Touch, but leaves the modification
// time alone.
void SimNamespace::AttrsChanged(uint64_t cookie)
{
    std::lock_guard<std::mutex> g(mu_);
    SimNode *n = Find(cookie);
    if (n == nullptr)
        return;
    n->attr.seqno = ++seq_;
    n->attr.ctime = Stamp();
    Noted(n->cookie, n->attr, false);
}

// Neither stamps the node nor notes a change, so other clients are not told of a new block count.
void SimNamespace::SetBlocks(uint64_t cookie, uint64_t blocks)
{
    std::lock_guard<std::mutex> g(mu_);
    if (SimNode *n = Find(cookie))
        n->attr.blocks = blocks;
}

void SimNamespace::TakeSize(uint64_t cookie, uint64_t size, int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    // Lets Touch note the new size under this connection. Declared after the lock, it ends while
    // mu_ is still held.
    OriginScope scope(*this, conn);
    SimNode *n = Find(cookie);
    // An unchanged size must not stamp the file, or every repeated report would look like a write
    // to the other clients.
    if (n == nullptr || n->attr.filetype == VOP_FILETYPE_DIR || n->attr.size == size)
        return;
    n->attr.size = size;
    Touch(*n);
}

void SimNamespace::ForgetOpens()
{
    std::lock_guard<std::mutex> g(mu_);
    for (auto &n : nodes_) {
        // Both go together, since EndOpen takes the smaller of the two as what a connection holds.
        n.second.opens = 0;
        n.second.open_by.clear();
    }
}

void SimNamespace::EndOpensOf(int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    OriginScope scope(*this, conn);
    // The cookies are gathered first because Free erases from nodes_, which must not happen to the
    // element the loop stands on. Only files this connection had open, already without a name and
    // now without any open, are freed.
    std::vector<uint64_t> last;
    for (auto &[cookie, n] : nodes_)
        if (EndOpen(n, conn) && n.orphan && n.opens == 0)
            last.push_back(cookie);
    for (uint64_t cookie : last)
        Free(nodes_[cookie]);
}

uint64_t SimNamespace::Seq()
{
    std::lock_guard<std::mutex> g(mu_);
    return seq_;
}

uint64_t SimNamespace::Lsn()
{
    std::lock_guard<std::mutex> g(mu_);
    return lsn_;
}

size_t SimNamespace::Size()
{
    std::lock_guard<std::mutex> g(mu_);
    return nodes_.size();
}

// Sets how many of the next requests of a subtype fail; a new call replaces the count rather than
// adding to it. Edits and drops scripted for the same subtype stay in force.
void SimNamespace::FailNext(uint16_t subtype, uint8_t status, uint16_t exterr, int times)
{
    std::lock_guard<std::mutex> g(mu_);
    Script &s = scripts_[subtype];
    s.times = times;
    s.status = status;
    s.exterr = exterr;
}

// The edit runs inside Answer with mu_ held, so it must not call a public method of the namespace
// that locks.
void SimNamespace::EditNext(uint16_t subtype, std::function<void(std::vector<uint8_t> &)> edit, int times)
{
    std::lock_guard<std::mutex> g(mu_);
    Script &s = scripts_[subtype];
    s.edit = std::move(edit);
    s.edit_times = times;
}

void SimNamespace::DropAfter(uint16_t subtype, int times)
{
    std::lock_guard<std::mutex> g(mu_);
    scripts_[subtype].drop_times = times;
}

void SimNamespace::SetSharing(std::function<uint16_t(uint64_t, int)> sharing)
{
    std::lock_guard<std::mutex> g(mu_);
    sharing_ = std::move(sharing);
}

uint16_t SimNamespace::SharingOf(uint64_t cookie, int conn) const
{
    // Without a connection or a callback nothing is reported as shared. The callback is called
    // from handlers, with mu_ held, and must not call back into the locking methods.
    return sharing_ && conn >= 0 ? sharing_(cookie, conn) : 0;
}

void SimNamespace::OpenOnCreate(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    open_on_create_ = on;
}

void SimNamespace::RealClock(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    real_clock_ = on;
    if (!on)
        return;
    // The root was made before: it is made now.
    SimNode &root = nodes_[kRoot];
    root.attr.atime = root.attr.mtime = root.attr.ctime = Stamp(false);
    root.attr.crttime = root.attr.atime.tv_sec;
}

bool SimNamespace::TakeDrop()
{
    std::lock_guard<std::mutex> g(mu_);
    bool d = drop_;
    // Reading it clears it, so one scripted drop is reported once.
    drop_ = false;
    return d;
}

bool SimNamespace::OneWay(const zrfsmsg_t &h)
{
    // These subtypes have no row in kVops, so Answer would return nothing for them. A message with
    // the reply flag is never counted as one.
    return h.msgclass == MSGCLASS_FSM && h.type == FSM_MSGTYPE_VOP && !(h.flags & ZRFSMSG_FLAG_REPLY) &&
           (h.subtype == VOP_OPENRET || h.subtype == VOP_CONTMOD || h.subtype == VOP_TKNRET);
}

std::vector<uint8_t> SimNamespace::Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h)
{
    // Connection -1 means none: opens are counted on the node but credited to nobody.
    return Answer(req, h, -1);
}

std::vector<uint8_t> SimNamespace::Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn)
{
    std::lock_guard<std::mutex> g(mu_);
    // Only what this request changes is told to the other clients; what
    // another connection's request changed stays for that one to tell.
    std::erase_if(changes_, [conn](const Change &c) { return c.origin == conn || c.origin == -1; });
    OriginScope scope(*this, conn);
    auto sc = scripts_.find(h.subtype);
    // A scripted failure returns before the handler runs: the tree stays as it was, and edits or
    // drops scripted for the same subtype are not used up.
    if (sc != scripts_.end() && sc->second.times > 0) {
        sc->second.times--;
        return SimFailReply(req.data(), sc->second.status, sc->second.exterr);
    }
    const SimNsHandler *row = nullptr;
    for (const SimNsHandler &r : kVops)
        if (r.subtype == h.subtype)
            row = &r;
    // An empty answer tells the caller that this subtype is not handled here.
    if (row == nullptr)
        return {};
    Call c{*this, req, h, conn};
    Bytes r = row->handler(c);
    // Works on the finished reply, so it can also alter a failure the handler gave.
    if (sc != scripts_.end() && sc->second.edit_times > 0) {
        sc->second.edit_times--;
        sc->second.edit(r);
    }
    // The operation has taken effect and its reply is still returned; drop_ only tells the caller,
    // through TakeDrop, what was scripted. A client that sends the request again then meets the
    // changed tree.
    if (sc != scripts_.end() && sc->second.drop_times > 0) {
        sc->second.drop_times--;
        drop_ = true;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Handlers.

Bytes SimNsOps::lookup(SimNamespace::Call &c)
{
    VopLookupH_t q;
    std::string name;
    if (!decode(c, VopLookupHFields, &q, VOP_LOOKUP_H_SIZE) || !text_at(c, VOP_LOOKUP_H_SIZE, &name))
        return fail(c, ZR_EINVAL);
    uint16_t err;
    SimNode *d = c.ns.Dir(q.parent_cookie, &err);
    if (d == nullptr)
        return fail(c, err);
    // Stays 0 when nothing matches, which the Find below turns into ENOENT.
    uint64_t found = 0;
    if (name == ".")
        found = d->cookie;
    else if (name == "..")
        found = d->parent;
    else if (name.size() > kNameMax)
        return fail(c, ZR_ENAMETOOLONG);
    else if (d->entries.count(name))
        found = d->entries[name];
    else {
        // Tried only after the directory's own entries, so a real file with such a name comes
        // first. The mask in the loop clears bit 63 and bits 47 to 54 of the cookie before the
        // comparison. The generation must match too, so a handle to an older node is not taken for
        // a newer one.
        uint64_t ino = 0;
        uint32_t gen = 0;
        // The handle's inode has no generation bits.
        if (handle_name(name, &ino, &gen))
            for (auto &[cookie, node] : c.ns.nodes_)
                if ((cookie & 0x7F807FFFFFFFFFFFull) == ino && node.attr.gen == gen)
                    found = cookie;
    }
    SimNode *n = c.ns.Find(found);
    if (n == nullptr)
        return fail(c, ZR_ENOENT);
    VopLookupV5RD_t p = {};
    p.file_cookie = n->cookie;
    p.crttime = n->attr.crttime;
    // create stores the device number in affinity, so that is where it is read from; for anything
    // else 0 is sent.
    bool device = n->attr.filetype == VOP_FILETYPE_BLK || n->attr.filetype == VOP_FILETYPE_CHR;
    p.special_rdev = device ? n->attr.affinity : 0;
    p.attr = n->attr;
    return reply(c, VopLookupV5RDFields, p, VOP_LOOKUP_RD_SIZE);
}

Bytes SimNsOps::getattr(SimNamespace::Call &c)
{
    VopCookieH_t q;
    Bytes r;
    SimNode *n = node_of(c, VopCookieHFields, &q, VOP_COOKIE_H_SIZE, &VopCookieH_t::file_cookie, &r);
    if (n == nullptr)
        return r;
    return reply(c, VopGetattrV4DFields, n->attr, VOP_GETATTR_RD_SIZE);
}

Bytes SimNsOps::setattr(SimNamespace::Call &c)
{
    VopSetattrV2H_t q;
    Bytes r;
    SimNode *n = node_of(c, VopSetattrV2HFields, &q, VOP_SETATTR_H_SIZE, &VopSetattrV2H_t::file_cookie, &r);
    if (n == nullptr)
        return r;
    // The request's valid mask: 0x1 mode, 0x2 uid, 0x4 gid, 0x8 size, 0x10
    // atime, 0x20 mtime, 0x40 ctime, 0x80 flags, 0x100 events, 0x200
    // security key, 0x800 creation time.
    VopGetattrV4D_t &a = n->attr;
    // Stands before every assignment, so a refused request leaves the node untouched. A
    // directory's own present size is let through.
    if ((q.valid_mask & SA_SIZE) && a.filetype == VOP_FILETYPE_DIR && q.size != a.size)
        return fail(c, ZR_EISDIR);
    // Only the permission bits come from the request: 0100600 sets 0600, whatever type it claims.
    if (q.valid_mask & SA_MODE)
        a.mode = (a.mode & 0170000) | (q.mode & 07777);
    if (q.valid_mask & SA_UID)
        a.uid = q.uid;
    if (q.valid_mask & SA_GID)
        a.gid = q.gid;
    if (q.valid_mask & SA_SIZE)
        a.size = q.size;
    if (q.valid_mask & SA_FLAGS) {
        a.attr_flags = q.attr_flags;
        a.user_flags = q.user_flags;
    }
    if (q.valid_mask & SA_EVENTS)
        a.events = q.events;
    if (q.valid_mask & SA_SDKEY)
        a.nt_sd_key = q.nt_sd_key;
    if (q.valid_mask & SA_CRTTIME)
        a.crttime = q.crttime;
    // Only a new size changes the content; a request that names no
    // attribute (a flush with nothing dirty) changes nothing at all.
    if (q.valid_mask & ~(SA_CALLER | SA_SIZECHANGE))
        c.ns.Touch(*n, (q.valid_mask & SA_SIZE) != 0);
    // Explicit times win over the change itself.
    if (q.valid_mask & SA_ATIME)
        a.atime = q.atime;
    if (q.valid_mask & SA_MTIME)
        a.mtime = q.mtime;
    if (q.valid_mask & SA_CTIME)
        a.ctime = q.ctime;
    // Read after Touch, so the client learns the number its own change was given.
    VopSetattrRD_t p = {a.seqno};
    return reply(c, VopSetattrRDFields, p, VOP_SETATTR_RD_SIZE);
}

Bytes SimNsOps::resync(SimNamespace::Call &c)
{
    VopGetResyncAttrH_t q;
    Bytes r;
    SimNode *n = node_of(c, VopGetResyncAttrHFields, &q, VOP_RESYNC_H_SIZE, &VopGetResyncAttrH_t::file_cookie, &r);
    if (n == nullptr)
        return r;
    // No space is allocated here: no extents.
    VopGetResyncAttrV2D_t p = {};
    // Both versions are filled from one record; the field list and size chosen below decide how
    // much of it goes out.
    p.attr = n->attr;
    p.modify_seqno = n->attr.seqno;
    if (c.h.subtype == VOP_RESYNC_V2)
        return reply(c, VopGetResyncAttrV2DFields, p, VOP_RESYNC_V2_RD_SIZE);
    return reply(c, VopGetResyncAttrV1DFields, p, VOP_RESYNC_RD_SIZE);
}

Bytes SimNsOps::open(SimNamespace::Call &c)
{
    // Zeroed because the flags are read below even when node_of failed, which includes a request
    // that did not decode.
    VopOpenH_t q{};
    Bytes r;
    SimNode *n = node_of(c, VopOpenHFields, &q, VOP_OPEN_H_SIZE, &VopOpenH_t::file_cookie, &r);
    // A client's re-open after a failover of a file this manager no longer
    // knows: stale.
    constexpr uint32_t kReopen = 0x8;
    // node_of has already put ENOENT in r; for a re-open that answer is replaced. The cookie is
    // looked up once more so that only a missing node counts as stale.
    if (n == nullptr && (q.flags & kReopen) && q.file_cookie != 0 && c.ns.Find(q.file_cookie) == nullptr)
        return fail(c, ZR_ESTALE);
    if (n == nullptr)
        return r;
    // Counted per node and per connection: EndOpen needs the second number to know how much a
    // close, or a lost connection, gives back.
    n->opens++;
    if (c.conn >= 0)
        n->open_by[c.conn]++;
    VopOpenRD_t p = {};
    p.flags = q.flags;
    // This open is already counted, so the bit appears from the second one on, even if both come
    // from the same client. The callback can add bits of its own.
    p.shared_flags = static_cast<uint16_t>((n->opens > 1 ? 0x1 : 0) | c.ns.SharingOf(n->cookie, c.conn));
    p.attr_seqno = n->attr.seqno;
    p.ocnseqno = ++c.ns.opseq_;
    return reply(c, VopOpenRDFields, p, VOP_OPEN_RD_SIZE);
}

Bytes SimNsOps::close(SimNamespace::Call &c)
{
    VopCloseH_t q;
    // The two requests are laid out differently but fill the same record, so the rest need not
    // tell them apart.
    bool ok = c.h.subtype == VOP_CLOSE_BLOCKLET ? decode(c, VopCloseBlockletHFields, &q, VOP_CLOSE_BLOCKLET_H_SIZE)
                                                 : decode(c, VopCloseV2HFields, &q, VOP_CLOSE_H_SIZE);
    if (!ok)
        return fail(c, ZR_EINVAL);
    SimNode *n = c.ns.Find(q.file_cookie);
    if (n == nullptr)
        return fail(c, ZR_ENOENT);
    (void)c.ns.EndOpen(*n, c.conn);
    // Built before the node may be freed below, and after EndOpen, so it tells of the opens that
    // remain.
    VopCloseRD_t p = {q.file_cookie,
                      static_cast<uint16_t>((n->opens > 1 ? 0x1 : 0) | c.ns.SharingOf(q.file_cookie, c.conn))};
    // The last close of a removed file frees it.
    if (n->orphan && n->opens == 0)
        c.ns.Free(*n);
    return reply(c, VopCloseRDFields, p, VOP_CLOSE_RD_SIZE);
}

Bytes SimNsOps::create(SimNamespace::Call &c)
{
    uint16_t st = c.h.subtype;
    // Relies on the subtypes rising with the version and on each directory form being one above
    // its file form: VOP_CREATE_V5 + 1 gives version 5 and dir true.
    int version = st >= VOP_CREATE_V6 ? 6 : st >= VOP_CREATE_V5 ? 5 : 4;
    bool dir = (st - (version == 6 ? VOP_CREATE_V6 : version == 5 ? VOP_CREATE_V5 : VOP_CREATE_V4)) == 1;
    size_t hdr = version == 6 ? VOP_CREATE_V6_H_SIZE : version == 5 ? VOP_CREATE_V5_H_SIZE : VOP_CREATE_V4_H_SIZE;
    VopCreateH_t q;
    bool ok = version == 6   ? decode(c, VopCreateV6HFields, &q, hdr)
              : version == 5 ? decode(c, VopCreateV5HFields, &q, hdr)
                             : decode(c, VopCreateV4HFields, &q, hdr);
    std::string name;
    if (!ok || !text_at(c, hdr, &name))
        return fail(c, ZR_EINVAL);
    Bytes r;
    SimNode *d = dir_for_name(c, q.parent_cookie, name, &r);
    if (d == nullptr)
        return r;
    bool recreate = q.op_flags == 9 || q.op_flags == 14;
    // A replay of a creation this manager never lost (the node may have
    // been renamed since) makes nothing: the node is answered as it stands.
    bool kept = recreate && q.recreate_cookie != 0 && c.ns.Find(q.recreate_cookie) != nullptr;
    // Three cases follow: a kept node is answered under its old cookie whatever the name now leads
    // to, an existing name is answered with its present node, and otherwise a node is made.
    bool exists = !kept && d->entries.count(name) != 0;
    uint64_t cookie = kept ? q.recreate_cookie : exists ? d->entries[name] : 0;
    if (!exists && !kept) {
        // The type comes from the mode bits only when attr_flags is 3; every other create that is
        // not for a directory makes a regular file.
        uint8_t type = dir ? 2 : q.attr_flags == 3 ? type_of_mode(q.file_modes) : 1;
        cookie = c.ns.AddNode(q.parent_cookie, name, type, q.file_modes);
        if (cookie == 0)
            return fail(c, ZR_EINVAL);
        if (recreate)
            cookie = take_back(c, d, name, cookie, q.recreate_cookie, q.recreate_gen);
        // Looked up only now, because take_back may have moved the node to another cookie and
        // erased the first one.
        SimNode &n = c.ns.nodes_[cookie];
        n.attr.uid = q.euid;
        n.attr.gid = q.egid;
        n.attr.affinity = q.affinity;
        n.attr.nt_sd_key = q.nt_sd_key;
        if (q.crttime != 0)
            n.attr.crttime = q.crttime;
        // A client's create carries its own time from version 5 on. This
        // manager keeps directory times: the directory takes that time as
        // well, as the creating client has already set it in its own copy.
        if (version >= 5 && (q.ctime.tv_sec != 0 || q.ctime.tv_nsec != 0)) {
            // Written after AddNode has stamped both nodes, or the manager's own time would
            // replace the client's.
            n.attr.ctime = q.ctime;
            d->attr.mtime = d->attr.ctime = q.ctime;
        }
    }
    SimNode &n = c.ns.nodes_[cookie];
    VopCreateRD_t p = {};
    p.file_cookie = cookie;
    // Only a regular file made by this very request is opened for its creator. For an existing
    // name or a replay the client has to send its own open.
    if (c.ns.open_on_create_ && !exists && !kept && !recreate && n.attr.filetype == VOP_FILETYPE_REG) {
        n.opens++;
        if (c.conn >= 0)
            n.open_by[c.conn]++;
        p.flags |= kCreateOpened;
    }
    p.special_rdev = n.attr.affinity;
    p.attr = older_attr(n.attr);
    if (version == 6) {
        // The first number is the one before this create and the second the new one: from 7 the
        // reply carries 7 and 8.
        p.last_synced_lsn = c.ns.lsn_;
        p.this_create_lsn = ++c.ns.lsn_;
        r = reply(c, VopCreateV3RDFields, p, VOP_CREATE_V3_RD_SIZE);
    } else {
        r = reply(c, VopCreateV2RDFields, p, VOP_CREATE_V2_RD_SIZE);
    }
    if (exists) {
        zrfsmsg_t h;
        (void)zrfsmsg_decode(r.data(), r.size(), &h);
        // An existing name is answered with the full record and a failure status on top, so the
        // client gets the cookie and attributes of the node in its way without another lookup.
        h.status = ZRFSMSG_STATUS_EXTENDED;
        h.extended_error = ZR_EEXIST;
        (void)zrfsmsg_encode(&h, r.data(), r.size());
    }
    return r;
}

Bytes SimNsOps::remove(SimNamespace::Call &c)
{
    VopRemoveH_t q;
    if (!decode(c, VopRemoveHFields, &q, VOP_REMOVE_H_SIZE))
        return fail(c, ZR_EINVAL);
    size_t hdr = VOP_REMOVE_H_SIZE;
    // The version is known only after the short form is decoded. Version 3 has a longer record, so
    // it is decoded again and the name is looked for behind the longer one.
    if (q.version == 3) {
        hdr = VOP_REMOVE_V3_H_SIZE;
        if (!decode(c, VopRemoveHV3Fields, &q, hdr))
            return fail(c, ZR_EINVAL);
    }
    std::string name;
    if (!text_at(c, hdr, &name))
        return fail(c, ZR_EINVAL);
    uint16_t err = 0;
    SimNode *d = c.ns.Dir(q.parent_cookie, &err);
    SimNode *n = nullptr;
    if (d != nullptr) {
        auto it = d->entries.find(name);
        // The checks below give the first error that applies: a file removed as a directory, a
        // directory removed as a file, then a directory that still has entries.
        n = it == d->entries.end() ? nullptr : c.ns.Find(it->second);
        if (n == nullptr)
            err = ZR_ENOENT;
        else if (c.h.subtype == VOP_REMOVE_DIR && n->attr.filetype != VOP_FILETYPE_DIR)
            err = ZR_ENOTDIR;
        else if (c.h.subtype == VOP_REMOVE && n->attr.filetype == VOP_FILETYPE_DIR)
            err = ZR_EISDIR;
        else if (n->attr.filetype == VOP_FILETYPE_DIR && !n->entries.empty())
            err = ZR_ENOTEMPTY;
    }
    VopRemoveRD_t p = {};
    p.delete_error = err;
    // The remover's open has to end before Unlink. With one open, its own, Unlink then finds none
    // and frees the file; the other way round the file would stay as an orphan waiting for a
    // close.
    if (err == 0) {
        // Close flags: the remover's own open ends with the remove.
        if (q.version == 3 && (q.op_flags & ~3u) != 0 && c.ns.EndOpen(*n, c.conn))
            p.flags = 0x1;
        p.target_attrs = c.ns.Unlink(*d, name, *n);
        // Read after Unlink, so the client gets the directory's new sequence number and times.
        p.parent_attrs = d->attr;
    }
    // Version 1 answers with a bare header; later ones carry the error in
    // the record.
    if (q.version < 2)
        return err != 0 ? fail(c, err) : SimReplyFrame(c.req.data(), H);
    return reply(c, VopRemoveRDFields, p, VOP_REMOVE_RD_SIZE);
}

Bytes SimNsOps::rename(SimNamespace::Call &c)
{
    VopRenameH_t q;
    std::string from, to;
    if (!decode(c, VopRenameHFields, &q, VOP_RENAME_H_SIZE) || !text_at(c, VOP_RENAME_H_SIZE, &from))
        return fail(c, ZR_EINVAL);
    // The second name starts after the padded length of the first, not directly behind its NUL.
    if (!text_at(c, VOP_RENAME_H_SIZE + VopPad8(static_cast<uint32_t>(from.size())), &to))
        return fail(c, ZR_EINVAL);
    uint16_t err;
    SimNode *sd = c.ns.Dir(q.from_parent_cookie, &err);
    // The target directory is looked up only if the source was found, so err always belongs to the
    // lookup that failed.
    SimNode *dd = sd != nullptr ? c.ns.Dir(q.to_parent_cookie, &err) : nullptr;
    if (dd == nullptr)
        return fail(c, err);
    if (bad_name(to) || to.size() > kNameMax)
        return fail(c, to.size() > kNameMax ? ZR_ENAMETOOLONG : ZR_EINVAL);
    auto it = sd->entries.find(from);
    if (it == sd->entries.end())
        return fail(c, ZR_ENOENT);
    // The walk below climbs from the target directory to the root, which is its own parent. Moving
    // /a into /a/b starts at b, meets a at the next step and is refused; moving a directory into
    // itself is caught at the first.
    SimNode &n = c.ns.nodes_[it->second];
    // A directory cannot go below itself: two hosts each moving one of two
    // directories into the other would leave both unreachable.
    if (n.attr.filetype == VOP_FILETYPE_DIR)
        for (const SimNode *up = dd; up != nullptr; up = up->parent != up->cookie ? c.ns.Find(up->parent) : nullptr)
            if (up->cookie == n.cookie)
                return fail(c, ZR_EINVAL);
    auto old = dd->entries.find(to);
    // Two names of one file: the rename does nothing. A client asks it when
    // another host linked the new name to the file after this one looked.
    if (old != dd->entries.end() && old->second == n.cookie && (sd != dd || from != to)) {
        if (q.version < 2)
            return SimReplyFrame(c.req.data(), H);
        VopRenameRD_t p = {sd->attr, dd->attr, n.attr};
        return reply(c, VopRenameRDFields, p, VOP_RENAME_RD_SIZE);
    }
    // All refusals come before anything is changed. Unlink then deals with the node in the way as
    // remove would, so a replaced file that is still open lives on without a name.
    if (old != dd->entries.end() && old->second != n.cookie) {
        SimNode &o = c.ns.nodes_[old->second];
        if (o.attr.filetype == VOP_FILETYPE_DIR && n.attr.filetype != VOP_FILETYPE_DIR)
            return fail(c, ZR_EISDIR);
        if (o.attr.filetype != VOP_FILETYPE_DIR && n.attr.filetype == VOP_FILETYPE_DIR)
            return fail(c, ZR_ENOTDIR);
        if (o.attr.filetype == VOP_FILETYPE_DIR && !o.entries.empty())
            return fail(c, ZR_ENOTEMPTY);
        c.ns.Unlink(*dd, to, o);
    }
    // The old name goes before the new one is set. Renaming a file to its present name would
    // otherwise erase the entry just written.
    sd->entries.erase(from);
    dd->entries[to] = n.cookie;
    n.parent = dd->cookie;
    // Inside one directory the count stays the same. A replaced directory was already taken off by
    // Unlink, so a target that counted 3 goes to 2 there and back to 3 here.
    if (n.attr.filetype == VOP_FILETYPE_DIR && sd != dd) {
        sd->attr.nsubdirs--;
        dd->attr.nsubdirs++;
    }
    // Touch comes after the counts, which it copies into the link counts, and before MarkRenamed,
    // which needs the node's change to be noted already.
    c.ns.Touch(*sd);
    c.ns.Touch(*dd);
    c.ns.Touch(n);
    c.ns.MarkRenamed(n.cookie);
    if (q.version < 2)
        return SimReplyFrame(c.req.data(), H);
    // Taken after all three were stamped, so the client's copies match what the tree now holds.
    VopRenameRD_t p = {sd->attr, dd->attr, n.attr};
    return reply(c, VopRenameRDFields, p, VOP_RENAME_RD_SIZE);
}

Bytes SimNsOps::link(SimNamespace::Call &c)
{
    VopLinkH_t q;
    std::string name;
    if (!decode(c, VopLinkHFields, &q, VOP_LINK_H_SIZE) || !text_at(c, VOP_LINK_H_SIZE, &name))
        return fail(c, ZR_EINVAL);
    SimNode *n = c.ns.Find(q.from_file_cookie);
    if (n == nullptr)
        return fail(c, ZR_ENOENT);
    // A directory has a single parent field and its ".." leads there, so it cannot have a second
    // name.
    if (n->attr.filetype == VOP_FILETYPE_DIR)
        return fail(c, ZR_EPERM);
    // A file whose last name went while it was open somewhere gets no
    // name back: its last close frees it, and a new name would be left
    // leading nowhere.
    if (n->orphan)
        return fail(c, ZR_ENOENT);
    Bytes r;
    SimNode *d = dir_for_name(c, q.to_parent_cookie, name, &r);
    if (d == nullptr)
        return r;
    if (d->entries.count(name))
        return fail(c, ZR_EEXIST);
    d->entries[name] = n->cookie;
    // A file with one name goes to 2, so removing either name later leaves the other working.
    n->attr.nchildren++;
    c.ns.Touch(*n);
    c.ns.Touch(*d);
    return SimReplyFrame(c.req.data(), H);
}

Bytes SimNsOps::symlink(SimNamespace::Call &c)
{
    bool v2 = c.h.subtype == VOP_SYMLINK_V2;
    size_t hdr = v2 ? VOP_SYMLINK_V2_H_SIZE : VOP_SYMLINK_H_SIZE;
    VopSymLinkH_t q;
    bool ok = v2 ? decode(c, VopSymLinkV2HFields, &q, hdr) : decode(c, VopSymLinkHFields, &q, hdr);
    std::string name, target;
    // The link's own name comes first and its target after the padded length of that name. The
    // target's content is not checked.
    if (!ok || !text_at(c, hdr, &name) || !text_at(c, hdr + VopPad8(static_cast<uint32_t>(name.size())), &target))
        return fail(c, ZR_EINVAL);
    Bytes r;
    SimNode *d = dir_for_name(c, q.parent_cookie, name, &r);
    if (d == nullptr)
        return r;
    // The codes that mark a replay differ from those in create: 9 or 10 here, 9 or 14 there.
    bool recreate = q.op_flags == 9 || q.op_flags == 10;
    // Stands before the test for an existing name: the link being replayed is normally still in
    // the directory, and that test would answer EEXIST.
    if (recreate && q.recreate_cookie != 0 && c.ns.Find(q.recreate_cookie) != nullptr) {
        // Never lost: nothing to make again.
        if (!v2)
            return SimReplyFrame(c.req.data(), H);
        VopSymLinkRD_t p = {};
        p.last_synced_lsn = c.ns.lsn_;
        p.this_create_lsn = ++c.ns.lsn_;
        p.cookie_out = q.recreate_cookie;
        return reply(c, VopSymLinkRDFields, p, VOP_SYMLINK_RD_SIZE);
    }
    if (d->entries.count(name))
        return fail(c, ZR_EEXIST);
    uint64_t cookie = c.ns.AddNode(q.parent_cookie, name, 5, 0777);
    if (recreate)
        cookie = take_back(c, d, name, cookie, q.recreate_cookie, q.recreate_gen);
    // Looked up by the cookie take_back settled on; a reference from before it could be dead. The
    // fields set here need no further Touch, since TakeChanges reads the node again.
    SimNode &n = c.ns.nodes_[cookie];
    n.target = target;
    n.attr.size = target.size();
    n.attr.uid = q.euid;
    n.attr.gid = q.egid;
    if (!v2)
        return SimReplyFrame(c.req.data(), H);
    VopSymLinkRD_t p = {};
    p.last_synced_lsn = c.ns.lsn_;
    p.this_create_lsn = ++c.ns.lsn_;
    p.cookie_out = cookie;
    return reply(c, VopSymLinkRDFields, p, VOP_SYMLINK_RD_SIZE);
}

Bytes SimNsOps::readlink(SimNamespace::Call &c)
{
    VopCookieH_t q;
    Bytes r;
    SimNode *n = node_of(c, VopCookieHFields, &q, VOP_COOKIE_H_SIZE, &VopCookieH_t::file_cookie, &r);
    if (n == nullptr)
        return r;
    if (n->attr.filetype != VOP_FILETYPE_LNK)
        return fail(c, ZR_EINVAL);
    // One byte more than the text leaves room for its terminator: the target "a/b" needs H + 4.
    r = SimReplyFrame(c.req.data(), H + n->target.size() + 1);
    std::copy(n->target.begin(), n->target.end(), r.begin() + H);
    return r;
}

Bytes SimNsOps::fullpath(SimNamespace::Call &c)
{
    VopFullPathReverseH_t q;
    Bytes r;
    SimNode *n = node_of(c, VopFullPathReverseHFields, &q, VOP_FULLPATH_H_SIZE, &VopFullPathReverseH_t::target_cookie, &r);
    if (n == nullptr)
        return r;
    // With flag 0x80 the client asks about one particular generation; another one under the same
    // cookie is answered as stale.
    if ((q.op_flags & 0x80) && q.target_gen != n->attr.gen)
        return fail(c, ZR_ESTALE);
    std::string path = c.ns.PathOf(q.target_cookie);
    // Happens for a file that was removed but is still open: the node is found, yet no name leads
    // to it.
    if (path.empty())
        return fail(c, ZR_ENOENT);
    bool v2 = c.h.subtype == VOP_FULLPATH_V2;
    // In version 2 a small record stands between header and path, so the path starts that much
    // later.
    size_t off = H + (v2 ? VOP_FULLPATH_V2_RD : 0);
    r = SimReplyFrame(c.req.data(), off + path.size() + 1);
    if (v2) {
        VopFullPathReverseRDV2_t p = {n->attr.nt_sd_key};
        if (zrfsmsg_put_body(VopFullPathReverseRDV2Fields, p, r.data(), off, off) != 0)
            return fail(c, ZR_EIO);
    }
    std::copy(path.begin(), path.end(), r.begin() + static_cast<std::ptrdiff_t>(off));
    return r;
}

// Streams are not kept here: a file's stream is the file.
Bytes SimNsOps::named_stream(SimNamespace::Call &c)
{
    VopNamedStreamH_t q;
    Bytes r;
    // Called only to make sure the file exists; the reply then gives its own cookie back as the
    // stream's.
    if (node_of(c, VopNamedStreamHFields, &q, VOP_NAMEDSTREAM_H_SIZE, &VopNamedStreamH_t::file_cookie, &r) == nullptr)
        return r;
    VopNamedStreamD_t p = {q.file_cookie};
    return reply(c, VopNamedStreamDFields, p, H + 8);
}

// ---------------------------------------------------------------------------
// The manager's row for node operations.

void SimNamespaceDropFreed(SimMgrCall &c)
{
    // A file gone for good gives its space and its attributes back.
    for (const SimNode &gone : c.mgr.Namespace().TakeFreed()) {
        // Runs without the namespace's lock, which TakeFreed has already given back. The lock on
        // the extended attributes is taken for each node in turn, only around the erase.
        SimAllocDropFile(c, gone);
        std::lock_guard<std::mutex> g(c.mgr.xnode.mu);
        c.mgr.xnode.xattrs.erase(gone.cookie);
    }
}

namespace {
std::vector<uint8_t> node_operation(SimMgrCall &c)
{
    // The freed nodes are collected after Answer returns, because TakeFreed takes the same lock.
    // The list may also hold nodes freed by another thread's request; whoever comes first cleans
    // them up.
    std::vector<uint8_t> r = c.mgr.Namespace().Answer(c.req, c.h, c.conn);
    SimNamespaceDropFreed(c);
    return r;
}
const SimMgrHandler kNamespace[] = {
    {SimMgrCode(MSGCLASS_FSM, FSM_MSGTYPE_VOP), node_operation},
};
} // namespace

// The row count comes from the array itself, so a row added above is picked up without a change
// here.
const SimMgrTable SimNamespaceTable = {kNamespace, sizeof kNamespace / sizeof kNamespace[0]};
