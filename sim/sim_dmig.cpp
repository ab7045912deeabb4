// The stand-in manager's data-management requests and client events.
#include "sim/sim_dmig.h"

#include <cstring>
#include "include/zrdmevent.h"
#include "include/zrerror.h"
#include "sim/sim_dmmgr.h"
#include "sim/sim_manager.h"

namespace {

std::vector<uint8_t> failed(const std::vector<uint8_t> &req, uint16_t err)
{
    return SimFailReply(req.data(), ZRFSMSG_STATUS_EXTENDED, err);
}

// The reply to a forwarded request: the record, as changed, behind the header.
std::vector<uint8_t> with_record(const std::vector<uint8_t> &req, const std::vector<uint8_t> &rec)
{
    std::vector<uint8_t> r = SimReplyFrame(req.data(), ZRFSMSG_HDR_SIZE + rec.size());
    std::copy(rec.begin(), rec.end(), r.begin() + ZRFSMSG_HDR_SIZE);
    return r;
}

// The field is 8 bytes wide and a name that fills it has no terminator, so the scan stops at a
// zero byte or after 8, whichever comes first.
std::string attr_name(const uint8_t *p)
{
    size_t n = 0;
    while (n < 8 && p[n] != 0)
        n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

std::vector<uint8_t> dmig_event(SimMgrCall &c) { return c.mgr.dmig.AnswerEvent(c.req, c.h); }
std::vector<uint8_t> dmig_request(SimMgrCall &c) { return c.mgr.dmig.AnswerRequest(c.req, c.h); }

// The event row is limited to one subtype; the request row takes the whole type and leaves the
// function codes to AnswerRequest.
const SimMgrHandler kDmigTable[] = {
    {SimMgrCode(DMIG_EVENT_CLASS, DMIG_CLI_EVENT_TYPE), dmig_event, DMIG_CLI_EVENT_SUBTYPE},
    {SimMgrCode(DMIG_REQ_CLASS, DMIG_CLI_EVENT_TYPE), dmig_request},
};

} // namespace

const SimMgrTable SimDmigTable = {kDmigTable, sizeof kDmigTable / sizeof kDmigTable[0]};

void SimDmig::Script(std::vector<SimDmigAnswer> answers)
{
    std::lock_guard<std::mutex> g(mu_);
    // Replaces what is left of an earlier script rather than adding to it.
    script_.assign(answers.begin(), answers.end());
}

std::vector<SimDmigEvent> SimDmig::Events()
{
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

size_t SimDmig::EventCount()
{
    std::lock_guard<std::mutex> g(mu_);
    return events_.size();
}

size_t SimDmig::Held()
{
    std::lock_guard<std::mutex> g(mu_);
    return held_;
}

void SimDmig::ReleaseAll()
{
    std::lock_guard<std::mutex> g(mu_);
    // Each held event waits for this number to differ from the one it saw, so a release frees the
    // events held now, and one held later waits for the next release.
    release_gen_++;
    cv_.notify_all();
}

void SimDmig::SetAttr(uint64_t cookie, const std::string &name, const std::vector<uint8_t> &value)
{
    std::lock_guard<std::mutex> g(mu_);
    // Requests carry names of at most 8 bytes, so a longer name stored here can be found by
    // GetAttr but not by a client.
    attrs_[{cookie, name}] = value;
}

bool SimDmig::GetAttr(uint64_t cookie, const std::string &name, std::vector<uint8_t> *value)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = attrs_.find({cookie, name});
    if (it == attrs_.end())
        return false;
    *value = it->second;
    return true;
}

size_t SimDmig::Requests(uint16_t func)
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = requests_.find(func);
    return it == requests_.end() ? 0 : it->second;
}

void SimDmig::Forward(std::function<uint16_t(const std::vector<uint8_t> &)> f)
{
    std::lock_guard<std::mutex> g(mu_);
    forward_ = std::move(f);
}

void SimDmig::SetEventList(uint64_t fsid, uint64_t events)
{
    std::lock_guard<std::mutex> g(mu_);
    eventlists_[fsid] = events;
}

// Records the event first, then answers it from the script or, with the script used up, as OK. The
// event therefore shows in Events() even while its answer is held or when it is answered with an
// error.
std::vector<uint8_t> SimDmig::AnswerEvent(const std::vector<uint8_t> &req, const zrfsmsg_t &)
{
    ZrByteReader r(req.data(), req.size());
    r.seek(ZRFSMSG_HDR_SIZE);
    // The length is compared with what remains after the offset, which avoids a sum that could
    // wrap. The offset counts from the start of the message, header included.
    DmigCliEventH_t h{};
    if (ZrDecodeFields(DmigCliEventHFields, h, r) != 0 || h.dmcli_data_offset > req.size() ||
        h.dmcli_data_length > req.size() - h.dmcli_data_offset)
        return failed(req, ZR_EINVAL);
    SimDmigEvent e;
    // Clearing the lowest set bit leaves 0 only if there was just one: 0x10 gives event 4, while
    // 0x18 leaves 0x10 and the event stays -1.
    if (h.dmcli_eventset != 0 && (h.dmcli_eventset & (h.dmcli_eventset - 1)) == 0)
        e.event = __builtin_ctzll(h.dmcli_eventset);
    e.data_offset = h.dmcli_data_offset;
    e.data.assign(req.begin() + h.dmcli_data_offset, req.begin() + h.dmcli_data_offset + h.dmcli_data_length);
    std::unique_lock<std::mutex> g(mu_);
    events_.push_back(std::move(e));
    SimDmigAnswer a;
    if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
    }
    switch (a.kind) {
    case SimDmigAnswer::ERROR:
        return failed(req, a.error);
    case SimDmigAnswer::AGAIN:
        return failed(req, ZR_EAGAIN);
    case SimDmigAnswer::HOLD: {
        held_++;
        // The number is read under the lock, so a release cannot slip in before the wait. The wait
        // gives up the lock, which lets other events, requests and ReleaseAll proceed meanwhile.
        uint64_t gen = release_gen_;
        cv_.wait(g, [&] { return release_gen_ != gen; });
        held_--;
        break;
    }
    case SimDmigAnswer::OK:
        if (forward_) {
            // The function and the message are made ready under the lock, because another thread
            // may replace forward_ or grow events_ once it is dropped. f then runs unlocked, so it
            // can take its time or call back into this object.
            std::function<uint16_t(const std::vector<uint8_t> &)> f = forward_;
            const SimDmigEvent &last = events_.back();
            std::vector<uint8_t> m = SimDmChannelForm(last.event, last.data.data(), last.data.size());
            g.unlock();
            uint16_t err = m.empty() ? uint16_t{ZR_EINVAL} : f(m);
            if (err != 0)
                return failed(req, err);
        }
        break;
    }
    return SimReplyFrame(req.data(), ZRFSMSG_HDR_SIZE);
}

// Works on a copy of the record behind the header, changes it where the function returns
// something, and sends it back whole. The request must be at least a header long.
std::vector<uint8_t> SimDmig::AnswerRequest(const std::vector<uint8_t> &req, const zrfsmsg_t &h)
{
    std::vector<uint8_t> rec(req.begin() + ZRFSMSG_HDR_SIZE, req.end());
    std::lock_guard<std::mutex> g(mu_);
    // Counted before any check, so refused and unsupported requests are included.
    requests_[h.subtype]++;
    switch (h.subtype) {
    case DMIG_GET_EVENTLIST: {
        if (rec.size() != DM_GET_EVENTLIST_SIZE)
            return failed(req, ZR_EINVAL);
        uint64_t fsid;
        // The file system id is copied byte for byte, with no change of order, to match the form
        // SetEventList is given.
        memcpy(&fsid, rec.data() + DM_GE_FSID, 8);
        ZrByteWriter w(rec.data(), rec.size());
        w.seek(DM_GE_EVENTSET);
        // A file system without a list yet gets an empty one, so the answer is 0 and not an error.
        w.be64(eventlists_[fsid]);
        return with_record(req, rec);
    }
    case 25: {     // get: cookie big-endian, the length back big-endian
        if (rec.size() != DM_DMATTR_SIZE)
            return failed(req, ZR_EINVAL);
        ZrByteReader r(rec.data(), rec.size());
        r.seek(DM_DA_COOKIE);
        uint64_t cookie = r.be64();
        auto it = attrs_.find({cookie, attr_name(rec.data() + DM_DA_NAME)});
        if (it == attrs_.end())
            return failed(req, ZR_ENOATTR);
        const std::vector<uint8_t> &v = it->second;
        // The reply reuses the request's record, so the value area is cleared first; otherwise
        // bytes from the client would remain behind a shorter value.
        memset(rec.data() + DM_DA_VALUE, 0, DM_DMATTR_MAX);
        if (!v.empty())
            memcpy(rec.data() + DM_DA_VALUE, v.data(), std::min<size_t>(v.size(), DM_DMATTR_MAX));
        ZrByteWriter w(rec.data(), rec.size());
        w.seek(DM_GDA_BUFLEN);
        w.be32(static_cast<uint32_t>(v.size()));
        return with_record(req, rec);
    }
    case 26: {     // set: cookie and length in the client's order
        if (rec.size() != DM_DMATTR_SIZE)
            return failed(req, ZR_EINVAL);
        uint64_t cookie = DmGet64(rec.data(), rec.size(), DM_DA_COOKIE);
        uint16_t len = DmGet16(rec.data(), rec.size(), DM_SDA_BUFLEN);
        // Checked before the length is used to cut the value out of the record; a refused set
        // leaves the stored attribute as it was.
        if (len > DM_DMATTR_MAX)
            return failed(req, ZR_E2BIG);
        attrs_[{cookie, attr_name(rec.data() + DM_DA_NAME)}] =
            std::vector<uint8_t>(rec.begin() + DM_DA_VALUE, rec.begin() + DM_DA_VALUE + len);
        return with_record(req, rec);
    }
    case 36: {     // remove: cookie big-endian
        if (rec.size() != DM_REMOVE_DMATTR_SIZE)
            return failed(req, ZR_EINVAL);
        ZrByteReader r(rec.data(), rec.size());
        r.seek(DM_DA_COOKIE);
        uint64_t cookie = r.be64();
        // erase returns how many entries it removed, so 0 means that there was no such attribute.
        if (attrs_.erase({cookie, attr_name(rec.data() + DM_DA_NAME)}) == 0)
            return failed(req, ZR_ENOATTR);
        return with_record(req, rec);
    }
    default:
        return failed(req, ZR_ENOTSUPP);
    }
}
