// What the quota tests share: the library connected to the stand-in manager
// of file system qvfs1 (4096-byte blocks, quotas enabled), its quota records
// and the requests it received.
#pragma once
#include <cstring>
#include <string>
#include "libfsmcomm/fsmadmin.h"
#include "qva_fixture.h"

namespace qvatest {

class QvaQuota : public QvaTest {
protected:
    int h = -1;
    SimAdminFixtures fx;

    void SetUp() override
    {
        QvaTest::SetUp();
        fx.fsstat.fsblocksize = 4096;
        fx.fsstat.flags = VFSFSSTAT_FLAG_PARTITION_V2 | 0x80;
        sim.fsm.SetFixtures(fx);
        sim.pm.AddManager("qvfs1", sim.fsm.Port());
        h = FsmConnect();
        ASSERT_GE(h, 0) << reason;
    }
    void TearDown() override
    {
        if (h >= 0)
            QVAdmin_FSMDisconnect(h);
        QvaTest::TearDown();
    }
    // A quota record the manager keeps (limits and use in blocks or files).
    static ATQuotaRecRD_t Record(const std::string &name, uint64_t hard, uint64_t soft, uint64_t used,
                                 uint32_t grace = 60, uint32_t remaining = 0, uint32_t error = 0)
    {
        ATQuotaRecRD_t r = {};
        r.quotas_state = 1;
        r.hardlimit = hard;
        r.softlimit = soft;
        r.cursize = used;
        r.timelimit = grace;
        r.timeout = remaining;
        r.error = error;
        snprintf(r.name, sizeof r.name, "%s", name.c_str());
        return r;
    }
    void Put(int kind, const std::string &name, const ATQuotaRecRD_t &r)
    {
        fx.quota_records[kind][name] = r;
        sim.fsm.SetFixtures(fx);
    }
    void Use(const SimAdminFixtures &f)
    {
        fx = f;
        sim.fsm.SetFixtures(fx);
    }
    // The quota record requests the manager received, as the command words
    // they carried.
    std::vector<uint32_t> QuotaCommands()
    {
        std::vector<uint32_t> out;
        for (const SimMsg &m : sim.fsm.Messages())
            if (m.code == (2u << 8 | AT_QUOTAREC)) {
                ATQuotaRecH_t q;
                if (decode_ATQuotaRecH(m.bytes.data(), m.bytes.size(), &q) == 0)
                    out.push_back(q.command);
            }
        return out;
    }
    static QVAQuotaStat_t Limits(uint64_t hard, uint64_t soft, uint32_t grace)
    {
        QVAQuotaStat_t q;
        memset(&q, 0, sizeof q);
        q.hard_limit = hard;
        q.soft_limit = soft;
        q.time_limit = grace;
        return q;
    }
};

}  // namespace qvatest
