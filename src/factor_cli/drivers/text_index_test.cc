#include "factor_cli/drivers/text_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::drivers {
namespace {

TEST(TextIndex, NumbersDistinctTextsInFirstAppearanceOrder) {
  // Equal texts from different buffers are one text; case and white space make texts differ;
  // the empty text is a text of its own.
  const std::string a1 = "West";
  const std::string a2 = std::string("xWest").substr(1);
  TextIndex index;
  struct Step {
    std::string_view text;
    uint32_t number;
    bool inserted;
  };
  const Step steps[] = {{a1, 0, true},      {"west", 1, true}, {a2, 0, false},    {"", 2, true},
                        {" West", 3, true}, {"", 2, false},    {"west", 1, false}};
  for (const Step& s : steps) {
    auto [number, inserted] = index.insert(s.text);
    EXPECT_EQ(number, s.number) << "'" << s.text << "'";
    EXPECT_EQ(inserted, s.inserted) << "'" << s.text << "'";
  }
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.text(0), "West");
  EXPECT_EQ(index.text(3), " West");
}

TEST(TextIndex, KeepsEveryTextAcrossGrowth) {
  // Enough texts to regrow the slot array many times, with texts of every length around the
  // hash's 8-byte steps, inserted twice over.
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i)
    texts.push_back(std::string(static_cast<size_t>(i % 19), 'k') + std::to_string(i));
  TextIndex index;
  for (uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(index.insert(texts[i]), std::make_pair(i, true));
  for (uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(index.insert(texts[i]), std::make_pair(i, false));
  ASSERT_EQ(index.size(), texts.size());
  for (uint32_t i = 0; i < texts.size(); i += 997) EXPECT_EQ(index.text(i), texts[i]);
  // Its own copies: the texts inserted may go away.
  texts.clear();
  EXPECT_EQ(index.text(19999), std::string(19999 % 19, 'k') + "19999");
  // Cleared, it numbers from 0 again.
  index.clear();
  EXPECT_EQ(index.insert(std::string("k1")), std::make_pair(uint32_t{0}, true));
  EXPECT_EQ(index.size(), 1u);
}

TEST(TextIndex, HashDependsOnEveryByte) {
  // Texts that differ in one byte only, at each position of a 17-byte text (two full words and a
  // tail), and texts that differ only in length (trailing zero bytes).
  std::string base(17, 'a');
  for (size_t i = 0; i < base.size(); ++i) {
    std::string other = base;
    other[i] = 'b';
    EXPECT_NE(hash_text(base), hash_text(other)) << i;
  }
  EXPECT_NE(hash_text(std::string_view("ab\0", 3)), hash_text("ab"));
  EXPECT_NE(hash_text(""), hash_text(std::string_view("\0", 1)));
}

}  // namespace
}  // namespace tallowmere::drivers
