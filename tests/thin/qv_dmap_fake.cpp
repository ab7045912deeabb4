// qv_dmap built over the fake SCSI target, run by the tests as a program.
// The environment says what it runs against:
//   QVDMAP_FAKE        file describing one fake LUN (unset: the real devices)
//   QVDMAP_STATE       file to write at the end: the LUN's mapped ranges,
//                      the UNMAPs it was sent and every command's opcode
//   QVDMAP_HOST_ROOT   root of host paths (where the labelling command is)
//   QVDMAP_CLOCK_STEP  seconds the wall clock moves at each reading
//
// The description has one directive per line:
//   lun PATH halbrek|plain   an array LUN of our own line, or another disk
//   blocks N | block_len N | threshold N | max_unmap N | byte14 N |
//   prov_type N | prov_bits N | per_reply N     the LUN's answers
//   mapped LBA N             a mapped range (all others are released)
//   fail capacity|limits|provisioning|status|unmap [after K]
//                            CHECK CONDITION for that command, after K of
//                            them went through
//   reply stuck|overstated|hollow   GET LBA STATUS replies with no
//                            descriptor, stating far more than were sent, or
//                            with one descriptor of no blocks one LBA further
#include <scsi/sg.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fsmlib/thinprov.h"
#include "libutil/zrenv.h"
#include "tests/fsmlib/fake_target.h"
#include "thin/qv_dmap.h"

namespace {

struct LunShape {
    std::string path = "/dev/sdq";
    bool ours = true;
    uint64_t blocks = 1000000;
    uint32_t block_len = 512;
    uint8_t threshold = 11;
    uint32_t max_unmap = 0x10000;
    uint8_t byte14 = 0x80;
    uint8_t prov_type = LBP_TYPE_THIN;
    uint8_t prov_bits = LBP_LBPU;
    int per_reply = 8;
    std::map<uint64_t, uint64_t> mapped;
};

// Commands to refuse: opcode, service action (or -1), how many go through first.
struct Failure {
    uint8_t op;
    int sa;
    int vpd;
    int pass;
};
std::vector<Failure> failures;
std::string reply_fault;
const devaccess_ops_t *fake_ops;

// A number in any base C reads (0x..., 0..., decimal).
bool number(std::istringstream &w, uint64_t *v)
{
    std::string t;
    if (!(w >> t))
        return false;
    char *end = nullptr;
    *v = strtoull(t.c_str(), &end, 0);
    return *end == '\0';
}

bool parse(const char *file, LunShape *s)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string key;
        if (!(w >> key) || key[0] == '#')
            continue;
        uint64_t a = 0, b = 0;
        if (key == "lun") {
            std::string kind;
            w >> s->path >> kind;
            s->ours = kind != "plain";
        } else if (key == "mapped" && number(w, &a) && number(w, &b)) {
            s->mapped[a] = b;
        } else if (key == "fail") {
            std::string what, after;
            w >> what >> after;
            (void)number(w, &a);
            Failure f = {0, -1, -1, (int)a};
            if (what == "capacity")
                f.op = 0x9E, f.sa = 0x10;
            else if (what == "status")
                f.op = 0x9E, f.sa = 0x12;
            else if (what == "unmap")
                f.op = 0x42;
            else if (what == "limits")
                f.op = 0x12, f.vpd = 0xB0;
            else if (what == "provisioning")
                f.op = 0x12, f.vpd = 0xB2;
            else
                return false;
            failures.push_back(f);
        } else if (key == "reply") {
            w >> reply_fault;
        } else if (number(w, &a)) {
            if (key == "blocks") s->blocks = a;
            else if (key == "block_len") s->block_len = (uint32_t)a;
            else if (key == "threshold") s->threshold = (uint8_t)a;
            else if (key == "max_unmap") s->max_unmap = (uint32_t)a;
            else if (key == "byte14") s->byte14 = (uint8_t)a;
            else if (key == "prov_type") s->prov_type = (uint8_t)a;
            else if (key == "prov_bits") s->prov_bits = (uint8_t)a;
            else if (key == "per_reply") s->per_reply = (int)a;
            else return false;
        } else {
            return false;
        }
    }
    return true;
}

void build(FakeLun &l, const LunShape &s)
{
    make_plain_disk(l);
    if (s.ours) {
        // Our array line: its own vendor descriptor names the array.
        l.std_inquiry = std_inquiry("Halbrek", "Quelvorn JW", "0100");
        Bytes vendor{0x11, 'Q', 'V', 'A', 'R', '0', '1', 0};
        l.vpd[0x83] = vpd_page(0x83, cat({id_descriptor(1, 0, 3, kNaaLun), id_descriptor(2, 0, 0, vendor)}));
    } else {
        l.std_inquiry = std_inquiry("QVTEST", "THINDISK", "0001");
    }
    l.vpd[0x00] = vpd_page(0x00, {0x00, 0x80, 0x83, 0xB0, 0xB2});
    make_thin_pages(l, s.threshold, s.max_unmap, s.prov_bits, s.prov_type);
    l.rc16_byte14 = s.byte14;
    l.last_lba = s.blocks - 1;
    l.block_len = s.block_len;
    l.sector_size = (int)s.block_len;
    l.size_bytes = s.blocks * s.block_len;
    l.mapped = s.mapped;
    l.lba_status_max = s.per_reply;
}

void check_condition(sg_io_hdr_t *h)
{
    static const uint8_t sense[18] = {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    h->info = SG_INFO_CHECK;
    h->status = 2;
    h->masked_status = 1;
    h->driver_status = 0x08;
    h->sb_len_wr = (unsigned char)std::min<size_t>(sizeof sense, h->mx_sb_len);
    memcpy(h->sbp, sense, h->sb_len_wr);
}

bool refused(const uint8_t *cdb)
{
    for (Failure &f : failures) {
        if (cdb[0] != f.op || (f.sa >= 0 && (cdb[1] & 0x1F) != f.sa) || (f.vpd >= 0 && !((cdb[1] & 1) && cdb[2] == f.vpd)))
            continue;
        if (f.pass > 0) {
            f.pass--;
            return false;
        }
        return true;
    }
    return false;
}

int faulty_ioctl(void *ctx, int fd, unsigned long req, void *arg)
{
    auto *h = static_cast<sg_io_hdr_t *>(arg);
    if (req == SG_IO && h->interface_id == 'S' && refused(h->cmdp)) {
        check_condition(h);
        return 0;
    }
    int rc = fake_ops->ioctl(ctx, fd, req, arg);
    if (rc == 0 && req == SG_IO && h->cmdp[0] == 0x9E && (h->cmdp[1] & 0x1F) == 0x12 && h->info == 0 &&
        h->dxfer_len >= 8) {
        auto *r = static_cast<uint8_t *>(h->dxferp);
        uint32_t stated = reply_fault == "stuck" ? 4 : reply_fault == "overstated" ? 0xFFFFFFF0u : 0;
        if (stated != 0) {
            r[0] = (uint8_t)(stated >> 24), r[1] = (uint8_t)(stated >> 16), r[2] = (uint8_t)(stated >> 8),
            r[3] = (uint8_t)stated;
        }
        if (reply_fault == "hollow" && h->dxfer_len >= LBA_STATUS_HDR_SIZE + LBA_STATUS_DESC_SIZE) {
            uint64_t lba = 0;
            for (int i = 2; i < 10; i++)
                lba = lba << 8 | h->cmdp[i];
            lba_status_desc d = {};
            d.lsd_lba = lba + 1;
            (void)lba_status_encode(&d, 1, r, h->dxfer_len);
        }
    }
    return rc;
}

int64_t clock_step;
int64_t clock_now = 1700000000;
void stepping_clock(struct timeval *tv)
{
    tv->tv_sec = (time_t)clock_now;
    tv->tv_usec = 0;
    clock_now += clock_step;
}

void write_state(const char *file, const FakeLun &l)
{
    FILE *f = fopen(file, "w");
    if (f == nullptr)
        return;
    for (auto &m : l.mapped)
        fprintf(f, "mapped %llu %llu\n", (unsigned long long)m.first, (unsigned long long)m.second);
    for (auto &u : l.unmaps)
        fprintf(f, "unmap %llu %u\n", (unsigned long long)u.first, u.second);
    for (auto &c : l.cdbs)
        fprintf(f, "cdb %02x %02x\n", c[0], c.size() > 1 ? c[1] : 0);
    fclose(f);
}

}  // namespace

int main(int argc, char **argv)
{
    zr_env_ops_t env = *ZrEnvDefaults();
    env.host_root = getenv("QVDMAP_HOST_ROOT");
    if (const char *step = getenv("QVDMAP_CLOCK_STEP")) {
        clock_step = atoll(step);
        env.gettimeofday_fn = stepping_clock;
    }
    ZrEnvInstall(&env);

    const char *desc = getenv("QVDMAP_FAKE");
    if (desc == nullptr)
        return QvDmapMain(argc, argv);
    LunShape shape;
    if (!parse(desc, &shape)) {
        fprintf(stderr, "qv_dmap_fake: cannot read the description %s\n", desc);
        return 99;
    }
    FakeTarget fake;
    FakeLun &lun = fake.add_lun(shape.path);
    build(lun, shape);
    fake_ops = DevAccessInstall(nullptr);
    devaccess_ops_t ops = *fake_ops;
    ops.ioctl = faulty_ioctl;
    DevAccessInstall(&ops);
    int rc = QvDmapMain(argc, argv);
    DevAccessInstall(fake_ops);
    if (const char *state = getenv("QVDMAP_STATE"))
        write_state(state, lun);
    return rc;
}
