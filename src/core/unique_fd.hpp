#pragma once
// The one owner of an operating-system descriptor: closed when the owner ends, handed on by
// moving, never copied. A process that serves many sessions for days cannot afford a
// descriptor lost on an error path, nor one closed twice (the second close may hit a
// descriptor that another thread has just opened under the same number).

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvel {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd` as it comes from the call that opened it; a negative value owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it (to an owner that closes it otherwise).
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes what is owned and takes `fd` instead. errno is left as it was: an owner often ends
    // on the error path that is about to report errno.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace quorvel
