// What the stand-in manager's request handlers share: decoding the request's
// record and encoding the reply with the library's codecs, and the failure
// reply.
#pragma once
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>
#include "sim/sim_manager.h"

namespace simh {

inline std::vector<uint8_t> fail(SimMgrCall &c, uint16_t err)
{
    return SimFailReply(c.req.data(), ZRFSMSG_STATUS_EXTENDED, err);
}

// The request's record, or false (the reply is then the failure).
template <typename T>
bool request(SimMgrCall &c, int (*decode)(const uint8_t *, size_t, T *), T *rec, std::vector<uint8_t> *failure)
{
    if (decode(c.req.data(), c.req.size(), rec) == 0)
        return true;
    *failure = fail(c, EINVAL);
    return false;
}

// A reply of `size` bytes carrying one record.
template <typename T>
std::vector<uint8_t> reply(SimMgrCall &c, int (*encode)(const T *, uint8_t *, size_t), const T &rec, size_t size)
{
    std::vector<uint8_t> r = SimReplyFrame(c.req.data(), size);
    if (encode(&rec, r.data(), r.size()) != 0)
        return fail(c, EIO);
    return r;
}

// The request's record through its field list (size: the message bytes it
// needs), and a reply of size bytes carrying one record.
template <typename F, typename T> bool decode(SimMgrCall &c, F fields, T *rec, size_t size)
{
    return zrfsmsg_get_body(fields, rec, c.req.data(), c.req.size(), size) == 0;
}
template <typename F, typename T> std::vector<uint8_t> reply_fields(SimMgrCall &c, F fields, const T &rec, size_t size)
{
    std::vector<uint8_t> r = SimReplyFrame(c.req.data(), size);
    if (zrfsmsg_put_body(fields, rec, r.data(), r.size(), size) != 0)
        return fail(c, EIO);
    return r;
}

// The failure the fixtures script for this request (SimKcManager::fail by
// SimKcKey): true with the failed reply in *out.
inline bool scripted_failure(SimMgrCall &c, std::vector<uint8_t> *out)
{
    auto f = c.fx.kclient.fail.find(SimKcKey(c.h.msgclass, c.h.type, c.h.subtype));
    if (f == c.fx.kclient.fail.end())
        return false;
    *out = fail(c, f->second);
    return true;
}

inline void set_text(char *dst, size_t n, const std::string &s) { snprintf(dst, n, "%s", s.c_str()); }

} // namespace simh
