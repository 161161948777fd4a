// The CSV record reader used by every CSV consumer, and the CSV writer.
//
// Reading. `CsvReader` streams a file (or an in-memory text) record by record through one large
// buffer, so memory does not grow with the file. Settings, fixed for the whole program:
//   - comma delimiter; a field that starts with a double quote is quoted: inside it a doubled
//     quote stands for one quote, and commas and line breaks are part of the field; text after
//     the closing quote is appended to the field as is; a quote inside an unquoted field is an
//     ordinary character; end of input inside a quoted field ends the field;
//   - records end at "\n", "\r\n" or a lone "\r"; empty lines are skipped (they are no record);
//     a UTF-8 byte-order mark at the start of the input is skipped; the lines of positions in
//     messages end the same three ways, inside quoted fields too;
//   - the first record is the header record (record 0); every later record must have exactly as
//     many fields as the header, otherwise reading fails;
//   - the header must be valid UTF-8, and so must every data record unless `validate_utf8` is
//     off; the check has an ASCII fast path;
//   - with `trim_ascii` on, every field (header included) loses leading and trailing ASCII white
//     space (tab, line feed, form feed, carriage return, space) after unquoting.
// Failures throw `Error` whose message is exactly one of:
//   "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {}
//   fields" "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field
//   {} near byte index {}" the system's error text (opening or reading the file failed), e.g. "No such file
//   or directory"
// with the record index, the line (from 1) and the file byte offset (from 0) at which the record
// starts, the field index (from 0) and the offset within the unquoted field of the first byte
// that is not valid UTF-8. A record that cannot be read throws `CsvError`, a failure of the system
// `SystemError` (files.h). Callers embed the message in their own ("failed to read rows from '{}':
// {}"), or name the file with `naming_csv_errors`.
//
// Each byte is scanned once, however the input arrives: a record longer than what one read
// returns (a pipe gives 64 KiB at a time) is taken up again where the last read ended.
//
// Pieces. `CsvPieceReader` reads the data records of one piece of an input held in memory, with
// the same rules, for readers that cut an input into pieces of whole lines and parse them on
// several threads (csv_chunks.h). A piece is taken to start where a record starts; when it does
// not end where a record ends (a quoted field runs past its end), the reader says where the cut
// record starts instead of reading it, and the caller reads that record again with the bytes
// that follow. Faults are reported as values with positions counted from the piece's start, so
// that the caller can shift them to the whole input's numbering before it words the error.
//
// Fields are views into the reader's buffer (only a quoted field that needs unescaping is
// copied, into a scratch buffer owned by the reader): a record and its views stay valid until
// the next call to `next()`. The header is copied once and stays valid for the reader's life.
//
// Writing. `append_csv_record` / `CsvWriter` put a field in double quotes (inner quotes doubled)
// only when it holds a comma, a double quote, a carriage return or a line feed, and end every
// record with "\n". A record made of one empty field is written as `""` so that it does not read
// back as an (ignored) empty line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_digest.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text_sink.h"

namespace tallowmere::base {

struct CsvPosition {
  uint64_t record = 0;  // 0 for the header record
  uint64_t line = 1;    // the line on which the record starts, from 1
  uint64_t byte = 0;    // the input offset at which the record starts, from 0
};

// A data record that cannot be read: its field count is not the header's, or it is not valid
// UTF-8. `message()` is the reader's error text for it (above).
struct CsvFault {
  enum class Kind { FieldCount, InvalidUtf8 };
  Kind kind = Kind::FieldCount;
  CsvPosition at;
  size_t found_fields = 0;     // FieldCount: the record's field count
  size_t expected_fields = 0;  // FieldCount: the header's field count
  size_t field = 0;            // InvalidUtf8: the field's index, from 0
  size_t offset = 0;           // InvalidUtf8: the offset in the field of the first bad byte
  std::string message() const;
};

// A record that cannot be read; the message is the fault's (`CsvFault::message`).
class CsvError : public Error {
 public:
  using Error::Error;
};

// "cannot read {role} '{path}': {the reader's text}".
std::string describe_csv_error(const CsvError& e, std::string_view role, const std::filesystem::path& path);

// Runs `body`, which reads the dataset at `path` and no other file, so that a read failure
// escaping it names the file and the role the command gives it: a failure of the system as
// `describe_file_error` words it ("cannot open input 'x.csv': No such file or directory"), a
// record that cannot be read as `describe_csv_error` does. `path` is the file as the user knows
// it (a stream is read from a private copy). Every other error passes unchanged.
template <typename Body>
decltype(auto) naming_csv_errors(std::string_view role, const std::filesystem::path& path, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const SystemError& e) {
    throw Error(describe_file_error(e, role, path));
  } catch (const CsvError& e) {
    throw Error(describe_csv_error(e, role, path));
  }
}

// Bytes that must be readable after the end of a piece handed to `CsvPieceReader`: the scanner
// reads whole blocks of 64 bytes (their values do not matter).
inline constexpr size_t kCsvPiecePadding = 64;

// Room for a piece of `size` bytes (left uninitialised), followed by kCsvPiecePadding zero bytes.
std::unique_ptr<char[]> padded_csv_bytes(size_t size);

struct CsvReaderOptions {
  bool trim_ascii = false;
  bool validate_utf8 = true;             // for data records; the header is always checked
  size_t buffer_size = size_t{1} << 20;  // initial buffer; grows only for a longer record
  // Keep a digest of every byte consumed (`CsvReader::digest`, `CsvChunks::digest`), for a
  // command that reads a file twice and must know that both readings saw the same bytes; and
  // take a regular file that ends before the size it had when it was opened, or whose chunks no
  // longer meet, as changed while it was read (`CsvInputChanged`) rather than reading a record
  // of it cut short.
  bool digest = false;
};

// An input that changed under a reader that keeps a digest: it ended before the bytes it held
// when it was opened, or its chunks, each read where it lies, no longer meet.
class CsvInputChanged : public Error {
 public:
  using Error::Error;
  // "the input changed while it was read: it ended at byte {ended_at}, and held {opened_size}
  // bytes when it was opened".
  static CsvInputChanged shrank(uint64_t ended_at, uint64_t opened_size);
};

// The field at `index` of a record's fields, or empty text when the record has no such field (the
// span form of CsvRecord::get_or_empty).
inline std::string_view field_or_empty(std::span<const std::string_view> fields, size_t index) {
  return index < fields.size() ? fields[index] : std::string_view();
}

class CsvRecord {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The field at `index`; an index past the end is a broken invariant (exit 101).
  std::string_view operator[](size_t index) const;
  // The field at `index`, or empty text when the record has no such field.
  std::string_view get_or_empty(size_t index) const {
    return index < count_ ? slots_[index] : std::string_view();
  }
  const CsvPosition& position() const { return position_; }
  std::vector<std::string> to_strings() const;

  const std::string_view* begin() const { return slots_.data(); }
  const std::string_view* end() const { return slots_.data() + count_; }
  std::span<const std::string_view> fields() const { return {slots_.data(), count_}; }

 private:
  friend class CsvReader;
  std::vector<std::string_view> slots_;  // grows, never shrinks: no allocation per record
  size_t count_ = 0;
  CsvPosition position_;
};

class CsvReader {
 public:
  // What a reader hands over after its header (see `take_rest`).
  struct Rest {
    Fd fd;                      // the open input, to read on from; none when `buffered` is all of it
    std::string_view buffered;  // bytes read from the input but not parsed yet, in `storage`
    std::unique_ptr<char[]> storage;
    uint64_t offset = 0;         // the input offset of buffered[0]
    uint64_t line = 1;           // the line on which buffered[0] stands, from 1
    uint64_t record = 1;         // the index of the next record
    size_t expected_fields = 0;  // the header's field count
    std::filesystem::path path;
    CsvReaderOptions options;
    // With `options.digest`: the bytes before `offset`, and the size of a regular file when it
    // was opened.
    ByteDigest digest;
    std::optional<uint64_t> opened_size;
  };

  // Opens the file; throws `Error` with the system's text when it cannot be opened.
  explicit CsvReader(const std::filesystem::path& path, CsvReaderOptions options = {});
  // Reads from an in-memory text.
  static CsvReader from_text(std::string text, CsvReaderOptions options = {});

  CsvReader(CsvReader&&) noexcept;
  CsvReader& operator=(CsvReader&&) noexcept;
  ~CsvReader();

  // The header record, read on the first call (also by the first `next()`). An empty input has
  // a header with no fields.
  const CsvRecord& header();
  // The next data record, or nullptr at the end of the input.
  const CsvRecord* next();

  // How many bytes the record scanner has looked at so far: every input byte once, plus at most
  // one 64-byte block per read of the input. Tests hold the reader to one pass with it.
  uint64_t scanned_bytes() const;

  // With `options.digest`: the digest of every byte consumed so far, the header and the records
  // read with whatever came before them (a byte-order mark, empty lines).
  ByteDigest digest() const;

  // Reads the header if that was not done, and hands over the rest of the input for reading in
  // pieces, from after the header's line end (the LF of a CRLF pair included, so that pieces
  // count every line end once); the reader must not be used afterwards.
  Rest take_rest() &&;

 private:
  friend class CsvPieceReader;
  struct Impl;
  explicit CsvReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the data records of one piece of an input (see "Pieces" above). Records and their views
// stay valid until the next call to `next()`; their positions count records and lines from 1 at
// the piece's start and bytes from the input's start.
class CsvPieceReader {
 public:
  // `text` starts at input offset `offset` and is followed by kCsvPiecePadding readable bytes;
  // `last` says that it ends where the input ends.
  CsvPieceReader(std::string_view text, uint64_t offset, size_t expected_fields, bool last,
                 CsvReaderOptions options = {});
  CsvPieceReader(CsvPieceReader&&) noexcept;
  ~CsvPieceReader();

  // The next data record, or nullptr at the end of the piece, at a record cut by its end, or at
  // a fault; then `at_end()` is true and `cut()` or `fault()` tell which.
  const CsvRecord* next();

  bool at_end() const;
  // Where the cut record starts, as an offset into `text`.
  std::optional<size_t> cut() const;
  const std::optional<CsvFault>& fault() const;
  // Records read (a faulty one included), and line ends passed before the end of the piece or
  // the start of the cut record (a piece never starts between the CR and the LF of a CRLF).
  uint64_t records() const;
  uint64_t line_ends() const;

 private:
  std::unique_ptr<CsvReader::Impl> impl_;
  bool at_end_ = false;
};

// The reader's description of a field that is not valid UTF-8 ("invalid utf-8: invalid UTF-8 in
// field {} near byte index {}"), for readers that decode fields themselves.
std::string csv_utf8_error_text(size_t field, size_t offset);

// Reads the quoted part that opens at `text[pos]` (a double quote) as the reader reads a quoted
// field: a doubled quote inside stands for one. Appends the part's content to `out` and leaves
// `pos` past the closing quote. Returns false when no quote closes it: `pos` is then the text's
// size and `out` holds the rest, where the reader ends the field. For texts that take a name or
// value in CSV quotes outside a file (option values, label lines); the reader's own scanner
// keeps its fast path.
bool read_quoted_part(std::string_view text, size_t& pos, std::string& out);

// Appends one record in the writing form described above.
void append_csv_record(std::string& out, std::span<const std::string_view> fields);
void append_csv_record(std::string& out, std::initializer_list<std::string_view> fields);
void append_csv_record(std::string& out, std::span<const std::string> fields);

// Writes records to a file through a buffer of 8192 bytes. The records go to a new file that
// replaces `path` at `close()` (atomic_file.h), so a writer that fails or is abandoned leaves an
// earlier file untouched; every failure throws `SystemError` with the system's text.
class CsvWriter {
 public:
  explicit CsvWriter(const std::filesystem::path& path);
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;
  ~CsvWriter();

  void write_record(std::span<const std::string_view> fields);
  void write_record(std::initializer_list<std::string_view> fields);
  void write_record(const std::vector<std::string>& fields);
  // Writes out the buffer and puts the file in place, reporting a failure; a writer destroyed
  // without it leaves the earlier file as it was.
  void close();
  // Writes out the buffer and hands over the file, complete but not in place yet, for
  // `commit_together` with others (atomic_file.h).
  AtomicFile close_unplaced();

 private:
  TextSink file_;
};

}  // namespace tallowmere::base
