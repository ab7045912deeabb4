// The stand-in manager's side of the policy helpers' requests that no
// other table answers the way the helpers read them: the directory dump
// (event command 6) writes its two files into the event directory set
// here. Test and demo tool only.
#pragma once
#include <mutex>
#include <string>

struct SimPolHelp {
    std::mutex mu;              // guards everything below
    std::string event_dir;      // empty: the dump writes nothing
    std::string fsname = "qvfs1";
};
