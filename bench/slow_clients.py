"""The slow-client case: a normal client's small.html rate and p99 with and
without a crowd of silent and dribbling connections from the loopback.

Run through `sh bench/run.sh --attack`, which writes bench/ATTACK.md. The
server runs at its default MAXTHREAD and CGITIMEOUT here, since those are what
an attacker meets; nginx and lighttpd run with the configurations of the main
benchmark. Every socket and process is closed or stopped before the end.
"""

import os
import resource
import selectors
import socket
import statistics
import threading
import time

SILENT = 1000
DRIBBLING = 100
DRIBBLE_HEAD = b"GET /small.html HTTP/1.0\r\nX-Slow: "


class Crowd:
    """Silent and dribbling connections, kept at their number: one that the
    server closes is opened again. Dribblers send one more byte of a head that
    never ends every second."""

    def __init__(self, port, silent, dribbling):
        self.port = port
        self.silent = silent
        self.dribbling = dribbling
        self.stopping = threading.Event()
        self.reopened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return None
        return sock

    def run(self):
        selector = selectors.DefaultSelector()
        # socket -> (kind, bytes of the head sent so far)
        crowd = {}

        def open_one(kind):
            sock = self.connect()
            if sock is not None:
                crowd[sock] = [kind, 0]
                selector.register(sock, selectors.EVENT_READ)

        for _ in range(self.silent):
            open_one("silent")
        for _ in range(self.dribbling):
            open_one("dribbling")
        next_dribble = time.monotonic()
        while not self.stopping.is_set():
            timeout = max(0.0, next_dribble - time.monotonic())
            for key, _ in selector.select(timeout):
                sock = key.fileobj
                try:
                    data = sock.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    kind = crowd.pop(sock)[0]
                    selector.unregister(sock)
                    sock.close()
                    self.reopened += 1
                    open_one(kind)
            if time.monotonic() >= next_dribble:
                next_dribble += 1.0
                for sock, state in list(crowd.items()):
                    if state[0] != "dribbling":
                        continue
                    sent = state[1]
                    byte = DRIBBLE_HEAD[sent:sent + 1] or b"a"
                    try:
                        sock.send(byte)
                        state[1] += 1
                    except (BlockingIOError, OSError):
                        pass
        for sock in crowd:
            selector.unregister(sock)
            sock.close()
        selector.close()

    def __enter__(self):
        self.thread.start()
        # Let the crowd connect and settle before measuring.
        time.sleep(3)
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()


def raise_own_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(needed, soft)), hard))


def run_attack(servers, run_ab, requests, reps, progress):
    """Returns rows of (server, phase, rps, p99_ms, failed), medians of `reps`."""
    raise_own_descriptor_limit(SILENT + DRIBBLING + 256)
    rows = []
    for server in servers:
        for phase in ("quiet", "attack"):
            results = []
            for rep in range(reps):
                if phase == "attack":
                    with Crowd(server.port, SILENT, DRIBBLING) as crowd:
                        result = run_ab(server.port, "/small.html", 8, requests)
                        result["reopened"] = crowd.reopened
                else:
                    result = run_ab(server.port, "/small.html", 8, requests)
                results.append(result)
                progress(f"{server.name} {phase} {rep + 1}/{reps}: {result['rps']:.0f} req/s, "
                         f"p99 {result['p99_ms']:.0f} ms, {result['complete']} complete, "
                         f"{result['failed']} failed")
            rows.append({
                "server": server.name,
                "phase": phase,
                "rps": statistics.median(r["rps"] for r in results),
                "p99_ms": statistics.median(r["p99_ms"] for r in results),
                "complete": statistics.median(r["complete"] for r in results),
                "failed": max(r["failed"] for r in results),
            })
    return rows


def write_attack_results(path, info, rows, requests, reps):
    quiet = {row["server"]: row for row in rows if row["phase"] == "quiet"}
    lines = [
        "# Slow-client attack",
        "",
        f"Run on {info['date']} by `sh bench/run.sh --attack --reps {reps}` "
        f"({info.get('cpu', '')}).",
        "",
        f"A normal client (`ab -r -s 30 -c 8 -n {requests}`, no keep-alive, small.html) "
        f"alone, and while {SILENT} silent connections and {DRIBBLING} that send one byte of a "
        "never-ending head every second are held open from the loopback (a closed one is "
        f"opened again). Medians of {reps} runs. httpd runs at its defaults (MAXTHREAD 10, "
        "CGITIMEOUT 60); nginx and lighttpd as in RESULTS.md.",
        "",
        "| server | phase | req/s | of quiet | p99 ms | complete | failed |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        base = quiet.get(row["server"], row)["rps"] or 1.0
        lines.append(f"| {row['server']} | {row['phase']} | {row['rps']:.0f} | "
                     f"{row['rps'] / base:.2f} | {row['p99_ms']:.0f} | "
                     f"{row['complete']:.0f} | {row['failed']} |")
    with open(path, "w") as file:
        file.write("\n".join(lines) + "\n")
