// The export's checks that come before or without a server: the CA file, the connection string
// and the messages of a failed connection. The tests against a real server are in tests/pg.
#include "factor_cli/inputs/postgres_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_cli/inputs/test_support.h"

namespace tallowmere::inputs {
namespace {

namespace fs = std::filesystem;
using options::PostgresSslMode;

using testing::kNoServer;

// Fixture that points TMPDIR at an empty "tmp" directory inside a scratch directory, so any export
// file or scratch root file would land where a test can see it. scratch_ is declared before dir_
// because dir_ is initialized from scratch_.path(), and members are initialized in declaration
// order.
class ExportWithoutServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TMPDIR", (dir_ / "tmp").string());
    fs::create_directory(dir_ / "tmp");
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Runs the export of "select 1" and returns the message it threw, as captured by error_of, so
  // each case compares one string.
  static std::string failure(const std::string& connection, PostgresSslMode mode,
                             std::optional<std::string> ca) {
    return base::testing::error_of([&] { export_postgres_query(connection, "select 1", mode, ca); });
  }
  base::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  base::testing::ScopedEnv env_;
};

// Under prefer and require, the CA file is opened and parsed before any connection is tried, so
// its errors come first. Under disable it is never opened, so the connection error shows instead.
TEST_F(ExportWithoutServer, CaFileIsReadBeforeConnectingAndOnlyWithTls) {
  const std::string some_text = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  fs::path bad_base64 =
      write("bad64.pem", "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n-----END CERTIFICATE-----\n");
  fs::path no_end = write("noend.pem", "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n");
  fs::path empty = write("empty.pem", "");
  fs::path prose = write("prose.pem", "no PEM blocks in here at all\n");
  // The message expected when the CA file added nothing and the TLS attempt on the socket named by
  // kNoServer failed. No "non-tls" retry follows, because no server declined TLS.
  const std::string socket_failure =
      "failed to connect to postgres: tls connect error: connection to server on socket "
      "\"/nonexistent-tallowmere-socket-dir/.s.PGSQL.1\" failed: No such file or directory";
  struct Row {
    const char* name;
    PostgresSslMode mode;
    std::optional<std::string> ca;
    std::string expected_prefix;
  };
  // Rows compare only a prefix, because the text after the last ": " comes from the system or the
  // PEM parser and may vary.
  const Row rows[] = {
      {"missing, prefer", PostgresSslMode::Prefer, "/nonexistent/ca.pem",
       "failed to connect to postgres: failed to open --postgres-ca-file '/nonexistent/ca.pem': No such file "
       "or directory"},
      {"missing, require", PostgresSslMode::Require, "/nonexistent/ca.pem",
       "failed to connect to postgres: failed to open --postgres-ca-file '/nonexistent/ca.pem': No such file "
       "or directory"},
      {"missing, disable: never opened", PostgresSslMode::Disable, "/nonexistent/ca.pem",
       "failed to connect to postgres: non-tls connect error: connection to server on socket"},
      {"bad base64", PostgresSslMode::Prefer, bad_base64.string(),
       "failed to connect to postgres: failed to parse PEM cert in '" + bad_base64.string() + "': "},
      {"block without end", PostgresSslMode::Require, no_end.string(),
       "failed to connect to postgres: failed to parse PEM cert in '" + no_end.string() + "': "},
      {"a directory", PostgresSslMode::Prefer, dir_.string(),
       "failed to connect to postgres: failed to parse PEM cert in '" + dir_.string() + "': Is a directory"},
      // A file without any block adds nothing and is no error: the connection is tried.
      {"empty file", PostgresSslMode::Prefer, empty.string(), socket_failure},
      {"text without blocks", PostgresSslMode::Require, prose.string(), socket_failure},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string got = failure(kNoServer, r.mode, r.ca);
    EXPECT_EQ(got.substr(0, r.expected_prefix.size()), r.expected_prefix) << got;
    // A prefix ending in ": " promises an embedded lower error. For example, "failed to parse PEM
    // cert in '…': " must be followed by at least one more character.
    if (r.expected_prefix.ends_with(": ")) {
      EXPECT_GT(got.size(), r.expected_prefix.size()) << "no lower error text";
    }
  }
  // No export was started, and the scratch file of trusted roots is gone.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ExportWithoutServer, FailedConnectionsWithoutADeclineNeverRetryInClear) {
  // prefer retries without TLS only after a server declined TLS; an unreachable server did not.
  std::string got = failure(kNoServer, PostgresSslMode::Prefer, std::nullopt);
  // rfind with position 0 matches only at the start, so this is a starts-with check.
  EXPECT_EQ(got.rfind("failed to connect to postgres: tls connect error: connection to server on socket", 0),
            0u)
      << got;
  EXPECT_EQ(got.find("non-tls"), std::string::npos) << got;
  EXPECT_EQ(got.find('\n'), std::string::npos) << "messages are one line";
}

TEST_F(ExportWithoutServer, ConnectionStringsAreNeverQuoted) {
  // The client library's parse errors quote pieces of the string: here the password.
  const char* secret = "hunter2secret";
  // Each string is malformed so that a parse error could quote the secret: a bad percent escape in
  // the URI, a stray word after the password, and an unterminated quote.
  const std::string strings[] = {
      std::string("postgresql://user:%zz") + secret + "@localhost/db",
      std::string("host=localhost password=abc ") + secret,
      std::string("host=localhost password='") + secret,
  };
  for (const std::string& s : strings) {
    // Parsing fails the same way in every mode, so all three are checked.
    for (PostgresSslMode mode :
         {PostgresSslMode::Disable, PostgresSslMode::Prefer, PostgresSslMode::Require}) {
      std::string got = failure(s, mode, std::nullopt);
      EXPECT_NE(got.find("invalid connection string"), std::string::npos) << got;
      EXPECT_EQ(got.find(secret), std::string::npos) << got;
      // Searching for "hunter2" as well also catches a message that quotes only part of the
      // secret.
      EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
    }
  }
  // This is the control case: a well-formed string whose connection fails must not be reported as
  // an invalid connection string, so the checks above cannot pass for every failure.
  EXPECT_EQ(failure("host=localhost port=1", PostgresSslMode::Disable, std::nullopt)
                .find("invalid connection string"),
            std::string::npos);
}

}  // namespace
}  // namespace tallowmere::inputs
