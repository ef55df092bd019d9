// Owning handles for what the C library hands out: malloc'ed memory, FILE
// and folder streams, and file descriptors. Each closes or frees exactly once, when it
// goes out of scope, and ignores an empty handle.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tk {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// Memory from malloc, calloc, strdup or a toolkit function whose result
// the caller frees with free().
template <class T> using malloc_ptr = std::unique_ptr<T, free_deleter>;

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// A stream from fopen or fdopen. A stream whose fclose result matters
// (a file being written) is closed with fclose(f.release()) instead.
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// A folder stream from opendir.
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// A file descriptor, closed when the handle goes; -1 is the empty handle.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace tk
