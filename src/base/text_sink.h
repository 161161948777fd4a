// Where a text goes while it is being built: a file, written a buffer at a time, or memory.
//
// A report of millions of rows never needs to exist whole: its builder appends to a `TextSink`,
// which collects the text in a buffer and writes the buffer out each time it fills. A file sink
// writes into a new file that replaces the earlier one only in `finish()` (atomic_file.h), so a
// build or a write that stops part-way leaves the earlier file as it was; a memory sink keeps the
// whole text for `take()`.
//
// Callers may rely on:
//   - the bytes reach the file in the order they were appended, and nothing else does;
//   - a file sink holds at most about `flush_at` bytes (64 KiB unless given) besides one appended
//     piece larger than that, which is written straight through;
//   - failures throw `SystemError` (files.h) with the target's path: `Create` from the
//     constructor, `Write` from an append that writes out, or from `finish()`; after a failure
//     the new file is gone and the earlier one untouched;
//   - formatters that append to a std::string (`append_json_number`, `append_csv_record`) may
//     append to `buffer()` directly and then call `flush_if_full()`;
//   - a file sink is done with once `finish()` (or `finish_unplaced()`) ran: text appended after
//     it, `take()` and a second finish are broken invariants (exit 101), never a quiet switch to
//     memory that would lose the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"

namespace tallowmere::base {

class TextSink {
 public:
  static constexpr size_t kDefaultFlushAt = 64 * 1024;

  // Keeps the text in memory.
  TextSink() = default;
  // Writes the text into a new file that replaces `path` in `finish()`. Throws SystemError.
  explicit TextSink(const std::filesystem::path& path, size_t flush_at = kDefaultFlushAt);
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void append(std::string_view text) {
    if (buffer_.size() + text.size() >= flush_at_) {
      append_and_write(text);
      return;
    }
    buffer_.append(text);
  }
  void push_back(char c) {
    buffer_.push_back(c);
    flush_if_full();
  }
  TextSink& operator+=(std::string_view text) {
    append(text);
    return *this;
  }

  // The pending text, for formatters that append to a string; call `flush_if_full()` after.
  std::string& buffer() { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= flush_at_) write_out();
  }

  // The whole text (memory sinks only).
  std::string take();
  // Writes out the rest and puts the file in place (file sinks only). Throws SystemError.
  void finish();
  // Writes out the rest and hands over the file, complete but not in place yet, for
  // `commit_together` with others (file sinks only). Throws SystemError.
  AtomicFile finish_unplaced();

 private:
  void write_out();
  void append_and_write(std::string_view text);

  // A memory sink never writes out; a finished file sink writes out (and so refuses) anything.
  static constexpr size_t kMemory = SIZE_MAX;
  static constexpr size_t kFinished = 0;

  std::optional<AtomicFile> file_;
  size_t flush_at_ = kMemory;
  std::string buffer_;
};

// The text a writer of the form `write(TextSink&, args...)` produces, in memory.
template <typename Write, typename... Args>
std::string text_of(Write&& write, Args&&... args) {
  TextSink sink;
  std::forward<Write>(write)(sink, std::forward<Args>(args)...);
  return sink.take();
}

}  // namespace tallowmere::base
