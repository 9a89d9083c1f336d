#!/usr/bin/env python3
"""A TCP relay on loopback that holds every byte for a fixed time in each
direction, as a long line would (no bandwidth limit, no loss). bench/run puts
it between the download tools and nginx.

    delay_relay.py --listen PORT --to PORT [--delay-ms 25] [--port-file F]

Each accepted connection gets its own connection to the target; two pumps
per connection read what arrives, stamp it and pass it on once it is
--delay-ms old. A pump holds at most a few MiB (reading stops while it is
full), so the relay adds delay, not an unbounded buffer. Stops on SIGTERM or
SIGINT. Standard library only.
"""

import argparse
import collections
import os
import signal
import socket
import sys
import threading
import time

CHUNK = 256 * 1024
HOLD_LIMIT = 8 * 1024 * 1024  # bytes a pump may hold before it stops reading


class Pump:
    """Moves bytes from one socket to another, each `delay` seconds late."""

    def __init__(self, source, sink, delay):
        self.source, self.sink, self.delay = source, sink, delay
        self.queue = collections.deque()  # (due time, bytes); None ends it
        self.held = 0
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        try:
            while True:
                with self.cond:
                    while self.held >= HOLD_LIMIT:
                        self.cond.wait()
                data = self.source.recv(CHUNK)
                with self.cond:
                    self.queue.append((time.monotonic() + self.delay, data or None))
                    self.held += len(data)
                    self.cond.notify_all()
                if not data:
                    return
        except OSError:
            with self.cond:
                self.queue.append((time.monotonic(), None))
                self.cond.notify_all()

    def write(self):
        try:
            while True:
                with self.cond:
                    while not self.queue:
                        self.cond.wait()
                    due, data = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                with self.cond:
                    self.queue.popleft()
                    if data:
                        self.held -= len(data)
                    self.cond.notify_all()
                if data is None:
                    try:
                        self.sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                self.sink.sendall(data)
        except OSError:
            for s in (self.source, self.sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def serve(listen_port, target_port, delay, port_file=None):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.getsockname()[1])
        os.replace(tmp, port_file)
    print("relay 127.0.0.1:%d -> 127.0.0.1:%d, %d ms each way"
          % (server.getsockname()[1], target_port, delay * 1000), flush=True)
    while True:
        client, _ = server.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", target_port))
        except OSError:
            client.close()
            continue
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Pump(client, upstream, delay)
        Pump(upstream, client, delay)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", type=int, default=0)
    p.add_argument("--to", type=int, required=True)
    p.add_argument("--delay-ms", type=float, default=25.0)
    p.add_argument("--port-file")
    a = p.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        serve(a.listen, a.to, a.delay_ms / 1000.0, a.port_file)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
