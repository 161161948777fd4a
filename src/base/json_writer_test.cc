#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;
using testing::kInf;
using testing::kNaN;

TEST(JsonWriter, PrettyLayout) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.key("model").begin_object();
  w.key("dates").begin_array().string("2024-01-05").string("2024-01-08").end_array();
  w.field("k", 2u);
  w.key("loadings").begin_array();
  w.begin_array().number(0.5).number(-3.0).end_array();
  w.begin_array().end_array();
  w.end_array();
  w.end_object();
  w.key("top_outliers").begin_array().end_array();
  w.key("empty").begin_object().end_object();
  w.field("ok", true);
  w.field("missing", std::optional<double>());
  w.end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"model\": {\n"
            "    \"dates\": [\n"
            "      \"2024-01-05\",\n"
            "      \"2024-01-08\"\n"
            "    ],\n"
            "    \"k\": 2,\n"
            "    \"loadings\": [\n"
            "      [\n"
            "        0.5,\n"
            "        -3.0\n"
            "      ],\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"top_outliers\": [],\n"
            "  \"empty\": {},\n"
            "  \"ok\": true,\n"
            "  \"missing\": null\n"
            "}");
}

TEST(JsonWriter, CompactLayout) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_sorted_object();
  w.field("a", 1).field("b", std::string("x"));
  w.key("c").begin_array().number(1.5).null().begin_object().end_object().end_array();
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":1,"b":"x","c":[1.5,null,{}]})");

  JsonWriter scalar(JsonStyle::Pretty);
  scalar.number(3.0);
  EXPECT_EQ(scalar.take(), "3.0");
}

TEST(JsonWriter, ArraysOfStrings) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"region", "a \"b\""};
  struct Case {
    JsonStyle style;
    const std::vector<std::string>& texts;
    std::string_view expected;
  };
  const Case cases[] = {
      {JsonStyle::Pretty, none, "{\n  \"k\": [],\n  \"n\": 1\n}"},
      {JsonStyle::Pretty, two, "{\n  \"k\": [\n    \"region\",\n    \"a \\\"b\\\"\"\n  ],\n  \"n\": 1\n}"},
      {JsonStyle::Compact, none, R"({"k":[],"n":1})"},
      {JsonStyle::Compact, two, R"({"k":["region","a \"b\""],"n":1})"},
  };
  for (const Case& c : cases) {
    JsonWriter w(c.style);
    w.begin_object().key("k").strings(c.texts).field("n", 1).end_object();
    EXPECT_EQ(w.take(), c.expected);
  }
}

TEST(JsonWriter, WhitespaceMatchesNlohmannPrettyPrint) {
  // Without floats the layouts must agree byte for byte with nlohmann's dump(2).
  nlohmann::json v =
      nlohmann::json::parse(R"({"z": [1, [], {}, {"b": [true, null]}], "a": {"x": "y"}, "e": []})");
  EXPECT_EQ(to_json_text(v, JsonStyle::Pretty), v.dump(2));
  EXPECT_EQ(to_json_text(v, JsonStyle::Compact), v.dump());
}

TEST(JsonWriter, NlohmannValuesKeepTheirKeyOrder) {
  nlohmann::json sorted;
  sorted["b"] = 1;
  sorted["a"] = 2.0;
  sorted["B"] = nlohmann::json::array({0.1, kNaN});
  EXPECT_EQ(to_json_text(sorted, JsonStyle::Compact), R"({"B":[0.1,null],"a":2.0,"b":1})");

  nlohmann::ordered_json declared;
  declared["b"] = 1u;
  declared["a"] = -2;
  declared["c"] = 1e16;
  EXPECT_EQ(to_json_text(declared, JsonStyle::Compact), R"({"b":1,"a":-2,"c":1e+16})");
}

TEST(JsonWriter, Numbers) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_array();
  for (double d : {0.0, -0.0, 3.0, 0.5, 0.00012, 0.00001, 123.25, 1000000000000000.0, 1e16, 1.5e-7, 2.5e-300,
                   kNaN, kInf, -kInf})
    w.number(d);
  w.integer(std::numeric_limits<int64_t>::min());
  w.unsigned_integer(std::numeric_limits<uint64_t>::max());
  w.write(size_t{42});
  w.write(-7);
  w.write(2.0f);
  w.end_array();
  EXPECT_EQ(
      w.take(),
      "[0.0,-0.0,3.0,0.5,0.00012,0.00001,123.25,1000000000000000.0,1e+16,1.5e-7,2.5e-300,null,null,null,"
      "-9223372036854775808,18446744073709551615,42,-7,2.0]");
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF|\xE2\x82|\xEF\xBF\xBD", "\"bad\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // Whatever went in, the text is valid JSON that nlohmann reads back.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

// Texts are scanned a word (8 bytes) at a time, the tail shorter than a word apart: a byte that
// needs escaping, or a character that is not plain ASCII, is found at every place of a word, in
// the tail, first and last, in texts shorter and longer than a word, and bytes next to it that
// need nothing (space, DEL, '/') are copied as they are.
TEST(JsonWriter, StringEscapingAtEveryPlaceOfAWord) {
  struct Special {
    std::string text;
    std::string json;
  };
  const Special specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\"\\", "\\\"\\\\"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {" \x7f/", " \x7f/"},
  };
  for (const Special& special : specials) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 6, 7, 8, 9, 16}) {
        const std::string text = std::string(before, 'x') + special.text + std::string(after, 'y');
        std::string out = "kept";
        append_json_string(out, text);
        EXPECT_EQ(out, "kept\"" + std::string(before, 'x') + special.json + std::string(after, 'y') + "\"")
            << "before " << before << ", after " << after << ": " << special.json;
      }
    }
  }
  for (size_t length = 0; length <= 17; ++length) {
    std::string out;
    append_json_string(out, std::string(length, 'p'));
    EXPECT_EQ(out, "\"" + std::string(length, 'p') + "\"");
  }
}

// Prepared keys and numbers write the text of plain ones, in both styles and at depths past the
// indentation written in one piece, and a sorted object checks prepared keys against plain ones
// and the other way round.
TEST(JsonWriter, PreparedKeysAndNumbersWriteWhatPlainOnesWrite) {
  const JsonKey a("a"), quoted("q\"k\n"), z("z");
  const std::vector<double> numbers = {0.0, -0.0, 1e+16, 0.00039999999999999996, kNaN, 95.395};
  for (JsonStyle style : {JsonStyle::Pretty, JsonStyle::Compact}) {
    for (size_t depth : {0, 1, 30, 31, 32, 40}) {
      JsonWriter plain(style);
      JsonWriter prepared(style);
      for (JsonWriter* w : {&plain, &prepared}) {
        for (size_t d = 0; d < depth; ++d) w->begin_array();
        w->begin_sorted_object();
      }
      plain.key("a").number(numbers[0]).key("m").begin_array();
      prepared.key(a).number(JsonNumber(numbers[0])).key("m").begin_array();
      for (double v : numbers) {
        plain.number(v);
        prepared.number(JsonNumber(v));
      }
      plain.end_array().key("q\"k\n").integer(1).key("z").null().end_object();
      prepared.end_array().key(quoted).integer(1).key(z).null().end_object();
      for (JsonWriter* w : {&plain, &prepared}) {
        for (size_t d = 0; d < depth; ++d) w->end_array();
      }
      EXPECT_EQ(prepared.take(), plain.take()) << "depth " << depth;
    }
  }
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.begin_sorted_object().key(z).null().key("m").null();
      },
      ::testing::ExitedWithCode(kInvariantExitStatus), "out of order");
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.begin_sorted_object().key("m").null().key(a).null();
      },
      ::testing::ExitedWithCode(kInvariantExitStatus), "out of order");
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.begin_sorted_object().key(a).null().key(a).null();
      },
      ::testing::ExitedWithCode(kInvariantExitStatus), "out of order");
}

TEST(JsonWriter, SortedObjectsRefuseKeysOutOfOrder) {
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.begin_sorted_object().field("b", 1).field("a", 2);
      },
      ::testing::ExitedWithCode(kInvariantExitStatus), "out of order");
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.begin_sorted_object().field("a", 1).field("a", 2);
      },
      ::testing::ExitedWithCode(kInvariantExitStatus), "out of order");
  EXPECT_EXIT(
      {
        JsonWriter w;
        w.begin_object().number(1);
      },
      ::testing::ExitedWithCode(kInvariantExitStatus), "without a key");
}

TEST(JsonWriter, StreamsLargeArraysIntoAFile) {
  testing::ScratchDir dir;
  fs::path p = dir.path() / "groups.json";
  const int kRows = 50000;
  {
    TextSink file(p);
    JsonWriter w(file, JsonStyle::Pretty);
    w.begin_sorted_object().key("groups").begin_array();
    for (int i = 0; i < kRows; ++i) {
      w.begin_sorted_object()
          .field("count", i)
          .field("group", "g" + std::to_string(i))
          .field("share", i / 7.0);
      w.end_object();
    }
    w.end_array().end_object();
    w.finish();
    file.finish();
  }
  std::string text = read_file(p);
  EXPECT_EQ(text.back(), '}');
  auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed["groups"].size(), static_cast<size_t>(kRows));
  EXPECT_EQ(parsed["groups"][123]["group"], "g123");
  EXPECT_EQ(parsed["groups"][123]["share"].get<double>(), 123 / 7.0);
  // The same document built in memory gives the same bytes.
  EXPECT_EQ(to_json_text(parsed, JsonStyle::Pretty), text);
}

// Elements formatted in runs apart from their array, then appended in order, give the bytes of
// the elements written one after the other: in both styles, with runs of one element, of several
// and empty ones, in an array nested in an object.
TEST(JsonWriter, RunsOfElementsAppendedInOrderGiveTheSameText) {
  auto element = [](JsonWriter& w, int i) {
    w.begin_sorted_object().field("count", i).field("group", "g\"" + std::to_string(i));
    w.key("values").begin_array().write(i / 7.0).end_array();
    w.end_object();
  };
  for (JsonStyle style : {JsonStyle::Pretty, JsonStyle::Compact}) {
    for (const std::vector<int>& runs : {std::vector<int>{5}, {1, 1, 1}, {2, 0, 3, 1}, {0, 4}}) {
      JsonWriter direct(style);
      JsonWriter split(style);
      for (JsonWriter* w : {&direct, &split}) w->begin_object().field("n", 1).key("groups").begin_array();
      int next = 0;
      for (int run : runs) {
        for (int k = 0; k < run; ++k) element(direct, next + k);
        JsonWriter apart(style, JsonWriter::ArrayRun{split.depth(), next > 0});
        for (int k = 0; k < run; ++k) element(apart, next + k);
        split.append_run(apart.take_run(), static_cast<size_t>(run));
        next += run;
      }
      for (JsonWriter* w : {&direct, &split}) w->end_array().field("z", true).end_object();
      EXPECT_EQ(split.take(), direct.take());
    }
  }
}

// Elements appended by runs formatted on several threads give the bytes of the elements written
// one after the other: in both styles, for no element, fewer elements than a run, a last run cut
// short and runs of one, on one thread and on more threads than runs, with and without an element
// before them in the array, which is nested in an object.
TEST(JsonWriter, ElementsAppendedFromThreadsGiveTheSameText) {
  auto element = [](JsonWriter& w, size_t i) {
    w.begin_sorted_object().field("count", i).field("group", "g\"" + std::to_string(i));
    w.key("values").begin_array().write(static_cast<double>(i) / 7.0).end_array();
    w.end_object();
  };
  for (JsonStyle style : {JsonStyle::Pretty, JsonStyle::Compact}) {
    for (bool preceded : {false, true}) {
      for (size_t count : {0, 1, 5, 9}) {
        for (size_t run : {1, 2, 4, 100}) {
          for (size_t threads : {1, 3, 8}) {
            JsonWriter direct(style);
            JsonWriter split(style);
            for (JsonWriter* w : {&direct, &split}) {
              w->begin_object().field("n", 1).key("groups").begin_array();
              if (preceded) w->string("first");
            }
            for (size_t i = 0; i < count; ++i) element(direct, i);
            split.append_elements(count, run, threads, [&](JsonWriter& out, size_t first, size_t end) {
              for (size_t i = first; i < end; ++i) element(out, i);
            });
            for (JsonWriter* w : {&direct, &split})
              w->string("last").end_array().field("z", true).end_object();
            EXPECT_EQ(split.take(), direct.take())
                << count << " elements, runs of " << run << ", " << threads << " threads";
          }
        }
      }
    }
  }
}

// A run that fails ends the others, those waiting for their turn behind it included, and its
// exception comes out.
TEST(JsonWriter, AFailedRunEndsTheOthers) {
  constexpr size_t kThreads = 4;
  std::mutex mutex;
  std::condition_variable formatted;
  size_t others = 0;
  JsonWriter w(JsonStyle::Compact);
  w.begin_array();
  auto append = [&] {
    w.append_elements(100, 1, kThreads, [&](JsonWriter& out, size_t first, size_t) {
      if (first > 0) {
        out.integer(static_cast<int64_t>(first));
        std::lock_guard lock(mutex);
        ++others;
        formatted.notify_all();
        return;
      }
      // The first run fails once the runs after it wait for their turn (or after a while, should
      // fewer threads start).
      std::unique_lock lock(mutex);
      formatted.wait_for(lock, std::chrono::seconds(5), [&] { return others >= kThreads - 1; });
      throw Error("no room for the run");
    });
  };
  EXPECT_EQ(testing::error_of(append), "no room for the run");
}

// Every kind of value, not only strings and numbers, hands a full buffer to the file: a long
// array of any of them never waits in memory.
TEST(JsonWriter, EveryKindOfValueWritesOutAFullBuffer) {
  const std::vector<std::pair<std::string, std::function<void(JsonWriter&)>>> kinds = {
      {"string", [](JsonWriter& w) { w.string("text"); }},
      {"number", [](JsonWriter& w) { w.number(0.5); }},
      {"integer", [](JsonWriter& w) { w.integer(-7); }},
      {"unsigned", [](JsonWriter& w) { w.unsigned_integer(7); }},
      {"boolean", [](JsonWriter& w) { w.boolean(true); }},
      {"null", [](JsonWriter& w) { w.null(); }},
      {"empty object", [](JsonWriter& w) { w.begin_object().end_object(); }},
      {"nlohmann", [](JsonWriter& w) { w.value(nlohmann::json(false)); }},
  };
  constexpr size_t kFlushAt = 256;
  testing::ScratchDir dir;
  for (const auto& [kind, write] : kinds) {
    SCOPED_TRACE(kind);
    TextSink file(dir.path() / "values.json", kFlushAt);
    JsonWriter w(file, JsonStyle::Compact);
    w.begin_array();
    size_t most_pending = 0;
    for (int i = 0; i < 2000; ++i) {
      write(w);
      most_pending = std::max(most_pending, file.buffer().size());
    }
    w.end_array();
    w.finish();
    file.finish();
    EXPECT_LT(most_pending, kFlushAt);
  }
}

}  // namespace
}  // namespace tallowmere::base
