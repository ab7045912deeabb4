/*
 * Runs the file report and the tag check against made-up kernel answers. A body creates a Run,
 * which installs replacement ioctl operations, and fills its Answers from the input; a_ioctl then
 * serves them whenever the library asks about the file. Opening and closing remain real and use
 * one empty scratch file, so paths and descriptors are valid while sizes, attributes and entries
 * come from the input. The answers are reached through a global pointer, so only one Run may exist
 * at a time.
 */
#include "fuzz/harness_poltree.h"
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include "fuzz/scratch.h"
#include "include/zrdmrec.h"
#include "include/zrextapi.h"
#include "libutil/zrioctl.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolwalk.h"
#include "qvutils/qvpostrestore.h"

namespace {

void Quiet(int, const char *, ...) {}

// What the kernel answers for the scratch file: its event attribute (of
// any length), its size, and the bytes of every external-representation
// request.
struct Answers {
    std::vector<uint8_t> attr;
    uint64_t size = 0;
    uint32_t fieldlen = 0;
    std::vector<uint8_t> entries;
};
// Set only while a Run is alive; a_ioctl dereferences it without a check.
Answers *answers = nullptr;

int a_open(void *, const char *path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int a_close(void *, int fd) { return ::close(fd); }
int a_ioctl(void *, int, unsigned long req, void *arg)
{
    Answers &a = *answers;
    auto *rec = static_cast<uint8_t *>(arg);
    switch (req) {
    case DMF_GET_DMATTR: {
        // The caller's room is read before the field is overwritten with the attribute's real
        // length, so the caller learns that length even when the answer is E2BIG.
        uint32_t room = DmGet32(rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN);
        DmPut32(rec, DM_DMATTR_SIZE, DM_GDA_BUFLEN, static_cast<uint32_t>(a.attr.size()));
        if (a.attr.size() > room || a.attr.size() > DM_DMATTR_MAX) {
            errno = E2BIG;
            return -1;
        }
        if (!a.attr.empty())
            DmPutBytes(rec, DM_DMATTR_SIZE, DM_DA_VALUE, a.attr.data(), a.attr.size());
        return 0;
    }
    case F_EXTENDEDSTAT: {
        auto *x = static_cast<ExtendedStat_t *>(arg);
        memset(x, 0, sizeof *x);
        x->sr_size = a.size;
        return 0;
    }
    case F_GETEXTERNALREP: {
        auto *r = static_cast<ExternalRepSet_t *>(arg);
        // ext_datalen is the room on the way in and the bytes copied on the way out. The field
        // length comes separately from the input, so it may disagree with the entries.
        size_t n = a.entries.size() < r->ext_datalen ? a.entries.size() : r->ext_datalen;
        if (n > 0)
            memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(r->ext_data)), a.entries.data(), n);
        r->ext_fieldlen = a.fieldlen;
        r->ext_datalen = static_cast<uint32_t>(n);
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

// The seam pointed at the answers for one run, the log quiet.
struct Run {
    Answers a;
    zr_ioctl_ops_t ops{nullptr, a_open, a_ioctl, a_close};
    const zr_ioctl_ops_t *prev;
    zrfs_logfunc_t saved = __zrfs_logfn;
    // The answers are in place before the operations are installed, and the destructor removes the
    // operations before it clears the pointer.
    Run()
    {
        answers = &a;
        prev = ZrIoctlInstall(&ops);
        __zrfs_logfn = Quiet;
    }
    ~Run()
    {
        ZrIoctlInstall(prev);
        __zrfs_logfn = saved;
        answers = nullptr;
    }
};

std::string ScratchFile()
{
    // dir must come before path, whose initialiser uses it. The file is written once and stays
    // empty.
    static fuzzscratch::Dir dir("qvpoltreefuzz");
    static std::string path = dir.Write("file", nullptr, 0);
    return path;
}

FILE *Sink()
{
    static FILE *f = fopen("/dev/null", "we");
    return f;
}

// Yields 0 once the input is used up, so short input still gives a complete set of header values.
uint8_t take8(const uint8_t *&p, size_t &left)
{
    if (left == 0)
        return 0;
    left--;
    return *p++;
}

}  // namespace

// Input: the report's form, the attribute's length, the file size (8 bytes,
// big-endian), the entries' field length, the attribute, then the entries.
int FuzzPolReport(const uint8_t *data, size_t size)
{
    static const struct {
        qvpol_op_t op;
        int mode;
    } forms[] = {{QVPOL_OP_REPORT, 3}, {QVPOL_OP_REPORT_HOLE, 3}, {QVPOL_OP_REPORT_REP, 0}, {QVPOL_OP_REPORT, 2}};
    Run run;
    const uint8_t *p = data;
    size_t left = size;
    auto form = forms[take8(p, left) % 4];
    size_t alen = take8(p, left);
    for (int i = 0; i < 8; i++)
        run.a.size = run.a.size << 8 | take8(p, left);
    run.a.size &= 0xFFFFFFFFFFull;  // a file of up to a terabyte keeps the gathering short
    run.a.fieldlen = take8(p, left);
    // Limits the stated attribute length to what is left; whatever follows the attribute, possibly
    // nothing, becomes the entries.
    alen = alen < left ? alen : left;
    run.a.attr.assign(p, p + alen);
    run.a.entries.assign(p + alen, p + left);
    std::string path = ScratchFile();
    struct stat64 st;
    if (stat64(path.c_str(), &st) != 0)
        return 0;
    // The other fields are those of the real scratch file. The size is replaced so that it agrees
    // with the one a_ioctl reports.
    st.st_size = static_cast<off_t>(run.a.size);
    report_filespace_to(Sink(), path.c_str(), form.op, form.mode, &st, FTW_F);
    return 0;
}

// Input: whether the policy stores objects, then the attribute.
int FuzzPolTagCheck(const uint8_t *data, size_t size)
{
    Run run;
    const uint8_t *p = data;
    size_t left = size;
    int cloud = take8(p, left) & 1;
    run.a.attr.assign(p, p + left);
    std::string path = ScratchFile();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int kept = qvpr_tag_objid_exists(fd, path.c_str(), cloud, 3, Sink(), Sink());
    ::close(fd);
    event_attr_t a{};
    bool stored = event_attr_decode(run.a.attr.data(), run.a.attr.size(), &a) == 0 &&
                  (a.blk_flags & (BLK_TAG_PRESENT | BLK_OBJID_PRESENT)) != 0;
    // The result must be exactly 0 or 1. An attribute longer than EVENT_ATTR_SIZE must give 0 even
    // if its first bytes decode and carry one of the two flags.
    if (kept != (stored && run.a.attr.size() <= EVENT_ATTR_SIZE ? 1 : 0))
        abort();  // kept exactly when a whole attribute says the data is stored
    return 0;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> PolTreeFuzzSeeds()
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    event_attr_t a{30, 0, BLK_TAG_PRESENT, 1, 3, 7, {1700000001, 5}};
    std::vector<uint8_t> attr(EVENT_ATTR_SIZE);
    event_attr_encode(&a, attr.data());
    for (uint8_t form : {0, 1, 2, 3}) {
        // Matches the order in which FuzzPolReport reads: form, attribute length, eight size
        // bytes, field length. The size bytes give 0x10000, or 65536, just what the two entries of
        // 32768 below cover.
        std::vector<uint8_t> r{form, EVENT_ATTR_SIZE, 0, 0, 0, 0, 0, 0x01, 0, 0, TAG_ENTRY_SIZE - EXTREP_HDR_SIZE};
        r.insert(r.end(), attr.begin(), attr.end());
        for (uint64_t i = 0; i < 2; i++) {
            uint8_t e[TAG_ENTRY_SIZE];
            // Filled before the encoder runs, so the bytes it does not write keep a recognisable
            // value.
            memset(e, 0x5a, sizeof e);
            extrep_entry_t x{i * 32768, (i + 1) * 32768, i * 4096, 0};
            extrep_entry_encode(&x, e);
            r.insert(r.end(), e, e + sizeof e);
        }
        out.push_back({"fuzz_pol_report", r});
    }
    // The leading 1 sets cloud, and all the rest is the attribute.
    std::vector<uint8_t> t{1};
    t.insert(t.end(), attr.begin(), attr.end());
    out.push_back({"fuzz_pol_tagcheck", t});
    return out;
}

int PolTreeFuzzBody(const std::string &target, const uint8_t *data, size_t size)
{
    if (target == "fuzz_pol_report")
        return FuzzPolReport(data, size);
    if (target == "fuzz_pol_tagcheck")
        return FuzzPolTagCheck(data, size);
    return 0;
}
