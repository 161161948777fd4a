// Whole-file reads and writes, the operating system's error texts, whether two paths name one
// file, and where a write through a path lands.
//
// Callers may rely on:
//   - a failure of the operating system throws `SystemError`, whose message is exactly the
//     system's description of the error (`system_error_text(errno)`, e.g. "No such file or
//     directory") with nothing added, so that callers can embed it in their own message ("failed
//     to read csv '{}': {}"); it also records what was being done, to which path, so that a
//     command can say which of its files failed (`describe_file_error`, `naming_file_errors`);
//   - `open_to_read` and `read_file` fail only through `SystemError`;
//   - `read_file` reads every byte (a directory fails with "Is a directory"); `read_text_file`
//     also refuses bytes that are not UTF-8 with `Error` "stream did not contain valid UTF-8"
//     (`kNotUtf8`, which the readers that check as they stream give too);
//   - `write_file` replaces the file only once the whole text is written (see atomic_file.h): a
//     failed write leaves an earlier file as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace tallowmere::base {

// `dir` joined with the file name `name` by the platform's rules, as `dir / name` would join them:
// a separator between the two unless `dir` is empty or already ends in one ("out/" and "r.json"
// give "out/r.json"), and an absolute `name` stands alone. The text is built first and the path
// made from it: the path's own operator/ (and replace_filename) of GCC 12's library leave the path
// in a state its destructor cannot free when an allocation fails inside them (with `dir` ending in
// a separator), so running out of memory there would crash the tool. Here it is a std::bad_alloc
// like any other. Every path the program joins is joined here.
std::filesystem::path join_path(const std::filesystem::path& dir, std::string_view name);

// The system's description of an errno value (strerror).
std::string system_error_text(int errnum);

// What the tool was doing with a file when the operating system refused.
enum class FileAction {
  Open,     // opening a file to read it
  Read,     // reading an open file
  Create,   // creating (or opening to replace) a file to write
  Write,    // writing, closing or putting in place a file being written
  MakeDir,  // creating a directory (the path is the directory)
};

// An operating-system failure on a file; the message is the system's text alone.
class SystemError : public Error {
 public:
  SystemError(FileAction action, int errnum, std::filesystem::path path);
  // The same, its message followed by `note` (what else the failure left, in a clause of its own:
  // "; 'r.md' was already replaced ...").
  SystemError(FileAction action, int errnum, std::filesystem::path path, std::string_view note);

  FileAction action() const { return action_; }
  int errnum() const { return errnum_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileAction action_;
  int errnum_;
  std::filesystem::path path_;
};

// One line naming the action, the role the caller gives the file, its path and the system's
// text: "cannot open input 'nope.csv': No such file or directory", "cannot create report
// 'sub/x.md': No such file or directory", "cannot create report folder 'sub': Not a directory".
std::string describe_file_error(const SystemError& e, std::string_view role);
// The same line naming `path` in place of the error's own (a copy the tool read for it).
std::string describe_file_error(const SystemError& e, std::string_view role,
                                const std::filesystem::path& path);

// Runs `body`; a `SystemError` escaping it is replaced by an `Error` worded by
// `describe_file_error` with `role`. Every other error passes unchanged.
template <typename Body>
decltype(auto) naming_file_errors(std::string_view role, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const SystemError& e) {
    throw Error(describe_file_error(e, role));
  }
}

// "reading '{path}'": what memory that runs out while a file is read says it was doing.
std::string reading_file_text(const std::filesystem::path& path);

// Runs `body`, in which the file `path` is read: memory that runs out there becomes "out of memory
// while reading '{path}'" (naming_out_of_memory).
template <typename Body>
decltype(auto) naming_memory_while_reading(const std::filesystem::path& path, Body&& body) {
  return naming_out_of_memory([&] { return reading_file_text(path); }, std::forward<Body>(body));
}

// "writing {role} '{path}'": what memory that runs out while an output file is built says it was
// doing ("writing report 'out/brief.md'", "writing artifact 'fit/factors.json'").
std::string writing_file_text(std::string_view role, const std::filesystem::path& path);

// Runs `body`, in which the output file `path` is built: memory that runs out there becomes "out
// of memory while writing {role} '{path}'" (naming_out_of_memory).
template <typename Body>
decltype(auto) naming_memory_while_writing(std::string_view role, const std::filesystem::path& path,
                                           Body&& body) {
  return naming_out_of_memory([&] { return writing_file_text(role, path); }, std::forward<Body>(body));
}

// Opens the file read-only (close-on-exec), retrying an open that a signal interrupted. Throws
// `SystemError` (FileAction::Open) when the system refuses.
Fd open_to_read(const std::filesystem::path& path);

// The size of the open input when it is a regular file (a pipe, a terminal or a device has none).
std::optional<uint64_t> regular_file_size(const Fd& fd);

std::string read_file(const std::filesystem::path& path);

// The message of an input that must be UTF-8 text and is not.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// `read_file` for a file that must be UTF-8 text: other bytes throw `Error(kNotUtf8)`.
std::string read_text_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, std::string_view contents);

// Whether two paths name one file: the same device and inode when both exist, otherwise the same
// `write_target` path (so a dangling link names the file it would create). Never throws.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A file as the system tells one from another: its device and inode, with its type (the S_IFMT
// bits of its mode).
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;

  bool same_file_as(const FileId& other) const { return device == other.device && inode == other.inode; }
};

// The file at `path`, every link followed; none when there is none or it cannot be looked at.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Where a write through a path lands, found without writing anything.
struct WriteTarget {
  enum class Kind {
    File,        // a regular file, or nothing yet: replaced whole, or created
    Directory,   // nothing can be written there
    Device,      // an existing file that is not regular (a device, a named pipe, a socket)
    Descriptor,  // one of the tool's own open descriptors: /dev/stdout, /dev/fd/N, /proc/self/fd/N
  };
  Kind kind = Kind::File;
  // Absolute, with every symbolic link followed the way the kernel would follow it for a write,
  // a dangling final link included (it leads to the file a write would create).
  std::filesystem::path path;
  int descriptor = -1;  // the N of a Descriptor

  // A device or a descriptor is written where it is: nothing can be renamed over it, and no
  // other path may be derived from it (a "/dev/null.json" would be a regular file in /dev).
  bool in_place() const { return kind == Kind::Device || kind == Kind::Descriptor; }
};

// Never throws: what cannot be looked at is a File, whose write then fails with the system's
// reason.
WriteTarget write_target(const std::filesystem::path& path);

// The file a write through `target` lands on: for one of the tool's own descriptors the file it
// is open on (a pipe, a terminal, the file of a shell's `>> log`), else the file at its path.
std::optional<FileId> file_id(const WriteTarget& target);

// Whether the user has kept the existing regular file `path` from being written in place. Any
// other user: write(2) would be refused (access(2) with the effective ids). The superuser, whom
// the permission bits do not stop: no write bit is set at all (mode 0444 and the like), the mark
// a user leaves on a file to keep it as it is. Never throws; false for anything else.
bool write_protected(const std::filesystem::path& path);

}  // namespace tallowmere::base
