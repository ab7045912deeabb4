// What the file operations use of the layer: pages of page-cache
// transfers, whole-file lock records, the caller's process name.
#include "client/linuxif/lx_internal.h"
#include "client/linuxif/lx_vfsobj.h"

#include <cstdlib>
#include <cstring>

// Keeps the record of a page in transfer, gives access to file lock records and compares the
// caller's process name. A page starts with result -1, is counted as mapped while its memory is in
// use, and gets its outcome from linuxif_page_io_done. The lock accessors are plain loads and
// stores with no locking of their own.
struct linuxif_page {
    void *pg_addr;
    uint64_t pg_offset;
    int pg_result;       // -1 until completed
    int pg_mapped;
};


uint64_t linuxif_page_offset(linuxif_page *pg) { return pg->pg_offset; }
// Mapping only counts, as the address stays the same: two maps and one unmap leave pg_mapped at 1.
void *linuxif_kmap(linuxif_page *pg)
{
    __atomic_add_fetch(&pg->pg_mapped, 1, __ATOMIC_RELAXED);
    return pg->pg_addr;
}
void linuxif_kunmap(linuxif_page *pg) { __atomic_sub_fetch(&pg->pg_mapped, 1, __ATOMIC_RELAXED); }
void *linuxif_page_address(linuxif_page *pg) { return pg->pg_addr; }
// The release store pairs with the acquire load in linuxif_test_page_result: whoever sees the
// result also sees the data written before it.
void linuxif_page_io_done(linuxif_page *pg, int error) { __atomic_store_n(&pg->pg_result, error, __ATOMIC_RELEASE); }

uint32_t linuxif_file_lock_flags(linuxif_file_lock *fl) { return fl->fl_flags; }
int32_t linuxif_file_lock_pid(linuxif_file_lock *fl) { return fl->fl_pid; }
linuxif_file *linuxif_file_lock_file(linuxif_file_lock *fl) { return fl->fl_file; }
int linuxif_get_flock_type(linuxif_file_lock *fl) { return fl->fl_type; }
int64_t linuxif_get_flock_start(linuxif_file_lock *fl) { return fl->fl_start; }
int64_t linuxif_get_flock_end(linuxif_file_lock *fl) { return fl->fl_end; }
void linuxif_set_flock_type(linuxif_file_lock *fl, int type) { fl->fl_type = type; }
void linuxif_set_flock_pid(linuxif_file_lock *fl, int32_t pid) { fl->fl_pid = pid; }
void linuxif_set_flock_start(linuxif_file_lock *fl, int64_t start) { fl->fl_start = start; }
void linuxif_set_flock_end(linuxif_file_lock *fl, int64_t end) { fl->fl_end = end; }

// The whole name must match, not a prefix; a null name matches nothing.
int linuxif_is_procname(const char *name)
{
    char buf[64];
    linuxif_get_procname(buf, sizeof buf);
    return name != nullptr && strcmp(buf, name) == 0;
}

// User pages are always present here.
void linuxif_load_pages(linuxif_inode *, void *, size_t, int) {}

// The record borrows addr: freeing the page leaves that memory to its owner.
linuxif_page *linuxif_test_page_make(void *addr, uint64_t offset)
{
    linuxif_page *pg = static_cast<linuxif_page *>(calloc(1, sizeof(linuxif_page)));
    if (pg != nullptr) {
        pg->pg_addr = addr;
        pg->pg_offset = offset;
        // The zero from calloc would read as completed with result 0.
        pg->pg_result = -1;
    }
    return pg;
}
void linuxif_test_page_free(linuxif_page *pg) { free(pg); }
int linuxif_test_page_result(linuxif_page *pg) { return __atomic_load_n(&pg->pg_result, __ATOMIC_ACQUIRE); }
int linuxif_test_page_mapped(linuxif_page *pg) { return __atomic_load_n(&pg->pg_mapped, __ATOMIC_RELAXED); }

linuxif_file_lock *linuxif_test_file_lock_make(uint32_t flags, int32_t pid, linuxif_file *file)
{
    linuxif_file_lock *fl = static_cast<linuxif_file_lock *>(calloc(1, sizeof(linuxif_file_lock)));
    if (fl != nullptr) {
        fl->fl_flags = flags;
        fl->fl_pid = pid;
        // Stored without taking a reference, and linuxif_test_file_lock_free drops none.
        fl->fl_file = file;
        fl->fl_end = -1;
    }
    return fl;
}
void linuxif_test_file_lock_free(linuxif_file_lock *fl) { free(fl); }
