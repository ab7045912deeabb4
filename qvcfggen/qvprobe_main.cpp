// The probe's command line, its report and the disk-label text of -D.
#include <getopt.h>
#include <sys/time.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "libfsmcomm/fsmpm.h"
#include "libqvadmin/qvaprobe.h"
#include "libutil/zrenv.h"
#include "libutil/zrnet.h"
#include "qvcfggen/qvprobe.h"

namespace {

// Shown by -v and stored as qvprobeVersion in the report, so the two cannot disagree.
const char kRelease[] = "4.0.2";
// Longest operand taken for -D, -h and -n: 255 characters pass, 256 are refused.
enum { OPERAND_MAX = 255 };

void usage(void)
{
    fputs("usage qvprobe\n"
          "        qvprobe [-acCdLqsv] [-D label] [-h host] [-m pattern] [-n nameserver] [-o output] [-p altpmap]\n"
          "               -a            # report all details\n"
          "               -c            # report on filesystem client hosts\n"
          "               -C            # compact format output\n"
          "               -d            # report disks visible to host\n"
          "               -D label      # report disk label information\n"
          "               -h host       # start with host, this option can be\n"
          "                             # specified multiple times\n"
          "               -L            # do links (not yet implemented)\n"
          "               -m pattern    # use regex pattern to classify disks\n"
          "               -n nameserver # this host is known to be a nameserver\n"
          "                             # this option can be specified multiple times\n"
          "               -o output     # output file name\n"
          "               -p altpmap    # alternate portmapper port number \n"
          "               -q            # report file system quota usage\n"
          "               -s            # report services on host\n"
          "               -v            # display version and exit\n",
          stdout);
}

std::string build_date(void) { return BuildInfoDateStr; }

// Local time with its numeric offset from UTC, or an empty string when the time cannot be broken
// down; the report is still produced in that case.
std::string run_date(void)
{
    struct timeval tv;
    ZrGetTimeOfDay(&tv);
    time_t t = tv.tv_sec;
    struct tm tm;
    char buf[128] = "";
    if (localtime_r(&t, &tm))
        strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
    return buf;
}

void print_disk(const QVADiskStat_t &d)
{
    printf("Name: %s, Serial#: %s\n", d.name, d.serial_number);
    printf("    Size: %ld\n", static_cast<long>(d.size));
    printf("    RAWDevice: %s\n", d.rawdev_name);
    printf("    BLKDevice: %s\n", d.blkdev_name);
    printf("    Inquiry: %s\n", d.inquiry_string);
    printf("    Controller: %s\n", d.controller_name);
    printf("    LabelSize: %u\n", d.vhsize);
    printf("    SectorSize: %u\n", d.sector_size);
    printf("    RawLabelSize: %u\n", d.rawdev_vhsize);
    printf("    BLKDevNum: %u\n", d.qva_blkdev);
    printf("    RAWDevNum: %u\n", d.qva_rawdev);
    printf("    HBA Id: %u\n", d.hba_id);
    printf("    LUN Id: %u\n", d.lun_id);
    printf("    Path State: %s\n", d.path_state ? "UP" : "DOWN");
}

// The text of -D for each label; 1 when any label failed.
int label_report(const QVAQVPStatus_t &s)
{
    int status = 0;
    for (int i = 0; i < s.disk_status_count; i++) {
        const QVADiskMatchStatus_t &m = s.disk_status_array[i];
        // 0 means m.disk_stat holds the one disk to print. 2 and 22 have wording of their own, and
        // any other value is treated as an errno number. A failed label does not end the loop:
        // with three labels and one missing, two disks are still printed and the result is 1.
        if (m.disk_match_status == 2) {
            printf("Error: No disk found with label %s\n", m.disk_label_match);
            status = 1;
        } else if (m.disk_match_status == 22) {
            printf("Error: Found more than one disk with label %s\n", m.disk_label_match);
            status = 1;
        } else if (m.disk_match_status != 0) {
            printf("Error: Disk label match %s failed: %s\n", m.disk_label_match, strerror(m.disk_match_status));
            status = 1;
        } else {
            print_disk(m.disk_stat);
            if (m.active_fs[0]) {
                // m is const, so the split works on a local copy. Its return value is ignored: cl
                // and ad start empty, and the cluster is printed only when both have been filled.
                char fs[QVA_NAME_LEN + 3] = "";
                snprintf(fs, sizeof fs, "%s", m.active_fs);
                char cl[QVA_NAME_LEN] = "", ad[QVA_NAME_LEN] = "";
                (void)extract_embedded_cluster(fs, cl, sizeof cl, ad, sizeof ad);
                printf("    This disk is active in file system %s", fs);
                if (cl[0] && ad[0])
                    printf(", cluster %s, addom %s", cl, ad);
                printf("\n");
            } else {
                printf("    This disk is not active in any file system\n");
            }
        }
    }
    return status;
}

// Owns the storage behind the raw pointers in s, so it must outlive the probe call and the report.
// Hosts, labels and patterns point into argv (or at the static default host) and are not freed;
// only the nameserver strings are heap copies.
struct Options {
    // Zeroed, so nothing is requested and altport is 0 until an option says otherwise.
    QVAQVPStatus_t s{};
    std::vector<char *> hosts, nameservers, patterns, labels;
    std::vector<regex_t> pregs;
    std::vector<QVADiskMatchStatus_t> matches;
    const char *output = "-";
    bool compact = false;
    // Runs on each return from run(), which is why the option errors there can simply return. A
    // regex is pushed only after regcomp succeeded, so regfree never meets one that failed to
    // compile.
    ~Options()
    {
        for (regex_t &r : pregs)
            regfree(&r);
        for (char *n : nameservers)
            free(n);
    }
};

// Returns the exit status: 0 when the report, version or usage text was produced, 1 on failure.
// QVAdmin_Init is called here, but its teardown belongs to QvProbeMain.
int run(int argc, char **argv)
{
    static const struct option longopts[] = {
        {"all", no_argument, nullptr, 'a'},         {"clients", no_argument, nullptr, 'c'},
        {"compact", no_argument, nullptr, 'C'},     {"disks", no_argument, nullptr, 'd'},
        {"diskinfo", required_argument, nullptr, 'D'}, {"host", required_argument, nullptr, 'h'},
        {"links", no_argument, nullptr, 'L'},       {"match", required_argument, nullptr, 'm'},
        {"nameserver", required_argument, nullptr, 'n'}, {"output", required_argument, nullptr, 'o'},
        {"port", required_argument, nullptr, 'p'},  {"quotas", no_argument, nullptr, 'q'},
        {"services", no_argument, nullptr, 's'},    {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'H'},        {nullptr, 0, nullptr, 0},
    };
    (void)QVAdmin_Init();
    Options o;
    int c;
    // Silences getopt's own messages; with the leading colon in the option string, a missing
    // operand comes back as ':' and an unknown option as '?', and both end in the default case.
    // Resetting optind lets a process that has already parsed a command line start again at the
    // first argument.
    opterr = 0;
    optind = 1;
    while ((c = getopt_long(argc, argv, ":acCdD:h:Lm:n:o:p:qsv", longopts, nullptr)) != -1) {
        // Names (labels, hosts, name servers) are refused rather than cut.
        if ((c == 'D' || c == 'h' || c == 'n') && strlen(optarg) > OPERAND_MAX) {
            printf("Argument longer than %d characters: %.40s...\n", OPERAND_MAX, optarg);
            return 1;
        }
        switch (c) {
        case 'a':
            o.s.get_clients = o.s.get_disks = o.s.get_services = o.s.get_quotas = 1;
            break;
        case 'c':
            o.s.get_clients = 1;
            break;
        case 'C':
            o.compact = true;
            break;
        case 'd':
            o.s.get_disks = 1;
            break;
        case 'D':
            o.labels.push_back(optarg);
            // Labels are matched by the same probe, so -D requests the disk and client data
            // itself. Having any label also selects the text report instead of JSON further down.
            o.s.get_clients = o.s.get_disks = 1;
            break;
        case 'h':
            o.hosts.push_back(optarg);
            break;
        case 'L':
            o.s.do_links = 1;
            break;
        case 'm': {
            regex_t r;
            int rc = regcomp(&r, optarg, REG_EXTENDED | REG_NOSUB);
            if (rc != 0) {
                char why[256];
                regerror(rc, &r, why, sizeof why);
                printf("Error in regular expression \"%s\": %s\n", optarg, why);
                return 1;
            }
            // The compiled regex and its source text are pushed together, so index i means the
            // same pattern in both lists and num_patterns holds for both.
            o.pregs.push_back(r);
            o.patterns.push_back(optarg);
            break;
        }
        case 'n': {
            in46addr_t a;
            if (GetHostByName(optarg, &a) != 0) {
                printf("Invalid nameserver address: %s\n", optarg);
                usage();
                return 1;
            }
            char name[QVA_NAME_LEN];
            // The list keeps the name QVAdmin_GetHostFromIp returns for the resolved address, not
            // the operand as typed. It is duplicated because the buffer name ends with this block.
            char *kept = strdup(QVAdmin_GetHostFromIp(&a, name));
            if (!kept) {
                printf("No memory.\n");
                return 1;
            }
            o.nameservers.push_back(kept);
            break;
        }
        case 'o':
            o.output = optarg;
            break;
        case 'p': {
            char *end = nullptr;
            // strtoul does not clear errno, so an old error would otherwise reject a good port.
            // The test then refuses "abc" (nothing converted), "111x" (trailing text) and 65536,
            // which the cast to 16 bits would turn into 0.
            errno = 0;
            unsigned long port = strtoul(optarg, &end, 10);
            if (errno || end == optarg || *end || port > 65535) {
                printf("Invalid port number: %s\n", optarg);
                usage();
                return 1;
            }
            o.s.altport = static_cast<uint16_t>(port);
            break;
        }
        case 'q':
            o.s.get_quotas = 1;
            break;
        case 's':
            o.s.get_services = 1;
            break;
        case 'v':
            printf("Version %s, built %s\n", kRelease, build_date().c_str());
            return 0;
        case 'H':
            usage();
            return 0;
        default:
            printf("Bad command line option\n");
            usage();
            return 1;
        }
    }
    if (optind < argc) {
        printf("Extraneous arguments on command line.\n");
        usage();
        return 1;
    }
    // A writable array because hosts holds char pointers, and static so that the pointer stays
    // valid.
    static char localhost[] = "localhost";
    if (o.hosts.empty())
        o.hosts.push_back(localhost);
    // One record per label in command-line order, which is also the order label_report prints them
    // in.
    for (char *l : o.labels) {
        QVADiskMatchStatus_t m;
        memset(&m, 0, sizeof m);
        m.disk_label_match = l;
        o.matches.push_back(m);
    }
    // Take these pointers only once the vectors have their final size: a later push_back could
    // move the storage and leave s pointing at freed memory.
    o.s.hostnames = o.hosts.data();
    o.s.num_hostnames = static_cast<int>(o.hosts.size());
    o.s.nameservers = o.nameservers.data();
    o.s.num_nameservers = static_cast<int>(o.nameservers.size());
    o.s.patterns = o.patterns.data();
    o.s.pregs = o.pregs.data();
    o.s.num_patterns = static_cast<int>(o.pregs.size());
    o.s.disk_status_array = o.matches.data();
    o.s.disk_status_count = static_cast<int>(o.matches.size());

    json_t *root = json_object();
    if (!root) {
        fputs(o.labels.empty() ? "No memory.\n" : "No memory", stdout);
        return 1;
    }
    // The probe works on this object through s.root, but the reference stays with run(), which
    // drops it on each path below.
    o.s.root = root;
    (void)json_object_set_new(root, "qvprobeRunDate", json_string(run_date().c_str()));
    (void)json_object_set_new(root, "qvprobeBuildDate", json_string(build_date().c_str()));
    (void)json_object_set_new(root, "qvprobeVersion", json_string(kRelease));
    char error[QVA_REASON_LEN] = "";
    if (QVAdmin_QvProbe(&o.s, error, sizeof error) != 0) {
        fprintf(stderr, "%s\n", error);
        json_decref(root);
        return 1;
    }
    FILE *out = stdout;
    bool to_file = strcmp(o.output, "-") != 0;
    // Opened only after the probe succeeded, because mode "w" truncates: a failed probe leaves an
    // earlier report in place.
    if (to_file && !(out = fopen(o.output, "w"))) {
        printf("Failed to open output file %s\n", o.output);
        json_decref(root);
        return 1;
    }
    int status = 0;
    if (!o.labels.empty()) {
        status = label_report(o.s);
    } else {
        // Keys keep their insertion order, and the run date, build date and version were inserted
        // before the probe ran.
        size_t flags = JSON_PRESERVE_ORDER | (o.compact ? JSON_COMPACT : JSON_INDENT(4));
        if (json_dumpf(root, out, flags) != 0 || fputc('\n', out) == EOF)
            status = 1;
    }
    // A report that did not reach its file is a failure.
    if (fflush(out) != 0 || ferror(out))
        status = 1;
    // Closing can still reveal a delayed write error. stdout is not closed here and relies on the
    // flush above.
    if (to_file && fclose(out) != 0)
        status = 1;
    // With labels, a status of 1 may only mean that a label had no single match, so this message
    // is kept to JSON reports.
    if (status == 1 && o.labels.empty())
        fprintf(stderr, "Failed to write output file %s\n", o.output);
    json_decref(root);
    return status;
}

}  // namespace

// Keeping the work in run() means its Options are destroyed before the teardown, and that the
// teardown happens whichever return run() took.
int QvProbeMain(int argc, char **argv)
{
    int rc = run(argc, argv);
    (void)QVAdmin_Teardown();
    return rc;
}
