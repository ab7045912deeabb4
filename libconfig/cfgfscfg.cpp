// A configuration handle as the flat configuration record, and the copy of
// its auxiliary text.
#include "libconfig/cfgfscfg.h"

#include <cstring>

#include "libconfig/cfgalloc.h"
#include "libconfig/cfgint.h"

namespace {

// Copies text into a field of size bytes; false when it does not fit.
bool put(char *field, size_t size, const char *text)
{
    size_t n = strlen(text);
    // A length equal to the size is refused too, because the terminator needs a byte: the 64-byte
    // FsName holds at most 63 characters.
    if (n >= size)
        return false;
    memcpy(field, text, n + 1);
    return true;
}

// Appends a zeroed entry at *tail and moves tail to its next link; null
// when memory runs out.
template <class T>
T *append(T **&tail)
{
    // The zeroing gives the new entry a null next link, so the list is properly ended after each
    // append, and it leaves at 0 the fields the converters skip.
    T *e = (T *)cfg_calloc(1, sizeof(T));
    if (e == nullptr)
        return nullptr;
    *tail = e;
    tail = &e->next;
    return e;
}

// Reads the next link before the entry that holds it is freed. Only the entries themselves go; a
// list hanging off an entry has to be freed first.
template <class T>
void free_list(T *e)
{
    while (e != nullptr) {
        T *next = e->next;
        cfg_free(e);
        e = next;
    }
}

// The entry is linked before its name is checked, so a name that does not fit still leaves an
// entry that the release of the record finds.
bool add_name(zrname_t **&tail, const char *text)
{
    zrname_t *n = append(tail);
    return n != nullptr && put(n->name, sizeof n->name, text);
}

// The breadth in units of 4096 bytes; false when it does not fit 32 bits.
bool breadth_4k(const zrfs_config_t *cfg, const element_uint64 &breadth, uint32_t *out)
{
    *out = 0;
    if (!el_set(breadth))
        return true;
    const element_uint64 &fsbs = cfg->cfg_globals.gl_FsBlockSize;
    // An unset or zero block size counts as 4096, so a breadth given in blocks then converts one
    // to one.
    uint64_t bs = el_set(fsbs) && fsbs.value != 0 ? fsbs.value : 4096;
    // Through bytes, so that any block size (even one below 4096) converts.
    unsigned __int128 bytes = el_bytes(breadth) ? breadth.value : (unsigned __int128)breadth.value * bs;
    // Rounds down to whole units: 16 blocks of 16384 bytes are 262144 bytes and give 64 units,
    // while 6000 bytes give 1. The product of two 64-bit numbers fits 128 bits, so the range check
    // on the result is enough.
    unsigned __int128 units = bytes / 4096;
    if (units > UINT32_MAX)
        return false;
    *out = (uint32_t)units;
    return true;
}

// Like the two converters below, it stops at the first entry that fails and leaves the part
// already built linked in the record for the caller to release.
bool convert_types(zrfs_config_t *cfg, FsCfg_t *f)
{
    DiskType_t **tail = &f->DiskTypeList;
    cfg_disktype *dt;
    TAILQ_FOREACH(dt, &cfg->cfg_disktypes, dt_link) {
        DiskType_t *t = append(tail);
        if (t == nullptr || !put(t->name, sizeof t->name, dt->dt_typename.value))
            return false;
        t->numSectors = dt->dt_sectors.value;
        t->sectorSize = (uint32_t)dt->dt_sectorsize.value;    // the setter keeps it within 32 bits
    }
    return true;
}

bool convert_disks(zrfs_config_t *cfg, FsCfg_t *f)
{
    Disk_t **tail = &f->DiskList;
    cfg_disk *dk;
    TAILQ_FOREACH(dk, &cfg->cfg_fsdisks, dk_fslink) {
        Disk_t *d = append(tail);
        if (d == nullptr || !put(d->name, sizeof d->name, dk->dk_label.value))
            return false;
        // Only a status given as 0 marks the disk down; a disk without a status counts as up.
        if (el_set(dk->dk_status) && dk->dk_status.value == 0)
            d->diskStatus |= FSCFG_DOWN;
        if (el_set(dk->dk_disktype) && !put(d->diskType, sizeof d->diskType, dk->dk_disktype.value))
            return false;
        zrname_t **dev = &d->devNames;
        // An empty device name is treated like a missing one, so devNames stays null for it.
        if (el_set(dk->dk_devicename) && dk->dk_devicename.value[0] != '\0' &&
            !add_name(dev, dk->dk_devicename.value))
            return false;
    }
    return true;
}

bool convert_groups(zrfs_config_t *cfg, FsCfg_t *f)
{
    zrstripe_t **tail = &f->StripeList;
    cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &cfg->cfg_stripegroups, sg_link) {
        zrstripe_t *s = append(tail);
        if (s == nullptr || !put(s->name, sizeof s->name, sg->sg_name.value))
            return false;
        if (el_set(sg->sg_originalname) && sg->sg_originalname.value[0] != '\0' &&
            !put(s->originalname, sizeof s->originalname, sg->sg_originalname.value))
            return false;
        if (el_set(sg->sg_status) && sg->sg_status.value == 0)
            s->stripeStatus |= FSCFG_DOWN;
        // Reading and writing are on unless the group sets them to 0.
        s->readEnable = el_set(sg->sg_read) && sg->sg_read.value == 0 ? 0 : 1;
        s->writeEnable = el_set(sg->sg_write) && sg->sg_write.value == 0 ? 0 : 1;
        // With sg_data on and both exclusive flags off the result is 0. Turning on either
        // exclusive flag gives 1, and so does a group with none of the three on.
        s->exclusive = el_on(sg->sg_data) && !el_on(sg->sg_exclusivedata) && !el_on(sg->sg_exclusive) ? 0 : 1;
        s->metadata = el_on(sg->sg_metadata);
        s->journal = el_on(sg->sg_journal);
        s->multi_path_method = el_set(sg->sg_mpmethod) ? (uint8_t)sg->sg_mpmethod.value : 0;
        if (!breadth_4k(cfg, sg->sg_stripebreadth, &s->stripe_breadth))
            return false;
        s->stripe_clusters = 8;
        zrname_t **names = &s->DiskNameList;
        cfg_disk *dk;
        // The group's list runs through dk_link and the handle's through dk_fslink, so one disk
        // can be in both. The labels are copied, which keeps the record independent of the handle.
        TAILQ_FOREACH(dk, &sg->sg_disks, dk_link)
            if (!add_name(names, dk->dk_label.value))
                return false;
    }
    return true;
}

}  // namespace

FsCfg_t *config_fscfg_get(config_handle_t cfgh)
{
    if (cfgh == nullptr)
        return nullptr;
    FsCfg_t *f = (FsCfg_t *)cfg_calloc(1, sizeof *f);
    if (f == nullptr)
        return nullptr;
    if (put(f->FsName, sizeof f->FsName, cfgh->cfg_globals.gl_FsName.value) &&
        put(f->FilePath, sizeof f->FilePath, cfgh->cfg_origfilename) && convert_types(cfgh, f) &&
        convert_disks(cfgh, f) && convert_groups(cfgh, f))
        return f;
    // One release covers a stop at any step: the record started zeroed, and entries are linked
    // before they are filled, so every list is reachable and ended.
    config_fscfg_release(f);
    return nullptr;
}

void config_fscfg_release(FsCfg_t *fscfg)
{
    if (fscfg == nullptr)
        return;
    free_list(fscfg->DiskTypeList);
    // The name lists go before the disks, since their heads are stored in the disk entries; the
    // stripe groups below follow the same order.
    for (Disk_t *d = fscfg->DiskList; d != nullptr; d = d->next)
        free_list(d->devNames);
    free_list(fscfg->DiskList);
    for (zrstripe_t *s = fscfg->StripeList; s != nullptr; s = s->next) {
        free_list(s->DiskNameList);
        free_list(s->affinities);
    }
    free_list(fscfg->StripeList);
    cfg_free(fscfg);
}

int get_auxdata(config_handle_t cfgh, unsigned char **value)
{
    if (cfgh == nullptr || value == nullptr)
        return 22;
    *value = nullptr;
    const element_utf8string &aux = cfgh->cfg_globals.gl_auxData;
    if (!el_set(aux) || aux.value == nullptr)
        return 0;
    *value = (unsigned char *)cfg_strdup(aux.value);
    return *value != nullptr ? 0 : 12;
}
