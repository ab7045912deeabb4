// Shared pieces of the manager-configuration tests: configuration files of
// our own in the program's install tree, a metadata store in memory behind
// the metadata I/O function, and the independent decoder beside this file.
#pragma once
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fsmlib/cfgi.h"
#include "fsmlib/fsmconfig.h"
#include "libutil/zrpanic.h"
#include "tests/fsmlib/discover_fixture.h"
#include "tests/fsmlib/label_fixture.h"

namespace fsmcfgtest {

inline std::string ConfigDir() { return dsctest::InstallRoot() + "/config"; }
inline std::string DataDir() { return dsctest::InstallRoot() + "/data"; }

inline std::string ConfigPath(const std::string &fsname, const char *ext = ".cfg")
{
    return ConfigDir() + "/" + fsname + ext;
}

// Leaves the configuration directory without configurations and the data
// directory empty.
inline void ClearTree()
{
    std::string cmd = "rm -rf '" + DataDir() + "' '" + ConfigDir() + "'/*.cfg '" + ConfigDir() + "'/*.cfgx";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(DataDir().c_str(), 0755), 0);
}

inline void WriteConfig(const std::string &fsname, const std::string &text, const char *ext = ".cfg")
{
    dsctest::WriteText(ConfigPath(fsname, ext), text, 0644);
}

// One exclusive metadata and journal group and a data group of two disks
// (16 blocks of stripe), disks of 16 GiB in 512-byte sectors.
inline std::string Ascii(const std::string &globals = "", const std::string &tail = "")
{
    return "FsBlockSize 4K\nJournalSize 64M\n" + globals +
           "[DiskType qvtype1]\nSectors 33554432\n"
           "[Disk qvdisk0]\nType qvtype1\n[Disk qvdisk1]\nType qvtype1\n[Disk qvdisk2]\nType qvtype1\n"
           "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvdisk0 0\n"
           "[StripeGroup qvdata]\nNode qvdisk1 0\nNode qvdisk2 1\n" +
           tail;
}

// An XML configuration whose groups are listed against their index order:
// an idle group (no content), a data group that may not be read and has a
// former name, and the metadata and journal group.
inline std::string XmlDoc(const std::string &fsname)
{
    return std::string(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<configDoc xmlns=\"http://www.quelvorn.example/qvfs\" version=\"1.0\">\n"
        " <config configVersion=\"1.0\" name=\"" + fsname + "\" fsBlockSize=\"4096\" journalSize=\"67108864\">\n"
        "  <globals><quotas>true</quotas></globals>\n"
        "  <diskTypes><diskType typeName=\"qvtype1\" sectors=\"33554432\"/></diskTypes>\n"
        "  <stripeGroups>\n"
        "   <stripeGroup index=\"2\" name=\"qvidle\" userdata=\"false\">\n"
        "    <disk diskLabel=\"qvd2\" diskType=\"qvtype1\" index=\"0\" ordinal=\"2\"/>\n"
        "   </stripeGroup>\n"
        "   <stripeGroup index=\"1\" name=\"qvdata\" userdata=\"true\" read=\"false\" originalName=\"qvold\">\n"
        "    <disk diskLabel=\"qvd1\" diskType=\"qvtype1\" index=\"0\" ordinal=\"1\"/>\n"
        "   </stripeGroup>\n"
        "   <stripeGroup index=\"0\" name=\"qvmeta\" metadata=\"true\" journal=\"true\">\n"
        "    <disk diskLabel=\"qvd0\" diskType=\"qvtype1\" index=\"0\" ordinal=\"0\"/>\n"
        "   </stripeGroup>\n"
        "  </stripeGroups>\n"
        " </config>\n"
        "</configDoc>\n");
}

// Messages handed to rtn_str, freed here.
struct Messages {
    char *text = nullptr;
    ~Messages() { free(text); }
    std::string str() const { return text != nullptr ? text : ""; }
};

// Room for the text of a block, shared: the tests run on one thread.
inline char *TextBuf()
{
    static std::vector<char> buf(CFGI_TEXT_BUF);
    return buf.data();
}

// The manager's metadata: a byte store behind meta_io, with counters and
// faults the tests arm.
struct MetaStore {
    static inline std::vector<uint8_t> bytes;
    static inline int reads = 0, writes = 0;
    static inline int last_sg = -99;
    static inline bool fail_writes = false;
    static inline int short_read = -1;   // >= 0: a read answers this many bytes

    static int io(int sg, uint64_t addr, void *buf, int len, int dir)
    {
        last_sg = sg;
        if (dir == 1) {
            writes++;
            if (fail_writes) {
                errno = EIO;
                return -1;
            }
            if (bytes.size() < addr + (uint64_t)len)
                bytes.resize(addr + (uint64_t)len);
            memcpy(bytes.data() + addr, buf, (size_t)len);
            return len;
        }
        reads++;
        if (short_read >= 0)
            return short_read;
        for (int i = 0; i < len; i++)
            if (addr + (uint64_t)i < bytes.size())
                static_cast<uint8_t *>(buf)[i] = bytes[addr + i];
            else
                static_cast<uint8_t *>(buf)[i] = 0;
        return len;
    }

    MetaStore()
    {
        bytes.clear();
        reads = writes = 0;
        last_sg = -99;
        fail_writes = false;
        short_read = -1;
    }
    std::vector<uint8_t> block(uint64_t addr) const
    {
        std::vector<uint8_t> b(CFGI_SIZE, 0);
        for (size_t i = 0; i < CFGI_SIZE && addr + i < bytes.size(); i++)
            b[i] = bytes[addr + i];
        return b;
    }
    // The text a valid block at addr holds, or "" for none.
    std::string stored(uint64_t addr) const
    {
        std::vector<uint8_t> b = block(addr);
        uint32_t n = check_cfgi(reinterpret_cast<const cfgi_t *>(b.data()), TextBuf());
        return std::string(TextBuf(), n);
    }
};

inline std::string Decoder()
{
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/')) + "/cfgi_decode.py";
}

inline bool HavePython() { return !labeltest::run("command -v " + labeltest::python3() + " 2>/dev/null").empty(); }

}  // namespace fsmcfgtest
