// The daemon on its own socket for tests that talk to it over TCP: it
// listens on 127.0.0.1, its stand-in peer is 127.0.0.3, and a test connects
// from any loopback address (another host) and port.
#pragma once
#include <gtest/gtest.h>
#include <vector>
#include "libutil/zrnet.h"
#include "libutil/zrsockio.h"
#include "tests/qvhamgr/hm_fixture.h"

namespace hmtest {

class HmNetTest : public HmDaemonTest {
protected:
    void SetUp() override
    {
        HmDaemonTest::SetUp();
        if (::testing::Test::HasFatalFailure())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "local requests are taken only from root's sockets";
        Boot(true);
    }

    // A TCP connection to the daemon from `src` (an IPv4 loopback text), from
    // a privileged port when asked (as a daemon sends without a secret).
    int ConnectFrom(const char *src, bool privileged = false)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, src, &sa.sin_addr);
        int rc = -1;
        for (uint16_t p = privileged ? HM_RESERVED_PORT_HI : 0; rc != 0 && (!privileged || p >= 600); p--) {
            sa.sin_port = htons(p);
            rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            if (!privileged)
                break;
        }
        EXPECT_EQ(0, rc);
        sockaddr_in da{};
        da.sin_family = AF_INET;
        da.sin_port = htons(d->port);
        inet_pton(AF_INET, "127.0.0.1", &da.sin_addr);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&da), sizeof da));
        return fd;
    }

    static std::vector<uint8_t> Encoded(int cmd, int flags, uint32_t data = 0)
    {
        HAMgrMsg m = NewRequest(cmd, flags, data);
        std::vector<uint8_t> b(HAMGR_MSG_SIZE);
        HAMgrMsgEncode(&m, b.data());
        return b;
    }

    // Bytes of the answer: 256, or 0 when the daemon closed without one.
    static ssize_t Answer(int fd, HAMgrMsg *out = nullptr)
    {
        uint8_t b[HAMGR_MSG_SIZE];
        ssize_t n = ZrRecvExact(fd, b, sizeof b, 1, ZrDeadlineMs(30000));
        if (n == HAMGR_MSG_SIZE && out) {
            EXPECT_EQ(HM_DEC_OK, HAMgrMsgDecodeReply(b, sizeof b, out));
        }
        return n < 0 ? 0 : n;
    }

    int Status(hmstate *s = nullptr) { return LocalStatus(d->port, s); }

    // One request from src; the answer's size. Requests flagged as a
    // daemon's leave from a privileged port, as a daemon's do.
    ssize_t SendFrom(const char *src, int cmd, int flags, uint32_t data = 0, HAMgrMsg *out = nullptr)
    {
        int fd = ConnectFrom(src, flags == HM_FLAG_PEER);
        auto b = Encoded(cmd, flags, data);
        EXPECT_EQ(0, ZrSendAll(fd, b.data(), b.size(), ZrDeadlineMs(30000)));
        ssize_t n = Answer(fd, out);
        close(fd);
        return n;
    }
};

}  // namespace hmtest
