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

// Each target turns its input into a request, a handle or a message, runs the kernel code on the
// calling thread and returns its result, or -1 when the input is too short or the set-up fails.
// Requests that need an answer from the manager get one from a helper thread: FuzzDmigReplies uses
// one Reader, FuzzDmigWrite two Loopers. The helpers are joined by their destructors, and only
// then are results checked and the channel for kFsid torn down, so nothing carries over to the
// next input.
void quiet(const char *) {}

// The initialiser runs once per process; a failure is kept and makes the targets that ask return
// -1 from then on.
bool ready()
{
    static bool ok = [] {
        linuxif_test_set_log_hook(quiet);
        return zrZoneInit() == ZR_OK;
    }();
    return ok;
}

uint32_t le32(const uint8_t *p) { return DmGet32(p, 4, 0); }

// The channel is opened and read under this number, and the same bytes are copied into the records
// in host order, so both sides must use this one constant.
constexpr uint64_t kFsid = 0x0807060504030201ull;

} // namespace

namespace {

// One reader of the local manager process: reads the next request and
// answers it with the fuzz input (status byte, extended error, then the
// record as it returns it). A reply the channel refuses is followed by the
// request as it came, so the requester always gets an answer.
struct Reader {
    // Set by the thread itself and awaited by the constructor, so the destructor has a task to
    // signal.
    std::atomic<linuxif_task *> task{nullptr};
    std::atomic<bool> done{false};
    std::thread th;
    // The answer is captured as a pointer, not copied, so the input must outlive the Reader.
    Reader(const uint8_t *f_ans, size_t f_n)
    {
        th = std::thread([this, f_ans, f_n] {
            task = linuxif_current();
            std::vector<uint8_t> buf(DMIGFS_MAXBUF);
            if (dmfs_read(kFsid, buf.data(), static_cast<uint32_t>(buf.size())) == ZR_OK) {
                // Taken from the header as read, because the fallback below sends back exactly
                // this many bytes.
                uint32_t len = DmfsHdrLength(buf.data(), buf.size());
                // Starting from the request's own header keeps the fields that tie the reply to
                // its request; only the status and the extended error are replaced.
                std::vector<uint8_t> rep(buf.begin(), buf.begin() + DMFS_HDR_SIZE);
                // With fewer than three bytes the header goes back unchanged and without a record.
                if (f_n >= 3) {
                    rep[DMFS_HDR_STATUS] = f_ans[0];
                    rep[DMFS_HDR_EXTERR] = f_ans[1];
                    rep[DMFS_HDR_EXTERR + 1] = f_ans[2];
                    // The cap covers the record alone, so a reply can exceed DMIGFS_MAXBUF by the
                    // header and the channel's length check is reached too.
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
        // A request refused before it is forwarded leaves the thread waiting in dmfs_read; without
        // the signal the join would hang.
        if (!done)
            linuxif_test_raise_signal(task.load());
        th.join();
    }
};

} // namespace

// Input is a 4-byte code, a 4-byte size and the record. The size is taken modulo 2048, so 2053
// gives a 5-byte record; bytes the input lacks are zero, and a size of 0 passes a null pointer.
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
    // A file handle is 24 to 64 bytes whose big-endian fid length, after the
    // file-system id, says length - 10.
    if (kind == FILE_HANDLE) {
        ZrByteReader r(data, size);
        r.seek(8);
        // For a 24-byte handle the field at offset 8 must read 14.
        if (size < DM_FILE_HANDLE_LEN || size > DM_HANDLE_MAX || fsid == 0 || r.be16() != size - 10)
            __builtin_trap();
    }
    // The input has no terminator of its own, so one is added. A zero byte inside the input ends
    // the name earlier, which is why the check below uses strlen and not size.
    std::vector<char> name(data, data + size);
    name.push_back(0);
    ZrError_t err = dmig_crack_special_path(name.data(), &fsid, &ino, &gen);
    if (err == ZR_OK && strlen(name.data()) != DM_SPECIAL_NAME_LEN)
        __builtin_trap();
    // Bit 0x10 reports the special name on top of the handle's kind, so one result covers both
    // parsers.
    return kind | (err == ZR_OK ? 0x10 : 0);
}

int FuzzDmigReplies(const uint8_t *data, size_t size)
{
    if (size < 1 || !ready())
        return -1;
    // Byte 0 indexes this table modulo its six entries: 3 picks DMIG_ADD_EVENTENTRY and 4
    // DMIG_GET_DIR. The seeds depend on the order.
    static const int32_t codes[] = {DMIG_GET_EVENTLIST, DMIG_SET_EVENTLIST, DMIG_ROLL_EVENTFILE,
                                    DMIG_ADD_EVENTENTRY, DMIG_GET_DIR, DMIG_UPDATE_EVENTLIST};
    int32_t code = codes[data[0] % (sizeof codes / sizeof codes[0])];
    uint64_t list;
    // The channel must exist before the Reader starts, since its thread reads from it at once.
    if (DmigInitFsm(kFsid, &list) != ZR_OK)
        return -1;
    // Sized by the code's own table entry, so the size check passes and the request gets as far as
    // the channel.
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
    // Covers DMIG_ROLL_EVENTFILE and DMIG_ADD_EVENTENTRY, which are filled at the same offsets.
    default:
        memcpy(rec.data() + DM_RL_FSID, &kFsid, 8);
        DmPut32(rec.data(), rec.size(), DM_RL_EVENT, 7);
        break;
    }
    ZrError_t err;
    {
        // The reader has to be running before the request, which waits for its answer. The inner
        // scope joins it before the record is checked and the channel destroyed.
        Reader reader(data + 1, size - 1);
        err = DmigFunc(code, rec.data(), static_cast<uint32_t>(rec.size()));
    }
    // Whatever the manager sent, an accepted path must end in a zero byte; the
    // get-dir-unterminated seed fills the whole record with 'd' to test this.
    if (code == DMIG_GET_DIR && err == ZR_OK && rec[DM_GD_BUFFER + DM_GD_BUFLEN - 1] != 0)
        __builtin_trap();
    dmfs_destroy_fsm();
    return static_cast<int>(err);
}

namespace {
// The size word is independent of the record's real length, so a seed can announce 31 bytes and
// carry a full record.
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
    // Spells the handle as two lower-case hex digits a byte, high half first, so 0x1A becomes
    // "1a".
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
    // The first byte picks the request, the next is the status and the last two are the extended
    // error, low byte first.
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

namespace {

// A thread of this process stopped by a signal once its loop should end.
struct Looper {
    std::atomic<linuxif_task *> task{nullptr};
    // Checked between steps only; a step that is blocked has to be woken by the signal.
    std::atomic<bool> stop{false};
    std::thread th;
    template <typename F> explicit Looper(F f_step)
    {
        th = std::thread([this, f_step] {
            task = linuxif_current();
            while (!stop) {
                // A signal left pending would interrupt the next wait as well, so it is cleared
                // before the loop tests stop again.
                if (f_step() == ZR_EINTR)
                    linuxif_test_clear_signal(task.load());
            }
        });
        while (task.load() == nullptr)
            std::this_thread::yield();
    }
    ~Looper()
    {
        // The flag goes up before the signal. The other way round, the thread could clear the
        // signal, find stop still false and block again with nothing left to wake it.
        stop = true;
        linuxif_test_raise_signal(task.load());
        th.join();
    }
};

ZrError_t dmig_rec(int32_t f_func, std::vector<uint8_t> &f_rec)
{
    return DmigFunc(f_func, f_rec.data(), static_cast<uint32_t>(f_rec.size()));
}

} // namespace

// A message the local manager process writes: a session holds every
// disposition and answers at once, a reader takes the outcome; the write
// must always come back, and its outcome must have been read.
int FuzzDmigWrite(const uint8_t *data, size_t size)
{
    if (!ready())
        return -1;
    DmigFsMsghInit();
    uint64_t list;
    if (DmigInitFsm(kFsid, &list) != ZR_OK)
        return -1;
    std::vector<uint8_t> cs(DM_CREATE_SESS_SIZE, 0);
    (void)dmig_rec(DMIG_CREATE_SESS, cs);
    // The kernel writes the new session's id into the record; the calls below use it.
    uint32_t sid = DmGet32(cs.data(), cs.size(), DM_CS_NEW);
    std::vector<uint8_t> sd(DM_SET_DISP_SIZE, 0);
    DmPut32(sd.data(), sd.size(), DM_SD_SID, sid);
    DmPut32(sd.data(), sd.size(), DM_SD_MAXEVENT, DM_EVENT_MAX);
    DmPut32(sd.data(), sd.size(), DM_SD_HANDLE_LEN, DM_FSHANDLE_LEN);
    DmPut64(sd.data(), sd.size(), DM_SD_EVENTSET, DM_FS_EVENT_MASK);
    memcpy(sd.data() + DM_SD_HANDLE, &kFsid, 8);
    (void)dmig_rec(DMIG_SET_DISP, sd);
    // A plain int is enough: only the reader thread writes it, and it is read here after the join.
    // It stands outside the scope because the lambda holds a reference to it.
    int outcomes = 0;
    ZrError_t err;
    {
        Looper responder([sid] {
            std::vector<uint8_t> buf(4096), ge(DM_GET_EVENTS_SIZE, 0);
            DmPut32(ge.data(), ge.size(), DM_GEV_SID, sid);
            DmPut32(ge.data(), ge.size(), DM_GEV_FLAGS, 1);
            DmPut64(ge.data(), ge.size(), DM_GEV_BUFLEN, buf.size());
            DmPut64(ge.data(), ge.size(), DM_GEV_BUFP, reinterpret_cast<uintptr_t>(buf.data()));
            ZrError_t e = dmig_rec(DMIG_GET_EVENTS, ge);
            int32_t tok = static_cast<int32_t>(DmGet32(buf.data(), buf.size(), DM_EVMSG_TOKEN));
            // The buffer starts zeroed, so the token stays 0 when nothing was delivered, and only
            // a positive one gets a response.
            if (e == ZR_OK && tok > 0) {
                std::vector<uint8_t> re(DM_RESPOND_EVENT_SIZE, 0);
                DmPut32(re.data(), re.size(), DM_RE_SID, sid);
                DmPut32(re.data(), re.size(), DM_RE_TOKEN, static_cast<uint32_t>(tok));
                DmPut16(re.data(), re.size(), DM_RE_RESPONSE, DM_RESP_CONTINUE);
                (void)dmig_rec(DMIG_RESPOND_EVENT, re);
            }
            // Returns the result of the wait, not of the response, so that Looper sees ZR_EINTR
            // and clears the signal.
            return e;
        });
        Looper reader([&outcomes] {
            std::vector<uint8_t> buf(DMIGFS_MAXBUF);
            ZrError_t e = dmfs_read(kFsid, buf.data(), static_cast<uint32_t>(buf.size()));
            // Other messages on the channel, such as forwarded requests, are read and dropped
            // without being counted.
            if (e == ZR_OK && DmGet16(buf.data(), buf.size(), DMFS_HDR_SUBTYPE) == DMIGFS_OUTCOME)
                outcomes++;
            return e;
        });
        std::vector<uint8_t> m(data, data + size);
        err = DmigFsFunc(nullptr, kFsid, DMIG_EVENT_CLASS, DMIGFS_WRITE, m.data(), static_cast<uint32_t>(m.size()),
                         0);
    }
    // Counted once the readers are joined: the writer is woken as its outcome
    // is taken, before the reader's read has returned to count it.
    if (err == ZR_OK && outcomes != 1)
        __builtin_trap();
    // Undoes the set-up in reverse: session, channel, then the message state.
    dmig_drop_all_sessions();
    dmfs_destroy_fsm();
    DmigFsMsghFreeAll();
    return static_cast<int>(err);
}

std::vector<FuzzSeed> dmigwrite_seeds(void)
{
    // Builds a zeroed message of total bytes with its header, event set and the offset and length
    // of its data. These are not checked against each other, so the bad-offset seed can point at
    // byte 8, inside the header.
    auto msg = [](uint64_t set, uint32_t off, uint32_t len, uint32_t total) {
        std::vector<uint8_t> m(total, 0);
        DmfsHdrEncode(m.data(), m.size(), total, DMIG_EVENT_CLASS, 0, DMIG_CLI_EVENT_SUBTYPE, 0, 0);
        DmPut64(m.data(), m.size(), DMFS_EVH_EVENTSET, set);
        DmPut32(m.data(), m.size(), DMFS_EVH_DATA_OFFSET, off);
        DmPut32(m.data(), m.size(), DMFS_EVH_DATA_LENGTH, len);
        return m;
    };
    std::vector<uint8_t> rename = msg(1ull << DM_EVENT_RENAME, 40, DMIG_CLI_RENAME_SIZE, 40 + DMIG_CLI_RENAME_SIZE);
    std::vector<uint8_t> destroy = msg(1ull << 20, 40, DMIG_CLI_DESTROY_SIZE, 40 + DMIG_CLI_DESTROY_SIZE);
    DmPut64(destroy.data(), destroy.size(), 40, 0x1234);
    return {
        {"rename", rename, ZR_OK},
        {"destroy", destroy, ZR_OK},
        {"short", std::vector<uint8_t>(10, 0), ZR_EINVAL},
        {"bad-offset", msg(1ull << 16, 8, 32, 72), ZR_OK},
    };
}
