// The formats every handle knows, in registration order: each goes to the
// head of the registry, so lookups ask the last one first.
#include "libconfig/cfgascii.h"
#include "libconfig/cfgmodel.h"

const cfg_builtin_format cfg_builtin_formats[] = {
    {"ASCII", &ascii_fxns},
};
const size_t cfg_builtin_format_count = sizeof cfg_builtin_formats / sizeof cfg_builtin_formats[0];
