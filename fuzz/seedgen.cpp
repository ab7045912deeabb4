// Writes the seed corpus of every fuzz target: <dir>/<target>/<seed>.
//   fuzz_seedgen DIR
// Built a second time with FUZZ_SEEDGEN_KERN for the kernel client's targets.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include "fuzz/seeds.h"
#ifdef FUZZ_SEEDGEN_DMFILE
#include "fuzz/harness_dmfile.h"
#endif

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seedgen DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(dir.c_str());
        return 1;
    }
#ifdef FUZZ_SEEDGEN_DMFILE
    // Built a third time for the per-file data-management target.
    const std::vector<FuzzTarget> &targets = FuzzDmFileTargets();
#else
#ifdef FUZZ_SEEDGEN_KERN
    const std::vector<FuzzTarget> &targets = FuzzKernTargets();
#else
    const std::vector<FuzzTarget> &targets = FuzzTargets();
#endif
#endif
    for (const FuzzTarget &t : targets) {
        std::string td = dir + "/" + t.name;
        if (mkdir(td.c_str(), 0755) != 0 && errno != EEXIST) {
            perror(td.c_str());
            return 1;
        }
        for (const FuzzSeed &s : t.seeds()) {
            std::string path = td + "/" + s.name;
            FILE *f = fopen(path.c_str(), "wb");
            if (!f || fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() || fclose(f) != 0) {
                perror(path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
