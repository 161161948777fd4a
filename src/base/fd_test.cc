#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/test_files.h"

namespace tallowmere::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The two ends of a new pipe.
struct Pipe {
  Fd read_end;
  Fd write_end;
};
Pipe new_pipe() {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  return Pipe{Fd(p[0]), Fd(p[1])};
}

TEST(Fd, MovesHandOverAndEachDescriptorClosesOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd write_end(p[1]);

  Fd moved_from(p[0]);
  {
    Fd owner(std::move(moved_from));
    EXPECT_EQ(moved_from.get(), -1);
    EXPECT_EQ(owner.get(), p[0]);
  }
  EXPECT_FALSE(is_open(p[0]));

  // The lowest free number is the one just closed: a moved-from Fd that closed "its" descriptor
  // again would now close this unrelated one.
  Fd reused(::dup(write_end.get()));
  ASSERT_EQ(reused.get(), p[0]);
  { Fd sink(std::move(moved_from)); }
  moved_from.reset();
  EXPECT_TRUE(is_open(reused.get()));

  // Assigning onto an Fd closes what it held before and takes the other's descriptor.
  const int taken = reused.get();
  Fd target(::dup(write_end.get()));
  const int replaced = target.get();
  target = std::move(reused);
  EXPECT_EQ(target.get(), taken);
  EXPECT_EQ(reused.get(), -1);
  EXPECT_FALSE(is_open(replaced));

  EXPECT_EQ(target.close(), 0);
  EXPECT_EQ(target.get(), -1);
  EXPECT_FALSE(is_open(taken));
}

// A signal caught without SA_RESTART while write(2) waits on a full pipe ends that call early: with
// the count written so far (a short write), or with EINTR before the first byte moved. Every byte
// must still arrive, once and in order.
TEST(WriteAll, EveryByteArrivesThroughInterruptedAndShortWrites) {
  const testing::InterruptingSignal signal;
  Pipe pipe = new_pipe();
  Fd& read_end = pipe.read_end;
  Fd& write_end = pipe.write_end;

  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4099);

  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = write_all(write_end.get(), payload);
    write_end.close();
    done = true;
  });
  std::string received;
  bool read_ok = false;
  std::thread reader([&] { read_ok = read_all(read_end.get(), received); });
  while (!done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  writer.join();
  reader.join();

  EXPECT_TRUE(written);
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
  EXPECT_GT(testing::InterruptingSignal::count(), 0);
}

// A read waiting on an empty pipe that a signal interrupts is tried again: the reader gets the
// bytes that arrive afterwards, never the interruption.
TEST(ReadSome, RetriesAReadThatASignalInterrupted) {
  const testing::InterruptingSignal signal;
  Pipe pipe = new_pipe();
  Fd& read_end = pipe.read_end;
  Fd& write_end = pipe.write_end;
  char got[4] = {};
  ssize_t n = 0;
  std::thread reader([&] { n = read_some(read_end.get(), got, sizeof got); });
  while (testing::InterruptingSignal::count() < 5) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(write_all(write_end.get(), "ok"));
  reader.join();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(std::string(got, 2), "ok");
}

TEST(WriteAll, FailureLeavesErrnoOfTheFailedWrite) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd write_end(p[1]);
  ::close(p[0]);
  // SIGPIPE is ignored (as the tool itself does), so a write with no reader left fails with EPIPE.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  errno = 0;
  EXPECT_FALSE(write_all(write_end.get(), "x"));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace tallowmere::base
