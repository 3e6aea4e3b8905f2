#!/usr/bin/env python3
"""The hand-over on one port (SO_REUSEPORT), as the README's "Graceful stop
and restart" tells it, in a private network namespace of its own (unshare
-n; root), where it sets net.ipv4.tcp_migrate_req=1 (never on the host):

* program A serves K table clients subscribed to the updates, while new
  connections keep arriving (each makes the WebSocket handshake);
* program B starts on the same port; once it listens, A gets SIGTERM;
* every client of A receives updates until its close, which is 1001 Going
  Away; A exits 0 once they have answered;
* every new connection all along is answered (served, or told 1001 by A
  during its drain): none refused, reset or left unanswered; while both
  listen some reach B, and after A has exited all do (which process holds
  the server side of a connection: its socket among the process's
  descriptors).

  handover_test.py --program build/app/tickerhall-headless [--no-migrate]

--no-migrate runs the same sequence with tcp_migrate_req=0 and prints what
the new connections met, without judging it: whether any is reset then
depends on the timing of the SIGTERM against the arrivals.
Exit status 0 when every check held; 1 with a FAIL line otherwise,
including when no network namespace can be made.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port  # noqa: E402  (what the Python tests share)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conformance"))
import wsclient as wc  # noqa: E402  (the raw client of the conformance suite)

HOST = wc.HOST
DATASET = "dataset.tvq.tickerhall"
# Set in the re-executed copy: the network namespace it must not be in.
HOST_NETNS = "TICKERHALL_HANDOVER_HOST_NETNS"

SUBSCRIBERS = 6       # clients of A
ARRIVERS = 2          # threads that keep opening new connections
PAUSE = 0.02          # seconds between one thread's arrivals
ARRIVALS_MAX = 3000   # all threads together, whatever happens
PHASE = 20            # arrivals to see in each phase: A alone, both, B alone ...
PHASE_SECONDS = 2.0   # ... and time, for the subscribers to see several updates
MAX_GAP = 3.0         # seconds without an update a subscriber tolerates (the ticker moves every 0.25 s)
BURST = 100           # connections opened at once just before A's SIGTERM, for its accept queue to hold some
DRAIN = 5             # A's --drain-seconds
WAIT = 30.0           # generous deadline for each event waited for


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.02)


# ---------------------------------------------------------------- the namespace

def run_in_namespace():
    """Re-executes this script inside a new network namespace; returns its exit status."""
    if os.geteuid() != 0:
        print("FAIL: needs root to make a private network namespace (unshare -n), where it sets "
              "net.ipv4.tcp_migrate_req; run it as root (CI does)")
        return 1
    unshare = shutil.which("unshare")
    if unshare is None:
        print("FAIL: no unshare command (util-linux): scripts/install-deps.sh installs it")
        return 1
    probe = subprocess.run([unshare, "--net", "--", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print("FAIL: cannot make a private network namespace: " + (probe.stderr.strip() or "unshare failed"))
        return 1
    env = dict(os.environ)
    env[HOST_NETNS] = os.readlink("/proc/self/ns/net")
    return subprocess.run([unshare, "--net", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


def prepare_namespace(migrate):
    check(os.readlink("/proc/self/ns/net") != os.environ[HOST_NETNS],
          "still in the host's network namespace: its settings stay untouched")
    ip = shutil.which("ip")
    check(ip is not None, "no ip command (iproute2): scripts/install-deps.sh installs it")
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/tcp_migrate_req", "w") as f:
        f.write("1" if migrate else "0")
    with open("/proc/sys/net/ipv4/tcp_migrate_req") as f:
        check(f.read().strip() == ("1" if migrate else "0"), "net.ipv4.tcp_migrate_req not set")


# ---------------------------------------------------------------- the programs

class Program:
    """The headless program on the port; its output lines kept."""

    def __init__(self, path, port, name):
        self.name = name
        self.process = subprocess.Popen([path, "--port", str(port), "--listen", HOST, "--drain-seconds", str(DRAIN),
                                         "--reuse-port"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pid = self.process.pid
        self.lines = []
        self.listening = threading.Event()
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))
            if " listening on " in line:
                self.listening.set()

    def wait_listening(self):
        wait_for(lambda: self.listening.is_set() or self.process.poll() is not None, "%s to listen" % self.name)
        check(self.listening.is_set(), "%s ended with %s before listening: %s"
              % (self.name, self.process.returncode, " | ".join(self.lines[-5:])))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(DRAIN + WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()


def server_side_owner(port, client_port, pids):
    """The pid among pids whose descriptors hold the server side of the loopback connection from client_port."""
    local, remote = "0100007F:%04X" % port, "0100007F:%04X" % client_port
    inode = None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1] == local and fields[2] == remote:
                inode = fields[9]
    if inode in (None, "0"):
        return None
    target = "socket:[%s]" % inode
    for pid in pids:
        try:
            descriptors = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for fd in descriptors:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == target:
                    return pid
            except OSError:
                pass
    return None


# ---------------------------------------------------------------- the clients

def text_frame(value):
    return wc.build_frame(wc.OP_TEXT, json.dumps(value).encode())


def method_of(frame):
    try:
        result = json.loads(frame.payload).get("result")
    except ValueError:
        return None, None
    return (result.get("method"), result.get("channel")) if isinstance(result, dict) else (None, None)


class Subscriber(threading.Thread):
    """A table client subscribed to the updates; it answers pings and the server's close, as a browser does."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.conn = wc.Conn(port, 5.0)
        reply = self.conn.handshake(port, [DATASET], timeout=WAIT)
        check(reply.status == 101, "subscriber: handshake answered %s" % (reply.status,))
        while True:
            frame = self.conn.read_frame(WAIT)
            check(isinstance(frame, wc.Frame), "subscriber: no connect sequence (%s)" % (frame,))
            if method_of(frame)[0] == "tvq@dataset@req@records@end":
                break
        self.conn.send(text_frame({"jsonrpc": "2.0", "method": "tvq@subscribe",
                                   "params": {"channel": "tvq@dataset@update"}, "id": "s"}), log=False)
        self.start_time = time.monotonic()
        self.updates = []
        self.close = None       # (code, reason) of the server's close frame
        self.close_time = None
        self.ended = None       # how the TCP connection ended
        self.halt = threading.Event()

    def run(self):
        deadline = time.monotonic() + 4 * WAIT
        while not self.halt.is_set() and time.monotonic() < deadline:
            frame = self.conn.read_frame(0.2)
            if isinstance(frame, wc.Ended):
                if frame.how != "timeout":
                    self.ended = frame.how
                    return
                continue
            if frame.opcode == wc.OP_PING:
                self.conn.send(wc.build_frame(wc.OP_PONG, frame.payload), log=False)
            elif frame.opcode == wc.OP_CLOSE:
                self.close_time = time.monotonic()
                code, reason = wc.parse_close(frame.payload)
                self.close = (code, reason.decode("utf-8", "replace"))
                self.conn.send(wc.build_frame(wc.OP_CLOSE, wc.close_payload(code)), log=False, answering_close=True)
                end = self.conn.read_frame(WAIT)
                self.ended = end.how if isinstance(end, wc.Ended) else "a frame after the close"
                return
            elif method_of(frame) == ("tvq@dataset", "tvq@dataset@update"):
                self.updates.append(time.monotonic())

    def finish(self):
        self.halt.set()
        self.join(WAIT)
        self.conn.close()


class Arrivals(threading.Thread):
    """New connections one after another, each through its handshake and its first message, until halted."""

    def __init__(self, port, pids, count, results, lock):
        super().__init__(daemon=True)
        self.port, self.pids, self.count, self.results, self.lock = port, pids, count, results, lock
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            with self.lock:
                if self.count[0] >= ARRIVALS_MAX:
                    return
                self.count[0] += 1
            began = time.monotonic()
            outcome, owner = self.arrive()
            with self.lock:
                self.results.append((began, time.monotonic(), outcome, owner))
            time.sleep(PAUSE)

    def arrive(self, conn=None):
        if conn is None:
            try:
                conn = wc.Conn(self.port, 5.0)
            except ConnectionRefusedError:
                return "refused", None
            except OSError as e:
                return "connect failed: %s" % e, None
        try:
            reply = conn.handshake(self.port, [DATASET], timeout=WAIT)
            if reply.status != 101:
                return "handshake answered %s (%s)" % (reply.status, reply.ended), None
            owner = server_side_owner(self.port, conn.sock.getsockname()[1], self.pids)
            frame = conn.read_frame(WAIT)
            if isinstance(frame, wc.Ended):
                return "nothing after the handshake (%s)" % frame.how, owner
            if frame.opcode == wc.OP_CLOSE:
                code, _ = wc.parse_close(frame.payload)
                return ("going away" if code == 1001 else "closed %s" % code), owner
            if method_of(frame)[0] != "tvq@session":
                return "first message %r" % frame.payload[:60], owner
            conn.send(wc.build_frame(wc.OP_CLOSE, wc.close_payload(1000)), log=False)
            return "served", owner
        except OSError as e:
            return "failed: %s" % e, None
        finally:
            conn.close()


# ---------------------------------------------------------------- the hand-over

def hand_over(program, migrate):
    port = free_port()
    a = b = None
    subscribers, arrivers = [], []
    results, lock, count = [], threading.Lock(), [0]
    pids = []

    def phase_over(t):
        with lock:
            done = sum(1 for began, _, _, _ in results if began >= t)
        return done >= PHASE and time.monotonic() - t >= PHASE_SECONDS

    try:
        a = Program(program, port, "A")
        a.wait_listening()
        pids.append(a.pid)
        subscribers = [Subscriber(port) for _ in range(SUBSCRIBERS)]
        for s in subscribers:
            s.start()
        t_start = time.monotonic()
        arrivers = [Arrivals(port, pids, count, results, lock) for _ in range(ARRIVERS)]
        for t in arrivers:
            t.start()
        wait_for(lambda: phase_over(t_start), "arrivals while A serves alone")

        b = Program(program, port, "B")
        b.wait_listening()
        pids.append(b.pid)
        t_both = time.monotonic()
        wait_for(lambda: phase_over(t_both), "arrivals while both listen")

        # Connected, not yet accepted by either: the ones in A's queue when its listener closes move to B's.
        burst = Arrivals(port, pids, count, results, lock)
        waiting = []
        for _ in range(BURST):
            try:
                waiting.append(wc.Conn(port, 5.0))
            except OSError as e:
                with lock:
                    results.append((time.monotonic(), time.monotonic(), "burst connect failed: %s" % e, None))
        t_term = time.monotonic()
        a.process.send_signal(signal.SIGTERM)
        for conn in waiting:
            outcome, owner = burst.arrive(conn)
            with lock:
                results.append((t_term, time.monotonic(), "burst " + outcome, owner))
        try:
            a_status = a.process.wait(DRAIN + WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("A did not exit after SIGTERM")
        t_exit = time.monotonic()
        wait_for(lambda: phase_over(t_exit), "arrivals after A exited")
    finally:
        for t in arrivers:
            t.halt.set()
        for t in arrivers:
            t.join(WAIT)
        for s in subscribers:
            s.finish()
        b_status = b.stop() if b else None
        if a and a.process.poll() is None:
            a.stop()

    with lock:
        outcomes = list(results)
    answered = ("served", "going away", "burst served", "burst going away")
    failed = [(round(began - t_start, 2), outcome) for began, _, outcome, _ in outcomes if outcome not in answered]
    phases = {"A alone": (t_start, t_both), "both listen": (t_both, t_term), "A drains": (t_term, t_exit),
              "B alone": (t_exit, float("inf"))}
    for name, (start, end) in phases.items():
        here = [(outcome, owner) for began, _, outcome, owner in outcomes if start <= began < end]
        print("%-12s %3d arrivals: %3d to A, %3d to B, %d told 1001, %d failed" % (
            name, len(here), sum(1 for _, o in here if o == a.pid), sum(1 for _, o in here if o == b.pid),
            sum(1 for r, _ in here if r.endswith("going away")), sum(1 for r, _ in here if r not in answered)))
    print("A exited %s %.2f s after SIGTERM; B exited %s" % (a_status, t_exit - t_term, b_status))
    for i, s in enumerate(subscribers):
        print("subscriber %d: %d updates, close %s after %.2f s, then %s" % (
            i, len(s.updates), s.close, (s.close_time or t_exit) - t_term, s.ended))

    if not migrate:
        print("without tcp_migrate_req: %d of %d arrivals failed %s" % (len(failed), len(outcomes), failed[:10]))
        return

    if failed:
        for program in (a, b):
            notes = [line for line in program.lines if "efused" in line or "rror" in line or "imit" in line]
            print("%s's log, its refusals and errors: %s" % (program.name, notes[-10:]))
    check(not failed, "%d of %d new connections failed (seconds from the first): %s"
          % (len(failed), len(outcomes), failed[:10]))
    check(a_status == 0, "A exited with %s: %s" % (a_status, " | ".join(a.lines[-5:])))
    check(b_status == 0, "B exited with %s: %s" % (b_status, " | ".join(b.lines[-5:])))
    for i, s in enumerate(subscribers):
        check(s.close == (1001, "Going Away"), "subscriber %d: closed with %s (TCP %s)" % (i, s.close, s.ended))
        check(s.close_time >= t_term, "subscriber %d: closed before A was stopped" % i)
        times = [s.start_time] + s.updates + [s.close_time]
        gap = max(later - earlier for earlier, later in zip(times, times[1:]))
        check(gap <= MAX_GAP, "subscriber %d: %.1f s without an update before its close" % (i, gap))
        check(any(t >= t_both for t in s.updates), "subscriber %d: no update once B had started" % i)
    both = [owner for began, _, _, owner in outcomes if t_both <= began < t_term]
    check(b.pid in both, "no new connection reached B while both listened (%d arrivals)" % len(both))
    after = [(outcome, owner) for began, _, outcome, owner in outcomes if began >= t_exit]
    check(all(outcome == "served" and owner == b.pid for outcome, owner in after),
          "after A exited, a new connection met %s" % [x for x in after if x != ("served", b.pid)][:5])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the headless program")
    parser.add_argument("--no-migrate", action="store_true",
                        help="tcp_migrate_req=0: print what the arrivals met instead of judging it")
    args = parser.parse_args()
    if not os.environ.get(HOST_NETNS):
        return run_in_namespace()
    try:
        prepare_namespace(not args.no_migrate)
        hand_over(os.path.abspath(args.program), not args.no_migrate)
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    print("PASS" if not args.no_migrate else "measured")
    return 0


if __name__ == "__main__":
    sys.exit(main())
