// qvpostrestore run in this process: its exit status, what it wrote to its
// standard output and error, and its log file afterwards. Shared by the
// scratch-tree tests and the rows on the real mount.
#pragma once
#include <stdio.h>
#include <string>
#include <vector>
#include "qvutils/qvpostrestore.h"

struct PostRestoreResult {
    int rc;
    std::string out, err, log;
};

// Reads a stream from its start and closes it.
inline std::string SlurpStream(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Runs the program with the words of its command line (the program name
// first) and input on its standard input; logpath is read afterwards ("" when
// it cannot be).
inline PostRestoreResult RunPostRestore(std::vector<std::string> words, const std::string &input,
                                        const std::string &logpath)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    FILE *in = tmpfile(), *out = tmpfile(), *err = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    PostRestoreResult r;
    r.rc = QvPostRestoreMain(static_cast<int>(words.size()), argv.data(), in, out, err);
    fclose(in);
    r.out = SlurpStream(out);
    r.err = SlurpStream(err);
    FILE *lf = fopen(logpath.c_str(), "re");
    r.log = lf ? SlurpStream(lf) : "";
    return r;
}
