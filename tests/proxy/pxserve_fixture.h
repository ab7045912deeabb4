// A proxy-server mount over the data I/O fixture's disk files: its manager
// connection and local port mapper are the stand-ins of Disc, its listener
// is set up by the mount's own step, and the tests speak to it as a client
// host would, over a plain socket, so that they can also send what no
// well-behaved client sends.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "tests/proxy/pxsrv_fixture.h"

namespace pt {

constexpr char kSrvMac[] = "0x0242ac110031";
inline const in46addr_t kSrvId = kt::mapped(10, 0, 0, 31);
inline const in46addr_t kClientPeerId = kt::mapped(10, 0, 0, 41);

// A client host's connection to the server, byte for byte.
class RawClient {
public:
    ~RawClient() { Close(); }
    bool Open(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    // Speaks over a socket accepted elsewhere (a server played by a test).
    void Adopt(int fd)
    {
        Close();
        fd_ = fd;
    }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool Send(const void *p, size_t n) { return send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }
    // n bytes, or fewer when the server closed the connection.
    std::vector<uint8_t> Recv(size_t n)
    {
        std::vector<uint8_t> v(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd_, v.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        v.resize(got);
        return v;
    }
    // The connect message; true when the server answered it.
    bool Hello(const in46addr_t &id)
    {
        ProxyConnectH_t c{};
        memcpy(c.pc_id, id.s6_addr, 16);
        c.pc_caps = PX_CAP_DEFAULT;
        uint8_t m[PX_CONNECT_SIZE];
        if (PxConnectEncode(&c, 0, m, sizeof m) != 0 || !Send(m, sizeof m))
            return false;
        std::vector<uint8_t> a = Recv(PX_CONNECT_SIZE);
        zrfsmsg_t h;
        ProxyConnectH_t back;
        return a.size() == PX_CONNECT_SIZE && PxConnectDecode(a.data(), a.size(), &h, &back) == 0 &&
               (h.flags & ZRFSMSG_FLAG_REPLY);
    }
    // True when the server closed the connection.
    bool Closed()
    {
        uint8_t b;
        return recv(fd_, &b, 1, 0) == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// One request as a well-behaved client builds it.
inline PxIoReq_t Req(bool read, uint64_t poffset, uint64_t len, uint32_t unit, uint64_t cookie = 7)
{
    PxIoReq_t q{};
    q.iq_hdr = PxMsgHeader(read ? PX_SUBTYPE_IO_READ : PX_SUBTYPE_IO_WRITE, 0, cookie);
    q.iq_filecookie = 0x1234;
    q.iq_poffset = poffset;
    q.iq_loffset = poffset;
    q.iq_length = len;
    q.iq_unit = unit;
    q.iq_iodesc = read ? 0x1 : 0x2;
    return q;
}

class Serve : public Disc {
protected:
    ProxyNicArgs_t nic{};
    mntargs_t sma{};
    uint16_t port = 0;                  // the listener's
    virtual uint32_t PoolPerNic() { return 4; }
    // Proxy daemons of the mount: one runs the heartbeat thread, the
    // others the workers.
    virtual int ProxyDaemons() { return 6; }

    void SetUp() override
    {
        Disc::SetUp();
        if (HasFatalFailure())
            return;
        // The fixture's client context goes; this mount is a server.
        PxMountShutdown(&mi);
        mi.mi_mnt_opt = (mi.mi_mnt_opt & ~MI_OPT_PXCLIENT) | MI_OPT_PXSERVER;
        for (DiskInfo_t *d : disks) {
            d->d_size = dt::kDiskBytes / 512;
            for (uint32_t k = 0; k < d->d_npaths; k++)
                d->d_paths[k].d_info.path_state &= ~PATH_PROXY;
        }
        sims.SetNic(lpm, kSrvMac, kt::mapped(127, 0, 0, 1));
        sims.SetClients({kClientPeerId});
        mac_addrs_t m = {};
        m.mac_addr_count = 1;
        memcpy(m.mac_addr_str[0], kSrvMac, 14);
        ASSERT_EQ(SetClInfo(&m, sims.PortMapperPort(lpm), 0, &kSrvId, 0, 0), ZR_OK);
        memcpy(nic.pn_macaddr, kSrvMac, 14);
        nic.pn_flags = 1;
        nic.pn_sbsize = 64;
        nic.pn_lbcount = PoolPerNic();
        Nics(NicList());
        ASSERT_EQ(InitPxInfo(&mi, &sma), ZR_OK);
        pxi = mi.mi_pxinfo;
        ASSERT_EQ(MdCreateDmons(ProxyDaemons(), "zrfspxd", 0), ZR_OK);
        ASSERT_EQ(ReleaseDmons(&mi.mi_dmonpxq, ProxyDaemons(), DMON_RELEASE_BIND), ZR_OK);
        // The mount holds the file-system list lock, as the mount call does.
        ASSERT_EQ(zrAcqWriteLock(&FsList.fi_rwlock, 0), ZR_OK);
        ZrError_t served = PxMountServe(&mi);
        zrRelLock(&FsList.fi_rwlock);
        ASSERT_EQ(served, ZR_OK);
        ASSERT_EQ(Count(&PxInfo_t::px_num_listeners), 1u);
        std::vector<ATProxyRD_t> listed = sims.Listed();
        ASSERT_EQ(listed.size(), 1u);
        port = static_cast<uint16_t>(listed[0].pxport);
    }

    // The mount's interface records; the default is the one enabled nic.
    virtual std::vector<ProxyNicArgs_t> NicList() { return {nic}; }

    std::vector<ProxyNicArgs_t> nic_store;
    void Nics(const std::vector<ProxyNicArgs_t> &v)
    {
        nic_store = v;
        sma.ma_numnicargs = static_cast<uint32_t>(nic_store.size());
        sma.ma_proxynicargs = reinterpret_cast<uintptr_t>(nic_store.data());
    }

    // Where a request's bytes lie in the disk files.
    std::vector<uint8_t> OnDisk(uint32_t unit, uint64_t poffset, size_t len)
    {
        std::vector<uint8_t> v(len);
        int fd = open(files[unit].c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, v.data(), len, static_cast<off_t>(uint64_t{dt::kVolOffset} * 512 + poffset)),
                  static_cast<ssize_t>(len));
        close(fd);
        return v;
    }

    // A request sent (with data for a write) and its reply header read.
    PxIoReq_t Exchange(RawClient &c, const PxIoReq_t &q, const std::vector<uint8_t> &data = {})
    {
        uint8_t h[PX_IOREQ_SIZE];
        EXPECT_EQ(PxIoReqEncode(&q, h, sizeof h), 0);
        EXPECT_TRUE(c.Send(h, sizeof h));
        if (!data.empty()) {
            EXPECT_TRUE(c.Send(data.data(), data.size()));
        }
        std::vector<uint8_t> r = c.Recv(PX_IOREQ_SIZE);
        PxIoReq_t rep{};
        if (r.size() == PX_IOREQ_SIZE) {
            EXPECT_EQ(PxIoReqDecode(r.data(), r.size(), &rep), 0);
        } else {
            rep.iq_ioerror = 0xdead;
        }
        return rep;
    }
};

} // namespace pt
