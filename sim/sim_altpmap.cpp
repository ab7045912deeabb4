// The stand-in alternate port map.
#include "sim/sim_altpmap.h"
#include <chrono>
#include <thread>
#include "libfsmcomm/fsmconnect.h"

// Handles one exchange per connection: the greeting goes out, one fixed-size request comes in, and
// at most one reply follows.
void SimAltPmap::Serve(int fd)
{
    uint8_t rec[ALTPMAP_SIZE];
    altpmap_t a = {};
    if (!greet.load()) {
        SimMarkSilent(fd);
        ReadFull(fd, rec, sizeof rec);  // hold the connection until the client goes
        return;
    }
    a.opcode = ALTPMAP_OPCODE(greeting_kind.load());
    a.param[0] = greeting_param0.load();
    altpmap_encode(&a, rec);
    if (!SendAll(fd, rec, sizeof rec))
        return;
    if (ReadFull(fd, rec, sizeof rec) != sizeof rec)
        return;
    altpmap_decode(rec, &a);
    SimMsg m;
    m.code = a.opcode;
    m.msgclass = 0;
    // Keeps just the low byte of the opcode; code above holds it whole.
    m.type = static_cast<uint8_t>(a.opcode);
    m.raw = true;
    m.bytes.assign(rec, rec + sizeof rec);
    // Recorded before the scripted action is looked up, so a request that then gets no reply is
    // still on record.
    Record(std::move(m));
    // Zeroed first, so a request matching neither lookup below, such as "ZRFS" asked over UDP, is
    // answered with port 0.
    altpmap_t r = {};
    r.opcode = ALTPMAP_OPCODE(reply_kind.load());
    if (a.opcode == ALTPMAP_OPCODE(ALTPMAP_REQUEST) && a.param[0] == ALTPMAP_PROG_ZRFS &&
        a.param[1] == ALTPMAP_VERS_ZRFS && a.param[2] == ALTPMAP_PROTO_TCP)
        r.param[0] = pm_port.load();
    if (a.opcode == ALTPMAP_OPCODE(ALTPMAP_REQUEST) && a.param[0] == ALTPMAP_PROG_ZRFS_HB &&
        a.param[1] == ALTPMAP_VERS_ZRFS && a.param[2] == ALTPMAP_PROTO_UDP)
        r.param[0] = hb_port.load();
    altpmap_encode(&r, rec);
    int delay = 0;
    SimAction act = Action(a.opcode, &delay);
    if (act == SIM_CLOSE || act == SIM_DROP)
        return;
    if (act == SIM_SHORT) {
        // Half a record, so a client waiting for a full one comes up short.
        SendAll(fd, rec, sizeof rec / 2);
        return;
    }
    if (act == SIM_DELAY)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    SendAll(fd, rec, sizeof rec);
}
