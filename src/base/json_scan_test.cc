#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tallowmere::base {
namespace {

using nlohmann::json;

// Writes down every event as one line, a float by its bits, so that two readers' events compare
// as texts.
class Recorder {
 public:
  std::vector<std::string> events;

  bool null() { return add("null"); }
  bool boolean(bool b) { return add(b ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return add("int " + std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add("unsigned " + std::to_string(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return add("float " + std::to_string(std::bit_cast<uint64_t>(v)));
  }
  bool string(std::string_view v) { return add("string " + std::string(v)); }
  bool key(std::string_view v) { return add("key " + std::string(v)); }
  bool binary(json::binary_t&) { return add("binary"); }
  bool start_object(std::size_t) { return add("{"); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t) { return add("["); }
  bool end_array() { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

// nlohmann's events for the text, or nothing when it refuses the text.
std::optional<std::vector<std::string>> general_events(const std::string& text) {
  Recorder recorder;
  if (!json::sax_parse(text, &recorder, json::input_format_t::json, /*strict=*/true)) return std::nullopt;
  return recorder.events;
}

// The scanner may decline any text, but a text it takes gives nlohmann's events exactly.
void expect_agrees(const std::string& text) {
  Recorder fast;
  const bool taken = scan_json(text, fast);
  if (!taken) return;
  const std::optional<std::vector<std::string>> want = general_events(text);
  ASSERT_TRUE(want.has_value()) << "taken, but nlohmann refuses: " << text;
  EXPECT_EQ(fast.events, *want) << text;
}

// What reports hold is taken, with nlohmann's values: the numbers the fast conversion handles and
// those it leaves to from_chars, their edges, escapes of every kind, nesting.
TEST(JsonScan, TakesReportsWithTheGeneralReadersEvents) {
  const std::vector<std::string> taken = {
      R"({"groups": [{"count": 26, "count_share_pct": 0.0013, "group": "C011247", "revenue": 12578.500000000004}]})",
      "  {\r\n\t\"a\" :\n [ ] , \"b\":{ } }  \n",
      "[0, -0, -0.0, 0.0, 1, -1, 1e5, 1E+5, 1e-5, 2.5E-3, 1e22, 1e23, 1.5e-22, 1e-23, 123456789012345.6]",
      "[9007199254740993, 9007199254740993.0, 1234567890123456.7, 0.1, 0.3, 1.7976931348623157e308]",
      "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
      "[9999999999999999999, 10000000000000000000, 12345678901234567890123, 2.2250738585072014e-308]",
      "[0.12345678901234567890123456789, 123456789012345e7, 123456789012345e-22, 1e-0000000000022]",
      "[100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001]",
      R"(["", "a", "\u00e9t\u00e9", "\ud83d\ude00", "\uD83D\uDE00", "\u0000x", "\/\b\f\n\r\t\"\\"])",
      "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\", \"\x7f\", \"long label without anything to escape\"]",
      R"({"k": "a\"b", "k": [true, false, null, {"x": [[[]]]}]})",
      "\"only a string\"",
      "42",
  };
  for (const std::string& text : taken) {
    Recorder fast;
    EXPECT_TRUE(scan_json(text, fast)) << text;
    const std::optional<std::vector<std::string>> want = general_events(text);
    ASSERT_TRUE(want.has_value()) << text;
    EXPECT_EQ(fast.events, *want) << text;
  }
}

// Floats at the edges of the fast conversion (numbers.h's exact_small_decimal: at most 19 digits,
// leading zeros counted, whose integer is at most 2^53, times 10^-22 to 10^22) and just past them,
// where from_chars reads them: each as nlohmann reads it, to the bit. Leading zeros past the 19
// digits gathered must not be taken for the number's digits, nor digits past 2^53 be rounded
// twice.
TEST(JsonScan, FloatsAtTheEdgesOfTheFastConversion) {
  const std::vector<std::string> numbers = {"9007199254740992.0",
                                            "9007199254740993.0",
                                            "900719925474099.3",
                                            "0.9007199254740993",
                                            "0.1234567890123456",
                                            "1234567890123456.7",
                                            "0.00000000000000000012345",
                                            "0.0000000000000000001",
                                            "1.000000000000000000001",
                                            "9007199254740992e22",
                                            "9007199254740992e-22",
                                            "9007199254740993e-22",
                                            "1e-22",
                                            "1e-23",
                                            "1e22",
                                            "1e23",
                                            "4.5035996273704985e15",
                                            "-0.9007199254740991",
                                            "-9007199254740992e-1",
                                            "0.000000000000000001e-4",
                                            "100000000000000000000e-20",
                                            "10000000000000000000e-19"};
  for (const std::string& number : numbers) {
    const std::string text = "[" + number + "]";
    Recorder fast;
    EXPECT_TRUE(scan_json(text, fast)) << text;
    const std::optional<std::vector<std::string>> want = general_events(text);
    ASSERT_TRUE(want.has_value()) << text;
    EXPECT_EQ(fast.events, *want) << text;
  }
  // Random decimals of 2 to 45 digits, some with zeros after the point, with and without an
  // exponent, in one array.
  std::mt19937_64 random(11);
  std::vector<std::string> texts;
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    const std::string whole = random() % 3 == 0 ? "0" : std::to_string(random() >> (random() % 64));
    const std::string fraction = std::string(random() % 6, '0') + std::to_string(random() >> (random() % 64));
    std::string number = (random() % 2 ? "-" : "") + whole + "." + fraction;
    if (random() % 3 == 0) number += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
    texts.push_back(number);
    text += (i == 0 ? "" : ",") + number;
  }
  text += "]";
  Recorder fast;
  EXPECT_TRUE(scan_json(text, fast));
  const std::optional<std::vector<std::string>> want = general_events(text);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(fast.events.size(), want->size());
  for (size_t i = 1; i + 1 < want->size(); ++i) ASSERT_EQ(fast.events[i], (*want)[i]) << texts[i - 1];
}

// Texts nlohmann refuses are declined (the caller then gets nlohmann's own error), and so are the
// valid texts the scanner leaves to it.
TEST(JsonScan, DeclinesWhatItDoesNotReadAsTheGeneralReader) {
  const std::vector<std::string> declined = {
      "", " ", "{", "{\"a\"}", "{\"a\": }", "{\"a\": 1,}", "[1, 2,]", "[1 2]", "{} x", "{}{}", "01", "1.",
      ".5", "-", "1e", "1e+", "+1", "0x10", "-01", "NaN", "Infinity", "tru", "nul", "[True]", "\"a\x01\"",
      "\"a", "\"\\x\"", "\"\\u00G0\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xc3\x28\"",
      "\"\xed\xa0\x80\"", "[\xc3\xa9]", "/* c */ {}", "{\"a\": 1e309}", "[-1e309]",
      // Valid, but left to nlohmann's reader: a byte-order mark, nesting deeper than the scanner's.
      "\xef\xbb\xbf{}", std::string(kJsonScanDepth + 1, '[') + std::string(kJsonScanDepth + 1, ']')};
  for (const std::string& text : declined) {
    Recorder fast;
    EXPECT_FALSE(scan_json(text, fast)) << text;
  }
  // Below the smallest normal double: taken or not, never read otherwise.
  for (const char* text : {"[4.9e-324]", "[5e-324]", "[2.5e-324]", "[2.4e-324]", "[1e-400]", "[-1e-400]"})
    expect_agrees(text);
  Recorder deep;
  EXPECT_TRUE(scan_json(std::string(kJsonScanDepth, '[') + std::string(kJsonScanDepth, ']'), deep));
}

// Every text near a report (each cut short, each with one byte changed) is declined or read as
// nlohmann reads it.
TEST(JsonScan, DamagedTextsAreDeclinedOrReadAlike) {
  const std::string report =
      R"({"groups": [{"count": 26, "count_share_pct": 0.0013, "group": "C\u00e9 \"x\"", "revenue": -12578.5e-3},)"
      R"( {"count": 18446744073709551616, "group": "b", "revenue": [1.25, null, true, false, 7E2]}], "records": 52})";
  for (size_t cut = 0; cut <= report.size(); ++cut) expect_agrees(report.substr(0, cut));
  const std::string bytes = "\"\\{}[],:.-+eE019 aunt\x01\x80\xc3\xff";
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = report;
    text[random() % text.size()] = bytes[random() % bytes.size()];
    expect_agrees(text);
  }
}

// A text in pieces, each of `lines` lines (the last one what is left).
class LinePieces final : public JsonPieces {
 public:
  LinePieces(std::string_view text, size_t lines) : rest_(text), lines_(lines) {}
  std::string_view next() override {
    size_t end = 0;
    for (size_t i = 0; i < lines_ && end < rest_.size(); ++i) {
      const size_t feed = rest_.find('\n', end);
      end = feed == std::string_view::npos ? rest_.size() : feed + 1;
    }
    // Each piece is a copy in one buffer, which the next one overwrites, as a file's are.
    piece_.assign(rest_.substr(0, end));
    rest_.remove_prefix(end);
    return piece_;
  }

 private:
  std::string_view rest_;
  size_t lines_;
  std::string piece_;
};

// A text handed over a few lines at a time is read as the same text held whole: taken or declined
// alike, with the same events, wherever its line feeds stand (between tokens, or inside a token,
// which no JSON text holds).
TEST(JsonScan, ReadInPiecesAsHeldWhole) {
  std::string report = "{\n  \"groups\": [\n";
  for (int i = 0; i < 50; ++i) {
    report += "    {\n      \"count\": " + std::to_string(i) + ",\n      \"group\": \"g\\u00e9" +
              std::to_string(i) + "\",\n      \"revenue\": " + std::to_string(i) + ".25e-1\n    },\n";
  }
  report += "    []\n  ],\n  \"records\": 52\n}\n";
  std::vector<std::string> texts = {report,    "\n\n",       "",         "\n{}",   "{}\n\n x",
                                    "[1,\n2]", "[\"a\nb\"]", "[tr\nue]", "[1\n2]", "\xef\xbb\xbf\n{}"};
  std::mt19937 random(11);
  for (int i = 0; i < 2000; ++i) {
    std::string text = report;
    text.insert(random() % text.size(), "\n");
    if (i % 2 == 0) text[random() % text.size()] = "\n\"{}[],: x1"[random() % 11];
    texts.push_back(std::move(text));
  }
  for (const std::string& text : texts) {
    Recorder whole;
    const bool taken = scan_json(text, whole);
    for (const size_t lines : {1, 3}) {
      Recorder pieced;
      LinePieces pieces(text, lines);
      EXPECT_EQ(scan_json(pieces, pieced), taken) << text;
      EXPECT_EQ(pieced.events, whole.events) << text;
    }
  }
}

}  // namespace
}  // namespace tallowmere::base
