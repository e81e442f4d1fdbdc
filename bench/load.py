#!/usr/bin/env python3
"""Runs wrk against tarvik and nginx in turn (A B A B ...) and prints one table.

Cases: 64 and 256 keep-alive connections; tarvik's default configuration
(1 HTTP worker, 32 pool threads) against nginx with 1 worker, and tarvik with
4 HTTP workers against nginx with 4 workers. On machines with 8 or more cores
the servers are pinned to cores 0-3 and wrk (4 threads) to cores 4-7.

With --rss it instead holds 10,000 idle keep-alive connections (one request
each, then silence) to tarvik and to nginx and prints each server's resident
memory growth per connection.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import net  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BACKEND = os.path.join(ROOT, "build/release/backend/backend")
LOAD_SERVER = os.path.join(ROOT, "build/release/bench/load_server")
NGINX_PORT = 6970
TARVIK4_PORT = 6971
CLK_TCK = os.sysconf("SC_CLK_TCK")

NGINX_CONF = """
worker_processes {workers};
worker_rlimit_nofile 65536;
daemon off;
master_process on;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log crit;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    keepalive_requests 100000000;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{
        listen 127.0.0.1:{port} reuseport backlog=1024;
        location = / {{
            default_type "application/json; charset=UTF-8";
            return 200 '{{"status":"OK"}}';
        }}
    }}
}}
"""


def process_tree(pid):
    """pid and all its descendants."""
    out = [pid]
    try:
        children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except FileNotFoundError:
        children = []
    for c in children:
        out += process_tree(int(c))
    return out


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime + stime
        except OSError:
            pass
    return total / CLK_TCK


class Server:
    def __init__(self, name, argv, port, cpus):
        self.name, self.argv, self.port, self.cpus = name, argv, port, cpus
        self.proc = None

    def start(self):
        argv = self.argv
        if self.cpus:
            argv = ["taskset", "-c", self.cpus] + argv
        # A server that cannot bind exits at once, and whatever else holds
        # the port would answer in its place: wait, then make sure it is ours.
        for attempt in range(5):
            self.stderr = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                         start_new_session=True)
            net.wait_port(self.port, timeout=10.0)
            time.sleep(0.2)
            if self.proc.poll() is None:
                return
            time.sleep(1 + attempt)
        raise RuntimeError(f"{self.name} keeps exiting at start: is port {self.port} in use?")

    def check_alive(self):
        if self.proc.poll() is not None:
            self.stderr.seek(0)
            tail = self.stderr.read()[-2000:].decode(errors="replace")
            raise RuntimeError(f"{self.name} exited during the run (status {self.proc.returncode}): {tail}")

    def pids(self):
        return process_tree(self.proc.pid)

    def rss_kib(self):
        total = 0
        for pid in self.pids():
            try:
                total += max(net.rss_kib(pid), 0)
            except OSError:
                pass
        return total

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(port, conns, duration, threads, cpus):
    argv = ["wrk", "--latency", "-t", str(threads), "-c", str(conns), "-d", f"{duration}s",
            f"http://127.0.0.1:{port}/"]
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    p50 = parse_latency(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = parse_latency(re.search(r"\s99%\s+(\S+)", out).group(1))
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return {"rps": rps, "total": total, "p50": p50, "p99": p99, "errors": errors}


def measure(server, conns, duration, threads, wrk_cpus):
    before = cpu_seconds(server.pids())
    r = run_wrk(server.port, conns, duration, threads, wrk_cpus)
    server.check_alive()
    after = cpu_seconds(server.pids())
    r["cpu_per_100k"] = (after - before) / max(r["total"], 1) * 100000
    return r


REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def hold_connections(port, count):
    """Opens `count` connections, each answered once and then left idle."""
    socks = []
    for _ in range(count):
        s = net.connect(port, 5)
        s.sendall(REQUEST)
        status = net.read_response(s)
        if b" 200 " not in status:
            raise RuntimeError(f"unexpected answer {status!r}")
        socks.append(s)
    return socks


def rss_run(server, count):
    server.start()
    try:
        for s in hold_connections(server.port, 100):  # warm-up: lazily built state
            s.close()
        time.sleep(0.5)
        before = server.rss_kib()
        socks = hold_connections(server.port, count)
        time.sleep(0.5)
        after = server.rss_kib()
        for s in socks:
            s.close()
        return before, after
    finally:
        server.stop()


def rss_main(args, server_cpus, nginx):
    # The client holds every connection; each server inherits the raised limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.rss_connections + 1024
    if hard != resource.RLIM_INFINITY and hard < want:
        sys.exit(f"RLIMIT_NOFILE hard limit {hard} is below {want}: raise it (ulimit -Hn) first")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    # tarvik's default max_conn (8192 per worker) is below 10,000: the
    # bench-only server with one worker and room for every connection.
    servers = [
        Server("tarvik", [LOAD_SERVER, str(TARVIK4_PORT), "1", str(args.rss_connections + 100)], TARVIK4_PORT,
               server_cpus),
        nginx(1),
    ]
    print()
    print(f"{args.rss_connections} idle keep-alive connections, one request each")
    hdr = f"{'server':<9} {'RSS before KiB':>14} {'RSS after KiB':>13} {'KiB/conn':>9}"
    print(hdr)
    print("-" * len(hdr))
    for server in servers:
        before, after = rss_run(server, args.rss_connections)
        print(f"{server.name:<9} {before:>14} {after:>13} {(after - before) / args.rss_connections:>9.2f}")
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10, help="seconds per wrk run")
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--connections", default="64,256")
    ap.add_argument("--rss", action="store_true", help="measure RSS per idle keep-alive connection instead")
    ap.add_argument("--rss-connections", type=int, default=10000)
    args = ap.parse_args()

    ncpu = os.cpu_count() or 1
    pinned = ncpu >= 8
    server_cpus = "0-3" if pinned else None
    wrk_cpus = "4-7" if pinned else None
    wrk_threads = 4 if pinned else 2

    prefix = tempfile.mkdtemp(prefix="tarvik-nginx-")
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"

    def nginx(workers):
        d = os.path.join(prefix, f"w{workers}")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, prefix=d, port=NGINX_PORT))
        return Server(f"nginx-{workers}", [nginx_bin, "-p", d, "-c", conf], NGINX_PORT, server_cpus)

    if args.rss:
        try:
            return rss_main(args, server_cpus, nginx)
        finally:
            shutil.rmtree(prefix, ignore_errors=True)

    pairs = [
        ("1 worker", Server("tarvik", [BACKEND], 6969, server_cpus), nginx(1)),
        ("4 workers", Server("tarvik-4", [LOAD_SERVER, str(TARVIK4_PORT), "4"], TARVIK4_PORT, server_cpus),
         nginx(4)),
    ]
    conns_list = [int(c) for c in args.connections.split(",")]
    rows = []
    try:
        for label, a, b in pairs:
            for conns in conns_list:
                results = {a.name: [], b.name: []}
                for server in (a, b):
                    server.start()
                    run_wrk(server.port, conns, args.warmup, wrk_threads, wrk_cpus)
                    server.stop()
                for _ in range(args.rounds):
                    for server in (a, b):
                        server.start()
                        run_wrk(server.port, conns, 1, wrk_threads, wrk_cpus)  # warm-up
                        results[server.name].append(measure(server, conns, args.duration, wrk_threads, wrk_cpus))
                        server.stop()
                rows.append((label, conns, a.name, results[a.name], b.name, results[b.name]))
    finally:
        for _, a, b in pairs:
            a.stop()
            b.stop()
        shutil.rmtree(prefix, ignore_errors=True)

    def med(rs, key):
        return statistics.median(r[key] for r in rs)

    print()
    print(f"wrk: {wrk_threads} threads, {args.duration}s x {args.rounds} rounds, interleaved; "
          f"{'servers on cores 0-3, wrk on 4-7' if pinned else 'unpinned'} ({ncpu} cores)")
    hdr = f"{'case':<10} {'conns':>5} {'server':<9} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} " \
          f"{'cpu s/100k':>10} {'errors':>6} {'ratio':>6}"
    print(hdr)
    print("-" * len(hdr))
    for label, conns, an, ar, bn, br in rows:
        ratio = med(ar, "rps") / med(br, "rps")
        for name, rs, r in ((an, ar, f"{ratio:.2f}"), (bn, br, "")):
            print(f"{label:<10} {conns:>5} {name:<9} {med(rs, 'rps'):>10.0f} {med(rs, 'p50'):>8.3f} "
                  f"{med(rs, 'p99'):>8.3f} {med(rs, 'cpu_per_100k'):>10.3f} "
                  f"{sum(x['errors'] for x in rs):>6} {r:>6}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
