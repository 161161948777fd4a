#include "base/byte_digest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::base {
namespace {

// The digest of `text` added in pieces that end at `cuts` (ascending, inside the text).
ByteDigest in_pieces(std::string_view text, const std::vector<size_t>& cuts) {
  ByteDigest d;
  size_t at = 0;
  for (size_t cut : cuts) {
    d.add(at, text.substr(at, cut - at));
    at = cut;
  }
  d.add(at, text.substr(at));
  return d;
}

// 37 bytes: words that are whole, one in part at the end, and bytes above 0x7f.
const std::string kText = "region,revenue\nNorth,1\xc3\xa9\n\"a,b\",20.5\r\nW";

// However a reading cuts the bytes (a word split between two pieces, or among three, empty pieces,
// pieces inside one word), the digest is that of the bytes taken whole.
TEST(ByteDigest, EqualBytesGiveEqualDigestsWhereverTheyAreCut) {
  const ByteDigest whole = in_pieces(kText, {});
  EXPECT_EQ(whole.bytes(), kText.size());
  for (size_t a = 0; a <= kText.size(); ++a) {
    EXPECT_EQ(in_pieces(kText, {a}), whole) << a;
    for (size_t b = a; b <= kText.size(); ++b) {
      const ByteDigest cut = in_pieces(kText, {a, b});
      EXPECT_EQ(cut.value(), whole.value()) << a << " " << b;
    }
  }
}

// A byte changed anywhere, two words swapped, a byte added or the last one cut off: each gives
// another digest.
TEST(ByteDigest, OtherBytesGiveAnotherDigest) {
  const ByteDigest whole = in_pieces(kText, {});
  for (size_t i = 0; i < kText.size(); ++i) {
    for (const char replacement : {'\0', 'x', '\n'}) {
      std::string other = kText;
      if (other[i] == replacement) continue;
      other[i] = replacement;
      EXPECT_FALSE(in_pieces(other, {i}) == whole) << i;
    }
  }
  const std::string swapped = kText.substr(8, 8) + kText.substr(0, 8) + kText.substr(16);
  EXPECT_FALSE(in_pieces(swapped, {}) == whole);
  EXPECT_FALSE(in_pieces(kText + std::string(1, '\0'), {}) == whole);
  EXPECT_FALSE(in_pieces(kText.substr(0, kText.size() - 1), {}) == whole);
  EXPECT_FALSE(in_pieces("", {}) == in_pieces(std::string(1, '\0'), {}));
}

TEST(ByteDigest, APieceAdjoinsWhereTheBytesSoFarEnd) {
  ByteDigest d;
  EXPECT_TRUE(d.adjoins(0));
  d.add(0, "abcdefghij");
  EXPECT_TRUE(d.adjoins(10));
  EXPECT_FALSE(d.adjoins(9));
  EXPECT_FALSE(d.adjoins(11));
  EXPECT_EXIT(d.add(12, "x"), ::testing::ExitedWithCode(101), "do not adjoin");
}

}  // namespace
}  // namespace tallowmere::base
