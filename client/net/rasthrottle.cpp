// RAS events already sent per file system: the mount and close paths ask
// here before they report an event again.
#include "client/net/zrpmcon.h"

#include "client/vfs/zrfsinfo.h"

namespace {

bool same_text(const char *a, const char *b, size_t max)
{
    size_t n = 0;
    for (; n < max && a[n] == b[n]; n++)
        if (a[n] == '\0')
            return true;
    return n == max;
}

// With fi_spinlock held.
rasthrottle_t *search(const char *fsname, const char *evt)
{
    for (Link_t *l = FsList.fi_rasthrottle.h_first; l != nullptr; l = l->n_next) {
        rasthrottle_t *t = static_cast<rasthrottle_t *>(l->n_data);
        // Names are kept cut to their field; compare as kept.
        if (same_text(t->rt_fsname, fsname, sizeof t->rt_fsname - 1) && linuxif_strcmp(t->rt_event, evt) == 0)
            return t;
    }
    return nullptr;
}

void free_entry(rasthrottle_t *t) { zrZoneFree(t, sizeof *t, noZone); }

} // namespace

rasthrottle_t *FsRasSearch(const char *fsname, const char *evt) { return search(fsname, evt); }

void SetFsRasSent(const char *fsname, const char *evt)
{
    // Allocated before the spin lock is taken: the allocation may sleep.
    rasthrottle_t *t = static_cast<rasthrottle_t *>(zrZoneAlloc(sizeof(rasthrottle_t), ALLOC_NORM, noZone));
    if (t == nullptr)
        return;
    linuxif_memset(t, 0, sizeof *t);
    size_t n = 0;
    for (; n + 1 < sizeof t->rt_fsname && fsname[n] != '\0'; n++)
        t->rt_fsname[n] = fsname[n];
    t->rt_event = evt;
    t->rt_time = linuxif_getnanotime();
    InitNode(&t->rt_link, t);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bool known = search(fsname, evt) != nullptr;
    if (!known)
        AppendNode(&FsList.fi_rasthrottle, &t->rt_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (known)
        free_entry(t);
}

int FsRasSent(const char *fsname, const char *evt)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bool known = search(fsname, evt) != nullptr;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return known ? 1 : 0;
}

int FsRasSentTimeout(const char *fsname, const char *evt, uint64_t ns_timeout)
{
    uint64_t now = linuxif_getnanotime();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    rasthrottle_t *t = search(fsname, evt);
    bool expired = t != nullptr && t->rt_time + ns_timeout < now;
    if (expired)
        RemoveNode(&FsList.fi_rasthrottle, &t->rt_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (expired)
        free_entry(t);
    return t != nullptr && !expired ? 1 : 0;
}

void ClearFsRasSent(const char *fsname, const char *evt)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    rasthrottle_t *t = search(fsname, evt);
    if (t != nullptr)
        RemoveNode(&FsList.fi_rasthrottle, &t->rt_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (t != nullptr)
        free_entry(t);
}
