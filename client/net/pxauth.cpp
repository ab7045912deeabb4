// The mutual challenge of proxy data connections (see zrpxauth.h).
#include "client/net/zrpxauth.h"
#include "client/vfs/debuglog.h"
#include "client/net/fsmcom.h"
#include "client/net/zrpxinfo.h"
#include "client/net/zrsock.h"

namespace {

// This lock guards g_key and g_have_key as a pair, so a reader can't find the flag set beside a
// half-written key.
zrspinlock_t g_key_lock = LINUXIF_SPINLOCK_INITIALIZER;
QvfsSecretKey_t g_key;
bool g_have_key = false;

// A copy of the key, so no lock is held over the network.
bool key_copy(QvfsSecretKey_t *f_out)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_key_lock, &fl);
    bool have = g_have_key;
    // When no key is set f_out stays untouched, so callers must look at the result before using
    // it.
    if (have)
        *f_out = g_key;
    linuxif_spinunlock_irqrestore(&g_key_lock, fl);
    return have;
}

// A challenge nobody can have answered before: the time and 32 random bits.
ZrError_t fresh_challenge(qvfs_auth_token_t *f_t)
{
    uint32_t rnd = 0;
    if (linuxif_get_random_bytes(&rnd, sizeof rnd) != 0)
        return ZR_EIO;
    f_t->version = QVAUTH_TOKEN_VERSION;
    f_t->timestamp = linuxif_get_seconds();
    // The cast widens the time before the shift, which puts it in the upper half: time 0x3E8 with
    // random 0xABCD1234 gives 0x000003E8ABCD1234.
    f_t->signature1 = static_cast<uint64_t>(f_t->timestamp) << 32 | rnd;
    return ZR_OK;
}

// Tokens go out under the send lock: a heartbeat never splits them.
ZrError_t send_token(FsmConnection_t *f_fsmcon, const qvfs_auth_token_t *f_t)
{
    uint8_t b[QVAUTH_TOKEN_SIZE];
    auth_token_encode(f_t, b);
    SockInstance_t *inst;
    if (ZrRefSock(f_fsmcon, &inst) != ZR_OK)
        return ZR_ENOTCONN;
    ZrError_t err = zrAcqWriteLock(&f_fsmcon->fc_socklock, ZR_LOCK_NOINTR);
    if (err == ZR_OK) {
        // The socket pointer is tested under the send lock, because the reference keeps the
        // instance but does not promise that it has a socket.
        err = inst->si_socket != nullptr ? MdSockSendSimple(inst->si_socket, b, sizeof b) : ZR_ENOTCONN;
        zrRelLock(&f_fsmcon->fc_socklock);
    }
    (void)ZrDeRefSock(f_fsmcon, inst);
    return err;
}

ZrError_t recv_token(FsmConnection_t *f_fsmcon, qvfs_auth_token_t *f_t)
{
    uint8_t b[QVAUTH_TOKEN_SIZE];
    ZrError_t err = PxRecvExact(f_fsmcon, b, sizeof b);
    // A failed receive leaves f_t as it was; judging the token is left to the callers.
    if (err == ZR_OK)
        auth_token_decode(b, f_t);
    return err;
}

ZrError_t refuse(FsmConnection_t *f_fsmcon, const char *f_role, const char *f_why)
{
    sLog(4, "ZRFS: Disk Proxy %s at %s %s, disconnecting", f_role, f_fsmcon->fc_ipaddr, f_why);
    return ZR_EACCES;
}

} // namespace

// A null key withdraws the current one: the flag drops and the bytes are wiped in the same lock
// hold. Exchanges already under way go on with their own copy.
void PxAuthSetKey(const QvfsSecretKey_t *f_key)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_key_lock, &fl);
    g_have_key = f_key != nullptr;
    if (f_key != nullptr)
        g_key = *f_key;
    else
        auth_wipe(&g_key, sizeof g_key);
    linuxif_spinunlock_irqrestore(&g_key_lock, fl);
}

uint32_t PxAuthCaps(void)
{
    linuxif_irqflags_t fl;
    linuxif_spinlock_irqsave(&g_key_lock, &fl);
    bool have = g_have_key;
    linuxif_spinunlock_irqrestore(&g_key_lock, fl);
    return have ? PX_CAP_AUTH : 0;
}

ZrError_t PxAuthServe(FsmConnection_t *f_fsmcon, uint32_t f_peer_caps)
{
    QvfsSecretKey_t key;
    // Without a site key there is no challenge and the client passes.
    if (!key_copy(&key))
        return ZR_OK;
    ZrError_t err = ZR_OK;
    qvfs_auth_token_t t = {}, r = {};
    if (!(f_peer_caps & PX_CAP_AUTH)) {
        err = refuse(f_fsmcon, "Client", "does not hold the site key");
    } else if ((err = fresh_challenge(&t)) == ZR_OK && (err = send_token(f_fsmcon, &t)) == ZR_OK &&
               (err = recv_token(f_fsmcon, &r)) == ZR_OK) {
        // The client's token carries two things, its answer to t.signature1 and a challenge of its
        // own, which is why r is then answered in place and sent back.
        if (!auth_token_valid(&key, &r, t.signature1)) {
            err = refuse(f_fsmcon, "Client", "failed the site key challenge");
        } else {
            auth_answer_token(&key, &r);
            err = send_token(f_fsmcon, &r);
        }
    }
    auth_wipe(&key, sizeof key);
    return err;
}

ZrError_t PxAuthClient(FsmConnection_t *f_fsmcon)
{
    QvfsSecretKey_t key;
    if (!key_copy(&key))
        return refuse(f_fsmcon, "Server", "challenged after the site key was withdrawn");
    qvfs_auth_token_t t = {};
    ZrError_t err = recv_token(f_fsmcon, &t);
    if (err == ZR_OK && t.version != QVAUTH_TOKEN_VERSION)
        err = refuse(f_fsmcon, "Server", "does not hold the site key");
    uint64_t mine = 0;
    if (err == ZR_OK) {
        // The answer has to be worked out first, since fresh_challenge then overwrites version,
        // timestamp and signature1 with this side's own challenge. The new signature1 is kept in
        // mine, to check the server's last token against it.
        auth_answer_token(&key, &t);
        err = fresh_challenge(&t);
        mine = t.signature1;
    }
    if (err == ZR_OK)
        err = send_token(f_fsmcon, &t);
    qvfs_auth_token_t r = {};
    if (err == ZR_OK)
        err = recv_token(f_fsmcon, &r);
    if (err == ZR_OK && !auth_token_valid(&key, &r, mine))
        err = refuse(f_fsmcon, "Server", "failed the site key challenge");
    auth_wipe(&key, sizeof key);
    return err;
}
