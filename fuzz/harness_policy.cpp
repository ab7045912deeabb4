// Fuzz bodies of the policy library: policy texts and targets, schedules,
// and the object-store configuration file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "fuzz/harness.h"
#include "qvpolicy/lib/qvobjs.h"
#include "qvpolicy/lib/qvpolrec.h"
#include "qvpolicy/lib/qvpolseam.h"
#include "qvpolicy/lib/qvsched.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
    fprintf(stderr, "policy fuzz: %s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
    abort();
}

// Formats twice: the first call, without a buffer, only returns the length, and the second fills
// the string. The extra byte holds the terminator and is dropped again by the resize.
std::string format_of(const PolicyConfig_t *pc)
{
    size_t n = format_policy_contents(pc, QVPOL_FMT_FILE, nullptr, 0);
    std::string s(n + 1, '\0');
    format_policy_contents(pc, QVPOL_FMT_FILE, s.data(), s.size());
    s.resize(n);
    return s;
}

// A private configuration directory, so that no input meets this host's own.
const char *private_conf_dir()
{
    // Runs once per process, so every later call returns the same directory and the pointer stays
    // valid. If mkdtemp fails, the path names a directory that should not exist instead of a real
    // configuration.
    static std::string dir = [] {
        char tmpl[] = "/tmp/qvpolfuzz.XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/nonexistent");
    }();
    return dir.c_str();
}

// Redirects the library's configuration directory for one scope. ops must be declared before prev,
// since members are initialised in that order and prev's initialiser installs ops.
struct PrivateConf {
    qvpol_ops_t ops{.config_dir_fn = private_conf_dir};
    const qvpol_ops_t *prev;
    PrivateConf() : prev(QvPolInstall(&ops)) {}
    ~PrivateConf() { QvPolInstall(prev); }
};

}  // namespace

int FuzzPolicyText(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    PrivateConf conf;
    // The first byte selects the path: bit 0 parses the text in file form, bit 1 also tries it as
    // a single target. The rest is the text, so a byte of 3 does both.
    int file_form = data[0] & 1;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    char err[4096];
    if (data[0] & 2) {
        PolicyConfig_t t;
        init_policy_config(&t);
        (void)add_policy_target(&t, text.c_str(), err, sizeof err);
        free_policy_config_contents(&t);
    }
    PolicyConfig_t pc;
    init_policy_config(&pc);
    pc.polcfg_key = file_form ? 9 : 0;
    pc.polcfg_name = file_form ? nullptr : strdup("fz");
    char *chain[QVPOL_INHERIT_MAX] = {};
    // The parser takes a writable buffer, so it works on a copy.
    std::string work = text;
    int rc = parse_policy_string(0, &pc, work.data(), (int)work.size(), file_form, 0, chain, err, sizeof err);
    if (rc == 0) {
        std::string first = format_of(&pc);
        PolicyConfig_t again;
        init_policy_config(&again);
        again.polcfg_key = pc.polcfg_key;
        std::string copy = first;
        char *chain2[QVPOL_INHERIT_MAX] = {};
        // Text the library wrote itself must parse, whichever form the input had; here it is
        // always read with file_form 0.
        if (parse_policy_string(0, &again, copy.data(), (int)copy.size(), 0, 0, chain2, err, sizeof err) != 0)
            fail(err, first, "");
        std::string second = format_of(&again);
        // Comparing written texts instead of the input allows for input spelled differently: only
        // writing, reading and writing again must give a stable result.
        if (second != first)
            fail("a written policy reads back differently", first, second);
        Qvp_t *q = nullptr;
        // Either conversion may refuse the policy. Nothing is compared here; the point is that
        // both directions run and release what they made.
        if (_policy_to_qvp(&q, &again, err, sizeof err) == 0) {
            PolicyConfig_t *back = nullptr;
            if (_qvp_to_policy(q, &back, err, sizeof err) == 0)
                free_policy_config(back);
            qvp_free(&q);
        }
        free_policy_config_contents(&again);
    }
    free_policy_config_contents(&pc);
    return rc;
}

// Returns 1 when the text yields an entry and 0 when it does not. Passing c_str() means the text
// ends at the first NUL in the input.
int FuzzSchedule(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    sched_entry_t *e = load_entry(text.c_str());
    int parsed = e != nullptr ? 1 : 0;
    free_entry(e);
    return parsed;
}

int FuzzObjsConf(const uint8_t *data, size_t size)
{
    PrivateConf conf;
    std::string path = std::string(private_conf_dir()) + "/objs.conf";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return -1;
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        fclose(f);
        return -1;
    }
    fclose(f);
    CLA_WAS_CONFIG_INFO_T info;
    // Cleared first because free_was_config_info runs after a failed parse as well.
    memset(&info, 0, sizeof info);
    char *err = nullptr;
    int rc = parse_objs_config_file(path.c_str(), &info, &err);
    // Taken before the release below, and -1 when the parse failed.
    int count = rc == 0 ? info.config_count : -1;
    free(err);
    free_was_config_info(&info);
    // This lookup and the next get a name but no path. With PrivateConf installed, asking for the
    // configuration directory leads to the one just written to.
    uint64_t seg = 0;
    (void)qvpol_get_was_seg_size("a", &seg);
    char why[512];
    (void)verify_was_policy_params("a", "n1", why, sizeof why);
    return count;
}
