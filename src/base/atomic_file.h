// Output files that replace an earlier file only once they are complete.
//
// A report, profile or artifact written in place would be truncated first, so a write cut short
// (a full disk, a file-size limit, Ctrl-C) would leave half a file where a complete one was. An
// `AtomicFile` writes into a new temporary file in the same folder and renames it over the
// target in `commit()`; until then the earlier file is untouched.
//
// Callers may rely on:
//   - the temporary file is named "." + (the start of) the target's name + ".<pid>.<n>.tmp",
//     created exclusively (O_EXCL|O_NOFOLLOW, so nothing of that name is truncated or followed);
//     it is removed when the `AtomicFile` is destroyed without a successful `commit()` (an
//     exception, an early return) and when the process is ended by SIGINT, SIGTERM or SIGHUP
//     (signals.h) — a failed or interrupted write leaves neither a partial file nor a temporary
//     one behind. A temporary file that cannot be removed (after a commit, the earlier text a
//     swap left under its name) is never left silently: a warning on standard error names it and
//     says what it holds ("Warning: could not remove 'out/.r.md.123.0.tmp', which holds the
//     earlier text of 'out/r.md': ...");
//   - the new file gets the permission bits of the file it replaces, or those a plain create
//     would give (0666 less the umask) when there is none; owner and group are the writer's;
//   - where the write lands is `write_target` (files.h): a target that is a symbolic link stays
//     a link, the file it leads to is replaced (a dangling link's target is created); other names
//     (hard links) of a replaced file keep the old text;
//   - a device, a named pipe or a socket is written where it is, and one of the tool's own
//     descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) through that descriptor, at its
//     offset and in its mode, so `--out /dev/stdout >> log` appends to the log; nothing is ever
//     renamed over either. A pipe whose reader has closed it ends the run quietly, as a closed
//     standard output does (output.h). A standard descriptor that was closed when the run
//     started (`closed_at_start`, process.h) fails with `Create`, "Bad file descriptor" and a
//     note that it is closed ("; standard output is closed (...)"), rather than write to the
//     null device that stands in for it. A directory fails with "Is a directory";
//   - a file the user could not write in place (`write_protected`, files.h) is refused with
//     `Create` and "Permission denied" before anything is written, rather than replaced;
//   - a target that cannot be renamed over because it is a mount point of its own (a
//     bind-mounted single file) is written in place once complete, after its earlier text is
//     copied to a temporary name beside it (when that copy cannot be made, it is not replaced);
//     a write in place cut short (a full disk) puts the earlier text back, or, should that fail
//     too, the error says so and where the earlier text is ("'r.md' was left cut short: its
//     earlier text is in 'out/.r.md.123.1.tmp'");
//   - `commit_together` puts several files in place as one step as far as the tool can: none
//     replaces its target before every one is complete, and when putting one in place fails,
//     those already put in place are put back (an earlier file returns to its name, a new one is
//     removed, one written in place gets its earlier text again), so a failure leaves every
//     earlier file as it was. Where that cannot be done (the folder turned read-only between two
//     renames, a file system that cannot swap two names with renameat2 RENAME_EXCHANGE), the
//     error says which file was replaced and where its earlier text was left ("'r.md' was already
//     replaced and could not be put back: its earlier text is in 'out/.r.md.123.0.tmp'"), or that
//     it was not kept; another process replacing the same files at the same moment is not kept
//     out;
//   - there is no fsync: the rename protects readers and earlier files from a tool that stops
//     part-way, which is the failure this guards against; it does not promise durability across
//     a power loss;
//   - failures throw `SystemError` (files.h) with the target's path: `Create` when the temporary
//     file cannot be made (no folder, no permission to create files in it), `Write` when a write,
//     the close or the rename fails. A folder that does not let us create files fails even when
//     the target itself is writable.
//
// Threads: an `AtomicFile` is used by one thread at a time. `create` reads the process's umask by
// setting it for a moment (a process-wide change), so output files are created on the command's
// own thread while no other thread creates files or folders with bits a umask would narrow. The
// removal on a signal goes through the process-wide registry of signals.h, which any thread may
// use. `set_after_place_hook` sets a process-wide hook, for tests: set it while no commit runs.
//
// Example: a report and its JSON replace their earlier versions together, or neither does.
//   std::vector<AtomicFile> files;
//   files.push_back(AtomicFile::create("out/report.md"));
//   files.back().write(markdown);
//   files.push_back(AtomicFile::create("out/report.json"));
//   files.back().write(json);
//   commit_together(files);  // throws SystemError, every earlier file left as it was
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/signals.h"

namespace tallowmere::base {

class AtomicFile {
 public:
  // Opens the file that will replace `path`. Throws SystemError.
  static AtomicFile create(const std::filesystem::path& path);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Writes bytes (unbuffered). Throws SystemError(Write).
  void write(std::string_view bytes);

  // Closes the file and puts it in place of the target. Throws SystemError(Write); the temporary
  // file is gone afterwards either way.
  void commit();

  // Closes the files and puts them all in place, or none (see above). Throws SystemError(Write)
  // naming the file that failed; every temporary file is gone afterwards either way.
  friend void commit_together(std::span<AtomicFile> files);

  // The path given to `create`.
  const std::filesystem::path& path() const { return path_; }

 private:
  AtomicFile(std::filesystem::path path, std::filesystem::path target, std::filesystem::path temp, Fd fd,
             RemoveOnSignal guard);
  // How `place` put the file where it belongs, so that `put_back` can undo it.
  enum class Placed { InPlace, Created, Swapped, Replaced, Copied };

  // Throws SystemError(Write) for `errnum`, its message followed by `note`.
  [[noreturn]] void fail(int errnum, std::string_view note = {});
  // Closes the descriptor; throws SystemError(Write) when that fails.
  void close_file();
  // Puts the closed temporary file in place of the target. 0, or the errno of the failure, with
  // `note` set when that failure left the target otherwise than it was (a clause for the error).
  int place(Placed& how, std::string& note);
  // Before a copy in place: the target's text copied to `earlier_`. 0, or the errno of the failure
  // (nothing kept then).
  int keep_earlier_text();
  // Undoes `place` where it can: a created target is removed, a swapped one swapped back, a
  // copied one given its earlier text again. Returns what could not be undone, as a clause for
  // the error ("; 'r.md' was already replaced ..."), or nothing.
  std::string put_back(Placed how);
  // The earlier text stays under `held`, no longer a file to remove; returns the clause that says
  // so: "; 'r.md' {state}: its earlier text is in '...'".
  std::string leave_earlier_text(std::filesystem::path& held, RemoveOnSignal& guard, std::string_view state);
  // After a successful commit: the earlier file is removed from the temporary name a swap left it
  // under (or the copies of a write in place), and nothing is left to remove.
  void settle(Placed how);
  // Closes the descriptor and removes the temporary files still held (with a warning for one that
  // cannot be removed).
  void remove_temporaries() noexcept;

  std::filesystem::path path_;    // as given, for messages
  std::filesystem::path target_;  // the file that is replaced (links resolved)
  std::filesystem::path temp_;    // empty when writing directly
  Fd fd_;
  RemoveOnSignal guard_;
  std::filesystem::path earlier_;  // the earlier text, kept while a copy in place is not settled
  RemoveOnSignal earlier_guard_;
};

void commit_together(std::span<AtomicFile> files);

// For tests of a failure between two renames: `hook` is called after each file of
// `commit_together` is put in place, before the next one is. Empty (the default): nothing is.
void set_after_place_hook(std::function<void()> hook);

}  // namespace tallowmere::base
