// Reading the data records of a CSV input on several threads, for a pass whose results must not
// depend on the number of threads.
//
// The input is cut into chunks of whole lines (about 256 KiB each) as it is read, from its start
// to its end, so a pipe is read once like a file. Each chunk's records are parsed on one of the
// threads by the caller's `parse`, which turns them into a result of the caller's own kept in a
// slot (at most `slots()` chunks are read and not yet merged at any time); the results are then
// handed to the caller's `merge` on the calling thread, one chunk after the other in file order.
// Whatever `merge` adds up, it adds in record order, so its figures are the same for any number
// of threads.
//
// A cut between two lines is a cut between two records unless a quoted field holds that line
// break. The chunk before such a cut ends with a record cut short (csv.h, "Pieces"): it is merged
// up to that record, and the record is read again together with the next chunk, whose first
// reading is discarded (`parse` runs again for that slot). Errors keep their order too: a record
// that cannot be read, a failed read of the input and an exception thrown by `parse` surface at
// their place in file order, after every chunk before them was merged and before any later one.
// An exception thrown by `merge_lane` ends the pass as well: once it is thrown no lane starts
// another chunk, and `run` throws it, unchanged, after the workers have stopped (`merge` may have
// taken a chunk or two more by then). A record that cannot be read throws `CsvError` with the
// message and positions that `CsvReader` gives for it; a failed read, `SystemError` with the
// system's text; an allocation that fails on any thread of the pass throws `OutOfMemory`
// (error.h) naming the input ("out of memory while reading 'in.csv'").
//
// Threads: `parse` runs on the calling thread and on at most threads - 1 workers, which start
// only once the input holds a second chunk and are joined before `run` returns or throws.
//   - `parse` must read its records to the end, start from an empty result (a slot may hold a
//     discarded reading) and touch nothing but that slot's result and what belongs to its worker
//     number;
//   - `merge` runs on the calling thread only, never while a `parse` of the same slot runs;
//   - `merge_lane(lane, slot)` for a chunk runs on any thread once `merge` of that chunk has
//     returned, and a slot is parsed again only once `merge` and every lane are done with it. It
//     runs at the same time as the other lanes (on the same chunk or on others), as `parse` of
//     other slots and as `merge` of later chunks: so the lanes may only read the slot's result,
//     and `merge_lane` may write only what belongs to its lane, `merge` only what no lane reads or
//     writes. The state of `merge` and that of the lanes must never overlap.
//
// Example: the sum of a column's numbers over every record, in record order (so with the same bits
// for any number of threads): `parse` only collects a chunk's numbers, `merge` adds them up.
//   CsvChunks chunks(CsvReader("in.csv"), configured_threads());
//   std::vector<std::vector<double>> numbers(chunks.slots());
//   double sum = 0;
//   chunks.run(
//       [&](std::size_t, std::size_t slot, CsvPieceReader& records) {
//         numbers[slot].clear();  // the slot may hold a discarded reading
//         while (const CsvRecord* r = records.next()) {
//           if (std::optional<double> v = parse_decimal((*r)[2])) numbers[slot].push_back(*v);
//         }
//       },
//       [&](std::size_t slot) {
//         for (double v : numbers[slot]) sum += v;
//       });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/csv.h"

namespace tallowmere::base {

class CsvChunks {
 public:
  // Small enough that a chunk read by a thread is still in that core's cache when the thread
  // parses it, and that three chunks a thread cost little memory.
  static constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

  // Takes over the reader (its header is read first if it was not).
  CsvChunks(CsvReader reader, std::size_t threads, std::size_t chunk_bytes = kChunkBytes);
  CsvChunks(const CsvChunks&) = delete;
  CsvChunks& operator=(const CsvChunks&) = delete;
  ~CsvChunks();

  // The slots of the caller's results, and the worker numbers, handed to `parse`.
  std::size_t slots() const;
  std::size_t threads() const;

  using Parse = std::function<void(std::size_t worker, std::size_t slot, CsvPieceReader& records)>;
  using Merge = std::function<void(std::size_t slot)>;
  using MergeLane = std::function<void(std::size_t lane, std::size_t slot)>;
  // Reads every data record; see above. Runs once. With `lanes`, each chunk's result is also
  // handed to merge_lane(lane, slot) for every lane below `lanes`, after `merge` took it: on any
  // thread, one thread at a time per lane, each lane taking the chunks in file order; different
  // lanes run at the same time. So work that splits into independent parts (segments by their
  // label, say) is merged on several threads and each part still sees its records in order.
  void run(const Parse& parse, const Merge& merge, std::size_t lanes = 0, const MergeLane& merge_lane = {});

  // When the reader keeps a digest (CsvReaderOptions::digest): after `run`, the digest of every
  // byte of the input consumed, by the reader before the pass and by the pass. None otherwise.
  std::optional<ByteDigest> digest() const;

 private:
  void run_pass(const Parse& parse, const Merge& merge, std::size_t lanes, const MergeLane& merge_lane);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::base
