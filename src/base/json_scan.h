// A fast reader of JSON text in memory, for the reports the program writes and reads back by the
// hundred thousand rows. It sends a handler the events that nlohmann's SAX reader
// (`nlohmann::json::sax_parse`, strict) sends for the same text, with the same values, but reads a
// buffer in place instead of a character at a time through an iterator, and converts numbers
// itself (`number` says how) or with `std::from_chars`.
//
// The text is one buffer held whole, or a file handed over in pieces (`JsonPieces`), each of which
// but the last ends with a line feed. A line feed only ever stands between two tokens of a JSON
// text (a string holds none as it is, and no number or literal does), so no token spans two
// pieces: the scanner takes the next piece where it skips blanks and finds the piece's end, and
// what a token points into (the handler's views) is never a piece already given back. A text of
// any size is read through a piece at a time, in the time the same text held whole takes.
//
// It takes only what it reads exactly as that reader does, and declines the rest: `scan_json`
// returns false for any text that is not one JSON value (it has no error messages of its own), and
// also for valid texts it leaves alone: a byte-order mark, nesting deeper than `kJsonScanDepth`, a
// number `from_chars` refuses (beyond the range of a double, or below its smallest value) or a
// string that is not UTF-8. A caller that gets false reads the text again with nlohmann's reader,
// which then gives the events or its own error, with its own wording and position; whatever the
// handler took before the refusal must be thrown away.
//
// What the events carry, as nlohmann's: an integer written without fraction or exponent is
// `number_unsigned` when it is not negative and fits in 64 bits, `number_integer` when it is
// negative and fits in a signed 64-bit integer ("-0" is the integer 0), and otherwise a
// `number_float` of its text, as every number with a fraction or an exponent is. The float's
// value is the correctly rounded double of the text, as strtod gives it; its text (nlohmann's
// second argument) is given empty, since no caller reads it. Strings and keys arrive unescaped
// (a `\u` escape pair of surrogates as one character) as a `std::string_view` valid for the call,
// so the handler's `string` and `key` take one.
//
// The handler is any type with nlohmann's SAX members (`null`, `boolean`, `number_integer`,
// `number_unsigned`, `number_float`, `string`, `key`, `start_object`, `end_object`, `start_array`,
// `end_array`); a member that returns false ends the reading, which then returns false too.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json_string.h"
#include "base/numbers.h"
#include "base/utf8.h"

namespace tallowmere::base {

// Nesting the scanner reads itself (it recurses); deeper texts are left to nlohmann's reader,
// whose stack is on the heap.
inline constexpr int kJsonScanDepth = 512;

// A text handed to the scanner a piece at a time (see above). `next` gives the next piece, each
// but the last ending with a line feed, or an empty view after the last; a piece stays valid
// until the next call. It may throw: the reading then ends with that exception.
class JsonPieces {
 public:
  virtual std::string_view next() = 0;

 protected:
  ~JsonPieces() = default;
};

template <class Handler>
class JsonScanner {
 public:
  JsonScanner(std::string_view text, Handler& handler)
      : text_begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), handler_(handler) {}
  JsonScanner(JsonPieces& pieces, Handler& handler) : JsonScanner(std::string_view(), handler) {
    pieces_ = &pieces;
  }

  // The events of the whole text; false when it declines (see above).
  bool scan() {
    if (p_ == end_) next_piece();
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;  // a byte-order mark
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Pretty-printed text puts a line break and a run of indenting spaces between its tokens: the
  // spaces are skipped a word at a time, the other blanks one by one. The end of a piece is met
  // here, between tokens, and the next one taken.
  void skip_space() {
    constexpr uint64_t kSpaces = 0x2020202020202020ULL;
    for (;;) {
      while (p_ != end_ && is_space(*p_)) {
        if (*p_ == ' ' && end_ - p_ >= 8) {
          uint64_t word;
          std::memcpy(&word, p_, sizeof word);
          const uint64_t other = word ^ kSpaces;  // zero in each byte that is a space
          if constexpr (std::endian::native == std::endian::little) {
            p_ += other == 0 ? 8 : std::countr_zero(other) / 8;
            continue;
          }
        }
        ++p_;
      }
      if (p_ != end_ || !next_piece()) return;
    }
  }

  // The next piece in place of the one read through; false at the end of the text.
  bool next_piece() {
    if (pieces_ == nullptr) return false;
    const std::string_view piece = pieces_->next();
    if (piece.empty()) {
      pieces_ = nullptr;
      return false;
    }
    text_begin_ = p_ = piece.data();
    end_ = piece.data() + piece.size();
    return true;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string() && handler_.string(string_);
      case 't':
        return literal("true") && handler_.boolean(true);
      case 'f':
        return literal("false") && handler_.boolean(false);
      case 'n':
        return literal("null") && handler_.null();
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool object(int depth) {
    if (depth > kJsonScanDepth || !handler_.start_object(static_cast<size_t>(-1))) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return handler_.end_object();
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string() || !handler_.key(string_)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return handler_.end_object();
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(int depth) {
    if (depth > kJsonScanDepth || !handler_.start_array(static_cast<size_t>(-1))) return false;
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return handler_.end_array();
    }
    for (;;) {
      if (!value(depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return handler_.end_array();
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  // A string at `p_` (its opening quote) into `string_`, unescaped.
  bool string() {
    ++p_;
    // Most strings (keys, labels) are ASCII without escapes: found whole in one look per word,
    // and handed on where they stand.
    const char* plain_end = text_begin_ + end_of_plain_run(std::string_view(text_begin_, end_ - text_begin_),
                                                           static_cast<size_t>(p_ - text_begin_));
    if (plain_end != end_ && *plain_end == '"') {
      string_ = std::string_view(p_, static_cast<size_t>(plain_end - p_));
      p_ = plain_end + 1;
      return true;
    }
    std::string& out = unescaped_;
    out.clear();
    bool wide = false;  // a byte above ASCII: the run is checked to be UTF-8
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++p_;
      }
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      // A run ends at a quote or a backslash, which no multi-byte character holds: a run that is
      // UTF-8 on its own is UTF-8 where it stands.
      if (wide && !is_valid_utf8(std::string_view(run, static_cast<size_t>(p_ - run)))) return false;
      out.append(run, static_cast<size_t>(p_ - run));
      if (*p_++ == '"') {
        string_ = out;
        return true;
      }
      if (!escape(out)) return false;
    }
  }

  // The escape after a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return unicode_escape(out);
      default:
        return false;
    }
  }

  // The four hex digits of a `\u` escape at `p_`, or -1.
  int32_t hex4() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  bool unicode_escape(std::string& out) {
    int32_t cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    const auto u = static_cast<uint32_t>(cp);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number at `p_`, checked against JSON's grammar as it is read (`from_chars` alone would take
  // "01" or "1." too).
  //
  // Its digits are gathered as an integer while there are at most 19 (below 2^64). An integer
  // token of 19 digits or fewer is that integer. A float is read by the program's one fast rule
  // for decimals (numbers.h, `exact_small_decimal`: digits of at most 2^53 times an exact power
  // of ten, one correctly rounded operation), which gives the correctly rounded value of the
  // text, the one strtod gives. Every other number goes through `from_chars`, correctly rounded
  // too.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    uint64_t mantissa = 0;
    int digits = 0;
    auto take_digits = [&] {
      for (; p_ != end_ && is_digit(*p_); ++p_, ++digits) {
        if (digits < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(*p_ - '0');
      }
    };
    if (*p_ == '0') {
      ++p_;
      ++digits;
    } else {
      take_digits();
    }
    bool integer = true;
    int fraction = 0;  // digits after the point
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      const int before = digits;
      take_digits();
      fraction = digits - before;
      integer = false;
    }
    int exponent = 0;  // held at 10,000 once beyond (far past any exact power)
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      const bool minus = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      for (; p_ != end_ && is_digit(*p_); ++p_) exponent = std::min(exponent * 10 + (*p_ - '0'), 10000);
      if (minus) exponent = -exponent;
      integer = false;
    }
    if (integer && digits <= 19) {
      if (!negative) return handler_.number_unsigned(mantissa);
      // 0 - mantissa wraps to the negative value; 2^63 itself is the smallest int64.
      if (mantissa <= uint64_t{1} << 63) return handler_.number_integer(static_cast<int64_t>(0 - mantissa));
    }
    if (!integer) {
      if (const std::optional<double> d = number_detail::exact_small_decimal(
              mantissa, static_cast<size_t>(digits), static_cast<long long>(exponent) - fraction))
        return handler_.number_float(negative ? -*d : *d, no_text_);
    }
    return slow_number(start, integer);
  }

  // The number [start, p_) through `from_chars`: an integer beyond 64 bits is a float, as nlohmann
  // reads it.
  bool slow_number(const char* start, bool integer) {
    if (integer) {
      if (*start != '-') {
        uint64_t u = 0;
        if (std::from_chars(start, p_, u).ec == std::errc()) return handler_.number_unsigned(u);
      } else {
        int64_t i = 0;
        if (std::from_chars(start, p_, i).ec == std::errc()) return handler_.number_integer(i);
      }
    }
    double d = 0;
    const std::from_chars_result got = std::from_chars(start, p_, d, std::chars_format::general);
    if (got.ec != std::errc() || got.ptr != p_ || !std::isfinite(d)) return false;
    return handler_.number_float(d, no_text_);
  }

  const char* text_begin_;  // of the text, or of the piece being read
  const char* p_;
  const char* end_;
  JsonPieces* pieces_ = nullptr;  // the pieces still to come, if any
  Handler& handler_;
  std::string_view string_;    // the string or key read last: in the text, or in `unescaped_`
  std::string unescaped_;      // a string with escapes, unescaped (reused)
  const std::string no_text_;  // the float's text, not given
};

// The events of `text` into `handler`; false when the scanner declines the text (see above).
template <class Handler>
bool scan_json(std::string_view text, Handler& handler) {
  return JsonScanner<Handler>(text, handler).scan();
}

// The same for a text read a piece at a time.
template <class Handler>
bool scan_json(JsonPieces& pieces, Handler& handler) {
  return JsonScanner<Handler>(pieces, handler).scan();
}

}  // namespace tallowmere::base
