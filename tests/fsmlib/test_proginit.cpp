// Program start-up, each case in a fresh child process: environment
// switches, appliance settings, consistency-check mode, authentication,
// allocation hooks and the thread attributes every later thread uses.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include "authlib/qvauth.h"
#include "fsmlib/proginit.h"
#include "libutil/zrpanic.h"
#include "tests/libutil/fake_env.h"

namespace {

// Names of the checks that did not match so far in this process, each followed by a space. verdict
// turns the text into an exit status, so nothing here may print or stop earlier.
std::string failures;
// Records a mismatch and goes on, so one run names all the settings that differ and not just the
// first. Operands are compared with ==, which for pointers means the same address.
template <typename A, typename B> void check(const char *what, const A &got, const B &want)
{
    if (!(got == want))
        failures += std::string(what) + " ";
}

// 0 when every check matched, else 1 with the mismatches on stderr.
int verdict()
{
    // A failing EXPECT_EXIT in the parent quotes the child's stderr, which is how these names
    // reach the test log.
    if (!failures.empty())
        fprintf(stderr, "wrong: %s\n", failures.c_str());
    return failures.empty() ? 0 : 1;
}

// One start-up: inputs first, then the values the globals must hold afterwards. Rows fill it by
// position, so moving a field silently changes what the rows mean.
struct StartCase {
    const char *name;
    const char *appliance;   // APPLIANCE_TYPE, null = unset
    const char *nomulti;     // QVFS_NOMULTIPLEPATHS, null = unset
    const char *checked;     // QVFS_CHECKED_BUILD, null = unset
    bool secret;             // the authentication secret file exists
    // Expected HalbrekAppliance, AllowAsyncAllocTrans, NoMultiplePaths, QvfsCheckedBuild (with
    // Thread_checking_enabled) and AuthenticateConnection, in that order.
    int halbrek, async, multi, checked_on, auth;
};

// Runs one case in this (child) process; 0 when everything matched.
int run_start_case(const StartCase &tc)
{
    FakeEnv env;
    TempDir dir;
    env.set_root(dir.path);  // no marker file on this host
    FakeEnv::vars["ZRFSROOT"] = dir.path;
    FakeEnv::vars["ZRFSCONF"] = dir.path;
    if (tc.appliance)
        FakeEnv::vars["APPLIANCE_TYPE"] = tc.appliance;
    // Null leaves the variable out of the map instead of storing an empty value. The difference
    // counts: set but empty expects NoMultiplePaths 1, unset expects 0.
    if (tc.nomulti)
        FakeEnv::vars["QVFS_NOMULTIPLEPATHS"] = tc.nomulti;
    if (tc.checked)
        FakeEnv::vars["QVFS_CHECKED_BUILD"] = tc.checked;
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before ProgramInit runs.
    if (tc.secret)
        std::ofstream(dir / ".auth_secret") << "a shared secret for qvhost1\n";

    // A static array gives the name one fixed address. The CallerName check compares pointers, so
    // it holds only if ProgramInit keeps this very pointer.
    static const char name[] = "qvtool";
    ProgramInit(name);

    check("CallerName", CallerName, (const char *)name);
    check("ProgramInitDone", ProgramInitDone, 1);
    check("HalbrekAppliance", HalbrekAppliance, tc.halbrek);
    check("AllowAsyncAllocTrans", AllowAsyncAllocTrans, tc.async);
    // Compared as text, not by address; a placeholder replaces null on both sides because
    // std::string cannot be built from a null pointer.
    check("ApplianceType", std::string(ApplianceType ? ApplianceType : "(unset)"),
          std::string(tc.appliance ? tc.appliance : "(unset)"));
    check("NoMultiplePaths", NoMultiplePaths, tc.multi);
    check("DisallowMultiplePaths", DisallowMultiplePaths(), tc.multi);
    check("QvfsCheckedBuild", QvfsCheckedBuild, tc.checked_on);
    check("Thread_checking_enabled", Thread_checking_enabled, tc.checked_on);
    check("AuthenticateConnection", AuthenticateConnection.load(), tc.auth);
    check("AllocMemory", AllocMemory, MyMemalign);
    check("FreeMemory", FreeMemory, MyFree);
    check("ThreadStackSize", ThreadStackSize, (size_t)131072);
    check("Privileged", Privileged, geteuid() == 0 ? 1 : 0);
    check("ProgramExit", ProgramExit(nullptr, 0), 0);
    return verdict();
}

} // namespace

TEST(ProgramInitDeathTest, EnvironmentAndAppliance)
{
    // The threadsafe style runs the test binary afresh for the child instead of only forking, so
    // ProgramInit meets globals that no earlier case has changed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const StartCase cases[] = {
        {"plain host", nullptr, nullptr, nullptr, false, 0, 0, 0, 0, 0},
        {"orvane appliance", "orvane", nullptr, nullptr, false, 1, 1, 0, 0, 0},
        {"pelmor appliance", "pelmor", nullptr, nullptr, false, 1, 0, 0, 0, 0},
        {"name that only begins like one", "orvane2", nullptr, nullptr, false, 0, 0, 0, 0, 0},
        {"capitalised name", "Orvane", nullptr, nullptr, false, 0, 0, 0, 0, 0},
        {"one path per disk, empty value", nullptr, "", nullptr, false, 0, 0, 1, 0, 0},
        {"checked mode on", nullptr, nullptr, "yes", false, 0, 0, 0, 1, 0},
        {"checked mode off on an appliance", "orvane", nullptr, "0", false, 1, 1, 0, 0, 0},
        {"secret file turns authentication on", nullptr, nullptr, nullptr, true, 0, 0, 0, 0, 1},
    };
    for (const auto &tc : cases)
        EXPECT_EXIT(_exit(run_start_case(tc)), testing::ExitedWithCode(0), "") << tc.name;
}

namespace {
// Sets the process's default thread stack, starts the program and reports
// the three attributes.
int run_stack_case(size_t default_stack, size_t general, size_t large)
{
    pthread_attr_t def;
    pthread_attr_init(&def);
    pthread_attr_setstacksize(&def, default_stack);
    // Has to come before ProgramInit, whose reaction to the default is what is measured. Status 2
    // tells a failed preparation from 1, a wrong attribute.
    if (pthread_setattr_default_np(&def) != 0)
        return 2;
    pthread_attr_destroy(&def);
    ProgramInit("qvtool");
    size_t s1 = 0, s2 = 0, s3 = 0;
    int d1 = 0, d2 = 0, d3 = 0;
    pthread_attr_getstacksize(&Thread_create_attr, &s1);
    pthread_attr_getstacksize(&Thread_create_attr_joinable, &s2);
    pthread_attr_getstacksize(&Thread_create_attr_4m, &s3);
    pthread_attr_getdetachstate(&Thread_create_attr, &d1);
    pthread_attr_getdetachstate(&Thread_create_attr_joinable, &d2);
    pthread_attr_getdetachstate(&Thread_create_attr_4m, &d3);
    check("detached stack", s1, general);
    check("joinable stack", s2, general);
    check("large stack", s3, large);
    check("detached", d1, PTHREAD_CREATE_DETACHED);
    check("joinable", d2, PTHREAD_CREATE_JOINABLE);
    check("large detached", d3, PTHREAD_CREATE_DETACHED);
    return verdict();
}
} // namespace

TEST(ProgramInitDeathTest, ThreadStacksFollowTheSystemDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 8u << 20 is 8388608, above 131072, so the general stack is 2 * 131072 = 262144; 65536 lies
    // below and gives 131072. The large stack is 4194304 in both rows.
    const struct {
        size_t def, general, large;
    } cases[] = {
        {8u << 20, 262144, 4194304},   // a default above the programs' stack doubles it
        {65536, 131072, 4194304},      // a smaller default is raised to it
    };
    for (const auto &tc : cases)
        EXPECT_EXIT(_exit(run_stack_case(tc.def, tc.general, tc.large)), testing::ExitedWithCode(0), "")
            << "default stack " << tc.def;
}
