// Support for the tests that talk to the throwaway PostgreSQL servers of tests/pg/server.py:
// the published state (ports, connection strings, certificate paths), a private temporary
// directory per test, and psql as the reference for what COPY writes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tempfile.h"
#include "base/test_files.h"

extern char** environ;

namespace tallowmere::pgtest {

namespace fs = std::filesystem;

inline const std::map<std::string, std::string>& pg_state() {
  static const std::map<std::string, std::string> state = [] {
    std::map<std::string, std::string> s;
    const char* override_path = std::getenv("TM_PG_STATE");
    std::ifstream in(override_path != nullptr ? override_path : TM_PG_STATE_FILE);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) s[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
  }();
  return state;
}

inline std::string pg(const std::string& key) {
  auto it = pg_state().find(key);
  if (it == pg_state().end()) {
    ADD_FAILURE() << "no '" << key << "' in the PostgreSQL fixture state (is the 'postgres' fixture running?)";
    return "";
  }
  return it->second;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program (no shell) and returns its standard output; fails the test on a non-zero exit.
inline std::string run_capture(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (rc != 0) {
    ADD_FAILURE() << "could not start " << argv[0];
    return out;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << argv[0] << " failed";
  return out;
}

// What psql's own COPY writes for the query, run as the superuser over the private socket.
inline std::string psql_copy(const std::string& query, const std::string& admin_key = "pg_admin") {
  return run_capture({pg("pg_bin") + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                      pg(admin_key) + " client_encoding=UTF8", "-c",
                      "COPY (" + query + ") TO STDOUT WITH (FORMAT CSV, HEADER TRUE)"});
}

// Occupies the time-stamped names "<prefix><milliseconds>.csv" in a directory ahead of the clock,
// for as long as it lives, so that a file the code under test names by the current time is
// certain to exist already. Each squatted file holds "keep\n". The lead is generous: on a loaded
// machine the filling thread can go unscheduled for seconds, and the clock must never overtake it.
class NameSquatter {
 public:
  NameSquatter(fs::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {
    fill_until(base::unix_millis_now() + kLeadMs);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        fill_until(base::unix_millis_now() + kLeadMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~NameSquatter() {
    stop_.store(true);
    thread_.join();
  }
  NameSquatter(const NameSquatter&) = delete;
  NameSquatter& operator=(const NameSquatter&) = delete;

 private:
  static constexpr uint64_t kLeadMs = 15000;
  void fill_until(uint64_t end) {
    if (next_ == 0) next_ = base::unix_millis_now() - 1000;
    for (; next_ < end; ++next_) {
      std::string name = (dir_ / (prefix_ + std::to_string(next_) + ".csv")).string();
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (::write(fd, "keep\n", 5) != 5) ADD_FAILURE() << "write failed";
        ::close(fd);
      } else if (errno != EEXIST) {
        // A name left free would let the code under test succeed for the wrong reason.
        ADD_FAILURE() << "cannot occupy " << name << ": " << std::strerror(errno);
      }
    }
  }
  fs::path dir_;
  std::string prefix_;
  uint64_t next_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each test gets its own TMPDIR, so that it sees exactly the files it made.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pg_state().empty()) << "the PostgreSQL fixture state is missing: run through ctest";
    char tmpl[] = "/tmp/tm_pg_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(tmp());
    env_.set("TMPDIR", tmp().string());
    // Nothing of the surrounding environment decides these tests' TLS settings.
    for (const char* name : {"PGSSLMODE", "PGREQUIRESSL", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY", "PGSSLCRL",
                             "PGGSSENCMODE", "PGHOST", "PGHOSTADDR", "PGPORT", "PGUSER", "PGPASSWORD",
                             "PGDATABASE", "PGSERVICE", "PGOPTIONS", "PGTZ", "PGDATESTYLE", "PGCLIENTENCODING",
                             "PGCONNECT_TIMEOUT", "DATABASE_URL"}) {
      env_.unset(name);
    }
    // Trusted roots come from --postgres-ca-file unless a test says otherwise. Reading the whole
    // system store for every connection costs much time under the sanitizers.
    env_.set("SSL_CERT_FILE", "/dev/null");
    env_.unset("SSL_CERT_DIR");
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path tmp() const { return dir_ / "tmp"; }

  // The files in this test's TMPDIR, by name.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  base::testing::ScopedEnv env_;
};

}  // namespace tallowmere::pgtest
