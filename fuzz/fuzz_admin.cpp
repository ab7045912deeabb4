// Random bytes into the administrative reply decoders, and as a stream of
// manager replies into the members that walk (client list, proxy servers,
// real-time statistics) or take variable-length replies (keys, disks,
// statistics control).
#include <sys/socket.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmcomm.h"
#include "libutil/zrenv.h"
#include "libfsmcomm/fsmconnect.h"
#include "include/zrfsmsg.h"
#include <vector>

// Runs each fuzz input through the administrative reply code in two ways. The raw bytes go
// straight into the record decoders, whose results are dropped, since only a crash or a sanitizer
// report counts here. The bytes after the first are then cut into framed replies and queued on one
// end of a socket pair, and one client call, chosen by the first byte, reads them from the other
// end. The poll replacement ignores the caller's timeout, so the replies must be queued and the
// table installed before that call.
static int no_wait_poll(struct pollfd *fds, nfds_t n, int) { return ::poll(fds, n, 0); }
// Everything the peer sends is queued before the call: waits never block.
static const zr_env_ops_t NoWait = {nullptr, nullptr, nullptr, nullptr, nullptr, no_wait_poll};

static void decoders(const uint8_t *d, size_t n)
{
    ATQuotaRecRD_t a;
    (void)decode_ATQuotaRecRD(d, n, &a);
    ATGetDeviceNameRD_t b;
    (void)decode_ATGetDeviceNameRD(d, n, &b);
    // Both partition decoders fill this one record type, the second over the first.
    ATGetPartitionV2RD_t c;
    (void)decode_ATGetPartitionV2RD(d, n, &c);
    (void)decode_ATGetPartitionRD(d, n, &c);
    uint32_t k1, k2;
    (void)decode_ATGetPartitionNatKeyRD(d, n, &k1, &k2);
    VfsFsStatRD_t e;
    (void)decode_VfsFsStatRD(d, n, &e);
    ATFileCounts_t f;
    (void)decode_ATFileCounts(d, n, &f);
    ATQuotaRD_t g;
    (void)decode_ATQuotaRD(d, n, &g);
    ATBrlRD_t h;
    (void)decode_ATBrlRD(d, n, &h);
    ATDebugRD_t i;
    (void)decode_ATDebugRD(d, n, &i);
    ATQosRD_t j;
    (void)decode_ATQosRD(d, n, &j);
    ATQosClntStat_t s;
    // The index runs to 39 whatever the input holds, so the decoder also has to refuse entries
    // past the end of a short reply.
    for (uint32_t x = 0; x < 40; x++)
        (void)decode_ATQosClntStat(d, n, x, &s);
    char path[ADMIN_PATH];
    (void)decode_ATGenReportRD(d, n, path, sizeof path);
    ATWhoRD_t w1;
    (void)decode_ATWhoRD(d, n, &w1);
    ATWhoRDv2_t w2;
    (void)decode_ATWhoRDv2(d, n, &w2);
    ATProxyRD_t p;
    (void)decode_ATProxyRD(d, n, &p);
    static ATGetDisksRD_t disks;
    (void)decode_ATGetDisksRD(d, n, &disks);
    ATMetaDumpRD_t m;
    (void)decode_ATMetaDumpRD(d, n, &m);
    ATKelstatControl_t kc = {};
    const uint8_t *data;
    size_t dl;
    (void)decode_ATKelstatControlRsp(d, n, &kc, &data, &dl);
    ATGetFsmInfo_t fi;
    (void)decode_ATGetFsmInfo(d, n, &fi);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    decoders(data, size);
    if (size < 1 || size > 65536)
        return 0;

    // The rest is what the manager sends, all queued up front; the member's
    // requests go unread into the socket buffer.
    ZrEnvInstall(&NoWait);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Replies framed from the input so most get past the header: per reply
    // two length bytes, status, two extended-error bytes, then the body.
    std::vector<uint8_t> stream;
    for (size_t at = 1; at + 5 <= size;) {
        // The length is high byte first and ends up between 0 and 1399: 05 79 is 1401 and becomes
        // 1. It is then cut to what is left of the input.
        size_t len = (size_t{data[at]} << 8 | data[at + 1]) % 1400;
        // Only a non-zero multiple of 4 becomes a failure status: 8 stays 8, while 9 becomes 0.
        // About three replies in four thus report success and lead the client code on to the body.
        uint8_t status = data[at + 2] % 4 == 0 ? data[at + 2] : 0;
        uint16_t exterr = data[at + 3] % 8 == 0 ? 2 : data[at + 4];
        at += 5;
        if (len > size - at)
            len = size - at;
        zrfsmsg_t h = {};
        h.length = static_cast<uint32_t>(24 + len);
        h.msgclass = 2;
        h.flags = 1;
        h.status = status;
        h.extended_error = status ? exterr : 0;
        uint8_t hdr[24];
        (void)zrfsmsg_encode(&h, hdr, sizeof hdr);
        stream.insert(stream.end(), hdr, hdr + 24);
        stream.insert(stream.end(), data + at, data + at + len);
        at += len;
    }
    if (write(sv[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size())) {
        // With the writing side closed, a call that wants more than was queued meets the end of
        // the stream.
        shutdown(sv[1], SHUT_WR);
        uint32_t err = 0;
        char msg[256];
        // The whole byte picks the call while its top bit also picks the capability: 133 (0x85) is
        // 19 times 7 and reaches FsmWho with the capability, whereas 0x80 leads to case 2.
        switch (data[0] % 7) {
        case 0: {
            ATWhoRDv2_t *list = nullptr;
            uint32_t n = 0;
            if (FsmWho(sv[0], data[0] & 0x80 ? FSM_CAP_CLIENT_LIST_V2 : 0, &list, &n, msg, sizeof msg) == 0)
                free(list);
            break;
        }
        case 1: {
            ListHdr_t l;
            if (FsmGetProxySrvAt(sv[0], &l) == 0)
                FreeAllSrvAddr(&l);
            break;
        }
        case 2: {
            ATQosClntStat_t *arr = nullptr;
            uint32_t n = 0;
            if (FsmGetQosStat(sv[0], 1, &arr, &n, &err) == 0)
                free(arr);
            break;
        }
        case 3: {
            uint64_t keys[16];
            (void)FsmGetPartitionNativeKeys(sv[0], 0, keys, 16, &err);
            break;
        }
        case 4: {
            static ATGetDisksRD_t d;
            (void)FsmGetDisks(sv[0], 0, &d, &err);
            break;
        }
        case 5: {
            uint8_t buf[64];
            ATKelstatControl_t k = {1, 2, 3, 4, sizeof buf, 0, buf};
            (void)FsmKelstatControl(sv[0], &k);
            break;
        }
        case 6: {
            ATWhoRDv2_t one;
            (void)FsmOneWho(sv[0], data[0] & 0x80 ? FSM_CAP_CLIENT_LIST_V2 : 0, 3, &one, msg, sizeof msg);
            break;
        }
        }
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
