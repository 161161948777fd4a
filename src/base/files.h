// Whole-file reads and writes, the operating system's error texts, and whether two paths name
// one file.
//
// Callers may rely on:
//   - a failure of the operating system throws `SystemError`, whose message is exactly the
//     system's description of the error (`system_error_text(errno)`, e.g. "No such file or
//     directory") with nothing added, so that callers can embed it in their own message ("failed
//     to read csv '{}': {}"); it also records what was being done, to which path, so that a
//     command can say which of its files failed (`describe_file_error`, `naming_file_errors`);
//   - `read_file` reads every byte (a directory fails with "Is a directory");
//   - `write_file` replaces the file only once the whole text is written (see atomic_file.h): a
//     failed write leaves an earlier file as it was.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tallowmere::base {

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

std::string read_file(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, std::string_view contents);

// Whether two paths name one file: the same device and inode when both exist, otherwise the same
// absolute path once symbolic links, "." and ".." are resolved as far as the path exists. Never
// throws.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tallowmere::base
