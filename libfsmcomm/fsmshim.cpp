// TEMPORARY LOCAL INTERFACE - see fsmshim.h. Deliberately minimal: only what
// choosing the alternate port-map port needs.
#include "libfsmcomm/fsmshim.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include "libutil/zrpanic.h"

// Reads key and value pairs from fsports and stores the ports it recognises through the non-null
// targets, matching keys without regard to case. Targets are zeroed first, so 0 means that the
// file could not be opened or named no valid port.
void genportrange(uint16_t *minport, uint16_t *maxport, uint16_t *altpmapport, int verbose)
{
    (void)verbose;
    uint16_t *targets[3] = {minport, maxport, altpmapport};
    const char *names[3] = {"minport", "maxport", "altpmap"};
    for (auto *t : targets)
        if (t)
            *t = 0;
    char path[1024];
    snprintf(path, sizeof path, "%s/fsports", GetZrfsConfigDir());
    FILE *f = fopen(path, "re");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char *save = nullptr;
        char *key = strtok_r(line, " \t\r\n", &save);
        char *val = key ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (!key || !val || key[0] == '#')
            continue;
        unsigned long v = strtoul(val, nullptr, 0);
        // The bound also protects the 16-bit cast below: 65536 would turn into 0. A rejected line
        // leaves an earlier value in place.
        if (v < 1 || v > 65535)
            continue;
        for (int i = 0; i < 3; i++)
            if (targets[i] && strcasecmp(key, names[i]) == 0)
                *targets[i] = static_cast<uint16_t>(v);
    }
    fclose(f);
}
