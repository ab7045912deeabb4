// Scratch directories and fixture access for the file-layer and configuration-file tests.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace cfgtest {

inline std::string DataDir()
{
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/')) + "/data";
}

inline std::string ReadAll(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

inline void WriteAll(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

class ScratchDir : public ::testing::Test {
protected:
    std::string dir;

    // Where scratch directories go; tests that save many times may prefer
    // memory-backed storage, where flushing to disk costs nothing.
    virtual std::string Base() const
    {
        const char *t = getenv("TMPDIR");
        return t && *t ? t : "/tmp";
    }

    void SetUp() override
    {
        std::string tmpl = Base() + "/qvcfg.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string P(const std::string &rel) const { return dir + "/" + rel; }
    // Copies a fixture into the scratch directory and returns its path.
    std::string Fixture(const std::string &name, const std::string &as = "")
    {
        std::string dst = P(as.empty() ? name : as);
        WriteAll(dst, ReadAll(DataDir() + "/" + name));
        return dst;
    }
    bool Exists(const std::string &rel) const
    {
        struct stat st;
        return lstat(P(rel).c_str(), &st) == 0;
    }
};

} // namespace cfgtest
