// Client controls of our site read into the name server's tables and shown
// with their rights by name; then a file with one bad entry, which leaves
// the tables empty. Last, a configuration of ours as the flat record.
//   demo_client_controls <scratch dir>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "libconfig/cfgcctl.h"
#include "libconfig/cfgentry.h"
#include "libconfig/cfgfscfg.h"
#include "libutil/zrenv.h"

namespace {

// Passes two texts through files and prints what the parsers make of them. The control text is
// written by spit, parsed into an nss_controls_t by read_controls and printed by show_tables, once
// as it stands and once with its last entry changed. The configuration text takes a similar path
// into an FsCfg_t, which show_record prints. One table structure serves both control reads, so it
// is set up before the first and freed after the second. Exit status 0 needs a good first read, a
// refused second one and a configuration record.
const char kControls[] =
    "<?xml version=\"1.0\"?>\n"
    "<qvfsControl xmlns=\"" CCTL_XML_NAMESPACE "\">\n"
    "  <securityControl fileSystem=\"#QVFS_ALL#\">\n"
    "    <controlEntry>\n"
    "      <client type=\"netgrp\"><network value=\"192.0.2.0\"/><maskbits value=\"24\"/></client>\n"
    "      <controls><mountReadOnly value=\"true\"/></controls>\n"
    "    </controlEntry>\n"
    "  </securityControl>\n"
    "  <securityControl fileSystem=\"qvfs1\">\n"
    "    <controlEntry>\n"
    "      <client type=\"host\"><hostName value=\"192.0.2.10\"/></client>\n"
    "      <controls><exec value=\"true\"/><suid value=\"true\"/><rootDir value=\"/mnt/qvfs1/projects\"/>\n"
    "        <globalSuperUser uid=\"0\" gid=\"0\"/></controls>\n"
    "    </controlEntry>\n"
    "    <controlEntry>\n"
    "      <client type=\"netgrp\"><network value=\"2001:db8::\"/><maskbits value=\"0\"/></client>\n"
    "      <controls><mountZiveClient value=\"true\"/></controls>\n"
    "    </controlEntry>\n"
    "  </securityControl>\n"
    "</qvfsControl>\n";

// The disks differ on purpose: qvdisk1 has a device name and qvdisk2 is down, so both optional
// parts of a disk line in show_record get used.
const char kConfig[] = "FsBlockSize 8K\nJournalSize 64M\n"
                       "[DiskType qvtype1]\nSectors 33554432\n"
                       "[Disk qvdisk0]\nType qvtype1\n[Disk qvdisk1]\nType qvtype1\nDeviceName \"/dev/qvsdb\"\n"
                       "[Disk qvdisk2]\nType qvtype1\nStatus Down\n"
                       "[StripeGroup qvmeta]\nMetadata Yes\nJournal Yes\nExclusive Yes\nNode qvdisk0 0\n"
                       "[StripeGroup qvdata]\nNode qvdisk1 0\nNode qvdisk2 1\n";

// Adds no newline, so the message has to bring its own.
void show_log(int, const char *text) { printf("  system log: %s", text); }
// Has static storage because ZrEnvInstall receives its address. Members not named here are zero.
const zr_env_ops_t kEnv = {.syslog_fn = show_log};

// Success needs the open, the write and the close to work; buffered text may reach the disk only
// in fclose, so its result counts too. The close stands before ok in the return so that the file
// is closed even after a failed write.
bool spit(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    bool ok = f != nullptr && fputs(text, f) >= 0;
    return f != nullptr && fclose(f) == 0 && ok;
}

// Walks the file-system list and, inside it, the client list of each entry. Empty tables print
// just the count line, which is how the refused file shows.
void show_tables(const nss_controls_t &t)
{
    printf("  %d file-system entries\n", t.num_fs_ctls);
    nss_fs_priv_t *fp;
    TAILQ_FOREACH(fp, &t.fs_ctls, fs_priv_link) {
        printf("  %s\n", fp->priv_fs_name);
        nss_client_priv_t *ce;
        TAILQ_FOREACH(ce, &fp->client_ctls, client_priv_link) {
            char addr[INET6_ADDRSTRLEN];
            // Each address is formatted as IPv6, whatever family the XML used, so the buffer needs
            // the IPv6 length.
            inet_ntop(AF_INET6, &ce->client.host_ipaddr, addr, sizeof addr);
            printf("    %s (%s/%d):", ce->client.name, addr, ce->client.maskbits);
            // One client can hold several rights, so the loop tests each known bit and does not
            // stop at the first match.
            for (size_t i = 0; i < nss_ctl_map_count; i++)
                if (ce->control.ctl_bitmap & nss_ctl_map[i].bit)
                    printf(" %s", nss_ctl_map[i].name);
            // root_dir, like the two ids below, is read only when its bit says that it was given.
            if (ce->control.ctl_bitmap & CCTL_ROOT_DIR)
                printf(" (root %s)", ce->control.root_dir);
            if (ce->control.ctl_bitmap & CCTL_GLOBAL_SUPER_USER)
                printf(" (as %u:%u)", ce->control.euid, ce->control.egid);
            printf("\n");
        }
    }
}

int read_controls(const std::string &path, nss_controls_t *t)
{
    // The comparison is >= because the terminating null needs a byte too: the longest path
    // accepted is one character shorter than the field.
    if (path.size() >= sizeof t->ctlFname) {
        fprintf(stderr, "%s: path too long for the tables\n", path.c_str());
        return -1;
    }
    snprintf(t->ctlFname, sizeof t->ctlFname, "%s", path.c_str());
    // The parser gets no path argument; it finds the file through ctlFname, so the copy above must
    // come first. The tables are printed even after a failure, to show what is left in them.
    int rc = parse_cc_xml_file(-1, t);
    printf("  read: %d\n", rc);
    show_tables(*t);
    return rc;
}

void show_record(const FsCfg_t *f)
{
    printf("  %s\n", f->FsName);
    for (const DiskType_t *t = f->DiskTypeList; t != nullptr; t = t->next)
        printf("  disk type %s: %llu sectors of %u bytes\n", t->name, (unsigned long long)t->numSectors,
               t->sectorSize);
    // devNames is a list, of which only the first name is shown; a disk without one has a null
    // pointer there.
    for (const Disk_t *d = f->DiskList; d != nullptr; d = d->next)
        printf("  disk %s: type %s%s%s%s\n", d->name, d->diskType, d->diskStatus & FSCFG_DOWN ? ", down" : "",
               d->devNames != nullptr ? ", device " : "", d->devNames != nullptr ? d->devNames->name : "");
    for (const zrstripe_t *s = f->StripeList; s != nullptr; s = s->next) {
        printf("  group %s: breadth %u x 4 KiB, %s%s%s, disks", s->name, s->stripe_breadth,
               s->exclusive ? "exclusive" : "shared", s->metadata ? ", metadata" : "", s->journal ? ", journal" : "");
        for (const zrname_t *n = s->DiskNameList; n != nullptr; n = n->next)
            printf(" %s", n->name);
        printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <scratch dir>\n", argv[0]);
        return 2;
    }
    ZrEnvInstall(&kEnv);
    std::string cctl = std::string(argv[1]) + "/qvcctl.xml";
    nss_controls_t t;
    // The clearing has to precede cc_init_controls, or it would wipe what that call sets up.
    memset(&t, 0, sizeof t);
    cc_init_controls(&t);

    printf("client controls of our site:\n");
    if (!spit(cctl, kControls) || read_controls(cctl, &t) != 0)
        return 1;

    // The last entry goes bad: what was read before it is dropped too.
    printf("the same file with its last network an IPv4 one of 33 mask bits:\n");
    std::string bad = kControls;
    const std::string last = "<network value=\"2001:db8::\"/><maskbits value=\"0\"/>";
    // The search text must match kControls byte for byte, since replace throws when find returns
    // npos. An IPv4 mask has at most 32 bits, so 33 is out of range, while the two entries before
    // it stay valid.
    bad.replace(bad.find(last), last.size(), "<network value=\"198.51.100.0\"/><maskbits value=\"33\"/>");
    // Here -1 is the wanted result, and a read that succeeds ends the program with 1.
    if (!spit(cctl, bad.c_str()) || read_controls(cctl, &t) != -1)
        return 1;
    cc_free_controls(&t);

    printf("a configuration of ours as the flat record:\n");
    std::string cfg = std::string(argv[1]) + "/qvfs1.cfg";
    config_handle_t h;
    if (!spit(cfg, kConfig) || init_config(&h, 3) != 0)
        return 1;
    int rc = parse_config_file(h, 6, "qvfs1", cfg.c_str());
    // The record is fetched only after a parse that returned 0, so a null f stands for failure
    // from here on.
    FsCfg_t *f = rc == 0 ? config_fscfg_get(h) : nullptr;
    if (f != nullptr)
        show_record(f);
    config_fscfg_release(f);
    free_config(h);
    // f has been released by now, so it is only compared with null and not followed.
    return f != nullptr ? 0 : 1;
}
