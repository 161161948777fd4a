#!/usr/bin/env python3
"""Starts and stops the throwaway PostgreSQL 15 servers that the tests talk to.

    server.py start --state-dir DIR     initdb, certificates, roles; writes DIR/state.env
    server.py stop  --state-dir DIR     stops the servers and removes their data directories

Two servers run from one initdb on loopback, each on a free port:
  - "tls": TLS on, with a server certificate for localhost and 127.0.0.1 issued by a CA made with
    openssl at start-up; it also asks for (but never requires) client certificates from that CA,
    so a test can see whether the client sent one;
  - "plain": TLS off, so the client meets a server that declines TLS.
Both listen on 127.0.0.1 and on a Unix socket in a directory that only the server's user (and
root) can enter. Logins over TCP use passwords: role tm_scram with a SCRAM-SHA-256 verifier and
role tm_md5 with an MD5 hash (the md5 method then runs the MD5 exchange). The superuser tm_admin
may log in without a password over the private Unix socket only; the tests run psql that way to
produce the reference COPY output.

The server refuses to run as root, so when this script runs as root it runs initdb and the
server as the "postgres" user; as an ordinary user it runs them as that user.

state.env holds one NAME=value line per fact the tests need (ports, paths, connection strings
with the generated passwords of this throwaway server). run_case.py turns each into a {NAME}
placeholder.
"""

import argparse
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PG_VERSION = "15"


def pg_bindir():
    candidates = []
    try:
        out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True, check=True)
        candidates.append(out.stdout.strip())
    except (OSError, subprocess.CalledProcessError):
        pass
    candidates.append(f"/usr/lib/postgresql/{PG_VERSION}/bin")
    for d in candidates:
        if os.path.exists(os.path.join(d, "initdb")) and os.path.exists(os.path.join(d, "pg_ctl")):
            return d
    raise SystemExit("server.py: no PostgreSQL server binaries (initdb, pg_ctl) found; "
                     "run scripts/install-deps")


class Runner:
    """Runs server programs as the server's user: "postgres" when we are root, else ourselves."""

    def __init__(self):
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            self.uid, self.gid, self.home = pw.pw_uid, pw.pw_gid, pw.pw_dir
        else:
            self.uid, self.gid, self.home = None, None, None

    def chown(self, path):
        if self.uid is not None:
            os.chown(path, self.uid, self.gid)

    def run(self, argv, **kw):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
               "TZ": "UTC"}
        extra = {}
        if self.uid is not None:
            extra = {"user": self.uid, "group": self.gid, "extra_groups": []}
            env["HOME"] = self.home
        else:
            env["HOME"] = os.environ.get("HOME", "/")
        return subprocess.run(argv, env=env, cwd="/", check=True, capture_output=True, text=True,
                              **extra, **kw)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(d):
    """A test CA, a server certificate for localhost/127.0.0.1, a client certificate, and a
    second CA that has never signed anything (a trust root that does not verify the server)."""
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    client_ext = os.path.join(d, "client.ext")
    with open(client_ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=clientAuth\n")
    for name in ("ca", "other_ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
                "-subj", f"/CN=tallowmere test {name}", "-keyout", f"{name}.key", "-out", f"{name}.crt",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr", cwd=d)
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-sha256", "-extfile", ext, "-out", "server.crt", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=tm_scram",
            "-keyout", "client.key", "-out", "client.csr", cwd=d)
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-sha256", "-extfile", client_ext, "-out", "client.crt", cwd=d)
    os.chmod(os.path.join(d, "client.key"), 0o600)
    # A CA file that also holds a private key block: the key must be ignored.
    with open(os.path.join(d, "ca_with_key.pem"), "w") as out:
        for part in ("other_ca.key", "ca.crt"):
            with open(os.path.join(d, part)) as f:
                out.write(f.read())


def write_conf(datadir, sockdir, tls, certdir):
    lines = [
        "listen_addresses = '127.0.0.1'",
        f"unix_socket_directories = '{sockdir}'",
        "unix_socket_permissions = 0700",
        "max_connections = 60",
        "shared_buffers = 16MB",
        "fsync = off",
        "synchronous_commit = off",
        "full_page_writes = off",
        "logging_collector = off",
        "log_min_messages = warning",
        "password_encryption = 'scram-sha-256'",
        "timezone = 'UTC'",
    ]
    if tls:
        lines += [
            "ssl = on",
            f"ssl_cert_file = '{certdir}/server.crt'",
            f"ssl_key_file = '{certdir}/server.key'",
            f"ssl_ca_file = '{certdir}/ca.crt'",
        ]
    else:
        lines.append("ssl = off")
    with open(os.path.join(datadir, "postgresql.auto.conf"), "a") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(datadir, "pg_hba.conf"), "w") as f:
        f.write("local all tm_admin                trust\n"
                "local all all                     scram-sha-256\n"
                "host  all tm_md5    127.0.0.1/32  md5\n"
                "host  all all       127.0.0.1/32  scram-sha-256\n")


def read_state(state_file):
    state = {}
    if os.path.exists(state_file):
        with open(state_file) as f:
            for line in f:
                k, eq, v = line.rstrip("\n").partition("=")
                if eq:
                    state[k] = v
    return state


def stop(state_dir):
    state_file = os.path.join(state_dir, "state.env")
    state = read_state(state_file)
    runner = Runner()
    bindir = state.get("pg_bin") or pg_bindir()
    for key in ("pg_tls_datadir", "pg_plain_datadir"):
        datadir = state.get(key)
        if not datadir or not os.path.isdir(datadir):
            continue
        try:
            runner.run([os.path.join(bindir, "pg_ctl"), "stop", "-D", datadir, "-m", "immediate", "-w"])
        except subprocess.CalledProcessError:
            # Not running (or already gone): fall back to the pid file, if any.
            pidfile = os.path.join(datadir, "postmaster.pid")
            if os.path.exists(pidfile):
                try:
                    with open(pidfile) as f:
                        os.kill(int(f.readline().strip()), signal.SIGQUIT)
                except (OSError, ValueError):
                    pass
    top = state.get("pg_top")
    if top and os.path.isdir(top):
        shutil.rmtree(top, ignore_errors=True)
    if os.path.exists(state_file):
        os.remove(state_file)


def start(state_dir):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)  # a server left behind by an interrupted run
    bindir = pg_bindir()
    runner = Runner()

    # Certificates the tests read live in the state directory; the server's own copies live in
    # its data area, owned by the server's user.
    certdir = os.path.join(state_dir, "certs")
    shutil.rmtree(certdir, ignore_errors=True)
    os.makedirs(certdir)
    make_certificates(certdir)

    top = tempfile.mkdtemp(prefix="tallowmere_pg_")
    os.chmod(top, 0o755)
    runner.chown(top)
    server_certs = os.path.join(top, "certs")
    os.mkdir(server_certs, 0o700)
    for name in ("server.crt", "server.key", "ca.crt"):
        shutil.copy(os.path.join(certdir, name), os.path.join(server_certs, name))
        os.chmod(os.path.join(server_certs, name), 0o600)
        runner.chown(os.path.join(server_certs, name))
    runner.chown(server_certs)

    tls_data = os.path.join(top, "tls")
    plain_data = os.path.join(top, "plain")
    tls_sock = os.path.join(top, "sock_tls")
    plain_sock = os.path.join(top, "sock_plain")
    for d in (tls_sock, plain_sock):
        os.mkdir(d, 0o700)
        runner.chown(d)

    state = {"pg_top": top, "pg_bin": bindir, "pg_tls_datadir": tls_data, "pg_plain_datadir": plain_data}
    write_state(state_dir, state)  # so that stop() can clean up even if the start fails below

    runner.run([os.path.join(bindir, "initdb"), "-D", tls_data, "-U", "tm_admin", "--auth-local=trust",
                "--auth-host=reject", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"])
    shutil.copytree(tls_data, plain_data, symlinks=True)
    if runner.uid is not None:
        for root, dirs, files in os.walk(plain_data):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), runner.uid, runner.gid)
        os.chown(plain_data, runner.uid, runner.gid)

    scram_pw = secrets.token_hex(12)
    md5_pw = secrets.token_hex(12)
    servers = {}
    for name, datadir, sock, tls in (("tls", tls_data, tls_sock, True), ("plain", plain_data, plain_sock, False)):
        write_conf(datadir, sock, tls, server_certs)
        for attempt in range(5):
            port = free_port()
            with open(os.path.join(datadir, "postgresql.auto.conf"), "a") as f:
                f.write(f"port = {port}\n")
            try:
                runner.run([os.path.join(bindir, "pg_ctl"), "start", "-D", datadir, "-w", "-t", "60",
                            "-l", os.path.join(top, f"{name}.log")])
                break
            except subprocess.CalledProcessError as e:
                if attempt == 4:
                    log = ""
                    try:
                        with open(os.path.join(top, f"{name}.log")) as f:
                            log = f.read()
                    except OSError:
                        pass
                    raise SystemExit(f"server.py: the {name} server did not start:\n{e.stderr}\n{log}")
                time.sleep(0.2)
        servers[name] = (port, sock)

    psql = os.path.join(bindir, "psql")
    for name, (port, sock) in servers.items():
        def sql(db, text):
            runner.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", sock, "-p", str(port),
                        "-U", "tm_admin", "-d", db, "-c", text])
        sql("postgres", "SET password_encryption = 'scram-sha-256';"
                        f"CREATE ROLE tm_scram LOGIN PASSWORD '{scram_pw}';"
                        "SET password_encryption = 'md5';"
                        f"CREATE ROLE tm_md5 LOGIN PASSWORD '{md5_pw}';")
        sql("postgres", "CREATE DATABASE tm OWNER tm_scram")

    tls_port, _ = servers["tls"]
    plain_port, _ = servers["plain"]
    state.update({
        "pg_host": "127.0.0.1",
        "pg_port": str(tls_port),
        "pg_plain_port": str(plain_port),
        "pg_socket_dir": tls_sock,
        "pg_plain_socket_dir": plain_sock,
        "pg_ca": os.path.join(certdir, "ca.crt"),
        "pg_other_ca": os.path.join(certdir, "other_ca.crt"),
        "pg_ca_with_key": os.path.join(certdir, "ca_with_key.pem"),
        "pg_client_cert": os.path.join(certdir, "client.crt"),
        "pg_client_key": os.path.join(certdir, "client.key"),
        "pg_scram_password": scram_pw,
        "pg_md5_password": md5_pw,
        "pg_url": f"postgresql://tm_scram:{scram_pw}@localhost:{tls_port}/tm",
        "pg_url_ip": f"postgresql://tm_scram:{scram_pw}@127.0.0.1:{tls_port}/tm",
        "pg_url_md5": f"postgresql://tm_md5:{md5_pw}@localhost:{tls_port}/tm",
        "pg_url_plain": f"postgresql://tm_scram:{scram_pw}@localhost:{plain_port}/tm",
        "pg_url_socket": f"host={tls_sock} port={tls_port} user=tm_scram password={scram_pw} dbname=tm",
        "pg_admin": f"host={tls_sock} port={tls_port} user=tm_admin dbname=tm",
        "pg_plain_admin": f"host={plain_sock} port={plain_port} user=tm_admin dbname=tm",
    })
    write_state(state_dir, state)


def write_state(state_dir, state):
    path = os.path.join(state_dir, "state.env")
    tmp = path + ".new"
    with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        for k, v in state.items():
            f.write(f"{k}={v}\n")
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["start", "stop"])
    ap.add_argument("--state-dir", required=True)
    opts = ap.parse_args()
    state_dir = os.path.abspath(opts.state_dir)
    if opts.action == "start":
        try:
            start(state_dir)
        except BaseException:
            stop(state_dir)
            raise
    else:
        stop(state_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
