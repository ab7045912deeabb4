// One labelled disk path as the system lists it: built by disk discovery for
// this host and decoded from a port mapper's disk reply. An in-memory record
// only; the port mapper's wire form has its own codec. Header-only so the
// messaging library can fill it without linking the disk library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>

enum {
    ZRDI_NAME_LEN = 256,
    ZRDI_INQUIRY_LEN = 32,
    ZRDI_CNTL_NAME_LEN = 64,
    ZRDI_SERIAL_LEN = 64,
    ZRDI_DEVNAME_LEN = 256,
};

typedef struct zrfsdsklabel {
    uint32_t zrdi_vhsize;           // label area in bytes
    uint32_t zrdi_rawdev_vhsize;    // label area on the raw device in bytes
    uint64_t zrdi_size;             // labelled size in blocks
    uint32_t zrdi_dev_arg1;         // device number of the path
    uint32_t zrdi_dev_arg2;         // second device number (the same here)
    char zrdi_name[ZRDI_NAME_LEN];
    char zrdi_inquiry_string[ZRDI_INQUIRY_LEN];
    char zrdi_controller_name[ZRDI_CNTL_NAME_LEN];
    char zrdi_serial_number[ZRDI_SERIAL_LEN];
    char zrdi_blkdevname[ZRDI_DEVNAME_LEN];
    char zrdi_rawdevname[ZRDI_DEVNAME_LEN];
    char zrdi_data_blkdevname[ZRDI_DEVNAME_LEN];
    char zrdi_data_rawdevname[ZRDI_DEVNAME_LEN];
    uint32_t zrdi_path_state;       // path state bits
    uint8_t zrdi_hba_id;
    uint8_t zrdi_lun_id;
    uint8_t zrdi_cntl_id;
    uint32_t zrdi_sectorsize;       // block size in bytes
    struct zrfsdsklabel *zrdi_next;
} zrfsdsklabel_t;

// Copies at most n bytes of src (fewer when a NUL comes first) into a text
// field of cap bytes: a text that fills the field is cut to cap - 1
// characters, and the field is always terminated. Returns the length stored.
inline size_t zrdi_set_text(char *field, size_t cap, const char *src, size_t n = SIZE_MAX)
{
    if (!field || cap == 0)
        return 0;
    size_t len = 0;
    if (src)
        while (len < n && len < cap - 1 && src[len] != 0) {
            field[len] = src[len];
            len++;
        }
    field[len] = 0;
    return len;
}

// Frees a list of entries allocated one by one with malloc/calloc.
inline void zrdi_free_list(zrfsdsklabel_t *head)
{
    while (head) {
        zrfsdsklabel_t *next = head->zrdi_next;
        free(head);
        head = next;
    }
}
