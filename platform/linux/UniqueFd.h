#pragma once
// The one owner of a file descriptor: closes it when destroyed, moves but never copies.
// Descriptors handed to it are opened close-on-exec, so no program the process starts inherits
// them. An object is used by one thread at a time.
#include <utility>

namespace zarv::platform::linuxos {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes ownership of `fd`; a negative value means none.
    explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
    ~UniqueFd() { Reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }

    // Gives up ownership without closing.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held and takes `fd` instead.
    void Reset(int fd = -1);
    // Closes now and reports what close(2) said (0, or -1 with errno set), for writers that
    // must know whether their data reached the file. Closing nothing is 0.
    int Close();

private:
    int fd_ = -1;
};

// A pipe, both ends close-on-exec. False with errno set when it cannot be made.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd);

} // namespace zarv::platform::linuxos
