// The site's device set-up script: asked once which kinds of path it wants,
// then run for each listed disk of those kinds.
#include "fsmlib/discover_int.h"
#include "fsmlib/extprog.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

#include <cstring>
#include <string>
#include <vector>

using namespace dscint;

namespace {

const char SCRIPT[] = "qvfs_device_setup";

// The path-state bits the script asked for; -1 until it was asked.
int64_t selection = -1;

// Runs the script with argv[1..] (argv[0] is filled in) and keeps the first
// line it prints, without its newline. 0, or -1 when it could not be run or
// its exit could not be collected.
int run_script(std::vector<char *> &argv, char *line)
{
    std::string path = std::string(GetZrfsBinDir()) + "/" + SCRIPT;
    argv[0] = path.data();
    argv.push_back(nullptr);
    if (line != nullptr)
        line[0] = '\0';
    zr_prog_t prog;
    if (zr_prog_start(path.c_str(), argv.data(), &prog) != 0)
        return -1;
    char first[LIST_LINE_BUF];
    line_reader r;
    r.fp = prog.out;
    if (read_line(&r, first, sizeof first) && line != nullptr) {
        size_t n = strcspn(first, "\n");
        first[n] = '\0';
        ZrSnprintf(line, 256, "%s", first);
    }
    return zr_prog_finish(&prog, nullptr);
}

}  // namespace

void dscint::forget_script_selection(void) { selection = -1; }

int run_external_processing_script(const char *args, char *line)
{
    std::vector<std::string> args_list = words(args != nullptr ? args : "", " ");
    std::vector<char *> argv{nullptr};
    for (std::string &a : args_list)
        argv.push_back(a.data());
    return run_script(argv, line);
}

int active_device_processing_types(uint32_t path_state, char *type)
{
    if (type == nullptr)
        return -1;
    if (selection < 0) {
        // A script that cannot be run wants no disk.
        selection = 0;
        char line[256];
        if (run_external_processing_script("", line) == 0) {
            for (const std::string &w : words(line, " \t")) {
                if (w == "multipathd")
                    selection |= PATH_DM_MPATH;
                else if (w == "active")
                    selection |= PATH_AVAILABLE;
                else if (w == "passive")
                    selection |= PATH_STANDBY;
                else
                    Critical_Output("Unknown filter type from %s/%s\n", GetZrfsBinDir(), SCRIPT);
            }
        }
    }
    uint32_t s = path_state;
    if (s & PATH_DM_MPATH)
        s &= ~PATH_AVAILABLE;
    s &= (uint32_t)selection;
    const char *word = (s & PATH_DM_MPATH) ? "multipathd" : (s & PATH_AVAILABLE) ? "active" : (s & PATH_STANDBY) ? "passive" : nullptr;
    if (word == nullptr) {
        type[0] = '\0';
        return 0;
    }
    strcpy(type, word);
    return 1;
}

int do_external_device_processing(const zrfsdsklabel_t *entry)
{
    char word[16];
    if (active_device_processing_types(entry->zrdi_path_state, word) != 1)
        return 0;
    // The device name is an argument of its own, never command text.
    std::string dev(entry->zrdi_rawdevname, strnlen(entry->zrdi_rawdevname, sizeof entry->zrdi_rawdevname));
    std::vector<char *> argv{nullptr, dev.data(), word};
    char line[256];
    if (run_script(argv, line) != 0) {
        Critical_Output("Script (%s/%s) failed\n", GetZrfsBinDir(), SCRIPT);
        return -1;
    }
    if (line[0] != '\0')
        Critical_Output("Script (%s/%s) message %s\n", GetZrfsBinDir(), SCRIPT, line);
    return 0;
}
