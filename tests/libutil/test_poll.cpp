// Poll sets over real socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include "libutil/zrpoll.h"

namespace {

// A connected pair: what is written to fd[1] becomes readable on fd[0]. The destructor closes both
// numbers, so a test that closes an end itself must put another open descriptor in its place.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
};

std::vector<int> Fds(const dpoll_t &d)
{
    std::vector<int> v;
    for (int i = 0; i < d.nfds; i++)
        v.push_back(d.fds[i].fd);
    return v;
}

}  // namespace

TEST(DPoll, ReadinessOfRealSockets)
{
    Pair a, b, c;
    dpoll_t d;
    ASSERT_EQ(DPollInit(&d), 0);
    EXPECT_EQ(d.polltype, POLL_DYNAMIC);
    EXPECT_EQ(d.maxfds, 64);
    ASSERT_EQ(DPollSet(a.fd[0], POLLIN, &d), 0);
    ASSERT_EQ(DPollSet(b.fd[0], POLLIN, &d), 0);
    ASSERT_EQ(DPollSet(c.fd[0], POLLIN, &d), 0);
    EXPECT_EQ(DPoll(&d, 0), 0);   // nothing ready

    ASSERT_EQ(write(b.fd[1], "x", 1), 1);
    EXPECT_EQ(DPoll(&d, -1), 1);
    EXPECT_EQ(DPollQRevents(a.fd[0], &d), 0);
    EXPECT_EQ(DPollQRevents(b.fd[0], &d), POLLIN);
    EXPECT_EQ(DPollXRevents(b.fd[0], &d), POLLIN);
    EXPECT_EQ(DPollQRevents(b.fd[0], &d), 0);   // cleared by X
    EXPECT_EQ(DPollQRevents(12345, &d), 0);     // absent

    // Peer closed: hang-up shows even for a set asking for output only.
    close(c.fd[1]);
    // Gives ~Pair a descriptor of its own to close; the old number is already closed and could by
    // then belong to something else.
    c.fd[1] = socket(AF_UNIX, SOCK_STREAM, 0);
    DPollSetAll(POLLOUT, &d);
    // Counts descriptors with results: a and b have room to write, and c has at least its hang-up.
    EXPECT_EQ(DPoll(&d, 0), 3);
    EXPECT_TRUE(DPollQRevents(c.fd[0], &d) & POLLHUP);
    EXPECT_EQ(DPollQRevents(a.fd[0], &d) & POLLHUP, 0);

    // Setting a present descriptor changes its events and clears its results.
    ASSERT_EQ(DPollSet(a.fd[0], POLLIN, &d), 0);
    EXPECT_EQ(d.nfds, 3);
    EXPECT_EQ(DPollFind(a.fd[0], &d)->events, POLLIN);
    EXPECT_EQ(DPollQRevents(a.fd[0], &d), 0);
    DPollFree(&d);
    EXPECT_EQ(d.fds, nullptr);
}

TEST(DPoll, ClearKeepsOrder)
{
    dpoll_t d;
    ASSERT_EQ(DPollInit(&d), 0);
    for (int fd : {10, 11, 12})
        ASSERT_EQ(DPollSet(fd, POLLIN, &d), 0);
    // These numbers are not polled here, so a result set by hand gives the last entry something to
    // carry along.
    d.fds[2].revents = POLLIN;
    DPollClr(10, &d);
    EXPECT_EQ(Fds(d), (std::vector<int>{11, 12}));
    EXPECT_EQ(d.fds[1].revents, POLLIN);   // moved with its descriptor
    EXPECT_EQ(d.fds[2].events, 0);         // the freed slot is clean
    EXPECT_EQ(d.fds[2].revents, 0);
    DPollClr(99, &d);   // absent: nothing happens
    DPollClr(12, &d);
    EXPECT_EQ(Fds(d), (std::vector<int>{11}));
    EXPECT_EQ(DPollFind(12, &d), nullptr);
    DPollFree(&d);
}

TEST(DPoll, DynamicSetGrowsBy64)
{
    dpoll_t d;
    ASSERT_EQ(DPollInit(&d), 0);
    // 130 entries need two growth steps, 64 to 128 to 192. The numbers are only stored, so they
    // need not be open.
    for (int fd = 0; fd < 130; fd++)
        ASSERT_EQ(DPollSet(1000 + fd, POLLIN, &d), 0);
    EXPECT_EQ(d.nfds, 130);
    EXPECT_EQ(d.maxfds, 192);
    for (int i = 0; i < 130; i++)
        EXPECT_EQ(d.fds[i].fd, 1000 + i);
    EXPECT_EQ(d.fds[130].fd, 0);   // new slots are zeroed
    DPollFree(&d);
}

TEST(QPoll, FourSlotsWithoutAllocation)
{
    Pair a, b;
    qpoll_t q;
    QPollInit(&q);
    EXPECT_EQ(q.d.polltype, POLL_STATIC);
    EXPECT_EQ(q.d.maxfds, 4);
    // The set points into its own qpoll_t, so a plain copy of the struct would still point at the
    // original's slots.
    EXPECT_EQ(q.d.fds, q.qfds);
    for (auto &p : q.qfds)
        EXPECT_EQ(p.fd, -1);
    QPollSet(a.fd[0], POLLIN, &q);
    QPollSet(b.fd[0], POLLIN, &q);
    ASSERT_EQ(write(a.fd[1], "y", 1), 1);
    EXPECT_EQ(DPoll(&q.d, -1), 1);
    EXPECT_EQ(DPollXRevents(a.fd[0], &q.d), POLLIN);
    QPollSet(a.fd[0], POLLIN, &q);   // present: no new slot
    // With a and b already present, 7 and 8 take the last two of the four slots.
    QPollSet(7, POLLIN, &q);
    QPollSet(8, POLLIN, &q);
    EXPECT_EQ(q.d.nfds, 4);
    DPollFree(&q.d);   // not dynamic: keeps its slots
    EXPECT_EQ(q.d.fds, q.qfds);
}

TEST(QPollDeathTest, FullSetsAreFatal)
{
    qpoll_t q;
    QPollInit(&q);
    for (int fd = 0; fd < 4; fd++)
        QPollSet(fd, POLLIN, &q);
    // A death test runs its statement in a child process, so q here still holds four entries for
    // the next check. The full set dies on its slot bound through QPollSet and on its type through
    // DPollSet.
    EXPECT_DEATH(QPollSet(9, POLLIN, &q), "ASSERT failed.*q->d.nfds < q->d.maxfds");
    EXPECT_DEATH((void)DPollSet(9, POLLIN, &q.d), "ASSERT failed.*d->polltype == POLL_DYNAMIC");
}
