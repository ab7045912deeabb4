// The installed table of one seam (the shape is written at the top of
// libutil/zrenv.h). Each seam's source keeps one of these next to its full
// default table and answers every call through it.
#pragma once
#include <atomic>

template <typename Ops>
class ZrSeam {
public:
    explicit constexpr ZrSeam(const Ops &defaults) : defaults_(defaults) {}
    ZrSeam(const ZrSeam &) = delete;
    ZrSeam &operator=(const ZrSeam &) = delete;

    // Swaps the table in; null gives back the defaults. Returns the table it
    // replaced (null for the defaults), which restores it when installed again.
    const Ops *install(const Ops *ops) { return installed_.exchange(ops, std::memory_order_acq_rel); }
    const Ops &defaults() const { return defaults_; }

    // The installed table, or null. A call that needs two members (one and the
    // table's context) reads it once and picks both from what it read.
    const Ops *installed() const { return installed_.load(std::memory_order_acquire); }
    template <typename M>
    M pick(const Ops *ops, M Ops::*member) const
    {
        if (ops != nullptr && ops->*member != nullptr)
            return ops->*member;
        return defaults_.*member;
    }
    template <typename M>
    M get(M Ops::*member) const
    {
        return pick(installed(), member);
    }

private:
    const Ops &defaults_;
    std::atomic<const Ops *> installed_{nullptr};
};
