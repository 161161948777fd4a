// Reading a JSON text from a file as UTF-8 text: the bytes the JSON readers take, checked to be
// text as they arrive, for the readers of reports.
//
// `TextSource` is what nlohmann's reader reads through (base/source_iterator.h): a text in memory,
// or a file read a buffer at a time. `TextPieces` hands a regular file to the fast scanner
// (base/json_scan.h) in pieces that end at line feeds. Both check every byte they hand out to be
// UTF-8 before a reader sees it, so that a file that is not text fails as unreadable, whatever
// the reader would have said of it.
//
// Callers may rely on:
//   - bytes that are not UTF-8 throw `NotUtf8Text` with the offset of the first one in the file;
//     a character cut by the end of one read is completed by the next before it is checked; a
//     failed read throws `SystemError` (reading, with the path), unless bytes read before it are
//     not UTF-8, which is then the failure;
//   - a file is read no further than the reader asks: a `TextSource` holds one buffer of
//     `kTextReadBytes`, a `TextPieces` one piece (a line longer than the buffer grows it);
//   - a NUL byte is no part of any JSON text, yet nlohmann's reader reads one as the end of its
//     input (a C string's end), where it then finds the text complete or cut short; the source
//     says where its reader met one that way (`ended_at_nul`), so that the text is refused there;
//   - `keep_text` keeps a copy of every byte the reader consumes (a stream read once, whose text
//     is wanted again), a buffer at a time;
//   - `read_json_text` reads a regular file whole, and any other file (a pipe, a FIFO, a device)
//     no further than its JSON value and the blanks after it, or than the first byte that cannot
//     begin or continue a JSON value, which is then the text's last byte: reading the text then
//     finds what is wrong with it where it would find it in the stream, and a stream that never
//     ends (/dev/zero, `yes`) is left at its first byte. Bytes that are not UTF-8 throw
//     `Error(kNotUtf8)` (files.h), as `read_text_file` does; a failed read `SystemError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/json_scan.h"
#include "base/line_counter.h"

namespace tallowmere::base {

// The bytes of a file that are not UTF-8: the offset of the first one.
struct NotUtf8Text {
  uint64_t offset;
};

inline constexpr size_t kTextReadBytes = 64 * 1024;

class TextSource {
 public:
  explicit TextSource(std::string_view text) : cur_(text.data()), end_(text.data() + text.size()) {}
  // `path` names the file in messages; it must outlive the source.
  TextSource(Fd fd, const std::filesystem::path& path);
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  bool at_end() { return cur_ == end_ && !refill(); }
  char current() const { return *cur_; }
  void advance() {
    before_ = here_;
    last_nul_ = *cur_ == '\0';
    here_.advance(*cur_++);
    ++consumed_;
  }

  // Where the JSON reader stands when it has read `read` characters: it may have given the last
  // byte back (a number ends at the byte after it), and it counts the end of the text as one
  // more character.
  LineCounter position_at(uint64_t read) const;

  // Whether the last byte consumed is a NUL, and so the one the reader took for the end of its
  // input; `here` is then its place.
  bool ended_at_nul() const { return last_nul_; }
  const LineCounter& here() const { return here_; }

  // Reads (and checks) whatever the JSON reader left unread.
  void drain();

  // From now on, every byte consumed is appended to `text` too (`flush_kept` appends those of the
  // buffer being read; a refill does it before the buffer is replaced).
  void keep_text(std::string* text) {
    kept_ = text;
    kept_from_ = cur_;
  }
  void flush_kept();

 private:
  bool refill();

  Fd fd_;
  const std::filesystem::path* path_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  size_t len_ = 0;         // bytes in the buffer: those handed out, then those held back
  size_t held_ = 0;        // the last bytes, a character the read cut short
  uint64_t offset_ = 0;    // in the file, of the bytes handed out next
  uint64_t consumed_ = 0;  // bytes the JSON reader has taken
  LineCounter here_;       // after them
  LineCounter before_;     // after all of them but the last
  bool last_nul_ = false;  // the last byte consumed is a NUL
  std::string* kept_ = nullptr;
  const char* kept_from_ = nullptr;
};

// A regular file in pieces for the fast scanner, each but the last ending at a line feed and
// checked to be UTF-8. The file is read from where its descriptor stands, `kTextPieceBytes` at a
// time.
class TextPieces final : public JsonPieces {
 public:
  static constexpr size_t kTextPieceBytes = size_t{1} << 20;

  TextPieces(const Fd& fd, const std::filesystem::path& path);
  std::string_view next() override;

 private:
  void read_more();

  const Fd& fd_;
  const std::filesystem::path& path_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = kTextPieceBytes;
  size_t piece_end_ = 0;  // the bytes before it were handed out last
  size_t len_ = 0;        // bytes in the buffer
  uint64_t offset_ = 0;   // in the file, of the buffer's first byte
  bool ended_ = false;    // the file has no more bytes
};

// The text of the JSON value a file holds, for a reader that wants it whole (see above).
std::string read_json_text(const std::filesystem::path& path);

}  // namespace tallowmere::base
