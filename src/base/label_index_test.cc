#include "base/label_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallowmere::base {
namespace {

// Labels that a lookup must tell apart although they agree in what it compares first: the same
// first 8 bytes (the part a table slot holds) with lengths around 8 and beyond, a zero byte against
// the end of a label (both read as the same zero-padded bytes), lengths past the 255 a slot counts
// and past the first block of label storage, an empty label and non-ASCII text.
std::vector<std::string> tricky_labels() {
  const std::string twenty(20, 'x');
  return {"",
          "abcdefg",
          std::string("abcdefg\0", 8),
          "abcdefgh",
          "abcdefghi",
          "abcdefghj",
          std::string(255, 'y'),
          std::string(256, 'y'),
          std::string(5000, 'y'),
          twenty,
          twenty + "a",
          twenty + "b",
          twenty.substr(1) + "a",
          std::string("a"),
          std::string("a\0", 2),
          std::string("a\0b", 3),
          "(blank)",
          "\u6771\u4eac | (blank)",
          "Z\u00fcrich",
          "account-0000000000000000000000-1",
          "account-0000000000000000000000-10",
          std::string(15, 'k'),
          std::string(15, 'k') + '\0',
          std::string(16, 'k'),
          std::string(16, 'k') + '\0',
          std::string(16, 'k') + 'a',
          std::string(17, 'k')};
}

TEST(LabelIndex, NumbersLabelsInFirstSeenOrderThroughGrowth) {
  LabelIndex index;
  std::vector<std::string> labels = tricky_labels();
  for (int n = 0; n < 50000; ++n) labels.push_back("account-0000000000000000000000-x" + std::to_string(n));
  std::vector<std::string_view> views;
  for (uint32_t id = 0; id < labels.size(); ++id) {
    const std::string& l = labels[id];
    ASSERT_FALSE(index.find(l)) << id;
    const auto [added, is_new] = index.find_or_add(l, LabelIndex::hash(l));
    ASSERT_EQ(added, id);
    ASSERT_TRUE(is_new);
    views.push_back(index.label(id));
  }
  ASSERT_EQ(index.size(), labels.size());
  for (uint32_t id = 0; id < labels.size(); ++id) {
    const std::string& l = labels[id];
    ASSERT_EQ(index.find(l), id) << id;
    EXPECT_EQ(index.find_or_add(l, LabelIndex::hash(l)), std::make_pair(id, false));
    // The stored text stayed where it was while the table grew.
    ASSERT_EQ(index.label(id).data(), views[id].data());
    ASSERT_EQ(index.label(id), l);
  }
  EXPECT_FALSE(index.find(std::string(20, 'x') + "c"));
  EXPECT_FALSE(index.find(std::string("a\0c", 3)));
  EXPECT_FALSE(index.find("abcdefghk"));
  EXPECT_FALSE(index.find(std::string("abcdefg\0\0", 9)));
  EXPECT_FALSE(index.find(std::string(257, 'y')));
}

// Equal texts from different buffers are one text, numbered when first seen; letter case and
// white space make texts differ; the empty text is a text of its own. The index keeps its own
// copies, and cleared it numbers from 0 again.
TEST(LabelIndex, NumbersDistinctTextsAsTheyFirstAppear) {
  const std::string west = "West";
  const std::string copy = std::string("xWest").substr(1);
  LabelIndex index;
  struct Step {
    std::string_view text;
    uint32_t number;
    bool added;
  };
  const Step steps[] = {{west, 0, true},    {"west", 1, true}, {copy, 0, false},  {"", 2, true},
                        {" West", 3, true}, {"", 2, false},    {"west", 1, false}};
  for (const Step& s : steps) {
    EXPECT_EQ(index.find_or_add(s.text, LabelIndex::hash(s.text)), std::make_pair(s.number, s.added))
        << "'" << s.text << "'";
  }
  std::string gone = "a text that goes away";
  index.add(gone);
  gone.assign(gone.size(), '-');
  EXPECT_EQ(index.label(4), "a text that goes away");
  ASSERT_EQ(index.size(), 5u);
  index.clear();
  EXPECT_EQ(index.add("k1"), 0u);
}

// Texts that differ in one byte only, at each position of a 17-byte text (two full words and a
// tail), and texts that differ only in length (zero bytes at the end), hash apart.
TEST(LabelIndex, HashDependsOnEveryByteAndTheLength) {
  const std::string text(17, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string other = text;
    other[i] = 'b';
    EXPECT_NE(LabelIndex::hash(text), LabelIndex::hash(other)) << i;
  }
  EXPECT_NE(LabelIndex::hash(std::string_view("ab\0", 3)), LabelIndex::hash("ab"));
  EXPECT_NE(LabelIndex::hash(""), LabelIndex::hash(std::string_view("\0", 1)));
}

// Labels longer than the length a label's place records have blocks of their own, between labels
// that go on filling the same block; handing the storage over leaves every label readable, and the
// index can be cleared and filled again.
TEST(LabelIndex, LongLabelsAndHandedOverStorage) {
  const std::size_t mib = std::size_t{1} << 20;
  const std::vector<std::string> labels = {
      "first", std::string(mib - 2, 'a'),     "second", std::string(mib - 1, 'b'),
      "third", std::string(2 * mib + 3, 'c'), "",       "fourth"};
  LabelIndex index;
  for (uint32_t id = 0; id < labels.size(); ++id) ASSERT_EQ(index.add(labels[id]), id);
  for (uint32_t id = 0; id < labels.size(); ++id) {
    ASSERT_EQ(index.label(id), labels[id]) << id;
    ASSERT_EQ(index.find(labels[id]), id) << id;
  }
  EXPECT_EQ(index.label(4).data(), index.label(2).data() + 6);  // "second", "third" side by side

  const std::vector<std::unique_ptr<char[]>> storage = index.release_label_storage();
  for (uint32_t id = 0; id < labels.size(); ++id) ASSERT_EQ(index.label(id), labels[id]) << id;

  index.clear();
  EXPECT_EQ(index.add("again"), 0u);
  EXPECT_EQ(index.label(0), "again");
  EXPECT_FALSE(index.find("first"));
}

// Cleared and filled again, as a chunk's index is for every chunk, after a label longer than a
// block: the labels that follow fill blocks past the first megabyte and must all read back.
TEST(LabelIndex, LabelsReadBackAfterClearingALabelLongerThanABlock) {
  const std::size_t mib = std::size_t{1} << 20;
  for (const std::size_t longest : {mib - 1, mib + 100'000, 2 * mib + 3}) {
    LabelIndex index;
    index.add(std::string(1500, 'a'));
    index.add(std::string(longest, 'b'));
    index.clear();
    std::vector<std::string> labels;
    for (int n = 0; n < 1500; ++n) labels.push_back(std::to_string(n) + std::string(1500, 'c'));
    for (uint32_t id = 0; id < labels.size(); ++id) ASSERT_EQ(index.add(labels[id]), id);
    for (uint32_t id = 0; id < labels.size(); ++id) {
      ASSERT_EQ(index.label(id), labels[id]) << longest << " " << id;
      ASSERT_EQ(index.find(labels[id]), id) << longest << " " << id;
    }
  }
}

// Pairs that a table cannot tell apart by where they go and by the hash bits a slot keeps (found
// by searching the hash): only the length a slot keeps, or the bytes past the 8 it holds, decide.
TEST(LabelIndex, LabelsWhoseHashesCollideStayApart) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {std::string("eIAGh\0\0", 7), std::string("eIAGh\0\0\0", 8)},  // the same bytes zero-padded
      {"abcdefgh-30574", "abcdefgh-51719"},                          // the same first 8 bytes
  };
  for (const auto& [a, b] : pairs) {
    const uint64_t ha = LabelIndex::hash(a), hb = LabelIndex::hash(b);
    // The first slot in a new table (one of 64) and the upper 24 bits: a change of the hash
    // needs a new pair.
    ASSERT_EQ(ha & 63, hb & 63) << a;
    ASSERT_EQ(ha >> 40, hb >> 40) << a;
    LabelIndex index;
    EXPECT_EQ(index.add(a), 0u);
    EXPECT_FALSE(index.find(b)) << a;
    EXPECT_EQ(index.add(b), 1u);
    EXPECT_EQ(index.find(a), 0u);
    EXPECT_EQ(index.find(b), 1u);
  }
}

TEST(LabelIndex, LabelOrderIsByteOrder) {
  LabelIndex index;
  std::vector<std::string> labels = tricky_labels();
  for (int n = 0; n < 3000; ++n) labels.push_back(std::to_string(n * 7919 % 3001));
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  std::vector<std::string> shuffled = labels;
  std::reverse(shuffled.begin(), shuffled.end());
  std::rotate(shuffled.begin(), shuffled.begin() + 5, shuffled.end());
  for (const std::string& l : shuffled) index.add(l);

  std::vector<std::string> ordered;
  for (uint32_t id : index.ids_in_label_order()) ordered.emplace_back(index.label(id));
  EXPECT_EQ(ordered, labels);

  // Equal labels keep their numbers' order.
  const std::vector<std::string> repeated = {"b", std::string("a\0", 2), "a", "b", "a"};
  EXPECT_EQ(order_by_label(repeated.size(), [&](std::size_t i) { return std::string_view(repeated[i]); }),
            (std::vector<uint32_t>{2, 4, 1, 0, 3}));
}

// Threads that fill one sharded dictionary at once, in batches of their own order and with labels
// that the others add too, must agree on one place per label: a label added twice (two threads
// racing in one shard, or twice in one batch) would give one text two codes in a loaded table.
TEST(ShardedLabelIndex, ThreadsFillingAtOnceGiveEachLabelOnePlace) {
  std::vector<std::string> labels = tricky_labels();
  for (int i = 0; i < 20000; ++i) labels.push_back("C" + std::to_string(i));
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kBatch = 700;
  ShardedLabelIndex index;
  std::vector<std::vector<uint64_t>> places(kThreads, std::vector<uint64_t>(labels.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread its own order of the labels: thread t starts a quarter further on, and every
      // batch repeats its first label at its end.
      std::vector<uint32_t> by_shard;
      std::vector<std::size_t> order(labels.size());
      for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = (k + t * labels.size() / kThreads) % labels.size();
      for (std::size_t from = 0; from < order.size(); from += kBatch) {
        std::vector<std::size_t> batch(order.begin() + from,
                                       order.begin() + std::min(order.size(), from + kBatch));
        batch.push_back(batch.front());
        std::vector<uint64_t> hashes, got(batch.size());
        for (std::size_t i : batch) hashes.push_back(LabelIndex::hash(labels[i]));
        index.find_or_add([&](std::size_t k) { return std::string_view(labels[batch[k]]); }, hashes, got,
                          by_shard, t * 16);
        for (std::size_t k = 0; k < batch.size(); ++k) places[t][batch[k]] = got[k];
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<uint64_t> seen;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t t = 1; t < kThreads; ++t) ASSERT_EQ(places[t][i], places[0][i]) << labels[i];
    ASSERT_EQ(index.label(places[0][i]), labels[i]);
    seen.push_back(places[0][i]);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  index.drop_lookup();
  EXPECT_EQ(index.label(places[0].back()), labels.back());
}

// A place is the label's shard and its number in that shard, one word: split, it gives both back
// at their widest, and a label's place names the shard its hash picks, its number counting that
// shard's labels in the order they were first met (one batch on one thread).
TEST(ShardedLabelIndex, APlaceSplitsIntoItsShardAndNumber) {
  using Place = ShardedLabelIndex::Place;
  for (std::size_t shard : {std::size_t{0}, std::size_t{1}, ShardedLabelIndex::kShards - 1}) {
    for (uint32_t number : {uint32_t{0}, uint32_t{1}, uint32_t{0x80000000u}, UINT32_MAX}) {
      EXPECT_EQ(ShardedLabelIndex::split_place(ShardedLabelIndex::place_of(shard, number)),
                (Place{shard, number}));
    }
  }

  std::vector<std::string> labels;
  for (int i = 0; i < 500; ++i) labels.push_back("L" + std::to_string(i));
  labels.push_back("L7");  // met again: its first place
  std::vector<uint64_t> hashes;
  for (const std::string& l : labels) hashes.push_back(LabelIndex::hash(l));
  ShardedLabelIndex index;
  std::vector<uint64_t> places(labels.size());
  std::vector<uint32_t> by_shard;
  index.find_or_add([&](std::size_t i) { return std::string_view(labels[i]); }, hashes, places, by_shard, 5);
  std::vector<uint32_t> met(ShardedLabelIndex::kShards, 0);
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    const Place at = ShardedLabelIndex::split_place(places[i]);
    EXPECT_EQ(at.shard, ShardedLabelIndex::shard_of(hashes[i])) << labels[i];
    EXPECT_EQ(at.number, met[at.shard]++) << labels[i];
    EXPECT_EQ(index.label(places[i]), labels[i]);
  }
  EXPECT_EQ(places.back(), places[7]);
}

}  // namespace
}  // namespace tallowmere::base
