// Mount hosts: a host thread acting for a caller in another process, as a
// kernel runs a system call in the caller's context.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "client/linuxif/lx_internal.h"
#include "client/linuxif/lx_vfsobj.h"

namespace {

// One line "Key:\tvalue..." of /proc/<pid>/status, or nullptr.
const char *StatusField(const char *text, const char *key)
{
    size_t kl = strlen(key);
    for (const char *p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr)
        if (strncmp(p, key, kl) == 0 && p[kl] == ':')
            return p + kl + 1;
    return nullptr;
}

int ReadSmallFile(const char *path, char *buf, size_t sz)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return errno == ENOENT ? -ESRCH : -errno;
    size_t n = fread(buf, 1, sz - 1, f);
    fclose(f);
    buf[n] = 0;
    return 0;
}

// Callers' status files kept open by thread id, so that a request costs one
// read rather than an open, reads and a close. Each read is the file made
// afresh: what the caller changed since (groups, name, session) is seen. A
// kept file stays with the thread it was opened for: once that thread is
// gone it reads as gone, and the number is opened again for whoever has it
// now. One slot per number modulo the table's size; a slot is locked while
// read, so it is never closed under a reader.
struct StatusSlot {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int32_t pid = 0;
    int fd = -1;
};
constexpr size_t kStatusSlots = 64;
StatusSlot g_status[kStatusSlots];

// Reads the status of thread pid into buf (NUL-terminated): 0, or a
// negative errno (-ESRCH: no such thread).
int ReadStatus(int32_t pid, char *buf, size_t sz)
{
    StatusSlot &s = g_status[static_cast<uint32_t>(pid) % kStatusSlots];
    pthread_mutex_lock(&s.lock);
    int rc = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (s.pid != pid || s.fd < 0) {
            if (s.fd >= 0)
                close(s.fd);
            char path[64];
            snprintf(path, sizeof path, "/proc/%d/status", pid);
            s.fd = open(path, O_RDONLY | O_CLOEXEC);
            s.pid = s.fd >= 0 ? pid : 0;
            if (s.fd < 0) {
                rc = errno == ENOENT ? -ESRCH : -errno;
                break;
            }
        }
        ssize_t n = pread(s.fd, buf, sz - 1, 0);
        if (n > 0) {
            buf[n] = 0;
            rc = 0;
            break;
        }
        // The thread it was opened for is gone: the number may be another's.
        rc = n == 0 || errno == ESRCH ? -ESRCH : -errno;
        close(s.fd);
        s.fd = -1;
        s.pid = 0;
    }
    pthread_mutex_unlock(&s.lock);
    return rc;
}

}  // namespace

int linuxif_host_read_caller(int32_t pid, uint32_t fsuid, uint32_t fsgid, linuxif_caller_t *c)
{
    if (pid <= 0 || c == nullptr)
        return -EINVAL;
    memset(c, 0, sizeof *c);
    c->pid = pid;
    c->fsuid = fsuid;
    c->fsgid = fsgid;
    // /proc/<tid> answers for any thread, not only a process leader.
    char path[64], text[4096];
    if (int rc = ReadStatus(pid, text, sizeof text))
        return rc;
    const char *v = StatusField(text, "Tgid");
    if (v == nullptr)
        return -EIO;
    c->tgid = static_cast<int32_t>(strtol(v, nullptr, 10));
    if ((v = StatusField(text, "Name")) != nullptr) {
        while (*v == '\t' || *v == ' ')
            v++;
        size_t n = strcspn(v, "\n");
        if (n >= sizeof c->comm)
            n = sizeof c->comm - 1;
        memcpy(c->comm, v, n);
    }
    if ((v = StatusField(text, "Groups")) != nullptr) {
        const char *end = v + strcspn(v, "\n");
        char *next = nullptr;
        while (v < end && c->ngroups < 32) {
            unsigned long g = strtoul(v, &next, 10);
            if (next == v || next > end)
                break;
            c->groups[c->ngroups++] = static_cast<uint32_t>(g);
            v = next;
        }
    }
    // Session: as this /proc's namespace numbers it, the first of the
    // status line's; without that line the sixth field of stat, counted
    // after the name's last ')' (a name may hold spaces and parentheses).
    if ((v = StatusField(text, "NSsid")) != nullptr) {
        c->session = static_cast<int32_t>(strtol(v, nullptr, 10));
        return 0;
    }
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (ReadSmallFile(path, text, sizeof text) == 0) {
        const char *p = strrchr(text, ')');
        char state = 0;
        int ppid = 0, pgrp = 0, sid = 0;
        if (p && sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) == 4)
            c->session = sid;
    }
    return 0;
}

namespace {

// The acting caller: c's identity on task t, t's own kept in t_own.
void Act(linuxif_task *t, const linuxif_caller_t *c)
{
    auto &o = t->t_own;
    o.pid = t->t_pid;
    o.tgid = t->t_tgid;
    o.fsuid = t->t_fsuid;
    o.fsgid = t->t_fsgid;
    o.ngroups = t->t_ngroups;
    memcpy(o.groups, t->t_groups, sizeof o.groups);
    memcpy(o.comm, t->t_comm, sizeof o.comm);
    o.session = t->t_session;
    t->t_pid = c->pid;
    t->t_tgid = c->tgid;
    t->t_fsuid = c->fsuid;
    t->t_fsgid = c->fsgid;
    t->t_ngroups = c->ngroups < 0 ? 0 : c->ngroups > 32 ? 32 : c->ngroups;
    memcpy(t->t_groups, c->groups, sizeof t->t_groups);
    memcpy(t->t_comm, c->comm, sizeof t->t_comm);
    t->t_comm[sizeof t->t_comm - 1] = 0;
    t->t_session = c->session;
}

}  // namespace

void linuxif_host_enter(const linuxif_caller_t *c)
{
    linuxif_task *t = linuxif_current();
    Act(t, c);
    // Our own process's memory is reached directly.
    t->t_user_pid = c->tgid == static_cast<int32_t>(getpid()) ? 0 : c->tgid;
}

void linuxif_host_enter_local(const linuxif_caller_t *c)
{
    linuxif_task *t = linuxif_current();
    Act(t, c);
    t->t_user_pid = 0;
}

void linuxif_host_enter_unread(int32_t pid, uint32_t fsuid, uint32_t fsgid)
{
    linuxif_caller_t c;
    memset(&c, 0, sizeof c);
    c.pid = c.tgid = pid;
    c.fsuid = fsuid;
    c.fsgid = fsgid;
    linuxif_task *t = linuxif_current();
    Act(t, &c);
    t->t_user_pid = 0;
    t->t_unread_pid = pid > 0 ? pid : 0;
}

void lx_host_read_unread(linuxif_task *t)
{
    int32_t pid = t->t_unread_pid;
    t->t_unread_pid = 0;
    linuxif_caller_t c;
    // Gone already: its ids only, as entered.
    if (linuxif_host_read_caller(pid, t->t_fsuid, t->t_fsgid, &c) != 0)
        return;
    t->t_tgid = c.tgid;
    t->t_ngroups = c.ngroups < 0 ? 0 : c.ngroups > 32 ? 32 : c.ngroups;
    memcpy(t->t_groups, c.groups, sizeof t->t_groups);
    memcpy(t->t_comm, c.comm, sizeof t->t_comm);
    t->t_comm[sizeof t->t_comm - 1] = 0;
    t->t_session = c.session;
}

void linuxif_host_leave(void)
{
    linuxif_task *t = linuxif_current();
    const auto &o = t->t_own;
    t->t_pid = o.pid;
    t->t_tgid = o.tgid;
    t->t_fsuid = o.fsuid;
    t->t_fsgid = o.fsgid;
    t->t_ngroups = o.ngroups;
    memcpy(t->t_groups, o.groups, sizeof t->t_groups);
    memcpy(t->t_comm, o.comm, sizeof t->t_comm);
    t->t_session = o.session;
    t->t_user_pid = 0;
    t->t_unread_pid = 0;
    linuxif_test_clear_signal(t);
}

void linuxif_host_interrupt(linuxif_task *t) { linuxif_test_raise_fatal_signal(t); }
void linuxif_host_signal(linuxif_task *t) { linuxif_test_raise_signal(t); }
void linuxif_host_clear_signals(void) { linuxif_test_clear_signal(linuxif_current()); }

int lx_copy_remote(int32_t pid, void *to, const void *from, size_t len, bool to_user)
{
    struct iovec local = {to_user ? const_cast<void *>(from) : to, len};
    struct iovec remote = {to_user ? to : const_cast<void *>(from), len};
    size_t done = 0;
    // A short count stops at a page that cannot be reached: the next call
    // from there then fails and so does the copy.
    while (done < len) {
        ssize_t n = to_user ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
                            : process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return 1;
        done += static_cast<size_t>(n);
        local.iov_base = static_cast<char *>(local.iov_base) + n;
        local.iov_len -= static_cast<size_t>(n);
        remote.iov_base = static_cast<char *>(remote.iov_base) + n;
        remote.iov_len -= static_cast<size_t>(n);
    }
    return 0;
}

void linuxif_file_set_pos(linuxif_file *f, int64_t pos) { f->f_pos = pos; }
