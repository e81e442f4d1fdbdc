"""Socket and /proc helpers shared by the end-to-end tests and the bench
scripts. Every socket is a TCP connection to 127.0.0.1.

Import it after putting this directory on sys.path:
    sys.path.insert(0, os.path.join(<repo root>, "tests", "support"))
"""
import os
import re
import socket
import time

HOST = "127.0.0.1"


def connect(port, timeout, source_port=0):
    """A connection to HOST:port whose operations time out after `timeout`
    seconds (a bound against a hang, not a measurement), from `source_port`
    when given (else one the kernel picks)."""
    return socket.create_connection((HOST, port), timeout=timeout, source_address=(HOST, source_port))


def wait_port(port, proc=None, timeout=60.0):
    """Returns once something accepts connections on `port`. Raises
    RuntimeError when `proc` (a Popen, if given) exits first or `timeout`
    seconds pass."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with connect(port, 0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"server did not start listening on port {port}")


def recv_exactly(sock, n, timeout=None):
    """Up to `n` bytes: fewer only when the peer closes first. `timeout`, if
    given, replaces the socket's own."""
    if timeout is not None:
        sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_until_close(sock, timeout=None):
    """Every byte up to the peer's end of stream. `timeout`, if given,
    replaces the socket's own."""
    if timeout is not None:
        sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def recv_head(sock):
    """Bytes up to and including the first empty line, and what came after it
    in the same reads. Raises RuntimeError when the peer closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed before the response")
        data += chunk
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def read_response(sock):
    """Reads one HTTP response with a Content-Length body; returns its status
    line. Raises RuntimeError when the peer closes before its end."""
    head, body = recv_head(sock)
    length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        body += chunk
    return head.split(b"\r\n", 1)[0]


def rss_kib(pid):
    """Resident set size of process `pid` in KiB (-1 when /proc has none)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
