/*
 * Owns a descriptor's closing and wraps read, pread and write in loops that retry an interrupted
 * call (EINTR) and report any other failure through errno, without throwing.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace tallowmere::base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write advances past the bytes that were accepted and writes the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t read_some(int fd, void* data, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, data, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t read_some_at(int fd, void* data, std::size_t count, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, data, count, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) return false;
    // A read that returns 0 means end of input; whatever came before it has already been appended
    // to `out`.
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tallowmere::base
