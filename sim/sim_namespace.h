// The stand-in manager's namespace: directories, files and symbolic links
// by cookie, with attributes whose sequence numbers only grow, and the
// answers to a kernel client's node operations (class 0, type 9), each a
// row of its own {subtype, handler} table. A test builds a tree, scripts
// failures or edits of the next replies of an operation, and reads nodes
// back. Test and demo tool only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "include/zrfsmsg.h"
#include "include/zrvoprec.h"

struct SimNode {
    uint64_t cookie = 0;
    uint64_t parent = 0;                        // directory of its first name
    VopGetattrV4D_t attr{};
    std::map<std::string, uint64_t> entries;    // a directory's names
    std::string target;                         // a symbolic link's text
    uint32_t opens = 0;
    std::map<int, uint32_t> open_by;            // opens by client connection (known ones)
    bool orphan = false;                        // no name left, kept for its opens
};

// One name of a directory, with the file type of its node.
struct SimDirEntry {
    std::string name;
    uint64_t cookie;
    uint8_t filetype;
};

class SimNamespace {
public:
    static constexpr uint64_t kRoot = 0x100;
    static constexpr uint32_t kGen = 1;

    SimNamespace();

    // Building and reading the tree (0 when the parent is not a directory
    // or the name exists).
    uint64_t Mkdir(uint64_t dir, const std::string &name, uint32_t mode = 0755);
    uint64_t Mkfile(uint64_t dir, const std::string &name, uint32_t mode = 0644, uint64_t size = 0);
    uint64_t Mksymlink(uint64_t dir, const std::string &name, const std::string &target);
    uint64_t Lookup(uint64_t dir, const std::string &name);
    // Another name for a node that is not a directory: 0 or the error.
    uint16_t Link(uint64_t dir, const std::string &name, uint64_t cookie);
    // The manager loses a name by itself (a failover that did not keep it):
    // false when the directory has no such name.
    bool Lose(uint64_t dir, const std::string &name);
    bool Get(uint64_t cookie, SimNode *out);
    // A directory's sequence number (0 when it is not a directory), and its
    // names with their file types.
    uint64_t DirSeq(uint64_t dir);
    bool ListDir(uint64_t dir, std::vector<SimDirEntry> *out, uint64_t *seqno);
    bool Exists(uint64_t cookie);
    // A node's extended attributes changed: its change time moves on and
    // the other clients are told (their attribute caches drop the node's).
    void AttrsChanged(uint64_t cookie);
    // The blocks the allocator holds for a file, as its attributes tell them.
    void SetBlocks(uint64_t cookie, uint64_t blocks);
    // The size a client's write request carries, taken as its size flush
    // would be: the other clients are told.
    void TakeSize(uint64_t cookie, uint64_t size, int conn);
    uint64_t Seq();
    // The journal position of the last create logged.
    uint64_t Lsn();
    size_t Size();
    // A manager instance that takes over after a failover knows the tree
    // but none of the clients' opens: they come back with the replay.
    void ForgetOpens();
    // A client connection ended without closing what it had open: its
    // opens end as its closes would, and a node with no name and no opens
    // left goes (TakeFreed gives it).
    void EndOpensOf(int conn);

    // Nodes made later under this name carry these data-management events
    // in their attributes (their DM word).
    void EventsOnCreate(const std::string &name, uint32_t events);
    // A client's create of a new regular file also opens it for that client
    // (for writing; the answer says so and the client's close gives it
    // back), saving the open that would follow. Off by default.
    void OpenOnCreate(bool on);
    // Sharing bits that open and close answers add for a client connection
    // (the manager's open sharing, sim_share.h).
    void SetSharing(std::function<uint16_t(uint64_t cookie, int conn)> sharing);
    // Times of nodes made or changed here come from the machine's clock
    // (seconds and nanoseconds) instead of the manual clock, which starts
    // at a fixed second and moves one second per change. Off by default.
    void RealClock(bool on);

    // The next `times` requests of an operation are answered with a bare
    // header carrying this status and extended error.
    void FailNext(uint16_t subtype, uint8_t status, uint16_t exterr, int times = 1);
    // The next `times` replies of an operation are handed to edit first.
    void EditNext(uint16_t subtype, std::function<void(std::vector<uint8_t> &)> edit, int times = 1);

    // The next `times` requests of an operation are carried out, and then
    // the manager drops the connection instead of answering (a failover
    // after the work was done).
    void DropAfter(uint16_t subtype, int times = 1);
    // Whether the last answered request asked for that drop (cleared).
    bool TakeDrop();

    // The answer to a node operation; empty for a subtype this namespace
    // does not serve.
    std::vector<uint8_t> Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h);
    // The same for the client on connection conn: a client's close ends all
    // its opens (an upgrade from reading to writing opens again, and one
    // close follows).
    std::vector<uint8_t> Answer(const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn);
    // The nodes gone for good since the last call (their last name removed
    // while no client had them open, or the last close of such a node),
    // as they were: their space and attributes go with them.
    std::vector<SimNode> TakeFreed();
    // Node operations that are sent one way and get no answer.
    static bool OneWay(const zrfsmsg_t &h);
    // The nodes the last answered request changed, each once with its
    // attributes as left (removed: the node is gone; renamed: a name of it
    // went, which clients must forget).
    struct Change {
        uint64_t cookie;
        VopGetattrV4D_t attr;
        bool removed;
        bool renamed = false;
        int origin = -1;    // the connection whose request made it; -1 none
    };
    // The changes made by conn's requests (and those made outside any
    // request); other connections' changes wait for their own turn.
    std::vector<Change> TakeChanges(int conn = -1);

    // The directory-block answers' options and layouts (sim_dirblk.cpp),
    // made on first use.
    std::shared_ptr<struct SimDirblkState> dirblk;

    // Handler context (the table rows are in sim_namespace.cpp).
    struct Call {
        SimNamespace &ns;
        const std::vector<uint8_t> &req;
        const zrfsmsg_t &h;
        int conn = -1;
    };

private:
    friend struct SimNsOps;
    friend struct SimStoreNs;   // the stand-alone manager's store (sim_store.cpp)
    struct Script {
        int times = 0;
        uint8_t status = 0;
        uint16_t exterr = 0;
        std::function<void(std::vector<uint8_t> &)> edit;
        int edit_times = 0;
        int drop_times = 0;
    };
    uint64_t AddNode(uint64_t dir, const std::string &name, uint8_t type, uint32_t mode);
    // A change of the node: a new sequence number and change time, and
    // with content a new modification time as well.
    void Touch(SimNode &n, bool content = true);
    // Now: the manual clock's second (moved on first for a change), or the
    // machine's time.
    tmspec_t Stamp(bool change = true);
    void Noted(uint64_t cookie, const VopGetattrV4D_t &attr, bool removed);
    void MarkRenamed(uint64_t cookie);
    // Changes made while it lives belong to conn's request or departure.
    struct OriginScope {
        SimNamespace &ns;
        OriginScope(SimNamespace &n, int conn) : ns(n) { ns.origin_ = conn; }
        ~OriginScope() { ns.origin_ = -1; }
        OriginScope(const OriginScope &) = delete;
        OriginScope &operator=(const OriginScope &) = delete;
    };
    SimNode *Find(uint64_t cookie);
    SimNode *Dir(uint64_t cookie, uint16_t *err);
    // Removes a name; the target goes with its last name, unless a client
    // holds it open: then it stays, nameless, until the last close. Its
    // attributes as they were left.
    VopGetattrV4D_t Unlink(SimNode &dir, const std::string &name, SimNode &target);
    // A node with no name and no opens goes (the reference is then dead).
    void Free(SimNode &n);
    // A client's opens of a node end: false when it held none.
    bool EndOpen(SimNode &n, int conn);
    // The sharing bits for conn's open or close answer (mu_ held).
    uint16_t SharingOf(uint64_t cookie, int conn) const;
    std::string PathOf(uint64_t cookie);

    std::mutex mu_;     // guards everything below; held while a handler runs
    std::map<uint64_t, SimNode> nodes_;
    std::map<uint16_t, Script> scripts_;
    uint64_t next_cookie_ = kRoot + 1;
    std::map<std::string, uint32_t> create_events_;
    uint64_t seq_ = 0;
    uint64_t lsn_ = 0;
    uint64_t opseq_ = 0;
    uint32_t now_ = 1700000000;
    std::vector<Change> changes_;
    int origin_ = -1;   // the connection whose request or departure is being handled
    bool drop_ = false;
    bool open_on_create_ = false;
    std::function<uint16_t(uint64_t, int)> sharing_;
    bool real_clock_ = false;
    std::vector<SimNode> freed_;
};

// A row of the namespace's table.
struct SimNsHandler {
    uint16_t subtype;
    std::vector<uint8_t> (*handler)(SimNamespace::Call &c);
};
