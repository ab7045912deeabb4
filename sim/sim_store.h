// The stand-alone stand-in manager's store: what it acknowledged survives
// its end (a kill included), as with a real manager. Its namespace (nodes,
// names, attributes with their sequence numbers, the next cookie and the
// journal position), its allocator (free runs of every stripe group, the
// extents of every file, quota usage) and the extended attributes and
// descriptors are written whole to one file in the manager's state
// directory, through a synced temporary file and a rename, after every
// request that changed them and before its answer leaves. Opens, locks and
// scripted faults are not kept: a manager that takes over knows none of
// them and the clients replay them. Simple and correct, not fast. Test and
// demo tool only.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SimManager;

class SimStore {
public:
    // The state file is dir + "/manager.state".
    explicit SimStore(const std::string &dir);

    // Takes the tables from the file into a manager not yet started: true
    // when there was none or it was taken whole; false (why told) when it
    // is unreadable or damaged, the manager then unchanged.
    bool Load(SimManager &m, std::string *why);
    // Writes the manager's tables when they differ from those last
    // written: false (why told) when they could not be made durable. The
    // caller keeps the tables from changing meanwhile.
    bool Save(SimManager &m, std::string *why);

    // The bytes the tables make (for the tests).
    static std::vector<uint8_t> Encode(SimManager &m);
    static bool Decode(const std::vector<uint8_t> &bytes, SimManager &m);

private:
    std::string dir_, path_;
    std::mutex mu_;     // guards last_
    std::vector<uint8_t> last_;
};
