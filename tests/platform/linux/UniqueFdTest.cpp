/*
 * Tests UniqueFd, which owns one file descriptor, and MakePipe. IsOpen probes a descriptor with
 * F_GETFD. The tests use it to see a descriptor closed by destruction, Reset, move assignment and
 * Close, and left open by Release.
 */
#include "platform/linux/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using zarv::platform::linuxos::UniqueFd;

// F_GETFD returns -1 when the descriptor is not open.
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int OpenNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFdTest, ClosesWhatItOwnsOnceAndOnlyThat)
{
    int raw = -1;
    {
        const UniqueFd fd(OpenNull());
        raw = fd.Get();
        ASSERT_TRUE(fd.Valid());
        EXPECT_TRUE(IsOpen(raw));
    }
    // Leaving the scope closed the owned descriptor.
    EXPECT_FALSE(IsOpen(raw));

    UniqueFd held(OpenNull());
    const int first = held.Get();
    // Reset closes the previously owned descriptor before taking the new one.
    held.Reset(OpenNull());
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(held.Get()));

    const int released = held.Release();
    EXPECT_FALSE(held.Valid());
    EXPECT_EQ(held.Get(), -1);
    EXPECT_TRUE(IsOpen(released)); // given up, not closed
    ::close(released);

    // Nothing to own: a negative value is "none", and closing none is harmless.
    UniqueFd none(-5);
    // The bool conversion reports validity, and a negative value was stored as -1.
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Get(), -1);
    EXPECT_EQ(none.Close(), 0);
}

TEST(UniqueFdTest, MovingHandsOverOwnership)
{
    UniqueFd a(OpenNull());
    const int raw = a.Get();

    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);

    UniqueFd c(OpenNull());
    const int replaced = c.Get();
    c = std::move(b);
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(c.Get(), raw);
    EXPECT_FALSE(IsOpen(replaced)); // the target's own descriptor was closed
    EXPECT_TRUE(IsOpen(raw));
}

TEST(UniqueFdTest, CloseReportsTheResultAndLeavesNothingOwned)
{
    UniqueFd fd(OpenNull());
    const int raw = fd.Get();
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd.Valid());
    EXPECT_FALSE(IsOpen(raw));
    // Closing again when nothing is owned still returns 0.
    EXPECT_EQ(fd.Close(), 0);
}

TEST(UniqueFdTest, PipeEndsAreCloseOnExec)
{
    UniqueFd readEnd, writeEnd;
    // Both ends must carry FD_CLOEXEC; the one-byte write and read show the two ends are
    // connected.
    ASSERT_TRUE(zarv::platform::linuxos::MakePipe(readEnd, writeEnd));
    for (const UniqueFd* end : {&readEnd, &writeEnd}) {
        const int flags = ::fcntl(end->Get(), F_GETFD);
        ASSERT_NE(flags, -1);
        EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
    ASSERT_EQ(::write(writeEnd.Get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(readEnd.Get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
}

} // namespace
