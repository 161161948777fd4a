// Append-only lists of doubles for the segment accumulators, kept only when a median or a
// percentile needs every value.
//
// A list grows in chunks taken from a shared arena, doubling from 4 up to 8192 values, so
// appending never copies what is already stored and a large list wastes at most one chunk. The
// arena hands out memory from large blocks and frees everything at once when it goes away.
//
// Callers may rely on: values come back out (`copy_to`) in the order they were appended; a list
// must not outlive its arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tallowmere::analysis {

class ValueArena {
 public:
  ValueArena() = default;
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;
  ~ValueArena();

  double* allocate(std::size_t count);

 private:
  // 4 MiB blocks, aligned so the kernel can back them with huge pages: a value list of tens of
  // millions of values then costs a few hundred page faults instead of tens of thousands.
  static constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
  static constexpr std::size_t kBlockValues = kBlockBytes / sizeof(double);
  struct Block {
    void* data;
    std::size_t bytes;
  };
  std::vector<Block> blocks_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

class ValueList {
 public:
  void push(double value, ValueArena& arena) {
    if (chunks_.empty() || tail_used_ == chunks_.back().capacity) grow(arena);
    chunks_.back().data[tail_used_++] = value;
    ++size_;
  }

  uint64_t size() const { return size_; }

  // Writes the values, in append order, to out[0 .. size()).
  void copy_to(double* out) const;

 private:
  struct Chunk {
    double* data;
    uint32_t capacity;
  };
  void grow(ValueArena& arena);

  std::vector<Chunk> chunks_;
  uint32_t tail_used_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tallowmere::analysis
