// The layer's kernel sockets: loopback connections, whole-length receives,
// shutdown waking a blocked receive or accept, options, addresses, and the
// socket fault points.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include "client/linuxif/linuxif.h"
#include "tests/client/client_fixture.h"
#include "tests/support/wait_until.h"

namespace {

linuxif_sockaddr_t loopback(uint16_t port)
{
    linuxif_sockaddr_t a = {};
    a.sa_family = LINUXIF_AF_INET;
    a.sa_port = port;
    a.sa_addr[0] = 127;
    a.sa_addr[3] = 1;
    return a;
}

long send_all(linuxif_socket *so, const void *p, size_t n)
{
    linuxif_iovec_t v = {const_cast<void *>(p), n};
    return linuxif_sock_sendmsg(so, &v, 1, n, 0);
}

long recv_len(linuxif_socket *so, void *p, size_t n, int flags)
{
    linuxif_iovec_t v = {p, n};
    return linuxif_sock_recvmsg(so, &v, 1, n, flags);
}

// A listener on an ephemeral loopback port with one connection made to it.
class Sock : public ::testing::Test {
protected:
    linuxif_socket *lis = nullptr, *cli = nullptr, *srv = nullptr;
    uint16_t port = 0;
    long live0 = 0;

    void SetUp() override
    {
        kt::reset_layer();
        live0 = linuxif_test_sock_live();
        ASSERT_EQ(linuxif_sock_create(LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP, &lis), 0);
        linuxif_sockaddr_t a = loopback(0);
        ASSERT_EQ(linuxif_sock_bind(lis, &a), 0);
        ASSERT_EQ(linuxif_sock_listen(lis, 4), 0);
        ASSERT_EQ(linuxif_sock_getname(lis, &a), 0);
        port = a.sa_port;
        ASSERT_NE(port, 0);
    }
    void Connect()
    {
        ASSERT_EQ(linuxif_sock_create(LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP, &cli), 0);
        linuxif_sockaddr_t a = loopback(port);
        ASSERT_EQ(linuxif_sock_connect(cli, &a, 0), 0);
        ASSERT_EQ(linuxif_sock_accept(lis, &srv, 0), 0);
    }
    void TearDown() override
    {
        for (linuxif_socket *s : {cli, srv, lis})
            linuxif_sock_release(s);
        EXPECT_EQ(linuxif_test_sock_live(), live0);
        linuxif_test_join_threads();
        linuxif_test_reset();
    }
};

TEST_F(Sock, AddressesOfBothEndsAgree)
{
    Connect();
    linuxif_sockaddr_t peer, local;
    ASSERT_EQ(linuxif_sock_getpeername(cli, &peer), 0);
    EXPECT_EQ(peer.sa_family, LINUXIF_AF_INET);
    EXPECT_EQ(peer.sa_port, port);
    EXPECT_EQ(memcmp(peer.sa_addr, loopback(0).sa_addr, 4), 0);
    ASSERT_EQ(linuxif_sock_getname(cli, &local), 0);
    ASSERT_EQ(linuxif_sock_getpeername(srv, &peer), 0);
    EXPECT_EQ(peer.sa_port, local.sa_port);
}

// A receive that waits for everything gets a message written in pieces in
// one call; without the flag it takes what has arrived.
TEST_F(Sock, WaitAllGathersPiecesIntoOneReceive)
{
    Connect();
    std::vector<uint8_t> msg(5000);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = static_cast<uint8_t>(i * 7);
    std::thread writer([&] {
        for (size_t off = 0; off < msg.size(); off += 1000) {
            ASSERT_EQ(send_all(cli, msg.data() + off, 1000), 1000);
            std::this_thread::yield();
        }
    });
    std::vector<uint8_t> got(msg.size());
    EXPECT_EQ(recv_len(srv, got.data(), got.size(), LINUXIF_MSG_WAITALL), static_cast<long>(got.size()));
    writer.join();
    EXPECT_EQ(got, msg);

    ASSERT_EQ(send_all(cli, msg.data(), 10), 10);
    EXPECT_EQ(recv_len(srv, got.data(), got.size(), 0), 10);
}

// A header and one vector per page, as the proxy path sends 256 KiB from
// pinned pages and receives into them: every byte lands in order; more
// vectors than a kernel socket takes are refused before anything moves.
TEST_F(Sock, ManyVectorsGatherAndScatterInOrder)
{
    Connect();
    constexpr size_t kPages = 64, kPage = 4096, kHdr = 72;
    std::vector<uint8_t> hdr(kHdr), data(kPages * kPage);
    for (size_t i = 0; i < hdr.size(); i++)
        hdr[i] = static_cast<uint8_t>(0xC0 + i);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 13 + i / kPage);
    std::vector<linuxif_iovec_t> out{{hdr.data(), kHdr}};
    for (size_t p = 0; p < kPages; p++)
        out.push_back({data.data() + p * kPage, kPage});
    const size_t total = kHdr + data.size();
    std::vector<uint8_t> rhdr(kHdr), rdata(data.size());
    std::vector<linuxif_iovec_t> in{{rhdr.data(), kHdr}};
    for (size_t p = 0; p < kPages; p++)
        in.push_back({rdata.data() + p * kPage, kPage});
    std::thread writer([&] {
        EXPECT_EQ(linuxif_sock_sendmsg(cli, out.data(), static_cast<int>(out.size()), total, 0),
                  static_cast<long>(total));
    });
    EXPECT_EQ(linuxif_sock_recvmsg(srv, in.data(), static_cast<int>(in.size()), total, LINUXIF_MSG_WAITALL),
              static_cast<long>(total));
    writer.join();
    EXPECT_EQ(rhdr, hdr);
    EXPECT_EQ(rdata, data);

    std::vector<linuxif_iovec_t> tiny(1025, linuxif_iovec_t{data.data(), 1});
    EXPECT_EQ(linuxif_sock_sendmsg(cli, tiny.data(), 1025, 1025, 0), -LINUXIF_EINVAL);
    EXPECT_EQ(linuxif_sock_sendmsg(cli, tiny.data(), 1024, 1024, 0), 1024);
    EXPECT_EQ(recv_len(srv, rdata.data(), 1024, LINUXIF_MSG_WAITALL), 1024);
}

// The peer closing ends a receive with 0 bytes, also in the middle of a
// wait-for-all receive (the bytes that came are returned first).
TEST_F(Sock, PeerCloseEndsTheReceive)
{
    Connect();
    uint8_t buf[64];
    ASSERT_EQ(send_all(cli, "abcdef", 6), 6);
    linuxif_sock_release(cli);
    cli = nullptr;
    EXPECT_EQ(recv_len(srv, buf, sizeof buf, LINUXIF_MSG_WAITALL), 6);
    EXPECT_EQ(recv_len(srv, buf, sizeof buf, LINUXIF_MSG_WAITALL), 0);
}

// Shutting a socket down from another thread makes a receive or an accept
// blocked on it return, so a closer never waits for the peer.
TEST_F(Sock, ShutdownWakesABlockedReceiveAndAccept)
{
    Connect();
    std::atomic<long> rc{1};
    std::atomic<bool> in{false};
    std::thread reader([&] {
        uint8_t b[16];
        in = true;
        rc = recv_len(srv, b, sizeof b, LINUXIF_MSG_WAITALL);
    });
    ASSERT_TRUE(wait_until([&] { return in.load(); }));
    EXPECT_EQ(linuxif_sock_shutdown(srv, LINUXIF_SHUT_RDWR), 0);
    reader.join();
    EXPECT_EQ(rc.load(), 0);

    std::atomic<int> arc{1};
    linuxif_socket *none = nullptr;
    std::thread acceptor([&] { arc = linuxif_sock_accept(lis, &none, 0); });
    // The accept may not have started yet; a shut-down listener refuses it
    // either way.
    EXPECT_EQ(linuxif_sock_shutdown(lis, LINUXIF_SHUT_RDWR), 0);
    acceptor.join();
    EXPECT_LT(arc.load(), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Sock, OptionsTheClientSetsAreTakenOthersRefused)
{
    Connect();
    int one = 1, big = 1 << 20;
    struct {
        int level, name;
        const int *val;
    } ok[] = {
        {LINUXIF_SOL_SOCKET, LINUXIF_SO_KEEPALIVE, &one},   {LINUXIF_SOL_TCP, LINUXIF_TCP_NODELAY, &one},
        {LINUXIF_SOL_SOCKET, LINUXIF_SO_REUSEADDR, &one},   {LINUXIF_SOL_SOCKET, LINUXIF_SO_RCVBUFFORCE, &big},
        {LINUXIF_SOL_SOCKET, LINUXIF_SO_SNDBUFFORCE, &big},
    };
    for (auto &o : ok)
        EXPECT_EQ(linuxif_sock_setsockopt(cli, o.level, o.name, o.val, sizeof(int)), 0) << o.name;
    int v = 0, len = sizeof v;
    ASSERT_EQ(linuxif_sock_getsockopt(cli, LINUXIF_SOL_TCP, LINUXIF_TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    len = sizeof v;
    ASSERT_EQ(linuxif_sock_getsockopt(cli, LINUXIF_SOL_SOCKET, LINUXIF_SO_RCVBUF, &v, &len), 0);
    EXPECT_GT(v, 0);
    EXPECT_EQ(linuxif_sock_setsockopt(cli, LINUXIF_SOL_SOCKET, 99, &one, sizeof one), -LINUXIF_EINVAL);
    EXPECT_EQ(linuxif_sock_setsockopt(cli, 41, 1, &one, sizeof one), -LINUXIF_EINVAL);
}

TEST_F(Sock, BindToAPortInUseFails)
{
    linuxif_socket *s = nullptr;
    ASSERT_EQ(linuxif_sock_create(LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, LINUXIF_IPPROTO_TCP, &s), 0);
    linuxif_sockaddr_t a = loopback(port);
    EXPECT_EQ(linuxif_sock_bind(s, &a), -LINUXIF_EADDRINUSE);
    linuxif_sock_release(s);
    EXPECT_EQ(linuxif_sock_create(7, LINUXIF_SOCK_STREAM, 0, &s), -LINUXIF_EINVAL);
    EXPECT_EQ(s, nullptr);
}

// Each socket fault point fails its operation once and counts the failure;
// a receive fault drops the connection, which the peer sees as closed.
TEST_F(Sock, FaultPointsFailOnceAndCount)
{
    linuxif_socket *s = nullptr;
    linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_CREATE, 0, 1);
    EXPECT_EQ(linuxif_sock_create(LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, 0, &s), -LINUXIF_ENOBUFS);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_SOCK_CREATE), 1u);

    ASSERT_EQ(linuxif_sock_create(LINUXIF_AF_INET, LINUXIF_SOCK_STREAM, 0, &cli), 0);
    linuxif_sockaddr_t a = loopback(port);
    linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_CONNECT, 0, 1);
    EXPECT_EQ(linuxif_sock_connect(cli, &a, 0), -LINUXIF_ECONNREFUSED);
    ASSERT_EQ(linuxif_sock_connect(cli, &a, 0), 0);
    ASSERT_EQ(linuxif_sock_accept(lis, &srv, 0), 0);

    linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_SEND, 1, 1);
    EXPECT_EQ(send_all(cli, "x", 1), 1);
    EXPECT_EQ(send_all(cli, "y", 1), -LINUXIF_EPIPE);
    EXPECT_EQ(send_all(cli, "z", 1), 1);

    uint8_t b[2];
    linuxif_test_fault_arm(LINUXIF_FAULT_SOCK_RECV, 0, 1);
    EXPECT_EQ(recv_len(srv, b, 2, LINUXIF_MSG_WAITALL), -LINUXIF_ECONNRESET);
    EXPECT_EQ(linuxif_test_fault_hits(LINUXIF_FAULT_SOCK_RECV), 1u);
    // Whatever was in flight, the stream has ended for the peer.
    while (recv_len(cli, b, 1, 0) > 0) {
    }
    EXPECT_EQ(recv_len(cli, b, 1, 0), 0);
}

} // namespace
