// An owned file descriptor, and the read and write loops every descriptor user needs.
//
// Callers may rely on:
//   - an `Fd` closes the descriptor it holds exactly once: when it is destroyed, reset or moved
//     onto, or through `close()`, which alone reports the result; a moved-from or reset `Fd`
//     holds -1 and closes nothing;
//   - `write_all` writes every byte, continuing after short writes and retrying a write that a
//     signal interrupted (EINTR); `read_all` reads until end of input in the same way. Both
//     return false on the first other failure with errno as that call left it, and neither
//     throws: each caller words its own error (with a path, quietly, or otherwise);
//   - `read_some` and `read_some_at` are one read(2) or pread(2), retried while a signal
//     interrupts it (the one place that retry is written), for readers with buffers of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tallowmere::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }

  // Closes the descriptor held, if any (the result is not reported), and holds `fd` instead.
  void reset(int fd = -1);

  // Closes now and returns what close(2) returned (0, or -1 with errno set): a write error the
  // system deferred can surface only here. The Fd holds -1 afterwards either way.
  int close();

 private:
  int fd_ = -1;
};

// Reads at most `count` bytes into `data`, retrying a read that a signal interrupted: the count
// read, 0 at end of input, or -1 with errno set by the failure.
ssize_t read_some(int fd, void* data, std::size_t count);
// The same at `offset` (pread), leaving the descriptor's own offset alone.
ssize_t read_some_at(int fd, void* data, std::size_t count, off_t offset);

// Writes all of `bytes` to `fd`. False when a write fails (errno tells why).
bool write_all(int fd, std::string_view bytes);

// Appends everything `fd` yields until end of input to `out`. False when a read fails (errno
// tells why); `out` then holds what was read before the failure.
bool read_all(int fd, std::string& out);

}  // namespace tallowmere::base
