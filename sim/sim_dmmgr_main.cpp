// sim_dmmgr: the stand-in local data-management manager process. It
// registers for one file system through the control device, reads the
// channel with several threads (answering forwarded requests, reporting
// outcomes) and writes the events it is told to, one after another.
//
//   sim_dmmgr -i ID [-e EVENT,...] [-r READERS] [-x exit|long|badoffset] [-d DIR] [-l SOCKET]
//
// ID is the file system's id in hexadecimal. Every step is reported on
// standard output, one line each: "registered", "request FUNC COOKIE",
// "reply ERRNO", "outcome COOKIE STATUS EXTERR", "written EVENT ERRNO",
// "done". Faults: exit (the first request read is never answered: the
// process ends), long (a reply longer than its request first), badoffset
// (each event is written with its data inside the event header). The
// process ends when its standard input closes. With -d, event-file entries
// the kernel forwards are appended to the event files in DIR, named as the
// policy library names them ("entry ERRNO"); a failed append is answered
// with that errno; the event-directory request is answered with DIR
// ("dir DIR"). With -l, the client events the stand-in manager hands
// over on SOCKET ("listening" once it listens) are written through the
// channel, each answered with its outcome's error ("handed EVENT ERROR");
// the process then runs until it is stopped, as a manager's service does.
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "include/zrdmevent.h"
#include "include/zrerror.h"
#include "libutil/zrioctl.h"
#include "qvpolicy/lib/qvpold.h"
#include "sim/sim_dmmgr.h"

namespace {

std::mutex g_out;
std::string g_fault;
std::string g_evdir;

// Outcomes read, by cookie, for the writers of handed-over events.
std::mutex g_omu;
std::condition_variable g_ocv;
std::map<uint64_t, uint16_t> g_outcomes;    // the outcome's error, 0 for none

std::string event_file(uint64_t fsid, uint32_t event)
{
    char path[4096];
    if (event_to_entry_size(static_cast<dm_eventtype_t>(event)) == 0 ||
        candidate_file_path(g_evdir.c_str(), fsid, static_cast<dm_eventtype_t>(event), "", path, sizeof path) != 0)
        return "";
    return path;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(g_out);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

// Each reader has a descriptor of its own: a descriptor carries one
// request at a time.
void reader(SimDmChannel ch)
{
    ch.fd = ZrIoctlOpen(ZRFSCTL_DEVICE, 2);
    if (ch.fd < 0) {
        say("open %d", errno);
        return;
    }
    std::vector<uint8_t> buf(8168);
    for (;;) {
        int rc = ch.Call(101, buf.data(), static_cast<uint32_t>(buf.size()));
        if (rc != 0) {
            if (rc == EINTR)
                continue;
            say("read %d", rc);
            return;
        }
        uint32_t len = DmfsHdrLength(buf.data(), buf.size());
        uint16_t sub = DmGet16(buf.data(), len, DMFS_HDR_SUBTYPE);
        uint64_t cookie = DmGet64(buf.data(), len, DMFS_HDR_COOKIE);
        if (sub == 104) {
            uint16_t exterr = DmGet16(buf.data(), len, DMFS_HDR_EXTERR);
            say("outcome %" PRIu64 " %u %u", cookie, buf[DMFS_HDR_STATUS], exterr);
            std::lock_guard<std::mutex> g(g_omu);
            g_outcomes[cookie] = buf[DMFS_HDR_STATUS] == 0 ? 0 : exterr;
            g_ocv.notify_all();
            continue;
        }
        say("request %u %" PRIu64, sub, cookie);
        if (g_fault == "exit") {
            // Gone without a word: the kernel offers the request again at
            // the next registration.
            fflush(stdout);
            _exit(0);
        }
        if (g_fault == "long") {
            std::vector<uint8_t> longer(buf.begin(), buf.begin() + len);
            longer.resize(len + 8, 0);
            say("reply %d", ch.Call(102, longer.data(), static_cast<uint32_t>(longer.size())));
        }
        if (!g_evdir.empty() && sub == DMIG_GET_DIR && len >= size_t{DMFS_HDR_SIZE} + DM_GET_DIR_SIZE &&
            g_evdir.size() < DM_GD_BUFLEN) {
            // The event directory is the one entries are appended in.
            memset(buf.data() + DMFS_HDR_SIZE + DM_GD_BUFFER, 0, DM_GD_BUFLEN);
            memcpy(buf.data() + DMFS_HDR_SIZE + DM_GD_BUFFER, g_evdir.data(), g_evdir.size());
            say("dir %s", g_evdir.c_str());
        }
        if (!g_evdir.empty() && sub == DMIG_ADD_EVENTENTRY) {
            int erc = SimDmAppendEventEntry(buf.data(), len, event_file);
            say("entry %d", erc);
            if (erc != 0) {
                buf[DMFS_HDR_STATUS] = 255;
                DmPut16(buf.data(), len, DMFS_HDR_EXTERR, static_cast<uint16_t>(erc));
            }
        }
        // The request's record comes back as it is.
        say("reply %d", ch.Call(102, buf.data(), len));
    }
}

// One connection of the stand-in manager: each event written in turn on a
// descriptor of its own, answered once its outcome has been read.
void handover(SimDmChannel ch, int cfd)
{
    // Cookies of their own, above the ones of the events given with -e.
    static std::atomic<uint64_t> next_cookie{uint64_t{1} << 40};
    ch.fd = ZrIoctlOpen(ZRFSCTL_DEVICE, 2);
    if (ch.fd < 0)
        say("open %d", errno);
    std::vector<uint8_t> m;
    while (ch.fd >= 0 && SimDmTakeHandOver(cfd, &m)) {
        uint64_t cookie = next_cookie++;
        DmPut64(m.data(), m.size(), DMFS_HDR_COOKIE, cookie);
        uint64_t set = DmGet64(m.data(), m.size(), DMFS_EVH_EVENTSET);
        int rc = ch.Call(103, m.data(), static_cast<uint32_t>(m.size()));
        uint16_t err = ZR_EIO;
        if (rc == 0) {
            // The write returns once a reader took the outcome; that reader
            // may not have noted it yet.
            std::unique_lock<std::mutex> g(g_omu);
            g_ocv.wait(g, [&] { return g_outcomes.count(cookie) != 0; });
            err = g_outcomes[cookie];
            g_outcomes.erase(cookie);
        }
        say("handed %d %u", set != 0 ? __builtin_ctzll(set) : -1, err);
        if (!SimDmAnswerHandOver(cfd, err))
            break;
    }
    if (ch.fd >= 0)
        ZrIoctlClose(ch.fd);
    close(cfd);
}

void listener(SimDmChannel ch, int lfd)
{
    for (;;) {
        int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            say("accept %d", errno);
            return;
        }
        std::thread(handover, ch, cfd).detach();
    }
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t id = 0;
    int readers = 2;
    std::vector<int> events;
    std::string listen_path;
    int opt;
    while ((opt = getopt(argc, argv, "i:e:r:x:d:l:")) != -1) {
        switch (opt) {
        case 'i': id = strtoull(optarg, nullptr, 16); break;
        case 'r': readers = atoi(optarg); break;
        case 'x': g_fault = optarg; break;
        case 'd': g_evdir = optarg; break;
        case 'l': listen_path = optarg; break;
        case 'e': {
            std::stringstream ss(optarg);
            std::string item;
            while (std::getline(ss, item, ','))
                events.push_back(atoi(item.c_str()));
            break;
        }
        default:
            fprintf(stderr, "usage: sim_dmmgr -i ID [-e EVENT,...] [-r READERS] [-x exit|long|badoffset] [-d DIR] "
                            "[-l SOCKET]\n");
            return 2;
        }
    }
    SimDmChannel ch;
    uint8_t be[8];
    for (int i = 0; i < 8; i++)
        be[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
    memcpy(&ch.fsid, be, 8);
    ch.fd = ZrIoctlOpen(ZRFSCTL_DEVICE, 2);
    if (ch.fd < 0) {
        say("open %d", errno);
        return 1;
    }
    uint64_t list = 0;
    int rc = ch.Register(&list);
    if (rc != 0) {
        say("register %d", rc);
        return 1;
    }
    say("registered");
    for (int i = 0; i < readers; i++)
        std::thread(reader, ch).detach();
    if (!listen_path.empty()) {
        int lfd = SimDmHandOverListen(listen_path);
        if (lfd < 0) {
            say("listen %d", errno);
            return 1;
        }
        std::thread(listener, ch, lfd).detach();
        say("listening");
    }
    for (int ev : events) {
        SimDmEventDesc s;
        s.event = ev;
        if (ev == 10) {
            s.ino2 = 0x99;
            s.name1 = "old-name";
            s.name2 = "new-name";
        }
        std::vector<uint8_t> m = SimDmEventMsg(s);
        if (g_fault == "badoffset")
            DmPut32(m.data(), m.size(), DMFS_EVH_DATA_OFFSET, 8);
        DmPut64(m.data(), m.size(), DMFS_HDR_COOKIE, static_cast<uint64_t>(ev));
        say("written %d %d", ev, ch.Call(103, m.data(), static_cast<uint32_t>(m.size())));
    }
    say("done");
    if (!listen_path.empty()) {
        for (;;)
            pause();
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
