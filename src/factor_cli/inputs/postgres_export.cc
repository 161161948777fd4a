#include "factor_cli/inputs/postgres_export.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/numbers.h"
#include "base/signals.h"
#include "base/tempfile.h"
#include "base/utf8.h"

namespace tallowmere::inputs {

namespace {

using base::Error;
using base::fmt;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Messages

// The client library's messages end in a line feed and may span lines ("...failed: ...\n\tIs
// the server running...?"). Our messages are single lines: the lines are trimmed and joined.
std::string one_line(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = base::trim(text.substr(0, nl));
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string connection_error(const PGconn* conn) {
  if (conn == nullptr) return "out of memory";
  std::string text = one_line(PQerrorMessage(conn));
  return text.empty() ? "unknown error" : text;
}

// "ERROR: division by zero": the severity and the primary message of a server error, with its
// detail when there is one; falls back to the connection's message for client-side failures.
std::string result_error(const PGresult* res, const PGconn* conn) {
  if (res != nullptr) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr && primary[0] != '\0') {
      const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
      std::string text = severity != nullptr ? std::string(severity) + ": " + primary : std::string(primary);
      if (const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL))
        text += " (" + std::string(detail) + ")";
      return one_line(text);
    }
    std::string text = one_line(PQresultErrorMessage(res));
    if (!text.empty()) return text;
  }
  return connection_error(conn);
}

// ---------------------------------------------------------------------------------------------
// Trusted roots

std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "unknown error";
  } else {
    text = "unknown error";
  }
  ERR_clear_error();
  return text;
}

// The DER bytes of every certificate, each kept once, in the order first seen.
class RootStore {
 public:
  void add_der(const unsigned char* der, long len) {
    if (len <= 0) return;
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    if (seen_.contains(bytes)) return;  // trust stores list most certificates more than once
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, len);
    if (cert == nullptr || p != der + len) {
      // Not a certificate the TLS library can use: skipped, like the trust store's odd entries.
      X509_free(cert);
      ERR_clear_error();
      return;
    }
    X509_free(cert);
    seen_.insert(bytes);
    certs_.push_back(std::move(bytes));
  }

  bool empty() const { return certs_.empty(); }

  // The certificates as one PEM bundle.
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    TM_CHECK(bio != nullptr);
    for (const std::string& der : certs_) {
      int ok = PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<long>(der.size()));
      TM_CHECK(ok > 0);
    }
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> certs_;
};

// Reads the PEM blocks of `bytes` in order: certificate blocks go to the store, other blocks
// (keys, parameters, CRLs) are ignored, text between blocks is ignored. Returns the error text
// of the first block that cannot be read, or nothing.
std::optional<std::string> add_pem_certificates(std::string_view bytes, RootStore& store) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                &BIO_free);
  TM_CHECK(bio != nullptr);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further block: the end of the text
        return std::nullopt;
      }
      return openssl_error_text();
    }
    if (std::strcmp(name, PEM_STRING_X509) == 0) store.add_der(data, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// A whole file, or the errno of the open or of the read that failed.
struct FileBytes {
  std::optional<std::string> bytes;
  int open_errno = 0;
  int read_errno = 0;
};

FileBytes read_whole(const fs::path& path) {
  FileBytes out;
  try {
    out.bytes = base::read_file(path);
  } catch (const base::SystemError& e) {
    (e.action() == base::FileAction::Open ? out.open_errno : out.read_errno) = e.errnum();
  }
  return out;
}

// Every regular file of a certificate directory, in byte order of the names.
void add_directory_roots(const std::string& dir, RootStore& store,
                         std::set<std::pair<dev_t, ino_t>>& files_read) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path p = base::join_path(dir, name);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Hashed certificate directories hold links to files that are also listed by name.
    if (!files_read.insert({st.st_dev, st.st_ino}).second) continue;
    if (FileBytes f = read_whole(p); f.bytes) add_pem_certificates(*f.bytes, store);
  }
}

// The operating system's trust store. Anything that cannot be read is skipped silently: a
// missing bundle or a stray file in a certificate directory must not stop a connection whose
// server is trusted through --postgres-ca-file.
void add_system_roots(RootStore& store) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  fs::path bundle =
      (file != nullptr && file[0] != '\0') ? fs::path(file) : fs::path(X509_get_default_cert_file());
  std::set<std::pair<dev_t, ino_t>> files_read;
  if (struct stat st{}; ::stat(bundle.c_str(), &st) == 0) files_read.insert({st.st_dev, st.st_ino});
  if (FileBytes f = read_whole(bundle); f.bytes) add_pem_certificates(*f.bytes, store);

  // SSL_CERT_DIR: directories separated by ":", as OpenSSL reads the variable.
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  if (dirs == nullptr) return;
  std::string_view rest = dirs;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) add_directory_roots(dir, store, files_read);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

RootStore build_root_store(const std::optional<std::string>& ca_file) {
  RootStore store;
  add_system_roots(store);
  if (ca_file) {
    FileBytes f = read_whole(*ca_file);
    if (f.open_errno != 0) {
      throw Error(fmt("failed to open --postgres-ca-file '{}': {}", *ca_file, std::strerror(f.open_errno)));
    }
    if (!f.bytes)
      throw Error(fmt("failed to parse PEM cert in '{}': {}", *ca_file, std::strerror(f.read_errno)));
    if (std::optional<std::string> bad = add_pem_certificates(*f.bytes, store)) {
      throw Error(fmt("failed to parse PEM cert in '{}': {}", *ca_file, *bad));
    }
  }
  return store;
}

// The roots as a private scratch file for the client library; removed when this goes away.
class RootFile {
 public:
  explicit RootFile(const RootStore& store) {
    std::optional<base::ExclusiveFile> file;
    try {
      file.emplace(base::ExclusiveFile::create_unique("tallowmere_pg_roots_", ".pem"));
    } catch (const Error& e) {
      throw Error(fmt("failed to create a temporary file for the trusted root certificates in '{}': {}",
                      base::temp_dir().string(), e.message()));
    }
    path_ = file->path();
    try {
      file->write(store.pem());
      // The file stays until this goes away, the connection being made meanwhile; a signal
      // then removes it too.
      guard_ = base::RemoveOnSignal(path_.native());
      file->close();
    } catch (const Error& e) {
      throw Error(
          fmt("failed to write the trusted root certificates to '{}': {}", path_.string(), e.message()));
    }
  }
  ~RootFile() { ::unlink(path_.c_str()); }
  RootFile(const RootFile&) = delete;
  RootFile& operator=(const RootFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  base::RemoveOnSignal guard_;
};

// ---------------------------------------------------------------------------------------------
// Connecting

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

void ignore_notice(void*, const char*) {}

// Whether libpq would read the text as a connection string rather than a database name.
bool looks_like_connection_string(std::string_view s) {
  return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0 ||
         s.find('=') != std::string_view::npos;
}

// Checks that the client library can parse the connection string. Its parse errors quote the
// offending piece of the string, which may be part of a password, so they are never shown.
std::optional<std::string> connection_string_problem(const std::string& connection_string) {
  constexpr std::string_view kInvalid =
      "invalid connection string in --postgres-url or DATABASE_URL (not shown, as it may hold a password)";
  if (connection_string.find('\0') != std::string::npos) return std::string(kInvalid);
  if (!looks_like_connection_string(connection_string)) return std::nullopt;
  char* errmsg = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &errmsg);
  if (errmsg != nullptr) PQfreemem(errmsg);
  if (options == nullptr) return std::string(kInvalid);
  PQconninfoFree(options);
  return std::nullopt;
}

// The seconds of connect_timeout in effect (the connection string or PGCONNECT_TIMEOUT), as
// the client library reads it: at least 2 when set; 0 means wait indefinitely.
int connect_timeout_ms(PGconn* conn) {
  int ms = 0;
  if (PQconninfoOption* opts = PQconninfo(conn)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
        if (std::optional<uint64_t> secs = base::parse_unsigned(base::trim(o->val)); secs && *secs > 0) {
          ms = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(*secs, 2), 86400) * 1000);
        }
      }
    }
    PQconninfoFree(opts);
  }
  return ms;
}

struct Attempt {
  Conn conn;                  // set when the connection is up
  std::string error;          // set when it failed
  bool tls_offered = false;   // a server answered the TLS request with "S"
  bool tls_declined = false;  // a server answered it with "N"
};

// One connection through the client library's non-blocking interface. Driving the steps here
// lets the caller see how the server answered the TLS request, before the library acts on it.
Attempt connect_once(const std::string& connection_string,
                     const std::vector<std::pair<const char*, std::string>>& tls) {
  Attempt a;
  if (std::optional<std::string> problem = connection_string_problem(connection_string)) {
    a.error = *problem;
    return a;
  }
  // The connection string comes first so that the settings after it replace any of its own.
  std::vector<const char*> keys{"dbname"};
  std::vector<const char*> values{connection_string.c_str()};
  for (const auto& [k, v] : tls) {
    keys.push_back(k);
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Conn conn(PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/1));
  if (!conn) {
    a.error = "out of memory";
    return a;
  }
  PQsetNoticeProcessor(conn.get(), &ignore_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    a.error = connection_error(conn.get());
    return a;
  }
  const int timeout_ms = connect_timeout_ms(conn.get());
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      a.error = connection_error(conn.get());
      return a;
    }
    int fd = PQsocket(conn.get());
    if (fd < 0) {
      a.error = connection_error(conn.get());
      return a;
    }
    pollfd p{fd, static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int ready = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      a.error = std::strerror(errno);
      return a;
    }
    if (ready == 0) {
      a.error = "timeout expired";
      return a;
    }
    // The server's one-byte answer to the TLS request is still unread: look at it without
    // taking it. "S" means the server speaks TLS, so its certificate decides; "N" declines.
    if (st == PGRES_POLLING_READING && PQstatus(conn.get()) == CONNECTION_SSL_STARTUP &&
        !PQsslInUse(conn.get())) {
      char answer = 0;
      if (::recv(fd, &answer, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
        if (answer == 'S') a.tls_offered = true;
        if (answer == 'N') a.tls_declined = true;
      }
    }
    st = PQconnectPoll(conn.get());
  }
  a.conn = std::move(conn);
  return a;
}

// Never a client certificate: the library would otherwise send ~/.postgresql/postgresql.crt
// (or PGSSLCERT). No file can exist below /dev/null, and a missing certificate file is how the
// library is told that there is none.
constexpr const char* kNoClientCertificate = "/dev/null/tallowmere-sends-no-client-certificate";

std::vector<std::pair<const char*, std::string>> plain_settings() {
  return {{"sslmode", "disable"}, {"gssencmode", "disable"}};
}

std::vector<std::pair<const char*, std::string>> tls_settings(const RootFile& roots) {
  // verify-full: the chain must lead to one of our roots and the certificate must name the host.
  // GSSAPI encryption is switched off so that TLS is the only encryption a session can have.
  return {{"sslmode", "verify-full"},
          {"sslrootcert", roots.path().string()},
          {"sslcert", kNoClientCertificate},
          {"sslkey", kNoClientCertificate},
          {"gssencmode", "disable"}};
}

constexpr std::string_view kNoRoots =
    "no trusted root certificates: the system trust store is empty and --postgres-ca-file adds none";

Conn connect(const std::string& connection_string, options::PostgresSslMode mode,
             const std::optional<std::string>& ca_file) {
  if (mode == options::PostgresSslMode::Disable) {
    Attempt a = connect_once(connection_string, plain_settings());
    if (!a.conn) throw Error(fmt("non-tls connect error: {}", a.error));
    return std::move(a.conn);
  }

  RootStore store = build_root_store(ca_file);
  Attempt tls;
  {
    RootFile roots(store);
    tls = connect_once(connection_string, tls_settings(roots));
  }  // the root file is removed here, connected or not
  if (!tls.conn && store.empty() && tls.tls_offered) tls.error = std::string(kNoRoots);

  if (mode == options::PostgresSslMode::Require) {
    if (!tls.conn) throw Error(fmt("tls connect error: {}", tls.error));
    // The client library never uses TLS on a Unix-domain socket, whatever the TLS mode.
    if (!PQsslInUse(tls.conn.get())) {
      throw Error(
          "tls connect error: the connection does not use tls (unix-domain sockets never do) and "
          "--postgres-ssl-mode require needs it");
    }
    return std::move(tls.conn);
  }

  // prefer
  if (tls.conn) return std::move(tls.conn);
  if (tls.tls_offered || !tls.tls_declined) throw Error(fmt("tls connect error: {}", tls.error));
  Attempt plain = connect_once(connection_string, plain_settings());
  if (!plain.conn)
    throw Error(fmt("tls connect error: {}; non-tls connect error: {}", tls.error, plain.error));
  return std::move(plain.conn);
}

}  // namespace

fs::path export_postgres_query(const std::string& connection_string, std::string_view query,
                               options::PostgresSslMode ssl_mode, const std::optional<std::string>& ca_file) {
  Conn conn;
  try {
    conn = connect(connection_string, ssl_mode, ca_file);
  } catch (const Error& e) {
    throw Error(fmt("failed to connect to postgres: {}", e.message()));
  }

  std::string_view trimmed = base::trim(query);
  if (trimmed.find('\0') != std::string_view::npos) {
    // The client library reads the statement up to the first NUL byte: it would run a different
    // query from the one given.
    throw Error("failed to run COPY export for query: the query contains a NUL byte");
  }
  std::string sql = fmt("COPY ({}) TO STDOUT WITH (FORMAT CSV, HEADER TRUE)", trimmed);
  Result started(PQexec(conn.get(), sql.c_str()));
  if (!started || PQresultStatus(started.get()) != PGRES_COPY_OUT) {
    throw Error(fmt("failed to run COPY export for query: {}", result_error(started.get(), conn.get())));
  }

  fs::path path = base::stamped_temp_path("tallowmere_analyze_", base::unix_millis_now(), ".csv");
  std::optional<base::ExclusiveFile> file;
  try {
    file.emplace(base::ExclusiveFile::create(path));
  } catch (const Error& e) {
    throw Error(fmt("failed to create temporary csv '{}': {}", path.string(), e.message()));
  }

  auto fail = [](std::string_view why) { return Error(fmt("failed writing postgres result csv: {}", why)); };
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(conn.get(), &buf, /*async=*/0);
    if (n == -1) break;  // the server ended the copy; how it ended is in the result below
    if (n < 0 || buf == nullptr) throw fail(connection_error(conn.get()));
    std::unique_ptr<char, decltype(&PQfreemem)> owned(buf, &PQfreemem);
    try {
      file->write(std::string_view(buf, static_cast<size_t>(n)));
    } catch (const Error& e) {
      throw fail(e.message());
    }
  }
  // A statement that fails part-way (a division by zero at some row) ends the copy stream like a
  // finished one; only the final result tells them apart.
  Result finished(PQgetResult(conn.get()));
  if (!finished || PQresultStatus(finished.get()) != PGRES_COMMAND_OK) {
    throw fail(result_error(finished.get(), conn.get()));
  }
  while (Result extra{PQgetResult(conn.get())}) {
    if (PQresultStatus(extra.get()) != PGRES_COMMAND_OK) throw fail(result_error(extra.get(), conn.get()));
  }
  try {
    file->close();
  } catch (const Error& e) {
    throw fail(e.message());
  }
  return path;
}

}  // namespace tallowmere::inputs
