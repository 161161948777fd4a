/* Preloaded into the program (LD_PRELOAD) by the tests of running out of memory: it fails one
 * chosen allocation, so that a test can make each allocation of a run fail in turn and see that
 * every one of them ends as an error the user can act on, never as a crash.
 *
 *   TM_FAIL_ALLOCATION_FROM   only allocations of at least this many bytes are counted (0: all)
 *   TM_FAIL_ALLOCATION_THREADED  when 1, only allocations made while a thread that the program
 *                             started is running are counted (on that thread or on any other):
 *                             those of the parallel work, where a failure must reach the caller
 *                             across threads
 *   TM_FAIL_ALLOCATION_AT     the counted allocation that fails, from 1 (unset or 0: none fails)
 *   TM_ALLOCATION_COUNT_FILE  where the number of counted allocations is written at exit
 *   TM_FAIL_ALLOCATION_TRACE  where the return addresses of the failing call are written (to find
 *                             the code that made it: addr2line -f -C -i -e <program> ...)
 *   TM_ALLOCATION_MARK_FILE   where the number of allocations counted before the run started
 *                             writing its outputs is written at exit: before it first made a
 *                             folder or created a temporary file ("*.tmp", exclusively)
 *   TM_ALLOCATION_SITES_FILE  where the call stack of each counted allocation is written at exit,
 *                             one line per allocation in the order they were counted: a hash of
 *                             its return addresses, the same for two allocations made through the
 *                             same calls (a loop's one site, met again), comparable within one run
 *
 * A process that ends on a thread it started, not on its main thread (exit, _exit or _Exit called
 * there: say, the terminate handler of an exception that left a worker), says so on standard
 * error before it ends: a failure on a worker must be carried to the caller, and the tests see the
 * line as an error output of its own.
 *
 * The failing call returns NULL with errno ENOMEM, as malloc does when memory runs out; the
 * allocations before and after it succeed. operator new reaches malloc through the C library, so
 * C++ allocations are counted too. Only allocations made after the program's constructors start
 * are counted (the loader's own come first and are the same on every run). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* p);

static atomic_long counted;
/* The stack hash of each counted allocation, when TM_ALLOCATION_SITES_FILE is set: the first
 * kMostSites, which is more than any run of the tests counts. */
enum { kMostSites = 1 << 20, kStackDepth = 64 };
static unsigned long long* sites;
static __thread int tracing;
static long fail_at;
static size_t counted_from;
static int armed;
static atomic_long marked = -1;
static int threaded_only;
/* Threads started by the program whose start routine has not returned yet. */
static atomic_long running;

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static create_fn next_create;
typedef void (*exit_fn)(int) __attribute__((noreturn));
static exit_fn next_exit;

static unsigned long parse_count(const char* text) {
  unsigned long n = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + (unsigned long)(*text - '0');
  return n;
}

__attribute__((constructor)) static void arm(void) {
  fail_at = (long)parse_count(getenv("TM_FAIL_ALLOCATION_AT"));
  counted_from = (size_t)parse_count(getenv("TM_FAIL_ALLOCATION_FROM"));
  threaded_only = parse_count(getenv("TM_FAIL_ALLOCATION_THREADED")) == 1;
  /* Looked up before the counting starts: dlsym may allocate. */
  next_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  next_exit = (exit_fn)dlsym(RTLD_NEXT, "exit");
  if (getenv("TM_ALLOCATION_SITES_FILE") != NULL) {
    sites = __libc_calloc(kMostSites, sizeof *sites);
    /* backtrace loads the unwinder at its first call, which allocates: done here, uncounted. */
    void* frames[kStackDepth];
    backtrace(frames, kStackDepth);
  }
  armed = 1;
}

/* A started thread's routine, run inside the count of running threads. */
struct start {
  void* (*routine)(void*);
  void* arg;
};

static void* run_counted(void* p) {
  struct start s = *(struct start*)p;
  __libc_free(p);
  void* result = s.routine(s.arg);
  atomic_fetch_sub(&running, 1);
  return result;
}

/* The memory of the hand-over is not counted: it is the shim's, not the program's. A thread is
 * counted as running from just before it is created, so that the allocations its creator makes
 * meanwhile count as made beside it. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  if (next_create == NULL) abort();
  struct start* s = __libc_malloc(sizeof *s);
  if (s == NULL) return EAGAIN;
  s->routine = routine;
  s->arg = arg;
  atomic_fetch_add(&running, 1);
  int status = next_create(thread, attr, run_counted, s);
  if (status != 0) {
    atomic_fetch_sub(&running, 1);
    __libc_free(s);
  }
  return status;
}

/* Writes `n` and a line feed to the file named by the environment variable `name`, if set. */
static void write_number(const char* name, long n) {
  const char* path = getenv(name);
  if (path == NULL) return;
  char text[32];
  int len = 0;
  char digits[32];
  do {
    digits[len++] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (int i = 0; i < len; ++i) text[i] = digits[len - 1 - i];
  text[len++] = '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (write(fd, text, (size_t)len) < 0) {
  }
  close(fd);
}

/* Writes the stack hashes of the first `n` counted allocations, one per line, to the file named by
 * TM_ALLOCATION_SITES_FILE. */
static void write_sites(long n) {
  const char* path = getenv("TM_ALLOCATION_SITES_FILE");
  if (path == NULL || sites == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[4096];
  size_t used = 0;
  for (long i = 0; i < n && i < kMostSites; ++i) {
    if (used + 17 > sizeof text) {
      if (write(fd, text, used) < 0) break;
      used = 0;
    }
    for (int shift = 60; shift >= 0; shift -= 4) text[used++] = "0123456789abcdef"[(sites[i] >> shift) & 15];
    text[used++] = '\n';
  }
  if (used > 0 && write(fd, text, used) < 0) {
  }
  close(fd);
}

__attribute__((destructor)) static void report(void) {
  write_number("TM_ALLOCATION_COUNT_FILE", atomic_load(&counted));
  long mark = atomic_load(&marked);
  if (mark >= 0) write_number("TM_ALLOCATION_MARK_FILE", mark);
  write_sites(atomic_load(&counted));
}

/* The run starts writing its outputs: the allocations counted so far are noted, the first time. */
static void mark_outputs(void) {
  if (!armed) return;
  long unset = -1;
  atomic_compare_exchange_strong(&marked, &unset, atomic_load(&counted));
}

static void note_open(const char* path, int flags) {
  size_t len = path == NULL ? 0 : strlen(path);
  if ((flags & O_CREAT) && (flags & O_EXCL) && len > 4 && strcmp(path + len - 4, ".tmp") == 0) mark_outputs();
}

static void note_exit_thread(void) {
  if (syscall(SYS_gettid) == getpid()) return;
  static const char text[] = "fail_allocation: the process ended on a thread other than its main one\n";
  if (write(2, text, sizeof text - 1) < 0) {
  }
}

void exit(int status) {
  note_exit_thread();
  if (next_exit != NULL) next_exit(status);
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

void _exit(int status) {
  note_exit_thread();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

void _Exit(int status) __attribute__((alias("_exit")));

/* The calls are passed on as system calls, which allocate nothing. open64 is the same call
 * (files are 64-bit here either way). */
int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, int);
    va_end(args);
  }
  note_open(path, flags);
  return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int mkdir(const char* path, mode_t mode) {
  mark_outputs();
  return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
}

/* The return addresses of the failing call, one per line. backtrace() may itself allocate the
 * first time (it loads the unwinder); the failing allocation has been counted by then, so those
 * succeed. */
static void trace(void) {
  const char* path = getenv("TM_FAIL_ALLOCATION_TRACE");
  if (path == NULL) return;
  void* frames[64];
  int n = backtrace(frames, 64);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  backtrace_symbols_fd(frames, n, fd);
  close(fd);
}

/* Notes the stack of counted allocation `nth`: a hash of its return addresses (FNV-1a over
 * their bytes). The unwinder's own allocations, if any, are not counted. */
static void note_site(long nth) {
  if (sites == NULL || nth > kMostSites) return;
  tracing = 1;
  void* frames[kStackDepth];
  int n = backtrace(frames, kStackDepth);
  tracing = 0;
  unsigned long long hash = 1469598103934665603ULL;
  for (int i = 0; i < n; ++i) {
    unsigned long long address = (unsigned long long)(size_t)frames[i];
    for (int byte = 0; byte < 8; ++byte) hash = (hash ^ ((address >> (8 * byte)) & 255)) * 1099511628211ULL;
  }
  sites[nth - 1] = hash;
}

/* Whether this allocation is the one that fails. */
static int fails(size_t size) {
  if (!armed || tracing || size < counted_from || (threaded_only && atomic_load(&running) == 0)) return 0;
  long nth = atomic_fetch_add(&counted, 1) + 1;
  note_site(nth);
  if (nth != fail_at) return 0;
  trace();
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails(size) ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
  return fails(count * size) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) { return fails(size) ? NULL : __libc_realloc(p, size); }

void* memalign(size_t alignment, size_t size) {
  return fails(size) ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  return fails(size) ? NULL : __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (fails(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
