// The disk-proxy server file read for diskproxy=server, and the
// per-interface proxy array it gives the mount call. The fake host has eth0
// (10.1.0.5) and eth1 (10.2.0.5, and 10.2.0.6 through an alias).
#include "tests/mount/mount_fixture.h"

namespace mounttest {
namespace {

// An expected array entry: the MAC as the proxy record holds it, without the colons the fake host
// lists (aa:bb:cc:00:00:01 becomes aabbcc000001), and the address as text.
struct Nic {
    const char *mac;
    const char *addr;
};

TEST_F(MountTest, DiskProxyServerFile)
{
    // The first line is 1102 characters, over the 1023 limit. Being a comment does not exempt it,
    // and the valid interface line after it does not rescue the file.
    const std::string longline = "# " + std::string(1100, 'x') + "\ninterface eth0\n";
    struct Case {
        const char *name;
        std::string file;       // dpserver.qvfs1; absent when empty
        std::string common;     // dpserver; absent when empty
        // Left empty, this marks a file that must be refused.
        std::vector<Nic> nics;  // accepted: the array, in file order
        uint32_t values[5];     // window, sbsize, sbcount, lbcount, ndmons of every entry
        // Checked for accepted files too: an unknown interface is reported yet skipped, so a file
        // naming eth0 and eth9 still mounts.
        std::vector<std::string> says;
    } cases[] = {
        {"no file", "", "", {}, {}, {"No Disk Proxy Server config file found.\nSee the qvdpscfg(1)"}},
        {"only comments", "# nothing here\n\n   # indented\n", "", {}, {},
         {"dpserver.qvfs1: must specify at least one interface"}},
        {"interface not on this machine", "interface eth9\n", "", {}, {},
         {"line 1: unknown interface 'eth9'", "Warning: skipping interface 'eth9'", "must specify at least one"}},
        {"interface with two addresses", "interface eth1\n", "", {}, {},
         {"line 1: must specify address for interface 'eth1'"}},
        {"one of its addresses named", "interface eth1 address 10.2.0.6\n", "", {{"aabbcc000002", "10.2.0.6"}},
         {0, 0, 0, 0, 0}, {}},
        {"the common file", "", "interface eth0\n", {{"aabbcc000001", "10.1.0.5"}}, {0, 0, 0, 0, 0}, {}},
        {"the file system's own file first", "interface eth0\n", "interface eth1 address 10.2.0.5\n",
         {{"aabbcc000001", "10.1.0.5"}}, {0, 0, 0, 0, 0}, {}},
        {"values for every interface, the last one given wins",
         "# proxy server\n  tcp_window_size_kb 64\ntransfer_buffer_size_kb\t0x100\ntransfer_buffer_count 16\n"
         "server_buffer_count 32\r\ndaemon_threads 8\ninterface eth0\ninterface eth9\n"
         "interface eth1 address 10.2.0.5\ndaemon_threads 10\n",
         "", {{"aabbcc000001", "10.1.0.5"}, {"aabbcc000002", "10.2.0.5"}}, {64, 256, 16, 32, 10},
         {"line 8: unknown interface 'eth9'"}},
        {"every bad line reported",
         "transfer_buffer_size_kb 16\ndaemon_threads\ninterface eth0 addr 10.1.0.5\nbogus 1\na b c d e\n"
         "interface eth0 address 10.9.9.9\ninterface\ndaemon_threads -5\ninterface eth0 address nowhere.invalid\n"
         "interface eth0\n",
         "", {}, {},
         {"line 1: invalid value '16'", "line 2: expected 1 argument with 'daemon_threads'",
          "line 3: unknown keyword 'addr'", "line 4: unknown keyword 'bogus'", "line 5: too many keywords",
          "line 6: address 10.9.9.9 not found on interface 'eth0'",
          "line 7: expected 1 or 3 arguments with 'interface'", "line 8: invalid value '-5'",
          "line 9: invalid address 'nowhere.invalid'"}},
        {"range limits", "tcp_window_size_kb 16385\nserver_buffer_count 512\ninterface eth0\n", "", {}, {},
         {"line 1: invalid value '16385'"}},
        {"line too long", longline, "", {}, {}, {"line 1: line longer than 1023 characters"}},
    };
    // The configuration directory is shared by the whole test program, not made anew per test, so
    // files written here last until they are unlinked.
    const std::string own = Tree().Config("dpserver.qvfs1"), common = Tree().Config("dpserver");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(own.c_str());
        unlink(common.c_str());
        if (!c.file.empty())
            WriteFile(own, c.file);
        if (!c.common.empty())
            WriteFile(common, c.common);
        // Each case needs the fresh form: it empties the mount table, where an earlier accepted
        // case has already listed qvfs1, and drops recorded calls, since Only() expects exactly
        // one.
        Result r = FreshMount("diskproxy=server,allowdupmount=no");
        for (auto &text : c.says)
            EXPECT_TRUE(r.Says(text)) << text << "\n" << r.err;
        // A refused file must stop the command before mount(2), with status 22 and its own message
        // instead of the usage text.
        if (c.nics.empty()) {
            EXPECT_EQ(r.status, 22);
            EXPECT_TRUE(rec.calls.empty());
            EXPECT_FALSE(r.Says("Usage:")) << "no usage after a file problem";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const MountCall &m = Only();
        EXPECT_TRUE(m.rec.ma_mountoptions & MA_OPT_PROXY_SERVER);
        // Both counts are checked before indexing: the first is what the record claims, the second
        // what RecMount could copy from the array pointer, which stays empty if that pointer is
        // null.
        ASSERT_EQ(m.rec.ma_numnicargs, c.nics.size());
        ASSERT_EQ(m.nics.size(), c.nics.size());
        for (size_t i = 0; i < c.nics.size(); i++) {
            const ProxyNicArgs_t &n = m.nics[i];
            EXPECT_STREQ(n.pn_macaddr, c.nics[i].mac);
            EXPECT_EQ(AddrText(n.pn_nicip), c.nics[i].addr);
            EXPECT_EQ(n.pn_flags, 1u);
            // The order must match the values column. In the case with all five settings this
            // gives 64, 256 (from 0x100), 16, 32 and 10; the final daemon_threads line replaces 8
            // even for eth0, named before it.
            uint32_t got[5] = {n.pn_windowsize, n.pn_sbsize, n.pn_sbcount, n.pn_lbcount, n.pn_ndmons};
            EXPECT_EQ(memcmp(got, c.values, sizeof got), 0);
            EXPECT_EQ(n.pn_xfertimeout, 0u);
            EXPECT_EQ(n.pn_connecttimeout, 0u);
        }
    }
    // The last case leaves its file behind, which a later test in this program would otherwise
    // read.
    unlink(own.c_str());
    unlink(common.c_str());
}

TEST_F(MountTest, DiskProxyDebugLines)
{
    // Only the buffer size is set, so the other four numbers in the debug line must show as 0.
    WriteFile(Tree().Config("dpserver.qvfs1"), "transfer_buffer_size_kb 64\ninterface eth0\n");
    Result r = Mount("diskproxy=server,debug=yes");
    // Removed before the assertion, which returns from the test on failure and would leave the
    // file in the shared directory.
    unlink(Tree().Config("dpserver.qvfs1").c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this line must come
    // first in the output while anything may follow it.
    EXPECT_EQ(r.out.rfind("MAC aabbcc000001 addr 10.1.0.5 windowsize 0K sbsize 64K sbcount 0 lbcount 0 ndmons 0\n", 0),
              0u)
        << r.out;
}

}  // namespace
}  // namespace mounttest
