#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/fd.h"

namespace tallowmere::base {

namespace {

[[noreturn]] void throw_errno(int errnum) { throw Error(system_error_text(errnum)); }

}  // namespace

std::string system_error_text(int errnum) {
  // strerror is not thread-safe in general, but glibc's strerror_r (GNU flavour) is.
  char buf[256];
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text);
}

std::string read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno);
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  if (!read_all(fd.get(), data)) throw_errno(errno);
  return data;
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno(errno);
  if (!write_all(fd.get(), contents)) throw_errno(errno);
  if (fd.close() != 0) throw_errno(errno);
}

}  // namespace tallowmere::base
