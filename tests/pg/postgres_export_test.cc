// The PostgreSQL export against real servers: one with TLS (certificate from a test CA) and one
// without. Every successful export is compared byte for byte with psql's own COPY output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/tempfile.h"
#include "factor_cli/inputs/postgres_export.h"
#include "pg_test_support.h"

namespace tallowmere::pgtest {
namespace {

using options::PostgresSslMode;

// Cells that CSV must quote (commas, quotes, line breaks), NULL next to empty text, numbers,
// dates, booleans and text outside ASCII.
const std::string kDataQuery =
    "select * from (values "
    "(1, 'plain', 10.5::numeric, date '2024-03-15', true), "
    "(2, 'comma, inside', -3, date '2024-02-29', false), "
    "(3, 'quote \"inside\"', null, null, null), "
    "(4, E'line\\nbreak', 0, date '2023-12-31', true), "
    "(5, '', 1e20, date '2024-01-01', false), "
    "(6, '\xc3\xbc" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x9c\x93', 0.000001, date '2024-03-01', true)"
    ") as t(id, label, amount, order_date, flag)";

const std::string kTlsInUse = "select ssl from pg_stat_ssl where pid = pg_backend_pid()";

class PgExport : public PgTest {
 protected:
  // Exports and returns the file's content; checks the file's name, place and mode, and that the
  // scratch file of trusted roots did not outlive the connection.
  std::string export_ok(const std::string& connection, const std::string& query, PostgresSslMode mode,
                        const std::optional<std::string>& ca) {
    std::vector<std::string> before = temp_files();
    fs::path path;
    try {
      path = inputs::export_postgres_query(connection, query, mode, ca);
    } catch (const base::Error& e) {
      ADD_FAILURE() << "export failed: " << e.message();
      return "";
    }
    EXPECT_EQ(path.parent_path(), tmp());
    std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("tallowmere_analyze_", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".csv")) << name;
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> after = temp_files();
    EXPECT_EQ(after.size(), before.size() + 1) << "only the export may be left in the temporary directory";
    return slurp(path);
  }

  // The failure message; the test fails when the export succeeds. No CSV file may be left.
  std::string export_error(const std::string& connection, const std::string& query, PostgresSslMode mode,
                           const std::optional<std::string>& ca) {
    try {
      inputs::export_postgres_query(connection, query, mode, ca);
    } catch (const base::Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "the export succeeded";
    return "";
  }

  static std::string with_password(const std::string& user, const std::string& password, const std::string& port) {
    return "postgresql://" + user + ":" + password + "@localhost:" + port + "/tm";
  }
};

TEST_F(PgExport, TrustedCaInEveryModeMatchesPsql) {
  const std::string expected = psql_copy(kDataQuery);
  ASSERT_NE(expected, "");
  struct Row {
    PostgresSslMode mode;
    const char* url_key;
    const char* tls;
  };
  const Row rows[] = {
      {PostgresSslMode::Disable, "pg_url", "ssl\nf\n"},
      {PostgresSslMode::Prefer, "pg_url", "ssl\nt\n"},
      {PostgresSslMode::Require, "pg_url", "ssl\nt\n"},
      // By address: the certificate names 127.0.0.1 too.
      {PostgresSslMode::Prefer, "pg_url_ip", "ssl\nt\n"},
      {PostgresSslMode::Require, "pg_url_ip", "ssl\nt\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(options::name(r.mode)) + " " + r.url_key);
    EXPECT_EQ(export_ok(pg(r.url_key), kDataQuery, r.mode, pg("pg_ca")), expected);
    EXPECT_EQ(export_ok(pg(r.url_key), kTlsInUse, r.mode, pg("pg_ca")), r.tls);
  }
}

TEST_F(PgExport, CertificateThatDoesNotVerifyFailsWithoutFallingBackToPlain) {
  // This server also accepts plain connections (disable works above), so a fallback would
  // succeed: the failure proves that none happens.
  const std::string wrong_host = "host=tallowmere.invalid hostaddr=127.0.0.1 port=" + pg("pg_port") +
                                 " user=tm_scram password=" + pg("pg_scram_password") + " dbname=tm";
  struct Row {
    const char* name;
    PostgresSslMode mode;
    std::string connection;
    std::optional<std::string> ca;
    const char* reason;
  };
  const Row rows[] = {
      {"prefer, system roots only", PostgresSslMode::Prefer, pg("pg_url"), std::nullopt, "certificate verify failed"},
      {"require, system roots only", PostgresSslMode::Require, pg("pg_url"), std::nullopt, "certificate verify failed"},
      {"prefer, another CA", PostgresSslMode::Prefer, pg("pg_url"), pg("pg_other_ca"), "certificate verify failed"},
      {"require, another CA", PostgresSslMode::Require, pg("pg_url"), pg("pg_other_ca"), "certificate verify failed"},
      {"prefer, wrong host name", PostgresSslMode::Prefer, wrong_host, pg("pg_ca"), "does not match host name"},
      {"require, wrong host name", PostgresSslMode::Require, wrong_host, pg("pg_ca"), "does not match host name"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.ca) {
      env_.set("SSL_CERT_FILE", "/dev/null");
    } else {
      env_.unset("SSL_CERT_FILE");  // the machine's own trust store, which knows nothing of the test CA
    }
    std::string got = export_error(r.connection, "select 1", r.mode, r.ca);
    EXPECT_EQ(got.rfind("failed to connect to postgres: tls connect error: ", 0), 0u) << got;
    EXPECT_NE(got.find(r.reason), std::string::npos) << got;
    EXPECT_EQ(got.find("non-tls"), std::string::npos) << got;
    EXPECT_EQ(got.find(pg("pg_scram_password")), std::string::npos) << got;
  }
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(PgExport, ServerWithoutTls) {
  const std::string expected = psql_copy(kDataQuery, "pg_plain_admin");
  EXPECT_EQ(export_ok(pg("pg_url_plain"), kDataQuery, PostgresSslMode::Prefer, pg("pg_ca")), expected);
  EXPECT_EQ(export_ok(pg("pg_url_plain"), kTlsInUse, PostgresSslMode::Prefer, std::nullopt), "ssl\nf\n");
  EXPECT_EQ(export_ok(pg("pg_url_plain"), kDataQuery, PostgresSslMode::Disable, std::nullopt), expected);
  std::string got = export_error(pg("pg_url_plain"), "select 1", PostgresSslMode::Require, pg("pg_ca"));
  EXPECT_EQ(got.rfind("failed to connect to postgres: tls connect error: connection to server at", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("failed: server does not support SSL, but SSL was required")) << got;
}

TEST_F(PgExport, RequireRefusesAUnixSocket) {
  EXPECT_EQ(export_error(pg("pg_url_socket"), "select 1", PostgresSslMode::Require, pg("pg_ca")),
            "failed to connect to postgres: tls connect error: the connection does not use tls (unix-domain "
            "sockets never do) and --postgres-ssl-mode require needs it");
  // prefer and disable accept the socket as it is.
  EXPECT_EQ(export_ok(pg("pg_url_socket"), kTlsInUse, PostgresSslMode::Prefer, pg("pg_ca")), "ssl\nf\n");
  EXPECT_EQ(export_ok(pg("pg_url_socket"), kTlsInUse, PostgresSslMode::Disable, std::nullopt), "ssl\nf\n");
}

TEST_F(PgExport, ScramAndMd5Logins) {
  const std::string who = "select current_user as who";
  EXPECT_EQ(export_ok(pg("pg_url"), who, PostgresSslMode::Require, pg("pg_ca")), "who\ntm_scram\n");
  EXPECT_EQ(export_ok(pg("pg_url_md5"), who, PostgresSslMode::Require, pg("pg_ca")), "who\ntm_md5\n");
  EXPECT_EQ(export_ok(pg("pg_url_md5"), who, PostgresSslMode::Disable, std::nullopt), "who\ntm_md5\n");

  // A wrong password is reported by the server; the password itself appears nowhere.
  const std::string wrong = "Wr0ngPassw0rd-7f3a";
  for (const char* user : {"tm_scram", "tm_md5"}) {
    for (PostgresSslMode mode : {PostgresSslMode::Disable, PostgresSslMode::Prefer}) {
      std::string got = export_error(with_password(user, wrong, pg("pg_port")), who, mode, pg("pg_ca"));
      EXPECT_NE(got.find("password authentication failed for user \"" + std::string(user) + "\""), std::string::npos)
          << got;
      EXPECT_EQ(got.find(wrong), std::string::npos) << got;
      EXPECT_EQ(got.find("postgresql://"), std::string::npos) << got;
    }
  }
}

TEST_F(PgExport, QueryText) {
  // Blank lines and spaces around the query are trimmed; the rest is sent as written.
  EXPECT_EQ(export_ok(pg("pg_url"), "\n\n  \t" + kDataQuery + "  \n\n", PostgresSslMode::Require, pg("pg_ca")),
            psql_copy(kDataQuery));
  // A trailing ";" stays inside the parentheses and breaks the statement.
  EXPECT_EQ(export_error(pg("pg_url"), "select 1 as a;", PostgresSslMode::Require, pg("pg_ca")),
            "failed to run COPY export for query: ERROR: syntax error at or near \";\"");
  EXPECT_EQ(temp_files().size(), 1u) << "a copy that never started writes no file";
  // No rows: the header line alone.
  const std::string empty = "select 1 as a, 'x' as b where false";
  EXPECT_EQ(psql_copy(empty), "a,b\n");
  EXPECT_EQ(export_ok(pg("pg_url"), empty, PostgresSslMode::Require, pg("pg_ca")), "a,b\n");
  // A large result streams through unchanged.
  const std::string big = "select i, md5(i::text) as h, i * 0.5 as half from generate_series(1, 200000) as i";
  EXPECT_EQ(export_ok(pg("pg_url"), big, PostgresSslMode::Require, pg("pg_ca")), psql_copy(big));
}

TEST_F(PgExport, CopyThatFailsPartWayIsAnErrorNotATruncatedFile) {
  const char* queries[] = {
      "select i, 10 / (5 - i) as q from generate_series(1, 10) as i",
      // Far enough into the result that rows have already been written when the error comes.
      "select i, repeat('x', 100) as pad, 1 / (i - 50000) as q from generate_series(1, 100000) as i",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    fs::remove_all(tmp());
    fs::create_directory(tmp());
    EXPECT_EQ(export_error(pg("pg_url"), query, PostgresSslMode::Require, pg("pg_ca")),
              "failed writing postgres result csv: ERROR: division by zero");
    // The partial file is removed: left behind, it would read like a complete export.
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(PgExport, CaFiles) {
  const std::string expected = "a\n1\n";
  // A private key block before the certificate is ignored; the certificate is trusted.
  EXPECT_EQ(export_ok(pg("pg_url"), "select 1 as a", PostgresSslMode::Prefer, pg("pg_ca_with_key")), expected);
  EXPECT_EQ(export_ok(pg("pg_url"), "select 1 as a", PostgresSslMode::Require, pg("pg_ca_with_key")), expected);
  // A CA file that does not exist: never opened with disable, an error with prefer.
  EXPECT_EQ(export_ok(pg("pg_url"), "select 1 as a", PostgresSslMode::Disable, "/nonexistent/ca.pem"), expected);
  EXPECT_EQ(export_error(pg("pg_url"), "select 1 as a", PostgresSslMode::Prefer, "/nonexistent/ca.pem"),
            "failed to connect to postgres: failed to open --postgres-ca-file '/nonexistent/ca.pem': "
            "No such file or directory");
}

TEST_F(PgExport, SystemTrustStoreFromTheEnvironment) {
  // The CA as the whole system bundle.
  env_.set("SSL_CERT_FILE", pg("pg_ca"));
  env_.unset("SSL_CERT_DIR");
  EXPECT_EQ(export_ok(pg("pg_url"), "select 1 as a", PostgresSslMode::Require, std::nullopt), "a\n1\n");

  // The CA in a certificate directory, next to a file that holds no certificate.
  fs::path certdir = dir_ / "certs";
  fs::create_directory(certdir);
  fs::copy_file(pg("pg_ca"), certdir / "test-ca.pem");
  { std::ofstream(certdir / "README") << "not a certificate\n"; }
  env_.set("SSL_CERT_FILE", "/nonexistent/bundle.pem");
  env_.set("SSL_CERT_DIR", "/nonexistent/dir:" + certdir.string());
  EXPECT_EQ(export_ok(pg("pg_url"), "select 1 as a", PostgresSslMode::Require, std::nullopt), "a\n1\n");

  // No root at all: a server that offers TLS cannot be verified; one that declines is fine.
  env_.set("SSL_CERT_FILE", "/dev/null");
  env_.unset("SSL_CERT_DIR");
  EXPECT_EQ(export_error(pg("pg_url"), "select 1", PostgresSslMode::Prefer, std::nullopt),
            "failed to connect to postgres: tls connect error: no trusted root certificates: the system trust "
            "store is empty and --postgres-ca-file adds none");
  EXPECT_EQ(export_ok(pg("pg_url_plain"), "select 1 as a", PostgresSslMode::Prefer, std::nullopt), "a\n1\n");
}

TEST_F(PgExport, NeverSendsAClientCertificate) {
  const std::string query = "select client_dn is null as no_client_cert from pg_stat_ssl where pid = pg_backend_pid()";
  env_.set("PGSSLCERT", pg("pg_client_cert"));
  env_.set("PGSSLKEY", pg("pg_client_key"));
  // Control: with these variables the client library does present the certificate.
  const std::string psql_conn = "host=localhost port=" + pg("pg_port") + " user=tm_scram password=" +
                                pg("pg_scram_password") + " dbname=tm sslmode=require";
  EXPECT_EQ(run_capture({pg("pg_bin") + "/psql", "-X", "-q", "-t", "-A", "-d", psql_conn, "-c", query}), "f\n");
  EXPECT_EQ(export_ok(pg("pg_url"), query, PostgresSslMode::Require, pg("pg_ca")), "no_client_cert\nt\n");
  EXPECT_EQ(export_ok(pg("pg_url"), query, PostgresSslMode::Prefer, pg("pg_ca")), "no_client_cert\nt\n");
}

TEST_F(PgExport, AnExistingTemporaryFileIsNeverOverwritten) {
  // Every name the export could pick is taken already.
  NameSquatter squatter(tmp(), "tallowmere_analyze_");
  std::string got = export_error(pg("pg_url"), "select 1 as a", PostgresSslMode::Require, pg("pg_ca"));
  const std::string prefix = "failed to create temporary csv '" + tmp().string() + "/tallowmere_analyze_";
  EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  EXPECT_TRUE(got.ends_with(".csv': File exists")) << got;
  size_t start = prefix.size();
  std::string stamp = got.substr(start, got.find(".csv'") - start);
  EXPECT_EQ(slurp(tmp() / ("tallowmere_analyze_" + stamp + ".csv")), "keep\n");
}

}  // namespace
}  // namespace tallowmere::pgtest
