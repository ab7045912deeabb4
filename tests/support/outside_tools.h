// Files and outside programs as tests see them: a whole file as text, a
// shell command with its output, and whether a tool is installed (tests
// that judge our output by an outside tool skip without it).
#pragma once
#include <sys/wait.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; "" when it cannot be read.
inline std::string ReadWholeFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs cmd through the shell: its exit status (-1 when it did not exit),
// with standard output and error together in *out.
inline int RunShell(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool HaveTool(const char *tool) { return RunShell(std::string("command -v ") + tool + " >/dev/null") == 0; }
