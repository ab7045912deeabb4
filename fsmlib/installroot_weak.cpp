// Stand-in until the install-root getters are defined in libutil: a weak
// definition, so the real one replaces it without a link conflict.
#include "libutil/zrpanic.h"

#include <cstdlib>

__attribute__((weak)) const char *GetZrfsConfigDir(void)
{
    const char *conf = getenv("ZRFSCONF");
    return conf != nullptr ? conf : "/usr/zrfs/config";
}
