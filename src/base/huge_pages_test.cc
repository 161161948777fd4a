#include "base/huge_pages.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tallowmere::base
