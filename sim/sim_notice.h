// The stand-in manager's change notices and cookie flush. A node operation
// that changes a node sends a node-change notice to every other kernel
// client connection (the one that asked learns from its reply); tests send
// the other notices themselves. A kernel client releases cookies in two
// steps: an intent announcing a batch, then a commit naming those it still
// gives up (a slot zeroed between the two keeps its cookie). Test and demo
// tool only.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include "include/zrnotice.h"
#include "include/zrvoprec.h"

// Per manager: what the cookie flush did, by client connection.
struct SimFlushState {
    std::map<int, std::set<uint64_t>> announced;    // intents not yet committed
    std::vector<uint64_t> released;                 // committed, in order
    std::vector<uint64_t> kept;                     // announced but withdrawn by the commit
    size_t intents = 0;
    size_t commits = 0;
    // A commit for cookies no intent announced is refused with this error.
    uint16_t unannounced_error = 22;
};

// The notices, encoded through their one field list.
std::vector<uint8_t> SimNodeChangeMsg(uint64_t cookie, uint64_t seqno, uint16_t valid_mask,
                                      const VopGetattrV4D_t &attrs, uint64_t flags = 0);
std::vector<uint8_t> SimOpenChangeMsg(uint64_t cookie, uint64_t seqno, uint16_t shared_flags);
std::vector<uint8_t> SimFsChangeMsg(uint64_t eventset);
std::vector<uint8_t> SimPartChangeMsg(const TokenPartChgD_t &p);
// The node-change notice of a namespace change: every attribute, and the
// child count only for a removal (nchildren 0 means the node is gone), and
// the name purge for a node that was renamed.
std::vector<uint8_t> SimNamespaceChangeMsg(uint64_t cookie, const VopGetattrV4D_t &attrs, bool removed,
                                           bool renamed = false);
