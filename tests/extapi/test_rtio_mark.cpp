// The real-time mark (status flag 0x800 of the open file) around the
// real-time requests: set or cleared before the request as the request
// asks, and put back as it was when the kernel refuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include "extapi/zrapi.h"
#include "tests/extapi/fake_kernel.h"

namespace {

class RtioMark : public ::testing::Test {
protected:
    fakekernel::FakeKernel kernel;
    int p[2] = {-1, -1};
    int fd = -1;

    void SetUp() override
    {
        ASSERT_EQ(pipe(p), 0);
        fd = p[0];
    }
    void TearDown() override
    {
        close(p[0]);
        close(p[1]);
    }
    bool Marked() const { return (fcntl(fd, F_GETFL) & ZR_UNIX_RTIO_MARK) != 0; }
    void Mark(bool on) { ASSERT_EQ(on ? ZrSetUnixRtio(fd) : ZrClearUnixRtio(fd), 0); }
    // The kernel answers every request with err, and notes whether the
    // file was marked when the request came.
    void Answer(int err, bool *marked_at_request)
    {
        kernel.answer = [this, err, marked_at_request](int, unsigned long, void *) {
            *marked_at_request = Marked();
            return err;
        };
    }
};

TEST_F(RtioMark, SetAndClearHelpers)
{
    int other = fcntl(fd, F_GETFL) & ~ZR_UNIX_RTIO_MARK;
    Mark(true);
    EXPECT_TRUE(Marked());
    Mark(false);
    EXPECT_FALSE(Marked());
    EXPECT_EQ(fcntl(fd, F_GETFL), other);
    EXPECT_EQ(ZrSetUnixRtio(-1), EBADF);
}

TEST_F(RtioMark, EnableAndDisable)
{
    bool at = false;
    Answer(0, &at);
    EXPECT_EQ(ZrApi_EnableRtio(fd, 0), 0);
    EXPECT_TRUE(at);
    EXPECT_TRUE(Marked());
    EXPECT_EQ(ZrApi_DisableRtio(fd), 0);
    EXPECT_FALSE(at);
    EXPECT_FALSE(Marked());

    // Refused: the errno comes back and the mark is as it was.
    Answer(EINVAL, &at);
    EXPECT_EQ(ZrApi_EnableRtio(fd, 1), EINVAL);
    EXPECT_TRUE(at);
    EXPECT_FALSE(Marked());
    Mark(true);
    EXPECT_EQ(ZrApi_DisableRtio(fd), EINVAL);
    EXPECT_FALSE(at);
    EXPECT_TRUE(Marked());
    // A file marked already stays marked when the kernel refuses to mark it
    // again, and one unmarked stays unmarked.
    EXPECT_EQ(ZrApi_EnableRtio(fd, 0), EINVAL);
    EXPECT_TRUE(Marked());
    Mark(false);
    EXPECT_EQ(ZrApi_DisableRtio(fd), EINVAL);
    EXPECT_FALSE(Marked());
}

TEST_F(RtioMark, SetRtioMarksAsTheRequestAsks)
{
    enum Want { kSet, kClear, kKeep };
    const struct {
        uint32_t flags;
        int32_t rtios;
        Want want;
    } cases[] = {
        {0x88, 0, kSet},    // a reserve for this file only
        {0x8, 0, kClear},   // a reserve of nothing
        {0x80, 0, kClear},  // this file only, without a reserve
        {0x80, 5, kClear},
        {0x8, 5, kSet},
        {0x9, 5, kSet},
        {0x4, 0, kClear},   // a release of nothing
        {0x5, 5, kKeep},    // a release of some: the mark stays as it is
    };
    for (const auto &c : cases) {
        for (bool before : {false, true}) {
            for (int err : {0, EAGAIN}) {
                SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << std::dec << " rtios "
                                                << c.rtios << " marked " << before << " refused " << err);
                Mark(before);
                bool at = !before;
                Answer(err, &at);
                int32_t rtios = c.rtios;
                EXPECT_EQ(ZrApi_SetRtio(fd, &rtios, c.flags, 0), err);
                bool want = c.want == kKeep ? before : c.want == kSet;
                EXPECT_EQ(at, want);
                EXPECT_EQ(Marked(), err == 0 ? want : before);
                EXPECT_EQ(kernel.Count(F_SETRTIO), 1u);
                kernel.Clear();
            }
        }
    }
}

// When the mark cannot be changed, nothing is sent.
TEST_F(RtioMark, NoRequestWithoutTheMark)
{
    int32_t rtios = 5;
    EXPECT_EQ(ZrApi_EnableRtio(-1, 0), EBADF);
    EXPECT_EQ(ZrApi_DisableRtio(-1), EBADF);
    EXPECT_EQ(ZrApi_SetRtio(-1, &rtios, 0x8, 0), EBADF);
    EXPECT_EQ(rtios, 5);
    // A request that leaves the mark alone does not need it.
    EXPECT_EQ(ZrApi_SetRtio(-1, &rtios, 0x1, 0), 0);
    EXPECT_EQ(kernel.Calls().size(), 1u);
}

} // namespace
