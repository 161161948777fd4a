// Files the tool creates in the shared temporary directory.
//
// The temporary directory is shared with every other user of the machine, so a file the tool puts
// there is created exclusively: O_CREAT|O_EXCL|O_NOFOLLOW, permission bits 0600. An existing file
// or link of the same name is never truncated or followed; the creation fails instead (EEXIST).
// Names carry a stamp of wall-clock milliseconds, so two runs in the same millisecond meet that
// failure rather than each other's data.
//
// Callers may rely on:
//   - `temp_dir()` is $TMPDIR when it is set and not empty, else "/tmp";
//   - failures throw `Error` whose message is the system's error text alone (strerror), so that
//     the caller can embed it in a message of its own;
//   - `ExclusiveFile` buffers its writes; `close()` reports a failed write or close. Until
//     `close()` succeeds the file counts as incomplete: it is removed when the `ExclusiveFile` is
//     destroyed (a failed write, an exception) and when the process is ended by SIGINT, SIGTERM
//     or SIGHUP (signals.h), so a cut-short export leaves no partial file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/signals.h"

namespace tallowmere::base {

// The system temporary directory.
std::filesystem::path temp_dir();

// Whole milliseconds since the UNIX epoch by the wall clock; 0 when the clock reads earlier.
std::uint64_t unix_millis_now();

// temp_dir() / (prefix + decimal stamp + suffix).
std::filesystem::path stamped_temp_path(std::string_view prefix, std::uint64_t stamp,
                                        std::string_view suffix);

// A file made by `create_exclusive_unique`: its path, its descriptor and its removal when a
// signal ends the tool; or, when none could be made, `error` (an errno value) and nothing else.
struct NewExclusiveFile {
  std::filesystem::path path;
  Fd fd;
  RemoveOnSignal guard;
  int error = 0;
};

// Creates dir / (stem + n + suffix) for writing, exclusively and with mode 0600 as above, n being
// a counter of this process; a name that is taken moves on to the next n, 100 names at most.
// The file is registered for removal on a signal in the same step as its creation, so that no
// signal falls between the two. The scratch files here and the temporary file an `AtomicFile`
// writes beside its target (atomic_file.h) are made this way; each caller words `error`.
NewExclusiveFile create_exclusive_unique(const std::filesystem::path& dir, std::string_view stem,
                                         std::string_view suffix);

class ExclusiveFile {
 public:
  // Creates the file for writing with mode 0600; throws Error(strerror) when it cannot, in
  // particular when anything of that name already exists.
  static ExclusiveFile create(const std::filesystem::path& path);

  // Creates a new file in temp_dir() named prefix + a stamp, process id and counter + suffix,
  // trying further names while one is taken. For private scratch files whose name nobody needs.
  static ExclusiveFile create_unique(std::string_view prefix, std::string_view suffix);

  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) = delete;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;
  ~ExclusiveFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends bytes; throws Error(strerror) when a write fails.
  void write(std::string_view bytes);

  // Writes what is buffered and closes the file; throws Error(strerror) on failure. The file is
  // closed afterwards either way.
  void close();

 private:
  // Takes everything whole, allocating nothing: once the file exists, nothing may fail before it
  // is owned by an `ExclusiveFile`, which removes it.
  ExclusiveFile(std::filesystem::path path, Fd fd, RemoveOnSignal guard, std::string buffer) noexcept;
  void flush_buffer();

  std::filesystem::path path_;
  Fd fd_;
  std::string buffer_;
  RemoveOnSignal guard_;
  bool complete_ = false;  // close() succeeded (or moved from): the file stays
};

}  // namespace tallowmere::base
