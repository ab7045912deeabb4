// Requests of a mount's connection about blocklet processing: the ingest
// parameters of the file system (class 0 type 28) and the event commands
// (class 0 type 29, the command in the subtype), with the generation and
// count record commands 1 and 3 answer. Integers are big-endian on the
// wire; key_gen_t is also what a caller of the event-command request gets
// back, in host order.
#pragma once
#include <cstddef>
#include <cstdint>
#include "include/bytecodec.h"
#include "include/zrfsmsg.h"

enum {
    FSM_MSGTYPE_INGESTPARAM = 28,
    FSM_MSGTYPE_EVENTCMD = 29,
};

// ---- Ingest parameters (type 28, subtype 0; 48 bytes, no reply body) ----

typedef struct _VfsSetIngestParamH {
    uint64_t ingest_fencepost_gap;
    uint64_t ingest_max_seg_size;
    uint32_t ingest_max_seg_age;    // seconds
} VfsSetIngestParamH_t;
constexpr auto VfsSetIngestParamHFields = [](auto &io, auto &r) {
    io.be64(r.ingest_fencepost_gap);
    io.be64(r.ingest_max_seg_size);
    io.be32(r.ingest_max_seg_age);
    io.pad(4);
};
enum { VFS_INGESTPARAM_SIZE = 48 };

// ---- Event command (type 29; 40 bytes) ----

typedef struct _EventCtlReq {
    uint16_t dedup_cmd;             // the command, also the header's subtype
    uint32_t flags;
    uint64_t key;
} EventCtlReq_t;
constexpr auto EventCtlReqFields = [](auto &io, auto &r) {
    io.be16(r.dedup_cmd);
    io.pad(2);
    io.be32(r.flags);
    io.be64(r.key);
};
enum { EVENTCTL_REQ_SIZE = 40, EVENTCTL_REPLY_ROOM = 4400 };

// The answer of commands 1 and 3: generations, then counts and spaces
// (signed values; their bits pass unchanged).
typedef struct _key_gen {
    uint32_t md_gen;
    uint32_t data_gen;
    uint32_t total_files;
    uint32_t total_dirs;
    uint32_t deduped_files;
    uint32_t cloud_files;
    uint32_t cand_files;
    uint32_t trunc_files;
    uint32_t rep_src_files;
    uint32_t rep_dst_files;
    uint64_t deduped_space;
    uint64_t cloud_space;
    uint64_t cand_space;
    uint64_t trunc_space;
    uint64_t rep_src_space;
    uint64_t rep_dst_space;
} key_gen_t;
static_assert(sizeof(key_gen_t) == 88, "key_gen_t size");
static_assert(offsetof(key_gen_t, deduped_space) == 40, "key_gen_t.deduped_space offset");
enum { KEY_GEN_SIZE = 88 };
constexpr auto KeyGenFields = [](auto &io, auto &r) {
    io.be32(r.md_gen);
    io.be32(r.data_gen);
    io.be32(r.total_files);
    io.be32(r.total_dirs);
    io.be32(r.deduped_files);
    io.be32(r.cloud_files);
    io.be32(r.cand_files);
    io.be32(r.trunc_files);
    io.be32(r.rep_src_files);
    io.be32(r.rep_dst_files);
    io.be64(r.deduped_space);
    io.be64(r.cloud_space);
    io.be64(r.cand_space);
    io.be64(r.trunc_space);
    io.be64(r.rep_src_space);
    io.be64(r.rep_dst_space);
};
