#include "base/csv_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/threads.h"

namespace tallowmere::base {

namespace {

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// What a chunk of a file reads past its nominal end at first, for the line that ends it.
constexpr std::size_t kLineAllowance = 4096;

// Where the next line starts after the line break at `at`: a CRLF pair is one line end, and a
// chunk never starts between its two bytes (the line count of a LF depends on the CR before it).
std::size_t after_line_break(const char* bytes, std::size_t at, std::size_t size) {
  return at + 1 + (bytes[at] == '\r' && at + 1 < size && bytes[at + 1] == '\n' ? 1 : 0);
}

// Where a chunk stands in its slot's life, guarded by the mutex (HACKING.md draws it):
//   Merged  --take_next, submit-->  Queued  --a thread takes it-->  Parsing  --done-->  Parsed
//   Parsed  --merge_next-->  Merged;  Parsed  --join_cut_record-->  Parsing  -->  Parsed
// Merged is also the stage of a slot never used. A merged chunk's slot is free for the next
// chunk once every lane has merged it too, which is counted, not stored (`released`).
enum class Stage {
  Merged,   // merged, or never used; the calling thread hands the slot out when it is free
  Queued,   // handed out and in the queue, waiting for a thread
  Parsing,  // one thread reads it (when that was left to it) and parses it
  Parsed,   // its result is in the slot, for the calling thread to merge
};

// One chunk of the input: whole lines, and what reading its records found. `stage` is guarded by
// the mutex; the rest belongs to one thread at a time, as the stage says: Merged, the thread that
// hands it out (under the lock; the calling thread when it reads the chunk itself, in order or
// for a cut record); Queued, no thread; Parsing, the thread that took it; Parsed, the calling
// thread. The lanes only read the
// result the caller's `parse` left in the slot, never a Chunk.
struct Chunk {
  Stage stage = Stage::Merged;
  // bytes[begin, begin + size) is the chunk's text; kCsvPiecePadding readable bytes follow the
  // `capacity` bytes.
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t size = 0;
  uint64_t offset = 0;  // input offset of the text
  bool last = false;    // ends where the input ends
  bool loaded = false;  // the text is in: read ahead by the calling thread, or by the parsing one
  // A failed read of the text. Thrown when the chunk comes up for merging, or sooner, while the
  // chunk before it is merged and its cut record needs this chunk's text. (A chunk first read
  // there, by the calling thread, throws its failure at once without keeping it.)
  std::exception_ptr load_error;

  uint64_t records = 0;
  uint64_t line_ends = 0;
  std::optional<std::size_t> cut;
  std::optional<CsvFault> fault;
  std::exception_ptr error;  // thrown by the caller's parse
  ByteDigest::Piece digest;  // of the bytes parsed, when the reader keeps a digest

  std::string_view text() const { return {bytes.get() + begin, size}; }

  // Makes room for `wanted` bytes, keeping the first `keep`.
  void reserve(std::size_t wanted, std::size_t keep) {
    if (wanted <= capacity) return;
    auto fresh = padded_csv_bytes(wanted);
    if (keep > 0) std::memcpy(fresh.get(), bytes.get(), keep);
    bytes = std::move(fresh);
    capacity = wanted;
  }
};

}  // namespace

struct CsvChunks::Impl {
  CsvReader::Rest rest;
  std::size_t threads = 1;
  std::size_t chunk_bytes = 1;
  std::vector<Chunk> chunks;  // by slot: chunk n lives in slot n % slots
  const Parse* parse = nullptr;

  // A regular file is read at known offsets, each chunk by the thread that parses it: chunk n
  // holds the lines that start in [first + n * chunk_bytes, first + (n + 1) * chunk_bytes),
  // where a line starts after a line break. Any other input (a pipe) is read in order by the
  // calling thread.
  bool positional = false;
  uint64_t file_size = 0;    // positional: when the pass started
  uint64_t chunk_count = 0;  // positional: chunks of the file

  // Reading in order: bytes read and not yet in a chunk (from carry_at on), and their offset.
  std::string carry;
  std::size_t carry_at = 0;
  uint64_t carry_offset = 0;

  bool input_ended = false;
  uint64_t read = 0;    // chunks handed out for reading and parsing
  uint64_t merged = 0;  // chunks merged on the calling thread
  // Where the next chunk to merge starts, in the whole input's numbering.
  uint64_t next_record = 1;
  uint64_t next_line = 1;
  // With the reader's digest (`rest.options.digest`): every byte merged so far, and before them
  // what the reader consumed. Each chunk's piece is made by the thread that parses it, and added
  // here, by the calling thread, in file order.
  ByteDigest digest;

  // Lanes: lane l has merged the chunks before lane_next[l]; one thread at a time runs a lane.
  const MergeLane* merge_lane = nullptr;
  std::vector<uint64_t> lane_next;
  std::vector<bool> lane_busy;
  std::size_t next_lane = 0;  // where the search for a lane to run starts, for fairness
  std::exception_ptr lane_error;
  std::atomic<bool> lane_failed{false};  // lane_error is set: read by lanes between chunks

  // The threads of a pass. The calling thread (worker 0) alone reads an input in order and hands
  // out its chunks, merges the chunks in file order and reads a cut record again; while it waits
  // for one of these it helps, running a lane or parsing a queued chunk (`help`). The workers
  // (1 .. threads - 1, started with the second chunk) only help, until `stopping`. A regular
  // file's chunks are handed out by any thread that helps (`hand_out_free_slots`), so that no
  // worker waits for the calling thread to give it the next one. Every
  // thread body's work stands inside the code that keeps its failure for the calling thread: a
  // read or a parse in the chunk (`load_error`, `error`), a lane's in `lane_error`.
  //
  // The mutex guards `queue`, every chunk's `stage`, `merged`, the lanes' state (`lane_next`,
  // `lane_busy`, `next_lane`, `lane_error`), `stopping` and, for a regular file, `read` and
  // `input_ended`. Two conditions tell of changes, so
  // that a change wakes only the threads it can concern (with small chunks a wake-up of every
  // thread at every chunk costs more than the parsing): `work_ready` the workers, of a chunk
  // queued, of lanes that may run after a merge, or of the stop; `progress` the calling thread,
  // of a chunk parsed or a lane's merge done. A worker that takes a task while more is waiting
  // wakes another. The calling thread helps before it waits, and only it queues chunks and
  // merges, so it never needs waking for work of its own.
  //
  // Unguarded, the calling thread's alone: the reading state of an input read in order (`read`,
  // `input_ended`, the carry, `rest`'s descriptor) and the merge positions. Set by the constructor and only
  // read during a pass: `positional`, `file_size`, `chunk_count`, `rest`'s other fields.
  //
  // Invariants (lock held): released() <= merged <= read and read - released() <= chunks.size()
  // (a slot holds one chunk at a time, from its hand-out until every lane is past it); the chunks
  // from `merged` to `read` are handed out and not merged, those below are Merged while their
  // slots are not handed out again; a lane runs on one thread at a time (`lane_busy`), on chunks
  // below `merged` only.
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable progress;
  std::deque<uint64_t> queue;  // chunks handed out and not yet taken for parsing
  bool stopping = false;
  std::vector<std::thread> workers;

  Chunk& chunk(uint64_t n) { return chunks[n % chunks.size()]; }

  // Reads `want` bytes at `at` into bytes[filled ..), fewer at the end of the input.
  std::size_t read_at(Chunk& c, std::size_t filled, std::size_t want, uint64_t at) {
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n =
          read_some_at(rest.fd.get(), c.bytes.get() + filled + got, want - got, static_cast<off_t>(at + got));
      if (n < 0) throw SystemError(FileAction::Read, errno, rest.path);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

  // Reads chunk n of a regular file. Its lines start after the first line break at or after
  // one byte before its nominal start (chunk 0: at the first data byte) and end with the first
  // line break at or after one byte before the next chunk's nominal start, so neighbouring
  // chunks agree on the line between them without reading each other. The last chunk, and a
  // chunk that meets the end of the input first, runs to that end.
  void load_positional(Chunk& c, uint64_t n) {
    const uint64_t nominal = rest.offset + n * chunk_bytes;
    const uint64_t from = n == 0 ? nominal : nominal - 1;
    const std::size_t next_from = static_cast<std::size_t>(nominal + chunk_bytes - 1 - from);
    const bool final = n + 1 == chunk_count;
    std::size_t filled = 0;
    std::optional<std::size_t> end;  // past the line break that ends the chunk
    bool eof = false;
    // The chunk and a few lines past its nominal end, where the line that ends it most often
    // ends: a longer line is read on in steps that double. No more room than the file holds (and
    // a byte to see its end), however large the chunks.
    const uint64_t remaining = file_size > from ? file_size - from : 0;
    std::size_t step = kLineAllowance;
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(next_from + step, remaining) + 1);
    std::size_t search_from = next_from;  // where the line break that ends the chunk is looked for
    for (; !eof && !end; step *= 2, want = filled + step) {
      c.reserve(want, filled);
      const std::size_t got = read_at(c, filled, want - filled, from + filled);
      eof = got < want - filled;
      filled += got;
      if (final) continue;
      std::size_t i = search_from;
      for (; i < filled; ++i) {
        if (!is_line_break(c.bytes[i])) continue;
        // A CR as the last byte read waits for the next byte: it may be the first of a CRLF.
        if (c.bytes[i] == '\r' && i + 1 == filled && !eof) break;
        end = after_line_break(c.bytes.get(), i, filled);
        break;
      }
      search_from = std::max(search_from, i);
    }
    // A regular file read with a digest ends no sooner than it did when it was opened: one that
    // ends before was cut short while it was read, and its last record read would be a piece.
    if (eof && rest.opened_size && from + filled < *rest.opened_size) {
      throw CsvInputChanged::shrank(from + filled, *rest.opened_size);
    }
    const std::size_t stop = end.value_or(filled);
    std::size_t begin = 0;
    if (n > 0) {
      while (begin < stop && !is_line_break(c.bytes[begin])) ++begin;
      begin = begin < stop ? after_line_break(c.bytes.get(), begin, filled) : stop;
    }
    c.begin = begin;
    c.size = stop - begin;
    c.offset = from + begin;
    c.last = !end;
  }

  // Reads the next chunk in order: at least `chunk_bytes` bytes up to the last line break among
  // them, or everything up to the end of the input. A line longer than that is read whole.
  void read_chunk(Chunk& c) {
    c.offset = carry_offset;
    c.begin = c.size = 0;
    for (std::size_t target = chunk_bytes;; target *= 2) {
      c.reserve(target, c.size);
      // Bytes read ahead come first, then the input.
      const std::size_t carried = std::min(carry.size() - carry_at, target - c.size);
      std::memcpy(c.bytes.get() + c.size, carry.data() + carry_at, carried);
      c.size += carried;
      carry_at += carried;
      bool eof = false;
      while (c.size < target && !eof) {
        const ssize_t n =
            rest.fd.get() < 0 ? 0 : read_some(rest.fd.get(), c.bytes.get() + c.size, target - c.size);
        if (n < 0) throw SystemError(FileAction::Read, errno, rest.path);
        eof = n == 0;
        c.size += static_cast<std::size_t>(n);
      }
      if (eof) {
        rest.fd.reset();
        c.last = true;
        input_ended = true;
        carry_offset = c.offset + c.size;
        return;
      }
      // After the last line break, unless that is a CR ending the bytes read, which may be the
      // first half of a CRLF: then after the one before.
      std::size_t end = c.size;
      while (end > 0 && !is_line_break(c.bytes[end - 1])) --end;
      if (end == c.size && end > 0 && c.bytes[end - 1] == '\r') {
        for (--end; end > 0 && !is_line_break(c.bytes[end - 1]);) --end;
      }
      if (end > 0) {
        // The bytes after the last line break start the next chunk.
        carry.erase(0, carry_at);
        carry.insert(0, c.bytes.get() + end, c.size - end);
        carry_at = 0;
        c.size = end;
        c.last = false;
        carry_offset = c.offset + c.size;
        return;
      }
    }
  }

  // Hands out the next chunk: read in order here (calling thread), or left to the thread that
  // parses it (any thread, lock held). A failed read in order ends the input, and the chunk keeps
  // the failure as a positional one does.
  void take_next() {
    Chunk& c = chunk(read++);
    c.load_error = nullptr;
    if (positional) {
      c.loaded = false;
      if (read == chunk_count) input_ended = true;
      return;
    }
    try {
      read_chunk(c);
    } catch (...) {
      c.load_error = std::current_exception();
      input_ended = true;
    }
    c.loaded = true;
  }

  // Reads chunk n if that is left to this thread, then its records.
  void process(std::size_t worker, uint64_t n) {
    Chunk& c = chunk(n);
    if (!c.loaded) {
      try {
        load_positional(c, n);
      } catch (...) {
        c.load_error = std::current_exception();
      }
      c.loaded = true;
    }
    if (!c.load_error) parse_chunk(worker, n);
  }

  // Runs on any thread of the pass: everything it does, the reader's own set-up included, stands
  // inside the handler that keeps its failure for the merge, since a worker has no one else to
  // throw to.
  void parse_chunk(std::size_t worker, uint64_t n) {
    Chunk& c = chunk(n);
    c.error = nullptr;
    try {
      CsvPieceReader records(c.text(), c.offset, rest.expected_fields, c.last, rest.options);
      (*parse)(worker, n % chunks.size(), records);
      TM_CHECK_MSG(records.at_end(), "a chunk's records were not all read");
      c.records = records.records();
      c.line_ends = records.line_ends();
      c.cut = records.cut();
      c.fault = records.fault();
      // The bytes parsed, while they are in this core's cache: up to the cut record, which is
      // parsed again with the next chunk.
      if (rest.options.digest)
        c.digest = ByteDigest::piece(c.offset, c.text().substr(0, c.cut.value_or(c.size)));
    } catch (...) {
      c.error = std::current_exception();
    }
  }

  // What the calling thread finds after handing out every chunk that has a free slot.
  struct Turn {
    bool unmerged;  // a chunk handed out is not merged yet
    bool ended;     // every chunk of the input is handed out
  };
  Turn hand_out() {
    if (positional) {
      Turn turn;
      uint64_t handed = 0;
      bool queued = false;
      {
        std::lock_guard lock(mutex);
        const uint64_t before = read;
        hand_out_free_slots();
        queued = read > before;
        handed = read;
        turn = {merged < read, input_ended};
      }
      if (workers.empty() && threads > 1 && handed >= 2) start_workers();
      if (queued) work_ready.notify_one();
      return turn;
    }
    auto take_slot = [&] {
      std::lock_guard lock(mutex);
      return slot_free();
    };
    while (!input_ended && take_slot()) {
      take_next();
      submit(read - 1);
    }
    return {merged < read, input_ended};
  }

  void submit(uint64_t n) {
    {
      std::lock_guard lock(mutex);
      queue_chunk(n);
    }
    if (workers.empty() && threads > 1 && n >= 1) start_workers();
    work_ready.notify_one();
  }

  // A thread that cannot be started leaves its share to the others: the calling thread does
  // whatever nobody else takes.
  void start_workers() {
    start_threads(workers, threads - 1, [this](std::size_t w) {
      std::unique_lock lock(mutex);
      while (!stopping) {
        if (!help(lock, w)) work_ready.wait(lock);
      }
    });
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  // Chunks before this one are done with: merged, and merged by every lane. Lock held.
  uint64_t released() const {
    uint64_t r = merged;
    for (uint64_t n : lane_next) r = std::min(r, n);
    return r;
  }
  // The slot of the next chunk to read is done with. Lock held.
  bool slot_free() const { return read - released() < chunks.size(); }

  // A lane that may run now: not running, not failed, behind the merge. Lock held.
  std::optional<std::size_t> runnable_lane() const {
    if (lane_error) return std::nullopt;
    for (std::size_t k = 0; k < lane_next.size(); ++k) {
      const std::size_t lane = (next_lane + k) % lane_next.size();
      if (!lane_busy[lane] && lane_next[lane] < merged) return lane;
    }
    return std::nullopt;
  }

  // Merged -> Queued. Lock held.
  void queue_chunk(uint64_t n) {
    Chunk& c = chunk(n);
    TM_CHECK_MSG(c.stage == Stage::Merged, "a chunk was handed out into a slot in use");
    c.stage = Stage::Queued;
    queue.push_back(n);
  }

  // Runs one waiting task on this thread, `lock` held on entry and on return: a lane's merge,
  // else the parse of the oldest chunk queued. False when there is none.
  bool help(std::unique_lock<std::mutex>& lock, std::size_t worker) {
    if (const std::optional<std::size_t> lane = runnable_lane()) {
      run_lane(lock, *lane);
      return true;
    }
    if (positional) {
      hand_out_free_slots();
    } else if (worker == 0 && !workers.empty() && !pipe_chunk_may_be_parsed()) {
      return false;
    }
    if (queue.empty()) return false;
    parse_queued(lock, worker);
    return true;
  }

  // Whether the calling thread, with workers running, parses the queued chunk of an input read
  // in order (a pipe). It reads that input chunk after chunk, outside the lock, so it parses only
  // the chunk it is to merge next, which every later chunk waits for. Lock held.
  bool pipe_chunk_may_be_parsed() const { return queue.empty() || queue.front() == merged; }

  // A regular file's chunks are handed out by whichever thread looks for work: every chunk that
  // has a free slot is queued, so that a thread done with a chunk takes the next one at once
  // instead of waiting for the calling thread, which merges. Handing one out only counts it:
  // the thread that parses it reads it. Lock held.
  void hand_out_free_slots() {
    while (!input_ended && slot_free()) {
      take_next();
      queue_chunk(read - 1);
    }
  }

  // A lane's merge of every chunk merged and not merged by it yet: one task however many, so that
  // small chunks do not cost a hand-over each. A failure stops every lane at its next chunk and is
  // kept for the calling thread. Lock held on entry and on return, not while merging.
  void run_lane(std::unique_lock<std::mutex>& lock, std::size_t lane) {
    next_lane = lane + 1;
    lane_busy[lane] = true;
    uint64_t n = lane_next[lane];
    const uint64_t until = merged;
    if (runnable_lane() || !queue.empty()) work_ready.notify_one();
    lock.unlock();
    std::exception_ptr error;
    try {
      for (; n < until && !lane_failed.load(std::memory_order_relaxed); ++n) {
        (*merge_lane)(lane, n % chunks.size());
      }
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    lane_busy[lane] = false;
    lane_next[lane] = n;
    if (error && !lane_error) {
      lane_error = error;
      lane_failed = true;
    }
    progress.notify_all();
  }

  // Queued -> Parsing -> Parsed: takes the oldest chunk queued and parses it on this thread. Lock
  // held on entry and on return, not while parsing.
  void parse_queued(std::unique_lock<std::mutex>& lock, std::size_t worker) {
    const uint64_t n = queue.front();
    queue.pop_front();
    if (!queue.empty()) work_ready.notify_one();
    TM_CHECK_MSG(chunk(n).stage == Stage::Queued, "a chunk was taken that was not queued");
    chunk(n).stage = Stage::Parsing;
    lock.unlock();
    process(worker, n);
    lock.lock();
    chunk(n).stage = Stage::Parsed;
    progress.notify_all();
  }

  // Helps on this thread until `done()` holds (checked with the lock held); a lane's failure
  // is thrown here.
  template <class Done>
  void help_until(Done done) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (lane_error) std::rethrow_exception(lane_error);
      if (done()) return;
      if (!help(lock, 0)) progress.wait(lock);
    }
  }

  void wait_parsed(uint64_t n) {
    help_until([&] { return chunk(n).stage == Stage::Parsed; });
  }

  // Merges chunk `merged`, whose parse has finished, and reads its cut record again with the
  // next chunk.
  void merge_next(const Merge& merge) {
    Chunk& c = chunk(merged);
    if (c.load_error) std::rethrow_exception(c.load_error);
    // Each chunk of a file finds the line that starts it where it lies: chunks that do not meet
    // read the file's bytes in two versions.
    if (rest.options.digest && !digest.adjoins(c.offset)) {
      throw CsvInputChanged(
          fmt("the input changed while it was read: its lines no longer meet at byte {}", digest.bytes()));
    }
    if (c.error) std::rethrow_exception(c.error);
    if (c.fault) {
      CsvFault fault = *c.fault;
      fault.at.record += next_record - 1;
      fault.at.line += next_line - 1;
      throw CsvError(fault.message());
    }
    merge(merged % chunks.size());
    if (rest.options.digest) digest.add(c.digest);
    next_record += c.records;
    next_line += c.line_ends;
    if (c.cut) join_cut_record(c);
    {
      std::lock_guard lock(mutex);
      c.stage = Stage::Merged;
      ++merged;
    }
    if (!lane_next.empty()) work_ready.notify_one();
  }

  // Puts the bytes of `c` from its cut record on in front of the next chunk, which is then parsed
  // again on this thread. A failed read of that chunk is where the pass stops.
  void join_cut_record(const Chunk& c) {
    const uint64_t n = merged + 1;
    Chunk& next = chunk(n);
    if (positional) {
      // Another thread may hand the next chunk out while this one waits for its slot: it is
      // taken here only if it still is not, in the same hold of the lock.
      bool taken_here = false;
      help_until([&] {
        if (n < read) return true;
        if (!slot_free()) return false;
        take_next();
        taken_here = true;
        return true;
      });
      if (!taken_here) {
        wait_parsed(n);
      } else {
        load_positional(next, n);
        next.loaded = true;
      }
    } else if (n < read) {
      wait_parsed(n);
    } else {
      // The next chunk is not read yet; its slot may still be in the lanes' hands.
      help_until([&] { return slot_free(); });
      take_next();
    }
    if (next.load_error) std::rethrow_exception(next.load_error);
    {
      std::lock_guard lock(mutex);
      next.stage = Stage::Parsing;
    }
    const std::size_t head = c.size - *c.cut;
    auto joined = padded_csv_bytes(head + next.size);
    std::memcpy(joined.get(), c.text().data() + *c.cut, head);
    std::memcpy(joined.get() + head, next.text().data(), next.size);
    next.bytes = std::move(joined);
    next.begin = 0;
    next.size = next.capacity = head + next.size;
    next.offset = c.offset + *c.cut;
    parse_chunk(0, n);
    std::lock_guard lock(mutex);
    next.stage = Stage::Parsed;
  }
};

CsvChunks::CsvChunks(CsvReader reader, std::size_t threads, std::size_t chunk_bytes)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.rest = std::move(reader).take_rest();
  m.threads = std::max<std::size_t>(threads, 1);
  m.chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  // Six chunks per thread keep every thread busy while the calling thread merges the chunks in
  // order and the lanes take them: a slot is free only once the slowest lane is past its chunk,
  // a chunk that takes longer holds up the merge of those after it, and the calling thread merges
  // only between the tasks it runs (with two per thread the workers waited for a free slot a
  // tenth of the pass, with three still often). A cut record needs the chunk after it read, so
  // one thread has two slots and more too.
  m.chunks.resize(6 * m.threads + 2);
  m.next_record = m.rest.record;
  m.next_line = m.rest.line;
  m.digest = m.rest.digest;
  if (const std::optional<uint64_t> size = regular_file_size(m.rest.fd)) {
    // The bytes the reader has read ahead are read again where they lie.
    m.positional = true;
    m.file_size = *size;
    const uint64_t data = m.file_size > m.rest.offset ? m.file_size - m.rest.offset : 0;
    m.chunk_count = std::max<uint64_t>(1, (data + m.chunk_bytes - 1) / m.chunk_bytes);
  } else {
    m.carry = m.rest.buffered;
    m.carry_offset = m.rest.offset;
  }
  m.rest.buffered = {};
  m.rest.storage.reset();
}

CsvChunks::~CsvChunks() { impl_->stop_workers(); }

std::size_t CsvChunks::slots() const { return impl_->chunks.size(); }
std::size_t CsvChunks::threads() const { return impl_->threads; }

std::optional<ByteDigest> CsvChunks::digest() const {
  if (!impl_->rest.options.digest) return std::nullopt;
  return impl_->digest;
}

void CsvChunks::run(const Parse& parse, const Merge& merge, std::size_t lanes, const MergeLane& merge_lane) {
  // Running out of memory on any thread of the pass, in the reading or in the caller's own work
  // on the records, is running out of memory while reading this input.
  naming_memory_while_reading(impl_->rest.path, [&] { run_pass(parse, merge, lanes, merge_lane); });
}

void CsvChunks::run_pass(const Parse& parse, const Merge& merge, std::size_t lanes,
                         const MergeLane& merge_lane) {
  Impl& m = *impl_;
  m.parse = &parse;
  m.merge_lane = &merge_lane;
  m.lane_next.assign(lanes, 0);
  m.lane_busy.assign(lanes, false);
  // The workers touch the caller's results: they are stopped before those can go away.
  struct Stop {
    Impl& m;
    ~Stop() { m.stop_workers(); }
  } stop{m};
  for (;;) {
    const Impl::Turn turn = m.hand_out();
    if (turn.unmerged) {
      m.wait_parsed(m.merged);
      m.merge_next(merge);
    } else if (turn.ended) {
      break;
    } else {
      m.help_until([&] { return m.slot_free() || m.merged < m.read; });
    }
  }
  m.help_until([&] { return m.released() == m.read; });
}

}  // namespace tallowmere::base
