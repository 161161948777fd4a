#include "base/text_sink.h"

#include "base/check.h"

namespace tallowmere::base {

TextSink::TextSink(const std::filesystem::path& path, size_t flush_at)
    : file_(AtomicFile::create(path)), flush_at_(flush_at) {
  buffer_.reserve(flush_at_);
}

void TextSink::write_out() {
  TM_CHECK_MSG(file_.has_value(), "text sink: text appended after finish()");
  file_->write(buffer_);
  buffer_.clear();
}

void TextSink::append_and_write(std::string_view text) {
  // A piece as large as the buffer is not copied into it: what is pending goes first, then the
  // piece itself.
  if (text.size() >= flush_at_) {
    if (!buffer_.empty()) write_out();
    TM_CHECK_MSG(file_.has_value(), "text sink: text appended after finish()");
    file_->write(text);
    return;
  }
  buffer_.append(text);
  write_out();
}

std::string TextSink::take() {
  TM_CHECK_MSG(flush_at_ == kMemory && !file_, "text sink: take() on a file sink");
  return std::move(buffer_);
}

void TextSink::finish() { finish_unplaced().commit(); }

AtomicFile TextSink::finish_unplaced() {
  TM_CHECK_MSG(file_.has_value(), "text sink: finished as a memory sink or twice");
  write_out();
  AtomicFile file = std::move(*file_);
  file_.reset();
  flush_at_ = kFinished;
  return file;
}

}  // namespace tallowmere::base
