#!/usr/bin/python3
"""A standard WebSocket client (python3-websockets) against the WebSocket layer
served by a real HTTP worker with its loop and pool threads.

Usage: real_client_test.py <ws_probe program>

The program numbers each connection at accept and tells the client its serial
in the 101 answer's "Probe-Connection" header; it reports every message its
handler receives as "message <serial> <length> <sha1>". Each case checks that
the handler got exactly what the client sent, in order, under that client's
serial, which no other connection of the run shares. Time limits here only
end hangs.
"""

import asyncio
import hashlib
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import net  # noqa: E402
import websockets  # noqa: E402
from websockets.exceptions import ConnectionClosed
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

MAX_MESSAGE = 70000  # the probe's max_message_size: a single frame's length, header included
HANG = 120  # seconds; only ends a hang


class Probe:
    def __init__(self, program):
        self.proc = subprocess.Popen([program, "--max-message-size", str(MAX_MESSAGE)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        first = self.proc.stdout.readline().decode().split()
        assert first[0] == "port", first
        self.port = int(first[1])
        self.cond = threading.Condition()
        self.got = {}  # connection serial -> [(length, sha1)]
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for raw in self.proc.stdout:
            parts = raw.decode().split()
            if parts and parts[0] == "message":
                with self.cond:
                    self.got.setdefault(int(parts[1]), []).append((int(parts[2]), parts[3]))
                    self.cond.notify_all()

    def messages(self, conn, count):
        """The first `count` reports for connection `conn` (its serial), waiting
        for them (bounded only against hangs)."""
        with self.cond:
            ok = self.cond.wait_for(lambda: len(self.got.get(conn, [])) >= count, HANG)
            got = list(self.got.get(conn, []))
        assert ok, f"connection {conn}: {len(got)} of {count} messages reported"
        return got

    def stop(self):
        self.proc.stdin.close()
        rc = self.proc.wait(HANG)
        self.thread.join(HANG)
        assert rc == 0, f"probe exited with {rc}"


def digest(data):
    if isinstance(data, str):
        data = data.encode()
    return (len(data), hashlib.sha1(data).hexdigest())


def serial(ws):
    """The serial the probe gave a client's connection, from its 101 answer."""
    values = ws.response_headers.get_all("Probe-Connection")
    assert len(values) == 1, f"Probe-Connection: {values}"
    return int(values[0])


def raw_serial(answer):
    """The same, from the raw bytes of a 101 answer."""
    head = answer.split(b"\r\n\r\n", 1)[0]
    values = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
              if line.lower().startswith(b"probe-connection:")]
    assert len(values) == 1, f"Probe-Connection: {values}"
    return int(values[0])


async def sync(ws):
    """A ping answered: everything sent before it has been handled."""
    pong = await ws.ping(b"sync")
    await asyncio.wait_for(pong, HANG)


async def expect_handled(probe, ws, sent):
    await sync(ws)
    got = await asyncio.get_running_loop().run_in_executor(None, probe.messages, serial(ws), len(sent))
    assert got == [digest(m) for m in sent], f"sent {[digest(m) for m in sent]}, handler got {got}"


def uri(probe):
    return f"ws://127.0.0.1:{probe.port}/"


async def closed_with(ws, code):
    """Waits for the server's close; returns the code it sent first."""
    try:
        await asyncio.wait_for(ws.recv(), HANG)
    except ConnectionClosed as exc:
        assert exc.rcvd is not None, "closed without a close frame"
        assert exc.rcvd.code == code, f"close code {exc.rcvd.code}, expected {code}"
        return
    raise AssertionError("the server sent a message")


# --- cases ---

async def text_binary_and_pings(probe):
    async with websockets.connect(uri(probe), compression=None) as ws:
        sent = ["hello", b"\x00\x01\x02\xff", "", b"", "\u00e9\u20ac\U0001F600"]
        for m in sent:
            await ws.send(m)
        for payload in (b"", bytes(range(125))):
            pong = await ws.ping(payload)
            await asyncio.wait_for(pong, HANG)  # websockets matches the pong's payload to the ping's
        await expect_handled(probe, ws, sent)


async def fragments_with_control_between(probe):
    async with websockets.connect(uri(probe), compression=None) as ws:
        async def pieces():
            yield "frag"
            pong = await ws.ping(b"between")
            yield "ment"
            await ws.pong(b"unsolicited")
            yield "ed"
            await asyncio.wait_for(pong, HANG)
        await ws.send(pieces())

        async def binary_pieces():
            for i in range(5):
                yield bytes([i]) * 1000
        await ws.send(binary_pieces())
        await expect_handled(probe, ws, ["fragmented", b"".join(bytes([i]) * 1000 for i in range(5))])


async def every_length_form(probe):
    async with websockets.connect(uri(probe), compression=None, max_size=None) as ws:
        sizes = [0, 1, 125, 126, 127, 65535, 65536, MAX_MESSAGE - 14]  # the last frame is exactly the maximum
        sent = [os.urandom(n) for n in sizes]
        for m in sent:
            await ws.send(m)
        await expect_handled(probe, ws, sent)


async def just_over_the_maximum(probe):
    async with websockets.connect(uri(probe), compression=None) as ws:
        await ws.send(b"before")
        await ws.send(os.urandom(MAX_MESSAGE - 13))  # a frame one byte over the maximum
        await closed_with(ws, 4997)  # no 1009: the dispatch asks the worker to close
    assert probe.messages(serial(ws), 1) == [digest(b"before")]


async def fragments_just_over_the_maximum(probe):
    async with websockets.connect(uri(probe), compression=None) as ws:
        # Fragments count their payloads only: exactly the maximum is accepted.
        await ws.send([b"a" * (MAX_MESSAGE // 2), b"b" * (MAX_MESSAGE - MAX_MESSAGE // 2)])
        await expect_handled(probe, ws, [b"a" * (MAX_MESSAGE // 2) + b"b" * (MAX_MESSAGE - MAX_MESSAGE // 2)])
        await ws.send([b"a" * (MAX_MESSAGE // 2), b"b" * (MAX_MESSAGE - MAX_MESSAGE // 2 + 1)])
        await closed_with(ws, 4997)


def deflate_factory(**kw):
    return [ClientPerMessageDeflateFactory(**kw)]


async def compressed(probe, **offer):
    extensions = deflate_factory(**offer)
    async with websockets.connect(uri(probe), extensions=extensions) as ws:
        negotiated = [type(e).__name__ for e in ws.extensions]
        assert negotiated == ["PerMessageDeflate"], negotiated
        # The server asked the client to reset its window per message.
        assert ws.extensions[0].local_no_context_takeover, "client_no_context_takeover not in force"
        text = "hello hello hello " * 40
        sent = [text, text, text.encode(), "hello", "", os.urandom(3000), "x" * 60000]
        for m in sent:
            await ws.send(m)
        # A compressed message in fragments, with a ping between them.
        async def pieces():
            yield "compressed "
            pong = await ws.ping(b"p")
            yield "fragments " * 100
            await asyncio.wait_for(pong, HANG)
        await ws.send(pieces())
        await expect_handled(probe, ws, sent + ["compressed " + "fragments " * 100])


async def compressed_with_context_takeover_offered(probe):
    # The client would keep its window across messages; the answer says not to.
    await compressed(probe)


async def compressed_without_context_takeover(probe):
    await compressed(probe, client_no_context_takeover=True, server_no_context_takeover=True)


async def decompression_bomb(probe):
    async with websockets.connect(uri(probe), extensions=deflate_factory()) as ws:
        await ws.send(b"\0" * 10_000_000)  # about 10 KB on the wire
        await closed_with(ws, 1002)


async def close_with_code_and_reason(probe):
    async with websockets.connect(uri(probe), compression=None) as ws:
        await ws.send("last")
        await ws.close(code=4000, reason="done here")
        assert ws.close_code == 1000, ws.close_code  # accepted: answered with 1000
    assert probe.messages(serial(ws), 1) == [digest("last")]
    async with websockets.connect(uri(probe), compression=None) as ws:
        await ws.close(code=1001, reason="going away")
        assert ws.close_code == 1000, ws.close_code


async def many_clients(probe, count=40, messages=15):
    async def one(seed):
        rng = random.Random(seed)
        compression = "deflate" if seed % 2 else None
        async with websockets.connect(uri(probe), compression=compression, max_size=None) as ws:
            sent = []
            for _ in range(messages):
                n = rng.choice([0, 10, 125, 126, 1000, 20000, 65000])
                m = rng.randbytes(n) if rng.random() < 0.5 else "t" * n
                if rng.random() < 0.3:
                    await ws.send([m[: n // 2], m[n // 2:]])
                else:
                    await ws.send(m)
                sent.append(m)
                if rng.random() < 0.3:
                    await ws.ping(rng.randbytes(rng.randint(0, 125)))
            await expect_handled(probe, ws, sent)
    await asyncio.gather(*(one(i) for i in range(count)))


# --- raw peers: what a standard client will not send ---

def raw_connect(probe, extensions=None, local_port=0):
    s = net.connect(probe.port, HANG, source_port=local_port)
    head = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
    if extensions:
        head += f"Sec-WebSocket-Extensions: {extensions}\r\n"
    s.sendall((head + "\r\n").encode())
    head, rest = net.recv_head(s)
    answer = head + rest
    assert answer.startswith(b"HTTP/1.1 101"), answer
    assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in answer, answer  # the RFC's example key
    return s, answer


def raw_frame(b0, payload, key=b"\x11\x22\x33\x44"):
    n = len(payload)
    if n <= 125:
        head = bytes([b0, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([b0, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 0x80 | 127]) + struct.pack(">Q", n)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


KQV_4997 = b"\x88\x05\x13\x85kqv"
PROTOCOL_ERROR = b"\x88\x02\x03\xea"


def raw_shared_window(probe):
    """A client that ignores client_no_context_takeover: its second message
    refers back into the first, which a fresh window cannot serve."""
    s, answer = raw_connect(probe, "permessage-deflate")
    assert b"client_no_context_takeover" in answer, answer
    conn = raw_serial(answer)
    comp = zlib.compressobj(6, zlib.DEFLATED, -15)
    text = b"the same words again and again " * 20
    first = comp.compress(text) + comp.flush(zlib.Z_SYNC_FLUSH)
    second = comp.compress(text) + comp.flush(zlib.Z_SYNC_FLUSH)
    s.sendall(raw_frame(0xC1, first[:-4]) + raw_frame(0xC1, second[:-4]))
    assert net.recv_until_close(s) == PROTOCOL_ERROR + KQV_4997
    s.close()
    assert probe.messages(conn, 1) == [digest(text)]


def raw_compressed_control_past_125(probe):
    s, _ = raw_connect(probe, "permessage-deflate")
    comp = zlib.compressobj(6, zlib.DEFLATED, -15)
    payload = comp.compress(b"p" * 200) + comp.flush(zlib.Z_SYNC_FLUSH)
    s.sendall(raw_frame(0xC9, payload[:-4]))
    assert net.recv_until_close(s) == PROTOCOL_ERROR + KQV_4997  # never an illegal 200-byte pong
    s.close()


def raw_hello_as_reported(probe):
    """The bytes a client sent for "hello" when compressed messages were refused."""
    s, answer = raw_connect(probe, "permessage-deflate; client_max_window_bits")
    conn = raw_serial(answer)
    s.sendall(raw_frame(0xC1, bytes.fromhex("ca48cdc9c90700")) + raw_frame(0x88, b"\x03\xe8"))
    assert net.recv_until_close(s) == b"\x88\x02\x03\xe8" + KQV_4997
    s.close()
    assert probe.messages(conn, 1) == [digest("hello")]


def raw_same_port_twice(probe):
    """Two connections from one local port, one after the other: each is
    reported under its own serial, so the second never counts the first's
    message as its own."""
    port = 0
    for text in ("first", "second"):
        s, answer = raw_connect(probe, local_port=port)
        port = s.getsockname()[1]
        conn = raw_serial(answer)
        s.sendall(raw_frame(0x81, text.encode()))
        assert probe.messages(conn, 1) == [digest(text)]
        # A reset leaves no TIME_WAIT behind, so the port is free again at once.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


CASES = [
    text_binary_and_pings,
    fragments_with_control_between,
    every_length_form,
    just_over_the_maximum,
    fragments_just_over_the_maximum,
    compressed_with_context_takeover_offered,
    compressed_without_context_takeover,
    decompression_bomb,
    close_with_code_and_reason,
    many_clients,
]
RAW_CASES = [raw_shared_window, raw_compressed_control_past_125, raw_hello_as_reported, raw_same_port_twice]


def main():
    probe = Probe(sys.argv[1])
    passed = failed = 0
    try:
        for case in CASES + RAW_CASES:
            try:
                if asyncio.iscoroutinefunction(case):
                    asyncio.run(asyncio.wait_for(case(probe), HANG * 3))
                else:
                    case(probe)
                print(f"ok {case.__name__}", flush=True)
                passed += 1
            except Exception as exc:  # report every case, then fail
                print(f"FAIL {case.__name__}: {type(exc).__name__}: {exc}", flush=True)
                failed += 1
    finally:
        probe.stop()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
