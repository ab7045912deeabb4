// Disk identification: prints the array table in its file form and, given a
// block device, identifies it as a plain block device and shows its record.
#include <cstdio>
#include <cstring>

#include "fsmlib/arraytab.h"
#include "fsmlib/diskinfo.h"
#include "fsmlib/scsi.h"
#include "libutil/zrlog.h"
#include "libutil/zrpanic.h"

int main(int argc, char **argv)
{
    set_caller_name("demo_disks");
    dump_inquiry_table();
    if (argc < 2)
        return 0;
    info_s info;
    info_init(&info);
    ZrSnprintf(info.rawdevice, sizeof info.rawdevice, "%s", argv[1]);
    info.info_flags = INFO_BLOCKDEV;  // as the explicit path list marks a device without SCSI
    char err[256] = "";
    if (ZrOpen_Device(&info, 2, err, sizeof err, 0) != 0) {
        fprintf(stderr, "demo_disks: %s\n", err[0] ? err : "identification failed");
        return 1;
    }
    ZrPrintInfo(info.rawdevice, &info);
    const char *name = strrchr(info.rawdevice, '/');
    printf("rotational: %d\n", get_device_special_state(name ? name + 1 : info.rawdevice, "rotational"));
    ZrClose_Device(&info);
    return 0;
}
