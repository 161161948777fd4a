#include "base/csv_chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/csv_testing.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/test_files.h"
#include "base/threads.h"

namespace tallowmere::base {
namespace {

namespace fs = std::filesystem;
using Rows = testing::CsvRows;

std::pair<std::string, Rows> read_sequentially(const fs::path& path, CsvReaderOptions options = {}) {
  return testing::read_csv_sequentially([&] { return CsvReader(path, options); });
}

std::pair<std::string, Rows> read_in_chunks(const fs::path& path, std::size_t threads,
                                            std::size_t chunk_bytes, CsvReaderOptions options = {}) {
  return testing::read_csv_in_chunks([&] { return CsvReader(path, options); }, threads, chunk_bytes);
}

// Inputs whose line breaks fall everywhere: inside quoted fields, as CRLF pairs and lone CRs,
// in blank lines, in records longer than a chunk, with and without a final line break; the
// chunked reading gives the records, or the error, of the sequential one for every chunk size
// and thread count, the faults' record, line and byte positions included, from a file (read at
// offsets by the threads) and from a pipe (read in order).
TEST(CsvChunks, MatchesTheSequentialReaderWhereverTheChunksEnd) {
  std::mt19937 rng(11);
  const std::string alphabet[] = {"a",  ",",    ",",        "\"",       "\"", "\n",       "\n",
                                  "\r", "\r\n", "\"x\ny\"", "\",\n\"",  " ",  "\xC3\xA9", "\xE2\x82\xAC",
                                  "x",  "\n\n", "\"\"",     "bcdefghij"};
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "raw.csv";
  std::vector<std::string> texts = {
      "",
      "\xEF\xBB\xBF",
      "a,b",
      "a,b\n",
      "\xEF\xBB\xBF"
      "a,b\r\n1,2\r\n3,4",
      "a,b\n1,\"" + std::string(5000, 'q') + "\n\n" + std::string(3000, 'r') + "\"\n2,3\n",
      "a,b\n" + std::string(9000, 'x') + ",y\n1,2\n",
      "a,b\n1,2\n\n\n3,\"4\r\n5\"\r6,7\n8,9,10\n",
      "a,b\n1,2\n3,\xFF\n"};
  for (int round = 0; round < (testing::kThreadSanitizer ? 15 : 60); ++round) {
    std::string text = rng() % 10 == 0 ? "\xEF\xBB\xBF" : "";
    const char* headers[] = {"h1,h2\n", "h\n", "h1,h2\r\n", "h\r"};
    text += headers[rng() % std::size(headers)];
    for (std::size_t k = rng() % 200; k > 0; --k) text += alphabet[rng() % std::size(alphabet)];
    texts.push_back(text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    write_file(path, texts[i]);
    const auto expected = read_sequentially(path);
    for (std::size_t chunk_bytes : {1u, 3u, 16u, 1u << 20}) {
      for (std::size_t threads : {1u, 2u, 8u}) {
        ASSERT_EQ(read_in_chunks(path, threads, chunk_bytes), expected)
            << "text " << i << ", chunks of " << chunk_bytes << " bytes, " << threads << " threads";
      }
      testing::FedPipe pipe(texts[i]);
      ASSERT_EQ(read_in_chunks(pipe.path(), 2, chunk_bytes), expected)
          << "text " << i << " through a pipe, chunks of " << chunk_bytes << " bytes";
    }
  }
}

// Positions count a CRLF pair as one line end wherever the pair falls: at the end of the header
// (whose reader may stop between its two bytes, at the end of its buffer), and at the end of a
// chunk, for every chunk size and thread count, from a file and from a pipe.
TEST(CsvChunks, CountsACrlfPairAsOneLineEndWhereverItIsSplit) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string short_record = ": found record with 1 fields, but the previous record has 2 fields";
  const Case cases[] = {
      {"seg,m,note\r\na,1,x\r\nbad,1\r\n",
       "CSV error: record 2 (line: 3, byte: 19): found record with 2 fields, but the previous record has 3 "
       "fields"},
      // Empty lines and a quoted line break, all CRLF.
      {"a,b\r\n\r\n\"x\r\ny\",1\r\n2\r\n", "CSV error: record 2 (line: 5, byte: 17)" + short_record},
      // A lone CR after the header, a CRLF, and a lone CR that makes an empty line.
      {"a,b\r1,2\r\n\r3\n", "CSV error: record 2 (line: 4, byte: 10)" + short_record},
      {"\xEF\xBB\xBF"
       "a,b\r\n1,2\r\n3\r\n",
       "CSV error: record 2 (line: 3, byte: 13)" + short_record},
      {"a,b\r\n1,\xFF\r\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 5): invalid utf-8: invalid UTF-8 in field 1 near "
       "byte index 0"},
  };
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "crlf.csv";
  for (const Case& c : cases) {
    write_file(path, c.text);
    // Buffers of 4 and 5 bytes end the header's first read at its CR or between a CR and its LF.
    for (std::size_t buffer : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{1} << 20}) {
      CsvReaderOptions options;
      options.buffer_size = buffer;
      ASSERT_EQ(read_sequentially(path, options).first, c.error) << c.text;
      for (std::size_t chunk_bytes : {1u, 2u, 3u, 5u, 1u << 20}) {
        for (std::size_t threads : {1u, 2u, 8u}) {
          EXPECT_EQ(read_in_chunks(path, threads, chunk_bytes, options).first, c.error)
              << c.text << ": buffer " << buffer << ", chunks of " << chunk_bytes << ", " << threads
              << " threads";
        }
        testing::FedPipe pipe(c.text, 1);
        EXPECT_EQ(read_in_chunks(pipe.path(), 2, chunk_bytes, options).first, c.error)
            << c.text << " through a pipe: buffer " << buffer << ", chunks of " << chunk_bytes;
      }
    }
  }
}

// A pipe is read once, from its start to its end, and gives what the file gives.
TEST(CsvChunks, ReadsAPipe) {
  std::string text = "id,note\n";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",\"line\n" + std::to_string(i) + "\"\r\n";
  testing::ScratchDir dir;
  const fs::path path = dir.write("piped.csv", text);
  const auto expected = read_sequentially(path);
  ASSERT_TRUE(expected.first.empty());
  ASSERT_EQ(expected.second.size(), 20001u);

  testing::FedPipe pipe(text);
  EXPECT_EQ(read_in_chunks(pipe.path(), 4, 4096), expected);
}

// Workers that cannot be started, for want of threads or of memory, leave their chunks to those
// that did start and to the calling thread: the records are those of the sequential reading, from
// a file and from a pipe.
TEST(CsvChunks, WorkersThatCannotStartLeaveTheirChunksToTheOthers) {
  std::string text = "n,label\n";
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ",\"l\n" + std::to_string(i % 7) + "\"\n";
  testing::ScratchDir dir;
  const fs::path path = dir.write("numbers.csv", text);
  const std::pair<std::string, Rows> expected = read_sequentially(path);
  const std::exception_ptr failures[] = {
      std::make_exception_ptr(std::bad_alloc()),
      std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category(), "pthread_create")),
  };
  for (const std::exception_ptr& failure : failures) {
    for (std::size_t succeeding : {0u, 2u}) {
      SCOPED_TRACE(std::to_string(succeeding) + " workers started");
      FailingThreadStarts failing(succeeding, failure);
      EXPECT_EQ(read_in_chunks(path, 8, 256), expected);
      testing::FedPipe pipe(text, 1000);
      EXPECT_EQ(read_in_chunks(pipe.path(), 8, 256), expected);
    }
  }
}

// An exception thrown while a chunk is parsed surfaces in file order: after the records before
// it were merged, and before any record after it.
TEST(CsvChunks, ParseErrorsSurfaceInFileOrder) {
  std::string text = "n\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  testing::ScratchDir dir;
  const fs::path path = dir.write("numbers.csv", text);
  for (std::size_t threads : {1u, 2u, 8u}) {
    CsvChunks chunks(CsvReader(path), threads, 64);
    std::vector<std::vector<int>> results(chunks.slots());
    std::vector<int> merged;
    try {
      chunks.run(
          [&](std::size_t, std::size_t slot, CsvPieceReader& records) {
            results[slot].clear();
            while (const CsvRecord* r = records.next()) {
              const int n = std::stoi(std::string((*r)[0]));
              if (n == 3000) throw std::runtime_error("record 3000");
              results[slot].push_back(n);
            }
          },
          [&](std::size_t slot) { merged.insert(merged.end(), results[slot].begin(), results[slot].end()); });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "record 3000");
    }
    ASSERT_FALSE(merged.empty());
    EXPECT_LT(merged.back(), 3000);
    EXPECT_GT(merged.back(), 3000 - 64);
    for (std::size_t i = 0; i < merged.size(); ++i) ASSERT_EQ(merged[i], static_cast<int>(i));
  }
}

// An allocation that fails anywhere in the pass, on a worker's parse or in a lane's merge, comes
// out of `run` as running out of memory while reading this input.
TEST(CsvChunks, AnAllocationFailingOnAnyThreadNamesTheInput) {
  std::string text = "n\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  testing::ScratchDir dir;
  const fs::path path = dir.write("numbers.csv", text);
  for (const bool in_lane : {false, true}) {
    SCOPED_TRACE(in_lane ? "in a lane" : "in a parse");
    CsvChunks chunks(CsvReader(path), 4, 64);
    std::vector<int> last(chunks.slots());
    auto fail_at = [](int n) {
      if (n >= 3000) throw std::bad_alloc();
    };
    try {
      chunks.run(
          [&](std::size_t, std::size_t slot, CsvPieceReader& records) {
            while (const CsvRecord* r = records.next()) {
              last[slot] = std::stoi(std::string((*r)[0]));
              if (!in_lane) fail_at(last[slot]);
            }
          },
          [](std::size_t) {}, 2,
          [&](std::size_t, std::size_t slot) {
            if (in_lane) fail_at(last[slot]);
          });
      ADD_FAILURE() << "no error";
    } catch (const OutOfMemory& e) {
      EXPECT_EQ(std::string(e.what()), "out of memory while reading '" + path.string() + "'");
    }
  }
}

// Every allocation of the threads the pass starts fails, a chunk's reader set up on one of them
// included: each failure reaches the caller as running out of memory while reading the input, and
// none ends the process from the thread it happened on. The calling thread parses its first
// chunk only once a worker's allocation has failed, so that the workers take chunks; from a pipe,
// whose chunks the calling thread reads, a worker's first allocation is its chunk reader's.
TEST(CsvChunks, AllocationsFailingOnTheWorkersReachTheCaller) {
  if (!testing::FailingAllocation::available()) GTEST_SKIP() << "no failing allocations here";
  std::string text = "n\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  testing::ScratchDir dir;
  const fs::path path = dir.write("numbers.csv", text);
  for (const bool piped : {false, true}) {
    SCOPED_TRACE(piped ? "from a pipe" : "from a file");
    std::optional<testing::FedPipe> pipe;
    if (piped) pipe.emplace(text, 1000);
    const fs::path input = piped ? pipe->path() : path;
    CsvChunks chunks(CsvReader(input), 4, 64);
    std::vector<std::vector<int>> numbers(chunks.slots());
    std::string error = "<no error>";
    std::size_t failures = 0;
    {
      testing::FailingAllocationsElsewhere failing;
      auto wait_for_a_failure = [&] {
        for (int i = 0; i < 10000 && failing.failures() == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      try {
        chunks.run(
            [&](std::size_t worker, std::size_t slot, CsvPieceReader& records) {
              if (worker == 0) wait_for_a_failure();
              numbers[slot].clear();
              while (const CsvRecord* r = records.next())
                numbers[slot].push_back(std::stoi(std::string((*r)[0])));
            },
            [](std::size_t) {});
      } catch (const OutOfMemory& e) {
        error = e.what();
      }
      failures = failing.failures();
    }
    EXPECT_GT(failures, 0u);
    EXPECT_EQ(error, "out of memory while reading '" + input.string() + "'");
  }
}

// The descriptor the next file opened will get: the lowest one free now. (Looking at every open
// descriptor instead would touch the ones a pipe's writer thread closes.)
int next_descriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

// Whether `fd` is open on the file at `path`.
bool open_on(int fd, const fs::path& path) {
  struct stat want {};
  struct stat st {};
  return ::stat(path.c_str(), &want) == 0 && ::fstat(fd, &st) == 0 && st.st_dev == want.st_dev &&
         st.st_ino == want.st_ino;
}

// Numbered records, every other one with a quoted line break, so that chunks often end inside a
// record and read the next chunk to finish it.
std::string numbered_records(int count) {
  std::string text = "n,note\n";
  for (int i = 0; i < count; ++i) text += std::to_string(i) + (i % 2 ? ",\"a\nb\"\n" : ",c\n");
  return text;
}

// A read of the input that fails part-way, from a file (read at offsets by the threads) or from a
// pipe (read in order): the records before it are merged, in order and each once, and the failure
// comes out of `run` with the system's text. The reader's descriptor is swapped for one open only
// for writing while the first chunk is merged, so every read after that fails.
TEST(CsvChunks, AFailedReadSurfacesAfterTheRecordsBeforeIt) {
  // More than a pipe holds, so that reading it in order meets the failure before its end.
  const int kRecords = 20000;
  const std::string text = numbered_records(kRecords);
  testing::ScratchDir dir;
  const fs::path path = dir.write("numbers.csv", text);
  const Fd write_only(::open((dir.path() / "elsewhere").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(write_only.get(), 0);
  for (const bool piped : {false, true}) {
    for (std::size_t threads : {1u, 4u}) {
      for (std::size_t chunk_bytes : {16u, 64u}) {
        // A file is read by the workers at once: ThreadSanitizer sees the swap of the descriptor
        // under one of their reads as the race it is, so it checks that path on one thread only.
        if (testing::kThreadSanitizer && !piped && threads > 1) continue;
        SCOPED_TRACE(std::string(piped ? "a pipe" : "a file") + ", " + std::to_string(threads) +
                     " threads, chunks of " + std::to_string(chunk_bytes));
        std::optional<testing::FedPipe> pipe;
        if (piped) pipe.emplace(text, 512);
        const fs::path input = piped ? pipe->path() : fs::path(path);
        std::vector<int> merged;
        std::string error = "<no error>";
        try {
          const int fd = next_descriptor();
          CsvReader reader(input);
          ASSERT_TRUE(open_on(fd, input));
          CsvChunks chunks(std::move(reader), threads, chunk_bytes);
          std::vector<std::vector<int>> results(chunks.slots());
          chunks.run(
              [&](std::size_t, std::size_t slot, CsvPieceReader& records) {
                results[slot].clear();
                while (const CsvRecord* r = records.next())
                  results[slot].push_back(std::stoi(std::string((*r)[0])));
              },
              [&](std::size_t slot) {
                if (merged.empty()) {
                  ASSERT_EQ(::dup2(write_only.get(), fd), fd);
                }
                merged.insert(merged.end(), results[slot].begin(), results[slot].end());
              });
        } catch (const Error& e) {
          error = e.message();
        }
        EXPECT_EQ(error, "Bad file descriptor");
        EXPECT_GT(merged.size(), 0u);
        EXPECT_LT(merged.size(), static_cast<std::size_t>(kRecords));
        for (std::size_t i = 0; i < merged.size(); ++i) ASSERT_EQ(merged[i], static_cast<int>(i));
      }
    }
  }
}

// A lane whose merge throws ends the pass: `run` throws that exception, unchanged, once the
// workers are stopped; the failing lane and every other one took their chunks in order, none
// past what `merge` had taken, and the failing lane none after its failure.
TEST(CsvChunks, AFailingLaneEndsThePass) {
  constexpr std::size_t kLanes = 3;
  const int kRecords = testing::kThreadSanitizer ? 3000 : 10000;
  testing::ScratchDir dir;
  const fs::path path = dir.write("numbers.csv", numbered_records(kRecords));
  for (std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    CsvChunks chunks(CsvReader(path), threads, 64);
    std::vector<std::vector<int>> results(chunks.slots());
    std::size_t merged = 0;
    std::vector<std::vector<int>> lanes(kLanes);
    std::string error = "<no error>";
    try {
      chunks.run(
          [&](std::size_t, std::size_t slot, CsvPieceReader& records) {
            results[slot].clear();
            while (const CsvRecord* r = records.next())
              results[slot].push_back(std::stoi(std::string((*r)[0])));
          },
          [&](std::size_t slot) { merged += results[slot].size(); }, kLanes,
          [&](std::size_t lane, std::size_t slot) {
            for (int n : results[slot]) {
              if (lane == 1 && n >= kRecords / 2) throw std::runtime_error("lane 1 gave up");
              if (static_cast<std::size_t>(n) % kLanes == lane) lanes[lane].push_back(n);
            }
          });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "lane 1 gave up");
    EXPECT_LT(merged, static_cast<std::size_t>(kRecords));
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      SCOPED_TRACE("lane " + std::to_string(lane));
      for (std::size_t i = 0; i < lanes[lane].size(); ++i) {
        ASSERT_EQ(lanes[lane][i], static_cast<int>(i * kLanes + lane));
      }
      if (!lanes[lane].empty()) {
        EXPECT_LT(static_cast<std::size_t>(lanes[lane].back()), merged);
      }
    }
    ASSERT_FALSE(lanes[1].empty());
    EXPECT_LT(lanes[1].back(), kRecords / 2);
    EXPECT_GT(lanes[1].back(), kRecords / 2 - 64);
  }
}

// Reads the input with a digest: its header and `head` records in order, then the rest in chunks
// of `chunk_bytes` on `threads` threads, `between(merged)` called after each chunk is merged.
// Returns the digest, or the error's text.
std::pair<std::optional<ByteDigest>, std::string> digest_in_chunks(
    const fs::path& path, std::size_t head, std::size_t threads, std::size_t chunk_bytes,
    const std::function<void(std::size_t)>& between = {}, CsvReaderOptions options = {.digest = true}) {
  try {
    CsvReader reader(path, options);
    reader.header();
    for (std::size_t i = 0; i < head && reader.next() != nullptr; ++i) {
    }
    CsvChunks chunks(std::move(reader), threads, chunk_bytes);
    std::size_t merged = 0;
    chunks.run(
        [](std::size_t, std::size_t, CsvPieceReader& records) {
          while (records.next() != nullptr) {
          }
        },
        [&](std::size_t) {
          if (between) between(++merged);
        });
    return {chunks.digest(), ""};
  } catch (const Error& e) {
    return {std::nullopt, e.message()};
  }
}

// A reader that keeps a digest gives the digest of every byte of its input however it reads it:
// record by record to the end, or its header and first records in order and the rest in chunks
// of any size on any number of threads (chunks that end inside quoted line breaks, between CR and
// LF), from a file or from a pipe. Without the option there is none.
TEST(CsvChunks, TheDigestIsThatOfEveryByteConsumed) {
  const std::string texts[] = {numbered_records(3000),
                               "\xEF\xBB\xBF"
                               "a,b\r\n1,2\r\n\r\n3,\"4\r\n5\"\r6,7\n\n",
                               "a\n", "a", ""};
  testing::ScratchDir dir;
  for (const std::string& text : texts) {
    const fs::path path = dir.write("in.csv", text);
    ByteDigest whole;
    whole.add(0, text);
    CsvReader reader(path, {.digest = true});
    while (reader.next() != nullptr) {
    }
    EXPECT_EQ(reader.digest(), whole) << text.size() << " bytes, read in order";
    for (std::size_t head : {0u, 1u, 100u}) {
      for (std::size_t chunk_bytes : {1u, 64u, 1u << 20}) {
        if (chunk_bytes == 1 && text.size() > 1000) continue;  // a chunk a line: slow, and said above
        for (std::size_t threads : {1u, 4u}) {
          const std::string what = std::to_string(text.size()) + " bytes, " + std::to_string(head) +
                                   " records first, chunks of " + std::to_string(chunk_bytes) + ", " +
                                   std::to_string(threads) + " threads";
          EXPECT_EQ(digest_in_chunks(path, head, threads, chunk_bytes).first, whole) << what;
          testing::FedPipe pipe(text, 700);
          EXPECT_EQ(digest_in_chunks(pipe.path(), head, threads, chunk_bytes).first, whole)
              << what << ", piped";
        }
      }
    }
    EXPECT_EQ(digest_in_chunks(path, 1, 2, 64, {}, {}).first, std::nullopt);
  }
}

// A file that changes while a reader with a digest reads it says so, rather than handing on a
// record cut short or read in two versions: cut short in the middle of a record before its chunks
// are all read, or before the reader reaches its end; rewritten with its lines elsewhere.
TEST(CsvChunks, AFileChangedWhileItIsReadSaysSo) {
  const std::string text = numbered_records(3000);
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "in.csv";
  const std::string cut_short = "the input changed while it was read: it ended at byte " +
                                std::to_string(text.size() / 2 + 3) + ", and held " +
                                std::to_string(text.size()) + " bytes when it was opened";
  // After the first chunk is merged, on one thread: the next chunks are read afterwards.
  write_file(path, text);
  EXPECT_EQ(digest_in_chunks(path, 10, 1, 4096,
                             [&](std::size_t merged) {
                               if (merged == 1) fs::resize_file(path, text.size() / 2 + 3);
                             })
                .second,
            cut_short);
  write_file(path, text);
  const std::string moved = digest_in_chunks(path, 10, 1, 4096, [&](std::size_t merged) {
                              if (merged != 1) return;
                              // In place: write_file would put a new file there, and the reader
                              // reads the one it opened.
                              const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                              ASSERT_TRUE(write_all(fd.get(), text.substr(1) + text.substr(0, 1)));
                            }).second;
  EXPECT_TRUE(moved.starts_with("the input changed while it was read: its lines no longer meet at byte "))
      << moved;
  // While the reader reads its records in order, a few bytes at a time.
  write_file(path, text);
  CsvReader reader(path, {.buffer_size = 64, .digest = true});
  for (int i = 0; i < 10; ++i) ASSERT_NE(reader.next(), nullptr);
  fs::resize_file(path, text.size() / 2 + 3);
  try {
    while (reader.next() != nullptr) {
    }
    ADD_FAILURE() << "no error";
  } catch (const CsvInputChanged& e) {
    EXPECT_EQ(e.message(), cut_short);
  }
}

}  // namespace
}  // namespace tallowmere::base
