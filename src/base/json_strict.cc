#include "base/json_strict.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/line_counter.h"
#include "base/source_iterator.h"
#include "base/strings.h"

namespace tallowmere::base {
namespace {

constexpr size_t kBufferSize = 8192;

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The bytes of the document, from memory or from a file read 8192 bytes at a time, with the
// position of the last byte consumed (lines end at "\n", "\r\n" or a lone "\r"). Peeking ahead keeps
// unconsumed bytes in the buffer.
class Source {
 public:
  explicit Source(std::string_view text) : data_(text.data()), len_(text.size()), eof_(true) {}
  Source(Fd fd, const std::filesystem::path& path) : fd_(std::move(fd)), path_(&path), buffer_(kBufferSize) {
    data_ = buffer_.data();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool at_end() { return !available(1); }
  char current() const { return data_[pos_]; }
  void advance() {
    last_ = data_[pos_++];
    at_.advance(last_);
    consumed_ = true;
  }
  JsonPosition position() const { return JsonPosition{at_.line, at_.column}; }
  char last() const { return last_; }
  // Whether the last byte consumed is a NUL, which nlohmann's reader takes for the end of its
  // input (a C string's end): the text is refused there (`JsonEventRecorder::refuse_nul`).
  bool ended_at_nul() const { return consumed_ && last_ == '\0'; }

  // Where a reader that skips blanks and then looks at the next character would stand: on that
  // character, or on the last blank when the text ends first. Consumes nothing.
  JsonPosition position_after_blanks() {
    LineCounter p = at_;
    for (size_t i = 0; available(i + 1); ++i) {
      char c = data_[pos_ + i];
      p.advance(c);
      if (!is_json_space(c)) break;
    }
    return JsonPosition{p.line, p.column};
  }

 private:
  // True when at least n unconsumed bytes are in the buffer, reading more when needed.
  bool available(size_t n) {
    while (len_ - pos_ < n) {
      if (eof_) return false;
      if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
      }
      if (buffer_.size() - len_ < kBufferSize / 2) buffer_.resize(buffer_.size() * 2);
      data_ = buffer_.data();
      const ssize_t got =
          read_some(fd_.get(), buffer_.data() + len_, std::min(kBufferSize, buffer_.size() - len_));
      if (got < 0) throw SystemError(FileAction::Read, errno, *path_);
      if (got == 0) eof_ = true;
      len_ += static_cast<size_t>(got);
    }
    return true;
  }

  Fd fd_;
  const std::filesystem::path* path_ = nullptr;  // for messages; set with fd_
  std::vector<char> buffer_;
  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  char last_ = '\0';
  bool consumed_ = false;
  LineCounter at_;  // after the last byte consumed
};

uint32_t clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

std::string with_position(std::string_view description, JsonPosition at) {
  return fmt("{} at line {} column {}", description, at.line, at.column);
}

// The first character of the bad literal in a lexer message ("...; last read: '\"x\": tru}'").
char literal_start(std::string_view what) {
  auto at = what.find("last read: '");
  if (at == std::string_view::npos) return '\0';
  std::string_view read = what.substr(at + 12);
  read = read.substr(0, read.rfind('\''));
  auto cut = read.find_last_of(" \t\r\n:,[{");
  if (cut != std::string_view::npos) read.remove_prefix(cut + 1);
  return read.empty() ? '\0' : read.front();
}

}  // namespace

// Records the SAX events of nlohmann's parser with their positions.
class JsonEventRecorder {
 public:
  using json = nlohmann::json;
  JsonEventRecorder(JsonStrictReader& reader, Source& source) : r_(reader), src_(source) {}

  bool null() { return value(JsonStrictReader::Kind::Null, 0); }
  bool boolean(bool v) { return value(JsonStrictReader::Kind::Bool, v ? 1 : 0); }
  bool number_integer(json::number_integer_t v) {
    return number(JsonStrictReader::Kind::Signed, static_cast<uint64_t>(v));
  }
  bool number_unsigned(json::number_unsigned_t v) { return number(JsonStrictReader::Kind::Unsigned, v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return number(JsonStrictReader::Kind::Float, bits);
  }
  bool string(json::string_t& v) {
    r_.strings_.push_back(std::move(v));
    return value(JsonStrictReader::Kind::String, r_.strings_.size() - 1);
  }
  bool binary(json::binary_t&) { return true; }  // not produced by the JSON parser
  bool start_object(std::size_t) {
    push(JsonStrictReader::Kind::BeginObject, 0, src_.position());
    stack_.push_back('{');
    return true;
  }
  bool key(json::string_t& k) {
    r_.keys_.push_back(JsonStrictReader::KeyEvent{std::move(k), src_.position_after_blanks()});
    push(JsonStrictReader::Kind::Key, r_.keys_.size() - 1, src_.position());
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return value(JsonStrictReader::Kind::EndObject, 0);
  }
  bool start_array(std::size_t) {
    push(JsonStrictReader::Kind::BeginArray, 0, src_.position());
    stack_.push_back('[');
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return value(JsonStrictReader::Kind::EndArray, 0);
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    const std::string_view what = ex.what();
    // The parser names a token that does not belong where it stands as "unexpected X"; the
    // lexer's own problems come with what it read last.
    std::string_view unexpected;
    if (auto at = what.find("- unexpected "); at != std::string_view::npos) {
      unexpected = what.substr(at + 13);
      unexpected = unexpected.substr(0, unexpected.find(';'));
    }
    const bool in_key = contains(what, "parsing object key");
    if (src_.ended_at_nul() && unexpected == "end of input") return refuse_nul();
    const bool in_list = !stack_.empty() && stack_.back() == '[';
    std::string description;
    JsonPosition at = src_.position();
    if (complete_) {
      description = "trailing characters";
      at = trailing_;
    } else if (ex.id == 406) {
      description = "number out of range";
    } else if (contains(what, "missing closing quote")) {
      description = "EOF while parsing a string";
    } else if (unexpected == "end of input") {
      description = stack_.empty()         ? "EOF while parsing a value"
                    : stack_.back() == '{' ? "EOF while parsing an object"
                                           : "EOF while parsing a list";
    } else if (contains(what, "control character")) {
      description = "control character (\\u0000-\\u001F) found while parsing a string";
    } else if (contains(what, "forbidden character after backslash") ||
               contains(what, "must be followed by 4 hex")) {
      description = "invalid escape";
    } else if (contains(what, "must follow U+D800")) {
      description = "lone leading surrogate in hex escape";
    } else if (contains(what, "surrogate") || contains(what, "ill-formed UTF-8")) {
      description = "invalid unicode code point";
    } else if (contains(what, "invalid number")) {
      description = "invalid number";
    } else if (in_key) {
      description = unexpected == "'}'" ? "trailing comma" : "key must be a string";
    } else if (contains(what, "invalid literal")) {
      const char c = literal_start(what);
      description = (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
    } else if (contains(what, "; expected ':'")) {
      description = "expected `:`";
    } else if (contains(what, "; expected ']'")) {
      description = "expected `,` or `]`";
    } else if (contains(what, "; expected '}'")) {
      description = "expected `,` or `}`";
    } else if (in_list && unexpected == "']'") {
      description = "trailing comma";
    } else {
      description = "expected value";
    }
    // A whole string, number or literal token is reported at its first character; a single
    // structural character is the one just read.
    if (!complete_ && !unexpected.empty() && unexpected != "end of input" && unexpected.front() != '\'') {
      at = token_start(last_token);
    }
    r_.errors_.push_back(with_position(description, at));
    return error_event();
  }

  // A NUL byte is no part of a JSON text, wherever it stands: after a whole value as much as
  // inside one, where nlohmann's reader takes it for the end of its input.
  bool refuse_nul() {
    r_.errors_.push_back(with_position("unexpected NUL byte", src_.position()));
    return error_event();
  }

 private:
  bool error_event() {
    const JsonPosition at{0, 0};
    push(JsonStrictReader::Kind::Error, r_.errors_.size() - 1, at);
    return false;
  }
  // The first character of the token the parser just read. Tokens never span lines; a number is
  // only known to end once the character after it has been read, and that character is not
  // part of the token.
  JsonPosition token_start(const std::string& token) const {
    JsonPosition p = src_.position();
    uint64_t length = token.size();
    const bool number = !token.empty() && (token.front() == '-' || is_digit(token.front()));
    if (number && src_.last() != token.back()) ++length;
    p.column = p.column >= length ? p.column - length + 1 : 1;
    return p;
  }

  void push(JsonStrictReader::Kind kind, uint64_t payload, JsonPosition at) {
    r_.events_.push_back(JsonStrictReader::Event{kind, clamp32(at.line), clamp32(at.column), payload});
  }
  // A scalar or the end of a container: the text may end here.
  bool value(JsonStrictReader::Kind kind, uint64_t payload) {
    push(kind, payload, src_.position());
    if (stack_.empty()) {
      complete_ = true;
      trailing_ = src_.position_after_blanks();
    }
    return true;
  }
  // Numbers are only known to end once the next character has been read: the position is that
  // of the character after the number, which may already be the start of trailing text.
  bool number(JsonStrictReader::Kind kind, uint64_t payload) {
    push(kind, payload, src_.position());
    if (stack_.empty()) {
      complete_ = true;
      trailing_ = is_json_space(src_.last()) ? src_.position_after_blanks() : src_.position();
    }
    return true;
  }

  JsonStrictReader& r_;
  Source& src_;
  std::string stack_;
  bool complete_ = false;
  JsonPosition trailing_;
};

namespace {

void tokenize(JsonEventRecorder& recorder, Source& source) {
  const bool whole =
      nlohmann::json::sax_parse(SourceIterator<Source>(&source), SourceIterator<Source>(), &recorder,
                                nlohmann::json::input_format_t::json, /*strict=*/true);
  if (whole && source.ended_at_nul()) recorder.refuse_nul();
}

}  // namespace

JsonStrictReader JsonStrictReader::from_file(const std::filesystem::path& path) {
  Source source(open_to_read(path), path);
  JsonStrictReader reader;
  JsonEventRecorder recorder(reader, source);
  tokenize(recorder, source);
  return reader;
}

JsonStrictReader JsonStrictReader::from_text(std::string_view text) {
  Source source(text);
  JsonStrictReader reader;
  JsonEventRecorder recorder(reader, source);
  tokenize(recorder, source);
  return reader;
}

const JsonStrictReader::Event& JsonStrictReader::next() {
  // The parser stops at its first error, so the list ends with an error event or a complete
  // value; decoders never read past either.
  TM_CHECK(cursor_ < events_.size());
  const Event& e = events_[cursor_++];
  if (e.kind == Kind::Error) throw Error(errors_.at(e.payload));
  last_ = &e;
  return e;
}

void JsonStrictReader::fail(std::string_view description, JsonPosition at) const {
  throw Error(with_position(description, at));
}

void JsonStrictReader::fail_at_last_value(std::string_view description) const {
  TM_CHECK(last_ != nullptr);
  fail(description, JsonPosition{last_->line, last_->column});
}

namespace {

// A float as serde-style messages show it: shortest digits, plain notation, ".0" when whole.
std::string float_text(double v) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A string as serde-style messages show it: quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
          out += "\\u{";
          out.append(buf, res.ptr);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

double as_double(uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

void JsonStrictReader::invalid_type(const Event& e, std::string_view expected) const {
  std::string unexpected;
  switch (e.kind) {
    case Kind::Null:
      unexpected = "null";
      break;
    case Kind::Bool:
      unexpected = e.payload ? "boolean `true`" : "boolean `false`";
      break;
    case Kind::Signed:
      unexpected = fmt("integer `{}`", static_cast<int64_t>(e.payload));
      break;
    case Kind::Unsigned:
      unexpected = fmt("integer `{}`", e.payload);
      break;
    case Kind::Float:
      unexpected = "floating point `" + float_text(as_double(e.payload)) + "`";
      break;
    case Kind::String: {
      const std::string& text = strings_.at(e.payload);
      unexpected = "string " + debug_string(quoted_piece(text)) + cut_length_note(text);
      break;
    }
    case Kind::BeginArray:
      unexpected = "sequence";
      break;
    case Kind::BeginObject:
      unexpected = "map";
      break;
    default:
      TM_CHECK_MSG(false, "json_strict: no value at this event");
  }
  fail(fmt("invalid type: {}, expected {}", unexpected, expected), JsonPosition{e.line, e.column});
}

double JsonStrictReader::read_f64() {
  const Event& e = next();
  switch (e.kind) {
    case Kind::Float:
      return as_double(e.payload);
    case Kind::Unsigned:
      return static_cast<double>(e.payload);
    case Kind::Signed:
      return static_cast<double>(static_cast<int64_t>(e.payload));
    default:
      invalid_type(e, "f64");
  }
}

uint64_t JsonStrictReader::read_usize() {
  const Event& e = next();
  if (e.kind == Kind::Unsigned) return e.payload;
  if (e.kind == Kind::Signed) {
    const auto v = static_cast<int64_t>(e.payload);
    if (v >= 0) return static_cast<uint64_t>(v);
    fail(fmt("invalid value: integer `{}`, expected usize", v), JsonPosition{e.line, e.column});
  }
  invalid_type(e, "usize");
}

std::string JsonStrictReader::read_string(std::string_view expected) {
  const Event& e = next();
  if (e.kind != Kind::String) invalid_type(e, expected);
  return std::move(strings_.at(e.payload));
}

void JsonStrictReader::begin_seq() {
  const Event& e = next();
  if (e.kind != Kind::BeginArray) invalid_type(e, "a sequence");
}

bool JsonStrictReader::next_in_seq() {
  TM_CHECK(cursor_ < events_.size());
  if (events_[cursor_].kind == Kind::EndArray) {
    next();
    return false;
  }
  return true;
}

JsonStrictReader::StructState JsonStrictReader::begin_struct(std::string_view name,
                                                             std::initializer_list<std::string_view> fields) {
  TM_CHECK(fields.size() <= 64);
  const Event& e = next();
  if (e.kind != Kind::BeginObject) invalid_type(e, fmt("struct {}", name));
  return StructState{name, fields, 0};
}

int JsonStrictReader::next_field(StructState& state) {
  const Event& e = next();
  if (e.kind == Kind::EndObject) return kEnd;
  TM_CHECK(e.kind == Kind::Key);
  const KeyEvent& key = keys_.at(e.payload);
  int index = 0;
  for (std::string_view f : state.fields) {
    if (f == key.text) {
      const uint64_t bit = uint64_t{1} << index;
      if (state.seen & bit) fail(fmt("duplicate field `{}`", f), key.after);
      state.seen |= bit;
      return index;
    }
    ++index;
  }
  skip_value();
  return kSkipped;
}

void JsonStrictReader::end_struct(const StructState& state) {
  int index = 0;
  for (std::string_view f : state.fields) {
    const uint64_t bit = uint64_t{1} << index;
    if ((state.required & bit) && !(state.seen & bit)) fail_at_last_value(fmt("missing field `{}`", f));
    ++index;
  }
}

JsonStrictReader::Kind JsonStrictReader::peek_kind() {
  TM_CHECK(cursor_ < events_.size());
  if (events_[cursor_].kind == Kind::Error) next();  // throws the syntax error
  return events_[cursor_].kind;
}

void JsonStrictReader::begin_map() {
  const Event& e = next();
  if (e.kind != Kind::BeginObject) invalid_type(e, "a map");
}

const std::string* JsonStrictReader::next_map_key() {
  const Event& e = next();
  if (e.kind == Kind::EndObject) return nullptr;
  TM_CHECK(e.kind == Kind::Key);
  return &keys_.at(e.payload).text;
}

void JsonStrictReader::skip_value() {
  size_t depth = 0;
  do {
    const Event& e = next();
    switch (e.kind) {
      case Kind::BeginArray:
      case Kind::BeginObject:
        ++depth;
        break;
      case Kind::EndArray:
      case Kind::EndObject:
        --depth;
        break;
      default:
        break;
    }
  } while (depth > 0);
}

void JsonStrictReader::finish() {
  if (cursor_ < events_.size()) next();  // only an error event can follow a complete value
}

}  // namespace tallowmere::base
