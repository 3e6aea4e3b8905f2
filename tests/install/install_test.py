#!/usr/bin/env python3
"""The installed program and library, from a built tree.

  install_test.py prefix --build BUILD --source TREE --version V --cxx COMPILER
      `cmake --install` into a temporary prefix; the examples built against
      the installed CMake package there, each run on a loopback port and
      talked to with a real client.
  install_test.py deb --build BUILD --source TREE --version V
      cpack's .deb packages of the build tree: their fields, their files, and
      the headless program run from a `dpkg -x` root.

Both check that the one version number (V, the CMake project's) is the one
every piece reports.
"""
import argparse
import glob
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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port  # noqa: E402  (what the Python tests share)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conformance"))
import wsclient as wc  # noqa: E402  (the raw client of the conformance suite)

HOST = "127.0.0.1"
ARGS = None


def run(*command, **kwargs):
    """Runs a command, failing with its output when it fails."""
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s\n%s" % (" ".join(command), result.returncode,
                                                            result.stdout[-3000:], result.stderr[-3000:]))
    return result.stdout


class Server:
    """A server program started on a loopback port; its output in a file, read until a line says it listens."""

    def __init__(self, command, ready, deadline=30.0):
        self.out = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        end = time.monotonic() + deadline
        while not re.search(ready, self.output()):
            if self.process.poll() is not None or time.monotonic() > end:
                self.process.kill()
                self.process.wait()
                raise AssertionError("%s did not start listening: %s" % (command[0], self.output()[-2000:]))
            time.sleep(0.05)

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def stop(self, deadline=30.0):
        """SIGTERM; the exit status (None when it had to be killed)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(deadline)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def send(conn, message):
    """One message, text (str) or binary (bytes), in one frame."""
    text = isinstance(message, str)
    frame = wc.build_frame(wc.OP_TEXT if text else wc.OP_BINARY, message.encode() if text else message)
    if not conn.send(frame):
        raise AssertionError("the server took no more (%s)" % conn.ended)


def receive(conn, timeout=30.0):
    """The next message, its fragments joined: a str for text, bytes for binary."""
    opcode, payload = None, b""
    deadline = time.monotonic() + timeout
    while True:
        frame = conn.read_frame(deadline - time.monotonic())
        if isinstance(frame, wc.Ended):
            raise AssertionError("no message: %s" % frame.how)
        if frame.opcode == wc.OP_PING:
            conn.send(wc.build_frame(wc.OP_PONG, frame.payload), log=False)
            continue
        if frame.opcode in (wc.OP_TEXT, wc.OP_BINARY):
            opcode = frame.opcode
        payload += frame.payload
        if frame.fin:
            return payload.decode() if opcode == wc.OP_TEXT else payload


# ---------------------------------------------------------------- cmake --install

class InstalledPrefix(unittest.TestCase):
    """The whole build installed into a temporary prefix, and the examples built against it there."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tickerhall-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(ARGS.cmake, "--install", ARGS.build, "--prefix", cls.prefix)
        cls.examples = os.path.join(cls.tmp, "examples")
        run(ARGS.cmake, "-S", os.path.join(ARGS.source, "examples"), "-B", cls.examples,
            "-DCMAKE_PREFIX_PATH=" + cls.prefix, "-DCMAKE_CXX_COMPILER=" + ARGS.cxx)
        run(ARGS.cmake, "--build", cls.examples, "-j2")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def installed(self, pattern):
        return sorted(glob.glob(os.path.join(self.prefix, pattern), recursive=True))

    def test_files_go_where_the_hierarchy_standard_says(self):
        for path in ["bin/tickerhall", "bin/tickerhall-headless", "share/tickerhall/wsquotes.html",
                     "share/doc/tickerhall/README.md", "include/tickerhall/tvqWebSocket_Server.h",
                     "include/tickerhall/RecordTable.h"]:
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, path)), path)
        for program in ["tickerhall", "tickerhall-headless"]:
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", program), os.X_OK), program)
        unit = os.path.join(self.prefix, "lib/systemd/system/tickerhall.service")
        shipped = os.path.isfile(os.path.join(ARGS.source, "packaging/tickerhall.service"))
        self.assertEqual(os.path.isfile(unit), shipped, "the unit file is installed exactly when the tree has one")
        for library in ["tvqwebsocket", "tvqwebsocket_dataset", "tickerhall_recordtable"]:
            self.assertEqual(len(self.installed("lib*/**/lib%s.a" % library)), 1, library)

    def test_headers_are_the_public_ones_and_what_they_include(self):
        headers = self.installed("include/tickerhall/*.h")
        names = {os.path.basename(h) for h in headers}
        for folder in ["Source", "RecordTable"]:
            for source in glob.glob(os.path.join(ARGS.source, folder, "*.h")):
                with open(source) as f:
                    if f.readline().startswith("// Public"):
                        self.assertIn(os.path.basename(source), names)
        included = set()
        for header in headers:
            with open(header) as f:
                included |= set(re.findall(r'^#include "([^"]+)"', f.read(), re.M))
        for header in headers:
            with open(header) as f:
                if f.readline().startswith("// Internal"):
                    self.assertIn(os.path.basename(header), included, "an internal header that no installed one needs")
        # Every installed header compiles with nothing but the installed folder.
        unit = os.path.join(self.tmp, "all_headers.cpp")
        with open(unit, "w") as f:
            f.writelines('#include "%s"\n' % name for name in sorted(names))
        run(ARGS.cxx, "-std=c++20", "-fsyntax-only", "-I", os.path.join(self.prefix, "include/tickerhall"), unit)

    def test_the_package_version_is_the_project_version(self):
        [version_file] = self.installed("lib*/**/cmake/TickerhallWebSocket/TickerhallWebSocketConfigVersion.cmake")
        with open(version_file) as f:
            found = re.search(r'^set\(PACKAGE_VERSION "([^"]*)"\)', f.read(), re.M)
        self.assertEqual(found and found.group(1), ARGS.version)

    def example(self, name):
        port = free_port()
        ready = r"listening on ws://127\.0\.0\.1:%d/" % port
        return Server([os.path.join(self.examples, name), str(port)], ready), port

    def test_echo_server_writes_every_message_back(self):
        server, port = self.example("echo_server")
        with server:
            self.assertIn("(Tickerhall %s)" % ARGS.version, server.output())

            conn = wc.open_ws(port, timeout=30)
            for message in ["hello", "", "\u00e9t\u00e9 \u2192 \U0001F600", b"\x00\x01\xfe\xff", "x" * 70000]:
                send(conn, message)
                self.assertEqual(receive(conn), message)
            conn.close()
            self.assertEqual(server.stop(), 0, server.output())

    def test_broadcast_server_sends_each_message_to_every_client(self):
        server, port = self.example("broadcast_server")
        with server:
            self.assertIn("(Tickerhall %s)" % ARGS.version, server.output())

            a, b = wc.open_ws(port, timeout=30), wc.open_ws(port, timeout=30)
            # Both are known to the server once it has said so for each.
            end = time.monotonic() + 30
            while server.output().count(" connected") < 2 and time.monotonic() < end:
                time.sleep(0.05)
            send(a, "from a")
            self.assertEqual((receive(a), receive(b)), ("from a", "from a"))
            send(b, "from b")
            self.assertEqual((receive(a), receive(b)), ("from b", "from b"))
            a.close()
            b.close()
            self.assertEqual(server.stop(), 0, server.output())


# ---------------------------------------------------------------- the .deb

def deb_field(deb, field):
    return run("dpkg-deb", "-f", deb, field).strip()


def deb_files(deb):
    return {line.split()[-1].lstrip(".") for line in run("dpkg-deb", "-c", deb).splitlines()}


class DebianPackages(unittest.TestCase):
    """cpack's packages of the build tree, and the headless program run from a throw-away root."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tickerhall-deb-")
        out = os.path.join(cls.tmp, "out")
        run(ARGS.cpack, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", out)
        debs = glob.glob(os.path.join(out, "*.deb"))
        cls.runtime = [d for d in debs if os.path.basename(d).startswith("tickerhall_")]
        cls.dev = [d for d in debs if os.path.basename(d).startswith("tickerhall-dev_")]
        cls.root = os.path.join(cls.tmp, "root")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_fields(self):
        self.assertEqual(len(self.runtime), 1)
        self.assertEqual(len(self.dev), 1)
        [runtime], [dev] = self.runtime, self.dev
        self.assertEqual(deb_field(runtime, "Package"), "tickerhall")
        self.assertEqual(deb_field(dev, "Package"), "tickerhall-dev")
        for deb in (runtime, dev):
            self.assertEqual(deb_field(deb, "Version"), ARGS.version)
            self.assertRegex(deb_field(deb, "Maintainer"), r".+ <[^@>]+@[^>]+>")
            self.assertTrue(deb_field(deb, "Description"))
        self.assertEqual(deb_field(runtime, "Section"), "net")
        # From the shared libraries the programs link (dpkg-shlibdeps), not a hand-written list.
        depends = {d.split()[0] for d in re.split(r"\s*[,|]\s*", deb_field(runtime, "Depends"))}
        for package in ["libc6", "libstdc++6", "libssl3", "libcrypt1", "libqt6core6", "libqt6gui6", "libqt6widgets6"]:
            self.assertIn(package, depends)
        self.assertIn("libssl-dev", deb_field(dev, "Depends"))

    def test_files(self):
        [runtime], [dev] = self.runtime, self.dev
        files = deb_files(runtime)
        for path in ["/usr/bin/tickerhall", "/usr/bin/tickerhall-headless", "/usr/share/tickerhall/wsquotes.html",
                     "/usr/share/doc/tickerhall/README.md"]:
            self.assertIn(path, files)
        if os.path.isfile(os.path.join(ARGS.source, "packaging/tickerhall.service")):
            self.assertIn("/usr/lib/systemd/system/tickerhall.service", files)
        self.assertFalse([f for f in files if f.startswith("/usr/include/")], "development files in the runtime package")
        dev_files = deb_files(dev)
        self.assertIn("/usr/include/tickerhall/tvqWebSocket_Server.h", dev_files)
        self.assertTrue([f for f in dev_files if f.endswith("/cmake/TickerhallWebSocket/TickerhallWebSocketConfig.cmake")])
        self.assertFalse([f for f in dev_files if f.startswith("/usr/bin/")])

    def test_headless_program_runs_from_an_extracted_root(self):
        [runtime] = self.runtime
        run("dpkg", "-x", runtime, self.root)
        program = os.path.join(self.root, "usr/bin/tickerhall-headless")
        # Nothing of the build tree may be needed at run time.
        dynamic = run("readelf", "-d", program)
        self.assertNotIn(os.path.realpath(ARGS.build), dynamic)
        self.assertEqual(run(program, "--version").strip(), "tickerhall-headless " + ARGS.version)

        port = free_port()
        with Server([program, "--port", str(port), "--listen", HOST], r"listening on") as server:
            with urllib.request.urlopen("http://%s:%d/" % (HOST, port), timeout=30) as answer:
                self.assertEqual(answer.status, 200)
                page = answer.read()
            # The built-in answers end their body with a CRLF of their own.
            with open(os.path.join(self.root, "usr/share/tickerhall/wsquotes.html"), "rb") as f:
                self.assertEqual(page, f.read() + b"\r\n")
            self.assertEqual(server.stop(), 0, server.output())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["prefix", "deb"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    ARGS = parser.parse_args()
    case = InstalledPrefix if ARGS.what == "prefix" else DebianPackages
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
