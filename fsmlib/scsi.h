// SCSI commands through the Linux SCSI generic pass-through, and plain
// reads and writes of one path of a disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include "fsmlib/diskinfo.h"

// A MODE SENSE answered with a unit attention; do_scsi_mode_sense retries once.
constexpr int32_t SCSI_UNIT_ATTENTION = 0xEEDFACE;
constexpr int SCSI_TIMEOUT_MS = 20000;
constexpr int SCSI_SENSE_LEN = 18;
constexpr int SCSI_MAX_REPLY = 255;

enum scsi_dir_t { SCSI_FROM_DEVICE = 0, SCSI_TO_DEVICE = 1 };

// CDB length from the opcode's group code.
int scsi_command_size(uint8_t opcode);

// SERVICE ACTION IN (16): READ CAPACITY (16) and GET LBA STATUS share the
// opcode; the starting LBA and the allocation length are big-endian.
enum { SAI_READ_CAPACITY_16 = 0x10, SAI_GET_LBA_STATUS = 0x12 };
void scsi_service_action_in16_cdb(uint8_t cdb[16], uint8_t action, uint64_t lba, uint32_t alloc);

// Every command function that returns data can report how many bytes the
// device actually delivered (received may be null); decoders never look
// past that count.
[[nodiscard]] int32_t do_scsi_passthru(int fd, uint8_t *buf, int buflen, const uint8_t *cdb,
                                       int verbose, int *received = nullptr);
[[nodiscard]] int32_t do_scsi_inquiry(int fd, const char *devname, uint8_t *buf, int buflen,
                                      int page, int evpd, int verbose, int *received = nullptr);
[[nodiscard]] int32_t do_scsi_mode_sense(int fd, const char *devname, uint8_t *buf, int buflen,
                                         int page, int evpd, int verbose, int *received = nullptr);
[[nodiscard]] int32_t do_scsi_read_capacity(int fd, const char *devname, uint64_t *nsectors,
                                            uint32_t *bps, int verbose);
[[nodiscard]] int32_t do_scsi_get_lbpme(int fd, const char *devname, int32_t *lbpme, int verbose);
[[nodiscard]] int do_scsi_cmd(int fd, const uint8_t *cdb, scsi_dir_t dir, uint8_t *buf, int buflen,
                              int verbose);
[[nodiscard]] int do_scsi_xcopy(int fd, const uint8_t *cdb, int cdblen, uint8_t *param,
                                int paramlen, int verbose);
int detect_rdac_driver(int fd, const char *devname, int verbose);

[[nodiscard]] int ZrOpen_Device_core(info_s *info, int verbose, int mode, int always_complain);
void ZrClose_Device(info_s *info);
[[nodiscard]] int ZrReadDevice(info_s *info, void *buf, int count, int64_t offset, int verbose,
                               char *err_str, size_t err_len);
[[nodiscard]] int ZrWriteDevice(info_s *info, const void *buf, int count, int64_t offset,
                                int verbose, char *err_str, size_t err_len);
[[nodiscard]] int read_block_n(info_s *info, uint64_t blknum, void *buf, int count,
                               const char *what, int verbose);

void HexDump(const char *header, const void *bytes, int count, int format);
void _HexDump(FILE *out, const char *header, const void *bytes, int count, int format);
