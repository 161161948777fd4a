// The writer of every JSON text the program produces.
//
// Values are written as they come (streaming): an array of millions of rows never exists as a
// whole in memory. A writer either collects the text in memory (`take()`) or appends it to a
// `TextSink` (text_sink.h), which writes it into a file a buffer at a time; the sink's owner
// finishes the file once the value is complete (`finish()` checks that it is).
//
// Callers may rely on:
//   - Pretty style: two spaces of indentation per level, every key and every array element on a
//     line of its own, ": " between a key and its value, "," ending every element line but the
//     last; an empty object is "{}" and an empty array "[]"; no line break after the last byte.
//     Compact style: no white space at all ({"a":1,"b":[1,2]}).
//   - Objects keep the order in which keys are written (declared field order for records);
//     `begin_sorted_object` is for free-form maps: its keys must be written in ascending byte
//     order, which the writer checks (a key out of order or repeated is a broken invariant).
//     nlohmann `json` values (std::map based) come out with sorted keys, `ordered_json` values in
//     their insertion order.
//   - Strings: '"', '\\' and the control characters below 0x20 are escaped (\b \f \n \r \t, others
//     as \u00XX with lower-case hex); everything else, non-ASCII included, is written as UTF-8;
//     a byte sequence that is not valid UTF-8 is written with U+FFFD in its place.
//   - Numbers: doubles in the layout of `append_json_number` (format.h): shortest round-trip
//     digits, plain notation for decimal exponents -5 to 15 with ".0" on integral values,
//     otherwise 1e+16 / 1.5e-7; zero 0.0, negative zero -0.0, NaN and infinities null. Integer
//     types (counts) are written as integers.
//   - Misuse (a value where a key is due, unbalanced ends, two top-level values) is a broken
//     invariant (exit 101), not an `Error`.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/text_sink.h"

namespace tallowmere::base {

enum class JsonStyle { Pretty, Compact };

// Appends the JSON string literal (quotes included) of the text.
void append_json_string(std::string& out, std::string_view text);

// A member name written many times (the members of a report's rows): its string literal and the
// separator after it are made once, and each key then copies them as they stand. A key must
// outlive the objects it is written in (a sorted object remembers its last key).
class JsonKey {
 public:
  explicit JsonKey(std::string name);
  const std::string& name() const { return name_; }
  // The name's string literal, quotes included, and the separator of the style.
  std::string_view text(JsonStyle style) const {
    return std::string_view(text_).substr(0, style == JsonStyle::Pretty ? text_.size() : text_.size() - 1);
  }

 private:
  std::string name_;
  std::string text_;  // the literal, then ": "
};

// A number written many times over (the share of a record count, which repeats from one row to
// the next): its text is made once, as `JsonWriter::number` makes it.
class JsonNumber {
 public:
  explicit JsonNumber(double value);
  double value() const { return value_; }
  const std::string& text() const { return text_; }

 private:
  double value_;
  std::string text_;
};

class JsonWriter {
 public:
  // Collects the text in memory.
  explicit JsonWriter(JsonStyle style = JsonStyle::Pretty);
  // Appends the text to `sink`, which must outlive the writer. Appending may throw the sink's
  // `SystemError`.
  JsonWriter(TextSink& sink, JsonStyle style);
  // Where a run of array elements is written apart from its array (see `take_run`): the array's
  // depth in the writer that holds it (its `depth()` while the array is open), and whether the
  // array has elements before the run.
  struct ArrayRun {
    size_t depth;
    bool preceded;
  };
  // Collects in memory a run of elements of an array open in another writer of the same style,
  // laid out as that writer would lay them out: runs of one array may be formatted side by side
  // and appended in order (`append_run`).
  JsonWriter(JsonStyle style, ArrayRun run);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter();

  JsonWriter& begin_object();
  JsonWriter& begin_sorted_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  JsonWriter& key(std::string_view name);
  JsonWriter& key(const JsonKey& key);

  JsonWriter& string(std::string_view text);
  JsonWriter& number(double value);
  JsonWriter& number(const JsonNumber& value);
  JsonWriter& integer(int64_t value);
  JsonWriter& unsigned_integer(uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& value(const nlohmann::json& value);
  JsonWriter& value(const nlohmann::ordered_json& value);
  // An array of the texts, in their order ("[]" when there are none).
  JsonWriter& strings(std::span<const std::string> texts);

  // Any supported value by its type: floating point, bool, signed or unsigned integers, text,
  // nlohmann values, and std::optional of these (nothing is written as null).
  template <typename T>
  JsonWriter& write(const T& v);

  // key(name) then write(v).
  template <typename T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return write(v);
  }

  // The complete text (in-memory writers only).
  std::string take();
  // The text of the elements written to a run writer, which must be complete values.
  std::string take_run();
  JsonStyle style() const { return style_; }
  // The nesting depth of the innermost open array or object (0 outside every value).
  size_t depth() const { return stack_.size(); }
  // Appends a run's text of `elements` elements (`take_run`) to the array open here.
  JsonWriter& append_run(std::string_view text, size_t elements);
  // Appends `count` elements to the array open here, formatted on up to `threads` threads (the
  // calling one among them): each run of `run_elements` elements, [first, end), is written by
  // `format(run, first, end)` into a run writer (see ArrayRun) and appended once the runs before it
  // are, by the thread that formatted it, while the other threads format the runs after it. The
  // text is that of the elements written here one after the other, and at most one run per thread
  // waits in memory. Each thread reuses one run writer, whose text is cleared between runs.
  // Threads: `format` is called for runs apart at the same time, and must write only to its run
  // writer and read what no call writes; this writer and its sink are used by one thread at a
  // time. The first exception thrown by `format` or by the sink ends every thread's work and is
  // rethrown once they have all stopped; the array then holds an unknown part of the elements.
  JsonWriter& append_elements(size_t count, size_t run_elements, size_t threads,
                              const std::function<void(JsonWriter& run, size_t first, size_t end)>& format);
  // Checks that one complete value was written (writers into a sink, whose owner then finishes
  // the sink).
  void finish() const;

 private:
  struct Level {
    bool is_object;
    bool sorted;
    bool has_key;  // a key was written and waits for its value
    size_t count;  // elements (or keys) written so far
    std::string last_key;
    const JsonKey* last_prepared = nullptr;  // the last key, when it was a JsonKey
  };

  void before_value();
  void after_value();
  void before_key(std::string_view name, const JsonKey* prepared);
  // Empties a run writer for the run that follows (`preceded`: elements come before it).
  void restart_run(bool preceded);
  // A comma if asked, then a line break and the indentation of `depth`.
  void newline_indent(bool comma, size_t depth);
  // Before an element or a key: the comma after the one before, if any, then in the pretty style
  // the line break and indentation of the current depth.
  void separate(bool comma);
  void open(char bracket, bool is_object, bool sorted);
  void close(char bracket, bool is_object);
  template <typename Integer>
  void write_integer(Integer v);
  template <typename Json>
  void write_json(const Json& v);

  JsonStyle style_;
  std::optional<TextSink> own_;  // the sink of an in-memory writer
  TextSink* sink_;
  std::string& out_;  // the sink's pending text, appended to directly
  std::vector<Level> stack_;
  bool done_ = false;     // a complete top-level value was written
  size_t run_depth_ = 0;  // of a run writer: the depth of its array
};

template <typename T>
JsonWriter& JsonWriter::write(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return boolean(v);
  } else if constexpr (std::floating_point<U>) {
    return number(static_cast<double>(v));
  } else if constexpr (std::signed_integral<U>) {
    return integer(static_cast<int64_t>(v));
  } else if constexpr (std::unsigned_integral<U>) {
    return unsigned_integer(static_cast<uint64_t>(v));
  } else if constexpr (std::same_as<U, nlohmann::json> || std::same_as<U, nlohmann::ordered_json>) {
    return value(v);
  } else if constexpr (std::same_as<U, std::nullopt_t> || std::same_as<U, std::nullptr_t>) {
    return null();
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (!v.has_value()) return null();
    return write(*v);
  } else {
    static_assert(std::convertible_to<const T&, std::string_view>, "unsupported JSON value type");
    return string(std::string_view(v));
  }
}

// The text of a nlohmann value in our layout.
std::string to_json_text(const nlohmann::json& value, JsonStyle style = JsonStyle::Pretty);
std::string to_json_text(const nlohmann::ordered_json& value, JsonStyle style = JsonStyle::Pretty);

}  // namespace tallowmere::base
