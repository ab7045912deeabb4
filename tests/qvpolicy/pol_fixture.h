// A temporary directory standing for the configuration directory, the data
// directory and a mounted file system, installed through the policy seam.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <string>
#include "qvpolicy/lib/qvpolseam.h"
#include "tests/support/seam_scope.h"

// Makes a fresh directory tree for one test and points the policy code at it through function
// pointers that return the static paths. Members are initialized before the constructor body runs,
// so the pointers are installed while the paths are not yet set; they are read only when called.
// The destructor deletes the tree, and a failed removal fails the test.
struct PolDirs {
    static inline std::string base;
    static const char *config_dir() { return cfg_.c_str(); }
    static const char *data_dir() { return data_.c_str(); }
    static inline std::string cfg_, data_, mnt_;

    qvpol_ops_t ops = QvPolWithStandin({.config_dir_fn = config_dir, .data_dir_fn = data_dir});
    ScopedInstall<qvpol_ops_t> installed{QvPolInstall, &ops};

    PolDirs()
    {
        char tmpl[] = "/tmp/qvpol.XXXXXX";
        base = mkdtemp(tmpl);
        cfg_ = base + "/config";
        data_ = base + "/data";
        mnt_ = base + "/mnt";
        mkdir(cfg_.c_str(), 0700);
        mkdir(data_.c_str(), 0700);
        mkdir(mnt_.c_str(), 0700);
    }
    ~PolDirs()
    {
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << base;
    }
    const std::string &cfg() const { return cfg_; }
    const std::string &mnt() const { return mnt_; }
    const std::string &data() const { return data_; }

    static void write(const std::string &path, const std::string &text, mode_t mode = 0600)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        f.close();
        // Sets the exact mode whatever the umask was or an existing file had; a test of a 0644
        // file depends on it.
        chmod(path.c_str(), mode);
    }
    static std::string read(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static bool exists(const std::string &path)
    {
        // lstat does not follow links, so a dangling symbolic link counts as existing.
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};
