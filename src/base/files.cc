#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::base {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 40;  // the kernel's own limit for one lookup

// The descriptor that `dir`/`name` stands for when `dir` is this process's descriptor table
// ("/proc/<pid>/fd", or a thread's "/proc/<pid>/task/<tid>/fd", which /proc/self,
// /proc/thread-self and /dev/fd lead to); otherwise -1. The entries there are not links to
// follow: opening one opens the file anew (a new offset, O_TRUNC truncating a `>> log`), and a
// pipe's entry names no path at all.
int own_descriptor(const fs::path& dir, const fs::path& name) {
  const std::string table = dir.native();
  const std::string own = "/proc/" + std::to_string(::getpid());
  bool ours = table == own + "/fd";
  const std::string task = own + "/task/";
  if (!ours && table.size() > task.size() + 3 && table.starts_with(task) && table.ends_with("/fd")) {
    const std::string tid = table.substr(task.size(), table.size() - task.size() - 3);
    ours = tid.find_first_not_of("0123456789") == std::string::npos;
  }
  const std::string n = name.native();
  // The kernel's own spelling: decimal digits without a leading zero.
  if (!ours || n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos ||
      (n.size() > 1 && n[0] == '0')) {
    return -1;
  }
  int fd = 0;
  for (char c : n) fd = fd * 10 + (c - '0');
  return fd;
}

WriteTarget classify(fs::path path) {
  struct stat st {};
  WriteTarget::Kind kind = WriteTarget::Kind::File;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    kind = S_ISDIR(st.st_mode) ? WriteTarget::Kind::Directory : WriteTarget::Kind::Device;
  }
  return WriteTarget{kind, std::move(path)};
}

}  // namespace

SystemError::SystemError(FileAction action, int errnum, std::filesystem::path path)
    : Error(system_error_text(errnum)), action_(action), errnum_(errnum), path_(std::move(path)) {}

SystemError::SystemError(FileAction action, int errnum, std::filesystem::path path, std::string_view note)
    : Error(system_error_text(errnum) + std::string(note)),
      action_(action),
      errnum_(errnum),
      path_(std::move(path)) {}

std::string reading_file_text(const std::filesystem::path& path) {
  return fmt("reading '{}'", path_text(path));
}

std::string writing_file_text(std::string_view role, const std::filesystem::path& path) {
  return fmt("writing {} '{}'", role, path_text(path));
}

std::string describe_file_error(const SystemError& e, std::string_view role) {
  return describe_file_error(e, role, e.path());
}

std::string describe_file_error(const SystemError& e, std::string_view role,
                                const std::filesystem::path& shown) {
  const std::string path = path_text(shown);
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

namespace {

std::optional<FileId> id_of(int stat_result, const struct stat& st) {
  if (stat_result != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  return id_of(::stat(path.c_str(), &st), st);
}

std::optional<FileId> file_id(const WriteTarget& target) {
  struct stat st {};
  if (target.kind == WriteTarget::Kind::Descriptor) return id_of(::fstat(target.descriptor, &st), st);
  return id_of(::stat(target.path.c_str(), &st), st);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::optional<FileId> ia = file_id(a);
  const std::optional<FileId> ib = file_id(b);
  if (ia && ib) return ia->same_file_as(*ib);  // hard and symbolic links included
  return write_target(a).path == write_target(b).path;
}

WriteTarget write_target(const std::filesystem::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  // Links are followed one at a time, the folder of each resolved first, as the kernel does: a
  // dangling link then leads to the file that a write through it would create, where
  // canonicalising the whole path would stop at the link's own name.
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    const fs::path name = p.filename();
    if (name.empty() || name == "." || name == "..") return WriteTarget{WriteTarget::Kind::Directory, p};
    fs::path dir = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) dir = p.parent_path().lexically_normal();
    if (const int fd = own_descriptor(dir, name); fd >= 0) {
      return WriteTarget{WriteTarget::Kind::Descriptor, join_path(dir, name.native()), fd};
    }
    p = join_path(dir, name.native());
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) break;
    p = join_path(dir, link.native());
  }
  return classify(std::move(p));
}

bool write_protected(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::geteuid() == 0) return (st.st_mode & 0222) == 0;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

std::filesystem::path join_path(const std::filesystem::path& dir, std::string_view name) {
  const std::string& base = dir.native();
  if (base.empty() || (!name.empty() && name.front() == '/')) return std::filesystem::path(name);
  std::string text;
  text.reserve(base.size() + 1 + name.size());
  text += base;
  if (base.back() != '/') text += '/';
  text += name;
  return std::filesystem::path(std::move(text));
}

std::string system_error_text(int errnum) {
  // strerror is not thread-safe in general, but glibc's strerror_r (GNU flavour) is.
  char buf[256];
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(text);
}

Fd open_to_read(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SystemError(FileAction::Open, errno, path);
  return Fd(fd);
}

std::optional<uint64_t> regular_file_size(const Fd& fd) {
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::string read_file(const std::filesystem::path& path) {
  const Fd fd = open_to_read(path);
  std::string data;
  if (const std::optional<uint64_t> size = regular_file_size(fd)) data.reserve(static_cast<size_t>(*size));
  if (!read_all(fd.get(), data)) throw SystemError(FileAction::Read, errno, path);
  return data;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw Error(std::string(kNotUtf8));
  return text;
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  AtomicFile file = AtomicFile::create(path);
  file.write(contents);
  file.commit();
}

}  // namespace tallowmere::base
