"""The slow-client cases: a normal client's small.html rate and p99 alone, and
while a crowd of hostile connections from the loopback is held open.

- idle: silent connections and connections that dribble a head that never ends.
- slow-read: connections that each ask for a large file and then take it a few
  bytes at a time through a tiny receive window, the form of
  `slowhttptest -X -c 30 -r 30 -l 40 -n 5 -z 32 -w 16 -y 32`.

Run through `sh bench/run.sh --attack`, which writes bench/ATTACK.md. The
server runs at its default MAXTHREAD and CGITIMEOUT here, since those are what
an attacker meets; nginx and lighttpd run with the configurations of the main
benchmark. Every socket and thread is closed or joined before the end.
"""

import contextlib
import heapq
import math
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

# The slow readers. SO_RCVBUF is asked for before the connect, so that the
# window offered in the handshake is already small; the kernel raises the value
# to its floor (about 2 KiB on Linux), which is still far below one reply.
SLOW_READERS = 100
SLOW_READ_PATH = "/huge.bin"
SLOW_READ_FILE_SIZE = 64 * 1024 * 1024
SLOW_READ_WINDOW = 32
SLOW_READ_BYTES = 32
SLOW_READ_INTERVAL = 5.0
# How long the readers may take to see the start of their replies before the
# normal client is measured anyway (a server whose slots they hold never starts
# some of them).
SLOW_READ_SETTLE = 15.0

CASES = ("idle", "slow-read")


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


class SlowReaders:
    """Connections that each ask for a large file and then read a few bytes of
    it every few seconds through a tiny receive window, kept at their number:
    one that the server closes or resets is opened again.

    The first read comes as soon as the reply starts, so that `started` counts
    the replies under way; the reads after it come every SLOW_READ_INTERVAL.
    """

    def __init__(self, port, count, path=SLOW_READ_PATH):
        self.port = port
        self.count = count
        self.request = f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode()
        self.stopping = threading.Event()
        self.changed = threading.Condition()
        self.started = 0      # open connections whose reply has started
        self.ok = 0           # of those, replies with status 200
        self.reopened = 0
        self.window = None    # SO_RCVBUF as the kernel set it
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def connect(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_READ_WINDOW)
        self.window = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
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
        selector.register(self.wake_reader, selectors.EVENT_READ)
        # socket -> "connecting", "waiting" (request sent) or "reading"
        state = {}
        answered_200 = set()
        # (when, sequence, socket): the next slow read of each reading socket
        due = []
        sequence = 0

        def open_one():
            sock = self.connect()
            if sock is not None:
                state[sock] = "connecting"
                selector.register(sock, selectors.EVENT_WRITE)

        def drop(sock):
            with self.changed:
                if state.pop(sock) == "reading":
                    self.started -= 1
                if sock in answered_200:
                    answered_200.discard(sock)
                    self.ok -= 1
                self.reopened += 1
            try:
                selector.unregister(sock)
            except KeyError:
                pass  # a reading socket is off the selector
            sock.close()
            open_one()

        def read_some(sock):
            """Takes SLOW_READ_BYTES; False when the server has closed or reset."""
            try:
                data = sock.recv(SLOW_READ_BYTES)
            except BlockingIOError:
                return True
            except OSError:
                return False
            return bool(data)

        for _ in range(self.count):
            open_one()
        while not self.stopping.is_set():
            timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
            for key, _ in selector.select(timeout):
                sock = key.fileobj
                if sock is self.wake_reader:
                    continue
                if state.get(sock) == "connecting":
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        drop(sock)
                        continue
                    try:
                        sock.send(self.request)  # small: it fits the send buffer whole
                    except OSError:
                        drop(sock)
                        continue
                    state[sock] = "waiting"
                    selector.modify(sock, selectors.EVENT_READ)
                elif state.get(sock) == "waiting":
                    try:
                        first = sock.recv(SLOW_READ_BYTES)
                    except BlockingIOError:
                        continue
                    except OSError:
                        first = b""
                    if not first:
                        drop(sock)
                        continue
                    # From here on the socket is read only on its schedule.
                    selector.unregister(sock)
                    state[sock] = "reading"
                    sequence += 1
                    heapq.heappush(due, (time.monotonic() + SLOW_READ_INTERVAL, sequence, sock))
                    with self.changed:
                        self.started += 1
                        if first.split(b" ", 2)[1:2] == [b"200"]:
                            answered_200.add(sock)
                            self.ok += 1
                        self.changed.notify_all()
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, sock = heapq.heappop(due)
                if state.get(sock) != "reading":
                    continue
                if read_some(sock):
                    sequence += 1
                    heapq.heappush(due, (now + SLOW_READ_INTERVAL, sequence, sock))
                else:
                    drop(sock)
        # Unread bytes are still queued, so each close resets its connection
        # and the server learns of it at once.
        for sock in state:
            sock.close()
        selector.close()

    def __enter__(self):
        self.thread.start()
        deadline = time.monotonic() + SLOW_READ_SETTLE
        with self.changed:
            while self.started < self.count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.wake_writer.send(b"x")
        self.thread.join()
        self.wake_reader.close()
        self.wake_writer.close()


def raise_own_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(needed, soft)), hard))


def milliseconds(value):
    return f"{value:.0f} ms" if value != math.inf else "none (requests not answered)"


def crowd_for(case, port, slow_readers):
    if case == "idle":
        return Crowd(port, SILENT, DRIBBLING)
    if case == "slow-read":
        return SlowReaders(port, slow_readers)
    return contextlib.nullcontext()


def run_attack(servers, run_ab, requests, reps, progress, cases=CASES,
               slow_readers=SLOW_READERS):
    """Returns one row per server and phase ("quiet" and each case), medians of
    `reps`. The phases alternate within each repetition, so that a drift of the
    machine falls on all of them alike; "share" is each repetition's rate over
    the quiet rate of the same repetition, median."""
    raise_own_descriptor_limit(max(SILENT + DRIBBLING, slow_readers) + 256)
    phases = ("quiet",) + tuple(cases)
    rows = []
    for server in servers:
        run_ab(server.port, "/small.html", 4, max(50, requests // 10))  # warm the caches
        results = {phase: [] for phase in phases}
        for rep in range(reps):
            for phase in phases:
                with crowd_for(phase, server.port, slow_readers) as crowd:
                    under_way = getattr(crowd, "started", None)
                    result = run_ab(server.port, "/small.html", 8, requests)
                    if result["complete"] < requests:
                        # ab's percentiles leave out the requests it gave up on.
                        result["p99_ms"] = math.inf
                    if crowd is not None:
                        result["reopened"] = crowd.reopened
                    if under_way is not None:
                        result["under_way"] = min(under_way, crowd.started)
                        result["status_200"] = crowd.ok
                        result["window"] = crowd.window
                results[phase].append(result)
                quiet = results["quiet"][-1]["rps"] or 1.0
                result["share"] = result["rps"] / quiet
                extra = ""
                if "under_way" in result:
                    extra = (f", {result['under_way']}/{slow_readers} slow replies under way "
                             f"({result['status_200']} with 200, receive buffer "
                             f"{result['window']} B)")
                if "reopened" in result:
                    extra += f", {result['reopened']} reopened"
                progress(f"{server.name} {phase} {rep + 1}/{reps}: {result['rps']:.0f} req/s "
                         f"({result['share']:.2f} of quiet), p99 {milliseconds(result['p99_ms'])}, "
                         f"{result['complete']} complete, {result['failed']} failed{extra}")
        for phase in phases:
            done = results[phase]
            row = {
                "server": server.name,
                "phase": phase,
                "rps": statistics.median(r["rps"] for r in done),
                "share": statistics.median(r["share"] for r in done),
                "p99_ms": statistics.median(r["p99_ms"] for r in done),
                "complete": statistics.median(r["complete"] for r in done),
                "failed": max(r["failed"] for r in done),
            }
            if phase != "quiet":
                row["reopened"] = sum(r.get("reopened", 0) for r in done)
            if phase == "slow-read":
                row["under_way"] = min(r["under_way"] for r in done)
            rows.append(row)
    return rows


def attack_checks(rows, ours="httpd", peers=("nginx", "lighttpd"), case="slow-read",
                  slow_readers=SLOW_READERS):
    """The targets of the slow-read case: (label, result, figures)."""
    found = {row["server"]: row for row in rows if row["phase"] == case}
    checks = []

    def check(label, ok, detail):
        checks.append((label, "not run" if ok is None else ("met" if ok else "not met"),
                       detail))

    mine = found.get(ours)
    theirs = {p: found[p] for p in peers if p in found}
    if mine is None:
        return [(f"{case}: {ours}", "not run", "")]
    check(f"{case}: {ours} keeps at least 0.95 of its quiet rate", mine["share"] >= 0.95,
          f"{mine['share']:.2f}")
    check(f"{case}: {ours} p99 under 50 ms", mine["p99_ms"] < 50, milliseconds(mine["p99_ms"]))
    check(f"{case}: {ours} no failed request", mine["failed"] == 0, f"{mine['failed']} failed")
    check(f"{case}: every slow reply of {ours} under way while measured",
          mine["under_way"] == slow_readers, f"{mine['under_way']}/{slow_readers}")
    for name, peer in theirs.items():
        check(f"{case}: {ours} at least as good as {name}",
              mine["share"] >= peer["share"] and mine["p99_ms"] <= peer["p99_ms"],
              f"share {mine['share']:.2f} vs {peer['share']:.2f}, "
              f"p99 {milliseconds(mine['p99_ms'])} vs {milliseconds(peer['p99_ms'])}")
    return checks


def write_attack_results(path, info, rows, checks, command, requests, reps, cases=CASES,
                         slow_readers=SLOW_READERS):
    described = {
        "idle": f"{SILENT} silent connections and {DRIBBLING} that send one byte of a "
                "never-ending head every second",
        "slow-read": f"{slow_readers} connections that each ask for `{SLOW_READ_PATH}` "
                     f"({SLOW_READ_FILE_SIZE // (1024 * 1024)} MiB) with a receive buffer "
                     f"of {SLOW_READ_WINDOW} bytes asked for before the connect (the kernel "
                     f"raises it to its floor) and then read {SLOW_READ_BYTES} bytes every "
                     f"{SLOW_READ_INTERVAL:.0f} s, the form of `slowhttptest -X -n "
                     f"{SLOW_READ_INTERVAL:.0f} -z {SLOW_READ_BYTES} -w 16 -y 32`; the normal "
                     f"client starts once every reply is under way, or after "
                     f"{SLOW_READ_SETTLE:.0f} s",
    }
    lines = [
        "# Slow-client attack",
        "",
        f"Run on {info['date']} by `{command}` ({info.get('cpu', '')}).",
        "",
        f"A normal client (`ab -r -s 30 -c 8 -n {requests}`, no keep-alive, small.html) "
        "alone (quiet), and while a crowd of hostile connections is held open from the "
        "loopback (a connection the server closes is opened again):",
        "",
    ]
    lines += [f"- {case}: {described[case]}." for case in cases]
    lines += [
        "",
        f"The phases alternate within each repetition ({reps} in all); medians. \"of quiet\" is "
        "each repetition's rate over the quiet rate of the same repetition. httpd runs at its "
        "defaults (MAXTHREAD 10, CGITIMEOUT 60); nginx and lighttpd as in RESULTS.md. "
        "\"Crowd\" says how many slow replies were under way while the normal client ran "
        "(the fewest of any repetition) and how many connections of the crowd were closed "
        "by the server and opened again. A p99 of \"none\" means that some requests of the "
        "normal client were not answered within ab's 30 s.",
        "",
        "| server | phase | req/s | of quiet | p99 ms | complete | failed | crowd |",
        "|---|---|---:|---:|---:|---:|---:|---|",
    ]
    for row in rows:
        crowd = ""
        if "under_way" in row:
            crowd = f"{row['under_way']}/{slow_readers} under way, "
        if "reopened" in row:
            crowd += f"{row['reopened']} reopened"
        p99 = f"{row['p99_ms']:.0f}" if row["p99_ms"] != math.inf else "none"
        lines.append(f"| {row['server']} | {row['phase']} | {row['rps']:.0f} | "
                     f"{row['share']:.2f} | {p99} | "
                     f"{row['complete']:.0f} | {row['failed']} | {crowd} |")
    if checks:
        lines += ["", "Targets of the slow-read case (medians):", "",
                  "| target | result | figures |", "|---|---|---|"]
        lines += [f"| {label} | {result} | {detail} |" for label, result, detail in checks]
    with open(path, "w") as file:
        file.write("\n".join(lines) + "\n")
