#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tallowmere::base {
namespace {

// A request at or above the threshold is whole huge pages of its own, usable to its last byte; a
// request of 0 bytes is a live allocation of its own whatever the threshold, 0 included, so two of
// them never share an address.
TEST(AllocateLarge, HugePagesFromTheThresholdAndALiveAddressForNothing) {
  for (std::size_t huge_from : {std::size_t{0}, std::size_t{1}, kHugePage}) {
    SCOPED_TRACE(huge_from);
    void* first = allocate_large(0, huge_from);
    void* second = allocate_large(0, huge_from);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, second);
    release_large(second, 0, huge_from);
    release_large(first, 0, huge_from);

    const std::size_t bytes = kHugePage + 3;
    auto* large = static_cast<unsigned char*>(allocate_large(bytes, huge_from, 64));
    std::memset(large, 0xAB, bytes);
    EXPECT_EQ(large[bytes - 1], 0xAB);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % kHugePage, 0u);
    release_large(large, bytes, huge_from);
  }
}

// Backing pages ahead changes nothing a program can see: bytes already written stay, for ranges
// that start and end inside a page, span many pages or hold no whole page; the memory stays
// writable to its last byte.
TEST(PopulatePages, KeepsWhatTheMemoryHolds) {
  constexpr std::size_t kBytes = 5 * 4096 + 123;
  std::vector<unsigned char> memory(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) memory[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> before = memory;
  for (const auto& [from, bytes] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, kBytes}, {17, 3 * 4096}, {100, 50}, {4000, 200}, {0, 0}}) {
    populate_pages(memory.data() + from, bytes);
    EXPECT_EQ(memory, before) << "from " << from << ", " << bytes << " bytes";
  }
  std::memset(memory.data(), 0x5A, kBytes);
  EXPECT_EQ(std::count(memory.begin(), memory.end(), 0x5A), static_cast<std::ptrdiff_t>(kBytes));
}

// An array resized up and down across the threshold, and to 0 bytes and back, keeps the bytes
// both sizes hold, stays usable to its last byte and is released with its last size, whatever the
// threshold (0 among them: a 0-byte array then still comes from malloc).
TEST(AllocateLarge, ReallocateAcrossTheThresholdAndToNothing) {
  for (std::size_t huge_from : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kHugePage}) {
    SCOPED_TRACE(huge_from);
    const std::size_t sizes[] = {0,
                                 100,
                                 0,
                                 kHugePage + 5,
                                 3 * kHugePage,
                                 2 * kHugePage - 1,
                                 10,
                                 0,
                                 4096,
                                 4095,
                                 kHugePage,
                                 kHugePage,
                                 0,
                                 0,
                                 1,
                                 kHugePage + 1,
                                 0};
    std::size_t bytes = 0;
    auto* data = static_cast<unsigned char*>(allocate_large(bytes, huge_from));
    for (std::size_t next : sizes) {
      SCOPED_TRACE(next);
      data = static_cast<unsigned char*>(reallocate_large(data, bytes, next, huge_from));
      ASSERT_NE(data, nullptr);
      std::size_t kept = 0;
      while (kept < std::min(bytes, next) && data[kept] == static_cast<unsigned char>(kept % 251)) ++kept;
      ASSERT_EQ(kept, std::min(bytes, next));
      for (std::size_t i = 0; i < next; ++i) data[i] = static_cast<unsigned char>(i % 251);
      bytes = next;
    }
    release_large(data, bytes, huge_from);
  }
}

// An array keeps every value while it grows from a few bytes (malloc) past one huge page (its own
// mapping) and on through several moves of its pages, whether it grows one value at a time or by
// a resize; a move hands its values over whole.
TEST(GrowingArray, KeepsItsValuesWhileItGrowsPastHugePages) {
  constexpr std::size_t kValues = 3 * kHugePage / sizeof(uint64_t) + 12345;
  GrowingArray<uint64_t> pushed;
  GrowingArray<uint64_t> resized;
  for (std::size_t i = 0; i < kValues; ++i) {
    pushed.push_back(i * 2654435761u);
    if (i % 1000 == 0) {
      resized.resize(i + 1000, 7);
      resized[i] = i;
    }
  }
  ASSERT_EQ(pushed.size(), kValues);
  for (std::size_t i = 0; i < kValues; ++i) ASSERT_EQ(pushed[i], i * 2654435761u) << i;
  for (std::size_t i = 0; i < resized.size(); ++i) ASSERT_EQ(resized[i], i % 1000 == 0 ? i : 7) << i;

  GrowingArray<uint64_t> moved = std::move(pushed);
  EXPECT_TRUE(pushed.empty());
  ASSERT_EQ(moved.size(), kValues);
  EXPECT_EQ(moved.back(), (kValues - 1) * 2654435761u);

  moved.assign(10, 3);
  ASSERT_EQ(moved.size(), 10u);
  for (uint64_t v : moved) EXPECT_EQ(v, 3u);

  // Sized for overwriting past a huge page and back: the values it held stay.
  moved.resize_for_overwrite(kValues);
  ASSERT_EQ(moved.size(), kValues);
  for (std::size_t i = 10; i < kValues; ++i) moved[i] = i;
  moved.resize_for_overwrite(20);
  ASSERT_EQ(moved.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(moved[i], i < 10 ? 3u : i) << i;
}

TEST(LargeVector, KeepsItsContentsAcrossTheLargeThreshold) {
  // Grown element by element from a malloc'd buffer past the threshold into huge-page-aligned ones (each
  // growth copies and frees the previous buffer), then reserved large at once.
  std::vector<uint64_t, LargeAllocator<uint64_t>> grown;
  for (uint64_t i = 0; i < (uint64_t{3} << 20); ++i) grown.push_back(i * 7);
  bool same = true;
  for (uint64_t i = 0; i < grown.size(); ++i) same &= grown[i] == i * 7;
  EXPECT_TRUE(same);

  std::vector<double, LargeAllocator<double>> reserved;
  reserved.reserve(size_t{5} << 20);
  reserved.assign(size_t{5} << 20, 1.5);
  EXPECT_EQ(reserved.front(), 1.5);
  EXPECT_EQ(reserved.back(), 1.5);
}

}  // namespace
}  // namespace tallowmere::base
