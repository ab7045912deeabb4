// Parsing ASCII texts of our own through a scratch configuration tree.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "cfgtest.h"
#include "libconfig/cfgascii.h"
#include "libconfig/cfgentry.h"

namespace cfgtest {

inline std::string DataDir()
{
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/')) + "/data";
}

inline std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void Spit(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The install tree of the process (roots are resolved once per process).
inline const std::string &Root()
{
    static std::string root = [] {
        char tmpl[] = "/tmp/qvcfgroot.XXXXXX";
        std::string r = mkdtemp(tmpl);
        setenv("ZRFSROOT", r.c_str(), 1);
        std::string cmd = "mkdir -p '" + r + "/config' '" + r + "/data'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // A plain buffer: it outlives the string at exit.
        static char rm[512];
        snprintf(rm, sizeof rm, "rm -rf '%s'", r.c_str());
        atexit([] { (void)!system(rm); });
        return r;
    }();
    return root;
}

// Parses a text as the file "<scratch>/qvfs1.cfg" would be, with caller 6.
inline int ParseText(Handle &c, const std::string &text, const char *fsname = "")
{
    std::string path = Root() + "/parse_input.cfg";
    Spit(path, text);
    return parse_config_file(c.h, c->cfg_caller, fsname, path.c_str());
}

inline std::string Write(Handle &c)
{
    char *text = nullptr;
    EXPECT_EQ(ascii_write_to_buf(&text, c.h), 0) << Show(c.Messages());
    std::string out = text != nullptr ? text : "";
    cfg_free(text);
    return out;
}

}  // namespace cfgtest
