// Labelled disks for the kernel client's tests: sparse files whose label
// area the volume library writes, run as its own program (qvt_labeldisk),
// since the library and the client cannot share one.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <cstdint>
#include <string>

enum { QVT_LABEL_VTOC = 0, QVT_LABEL_GPT = 1 };

// Creates (or truncates) path as a sparse file of blocks sectors of bps
// bytes and writes a label named name of the given form into its first
// 32 KiB. 0, or -1 when the label cannot be built or written.
inline int qvt_make_labelled_disk(const char *path, int bps, uint64_t blocks, int form, const char *name)
{
    std::string b = std::to_string(bps), n = std::to_string(blocks);
    const char *argv[] = {QVT_LABELDISK, path, b.c_str(), n.c_str(), form == QVT_LABEL_GPT ? "gpt" : "vtoc",
                          name, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, QVT_LABELDISK, nullptr, nullptr, const_cast<char **>(argv), nullptr) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
