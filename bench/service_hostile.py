#!/usr/bin/env python3
"""What hostile callers on this machine can do to the team service, in figures.

Starts the built service on a free loopback port with a fresh data folder and
prints:
  1. sign-in: of N wrong passwords sent at once for one name, how many were
     checked (401) before the limit (429), and whether a right password sent
     among them was accepted;
  2. sockets: /healthz latency (p50, p99, max, failures) while IDLE idle and
     SLOW slow sockets (a header line a second) are held open, spread over
     SOURCES loopback addresses (127.0.0.2, ...; the probe comes from
     127.0.0.1), and how many of them the service closed meanwhile;
  3. memory: the service's peak and settled resident memory around P parallel
     oversized posts (60 MiB each) to sign-in.

Usage: bench/service_hostile.py [BUILD_DIR] [--attempts 100] [--idle 500]
       [--slow 500] [--sources 4] [--seconds 10] [--posts 40]
Loopback only; every loop is bounded.
"""
import argparse
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TEAM, OWNER, PASSWORD = "Bench Production", "Dana Director", "opening-night-2026"


def start_service(binary, data_dir):
    pw_file = os.path.join(data_dir, "temporary-password")
    with open(pw_file, "w") as f:
        f.write("temporary-pass-1\n")
    store = os.path.join(data_dir, "store")
    subprocess.run([binary, "create-team", TEAM, "--owner", OWNER, "--temporary-password-file", pw_file,
                    "--data-dir", store], check=True, stdout=subprocess.DEVNULL)
    proc = subprocess.Popen([binary, "serve", "--data-dir", store, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    port = int(line.strip().rsplit(":", 1)[1])
    # The owner's first sign-in: replace the temporary password.
    status, body = post(port, "/teams/login", {"productionTeam": TEAM, "deviceLabel": OWNER,
                                               "password": "temporary-pass-1", "deviceId": "bench"})
    token = body["passwordSetup"]["token"]
    post(port, "/password-resets/activate", {"token": token, "password": PASSWORD, "deviceId": "bench"})
    return proc, port


def request(port, method, path, body=b"", headers=None, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if body or method in ("POST", "PUT"):
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        status = int(data.split(b" ", 2)[1])
        text = data.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in data else b""
        return status, text
    finally:
        s.close()


def post(port, path, obj):
    status, text = request(port, "POST", path, json.dumps(obj).encode())
    try:
        return status, json.loads(text)
    except ValueError:
        return status, {}


def at_once(count, fn):
    results = [None] * count
    barrier = threading.Barrier(count)

    def run(i):
        barrier.wait()
        try:
            results[i] = fn(i)
        except Exception as e:  # a refused or reset connection is a figure too
            results[i] = type(e).__name__

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def sign_in_burst(port, attempts):
    right_at = attempts // 2

    def attempt(i):
        password = PASSWORD if i == right_at else "wrong password here"
        status, _ = post(port, "/teams/login", {"productionTeam": TEAM, "deviceLabel": OWNER,
                                                "password": password, "deviceId": f"bench-{i}"})
        return status

    results = at_once(attempts, attempt)
    wrong = [r for i, r in enumerate(results) if i != right_at]
    print(f"sign-in: {attempts} at once for one name: {wrong.count(401)} wrong passwords checked (401), "
          f"{wrong.count(429)} refused (429), other {len(wrong) - wrong.count(401) - wrong.count(429)}; "
          f"the right password among them got {results[right_at]}")


def still_open(s):
    """Whether the service has not closed this socket (nothing read is lost: none is expected)."""
    try:
        s.setblocking(False)
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def hold_sockets(port, idle, slow, seconds, sources):
    held, stop = [], threading.Event()
    source = lambda i: (f"127.0.0.{2 + i % max(1, sources)}", 0)
    for i in range(idle):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5, source_address=source(i)))
        except OSError:
            break
    slow_socks = []
    for i in range(slow):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=source(i))
            s.sendall(b"GET /healthz HTTP/1.1\r\n")
            slow_socks.append(s)
        except OSError:
            break
    time.sleep(0.5)
    open_at_start = sum(still_open(s) for s in held + slow_socks)

    def trickle():
        n = 0
        while not stop.wait(1.0):
            n += 1
            for s in slow_socks:
                try:
                    s.sendall(f"X-Trickle-{n}: 1\r\n".encode())
                except OSError:
                    pass

    t = threading.Thread(target=trickle)
    t.start()
    latencies, failures = [], 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            status, _ = request(port, "GET", "/healthz", timeout=10)
            if status == 200:
                latencies.append((time.monotonic() - started) * 1000)
            else:
                failures += 1
        except OSError:
            failures += 1
        time.sleep(0.1)
    stop.set()
    t.join()
    idle_open = sum(still_open(s) for s in held)
    slow_open = sum(still_open(s) for s in slow_socks)
    for s in held + slow_socks:
        s.close()
    latencies.sort()
    opened = (f"{len(held)} idle + {len(slow_socks)} slow from {sources} addresses, {open_at_start} open "
              f"after 0.5 s, {idle_open} idle + {slow_open} slow still open after {seconds} s")
    if latencies:
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print(f"sockets: {opened}; /healthz meanwhile {len(latencies)} answered, p50 "
              f"{statistics.median(latencies):.1f} ms, p99 {p99:.1f} ms, max {latencies[-1]:.1f} ms, "
              f"{failures} failed")
    else:
        print(f"sockets: {opened}; /healthz never answered ({failures} failed)")


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def oversized_posts(port, pid, posts):
    size = 60 << 20
    # The peak so far (password hashing in the sign-in burst) is not this figure's.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        print("memory: could not reset the peak; it includes the earlier figures' work")
    before = memory_kib(pid, "VmRSS")
    chunk = b" " * (1 << 20)

    def send(i):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            s.sendall(b"POST /teams/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      + f"Content-Length: {size}\r\n\r\n".encode())
            sent = 0
            while sent < size:
                s.sendall(chunk)
                sent += len(chunk)
            return s.recv(64).split(b" ", 2)[1].decode()
        except OSError as e:
            return type(e).__name__
        finally:
            s.close()

    results = at_once(posts, send)
    time.sleep(1)
    peak, after = memory_kib(pid, "VmHWM"), memory_kib(pid, "VmRSS")
    outcome = {r: results.count(r) for r in set(results)}
    print(f"memory: {posts} parallel 60 MiB posts to sign-in ({outcome}): resident {before / 1024:.0f} MB "
          f"before, peak {peak / 1024:.0f} MB, {after / 1024:.0f} MB a second after")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--attempts", type=int, default=100)
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--slow", type=int, default=500)
    parser.add_argument("--sources", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--posts", type=int, default=40)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    binary = os.path.join(args.build_dir, "service", "vellumark-team-service")
    with tempfile.TemporaryDirectory(prefix="vm-hostile-") as data_dir:
        proc, port = start_service(binary, data_dir)
        try:
            print(f"load: {os.getloadavg()[0]:.1f} (1 min), {os.cpu_count()} cores")
            sign_in_burst(port, args.attempts)
            hold_sockets(port, args.idle, args.slow, args.seconds, args.sources)
            oversized_posts(port, proc.pid, args.posts)
        finally:
            proc.terminate()
            proc.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
