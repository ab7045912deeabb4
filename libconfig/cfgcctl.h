// The client-control file: an XML document, checked against the schema the
// library carries (CctlXMLSchema), that says per file system which clients
// (a host, or a network with a mask length) get which rights. The reader
// fills the name server's control tables; the name server itself is outside
// this library.
//
// The tables feed access decisions, so the reader fails closed: when it
// fails for any reason, the tables are emptied whole (entries read earlier
// included) and -1 says that nothing in them may be trusted.
//
// Findings go to the system log at error level (ZrSyslog) or, for libxml2's
// reports and the set-up failures, to the installed line writer (WriteLog)
// when there is one. Every text in the tables is allocated with cfg_malloc;
// cc_free_controls releases them.
//
// Locking: the reader uses libxml2 with error routing of its own thread and
// changes nothing process-wide. The tables' ctlLock belongs to their users;
// nothing here takes it.
#pragma once
#include <sys/queue.h>
#include <sys/stat.h>
#include <cstdint>
#include <libxml/tree.h>
#include "libutil/rdwrlk.h"
#include "include/zrcctl.h"
#include "include/zrnettypes.h"
#include "libconfig/cfgxml.h"

// Namespace of every element of the client-control file.
#define CCTL_XML_NAMESPACE CFG_XML_NAMESPACE "/cctl/v1.0"
// The file-system name of the entry that applies to every file system.
#define CCTL_ALL_FILESYSTEMS "#QVFS_ALL#"

// The schema text, NUL included in its size.
extern const char CctlXMLSchema[];
extern const size_t CctlXMLSchemaSize;

// ---- Rights -------------------------------------------------------------------

typedef struct ctl_map {
    const char *name;
    uint64_t bit;
} ctl_map_t;
// The 14 rights by name, in lookup order.
extern const ctl_map_t nss_ctl_map[];
extern const size_t nss_ctl_map_count;

// ---- Control tables -----------------------------------------------------------

typedef struct _nss_control {
    uint64_t ctl_bitmap;    // rights (CCTL_*, include/zrcctl.h)
    uint32_t euid;          // identity of the global super-user right
    uint32_t egid;
    char *root_dir;         // with CCTL_ROOT_DIR
} nss_control_t;

typedef struct _nss_client {
    char *name;             // the host or network as written
    in46addr_t host_ipaddr; // IPv4 in mapped form
    int maskbits;           // 32 or 128 for a host
} nss_client_t;

typedef struct _nss_client_priv {
    nss_client_t client;
    nss_control_t control;
    TAILQ_ENTRY(_nss_client_priv) client_priv_link;
} nss_client_priv_t;

typedef struct _nss_fs_priv {
    TAILQ_ENTRY(_nss_fs_priv) fs_priv_link;
    char *priv_fs_name;
    TAILQ_HEAD(, _nss_client_priv) client_ctls;    // in file order
    int num_client_ctls;
} nss_fs_priv_t;

typedef struct _nss_controls {
    char ctlFname[64];      // the client-control file the reader opens
    TAILQ_HEAD(, _nss_fs_priv) fs_ctls;    // named file systems first, CCTL_ALL_FILESYSTEMS last
    int num_fs_ctls;
    uint32_t ctlFlag;
    struct stat ctlStat;
    rdwrlk_t ctlLock;       // the users'; the reader neither initialises nor takes it
    uint32_t ctlGen;
} nss_controls_t;

// Empty lists, no entries; the other fields are left as they are.
void cc_init_controls(nss_controls_t *cfg);
// Frees every entry with its texts; the lists are then empty.
void cc_free_controls(nss_controls_t *cfg);

// ---- Reading ------------------------------------------------------------------

// Reads the file named by cfg->ctlFname (fd is not used), checks it against
// the schema and appends its entries to cfg: 0, or -1 with the tables
// emptied. The file is parsed with network access, entities and DTD loading
// off, and refused above CFG_XML_MAX_INPUT bytes.
int parse_cc_xml_file(int fd, nss_controls_t *cfg);
// The entries below a document's root element appended to cfg: 0, or -1
// with the tables emptied.
int cc_extract_config(xmlNode *a_node, nss_controls_t *cfg);

// The steps of the extraction. An entry for a file-system name (copied):
// CCTL_ALL_FILESYSTEMS goes to the tail, any other name to the head; null
// without a name. Running out of memory for the entry ends the process.
nss_fs_priv_t *cc_add_fs_ctls(nss_controls_t *cfg, const unsigned char *fsname);
// A zeroed client entry appended to the file system's list (memory: as above).
nss_client_priv_t *cc_add_controlEntry(nss_fs_priv_t *fsctl);
// Type "host": val1 is resolved, the mask length is that of its family
// (maskbits is not used). Type "netgrp": val1 is the network, maskbits its
// mask length (0: the full length of the family). 0, or -1 after a log line.
int cc_add_client(nss_client_priv_t *ce, const unsigned char *type, const unsigned char *val1, int maskbits);
// "rootDir" sets its right with val as the directory; another right of the
// map is set for a true val and cleared for a false one. 0, or -1 after a
// log line for an unknown name.
int cc_add_control(nss_client_priv_t *ce, const unsigned char *ctl, const unsigned char *val);

// libxml2's report callbacks: the text (cut to 2048 bytes) to the line
// writer at error or warning level, else to the system log.
void cc_handle_error(void *cfg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void cc_handle_warning(void *cfg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
