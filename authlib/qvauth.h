// Shared-secret authentication: the secret file and the key derived from it,
// keyed MD5 digests, the tokens of the mutual challenge and response (both
// sides, over a connected socket), keyed buffer signatures and the
// administration password check. The port-mapper request that opens the
// exchange belongs to the messaging library (libfsmcomm/fsmconnect.h).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include "common/qvauthcore.h"

// Folds a secret line (up to its first newline, first 64 characters).
void auth_fold_secret(const char *line, size_t len, QvfsSecretKey_t *key);
// Reads and folds a secret file. The file must be a regular file reached
// without a symbolic link, owned by root and not accessible by group or
// others. 0 or -1; the reason goes to the authentication log.
[[nodiscard]] int auth_load_secret(const char *path, QvfsSecretKey_t *key);

// Process-wide state.
extern std::atomic<int> AuthenticateConnection;     // authenticate port-mapper connections
extern std::atomic<int> SecretRead;                 // the process key is built
// Where authentication messages go: the system log unless replaced (tests).
typedef void (*auth_log_fn_t)(int priority, const char *text);
extern std::atomic<auth_log_fn_t> AuthLogFn;
void auth_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// "%s/.auth_secret" of the configuration directory into path.
void auth_secret_path(char *path, size_t pathsz);

// True when anything exists at the secret file's path. Its presence alone
// switches authentication on (authentication_check): a secret file that is
// there but refused (a symbolic link, not a regular file, open to others)
// makes every exchange fail, never lets connections go out unauthenticated.
bool auth_secret_present(void);
int authentication_check(void);
void AuthenticationInit(void);
[[nodiscard]] int read_secret_file(void);
// Builds the process key unless it is built; 0, or -1 with the reason (the
// file and what is wrong with it) in why.
[[nodiscard]] int auth_key_ready(char *why, size_t whysz);

// Client side of the challenge and response, after the opening request:
// 1 on success, 0 on failure.
[[nodiscard]] int client_authenticate(int socket_fd);

// Server side. The plain forms use the process key and remember the last
// challenge sent by this thread; the _key forms take both explicitly.
[[nodiscard]] int server_send_challenge(int socket_fd);
[[nodiscard]] int server_authenticate_response(int socket_fd);
[[nodiscard]] int server_send_challenge_key(int socket_fd, uint64_t *challenge);
[[nodiscard]] int server_authenticate_response_key(int socket_fd, const QvfsSecretKey_t *key, uint64_t challenge);

// Token building blocks (process key).
void generate_challengeV1(qvfs_auth_token_t *auth_token, uint32_t key1, uint32_t key2);
[[nodiscard]] int generate_signatureV1(qvfs_auth_token_t *auth_token);
[[nodiscard]] int validate_signature(const qvfs_auth_token_t *auth_token);
// Fresh challenge: current time and 32 bits from the system's random source
// (never a predictable generator). 0, or -1 when that source fails.
[[nodiscard]] int auth_new_challenge(uint64_t *challenge);

// Keyed buffer signatures (process key).
uint32_t auth_checksum_struct(const void *buf, size_t len);
[[nodiscard]] int auth_sign_data(uint32_t sum, void *buf, size_t len);
[[nodiscard]] int auth_validate_signature(void *buf, size_t *len);

// Administration password.
[[nodiscard]] int verify_password(const char *password);
[[nodiscard]] int generate_password_key(const char *password, uint32_t key_list[4]);
