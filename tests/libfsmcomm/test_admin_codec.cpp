// Byte layouts of the administrative reply records. Each reply is filled
// with a counting pattern (byte i holds i & 0xFF), so a decoded field equals
// the big-endian number at its offset: a field at a wrong offset or of a
// wrong width shows at once. Every decoder refuses a reply one byte short.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "libfsmcomm/fsmadmin.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Makes a message whose bytes count upwards and wrap to 0 after 255. Each position therefore tells
// its own offset modulo 256.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// Computes what a big-endian field of the given width at this offset holds in the pattern, without
// looking at a buffer. BE(24, 4) is 0x18191A1B; at offset 1144 the counting has wrapped, so the
// value starts with 0x78.
uint64_t BE(size_t off, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++)
        v = v << 8 | static_cast<uint8_t>(off + i);
    return v;
}

// The text of a pattern field at off, width bytes: up to the first NUL
// (pattern byte 0 at offsets that are multiples of 256), at most width - 1.
std::string Text(size_t off, size_t width, size_t cap)
{
    // For example, a 256-byte field at offset 64 runs through the values 64 to 255 and meets the
    // zero byte at offset 256, which gives a text of 192 characters.
    std::string s;
    // The limit of cap - 1 leaves room for the terminator in the decoded field, for a text that
    // has no zero byte in its range.
    for (size_t i = 0; i < width && s.size() < cap - 1; i++) {
        uint8_t c = static_cast<uint8_t>(off + i);
        if (c == 0)
            break;
        s.push_back(static_cast<char>(c));
    }
    return s;
}

// One decoded number together with the place in the message where it should have come from.
struct Field {
    const char *name;
    // Widened to 64 bits so that 2-, 4- and 8-byte fields can share one comparison.
    uint64_t got;
    size_t off, width;
};

// Ties a decoder to the smallest reply it accepts. The loop at the end of the test calls decode
// twice per case, once with the full size and once with one byte less.
struct ReplyCase {
    const char *record;
    size_t size;
    // Decodes a reply of len bytes; returns the decoder's result and the
    // fields (with their offsets) to check.
    std::function<int(const Bytes &, size_t, std::vector<Field> *, std::vector<std::pair<std::string, std::string>> *)>
        decode;
};

// Uses the member's name as the label in failure messages, so a row states just the field, its
// offset and its width.
#define F(rec, f, off, w) {#f, uint64_t(rec.f), off, w}

}  // namespace

TEST(AdminCodec, ReplyRecordsAtTheirOffsets)
{
    // The lambdas list the fields again even when decoding failed, because the loop also checks
    // what a refused reply leaves in the record.
    std::vector<ReplyCase> cases = {
        {"ATQuotaRecRD", ATQUOTAREC_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             // The record is not initialised here or in most of the other cases; whatever is read
             // from it afterwards has to have been written by the decoder, on success as well as
             // on refusal.
             ATQuotaRecRD_t r;
             int rc = decode_ATQuotaRecRD(b.data(), n, &r);
             *f = {F(r, quotas_state, 24, 4), F(r, timelimit, 28, 4), F(r, hardlimit, 32, 8),
                   F(r, softlimit, 40, 8), F(r, cursize, 48, 8), F(r, error, 56, 4), F(r, timeout, 60, 4)};
             *t = {{r.name, Text(64, 256, 256)}};
             return rc;
         }},
        {"ATGetDeviceNameRD", ATGETDEVICENAME_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             ATGetDeviceNameRD_t r;
             int rc = decode_ATGetDeviceNameRD(b.data(), n, &r);
             *f = {F(r, uniqid, 24, 8), F(r, sectors, 32, 8), F(r, partgroup, 40, 4), F(r, stripenum, 44, 4),
                   F(r, connect_count, 48, 4), F(r, flags, 52, 4)};
             *t = {{r.fsmname, Text(56, 256, 256)}, {r.devname, Text(312, 256, 256)},
                   {r.unittypename, Text(568, 256, 256)}};
             return rc;
         }},
        {"ATGetPartitionV2RD", ATGETPARTITIONV2_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             ATGetPartitionV2RD_t r;
             // Offsets 84 to 87 and 94 to 95 belong to no field in the list. The pattern is
             // nonzero there, so taking the mirror fields from the message would show in the check
             // below.
             int rc = decode_ATGetPartitionV2RD(b.data(), n, &r);
             *f = {F(r, flags, 24, 4),          F(r, bwm_fps, 28, 4),         F(r, total_blocks, 32, 8),
                   F(r, rsvd_blocks, 40, 8),    F(r, free_blocks, 48, 8),     F(r, alloc_type_mask, 56, 8),
                   F(r, alrbtree_ents, 64, 8),  F(r, alrbtree_free, 72, 8),   F(r, num_disks, 80, 4),
                   F(r, device_flags, 88, 4),   F(r, multi_path_method, 92, 2), F(r, stripe_breadth, 96, 4),
                   F(r, native_key_num, 100, 4), F(r, stripe_clusters, 104, 4), F(r, unused1, 108, 4)};
             *t = {{r.partname, Text(112, 256, 256)}};
             // The deprecated mirror fields are not taken.
             if (r.deprecated_num_mirrors != 0 || r.deprecated_mirror_read_method != 0)
                 return -99;
             return rc;
         }},
        {"ATGetPartitionRD", ATGETPARTITION_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             ATGetPartitionV2RD_t r;
             // The older layout has no reserved blocks at offset 40, so free_blocks and what
             // follows stand 8 bytes earlier than in version 2, down to the name at 104 instead of
             // 112.
             int rc = decode_ATGetPartitionRD(b.data(), n, &r);
             *f = {F(r, flags, 24, 4),         F(r, bwm_fps, 28, 4),          F(r, total_blocks, 32, 8),
                   F(r, free_blocks, 40, 8),   F(r, alloc_type_mask, 48, 8),  F(r, alrbtree_ents, 56, 8),
                   F(r, alrbtree_free, 64, 8), F(r, num_disks, 72, 4),        F(r, device_flags, 80, 4),
                   F(r, multi_path_method, 84, 2), F(r, stripe_breadth, 88, 4), F(r, native_key_num, 92, 4),
                   F(r, stripe_clusters, 96, 4), F(r, unused1, 100, 4)};
             *t = {{r.partname, Text(104, 256, 256)}};
             // The result -99 matches neither of the two outcomes the loop expects, so it fails
             // the case in both calls.
             if (r.rsvd_blocks != 0)
                 return -99;
             return rc;
         }},
        {"VfsFsStatRD", VFSFSSTAT_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             VfsFsStatRD_t r;
             // This record mixes 2-, 4- and 8-byte fields. Offsets 48 to 55 are not listed; the
             // next field checked after mbufsize starts at 56.
             int rc = decode_VfsFsStatRD(b.data(), n, &r);
             *f = {F(r, flags, 24, 2),           F(r, clients, 26, 2),          F(r, partgroups, 28, 2),
                   F(r, devices, 30, 2),         F(r, fsblocksize, 32, 4),      F(r, extent_threshold, 36, 2),
                   F(r, max_affinities, 38, 2),  F(r, version, 40, 2),          F(r, maxclients, 42, 2),
                   F(r, mbufsize, 44, 4),        F(r, fstat_epoch, 56, 8),      F(r, nodes_configured, 64, 8),
                   F(r, nodes_free, 72, 8),      F(r, total_blocks, 80, 8),     F(r, blocks_free, 88, 8)};
             if (r.fs_eventset != 0)     // stays 0 for the caller
                 return -99;
             return rc;
         }},
        {"ATFileCounts_t", ATFILECOUNTS_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATFileCounts_t r;
             int rc = decode_ATFileCounts(b.data(), n, &r);
             *f = {F(r, files, 24, 8),      F(r, directories, 32, 8), F(r, symlinks, 40, 8), F(r, other, 48, 8),
                   F(r, converting, 56, 4), F(r, pad, 60, 4),         F(r, done, 64, 8),     F(r, total, 72, 8)};
             return rc;
         }},
        {"ATQuotaRD", ATQUOTA_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             ATQuotaRD_t r;
             int rc = decode_ATQuotaRD(b.data(), n, &r);
             *f = {F(r, quotas_state, 24, 4), F(r, error, 28, 4)};
             *t = {{r.rptpath, Text(32, 1024, 1024)}};
             return rc;
         }},
        {"ATBrlRD", ATBRL_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATBrlRD_t r;
             int rc = decode_ATBrlRD(b.data(), n, &r);
             *f = {F(r, brls_state, 24, 4), F(r, error, 28, 4)};
             return rc;
         }},
        {"ATDebugRD", ATDEBUG_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             ATDebugRD_t r;
             int rc = decode_ATDebugRD(b.data(), n, &r);
             *f = {F(r, debug_flags, 24, 4), F(r, rsvd1, 28, 4)};
             *t = {{r.logpath, Text(32, 1024, 1024)}};
             return rc;
         }},
        {"ATQosRD", ATQOS_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATQosRD_t r;
             int rc = decode_ATQosRD(b.data(), n, &r);
             *f = {F(r, rtios_limit, 24, 4),  F(r, rtios_cur, 28, 4),     F(r, rtios_reserve, 32, 4),
                   F(r, pad, 36, 4),          F(r, nrtios_hint, 40, 4),   F(r, nrtios_clients, 44, 4),
                   F(r, rtmb_limit, 48, 4),   F(r, rtio_stateflags, 52, 4), F(r, rvios_req, 56, 4),
                   F(r, rvios_cur, 60, 4),    F(r, rvios_clients, 64, 4)};
             return rc;
         }},
        {"_atqosclntstat[1]", ATQOSSTAT_H_SIZE + 2 * ATQOSSTAT_ENTRY_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATQosClntStat_t r;
             // Decodes the entry with index 1. An entry is five words, 20 bytes, and the second
             // starts at 52, so the first starts at 32. The case is sized for exactly two entries,
             // so one byte less cuts into the entry asked for.
             int rc = decode_ATQosClntStat(b.data(), n, 1, &r);
             *f = {F(r, aqs_ipaddr, 52, 4), F(r, aqs_rtios, 56, 4), F(r, aqs_nonrtios, 60, 4),
                   F(r, aqs_flags, 64, 4),  F(r, aqs_rvios_req, 68, 4)};
             return rc;
         }},
        {"ATGenReportRD", ATGENREPORT_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *, auto *t) {
             ATGenReportRD_t r;
             int rc = decode_ATGenReportRD(b.data(), n, &r);
             *t = {{r.rptpath, Text(24, 1024, 1024)}};
             return rc;
         }},
        {"ATWhoRD", ATWHO_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATWhoRD_t r;
             int rc = decode_ATWhoRD(b.data(), n, &r);
             uint32_t ip;
             // The address is kept as bytes in network order, so it is converted before being
             // compared as a number. This is the one field here that is not already in host order.
             memcpy(&ip, r.ipaddr, 4);
             *f = {F(r, ordinal, 24, 4), F(r, flags, 28, 4),     F(r, type, 32, 4),    F(r, ncpus, 36, 4),
                   F(r, expdate, 40, 4), F(r, uptime, 44, 4),    F(r, hashed_id, 48, 8),
                   {"ipaddr", be32toh(ip), 56, 4}, F(r, unused1, 60, 4)};
             return rc;
         }},
        {"ATWhoRDv2", ATWHOV2_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *t) {
             ATWhoRDv2_t r;
             int rc = decode_ATWhoRDv2(b.data(), n, &r);
             // Eight of the sixteen bytes are compared per address: the first half of the local
             // address and of the id, and the second half of the remote address, which is why that
             // row uses offset 80.
             uint64_t la, ra, id;
             memcpy(&la, r.local_addr.s6_addr, 8);
             memcpy(&ra, r.remote_addr.s6_addr + 8, 8);
             memcpy(&id, r.id.s6_addr, 8);
             *f = {F(r, ordinal, 24, 4),    F(r, flags, 28, 4),       F(r, type, 32, 4),
                   F(r, ncpus, 36, 4),      F(r, expdate, 40, 4),     F(r, uptime, 44, 4),
                   F(r, hashed_id, 48, 8),  {"local_addr", be64toh(la), 56, 8}, {"remote_addr+8", be64toh(ra), 80, 8},
                   {"id", be64toh(id), 88, 8}, F(r, iotest_rate, 104, 4), F(r, unused0, 108, 4),
                   F(r, iotest_last, 112, 8), F(r, reconnect_ts, 1144, 8), F(r, num_reconnects, 1152, 4),
                   F(r, unused1, 1156, 4),  F(r, unused2, 1160, 4),   F(r, unused3, 1164, 4)};
             *t = {{r.build_str, Text(120, 1024, 1024)}};
             return rc;
         }},
        {"ATProxyRD", ATPROXY_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATProxyRD_t r;
             int rc = decode_ATProxyRD(b.data(), n, &r);
             uint64_t px, ip;
             // The second half of the 16-byte id is taken, which puts it at offset 40, directly
             // before the address at 48.
             memcpy(&px, r.pxid + 8, 8);
             memcpy(&ip, r.pxipaddr.s6_addr, 8);
             *f = {F(r, id, 24, 4),          F(r, gen, 28, 4),        {"pxid+8", be64toh(px), 40, 8},
                   {"pxipaddr", be64toh(ip), 48, 8}, F(r, pxport, 64, 4), F(r, pxpmport, 68, 4),
                   F(r, pxpmflags, 72, 4),   F(r, windowsize, 76, 4), F(r, sbsize, 80, 4),
                   F(r, sbcount, 84, 4),     F(r, unused1, 88, 4),    F(r, ndmons, 92, 4),
                   F(r, xfertimeout, 96, 4), F(r, connecttimeout, 100, 4)};
             return rc;
         }},
        {"ATMetaDumpRD", ATMETADUMP_RD_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATMetaDumpRD_t r;
             int rc = decode_ATMetaDumpRD(b.data(), n, &r);
             *f = {F(r, error, 24, 4),          F(r, status, 28, 4),        F(r, scan_iel_completed, 32, 4),
                   F(r, scan_iel_total, 36, 4), F(r, apply_backlog, 40, 4), F(r, is_current, 44, 4),
                   F(r, md_num_inodes, 48, 8),  F(r, fs_num_inodes, 56, 8)};
             return rc;
         }},
        {"ATGetFsmInfo", 24 + ATGETFSMINFO_SIZE,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATGetFsmInfo_t r;
             // The record follows the 24-byte message header, so its own size field is found at
             // offset 24 and its last field ends at 128.
             int rc = decode_ATGetFsmInfo(b.data(), n, &r);
             *f = {F(r, size, 24, 4),         F(r, version, 28, 4),     F(r, flags, 32, 8),
                   F(r, fsblocksize, 40, 4),  F(r, pad1, 44, 4),        F(r, bytes_used, 48, 8),
                   F(r, bytes_free, 56, 8),   F(r, inodes_used, 64, 8), F(r, inodes_free, 72, 8),
                   F(r, connx, 80, 4),        F(r, pxconnx, 84, 4),     F(r, cpuload, 88, 4),
                   F(r, pad, 92, 4),          F(r, memsz, 96, 8),       F(r, vmmemsz, 104, 8),
                   F(r, future1, 112, 8),     F(r, future2, 120, 8)};
             return rc;
         }},
        {"ATKelstatControlRsp_s", ATKELSTAT_RSP_HDR,
         [](const Bytes &b, size_t n, std::vector<Field> *f, auto *) {
             ATKelstatControlRsp_t r = {};
             const uint8_t *data;
             size_t dl;
             // The variable data is not copied: data points into the message itself and is valid
             // as long as that buffer exists.
             int rc = decode_ATKelstatControlRsp(b.data(), n, &r, &data, &dl);
             *f = {F(r, kelstat_tbl_id, 24, 4), F(r, kelstat_evt_id, 28, 4), F(r, kelstat_obj_type, 32, 4),
                   F(r, kelstat_buff_sz_used, 36, 4)};
             // The data must begin 40 bytes into the message and dl must be what remains. The
             // result is tested first because data and dl need not hold anything after a refusal.
             if (rc == 0 && (data != b.data() + 40 || dl != n - 40))
                 return -99;
             return rc;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.record);
        Bytes b = Pattern(c.size);
        std::vector<Field> fields;
        std::vector<std::pair<std::string, std::string>> texts;
        // Stops at the first record that does not decode, since comparing its fields would only
        // add noise.
        ASSERT_EQ(c.decode(b, b.size(), &fields, &texts), 0);
        // Both sides are numbers in host order: the decoder converted the message bytes, and BE
        // computed the value from the offset.
        for (const Field &f : fields)
            EXPECT_EQ(f.got, BE(f.off, f.width)) << f.name;
        for (auto &t : texts)
            EXPECT_EQ(t.first, t.second);
        // One byte short: refused, and nothing of the stale buffer taken.
        EXPECT_EQ(c.decode(b, c.size - 1, &fields, &texts), FSMADMIN_EBADREPLY);
        // The buffer still holds the complete pattern and only the length passed was shorter, so a
        // zero here means the decoder cleared the record and did not read on past the length it
        // was given.
        for (const Field &f : fields)
            EXPECT_EQ(f.got, 0u) << f.name;
    }
}

TEST(AdminCodec, NativeKeysAndDisksBoundedByTheReply)
{
    // 32 bytes of fixed part, three whole keys and five bytes of a fourth: 29 / 8 gives 3 keys.
    Bytes b = Pattern(32 + 8 * 3 + 5);
    uint32_t numkeys = 0, avail = 0;
    ASSERT_EQ(decode_ATGetPartitionNatKeyRD(b.data(), b.size(), &numkeys, &avail), 0);
    // The announced number is handed over unchecked, here 0x18191A1B. Code that walks the keys has
    // to go by avail, which is derived from the length of the reply.
    EXPECT_EQ(numkeys, BE(24, 4));
    EXPECT_EQ(avail, 3u);   // the partial fourth key is not counted
    // 31 bytes are one short of the fixed part, so there is nothing to decode.
    EXPECT_EQ(decode_ATGetPartitionNatKeyRD(b.data(), 31, &numkeys, &avail), FSMADMIN_EBADREPLY);

    // A disks reply that announces 7 labels of 200 paths each but carries one
    // label with three whole paths.
    ATGetDisksRD_t *src = new ATGetDisksRD_t();
    // Two labels and 64 paths are the most the structure can hold, so both announced counts are
    // too large on purpose.
    src->gdr_numreturned = 7;
    src->gdr_labels[0].atdl_num_paths = 200;
    src->gdr_labels[0].atdl_sectorsize = 512;
    src->gdr_labels[0].atdl_size = 1ull << 40;
    strcpy(src->gdr_labels[0].atdl_name, "disk0");
    // The letters repeat after 26, so path 0 and path 26 have the same name; the checks look at
    // the first four.
    for (int i = 0; i < 64; i++)
        snprintf(src->gdr_labels[0].atdl_paths[i].atdp_devname, 256, "/dev/sd%c", 'a' + i % 26);
    Bytes full(ATGETDISKS_BUFSZ);
    // The encoder writes the counts as given, which the bytes below show: 7 at offset 24 and 200
    // at offset 32. The decoder thus really meets counts that the message cannot back up.
    ASSERT_EQ(encode_ATGetDisksRD(src, full.data(), full.size()), 0);
    // Golden offsets of the first label and its paths.
    EXPECT_EQ(Bytes(full.begin() + 24, full.begin() + 48),
              (Bytes{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    // The label starts at 32 and its name at 48. Its fixed part is 272 bytes long, so the paths
    // begin at 304; each takes 264 bytes and has its name 8 bytes in, which puts the second name
    // at 576.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&full[48])), "disk0");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&full[304 + 8])), "/dev/sda");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&full[304 + 264 + 8])), "/dev/sdb");
    EXPECT_EQ(ATGETDISKS_BUFSZ, 24 + 8 + 2 * ATDSKLABEL_SIZE);
    auto *d = new ATGetDisksRD_t();
    // One label with three whole paths and 100 bytes of a fourth, 1196 bytes in all. The cut path
    // would contain its name, but it must not be taken, so path 3 comes out empty and the count is
    // 3.
    size_t len = 32 + 272 + 3 * 264 + 100;
    ASSERT_EQ(decode_ATGetDisksRD(full.data(), len, d), 0);
    EXPECT_EQ(d->gdr_numreturned, 1u);
    EXPECT_EQ(d->gdr_labels[0].atdl_num_paths, 3u);
    EXPECT_EQ(d->gdr_labels[0].atdl_sectorsize, 512u);
    EXPECT_EQ(d->gdr_labels[0].atdl_size, 1ull << 40);
    EXPECT_STREQ(d->gdr_labels[0].atdl_paths[2].atdp_devname, "/dev/sdc");
    EXPECT_STREQ(d->gdr_labels[0].atdl_paths[3].atdp_devname, "");
    // The whole reply: two labels at most, 64 paths at most.
    ASSERT_EQ(decode_ATGetDisksRD(full.data(), full.size(), d), 0);
    // 7 labels are limited to 2 and 200 paths to 64. The second label was never filled in and has
    // no paths.
    EXPECT_EQ(d->gdr_numreturned, 2u);
    EXPECT_EQ(d->gdr_labels[0].atdl_num_paths, 64u);
    EXPECT_EQ(d->gdr_labels[1].atdl_num_paths, 0u);
    // A length of 31 ends inside the fixed part, which reaches to 32.
    EXPECT_EQ(decode_ATGetDisksRD(full.data(), 31, d), FSMADMIN_EBADREPLY);
    delete d;
    delete src;
}

namespace {
// A record with every byte set, so a field the list skips or mistakes shows.
template <typename T> T Filled()
{
    T r;
    memset(&r, 0, sizeof r);
    uint8_t *p = reinterpret_cast<uint8_t *>(&r);
    // The values run from 0x31 to 0x58 and then repeat, so no byte is zero and neighbouring bytes
    // differ. A skipped field, or one with its bytes swapped, changes the comparison.
    for (size_t i = 0; i < sizeof r; i++)
        p[i] = static_cast<uint8_t>(0x31 + i % 40);
    return r;
}
// Encodes into a message of exactly `size` bytes and decodes it back (the
// stand-in manager's side of a request); one byte short is refused.
template <typename T>
void RoundTrip(const char *name, int (*enc)(const T *, uint8_t *, size_t), int (*dec)(const uint8_t *, size_t, T *),
               size_t size, void (*clean)(T &))
{
    SCOPED_TRACE(name);
    T in = Filled<T>();
    // Clears what does not travel in the message, such as padding. It has to happen before
    // encoding, because the comparison below covers the whole structure byte by byte.
    clean(in);
    Bytes b(size);
    ASSERT_EQ(enc(&in, b.data(), b.size()), 0);
    // The encoder also has to refuse a buffer that is one byte too small, and reports that with -1
    // while the decoder uses FSMADMIN_EBADREPLY.
    EXPECT_EQ(enc(&in, b.data(), b.size() - 1), -1);
    // Left uninitialised, so the comparison passes only if the decoder sets every byte of the
    // record, including any padding.
    T out;
    ASSERT_EQ(dec(b.data(), b.size(), &out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
    EXPECT_EQ(dec(b.data(), b.size() - 1, &out), FSMADMIN_EBADREPLY);
}
// For records that need no clearing because they survive the round trip byte for byte.
template <typename T> void Plain(T &) {}
}  // namespace

TEST(AdminCodec, RequestRecordsRoundTrip)
{
    RoundTrip("ATGetDeviceNameH", encode_ATGetDeviceNameH, decode_ATGetDeviceNameH, ATGETDEVICENAME_H_SIZE,
              Plain<ATGetDeviceNameH_t>);
    RoundTrip("ATGetPartitionH", encode_ATGetPartitionH, decode_ATGetPartitionH, ATGETPARTITION_H_SIZE,
              Plain<ATGetPartitionH_t>);
    // The request carries three 4-byte words and one 2-byte value, 14 bytes in all; what follows
    // in the structure is not sent and is zeroed. The plus sign turns the lambda into a function
    // pointer, which the template needs to deduce the record type.
    RoundTrip("ATModifyPartitionH", encode_ATModifyPartitionH, decode_ATModifyPartitionH, ATMODIFYPARTITION_H_SIZE,
              +[](ATModifyPartitionH_t &r) { memset(reinterpret_cast<uint8_t *>(&r) + 14, 0, sizeof r - 14); });
    RoundTrip("ATQuotaH", encode_ATQuotaH, decode_ATQuotaH, ATQUOTA_H_SIZE, Plain<ATQuotaH_t>);
    // The name comes back cut to its field with a terminator, so the last byte must already be
    // zero in the input for the two records to match.
    RoundTrip("ATQuotaRecH", encode_ATQuotaRecH, decode_ATQuotaRecH, ATQUOTAREC_H_SIZE,
              +[](ATQuotaRecH_t &r) { r.name[ADMIN_TEXT - 1] = 0; });
    RoundTrip("ATBrlH", encode_ATBrlH, decode_ATBrlH, ATBRL_H_SIZE, Plain<ATBrlH_t>);
    RoundTrip("ATDebugH", encode_ATDebugH, decode_ATDebugH, ATDEBUG_H_SIZE, Plain<ATDebugH_t>);
    RoundTrip("ATQosH", encode_ATQosH, decode_ATQosH, ATQOS_H_SIZE, Plain<ATQosH_t>);
    RoundTrip("_atqosstath", encode_ATQosStatH, decode_ATQosStatH, ATQOSSTAT_H_SIZE, Plain<ATQosStatH_t>);
    RoundTrip("ATSiotH", encode_ATSiotH, decode_ATSiotH, ATSIOT_H_SIZE, Plain<ATSiotH_t>);
    RoundTrip("ATGenReportH", encode_ATGenReportH, decode_ATGenReportH, ATGENREPORT_H_SIZE, Plain<ATGenReportH_t>);
    RoundTrip("ATWhoH", encode_ATWhoH, decode_ATWhoH, ATWHO_H_SIZE, Plain<ATWhoH_t>);
    RoundTrip("ATProxyH", encode_ATProxyH, decode_ATProxyH, ATPROXY_H_SIZE, Plain<ATProxyH_t>);
    RoundTrip("ATGetDisksH", encode_ATGetDisksH, decode_ATGetDisksH, ATGETDISKS_H_SIZE, Plain<ATGetDisksH_t>);
    RoundTrip("ATMetaDumpH", encode_ATMetaDumpH, decode_ATMetaDumpH, ATMETADUMP_H_SIZE, Plain<ATMetaDumpH_t>);
    RoundTrip("ATKelstatControlReq_s", encode_ATKelstatControlReq, decode_ATKelstatControlReq, ATKELSTAT_REQ_SIZE,
              Plain<ATKelstatControlReq_t>);
}

TEST(AdminCodec, TextsAreCutToTheirFields)
{
    // A name field with no terminator comes out cut to 255 characters.
    Bytes b(ATQUOTAREC_RD_SIZE, 'n');
    ATQuotaRecRD_t r;
    ASSERT_EQ(decode_ATQuotaRecRD(b.data(), b.size(), &r), 0);
    EXPECT_EQ(strlen(r.name), 255u);
    Bytes w(ATWHOV2_RD_SIZE, 'b');
    ATWhoRDv2_t e;
    ASSERT_EQ(decode_ATWhoRDv2(w.data(), w.size(), &e), 0);
    // The same rule for a field of 1024 bytes: the last byte is given up for the terminator.
    EXPECT_EQ(strlen(e.build_str), 1023u);
}

TEST(AdminCodec, MacAddressDisplay)
{
    // A dash follows each of the first five pairs, so the two-pair input ends in one. Later digits
    // are joined without dashes, and the longest row stops after 31 characters, dropping its last
    // six digits.
    struct {
        const char *in, *out;
    } cases[] = {{"001122aabbcc", "00-11-22-aa-bb-cc"},
                 {"0011", "00-11-"},
                 {"", ""},
                 {"00112233445566778899aabbccddeeff", "00-11-22-33-44-5566778899aabbcc"}};
    for (auto &c : cases) {
        char buf[MACADDR_DISPLAY_SIZE];
        // Filled with a visible character so that a missing terminator would show up in the
        // comparison, for the empty input too.
        memset(buf, 'x', sizeof buf);
        FormatMacAddr(c.in, buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}
