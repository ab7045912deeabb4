#include "tests/proxy/pxsims.h"
#include <cstdio>
#include <cstring>
#include "sim/sim_manager.h"
#include "sim/sim_portmapper.h"

struct PxSims::Impl {
    SimManager mgr;
    std::vector<std::unique_ptr<SimPortMapper>> pms;

    // f works on a local copy, so nothing it changes reaches the manager until SetFixtures.
    void Edit(const std::function<void(SimAdminFixtures &)> &f)
    {
        SimAdminFixtures fx = mgr.Fixtures();
        f(fx);
        mgr.SetFixtures(fx);
    }
};

PxSims::PxSims() : impl_(std::make_unique<Impl>()) {}
PxSims::~PxSims()
{
    // Stop also runs for simulators a test has already stopped, so it must bear a second call.
    impl_->mgr.Stop();
    for (auto &p : impl_->pms)
        p->Stop();
}

bool PxSims::StartManager() { return impl_->mgr.Start() == 0; }
uint16_t PxSims::ManagerPort() { return impl_->mgr.Port(); }
size_t PxSims::ManagerServed() { return impl_->mgr.ConnectionsServed(); }
size_t PxSims::ManagerMessages() { return impl_->mgr.Messages().size(); }
void PxSims::StopManager() { impl_->mgr.Stop(); }

void PxSims::EditList(const std::function<void(std::vector<ATProxyRD_t> &, uint32_t &, int &)> &f)
{
    impl_->Edit([&](SimAdminFixtures &fx) { f(fx.proxies, fx.proxy_gen, fx.proxy_zero_replies); });
}

void PxSims::FailList(uint16_t ext)
{
    impl_->Edit([&](SimAdminFixtures &fx) { fx.fail_type[PX_LIST_TYPE] = ext; });
}

void PxSims::FailRegistration(uint16_t ext)
{
    impl_->Edit([&](SimAdminFixtures &fx) {
        // The key joins class, type and subtype, so only this request fails, whereas FailList
        // selects by type alone.
        fx.kclient.fail[SimKcKey(MSGCLASS_FSM, PX_REG_TYPE, PX_REG_SUBTYPE)] = ext;
    });
}

std::vector<ProxyIpInfo_t> PxSims::Registrations() { return impl_->mgr.Fixtures().proxy_regs; }
std::vector<ATProxyRD_t> PxSims::Listed() { return impl_->mgr.Fixtures().proxies; }

void PxSims::SetClients(const std::vector<in6_addr> &ids)
{
    impl_->Edit([&](SimAdminFixtures &fx) {
        // The new identifiers replace the earlier ones; an empty vector leaves no clients.
        fx.clients.clear();
        for (const in6_addr &id : ids) {
            ATWhoRDv2_t w{};
            memcpy(&w.id, &id, sizeof id);
            w.flags = WHO_FLAG_ACTIVE;
            fx.clients.push_back(w);
        }
    });
}

int PxSims::StartPortMapper(const char *addr)
{
    auto pm = std::make_unique<SimPortMapper>();
    if (pm->Start(0, addr) != 0)
        return -1;
    // A mapper is stored only once started, so a failed start uses up no index. Entries are never
    // removed, which keeps earlier indexes valid even after StopPortMapper.
    impl_->pms.push_back(std::move(pm));
    return static_cast<int>(impl_->pms.size()) - 1;
}

// pm must come from a successful start: the index is not checked, and -1 would turn into a huge
// one.
uint16_t PxSims::PortMapperPort(int pm) { return impl_->pms[static_cast<size_t>(pm)]->Port(); }
void PxSims::StopPortMapper(int pm) { impl_->pms[static_cast<size_t>(pm)]->Stop(); }

size_t PxSims::PortMapperReceived(int pm, uint32_t code)
{
    size_t n = 0;
    for (const SimMsg &m : impl_->pms[static_cast<size_t>(pm)]->Messages())
        n += m.code == code;
    return n;
}

void PxSims::AddDisk(int pm, int n)
{
    zrfsdsklabel_t d = {};
    d.zrdi_vhsize = 1024;
    d.zrdi_rawdev_vhsize = 2048;
    d.zrdi_size = 1000000u + static_cast<uint64_t>(n);
    d.zrdi_path_state = 0x1;
    // The cast keeps the low eight bits, so n = 256 gives 0 again, while the names and serial
    // number stay distinct.
    d.zrdi_lun_id = static_cast<uint8_t>(n);
    d.zrdi_sectorsize = 512;
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "qvfs1_disk%d", n);
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "SN%05d", n);
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "/dev/sdq%d", n);
    snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "/dev/raw/rawq%d", n);
    impl_->pms[static_cast<size_t>(pm)]->AddDisk(d);
}

void PxSims::SetNic(int pm, const char *mac, const in6_addr &addr)
{
    impl_->pms[static_cast<size_t>(pm)]->Edit([&](SimPortMapper::State &st) { st.kclient.nics.emplace_back(mac, addr); });
}

void PxSims::EditProbe(int pm, const std::function<void(SimPxProbe &)> &f)
{
    impl_->pms[static_cast<size_t>(pm)]->Edit([&](SimPortMapper::State &st) { f(st.kclient.pxprobe); });
}
