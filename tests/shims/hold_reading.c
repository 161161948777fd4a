/* Preloaded into the program (LD_PRELOAD) by the tests of inputs that change while they are read:
 * it holds the program at one chosen open of a file, or at one chosen read of it, until the test
 * has changed the file, so that a change lands at a known point of the run every time.
 *
 *   TM_HOLD_PATH       the file, as the program names it when it opens it
 *   TM_HOLD_OPEN       which open of it is held, from 1 (default 1)
 *   TM_HOLD_FROM_BYTE  when set, the open goes through and the first read through that open's
 *                      descriptor (read or pread, on any thread) that starts at or past this byte
 *                      of the file is held instead, before it reads
 *   TM_HOLD_READY      a file created once the program is held
 *   TM_HOLD_RELEASE    a file whose creation lets the program go on (it waits at most 120 s)
 *
 * A held open is held before the file is opened, so it opens what the test left there. Only one
 * point of a run is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static const char* hold_path;
static long hold_open = 1;
static long long from_byte = -1;
static const char* ready_path;
static const char* release_path;

static atomic_long opens;
static atomic_int watched_fd = -1;
static atomic_int held;

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static long long parse_number(const char* text, long long otherwise) {
  if (text == NULL || *text == '\0') return otherwise;
  long long n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + (*text - '0');
  return n;
}

__attribute__((constructor)) static void arm(void) {
  hold_path = getenv("TM_HOLD_PATH");
  hold_open = (long)parse_number(getenv("TM_HOLD_OPEN"), 1);
  from_byte = parse_number(getenv("TM_HOLD_FROM_BYTE"), -1);
  ready_path = getenv("TM_HOLD_READY");
  release_path = getenv("TM_HOLD_RELEASE");
}

/* Says that the program is held, then waits for the release. */
static void hold(void) {
  if (ready_path != NULL) {
    open_fn real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    int fd = real_open(ready_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  struct timespec pause = {0, 1000000};
  for (int waited = 0; release_path != NULL && waited < 120000; ++waited) {
    struct stat st;
    if (stat(release_path, &st) == 0) return;
    nanosleep(&pause, NULL);
  }
}

/* Before an open of `path`: holds it when it is the chosen one and no read is to be held;
 * returns whether its descriptor is the one whose reads are watched. */
static int before_open(const char* path) {
  if (hold_path == NULL || path == NULL || strcmp(path, hold_path) != 0) return 0;
  const long n = atomic_fetch_add(&opens, 1) + 1;
  if (n != hold_open) return 0;
  if (from_byte < 0) {
    if (!atomic_exchange(&held, 1)) hold();
    return 0;
  }
  return 1;
}

static int after_open(int watch, int fd) {
  if (watch && fd >= 0) atomic_store(&watched_fd, fd);
  return fd;
}

/* Before a read of `fd` that starts at byte `at`. */
static void before_read(int fd, long long at) {
  if (fd < 0 || fd != atomic_load(&watched_fd) || at < from_byte) return;
  if (!atomic_exchange(&held, 1)) hold();
}

#define MODE_ARG(flags, mode)         \
  mode_t mode = 0;                    \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list args;                     \
    va_start(args, flags);            \
    mode = va_arg(args, mode_t);      \
    va_end(args);                     \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  static open_fn next;
  if (next == NULL) next = (open_fn)dlsym(RTLD_NEXT, "open");
  const int watch = before_open(path);
  return after_open(watch, next(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  static open_fn next;
  if (next == NULL) next = (open_fn)dlsym(RTLD_NEXT, "open64");
  const int watch = before_open(path);
  return after_open(watch, next(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  static openat_fn next;
  if (next == NULL) next = (openat_fn)dlsym(RTLD_NEXT, "openat");
  const int watch = before_open(path);
  return after_open(watch, next(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode)
  static openat_fn next;
  if (next == NULL) next = (openat_fn)dlsym(RTLD_NEXT, "openat64");
  const int watch = before_open(path);
  return after_open(watch, next(dir, path, flags, mode));
}

ssize_t read(int fd, void* buffer, size_t count) {
  static read_fn next;
  if (next == NULL) next = (read_fn)dlsym(RTLD_NEXT, "read");
  if (fd == atomic_load(&watched_fd)) before_read(fd, (long long)lseek(fd, 0, SEEK_CUR));
  return next(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static pread_fn next;
  if (next == NULL) next = (pread_fn)dlsym(RTLD_NEXT, "pread");
  before_read(fd, (long long)offset);
  return next(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static pread_fn next;
  if (next == NULL) next = (pread_fn)dlsym(RTLD_NEXT, "pread64");
  before_read(fd, (long long)offset);
  return next(fd, buffer, count, offset);
}
