"""The network the end-to-end tests run the application in. Where the
machine allows it (root), the test process moves into a network namespace of
its own with only the loopback interface up, so an application already
listening on the machine's port 6969 does not meet the one under test.
Elsewhere the port must be free, and a taken port fails the run at once."""
import ctypes
import errno
import fcntl
import os
import socket
import struct

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def _isolate():
    """Moves this process into a network namespace of its own and brings
    `lo` up; False where unsharing is not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh14x", b"lo", 0)
        flags = struct.unpack("16sh14x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sh14x", b"lo", flags | IFF_UP))
    return True


def _taken(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            return e.errno == errno.EADDRINUSE
    return False


def prepare(port):
    """Call first, before any thread or child starts. Exits with a message
    when `port` is taken and no private network could be had."""
    private = os.environ.get("TARVIK_SHARED_NET") != "1" and _isolate()
    if _taken(port):
        where = "in the private network" if private else "on this machine"
        raise SystemExit(f"port {port} is taken {where} (is the application already running?); "
                         f"the end-to-end tests need it free")
    return private
