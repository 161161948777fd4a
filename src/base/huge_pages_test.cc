#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

}  // namespace
}  // namespace tallowmere::base
