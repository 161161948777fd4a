// Support for the tests that talk to the throwaway PostgreSQL servers of tests/pg/server.py:
// the published state (ports, connection strings, certificate paths), a private temporary
// directory per test, and psql as the reference for what COPY writes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Each test gets its own TMPDIR, so that it sees exactly the files it made.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pg_state().empty()) << "the PostgreSQL fixture state is missing: run through ctest";
    char tmpl[] = "/tmp/tm_pg_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(tmp());
    set_env("TMPDIR", tmp().string());
    // Nothing of the surrounding environment decides these tests' TLS settings.
    for (const char* name : {"PGSSLMODE", "PGREQUIRESSL", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY", "PGSSLCRL",
                             "PGGSSENCMODE", "PGHOST", "PGHOSTADDR", "PGPORT", "PGUSER", "PGPASSWORD",
                             "PGDATABASE", "PGSERVICE", "PGOPTIONS", "PGTZ", "PGDATESTYLE", "PGCLIENTENCODING",
                             "PGCONNECT_TIMEOUT", "DATABASE_URL"}) {
      unset_env(name);
    }
    // Trusted roots come from --postgres-ca-file unless a test says otherwise. Reading the whole
    // system store for every connection costs much time under the sanitizers.
    set_env("SSL_CERT_FILE", "/dev/null");
    unset_env("SSL_CERT_DIR");
  }
  void TearDown() override {
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void set_env(const std::string& name, const std::string& value) {
    save_env(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    save_env(name);
    ::unsetenv(name.c_str());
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

 private:
  void save_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_env_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace tallowmere::pgtest
