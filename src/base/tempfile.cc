/*
 * Creates files in the shared temporary directory so that nothing of the same name is ever reused,
 * and removes any file whose writing did not finish. `open_exclusive` makes the file and its
 * removal-on-signal registration together while termination signals are held.
 * `create_exclusive_unique` tries counter-numbered names, and the two `ExclusiveFile` factories
 * allocate first and then hand everything to a constructor that cannot throw. Writes gather in a
 * 64 KiB buffer. `close()` flushes, closes and marks the file complete; until then the destructor
 * unlinks it.
 */
#include "base/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"

namespace tallowmere::base {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

[[noreturn]] void throw_errno(int err) { throw Error(std::strerror(err)); }

// Creates the file and registers it for removal on a signal as one step, so that no signal falls
// between the two. -1 with errno on failure. The registration is made first, while the signals
// are held back: it allocates, and memory that runs out then must not leave a file behind.
int open_exclusive(const std::filesystem::path& path, RemoveOnSignal& guard) {
  TerminationSignalsBlocked hold;
  RemoveOnSignal armed(path.native());
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The registration passes to the caller only when the open succeeds; on failure `armed` is
    // dropped while signals are still held.
    if (fd >= 0) guard = std::move(armed);
    // An open cut short by a signal is retried; any other failure returns -1 with errno left as
    // open set it.
    if (fd >= 0 || errno != EINTR) return fd;
  }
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
  // A clock reading before the epoch is clamped to 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::filesystem::path stamped_temp_path(std::string_view prefix, std::uint64_t stamp,
                                        std::string_view suffix) {
  std::string name(prefix);
  name += std::to_string(stamp);
  name += suffix;
  return join_path(temp_dir(), name);
}

NewExclusiveFile create_exclusive_unique(const std::filesystem::path& dir, std::string_view stem,
                                         std::string_view suffix) {
  constexpr unsigned kMaxAttempts = 100;
  // The counter lives for the whole process, so successive calls with the same stem get new
  // numbers; it advances even when a name is taken.
  static unsigned counter = 0;
  for (unsigned attempt = 0;; ++attempt) {
    NewExclusiveFile file;
    file.path = join_path(dir, std::string(stem) + std::to_string(counter++) + std::string(suffix));
    file.fd.reset(open_exclusive(file.path, file.guard));
    if (file.fd.get() >= 0) return file;
    // Only EEXIST moves on to the next name: with "a_" and counter 7, a taken "a_7.csv" leads to
    // "a_8.csv". Attempts 0 through 99 give 100 names at most.
    if (errno != EEXIST || attempt + 1 >= kMaxAttempts) {
      NewExclusiveFile failed;
      failed.error = errno;
      return failed;
    }
  }
}

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& path) {
  // Everything that allocates comes before the file exists, so running out of memory leaves none.
  std::filesystem::path own = path;
  std::string buffer;
  buffer.reserve(kBufferSize);
  RemoveOnSignal guard;
  int fd = open_exclusive(path, guard);
  if (fd < 0) throw_errno(errno);
  return ExclusiveFile(std::move(own), Fd(fd), std::move(guard), std::move(buffer));
}

ExclusiveFile ExclusiveFile::create_unique(std::string_view prefix, std::string_view suffix) {
  // With prefix "x_", stamp 1234 and pid 42, the stem is "x_1234_42_", and the first file is
  // "x_1234_42_0.pem".
  const std::string stem = std::string(prefix) + std::to_string(unix_millis_now()) + "_" +
                           std::to_string(static_cast<long>(::getpid())) + "_";
  std::string buffer;
  buffer.reserve(kBufferSize);
  NewExclusiveFile file = create_exclusive_unique(temp_dir(), stem, suffix);
  if (file.error != 0) throw_errno(file.error);
  return ExclusiveFile(std::move(file.path), std::move(file.fd), std::move(file.guard), std::move(buffer));
}

ExclusiveFile::ExclusiveFile(std::filesystem::path path, Fd fd, RemoveOnSignal guard,
                             std::string buffer) noexcept
    : path_(std::move(path)), fd_(std::move(fd)), buffer_(std::move(buffer)), guard_(std::move(guard)) {}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      guard_(std::move(other.guard_)),
      complete_(std::exchange(other.complete_, true)) {}

ExclusiveFile::~ExclusiveFile() {
  fd_.reset();
  if (!complete_) ::unlink(path_.c_str());
}

void ExclusiveFile::flush_buffer() {
  const bool written = write_all(fd_.get(), buffer_);
  const int err = errno;
  // The buffer is emptied even after a failed write, so that a later flush does not send the same
  // bytes again.
  buffer_.clear();
  if (!written) throw_errno(err);
}

void ExclusiveFile::write(std::string_view bytes) {
  if (fd_.get() < 0) throw_errno(EBADF);
  // With 65000 bytes buffered and 600 more, 65600 exceeds 65536, so the buffer is flushed and the
  // 600 bytes start a new one. A piece of 65536 bytes or more goes straight to the descriptor.
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.append(bytes);
    return;
  }
  flush_buffer();
  if (bytes.size() < kBufferSize) {
    buffer_.append(bytes);
  } else if (!write_all(fd_.get(), bytes)) {
    throw_errno(errno);
  }
}

void ExclusiveFile::close() {
  if (fd_.get() < 0) throw_errno(EBADF);
  try {
    flush_buffer();
  } catch (...) {
    // If the flush fails, the descriptor is still closed; `complete_` stays false, so the
    // destructor removes the file.
    fd_.reset();
    throw;
  }
  // EINTR from close is taken as closed.
  if (fd_.close() != 0 && errno != EINTR) throw_errno(errno);
  complete_ = true;
  // The signal registration is let go only once the file is complete.
  guard_.release();
}

}  // namespace tallowmere::base
