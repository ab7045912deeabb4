// A private directory of files the fuzz bodies write afresh on each run
// (files their code under test only reads by path), removed at exit.
#pragma once
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace fuzzscratch {

class Dir {
public:
    explicit Dir(const char *prefix) : prefix_(prefix) {}
    ~Dir()
    {
        for (const auto &n : names_)
            unlink((dir_ + "/" + n).c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    // The path of file `name` holding exactly the given bytes.
    std::string Write(const char *name, const uint8_t *data, size_t size)
    {
        if (dir_.empty()) {
            std::string tmpl = "/tmp/" + prefix_ + "_XXXXXX";
            if (!mkdtemp(tmpl.data()))
                abort();
            dir_ = tmpl;
        }
        names_.insert(name);
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "we");
        if (!f)
            abort();
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
        return path;
    }

private:
    std::string prefix_, dir_;
    std::set<std::string> names_;
};

} // namespace fuzzscratch
