// Queue parameters of the "deviceparams" file written to the kernel's
// block devices through sysfs, and the non-rotational and discard bits read
// from there.
#include "fsmlib/discover_int.h"
#include "fsmlib/devaccess.h"
#include "libutil/zrlog.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace dscint;

deviceparams_table dscint::deviceparams;

namespace {

const char *type_word(int type) { return type == DEVPARAM_SSD ? "ssd" : type == DEVPARAM_HD ? "hd" : "all"; }

// Adds the pairs of one line; false once the table is full (reading stops).
bool param_line(const char *line)
{
    std::vector<std::string> w = words(line, " \t\n\r\f\v=");
    int type = DEVPARAM_ALL;
    for (size_t i = 0; i + 1 < w.size() && w[i][0] != '#' && w[i + 1][0] != '#'; i += 2) {
        const std::string &name = w[i], &value = w[i + 1];
        if (name == "ssd") {
            if (value == "1")
                type = DEVPARAM_SSD;
            else if (value == "0")
                type = DEVPARAM_HD;
            else
                Error_Output("deviceparams: invalid SSD value %s", value.c_str());
            continue;
        }
        if (deviceparams.param_count >= DEVICEPARAMS_MAX) {
            Error_Output("deviceparams: to many parameters exceed max %d", DEVICEPARAMS_MAX);
            return false;
        }
        // The name becomes a file name under the device's queue directory.
        if (!sysfs_name_ok(name.c_str())) {
            Error_Output("deviceparams: invalid parameter name %s", name.c_str());
            continue;
        }
        block_dev_param &e = deviceparams.entries[deviceparams.param_count++];
        e.type = type;
        ZrSnprintf(e.param, sizeof e.param, "%s", name.c_str());
        ZrSnprintf(e.value, sizeof e.value, "%s", value.c_str());
        Info_Output("deviceparams: %s=%s for %s disks", e.param, e.value, type_word(type));
    }
    return true;
}

// Rereads the file when it changed; a missing file keeps the table.
void load_deviceparams(void)
{
    char path[512];
    if (ZrSnprintf(path, sizeof path, "%s/deviceparams", dev_config_dir()) >= (int)sizeof path)
        return;
    struct stat st;
    if (dev_stat(path, &st) != 0)
        return;
    if (deviceparams.loaded && deviceparams.mtime_sec == (int64_t)st.st_mtim.tv_sec &&
        deviceparams.mtime_nsec == (int64_t)st.st_mtim.tv_nsec)
        return;
    deviceparams.param_count = 0;
    deviceparams.loaded = true;
    deviceparams.mtime_sec = (int64_t)st.st_mtim.tv_sec;
    deviceparams.mtime_nsec = (int64_t)st.st_mtim.tv_nsec;
    line_reader r;
    // Without blocking, and only a regular file: a FIFO put there would
    // hold discovery in the open or the read.
    r.fd = dev_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r.fd < 0) {
        Info_Output("Failed to open: %s", path);
        return;
    }
    struct stat opened = {};
    if (dev_fstat(r.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        Info_Output("Failed to open: %s", path);
        dev_close(r.fd);
        return;
    }
    char line[LIST_LINE_BUF];
    while (read_line(&r, line, sizeof line)) {
        size_t n = strlen(line);
        while (n > 0 && strchr(" \t\n\r\f\v", line[n - 1]) != nullptr)
            line[--n] = '\0';
        if (line[0] == '#' || line[0] == '\0')
            continue;
        if (deviceparams.param_count >= DEVICEPARAMS_MAX) {
            Error_Output("deviceparams: to many parameters exceed max %d", DEVICEPARAMS_MAX);
            break;
        }
        if (!param_line(line))
            break;
    }
    dev_close(r.fd);
}

const char *last_component(const char *path)
{
    const char *s = strrchr(path, '/');
    return s != nullptr ? s + 1 : path;
}

uint32_t apply_to(const char *devname)
{
    uint32_t bits = get_device_special_states(devname);
    set_device_io_params_on_device(devname, bits);
    return bits;
}

}  // namespace

uint32_t get_device_special_states(const char *devname)
{
    int rot = get_device_special_state(devname, "rotational");
    int gran = get_device_special_state(devname, "discard_granularity");
    if (gran > 0)
        return PATH_DISCARD | (rot == 0 ? (uint32_t)PATH_NONROTATIONAL : 0u);
    return rot == 0 ? (uint32_t)PATH_NONROTATIONAL : 0u;
}

void set_device_io_params_on_device(const char *devname, uint32_t state)
{
    for (int i = 0; i < deviceparams.param_count; i++) {
        const block_dev_param &e = deviceparams.entries[i];
        if ((e.type == DEVPARAM_HD && (state & PATH_NONROTATIONAL)) ||
            (e.type == DEVPARAM_SSD && !(state & PATH_NONROTATIONAL)))
            continue;
        char path[512];
        int fd = -1;
        if (queue_attr_path(path, sizeof path, devname, e.param) != 0) {
            ZrSnprintf(path, sizeof path, "%s/%s", devname, e.param);
            errno = EINVAL;
        } else {
            fd = dev_open(path, O_WRONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            Error_Output("failed to open %s", path);
            return;
        }
        size_t len = strlen(e.value);
        ssize_t n = dev_write(fd, e.value, len);
        dev_close(fd);
        if (n != (ssize_t)len) {
            Error_Output("deviceparams: failed to update %s to %s", path, e.value);
            return;
        }
    }
}

void set_device_io_params(zrfsdsklabel_t *entry, const info_s *path, const info_s *array, int count)
{
    load_deviceparams();
    uint32_t bits = 0;
    if (!(entry->zrdi_path_state & PATH_DM_MPATH)) {
        bits = apply_to(last_component(entry->zrdi_blkdevname));
        entry->zrdi_path_state |= bits;
        return;
    }
    char dm[32], dir[512];
    ZrSnprintf(dm, sizeof dm, "dm-%u", minor((dev_t)entry->zrdi_dev_arg1));
    struct stat st;
    if (sys_path(dir, sizeof dir, "/block/%s/queue", dm) == 0 && dev_stat(dir, &st) == 0 &&
        S_ISDIR(st.st_mode))
        bits |= apply_to(dm);
    std::vector<std::string> members;
    auto collect = [](void *arg, const char *name) {
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
            static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
    };
    if (sys_path(dir, sizeof dir, "/block/%s/slaves", dm) == 0 && dev_list_dir(dir, collect, &members) == 0) {
        for (const std::string &m : members)
            bits |= apply_to(m.c_str());
    } else if (array != nullptr && strcmp(path->serial_number, "none") != 0 && strcmp(path->inquiry_string, "none") != 0) {
        for (int i = 0; i < count; i++) {
            const info_s &c = array[i];
            if ((c.path_state & PATH_DM_COMPONENT) &&
                strncmp(c.serial_number, path->serial_number, sizeof c.serial_number) == 0 &&
                strncmp(c.inquiry_string, path->inquiry_string, sizeof c.inquiry_string) == 0)
                bits |= apply_to(last_component(c.rawdevice));
        }
    }
    entry->zrdi_path_state |= bits;
}
