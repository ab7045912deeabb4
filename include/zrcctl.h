// Rights of a client to a file system: the bits the client-control tables
// hold and the port mapper hands to clients.
#pragma once
#include <cstdint>

enum : uint64_t {
    CCTL_DENY = 0x1,
    CCTL_FULL = 0x2,
    CCTL_MOUNT_SAN_CLIENT = 0x4,
    CCTL_MOUNT_ZIVE_CLIENT = 0x10,
    CCTL_MOUNT_ZIVE_SERVER = 0x20,
    CCTL_READONLY = 0x40,
    CCTL_ROOT_DIR = 0x80,
    CCTL_SETID = 0x100,
    CCTL_EXEC = 0x200,
    CCTL_TAKE_OWNERSHIP = 0x400,
    CCTL_QVFS_ADMIN = 0x800,
    CCTL_QVFS_ADMIN_CONNECT = 0x1000,
    CCTL_GLOBAL_SUPER_USER = 0x2000,
    CCTL_FSM_SERVER = 0x4000,
};
