// The local port-mapper client of the kernel client.
//
// One connection per host, to the port mapper on the loopback address at
// the port the client information gave (FsList.fi_pmcon, present while
// fi_flags has FI_PMCON). Over it the client registers itself, learns where
// each file system's manager listens, reads its central-control settings,
// maps a hardware address to an IP address, pages through the host's disk
// list and forwards RAS events. Every exchange is one 1024-byte port-mapper
// record (include/fsmpmrec.h) through the request engine.
//
// What the port mapper says is believed only as far as it must be: every
// reply is read within the bytes that arrived, disk-list pages are checked
// against their own length and count before a record is taken, and the one
// answer that changes the client's behaviour beyond the request - the
// consistency-check mode in the registration reply - is taken only from a
// status-0 reply to this client's own registration on its loopback
// connection, and only when the reply reaches the byte that carries it.
//
// Lock order: FsList.fi_rwlock (StartPmRecon, ShutdownPmcon), then
// FsList.fi_initpmcon_lock, then the connection's own locks; fi_spinlock
// is a leaf and guards fi_flags, fi_pmcon and the RAS throttle list.
#pragma once
#include <cstdint>
#include "client/net/fsmcom.h"
#include "client/vfs/zrdisk.h"
#include "include/fsmpmrec.h"

struct _MountInfo;

// ---------------------------------------------------------------------------
// The connection.

// Opens the port-mapper connection and registers with the port mapper, or
// gives the one that is set up: 0; 11 without the port mapper's port, or
// when the registration is refused; or the error of the connect, the
// threads' start or the exchange. The caller (the mount code) stores the
// connection in FsList.fi_pmcon and sets FI_PMCON.
[[nodiscard]] ZrError_t InitPmcon(const mntargs_t *mntargs, FsmConnection_t **pmconpp);
// The control request after a port-mapper restart: opens the connection
// with the default mount arguments and publishes it; 0 at once when one is
// set up; 21 when the wait for fi_rwlock is interrupted. name is only traced.
[[nodiscard]] ZrError_t StartPmRecon(const char *name);
// Takes the connection down and hands it over to be freed; the global
// daemon queue shrinks with it. called_from_dmon: the caller is a daemon of
// that queue (it is not waited for, and a second shutdown from a daemon
// while one runs returns at once).
void ShutdownPmcon(int called_from_dmon);

// The connection currently published, or NULL. Nothing keeps it: a
// caller that sends on it holds it instead.
FsmConnection_t *GetPmcon(void);
// The published connection with a hold on it, or NULL. A shutdown leaves
// a held connection's free to its last RelePmcon, so that a request under
// way never meets freed memory (the shutdown still ends the request).
FsmConnection_t *HoldPmcon(void);
void RelePmcon(FsmConnection_t *pmcon);
// A hold for one scope: pc is the connection, or NULL when none is up.
struct PmconRef {
    FsmConnection_t *pc;
    PmconRef() : pc(HoldPmcon()) {}
    ~PmconRef() { RelePmcon(pc); }
    PmconRef(const PmconRef &) = delete;
    PmconRef &operator=(const PmconRef &) = delete;
};

// ---------------------------------------------------------------------------
// Requests. Each returns 0, the error named, or the exchange's error.

// Registration: 11 for any non-zero reply status. A status-0 reply sets
// the consistency-check mode from its byte 312 (signed); a reply that
// stops short of that byte leaves the mode as it was.
[[nodiscard]] ZrError_t FsmPortMapperReg(FsmConnection_t *pmcon, const in46addr_t *address, uint16_t port);
// Address and port of fsname's manager: ZR_ENOENT without a connection,
// ZR_ESRCH when the port mapper knows no manager for it. While the port
// mapper answers that the manager is still starting (status 5) it asks again
// every 2 s, each time a new exchange with the engine's shutdown, time-out
// and signal rules.
[[nodiscard]] ZrError_t GetFsmAddr(FsmConnection_t *pmcon, in46addr_t *addr, uint16_t *portp, const char *fsname);
// Before a reconnect: the peer's address anew (the loopback endpoint for
// the port-mapper connection, the port mapper's answer for a manager's).
[[nodiscard]] ZrError_t RecoverPort(FsmConnection_t *fsmcon);
// 0 when the port mapper still names the connection's peer, 8 when it names
// another address or port; always 0 for the port-mapper connection.
[[nodiscard]] ZrError_t VerifyFsmEndpoint(FsmConnection_t *fsmcon);
// Central-control settings of fsname: 8 without a connection, 2 for a
// non-zero reply status. rootdir is not written.
[[nodiscard]] ZrError_t PmGetLocalCentralCtl(FsmConnection_t *pmcon, const char *fsname, uint64_t *control,
                                             uint32_t *st, uint32_t *euid, uint32_t *egid, char *rootdir);
// IP address of the interface with hardware address macaddr (at most 16
// characters); *ipaddr is sent and receives the answer. 8 without a
// connection, 2 for a non-zero reply status.
[[nodiscard]] ZrError_t PmGetNicIpaddr(FsmConnection_t *pmcon, const char *macaddr, in46addr_t *ipaddr);

// The host's disk list, one element per disk.
typedef struct _vhlabel {
    uint32_t vh_volsize;
    uint32_t vh_sectorsize;
    uint64_t vh_size;
    char vh_serial_number[64];
    char vh_name[256];
} vhlabel_t;
typedef struct _vhlabel_list {
    vhlabel_t vh_label;
    pathinfo_t path_info;
    int has_duplicate_label;        // left 0 here
    Link_t vh_link;                 // on the caller's list; owner: the element
} vhlabel_list_t;

// op bits of GetPmDiskList.
#define PMDISK_RESCAN 0x8u          // rescan first
#define PMDISK_PROXY 0x800u         // a listing for a LAN-proxy client
// The reply room a disk-list page offers, and that of a rescan request.
enum { PMDISK_PAGE_ROOM = 4384, PMDISK_RESCAN_ROOM = 4400 };

// Appends one element (zone 0) per visible disk to the empty list disklist
// and stores the disk count's low 16 bits in *diskcountp (left untouched when
// the port mapper lists none). ZR_EAGAIN when the list changed while it was
// paged (start again); ZR_EGENERIC for a page that is not whole (a record or
// text outside the reply, more records than the reply holds or than the count
// announced, a page with none before the count is reached, a count beyond 16
// bits) or an unexpected status. On any error the list is emptied.
[[nodiscard]] ZrError_t GetPmDiskList(FsmConnection_t *pmcon, ListHdr_t *disklist, uint16_t *diskcountp, uint32_t op);
// One page as received (message bytes, len of them): its records appended to
// disklist. 0 with *taken records, or ZR_EGENERIC when the page is not whole
// (what it appended then stays on the list). The paging loop's decoder.
[[nodiscard]] ZrError_t GetPmDiskPage(const uint8_t *msg, uint32_t len, uint32_t op, ListHdr_t *disklist,
                                      uint32_t *taken);
// Frees every element of a disk list.
void FreePmDiskList(ListHdr_t *disklist);
// Asks the port mapper to rescan the host's disks: ZR_EGENERIC for a reply
// status other than 0 and 1.
[[nodiscard]] ZrError_t ForceDiskRescan(FsmConnection_t *pmcon);

// RasEvent is declared in client/net/zrras.h.

// One-way mount (type non-zero) or unmount event of devname on mntpnt;
// nothing without a connection.
void SendPmMountEvent(const char *devname, const char *mntpnt, int type);
// After a reconnect: nothing is sent (traced only).
void SendPmReconnectEvent(struct _MountInfo *mi);

// ---------------------------------------------------------------------------
// RAS events already sent per file system, so that repeated events are
// throttled. Events are compared by content; fsname is cut to 255 bytes.
typedef struct _rasthrottle {
    Link_t rt_link;                 // on FsList.fi_rasthrottle (fi_spinlock)
    uint64_t rt_time;               // nanoseconds, monotonic, when recorded
    char rt_fsname[256];
    const char *rt_event;           // the caller's constant text
} rasthrottle_t;

void SetFsRasSent(const char *fsname, const char *evt);
int FsRasSent(const char *fsname, const char *evt);
// 1 when recorded no more than ns_timeout nanoseconds ago; an older entry
// is removed and gives 0.
int FsRasSentTimeout(const char *fsname, const char *evt, uint64_t ns_timeout);
void ClearFsRasSent(const char *fsname, const char *evt);
// Lookup without the lock, for a caller that holds fi_spinlock.
rasthrottle_t *FsRasSearch(const char *fsname, const char *evt);
