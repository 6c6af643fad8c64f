#include "platform/NamedSharedMemory.h"
#include "service/redirect/IdentityChannel.h"

#include "support/ScratchRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An outside reader written only against the documented layout, in a process of its own: it
// waits for the event word to become 1, then reads the block's zero-terminated text and sends
// it up the pipe. Only system calls after fork.
[[noreturn]] void RunReader(const char* eventObject, const char* memoryObject, int out)
{
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = shm_open(eventObject, O_RDONLY, 0);
        if (fd < 0)
            usleep(10000);
    }
    if (fd < 0)
        _exit(2);
    auto* word = static_cast<uint32_t*>(mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    if (word == MAP_FAILED)
        _exit(3);
    const timespec slice{0, 100000000};
    for (int i = 0; i < 100 && __atomic_load_n(word, __ATOMIC_SEQ_CST) == 0; ++i)
        syscall(SYS_futex, word, FUTEX_WAIT, 0, &slice, nullptr, 0);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 0)
        _exit(4);
    fd = shm_open(memoryObject, O_RDONLY, 0);
    if (fd < 0)
        _exit(5);
    const char* block = static_cast<const char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (block == MAP_FAILED)
        _exit(6);
    const size_t len = strnlen(block, 4096);
    if (write(out, block, len) != static_cast<ssize_t>(len))
        _exit(7);
    _exit(0);
}

std::string ReadAll(int fd)
{
    std::string text;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// The channel's names with a suffix of this test process, so that runs side by side do not
// meet, and the objects an outside reader opens for them: written out, not derived, under the
// machine root "/".
struct ChannelNames {
    explicit ChannelNames(const std::string& tag)
        : suffix("." + tag + std::to_string(getpid())),
          memory(CIdentityChannel::kMemoryName + suffix),
          event(CIdentityChannel::kEventName + suffix),
          memoryObject("/Global.OsnZarvSharedMemory" + suffix),
          eventObject("/Global.OsnZarvSharedMemoryEvent" + suffix)
    {
        ::unsetenv("OSN_ZARV_ROOT");
    }
    zarv::test::RootEnvGuard env;
    const std::string suffix;
    const std::string memory;
    const std::string event;
    const std::string memoryObject;
    const std::string eventObject;
};

} // namespace

TEST(NamedSharedMemoryTest, AReaderProcessSeesThePublishedNameOnceTheEventIsSet)
{
    const ChannelNames names("Test");

    auto channel = std::make_unique<CIdentityChannel>(names.memory, names.event);
    // An earlier, longer name must not show through the new one.
    ASSERT_TRUE(channel->Publish("B00000001.D00000000.H00000000.P00000000.osn-and-more"));

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    channel.reset(); // the reader must find the event not yet set: start afresh
    channel = std::make_unique<CIdentityChannel>(names.memory, names.event);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(fds[0]);
        RunReader(names.eventObject.c_str(), names.memoryObject.c_str(), fds[1]);
    }
    close(fds[1]);
    usleep(100000); // let the reader reach its wait; it also copes with an event set earlier
    const std::string name = "B000004D2.D00000007.HC0A80114.P00000000.osn";
    ASSERT_TRUE(channel->Publish(name));
    EXPECT_EQ(ReadAll(fds[0]), name);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Publishing an empty name leaves an empty text; a name that does not fit is refused.
    ASSERT_TRUE(channel->Publish(""));
    std::string text = "x";
    ASSERT_TRUE(zarv::platform::ReadSharedString(names.memory, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(channel->Publish(std::string(4096, 'n')));

    // The owner removes the names when it goes.
    channel.reset();
    EXPECT_FALSE(zarv::platform::ReadSharedString(names.memory, text));
}

TEST(NamedSharedMemoryTest, ObjectsLeftUnderTheNamesBeforehandAreNotReused)
{
    const ChannelNames names("Squat");

    // Someone else made both names first and keeps them open for writing.
    const int memoryFd = shm_open(names.memoryObject.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const int eventFd = shm_open(names.eventObject.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(memoryFd, 0);
    ASSERT_GE(eventFd, 0);
    ASSERT_EQ(ftruncate(memoryFd, 4096), 0);
    ASSERT_EQ(ftruncate(eventFd, 4), 0);
    auto* block = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0));
    auto* word = static_cast<uint32_t*>(mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, eventFd, 0));
    close(memoryFd);
    close(eventFd);
    ASSERT_NE(block, MAP_FAILED);
    ASSERT_NE(word, MAP_FAILED);

    {
        CIdentityChannel channel(names.memory, names.event);
        ASSERT_TRUE(channel.Publish("B000004D2.D00000007.HC0A80114.P00000000.osn"));
        // What the other party writes into its own objects reaches no reader of the names.
        std::strcpy(block, "forged");
        __atomic_store_n(word, 0u, __ATOMIC_SEQ_CST);
        std::string text;
        ASSERT_TRUE(zarv::platform::ReadSharedString(names.memory, text));
        EXPECT_EQ(text, "B000004D2.D00000007.HC0A80114.P00000000.osn");
        zarv::platform::CNamedEvent reader(names.event, zarv::platform::CNamedEvent::Mode::Open);
        EXPECT_TRUE(reader.IsSet());
    }
    munmap(block, 4096);
    munmap(word, 4);
}
