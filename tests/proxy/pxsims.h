// The stand-in manager and port mappers of the proxy discovery and
// listener tests, behind an interface that names none of their records
// beside the proxy ones: the administration library's headers and the
// kernel client's cannot meet in one file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include "include/zrpxmsg.h"
#include "sim/sim_pxsrv.h"

class PxSims {
public:
    PxSims();
    ~PxSims();

    // The manager.
    bool StartManager();
    uint16_t ManagerPort();
    size_t ManagerServed();
    size_t ManagerMessages();
    void StopManager();
    // The published list, its generation and the all-zero replies to come.
    void EditList(const std::function<void(std::vector<ATProxyRD_t> &, uint32_t &gen, int &zero_replies)> &f);
    // Every list request answered status 255 with this extended error.
    void FailList(uint16_t ext);
    // Registration requests answered status 255 with this extended error.
    void FailRegistration(uint16_t ext);
    std::vector<ProxyIpInfo_t> Registrations();
    std::vector<ATProxyRD_t> Listed();
    // Client-list entries of the manager: the identifiers it names.
    void SetClients(const std::vector<in6_addr> &ids);

    // Port mappers: index 0 is made by the first call.
    int StartPortMapper(const char *addr = nullptr);
    uint16_t PortMapperPort(int pm);
    // Requests of that code the port mapper received.
    size_t PortMapperReceived(int pm, uint32_t code);
    void StopPortMapper(int pm);
    // A disk of that port mapper's host, named "qvfs1_disk<n>".
    void AddDisk(int pm, int n);
    void EditProbe(int pm, const std::function<void(SimPxProbe &)> &f);
    // The interface address the port mapper gives for a hardware address.
    void SetNic(int pm, const char *mac, const in6_addr &addr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
