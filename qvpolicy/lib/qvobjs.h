// Object-store configurations: the "objs.conf" file of the configuration
// directory, its parser and checks, and the look-ups policies make in it.
// The file holds the stores' credentials: nothing here logs a value.
#pragma once
#include <cstdint>

typedef enum CLA_PROVIDER {
    eUnknown = 0, eCorvel = 1, eCorvelS3 = 2, eAmazonS3 = 4, eSwiftS3 = 5, eAzure = 7, eGlacier = 8,
    eC2S = 9, eGoogle = 10
} CLA_PROVIDER;

typedef enum CLA_AUTH {
    eNoAuth = 0, eBasic, eDigest, eDigest_IE, eNegotiate, eNTLM, eAny, eAnySafe, ePKI, eAWSV2, eAWSV4,
    eUnknownAuth = 100
} CLA_AUTH;

typedef enum CLA_VERIFY_TYPE { eVerifyNone = 0, eVerifyPeerOnly = 1, eVerifyPeerHost = 2 } CLA_VERIFY_TYPE;

enum { CLA_MAX_HOSTS = 256, CLA_MAX_BUCKETS = 16, CLA_MAX_CONFIGS = 64, CLA_MAX_HOSTNAME = 1023 };

typedef struct CLA_PARAM {
    char *cloud_id;
    CLA_PROVIDER provider;
    int hosts_cnt;
    int buckets_cnt;
    char *host_ports[CLA_MAX_HOSTS];
    char *buckets[CLA_MAX_BUCKETS];
    char *manager_host;
    uint32_t manager_port;
    bool manager_https;
    char *manager_username;
    char *manager_password;
    CLA_AUTH authentication;
    char *username;
    char *password;
    bool use_https;
    bool use_zlib;
    CLA_VERIFY_TYPE server_auth;
    char *cacertfile;
    char *capath;
    uint64_t max_seg_size;
    uint32_t was_transfertimeout;
    int was_keepalive_idle;
    int was_keepalive_intvl;
    bool s3_virtual_hosting;
    bool s3_ss_encryption;
} CLA_PARAM_T;

typedef struct cla_was_config_info {
    void *was_link;
    int config_count;
    CLA_PARAM_T *config[CLA_MAX_CONFIGS];
    void *store[CLA_MAX_CONFIGS];
} CLA_WAS_CONFIG_INFO_T, *CLA_WAS_CONFIG_INFO_P;

// 0 or -1; on failure *errmsg is an allocated text the caller frees.
int parse_objs_config_file(const char *config_file, CLA_WAS_CONFIG_INFO_P p_config_info, char **errmsg);
// 0, or 1 with the reason in errmsg (256 bytes).
int verify_obj_store_cfg(const CLA_PARAM_T *cfg, char *errmsg);
// 0 when "objs.conf" has the identifier (any case) with the namespace
// (exact), else -1 with the reason.
int verify_was_policy_params(const char *was_id, const char *was_bucket, char *errmsg, int errmsgsz);
void init_obj_store_cfg(CLA_PARAM_T *cfg);
void was_config_param_destroy(CLA_PARAM_T *cfg);
void free_was_config_info(CLA_WAS_CONFIG_INFO_P p_config);
CLA_PROVIDER getProviderByName(const char *strName);
CLA_AUTH getAuthByName(const char *strName);
// The "max_seg_size" of one configuration (0 when it has none): 0 or -1.
int qvpol_get_was_seg_size(const char *was_id, uint64_t *was_seg_size);
// Adds one access-host item; 0, or -1 with the reason in err_msg (256 bytes).
int parse_host_port_str(const char *host_port_str, CLA_PARAM_T *cfg, char *err_msg);
