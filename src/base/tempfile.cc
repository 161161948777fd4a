#include "base/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/error.h"

namespace tallowmere::base {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

[[noreturn]] void throw_errno(int err) { throw Error(std::strerror(err)); }

int open_exclusive(const std::filesystem::path& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes every byte; returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return std::filesystem::path(dir);
  return std::filesystem::path("/tmp");
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::filesystem::path stamped_temp_path(std::string_view prefix, std::uint64_t stamp, std::string_view suffix) {
  std::string name(prefix);
  name += std::to_string(stamp);
  name += suffix;
  return temp_dir() / name;
}

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& path) {
  int fd = open_exclusive(path);
  if (fd < 0) throw_errno(errno);
  return ExclusiveFile(path, fd);
}

ExclusiveFile ExclusiveFile::create_unique(std::string_view prefix, std::string_view suffix) {
  static unsigned counter = 0;
  const std::string base = std::string(prefix) + std::to_string(unix_millis_now()) + "_" +
                           std::to_string(static_cast<long>(::getpid())) + "_";
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = temp_dir() / (base + std::to_string(counter++) + std::string(suffix));
    int fd = open_exclusive(path);
    if (fd >= 0) return ExclusiveFile(path, fd);
    if (errno != EEXIST || attempt >= 100) throw_errno(errno);
  }
}

ExclusiveFile::ExclusiveFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {
  buffer_.reserve(kBufferSize);
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ExclusiveFile::~ExclusiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ExclusiveFile::flush_buffer() {
  std::string_view rest = buffer_;
  int err = write_all(fd_, rest);
  buffer_.clear();
  if (err != 0) throw_errno(err);
}

void ExclusiveFile::write(std::string_view bytes) {
  if (fd_ < 0) throw_errno(EBADF);
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return;
  }
  flush_buffer();
  if (bytes.size() < kBufferSize) {
    buffer_.append(bytes);
  } else if (int err = write_all(fd_, bytes); err != 0) {
    throw_errno(err);
  }
}

void ExclusiveFile::close() {
  if (fd_ < 0) throw_errno(EBADF);
  try {
    flush_buffer();
  } catch (...) {
    ::close(std::exchange(fd_, -1));
    throw;
  }
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) throw_errno(errno);
}

}  // namespace tallowmere::base
