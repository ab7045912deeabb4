/*
 * Stands in for block devices, SCSI disks and plain files in memory, so that device code can run
 * without hardware. The constructor installs a table of callbacks with the object as their
 * context; an open turns a path into a made-up descriptor, and later calls find the file or LUN
 * again through the path stored with it. SCSI commands arrive through f_ioctl, are logged and
 * answered by execute from the settings in the FakeLun, and the result is packed into the form the
 * ioctl in question uses. The free functions build the inquiry, VPD and mode page bytes with which
 * a test fills a LUN.
 */
#include "tests/fsmlib/fake_target.h"
#include "fsmlib/thinprov.h"

#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The context is the this pointer that the constructor stored in ops_.ctx.
FakeTarget *self(void *ctx) { return static_cast<FakeTarget *>(ctx); }

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Fixed-format sense data: the response code is in byte 0, the key in byte 2 and the additional
// code in byte 12. Byte 7 counts the bytes that follow it, 18 - 8 = 10.
Bytes make_sense(uint8_t key, uint8_t asc)
{
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    return s;
}

}  // namespace

Bytes text_bytes(const char *s) { return Bytes(s, s + strlen(s)); }

Bytes std_inquiry(const char *vendor, const char *product, const char *rev, uint8_t pdt,
                  const char *vendor_bytes)
{
    Bytes r(96, 0);
    r[0] = pdt;
    r[2] = 5;
    r[3] = 2;
    // The length byte counts what comes after the five-byte header: 96 - 5 = 91.
    r[4] = (uint8_t)(r.size() - 5);
    // Writes a fixed-width text field without a NUL. Short text is padded with blanks, long text
    // is cut at the width, and null gives all blanks.
    auto field = [&](int off, int len, const char *s) {
        for (int i = 0; i < len; i++)
            r[off + i] = (s != nullptr && i < (int)strlen(s)) ? (uint8_t)s[i] : ' ';
    };
    field(8, 8, vendor);
    field(16, 16, product);
    field(32, 4, rev);
    if (vendor_bytes != nullptr)
        field(36, 20, vendor_bytes);
    return r;
}

// The length in bytes 2 and 3 is big-endian and covers the payload only, not the four header
// bytes.
Bytes vpd_page(uint8_t page, const Bytes &payload)
{
    Bytes r{0, page, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

Bytes id_descriptor(int code_set, int assoc, int type, const Bytes &id)
{
    // Association and type share one byte: association 2 with type 3 gives 0x23. The length is a
    // single byte, so an id can have at most 255 bytes.
    Bytes r{(uint8_t)code_set, (uint8_t)((assoc << 4) | type), 0, (uint8_t)id.size()};
    r.insert(r.end(), id.begin(), id.end());
    return r;
}

Bytes mode_page(uint8_t code, const Bytes &body)
{
    Bytes r{code, (uint8_t)body.size()};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// The table keeps this as its context and installed_ is given the address of ops_, so the object
// has to stay at one address for as long as the table is in force.
FakeTarget::FakeTarget()
    : ops_{.ctx = this,
           .config_dir = f_config_dir,
           .open = f_open,
           .close = f_close,
           .ioctl = f_ioctl,
           .stat = f_stat,
           .fstat = f_fstat,
           .lseek = f_lseek,
           .read = f_read,
           .write = f_write,
           .list_dir = f_list_dir,
           .hostid = f_hostid},
      installed_(DevAccessInstall, &ops_)
{
}

FakeLun &FakeTarget::add_lun(const std::string &path, dev_t rdev)
{
    // The entry is created on first use. A second call with the same path returns the same LUN
    // with its other settings kept, and changes only rdev.
    FakeLun &l = luns_[path];
    l.path = path;
    l.rdev = rdev;
    return l;
}

FakeLun *FakeTarget::lun(const std::string &path)
{
    auto it = luns_.find(path);
    return it == luns_.end() ? nullptr : &it->second;
}

int FakeTarget::count_op(const FakeLun &l, uint8_t op)
{
    // Reading c[0] is valid for every entry because commands are padded to 16 bytes when they are
    // logged.
    return (int)std::count_if(l.cdbs.begin(), l.cdbs.end(), [&](const Bytes &c) { return c[0] == op; });
}

const char *FakeTarget::f_config_dir(void *ctx) { return self(ctx)->config_dir_.c_str(); }
long FakeTarget::f_hostid(void *) { return 0x1234abcd; }

int FakeTarget::f_open(void *ctx, const char *path, int)
{
    FakeTarget *t = self(ctx);
    // Files and LUNs can be opened. A path known only to nodes_ can be examined with stat, but
    // opening it fails with ENOENT. The open flags are ignored.
    bool is_file = t->files_.count(path) != 0;
    if (!is_file && t->luns_.count(path) == 0) {
        errno = ENOENT;
        return -1;
    }
    // Numbers come from a counter and are not reused after a close, so a stale descriptor is
    // reported as EBADF and cannot reach a file opened later.
    int fd = t->next_fd_++;
    t->fds_[fd] = OpenFd{path, is_file, 0};
    return fd;
}

int FakeTarget::f_close(void *ctx, int fd)
{
    if (self(ctx)->fds_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int FakeTarget::f_stat(void *ctx, const char *path, struct stat *st)
{
    FakeTarget *t = self(ctx);
    memset(st, 0, sizeof *st);
    if (auto it = t->luns_.find(path); it != t->luns_.end()) {
        st->st_mode = S_IFBLK | 0660;
        st->st_rdev = it->second.rdev;
        return 0;
    }
    if (auto it = t->nodes_.find(path); it != t->nodes_.end()) {
        st->st_mode = S_IFBLK | 0660;
        st->st_rdev = it->second;
        return 0;
    }
    if (auto it = t->files_.find(path); it != t->files_.end()) {
        st->st_mode = S_IFREG | 0444;
        st->st_size = (off_t)it->second.size();
        // The lookup adds an entry of 0 when no time was set for the file, so such a file reports
        // a modification time of 0.
        st->st_mtim.tv_sec = t->mtimes_[path];
        return 0;
    }
    if (t->is_dir(path)) {
        st->st_mode = S_IFDIR | 0755;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

int FakeTarget::f_fstat(void *ctx, int fd, struct stat *st)
{
    auto it = self(ctx)->fds_.find(fd);
    if (it == self(ctx)->fds_.end()) {
        errno = EBADF;
        return -1;
    }
    return f_stat(ctx, it->second.path.c_str(), st);
}

bool FakeTarget::is_dir(const std::string &path) const
{
    if (dirs_.count(path))
        return true;
    // The slash at the end makes the match stop at a whole component: /dev contains /dev/sda but
    // not /devices. The root already ends in a slash and gets no second one.
    const std::string prefix = path == "/" ? path : path + "/";
    auto under = [&](const std::string &p) { return p.compare(0, prefix.size(), prefix) == 0; };
    for (auto &kv : luns_)
        if (under(kv.first))
            return true;
    for (auto &kv : nodes_)
        if (under(kv.first))
            return true;
    for (auto &kv : files_)
        if (under(kv.first))
            return true;
    for (auto &d : dirs_)
        if (under(d))
            return true;
    return false;
}

int FakeTarget::f_list_dir(void *ctx, const char *path, int (*fn)(void *, const char *), void *arg)
{
    FakeTarget *t = self(ctx);
    if (!t->is_dir(path)) {
        errno = ENOENT;
        return -1;
    }
    std::string prefix = std::string(path) + "/";
    // A set removes duplicates, since several paths can lead through the same subdirectory, and
    // gives the names in sorted order.
    std::set<std::string> names{".", ".."};
    // Entries and the directories that lead to deeper ones.
    auto take = [&](const std::string &p) {
        // Takes the one component after the prefix: for /dev, the path /dev/mapper/a yields
        // "mapper" and /dev/sda yields "sda". Without a further slash, find gives npos and the
        // substring runs to the end of the path.
        if (p.compare(0, prefix.size(), prefix) == 0 && p.size() > prefix.size())
            names.insert(p.substr(prefix.size(), p.find('/', prefix.size()) - prefix.size()));
    };
    for (auto &kv : t->luns_)
        take(kv.first);
    for (auto &kv : t->nodes_)
        take(kv.first);
    for (auto &kv : t->files_)
        take(kv.first);
    for (auto &d : t->dirs_)
        take(d);
    // A nonzero result from the callback ends the listing early, which still counts as success.
    // The names are a local copy, so the callback may itself call into the target.
    for (auto &n : names)
        if (fn(arg, n.c_str()) != 0)
            break;
    return 0;
}

off_t FakeTarget::f_lseek(void *ctx, int fd, off_t off, int whence)
{
    FakeTarget *t = self(ctx);
    auto it = t->fds_.find(fd);
    // Only absolute positions are supported. A position past the end is accepted: a read there
    // returns 0 and a write there extends the contents.
    if (it == t->fds_.end() || whence != SEEK_SET || off < 0) {
        errno = EINVAL;
        return -1;
    }
    it->second.pos = off;
    return off;
}

ssize_t FakeTarget::f_read(void *ctx, int fd, void *buf, size_t n)
{
    FakeTarget *t = self(ctx);
    auto it = t->fds_.find(fd);
    if (it == t->fds_.end()) {
        errno = EBADF;
        return -1;
    }
    OpenFd &o = it->second;
    const char *src;
    size_t size;
    // -1 stands for no limit. A LUN's short_io, when not negative, caps the bytes moved by one
    // call, so callers have to cope with partial transfers.
    long limit = -1;
    if (o.is_file) {
        const std::string &s = t->files_[o.path];
        src = s.data();
        size = s.size();
    } else {
        FakeLun &l = t->luns_[o.path];
        src = reinterpret_cast<const char *>(l.data.data());
        size = l.data.size();
        limit = l.short_io;
    }
    // This also guards the subtraction below, which is unsigned and would wrap around for a
    // position past the end.
    if ((size_t)o.pos >= size)
        return 0;
    size_t k = std::min(n, size - (size_t)o.pos);
    if (limit >= 0)
        k = std::min(k, (size_t)limit);
    memcpy(buf, src + o.pos, k);
    o.pos += (off_t)k;
    return (ssize_t)k;
}

ssize_t FakeTarget::f_write(void *ctx, int fd, const void *buf, size_t n)
{
    FakeTarget *t = self(ctx);
    auto it = t->fds_.find(fd);
    if (it == t->fds_.end()) {
        errno = EBADF;
        return -1;
    }
    OpenFd &o = it->second;
    if (o.is_file) {
        std::string &f = t->files_[o.path];
        std::string bytes(static_cast<const char *>(buf), n);
        // Writes to files are recorded in order with their bytes; writes to LUNs only change the
        // data.
        t->writes_.emplace_back(o.path, bytes);
        // The string must reach the position before replace, which throws if it starts past the
        // end. With 4 bytes and a write of 2 at position 6, it grows to 8 and bytes 4 and 5 become
        // NUL.
        f.resize(std::max(f.size(), (size_t)o.pos + n));
        f.replace((size_t)o.pos, n, bytes);
        o.pos += (off_t)n;
        return (ssize_t)n;
    }
    FakeLun &l = t->luns_[o.path];
    size_t k = n;
    if (l.short_io >= 0)
        k = std::min(k, (size_t)l.short_io);
    // The storage grows with what is written and is not tied to last_lba, so a test need not
    // allocate a whole disk.
    if ((size_t)o.pos + k > l.data.size())
        l.data.resize((size_t)o.pos + k);
    memcpy(l.data.data() + o.pos, buf, k);
    o.pos += (off_t)k;
    return (ssize_t)k;
}

bool FakeTarget::execute(FakeLun &l, const uint8_t *cdb, size_t cdblen, const uint8_t *out,
                         size_t outlen, Bytes *reply, Bytes *sense)
{
    // Logged padded to 16 bytes so tests can index any CDB field.
    Bytes logged(cdb, cdb + std::min<size_t>(cdblen, 16));
    logged.resize(16, 0);
    // The command is logged before it is judged, so count_op also counts the ones that fail.
    l.cdbs.push_back(logged);
    reply->clear();
    // Key 5 is an illegal request and 0x24 an invalid field in the command. It is the answer to
    // whatever the LUN is not set up to support.
    const Bytes illegal = make_sense(5, 0x24);
    switch (cdb[0]) {
    case 0x12: {
        if (l.fail_inquiry) {
            *sense = illegal;
            return false;
        }
        if ((cdb[1] & 1) == 0) {
            *reply = l.std_inquiry;
        } else {
            auto it = l.vpd.find(cdb[2]);
            // A page named in fail_vpd is refused even though its bytes are present, so a page can
            // be made to fail without being removed.
            if (it == l.vpd.end() || l.fail_vpd.count(cdb[2])) {
                *sense = illegal;
                return false;
            }
            *reply = it->second;
        }
        // A reply longer than the caller's allocation length is cut without an error. The length
        // inside its header still gives the full size, from which the caller can tell that more
        // exists.
        size_t alloc = cdb[4] | (size_t)cdb[3] << 8;
        if (reply->size() > alloc)
            reply->resize(alloc);
        return true;
    }
    case 0x1A: {
        // Each pending unit attention fails one mode sense and is then used up: with 2 pending,
        // the third attempt is answered. The other commands neither see nor consume them.
        if (l.unit_attentions > 0) {
            l.unit_attentions--;
            *sense = make_sense(6, 0x29);
            return false;
        }
        if (l.fail_mode_sense) {
            *sense = illegal;
            return false;
        }
        Bytes pages;
        // Page 0x3F asks for all pages and returns those with keys below 0x40. A request for a
        // single page looks up the whole byte, page control bits included, so a test can store
        // another set of values for page 4 under 0x44, for instance.
        if ((cdb[2] & 0x3F) == 0x3F) {
            for (auto &kv : l.mode_pages)
                if (kv.first < 0x40)
                    pages.insert(pages.end(), kv.second.begin(), kv.second.end());
        } else {
            auto it = l.mode_pages.find(cdb[2]);
            if (it == l.mode_pages.end()) {
                *sense = illegal;
                return false;
            }
            pages = it->second;
        }
        Bytes r{0, 0, 0, (uint8_t)l.block_descriptor.size()};
        r.insert(r.end(), l.block_descriptor.begin(), l.block_descriptor.end());
        r.insert(r.end(), pages.begin(), pages.end());
        // The length byte leaves itself out and is set before the cut below, so it describes the
        // full answer: two 24-byte pages without a block descriptor make 4 + 48 = 52 bytes and
        // give 51.
        r[0] = (uint8_t)std::min<size_t>(r.size() - 1, 255);
        if (r.size() > cdb[4])
            r.resize(cdb[4]);
        *reply = r;
        return true;
    }
    case 0x25: {
        if (l.fail_read_capacity) {
            *sense = illegal;
            return false;
        }
        Bytes r(8, 0);
        // A last block that does not fit 32 bits is reported as all ones, the sign for the caller
        // to use the 16-byte form of the command.
        put_be32(&r[0], l.last_lba > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)l.last_lba);
        put_be32(&r[4], l.block_len);
        *reply = r;
        return true;
    }
    case 0x42: {
        uint64_t lba;
        uint32_t n;
        if (scsi_unmap_list_decode(out, outlen, &lba, &n) != 0) {
            *sense = illegal;
            return false;
        }
        l.unmaps.emplace_back(lba, n);
        // What the range covers leaves the map; the pieces around it stay.
        std::map<uint64_t, uint64_t> kept;
        for (auto &e : l.mapped) {
            // mapped holds start and length. With blocks 0 to 99 mapped, an unmap of 20 blocks at
            // 40 keeps 40 blocks at 0 and 40 blocks at 60. An extent that lies wholly inside the
            // range is not copied and so disappears.
            uint64_t s0 = e.first, s1 = e.first + e.second;
            if (s1 <= lba || s0 >= lba + n) {
                kept[s0] = e.second;
                continue;
            }
            if (s0 < lba)
                kept[s0] = lba - s0;
            if (s1 > lba + n)
                kept[lba + n] = s1 - (lba + n);
        }
        l.mapped = kept;
        return true;
    }
    case 0x9E:
        if (cdb[1] == 0x12) {
            uint64_t lba = 0;
            for (int i = 2; i < 10; i++)
                lba = lba << 8 | cdb[i];
            if (lba > l.last_lba) {
                *sense = make_sense(5, 0x21);
                return false;
            }
            // Runs of mapped and deallocated blocks from lba to the end.
            std::vector<lba_status_desc> d;
            uint64_t at = lba;
            // Each pass adds one run and goes on where it ended, until the disk or lba_status_max
            // is reached. With last_lba 99 and 20 blocks mapped at 10, the runs are 10 blocks
            // deallocated, 20 mapped and 70 deallocated. If the maximum cuts the list short, the
            // caller has to ask again from the end of the last run.
            while (at <= l.last_lba && (int)d.size() < l.lba_status_max) {
                // upper_bound gives the first extent that starts after at, so the one before it is
                // the only extent that can contain at.
                auto it = l.mapped.upper_bound(at);
                bool in = false;
                uint64_t end = l.last_lba + 1;
                if (it != l.mapped.begin()) {
                    auto prev = std::prev(it);
                    if (at < prev->first + prev->second) {
                        in = true;
                        end = prev->first + prev->second;
                    }
                }
                if (!in && it != l.mapped.end())
                    end = it->first;
                // The length field has 32 bits, so a longer run is split here and does not lose
                // its upper bits in the cast.
                end = std::min<uint64_t>({end, l.last_lba + 1, at + 0xFFFFFFFFull});
                d.push_back({at, (uint32_t)(end - at), (uint8_t)(in ? LBA_STATUS_MAPPED : LBA_STATUS_DEALLOCATED)});
                at = end;
            }
            Bytes r(LBA_STATUS_HDR_SIZE + d.size() * LBA_STATUS_DESC_SIZE);
            lba_status_encode(d.data(), (uint32_t)d.size(), r.data(), r.size());
            size_t alloc = (size_t)cdb[10] << 24 | (size_t)cdb[11] << 16 | (size_t)cdb[12] << 8 | cdb[13];
            if (r.size() > alloc)
                r.resize(alloc);
            *reply = r;
            return true;
        }
        // This form carries the last block in 64 bits, high half first. fail_read_capacity turns
        // off both forms of the command; here it leads to the illegal answer below.
        if (cdb[1] == 0x10 && !l.fail_read_capacity) {
            Bytes r(32, 0);
            put_be32(&r[0], (uint32_t)(l.last_lba >> 32));
            put_be32(&r[4], (uint32_t)l.last_lba);
            put_be32(&r[8], l.block_len);
            r[14] = l.rc16_byte14;
            size_t alloc = (size_t)cdb[10] << 24 | (size_t)cdb[11] << 16 | (size_t)cdb[12] << 8 | cdb[13];
            if (r.size() > alloc)
                r.resize(alloc);
            *reply = r;
            return true;
        }
        *sense = illegal;
        return false;
    case 0x83:
        // The list is kept before it is decoded, so a test can examine even one that copy does not
        // act on.
        l.data_out.emplace_back(out, out + outlen);
        return copy(l, out, outlen, sense);
    default:
        *sense = illegal;
        return false;
    }
}

// A parameter list of the form the library sends moves the blocks between
// the LUNs its descriptors name; lists of other shapes are only recorded.
bool FakeTarget::copy(FakeLun &, const uint8_t *param, size_t len, Bytes *sense)
{
    qvxcp_params p;
    if (param == nullptr || qvxcp_params_decode(param, len, &p) != 0 || p.xp_td[0].td_type != QVXCP_TD_IDENT ||
        p.xp_td[1].td_type != QVXCP_TD_IDENT || p.xp_seg.sg_type != QVXCP_SEG_BLOCK_TO_BLOCK)
        return true;
    // The LUNs are found by the id in the descriptors alone. The LUN that received the command
    // plays no part, and it need not be the source or the target.
    auto named = [&](const qvxcp_target_desc &td) -> FakeLun * {
        for (auto &kv : luns_)
            if (kv.second.xcopy_id == Bytes(td.td_id, td.td_id + QVXCP_ID_LEN))
                return &kv.second;
        return nullptr;
    };
    const qvxcp_segment &sg = p.xp_seg;
    // The list has two target descriptors, so 0 and 1 are the only valid indexes. The check must
    // come before they are used on xp_td.
    if (sg.sg_src_index > 1 || sg.sg_dst_index > 1) {
        *sense = make_sense(5, 0x26);
        return false;
    }
    FakeLun *from = named(p.xp_td[sg.sg_src_index]);
    FakeLun *to = named(p.xp_td[sg.sg_dst_index]);
    if (from == nullptr || to == nullptr) {
        *sense = make_sense(5, 0x26);   // unknown target: the array does not find the LUN
        return false;
    }
    const size_t bs = from->block_len;
    const size_t n = (size_t)sg.sg_nblocks * bs;
    // Blocks of the source that were never written read as zeros. Going through a separate buffer
    // also keeps the result right when source and target overlap on the same LUN.
    Bytes chunk(n, 0);
    size_t src = (size_t)sg.sg_src_lba * bs, dst = (size_t)sg.sg_dst_lba * to->block_len;
    for (size_t i = 0; i < n && src + i < from->data.size(); i++)
        chunk[i] = from->data[src + i];
    if (to->data.size() < dst + n)
        to->data.resize(dst + n);
    std::copy(chunk.begin(), chunk.end(), to->data.begin() + (long)dst);
    return true;
}

int FakeTarget::f_ioctl(void *ctx, int fd, unsigned long req, void *arg)
{
    FakeTarget *t = self(ctx);
    auto it = t->fds_.find(fd);
    if (it == t->fds_.end() || it->second.is_file) {
        errno = EBADF;
        return -1;
    }
    FakeLun &l = t->luns_[it->second.path];
    switch (req) {
    case SG_IO: {
        auto *h = static_cast<sg_io_hdr_t *>(arg);
        if (l.sgio_fails || h->interface_id != 'S') {
            errno = ENOTTY;
            return -1;
        }
        h->info = 0;
        h->status = h->masked_status = h->host_status = h->driver_status = 0;
        h->sb_len_wr = 0;
        h->resid = 0;
        // The command is logged and reported as successful, but no data is transferred: the
        // caller's buffer keeps what it held.
        if (l.sgio_ignored) {
            Bytes logged(h->cmdp, h->cmdp + h->cmd_len);
            logged.resize(16, 0);
            l.cdbs.push_back(logged);
            return 0;
        }
        Bytes reply, sense;
        const uint8_t *out = h->dxfer_direction == SG_DXFER_TO_DEV ? static_cast<uint8_t *>(h->dxferp) : nullptr;
        bool ok = t->execute(l, h->cmdp, h->cmd_len, out, out ? h->dxfer_len : 0, &reply, &sense);
        // A failed command still returns 0 from the ioctl. The failure is in the header: status 2
        // is a check condition, and the sense bytes are cut to the room the caller gave.
        if (!ok) {
            h->info = SG_INFO_CHECK;
            h->status = 2;
            h->masked_status = 1;
            h->driver_status = 0x08;
            h->sb_len_wr = (unsigned char)std::min<size_t>(sense.size(), h->mx_sb_len);
            memcpy(h->sbp, sense.data(), h->sb_len_wr);
            return 0;
        }
        if (h->dxfer_direction == SG_DXFER_FROM_DEV) {
            size_t k = std::min<size_t>(reply.size(), h->dxfer_len);
            if (k > 0)
                memcpy(h->dxferp, reply.data(), k);
            // The residue is the part of the buffer left unfilled: a 96-byte reply to a 255-byte
            // request leaves 159.
            h->resid = (int)(h->dxfer_len - k);
        }
        return 0;
    }
    case SCSI_IOCTL_SEND_COMMAND: {
        l.old_ioctl_calls++;
        auto *w = static_cast<uint8_t *>(arg);
        uint32_t outlen;
        memcpy(&outlen, w + 4, 4);
        Bytes reply, sense;
        // The command and the reply share the area at offset 8 of the caller's buffer, so the
        // command is copied out before anything is written there.
        uint8_t cdb[16] = {};
        memcpy(cdb, w + 8, 16);
        if (!t->execute(l, cdb, sizeof cdb, nullptr, 0, &reply, &sense)) {
            memcpy(w + 8, sense.data(), 18);
            // The same outcome as for SG_IO, packed into one positive number: driver status 0x08
            // in the top byte and check condition 2 in the lowest. The sense data takes the place
            // of the command.
            return 0x08000002;
        }
        if (!reply.empty())
            memcpy(w + 8, reply.data(), std::min<size_t>(reply.size(), outlen));
        return 0;
    }
    case SCSI_IOCTL_GET_IDLUN:
        l.idlun_calls++;
        if (l.idlun_fails) {
            errno = EINVAL;
            return -1;
        }
        static_cast<int *>(arg)[0] = (int)l.idlun;
        static_cast<int *>(arg)[1] = 0;
        return 0;
    case BLKFLSBUF:
        l.flushes++;
        return 0;
    case BLKGETSIZE64:
        // A size of 0 makes the request fail as unsupported, which lets a test drive a caller's
        // other ways of finding the size.
        if (l.size_bytes == 0) {
            errno = ENOTTY;
            return -1;
        }
        *static_cast<uint64_t *>(arg) = l.size_bytes;
        return 0;
    case BLKSSZGET:
        *static_cast<int *>(arg) = l.sector_size;
        return 0;
    case RAID_VERSION: {
        if (!l.md) {
            errno = ENOTTY;
            return -1;
        }
        auto *v = static_cast<mdu_version_t *>(arg);
        v->major = l.md_version[0];
        v->minor = l.md_version[1];
        v->patchlevel = l.md_version[2];
        return 0;
    }
    case GET_ARRAY_INFO: {
        if (!l.md) {
            errno = ENOTTY;
            return -1;
        }
        auto *a = static_cast<mdu_array_info_t *>(arg);
        memset(a, 0, sizeof *a);
        a->major_version = l.md_meta[0];
        a->minor_version = l.md_meta[1];
        a->patch_version = l.md_meta[2];
        a->raid_disks = (int)l.md_disks.size();
        a->nr_disks = (int)l.md_disks.size();
        return 0;
    }
    case GET_DISK_INFO: {
        auto *d = static_cast<mdu_disk_info_t *>(arg);
        // The caller passes the slot in number. A slot outside the list and one whose major is
        // negative both answer ENODEV, so a test can leave a gap in the array.
        if (!l.md || d->number < 0 || d->number >= (int)l.md_disks.size() || l.md_disks[d->number].major < 0) {
            errno = ENODEV;
            return -1;
        }
        const FakeMdDisk &m = l.md_disks[d->number];
        d->major = m.major;
        d->minor = m.minor;
        d->raid_disk = m.raid_disk;
        d->state = m.state;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

const Bytes kNaaLun = {0x50, 0x01, 0x4e, 0xe0, 0xab, 0xcd, 0x12, 0x34};
const Bytes kNaaTarget = {0x50, 0x01, 0x4e, 0xe0, 0x00, 0x00, 0x00, 0x07};

Bytes geometry_page3(uint16_t spt, uint16_t bps)
{
    // Offsets in the body are two less than in the finished page, since mode_page puts code and
    // length in front. 512 bytes per sector become 0x02 0x00.
    Bytes b(22, 0);
    b[8] = (uint8_t)(spt >> 8);
    b[9] = (uint8_t)spt;
    b[10] = (uint8_t)(bps >> 8);
    b[11] = (uint8_t)bps;
    return mode_page(0x03, b);
}

Bytes geometry_page4(uint32_t cyl, uint8_t heads)
{
    Bytes b(22, 0);
    // The cylinder count has three bytes, high byte first: 16383 becomes 0x00 0x3F 0xFF.
    b[0] = (uint8_t)(cyl >> 16);
    b[1] = (uint8_t)(cyl >> 8);
    b[2] = (uint8_t)cyl;
    b[3] = heads;
    return mode_page(0x04, b);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

void make_plain_disk(FakeLun &l)
{
    l.std_inquiry = std_inquiry("ATA", "WDC WD40EFRX", "0A82");
    l.vpd[0x00] = vpd_page(0x00, {0x00, 0x80, 0x83});
    l.vpd[0x80] = vpd_page(0x80, text_bytes("  WCC4E1234567  "));
    l.vpd[0x83] = vpd_page(0x83, cat({
        id_descriptor(2, 0, 1, text_bytes("ATA     WDC WD40EFRX WCC4E1234567")),
        id_descriptor(1, 0, 3, kNaaLun),
        id_descriptor(1, 2, 3, kNaaTarget),
    }));
    l.mode_pages[0x03] = geometry_page3(63, 512);
    l.mode_pages[0x04] = geometry_page4(16383, 16);
    // The capacity agrees with the two geometry pages: 16383 cylinders * 16 heads * 63 sectors are
    // 16514064 blocks, so the last one is 16514063. Changing one of these means changing the
    // others too.
    l.last_lba = 16383ull * 16 * 63 - 1;
    l.block_len = 512;
    // One byte each from the lowest up: target 1, LUN 5, channel 0 and host 3, together
    // 0x03000501.
    l.idlun = 1 | 5 << 8 | 0 << 16 | 3u << 24;
}

void make_thin_pages(FakeLun &l, uint8_t threshold_exp, uint32_t max_unmap_lba, uint8_t bits, uint8_t type)
{
    scsi_lb_provision p = {0, 0xB2, 4, threshold_exp, bits, type, 0};
    Bytes b2(SCSI_LB_PROVISION_SIZE);
    scsi_lb_provision_encode(&p, b2.data());
    l.vpd[0xB2] = b2;
    scsi_blk_limits lim = {};
    lim.bl_page = 0xB0;
    // The page length leaves out the four header bytes, as in vpd_page.
    lim.bl_pagelen = SCSI_BLK_LIMITS_SIZE - 4;
    lim.bl_max_unmap_lba = max_unmap_lba;
    lim.bl_max_unmap_desc = 1;
    // The granularity is a power of two: an exponent of 3 gives 8 blocks. The mask keeps the shift
    // below 32, beyond which it would be undefined.
    lim.bl_opt_unmap_gran = 1u << (threshold_exp & 0x1F);
    Bytes b0(SCSI_BLK_LIMITS_SIZE);
    scsi_blk_limits_encode(&lim, b0.data());
    l.vpd[0xB0] = b0;
}
