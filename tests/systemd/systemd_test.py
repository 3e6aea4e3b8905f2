#!/usr/bin/env python3
"""The headless program as a systemd service: the unit file passes
systemd-analyze verify (with ExecStart pointed at the built program), and
the program speaks the notify protocol without systemd: READY=1 once it
listens, WATCHDOG=1 pings when WATCHDOG_USEC asks for them, STOPPING=1 on
SIGTERM, then a clean exit."""
import argparse
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port  # noqa: E402  (what the Python tests share)

ARGS = None


class Unit(unittest.TestCase):
    def test_the_unit_file_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        with open(ARGS.unit) as f:
            text = f.read()
        self.assertIn("Type=notify", text)
        with tempfile.TemporaryDirectory() as folder:
            unit = os.path.join(folder, "tickerhall.service")
            with open(unit, "w") as f:
                f.write(text.replace("/usr/bin/tickerhall-headless", ARGS.program))
            result = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, timeout=120)
            # Without a running systemd, verify may still warn about the
            # machine (no D-Bus); only lines about the unit itself count.
            about_unit = [l for l in (result.stdout + result.stderr).splitlines() if "tickerhall.service" in l]
            self.assertEqual(about_unit, [], result.stdout + result.stderr)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_broken_unit_is_caught(self):
        # The check above must be able to fail: a misspelt key makes verify say so.
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        with tempfile.TemporaryDirectory() as folder:
            unit = os.path.join(folder, "tickerhall.service")
            with open(ARGS.unit) as f:
                text = f.read().replace("/usr/bin/tickerhall-headless", ARGS.program)
            with open(unit, "w") as f:
                f.write(text.replace("NoNewPrivileges=", "NoNewPrivilege="))
            result = subprocess.run([analyze, "verify", unit], capture_output=True, text=True, timeout=120)
            self.assertIn("NoNewPrivilege", result.stdout + result.stderr)


class Notify(unittest.TestCase):
    @contextlib.contextmanager
    def notified_program(self, port, **env_changes):
        """The headless program on port, telling a datagram socket of the
        test's own what systemd would hear (env_changes: None removes)."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "notify")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(path)
            env = dict(os.environ, NOTIFY_SOCKET=path)
            for name, value in env_changes.items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = value
            program = subprocess.Popen([ARGS.program, "--port", str(port), "--listen", "127.0.0.1", "--quiet"],
                                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                yield program, sock
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
                sock.close()

    def test_ready_watchdog_and_stopping(self):
        port = free_port()
        with self.notified_program(port, WATCHDOG_USEC="400000", WATCHDOG_PID=None) as (program, sock):
            received = []

            def wait_for(word, deadline):
                sock.settimeout(1.0)
                while time.monotonic() < deadline:
                    try:
                        message = sock.recv(4096).decode()
                    except socket.timeout:
                        continue
                    received.append(message)
                    if word in message.split("\n"):
                        return True
                return False

            self.assertTrue(wait_for("READY=1", time.monotonic() + 30), received)
            # Listening when it says so.
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            pings = 0
            deadline = time.monotonic() + 30
            while pings < 3 and wait_for("WATCHDOG=1", deadline):
                pings += 1
            self.assertEqual(pings, 3, received)
            program.send_signal(signal.SIGTERM)
            self.assertTrue(wait_for("STOPPING=1", time.monotonic() + 30), received)
            self.assertEqual(program.wait(timeout=60), 0)

    def test_without_a_watchdog_no_pings(self):
        with self.notified_program(free_port(), WATCHDOG_USEC=None) as (program, sock):
            sock.settimeout(30)
            self.assertIn("READY=1", sock.recv(4096).decode().split("\n"))
            sock.settimeout(1.5)
            with self.assertRaises(socket.timeout):
                print("unexpected:", sock.recv(4096))
            program.send_signal(signal.SIGTERM)
            sock.settimeout(30)
            self.assertIn("STOPPING=1", sock.recv(4096).decode().split("\n"))
            self.assertEqual(program.wait(timeout=60), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--unit", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
