// The site's shared secret on proxy data connections. Any host that reaches
// a listener would otherwise get raw disk I/O, so once the key is handed to
// the client (PxAuthSetKey) both ends announce PX_CAP_AUTH in their connect
// message and prove to each other that they hold it before the server
// answers the connect, with the authentication library's tokens:
//   server -> client  token: the server's fresh challenge
//   client -> server  token: the answer to it, and the client's challenge
//   server -> client  token: the answer to the client's challenge
// then the server's connect answer as without a key. A peer that does not
// announce the bit, answers wrongly or answers an older challenge is
// dropped. Without a key the connect exchange is byte for byte unchanged.
#pragma once
#include <cstdint>
#include "common/qvauthcore.h"
#include "include/zrerror.h"

struct _FsmConnection;

// pc_flags of a client connection: the server's challenge is still to come.
#define PC_AUTHWAIT 0x20u

// Hands the site key to the client (nullptr: no key from now on). Connections
// already made keep what they agreed.
void PxAuthSetKey(const QvfsSecretKey_t *key);
// PX_CAP_AUTH while a key is held, else 0.
uint32_t PxAuthCaps(void);
// Server, on a client's connect message with capabilities peer_caps: 0 when
// no key is held or the client proved it holds the key, else 5 or the
// connection's error (drop it).
[[nodiscard]] ZrError_t PxAuthServe(struct _FsmConnection *fsmcon, uint32_t peer_caps);
// Client, before the first message after its connect: 0 when the server
// proved it holds the key, else 5 or the connection's error (drop it).
[[nodiscard]] ZrError_t PxAuthClient(struct _FsmConnection *fsmcon);
// Reads exactly len bytes from the connection's socket: 0, the receive's
// error, or 8 when the stream ends.
[[nodiscard]] ZrError_t PxRecvExact(struct _FsmConnection *fsmcon, uint8_t *buf, uint32_t len);
