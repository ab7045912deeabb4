// The bodies of the kernel data-management fuzz targets (see harness.h):
// control requests with random codes, sizes and records; handles and the
// special handle name; and the local manager process's answers to the
// forwarded requests. Kernel client code (ZR_KERNEL_BUILD), built with
// harness_kern.cpp.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include "client/dmiglib/dmig.h"
#include "client/linuxif/linuxif.h"
#include "client/misclib/zrmemzone.h"
#include "fuzz/harness.h"
#include "fuzz/seeds.h"
#include "include/zrfsmsg.h"

namespace {

void quiet(const char *) {}

bool ready()
{
    static bool ok = [] {
        linuxif_test_set_log_hook(quiet);
        return zrZoneInit() == ZR_OK;
    }();
    return ok;
}

uint32_t le32(const uint8_t *p) { return DmGet32(p, 4, 0); }

constexpr uint64_t kFsid = 0x0807060504030201ull;

} // namespace

namespace {

// One reader of the local manager process: reads the next request and
// answers it with the fuzz input (status byte, extended error, then the
// record as it returns it). A reply the channel refuses is followed by the
// request as it came, so the requester always gets an answer.
struct Reader {
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<bool> done{false};
    std::thread th;
    Reader(const uint8_t *f_ans, size_t f_n)
    {
        th = std::thread([this, f_ans, f_n] {
            task = linuxif_current();
            std::vector<uint8_t> buf(DMIGFS_MAXBUF);
            if (dmfs_read(kFsid, buf.data(), static_cast<uint32_t>(buf.size())) == ZR_OK) {
                uint32_t len = DmfsHdrLength(buf.data(), buf.size());
                std::vector<uint8_t> rep(buf.begin(), buf.begin() + DMFS_HDR_SIZE);
                if (f_n >= 3) {
                    rep[DMFS_HDR_STATUS] = f_ans[0];
                    rep[DMFS_HDR_EXTERR] = f_ans[1];
                    rep[DMFS_HDR_EXTERR + 1] = f_ans[2];
                    rep.insert(rep.end(), f_ans + 3, f_ans + 3 + std::min<size_t>(f_n - 3, DMIGFS_MAXBUF));
                }
                if (dmfs_read_reply(kFsid, rep.data(), static_cast<uint32_t>(rep.size())) != ZR_OK)
                    (void)dmfs_read_reply(kFsid, buf.data(), len);
            }
            done = true;
        });
        while (task.load() == nullptr)
            std::this_thread::yield();
    }
    ~Reader()
    {
        if (!done)
            linuxif_test_raise_signal(task.load());
        th.join();
    }
};

} // namespace

int FuzzDmigFunc(const uint8_t *data, size_t size)
{
    if (size < 8 || !ready())
        return -1;
    int32_t func = static_cast<int32_t>(le32(data));
    uint32_t want = le32(data + 4) % 2048;
    std::vector<uint8_t> rec(want, 0);
    if (want > 0)
        memcpy(rec.data(), data + 8, std::min<size_t>(want, size - 8));
    ZrError_t err = DmigFunc(func, want ? rec.data() : nullptr, want);
    dmfs_destroy_fsm();
    return static_cast<int>(err);
}

int FuzzDmigHandle(const uint8_t *data, size_t size)
{
    if (size == 0)
        return -1;
    uint64_t fsid = 0, ino = 0;
    uint32_t gen = 0;
    int kind = crack_handle(data, size, &fsid, &ino, &gen);
    if (kind == FILE_HANDLE && (size != DM_FILE_HANDLE_LEN || fsid == 0))
        __builtin_trap();
    std::vector<char> name(data, data + size);
    name.push_back(0);
    ZrError_t err = dmig_crack_special_path(name.data(), &fsid, &ino, &gen);
    if (err == ZR_OK && strlen(name.data()) != DM_SPECIAL_NAME_LEN)
        __builtin_trap();
    return kind | (err == ZR_OK ? 0x10 : 0);
}

int FuzzDmigReplies(const uint8_t *data, size_t size)
{
    if (size < 1 || !ready())
        return -1;
    static const int32_t codes[] = {DMIG_GET_EVENTLIST, DMIG_SET_EVENTLIST, DMIG_ROLL_EVENTFILE,
                                    DMIG_ADD_EVENTENTRY, DMIG_GET_DIR, DMIG_UPDATE_EVENTLIST};
    int32_t code = codes[data[0] % (sizeof codes / sizeof codes[0])];
    uint64_t list;
    if (DmigInitFsm(kFsid, &list) != ZR_OK)
        return -1;
    std::vector<uint8_t> rec(static_cast<size_t>(dmig_func_size(code)), 0);
    // A request that passes the checks: fsid in place, maxevent 40, event
    // 7, directory type 1.
    switch (code) {
    case DMIG_GET_EVENTLIST:
        memcpy(rec.data() + DM_GE_FSID, &kFsid, 8);
        break;
    case DMIG_SET_EVENTLIST:
    case DMIG_UPDATE_EVENTLIST:
        DmPut32(rec.data(), rec.size(), DM_SE_MAXEVENT, 40);
        memcpy(rec.data() + DM_SE_FSID, &kFsid, 8);
        break;
    case DMIG_GET_DIR:
        memcpy(rec.data() + DM_GD_FSID, &kFsid, 8);
        DmPut32(rec.data(), rec.size(), DM_GD_TYPE, DM_EVENT_DIR);
        break;
    default:
        memcpy(rec.data() + DM_RL_FSID, &kFsid, 8);
        DmPut32(rec.data(), rec.size(), DM_RL_EVENT, 7);
        break;
    }
    ZrError_t err;
    {
        Reader reader(data + 1, size - 1);
        err = DmigFunc(code, rec.data(), static_cast<uint32_t>(rec.size()));
    }
    if (code == DMIG_GET_DIR && err == ZR_OK && rec[DM_GD_BUFFER + DM_GD_BUFLEN - 1] != 0)
        __builtin_trap();
    dmfs_destroy_fsm();
    return static_cast<int>(err);
}

namespace {
std::vector<uint8_t> func_seed(int32_t func, uint32_t size, const std::vector<uint8_t> &rec)
{
    std::vector<uint8_t> b(8, 0);
    DmPut32(b.data(), 8, 0, static_cast<uint32_t>(func));
    DmPut32(b.data(), 8, 4, size);
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
}
} // namespace

std::vector<FuzzSeed> dmigfunc_seeds(void)
{
    std::vector<uint8_t> se(DM_SET_EVENTLIST_SIZE, 0);
    DmPut32(se.data(), se.size(), DM_SE_MAXEVENT, 0);
    std::vector<uint8_t> gd(DM_GET_DIR_SIZE, 0);
    DmPut32(gd.data(), gd.size(), DM_GD_TYPE, 2);
    return {
        {"unknown-code", func_seed(6, 0, {}), ZR_ENOTSUPP},
        {"wrong-size", func_seed(DMIG_SET_EVENTLIST, 31, se), ZR_EFAULT},
        {"set-eventlist-maxevent-0", func_seed(DMIG_SET_EVENTLIST, DM_SET_EVENTLIST_SIZE, se), ZR_EINVAL},
        {"get-dir-type-2", func_seed(DMIG_GET_DIR, DM_GET_DIR_SIZE, gd), ZR_EINVAL},
    };
}

std::vector<FuzzSeed> dmighandle_seeds(void)
{
    uint8_t h[DM_HANDLE_MAX];
    uint64_t hlen;
    dmig_make_handle(kFsid, 0x1234, 5, h, &hlen);
    std::string name = DM_SPECIAL_PREFIX;
    static const char d[] = "0123456789abcdef";
    for (int i = 0; i < DM_FILE_HANDLE_LEN; i++) {
        name += d[h[i] >> 4];
        name += d[h[i] & 0xF];
    }
    return {
        {"file-handle", std::vector<uint8_t>(h, h + 24), FILE_HANDLE},
        {"fs-handle", std::vector<uint8_t>(h, h + 8), FILESYSTEM_HANDLE},
        {"special-name", std::vector<uint8_t>(name.begin(), name.end()), BAD_HANDLE | 0x10},
    };
}

std::vector<FuzzSeed> dmigreplies_seeds(void)
{
    std::vector<uint8_t> ok = {4, 0, 0, 0};                 // get-dir answered with an empty record
    std::vector<uint8_t> refused = {3, 255, ZR_EACCES, 0};  // roll refused by the manager
    std::vector<uint8_t> dir(4 + DM_GET_DIR_SIZE, 'd');     // get-dir with an unterminated path
    dir[0] = 4;
    dir[1] = dir[2] = dir[3] = 0;
    return {
        {"get-dir", ok, ZR_OK},
        {"roll-refused", refused, ZR_EACCES},
        {"get-dir-unterminated", dir, ZR_OK},
    };
}
