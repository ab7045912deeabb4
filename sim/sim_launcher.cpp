// The launcher: one reaper thread per program started, which waits for it
// and hands its exit status on.
#include "sim/sim_launcher.h"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

extern char **environ;

void SimLauncher::SetBinDir(const std::string &dir)
{
    std::lock_guard<std::mutex> g(mu_);
    bindir_ = dir;
}

bool SimLauncher::Enabled()
{
    std::lock_guard<std::mutex> g(mu_);
    return !bindir_.empty();
}

size_t SimLauncher::Running()
{
    std::lock_guard<std::mutex> g(mu_);
    return running_.size();
}

pid_t SimLauncher::Launch(const std::string &procname, std::function<void(int exit_status)> on_exit)
{
    // process / program / name [/ argument]
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        size_t slash = procname.find('/', at);
        fields.push_back(procname.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (fields.size() < 2 || fields.size() > 4 || fields[0] != "process" || fields[1].empty() ||
        fields[1][0] == '.')
        return -1;
    std::lock_guard<std::mutex> g(mu_);
    if (bindir_.empty())
        return -1;
    std::string path = bindir_ + "/" + fields[1];
    if (access(path.c_str(), X_OK) != 0)
        return -1;
    std::vector<std::string> args = {fields[1]};
    if (fields.size() == 4)
        args.insert(args.end(), {"-a", fields[3]});
    args.push_back(procname);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program gets the standard streams and nothing else of the test's.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    running_[pid] = true;
    reapers_.emplace_back([this, pid, on_exit = std::move(on_exit)] {
        // Waited for without reaping first: until it leaves the running
        // list the pid cannot be handed to another process, so StopAll
        // never signals a stranger.
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        int status = 0;
        {
            std::lock_guard<std::mutex> g2(mu_);
            running_.erase(pid);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        on_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    });
    return pid;
}

void SimLauncher::StopAll()
{
    std::vector<std::thread> reapers;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &r : running_)
            kill(r.first, SIGKILL);
        reapers.swap(reapers_);
    }
    for (auto &t : reapers)
        t.join();
}
