#!/usr/bin/env python3
"""Soak run (not part of CI): holds many idle kept-alive connections open on a
tarvik server while wrk loads it, and reports the server's RSS before, during
and after, wrk's errors, and whether every held connection still answers.

    bench/soak.py                     # 10,000 held, wrk 10 minutes, 4 workers
    bench/soak.py --duration 60 --hold 2000

The server is bench/load_server (the application's GET / on --workers HTTP
workers; the application itself has one worker of 8192 connections, fewer
than the held ones), built with the release preset unless --binary is given.
Traffic goes to 127.0.0.1 only.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import net  # noqa: E402
from net import recv_exactly, rss_kib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OK = (b"HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\n"
      b"Content-Length: 15\r\n\r\n{\"status\":\"OK\"}")
REQUEST = b"GET / HTTP/1.1\r\nHost: soak\r\n\r\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=int, default=600, help="wrk seconds (default 600)")
    ap.add_argument("--hold", type=int, default=10000, help="idle connections held open (default 10000)")
    ap.add_argument("--connections", type=int, default=128, help="wrk connections (default 128)")
    ap.add_argument("--threads", type=int, default=4, help="wrk threads (default 4)")
    ap.add_argument("--workers", type=int, default=4, help="HTTP workers of the server (default 4)")
    ap.add_argument("--port", type=int, default=6972)
    ap.add_argument("--sample", type=int, default=30, help="seconds between RSS samples during wrk")
    ap.add_argument("--binary", default=None, help="server binary (default: build/release/bench/load_server)")
    args = ap.parse_args()

    if not shutil.which("wrk"):
        sys.exit("wrk not found (apt-get install wrk)")
    need = args.hold + args.connections + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))
    binary = args.binary
    if binary is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "load_server"], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
        binary = os.path.join(ROOT, "build/release/bench/load_server")

    server = subprocess.Popen([binary, str(args.port), str(args.workers)], stderr=subprocess.PIPE)
    report = {}
    try:
        try:
            net.wait_port(args.port, server, timeout=10.0)
        except RuntimeError as e:
            sys.exit(str(e))
        time.sleep(0.5)
        report["rss_start"] = rss_kib(server.pid)
        report["threads_start"] = net.thread_count(server.pid)

        held, refused = [], 0
        for _ in range(args.hold):
            try:
                s = net.connect(args.port, 10)
                s.sendall(REQUEST)
                if recv_exactly(s, len(OK)) != OK:
                    refused += 1
                    s.close()
                    continue
                held.append(s)
            except OSError:
                refused += 1
        report["held"] = len(held)
        report["hold_failed"] = refused
        report["rss_held"] = rss_kib(server.pid)

        wrk = subprocess.Popen(["wrk", "-t", str(args.threads), "-c", str(args.connections),
                                "-d", f"{args.duration}s", "--latency", f"http://127.0.0.1:{args.port}/"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        samples = []
        start = time.time()
        while wrk.poll() is None:
            time.sleep(min(args.sample, max(1, args.duration // 10)))
            if wrk.poll() is None:
                samples.append((round(time.time() - start), rss_kib(server.pid)))
        wrk_out = wrk.stdout.read()
        report["rss_during"] = samples
        report["rss_after_wrk"] = rss_kib(server.pid)

        # Every held connection must still be open and answer.
        lost = 0
        for s in held:
            try:
                s.settimeout(10)
                s.sendall(REQUEST)
                if recv_exactly(s, len(OK)) != OK:
                    lost += 1
            except OSError:
                lost += 1
        report["held_lost"] = lost
        for s in held:
            s.close()
        time.sleep(2)
        report["rss_after"] = rss_kib(server.pid)
        report["threads_after"] = net.thread_count(server.pid)
    finally:
        server.terminate()
        try:
            _, err = server.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            _, err = server.communicate()
    report["exit"] = server.returncode
    report["stderr_lines"] = len(err.splitlines())

    print(wrk_out)
    print(f"held connections: {report['held']} (failed to open: {report['hold_failed']}), "
          f"lost during the run: {report['held_lost']}")
    print(f"RSS KiB: start {report['rss_start']}, holding {report['rss_held']}, "
          f"after wrk {report['rss_after_wrk']}, after release {report['rss_after']}")
    print("RSS KiB during wrk (s, KiB): " + ", ".join(f"{t}:{r}" for t, r in report["rss_during"]))
    print(f"threads: start {report['threads_start']}, end {report['threads_after']}; "
          f"server exit {report['exit']}, stderr lines {report['stderr_lines']}")
    if err:
        print(err.decode(errors="replace")[:2000])
    bad = report["hold_failed"] or report["held_lost"] or report["exit"] != 0 or report["stderr_lines"]
    bad = bad or "Socket errors" in wrk_out or "Non-2xx" in wrk_out
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
