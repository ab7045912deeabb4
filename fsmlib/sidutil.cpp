// Security identifiers of owners, groups and directory-quota holders.
#include <grp.h>
#include <pwd.h>
#include <cstring>
#include "fsmlib/fsmutil.h"
#include "include/bytecodec.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

// getpwuid and getgrgid may return pointers to static storage, so the lock is held from the lookup
// until the name has been copied.
thread_mutex_t fsm_pw_lock = THREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kBit31 = 0x80000000u;

bool zero_authority(const uint8_t *sid)
{
    for (int i = 2; i < ZRSID_HEADER; i++)
        if (sid[i] != 0)
            return false;
    return true;
}

// Revision 1, zero authority: the file system's own kinds.
bool own_kind(const uint8_t *sid) { return sid[0] == 1 && zero_authority(sid); }

}  // namespace

// Gives 0 for an SID whose revision byte is 0, -1 for more than 16 sub-authorities, and otherwise
// the full size: a count of 3 adds 12 bytes to the header.
int sid_length(const uint8_t *sid)
{
    if (sid[0] == 0)
        return 0;
    if (sid[1] > 16)
        return -1;
    return ZRSID_HEADER + 4 * sid[1];
}

int sid_is_unix(const uint8_t *sid) { return own_kind(sid) && (sid[1] == 1 || sid[1] == 2) ? 1 : 0; }

int sid_is_dquota(const uint8_t *sid) { return own_kind(sid) && sid[1] == 3 ? 1 : 0; }

// Packs the account kind and a full 32-bit id into a count and one stored word. The count is 2
// when the id has bit 31 set, and a group stores its id with that bit flipped. User 1000 gives
// count 1 and 0x000003E8; group 1000 gives count 1 and 0x800003E8. pSid must have room for
// ZRSID_UNIX_BUFSZ bytes.
void CreateUnixSID(char acct_type, uint32_t unixid, zrPSID_t pSid)
{
    ZrByteWriter w(pSid, ZRSID_UNIX_BUFSZ);
    w.zero(ZRSID_UNIX_BUFSZ);
    w.seek(0);
    bool high = (unixid & kBit31) != 0;
    uint32_t stored = acct_type == 'U' ? unixid : unixid ^ kBit31;
    w.u8(1);
    w.u8(high ? 2 : 1);
    w.zero(6);
    w.le32(stored);
}

void GetOwnerGroupSIDs_from_uidgid(uint32_t uid, uint32_t gid, zrPSID_t owner, zrPSID_t group)
{
    CreateUnixSID('U', uid, owner);
    CreateUnixSID('G', gid, group);
}

// Three sub-authorities hold the 64-bit id and a kind word, 1 for 'D' and 2 for 'F'. They are
// big-endian, unlike the little-endian id of a Unix SID, and GetIdentityNameBySID reads them the
// same way.
void CreateDirSID(char type, uint64_t did, zrPSID_t pSid)
{
    ZR_ASSERT(type == 'D' || type == 'F');
    ZrByteWriter w(pSid, ZRSID_DQUOTA_LENGTH);
    w.u8(1);
    w.u8(3);
    w.zero(6);
    w.be64(did);
    w.be32(type == 'D' ? 1 : 2);
}

void CopyZrSID(zrPSID_t dst, const uint8_t *src)
{
    // The size comes from the source's own count byte, so the assert has to run before the copy.
    int len = ZRSID_HEADER + 4 * src[1];
    ZR_ASSERT(len < MAX_ZRSID_LENGTH);
    memcpy(dst, src, static_cast<size_t>(len));
}

void GetOwnerGroupSIDs_from_sdbuf(const void *secdesc, zrPSID_t owner, zrPSID_t group)
{
    const uint8_t *sd = static_cast<const uint8_t *>(secdesc);
    uint32_t off[2];
    // The owner and group offsets are relative to the start of the descriptor. No length is passed
    // in, so the caller must know that both SIDs lie within it.
    zrGetlongLittleEndian(sd + 4, &off[0]);
    zrGetlongLittleEndian(sd + 8, &off[1]);
    zrPSID_t out[2] = {owner, group};
    for (int i = 0; i < 2; i++) {
        if (off[i] == 0)
            memset(out[i], 0, ZRSID_HEADER);    // offset 0: no such SID in the descriptor
        else
            CopyZrSID(out[i], sd + off[i]);
    }
}

// Reverses CreateUnixSID and CreateDirSID, returning ZR_ENOSYS for other kinds of SID. name must
// have room for ZRSID_NAME_MAX bytes.
int GetIdentityNameBySID(const uint8_t *ptr, int numeric_only, char *acct_type, char *name)
{
    name[0] = 0;
    *acct_type = 0;
    if (ptr[0] != 1) {
        for (int i = 0; i < ZRSID_HEADER; i++)
            if (ptr[i] != 0)
                return ZR_ENOSYS;
        *acct_type = '?';
        ZrSnprintf(name, ZRSID_NAME_MAX, "Empty SID");
        return 0;
    }
    ZrByteReader r(ptr, MAX_ZRSID_LENGTH);
    if (ptr[1] == 1 || ptr[1] == 2) {
        if (!zero_authority(ptr))
            return ZR_ENOSYS;
        r.seek(ZRSID_HEADER);
        uint32_t id = r.le32();
        // A user's stored bit 31 agrees with the count and a group's does not. Count 1 with
        // 0x800003E8 is therefore a group, and flipping the bit gives back 1000.
        bool user = ((id & kBit31) != 0) == (ptr[1] == 2);
        if (!user)
            id ^= kBit31;
        *acct_type = user ? 'U' : 'G';
        if (!numeric_only) {
            thread_mutex_lock(&fsm_pw_lock);
            const char *found = nullptr;
            if (user) {
                struct passwd *pw = getpwuid(id);
                found = pw ? pw->pw_name : nullptr;
            } else {
                struct group *gr = getgrgid(id);
                found = gr ? gr->gr_name : nullptr;
            }
            if (found)
                ZrSnprintf(name, ZRSID_NAME_MAX, "%s", found);
            thread_mutex_unlock(&fsm_pw_lock);
        }
        // Used when numeric output was asked for or no name was found. The id prints as signed, so
        // user 4294967294 becomes U:-2.
        if (name[0] == 0)
            ZrSnprintf(name, ZRSID_NAME_MAX, "%c:%d", *acct_type, static_cast<int32_t>(id));
        return 0;
    }
    if (ptr[1] == 3 && zero_authority(ptr)) {
        r.seek(ZRSID_HEADER);
        uint64_t did = r.be64();
        uint32_t kind = r.be32();
        *acct_type = kind == 1 ? 'D' : kind == 2 ? 'F' : '?';
        ZrSnprintf(name, ZRSID_NAME_MAX, "D:%lu", static_cast<unsigned long>(did));
        return 0;
    }
    return ZR_ENOSYS;
}
