#include "factor_cli/drivers/text_index.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace tallowmere::drivers {

namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

constexpr size_t kInitialSlots = 64;
constexpr size_t kHeadBytes = 7;

}  // namespace

uint64_t hash_text(std::string_view text) {
  // Eight bytes at a time, each word folded in with a multiply; the tail is read as one short
  // word. The final mix spreads every input bit over the low bits the probe uses.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ text.size();
  const char* p = text.data();
  size_t n = text.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0x9fb21c651e98df25ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x9fb21c651e98df25ULL;
  }
  return mix(h);
}

uint64_t TextIndex::head_of(std::string_view text) {
  uint64_t head = 0;
  size_t n = text.size() < kHeadBytes ? text.size() : kHeadBytes;
  if (n > 0) std::memcpy(&head, text.data(), n);  // the bytes in memory order, whatever the byte order
  unsigned char length = text.size() <= kHeadBytes ? static_cast<unsigned char>(text.size()) : 0xFF;
  unsigned char bytes[8];
  std::memcpy(bytes, &head, 8);
  bytes[7] = length;
  std::memcpy(&head, bytes, 8);
  return head;
}

void TextIndex::clear() {
  bytes_.clear();
  ends_.clear();
  hashes_.clear();
  std::fill(slots_.begin(), slots_.end(), Slot{});
}

std::pair<uint32_t, bool> TextIndex::insert(std::string_view text, uint32_t hash) {
  if ((ends_.size() + 1) * 10 > slots_.size() * 7) grow();
  const uint64_t head = head_of(text);
  const bool short_text = text.size() <= kHeadBytes;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.number_plus_one == 0) {
      // Slots number at most 2^32 - 1 texts; memory runs out long before a column gets there.
      TM_CHECK_MSG(ends_.size() < UINT32_MAX, "too many distinct texts");
      slot.hash = hash;
      slot.number_plus_one = static_cast<uint32_t>(ends_.size() + 1);
      slot.head = head;
      bytes_.insert(bytes_.end(), text.begin(), text.end());
      ends_.push_back(bytes_.size());
      hashes_.push_back(hash);
      return {static_cast<uint32_t>(ends_.size() - 1), true};
    }
    if (slot.hash == hash && slot.head == head &&
        (short_text || this->text(slot.number_plus_one - 1) == text)) {
      return {slot.number_plus_one - 1, false};
    }
  }
}

void TextIndex::grow() { rehash(slots_.empty() ? kInitialSlots : slots_.size() * 2); }

void TextIndex::rehash(size_t slot_count) {
  // Positions come from the 32 stored hash bits, so the table stops doubling at 2^32 slots.
  TM_CHECK_MSG(slot_count <= (size_t{1} << 32), "too many distinct texts");
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{});
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.number_plus_one == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].number_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace tallowmere::drivers
