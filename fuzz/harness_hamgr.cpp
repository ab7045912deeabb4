/*
 * Runs the HA manager's decoders and file readers on arbitrary bytes and builds the seeds for
 * them. The two message bodies decode straight from memory and go on to the naming and checking
 * helpers only when decoding succeeds. The two file bodies write the bytes to a scratch file,
 * silence the log and let the manager's own reader open it by path. Bad input is a normal outcome;
 * a request that changes its type when encoded again aborts.
 */
#include "fuzz/harness_hamgr.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "fuzz/scratch.h"
#include "qvhamgr/hmdaemon.h"

namespace {

void Quiet(int, const char *) {}

// A private file for the file bodies, written afresh each run.
std::string Scratch(const char *name, const uint8_t *data, size_t size)
{
    // Built on the first call and kept for the process, so both file bodies share one directory
    // and must use different names in it.
    static fuzzscratch::Dir dir("qvhafuzz");
    return dir.Write(name, data, size);
}

}  // namespace

int FuzzHaRequest(const uint8_t *data, size_t size)
{
    HAMgrMsg m;
    if (HAMgrMsgDecodeRequest(data, size, &m) == HM_DEC_OK) {
        // What a daemon would do with its fields: name them and check them.
        (void)HmCmdName(m.type);
        (void)HmAllowed(m._data32, m.local_mode);
        uint8_t again[HAMGR_MSG_SIZE];
        HAMgrMsgEncode(&m, again);
        HAMgrMsg back;
        // The type alone is compared, so a change in another field does not abort here.
        if (HAMgrMsgDecodeRequest(again, sizeof again, &back) != HM_DEC_OK || back.type != m.type)
            abort();
    }
    return 0;
}

int FuzzHaReply(const uint8_t *data, size_t size)
{
    HAMgrMsg m;
    if (HAMgrMsgDecodeReply(data, size, &m) == HM_DEC_OK) {
        char reason[HAMGR_REASON_LEN];
        HmReasonText(reason, sizeof reason, "/d", m.type, m.flags, m._data32, m.status, m.sub_status);
        (void)HmModeName(m.local_mode);
        (void)HmStateName(m.peer_status);
    }
    return 0;
}

int FuzzHaPeerFile(const uint8_t *data, size_t size)
{
    // The hook is global to the log, so the previous one is put back before returning.
    hm_log_fn prev = HmSetLog(Quiet);
    hm_peer_t p;
    p.tries = 1;
    p.retry_usec = 0;
    (void)hm_peer_init(&p, Scratch("ha_peer", data, size).c_str());
    HmSetLog(prev);
    return 0;
}

int FuzzHaStateFile(const uint8_t *data, size_t size)
{
    hm_log_fn prev = HmSetLog(Quiet);
    static hm_daemon_t d;
    d.cfg.state_file = Scratch("ha_mgr", data, size);
    (void)HmReadStateFile(&d);
    HmSetLog(prev);
    return 0;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> HaFuzzSeeds()
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    for (int flags : {HM_FLAG_LOCAL, HM_FLAG_PEER}) {
        HAMgrMsg m{};
        m.stdmsg.msgclass = MSGCLASS_HAMGR;
        m.stdmsg.type = HAMGR_MSG_TYPE;
        m.type = HM_SET_MODE;
        m.flags = static_cast<uint16_t>(flags);
        m._data32 = HM_MODE_LOCKED;
        m.local_mode = HM_MODE_CONFIG;
        m.local_status = HM_STAT_RUNNING;
        std::vector<uint8_t> b(HAMGR_MSG_SIZE);
        HAMgrMsgEncode(&m, b.data());
        seeds.push_back({"fuzz_hamgr_request", b});
        // The request seed holds its own copy of b, so the reply can be encoded over the same
        // buffer.
        m.stdmsg.flags = 1;
        m.status = HM_ST_FAILED;
        m.sub_status = HM_R_PEER_NEEDED;
        HAMgrMsgEncode(&m, b.data());
        seeds.push_back({"fuzz_hamgr_reply", b});
    }
    // strlen leaves out the closing zero, as a text file has none.
    auto text = [](const char *s) { return std::vector<uint8_t>(s, s + strlen(s)); };
    seeds.push_back({"fuzz_hamgr_peerfile", text("# peer\n\n127.0.0.3:5190\n")});
    seeds.push_back({"fuzz_hamgr_peerfile", text("[::1]:6000\n0.0.0.0\n")});
    seeds.push_back({"fuzz_hamgr_statefile",
                     text("### This file is for internal use. Please don't make any changes! ###\n\nlocal_mode:config\n"
                          "local_state:running\nlocal_mode_change_time:Tue 2026-12-15 03:00:00 UTC\npeer_mode:locked\n"
                          "peer_state:stopped\npeerdown:0\npeerdown_change_time:Tue 2026-12-15 03:00:00 UTC\n")});
    return seeds;
}
