/*
 * Tests for `JsonStrictReader`. `read_record` decodes a `Record`, which holds a nested `Inner`,
 * through the `read_struct` and `read_seq` callbacks and then calls `finish`. `decode_error` runs
 * it on a text and returns the message thrown. The tests cover a full successful decode, exact
 * error messages with their positions, the three line endings, errors raised by the caller,
 * optional fields with free-key maps and peeking, and a file larger than the reader's buffer.
 */
#include "base/json_strict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

struct Inner {
  double a = 0.0;
};

struct Record {
  double x = 0.0;
  uint64_t n = 0;
  std::vector<double> v;
  std::string s;
  Inner inner;
};

Inner read_inner(JsonStrictReader& r) {
  Inner in;
  // The index is ignored because only one field is declared. All fields are required by default,
  // so `{}` fails with "missing field `a`" at its closing brace.
  r.read_struct("Inner", {"a"}, [&](size_t) { in.a = r.read_f64(); });
  return in;
}

Record read_record(JsonStrictReader& r) {
  Record rec;
  // Field indices follow the order of this list, so the switch cases must keep the same order.
  // Missing fields are also reported in this order.
  r.read_struct("Record", {"x", "n", "v", "s", "inner"}, [&](size_t field) {
    switch (field) {
      case 0:
        rec.x = r.read_f64();
        break;
      case 1:
        rec.n = r.read_usize();
        break;
      case 2:
        // Each call reads exactly one element, as `read_seq` requires; otherwise the element loop
        // would lose its place.
        r.read_seq([&] { rec.v.push_back(r.read_f64()); });
        break;
      case 3:
        rec.s = r.read_string();
        break;
      case 4:
        // The nested record is read from the same event list, so its error positions stay within
        // the whole document.
        rec.inner = read_inner(r);
        break;
    }
  });
  // `finish` runs only after the whole record has decoded, so the "trailing characters" cases need
  // every field to be valid.
  r.finish();
  return rec;
}

// Returns the thrown message; the valid-text case shows that "<no error>" comes back when nothing
// throws.
std::string decode_error(std::string_view text) {
  return testing::error_of([&] {
    JsonStrictReader r = JsonStrictReader::from_text(text);
    read_record(r);
  });
}

TEST(JsonStrict, DecodesInAnyOrderAndSkipsUnknownKeys) {
  // The keys are out of declaration order, and the undeclared "extra" appears twice with different
  // kinds. The undeclared "zz" inside `inner` holds nested values. All of this must be skipped
  // without error.
  JsonStrictReader r = JsonStrictReader::from_text(
      R"({"inner": {"a": -2, "zz": [1, {"q": [null, true]}]}, "s": "h\u00e9\"", "v": [1, 2.5e-7, -0.0],
          "extra": {"x": "ignored"}, "extra": 1, "n": 18446744073709551615, "x": 0.1}
      )");
  Record rec = read_record(r);
  EXPECT_EQ(rec.x, 0.1);
  // 18446744073709551615 is the largest value a usize accepts.
  EXPECT_EQ(rec.n, UINT64_MAX);
  ASSERT_EQ(rec.v.size(), 3u);
  EXPECT_EQ(rec.v[1], 2.5e-7);
  // `-0.0` must keep its sign bit, which an equality test cannot see.
  EXPECT_TRUE(std::signbit(rec.v[2]));
  EXPECT_EQ(rec.s, "h\xc3\xa9\"");
  EXPECT_EQ(rec.inner.a, -2.0);
}

TEST(JsonStrict, Errors) {
  // Supplies the remaining required fields, so only the fault under test can fire.
  const std::string ok_tail = R"("v": [], "s": "", "inner": {"a": 1})";
  // A one-byte string holding NUL; concatenating it keeps the byte, where a literal would end
  // there.
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    std::string message;
  };
  // Scalars are located at their last character and containers at their opening bracket. For
  // example, `{"x": 1, "n": 2, "v": [], "s": ""}` puts the closing brace at column 34, where
  // `inner` is reported missing. A duplicate key points at the colon: column 21 in the third case.
  // In `2.5\n}` the number ends only when the line feed is read, hence column 0.
  const Case cases[] = {
      // Record-level problems.
      {R"({"x": 1, "n": 2, "v": [], "s": ""})", "missing field `inner` at line 1 column 34"},
      {R"({"inner": {}, "x": 1})", "missing field `a` at line 1 column 12"},
      {R"({"n": 1, "x": 1, "x": 2, )" + ok_tail + "}", "duplicate field `x` at line 1 column 21"},
      {"{\"x\": 1,\n  \"x\"  : 2}", "duplicate field `x` at line 2 column 8"},
      {"[1]", "invalid type: sequence, expected struct Record at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected struct Record at line 1 column 1"},
      {R"({"inner": 5})", "invalid type: integer `5`, expected struct Inner at line 1 column 12"},
      // Value types.
      {R"({"x": null})", "invalid type: null, expected f64 at line 1 column 10"},
      {"{\"x\": 1,\n \"v\": [1, null]}", "invalid type: null, expected f64 at line 2 column 14"},
      {R"({"x": true})", "invalid type: boolean `true`, expected f64 at line 1 column 10"},
      {R"({"x": "1"})", "invalid type: string \"1\", expected f64 at line 1 column 9"},
      {R"({"x": {}})", "invalid type: map, expected f64 at line 1 column 7"},
      {R"({"n": -1})", "invalid value: integer `-1`, expected usize at line 1 column 9"},
      {R"({"n": 2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 10"},
      {R"({"n": 3.0})", "invalid type: floating point `3.0`, expected usize at line 1 column 10"},
      {R"({"n": 1e20})",
       "invalid type: floating point `100000000000000000000.0`, expected usize at line 1 column 11"},
      {"{\"n\": 2.5\n}", "invalid type: floating point `2.5`, expected usize at line 2 column 0"},
      {R"({"v": {"a": 1}})", "invalid type: map, expected a sequence at line 1 column 7"},
      {R"({"s": ["a"]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"s": 1, "x": "a\"b\n"})", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"x": "a\"b\n\u0001"})",
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected f64 at line 1 column 20"},
      // Text after the value.
      {R"({"x": 1, "n": 2, )" + ok_tail + "} x", "trailing characters at line 1 column 55"},
      {R"({"x": 1, "n": 2, )" + ok_tail + "}\n\n  {}", "trailing characters at line 3 column 3"},
      {R"({"x": 1, "n": 2, )" + ok_tail + "}\n  \n", "<no error>"},
      // Malformed text.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"x\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"v\": [1, 2", "EOF while parsing a list at line 1 column 11"},
      {"{\"s\": \"abc", "EOF while parsing a string at line 1 column 10"},
      {"{\"x\": 1,}", "trailing comma at line 1 column 9"},
      {"{\"v\": [1,]}", "trailing comma at line 1 column 10"},
      {"{\"x\" 1}", "expected `:` at line 1 column 6"},
      {"{\"x\": 1 \"n\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{\"v\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
      {"{x: 1}", "key must be a string at line 1 column 2"},
      {"{\"x\": 1, 5: 1}", "key must be a string at line 1 column 10"},
      {"{\"x\": tru}", "expected ident at line 1 column 10"},
      {"{\"x\": @}", "expected value at line 1 column 7"},
      {"{\"x\": -}", "invalid number at line 1 column 8"},
      {"{\"x\": 1e999}", "number out of range at line 1 column 12"},
      {"{\"s\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"s\": \"\\q\"}", "invalid escape at line 1 column 9"},
      // The first problem in document order wins.
      {R"({"x": null, "n": })", "invalid type: null, expected f64 at line 1 column 10"},
      // A NUL byte is refused where it stands, after the value as inside it; in a string it is a
      // control character like any other.
      {R"({"x": 1, "n": 2, )" + ok_tail + "}" + nul + " this is not json {{{",
       "unexpected NUL byte at line 1 column 54"},
      {R"({"x": 1, "n": 2, )" + ok_tail + "}\n" + nul, "unexpected NUL byte at line 2 column 1"},
      {"{\"x\": " + nul, "unexpected NUL byte at line 1 column 7"},
      {"{\"x\": 1" + nul + "}", "unexpected NUL byte at line 1 column 8"},
      {nul + "{}", "unexpected NUL byte at line 1 column 1"},
      {"{\"s\": \"a" + nul + "\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      // A long string is quoted cut, with its length.
      {"{\"x\": \"" + std::string(100, 'a') + "\"}",
       "invalid type: string \"" + std::string(77, 'a') +
           "...\" (100 bytes in all), expected f64 at line 1 column 108"},
  };
  // Prints the input text when a case fails.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

// A line ends at "\n", "\r\n" or a lone "\r": a document gives the same positions whichever it
// uses, before and after the fault, blanks skipped across line ends included.
TEST(JsonStrict, LinesEndAtLineFeedsCrlfPairsAndLoneCarriageReturns) {
  // As above, this completes the record so the trailing-text case has no other fault.
  const std::string ok_tail = R"("v": [], "s": "", "inner": {"a": 1})";
  struct Case {
    std::string text;  // with "\n" where a line ends
    std::string message;
  };
  const Case cases[] = {
      {"{\n  \"x\": 1,\n  \"n\": 2,\n  \"v\": [1 2]}", "expected `,` or `]` at line 4 column 11"},
      {"{\n  \"x\": 1,\n  \"n\": 2,\n  \"s\": null}",
       "invalid type: null, expected a string at line 4 column 11"},
      {"{\"x\": 1,\n\"x\"\n\n  : 2}", "duplicate field `x` at line 4 column 3"},
      {"{\"n\": 2.5\n}", "invalid type: floating point `2.5`, expected usize at line 2 column 0"},
      {R"({"x": 1, "n": 2, )" + ok_tail + "}\n\n  {}", "trailing characters at line 3 column 3"},
  };
  for (const Case& c : cases) {
    for (std::string_view end : {"\n", "\r\n", "\r"}) {
      // Each "\n" in the case text is replaced by the chosen ending. Every variant expects the
      // same message, so "\r\n" must count as a single line end.
      const std::string text = testing::with_line_ends(c.text, end);
      EXPECT_EQ(decode_error(text), c.message) << text;
    }
  }
}

TEST(JsonStrict, CustomErrorsPointAtTheValue) {
  JsonStrictReader r = JsonStrictReader::from_text("[\n  \"2024-13-01\"]");
  r.read_seq([&] {
    r.read_string();
    try {
      // This call never returns, so reaching `FAIL` means it did not throw.
      r.fail_at_last_value("input is out of range");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "input is out of range at line 2 column 14");
    }
  });
}

// Optional fields, free-key maps and a look at the next value's kind, as records with optional
// members or several accepted shapes decode them.
TEST(JsonStrict, OptionalFieldsMapsAndPeeking) {
  struct Case {
    std::string_view text;
    std::string expected;  // the decoded text, or the error message
  };
  const Case cases[] = {
      {R"({"k": "a", "m": {"x": "1", "y": "2"}})", "k=a m:x=1,y=2,"},
      {R"({"k": "a"})", "k=a"},
      {R"({"k": "a", "m": null})", "k=a null"},
      {R"({"m": {}})", "missing field `k` at line 1 column 9"},
      {R"({"k": "a", "m": []})", "invalid type: sequence, expected a map at line 1 column 17"},
      {R"({"k": "a", "m": {"x": 1}})", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"k": "a", "m": {"x": tru}})", "expected ident at line 1 column 26"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      JsonStrictReader r = JsonStrictReader::from_text(c.text);
      // `0b01` requires only bit 0, "k"; "m" may be missing.
      r.read_struct("R", {"k", "m"}, 0b01, [&](size_t field) {
        if (field == 0) {
          got += "k=" + r.read_string();
        } else if (r.peek_kind() == JsonStrictReader::Kind::Null) {
          // The null must still be consumed, because each field call has to read exactly one
          // value.
          r.skip_value();
          got += " null";
        } else {
          got += " m:";
          // Entries arrive in document order, giving "x=1,y=2,".
          r.read_map([&](const std::string& key) { got += key + "=" + r.read_string() + ","; });
        }
      });
      r.finish();
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(JsonStrict, ReadsFilesLongerThanItsBuffer) {
  const auto path = std::filesystem::path(TM_BINARY_DIR) / "json_strict_test_long.json";
  {
    std::ofstream out(path);
    out << "{\"v\": [";
    for (int i = 0; i < 20000; ++i) out << (i ? ",\n  " : "") << i << ".5";
    out << "], \"x\": 1, \"n\": 2, \"s\": \"\", \"inner\": {\"a\": 3}}";
    out << std::string(10000, ' ') << "x";
  }
  JsonStrictReader r = JsonStrictReader::from_file(path);
  try {
    read_record(r);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "trailing characters at line 20000 column 10056");
  }
  // With the file gone, opening it must fail with only the operating system's description.
  std::filesystem::remove(path);
  try {
    JsonStrictReader::from_file(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory");
  }
}

}  // namespace
}  // namespace tallowmere::base
