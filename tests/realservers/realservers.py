#!/usr/bin/env python3
"""Real servers around a group of ctest tests: nginx with TLS and squid.

    realservers.py tls-start STATEDIR --origin-dir HTTPSERVERDIR
    realservers.py proxy-start STATEDIR --origin-dir HTTPSERVERDIR
    realservers.py stop STATEDIR

tls-start makes a test CA and leaves for it at test time (keys stay in
STATEDIR, never in the repository), then starts nginx on 127.0.0.1 with one
port per certificate case. Every case but the redirect passes its requests
on to the Python test server (its folder HTTPSERVERDIR names its port), so
the whole fault grammar works over HTTPS; `/files/` is served by nginx
itself from the test server's root. STATEDIR/ports then holds lines
"case port" and STATEDIR/ca.der the CA for the Windows Root store.

    valid       leaf for localhost, signed by the CA
    expired     the same, its validity ended a year ago
    wronghost   signed by the CA for another name
    selfsigned  leaf for localhost signed by itself
    downgrade   valid leaf; answers every request with a redirect to the
                plain HTTP test server

proxy-start runs squid on 127.0.0.1 with two ports: "open" lets any request
through, "auth" wants Basic credentials (STATEDIR/credentials holds "user
pass"). Both reach only 127.0.0.1. STATEDIR/ports holds "open port" and
"auth port"; the access log is STATEDIR/access.log. A request for port 1
of 127.0.0.1, where nothing listens, squid passes to the Python test server
(its folder HTTPSERVERDIR names its port): a server that only the proxy can
reach, as on a network whose one way out is the proxy. A third port, "gate",
is squid's open port as a proxy that is down: nothing listens there until a
test creates STATEDIR/gate.open, then a relay listens and passes each
connection on to the open port (realservers.py gate STATEDIR PORT TARGET).

stop ends the server by the PID in STATEDIR/pid and waits for it.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "httpserver"))
import ctest_fixture  # noqa: E402  (ends a background service by its PID file)

START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0
TLS_CASES = ("valid", "expired", "wronghost", "selfsigned", "downgrade")
PROXY_USER = "squiduser"
PROXY_PASS = "sq:pass-7"


def stop(state, pidfile="pid"):
    if pidfile == "pid":
        stop(state, "gate.pid")
    return ctest_fixture.stop(state, pidfile, STOP_TIMEOUT)


def _free_ports(n):
    """n distinct free ports on 127.0.0.1 (held open until all are chosen)."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), r.stdout.decode(errors="replace")))


def _start(state, cmd, ports, what):
    """Starts `cmd` in its own session and waits until every port accepts."""
    with open(os.path.join(state, "server.out"), "w") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True, cwd=state)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            print("%s exited with code %d; see %s" % (what, proc.returncode, os.path.join(state, "server.out")),
                  file=sys.stderr)
            return False
        if all(_accepts(p) for p in ports):
            print("%s on 127.0.0.1 ports %s (pid %d)" % (what, ports, proc.pid))
            return True
        time.sleep(0.1)
    print("%s did not accept on %s within %.0f s" % (what, ports, START_TIMEOUT), file=sys.stderr)
    stop(state)
    return False


def _origin_port(origin_dir):
    """The Python test server's port from its folder; None when it has none."""
    try:
        with open(os.path.join(origin_dir, "port")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        print("no test server port in %s" % origin_dir, file=sys.stderr)
        return None


def _fresh(state):
    stop(state)  # one left over from an aborted run
    if os.path.isdir(state):
        shutil.rmtree(state)
    os.makedirs(state)


# --- TLS ---------------------------------------------------------------------

CA_CONF = """
[ca]
default_ca = testca
[testca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
"""


def _make_certificates(state):
    """The CA and one leaf per case, made with the openssl command."""
    with open(os.path.join(state, "ca.cnf"), "w") as f:
        f.write(CA_CONF)
    open(os.path.join(state, "index.txt"), "w").close()
    with open(os.path.join(state, "serial"), "w") as f:
        f.write("1000\n")
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
          "-days", "2", "-subj", "/CN=DownloadStub Test CA",
          "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
         state)
    _run(["openssl", "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"], state)

    def signed(name, host, dates):
        _run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
              "-out", name + ".csr", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host], state)
        _run(["openssl", "ca", "-batch", "-config", "ca.cnf", "-extensions", "leaf", "-cert", "ca.pem",
              "-keyfile", "ca.key", "-in", name + ".csr", "-out", name + ".pem", "-notext"] + dates, state)

    now = time.gmtime()
    stamp = lambda t: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(t))
    today = time.mktime(now) - time.timezone
    signed("valid", "localhost", ["-startdate", stamp(today - 86400), "-enddate", stamp(today + 2 * 86400)])
    signed("expired", "localhost", ["-startdate", stamp(today - 400 * 86400), "-enddate", stamp(today - 365 * 86400)])
    signed("wronghost", "wrong.invalid", ["-startdate", stamp(today - 86400), "-enddate", stamp(today + 2 * 86400)])
    _run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "selfsigned.key",
          "-out", "selfsigned.pem", "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
         state)
    for name in ("ca", "valid", "expired", "wronghost", "selfsigned"):
        os.chmod(os.path.join(state, name + ".key"), 0o600)


def _nginx_conf(state, ports, origin_port, origin_root):
    servers = []
    for case in TLS_CASES:
        cert = "valid" if case == "downgrade" else case
        if case == "downgrade":
            body = "    location / { return 302 http://127.0.0.1:%d$request_uri; }\n" % origin_port
        else:
            body = ("    location /files/ { alias %s/; }\n"
                    "    location / {\n"
                    "      proxy_pass http://origin;\n"
                    "      proxy_http_version 1.1;\n"
                    "      proxy_set_header Connection \"\";\n"
                    "      proxy_set_header Host $host;\n"
                    "      proxy_buffering off;\n"
                    "      proxy_request_buffering off;\n"
                    "      proxy_read_timeout 600s;\n"
                    "    }\n" % origin_root)
        servers.append(
            "  server {\n"
            "    listen 127.0.0.1:%d ssl;\n"
            "    server_name localhost;\n"
            "    ssl_certificate %s/%s.pem;\n"
            "    ssl_certificate_key %s/%s.key;\n"
            "    ssl_protocols TLSv1.2 TLSv1.3;\n"
            "%s"
            "  }\n" % (ports[case], state, cert, state, cert, body))
    return ("daemon off;\n"
            "master_process on;\n"
            "worker_processes 1;\n"
            "user root;\n"
            "pid %(s)s/nginx.pid;\n"
            "error_log %(s)s/error.log info;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            "  log_format withport '$server_port $remote_addr [$time_local] \"$request\" $status $body_bytes_sent';\n"
            "  access_log %(s)s/access.log withport;\n"
            "  client_body_temp_path %(s)s/body;\n"
            "  proxy_temp_path %(s)s/proxy;\n"
            "  fastcgi_temp_path %(s)s/fastcgi;\n"
            "  uwsgi_temp_path %(s)s/uwsgi;\n"
            "  scgi_temp_path %(s)s/scgi;\n"
            "  default_type application/octet-stream;\n"
            "  sendfile on;\n"
            "  keepalive_requests 100000;\n"
            "  upstream origin { server 127.0.0.1:%(o)d; keepalive 16; }\n"
            "%(servers)s"
            "}\n" % {"s": state, "o": origin_port, "servers": "".join(servers)})


def tls_start(state, origin_dir):
    _fresh(state)
    origin_port = _origin_port(origin_dir)
    if origin_port is None:
        return 1
    try:
        _make_certificates(state)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    for attempt in range(3):  # a port taken between choosing and listening
        chosen = dict(zip(TLS_CASES, _free_ports(len(TLS_CASES))))
        with open(os.path.join(state, "nginx.conf"), "w") as f:
            f.write(_nginx_conf(state, chosen, origin_port, os.path.join(origin_dir, "root")))
        if _start(state, ["nginx", "-p", state, "-c", os.path.join(state, "nginx.conf")], list(chosen.values()),
                  "nginx"):
            with open(os.path.join(state, "ports.tmp"), "w") as f:
                f.write("".join("%s %d\n" % kv for kv in chosen.items()))
            os.replace(os.path.join(state, "ports.tmp"), os.path.join(state, "ports"))
            return 0
    return 1


# --- Proxy -------------------------------------------------------------------

SQUID_CONF = """
http_port 127.0.0.1:%(open)d name=open
http_port 127.0.0.1:%(auth)d name=auth
pid_filename %(s)s/squid.pid
cache_log %(s)s/cache.log
access_log stdio:%(s)s/access.log
cache_store_log none
coredump_dir %(s)s
cache deny all
cache_mem 8 MB
dns_nameservers 127.0.0.1
hosts_file /etc/hosts
pinger_enable off
icp_port 0
htcp_port 0
shutdown_lifetime 1 seconds
via off
forwarded_for delete
cache_effective_user %(user)s
auth_param basic program /usr/lib/squid/basic_ncsa_auth %(s)s/passwd
auth_param basic realm test
acl openport myportname open
acl authport myportname auth
acl local dst 127.0.0.1
acl behindproxy port 1
cache_peer 127.0.0.1 parent %(origin)d 0 no-query no-digest originserver name=origin
cache_peer_access origin allow behindproxy
cache_peer_access origin deny all
never_direct allow behindproxy
acl authed proxy_auth REQUIRED
http_access deny !local
http_access allow openport
http_access allow authport authed
http_access deny all
"""


def proxy_start(state, origin_dir):
    _fresh(state)
    origin_port = _origin_port(origin_dir)
    if origin_port is None:
        return 1
    import pwd
    user = "proxy"
    try:
        entry = pwd.getpwnam(user)
    except KeyError:
        print("no user %r for squid" % user, file=sys.stderr)
        return 1
    hashed = subprocess.run(["openssl", "passwd", "-apr1", PROXY_PASS], stdout=subprocess.PIPE,
                            check=True).stdout.decode().strip()
    with open(os.path.join(state, "passwd"), "w") as f:
        f.write("%s:%s\n" % (PROXY_USER, hashed))
    with open(os.path.join(state, "credentials"), "w") as f:
        f.write("%s %s\n" % (PROXY_USER, PROXY_PASS))
    os.chown(state, entry.pw_uid, entry.pw_gid)
    for name in ("passwd",):
        os.chown(os.path.join(state, name), entry.pw_uid, entry.pw_gid)
    for attempt in range(3):
        p_open, p_auth, p_gate = _free_ports(3)
        with open(os.path.join(state, "squid.conf"), "w") as f:
            f.write(SQUID_CONF % {"open": p_open, "auth": p_auth, "s": state, "user": user,
                                  "origin": origin_port})
        if _start(state, ["squid", "-N", "-f", os.path.join(state, "squid.conf")], [p_open, p_auth], "squid"):
            gate = subprocess.Popen([sys.executable, os.path.abspath(__file__), "gate", state, str(p_gate),
                                     str(p_open)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            with open(os.path.join(state, "gate.pid"), "w") as f:
                f.write("%d\n" % gate.pid)
            with open(os.path.join(state, "ports.tmp"), "w") as f:
                f.write("open %d\nauth %d\ngate %d\n" % (p_open, p_auth, p_gate))
            os.replace(os.path.join(state, "ports.tmp"), os.path.join(state, "ports"))
            return 0
    return 1


GATE_LIFETIME = 3600.0  # the relay ends by itself should nobody stop it


def _pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def gate(state, port, target):
    """Nothing on `port` until STATEDIR/gate.open exists; then a relay to `target`."""
    import threading
    deadline = time.monotonic() + GATE_LIFETIME
    while not os.path.exists(os.path.join(state, "gate.open")):
        if time.monotonic() > deadline:
            return 0
        time.sleep(0.05)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    listener.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        upstream = socket.create_connection(("127.0.0.1", target), timeout=10)
        upstream.settimeout(None)
        client.settimeout(None)
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=_pipe, args=(a, b), daemon=True).start()
    return 0


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    if argv[:1] == ["gate"]:
        return gate(os.path.abspath(argv[1]), int(argv[2]), int(argv[3]))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("action", choices=("tls-start", "proxy-start", "stop"))
    p.add_argument("state")
    p.add_argument("--origin-dir", help="the Python test server's folder")
    a = p.parse_args(argv)
    state = os.path.abspath(a.state)
    if a.action == "tls-start":
        if not a.origin_dir:
            p.error("tls-start needs --origin-dir")
        return tls_start(state, os.path.abspath(a.origin_dir))
    if a.action == "proxy-start":
        if not a.origin_dir:
            p.error("proxy-start needs --origin-dir")
        return proxy_start(state, os.path.abspath(a.origin_dir))
    return stop(state)


if __name__ == "__main__":
    sys.exit(main())
