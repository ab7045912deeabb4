/*
 * Plays the HA daemon of a peer server on each accepted connection: an optional shared-secret
 * exchange, then a loop that reads a request, records it, applies it to the scripted state and
 * replies. Tests steer that state and inspect it from other threads, so the state, the scripted
 * answers and the authentication count are touched only under one lock. Counts and last requests
 * are derived from the recorded messages instead.
 */
#include "sim/sim_hapeer.h"

#include <cstring>
#include "authlib/qvauth.h"

void SimHaPeer::SetState(uint16_t mode, uint16_t status, uint16_t peerdown)
{
    std::lock_guard<std::mutex> g(lock_);
    st_.hm_lmode = mode;
    st_.hm_lstatus = status;
    st_.hm_peerdown = peerdown;
}

hmstate SimHaPeer::State()
{
    std::lock_guard<std::mutex> g(lock_);
    return st_;
}

void SimHaPeer::Script(int cmd, uint16_t status, uint16_t sub_status)
{
    std::lock_guard<std::mutex> g(lock_);
    answers_[cmd] = {status, sub_status};
}

size_t SimHaPeer::Count(int cmd)
{
    size_t n = 0;
    for (auto &m : Messages())
        n += m.code == static_cast<uint32_t>(cmd);
    return n;
}

HAMgrMsg SimHaPeer::Last(int cmd)
{
    HAMgrMsg m{};
    // Each match is decoded over the one before, so the newest remains; with no match the zeroed
    // record is returned.
    for (auto &r : Messages())
        if (r.code == static_cast<uint32_t>(cmd))
            (void)HAMgrMsgDecodeRequest(r.bytes.data(), r.bytes.size(), &m);
    return m;
}

size_t SimHaPeer::Authenticated()
{
    std::lock_guard<std::mutex> g(lock_);
    return authenticated_;
}

// As the daemon does: with a shared secret file in the configuration
// directory, the sender answers a challenge before its request is read.
bool SimHaPeer::Authenticate(int fd)
{
    // Without a secret file the connection is accepted but not counted, so the count covers
    // completed exchanges only.
    if (!auth_secret_present())
        return true;
    char path[1024];
    auth_secret_path(path, sizeof path);
    QvfsSecretKey_t key;
    if (auth_load_secret(path, &key) != 0)
        return false;
    uint64_t ch = 0;
    bool ok = server_send_challenge_key(fd, &ch) > 0 && server_authenticate_response_key(fd, &key, ch) == 1;
    // The key is wiped whether or not the exchange succeeded.
    explicit_bzero(&key, sizeof key);
    if (ok) {
        std::lock_guard<std::mutex> g(lock_);
        authenticated_++;
    }
    return ok;
}

void SimHaPeer::Serve(int fd)
{
    if (!Authenticate(fd))
        return;
    std::vector<uint8_t> buf;
    zrfsmsg_t h;
    bool framed = false;
    while (ReadMessage(fd, buf, &h, &framed, 0)) {
        HAMgrMsg m;
        int rc = HAMgrMsgDecodeRequest(buf.data(), buf.size(), &m);
        SimMsg rec;
        // A request that does not decode is still recorded, under code 0, before the connection is
        // dropped.
        rec.code = rc == HM_DEC_OK ? m.type : 0;
        rec.msgclass = h.msgclass;
        rec.type = h.type;
        rec.raw = false;
        rec.bytes = buf;
        Record(std::move(rec));
        if (rc != HM_DEC_OK)
            return;
        // The reply starts as a copy of the request, so fields not set below are echoed.
        HAMgrMsg r = m;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto a = answers_.find(m.type);
            // A scripted answer takes the place of the state change: a scripted HM_STOP leaves the
            // status as it was.
            if (a != answers_.end()) {
                r.status = a->second.status;
                r.sub_status = a->second.sub_status;
            } else if (m.type == HM_SET_MODE) {
                if (m._data32 <= HM_MODE_MAX)
                    st_.hm_lmode = static_cast<uint16_t>(m._data32);
            } else if (m.type == HM_START_ZRFS) {
                st_.hm_lstatus = HM_STAT_RUNNING;
            } else if (m.type == HM_STOP) {
                st_.hm_lstatus = HM_STAT_STOPPED;
            }
            r.peer_reachable = 1;
            r.local_mode = st_.hm_lmode;
            r.local_status = st_.hm_lstatus;
            r.local_peerdown = st_.hm_peerdown;
        }
        r.stdmsg.flags = ZRFSMSG_FLAG_REPLY;
        std::vector<uint8_t> out(HAMGR_MSG_SIZE);
        HAMgrMsgEncode(&r, out.data());
        if (!SendScripted(fd, m.type, out))
            return;
    }
}
