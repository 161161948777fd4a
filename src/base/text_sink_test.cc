#include "base/text_sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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

class TextSinkTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    return out;
  }

  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

// Pieces smaller than the buffer, as large as it and larger, through every way in: the file holds
// them in order, and the earlier file stays as it was until the sink finishes, however much has
// been written out by then.
TEST_F(TextSinkTest, FileGetsEveryPieceInOrderOnlyWhenFinished) {
  const fs::path path = dir_ / "report.json";
  write_file(path, "earlier");
  std::string want;
  {
    TextSink sink(path, 16);
    for (size_t size : {1, 5, 15, 16, 17, 3, 40, 0, 2}) {
      const std::string piece(size, static_cast<char>('a' + size % 26));
      sink.append(piece);
      want += piece;
      sink.push_back('\n');
      want += '\n';
      sink += "+";
      want += "+";
      sink.buffer().append("xyz");
      sink.flush_if_full();
      want += "xyz";
    }
    EXPECT_EQ(read_file(path), "earlier");
    sink.finish();
  }
  EXPECT_EQ(read_file(path), want);
  EXPECT_EQ(names(), std::vector<std::string>{"report.json"});
}

// A sink given up (an exception while its text is built) leaves the earlier file and no
// temporary file; a memory sink keeps its text.
TEST_F(TextSinkTest, AbandonedFileSinkLeavesTheEarlierFile) {
  const fs::path path = dir_ / "report.md";
  write_file(path, "earlier");
  {
    TextSink sink(path, 8);
    sink.append(std::string(100, 'x'));
  }
  EXPECT_EQ(read_file(path), "earlier");
  EXPECT_EQ(names(), std::vector<std::string>{"report.md"});

  TextSink memory;
  memory.append(std::string(200000, 'y'));
  memory.push_back('z');
  EXPECT_EQ(memory.take(), std::string(200000, 'y') + "z");
}

// Failures are the system's text: a folder that is missing when the file is created, a full
// device when the buffer is written out, whether by an append or by finish().
TEST_F(TextSinkTest, FailuresAreTheSystemText) {
  try {
    TextSink sink(dir_ / "no" / "such.json");
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.message(), "No such file or directory");
    EXPECT_EQ(e.action(), FileAction::Create);
  }
  for (size_t piece : {size_t{10}, size_t{100000}}) {
    try {
      TextSink sink("/dev/full", 64);
      sink.append(std::string(piece, 'x'));
      sink.finish();
      FAIL() << "no error";
    } catch (const SystemError& e) {
      EXPECT_EQ(e.message(), "No space left on device");
      EXPECT_EQ(e.action(), FileAction::Write);
    }
  }
}

// A finished file sink takes nothing more: an append by any way in, take() or a second finish
// ends the process rather than keep the text in memory where nobody reads it.
TEST_F(TextSinkTest, AFinishedFileSinkRefusesMore) {
  const fs::path path = dir_ / "done.md";
  const std::vector<std::pair<const char*, void (*)(TextSink&)>> afterwards = {
      {"append", [](TextSink& s) { s.append("late"); }},
      {"push_back", [](TextSink& s) { s.push_back('x'); }},
      {"buffer",
       [](TextSink& s) {
         s.buffer().append("late");
         s.flush_if_full();
       }},
      {"take", [](TextSink& s) { (void)s.take(); }},
      {"finish", [](TextSink& s) { s.finish(); }},
  };
  for (const auto& [name, then] : afterwards) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          TextSink sink(path);
          sink.append("text");
          sink.finish();
          then(sink);
          std::exit(0);
        },
        ::testing::ExitedWithCode(kInvariantExitStatus), "text sink");
  }
}

TEST(TextOf, CollectsWhatAWriterAppends) {
  auto write = [](TextSink& out, const std::string& name, int times) {
    for (int i = 0; i < times; ++i) out.append(name);
  };
  EXPECT_EQ(text_of(write, "ab", 3), "ababab");
}

}  // namespace
}  // namespace tallowmere::base
