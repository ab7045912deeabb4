// Random bytes into the decoders of port-mapper replies: the record and its
// forms, the disk records (compact and oldest), the client-control list in
// both entry forms, and the coordinator, service and id lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "fsmlib/dsklabel.h"
#include "libfsmcomm/fsmpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FsmPortMap p;
    (void)FsmPortMapDecode(data, size, &p);
    OldFsmPortMap o;
    (void)OldFsmPortMapDecode(data, size, &o);
    FsmPortMapGen g;
    (void)FsmPortMapGenDecode(data, size, &g);

    // Disk records one after another, as a disk reply is walked.
    zrfsdsklabel_t d = {};
    size_t pos = 0;
    for (int i = 0; i < 64 && pos < size; i++) {
        size_t used = DskLabelMsgDecode(data + pos, size - pos, &d);
        if (used == 0)
            break;
        pos += used;
    }
    (void)DskLabelV2Decode(data, size, &d);

    char why[256];
    for (int older = 0; older < 2; older++) {
        clientctl_t c = {};
        (void)FsmPMDecodeCctlsReply(data, size, older != 0, &c, why, sizeof why);
        free(c.fsctls);
    }

    pm_coord_list_head_t *cl = nullptr;
    if (FsmPMDecodeCoordList(data, size, &cl, why, sizeof why) == 0)
        FsmPMFreeCoordList(cl);
    pm_svc_list_head_t *sl = nullptr;
    if (FsmPMDecodeSvcList(data, size, &sl, why, sizeof why) == 0) {
        FILE *f = fopen("/dev/null", "w");
        if (f) {
            FsmPMPrintSvcList(sl, f);
            fclose(f);
        }
        FsmPMFreeSvcList(sl);
    }
    pm_id_list_head_t *il = nullptr;
    if (FsmPMDecodeIdList(data, size, &il, why, sizeof why) == 0)
        FsmPMFreeIdList(il);

    // The name splitter on a bounded copy with room behind the terminator.
    char name[258] = {};
    memcpy(name, data, size < 256 ? size : 256);
    char cbuf[256], abuf[256];
    (void)extract_embedded_cluster(name, cbuf, sizeof cbuf, abuf, sizeof abuf);
    return 0;
}
