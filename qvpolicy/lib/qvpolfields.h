// The settings of a policy as one table: identifier, option key, kind, text
// form and where each record keeps it. Parser, writer, merge and both
// conversions walk this table, in the order of the written text.
#pragma once
#include <cstddef>
#include <cstdint>
#include "qvpolicy/lib/qvpolrec.h"

enum PolKind : uint8_t {
    PK_TEXT, PK_SCHED, PK_U32, PK_I32, PK_U64, PK_I64, PK_FLAG, PK_REPFLAG, PK_AFFINITY, PK_REPINPUT,
    PK_NAMESPACE, PK_TARGETS
};
enum PolForm : uint8_t { PF_QUOTED, PF_SCHED, PF_SIZE, PF_AGE, PF_DEC, PF_ONOFF, PF_TRUEFALSE, PF_OTHER };

struct PolField {
    uint32_t id;
    const char *key;
    PolKind kind;
    PolForm form;
    size_t pc_off;    // offset in PolicyConfig_t (flags: of the flag word)
    size_t qvp_off;   // offset in Qvp_t
    uint32_t bit;     // flag bit
};

extern const PolField PolFields[];
extern const size_t PolFieldCount;

template <typename T>
T &pc_at(PolicyConfig_t *pc, size_t off)
{
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(pc) + off);
}
template <typename T>
const T &pc_at(const PolicyConfig_t *pc, size_t off)
{
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(pc) + off);
}
template <typename T>
T &qvp_at(Qvp_t *q, size_t off)
{
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(q) + off);
}
template <typename T>
const T &qvp_at(const Qvp_t *q, size_t off)
{
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(q) + off);
}
