#!/usr/bin/env python3
"""Two throwaway code-signing certificates, A and B, for one test run, and a
small signing service on 127.0.0.1 through which tests under Wine have files
signed with them.

    signing_service.py start STATEDIR [--openssl P] [--osslsigncode P]
    signing_service.py stop STATEDIR

`start` empties STATEDIR, starts the service in the background (in its own
session, so ctest's end of the setup test leaves it running) and returns once
STATEDIR/port names its port. The service makes the two certificates:
STATEDIR/A.pem and STATEDIR/B.pem (public; subjects "CN=DownloadStub test
signer A" and "... B"). Their private keys live only in a private temporary
folder outside the build folder (mode 0700), which the service deletes when
it ends; `stop` ends it by the PID in STATEDIR/pid and deletes that folder
too, should the service have died without doing so.

A test asks by name for a file it put into STATEDIR/spool:

    GET /sign?signer=A&in=NAME&out=NAME2[&restyle=1]

signs spool/NAME with A (or B) into spool/NAME2 and answers 200 "ok". With
`restyle=1` one letter of the DOS stub's text is changed before signing: a
different program of exactly the same size, validly signed, that runs as
the original. Every signature carries the same description, so two programs
of one size signed by one certificate keep one size. Errors answer 400 or
500 with the reason as text.
"""

import argparse
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))
sys.path.insert(0, os.path.join(HERE, "..", "httpserver"))
import ctest_fixture  # noqa: E402  (ends a background service by its PID file)
import sign_test_artifacts as artifacts  # noqa: E402

SIGNERS = ("A", "B")
SUBJECT = "/CN=DownloadStub test signer %s"
DESCRIPTION = "DownloadStub test program"
START_TIMEOUT = 60.0  # two RSA keys on a loaded machine
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


class Signing:
    """The certificates and their keys, and signing with them."""

    def __init__(self, state, openssl, osslsigncode):
        self.spool = os.path.join(state, "spool")
        self.osslsigncode = osslsigncode
        self.secret = tempfile.mkdtemp(prefix="ds-test-signers-")  # 0700
        with open(os.path.join(state, "keyfolder"), "w") as f:
            f.write(self.secret + "\n")
        self.keys = {}
        self.certs = {}
        for signer in SIGNERS:
            key = os.path.join(self.secret, signer + ".key")
            cert = os.path.join(state, signer + ".pem")
            artifacts.make_certificate(openssl, key, cert, SUBJECT % signer)
            self.keys[signer], self.certs[signer] = key, cert
        self.lock = threading.Lock()  # guards the keys' folder while a signing runs against its removal

    def sign(self, signer, name_in, name_out, restyle):
        source = os.path.join(self.spool, name_in)
        target = os.path.join(self.spool, name_out)
        with self.lock:
            if not os.path.isdir(self.secret):
                raise artifacts.ArtifactError("the keys are gone")
            work = os.path.join(self.secret, "in-" + name_in)
            data = artifacts.read(source)
            if artifacts.certificate_table(data)[1] != 0:
                raise artifacts.ArtifactError("%s is signed already" % name_in)
            artifacts.write(work, artifacts.tamper(data) if restyle else data)
            signed = os.path.join(self.secret, "out-" + name_in)
            artifacts.sign(self.osslsigncode, self.keys[signer], self.certs[signer], work, signed, DESCRIPTION)
            artifacts.write(target, artifacts.read(signed))
            os.unlink(work)
            os.unlink(signed)

    def forget(self):
        with self.lock:
            shutil.rmtree(self.secret, ignore_errors=True)


def make_handler(signing):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, code, text):
            body = (text + "\n").encode("utf-8")
            self.send_response(code)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            if url.path != "/sign":
                return self.answer(404, "no such service")
            signer, name_in, name_out = query.get("signer"), query.get("in", ""), query.get("out", "")
            if signer not in SIGNERS or not NAME.match(name_in) or not NAME.match(name_out):
                return self.answer(400, "want signer=A|B, in=NAME and out=NAME (plain file names)")
            try:
                signing.sign(signer, name_in, name_out, query.get("restyle") == "1")
            except (artifacts.ArtifactError, OSError) as e:
                return self.answer(500, str(e))
            return self.answer(200, "ok")

    return Handler


def serve(state, openssl, osslsigncode):
    signing = Signing(state, openssl, osslsigncode)
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(signing))
        server.daemon_threads = True
        signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
        signal.signal(signal.SIGINT, lambda *_: threading.Thread(target=server.shutdown).start())
        port_file = os.path.join(state, "port")
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(port_file + ".tmp", port_file)
        server.serve_forever()
        server.server_close()
    finally:
        signing.forget()
    return 0


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def stop(state):
    ctest_fixture.stop(state)
    # Whatever happened to the service, its keys go.
    secret = _read(os.path.join(state, "keyfolder"))
    if secret and os.path.basename(secret).startswith("ds-test-signers-"):
        shutil.rmtree(secret, ignore_errors=True)
    for name in ("keyfolder", "port"):
        try:
            os.unlink(os.path.join(state, name))
        except OSError:
            pass
    return 0


def start(state, openssl, osslsigncode):
    stop(state)  # a service left over from an aborted run
    if os.path.isdir(state):
        shutil.rmtree(state)
    os.makedirs(os.path.join(state, "spool"))
    port_file = os.path.join(state, "port")
    cmd = [sys.executable, os.path.abspath(__file__), "serve", state,
           "--openssl", openssl, "--osslsigncode", osslsigncode]
    with open(os.path.join(state, "service.out"), "w") as out:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            print("signing service exited with code %d; see %s"
                  % (proc.returncode, os.path.join(state, "service.out")), file=sys.stderr)
            stop(state)
            return 1
        if os.path.exists(port_file):
            print("signing service on 127.0.0.1:%s (pid %d)" % (_read(port_file), proc.pid))
            return 0
        time.sleep(0.05)
    print("signing service did not start within %.0f s" % START_TIMEOUT, file=sys.stderr)
    stop(state)
    return 1


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("action", choices=("start", "stop", "serve"))
    p.add_argument("state", help="folder for the port, PID, certificates and spool")
    p.add_argument("--openssl", default="openssl")
    p.add_argument("--osslsigncode", default="osslsigncode")
    a = p.parse_args(argv)
    state = os.path.abspath(a.state)
    if a.action == "start":
        return start(state, a.openssl, a.osslsigncode)
    if a.action == "serve":
        return serve(state, a.openssl, a.osslsigncode)
    return stop(state)


if __name__ == "__main__":
    sys.exit(main())
