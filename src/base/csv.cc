#include "base/csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/huge_pages.h"
#include "base/strings.h"
#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallowmere::base {

namespace {

constexpr size_t kBlock = 64;
static_assert(kCsvPiecePadding >= kBlock);
constexpr size_t kNone = static_cast<size_t>(-1);

// Bit i of `structural` is set when p[i] is one of , " \n \r; bit i of `high` when p[i] >= 0x80.
inline void block_masks(const char* p, uint64_t& structural, uint64_t& high) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  uint64_t s = 0, h = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    s |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(m))) << (16 * k);
    h |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(v))) << (16 * k);
  }
  structural = s;
  high = h;
#else
  uint64_t s = 0, h = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = p[i];
    if (c == ',' || c == '"' || c == '\n' || c == '\r') s |= uint64_t{1} << i;
    if (static_cast<unsigned char>(c) >= 0x80) h |= uint64_t{1} << i;
  }
  structural = s;
  high = h;
#endif
}

// The masks of the block at `p` of which only the first `valid` bytes are input (the rest is
// padding or bytes not read yet).
inline void valid_block_masks(const char* p, size_t valid, uint64_t& structural, uint64_t& high) {
  block_masks(p, structural, high);
  if (valid < kBlock) {
    uint64_t keep = (uint64_t{1} << valid) - 1;
    structural &= keep;
    high &= keep;
  }
}

}  // namespace

std::string_view CsvRecord::operator[](size_t index) const {
  TM_CHECK_MSG(index < count_, "CSV field index out of range");
  return slots_[index];
}

std::vector<std::string> CsvRecord::to_strings() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (auto f : fields()) out.emplace_back(f);
  return out;
}

namespace {
// From this size a buffer is backed before it is read into (see populate_pages).
constexpr size_t kPopulateFrom = size_t{64} << 10;
}  // namespace

std::unique_ptr<char[]> padded_csv_bytes(size_t size) {
  auto bytes = std::make_unique_for_overwrite<char[]>(size + kCsvPiecePadding);
  // The bytes are read into at once: a large buffer is backed in one call, not page by page.
  if (size >= kPopulateFrom) populate_pages(bytes.get(), size);
  std::memset(bytes.get() + size, 0, kCsvPiecePadding);
  return bytes;
}

std::string csv_utf8_error_text(size_t field, size_t offset) {
  return fmt("invalid utf-8: invalid UTF-8 in field {} near byte index {}", field, offset);
}

bool read_quoted_part(std::string_view text, size_t& pos, std::string& out) {
  TM_CHECK(pos < text.size() && text[pos] == '"');
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] != '"') {
      out.push_back(text[pos]);
    } else if (pos + 1 < text.size() && text[pos + 1] == '"') {
      out.push_back('"');
      ++pos;
    } else {
      ++pos;  // past the closing quote
      return true;
    }
  }
  return false;
}

std::string describe_csv_error(const CsvError& e, std::string_view role, const std::filesystem::path& path) {
  return fmt("cannot read {} '{}': {}", role, path_text(path), e.message());
}

CsvInputChanged CsvInputChanged::shrank(uint64_t ended_at, uint64_t opened_size) {
  return CsvInputChanged(
      fmt("the input changed while it was read: it ended at byte {}, and held {} bytes when it was opened",
          ended_at, opened_size));
}

std::string CsvFault::message() const {
  if (kind == Kind::FieldCount) {
    return fmt(
        "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has "
        "{} "
        "fields",
        at.record, at.line, at.byte, found_fields, expected_fields);
  }
  return fmt("CSV parse error: record {} (line {}, field: {}, byte: {}): {}", at.record, at.line, field,
             at.byte, csv_utf8_error_text(field, offset));
}

// The state of a reader. Its life: not `started` (nothing read) -> `started` (the first bytes
// read, a byte-order mark skipped) -> `header_read` (record 0 read and copied to `header`, or an
// empty input) -> reading data records -> at the end of the input (`eof` and no byte left). Each
// `read_record` call parses one record (`parse_record`), which ends in one of `Parse`: a record
// read; the valid bytes ended first (NeedMore: `fill` reads more, and a record begun is taken up
// again where it stopped, see `Partial`); the input ended; or, in a piece, the record is cut by
// the piece's end. HACKING.md draws it.
//
// The buffer: data[0, end) are valid input bytes, at input offset `buffer_offset`, with
// pos <= end <= capacity and kBlock padding bytes after `capacity`; data[pos, end) is not parsed
// yet, or (while `partial.active`) holds the record being read from `pos` on.
struct CsvReader::Impl {
  CsvReaderOptions options;
  Fd fd;                       // none: the whole input is already in the buffer
  std::filesystem::path path;  // for messages

  std::unique_ptr<char[]> storage;
  size_t capacity = 0;  // usable bytes; kBlock bytes of padding follow
  char* data = nullptr;
  size_t pos = 0;  // start of the record being read
  size_t end = 0;  // end of the valid bytes
  bool eof = false;
  bool started = false;        // the first bytes were read (and a byte-order mark skipped)
  uint64_t buffer_offset = 0;  // input offset of data[0]

  // With options.digest: the bytes consumed before input offset `digested`, and a regular
  // file's size when it was opened.
  ByteDigest digest;
  uint64_t digested = 0;
  std::optional<uint64_t> opened_size;

  uint64_t line = 1;
  uint64_t record_index = 0;
  bool header_read = false;
  size_t expected_fields = 0;

  // Reading a piece (CsvPieceReader): the bytes are someone else's, and a record that runs past
  // the end of a piece that is not the input's last is cut, not read.
  bool piece = false;
  bool last_piece = true;
  std::optional<size_t> cut;
  std::optional<CsvFault> fault;

  CsvRecord header;
  std::vector<std::string> header_storage;
  CsvRecord record;

  // Fields that need unescaping: their raw range in the buffer.
  struct Escaped {
    size_t field;
    size_t begin;
    size_t end;
  };
  std::vector<Escaped> escaped;
  std::string scratch;

  // Structural scanner over 64-byte blocks: `block` is the start of the current block, `mask`
  // its structural bits not yet consumed, `high` its non-ASCII bits. `pending_high` holds the
  // non-ASCII bits of the current block that belong to the record being read (from its start
  // on); `record_high` is set once a block wholly inside the record had one.
  size_t block = 0;
  uint64_t mask = 0;
  uint64_t high = 0;
  uint64_t pending_high = 0;
  bool record_high = false;
  uint64_t scanned = 0;  // bytes the scanner has looked at (see `scanned_bytes`)
  // The raw bytes of the last record read (terminator included).
  size_t record_begin = 0;
  size_t record_end = 0;
  // The last line break was a carriage return: a line feed right after it ends no other line.
  bool after_cr = false;

  // A record whose end is not in the buffer yet: reading stops where the bytes end and goes on
  // from there once more have been read, so a record is scanned once however many reads it
  // takes (a long record from a pipe arrives 64 KiB at a time). `resume_at` is the first byte
  // not looked at; the rest is the state of the field being read.
  //
  // While `active`, the record is held in the buffer itself, and these hold:
  //   - record_begin <= field_start <= resume_at <= end, all offsets into `data`, as is `close`
  //     when the field is quoted and past its closing quote (else `close` means nothing);
  //   - the first `fields` slots of `record` are views into data[record_begin, resume_at), but
  //     for an escaped field's slot, which is null until the record is read and its raw range
  //     (in `escaped`, offsets into `data` too) is unescaped;
  //   - `pos` stays at record_begin, so that `fill` keeps the record's bytes; the scanner is
  //     taken up again at `resume_at` (`Scan::resume`), not at `pos`.
  // So when the buffer's bytes move (`fill` moves the record to the front, `allocate` to a larger
  // buffer), the record moves with them, in one place: `move_partial`.
  struct Partial {
    bool active = false;
    size_t resume_at = 0;
    size_t fields = 0;
    size_t field_start = 0;
    size_t close = 0;
    bool in_quotes = false;
    bool quoted = false;
    bool copy = false;
  } partial;

  // The buffer's bytes from `dropped` on now stand at `to` on (the old bytes, at `data`, may be
  // gone): a partial record's views point at their new place and its offsets lose `dropped`.
  void move_partial(char* to, size_t dropped) {
    if (!partial.active) return;
    const char* from = data + dropped;
    for (size_t i = 0; i < partial.fields; ++i) {
      std::string_view& v = record.slots_[i];
      if (v.data() != nullptr) v = std::string_view(to + (v.data() - from), v.size());
    }
    if (dropped == 0) return;
    for (size_t* at : {&record_begin, &partial.resume_at, &partial.field_start}) *at -= dropped;
    if (partial.quoted && !partial.in_quotes) partial.close -= dropped;
    for (Escaped& e : escaped) {
      e.begin -= dropped;
      e.end -= dropped;
    }
  }

  void allocate(size_t cap) {
    // Only the bytes read are ever looked at: the scanner masks what it reads past them.
    auto fresh = padded_csv_bytes(cap);
    if (data != nullptr && end > 0) std::memcpy(fresh.get(), data, end);
    move_partial(fresh.get(), 0);
    storage = std::move(fresh);
    capacity = cap;
    data = storage.get();
  }

  void scanner_reset(size_t at) {
    block = at;
    mask = high = 0;
    scanned += kBlock;
    if (block < end) valid_block_masks(data + block, end - block, mask, high);
  }

  // Adds the bytes consumed up to data[p] to the digest.
  void digest_to(size_t p) {
    if (!options.digest) return;
    const size_t from = static_cast<size_t>(digested - buffer_offset);
    digest.add(digested, std::string_view(data + from, p - from));
    digested = buffer_offset + p;
  }

  // Reads more input, keeping the bytes from `pos` on (moved to the front of the buffer).
  // Returns false when the input has ended.
  bool fill() {
    if (fd.get() < 0 || eof) {
      eof = true;
      return false;
    }
    if (pos > 0) {
      digest_to(pos);
      const size_t shift = pos;
      std::memmove(data, data + shift, end - shift);
      move_partial(data, shift);
      buffer_offset += shift;
      end -= shift;
      pos = 0;
    }
    if (end == capacity) allocate(capacity * 2);
    const ssize_t n = read_some(fd.get(), data + end, capacity - end);
    if (n < 0) throw SystemError(FileAction::Read, errno, path);
    if (n == 0) {
      eof = true;
      if (opened_size && buffer_offset + end < *opened_size)
        throw CsvInputChanged::shrank(buffer_offset + end, *opened_size);
    }
    end += static_cast<size_t>(n);
    return true;
  }

  void start() {
    started = true;
    while (!eof && end - pos < 3) fill();
    if (end - pos >= 3 && std::memcmp(data + pos, "\xEF\xBB\xBF", 3) == 0) pos += 3;
    scanner_reset(pos);
  }

  enum class Parse { Record, NeedMore, End, Cut };

  // The rare steps of the record loop, out of line: their calls take no address of the loop's
  // state, and the state is not spilled around them. (Built in the loop, the fields of an
  // `Escaped` made GCC keep the field's number and start paired in a vector register, which cost
  // a few instructions at every comma.)
  [[gnu::noinline]] void grow_slots() { record.slots_.resize(record.slots_.size() * 2 + 16); }
  [[gnu::noinline]] void note_escaped(size_t field, size_t begin, size_t end) {
    escaped.push_back({field, begin, end});
  }

  // One call of `parse_record`: the scanner's state and that of the record being read. It lives in
  // a local (the compiler cannot keep members of Impl in registers across the stores into the field
  // slots) and is written back on every exit (`save`, `suspend`). Its functions are forced inline,
  // so that the record loop stays one loop over registers: a call that took its address would put
  // it in memory.
  struct Scan {
    Impl& r;
    const char* const d;  // the buffer
    const size_t stop;    // the end of its valid bytes
    // The scanner (Impl::block, mask, high), and the block it started at (for `scanned`).
    size_t blk;
    uint64_t m;
    uint64_t hi;
    size_t entry;
    // The record's field slots, the first `n` of them filled.
    std::string_view* slots;
    size_t slot_count;
    size_t n = 0;
    // The field being read: where it starts, whether it is quoted, whether it is still inside its
    // quotes (then `close` is its closing quote) and whether it must be copied to be unescaped.
    size_t field_start;
    size_t close = 0;
    bool in_quotes = false;
    bool quoted = false;
    bool copy = false;

    explicit Scan(Impl& impl)
        : r(impl),
          d(impl.data),
          stop(impl.end),
          blk(impl.block),
          m(impl.mask),
          hi(impl.high),
          entry(impl.block),
          slots(impl.record.slots_.data()),
          slot_count(impl.record.slots_.size()),
          field_start(impl.pos) {}

    [[gnu::always_inline]] void save() {
      r.block = blk;
      r.mask = m;
      r.high = hi;
      r.scanned += blk - entry;
    }

    // Next structural position, or kNone when the valid bytes end.
    [[gnu::always_inline]] size_t next() {
      while (m == 0) {
        if (blk + kBlock >= stop) return kNone;
        r.record_high |= r.pending_high != 0;
        blk += kBlock;
        valid_block_masks(d + blk, stop - blk, m, hi);
        r.pending_high = hi;
      }
      size_t at = blk + static_cast<size_t>(__builtin_ctzll(m));
      m &= m - 1;
      return at;
    }

    // Goes on with the partial record: scans on from the first byte not looked at, in blocks that
    // start there.
    [[gnu::always_inline]] void resume() {
      const Partial& p = r.partial;
      n = p.fields;
      field_start = p.field_start;
      close = p.close;
      in_quotes = p.in_quotes;
      quoted = p.quoted;
      copy = p.copy;
      r.partial.active = false;
      blk = entry = p.resume_at;
      valid_block_masks(d + blk, stop - blk, m, hi);
      r.pending_high = hi;
      r.scanned += kBlock;
    }

    // Skips empty lines; their bytes are consumed for good. A line ends at "\n", "\r\n" or a lone
    // "\r", so positions count lines as an editor shows them whatever the line ends. False when
    // the valid bytes end first.
    [[gnu::always_inline]] bool skip_empty_lines() {
      for (;;) {
        if (r.pos >= stop) return false;
        char c = d[r.pos];
        if (c != '\n' && c != '\r') return true;
        if (c == '\r' || !r.after_cr) ++r.line;
        r.after_cr = c == '\r';
        size_t at = next();
        TM_CHECK(at == r.pos);
        ++r.pos;
      }
    }

    // A record starts at `pos`.
    [[gnu::always_inline]] void start_record() {
      const size_t pos = r.pos;
      r.record.position_ = CsvPosition{r.record_index, r.line, r.buffer_offset + pos};
      r.record_begin = pos;
      r.record_high = false;
      r.pending_high = pos >= blk && pos - blk < kBlock ? hi & (~uint64_t{0} << (pos - blk)) : 0;
      r.escaped.clear();
      field_start = pos;
    }

    // Fills the next slot. The slots grow (rarely) before the view is made, so that nothing of
    // the field's lives across that call.
    [[gnu::always_inline]] void push(const char* begin, size_t size) {
      if (n == slot_count) {
        r.grow_slots();
        slots = r.record.slots_.data();
        slot_count = r.record.slots_.size();
      }
      slots[n++] = std::string_view(begin, size);
    }

    // A field that ends at `at`, quoted or not.
    [[gnu::always_inline]] void finish_field(size_t at) {
      if (!quoted) {
        push(d + field_start, at - field_start);
      } else if (!copy && !in_quotes && close + 1 == at) {
        push(d + field_start + 1, close - field_start - 1);
      } else {
        r.note_escaped(n, field_start, at);
        push(nullptr, 0);
      }
    }

    // A comma outside quotes: the next field starts after it.
    [[gnu::always_inline]] void next_field(size_t at) {
      finish_field(at);
      field_start = at + 1;
      quoted = copy = false;
    }

    // A quote outside quotes: it opens a quoted field at the field's start; after the closing
    // quote, the text that follows joins the field; elsewhere it is an ordinary byte.
    [[gnu::always_inline]] void quote_outside(size_t at) {
      if (at == field_start) {
        in_quotes = quoted = true;
      } else if (quoted) {
        copy = true;
      }
    }

    // A structural byte inside quotes. False when it is a quote at the end of the valid bytes
    // with more input to come: whether it closes the field or starts a pair is not known yet.
    [[gnu::always_inline]] bool inside_quotes(size_t at, char c) {
      if (c == '\n' || c == '\r') {
        // A line feed right after a carriage return ends no other line; the opening quote comes
        // before it, so the byte before is in the buffer.
        if (c == '\r' || d[at - 1] != '\r') ++r.line;
        return true;
      }
      if (c != '"') return true;
      if (at + 1 >= stop && !r.eof) return false;
      if (at + 1 < stop && d[at + 1] == '"') {
        copy = true;
        next();  // the second quote of the pair
        return true;
      }
      in_quotes = false;
      close = at;
      return true;
    }

    // A line break outside quotes ends the record.
    [[gnu::always_inline]] Parse end_record(size_t at, char c) {
      finish_field(at);
      ++r.line;
      r.after_cr = c == '\r';
      r.record_high |= (r.pending_high & ((uint64_t{1} << (at - blk)) - 1)) != 0;
      r.pos = at + 1;
      return record_read();
    }

    // The valid bytes end inside the record: it goes on once more have been read, is cut at the
    // end of a piece that is not the input's last, or ends with the input.
    [[gnu::always_inline]] Parse end_of_bytes() {
      if (!r.eof) return suspend(stop);
      if (!r.last_piece) {
        // The piece ends inside this record: it is cut, to be read again with what follows.
        r.line = r.record.position_.line;
        save();
        return Parse::Cut;
      }
      finish_field(stop);
      r.record_high |= r.pending_high != 0;
      r.pos = stop;
      return record_read();
    }

    [[gnu::always_inline]] Parse record_read() {
      r.record.count_ = n;
      r.record_end = r.pos;
      save();
      return Parse::Record;
    }

    // The record's end is not in the buffer: remember where to go on from.
    [[gnu::always_inline]] Parse suspend(size_t resume_at) {
      r.partial = Partial{true, resume_at, n, field_start, close, in_quotes, quoted, copy};
      r.record_high |= r.pending_high != 0;
      save();
      return Parse::NeedMore;
    }
  };

  // Parses one record starting at `pos`, or goes on with the partial one.
  Parse parse_record() {
    Scan s(*this);
    if (partial.active) {
      s.resume();
    } else {
      if (!s.skip_empty_lines()) {
        s.save();
        return eof ? Parse::End : Parse::NeedMore;
      }
      s.start_record();
    }
    for (;;) {
      const size_t at = s.next();
      if (at == kNone) return s.end_of_bytes();
      const char c = s.d[at];
      if (!s.in_quotes) {
        if (c == ',') {
          s.next_field(at);
        } else if (c == '"') {
          s.quote_outside(at);
        } else {
          return s.end_record(at, c);
        }
      } else if (!s.inside_quotes(at, c)) {
        return s.suspend(at);
      }
    }
  }

  // Unescapes the quoted fields that need it into `scratch`, then points their views there.
  void unescape_fields() {
    size_t total = 0;
    for (const auto& e : escaped) total += e.end - e.begin;
    scratch.clear();
    scratch.reserve(total);  // unescaping never lengthens a field, so views stay put
    for (const auto& e : escaped) {
      size_t from = scratch.size();
      const char* p = data + e.begin + 1;  // past the opening quote
      const char* const stop = data + e.end;
      // Inside the quotes: copy up to each quote; a doubled quote gives one, a single one closes.
      while (p < stop) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(stop - p)));
        if (q == nullptr) q = stop;
        scratch.append(p, static_cast<size_t>(q - p));
        if (q == stop) {
          p = stop;
          break;
        }
        if (q + 1 < stop && q[1] == '"') {
          scratch.push_back('"');
          p = q + 2;
          continue;
        }
        p = q + 1;
        // After the closing quote everything up to the delimiter is plain text.
        scratch.append(p, static_cast<size_t>(stop - p));
        p = stop;
      }
      record.slots_[e.field] = std::string_view(scratch.data() + from, scratch.size() - from);
    }
  }

  // Reads the next record into `record`; false at the end of the input. A fault is thrown as an
  // `Error`, except in a piece, where it is kept in `fault` (as is a cut record in `cut`) and the
  // reading ends.
  bool read_record(bool check_utf8) {
    if (!started) start();
    for (;;) {
      Parse p = parse_record();
      if (p == Parse::Record) break;
      if (p == Parse::End) return false;
      if (p == Parse::Cut) {
        cut = record_begin;
        return false;
      }
      fill();
      if (!partial.active) scanner_reset(pos);  // a partial record goes on where it stopped
    }
    if (!escaped.empty()) unescape_fields();
    ++record_index;

    if (options.trim_ascii) {
      std::string_view* fields = record.slots_.data();
      for (size_t i = 0; i < record.count_; ++i) fields[i] = trim_ascii(fields[i]);
    }
    if (std::optional<CsvFault> f = check_record(check_utf8)) {
      if (!piece) throw CsvError(f->message());
      fault = std::move(f);
      return false;
    }
    return true;
  }

  // The fault of the record just read, if any.
  std::optional<CsvFault> check_record(bool check_utf8) const {
    const CsvPosition& at = record.position_;
    const size_t count = record.count_;
    if (header_read && count != expected_fields) {
      return CsvFault{.kind = CsvFault::Kind::FieldCount,
                      .at = at,
                      .found_fields = count,
                      .expected_fields = expected_fields};
    }
    // Only a record with a byte that is not ASCII can be invalid, and since every delimiter is
    // ASCII, the fields of a valid record are valid: the fields are searched only to report.
    if (check_utf8 && record_high &&
        !is_valid_utf8(std::string_view(data + record_begin, record_end - record_begin))) {
      for (size_t i = 0; i < count; ++i) {
        if (auto bad = find_invalid_utf8(record.slots_[i])) {
          return CsvFault{.kind = CsvFault::Kind::InvalidUtf8, .at = at, .field = i, .offset = *bad};
        }
      }
    }
    return std::nullopt;
  }

  void read_header() {
    // Whatever happens, the header is read only once: a failure here ends the reading.
    struct MarkRead {
      bool& flag;
      ~MarkRead() { flag = true; }
    } mark{header_read};
    if (!read_record(true)) return;  // an empty input: a header without fields
    header_storage = record.to_strings();
    header.slots_.assign(header_storage.begin(), header_storage.end());
    header.count_ = header.slots_.size();
    header.position_ = record.position_;
    expected_fields = header.count_;
  }
};

CsvReader::CsvReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CsvReader::CsvReader(const std::filesystem::path& path, CsvReaderOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->path = path;
  impl_->fd = open_to_read(path);
  // No more room than a regular file holds (and a byte to see its end): the buffer is backed
  // before it is read into, and a small file needs no megabyte.
  size_t size = options.buffer_size == 0 ? 1 : options.buffer_size;
  const std::optional<uint64_t> file = regular_file_size(impl_->fd);
  if (file && *file < size) size = static_cast<size_t>(*file) + 1;
  if (options.digest) impl_->opened_size = file;
  impl_->allocate(size);
}

CsvReader CsvReader::from_text(std::string text, CsvReaderOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->allocate(text.size());
  std::memcpy(impl->data, text.data(), text.size());
  impl->end = text.size();
  impl->eof = true;
  return CsvReader(std::move(impl));
}

CsvReader::CsvReader(CsvReader&&) noexcept = default;
CsvReader& CsvReader::operator=(CsvReader&&) noexcept = default;
CsvReader::~CsvReader() = default;

const CsvRecord& CsvReader::header() {
  if (!impl_->header_read) impl_->read_header();
  return impl_->header;
}

const CsvRecord* CsvReader::next() {
  if (!impl_->header_read) impl_->read_header();
  if (!impl_->read_record(impl_->options.validate_utf8)) return nullptr;
  return &impl_->record;
}

uint64_t CsvReader::scanned_bytes() const { return impl_->scanned; }

ByteDigest CsvReader::digest() const {
  // The bytes from `digested` to `pos` are consumed but not in the digest yet: added to a copy,
  // so that they are not added twice when the reader goes on.
  const Impl& r = *impl_;
  ByteDigest d = r.digest;
  if (r.options.digest) {
    const size_t from = static_cast<size_t>(r.digested - r.buffer_offset);
    d.add(r.digested, std::string_view(r.data + from, r.pos - from));
  }
  return d;
}

CsvReader::Rest CsvReader::take_rest() && {
  Impl& r = *impl_;
  if (!r.header_read) r.read_header();
  if (r.after_cr) {
    // The header ended at a carriage return. A line feed right after it completes that line end;
    // left in the rest, it would start a piece, which counts it as a line end of its own.
    while (r.pos == r.end && r.fill()) {
    }
    if (r.pos < r.end && r.data[r.pos] == '\n') ++r.pos;
  }
  r.digest_to(r.pos);
  Rest rest;
  rest.digest = r.digest;
  rest.opened_size = r.opened_size;
  if (!r.eof) rest.fd = std::move(r.fd);
  // The reader's buffer is handed over, not copied: a reader of a file at known offsets reads
  // those bytes again where they lie and needs none of them.
  rest.buffered = std::string_view(r.data + r.pos, r.end - r.pos);
  rest.storage = std::move(r.storage);
  rest.offset = r.buffer_offset + r.pos;
  rest.line = r.line;
  rest.record = r.record_index;
  rest.expected_fields = r.expected_fields;
  rest.path = r.path;
  rest.options = r.options;
  impl_.reset();
  return rest;
}

CsvPieceReader::CsvPieceReader(std::string_view text, uint64_t offset, size_t expected_fields, bool last,
                               CsvReaderOptions options)
    : impl_(std::make_unique<CsvReader::Impl>()) {
  CsvReader::Impl& r = *impl_;
  r.options = options;
  r.piece = true;
  r.last_piece = last;
  // The parser only reads the bytes: they stay the caller's.
  r.data = const_cast<char*>(text.data());
  r.capacity = r.end = text.size();
  r.eof = r.started = r.header_read = true;
  r.buffer_offset = offset;
  r.record_index = 1;
  r.expected_fields = expected_fields;
  r.scanner_reset(0);
}

CsvPieceReader::CsvPieceReader(CsvPieceReader&&) noexcept = default;
CsvPieceReader::~CsvPieceReader() = default;

const CsvRecord* CsvPieceReader::next() {
  if (at_end_) return nullptr;
  if (impl_->read_record(impl_->options.validate_utf8)) return &impl_->record;
  at_end_ = true;
  return nullptr;
}

bool CsvPieceReader::at_end() const { return at_end_; }
std::optional<size_t> CsvPieceReader::cut() const { return impl_->cut; }
const std::optional<CsvFault>& CsvPieceReader::fault() const { return impl_->fault; }
uint64_t CsvPieceReader::records() const { return impl_->record_index - 1; }
uint64_t CsvPieceReader::line_ends() const { return impl_->line - 1; }

// ---- Writing ---------------------------------------------------------------------------------

namespace {

bool needs_quotes(std::string_view field) {
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

template <typename Field>
void append_record(std::string& out, std::span<const Field> fields) {
  if (fields.size() == 1 && fields[0].empty()) {
    out.append("\"\"\n");
    return;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string_view f = fields[i];
    if (!needs_quotes(f)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace

void append_csv_record(std::string& out, std::span<const std::string_view> fields) {
  append_record(out, fields);
}

void append_csv_record(std::string& out, std::span<const std::string> fields) { append_record(out, fields); }

void append_csv_record(std::string& out, std::initializer_list<std::string_view> fields) {
  append_csv_record(out, std::span<const std::string_view>(fields.begin(), fields.size()));
}

CsvWriter::CsvWriter(const std::filesystem::path& path) : file_(path, 8192) {}

CsvWriter::~CsvWriter() = default;

void CsvWriter::write_record(std::span<const std::string_view> fields) {
  append_csv_record(file_.buffer(), fields);
  file_.flush_if_full();
}

void CsvWriter::write_record(std::initializer_list<std::string_view> fields) {
  write_record(std::span<const std::string_view>(fields.begin(), fields.size()));
}

void CsvWriter::write_record(const std::vector<std::string>& fields) {
  append_csv_record(file_.buffer(), std::span<const std::string>(fields));
  file_.flush_if_full();
}

void CsvWriter::close() { file_.finish(); }

AtomicFile CsvWriter::close_unplaced() { return file_.finish_unplaced(); }

}  // namespace tallowmere::base
