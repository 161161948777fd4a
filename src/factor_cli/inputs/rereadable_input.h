// A dataset that can be opened more than once, also when it arrives through a pipe.
//
// Several commands open their dataset again after a first read: an analysis detects its grouping
// and metric columns on the head of the file and then makes its full pass, analyze-validate
// reads the header and then the head, and investigate reads each side for its dimensions and
// again for its comparisons. A pipe, a FIFO or /dev/stdin yields its bytes only once: opened a
// second time, it goes on where the first reader's buffer stopped (or is empty), and the second
// reader fails somewhere in the middle of the data with an error that says nothing of the cause.
// Such an input is therefore read once, whole, into a private temporary file, and every later
// open goes to that copy.
//
// Callers may rely on:
//   - a regular file is never copied, nor a directory or a path that cannot be looked up: `path()`
//     is then the path as given, and the readers report what is wrong with it as they always do;
//     so is a stream that cannot be opened (the reader's own open error follows);
//   - any other input (a pipe, a FIFO, a character device, a socket) is read to its end into a
//     file created exclusively, mode 0600, in the temporary directory (base/tempfile.h); the
//     copy is removed when the `RereadableInput` is destroyed, and when the tool is ended by
//     SIGINT, SIGTERM or SIGHUP while it is held (base/signals.h);
//   - the bytes are copied unchanged, so the readers see exactly what the stream held;
//   - `reopens_the_file()` tells a command that reads a regular file twice (analyze-drivers) that
//     it may: whether the file is the same between its readings is for the readers to prove, by
//     the bytes they consumed (base::CsvReaderOptions::digest), since nothing a stat says can (a
//     file rewritten in place with its size and time kept looks the same, one only touched does
//     not);
//   - a copy that cannot be created or written fails with "failed to copy the stream '{}' to a
//     temporary file: {}; set TMPDIR to a writable directory or pass a regular file" (the path as
//     given, the system's text); a failed read of the stream fails with the system's text alone,
//     as the CSV reader reports it.
#pragma once

#include <filesystem>

#include "base/signals.h"

namespace tallowmere::inputs {

class RereadableInput {
 public:
  // `path`, copied when it is a stream and `reopened` says that the caller will open it more
  // than once; with `reopened` false it is left as it is (a single pass reads a stream well).
  explicit RereadableInput(const std::filesystem::path& path, bool reopened = true);
  RereadableInput(RereadableInput&& other) noexcept;
  RereadableInput& operator=(RereadableInput&& other) noexcept;
  RereadableInput(const RereadableInput&) = delete;
  RereadableInput& operator=(const RereadableInput&) = delete;
  ~RereadableInput();

  // The file to open: the private copy, or the path as given.
  const std::filesystem::path& path() const { return path_; }
  bool copied() const { return copied_; }
  // Whether a second reading opens the file itself again by its path: `path()` is a regular file
  // as given (never copied). A command that reads its input once for the most part and again only
  // when it must can tell so with `reopened` false; a stream is then read once (it cannot be
  // opened again), and so is a path that names nothing readable.
  bool reopens_the_file() const { return reopens_the_file_; }

 private:
  void remove_copy();

  std::filesystem::path path_;
  bool reopens_the_file_ = false;
  bool copied_ = false;
  base::RemoveOnSignal remove_on_signal_;  // the copy, for as long as it is held
};

}  // namespace tallowmere::inputs
