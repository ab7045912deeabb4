// The stand-in port mapper's launcher: as the port mapper runs a helper
// when asked to start a process name "process/<program>/<name>[/<argument>]",
// the launcher runs <program> from a bin directory the test names, with
// "-a <argument>" when one is given and the process name as its operand,
// and reports the exit status once the program ends. Test and demo tools
// only; never installed.
#pragma once
#include <sys/types.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimLauncher {
public:
    ~SimLauncher() { StopAll(); }
    // Programs are run from dir; empty (the default) runs nothing.
    void SetBinDir(const std::string &dir);
    bool Enabled();
    // Runs the program the process name names; on_exit gets its exit status
    // (128 + the signal number when a signal ended it) from another thread.
    // The pid, or -1 when the name names no program that can be run.
    pid_t Launch(const std::string &procname, std::function<void(int exit_status)> on_exit);
    // Programs still running.
    size_t Running();
    // Kills what still runs and waits for every program to be reaped.
    void StopAll();

private:
    std::mutex mu_;     // guards everything below
    std::string bindir_;
    std::map<pid_t, bool> running_;
    std::vector<std::thread> reapers_;
};
