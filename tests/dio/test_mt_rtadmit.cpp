// Descriptor trees on a mount with quality of service: each block
// transfer on a group in TokenState takes one of the non-real-time slots
// the manager's rate allows; none is taken outside real-time mode; a group
// whose rate is 0 fails the transfer with 6.
#include "client/vfs/zrrtio.h"
#include "tests/dio/dio_fixture.h"

namespace {

using dt::kBlock;

class Admission : public dt::Dio {
protected:
    void Group(uint16_t state, int32_t limit, int32_t slots)
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&part.pi_spinlock, &fl);
        part.pi_state = state;
        part.pi_nrtioslimit = limit;
        part.pi_nrtioscur = slots;
        linuxif_spinunlock_irqrestore(&part.pi_spinlock, fl);
    }
    int32_t Slots()
    {
        linuxif_irqflags_t fl;
        linuxif_spinlock_irqsave(&part.pi_spinlock, &fl);
        int32_t n = part.pi_nrtioscur;
        linuxif_spinunlock_irqrestore(&part.pi_spinlock, fl);
        return n;
    }
};

TEST_F(Admission, BlockTransfersTakeSlots)
{
    InitHdr(&part.pi_iolist);
    mi.mi_mnt_opt |= MI_OPT_QOS;
    // 16 blocks over units of 4: four block transfers.
    const uint64_t len = 16 * kBlock;
    extent(0, len, 0);
    dt::Mem buf(len);
    dt::tag(buf.p, 0, len, 0x11);
    struct Case {
        const char *what;
        uint16_t state;
        int32_t limit, slots;
        ZrError_t want;
        int32_t slots_after;
    } cases[] = {
        {"no real-time mode", NrtioState, 0, 0, ZR_OK, 0},
        {"token held, slots left", TokenState, 10, 10, ZR_OK, 6},
        {"no non-real-time I/O allowed", TokenState, 0, 0, ZR_EBUSY, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Group(c.state, c.limit, c.slots);
        EXPECT_EQ(AlignedIO(zr.get(), nullptr, buf.p, len, 0, zrWRITE | zrKERNELSPACE), c.want);
        EXPECT_EQ(Slots(), c.slots_after);
    }
    Group(NrtioState, 0, 0);
    mi.mi_mnt_opt &= ~MI_OPT_QOS;
}

} // namespace
