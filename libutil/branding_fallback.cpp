// Weak no-op used only until the branding texts are part of the library; the
// real configure_branding takes precedence when it is linked in.
#include "libutil/zrpanic.h"

__attribute__((weak)) void configure_branding(void) {}
