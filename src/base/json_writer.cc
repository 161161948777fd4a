/*
 * Turns a sequence of calls into JSON text. Each value method first calls before_value, or
 * before_key for keys, to get the separator its place needs, then appends its bytes to out_, the
 * sink's pending buffer. after_value then marks the top-level value complete and lets the sink
 * flush. A stack of Level records, one per open object or array, keeps counts, a waiting key and
 * the last sorted key, so commas, indentation and misuse checks all come from it. A run writer
 * starts with a stack as deep as a target array, and append_elements formats such runs on several
 * threads and appends them in order.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "base/check.h"
#include "base/format.h"
#include "base/json_string.h"
#include "base/threads.h"
#include "base/utf8.h"

namespace tallowmere::base {

namespace {

void append_escaped_ascii(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      auto b = static_cast<unsigned char>(c);
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // run equals i when the byte at i needs handling, and equals the size when the rest is plain,
    // so each plain stretch is copied in one append.
    const size_t run = end_of_plain_run(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, text[i]);
      ++i;
      continue;
    }
    // A non-ASCII character: copied when well-formed, U+FFFD otherwise.
    size_t next = i;
    char32_t cp = decode_next(text, next);
    // decode_next gives U+FFFD both for malformed bytes and for a real U+FFFD, and the three-byte
    // check tells them apart. A well-formed EF BF BD is copied as is; anything else is replaced by
    // it.
    if (cp == 0xFFFD && !(next - i == 3 && text.substr(i, 3) == "\xEF\xBF\xBD")) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.data() + i, next - i);
    }
    i = next;
  }
  out.push_back('"');
}

// The literal and the ": " separator are built once; text() drops the trailing space for the
// compact style.
JsonKey::JsonKey(std::string name) : name_(std::move(name)) {
  append_json_string(text_, name_);
  text_.append(": ");
}

JsonNumber::JsonNumber(double value) : value_(value) { append_json_number(text_, value); }

// own_ is constructed before sink_ and out_ are taken from it, which relies on their declaration
// order in the class.
JsonWriter::JsonWriter(JsonStyle style)
    : style_(style), own_(std::in_place), sink_(&*own_), out_(sink_->buffer()) {}

JsonWriter::JsonWriter(TextSink& sink, JsonStyle style) : style_(style), sink_(&sink), out_(sink.buffer()) {}

// Levels above the run's array are objects with no waiting key, so a stray value there fails the
// key check. The array level counts 1 when elements precede, so the run's first element gets its
// comma.
JsonWriter::JsonWriter(JsonStyle style, ArrayRun run) : JsonWriter(style) {
  TM_CHECK_MSG(run.depth > 0, "JSON writer: a run of elements belongs to an array");
  // The levels above the array are never reached: the run holds complete elements only.
  stack_.resize(run.depth, Level{true, false, false, 0, {}});
  stack_.back() = Level{false, false, false, run.preceded ? size_t{1} : size_t{0}, {}};
  run_depth_ = run.depth;
}

JsonWriter::~JsonWriter() = default;

std::string JsonWriter::take_run() {
  // A run writer must be back at its array's depth, with every element it opened closed.
  TM_CHECK_MSG(own_ && run_depth_ > 0 && stack_.size() == run_depth_, "JSON writer: an unfinished run");
  return own_->take();
}

JsonWriter& JsonWriter::append_run(std::string_view text, size_t elements) {
  TM_CHECK_MSG(!stack_.empty() && !stack_.back().is_object, "JSON writer: a run outside an array");
  // A long run goes to the file without a copy in the buffer (TextSink::append).
  sink_->append(text);
  // The run's text already carries its commas and indentation, so only the count changes. The
  // count decides the comma before the next element and the line break at close.
  stack_.back().count += elements;
  return *this;
}

void JsonWriter::restart_run(bool preceded) {
  // A count of 1 when elements precede makes the first element of the run write its leading comma
  // into an otherwise empty buffer.
  own_->buffer().clear();
  stack_.back().count = preceded ? 1 : 0;
}

JsonWriter& JsonWriter::append_elements(
    size_t count, size_t run_elements, size_t threads,
    const std::function<void(JsonWriter& run, size_t first, size_t end)>& format) {
  TM_CHECK_MSG(!stack_.empty() && !stack_.back().is_object, "JSON writer: a run outside an array");
  TM_CHECK_MSG(run_elements > 0, "JSON writer: runs of no element");
  if (count == 0) return *this;
  // This is ceiling division: count 9 and run_elements 4 give 3 runs, [0,4), [4,8) and [8,9).
  const size_t runs = (count - 1) / run_elements + 1;
  // Taken before any thread starts: preceded is true when the array already holds an element, such
  // as an earlier string.
  const ArrayRun layout{stack_.size(), stack_.back().count > 0};
  // Runs are taken in order, one at a time by each thread, and appended in order: a thread
  // waiting for its turn holds a run that comes after every run not yet appended, and the first
  // of those is complete or being formatted, so some thread can always go on.
  std::mutex mutex;
  std::condition_variable turn;
  size_t next = 0;      // the next run to format
  size_t appended = 0;  // runs appended so far
  bool failed = false;
  run_on_threads(std::min(threads, runs), [&] {
    try {
      // Each worker builds one run writer and reuses it for every run it takes.
      JsonWriter run(style_, layout);
      for (;;) {
        size_t k;
        {
          std::lock_guard lock(mutex);
          // A worker stops once every run is taken or another worker has failed.
          if (failed || next == runs) return;
          k = next++;
        }
        const size_t first = k * run_elements;
        const size_t end = std::min(count, first + run_elements);
        // Every run after the first follows elements, so its first element needs a comma too.
        run.restart_run(layout.preceded || k > 0);
        format(run, first, end);
        TM_CHECK_MSG(run.stack_.size() == layout.depth, "JSON writer: an unfinished run");
        {
          std::unique_lock lock(mutex);
          // Runs are appended in index order, whatever order they finish formatting in.
          turn.wait(lock, [&] { return failed || appended == k; });
          if (failed) return;
        }
        // The runs after this one wait until it is appended: the sink is this thread's meanwhile.
        append_run(run.own_->buffer(), end - first);
        {
          std::lock_guard lock(mutex);
          // The count rises only after the append, so run k+1 cannot touch the sink while this
          // thread still writes.
          ++appended;
        }
        turn.notify_all();
      }
    } catch (...) {
      {
        // Setting failed wakes the waiting workers so they give up instead of waiting for a run
        // that will never be appended.
        std::lock_guard lock(mutex);
        failed = true;
      }
      turn.notify_all();
      throw;
    }
  });
  return *this;
}

void JsonWriter::newline_indent(bool comma, size_t depth) {
  // The comma, the line break and the indentation of the usual depths in one piece.
  static constexpr std::string_view kBreak =
      ",\n                                                              ";
  // With a comma, the piece starts at the comma; without one, at the newline. At depth 2 that is 6
  // bytes (",\n" and four spaces) or 5 bytes. Depths beyond the constant's length take the slower
  // path below.
  if (2 + 2 * depth <= kBreak.size()) {
    out_.append(kBreak.data() + (comma ? 0 : 1), 2 * depth + (comma ? 2 : 1));
    return;
  }
  if (comma) out_.push_back(',');
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::separate(bool comma) {
  if (style_ == JsonStyle::Pretty) {
    // stack_.size() is the depth of the entries inside the innermost level, for example 1 for the
    // keys of the top-level object.
    newline_indent(comma, stack_.size());
  } else if (comma) {
    out_.push_back(',');
  }
}

// At top level only one value is allowed. In an object the value consumes the waiting key, whose
// separator before_key already wrote. In an array the element writes its own separator and is
// counted.
void JsonWriter::before_value() {
  if (stack_.empty()) {
    TM_CHECK_MSG(!done_, "JSON writer: a second top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.is_object) {
    TM_CHECK_MSG(top.has_key, "JSON writer: an object value without a key");
    top.has_key = false;
    return;
  }
  separate(top.count > 0);
  ++top.count;
}

// Every value ends here, a closed object or array included: the top-level value is then complete,
// and a sink's full buffer is written out, so a long run of any kind of value streams.
void JsonWriter::after_value() {
  if (stack_.empty()) done_ = true;
  sink_->flush_if_full();
}

void JsonWriter::open(char bracket, bool is_object, bool sorted) {
  // An opening bracket counts as a value of the enclosing level, so its comma and indentation come
  // before it.
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Level{is_object, sorted, false, 0, {}});
}

void JsonWriter::close(char bracket, bool is_object) {
  TM_CHECK_MSG(!stack_.empty() && stack_.back().is_object == is_object, "JSON writer: unbalanced end");
  TM_CHECK_MSG(!stack_.back().has_key, "JSON writer: a key without a value");
  size_t count = stack_.back().count;
  stack_.pop_back();
  // An empty level closes right after its bracket, giving {} or []. Otherwise the bracket goes on
  // its own line at the enclosing depth, which is stack_.size() after the pop.
  if (count > 0 && style_ == JsonStyle::Pretty) newline_indent(false, stack_.size());
  out_.push_back(bracket);
  after_value();
}

JsonWriter& JsonWriter::begin_object() {
  open('{', true, false);
  return *this;
}

JsonWriter& JsonWriter::begin_sorted_object() {
  open('{', true, true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}', true);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[', false, false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']', false);
  return *this;
}

void JsonWriter::before_key(std::string_view name, const JsonKey* prepared) {
  TM_CHECK_MSG(!stack_.empty() && stack_.back().is_object, "JSON writer: a key outside an object");
  Level& top = stack_.back();
  TM_CHECK_MSG(!top.has_key, "JSON writer: two keys in a row");
  if (top.sorted) {
    // The previous key is read through the stored JsonKey pointer when it was prepared, so that
    // key must still exist. string_view compares unsigned bytes, so "B" < "a", and an equal key
    // fails because it is not less.
    const std::string_view last = top.last_prepared != nullptr ? top.last_prepared->name() : top.last_key;
    TM_CHECK_MSG(top.count == 0 || last < name, "JSON writer: keys of a sorted object out of order");
    // A prepared key is remembered by its place rather than copied.
    top.last_prepared = prepared;
    if (prepared == nullptr) top.last_key.assign(name);
  }
  separate(top.count > 0);
  top.has_key = true;
  ++top.count;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_key(name, nullptr);
  append_json_string(out_, name);
  // The compact separator has no space; JsonKey::text matches it by dropping its last byte.
  out_.append(style_ == JsonStyle::Pretty ? ": " : ":");
  return *this;
}

JsonWriter& JsonWriter::key(const JsonKey& key) {
  before_key(key.name(), &key);
  out_.append(key.text(style_));
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  before_value();
  append_json_number(out_, v);
  after_value();
  return *this;
}

JsonWriter& JsonWriter::number(const JsonNumber& v) {
  before_value();
  out_.append(v.text());
  after_value();
  return *this;
}

template <typename Integer>
void JsonWriter::write_integer(Integer v) {
  before_value();
  // 24 bytes hold any 64-bit integer; the longest, INT64_MIN, takes 20 characters with its sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  after_value();
}

JsonWriter& JsonWriter::integer(int64_t v) {
  write_integer(v);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t v) {
  write_integer(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
  after_value();
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_.append("null");
  after_value();
  return *this;
}

template <typename Json>
void JsonWriter::write_json(const Json& v) {
  // Nested values recurse through the public methods, so they pass through the same checks and
  // layout as values written by hand.
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      // std::map keeps `json` objects in ascending byte order already; `ordered_json` objects
      // keep their insertion order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_json(it.value());
      }
      end_object();
      return;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& element : v) write_json(element);
      end_array();
      return;
    case nlohmann::json::value_t::string:
      string(v.template get_ref<const typename Json::string_t&>());
      return;
    case nlohmann::json::value_t::boolean:
      boolean(v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      integer(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      unsigned_integer(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      number(v.template get<double>());
      return;
    case nlohmann::json::value_t::null:
    // A discarded value, like null, is written as null.
    case nlohmann::json::value_t::discarded:
      null();
      return;
    case nlohmann::json::value_t::binary:
      invariant_failed("JSON writer: binary values are never written");
  }
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  write_json(v);
  return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
  write_json(v);
  return *this;
}

JsonWriter& JsonWriter::strings(std::span<const std::string> texts) {
  begin_array();
  for (const std::string& text : texts) string(text);
  return end_array();
}

std::string JsonWriter::take() {
  TM_CHECK_MSG(own_.has_value(), "JSON writer: take() on a writer into a sink");
  // Only an in-memory writer that holds one complete top-level value can give up its text.
  TM_CHECK_MSG(stack_.empty() && done_, "JSON writer: take() before the value is complete");
  return own_->take();
}

void JsonWriter::finish() const {
  TM_CHECK_MSG(stack_.empty() && done_, "JSON writer: finish() before the value is complete");
}

std::string to_json_text(const nlohmann::json& value, JsonStyle style) {
  // The writer is a local in-memory one, so take() returns the whole text of the single value.
  JsonWriter w(style);
  w.value(value);
  return w.take();
}

std::string to_json_text(const nlohmann::ordered_json& value, JsonStyle style) {
  JsonWriter w(style);
  w.value(value);
  return w.take();
}

}  // namespace tallowmere::base
