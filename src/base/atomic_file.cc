#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/tempfile.h"

namespace tallowmere::base {

namespace fs = std::filesystem;

namespace {

// Bytes of the target's name kept in the temporary name, which must stay within NAME_MAX.
constexpr size_t kNameBytesKept = 100;
constexpr int kMaxLinkHops = 40;  // the kernel's own limit for one lookup

// The permission bits a plain create with mode 0666 would give.
mode_t plain_create_mode() {
  // umask() can only be read by setting it; the tool has one thread.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The file that a write through `path` reaches: symbolic links followed one by one, so that a
// dangling link leads to the file it names (which a plain create would make).
fs::path link_target(const fs::path& path) {
  fs::path p = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path link = fs::read_symlink(p, ec);
    if (ec) return p;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

}  // namespace

AtomicFile AtomicFile::create(const fs::path& path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw SystemError(FileAction::Create, errno, path);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe is written as it is; a directory fails here with EISDIR.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw SystemError(FileAction::Create, errno, path);
    return AtomicFile(path, path, fs::path(), Fd(fd), RemoveOnSignal());
  }

  const fs::path target = link_target(path);
  std::string name = target.filename().native();
  if (name.empty()) throw SystemError(FileAction::Create, EISDIR, path);  // "dir/"
  if (name.size() > kNameBytesKept) name.resize(kNameBytesKept);
  const mode_t mode = exists ? (st.st_mode & 07777) : plain_create_mode();
  const std::string stem = "." + name + "." + std::to_string(::getpid()) + ".";

  NewExclusiveFile temp = create_exclusive_unique(target.parent_path(), stem, ".tmp");
  if (temp.error != 0) throw SystemError(FileAction::Create, temp.error, path);
  // Created 0600 so that nobody can open it before it has its final bits.
  (void)::fchmod(temp.fd.get(), mode);
  return AtomicFile(path, target, std::move(temp.path), std::move(temp.fd), std::move(temp.guard));
}

AtomicFile::AtomicFile(fs::path path, fs::path target, fs::path temp, Fd fd, RemoveOnSignal guard)
    : path_(std::move(path)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(std::move(fd)),
      guard_(std::move(guard)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, fs::path())),
      fd_(std::move(other.fd_)),
      guard_(std::move(other.guard_)) {}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(int errnum) {
  fd_.reset();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  guard_.release();
  throw SystemError(FileAction::Write, errnum, path_);
}

void AtomicFile::write(std::string_view bytes) {
  if (!write_all(fd_.get(), bytes)) fail(errno);
}

void AtomicFile::commit() {
  if (fd_.close() != 0) fail(errno);
  if (temp_.empty()) return;
  TerminationSignalsBlocked hold;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  temp_.clear();
  guard_.release();
}

}  // namespace tallowmere::base
