// Seed corpora built with the library's own encoders (see seeds.h).
#include "fuzz/seeds.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "authlib/qvauth.h"
#include "fsmlib/cfgi.h"
#include "include/dsklabel.h"
#include "fsmlib/label.h"
#include "zrdmapi/zrdmapi.h"
#include "fsmlib/thinprov.h"
#include "fuzz/harness.h"
#include "fuzz/harness_polrep.h"
#include "include/nsshb.h"
#include "include/zrfsmsg.h"
#include "libfsmcomm/fsmadmin.h"
#include "libfsmcomm/fsmconnect.h"
#include "libfsmcomm/fsmpm.h"
#include "libconfig/cfgalloc.h"
#include "libconfig/cfgxml.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int ANY = INT_MIN;    // the harness's result is not what the seed is for

// A seed that cannot be built means an encoder changed under it: stop the
// generator (or the test) at once.
void need(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz seeds: cannot build %s\n", what);
        abort();
    }
}

// The left operand is taken by value and grown, so a chain of pieces builds up one buffer from
// left to right and leaves named operands as they were.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length counts the whole message, header included: a reply with 100 bytes of body is given 24
// + 100. The reply flag is set on all of them, and the encoder's result is checked here so that
// callers need not.
Bytes header(uint32_t length, uint8_t msgclass, uint8_t status, uint16_t exterr)
{
    zrfsmsg_t h = {};
    h.length = length;
    h.msgclass = msgclass;
    h.flags = ZRFSMSG_FLAG_REPLY;
    h.status = status;
    h.extended_error = exterr;
    Bytes b(ZRFSMSG_HDR_SIZE);
    need(zrfsmsg_encode(&h, b.data(), b.size()) == ZRFSMSG_OK, "a header");
    return b;
}

// A whole administrative reply: header and record.
template <typename T> Bytes admin_reply(int (*enc)(const T *, uint8_t *, size_t), const T &rec, size_t size)
{
    Bytes b = header(static_cast<uint32_t>(size), MSGCLASS_ADMIN, 0, 0);
    // The encoder is handed the whole message and not just the body, so the buffer must have its
    // full size first. Growing it after the header leaves zeros wherever the encoder writes
    // nothing.
    b.resize(size);
    need(enc(&rec, b.data(), b.size()) == 0, "an administrative reply");
    return b;
}

// One reply of a member's stream in the harness's framing: two length
// bytes, status, two bytes for the extended error, the body.
Bytes framed(const Bytes &whole)
{
    // The message's own header is dropped, since the five bytes of the framing take its place. The
    // length goes high byte first: a body of 300 bytes starts with 1 and 44. Two bytes can carry
    // at most 65535, and the argument must be at least a header long.
    Bytes body(whole.begin() + ZRFSMSG_HDR_SIZE, whole.end());
    Bytes b = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()), 0, 1, 0};
    return b + body;
}
// The "not found" that ends a walk: status 252, extended error 2.
const Bytes kNotFound = {0, 0, 252, 0, 0};

in46addr_t mapped(uint8_t last)
{
    // The IPv4-mapped form of an IPv6 address: ten zero bytes, two of 0xff, then the four IPv4
    // bytes, the first of them 10 and the last the argument.
    in46addr_t a = {};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 10;
    a.s6_addr[15] = last;
    return a;
}

ATWhoRDv2_t client(uint32_t ordinal)
{
    // The ordinal also sets the address and the build text, so that two entries of one walk
    // differ: ordinal 0 gets an address ending in 1 and the text "build 0".
    ATWhoRDv2_t c = {};
    c.ordinal = ordinal;
    c.flags = WHO_FLAG_ACTIVE;
    c.ncpus = 4;
    c.remote_addr = mapped(static_cast<uint8_t>(ordinal + 1));
    snprintf(c.build_str, sizeof c.build_str, "build %u", ordinal);
    return c;
}

// ---- message header, alternate port map, token, exchange ----

std::vector<FuzzSeed> msgdecode_seeds()
{
    // After the leading byte come three replies back to back: 124 bytes, a bare header with status
    // 255 and extended error 1, and 324 bytes. Each header's length has to be exact, because the
    // next reply starts where it says this one ends.
    Bytes replies = Bytes{200} + header(24 + 100, 0, 0, 0) + Bytes(100, 0x42) + header(24, 0, 255, 1) +
                    header(24 + 300, 0, 0, 0) + Bytes(300, 0x43);
    altpmap_t g = {ALTPMAP_OPCODE(ALTPMAP_GREETING), {1, 0, 0, 0, 0, 0, 0}};
    Bytes greeting(ALTPMAP_SIZE);
    altpmap_encode(&g, greeting.data());
    // The time in the token is a constant and not the clock's, so the generator writes the same
    // bytes each time it runs.
    qvfs_auth_token_t t = {QVAUTH_TOKEN_VERSION, 1700000000, 0x0102030405060708ull, 1, 2, 3};
    Bytes token(QVAUTH_TOKEN_SIZE);
    auth_token_encode(&t, token.data());
    return {
        {"replies", replies, 0},
        {"altpmap-greeting", greeting, -1},
        {"token", token, -1},
        {"header", header(24, MSGCLASS_ADMIN, 0, 0), -1},
    };
}

// ---- connect replies ----

Bytes pm_record(uint16_t type, uint16_t status)
{
    // Fields other than the type and the status stay zero, and the record always has the full
    // FSMPM_SIZE, so several messages can be joined without a length between them.
    FsmPortMap p = {};
    p.type = type;
    p.status = status;
    Bytes b(FSMPM_SIZE);
    FsmPortMapEncode(&p, b.data());
    return b;
}

std::vector<FuzzSeed> connect_seeds()
{
    // The first byte of these seeds picks the exchange: 1 for the admin-tap reply, 0 for the
    // authentication that starts with a port-mapper record.
    Bytes at = header(AT_CONNECT_RD_SIZE, MSGCLASS_ADMIN, 0, 0);
    at.resize(AT_CONNECT_RD_SIZE);
    ATConnectRD_t rd = {0x23, 0};
    need(encode_ATConnectRD(&rd, at.data(), at.size()) == 0, "the admin-tap reply");
    // One token serves as both the challenge and the answer in the last seed, so the two are equal
    // byte for byte.
    qvfs_auth_token_t t = {QVAUTH_TOKEN_VERSION, 1700000000, 0x6000000012345678ull, 0, 0, 0};
    Bytes token(QVAUTH_TOKEN_SIZE);
    auth_token_encode(&t, token.data());
    return {
        {"admin-tap", Bytes{1} + at, 0},
        // Without a secret here, a port mapper waiving the check is accepted.
        {"auth-waived", Bytes{0} + pm_record(PORTMAP_AUTH, PORTMAP_STATUS_NO_AUTH), 1},
        // A challenge and an answer; this host has no key to answer with.
        {"auth-challenge", Bytes{0} + pm_record(PORTMAP_AUTH, PORTMAP_STATUS_OKAY) + token + token, 0},
    };
}

// ---- administrative replies and member streams ----

std::vector<FuzzSeed> admin_seeds()
{
    // The seeds up to the member streams are whole messages from the header on, with no leading
    // byte to pick a member. What the harness returns for them is not checked, hence ANY.
    std::vector<FuzzSeed> s;
    // This record and many below are filled by position. If a field is added or moved in the
    // structure, the values shift with no error from the compiler as long as the types still
    // convert.
    ATQuotaRecRD_t q = {1, 3600, 1u << 30, 1u << 29, 12345, 0, 0, "alice"};
    s.push_back({"quota-record", admin_reply(encode_ATQuotaRecRD, q, ATQUOTAREC_RD_SIZE), ANY});
    ATGetDeviceNameRD_t dev = {7, 2097152, 1, 0, 2, 0, "qvfs1", "/dev/sdb", "disk"};
    s.push_back({"device", admin_reply(encode_ATGetDeviceNameRD, dev, ATGETDEVICENAME_RD_SIZE), ANY});
    ATGetPartitionV2RD_t part = {};
    part.total_blocks = 262144;
    part.free_blocks = 200000;
    part.num_disks = 2;
    snprintf(part.partname, sizeof part.partname, "%s", "DataFiles");
    s.push_back({"stripe-group", admin_reply(encode_ATGetPartitionV2RD, part, ATGETPARTITIONV2_RD_SIZE), ANY});
    // The same record goes through the older encoder, so both seeds describe one stripe group. The
    // size has to be the older form's, as it sets both the buffer and the length in the header.
    s.push_back({"stripe-group-older", admin_reply(encode_ATGetPartitionRD, part, ATGETPARTITION_RD_SIZE), ANY});
    VfsFsStatRD_t st = {};
    st.flags = VFSFSSTAT_FLAG_PARTITION_V2;
    st.fsblocksize = 4096;
    st.total_blocks = 262144;
    s.push_back({"fs-stat", admin_reply(encode_VfsFsStatRD, st, VFSFSSTAT_RD_SIZE), ANY});
    ATFileCounts_t fc = {10, 2, 1, 0, 0, 0, 5, 13};
    s.push_back({"file-counts", admin_reply(encode_ATFileCounts, fc, ATFILECOUNTS_RD_SIZE), ANY});
    ATQuotaRD_t qr = {1, 0, "/var/tmp/report"};
    s.push_back({"quotas", admin_reply(encode_ATQuotaRD, qr, ATQUOTA_RD_SIZE), ANY});
    ATDebugRD_t dbg = {5, 0, "/var/log/fsm"};
    s.push_back({"debug", admin_reply(encode_ATDebugRD, dbg, ATDEBUG_RD_SIZE), ANY});
    ATQosRD_t qos = {100, 10, 5, 0, 3, 2, 50, 1, 4, 2, 1};
    s.push_back({"qos", admin_reply(encode_ATQosRD, qos, ATQOS_RD_SIZE), ANY});
    ATMetaDumpRD_t md = {0, 2, 40, 100, 0, 0, 0, 0};
    s.push_back({"metadump", admin_reply(encode_ATMetaDumpRD, md, ATMETADUMP_RD_SIZE), ANY});
    ATGetFsmInfo_t fi = {};
    // The size inside the record leaves out the message header, while the size given to
    // admin_reply has to include it.
    fi.size = ATGETFSMINFO_SIZE;
    fi.bytes_used = 1u << 20;
    s.push_back({"fsm-info", admin_reply(encode_ATGetFsmInfo, fi, size_t{ZRFSMSG_HDR_SIZE} + ATGETFSMINFO_SIZE), ANY});

    // Member streams: the first byte picks the member.
    Bytes who = framed(admin_reply(encode_ATWhoRDv2, client(0), ATWHOV2_RD_SIZE)) +
                framed(admin_reply(encode_ATWhoRDv2, client(1), ATWHOV2_RD_SIZE)) + kNotFound;
    // 0x80 is member 0 with the high bit set, for the newer client record. The next seed picks the
    // same member with the bit clear and sends the older record. The stream ends with the "not
    // found" reply, as the other walks do.
    s.push_back({"who", Bytes{0x80} + who, 0});
    ATWhoRD_t old = {0, WHO_FLAG_ACTIVE, 3, 4, 0, 100, 0x1122, {10, 0, 0, 1}, 0};
    Bytes who1 = framed(admin_reply(encode_ATWhoRD, old, ATWHO_RD_SIZE));
    s.push_back({"who-older", Bytes{0} + who1 + who1 + kNotFound, 0});
    ATProxyRD_t px = {};
    px.gen = 3;
    px.pxid[15] = 7;
    px.pxipaddr = mapped(9);
    px.pxport = 5007;
    Bytes proxies;
    // Only the id changes from one entry to the next. The record is reused, so generation, address
    // and port are the same for both.
    for (uint32_t id = 1; id <= 2; id++) {
        px.id = id;
        proxies = proxies + framed(admin_reply(encode_ATProxyRD, px, ATPROXY_RD_SIZE));
    }
    s.push_back({"proxies", Bytes{1} + proxies + kNotFound, 0});
    // Two replies answer this member: first the count alone, then the same head again followed by
    // the two entries it announces.
    ATQosStatH_t head = {2, 1};
    Bytes count = framed(admin_reply(encode_ATQosStatH, head, ATQOSSTAT_H_SIZE));
    // Room for both entries is made here, before the loop, because the entry encoder writes entry
    // i into a message that already has its final size.
    Bytes entries = admin_reply(encode_ATQosStatH, head, ATQOSSTAT_H_SIZE + 2 * ATQOSSTAT_ENTRY_SIZE);
    for (uint32_t i = 0; i < 2; i++) {
        ATQosClntStat_t e = {0x0A000001u + i, 5, 1, AQS_FLAG_REPORTED, 2};
        need(encode_ATQosClntStat(&e, i, entries.data(), entries.size()) == 0, "a statistics entry");
    }
    s.push_back({"qos-clients", Bytes{2} + count + framed(entries), 0});
    const uint64_t keys[2] = {0x1111, 0x2222};
    ATGetPartitionNatKeyRD_t kh = {2, 0};
    // This reply has a tail of varying length, so its encoder does not fit admin_reply and the
    // steps are done by hand: header with the full length, buffer grown, then the encoder. The 16
    // bytes are two keys of 8, and the harness is expected to return 2.
    Bytes kb = header(ATGETPARTNATKEY_RD_HDR + 16, MSGCLASS_ADMIN, 0, 0);
    kb.resize(ATGETPARTNATKEY_RD_HDR + 16);
    need(encode_ATGetPartitionNatKeyRD(&kh, keys, 2, kb.data(), kb.size()) == 0, "the key reply");
    s.push_back({"native-keys", Bytes{3} + framed(kb), 2});
    // The parentheses zero the whole structure, so the labels and paths not filled in below are
    // empty. It is freed as soon as it has been encoded into db.
    auto *disks = new ATGetDisksRD_t();
    disks->gdr_numreturned = 1;
    disks->gdr_labels[0].atdl_num_paths = 3;
    disks->gdr_labels[0].atdl_sectorsize = 512;
    snprintf(disks->gdr_labels[0].atdl_name, ADMIN_TEXT, "%s", "disk0");
    for (int i = 0; i < 3; i++)
        snprintf(disks->gdr_labels[0].atdl_paths[i].atdp_devname, ADMIN_TEXT, "/dev/sd%c", 'b' + i);
    Bytes db = admin_reply(encode_ATGetDisksRD, *disks, ATGETDISKS_BUFSZ);
    delete disks;
    // Cuts the full-size reply down to the one label and three paths it says it holds. The header
    // still carries the length from before the cut, which does no harm because framed drops the
    // header and counts the bytes that are left.
    db.resize(ZRFSMSG_HDR_SIZE + 8 + 16 + ADMIN_TEXT + 3 * ATDSKPATH_SIZE);    // a framed body stays below 1400
    s.push_back({"disks", Bytes{4} + framed(db), 0});
    ATKelstatControlRsp_t kr = {2, 3, 4, 8};
    const uint8_t stats[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Built by hand like the key reply, as the counters follow the fixed part as plain bytes.
    // Their length goes into the header's length and the buffer size alike.
    Bytes ks = header(ATKELSTAT_RSP_HDR + sizeof stats, MSGCLASS_ADMIN, 0, 0);
    ks.resize(ATKELSTAT_RSP_HDR + sizeof stats);
    need(encode_ATKelstatControlRsp(&kr, stats, sizeof stats, ks.data(), ks.size()) == 0, "the statistics reply");
    s.push_back({"statistics", Bytes{5} + framed(ks), 0});
    // A single reply with no "not found" after it, unlike the walks above. The high bit again goes
    // with the newer client record.
    s.push_back({"one-client", Bytes{0x86} + framed(admin_reply(encode_ATWhoRDv2, client(3), ATWHOV2_RD_SIZE)), 0});
    return s;
}

// ---- port-mapper replies ----

zrfsdsklabel_t disk(int i)
{
    // Everything that tells one disk from another comes from i: disk 0 is qvfs1-disk0 with serial
    // number SN0000 on /dev/sdb. The block and raw device names are the same.
    zrfsdsklabel_t d = {};
    snprintf(d.zrdi_name, sizeof d.zrdi_name, "qvfs1-disk%d", i);
    snprintf(d.zrdi_serial_number, sizeof d.zrdi_serial_number, "SN%04d", i);
    snprintf(d.zrdi_blkdevname, sizeof d.zrdi_blkdevname, "/dev/sd%c", 'b' + i);
    snprintf(d.zrdi_rawdevname, sizeof d.zrdi_rawdevname, "/dev/sd%c", 'b' + i);
    snprintf(d.zrdi_inquiry_string, sizeof d.zrdi_inquiry_string, "%s", "QVLAB Disk 1.0");
    d.zrdi_size = 2097152;
    d.zrdi_sectorsize = 512;
    return d;
}

// A reply of the port-mapper record with records written at `at` by `put`.
template <typename F> Bytes pm_reply_with(size_t at, F put)
{
    Bytes b(FSMPM_LIST_REPLY_SIZE, 0);
    // The writer starts at the given offset, so what lies before it stays zero, and the reply is
    // cut where the writer stopped. The callback must return true for success, and offset and
    // records together must fit in FSMPM_LIST_REPLY_SIZE.
    ZrByteWriter w(b.data(), b.size());
    w.seek(at);
    need(put(w), "a list reply");
    b.resize(w.pos);
    return b;
}

std::vector<FuzzSeed> pmreplies_seeds()
{
    std::vector<FuzzSeed> s;
    Bytes chain;
    for (int i = 0; i < 2; i++) {
        uint8_t rec[2048];
        zrfsdsklabel_t d = disk(i);
        // The encoder returns the length it used, or 0 on failure. Only those bytes are appended,
        // so the second record starts right after the first with no padding from the buffer.
        size_t n = DskLabelMsgEncode(&d, rec, sizeof rec);
        need(n != 0, "a disk record");
        chain.insert(chain.end(), rec, rec + n);
    }
    s.push_back({"disks", chain, FUZZ_PM_DISKS});
    zrfsdsklabel_t d0 = disk(0);
    // The oldest form has a fixed size and is a seed on its own. It takes the first disk of the
    // chain above, so the two can be compared.
    Bytes v2(DSKV2_SIZE);
    DskLabelV2Encode(&d0, v2.data());
    s.push_back({"disk-oldest", v2, ANY});

    clientfsctls_t ctls[2] = {};
    snprintf(ctls[0].fsname, sizeof ctls[0].fsname, "%s", "qvfs1");
    ctls[0].fs_ctl = 0x11;
    snprintf(ctls[1].fsname, sizeof ctls[1].fsname, "%s", "qvfs2");
    ctls[1].fs_ctl = 0x22;
    cctl_nss_reply_t head = {2, 2, 5, CCTL_NSS_STATUS_LIST, 0};
    // The same two controls go out in both layouts, and the expected flag tells which of them the
    // harness recognised.
    for (bool older : {false, true})
        s.push_back({older ? "client-controls-older" : "client-controls",
                     pm_reply_with(FSMPM_OFF_MSG,
                                   [&](ZrByteWriter &w) { return FsmPMEncodeCctlsReply(&head, ctls, 2, older, w) == 0; }),
                     older ? FUZZ_PM_CCTLS_OLDER : FUZZ_PM_CCTLS});

    // The list is built from the inside out, from addresses to entry to list to head, because each
    // level points to the one before. All of it lives on this stack frame, so the encoding has to
    // happen before the function returns, and it does so inside pm_reply_with.
    in46addr_t addrs[2] = {mapped(1), mapped(2)};
    const uint8_t id[3] = {0xAA, 0xBB, 0xCC};
    pm_coord_addr_t ca = {nullptr, PM_ADDR_IN46, 2, addrs};
    pm_coord_entry_t ce = {nullptr, id, sizeof id, 0x11, &ca};
    pm_coord_list_t cl = {nullptr, "c1", "d1", &ce};
    pm_coord_list_head_t coords = {&cl};
    s.push_back({"coordinators",
                 pm_reply_with(FSMPM_OFF_MSG, [&](ZrByteWriter &w) { return FsmPMEncodeCoordList(&coords, w) == 0; }),
                 FUZZ_PM_COORDS});

    pm_svc_addr_t sa = {};
    sa.psa_type = PM_ADDR_IN46;
    sa.psa_port = 6001;
    sa.psa_addr = mapped(1);
    pm_svc_lpm_t lpm = {};
    lpm.lpm_state = 2;
    lpm.lpm_launch_count = 1;
    char name[] = "qvfs1", cluster[] = "c1", addom[] = "d1";
    pm_svc_entry_t se = {};
    se.pse_svcname = name;
    se.pse_is_managed = 1;
    se.pse_type = SVC_TYPE_FSM;
    se.pse_pid = 4242;
    se.pse_lpm = &lpm;
    se.pse_addr = &sa;
    pm_svc_list_t sl = {nullptr, cluster, addom, &se};
    pm_svc_list_head_t services = {&sl};
    // The records of this reply and of the next start at FSMPMGEN_OFF_NMSG and not at
    // FSMPM_OFF_MSG as in the two kinds before. With the wrong offset the decoder would begin in
    // the wrong place.
    s.push_back({"services",
                 pm_reply_with(FSMPMGEN_OFF_NMSG, [&](ZrByteWriter &w) { return FsmPMEncodeSvcList(&services, w) == 0; }),
                 FUZZ_PM_SERVICES});
    pm_id_list_head_t ids = {&sa};
    s.push_back({"ids", pm_reply_with(FSMPMGEN_OFF_NMSG, [&](ZrByteWriter &w) { return FsmPMEncodeIdList(&ids, w) == 0; }),
                 FUZZ_PM_IDS});
    return s;
}

// ---- labels ----

Bytes label_seed(uint8_t size_pick, int bps, int label_type)
{
    // Describes a disk in memory and has the library build its label, so no device is opened.
    info_s d;
    info_init(&d);
    snprintf(d.rawdevice, sizeof d.rawdevice, "%s", "/qvfs1/disk0");
    // The disk has 1 GiB whatever its sector size: 2097152 blocks of 512 bytes or 262144 of 4096.
    uint64_t blocks = (1ull << 30) / static_cast<uint64_t>(bps);
    d.geom.bps = bps;
    d.geom.cap_bps = bps;
    d.geom.capacity = blocks;
    // A cylinder is 64 tracks of 32 sectors, which is 2048 blocks. That gives 1024 cylinders for
    // 512-byte sectors and 128 for 4096-byte ones, so the divisor has to change along with the two
    // values below.
    d.geom.cylinders = blocks / 2048;
    d.geom.tpc = 64;
    d.geom.spt = 32;
    d.raw_blockcount = blocks;
    d.sectorsize = bps;
    d.path_state = PATH_AVAILABLE;
    label_buffer_t *lb = ZrAllocateLabelBuffer();
    need(lb != nullptr, "a label buffer");
    need(ZrBuildLabel(lb, &d, 0, 0, label_type, "qvfs1-disk0", 0, label_type == ZRLABEL_ZRFS) == 0, "a label");
    enum { SEED_AREA = 128 * 1024 };    // holds the label of every form built here
    // Two bytes for the harness come first, the pick of the sector size and a zero, and the label
    // follows. The bytes are copied out before the label buffer is freed.
    Bytes b = {size_pick, 0};
    b.insert(b.end(), lb->primary_buf, lb->primary_buf + SEED_AREA);
    ZrFreeLabelBuffer(lb);
    return b;
}

std::vector<FuzzSeed> label_seeds()
{
    return {
        {"vtoc-512", label_seed(1, 512, ZRLABEL_ZRFS), 1},
        {"gpt-512", label_seed(1, 512, ZRLABEL_ZRFS_EFI), 1},
        {"gpt-4096", label_seed(4, 4096, ZRLABEL_ZRFS_EFI), 1},
    };
}

// ---- device replies ----

std::vector<FuzzSeed> devreply_seeds()
{
    std::vector<FuzzSeed> s;
    // The page is its 4-byte head and the 4 bytes the length field names. These 8 bytes are too
    // few to read as a mapping status reply as well, so no flag is expected.
    scsi_lb_provision p = {0, 0xB2, 4, 11, LBP_LBPU, LBP_TYPE_THIN, 0};
    Bytes b2(SCSI_LB_PROVISION_SIZE);
    scsi_lb_provision_encode(&p, b2.data());
    s.push_back({"provisioning page", b2, 0});
    scsi_blk_limits l = {};
    l.bl_page = 0xB0;
    // The length field of a page does not count the four bytes up to and including itself.
    l.bl_pagelen = SCSI_BLK_LIMITS_SIZE - 4;
    l.bl_max_unmap_lba = 0x10000;
    Bytes b0(SCSI_BLK_LIMITS_SIZE);
    scsi_blk_limits_encode(&l, b0.data());
    // Any 24 bytes or more read as a mapping status reply too.
    s.push_back({"block limits", b0, FUZZ_DEV_LBA_STATUS});
    // The three ranges join without a gap, at 2048 and at 6144, and there is one for each state.
    const lba_status_desc d[3] = {{0, 2048, LBA_STATUS_MAPPED}, {2048, 4096, LBA_STATUS_DEALLOCATED},
                                  {6144, 8, LBA_STATUS_ANCHORED}};
    Bytes st(LBA_STATUS_HDR_SIZE + 3 * LBA_STATUS_DESC_SIZE);
    // The encoder returns the bytes it wrote, so anything but the full size means that not all
    // descriptors went in.
    need(lba_status_encode(d, 3, st.data(), st.size()) == st.size(), "a mapping status reply");
    s.push_back({"mapping status", st, FUZZ_DEV_LBA_STATUS});
    Bytes um(SCSI_UNMAP_LIST_SIZE);
    scsi_unmap_list_encode(10000, 2048, um.data());
    s.push_back({"unmap list", um, FUZZ_DEV_UNMAP | FUZZ_DEV_LBA_STATUS});
    qvxcp_params x = {};
    x.xp_list_id = 1;
    x.xp_flags = 0x11;
    // The two list lengths must agree with what is filled in below: two target descriptors and one
    // segment.
    x.xp_td_len = 2 * QVXCP_TARGET_DESC_SIZE;
    x.xp_sd_len = QVXCP_SEGMENT_SIZE;
    // The identifiers differ in length, 16 hexadecimal digits against 32, so both an 8-byte and a
    // 16-byte one get encoded.
    qvxcp_target_desc_init(&x.xp_td[0], "50014EE0ABCD1234", 512);
    qvxcp_target_desc_init(&x.xp_td[1], "600A0B0C0D0E0F101112131415161718", 512);
    // As with the page above, the segment's length leaves out its own first four bytes.
    x.xp_seg = {QVXCP_SEG_BLOCK_TO_BLOCK, QVXCP_SEGMENT_SIZE - 4, 0, 1, 16, 8, 100};
    Bytes xl(QVXCP_PARAM_SIZE);
    qvxcp_params_encode(&x, xl.data());
    s.push_back({"copy list", xl, FUZZ_DEV_XCOPY | FUZZ_DEV_LBA_STATUS});
    return s;
}

}  // namespace

namespace {

// Configuration documents: the template in both variants, and a document
// the schema refuses.
std::vector<FuzzSeed> config_xml_seeds()
{
    // The harness takes the first byte as the variant, 0 for the XML template and 1 for the
    // property list, and the rest as the document.
    auto seed = [](const char *name, uint8_t variant, const std::string &text, int expect) {
        Bytes b(1, variant);
        b.insert(b.end(), text.begin(), text.end());
        return FuzzSeed{name, b, expect};
    };
    char *plist = nullptr;
    need(plist_config_template(&plist, nullptr) == 0, "the property-list template");
    // The text is copied into a string before the library's buffer is given back with cfg_free.
    std::string plist_text = plist;
    cfg_free(plist);
    std::string bad = CfgFSPreferred;
    // The closing bracket in the search text passes over an XML declaration, where a question mark
    // comes before it. If the template no longer holds this text, find returns npos and replace
    // throws, so the generator stops and writes no seed that fails to test the version.
    bad.replace(bad.find("version=\"1.0\">"), 15, "version=\"9.9\">");
    return {seed("template", 0, CfgFSPreferred, 0), seed("plist_template", 1, plist_text, 0),
            seed("newer_version", 0, bad, -1)};
}

// Configuration files of either format around stripe groups' disk indexes
// and path settings: sound ones, indexes out of range, a label only the
// ASCII format carries, and paths only the XML format carries.
std::vector<FuzzSeed> config_ascii_seeds()
{
    // These seeds have no leading byte for the harness. The text itself has to show which format
    // it is in.
    auto text = [](const std::string &t) { return Bytes(t.begin(), t.end()); };
    const std::string types = "[DiskType qvtype1]\nSectors 33554432\n";
    const std::string disks = "[Disk qvd0]\nType qvtype1\n[Disk qvd1]\nType qvtype1\n[Disk qvd2]\nType qvtype1\n";
    // The index given here is that of the first node of the first group. Everything else stays the
    // same, so the index decides the result.
    auto groups = [](const char *index) {
        return std::string("[StripeGroup qvg0]\nMetadata Yes\nJournal Yes\nNode qvd0 ") + index +
               "\nNode qvd1 0\n[StripeGroup qvg1]\nNode qvd0 0\nNode qvd2 1\n";
    };
    const std::string sound = "ZrRootDir /mnt/qvfs1\nEventFileDir /var/qv/events\n" + types + disks +
                              "[StripeGroup qvg0]\nMetadata Yes\nJournal Yes\nNode qvd0 0\n"
                              "[StripeGroup qvg1]\nNode qvd1 0\nNode qvd2 1\n";
    // The globals go into the document as they are, so the caller has to pass well-formed XML. The
    // index is that of the metadata group's only disk.
    auto xml = [](const std::string &globals, const char *index) {
        return std::string("<?xml version=\"1.0\"?>\n<configDoc xmlns=\"" CFG_XML_NAMESPACE "\" version=\"1.0\">\n"
                           "<config configVersion=\"1\">\n<globals>") +
               globals +
               "</globals>\n<diskTypes><diskType typeName=\"qvtype1\" sectors=\"33554432\"/></diskTypes>\n"
               "<stripeGroups>\n<stripeGroup index=\"0\" name=\"qvmeta\" metadata=\"true\" journal=\"true\">\n"
               "<disk diskLabel=\"qvd0\" diskType=\"qvtype1\" index=\"" +
               index +
               "\"/></stripeGroup>\n<stripeGroup index=\"1\" name=\"qvdata\" userdata=\"true\">\n"
               "<disk diskLabel=\"qvd1\" diskType=\"qvtype1\" index=\"0\"/></stripeGroup>\n"
               "</stripeGroups>\n</config>\n</configDoc>\n";
    };
    // 4294967296 is 2 to the power 32: cut to 32 bits it would be 0 and pass for a sound index,
    // yet 1 is expected as for -1. In the seed with line feeds, the character references become
    // real line feeds when parsed, so the path holds text that would read as further option lines
    // in the ASCII format.
    return {
        {"sound", text(sound), 0},
        {"index -1", text(types + disks + groups("-1")), 1},
        {"index past 32 bits", text(types + disks + groups("4294967296")), 1},
        {"label with a blank", text(types + "[Disk \"qv d0\"]\nType qvtype1\n[StripeGroup qvg0]\nMetadata Yes\n"
                                           "Journal Yes\nNode \"qv d0\" 0\n"),
         0},
        {"xml sound", text(xml("<zrRootDir>/mnt/qvfs1</zrRootDir>", "0")), 0},
        {"xml root with line feeds", text(xml("<zrRootDir>/qv&#10;EnforceACLs Yes&#10;HaFsType HaShared</zrRootDir>", "0")),
         0},
        {"xml relative event directory", text(xml("<eventFileDir>qvevents</eventFileDir>", "0")), 0},
        {"xml index -1", text(xml("", "-1")), 1},
    };
}

// A metadata store for one configuration block.
Bytes md_area;
// Takes the place of the disk for cfgi_write and keeps in memory what it writes.
int md_io(int, uint64_t addr, void *buf, int len, int dir)
{
    // Anything but a write at address 0 is refused, which makes cfgi_write fail and the generator
    // stop. Each accepted write replaces the one before, so md_area ends up with the last.
    if (dir != 1 || addr != 0)
        return -1;
    md_area.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
    return len;
}

std::vector<FuzzSeed> metablock_seeds()
{
    std::vector<FuzzSeed> s;
    static const char text[] = "FsBlockSize 4K\nJournalSize 64M\n[DiskType qvtype1]\nSectors 33554432\n"
                               "[Disk qvdisk0]\nType qvtype1\n[StripeGroup qvmeta]\nNode qvdisk0 0\n";
    // The terminating zero of the text is not part of the configuration, hence the minus one.
    need(cfgi_write(text, sizeof text - 1, md_io, 0) == 0, "a configuration block");
    // Its version word gives it a header scope of 0: no bottom record fits.
    s.push_back({"configuration block", md_area, FUZZ_MD_CFGI});
    // The fill is not zero, so bytes that the metadata encoders leave alone can be told from those
    // they set to zero.
    Bytes b(4096, 0x5a);
    need(mcan_init(b.data(), b.size(), 0x51564d44, 4088, 4096) == 0, "a metadata header");
    // The bottom record holds the complement of the value given to mcan_init and fills the last 8
    // bytes of the block, from 4088 to 4096.
    mcan_bottom_t bot = {~0x51564d44u, 0};
    // The checksum is set last, after the bottom record is in place, since a later change to the
    // block could leave it stale. The && keeps that order.
    need(mcan_bottom_encode(&bot, b.data() + 4088, 8) == 0 && mcan_set_checksum(b.data(), b.size()) == 0,
         "a metadata block");
    s.push_back({"metadata block", b, FUZZ_MD_MCAN | FUZZ_MD_MCAN_SUM});
    return s;
}

// Heartbeat replies: two entries (one HA-shared), none, and one whose name
// runs past the bytes.
std::vector<FuzzSeed> heartbeat_seeds()
{
    auto reply = [](const std::vector<std::pair<const char *, uint16_t>> &entries, size_t cut) {
        // The header announces all the entries even when the end is cut off afterwards, so the
        // count and the bytes can disagree.
        nss_msg_t h = {};
        h.nsm_type = NSS_TYPE_HB_REPLY;
        h.nsm_data16 = NSS_DATA16_PACKED;
        h.nsm_fss_count = static_cast<uint32_t>(entries.size());
        Bytes b(NSS_MSG_SIZE);
        need(nss_msg_encode(&h, b.data(), b.size()) == 0, "a heartbeat header");
        for (auto &e : entries) {
            nss_fss_msg_t f = {};
            snprintf(f.nsfm_fss, sizeof f.nsfm_fss, "%s", e.first);
            f.nsfm_name_len = static_cast<uint16_t>(strlen(e.first));
            f.nsfm_flags = e.second;
            // The offset is kept and not a pointer, because the resize may move the buffer. Each
            // entry takes its header and the bare name: the length has no terminating zero, so
            // "qvfs1" counts as 5.
            size_t at = b.size();
            b.resize(at + NSS_FSS_HDR_SIZE + f.nsfm_name_len);
            need(nss_fss_encode(&f, b.data() + at, b.size() - at) != 0, "a heartbeat entry");
        }
        // A cut of 2 leaves "qvf" of a name whose length still says 5. That entry must not be
        // counted, so the expected result is 0.
        b.resize(b.size() - cut);
        return b;
    };
    return {
        {"two entries", reply({{"qvfs1", NSFM_FLAG_HA_SHARED}, {"qvfs2@c1/dom1", 0}}, 0), 2},
        {"no entry", reply({}, 0), 0},
        {"name cut", reply({{"qvfs1", 0}}, 2), 0},
    };
}

// The first byte tells the harness how to read the text: 0 as an option string, 1 as a stored key
// policy, 2 as a target.
FuzzSeed text_seed(const char *name, uint8_t mode, const std::string &text, int expect)
{
    Bytes b(1, mode);
    b.insert(b.end(), text.begin(), text.end());
    return {name, b, expect};
}

// Policy texts: every option in an option string, a stored key policy, a
// target, and a repeated option.
std::vector<FuzzSeed> policy_text_seeds()
{
    // Each option appears once, since a repeated one makes the whole text fail, as the last seed
    // shows. Commas and line ends both separate options. An option added to the parser should be
    // added here too.
    const std::string all =
        "name=rt,inherit=base,affinity=ab,ingest_off=\"[5 0 * * *]\",dedup=on,dedup_filter=yes\n"
        "max_seg_size=3m,max_seg_age=1:00:01,dedup_age=2h,dedup_min_size=4097,dedup_seg_size=2g\n"
        "dedup_min_round=1k,dedup_max_round=5g,dedup_skip=\"*.tmp\",dedup_pri=3,dedup_bfst=qvhost1\n"
        "fencepost_gap=16m,objs_id=s1,was_namespace=\"1G:10G:a|b|c\",was_pri=4,objs_age=90s\n"
        "trunc=on,trunc_age=1d,trunc_min_size=7,trunc_low_water=10,trunc_high_water=90,trunc_pri=5\n"
        "rep_input=false,rep_output=on,rep_target=\"[@daily] target:/d@qvhost2:\",rep_copies=16\n"
        "rep_realize=/mnt/qvfs1/r/,rep_callout=/bin/true,rep_off=\"[0 1 * * *]\",rep_pri=999\n";
    return {
        text_seed("every option", 0, all, 0),
        text_seed("stored key policy", 1,
                  "key=9\nroot=112233445566778808090a0b0c0d0e0f1011121314151617\ndedup=on\n", 0),
        text_seed("target", 2, "rep_target=\"[@hourly] target:/a@qvhost1:1 target:/b@qvhost2:\"", 0),
        text_seed("repeated option", 0, "dedup=on,dedup=off", -1),
    };
}

std::vector<FuzzSeed> schedule_seeds()
{
    // The text is the whole input, with no mode byte before it and no terminating zero after it.
    auto seed = [](const char *name, const char *text, int expect) {
        return FuzzSeed{name, Bytes(text, text + strlen(text)), expect};
    };
    // A sound schedule gives 1 and a refused one 0. The first text has a step, a list, ranges and
    // names in its fields. Minute 60 is the first value past the range, which ends at 59.
    return {seed("fields", "23 0-23/2 1,15 jan-jun mon-fri", 1), seed("keyword", "@weekly", 1),
            seed("bad minute", "60 * * * *", 0)};
}

std::vector<FuzzSeed> objs_conf_seeds()
{
    auto seed = [](const char *name, const char *text, int expect) {
        return FuzzSeed{name, Bytes(text, text + strlen(text)), expect};
    };
    // The expected result is the number of stores. The first store runs over a line end and lasts
    // until the next objs_id, so three lines make two stores. The second text fails because its
    // store names no hosts.
    return {
        seed("two stores",
             "objs_id=a,provider=AmazonS3,access_host_ports=h1:80-82|h2,namespaces=n1|n2\nmax_seg_size=2m\n"
             "objs_id=b,access_host_ports=h3,namespaces=n3,use_https=1,authentication=digest\n",
             2),
        seed("no hosts", "objs_id=a,namespaces=n\n", -1),
    };
}

std::vector<FuzzSeed> dmapi_seeds()
{
    // The first byte picks what the harness decodes: 0 a file handle, 1 a path-handle reply, 2 a
    // session text, 3 an attribute. The handle proper is the 24 bytes after it.
    Bytes handle = {0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x0E, 0, 0,
                    0,  0,    0,    1,    0,    0,    0,    0,    0,    0,    0,    42};
    Bytes path_reply(1 + DM_PATH_HANDLE_SIZE, 0);
    path_reply[0] = 1;
    // Copies the handle without its pick byte to the start of the reply. The rest of the reply
    // stays zero.
    memcpy(path_reply.data() + 1, handle.data() + 1, 24);
    Bytes bad_fid = path_reply;
    // The 1 steps over the pick byte, and offset 8 of the handle is where its length begins. With
    // 0xFF there it claims more than the handle holds, and the reply has to be refused.
    bad_fid[1 + 8] = 0xFF;
    Bytes session(1 + DM_QUERY_SESS_SIZE, 0);
    session[0] = 2;
    // Seven characters without a terminating zero; the zero-filled buffer supplies the one after
    // them.
    memcpy(session.data() + 1 + DM_QS_INFO, "qvhost1", 7);
    Bytes attr(1 + DM_DMATTR_SIZE, 0);
    attr[0] = 3;
    // Only the length is set and the attribute itself stays zero, so the refusal rests on the
    // length of 129 alone.
    attr[1 + DM_GDA_BUFLEN] = 129;
    return {{"file handle", handle, FILE_HANDLE},
            {"path handle", path_reply, 0},
            {"fid length beyond the buffer", bad_fid, -1},
            {"session text", session, 0},
            {"attribute longer than its field", attr, -1}};
}

}  // namespace


const std::vector<FuzzTarget> &FuzzTargets(void)
{
    // One row per target: its name, its body and the function that makes its seeds. The generator
    // uses the name as a directory, so renaming a target moves its corpus. Seeds are not built
    // here but each time the third member is called.
    static const std::vector<FuzzTarget> targets = {
        {"fuzz_msgdecode", FuzzMsgDecode, msgdecode_seeds},
        {"fuzz_connect", FuzzConnect, connect_seeds},
        {"fuzz_admin", FuzzAdmin, admin_seeds},
        {"fuzz_pmreplies", FuzzPmReplies, pmreplies_seeds},
        {"fuzz_label", FuzzLabel, label_seeds},
        {"fuzz_devreplies", FuzzDevReplies, devreply_seeds},
        {"fuzz_config_xml", FuzzConfigXml, config_xml_seeds},
        {"fuzz_config_ascii", FuzzConfigAscii, config_ascii_seeds},
        {"fuzz_metablocks", FuzzMetaBlocks, metablock_seeds},
        {"fuzz_heartbeat", FuzzHeartbeat, heartbeat_seeds},
        {"fuzz_policy_text", FuzzPolicyText, policy_text_seeds},
        {"fuzz_schedule", FuzzSchedule, schedule_seeds},
        {"fuzz_objs_conf", FuzzObjsConf, objs_conf_seeds},
        {"fuzz_dmapi", FuzzDmapi, dmapi_seeds},
        {"fuzz_repstream", FuzzRepStream, repstream_seeds},
        {"fuzz_polreports", FuzzPolReports, polreport_seeds},
        {"fuzz_statusreply", FuzzStatusReply, statusreply_seeds},
    };
    // The table is made at the first call and lasts as long as the program, so callers may keep
    // the reference.
    return targets;
}
