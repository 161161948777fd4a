#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace tallowmere::base {

namespace {

// The file a path names when it does not exist (yet): symbolic links and "." / ".." resolved as
// far as the path exists.
std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return canonical;
}

}  // namespace

SystemError::SystemError(FileAction action, int errnum, std::filesystem::path path)
    : Error(system_error_text(errnum)), action_(action), errnum_(errnum), path_(std::move(path)) {}

std::string describe_file_error(const SystemError& e, std::string_view role) {
  const std::string path = path_text(e.path());
  switch (e.action()) {
    case FileAction::Open:
      return fmt("cannot open {} '{}': {}", role, path, e.message());
    case FileAction::Read:
      return fmt("cannot read {} '{}': {}", role, path, e.message());
    case FileAction::Create:
      return fmt("cannot create {} '{}': {}", role, path, e.message());
    case FileAction::Write:
      return fmt("cannot write {} '{}': {}", role, path, e.message());
    case FileAction::MakeDir:
      return fmt("cannot create {} folder '{}': {}", role, path, e.message());
  }
  return e.message();
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;  // hard and symbolic links included
  }
  return resolved_path(a) == resolved_path(b);
}

std::string system_error_text(int errnum) {
  // strerror is not thread-safe in general, but glibc's strerror_r (GNU flavour) is.
  char buf[256];
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text);
}

std::string read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw SystemError(FileAction::Open, errno, path);
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  if (!read_all(fd.get(), data)) throw SystemError(FileAction::Read, errno, path);
  return data;
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  AtomicFile file = AtomicFile::create(path);
  file.write(contents);
  file.commit();
}

}  // namespace tallowmere::base
