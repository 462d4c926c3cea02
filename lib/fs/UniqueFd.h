#ifndef ROZI_UNIQUEFD_H
#define ROZI_UNIQUEFD_H

#include <unistd.h>

// A file descriptor closed when its owner goes: no error path leaks one.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int release()
    {
        const int r = fd;
        fd = -1;
        return r;
    }
    void reset(int newFd = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = newFd;
    }
    // Closes now, so that a failure to close (delayed write errors on
    // network file systems) is seen.
    bool close()
    {
        const int r = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return r == 0;
    }

private:
    int fd = -1;
};

#endif
