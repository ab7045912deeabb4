// Directory block scanners. A block comes from the manager (or from the
// cache, which holds a manager's copy), so before any entry is taken the
// whole block is checked: signature, entry count against the data, every key
// record's entry inside the data, names of 1 to 255 bytes without NULs and
// the type suffix. A block that fails is refused with ZR_EBADMSG.
#include "client/misclib/zrnames.h"
#include "client/vfs/zrdir.h"
#include "include/bytecodec.h"

namespace {

// One record of a block through its field list (the caller checked that it
// lies within the block).
template <typename T, typename F> T record_at(F f_fields, const uint8_t *f_buf, uint32_t f_off, uint32_t f_size)
{
    // The record is decoded into a zeroed copy instead of being overlaid on the buffer, so its
    // position in the block needs no alignment.
    T rec{};
    ZrByteReader r(f_buf + f_off, f_size);
    (void)ZrDecodeFields(f_fields, rec, r);
    return rec;
}
zrbtdd_t zrbt_hdr(const uint8_t *f_buf) { return record_at<zrbtdd_t>(ZrbtddFields, f_buf, 0, ZRBTDD_HDR_SIZE); }
zrbtddk_t zrbt_key(const uint8_t *f_buf, uint32_t f_i)
{
    return record_at<zrbtddk_t>(ZrbtddkFields, f_buf, ZRBTDD_HDR_SIZE + f_i * ZRBTDDK_SIZE, ZRBTDDK_SIZE);
}
qvbt_leaf_t qvbt_hdr(const uint8_t *f_buf)
{
    return record_at<qvbt_leaf_t>(QvbtLeafFields, f_buf, 0, QVBT_LEAF_HDR_SIZE);
}
qvbt_lk_t qvbt_key(const uint8_t *f_buf, uint32_t f_i)
{
    return record_at<qvbt_lk_t>(QvbtLkFields, f_buf, QVBT_LEAF_HDR_SIZE + f_i * QVBT_LK_SIZE, QVBT_LK_SIZE);
}

// Name position and length of a data-block entry (cookie, name, optional NUL
// and type byte), and its type.
void zrbt_get_data_strng(const uint8_t *f_buf, const zrbtddk_t &f_k, const uint8_t **f_name, uint32_t *f_namelen,
                         uint8_t *f_type)
{
    // Eight cookie bytes come first. If the byte before the last is NUL, the tail is a two-byte
    // suffix: "abc", NUL, type gives length 3 and that type, while a bare "abc" gives length 3 and
    // type 0. The record must be longer than 8 bytes or the subtraction wraps, which
    // zrbt_check_block rules out.
    const uint8_t *part = f_buf + f_k.zrbtddk_offs + 8;
    uint32_t plen = f_k.zrbtddk_len - 8u;
    *f_name = part;
    if (plen > ZRBTDD_DIRTYPE_LEN && part[plen - 2] == 0) {
        *f_namelen = plen - ZRBTDD_DIRTYPE_LEN;
        *f_type = part[plen - 1];
    } else {
        *f_namelen = plen;
        *f_type = 0;
    }
}

bool name_ok(const uint8_t *f_name, uint32_t f_len)
{
    if (f_len == 0 || f_len > DIR_NAMEMAX)
        return false;
    for (uint32_t i = 0; i < f_len; i++)
        if (f_name[i] == 0)
            return false;
    return true;
}

uint64_t cookie_at(const uint8_t *f_p)
{
    uint64_t v = 0;
    // The cookie is copied bytewise because an entry can start at an odd offset; its byte order is
    // left as it stands in the block.
    linuxif_memcpy(&v, f_p, sizeof v);
    return v;
}

void fill_entry(dirscan_ent_t *f_ent, const uint8_t *f_cookie, uint8_t f_type, const uint8_t *f_name,
                uint32_t f_namelen, int f_iso8859)
{
    f_ent->cookie = cookie_at(f_cookie);
    // Types above 8 are reported as 0.
    f_ent->type = f_type > 8 ? 0 : f_type;
    if (f_iso8859 != 0) {
        // The converter takes a terminated string, and the name in the block need not end in NUL.
        // The buffer fits because the block checks limit names to DIR_NAMEMAX bytes.
        char src[DIR_NAMEMAX + 1];
        linuxif_memcpy(src, f_name, f_namelen);
        src[f_namelen] = 0;
        (void)ZrUTF8_to_8859(src, f_ent->name, f_iso8859, DIR_NAMEMAX + 1);
        f_ent->name[DIR_NAMEMAX] = 0;
    } else {
        linuxif_memcpy(f_ent->name, f_name, f_namelen);
        f_ent->name[f_namelen] = 0;
    }
    // The length is measured again since conversion can change the number of bytes.
    f_ent->namelen = static_cast<uint32_t>(linuxif_strlen(f_ent->name));
}

} // namespace

ZrError_t zrbt_check_block(const uint8_t *f_buf, uint32_t f_len)
{
    if (f_len < ZRBTDD_HDR_SIZE)
        return ZR_EBADMSG;
    zrbtdd_t h = zrbt_hdr(f_buf);
    if (h.zrbtdd_sig != ZRBT_SIG || h.zrbtdd_type != ZRBT_DATA_DIR)
        return ZR_EBADMSG;
    // Entry data must begin behind the key array. Checking the end of the array first lets the
    // loop read each key record without a bounds test of its own.
    uint32_t keys_end = ZRBTDD_HDR_SIZE + uint32_t{h.zrbtdd_ents} * ZRBTDDK_SIZE;
    if (keys_end > f_len)
        return ZR_EBADMSG;
    for (uint32_t i = 0; i < h.zrbtdd_ents; i++) {
        zrbtddk_t k = zrbt_key(f_buf, i);
        // Cookie and at least one name byte, inside the data behind the keys.
        if (k.zrbtddk_len <= 8 || k.zrbtddk_offs < keys_end ||
            uint32_t{k.zrbtddk_offs} + k.zrbtddk_len > f_len)
            return ZR_EBADMSG;
        const uint8_t *name;
        uint32_t namelen;
        uint8_t type;
        zrbt_get_data_strng(f_buf, k, &name, &namelen, &type);
        if (!name_ok(name, namelen))
            return ZR_EBADMSG;
    }
    return ZR_OK;
}

ZrError_t qvbt_check_block(const uint8_t *f_buf, uint32_t f_len)
{
    if (f_len < QVBT_LEAF_HDR_SIZE)
        return ZR_EBADMSG;
    qvbt_leaf_t h = qvbt_hdr(f_buf);
    // Blocks of another type pass without inspection; qvbt_scan returns no entries from them, so
    // their contents are not followed.
    if (h.sl_type != QVBT_LEAF)
        return ZR_OK;
    uint32_t keys_end = QVBT_LEAF_HDR_SIZE + uint32_t{h.sl_ents} * QVBT_LK_SIZE;
    if (keys_end > f_len)
        return ZR_EBADMSG;
    for (uint32_t i = 0; i < h.sl_ents; i++) {
        qvbt_lk_t k = qvbt_key(f_buf, i);
        if (k.lk_type != QVBT_TYPE_DIRENT)
            continue;
        // Here the type byte sits between cookie and name, so 9 bytes precede the name: a length
        // of 12 means a 3-byte name, and 9 or less leaves none.
        if (k.lk_len <= 9 || k.lk_offs < keys_end || uint32_t{k.lk_offs} + k.lk_len > f_len)
            return ZR_EBADMSG;
        if (!name_ok(f_buf + k.lk_offs + 9, k.lk_len - 9u))
            return ZR_EBADMSG;
    }
    return ZR_OK;
}

// The position is the byte offset of an entry's data, with 0 for the first entry; no entry can
// really be at 0, where the header is. An offset that matches no key record ends the scan with 0.
// After the last entry *f_next becomes f_dirblksize, the start of the next block.
int zrBtDataScan(const uint8_t *f_buf, uint32_t f_len, uint32_t f_index, uint32_t *f_next, dirscan_ent_t *f_ent,
                 uint32_t f_dirblksize, int f_iso8859)
{
    if (f_len < ZRBTDD_HDR_SIZE)
        return 0;
    uint32_t ents = zrbt_hdr(f_buf).zrbtdd_ents;
    uint32_t i = 0;
    if (f_index != 0) {
        while (i < ents && zrbt_key(f_buf, i).zrbtddk_offs != f_index)
            i++;
    }
    if (i >= ents)
        return 0;
    zrbtddk_t k = zrbt_key(f_buf, i);
    const uint8_t *name;
    uint32_t namelen;
    uint8_t type;
    zrbt_get_data_strng(f_buf, k, &name, &namelen, &type);
    fill_entry(f_ent, f_buf + k.zrbtddk_offs, type, name, namelen, f_iso8859);
    *f_next = i + 1 < ents ? zrbt_key(f_buf, i + 1).zrbtddk_offs : f_dirblksize;
    return 1;
}

bool zrbt_block_has_dups(const uint8_t *f_buf, uint32_t f_len)
{
    if (f_len < ZRBTDD_HDR_SIZE)
        return false;
    uint32_t ents = zrbt_hdr(f_buf).zrbtdd_ents;
    // Comparing neighbours is enough when equal keys stand together, as they do in a block sorted
    // by key.
    for (uint32_t i = 1; i < ents; i++)
        if (zrbt_key(f_buf, i).zrbtddk_key == zrbt_key(f_buf, i - 1).zrbtddk_key)
            return true;
    return false;
}

// Returns 1 with an entry, 0 at the end of the block and -1 when the next position could not be
// made. On success f_st->key is the position of the entry after the returned one, which is where a
// reader resumes.
int zrBtDataScan2(zrnode_t *f_zrdp, const uint8_t *f_buf, uint32_t f_len, dirscan2_t *f_st, dirscan_ent_t *f_ent,
                  int f_iso8859, ZrError_t *f_error)
{
    *f_error = ZR_OK;
    if (f_len < ZRBTDD_HDR_SIZE)
        return 0;
    uint32_t ents = zrbt_hdr(f_buf).zrbtdd_ents;
    uint32_t i;
    if (f_st->idx >= 0) {
        i = static_cast<uint32_t>(f_st->idx) + 1;
    } else if (f_st->key == 0) {
        i = 0;
    } else {
        // Resuming by key tolerates entries that have vanished. With keys 10, 20, 20, 30, a search
        // for 20 plus the second name stops at index 2; if that name is gone, it goes on to 30. A
        // search for 25 also stops at 30.
        for (i = 0; i < ents; i++) {
            zrbtddk_t k = zrbt_key(f_buf, i);
            if (k.zrbtddk_key > f_st->key)
                break;
            if (k.zrbtddk_key != f_st->key)
                continue;
            if (f_st->keylen == 0)
                break;
            const uint8_t *name;
            uint32_t namelen;
            uint8_t type;
            zrbt_get_data_strng(f_buf, k, &name, &namelen, &type);
            if (namelen == f_st->keylen && memcmp(name, f_st->keyname, namelen) == 0)
                break;
        }
    }
    if (i >= ents) {
        // Storing the count makes a repeated call end here again instead of starting a new search
        // by key.
        f_st->idx = static_cast<int>(ents);
        return 0;
    }
    f_st->idx = static_cast<int>(i);
    zrbtddk_t k = zrbt_key(f_buf, i);
    const uint8_t *name;
    uint32_t namelen;
    uint8_t type;
    zrbt_get_data_strng(f_buf, k, &name, &namelen, &type);
    fill_entry(f_ent, f_buf + k.zrbtddk_offs, type, name, namelen, f_iso8859);

    // Whether the following entry shares its key with a neighbour.
    bool shares = false;
    // The following entry is compared with the current one and with the one after it. With keys
    // 10, 20, 20 and the scan at 10, the next entry counts as shared. At the block's edge a
    // neighbour lies in the next block, so the caller's flags supply the answer.
    if (f_st->drflags & DR_DUPS) {
        if (i + 1 >= ents) {
            shares = (f_st->drflags & DR_NEXT_SHARED) != 0;
        } else {
            uint32_t k1 = zrbt_key(f_buf, i + 1).zrbtddk_key;
            if (i + 2 >= ents)
                shares = (f_st->drflags & DR_NEXT_SHARES_LAST) || k.zrbtddk_key == k1;
            else
                shares = k.zrbtddk_key == k1 || k1 == zrbt_key(f_buf, i + 2).zrbtddk_key;
        }
    }
    if (i + 1 < ents) {
        zrbtddk_t n = zrbt_key(f_buf, i + 1);
        f_st->key = n.zrbtddk_key;
        if (f_st->drflags & DR_DUPS) {
            const uint8_t *nname = nullptr;
            uint32_t nlen = 0;
            uint8_t ntype;
            if (shares)
                zrbt_get_data_strng(f_buf, n, &nname, &nlen, &ntype);
            // dirmap_dtou gets a terminated copy, since the name in the block may be followed
            // directly by other data.
            char copy[DIR_NAMEMAX + 1];
            if (nname != nullptr) {
                linuxif_memcpy(copy, nname, nlen);
                copy[nlen] = 0;
            }
            f_st->key = dirmap_dtou(f_zrdp, n.zrbtddk_key, nlen, nname != nullptr ? copy : nullptr, shares,
                                    f_error);
        }
    } else {
        // The last entry's successor is in another block, so its key and name come from the
        // caller. nkey is overwritten with the translated position, and the idx test keeps a
        // repeated call from translating it twice.
        f_st->key = dirmap_dtou(f_zrdp, f_st->nkey, f_st->nkeylen, f_st->nkeylen ? f_st->nkeyname : nullptr, shares,
                                f_error);
        f_st->nkey = f_st->key;
    }
    return *f_error != ZR_OK ? -1 : 1;
}

int qvbt_scan(zrnode_t *f_zrdp, MountInfo_t *, const uint8_t *f_buf, uint32_t f_len, dirscan3_t *f_st,
              dirscan_ent_t *f_ent, int f_iso8859, ZrError_t *f_error)
{
    *f_error = ZR_OK;
    if (f_len < QVBT_LEAF_HDR_SIZE)
        return 0;
    qvbt_leaf_t h = qvbt_hdr(f_buf);
    if (h.sl_type != QVBT_LEAF)
        return 0;
    uint32_t ents = h.sl_ents;
    uint32_t i;
    if (f_st->idx >= 0) {
        i = static_cast<uint32_t>(f_st->idx) + 1;
    } else if (f_st->key == 0) {
        i = 0;
    } else {
        // The search takes the first record whose value is not below the wanted key, so a removed
        // entry resumes at its successor. Skip records are passed over, and a type above
        // QVBT_TYPE_DIRENT ends the scan.
        for (i = 0; i < ents; i++) {
            qvbt_lk_t k = qvbt_key(f_buf, i);
            if (k.lk_type == QVBT_TYPE_SKIP)
                continue;
            if (k.lk_type > QVBT_TYPE_DIRENT)
                return 0;
            if (k.lk_value >= f_st->key)
                break;
        }
    }
    while (i < ents && qvbt_key(f_buf, i).lk_type != QVBT_TYPE_DIRENT)
        i++;
    if (i >= ents) {
        f_st->idx = static_cast<int>(ents);
        return 0;
    }
    f_st->idx = static_cast<int>(i);
    qvbt_lk_t k = qvbt_key(f_buf, i);
    const uint8_t *e = f_buf + k.lk_offs;
    fill_entry(f_ent, e, e[8], e + 9, k.lk_len - 9u, f_iso8859);

    uint64_t value;
    bool from_next = true;
    if (i + 1 < ents) {
        qvbt_lk_t n = qvbt_key(f_buf, i + 1);
        if (n.lk_type == QVBT_TYPE_DIRENT) {
            value = n.lk_value;
            from_next = false;
        }
    }
    if (from_next)
        value = f_st->nkey;
    // In compat mode the 64-bit key goes through dirmap_dtou64 to become a position that fits 32
    // bits. A key taken from nkey is written back translated, so the caller sees the same position
    // in both fields.
    if (f_st->compat) {
        value = dirmap_dtou64(f_zrdp, value, f_error);
        if (from_next)
            f_st->nkey = value;
    }
    f_st->key = value;
    return *f_error != ZR_OK ? -1 : 1;
}
