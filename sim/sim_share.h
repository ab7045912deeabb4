// The stand-in manager's open sharing between kernel clients: which client
// connections hold each file open, and for what. Before a client opens a
// file that another connection holds for writing, or opens it for writing
// while another holds it at all, the manager revokes the other opens (an
// open-change notice with the revoke and sharing bits) and waits, bounded,
// for each to be answered by an open return or a close: the other client
// has then written back what it had buffered and dropped what it cached, so
// the opener reads what the disks hold. The opener's connection is served
// meanwhile: its client may be answering a revoke of its own, sent to it by
// another opener that waits on it in turn. While two or more connections
// hold a file and one of them writes, the revokes and every open and close
// answer carry the shared-write bit: each client then moves the file's data
// straight to and from the disks. Test and demo tool only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include "include/zrfsmsg.h"

class SimServer;

class SimShare {
public:
    // A node message from a kernel client connection, before it is answered
    // (open, close, open return; others are ignored). An open that must
    // revoke others waits here for their answers; whatever its connection
    // brings meanwhile is served by serve_one, which reads and answers one
    // message of it. False when serve_one found the connection ended: the
    // open is then not taken.
    bool Seen(SimServer &srv, const std::vector<uint8_t> &req, const zrfsmsg_t &h, int conn,
              const std::function<bool()> &serve_one);
    // A node message's answer: a create that also opened the new file for
    // its client leaves that client holding it for writing.
    void Answered(const std::vector<uint8_t> &reply, const zrfsmsg_t &h, int conn);
    // A connection ended: its opens are gone.
    void Forget(int conn);
    // The sharing bits of an open or close answer to conn: 0x1 when another
    // connection holds the file, and 0x2 as well when one of them, or conn
    // itself, holds it for writing: then no client may cache its data.
    uint16_t Sharing(uint64_t cookie, int conn);
    // Revokes sent, and those not answered within the bound.
    size_t Revokes();
    size_t Unanswered();

private:
    // A connection's one open of a file (present while it holds one).
    struct Hold {
        bool write = false;
        bool revoked = false;       // a revoke waits for its answer
    };
    bool Open(SimServer &srv, uint64_t cookie, bool write, int conn, const std::function<bool()> &serve_one);
    bool Revoked(uint64_t cookie, const std::vector<int> &asked);   // mu_ held
    void Wake();                                                    // mu_ held
    std::mutex mu_;     // guards everything below
    std::set<int> wakers_;      // an event descriptor per waiting open
    std::map<uint64_t, std::map<int, Hold>> holds_;     // cookie -> connection -> hold
    size_t revokes_ = 0;
    size_t unanswered_ = 0;
};
