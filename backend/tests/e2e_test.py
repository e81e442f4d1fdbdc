#!/usr/bin/env python3
"""End-to-end tests of the real application binary on 127.0.0.1:6969, with
python's http.client, raw sockets and curl."""
import http.client
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import net  # noqa: E402
import private_net  # noqa: E402
from net import recv_exactly, recv_until_close, wait_port  # noqa: E402

BINARY = os.environ.get("TARVIK_BACKEND", "")
PORT = 6969
OK = (b"HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\n"
      b"Content-Length: 15\r\n\r\n{\"status\":\"OK\"}")
NOT_FOUND = b"HTTP/1.1 404 \r\nContent-Length: 9\r\n\r\nNot Found"


class Backend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([BINARY], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_port(PORT, cls.proc)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        try:
            _, err = cls.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            _, err = cls.proc.communicate()
        cls.stderr = err

    def connect(self):
        return net.connect(PORT, 30)

    def exchange(self, request, expect_len):
        with self.connect() as s:
            s.sendall(request)
            return recv_exactly(s, expect_len)

    def test_get_root_exact_bytes(self):
        self.assertEqual(self.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", len(OK)), OK)

    def test_other_paths_and_methods_are_404(self):
        for req in (b"GET /nope HTTP/1.1\r\n\r\n", b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                    b"DELETE / HTTP/1.1\r\n\r\n", b"GET /index.html HTTP/1.1\r\n\r\n"):
            with self.subTest(req=req):
                self.assertEqual(self.exchange(req, len(NOT_FOUND)), NOT_FOUND)

    def test_head_has_no_body(self):
        # Only GET is routed, so HEAD / is a 404: its head (with the length
        # of the body it would have) and no body, then the next response.
        head = NOT_FOUND[: NOT_FOUND.index(b"\r\n\r\n") + 4]
        with self.connect() as s:
            s.sendall(b"HEAD / HTTP/1.1\r\n\r\n")
            self.assertEqual(recv_exactly(s, len(head)), head)
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            self.assertEqual(recv_exactly(s, len(OK)), OK)

    def test_keepalive_many_requests_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        for _ in range(50):
            conn.request("GET", "/")
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.read(), b'{"status":"OK"}')
            self.assertEqual(r.getheader("Content-Type"), "application/json; charset=UTF-8")
        conn.request("GET", "/missing")
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (404, b"Not Found"))
        conn.close()

    def test_http10_closes(self):
        with self.connect() as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(recv_until_close(s), OK)

    def test_connection_close_closes(self):
        with self.connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertEqual(recv_until_close(s), OK)

    def test_malformed_gets_fixed_400(self):
        with self.connect() as s:
            s.sendall(b"GET / HTTX/1.1\r\n\r\n")
            self.assertEqual(recv_until_close(s),
                             b"HTTP/1.1 400 \r\nConnection: Close\r\nContent-Length: 15\r\n\r\nInvalid Request")

    def test_header_too_big_gets_431(self):
        with self.connect() as s:
            s.sendall(b"GET / HTTP/1.1\r\nX: " + b"a" * 5000 + b"\r\n\r\n")
            self.assertEqual(recv_until_close(s),
                             b"HTTP/1.1 431 \r\nConnection: Close\r\nContent-Length: 25\r\n\r\n"
                             b"Request header is too big")

    @unittest.skipUnless(shutil.which("curl"), "curl not installed")
    def test_curl(self):
        out = subprocess.run(["curl", "-s", "-i", f"http://127.0.0.1:{PORT}/"], capture_output=True,
                             timeout=60, check=True).stdout
        self.assertEqual(out, OK)
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              f"http://127.0.0.1:{PORT}/x"], capture_output=True, timeout=60, check=True).stdout
        self.assertEqual(out, b"404")


class SecondCopy(unittest.TestCase):
    def test_second_copy_on_same_port_exits_1(self):
        first = subprocess.Popen([BINARY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(PORT, first)
            second = subprocess.run([BINARY], capture_output=True, timeout=60)
            self.assertEqual(second.returncode, 1)
            self.assertIn(b"error.AddressInUse", second.stderr)
        finally:
            first.terminate()
            first.wait(timeout=60)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY = sys.argv.pop(1)
    private_net.prepare(PORT)
    unittest.main(verbosity=2)
