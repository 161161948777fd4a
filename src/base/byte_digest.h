// A digest of the bytes of an input as a reader consumed them, for a command that reads one file
// twice and must know that both readings saw the same bytes (analyze-drivers reads its text
// columns in a second reading of the file, and its figures must come from one version of it).
//
// The digest is a sum, modulo 2^64, of one mixed value per 8-byte word of the input, each word
// taken at its place in the input (bytes [8j, 8j + 8) are word j, the first byte lowest, bytes past
// the end 0) and mixed with its index j. A sum does not care in which order or in which pieces
// the words come, so a reading may cut the input anywhere (a header read on one thread, chunks of
// lines parsed on many) and two readings that cut it in different places still give equal digests
// of equal bytes. A word cut between two pieces is joined from their two parts when the pieces are
// added, in order. The mix of a word is a bijection of the word for each index (an xor with the
// index's key, then two odd multiplications around an xor-shift), so two inputs of equal length
// that differ in one word always give different digests, and inputs that differ in several words
// collide by chance only, about once in 2^64: a check against a file changed by accident (a
// rewrite, a truncation, a copy put in its place), not against one forged to collide, which no
// input of this program needs. It costs two multiplications per eight bytes, on the threads that
// read those bytes, which keeps it far below the cost of parsing them.
//
// Callers may rely on:
//   - `piece` may run on any thread; `add` takes the pieces of one input in order, each starting
//     where the one before ended (`adjoins`), from offset 0;
//   - two digests are equal (`==`) when the bytes added were equal and as many, whatever the
//     pieces; `bytes()` is how many were added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallowmere::base {

class ByteDigest {
 public:
  // What one run of bytes gives the digest, made on the thread that read them.
  struct Piece {
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t sum = 0;   // of the words wholly inside [begin, end)
    uint64_t head = 0;  // the piece's bytes of the word where it begins, when it takes part of it only
    uint64_t tail = 0;  // its bytes of the word where it ends, when that is another word, taken in part
  };

  static Piece piece(uint64_t offset, std::string_view bytes);

  // Whether a piece that begins at `offset` follows the bytes added so far.
  bool adjoins(uint64_t offset) const { return offset == end_; }
  // Adds the next piece; one that does not adjoin is a broken invariant (exit 101).
  void add(const Piece& piece);
  void add(uint64_t offset, std::string_view bytes) { add(piece(offset, bytes)); }

  uint64_t bytes() const { return end_; }
  uint64_t value() const;
  bool operator==(const ByteDigest& other) const { return end_ == other.end_ && value() == other.value(); }

 private:
  uint64_t end_ = 0;
  uint64_t sum_ = 0;
  uint64_t open_ = 0;  // the bytes so far of the word where end_ lies, when end_ is inside it
};

}  // namespace tallowmere::base
