#!/usr/bin/env python3
"""The real application binary on 127.0.0.1:6969 under hostile and faulty
peers: random and mutated requests, invalid UTF-8, NUL bytes, huge header
lines, endless header streams, resets mid-request and mid-response, and
neighbours on kept-alive connections that must get exactly their own answers.
Afterwards the server answers GET / exactly, has the threads and descriptors
it had before, and has written nothing to stderr."""
import os
import random
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import net  # noqa: E402
import private_net  # noqa: E402
from concurrent.futures import ThreadPoolExecutor

BINARY = os.environ.get("TARVIK_BACKEND", "")
PORT = 6969
OK = (b"HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\n"
      b"Content-Length: 15\r\n\r\n{\"status\":\"OK\"}")
NOT_FOUND = b"HTTP/1.1 404 \r\nContent-Length: 9\r\n\r\nNot Found"
HEAD_ONLY = [OK[:OK.index(b"\r\n\r\n") + 4], NOT_FOUND[:NOT_FOUND.index(b"\r\n\r\n") + 4]]
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
FIXED = [
    b"HTTP/1.1 400 \r\nConnection: Close\r\nContent-Length: 15\r\n\r\nInvalid Request",
    b"HTTP/1.1 413 \r\nConnection: Close\r\nContent-Length: 23\r\n\r\nRequest body is too big",
    b"HTTP/1.1 431 \r\nConnection: Close\r\nContent-Length: 25\r\n\r\nRequest header is too big",
]
CORPUS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tarvik", "fuzz", "corpus", "request")
TOTAL = 1500


def corpus():
    seeds = []
    if os.path.isdir(CORPUS_DIR):
        for name in sorted(os.listdir(CORPUS_DIR)):
            with open(os.path.join(CORPUS_DIR, name), "rb") as f:
                data = f.read()
            if len(data) > 1:
                seeds.append(data[1:])  # byte 0 selects the fuzz run's options
    return seeds or [b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"]


def plausible(stream, cut):
    """Whole answers, then at most one fixed error response at the end; after
    a reset a prefix of that is enough."""
    answers = [OK, NOT_FOUND] + HEAD_ONLY + [CONTINUE]
    while stream:
        for a in answers:
            if stream.startswith(a):
                stream = stream[len(a):]
                break
        else:
            return any(stream == f or (cut and f.startswith(stream)) for f in FIXED) or \
                (cut and any(a.startswith(stream) for a in answers))
    return True


def recv_until_close(sock):
    """As net.recv_until_close, but a reset or the socket's time-out is an
    outcome here, not an error: (data, closed, reset)."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, True, True
        except socket.timeout:
            return data, False, False
        if not chunk:
            return data, True, False
        data += chunk


def hostile(index, seeds):
    rng = random.Random(index)
    kind = index % 10
    seed = rng.choice(seeds)
    with net.connect(PORT, 30) as s:
        if kind == 0:
            data = seed
        elif kind == 1:
            data = bytearray(seed)
            for _ in range(rng.randint(1, 6)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
            data = bytes(data)
        elif kind == 2:
            data = seed[:rng.randrange(len(seed))]
        elif kind == 3:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 600)))
        elif kind == 4:
            data = b"GET /\xff\xfe\xc3\x28 HTTP/1.1\r\nX-Name: \xed\xa0\x80\xf8\x88\r\n\r\n"
        elif kind == 5:
            data = b"GET /\x00a HTTP/1.1\r\nX: a\x00b\r\n\x00\r\n\r\n"
        elif kind == 6:
            data = b"GET / HTTP/1.1\r\nX-Huge: " + b"h" * rng.randint(6000, 30000) + b"\r\n\r\n"
        elif kind == 7:
            # Endless header lines until the server answers or closes.
            try:
                s.sendall(b"GET / HTTP/1.1\r\n")
                for _ in range(2000):
                    s.sendall(b"X-Line: endless endless endless\r\n")
            except OSError:
                pass
            got, closed, cut = recv_until_close(s)
            return None if closed and plausible(got, cut) else f"endless: {got[:200]!r}"
        elif kind == 8:
            try:
                s.sendall(seed[:rng.randrange(len(seed))])
            except OSError:
                pass
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return None
        else:
            # Neighbours: every answer on a kept-alive connection is exact.
            for _ in range(3):
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                got = net.recv_exactly(s, len(OK))
                if got != OK:
                    return f"neighbour got {got!r}"
            s.sendall(b"GET /nope HTTP/1.1\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            got, closed, _ = recv_until_close(s)
            return None if closed and got == NOT_FOUND else f"neighbour 404 got {got!r}"
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may have answered and closed already
        got, closed, cut = recv_until_close(s)
        if not closed:
            return f"no close within 30 s after {data[:100]!r}"
        if not plausible(got, cut):
            return f"answer {got[:200]!r} to {data[:200]!r}"
    return None


def settled(read, still=2.0, limit=60.0):
    """The value `read` returns once it has not changed for `still` seconds
    (`limit` only ends a hang)."""
    end = time.monotonic() + limit
    value = read()
    since = time.monotonic()
    while time.monotonic() - since < still and time.monotonic() < end:
        time.sleep(0.05)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


class Hostile(unittest.TestCase):
    def test_hostile_peers(self):
        proc = subprocess.Popen([BINARY], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            net.wait_port(PORT, proc, timeout=60)
            # listen opens the socket before it starts the workers, and the
            # probe's close reaches the server a little later: the baseline
            # is what the counts settle at.
            threads = settled(lambda: net.thread_count(proc.pid))
            fds = settled(lambda: net.fd_count(proc.pid))
            seeds = corpus()
            with ThreadPoolExecutor(max_workers=16) as pool:
                failures = [f for f in pool.map(lambda i: hostile(i, seeds), range(TOTAL)) if f]
            self.assertEqual(failures[:5], [])
            with net.connect(PORT, 30) as s:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                self.assertEqual(net.recv_exactly(s, len(OK)), OK)
            self.assertEqual(net.thread_count(proc.pid), threads)
            end = time.time() + 60
            while net.fd_count(proc.pid) != fds and time.time() < end:
                time.sleep(0.05)
            self.assertEqual(net.fd_count(proc.pid), fds)
            self.assertIsNone(proc.poll())
        finally:
            proc.terminate()
            try:
                _, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
        self.assertEqual(err, b"")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY = sys.argv.pop(1)
    private_net.prepare(PORT)
    unittest.main(verbosity=2)
