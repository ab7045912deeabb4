// The data-management library pointed at a mount host, and the handles of
// the stand-in manager's file system, for the rows on the real mount.
#pragma once
#include <cstdlib>
#include <string>
#include "tests/fusehost/realmount.h"
#include "zrdmapi/zrdmapi.h"

namespace dmh {

// The file-system id of the stand-in manager's file system as handles carry
// it (its epoch, most significant byte first), and the generation of its
// nodes.
constexpr dm_fsid_t kStandinFsid = __builtin_bswap64(0x5f5e1000ull);
constexpr dm_igen_t kStandinGen = 1;
// Requests made outside any event.
constexpr dm_token_t kNoToken = 0;

// The library's control-device calls go to this host's client while it
// lives; the library forgets its descriptor and caches at both ends.
class DmOnHost {
public:
    explicit DmOnHost(rm::Host *h)
    {
        setenv("QVFS_HOST_SOCKET", h->sock.c_str(), 1);
        zrdmapi_reset_for_tests();
    }
    ~DmOnHost()
    {
        dm_release_dmfd();
        zrdmapi_reset_for_tests();
        unsetenv("QVFS_HOST_SOCKET");
    }
    DmOnHost(const DmOnHost &) = delete;
    DmOnHost &operator=(const DmOnHost &) = delete;
};

// A handle the library allocated, freed with the scope.
struct Handle {
    void *p = nullptr;
    size_t len = 0;
    Handle() = default;
    ~Handle()
    {
        if (p != nullptr)
            dm_handle_free(p, len);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

inline std::string SpecialName(const void *handle, size_t len)
{
    char hex[2 * DM_HANDLE_MAX + 1] = {};
    dm_binary_to_hex(handle, len, hex);
    return std::string("__ZRFS_Handle.") + hex;
}

// The handle of node ino of the stand-in manager's file system.
inline size_t StandinHandle(dm_ino_t ino, dm_handle_t *handle)
{
    dm_fsid_t fsid = kStandinFsid;
    dm_igen_t gen = kStandinGen;
    return dm_make_handle_nocopy(&fsid, &ino, &gen, handle);
}

}  // namespace dmh
