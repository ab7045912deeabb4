// Stripe-group affinities, automatic affinities and the no-affinity set.
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgmsg.h"

#include <cstring>

enum { AFFINITY_MAX = CFG_AFFINITY_LEN - 1 };

// A null sg stands for the last group in the handle, the one whose section was opened most
// recently. The group is looked up before the name is tested, so a null name gives 1 and a message
// when no group exists, but a silent 22 when one does.
int _add_affinity_to_sg(config_handle_t cfgh, cfg_stripegroup *sg, const char *name)
{
    if (sg == nullptr)
        sg = TAILQ_LAST(&cfgh->cfg_stripegroups, cfg_stripegroup_list);
    if (sg == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Bad affinity - no stripegroup section defined");
        return 1;
    }
    if (name == nullptr)
        return 22;
    cfg_affinity *a = (cfg_affinity *)cfg_calloc(1, sizeof *a);
    if (a == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unable to allocate memory for affinity %s", name);
        return 12;
    }
    set_affinity(&a->af_str, name, cfgh->ctx);
    // An overlong name is only a warning here: the entry is still linked and the call returns 0.
    // The check follows set_affinity because the message prints the stored value.
    if (strlen(name) > AFFINITY_MAX)
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_WARNING, "Affinity truncated from %s to %s (%d character limit).", name,
                    a->af_str.value, AFFINITY_MAX);
    // Head insertion leaves the list in reverse order of the statements: adding a and then b gives
    // b, a.
    SLIST_INSERT_HEAD(&sg->sg_affinities, a, af_link);
    return 0;
}
int add_affinity_to_sg(config_handle_t cfgh, const char *name) { return _add_affinity_to_sg(cfgh, nullptr, name); }

// Unlike the stripe-group variant, a name longer than AFFINITY_MAX is refused with 1 and nothing
// is added.
int add_auto_affinity(config_handle_t cfgh, const char *name)
{
    if (name == nullptr)
        return 22;
    {
        // The flag lives outside the handle, so the lock is needed even though the rest of the
        // function works on cfgh alone. Clearing it sends later extensions to the last auto
        // affinity.
        CfgLibraryGuard g;
        Noaffinity_was_last = 0;
    }
    if (strlen(name) > AFFINITY_MAX) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "AutoAffinity name is too long. (max: %u)", AFFINITY_MAX);
        return 1;
    }
    cfg_autoaffinity *aa = (cfg_autoaffinity *)cfg_calloc(1, sizeof *aa);
    if (aa == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unable to allocate memory for auto affinity %s", name);
        return 12;
    }
    SLIST_INIT(&aa->aa_extensions);
    set_affinity(&aa->aa_affinity, name, cfgh->ctx);
    // Tail insertion matters: add_extension_to_affinity finds its target with TAILQ_LAST.
    TAILQ_INSERT_TAIL(&cfgh->cfg_autoaffinity, aa, aa_link);
    cfgh->cfg_num_autoaffinities++;
    return 0;
}

// The handle gets at most one entry from here. Repeated calls reuse it and only set the flag
// again, so extensions from several such sections gather in one set.
int add_no_affinity(config_handle_t cfgh)
{
    CfgLibraryGuard g;
    if (TAILQ_EMPTY(&cfgh->cfg_noaffinity)) {
        cfg_noaffinity *na = (cfg_noaffinity *)cfg_calloc(1, sizeof *na);
        if (na == nullptr) {
            add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Unable to allocate memory for no affinity");
            return 12;
        }
        SLIST_INIT(&na->na_extensions);
        TAILQ_INSERT_TAIL(&cfgh->cfg_noaffinity, na, na_link);
        cfgh->cfg_num_noaffinities++;
    }
    Noaffinity_was_last = 1;
    return 0;
}

int set_name_extension(config_handle_t cfgh, cfg_extension *extp, const char *extension)
{
    set_name(&extp->ex_extension, extension == nullptr || extension[0] == '\0' ? CFG_NULL_EXTENSION : extension,
             cfgh->ctx);
    return 0;
}

// A null extension passes, since set_name_extension maps it to CFG_NULL_EXTENSION. Both ".txt" and
// "tar.gz" are refused.
static int has_dot(config_handle_t cfgh, const char *extension)
{
    if (extension != nullptr && strchr(extension, '.') != nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Bad extension '.' is not a valid character.");
        return 1;
    }
    return 0;
}

// A new extension at the head of a list; 12 after a message when memory runs out.
static int push_extension(config_handle_t cfgh, struct cfg_extension_list *list, int *count, const char *extension,
                          const char *nomem)
{
    cfg_extension *x = (cfg_extension *)cfg_calloc(1, sizeof *x);
    if (x == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "%s", nomem);
        return 12;
    }
    set_name_extension(cfgh, x, extension);
    // The count rises only once the entry is linked, so a failed allocation leaves list and count
    // in agreement.
    SLIST_INSERT_HEAD(list, x, ex_link);
    (*count)++;
    return 0;
}

int add_extension_to_noaffinity(config_handle_t cfgh, const char *extension)
{
    if (has_dot(cfgh, extension))
        return 1;
    cfg_noaffinity *na = TAILQ_LAST(&cfgh->cfg_noaffinity, cfg_noaffinity_list);
    if (na == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Bad no affinity extensions, no no affinities defined.");
        return 1;
    }
    return push_extension(cfgh, &na->na_extensions, &na->na_num_extensions, extension,
                          "Unable to allocate memory for no affinity extension");
}

// The target depends on which call came last: add_no_affinity routes extensions to the no-affinity
// set, add_auto_affinity to the newest auto affinity.
int add_extension_to_affinity(config_handle_t cfgh, const char *extension)
{
    if (has_dot(cfgh, extension))
        return 1;
    int to_noaffinity;
    {
        // The flag is copied so that the lock is released before any list is touched.
        CfgLibraryGuard g;
        to_noaffinity = Noaffinity_was_last;
    }
    if (to_noaffinity)
        return add_extension_to_noaffinity(cfgh, extension);
    cfg_autoaffinity *aa = TAILQ_LAST(&cfgh->cfg_autoaffinity, cfg_autoaffinity_list);
    if (aa == nullptr) {
        add_cfg_msg(cfgh, cfgh->ctx, CFG_MSG_ERROR, "Bad auto affinity extensions, no auto affinities defined.");
        return 1;
    }
    return push_extension(cfgh, &aa->aa_extensions, &aa->aa_num_extensions, extension,
                          "Unable to allocate memory for auto affinity extension");
}
