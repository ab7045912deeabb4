// RAS events already sent per file system: the mount and close paths ask
// here before they report an event again.
#include "client/net/zrpmcon.h"

#include "client/vfs/zrfsinfo.h"

namespace {

// Remembers which event was reported for which file system, in a host-wide list guarded by
// fi_spinlock. SetFsRasSent adds an entry, FsRasSent and FsRasSentTimeout ask for it, and
// ClearFsRasSent removes it so that the event can be reported again. Memory is allocated before
// and freed after the locked section.
bool same_text(const char *f_a, const char *f_b, size_t f_max)
{
    size_t n = 0;
    for (; n < f_max && f_a[n] == f_b[n]; n++)
        if (f_a[n] == '\0')
            return true;
    // Equal up to f_max counts as a match: with f_max 4, a kept "fs12" matches "fs123".
    return n == f_max;
}

// With fi_spinlock held.
rasthrottle_t *search(const char *f_fsname, const char *f_evt)
{
    for (Link_t *l = FsList.fi_rasthrottle.h_first; l != nullptr; l = l->n_next) {
        rasthrottle_t *t = static_cast<rasthrottle_t *>(l->n_data);
        // Names are kept cut to their field; compare as kept.
        if (same_text(t->rt_fsname, f_fsname, sizeof t->rt_fsname - 1) && linuxif_strcmp(t->rt_event, f_evt) == 0)
            return t;
    }
    return nullptr;
}

void free_entry(rasthrottle_t *f_t) { zrZoneFree(f_t, sizeof *f_t, noZone); }

} // namespace

// Takes no lock itself, so the caller must hold fi_spinlock, and keep it while using the entry.
rasthrottle_t *FsRasSearch(const char *f_fsname, const char *f_evt) { return search(f_fsname, f_evt); }

void SetFsRasSent(const char *f_fsname, const char *f_evt)
{
    // Allocated before the spin lock is taken: the allocation may sleep.
    rasthrottle_t *t = static_cast<rasthrottle_t *>(zrZoneAlloc(sizeof(rasthrottle_t), ALLOC_NORM, noZone));
    if (t == nullptr)
        return;
    linuxif_memset(t, 0, sizeof *t);
    size_t n = 0;
    for (; n + 1 < sizeof t->rt_fsname && f_fsname[n] != '\0'; n++)
        t->rt_fsname[n] = f_fsname[n];
    // Only the pointer is kept, so the event text must outlive the entry.
    t->rt_event = f_evt;
    t->rt_time = linuxif_getnanotime();
    InitNode(&t->rt_link, t);
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    // Looked up under the same lock as the append, so two callers cannot add the same pair twice.
    bool known = search(f_fsname, f_evt) != nullptr;
    if (!known)
        AppendNode(&FsList.fi_rasthrottle, &t->rt_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (known)
        free_entry(t);
}

int FsRasSent(const char *f_fsname, const char *f_evt)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    bool known = search(f_fsname, f_evt) != nullptr;
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    return known ? 1 : 0;
}

int FsRasSentTimeout(const char *f_fsname, const char *f_evt, uint64_t f_ns_timeout)
{
    uint64_t now = linuxif_getnanotime();
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    rasthrottle_t *t = search(f_fsname, f_evt);
    // Sent at 100 with a timeout of 50, the entry still counts at 150 and expires at 151.
    bool expired = t != nullptr && t->rt_time + f_ns_timeout < now;
    if (expired)
        RemoveNode(&FsList.fi_rasthrottle, &t->rt_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (expired)
        free_entry(t);
    // 0 for an unknown or just expired entry, 1 while it is still fresh.
    return t != nullptr && !expired ? 1 : 0;
}

void ClearFsRasSent(const char *f_fsname, const char *f_evt)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&FsList.fi_spinlock, &fl);
    rasthrottle_t *t = search(f_fsname, f_evt);
    if (t != nullptr)
        RemoveNode(&FsList.fi_rasthrottle, &t->rt_link);
    linuxif_spinunlock_irqrestore(&FsList.fi_spinlock, fl);
    if (t != nullptr)
        free_entry(t);
}
