#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tempfile.h"

namespace tallowmere::base {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotPutBack = "was already replaced and could not be put back";

constexpr std::string_view kStandardStreamNames[] = {"standard input", "standard output", "standard error"};

// Bytes of the target's name kept in the temporary name, which must stay within NAME_MAX.
constexpr size_t kNameBytesKept = 100;

// The permission bits a plain create with mode 0666 would give.
mode_t plain_create_mode() {
  // umask() can only be read by setting it, which leaves the whole process with a umask of 0 for
  // a moment. Nothing is created meanwhile with bits a umask would narrow: output files and their
  // folders are created on the command's own thread, and the tool's other threads (the passes,
  // the side analyses, the formatting of rows) create no file but the private copy of a streamed
  // input, which is made 0600, owner-only whatever the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The start of the temporary names beside `target`: "." + (the start of) its name + ".<pid>.".
std::string temp_stem(const fs::path& target) {
  std::string name = target.filename().native();
  if (name.size() > kNameBytesKept) name.resize(kNameBytesKept);
  return "." + name + "." + std::to_string(::getpid()) + ".";
}

// Copies the bytes of `from` to `out`, then closes `out`. 0, or the errno of the failure.
int copy_to(const fs::path& from, Fd out) {
  Fd in;
  try {
    in = open_to_read(from);
  } catch (const SystemError& e) {
    return e.errnum();
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = read_some(in.get(), buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buf, static_cast<size_t>(n)))) return errno;
  }
  return out.close() == 0 ? 0 : errno;
}

// Copies the bytes of `from` over those of `to`, in place. 0, or the errno of the failure.
int copy_in_place(const fs::path& from, const fs::path& to) {
  Fd out(::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (out.get() < 0) return errno;
  return copy_to(from, std::move(out));
}

// Removes a temporary file of the writer of `path`. One that cannot be removed is not left
// silently: a warning names it and what it holds (`holds`, with "{}" for the path).
void remove_temporary(const fs::path& temp, const fs::path& path, std::string_view holds) noexcept {
  if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return;
  const int err = errno;
  try {
    print_warning(fmt("could not remove '{}', which holds {}: {}; remove it by hand", path_text(temp),
                      fmt(holds, path_text(path)), std::strerror(err)));
  } catch (...) {
    // No memory to name it: still say that something was left.
    print_raw_stderr("Warning: a temporary file could not be removed\n");
  }
}

}  // namespace

AtomicFile AtomicFile::create(const fs::path& path) {
  const WriteTarget target = write_target(path);
  switch (target.kind) {
    case WriteTarget::Kind::Descriptor: {
      // A standard descriptor that was closed at start stands on the null device (process.h):
      // the report would be lost while the run said it was written.
      if (closed_at_start(target.descriptor)) {
        throw SystemError(FileAction::Create, EBADF, path,
                          "; " + closed_stream_note(kStandardStreamNames[target.descriptor]));
      }
      // Written through the descriptor the tool already holds, at its offset and in its mode: a
      // shell's `>> log` keeps appending after the log's earlier lines, and the tool's own lines
      // on standard output follow the report rather than overwrite it.
      int fd = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw SystemError(FileAction::Create, errno, path);
      return AtomicFile(path, path, fs::path(), Fd(fd), RemoveOnSignal());
    }
    case WriteTarget::Kind::Device: {
      // Nothing can be renamed over a device or a pipe; it is written as it is.
      int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) throw SystemError(FileAction::Create, errno, path);
      return AtomicFile(path, path, fs::path(), Fd(fd), RemoveOnSignal());
    }
    case WriteTarget::Kind::Directory:
      throw SystemError(FileAction::Create, EISDIR, path);
    case WriteTarget::Kind::File:
      break;
  }

  struct stat st {};
  const bool exists = ::stat(target.path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw SystemError(FileAction::Create, errno, path);
  // The rename would replace a file that opening it for writing would not: one its owner made
  // read-only, one that belongs to someone else.
  if (exists && write_protected(target.path)) throw SystemError(FileAction::Create, EACCES, path);
  const mode_t mode = exists ? (st.st_mode & 07777) : plain_create_mode();

  // What the writer keeps is copied before its file exists: once it does, nothing may fail for
  // want of memory before the writer owns it (and removes it on failure).
  fs::path own = path;
  fs::path placed = target.path;
  NewExclusiveFile temp = create_exclusive_unique(placed.parent_path(), temp_stem(placed), ".tmp");
  if (temp.error != 0) throw SystemError(FileAction::Create, temp.error, path);
  // Created 0600 so that nobody can open it before it has its final bits.
  (void)::fchmod(temp.fd.get(), mode);
  return AtomicFile(std::move(own), std::move(placed), std::move(temp.path), std::move(temp.fd),
                    std::move(temp.guard));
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
      guard_(std::move(other.guard_)),
      earlier_(std::exchange(other.earlier_, fs::path())),
      earlier_guard_(std::move(other.earlier_guard_)) {}

AtomicFile::~AtomicFile() { remove_temporaries(); }

void AtomicFile::remove_temporaries() noexcept {
  fd_.reset();
  if (!temp_.empty()) remove_temporary(temp_, path_, "a new text of '{}' that was not put in place");
  if (!earlier_.empty()) remove_temporary(earlier_, path_, "a copy of the text of '{}'");
  temp_.clear();
  earlier_.clear();
  guard_.release();
  earlier_guard_.release();
}

void AtomicFile::fail(int errnum, std::string_view note) {
  remove_temporaries();
  throw SystemError(FileAction::Write, errnum, path_, note);
}

void AtomicFile::write(std::string_view bytes) {
  if (write_all(fd_.get(), bytes)) return;
  // Only a pipe, written where it is, can be closed under us: its reader has all it wants, and
  // the report can no longer be delivered, so the run ends quietly at once, by SIGPIPE as a
  // closed standard output ends it (output.h).
  if (errno == EPIPE) end_by_signal(SIGPIPE);
  fail(errno);
}

void AtomicFile::close_file() {
  if (fd_.get() >= 0 && fd_.close() != 0) fail(errno);
}

int AtomicFile::place(Placed& how, std::string& note) {
  how = Placed::InPlace;
  if (temp_.empty()) return 0;
  struct stat st {};
  if (::lstat(target_.c_str(), &st) != 0) {
    how = Placed::Created;
  } else if (S_ISREG(st.st_mode)) {
    // Swapped, the earlier file stays under the temporary name until the commit is settled, so
    // it can still be put back. A file system that cannot swap names is left to the rename.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
      how = Placed::Swapped;
      return 0;
    }
    how = Placed::Replaced;
  } else {
    how = Placed::Replaced;  // a directory: the rename fails and says why
  }
  if (::rename(temp_.c_str(), target_.c_str()) == 0) return 0;
  const int err = errno;
  // A file that is a mount point of its own (a bind-mounted single file: EBUSY), or that only a
  // move across mounts could reach (EXDEV), cannot be renamed over. Its text is replaced in place
  // instead, without the rename's protection, so its earlier text is copied beside it first: a
  // copy that fails part-way (a full disk) is undone from there, or, should that fail too, the
  // error says where the earlier text is. The temporary file may carry the target's bits, which
  // need not let us read it.
  if (err != EBUSY && err != EXDEV) return err;
  how = Placed::Copied;
  (void)::chmod(temp_.c_str(), 0600);
  if (const int kept = keep_earlier_text(); kept != 0) return kept;
  const int copied = copy_in_place(temp_, target_);
  if (copied != 0 && copy_in_place(earlier_, target_) != 0) {
    note = leave_earlier_text(earlier_, earlier_guard_, "was left cut short");
  }
  return copied;
}

int AtomicFile::keep_earlier_text() {
  NewExclusiveFile kept;
  try {
    kept = create_exclusive_unique(target_.parent_path(), temp_stem(target_), ".tmp");
  } catch (const std::bad_alloc&) {
    // Other files of the commit may be in place already: no memory for the copy's name fails this
    // file as any other error would, and they are put back.
    return ENOMEM;
  }
  if (kept.error != 0) return kept.error;
  earlier_ = std::move(kept.path);
  earlier_guard_ = std::move(kept.guard);
  const int err = copy_to(target_, std::move(kept.fd));
  if (err != 0) {
    remove_temporary(earlier_, path_, "a part of the text of '{}'");
    earlier_.clear();
    earlier_guard_.release();
  }
  return err;
}

std::string AtomicFile::leave_earlier_text(fs::path& held, RemoveOnSignal& guard, std::string_view state) {
  // Let go of the file before the message is built: should that run out of memory, the only copy
  // of the earlier text must not be removed on the way out.
  const fs::path kept = std::exchange(held, fs::path());
  guard.release();
  return fmt("; '{}' {}: its earlier text is in '{}'", path_text(path_), state, path_text(kept));
}

std::string AtomicFile::put_back(Placed how) {
  switch (how) {
    case Placed::InPlace:
      return "";
    case Placed::Created:
      if (::unlink(target_.c_str()) == 0 || errno == ENOENT) return "";
      return fmt("; '{}' was already written and could not be removed", path_text(path_));
    case Placed::Swapped:
      // The new text goes back under the temporary name, which the destructor removes. Should the
      // swap back fail, the earlier file still returns to its name, over the new text; should that
      // fail too, it stays under the temporary name rather than being removed with it.
      if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0 ||
          ::rename(temp_.c_str(), target_.c_str()) == 0) {
        return "";
      }
      return leave_earlier_text(temp_, guard_, kNotPutBack);
    case Placed::Copied:
      // The earlier text, kept beside it, is copied back in place.
      if (copy_in_place(earlier_, target_) == 0) return "";
      return leave_earlier_text(earlier_, earlier_guard_, kNotPutBack);
    case Placed::Replaced:
      break;
  }
  return fmt("; '{}' was already replaced, and its earlier text could not be kept", path_text(path_));
}

void AtomicFile::settle(Placed how) {
  // After a swap the temporary name holds the earlier file; after a copy in place it still holds
  // the new text, and the earlier text is beside it. They go now.
  if (how == Placed::Swapped) remove_temporary(temp_, path_, "the earlier text of '{}'");
  if (how == Placed::Copied) remove_temporary(temp_, path_, "a copy of the new text of '{}'");
  if (!earlier_.empty()) remove_temporary(earlier_, path_, "the earlier text of '{}'");
  temp_.clear();
  earlier_.clear();
  guard_.release();
  earlier_guard_.release();
}

namespace {

std::function<void()>& after_place_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void set_after_place_hook(std::function<void()> hook) { after_place_hook() = std::move(hook); }

void AtomicFile::commit() { commit_together(std::span<AtomicFile>(this, 1)); }

void commit_together(std::span<AtomicFile> files) {
  std::vector<AtomicFile::Placed> placed;
  placed.reserve(files.size());
  for (AtomicFile& file : files) file.close_file();
  TerminationSignalsBlocked hold;
  for (AtomicFile& file : files) {
    AtomicFile::Placed how = AtomicFile::Placed::InPlace;
    std::string left;
    if (const int err = file.place(how, left); err != 0) {
      for (size_t i = placed.size(); i-- > 0;) left += files[i].put_back(placed[i]);
      file.fail(err, left);
    }
    placed.push_back(how);
    if (after_place_hook()) after_place_hook()();
  }
  for (size_t i = 0; i < files.size(); ++i) files[i].settle(placed[i]);
}

}  // namespace tallowmere::base
