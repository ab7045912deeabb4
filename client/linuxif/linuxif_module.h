// The layer's side of the module: load and unload, the control device and
// the file-system type registration.
//
// In the kernel the layer's module glue calls the client's start, end,
// control-request and close functions by name. Here the client hands them
// over in a linuxif_module_t (the layer includes nothing of the client), and
// the control device lives in-process: each open gives a real descriptor of
// this process (fcntl works on it) that the layer knows until it is closed,
// and each request runs on the calling thread, as a system call runs in the
// caller's task. User-space libraries reach it through their replaceable
// calls (libutil/zrioctl.h), which tests point here.
#pragma once
#include "client/linuxif/linuxif.h"

struct linuxif_module_t {
    // Start: 0; 1 loads the module inert (its layout check failed: no
    // control device); a negative system error fails the load.
    int (*mo_init)(void);
    // End: 0, or non-zero when the module must stay (something is still in
    // use; the layer keeps it loaded).
    int (*mo_exit)(void);
    // A request on the control device: 0 or a negative system error.
    int (*mo_ioctl)(unsigned int f_cmd, unsigned long f_arg);
    // The close of a control-device descriptor, once no request on it is
    // still running.
    void (*mo_release)(void);
};

// 0 loaded, 1 loaded inert, or the start's negative error (nothing loaded);
// -EBUSY when a module is loaded already.
int linuxif_module_load(const linuxif_module_t *m);
// 0 unloaded; -EBUSY while control-device descriptors are open or the end
// refused (the module stays loaded); -ENOENT when none is loaded.
int linuxif_module_unload(void);

// Opens the control device: a descriptor, or -ENODEV without a loaded,
// usable module (or another negative error).
int linuxif_ctldev_open(void);
// A request on a control-device descriptor: the module's answer (an
// interrupted one as -EINTR), or -EBADF for a descriptor that is not one.
int linuxif_ctldev_ioctl(int fd, unsigned int cmd, unsigned long arg);
// Closes it: 0, or -EBADF. The close hook runs when the last request still
// running on the descriptor returns (at once when none is).
int linuxif_ctldev_close(int fd);
// Non-zero when fd is an open control-device descriptor.
int linuxif_ctldev_owns(int fd);
// The private word of the control-device descriptor whose request or close
// the calling thread is serving (0 when the descriptor is opened); NULL
// outside such a call.
void **linuxif_ctldev_private(void);

// File-system types: 0, or -EBUSY when the name is registered already;
// unregister: 0, or -ENOENT.
int linuxif_register_filesystem(const char *name);
int linuxif_unregister_filesystem(const char *name);

// Test controls. Not used by the client.
// Non-zero while a file-system type of that name is registered.
int linuxif_test_fs_registered(const char *name);
// While on, linuxif_verify reports a layout that does not match the
// running kernel (cleared by linuxif_test_reset).
void linuxif_test_layout_mismatch(int on);
