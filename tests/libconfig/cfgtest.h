// A configuration handle for one test, built through the setters as a
// reader would (one context per statement), and the messages it collected.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgmodel.h"
#include "libconfig/cfgmsg.h"
#include "libconfig/cfgvalidate.h"

namespace cfgtest {

typedef std::pair<int, std::string> Msg;
typedef std::vector<Msg> Msgs;

constexpr int E = CFG_MSG_ERROR, W = CFG_MSG_WARNING, I = CFG_MSG_INFO, D = CFG_MSG_DEBUG;

inline bool On(const element_boolean &e) { return e.ctx != nullptr && e.value != 0; }

// Each group's disk list as "name: label label; ...", and whether some disk
// stands on two of them (it has one link for all).
inline std::string GroupLists(const zrfs_config_t *h, bool *shared = nullptr)
{
    std::string s;
    std::vector<const cfg_disk *> seen;
    if (shared != nullptr)
        *shared = false;
    const cfg_stripegroup *sg;
    TAILQ_FOREACH(sg, &h->cfg_stripegroups, sg_link) {
        s += std::string(s.empty() ? "" : "; ") + sg->sg_name.value + ":";
        const cfg_disk *d;
        int n = 0;
        TAILQ_FOREACH(d, &sg->sg_disks, dk_link) {
            // A list that another group's insert rewrote may not end here.
            if (++n > 1000)
                break;
            s += std::string(" ") + d->dk_label.value;
            for (const cfg_disk *o : seen)
                if (o == d && shared != nullptr)
                    *shared = true;
            seen.push_back(d);
        }
    }
    return s;
}

// Renders messages one per line for readable failures.
inline std::string Show(const Msgs &m)
{
    std::string s;
    for (const auto &x : m)
        s += std::to_string(x.first) + ": " + x.second + "\n";
    return s;
}

struct Handle {
    config_handle_t h = nullptr;
    int line = 1;

    explicit Handle(int caller = 6, int level = CFG_MSG_DEBUG, const char *format = "ASCII")
    {
        EXPECT_EQ(init_config(&h, level), 0);
        h->cfg_caller = caller;
        if (format != nullptr) {
            h->fmt = cfg_find_format(h, format);
            if (h->fmt == nullptr) {
                register_fmt(h, format, nullptr);
                h->fmt = cfg_find_format(h, format);
            }
        }
    }
    ~Handle() { free_config(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    zrfs_config_t *operator->() const { return h; }

    // A new statement: a context of its own, as the readers make one.
    config_context *Stmt(int unit = 0, int set = 1)
    {
        return setup_context(h, line++, nullptr, nullptr, unit, set);
    }
    int Global(int key, uint64_t value, int unit = 0)
    {
        Stmt(unit);
        return add_global_int_internal(h, key, value);
    }
    int Path(int key, const char *value)
    {
        Stmt();
        return add_global_str(h, key, value);
    }
    void DiskType(const char *name, uint64_t sectors, uint64_t sectorsize = 512)
    {
        Stmt();
        add_disktype(h, name);
        Stmt();
        set_disktype_sectors(h, sectors);
        Stmt();
        set_disktype_sectorsize(h, sectorsize);
    }
    void Disk(const char *label, const char *type = "qvtype1")
    {
        Stmt();
        add_disk(h, label);
        Stmt();
        set_disk_type(h, type);
    }
    // A group of its own index; its content flags and disks (indexes in order).
    cfg_stripegroup *Group(const char *name, bool meta, bool journal, bool data, std::vector<const char *> disks,
                           int exclusive = 0)
    {
        Stmt();
        add_stripegroup(h, name);
        set_sg_index(h, (uint64_t)(h->cfg_num_stripegroups - 1));
        cfg_stripegroup *sg = TAILQ_LAST(&h->cfg_stripegroups, cfg_stripegroup_list);
        Stmt();
        set_sg_metadata(h, meta);
        Stmt();
        set_sg_journal(h, journal);
        Stmt();
        set_sg_exclusive(h, exclusive);
        if (!data) {
            // Without the ASCII rule that gives every group user data.
            Stmt();
            set_sg_data(h, 0);
        }
        Stmt();
        set_sg_read(h, 1);
        Stmt();
        set_sg_write(h, 1);
        int i = 0;
        for (const char *d : disks) {
            Stmt();
            add_disk_to_sg(h, d, i++);
        }
        return sg;
    }
    cfg_stripegroup *SG(const char *name) const
    {
        cfg_stripegroup *sg;
        TAILQ_FOREACH(sg, &h->cfg_stripegroups, sg_link)
            if (strcmp(sg->sg_name.value, name) == 0)
                return sg;
        return nullptr;
    }
    cfg_disk *DiskNamed(const char *label) const
    {
        cfg_disk *d;
        TAILQ_FOREACH(d, &h->cfg_fsdisks, dk_fslink)
            if (strcmp(d->dk_label.value, label) == 0)
                return d;
        return nullptr;
    }

    Msgs Messages(int max_type = CFG_MSG_DEBUG) const
    {
        Msgs out;
        cfg_msg_t *m;
        TAILQ_FOREACH(m, &h->cfg_global_msgs, ce_link)
            if (m->ce_type <= max_type)
                out.emplace_back(m->ce_type, m->ce_msg);
        return out;
    }
    // Messages added from now on.
    size_t Mark() const { return Messages().size(); }
    Msgs Since(size_t mark, int max_type = CFG_MSG_DEBUG) const
    {
        Msgs all = Messages(CFG_MSG_DEBUG), out;
        for (size_t i = mark; i < all.size(); i++)
            if (all[i].first <= max_type)
                out.push_back(all[i]);
        return out;
    }
    void ClearMessages()
    {
        while (cfg_msg_t *m = TAILQ_FIRST(&h->cfg_global_msgs)) {
            TAILQ_REMOVE(&h->cfg_global_msgs, m, ce_link);
            context_release(m->ctx);
            cfg_free(m);
        }
        h->cfg_num_errors = h->cfg_num_warnings = 0;
    }
};

// A small sound configuration: 4096-byte blocks, a 64 MiB journal, one type
// of 16 GiB disks, a metadata-and-journal group of one disk and a data group
// of three. It validates without errors or warnings.
inline void Baseline(Handle &c)
{
    c.Global(CFG_KEY_FsBlockSize, 4096, BYTES);
    c.Global(CFG_KEY_JournalSize, 64 * CFG_MIB, BYTES);
    c.Global(CFG_KEY_BufferCacheSize, 256 * CFG_MIB);
    c.Global(CFG_KEY_GlobalSuperUser, 1);
    c.Global(CFG_KEY_ReservedSpace, 1);
    c.Path(CFG_KEY_FsName, "qvfs1");
    c.DiskType("qvtype1", 1ull << 25);
    for (const char *d : {"qvdisk0", "qvdisk1", "qvdisk2", "qvdisk3"})
        c.Disk(d);
    c.Group("qvmeta", true, true, false, {"qvdisk0"}, 1);
    c.Group("qvdata", false, false, true, {"qvdisk1", "qvdisk2", "qvdisk3"});
}

}  // namespace cfgtest
