/*
 * Each Fuzz function hands raw input to policy-library helpers and calls abort() when a property
 * that has to hold for the input is broken, so a wrong answer shows up as a crash just like a bad
 * read. Rejected input is a normal outcome and returns 0. The helpers work on process-wide state
 * such as the log hook, RasFn and Params, so bodies that disturb it put it back before the next
 * run. PolFuzzSeeds supplies starting inputs under target names, and PolFuzzBody maps the same
 * names to the bodies.
 */
#include "fuzz/harness_polh.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "fuzz/scratch.h"
#include "libutil/zrlog.h"
#include "qvpolicy/lib/qvpoladdr.h"
#include "qvpolicy/lib/qvpold.h"
#include "qvpolicy/lib/qvpoldm.h"
#include "qvpolicy/lib/qvpolproto.h"
#include "qvpolicy/lib/qvpolrec.h"

namespace {

void Quiet(int, const char *, ...) {}

// Swaps the two global hooks for the life of a scope. The member initialisers save the old
// pointers before the constructor body overwrites them, and the destructor restores them on every
// early return too.
struct QuietLog {
    zrfs_logfunc_t saved = __zrfs_logfn;
    ras_fn_t ras = RasFn;
    static ZrError_t no_ras(const char *, const char *, uint32_t, uint32_t) { return ZR_OK; }
    QuietLog()
    {
        __zrfs_logfn = Quiet;
        RasFn = no_ras;
    }
    ~QuietLog()
    {
        __zrfs_logfn = saved;
        RasFn = ras;
    }
};

// A private file for the file bodies, written afresh each run.
std::string Scratch(const char *name, const uint8_t *data, size_t size)
{
    // Function-local static: the directory is made on the first call and shared by later runs, so
    // each body passes its own file name.
    static fuzzscratch::Dir dir("qvpolfuzz");
    return dir.Write(name, data, size);
}

// Reads a big-endian word and advances both p and left. When input runs out, the value is built
// from the bytes that were there: 12 34 alone gives 0x1234, and no bytes give 0.
uint32_t take32(const uint8_t *&p, size_t &left)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && left > 0; i++, left--)
        v = v << 8 | *p++;
    return v;
}

void count_handle(const uint8_t *h, size_t hlen, void *arg)
{
    // The volatile sink keeps the compiler from dropping the loop, so every byte of the reported
    // handle really is read and a range outside the input can be detected.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < hlen; i++)
        sink = sink ^ h[i];
    (*(int *)arg)++;
}

}  // namespace

int FuzzPolAttr(const uint8_t *data, size_t size)
{
    QuietLog q;
    event_attr_t a{};
    if (event_attr_decode(data, size, &a) != 0)
        return 0;
    uint8_t again[EVENT_ATTR_SIZE];
    event_attr_encode(&a, again);
    // An accepted attribute must encode to exactly the bytes it came from. Success also has to
    // mean that at least EVENT_ATTR_SIZE bytes were present, since the subtraction for left below
    // relies on it.
    if (memcmp(again, data, EVENT_ATTR_SIZE) != 0)
        abort();
    const uint8_t *p = data + EVENT_ATTR_SIZE;
    size_t left = size - EVENT_ATTR_SIZE;
    // Declarators and braced lists are evaluated left to right, so the word order is fixed: fm,
    // seq, uf, then the two of t. In uf, bit 8 decides whether t is passed, the upper half is a
    // value of its own and the low four bits are the mode.
    uint32_t fm = take32(p, left), seq = take32(p, left), uf = take32(p, left);
    tmspec_t t{take32(p, left), take32(p, left)};
    uint16_t flags = (uint16_t)(fm >> 16), mask = (uint16_t)fm;
    uint16_t before = a.blk_flags;
    // No descriptor: a write fails, so the rules run to the end without I/O.
    int rc = update_event_attr_fd(-1, (uf & 0x100) ? &t : nullptr, uf >> 16, &a, flags, mask, seq, uf & 0xF);
    // Only a successful update that turned a conflict-free set into a conflicting one counts; an
    // attribute that arrived with a conflict is exempt.
    if (rc == 0 && event_flags_conflict(a.blk_flags) && !event_flags_conflict(before))
        abort();  // a conflicting set never stands as written
    return 0;
}

int FuzzPolWalks(const uint8_t *data, size_t size)
{
    int n = 0;
    // The walk's return value must equal the number of callbacks, which count_handle tallies
    // through the pointer to n.
    int walked = disp_walk(data, size, count_handle, &n);
    if (walked != n)
        abort();
    // Any entry of full size must decode, whatever its contents. The loop bound admits whole
    // entries only, so a shorter tail is left out.
    for (size_t stride : {(size_t)TAG_ENTRY_SIZE, (size_t)CLOUD_ENTRY_SIZE}) {
        for (size_t off = 0; off + stride <= size; off += stride) {
            extrep_entry_t e{};
            if (extrep_entry_decode(data + off, stride, &e) != 0)
                abort();
        }
    }
    dm_blocklet_entry_t b{};
    blocklet_entry_decode(data, size, &b);
    // The comparison functions get bare pointers without a length, so two complete entries must be
    // present before they are called.
    if (size >= 2 * BLOCKLET_ENTRY_SIZE) {
        (void)inode_order_sort(data, data + BLOCKLET_ENTRY_SIZE);
        (void)policy_key_gen_sort(data, data + BLOCKLET_ENTRY_SIZE);
    }
    return 0;
}

int FuzzPolDumpLines(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    size_t at = 0;
    // The bound is <= so that empty input, or the end after a final newline, still yields one
    // empty line. For "a\n" the lines are "a\n" and then "".
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
        // The copy is writable and holds the line plus its terminator, nothing more, so a parser
        // reading on leaves the allocation at once.
        std::vector<char> a(line.begin(), line.end());
        a.push_back('\0');
        // A line with an embedded NUL would look shorter to the parsers than it is, so it is
        // skipped.
        if (strlen(a.data()) == line.size()) {
            char name[256];
            uint64_t ino;
            uint32_t gen;
            // An accepted name has 1 to 255 characters, the most that name can hold beside its
            // terminator.
            if (parse_dump_dir_line(a.data(), &ino, &gen, name) == 0 && (strlen(name) == 0 || strlen(name) > 255))
                abort();
            if (parse_dump_entry_line(a.data()) == 0 && (strlen(a.data()) == 0 || strlen(a.data()) > 255))
                abort();
        }
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return 0;
}

int FuzzPolEventFile(const uint8_t *data, size_t size)
{
    QuietLog q;
    std::string path = Scratch("event", data, size);
    for (size_t es : {(size_t)0, (size_t)64, (size_t)112}) {
        size_t n = 0;
        int fd = open_event_file((char *)path.c_str(), 1, es, &n);
        if (fd >= 0) {
            // The order of the tests matters: the first two stop the subtraction from wrapping and
            // the division by zero. An entry size of 0 must be refused. With 128 bytes after the
            // header, a file that opens must report 2 entries of 64 or 1 of 112.
            if (size < EVENT_FILE_HDR_SIZE || es == 0 || n != (size - EVENT_FILE_HDR_SIZE) / es)
                abort();
            close(fd);
        }
    }
    return 0;
}

int FuzzPolConfig(const uint8_t *data, size_t size)
{
    QuietLog q;
    std::string path = Scratch("config", data, size);
    (void)parse_qvpolicy_config_file((char *)path.c_str());
    // Checked whether or not the parser accepted the file: even a rejected one may not leave a
    // port outside 1 to 65535.
    if (Params.rep_port < 1 || Params.rep_port > 65535 || Params.bfst_port < 1 || Params.bfst_port > 65535)
        abort();
    // Params is global, so without this reset one input's settings would carry over into the next
    // run.
    qvpol_params_reset();
    return 0;
}

int FuzzPolAddress(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    std::vector<char> buf(text.begin(), text.end());
    // The zero bytes end the string and leave spare room behind it; neither crack_target_spec nor
    // reparse_source is told how long the buffer is.
    buf.resize(buf.size() + 1024, '\0');
    char path[QVPOL_TARGET_MAX], host[QVPOL_HOST_MAX];
    uint16_t port = 0;
    if (crack_target_spec(buf.data(), path, host, &port) == 0 && port == 0)
        abort();
    (void)reparse_source(buf.data(), (char *)"qvhost2");
    char h[QVPOL_BFST_ADDR_MAX], v[QVPOL_BFST_ADDR_MAX], s[QVPOL_BFST_ADDR_MAX];
    std::vector<char> b2(text.begin(), text.end());
    b2.push_back('\0');
    (void)crack_blockpool_address(b2.data(), h, v, s);
    return 0;
}

int FuzzPolDepends(const uint8_t *data, size_t size)
{
    static char names[8][4] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    static char dirs[8][16] = {"/mnt/qv/d0", "/mnt/qv/d1", "/mnt/qv/d2", "/mnt/qv/d3",
                               "/mnt/qv/d4", "/mnt/qv/d5", "/mnt/qv/d6", "/mnt/qv/d7"};
    size_t n = size / 3 < 64 ? size / 3 : 64;
    if (n == 0)
        return 0;
    // Sized once and never grown, because the entries link to each other by address and a
    // reallocation would leave those links dangling.
    std::vector<pol_sum_t> list(n);
    for (size_t i = 0; i < n; i++) {
        const uint8_t *b = data + 3 * i;
        bool named = (b[0] & 1) != 0;
        // Bytes {1, 0, 1} make a named policy p1 on file system 1 that inherits p0; {0, 0, 1}
        // makes directory /mnt/qv/d1 inheriting p0. The last entry's link is null and ends the
        // list.
        list[i] = {(b[0] & 2) ? 2u : 1u, i, 0, named ? (uint32_t)POL_NAME_SET : 0u, 0, -1,
                   names[b[1] % 8], named ? names[b[2] % 8] : dirs[b[2] % 8], i + 1 < n ? &list[i + 1] : nullptr};
    }
    size_t dirs_inheriting = 0;
    for (const pol_sum_t &e : list)
        dirs_inheriting += !(e.polsum_flags & POL_NAME_SET);
    int marked = check_depends(&list[0], names[0]);
    int seen = 0;
    for (const pol_sum_t &e : list) {
        if (e.polsum_need_update && (e.polsum_flags & POL_NAME_SET))
            abort();    // only a directory's policy is marked
        seen += e.polsum_need_update ? 1 : 0;
    }
    // An entry reached by two routes but marked once would make the returned count larger than the
    // flags seen. Directories are the upper limit, since named policies are never marked.
    if (marked != seen || (size_t)marked > dirs_inheriting)
        abort();        // each dependant counted once
    // The list may contain inheritance loops, so the walk has to stop by its depth limit and
    // return a level within it.
    int deepest = check_inherit(&list[0], &list[0], 0);
    if (deepest < 0 || deepest > POL_WALK_MAX_DEPTH + 1)
        abort();
    return 0;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> PolFuzzSeeds()
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto text = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    event_attr_t a{9, 1, BLK_TAG_PRESENT, 3, 4, 0xFFFFFFF0u, {10, 20}};
    // The 20 extra bytes are the five words FuzzPolAttr takes after the attribute. The byte set at
    // offset 1 makes fm 0x00040000, so flags is 4 and mask 0; the one at offset 11 makes uf 9.
    std::vector<uint8_t> attr(EVENT_ATTR_SIZE + 20, 0);
    event_attr_encode(&a, attr.data());
    attr[EVENT_ATTR_SIZE + 1] = 0x04;  // set object ids
    attr[EVENT_ATTR_SIZE + 11] = 0x09; // sequence mode, keep status
    out.push_back({"fuzz_pol_attr", attr});
    // Two halves of 96 bytes with the same values at offsets 8 and 12. Only the first starts with
    // a nonzero byte, 96, which is where the second half begins.
    std::vector<uint8_t> disp(192, 0);
    disp[0] = 96;
    disp[8] = 24;
    disp[12] = 8;
    disp[96 + 8] = 24;
    disp[96 + 12] = 8;
    out.push_back({"fuzz_pol_walks", disp});
    out.push_back({"fuzz_pol_dump", text("0x1f,3,sub\n0x20,1,a/b\nname\n..\n\n0x5,2,\n")});
    event_file_hdr_t h{EVENT_FILE_MARKER, 28, 1, 0};
    std::vector<uint8_t> ev(EVENT_FILE_HDR_SIZE + 128, 0);
    event_file_hdr_encode(&h, ev.data());
    out.push_back({"fuzz_pol_eventfile", ev});
    out.push_back({"fuzz_pol_config", text("# settings\nreplicate_threads=8, rep_port=7000\n"
                                           "delete_interval=[5 0 * * *] 4h, bnp_version=BNP3\n")});
    out.push_back({"fuzz_pol_address", text("target:/vol/dir@hostA:7000")});
    out.push_back({"fuzz_pol_address", text("vs1/ssl@h:1062")});
    out.push_back({"fuzz_pol_address", text("source:/vol@hostA:7000")});
    // Named policies that all inherit each other, and a directory below.
    std::vector<uint8_t> cycle;
    // Each {1, 0, 0} is p0 inheriting p0, so a walk that follows names keeps meeting itself.
    for (int i = 0; i < 6; i++)
        cycle.insert(cycle.end(), {1, 0, 0});
    cycle.insert(cycle.end(), {0, 0, 1});
    out.push_back({"fuzz_pol_depends", cycle});
    // A chain p0 <- p1 <- p2 with a directory on each and one on another
    // file system.
    out.push_back({"fuzz_pol_depends", {1, 0, 1, 1, 1, 2, 0, 0, 1, 0, 1, 2, 0, 2, 3, 2, 2, 4}});
    return out;
}

// The names must stay the same as those in PolFuzzSeeds; an unknown name runs nothing and also
// returns 0.
int PolFuzzBody(const std::string &target, const uint8_t *data, size_t size)
{
    if (target == "fuzz_pol_attr")
        return FuzzPolAttr(data, size);
    if (target == "fuzz_pol_walks")
        return FuzzPolWalks(data, size);
    if (target == "fuzz_pol_dump")
        return FuzzPolDumpLines(data, size);
    if (target == "fuzz_pol_eventfile")
        return FuzzPolEventFile(data, size);
    if (target == "fuzz_pol_config")
        return FuzzPolConfig(data, size);
    if (target == "fuzz_pol_address")
        return FuzzPolAddress(data, size);
    if (target == "fuzz_pol_depends")
        return FuzzPolDepends(data, size);
    return 0;
}
