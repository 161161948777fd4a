// Starts threads: a FedPipe writes each pipe on a thread of its own.
#include "base/text_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/test_files.h"
#include "base/utf8.h"

namespace tallowmere::base {
namespace {

using testing::error_of;
using testing::FedPipe;
using testing::ScratchDir;

constexpr size_t kPiece = TextPieces::kTextPieceBytes;

// Lines of `width` bytes (the line feed included), as many as make up `size` bytes, the last one
// cut short and without its line feed when `size` is no multiple of `width`.
std::string lines_of(size_t width, size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    const size_t take = std::min(width, size - text.size());
    text.append(take - 1, 'a' + static_cast<char>(text.size() / width % 26));
    text.push_back(take == width ? '\n' : 'z');
  }
  return text;
}

// Every piece a file is handed over in, until the empty one.
std::vector<std::string> pieces_of(const std::string& path) {
  const Fd fd = open_to_read(path);
  TextPieces pieces(fd, path);
  std::vector<std::string> out;
  for (std::string_view piece = pieces.next(); !piece.empty(); piece = pieces.next()) out.emplace_back(piece);
  return out;
}

// The file comes back whole, in pieces that each end at a line feed but the last, at the sizes
// where a piece fills the buffer, a line crosses it, and a line is longer than the buffer (which
// then grows, once or twice).
TEST(TextPieces, HandOverTheFileInPiecesOfWholeLines) {
  ScratchDir dir;
  struct Case {
    std::string text;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"", "an empty file"},
      {"{}", "one piece without a line feed"},
      {lines_of(64, kPiece), "lines that fill the buffer exactly"},
      {lines_of(64, kPiece + 1), "one byte more"},
      {lines_of(1000, 3 * kPiece + 17), "lines that cross the buffer's end"},
      {lines_of(kPiece + 5, 2 * kPiece + 10), "lines longer than the buffer"},
      {lines_of(3 * kPiece, 3 * kPiece), "one line of three buffers"},
      {std::string(kPiece - 1, ' ') + "\n\n" + std::string(kPiece, 'x'), "a line feed at the buffer's end"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = pieces_of(dir.write("t.json", c.text));
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_FALSE(pieces[i].empty()) << c.what;
      if (i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].back(), '\n') << c.what << " piece " << i;
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, c.text) << c.what;
  }
}

// Bytes that are not UTF-8 fail at their offset in the file, in whichever piece they stand; a
// character is never cut by a piece's end, nor by the buffer's.
TEST(TextPieces, BytesThatAreNotTextFailAtTheirOffset) {
  ScratchDir dir;
  std::string text = lines_of(100, 3 * kPiece);
  text.replace(kPiece - 1, 2, "\xc3\xa9");  // across the end of the first read
  EXPECT_GT(pieces_of(dir.write("ok.json", text)).size(), 2u);
  for (const size_t bad : {size_t{3}, kPiece + 50, 3 * kPiece - 2}) {
    std::string broken = text;
    broken[bad] = '\xff';
    const std::string path = dir.write("bad.json", broken);
    try {
      pieces_of(path);
      ADD_FAILURE() << "no failure at " << bad;
    } catch (const NotUtf8Text& e) {
      EXPECT_EQ(e.offset, bad);
    }
  }
}

// A file is read whole; a stream only as far as its JSON value goes, up to the first byte that
// cannot begin or continue one, which the text keeps last: a stream that never ends is left at
// once.
TEST(ReadJsonText, ReadsAStreamNoFurtherThanItsValue) {
  ScratchDir dir;
  const std::string file = dir.write("r.json", "{\"a\": [1, 2]}  \n x\xc3\xa9");
  EXPECT_EQ(read_json_text(file), "{\"a\": [1, 2]}  \n x\xc3\xa9");
  struct Case {
    std::string fed;
    bool endless;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{\"a\": [1, 2]}  \n", false, "{\"a\": [1, 2]}  \n"},
      {"y\n", true, "y"},
      {"{\"records\": 1}\n", true, "{\"records\": 1}\n{"},
      {std::string(1, '\0'), true, std::string(1, '\0')},
      {"[1, 2]\n" + std::string(1, '\0') + "more", false, "[1, 2]\n" + std::string(1, '\0')},
      {"[12", false, "[12"},
  };
  for (const Case& c : cases) {
    FedPipe pipe = c.endless ? FedPipe::endless(c.fed) : FedPipe(c.fed);
    EXPECT_EQ(read_json_text(pipe.path()), c.text) << c.fed;
  }
  FedPipe not_text("[\"\xff\"]");
  EXPECT_EQ(error_of([&] { read_json_text(not_text.path()); }), kNotUtf8);
  EXPECT_EQ(error_of([&] { read_json_text(dir.path() / "missing.json"); }), "No such file or directory");
}

}  // namespace
}  // namespace tallowmere::base
