// The stand-in manager's quotas: the quota state and database commands, and
// the quota records of users, groups and directories with their gets, sets
// and list walks.
#include <cstring>
#include "sim/sim_handler.h"
#include "sim/sim_manager.h"

namespace {

using simh::reply;
using simh::request;
using simh::set_text;

// The end of a list walk, as the manager answers it.
constexpr uint32_t kWalkEnd = ENOENT;
// The top three bits of the list commands carry the caller's flags.
constexpr uint32_t kCommandFlags = 0xE0000000u;

std::vector<uint8_t> quotas(SimMgrCall &c)
{
    ATQuotaH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATQuotaH, &q, &r))
        return r;
    if (c.h.type == AT_QUOTAS && q.command == 1)
        c.fx.quotas_state = q.quotas_state;
    ATQuotaRD_t d = {};
    d.quotas_state = c.fx.quotas_state;
    d.error = c.fx.quota_error;
    set_text(d.rptpath, sizeof d.rptpath, c.fx.rptpath);
    return reply(c, encode_ATQuotaRD, d, ATQUOTA_RD_SIZE);
}

enum class Op { get, set, list };

struct Command {
    int kind;
    Op op;
};

// Commands 0 to 11; false for another.
bool decode_command(uint32_t command, Command *out)
{
    static const Command table[] = {
        {SIM_QUOTA_USER, Op::get},      {SIM_QUOTA_GROUP, Op::get},     {SIM_QUOTA_USER, Op::set},
        {SIM_QUOTA_GROUP, Op::set},     {SIM_QUOTA_USER, Op::list},     {SIM_QUOTA_GROUP, Op::list},
        {SIM_QUOTA_DIRSPACE, Op::get},  {SIM_QUOTA_DIRSPACE, Op::set},  {SIM_QUOTA_DIRSPACE, Op::list},
        {SIM_QUOTA_DIRFILES, Op::get},  {SIM_QUOTA_DIRFILES, Op::set},  {SIM_QUOTA_DIRFILES, Op::list},
    };
    uint32_t n = command & ~kCommandFlags;
    if (n >= sizeof table / sizeof table[0] || ((command & kCommandFlags) && table[n].op != Op::list))
        return false;
    *out = table[n];
    return true;
}

ATQuotaRecRD_t found(const ATQuotaRecRD_t &rec)
{
    ATQuotaRecRD_t out = rec;
    out.quotas_state = 1;
    return out;
}

// A set replaces the record; only the usage stays the manager's.
ATQuotaRecRD_t set_record(std::map<std::string, ATQuotaRecRD_t> &records, const std::string &name,
                          const ATQuotaRecH_t &q)
{
    ATQuotaRecRD_t &slot = records[name];
    if (slot.error != 0)
        return found(slot);
    ATQuotaRecRD_t in = {};
    in.quotas_state = 1;
    in.timelimit = q.timelimit;
    in.hardlimit = q.hardlimit;
    in.softlimit = q.softlimit;
    in.cursize = slot.cursize;
    set_text(in.name, sizeof in.name, name);
    slot = in;
    return slot;
}

// The entry after the cursor in name order (the first for an empty one).
ATQuotaRecRD_t next_record(const std::map<std::string, ATQuotaRecRD_t> &records, const std::string &cursor)
{
    auto it = cursor.empty() ? records.begin() : records.upper_bound(cursor);
    if (it == records.end()) {
        ATQuotaRecRD_t end = {};
        end.quotas_state = 1;
        end.error = kWalkEnd;
        return end;
    }
    return found(it->second);
}

// An unknown name is answered with an empty record.
std::vector<uint8_t> quota_record(SimMgrCall &c)
{
    ATQuotaRecH_t q;
    std::vector<uint8_t> r;
    if (!request(c, decode_ATQuotaRecH, &q, &r))
        return r;
    Command cmd;
    if (!decode_command(q.command, &cmd))
        return simh::fail(c, EINVAL);
    // The name as sent, even one that fills its field.
    std::string name(q.name, strnlen(q.name, sizeof q.name));
    ATQuotaRecRD_t out = {};
    if (c.fx.quotas_state != 1) {
        out.quotas_state = c.fx.quotas_state;
    } else {
        auto &records = c.fx.quota_records[cmd.kind];
        switch (cmd.op) {
        case Op::set:
            out = set_record(records, name, q);
            break;
        case Op::list:
            out = next_record(records, name);
            break;
        case Op::get:
            if (auto it = records.find(name); it != records.end())
                out = found(it->second);
            break;
        }
    }
    return reply(c, encode_ATQuotaRecRD, out, ATQUOTAREC_RD_SIZE);
}

constexpr uint32_t A(uint8_t type) { return SimMgrCode(MSGCLASS_ADMIN, type); }

const SimMgrHandler kQuota[] = {
    {A(AT_QUOTAS), quotas},
    {A(AT_QUOTACMD), quotas},
    {A(AT_QUOTAREC), quota_record},
};

}  // namespace

const SimMgrTable SimQuotaTable = {kQuota, sizeof kQuota / sizeof kQuota[0]};
