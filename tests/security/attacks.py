#!/usr/bin/env python3
"""Attacks on the running program, one a row, each against a fresh headless
program on a loopback port picked here (never 5413).

For every attack:
* the attacker is refused or cut off, as the program's limits say;
* a bystander, subscribed to the table's updates, keeps receiving the
  ticker's moves during and after the attack (no gap longer than a busy
  machine explains), is never cut off, and receives only valid JSON;
* afterwards the program's resident memory, threads and open descriptors
  come back near what they were before the attack.

One line is printed per attack: its name, PASS / FAIL / SKIP, and figures.
Exit status 0 when no attack failed.

  attacks.py --program build/app/tickerhall-headless [--only 06,14] [--list]
"""

import argparse
import atexit
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port  # noqa: E402  (what the Python tests share)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conformance"))
import wsclient as wc  # noqa: E402  (the raw client of the conformance suite)

HOST = wc.HOST
DATASET = "dataset.tvq.tickerhall"
BASE = "tvq.tickerhall"
MIB = 1024 * 1024

# Loose bounds: a busy 2-core machine, other work beside it.
MAX_GAP = 3.0             # seconds without a ticker update the bystander tolerates
TICKS_AFTER = 3           # updates the bystander must see after an attack
RECOVERY = 25.0           # seconds for memory, threads and descriptors to come back
THREADS_SLACK = 3
FDS_SLACK = 4
RSS_SLACK = 48 * MIB
# False for a sanitizer build: its allocator keeps freed memory in quarantine, so resident memory says nothing
# of what the program holds. The figures are still printed; threads and descriptors are still judged.
JUDGE_MEMORY = True


class Failure(Exception):
    """An attack's check failed; the text says what was seen."""


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(predicate, deadline, step=0.05):
    """Polls predicate until it is true or the deadline (monotonic) passes."""
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


# ---------------------------------------------------------------- the program

class Program:
    """The headless program on a port of its own, its log in a file."""

    _help = {}
    running = set()  # killed at exit, whatever ends the harness

    def __init__(self, path, options):
        self.path = path
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="tickerhall-security-")
        self.log_path = os.path.join(self.dir, "stdout.log")
        args = [path, "--port", str(self.port), "--listen", HOST]
        self.ignored = []
        for name, value in options.items():
            if name in self.known_options(path):
                args += [name] if value is None else [name, str(value)]
            else:
                self.ignored.append(name)
        self.stdout = open(self.log_path, "wb")
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.process = subprocess.Popen(args, stdout=self.stdout, stderr=self.stderr, stdin=subprocess.DEVNULL)
        Program.running.add(self.process)
        self.pid = self.process.pid
        deadline = time.monotonic() + 20
        if not wait_for(lambda: "listening on" in self.log() or self.process.poll() is not None, deadline):
            self.stop()
            raise Failure("the program did not start within 20 s")
        if self.process.poll() is not None:
            raise Failure("the program exited with %s: %s" % (self.process.returncode, self.errors()[-300:]))

    @classmethod
    def known_options(cls, path):
        """The options this build of the program takes (from --help), so that one without a newer limit still
        runs the attack (which then shows whether it is refused without it)."""
        if path not in cls._help:
            text = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30).stdout
            cls._help[path] = set(re.findall(r"--[a-z][a-z0-9-]+", text))
        return cls._help[path]

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_size(self):
        return os.path.getsize(self.log_path)

    def errors(self):
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def resources(self):
        """(resident bytes, threads, open descriptors) of the program now."""
        rss = threads = 0
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) * 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, threads, len(os.listdir("/proc/%d/fd" % self.pid))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        """SIGTERM, then SIGKILL if it does not end; the exit status, or None when it had to be killed."""
        code = None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                code = self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        else:
            code = self.process.returncode
        Program.running.discard(self.process)
        self.stdout.close()
        self.stderr.close()
        return code

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PeakSampler(threading.Thread):
    """Samples the program's resident memory every 50 ms; `peak` is the highest seen."""

    def __init__(self, program):
        super().__init__(daemon=True)
        self.program = program
        self.peak = program.resources()[0]
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                self.peak = max(self.peak, self.program.resources()[0])
            except OSError:
                return
            self.halt.wait(0.05)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.halt.set()
        self.join(5)


# ---------------------------------------------------------------- clients

class Conn(wc.Conn):
    """The conformance client, optionally with a small receive buffer (a client that stops reading then leaves
    its backlog in the server, not in the kernel)."""

    def __init__(self, port, timeout=5.0, rcvbuf=None):
        if rcvbuf is None:
            super().__init__(port, timeout)
            return
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect((HOST, port))
        # What wc.Conn.__init__ sets up around its socket.
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.inbuf = bytearray()
        self.frames = wc.collections.deque()
        self.ended = None
        self.close_seen = False
        self.close_sent = False
        self.send_failed = False
        self.protocol = None
        self.sent_log = []
        self.recv_log = []

    def text(self, value, timeout=30.0):
        """Sends one text message (a str, or an object written as JSON); False when it could not all go."""
        data = value if isinstance(value, str) else json.dumps(value)
        return self.send(wc.build_frame(wc.OP_TEXT, data.encode("utf-8", "surrogatepass")), timeout=timeout, log=False)

    def messages(self, timeout):
        """The texts that come within timeout (or until the connection ends), each as (raw text, parsed or None)."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            frame = self.read_frame(deadline - time.monotonic())
            if isinstance(frame, wc.Ended):
                return out
            if frame.opcode == wc.OP_PING:
                self.send(wc.build_frame(wc.OP_PONG, frame.payload), log=False)
            elif frame.opcode == wc.OP_TEXT:
                out.append(parse(frame.payload))

    def until(self, predicate, timeout):
        """Reads texts until one makes predicate(parsed) true; (all texts read, the matching one or None)."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            frame = self.read_frame(deadline - time.monotonic())
            if isinstance(frame, wc.Ended):
                return seen, None
            if frame.opcode == wc.OP_PING:
                self.send(wc.build_frame(wc.OP_PONG, frame.payload), log=False)
                continue
            if frame.opcode != wc.OP_TEXT:
                continue
            message = parse(frame.payload)
            seen.append(message)
            if message[1] is not None and predicate(message[1]):
                return seen, message[1]

    def sync(self, tag, timeout=30.0):
        """Waits until the server has handled everything sent before: a request with an id is acknowledged in
        order. The texts read on the way; None when no acknowledgment came (refused or cut off)."""
        self.text({"jsonrpc": "2.0", "method": "tvq@unsubscribe", "params": {"channel": "sync-" + tag},
                   "id": "sync-" + tag})
        seen, found = self.until(lambda m: m.get("id") == "sync-" + tag, timeout)
        return seen if found is not None else None

    def drain_until_ended(self, timeout):
        """Reads and drops whatever comes; True when the server ended the connection (close frame, EOF or reset)
        within timeout."""
        deadline = time.monotonic() + timeout
        while self.ended is None and time.monotonic() < deadline:
            frame = self.read_frame(min(0.5, deadline - time.monotonic()))
            if isinstance(frame, wc.Frame) and frame.opcode == wc.OP_CLOSE:
                return True
        return self.ended is not None and self.ended != "timeout"


def parse(payload):
    """(text, its JSON or None when it is not strictly valid JSON)."""
    text = payload.decode("utf-8", "replace")
    try:
        return text, json.loads(text)
    except ValueError:
        return text, None


def request_head(conn, request, timeout=10.0):
    """Sends raw request bytes; (HTTP status or None when closed unanswered, the head bytes)."""
    conn.send(request, timeout=timeout, log=False)
    head = conn.read_http_head(timeout)
    if head is None:
        return None, b""
    words = head.split(b" ", 2)
    return (int(words[1]) if len(words) > 1 and words[1].isdigit() else -1), head


def upgrade_request(port, protocol=DATASET, path="/", extra=()):
    lines = ["GET %s HTTP/1.1" % path, "Host: %s:%d" % (HOST, port), "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: " + wc.base64.b64encode(os.urandom(16)).decode(), "Sec-WebSocket-Version: 13"]
    if protocol:
        lines.append("Sec-WebSocket-Protocol: " + protocol)
    lines += list(extra)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def connect(port, protocol=DATASET, extra=(), rcvbuf=None, timeout=10.0):
    """A WebSocket client past its handshake; Failure when refused."""
    conn = Conn(port, timeout, rcvbuf)
    status, head = request_head(conn, upgrade_request(port, protocol, extra=extra), timeout)
    if status != 101:
        conn.close()
        raise Failure("handshake answered %s" % status)
    return conn


def is_records_end(m):
    return isinstance(m.get("result"), dict) and m["result"].get("method") == "tvq@dataset@req@records@end"


def is_update(m):
    r = m.get("result")
    return isinstance(r, dict) and r.get("method") == "tvq@dataset" and r.get("channel") == "tvq@dataset@update"


def error_code(m):
    e = m.get("error")
    return e.get("code") if isinstance(e, dict) else None


def fresh_client(port, timeout=15.0, updates=2):
    """A new table client: its connect sequence must come whole, and ticker updates after it subscribes.
    (rows by ID, text saying what went wrong or "")."""
    try:
        conn = connect(port, timeout=timeout)
    except (Failure, OSError) as e:
        return {}, "new client refused: %s" % e
    try:
        seen, end = conn.until(is_records_end, timeout)
        if end is None:
            return {}, "new client got %d texts of its connect sequence, then %s" % (len(seen), conn.ended or "nothing")
        rows = {}
        for _, m in seen:
            if m and isinstance(m.get("result"), dict) and isinstance(m["result"].get("dataset"), dict):
                rows[m["result"]["dataset"].get("ID")] = m["result"]["dataset"]
        conn.text({"jsonrpc": "2.0", "method": "tvq@subscribe", "params": {"channel": "tvq@dataset@update"}, "id": "s"})
        for i in range(updates):
            _, found = conn.until(is_update, timeout)
            if found is None:
                return rows, "new client got no ticker update after subscribing (%s)" % (conn.ended or "timeout")
        return rows, ""
    finally:
        conn.close()


class Bystander(threading.Thread):
    """A table client subscribed to the updates, reading all the time and answering pings."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.conn = connect(port)
        seen, end = self.conn.until(is_records_end, 15)
        check(end is not None, "bystander: no connect sequence")
        self.conn.text({"jsonrpc": "2.0", "method": "tvq@subscribe", "params": {"channel": "tvq@dataset@update"},
                        "id": "by"})
        self.updates = []       # arrival times of ticker updates
        self.invalid = []       # texts that are not valid JSON
        self.foreign = 0        # texts that are neither updates nor replies to the bystander's own requests
        self.ended = None
        self.halt = threading.Event()
        self.lock = threading.Lock()

    def run(self):
        while not self.halt.is_set():
            frame = self.conn.read_frame(0.2)
            if isinstance(frame, wc.Ended):
                if frame.how != "timeout":
                    self.ended = frame.how
                    return
                continue
            if frame.opcode == wc.OP_PING:
                self.conn.send(wc.build_frame(wc.OP_PONG, frame.payload), log=False)
            elif frame.opcode == wc.OP_CLOSE:
                self.ended = "close %s" % (wc.parse_close(frame.payload),)
                return
            elif frame.opcode == wc.OP_TEXT:
                text, m = parse(frame.payload)
                with self.lock:
                    if m is None:
                        self.invalid.append(text[:80])
                    elif is_update(m):
                        self.updates.append(time.monotonic())
                    elif m.get("id") != "by" and (m.get("result") or {}).get("method") not in (
                            "tvq@acknowledgment", "tvq@subscribe"):
                        self.foreign += 1

    def count(self, since):
        with self.lock:
            return sum(1 for t in self.updates if t >= since)

    def max_gap(self, start, end):
        """The longest time without an update between start and end."""
        with self.lock:
            times = [start] + [t for t in self.updates if start <= t <= end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))

    def stop(self):
        self.halt.set()
        self.join(5)
        self.conn.close()


# ---------------------------------------------------------------- the attacks

class Context:
    def __init__(self, program, bystander):
        self.program = program
        self.port = program.port
        self.bystander = bystander
        self.notes = []

    def note(self, text):
        self.notes.append(text)


def rpc(method, params=None, id=None):
    m = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        m["params"] = params
    if id is not None:
        m["id"] = id
    return m


def record(channel, dataset, id=None):
    m = {"jsonrpc": "2.0", "result": {"method": "tvq@dataset", "channel": channel, "dataset": dataset}}
    if id is not None:
        m["id"] = id
    return m


def row(id, name="x"):
    return {"ID": id, "NAME": name, "EXCHANGE": "X", "OPEN": "1,00", "HIGH": "1,00", "LOW": "1,00", "LAST": "1,00"}


def codes(seen):
    return [error_code(m) for _, m in seen if m and error_code(m) is not None]


def a01_foreign_origin(ctx):
    """A page on another origin may not connect (cross-site WebSocket hijacking); the server's own origin may."""
    own = Conn(ctx.port)
    foreign = Conn(ctx.port)
    try:
        own_status, _ = request_head(own, upgrade_request(ctx.port, extra=["Origin: http://%s:%d" % (HOST, ctx.port)]))
        status, _ = request_head(foreign, upgrade_request(ctx.port, extra=["Origin: http://evil.example"]))
        if status == 101:
            # Show what it could do: delete row 19.
            foreign.until(is_records_end, 10)
            foreign.text(record("tvq@dataset@delete", {"ID": 19}))
            foreign.sync("a01")
            rows, _ = fresh_client(ctx.port)
            ctx.note("row 19 %s" % ("still there" if 19 in rows else "deleted by the foreign page"))
        ctx.note("own origin %s, foreign origin %s" % (own_status, status))
        check(status == 403, "a foreign Origin was answered %s, not 403" % status)
        check(own_status == 101, "the server's own origin was answered %s" % own_status)
    finally:
        own.close()
        foreign.close()


def a02_retained(ctx):
    """Retained publications on channel "" stop at --max-retained-bytes, and may not lock new clients out (the
    connect sequence carries them to every new client)."""
    attacker = connect(ctx.port)
    try:
        attacker.until(is_records_end, 10)
        big = "R" * 1_000_000
        sent = 0
        for i in range(9):
            if not attacker.text(rpc("tvq@publish", {"channel": "", "message": big, "queue": "queueLevel2"}, "p%d" % i)):
                break
            sent += 1
        seen = attacker.sync("a02") or []
        ctx.note("%d of 9 x 1 MB retained publications sent, refusals %s%s" % (
            sent, codes(seen), ", attacker cut off" if attacker.ended else ""))
        check(codes(seen).count(-32002) >= 5, "fewer than 5 of the 9 publications refused with -32002")
    finally:
        attacker.close()
    rows, problem = fresh_client(ctx.port)
    check(not problem, problem)
    ctx.note("a new client loaded %d rows" % len(rows))
    check(len(rows) == 20, "a new client loaded %d rows, not 20" % len(rows))


def a03_big_table(ctx):
    """Rows added by a client stop at --max-rows, and a large table never locks new clients out."""
    attacker = connect(ctx.port)
    try:
        attacker.until(is_records_end, 10)
        name = "N" * 100_000
        sent = 0
        for i in range(100):
            if not attacker.text(record("tvq@dataset@new", row(1001 + i, name), "n%d" % i)):
                break
            sent += 1
        seen = attacker.sync("a03") or []
        refused = codes(seen).count(-32002)
        ctx.note("%d rows of 100 KB sent, %d refused with -32002%s" % (
            sent, refused, ", attacker cut off" if attacker.ended else ""))
    finally:
        attacker.close()
    rows, problem = fresh_client(ctx.port)
    check(not problem, problem)
    ctx.note("a new client loaded %d rows" % len(rows))
    check(refused >= 1, "no row was refused with -32002")
    check(len(rows) == 60, "%d rows in the table, --max-rows is 60" % len(rows))


def a04_broadcast(ctx):
    """A client's broadcasts on channel "" (which reach every connection of the sub-protocol) cannot be pushed
    faster than the others read: the input budgets cut the attacker off long before its ten 1 MB broadcasts are
    all through, and the bystander, which gets them, stays."""
    attacker = connect(ctx.port)
    try:
        attacker.until(is_records_end, 10)
        foreign = ctx.bystander.foreign
        big = "B" * 1_000_000
        for i in range(10):
            if not attacker.text(rpc("tvq@broadcast", {"channel": "", "message": big})):
                break
        cut = attacker.drain_until_ended(10)
        # Anything the broadcasts put before the next update has been read once that update is.
        after = time.monotonic()
        wait_for(lambda: ctx.bystander.count(after) >= 1, after + 10)
        got = ctx.bystander.foreign - foreign
        ctx.note("bystander received %d of the 10 broadcasts, attacker %s" % (got, "cut off" if cut else "still connected"))
        check(cut, "the attacker was not cut off")
        check(got <= 4, "%d of the 10 broadcasts went through" % got)
    finally:
        attacker.close()


def a05_channels(ctx):
    """One subscribe naming 5,000 channels is refused without holding up the main thread."""
    attacker = connect(ctx.port)
    try:
        attacker.until(is_records_end, 10)
        names = ",".join("c%05d" % i for i in range(5_000))
        start = time.monotonic()
        attacker.text(rpc("tvq@subscribe", {"channel": names}, "many"))
        seen = attacker.sync("a05", timeout=90) or []
        took = time.monotonic() - start
        subscribed = sum(1 for _, m in seen if m and (m.get("result") or {}).get("method") == "tvq@subscribe")
        gap = ctx.bystander.max_gap(start, time.monotonic())
        ctx.note("answered in %.1f s, %d subscribed, refusals %s, bystander's longest gap %.1f s" % (
            took, subscribed, sorted(set(codes(seen))), gap))
        check(gap <= MAX_GAP, "the ticker stopped for %.1f s" % gap)
        check(subscribed <= 256, "%d channels subscribed in one request" % subscribed)
    finally:
        attacker.close()


def http_get(port, target, timeout=10.0):
    """(status, body length) of a GET; the answer ends with the connection."""
    conn = Conn(port, timeout)
    try:
        conn.send(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (target, HOST, port)).encode(), log=False)
        deadline = time.monotonic() + timeout
        while conn.ended is None and time.monotonic() < deadline:
            if wc.select.select([conn.sock], [], [], 0.2)[0]:
                conn._recv()
        data = bytes(conn.inbuf)
        words = data.split(b" ", 2)
        status = int(words[1]) if len(words) > 1 and words[1].isdigit() else None
        return status, len(data)
    finally:
        conn.close()


def a06_http_files(ctx):
    """A request naming one file 560 times gets it once; more distinct files than the limit get 400."""
    _, one = http_get(ctx.port, "/tvqWebSockets.js")
    status, size = http_get(ctx.port, "/" + ",".join(["tvqWebSockets.js"] * 560))
    too_many, _ = http_get(ctx.port, "/" + ",".join("f%d.js" % i for i in range(17)))
    start = time.monotonic()
    for _ in range(50):
        http_get(ctx.port, "/" + ",".join(["tvqWebSockets.js"] * 560))
    ctx.note("one file %d bytes, named 560 times %s: %d bytes, 17 files: %s, 50 more in %.1f s" % (
        one, status, size, too_many, time.monotonic() - start))
    check(size <= one + 256, "the answer to 560 names is %d bytes, one file is %d" % (size, one))
    check(too_many == 400, "17 distinct files answered %s, not 400" % too_many)


def a07_idle(ctx):
    """Idle WebSockets from one address are capped and closed after the idle time-out."""
    conns, accepted = [], []
    try:
        for _ in range(60):
            c = Conn(ctx.port)
            conns.append(c)
            status, _ = request_head(c, upgrade_request(ctx.port, BASE))
            if status == 101:
                accepted.append(c)
        # They never answer a ping: each must be closed within the time-out (3 s) and some slack.
        start = time.monotonic()
        closed = sum(1 for c in accepted if c.drain_until_ended(max(0.1, start + 15 - time.monotonic())))
        ctx.note("%d of 60 accepted, %d of them closed within %.1f s" % (
            len(accepted), closed, time.monotonic() - start))
        check(len(accepted) <= 30, "%d idle connections accepted from one address (cap 30)" % len(accepted))
        check(closed == len(accepted), "%d idle connections still open" % (len(accepted) - closed))
    finally:
        for c in conns:
            c.close()
    _, problem = fresh_client(ctx.port)
    check(not problem, problem)


def a08_silent(ctx):
    """Sockets that never send their request cost no CPU while they wait."""
    before = ctx.program.cpu_seconds()
    time.sleep(2.0)
    base = (ctx.program.cpu_seconds() - before) / 2.0
    socks = []
    try:
        for _ in range(400):
            socks.append(socket.create_connection((HOST, ctx.port), timeout=5))
        wait_for(lambda: ctx.program.resources()[2] >= 200, time.monotonic() + 10)
        before = ctx.program.cpu_seconds()
        time.sleep(3.0)
        busy = (ctx.program.cpu_seconds() - before) / 3.0
        start = time.monotonic()
        _, problem = fresh_client(ctx.port, updates=1)
        took = time.monotonic() - start
        ctx.note("CPU %.0f %% of a core idle, %.0f %% with 400 silent sockets; a new client took %.1f s" % (
            base * 100, busy * 100, took))
        check(not problem, problem)
        check(busy - base < 0.20, "400 silent sockets cost %.0f %% of a core" % ((busy - base) * 100))
        check(took < 5.0, "a new client took %.1f s" % took)
    finally:
        for s in socks:
            s.close()


def a09_output_budget(ctx):
    """Subscribers that never read cost bounded memory together, and are dropped. Thirty of them: alone, each
    one's own cap (8 MiB) would let them hold 240 MiB between them; the output budget (16 MiB here) holds them to
    far less, with room for the copies a broadcast makes before the budget sees them."""
    stalled = []
    attacker = connect(ctx.port, BASE)
    try:
        for i in range(30):
            c = connect(ctx.port, BASE, rcvbuf=4096)
            c.text(rpc("tvq@subscribe", {"channel": "s"}, "s%d" % i))
            _, found = c.until(lambda m: (m.get("result") or {}).get("method") == "tvq@subscribe", 10)
            check(found is not None, "a stalled client could not subscribe")
            stalled.append(c)
        base = ctx.program.resources()[0]
        big = "S" * 500_000
        with PeakSampler(ctx.program) as sampler:
            for i in range(24):
                if not attacker.text(rpc("tvq@broadcast", {"channel": "s", "message": big})):
                    break
            attacker.sync("a09")
            time.sleep(1.0)  # let the sampler see the backlogs at their height
        start = time.monotonic()
        dropped = sum(1 for c in stalled if c.drain_until_ended(max(0.1, start + 20 - time.monotonic())))
        rise = sampler.peak - base
        ctx.note("30 stalled subscribers x 12 MB: memory rose %.0f MiB at the peak, %d of 30 dropped" % (
            rise / MIB, dropped))
        check(not JUDGE_MEMORY or rise < 120 * MIB, "memory rose %.0f MiB for the stalled subscribers" % (rise / MIB))
        check(dropped == 30, "%d stalled subscribers still connected" % (30 - dropped))
    finally:
        attacker.close()
        for c in stalled:
            c.close()


def a10a_big_text(ctx):
    """A 1.5 MiB JSON text is refused before it costs memory."""
    attacker = connect(ctx.port, BASE)
    try:
        payload = ('{"jsonrpc":"2.0","method":"m","params":[' + "1," * (3 * MIB // 4) + '1]}').encode()
        base = ctx.program.resources()[0]
        with PeakSampler(ctx.program) as sampler:
            attacker.send(wc.build_frame(wc.OP_TEXT, payload), timeout=30, log=False)
            cut = attacker.drain_until_ended(10)
        rise = sampler.peak - base
        ctx.note("memory rose %.0f MiB, attacker %s" % (rise / MIB, "cut off" if cut else "still connected"))
        check(cut, "a 1.5 MiB text was taken")
        check(not JUDGE_MEMORY or rise < 64 * MIB, "memory rose %.0f MiB for one text" % (rise / MIB))
    finally:
        attacker.close()


def a10b_half_frame(ctx):
    """A frame that stops half-way is dropped after the frame time-out."""
    attacker = connect(ctx.port, BASE)
    try:
        frame = wc.build_frame(wc.OP_TEXT, b"x" * 900_000)
        attacker.send(frame[:450_000], timeout=10, log=False)
        start = time.monotonic()
        cut = attacker.drain_until_ended(15)
        ctx.note("half a 900 KB frame: %s after %.1f s" % ("dropped" if cut else "still held", time.monotonic() - start))
        check(cut, "a half-sent frame is held for ever")
    finally:
        attacker.close()


def a10c_pending_calls(ctx):
    """Pending RPC calls stop at --max-pending-calls."""
    attacker = connect(ctx.port, BASE)
    try:
        for i in range(300):
            attacker.text(rpc("app.call", {"n": i}, "c%d" % i))
        seen = attacker.sync("a10c") or []
        found = codes(seen)
        ctx.note("300 calls: %d refused with -32002, other answers %s%s" % (
            found.count(-32002), sorted(set(c for c in found if c != -32002)),
            ", attacker cut off" if attacker.ended else ""))
        check(found.count(-32002) > 0 or attacker.ended, "300 pending calls were all taken")
    finally:
        attacker.close()


def a10d_transactions(ctx):
    """Open transactions and what they hold are bounded."""
    attacker = connect(ctx.port, BASE)
    try:
        for i in range(40):
            attacker.text(rpc("tvq@transaction", {"channel": "t%d" % i}, "t%d" % i))
        big = "T" * 400_000
        for i in range(6):
            attacker.text(rpc("tvq@publish", {"channel": "t0", "message": big}, "h%d" % i))
        seen = attacker.sync("a10d") or []
        found = codes(seen)
        ctx.note("40 transactions and 6 x 400 KB held: %d refused with -32002%s" % (
            found.count(-32002), ", attacker cut off" if attacker.ended else ""))
        check(found.count(-32002) > 0 or attacker.ended, "every transaction and held message was taken")
    finally:
        attacker.close()


def a11_keys(ctx):
    """An edit whose ID is not an integer is refused with -32602 and changes nothing."""
    attacker = connect(ctx.port)
    bad = [1.5, True, None, {}, [], 2 ** 63, "abc"]
    try:
        attacker.until(is_records_end, 10)
        for i, key in enumerate(bad):
            attacker.text(record("tvq@dataset@update", {"ID": key, "NAME": "HACKED"}, "k%d" % i))
        seen = attacker.sync("a11") or []
        refused = [m.get("id") for _, m in seen if m and error_code(m) == -32602]
    finally:
        attacker.close()
    rows, problem = fresh_client(ctx.port)
    check(not problem, problem)
    hacked = sorted(str(k) for k, r in rows.items() if r.get("NAME") == "HACKED")
    ctx.note("%d of %d bad keys refused with -32602; rows %d, changed %s" % (len(refused), len(bad), len(rows), hacked))
    check(sorted(rows) == list(range(1, 21)) and not hacked, "the table changed: IDs %s" % sorted(map(str, rows)))
    check(len(refused) == len(bad), "only %d of %d bad keys got -32602" % (len(refused), len(bad)))


def a12_control_characters(ctx):
    """Raw control characters in a client's strings never reach other clients as invalid JSON."""
    listener = connect(ctx.port, BASE)
    attacker = connect(ctx.port, BASE)
    try:
        listener.text(rpc("tvq@subscribe", {"channel": "c"}, "s"))
        listener.until(lambda m: (m.get("result") or {}).get("method") == "tvq@subscribe", 10)
        raw = '{"jsonrpc":"2.0","method":"%s","params":{"channel":"c","message":"a\x01b\x1fc\nd"}}'
        attacker.text(raw % "tvq@broadcast")
        attacker.text(raw % "tvq@publish")
        attacker.text(rpc("tvq@broadcast", {"channel": "c", "message": "e\u0001f"}))
        attacker.sync("a12")
        got = listener.messages(2.0)
        invalid = [t[:60] for t, m in got if m is None]
        ctx.note("subscriber received %d texts, %d not valid JSON" % (len(got), len(invalid)))
        check(not invalid, "invalid JSON relayed: %r" % invalid[:2])
    finally:
        listener.close()
        attacker.close()


def a13_logs(ctx):
    """A client's raw line feeds cannot forge log lines, and big texts do not flood the log."""
    attacker = connect(ctx.port)
    try:
        attacker.until(is_records_end, 10)
        # A raw line feed inside a JSON string (not the escape \n): lenient parsers keep it.
        forged = "x\n2030-01-01T00:00:00.000Z Connected: FORGED"
        attacker.text('{"jsonrpc":"2.0","method":"tvq@subscribe","params":{"channel":"%s"},"id":"f1"}' % forged)
        attacker.text('{"jsonrpc":"2.0","method":"tvq@broadcast","params":{"channel":"%s","message":"%s"}}' % (
            forged, forged))
        attacker.sync("a13a")
        size = ctx.program.log_size()
        # Channel names are logged when subscribed: five of 900 KB.
        for i in range(5):
            attacker.text(rpc("tvq@subscribe", {"channel": chr(ord("K") + i) * 900_000}, "k%d" % i))
        attacker.sync("a13b")
        # The log is written by the main thread after the events: wait until it stops growing.
        last = [-1]

        def settled():
            now = ctx.program.log_size()
            same, last[0] = now == last[0], now
            return same
        wait_for(settled, time.monotonic() + 5, step=0.3)
        growth = ctx.program.log_size() - size
        lines = [l for l in ctx.program.log().splitlines() if "FORGED" in l]
        ctx.note("log grew %d bytes for 5 x 900 KB names; lines naming FORGED: %d" % (growth, len(lines)))
        check(not any(l.startswith("2030-") for l in lines), "a forged log line: %r" % lines[:1])
        check(growth < 64 * 1024, "5 big names added %d bytes of log" % growth)
    finally:
        attacker.close()


def a14_hixie_injection(ctx):
    """A control character in Host or Origin refuses the Hixie-76 request; nothing reaches the answer's headers."""
    results = []
    for header in ("Host: 127.0.0.1:%d\rX-Injected: 1" % ctx.port, "Origin: http://a\rX-Injected: 1"):
        lines = ["GET /demo HTTP/1.1", "Upgrade: WebSocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5", "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                 "Sec-WebSocket-Protocol: " + DATASET]
        lines.insert(1, header)
        if not header.startswith("Host"):
            lines.insert(1, "Host: %s:%d" % (HOST, ctx.port))
        conn = Conn(ctx.port)
        try:
            status, head = request_head(conn, ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + b"^n:ds[4U")
        finally:
            conn.close()
        results.append((header.split(":")[0], status, b"X-Injected" in head))
    ctx.note(", ".join("%s: %s%s" % (h, s, " with the injected line" if i else "") for h, s, i in results))
    for name, status, injected in results:
        check(not injected, "the %s value reached the answer's header lines" % name)
        check(status == 400, "a control character in %s was answered %s, not 400" % (name, status))


def a15_slow_request(ctx):
    """A request whose bytes come 20 ms apart is read to its blank line and answered."""
    statuses = [None] * 3

    def slow(i):
        conn = Conn(ctx.port)
        try:
            conn.send(upgrade_request(ctx.port), chunk=1, delay=0.02, timeout=30, log=False)
            head = conn.read_http_head(10)
            statuses[i] = int(head.split(b" ")[1]) if head else None
        except OSError:
            pass
        finally:
            conn.close()

    threads = [threading.Thread(target=slow, args=(i,), daemon=True) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    ctx.note("3 requests at 20 ms a byte answered %s" % statuses)
    check(statuses == [101] * 3, "slow requests answered %s" % statuses)


def chromium():
    for name in (os.environ.get("TICKERHALL_CHROMIUM"), "chromium", "chromium-browser"):
        if name and shutil.which(name):
            return shutil.which(name)
    return None


class Skip(Exception):
    pass


def a16_page_host(ctx):
    """The served live page ignores ?host=: it loads nothing from another server."""
    browser = chromium()
    if not browser:
        raise Skip("no Chromium (set TICKERHALL_CHROMIUM)")
    evil = socket.socket()
    evil.bind((HOST, 0))
    evil.listen(16)
    evil.settimeout(0.2)
    evil_port = evil.getsockname()[1]
    hits = []
    halt = threading.Event()

    def listen():
        while not halt.is_set():
            try:
                c, _ = evil.accept()
                c.settimeout(1)
                try:
                    hits.append(c.recv(200).split(b"\r\n")[0].decode("latin-1"))
                except OSError:
                    hits.append("(nothing)")
                c.close()
            except socket.timeout:
                continue

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    profile = tempfile.mkdtemp(prefix="tickerhall-chromium-")
    url = "http://%s:%d/?%s" % (HOST, ctx.port, urllib.parse.urlencode({"host": HOST, "port": evil_port}))
    try:
        subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                        "--virtual-time-budget=5000", "--dump-dom", url],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        ctx.note("Chromium did not finish in 60 s")
    finally:
        halt.set()
        listener.join(5)
        evil.close()
        shutil.rmtree(profile, ignore_errors=True)
    ctx.note("requests to the other host: %d %s" % (len(hits), hits[:2]))
    check(not hits, "the served page loaded from ?host=: %s" % hits[:1])


# name, the program's options for it (the limits the attack meets, short where it needs them; an option this build
# does not know is left out and named in the figures), the attack (its docstring says what it shows)
ATTACKS = [
    ("01-foreign-origin", {}, a01_foreign_origin),
    # The input budgets are raised where they would cut the attacker off before the limit under test is met.
    ("02-retained", {"--max-retained-bytes": 4 * MIB, "--max-input-rate": 64 * MIB}, a02_retained),
    ("03-big-table", {"--max-rows": 60, "--max-backlog": MIB, "--max-input-rate": 64 * MIB}, a03_big_table),
    ("04-broadcast", {}, a04_broadcast),
    ("05-channel-names", {}, a05_channels),
    ("06-http-files", {"--max-files-per-request": 16}, a06_http_files),
    ("07-idle", {"--idle-timeout": 3, "--max-connections-per-address": 30}, a07_idle),
    ("08-silent-sockets", {"--max-connections-per-address": 1000}, a08_silent),
    ("09-output-budget", {"--max-output-total": 16 * MIB, "--write-timeout": 5, "--max-input-rate": 64 * MIB,
                          "--max-messages-per-second": 1000}, a09_output_budget),
    ("10a-big-text", {}, a10a_big_text),
    ("10b-half-frame", {"--frame-timeout": 3}, a10b_half_frame),
    ("10c-pending-calls", {"--max-messages-per-second": 10000}, a10c_pending_calls),
    ("10d-transactions", {"--max-input-rate": 64 * MIB}, a10d_transactions),
    ("11-keys", {}, a11_keys),
    ("12-control-characters", {}, a12_control_characters),
    ("13-logs", {"--max-input-rate": 64 * MIB}, a13_logs),
    ("14-hixie-injection", {}, a14_hixie_injection),
    ("15-slow-request", {}, a15_slow_request),
    ("16-page-host", {}, a16_page_host),
]


def recovered(program, base):
    rss, threads, fds = program.resources()
    return (threads <= base[1] + THREADS_SLACK and fds <= base[2] + FDS_SLACK and
            (not JUDGE_MEMORY or rss <= base[0] + max(RSS_SLACK, base[0] // 2)))


def run_attack(path, name, options, attack):
    """(result, figures) of one attack against a fresh program."""
    program = Program(path, options)
    bystander = None
    ctx = None
    try:
        bystander = Bystander(program.port)
        bystander.start()
        check(wait_for(lambda: bystander.count(0) >= 2, time.monotonic() + 15), "bystander: no ticker updates")
        base = program.resources()
        ctx = Context(program, bystander)
        if program.ignored:
            ctx.note("not in this program: %s" % " ".join(program.ignored))
        start = time.monotonic()
        result, problems = "PASS", []
        try:
            attack(ctx)
        except Skip as e:
            result = "SKIP"
            ctx.note(str(e))
        except Failure as e:
            problems.append(str(e))
        except (OSError, ValueError) as e:
            problems.append("attack stopped: %r" % e)
        end = time.monotonic()

        if not program.alive():
            problems.append("the program died (%s)" % program.process.returncode)
        else:
            ticked = wait_for(lambda: bystander.count(end) >= TICKS_AFTER or bystander.ended,
                              end + 15) and not bystander.ended
            gap = bystander.max_gap(start, end)
            ctx.note("bystander: %d updates in %.1f s, longest gap %.1f s" % (bystander.count(start) -
                                                                               bystander.count(end), end - start, gap))
            if bystander.ended:
                problems.append("the bystander was cut off (%s)" % bystander.ended)
            elif not ticked:
                problems.append("the bystander got no updates after the attack")
            if gap > MAX_GAP and name != "05-channel-names":  # there the attack itself says it
                problems.append("the ticker stopped for %.1f s during the attack" % gap)
            if bystander.invalid:
                problems.append("the bystander got invalid JSON: %r" % bystander.invalid[:1])
            back = wait_for(lambda: recovered(program, base), time.monotonic() + RECOVERY, step=0.25)
            now = program.resources()
            ctx.note("rss %.1f->%.1f MiB, threads %d->%d, fds %d->%d" % (
                base[0] / MIB, now[0] / MIB, base[1], now[1], base[2], now[2]))
            if not back:
                problems.append("resources did not come back")
        if problems:
            result = "FAIL"
            ctx.notes = problems + ctx.notes
        return result, ctx.notes
    except Failure as e:
        return "FAIL", [str(e)] + (ctx.notes if ctx else [])
    finally:
        if bystander:
            bystander.stop()
        code = program.stop()
        if code not in (0, None) and ctx:
            ctx.note("program exit status %s" % code)
        program.cleanup()


def kill_programs():
    for process in list(Program.running):
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)


def main():
    # A time-out of the test command ends the harness with SIGTERM: the programs go with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    atexit.register(kill_programs)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=False, help="the headless program")
    parser.add_argument("--only", help="comma-separated name prefixes (e.g. 06,14)")
    parser.add_argument("--list", action="store_true", help="list the attacks and exit")
    parser.add_argument("--sanitized", action="store_true",
                        help="the program is a sanitizer build: resident memory is reported, not judged")
    args = parser.parse_args()
    global JUDGE_MEMORY
    JUDGE_MEMORY = not args.sanitized
    if args.list:
        for name, _, attack in ATTACKS:
            print("%-24s %s" % (name, attack.__doc__))
        return 0
    if not args.program or not os.access(args.program, os.X_OK):
        parser.error("--program: the headless program's path")
    chosen = [a for a in ATTACKS if not args.only or any(a[0].startswith(p) for p in args.only.split(","))]
    failed = 0
    started = time.monotonic()
    for name, options, attack in chosen:
        t0 = time.monotonic()
        result, notes = run_attack(args.program, name, options, attack)
        failed += result == "FAIL"
        print("%-22s %-4s %5.1fs  %s" % (name, result, time.monotonic() - t0, "; ".join(notes)), flush=True)
    print("%d of %d attacks failed, %.0f s" % (failed, len(chosen), time.monotonic() - started), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
