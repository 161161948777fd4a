// The input iterator nlohmann's parser reads through when the text comes from a buffered source
// of our own (a file read a buffer at a time) rather than from one string in memory.
//
// `Source` has `bool at_end()` (which may read more input), `char current() const` and
// `void advance()`. Every copy of an iterator shares the one source, so the parser's copies all
// move it forward; the default-constructed iterator is the end.
#pragma once

#include <cstddef>
#include <iterator>

namespace tallowmere::base {

template <class Source>
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;  // the end
  explicit SourceIterator(Source* source) : source_(source) {}
  char operator*() const { return source_->current(); }
  SourceIterator& operator++() {
    source_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator copy = *this;
    source_->advance();
    return copy;
  }
  bool operator==(const SourceIterator& other) const { return done() == other.done(); }
  bool operator!=(const SourceIterator& other) const { return !(*this == other); }

 private:
  bool done() const { return source_ == nullptr || source_->at_end(); }
  Source* source_ = nullptr;
};

}  // namespace tallowmere::base
