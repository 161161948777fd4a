// Strict decoding of JSON documents into typed records.
//
// The JSON text is tokenised by nlohmann's SAX parser into a list of events, each carrying its
// position; records are then decoded by pulling values from that list in document order. So
// the first problem in document order wins, whether it is a syntax error, a wrong type or a
// missing field, and the message says where it is.
//
// Callers may rely on:
//   - every failure throws `Error` whose message is one line ending in " at line L column C",
//     lines counted from 1 and columns from 1 at the last character read (0 right after a line
//     end); a line ends at "\n", "\r\n" or a lone "\r", as the CSV reader counts lines, for
//     instance:
//       "missing field `k` at line 12 column 3"         (position of the record's closing "}")
//       "duplicate field `k` at line 5 column 8"        (first non-blank character after the key)
//       "invalid type: null, expected f64 at line 9 column 10"
//       "invalid value: integer `-1`, expected usize at line 4 column 10"
//       "trailing characters at line 20 column 1"
//     and for malformed text the usual descriptions ("EOF while parsing an object", "expected
//     `,` or `}`", "expected value", "key must be a string", "trailing comma", ...); a NUL byte
//     is refused where it stands, inside the value or after it ("unexpected NUL byte at line 1
//     column 9"), where nlohmann's reader would take it for the end of the text;
//   - the unexpected value is named as "null", "boolean `true`", "integer `5`", "floating point
//     `1.5`", "string \"text\"", "sequence" or "map"; an integer is accepted where a float is
//     expected; a string longer than `kQuotedBytes` (strings.h) is quoted cut, with its length
//     ("string \"abc...\" (5000 bytes in all)");
//   - keys a record does not declare are skipped whatever their value; a declared key given
//     twice is an error; missing keys are reported in declaration order;
//   - files are read through a buffer of 8192 bytes; opening or reading a file fails with the
//     operating system's description of the error and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::base {

struct JsonPosition {
  uint64_t line = 1;
  uint64_t column = 0;
};

class JsonStrictReader {
 public:
  static JsonStrictReader from_file(const std::filesystem::path& path);
  static JsonStrictReader from_text(std::string_view text);

  // Typed values. `expected` names the wanted kind in the error ("f64", "usize", "a string").
  double read_f64();
  uint64_t read_usize();
  std::string read_string(std::string_view expected = "a string");

  // An array: `element()` is called once per element and must consume exactly one value.
  template <typename F>
  void read_seq(F&& element) {
    begin_seq();
    while (next_in_seq()) element();
  }

  // A record: an object whose keys are matched against `fields`; `field(i)` is called for the
  // i-th declared field and must consume exactly one value. `name` is the record's type name
  // ("struct {name}" in type errors).
  template <typename F>
  void read_struct(std::string_view name, std::initializer_list<std::string_view> fields, F&& field) {
    read_struct(name, fields, ~uint64_t{0}, std::forward<F>(field));
  }

  // A record in which only the fields whose bit is set in `required` (bit i for the i-th declared
  // field) must be present; the others may be missing.
  template <typename F>
  void read_struct(std::string_view name, std::initializer_list<std::string_view> fields, uint64_t required,
                   F&& field) {
    StructState state = begin_struct(name, fields);
    state.required = required;
    while (true) {
      int index = next_field(state);
      if (index == kEnd) break;
      if (index >= 0) field(static_cast<size_t>(index));
    }
    end_struct(state);
  }

  // An object with free keys: `entry(key)` is called once per key, in document order, and must
  // consume exactly one value. A value of another kind fails with "expected a map".
  template <typename F>
  void read_map(F&& entry) {
    begin_map();
    while (const std::string* key = next_map_key()) entry(*key);
  }

  // Consumes one value of any kind.
  void skip_value();

  // Checks that nothing but white space follows the value ("trailing characters").
  void finish();

  // Fails with `description` at the position of the value read last (for values of the right
  // JSON kind that do not decode, such as a string that is no date).
  [[noreturn]] void fail_at_last_value(std::string_view description) const;

  enum class Kind : uint8_t {
    Null,
    Bool,
    Signed,
    Unsigned,
    Float,
    String,
    BeginObject,
    Key,
    EndObject,
    BeginArray,
    EndArray,
    Error,
  };
  struct Event {
    Kind kind;
    uint32_t line;
    uint32_t column;
    uint64_t payload;  // bool, integer or double bits, or an index into strings_ / keys_ / errors_
  };
  struct KeyEvent {
    std::string text;
    JsonPosition after;  // first non-blank character after the key
  };

  // The kind of the next value without consuming it (a syntax error there is thrown).
  Kind peek_kind();

 private:
  static constexpr int kEnd = -1;
  static constexpr int kSkipped = -2;
  struct StructState {
    std::string_view name;
    std::initializer_list<std::string_view> fields;
    uint64_t seen = 0;
    uint64_t required = ~uint64_t{0};
  };

  JsonStrictReader() = default;
  const Event& next();
  void begin_seq();
  bool next_in_seq();
  StructState begin_struct(std::string_view name, std::initializer_list<std::string_view> fields);
  int next_field(StructState& state);
  void end_struct(const StructState& state);
  void begin_map();
  const std::string* next_map_key();  // nullptr at the end of the object
  [[noreturn]] void fail(std::string_view description, JsonPosition at) const;
  [[noreturn]] void invalid_type(const Event& e, std::string_view expected) const;

  friend class JsonEventRecorder;
  std::vector<Event> events_;
  std::vector<std::string> strings_;
  std::vector<KeyEvent> keys_;
  std::vector<std::string> errors_;  // complete messages of syntax errors
  size_t cursor_ = 0;
  const Event* last_ = nullptr;
};

}  // namespace tallowmere::base
