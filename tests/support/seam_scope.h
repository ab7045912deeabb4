// Installs a seam's table for one scope and puts back the one it replaced
// (the seam shape is written at the top of libutil/zrenv.h):
//
//     static const zr_env_ops_t ops = {.gettimeofday_fn = fake_time};
//     ScopedInstall env(ZrEnvInstall, &ops);
//
// Scopes nest; each gives back exactly what it found.
#pragma once

template <typename Ops>
class ScopedInstall {
public:
    using Install = const Ops *(*)(const Ops *);
    ScopedInstall(Install install, const Ops *ops) : install_(install), previous_(install(ops)) {}
    ~ScopedInstall() { install_(previous_); }
    ScopedInstall(const ScopedInstall &) = delete;
    ScopedInstall &operator=(const ScopedInstall &) = delete;

private:
    Install install_;
    const Ops *previous_;
};
