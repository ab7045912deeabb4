// sim_dmmgr: the stand-in local data-management manager process. It
// registers for one file system through the control device, reads the
// channel with several threads (answering forwarded requests, reporting
// outcomes) and writes the events it is told to, one after another.
//
//   sim_dmmgr -i ID [-e EVENT,...] [-r READERS] [-x exit|long|badoffset] [-d DIR]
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
// ("dir DIR").
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "include/zrdmevent.h"
#include "libutil/zrioctl.h"
#include "qvpolicy/lib/qvpold.h"
#include "sim/sim_dmmgr.h"

namespace {

std::mutex g_out;
std::string g_fault;
std::string g_evdir;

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
            say("outcome %" PRIu64 " %u %u", cookie, buf[DMFS_HDR_STATUS], DmGet16(buf.data(), len, DMFS_HDR_EXTERR));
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

} // namespace

int main(int argc, char **argv)
{
    uint64_t id = 0;
    int readers = 2;
    std::vector<int> events;
    int opt;
    while ((opt = getopt(argc, argv, "i:e:r:x:d:")) != -1) {
        switch (opt) {
        case 'i': id = strtoull(optarg, nullptr, 16); break;
        case 'r': readers = atoi(optarg); break;
        case 'x': g_fault = optarg; break;
        case 'd': g_evdir = optarg; break;
        case 'e': {
            std::stringstream ss(optarg);
            std::string item;
            while (std::getline(ss, item, ','))
                events.push_back(atoi(item.c_str()));
            break;
        }
        default:
            fprintf(stderr, "usage: sim_dmmgr -i ID [-e EVENT,...] [-r READERS] [-x exit|long|badoffset] [-d DIR]\n");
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
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
