// Calls of the policy interface that control and query the policy daemon of
// a file system: subsystem control, replication runs and their progress,
// object-store container lists and connection checks, and configuration
// reloads. Each opens its own status stream and closes it before it
// returns (the progress calls keep it between their steps).
#pragma once
#include <cstddef>
#include <cstdint>

typedef enum {
    QVPOL_SUBSYS_UNINITIALIZED_ = 0,
    QVPOL_SUBSYS_REPLICATE = 1,
    QVPOL_SUBSYS_INGEST = 2,
    QVPOL_SUBSYS_TRUNCATE = 4,
} qvpol_subsys_t;

typedef enum {
    QVPOL_ACTION_UNINITIALIZED_ = 0,
    QVPOL_ACTION_WAIT = 1,
    QVPOL_ACTION_SUSPEND = 2,
    QVPOL_ACTION_RESUME = 4,
    QVPOL_ACTION_IS_SUSPENDED = 8,
} qvpol_action_t;

struct qvpol_hndl_s;

int qvpol_subsys_ctrl(const char *Qvpol_Path, qvpol_subsys_t Qvpol_Subsys, qvpol_action_t Qvpol_Action,
                      uint64_t Qvpol_Keynbr, uint64_t Qvpol_Age, uint64_t Qvpol_Space, char *ErrMsg, size_t ErrMsgSz);
int qvpol_replicate(struct qvpol_hndl_s *Qvpol_hndl, const char *Path, int Force, int Test, int Wait, char *ErrMsg,
                    size_t ErrMsgSz);
int qvpol_rep_progress_open(const char *Qvpol_path, void **Qvpol_stream, char *ErrMsg, size_t ErrMsgSz);
int qvpol_rep_progress_get(void *Qvpol_stream, void *Qvpol_progress);
int qvpol_rep_progress_close(void *Qvpol_stream);
int qvpol_get_container_list(const char *Qvpol_path, const char *url, int provider, int auth_method,
                             const char *username, const char *password, int server_auth, const char *cacertfile,
                             const char *capath, int *cnt, char **list, char *ErrMsg, size_t ErrMsgSz);
int qvpol_was_connectivity(const char *Qvpol_path, int provider, int use_https, int vhost, const char *host, int port,
                           const char *container, int auth_method, const char *username, const char *password,
                           int server_auth, const char *cacertfile, const char *capath, char *ErrMsg,
                           size_t ErrMsgSz);
int qvpol_reload_config(const char *Qvpol_path, const char *Config, char *ErrMsg, size_t ErrMsgSz);

// Object-store credentials go only to a local daemon running as root
// unless the caller allows clear text to a remote daemon (each such send is
// warned about in the log).
void qvpol_set_objs_cleartext(int allow);
