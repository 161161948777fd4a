#include "base/text_source.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/source_iterator.h"
#include "base/utf8.h"

namespace tallowmere::base {

TextSource::TextSource(Fd fd, const std::filesystem::path& path)
    : fd_(std::move(fd)), path_(&path), buffer_(std::make_unique_for_overwrite<char[]>(kTextReadBytes)) {}

LineCounter TextSource::position_at(uint64_t read) const {
  if (read + 1 == consumed_) return before_;
  LineCounter at = here_;
  if (read > consumed_) at.column += read - consumed_;
  return at;
}

void TextSource::drain() {
  cur_ = end_;
  while (refill()) cur_ = end_;
}

void TextSource::flush_kept() {
  if (kept_ == nullptr) return;
  kept_->append(kept_from_, static_cast<size_t>(cur_ - kept_from_));
  kept_from_ = cur_;
}

// The next buffer of the file; false at its end.
bool TextSource::refill() {
  flush_kept();
  while (fd_.get() >= 0) {
    // Bytes of a character cut by the end of the last read wait at the buffer's end; they go
    // first.
    const size_t held = held_;
    std::memmove(buffer_.get(), buffer_.get() + len_ - held, held);
    const ssize_t got = read_some(fd_.get(), buffer_.get() + held, kTextReadBytes - held);
    if (got < 0) throw SystemError(FileAction::Read, errno, *path_);
    len_ = held + static_cast<size_t>(got);
    if (got == 0) fd_.reset();
    held_ = got == 0 ? 0 : cut_character_length(std::string_view(buffer_.get(), len_));
    const std::string_view checked(buffer_.get(), len_ - held_);
    if (std::optional<size_t> bad = find_invalid_utf8(checked)) throw NotUtf8Text{offset_ + *bad};
    offset_ += checked.size();
    cur_ = buffer_.get();
    end_ = cur_ + checked.size();
    kept_from_ = cur_;
    if (cur_ != end_) return true;
  }
  return false;
}

TextPieces::TextPieces(const Fd& fd, const std::filesystem::path& path)
    : fd_(fd), path_(path), buffer_(std::make_unique_for_overwrite<char[]>(kTextPieceBytes)) {}

std::string_view TextPieces::next() {
  // The bytes after the piece handed out last hold no line feed: they begin the next piece.
  std::memmove(buffer_.get(), buffer_.get() + piece_end_, len_ - piece_end_);
  offset_ += piece_end_;
  len_ -= piece_end_;
  piece_end_ = 0;
  while (!ended_) {
    const size_t searched = len_;
    read_more();
    const void* line_end = ::memrchr(buffer_.get() + searched, '\n', len_ - searched);
    if (line_end != nullptr) {
      piece_end_ = static_cast<size_t>(static_cast<const char*>(line_end) - buffer_.get()) + 1;
      break;
    }
  }
  if (ended_) piece_end_ = len_;
  const std::string_view piece(buffer_.get(), piece_end_);
  if (std::optional<size_t> bad = find_invalid_utf8(piece)) throw NotUtf8Text{offset_ + *bad};
  return piece;
}

// Reads what the file gives into the buffer, grown when it is full (a line longer than it).
void TextPieces::read_more() {
  if (len_ == capacity_) {
    auto larger = std::make_unique_for_overwrite<char[]>(2 * capacity_);
    std::memcpy(larger.get(), buffer_.get(), len_);
    buffer_ = std::move(larger);
    capacity_ *= 2;
  }
  const ssize_t got = read_some(fd_.get(), buffer_.get() + len_, capacity_ - len_);
  if (got < 0) {
    // Bytes that are not text before the failure are the failure to report, as a reading that
    // checks each buffer as it comes finds them first.
    const int error = errno;
    const std::string_view read(buffer_.get(),
                                len_ - cut_character_length(std::string_view(buffer_.get(), len_)));
    if (std::optional<size_t> bad = find_invalid_utf8(read)) throw NotUtf8Text{offset_ + *bad};
    throw SystemError(FileAction::Read, error, path_);
  }
  if (got == 0) ended_ = true;
  len_ += static_cast<size_t>(got);
}

std::string read_json_text(const std::filesystem::path& path) {
  Fd fd = open_to_read(path);
  std::string text;
  if (const std::optional<uint64_t> size = regular_file_size(fd)) {
    text.reserve(static_cast<size_t>(*size));
    if (!read_all(fd.get(), text)) throw SystemError(FileAction::Read, errno, path);
    if (!is_valid_utf8(text)) throw Error(std::string(kNotUtf8));
    return text;
  }
  try {
    TextSource source(std::move(fd), path);
    source.keep_text(&text);
    // nlohmann's reader stops where the value ends or cannot go on; only the bytes it took are kept.
    nlohmann::detail::json_sax_acceptor<nlohmann::json> acceptor;
    nlohmann::json::sax_parse(SourceIterator<TextSource>(&source), SourceIterator<TextSource>(), &acceptor,
                              nlohmann::json::input_format_t::json, /*strict=*/true);
    source.flush_kept();
  } catch (const NotUtf8Text&) {
    throw Error(std::string(kNotUtf8));
  }
  return text;
}

}  // namespace tallowmere::base
