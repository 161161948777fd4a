// The PostgreSQL export: runs one query as "COPY (...) TO STDOUT WITH (FORMAT CSV, HEADER TRUE)"
// and stores its output, unchanged, in a new CSV file in the temporary directory.
//
// Connection and TLS, by --postgres-ssl-mode:
//   - disable: one plain connection; the CA file is never opened.
//   - require: one TLS connection. The server's certificate must chain to a trusted root and
//     name the host of the connection string. A connection without TLS is refused even where the
//     client library would allow it (a Unix-domain socket).
//   - prefer: a TLS connection as for require; only when the server declines TLS is a second,
//     plain connection made. A server that offers TLS and fails the certificate check fails the
//     export: falling back to a plain connection then would hand the data and the login to
//     whoever presented the bad certificate.
// Trusted roots are the system trust store (the file named by SSL_CERT_FILE, else the system
// bundle, plus the directories of SSL_CERT_DIR when set) and the certificates of the CA file.
// They are written to a private 0600 scratch file for the client library, which takes one root
// file, and that file is removed as soon as the connection is made or has failed. No client
// certificate is ever sent. The TLS settings of --postgres-ssl-mode replace any that the
// connection string itself carries (sslmode, sslrootcert, sslcert, sslkey); its other
// parameters (host, port, database, user, password, ...) apply as written.
//
// Callers may rely on:
//   - the connection string and its password appear in no message, log or file; a connection
//     string the client library cannot parse is reported without quoting it;
//   - the file is "tallowmere_analyze_{milliseconds}.csv" in the temporary directory, created
//     exclusively with mode 0600 (an existing file of that name is an error, never overwritten);
//   - a COPY that fails part-way is an error ("failed writing postgres result csv: ..."), never a
//     truncated file reported as success; the partial file is left in place;
//   - every failure throws `base::Error` with one message that embeds the lower error's text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "factor_cli/options/value_sets.h"

namespace tallowmere::inputs {

std::filesystem::path export_postgres_query(const std::string& connection_string, std::string_view query,
                                            options::PostgresSslMode ssl_mode,
                                            const std::optional<std::string>& ca_file);

}  // namespace tallowmere::inputs
