"""Self-tests for the local fault-injecting HTTP test server.

Run from the repository root:
    python3 -m unittest discover -s tests/httpserver -v
"""

import base64
import gzip
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import server as srv  # noqa: E402


def ref_byte(i):
    # The documented content formula, written out independently of the
    # table-driven generator it checks.
    return (i * 31 + (i >> 13) + (i >> 21) + (i >> 29)) & 0xFF


def ref_bytes(offset, length):
    return bytes(ref_byte(i) for i in range(offset, offset + length))


SMALL = bytes(random.Random(7).getrandbits(8) for _ in range(1000))
NESTED = b"nested file\n"
SECRET = b"TOP-SECRET-OUTSIDE-ROOT"
GIB5 = 5368709120

_tmp = None
ORIGIN = None        # server without proxy credentials
PROXY = None         # server with proxy credentials
LOG_PATH = None
CREDS = ("alice", "s3cr:et")


def setUpModule():
    global _tmp, ORIGIN, PROXY, LOG_PATH
    _tmp = tempfile.TemporaryDirectory()
    base = _tmp.name
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "sub"))
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(SMALL)
    open(os.path.join(root, "empty.bin"), "wb").close()
    with open(os.path.join(root, "sub", "nested.bin"), "wb") as f:
        f.write(NESTED)
    with open(os.path.join(base, "secret.txt"), "wb") as f:
        f.write(SECRET)
    os.symlink(os.path.join(base, "secret.txt"),
               os.path.join(root, "escape.txt"))
    LOG_PATH = os.path.join(base, "requests.log")
    ORIGIN, _ = srv.start_server(root, log_path=LOG_PATH)
    PROXY, _ = srv.start_server(root, proxy_credentials=CREDS)


def tearDownModule():
    srv.stop()
    _tmp.cleanup()


def conn(server=None, timeout=10):
    return http.client.HTTPConnection("127.0.0.1", (server or ORIGIN).port,
                                      timeout=timeout)


def fetch(path, headers=None, method="GET", server=None, c=None):
    """One request; returns (response, body, complete)."""
    own = c is None
    c = c or conn(server)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        try:
            body, complete = r.read(), True
        except http.client.IncompleteRead as e:
            body, complete = e.partial, False
        return r, body, complete
    finally:
        if own:
            c.close()


def raw(request, server=None, timeout=10):
    """Send raw bytes, read until the server closes; returns bytes."""
    s = socket.create_connection(("127.0.0.1", (server or ORIGIN).port),
                                 timeout=timeout)
    try:
        s.sendall(request)
        out = b""
        while True:
            d = s.recv(65536)
            if not d:
                return out
            out += d
    finally:
        s.close()


def wait_until(done, what, bound=60):
    """Polls `done` for at most `bound` seconds; fails naming `what`."""
    deadline = time.monotonic() + bound
    while not done():
        if time.monotonic() >= deadline:
            raise AssertionError("gave up after %s s waiting for %s"
                                 % (bound, what))
        time.sleep(0.02)


class VirtualClock:
    """Stands in for the server's clock: a pause is recorded as
    (where, seconds) and moves the time on at once, so a test reads which
    part of an answer was delayed and by how much, whatever the load."""

    def __init__(self):
        self._lock = threading.Lock()  # guards now and pauses
        self.now = 1000.0
        self.pauses = []

    def monotonic(self):
        with self._lock:
            return self.now

    def pause(self, seconds, where):
        if seconds <= 0:
            return
        with self._lock:
            self.pauses.append((where, seconds))
            self.now += seconds

    def take(self):
        with self._lock:
            got, self.pauses = self.pauses, []
            return got


class VirtualTimeServer:
    """A server of its own, on the self-tests' files, whose answers keep
    time by a VirtualClock."""

    def __enter__(self):
        self.server, _ = srv.start_server(ORIGIN.root)
        self.server.clock = VirtualClock()
        return self.server

    def __exit__(self, *exc):
        srv.stop(self.server)


def answered(server, count):
    """Waits for the server to log its count-th answer: a pause after the
    last byte is recorded only by then."""
    got = server.wait_for_entries(count, timeout=60)
    assert len(got) >= count, "gave up waiting for answer %d to end" % count


def log_for(ua, count=1, server=None):
    got = (server or ORIGIN).wait_for_entries(
        count, predicate=lambda e: e["user_agent"] == ua)
    assert len(got) >= count, "expected %d log entries for %s, got %r" % (
        count, ua, got)
    return got


def basic(user, pw):
    return "Basic " + base64.b64encode(
        ("%s:%s" % (user, pw)).encode()).decode()


class GeneratedContentTests(unittest.TestCase):
    def test_matches_formula_across_block_and_page_boundaries(self):
        cases = [
            (0, 64),
            (8192 - 5, 10),                  # 8 KiB block edge
            ((1 << 21) - 7, 20),             # 2 MiB page edge
            ((1 << 29) - 9, 30),             # 512 MiB edge
            (3 * (1 << 29) + 12345, 4096),
            (GIB5 - 100, 100),
            ((1 << 37) - 3, 6),              # where the pattern repeats
        ]
        for offset, length in cases:
            with self.subTest(offset=offset):
                self.assertEqual(srv.gen_bytes(offset, length),
                                 ref_bytes(offset, length))

    def test_pages_differ_so_block_shifted_data_is_detectable(self):
        for shift in (1 << 13, 1 << 21, 1 << 22, 1 << 29):
            with self.subTest(shift=shift):
                self.assertNotEqual(srv.gen_bytes(0, 4096),
                                    srv.gen_bytes(shift, 4096))

    def test_chunking_does_not_change_content(self):
        offset, length = (1 << 21) - 1000, 5000
        for chunk in (1, 7, 999, 1 << 20):
            with self.subTest(chunk=chunk):
                self.assertEqual(
                    b"".join(srv.iter_gen(offset, length, chunk)),
                    ref_bytes(offset, length))

    def test_cli_writes_same_content(self):
        size = (1 << 21) + 4099
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "g.bin")
            subprocess.run([sys.executable, os.path.join(HERE, "server.py"),
                            "--gen", str(size), "--out", out],
                           check=True, timeout=30)
            with open(out, "rb") as f:
                data = f.read()
        self.assertEqual(len(data), size)
        self.assertEqual(data[:3000], ref_bytes(0, 3000))
        self.assertEqual(data[-5000:], ref_bytes(size - 5000, 5000))

    def test_served_gen_matches_and_huge_last_range(self):
        r, body, _ = fetch("/gen/70000/a.bin")
        self.assertEqual((r.status, body), (200, ref_bytes(0, 70000)))

        r, body, _ = fetch("/gen/%d/big.bin" % GIB5,
                           {"Range": "bytes=-4096"})
        self.assertEqual(r.status, 206)
        self.assertEqual(r.getheader("Content-Range"),
                         "bytes %d-%d/%d" % (GIB5 - 4096, GIB5 - 1, GIB5))
        self.assertEqual(body, ref_bytes(GIB5 - 4096, 4096))

        r, body, _ = fetch("/gen/%d/big.bin" % GIB5, method="HEAD")
        self.assertEqual(r.getheader("Content-Length"), str(GIB5))
        self.assertEqual(body, b"")

    def test_gen_path_errors(self):
        for path in ("/gen/abc/x", "/gen/10/", "/gen/10"):
            with self.subTest(path=path):
                self.assertEqual(fetch(path)[0].status, 404)


class RangeTests(unittest.TestCase):
    def test_single_ranges(self):
        n = len(SMALL)
        # (Range header, status, Content-Range, expected body)
        cases = [
            ("bytes=0-99", 206, "bytes 0-99/1000", SMALL[:100]),
            ("bytes=100-", 206, "bytes 100-999/1000", SMALL[100:]),
            ("bytes=-100", 206, "bytes 900-999/1000", SMALL[900:]),
            ("bytes=999-999", 206, "bytes 999-999/1000", SMALL[999:]),
            ("bytes=990-5000", 206, "bytes 990-999/1000", SMALL[990:]),
            ("bytes=-5000", 206, "bytes 0-999/1000", SMALL),
            ("bytes = 5 - 9", 206, "bytes 5-9/1000", SMALL[5:10]),
            ("bytes=1000-", 416, "bytes */1000", None),
            ("bytes=1000-1001", 416, "bytes */1000", None),
            ("bytes=-0", 416, "bytes */1000", None),
            ("bytes=5-2", 200, None, SMALL),          # invalid: ignored
            ("bytes=0-1,5-6", 200, None, SMALL),      # multi: whole file
            ("items=0-5", 200, None, SMALL),
            ("bytes=x-y", 200, None, SMALL),
        ]
        for header, status, crange, body in cases:
            with self.subTest(range=header):
                r, got, _ = fetch("/small.bin", {"Range": header})
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("Content-Range"), crange)
                if body is not None:
                    self.assertEqual(got, body)
                    self.assertEqual(int(r.getheader("Content-Length")),
                                     len(body))
        self.assertEqual(n, 1000)

    def test_empty_file(self):
        r, body, _ = fetch("/empty.bin")
        self.assertEqual((r.status, body, r.getheader("Content-Length")),
                         (200, b"", "0"))
        r, _, _ = fetch("/empty.bin", {"Range": "bytes=0-"})
        self.assertEqual((r.status, r.getheader("Content-Range")),
                         (416, "bytes */0"))

    def test_head_matches_get_headers_without_body(self):
        c = conn()
        try:
            for headers, status, length in [({}, 200, "1000"),
                                            ({"Range": "bytes=10-19"}, 206,
                                             "10")]:
                with self.subTest(headers=headers):
                    r, body, _ = fetch("/small.bin", headers, "HEAD", c=c)
                    self.assertEqual((r.status, body), (status, b""))
                    self.assertEqual(r.getheader("Content-Length"), length)
            # A body wrongly sent after HEAD would corrupt this response.
            r, body, _ = fetch("/small.bin", c=c)
            self.assertEqual((r.status, body), (200, SMALL))
        finally:
            c.close()

    def test_if_range(self):
        r, _, _ = fetch("/small.bin", method="HEAD")
        etag, lm = r.getheader("ETag"), r.getheader("Last-Modified")
        self.assertTrue(etag and lm)
        for validator, status in [(etag, 206), (lm, 206),
                                  ('"other"', 200)]:
            with self.subTest(validator=validator):
                r, body, _ = fetch("/small.bin", {"Range": "bytes=0-9",
                                                  "If-Range": validator})
                self.assertEqual(r.status, status)
                self.assertEqual(body, SMALL[:10] if status == 206 else SMALL)

    def test_missing_file_and_method(self):
        self.assertEqual(fetch("/nope.bin")[0].status, 404)
        self.assertEqual(fetch("/sub")[0].status, 404)
        self.assertEqual(fetch("/small.bin", method="DELETE")[0].status, 405)


class ConnectionTests(unittest.TestCase):
    def test_keep_alive_reuses_connection(self):
        ua = "ka-test"
        c = conn()
        try:
            r1, b1, _ = fetch("/small.bin", {"User-Agent": ua}, c=c)
            r2, b2, _ = fetch("/gen/10/x", {"User-Agent": ua}, c=c)
        finally:
            c.close()
        self.assertEqual((b1, b2), (SMALL, ref_bytes(0, 10)))
        e = log_for(ua, 2)
        self.assertEqual(e[0]["client_port"], e[1]["client_port"])

    def test_connection_close_is_honoured(self):
        out = raw(b"GET /small.bin HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n")
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertIn(b"Connection: close", head)
        self.assertEqual(body, SMALL)  # raw() returned: server closed

    def test_http10_closes_after_response(self):
        out = raw(b"GET /sub/nested.bin HTTP/1.0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 200"))
        self.assertTrue(out.endswith(NESTED))


class FaultTests(unittest.TestCase):
    def test_drop_gives_short_body_and_logs_it(self):
        ua = "drop-test"
        cases = [  # path, headers, expected body bytes
            ("/fault/drop=100/small.bin", {}, SMALL[:100]),
            ("/fault/drop=0/small.bin", {}, b""),
            ("/fault/drop=10/small.bin", {"Range": "bytes=500-"},
             SMALL[500:510]),
            ("/fault/rate=100000,drop=5000/gen/1000000/a.bin", {},
             ref_bytes(0, 5000)),
        ]
        for path, headers, want in cases:
            with self.subTest(path=path, headers=headers):
                ORIGIN.clear_log()
                r, body, complete = fetch(path, dict(headers,
                                                     **{"User-Agent": ua}))
                self.assertFalse(complete)
                self.assertEqual(body, want)
                e = log_for(ua)[0]
                self.assertEqual((e["bytes_sent"], e["dropped"]),
                                 (len(want), True))

    def test_drop_beyond_body_length_serves_normally(self):
        r, body, complete = fetch("/fault/drop=5000/small.bin")
        self.assertTrue(complete)
        self.assertEqual(body, SMALL)

    def test_reset_sends_rst(self):
        s = socket.create_connection(("127.0.0.1", ORIGIN.port), timeout=5)
        try:
            s.sendall(b"GET /fault/drop=50,reset/small.bin HTTP/1.1\r\n"
                      b"Host: x\r\n\r\n")
            with self.assertRaises(ConnectionResetError):
                while s.recv(65536):
                    pass
        finally:
            s.close()

    def test_status(self):
        c = conn()
        try:
            for code in (403, 404, 429, 500, 503):
                with self.subTest(code=code):
                    r, body, _ = fetch("/fault/status=%d/small.bin" % code,
                                       {"Range": "bytes=0-9"}, c=c)
                    self.assertEqual(r.status, code)
                    self.assertIsNone(r.getheader("Content-Range"))
                    self.assertTrue(0 < len(body) < 100)
            # status works without an existing file and keeps the connection
            r, body, _ = fetch("/small.bin", c=c)
            self.assertEqual(body, SMALL)
        finally:
            c.close()
        self.assertEqual(fetch("/fault/status=500/none")[0].status, 500)

    def test_bodiless_status_keeps_framing_valid(self):
        c = conn()
        try:
            for code in (204, 304):
                with self.subTest(code=code):
                    r, body, _ = fetch("/fault/status=%d/x" % code, c=c)
                    self.assertEqual((r.status, body), (code, b""))
                    self.assertIsNone(r.getheader("Content-Length"))
            r, body, _ = fetch("/small.bin", c=c)
            self.assertEqual(body, SMALL)
        finally:
            c.close()

    def test_range_misbehaviour(self):
        rng = {"Range": "bytes=100-199"}
        cases = [  # fault, status, Content-Range, body
            ("norange206", 206, None, SMALL[100:200]),
            ("ignorerange", 200, None, SMALL),
            ("total=5000", 206, "bytes 100-199/5000", SMALL[100:200]),
            ("shiftrange=7", 206, "bytes 107-206/%d" % len(SMALL), SMALL[100:200]),
        ]
        for fault, status, crange, want in cases:
            with self.subTest(fault=fault):
                r, body, _ = fetch("/fault/%s/small.bin" % fault, rng)
                self.assertEqual((r.status, r.getheader("Content-Range")),
                                 (status, crange))
                self.assertEqual(body, want)
        r, _, _ = fetch("/fault/total=5000/small.bin",
                        {"Range": "bytes=2000-"})
        self.assertEqual((r.status, r.getheader("Content-Range")),
                         (416, "bytes */5000"))
        r, body, _ = fetch("/fault/norange206/small.bin")
        self.assertEqual((r.status, body), (200, SMALL))

    def test_rate_limits_body(self):
        # The body goes out in twentieths of a second's worth, each paused
        # until its time: 60000 bytes at 200000 B/s take 0.3 s in all.
        with VirtualTimeServer() as server:
            r, body, _ = fetch("/fault/rate=200000/gen/60000/r.bin",
                               server=server)
            answered(server, 1)
            pauses = server.clock.take()
        self.assertEqual(body, ref_bytes(0, 60000))
        self.assertEqual([where for where, _ in pauses],
                         list(range(10000, 60001, 10000)))
        for _, seconds in pauses:
            self.assertAlmostEqual(seconds, 0.05)
        self.assertAlmostEqual(sum(seconds for _, seconds in pauses), 0.3)

    def test_stall_and_wait_delay_the_right_part(self):
        # fault, range, body, the pauses as (where, seconds): "status" is
        # before the status line, a number the body offset reached. Every
        # answer ends complete but the one that drops at byte 0.
        cases = [
            ("stall=0.5", None, SMALL, [(0, 0.5)]),
            ("wait=0.5", None, SMALL, [("status", 0.5)]),
            ("stall=0.5,stallat=300", None, SMALL, [(300, 0.5)]),
            ("stall=0.3,drop=0", None, b"", [(0, 0.3)]),
            # stallfrom is a place in the file: only answers that start
            # before it and reach it stop there, at their own offset.
            ("stall=1,stallfrom=300", "bytes=100-499", SMALL[100:500],
             [(200, 1)]),
            ("stall=1,stallfrom=300", "bytes=0-1", SMALL[0:2], []),
            ("stall=1,stallfrom=300", "bytes=300-499", SMALL[300:500], []),
            ("stall=1,stallfrom=300", "bytes=400-", SMALL[400:], []),
        ]
        with VirtualTimeServer() as server:
            for n, (fault, rng, want, pauses) in enumerate(cases, 1):
                with self.subTest(fault=fault, range=rng):
                    _, body, complete = fetch("/fault/%s/small.bin" % fault,
                                              {"Range": rng} if rng else None,
                                              server=server)
                    self.assertEqual(body, want)
                    self.assertEqual(complete, "drop" not in fault)
                    answered(server, n)
                    self.assertEqual(server.clock.take(), pauses)

    def test_the_real_clock_pauses_for_real(self):
        # The one check against the wall clock: the pause is at least as
        # long as asked for (how much longer depends on the machine).
        t0 = time.monotonic()
        _, body, _ = fetch("/fault/stall=0.3/small.bin")
        self.assertEqual(body, SMALL)
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)

    def test_a_released_hold_ends_the_stall_and_stalls_nothing_later(self):
        path = "/fault/stall=30,stallat=300,hold=h1/small.bin"
        results = {}

        def fetch():
            c = conn()
            try:
                c.request("GET", path)
                results["body"] = c.getresponse().read()
            finally:
                c.close()
        t = threading.Thread(target=fetch)
        t.start()
        wait_until(lambda: ORIGIN.held("h1") == 1,
                   "the answer to be held at byte 300")
        self.assertTrue(t.is_alive())
        c = conn()
        try:
            c.request("GET", "/control/release/h1")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            r.read()
        finally:
            c.close()
        t.join(60)
        self.assertFalse(t.is_alive(), "the released answer did not end")
        self.assertEqual(results["body"], SMALL)
        # Stalled again, it would outlast the client's patience (the stall
        # is longer): a timeout fails the test.
        c = conn(timeout=20)
        try:
            c.request("GET", path)
            self.assertEqual(c.getresponse().read(), SMALL)
        finally:
            c.close()

    def test_a_hold_counts_what_it_holds_and_holds_a_wait_too(self):
        def get(path):
            c = conn()
            try:
                c.request("GET", path)
                r = c.getresponse()
                return r.status, r.read().strip()
            finally:
                c.close()
        results = {}

        def fetch():
            results["answer"] = get("/fault/wait=30,hold=h2/small.bin")
        self.assertEqual(get("/control/held/h2"), (200, b"0"))
        t = threading.Thread(target=fetch)
        t.start()
        wait_until(lambda: get("/control/held/h2") == (200, b"1"),
                   "the hold to count the waiting answer")
        self.assertTrue(t.is_alive())  # no status line yet
        self.assertEqual(get("/control/release/h2")[0], 200)
        t.join(60)
        self.assertFalse(t.is_alive(), "the released answer did not end")
        self.assertEqual(results["answer"], (200, SMALL.strip()))
        self.assertEqual(get("/control/held/h2"), (200, b"0"))

    def test_first_k_requests_only(self):
        # Counters are per method + exact URL + Range, so each case uses
        # its own URL.
        cases = [  # path, headers, [(status, complete)] per attempt
            ("/fault/dropfirst=2,drop=10/small.bin?a", {},
             [(200, False), (200, False), (200, True), (200, True)]),
            ("/fault/first=1,status=503/small.bin?b", {},
             [(503, True), (200, True)]),
            ("/fault/first=1,stall=0.1,status=500,drop=3/small.bin?c", {},
             [(500, False), (200, True)]),
        ]
        for path, headers, attempts in cases:
            with self.subTest(path=path):
                got = []
                for _ in attempts:
                    r, body, complete = fetch(path, headers)
                    got.append((r.status, complete))
                self.assertEqual(got, attempts)
                self.assertEqual(body, SMALL)

    def test_dropfirst_counts_each_range_separately(self):
        path = "/fault/dropfirst=1,drop=5/small.bin?d"
        for rng in ("bytes=0-99", "bytes=100-199"):
            with self.subTest(range=rng):
                self.assertFalse(fetch(path, {"Range": rng})[2])
                self.assertTrue(fetch(path, {"Range": rng})[2])
        # HEAD does not use up a GET's faulty attempt
        fetch(path.replace("?d", "?e"), method="HEAD")
        self.assertFalse(fetch(path.replace("?d", "?e"))[2])

    def test_redirect(self):
        r, _, _ = fetch("/fault/redirect=302/sub/nested.bin?q=1")
        self.assertEqual((r.status, r.getheader("Location")),
                         (302, "/sub/nested.bin?q=1"))
        r, body, _ = fetch(r.getheader("Location"))
        self.assertEqual(body, NESTED)

    def test_body_framing_faults(self):
        c = conn()
        try:
            r, body, _ = fetch("/fault/chunked/small.bin",
                               {"Range": "bytes=0-499"}, c=c)
            self.assertEqual(r.getheader("Transfer-Encoding"), "chunked")
            self.assertIsNone(r.getheader("Content-Length"))
            self.assertEqual((r.status, body), (206, SMALL[:500]))
            # terminating chunk must leave the connection usable
            r, body, _ = fetch("/sub/nested.bin", c=c)
            self.assertEqual(body, NESTED)
        finally:
            c.close()

        out = raw(b"GET /fault/nolength/small.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertNotIn(b"Content-Length", head)
        self.assertEqual(body, SMALL)

        r, body, complete = fetch("/fault/chunked,drop=100/small.bin")
        self.assertEqual((body, complete), (SMALL[:100], False))

    def test_etag_override(self):
        r, _, _ = fetch("/fault/etag=v2/small.bin", method="HEAD")
        self.assertEqual(r.getheader("ETag"), '"v2"')
        r, _, _ = fetch("/fault/etag=v2/small.bin",
                        {"Range": "bytes=0-9", "If-Range": '"v1"'})
        self.assertEqual(r.status, 200)

    def test_retry_after(self):
        r, _, _ = fetch("/fault/status=503,retryafter=7/x")
        self.assertEqual(r.status, 503)
        self.assertEqual(r.getheader("Retry-After"), "7")
        r, _, _ = fetch("/fault/status=503/x")
        self.assertIsNone(r.getheader("Retry-After"))

    def test_gzip_sends_the_compressed_body(self):
        r, body, _ = fetch("/fault/gzip/gen/5000/z.bin",
                           {"Accept-Encoding": "identity"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.getheader("Content-Encoding"), "gzip")
        self.assertEqual(int(r.getheader("Content-Length")), len(body))
        self.assertEqual(gzip.decompress(body), ref_bytes(0, 5000))
        r, body, _ = fetch("/fault/gzip/gen/5000/z.bin",
                           {"Range": "bytes=100-199"})
        self.assertEqual(r.status, 206)
        self.assertEqual(r.getheader("Content-Range"), "bytes 100-199/5000")
        self.assertEqual(gzip.decompress(body), ref_bytes(100, 100))
        r, body, _ = fetch("/fault/gzip/gen/5000/z.bin", method="HEAD")
        self.assertEqual(r.getheader("Content-Encoding"), "gzip")
        self.assertEqual(body, b"")

    def test_noetag_and_ignoreifrange(self):
        r, _, _ = fetch("/fault/noetag/gen/100/n.bin", method="HEAD")
        self.assertIsNone(r.getheader("ETag"))
        modified = r.getheader("Last-Modified")
        r, _, _ = fetch("/fault/noetag/gen/100/n.bin",
                        {"Range": "bytes=0-9", "If-Range": modified})
        self.assertEqual(r.status, 206)
        r, _, _ = fetch("/fault/noetag/gen/100/n.bin",
                        {"Range": "bytes=0-9", "If-Range": '"gen-100"'})
        self.assertEqual(r.status, 200)
        r, body, _ = fetch("/fault/ignoreifrange/gen/100/n.bin",
                           {"Range": "bytes=0-9", "If-Range": '"other"'})
        self.assertEqual(r.status, 206)
        self.assertEqual(body, ref_bytes(0, 10))

    def test_changeafter_changes_the_file_keeping_its_size(self):
        path = "/fault/changeafter=2/gen/1000/c.bin?%s" % time.time()
        first = []
        for rng in ("bytes=0-9", "bytes=10-19"):
            r, body, _ = fetch(path, {"Range": rng})
            first.append((r.status, r.getheader("ETag"), body))
        self.assertEqual(first[0], (206, '"gen-1000"', ref_bytes(0, 10)))
        self.assertEqual(first[1], (206, '"gen-1000"', ref_bytes(10, 10)))
        r, _, _ = fetch(path, method="HEAD")
        self.assertEqual(r.getheader("ETag"), '"gen-1000-v2"')
        self.assertEqual(r.getheader("Content-Length"), "1000")
        # Asked for the old version: the whole new one.
        r, body, _ = fetch(path, {"Range": "bytes=20-29", "If-Range": '"gen-1000"'})
        self.assertEqual(r.status, 200)
        self.assertEqual(body, bytes(b ^ 0xFF for b in ref_bytes(0, 1000)))
        r, body, _ = fetch(path, {"Range": "bytes=20-29"})
        self.assertEqual(r.status, 206)
        self.assertEqual(body, bytes(b ^ 0xFF for b in ref_bytes(20, 10)))

    def test_accept_encoding_is_logged(self):
        ua = "enc-%s" % time.time()
        fetch("/small.bin", {"User-Agent": ua, "Accept-Encoding": "identity"})
        self.assertEqual(log_for(ua)[0]["accept_encoding"], "identity")

    def test_bad_fault_lists_are_rejected(self):
        for items in ("bogus=1", "drop=abc", "drop=-1", "status=99",
                     "rate=0", "stall=inf", "norange206=1", "redirect=200"):
            with self.subTest(items=items):
                self.assertEqual(fetch("/fault/%s/small.bin" % items)[0]
                                 .status, 400)


class LogTests(unittest.TestCase):
    def test_fields_in_memory_and_file(self):
        ua = "log-test/1.0"
        c = conn()
        try:
            c.request("GET", "/small.bin",
                      headers={"User-Agent": ua, "Range": "bytes=0-9",
                               "Cache-Control": "no-cache",
                               "Pragma": "no-cache"})
            port = c.sock.getsockname()[1]
            c.getresponse().read()
        finally:
            c.close()
        e = log_for(ua)[0]
        want = {"method": "GET", "path": "/small.bin", "range": "bytes=0-9",
                "user_agent": ua, "cache_control": "no-cache",
                "pragma": "no-cache", "proxy_authorization": None,
                "status": 206, "bytes_sent": 10, "client_port": port}
        self.assertEqual({k: e[k] for k in want}, want)
        self.assertLess(abs(e["time"] - time.time()), 30)

        with open(LOG_PATH, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertIn(e, lines)

    def test_no_range_is_null(self):
        ua = "log-null"
        fetch("/small.bin", {"User-Agent": ua})
        e = log_for(ua)[0]
        self.assertIsNone(e["range"])
        self.assertEqual(e["bytes_sent"], 1000)


class PingTests(unittest.TestCase):
    PATH = "/stats/ping"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.ping_log = os.path.join(cls.dir.name, "pings.log")
        cls.server, _ = srv.start_server(
            os.path.join(_tmp.name, "root"), ping_path=cls.PATH + "/",
            ping_log_path=cls.ping_log)

    @classmethod
    def tearDownClass(cls):
        srv.stop(cls.server)
        cls.dir.cleanup()

    def pings_with(self, name, value, count=1):
        return self.server.wait_for_pings(
            count, predicate=lambda e: e["params"].get(name) == value)

    def test_parameters_are_kept_in_memory_and_file(self):
        query = ("src=stub&module=9100&status=1&os=6.1.7601.1.0&empty="
                 "&name=a%20b&status=9&case=params")
        r, body, _ = fetch(self.PATH + "?" + query, server=self.server)
        self.assertEqual((r.status, body), (200, b"ok\n"))
        got = self.pings_with("case", "params")
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0]["path"], self.PATH)
        self.assertEqual(got[0]["query"], query)
        self.assertEqual(got[0]["params"], {
            "src": "stub", "module": "9100", "status": "1",
            "os": "6.1.7601.1.0", "empty": "", "name": "a b",
            "case": "params"})  # a repeated name keeps its first value
        with open(self.ping_log, encoding="utf-8") as f:
            self.assertIn(got[0], [json.loads(line) for line in f])

    def test_only_the_ping_path_and_below_are_pings(self):
        for path, status, ping in (
                (self.PATH + "/x.php", 200, True),
                (self.PATH + "x", 404, False),
                ("/stats", 404, False),
                ("/small.bin", 200, False)):
            with self.subTest(path=path):
                tag = "below-%d" % len(path)
                r = fetch(path + "?case=" + tag, server=self.server)[0]
                self.assertEqual(r.status, status)
                got = self.pings_with("case", tag, count=1 if ping else 0)
                self.assertEqual([e["path"] for e in got],
                                 [path] if ping else [])

    def test_faulted_ping_is_kept_before_its_answer(self):
        r = fetch("/fault/status=503/stats/ping?case=refused",
                  server=self.server)[0]
        self.assertEqual(r.status, 503)
        self.assertEqual(len(self.pings_with("case", "refused")), 1)
        # An answer held back for long: the ping is there all the same.
        s = socket.create_connection(("127.0.0.1", self.server.port),
                                     timeout=10)
        try:
            s.sendall(b"GET /fault/wait=60/stats/ping?case=held HTTP/1.1\r\n"
                      b"Host: x\r\n\r\n")
            self.assertEqual(len(self.pings_with("case", "held")), 1)
        finally:
            s.close()

    def test_off_unless_asked_for(self):
        r = fetch("/ping?case=off")[0]
        self.assertEqual(r.status, 404)
        self.assertEqual(ORIGIN.pings(), [])
        root = os.path.join(_tmp.name, "root")
        for bad in ("/", "ping", "//"):
            with self.subTest(ping_path=bad):
                with self.assertRaises(ValueError):
                    srv.FaultHTTPServer(root, ping_path=bad)


class ProxyTests(unittest.TestCase):
    def target(self, path):
        return ORIGIN.url(path)

    def test_auth_required(self):
        cases = [None, basic("alice", "wrong"), basic("bob", CREDS[1]),
                 "Basic !!!notbase64", "Bearer abc"]
        c = conn(PROXY)
        try:
            for auth in cases:
                with self.subTest(auth=auth):
                    h = {"Proxy-Authorization": auth} if auth else {}
                    r, _, _ = fetch(self.target("/small.bin"), h, c=c)
                    self.assertEqual(r.status, 407)
                    self.assertEqual(r.getheader("Proxy-Authenticate"),
                                     'Basic realm="test"')
            # retry with credentials on the same connection
            r, body, _ = fetch(self.target("/small.bin"),
                               {"Proxy-Authorization": basic(*CREDS)}, c=c)
            self.assertEqual((r.status, body), (200, SMALL))
        finally:
            c.close()

    def test_forwards_ranges_and_logs_both_legs(self):
        ua = "proxy-range"
        auth = basic(*CREDS)
        r, body, _ = fetch(self.target("/small.bin"),
                           {"Proxy-Authorization": auth, "User-Agent": ua,
                            "Range": "bytes=100-199"}, server=PROXY)
        self.assertEqual((r.status, body), (206, SMALL[100:200]))
        self.assertEqual(r.getheader("Content-Range"), "bytes 100-199/1000")

        p = log_for(ua, server=PROXY)[0]
        self.assertEqual((p["proxied"], p["proxy_authorization"], p["path"],
                          p["status"], p["bytes_sent"]),
                         (True, auth, "/small.bin", 206, 100))
        o = log_for(ua)[0]
        self.assertEqual((o["proxied"], o["range"]), (False, "bytes=100-199"))
        self.assertIsNone(o["proxy_authorization"])  # not leaked upstream

    def test_upstream_faults_pass_through(self):
        auth = {"Proxy-Authorization": basic(*CREDS)}
        r, body, complete = fetch(self.target("/fault/drop=50/small.bin"),
                                  auth, server=PROXY)
        self.assertEqual((body, complete), (SMALL[:50], False))
        r, _, _ = fetch(self.target("/fault/status=503/x"), auth,
                        server=PROXY)
        self.assertEqual(r.status, 503)
        r, body, _ = fetch(self.target("/fault/chunked/gen/3000/c"), auth,
                           server=PROXY)
        self.assertEqual(body, ref_bytes(0, 3000))
        r, body, _ = fetch(self.target("/small.bin"), auth, "HEAD",
                           server=PROXY)
        self.assertEqual((r.getheader("Content-Length"), body),
                         ("1000", b""))

    def test_refuses_non_loopback_targets(self):
        # The server only ever connects to 127.0.0.1, so these are safe.
        targets = ["http://192.0.2.1/small.bin",
                   "http://host.invalid:%d/small.bin" % ORIGIN.port,
                   "http://127.0.0.1.invalid:%d/small.bin" % ORIGIN.port,
                   "https://127.0.0.1:%d/small.bin" % ORIGIN.port]
        for server, headers in [(PROXY, {"Proxy-Authorization":
                                         basic(*CREDS)}),
                                (ORIGIN, {})]:
            for t in targets:
                with self.subTest(target=t, creds=bool(headers)):
                    r, _, _ = fetch(t, headers, server=server)
                    self.assertEqual(r.status, 403)

    def test_without_credentials_forwards_unchecked(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                r, body, _ = fetch("http://%s:%d/sub/nested.bin"
                                   % (host, PROXY.port))
                self.assertEqual((r.status, body), (200, NESTED))

    def test_unreachable_upstream_is_502(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r, _, _ = fetch("http://127.0.0.1:%d/x" % port)
        self.assertEqual(r.status, 502)


class TraversalTests(unittest.TestCase):
    def test_paths_outside_root_are_refused(self):
        paths = ["/../secret.txt", "/sub/../../secret.txt",
                 "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                 "/sub/..%2f..%2fsecret.txt", "/..\\secret.txt",
                 "/escape.txt", "/fault/drop=5000/../secret.txt",
                 "/%00secret.txt"]
        for p in paths:
            with self.subTest(path=p):
                out = raw(b"GET " + p.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
                status = int(out.split(b" ", 2)[1])
                self.assertIn(status, (400, 403, 404))
                self.assertNotIn(SECRET, out)

    def test_legit_encoded_paths_still_work(self):
        for p in ("/sub/nested.bin", "/sub/%6eested.bin",
                  "/./sub//nested.bin"):
            with self.subTest(path=p):
                r, body, _ = fetch(p)
                self.assertEqual((r.status, body), (200, NESTED))


class LifecycleTests(unittest.TestCase):
    def test_stop_interrupts_stalled_response(self):
        server, port = srv.start_server(ORIGIN.root)
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            s.sendall(b"GET /fault/stall=60/small.bin HTTP/1.1\r\n"
                      b"Host: x\r\n\r\n")
            self.assertIn(b"200", s.recv(12))  # headers sent, now stalling
            srv.stop(server)
            # The handler logs once its stall is cut short; uncut, the
            # entry would come only after the 60 s stall.
            self.assertEqual(len(server.wait_for_entries(1, timeout=30)), 1,
                             "the stalled answer was not cut short by stop")
        finally:
            s.close()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()


class CliTests(unittest.TestCase):
    def run_cli_and_signal(self, sig):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "root")
            os.mkdir(root)
            with open(os.path.join(root, "f.bin"), "wb") as f:
                f.write(b"hello")
            port_file = os.path.join(d, "port")
            log = os.path.join(d, "log")
            ping_log = os.path.join(d, "pings")
            p = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "server.py"),
                 "--port", "0", "--root", root, "--port-file", port_file,
                 "--log", log, "--proxy-user", "u", "--proxy-pass", "p",
                 "--ping-path", "/p", "--ping-log", ping_log],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                def port_written():
                    self.assertIsNone(p.poll(), "server exited early")
                    return os.path.exists(port_file)
                wait_until(port_written, "the server to write its port file")
                with open(port_file) as f:
                    port = int(f.read())
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/f.bin")
                self.assertEqual(c.getresponse().read(), b"hello")
                c.request("GET", "/p?status=3")
                self.assertEqual(c.getresponse().read(), b"ok\n")
                c.request("GET", "http://127.0.0.1:%d/f.bin" % port)
                r = c.getresponse()
                r.read()
                self.assertEqual(r.status, 407)
                # leave the keep-alive connection open across the signal
                p.send_signal(sig)
                rc = p.wait(timeout=10)
                c.close()
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stderr.close()
            self.assertEqual(rc, 0)
            self.assertFalse(os.path.exists(port_file))
            with open(log) as f:
                statuses = [json.loads(line)["status"] for line in f]
            self.assertEqual(statuses, [200, 200, 407])
            with open(ping_log) as f:
                self.assertEqual([json.loads(line)["params"] for line in f],
                                 [{"status": "3"}])

    def test_exits_cleanly_on_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                self.run_cli_and_signal(sig)


if __name__ == "__main__":
    unittest.main()
