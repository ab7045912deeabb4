// File handles: classification, building, and the special handle name.
#include "client/dmiglib/dmig.h"

#include "client/vfs/zrmount.h"
#include "client/vfs/zrnode.h"

namespace {

// Handle bytes as the codec reads them (fsid kept as it stands).
struct Cracked {
    uint64_t fsid = 0;
    uint16_t fidlen = 0;
    uint16_t pad = 0;
    uint32_t gen = 0;
    uint64_t ino = 0;
};

Cracked read_handle(const uint8_t *h, uint64_t hlen)
{
    Cracked c;
    ZrByteReader r(h, hlen);
    r.bytes(&c.fsid, 8);
    // A file-system handle ends after the fsid, so the other fields keep their zero defaults.
    if (hlen > DM_FSHANDLE_LEN) {
        c.fidlen = r.be16();
        c.pad = r.be16();
        c.gen = r.be32();
        c.ino = r.be64();
    }
    return c;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;     // any other character counts as 0
}

} // namespace

int crack_handle(const void *f_hanp, uint64_t f_hlen, uint64_t *f_fsid, uint64_t *f_ino, uint32_t *f_gen)
{
    // The global handle is recognised by its pointer value and is not read through. The test must
    // precede the length check, which would refuse length 1.
    if (f_hanp == DM_GLOBAL_HANP && f_hlen == 1)
        return GLOBAL_HANDLE;
    if (f_hanp == nullptr || f_hlen < DM_FSHANDLE_LEN || f_hlen > DM_HANDLE_MAX)
        return BAD_HANDLE;
    Cracked c = read_handle(static_cast<const uint8_t *>(f_hanp), f_hlen);
    if (c.fsid == 0)
        return BAD_HANDLE;
    // The fsid is stored before the file part is checked, so a caller must go by the returned type
    // and not by a changed output.
    if (f_fsid)
        *f_fsid = c.fsid;
    if (f_hlen == DM_FSHANDLE_LEN)
        return FILESYSTEM_HANDLE;
    // Only the 24-byte form has a generation and inode where they are read.
    if (c.fidlen != f_hlen - 10 || c.pad != 0 || f_hlen < DM_FILE_HANDLE_LEN)
        return BAD_HANDLE;
    if (f_ino)
        *f_ino = c.ino;
    if (f_gen)
        *f_gen = c.gen;
    return FILE_HANDLE;
}

ZrError_t dmig_handle_to_fsid(const void *f_hanp, uint64_t f_hlen, uint64_t *f_fsid)
{
    int t = crack_handle(f_hanp, f_hlen, f_fsid, nullptr, nullptr);
    // The global handle names no single file system, so it gives ZR_EBADF here although
    // dmig_handle_is_valid accepts it.
    return t == FILESYSTEM_HANDLE || t == FILE_HANDLE ? ZR_OK : ZR_EBADF;
}

ZrError_t dmig_handle_to_ino(const void *f_hanp, uint64_t f_hlen, uint64_t *f_ino)
{
    return crack_handle(f_hanp, f_hlen, nullptr, f_ino, nullptr) == FILE_HANDLE ? ZR_OK : ZR_EBADF;
}

ZrError_t dmig_handle_to_igen(const void *f_hanp, uint64_t f_hlen, uint32_t *f_gen)
{
    return crack_handle(f_hanp, f_hlen, nullptr, nullptr, f_gen) == FILE_HANDLE ? ZR_OK : ZR_EBADF;
}

int dmig_handle_is_valid(const void *f_hanp, uint64_t f_hlen)
{
    return crack_handle(f_hanp, f_hlen, nullptr, nullptr, nullptr) != BAD_HANDLE;
}

void dmig_make_handle(uint64_t f_fsid, uint64_t f_ino, uint32_t f_gen, uint8_t *f_out, uint64_t *f_outlen)
{
    // The output must have room for DM_HANDLE_MAX bytes, not just the encoded length. lookup_below
    // copies the whole buffer into the caller's record, so the tail must not hold old stack bytes.
    linuxif_memset(f_out, 0, DM_HANDLE_MAX);
    DmHandleEncode(f_out, f_fsid, f_ino, f_gen);
    *f_outlen = DM_FILE_HANDLE_LEN;
}

uint64_t dmig_mi_fsid(const MountInfo_t *f_mi)
{
    uint8_t b[8];
    ZrByteWriter w(b, sizeof b);
    // The epoch is written big-endian and the bytes are then taken back unchanged, so the fsid has
    // the same bytes in memory on any host. Epoch 1 gives seven zero bytes and then 01.
    w.be64(f_mi->mi_attr.fstat_epoch);
    uint64_t fsid;
    linuxif_memcpy(&fsid, b, sizeof fsid);
    return fsid;
}

ZrError_t dmig_zrp_to_handle(zrnode_t *f_zrp, uint8_t *f_out, uint64_t *f_outlen)
{
    if (f_zrp == nullptr || f_zrp->zr_magic != ZR_MAGIC)
        return ZR_EBADF;
    dmig_make_handle(dmig_mi_fsid(f_zrp->zr_mi), f_zrp->zr_cookie, f_zrp->zr_attr.gen, f_out, f_outlen);
    return ZR_OK;
}

ZrError_t dmig_crack_special_path(const char *f_name, uint64_t *f_fsid, uint64_t *f_ino, uint32_t *f_gen)
{
    if (f_name == nullptr || linuxif_strncmp(f_name, DM_SPECIAL_PREFIX, DM_SPECIAL_PREFIX_LEN) != 0)
        return ZR_ENOENT;
    // The name opens any file of the file system past its directories'
    // permissions: it stays root's.
    if (linuxif_get_fsuid() != 0)
        return ZR_ENOENT;
    const char *hex = f_name + DM_SPECIAL_PREFIX_LEN;
    uint8_t h[DM_FILE_HANDLE_LEN];
    for (int i = 0; i < DM_FILE_HANDLE_LEN; i++) {
        // The first digit is tested before the second is read, so a short name is not read past
        // its terminator.
        if (hex[2 * i] == 0 || hex[2 * i + 1] == 0)
            return ZR_ENOENT;
        h[i] = static_cast<uint8_t>(hexval(hex[2 * i]) << 4 | hexval(hex[2 * i + 1]));
    }
    // Exactly two digits per handle byte are accepted, 48 for the 24 bytes.
    if (hex[2 * DM_FILE_HANDLE_LEN] != 0)
        return ZR_ENOENT;
    // The outputs are written from here on, so a refused name leaves them untouched. The fsid is
    // read as a big-endian number, whereas read_handle keeps its raw bytes.
    ZrByteReader r(h, sizeof h);
    *f_fsid = r.be64();
    r.skip(4);      // fid length and pad are not checked
    *f_gen = r.be32();
    *f_ino = r.be64();
    return ZR_OK;
}
