// A move-only owner of one file descriptor.
#pragma once

#include <utility>

namespace platform {

// Closes `fd` keeping errno; a negative value is ignored.
void CloseFd(int fd) noexcept;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { CloseFd(fd_); }

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return Valid(); }

    int Release() noexcept { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) noexcept { CloseFd(std::exchange(fd_, fd)); }

private:
    int fd_ = -1;
};

}  // namespace platform
