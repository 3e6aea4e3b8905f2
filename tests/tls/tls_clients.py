"""The program's TLS port against Python's ssl module, a TLS client nobody
here wrote.

A throw-away CA and a server certificate for localhost and 127.0.0.1 are made
with the openssl command in a temporary folder; the headless program serves
TLS with them on a loopback port picked here. Then, a case at a time: which
versions the handshake accepts, what ALPN chooses, that any SNI name is
served and the chain verifies with the test CA, a WebSocket of the dataset
sub-protocol over TLS receiving its connect sequence, and the live page over
https. The program is stopped with SIGTERM and must exit with 0.

    python3 tls_clients.py --program build/app/tickerhall-headless
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from typing import Callable, List, NamedTuple, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port, make_certificates  # noqa: E402  (what the Python tests share)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conformance"))
from wsclient import OP_TEXT, accept_for, build_frame, parse_frame  # noqa: E402

HOST = "127.0.0.1"
PROTOCOL = "dataset.tvq.tickerhall"
TIMEOUT = 10.0  # seconds for any one answer; the machines are shared and noisy


# ---- the program

class Program:
    """The headless program; its output lines are gathered as they come, so
    that its pipe never fills."""

    def __init__(self, path: str, args: List[str]):
        self.child = subprocess.Popen([path, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines: List[str] = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.child.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, text: str) -> bool:
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and self.child.poll() is None:
            if any(text in line for line in self.lines):
                return True
            time.sleep(0.02)
        return any(text in line for line in self.lines)

    def stop(self) -> Optional[int]:
        """SIGTERM; the exit code, or None when it did not end in time."""
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGTERM)
        try:
            code = self.child.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
            return None
        self.reader.join(TIMEOUT)
        return code


# ---- clients

def client_context(ca: Optional[str], version: Optional[ssl.TLSVersion] = None,
                   alpn: Optional[List[str]] = None, check_hostname: bool = True) -> ssl.SSLContext:
    """A client that trusts only the test CA (none: nothing); version pins
    the one version it offers."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = check_hostname
    context.verify_mode = ssl.CERT_REQUIRED
    if ca:
        context.load_verify_locations(ca)
    if version is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # offering the old ones is the point
            if version < ssl.TLSVersion.TLSv1_2:
                # OpenSSL's own floor would keep the client from offering them.
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
            context.minimum_version = version
            context.maximum_version = version
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def connect(port: int, context: ssl.SSLContext, server_name: Optional[str]) -> ssl.SSLSocket:
    raw = socket.create_connection((HOST, port), timeout=TIMEOUT)
    try:
        return context.wrap_socket(raw, server_hostname=server_name)
    except BaseException:
        raw.close()
        raise


def read_http_head(sock: ssl.SSLSocket, buf: bytearray) -> str:
    """The answer's head, up to its blank line; what follows stays in buf."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("the connection ended before the answer's head: %r" % bytes(buf))
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:end]).decode("latin-1")
    del buf[:end]
    return head


def header(head: str, name: str) -> Optional[str]:
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None


def read_texts(sock: ssl.SSLSocket, buf: bytearray, until: Callable[[list], bool]) -> list:
    """Text messages from the server, each parsed as JSON, until `until`
    holds for the list so far."""
    texts = []
    while not until(texts):
        parsed = parse_frame(buf)
        if parsed is None:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("the connection ended after %d messages" % len(texts))
            buf += chunk
            continue
        frame, used = parsed
        del buf[:used]
        if frame.opcode != OP_TEXT:
            raise AssertionError("a frame of opcode %d instead of text" % frame.opcode)
        texts.append(json.loads(frame.payload))
    return texts


# ---- the cases

def first_line_names_https(line: str, port: int):
    if not line.endswith("TLS: open https://%s:%d/" % (HOST, port)):
        raise AssertionError(line)


class Handshake(NamedTuple):
    """One client's handshake and what must come of it: the version
    negotiated and the protocol ALPN chose, or the error the client raises
    (OpenSSL's reason)."""
    name: str
    version: Optional[ssl.TLSVersion] = None
    alpn: Optional[List[str]] = None
    server_name: Optional[str] = "localhost"
    check_hostname: bool = True
    trusted: bool = True
    expect_version: Optional[str] = None
    expect_alpn: Optional[str] = None
    expect_error: Optional[str] = None


HANDSHAKES = [
    # The server's refusal, not the client's: an alert it sent.
    Handshake("TLSv1 is refused", version=ssl.TLSVersion.TLSv1, expect_error="TLSV1_ALERT_PROTOCOL_VERSION"),
    Handshake("TLSv1_1 is refused", version=ssl.TLSVersion.TLSv1_1, expect_error="TLSV1_ALERT_PROTOCOL_VERSION"),
    Handshake("TLSv1_2 is accepted", version=ssl.TLSVersion.TLSv1_2, expect_version="TLSv1.2"),
    Handshake("TLSv1_3 is accepted", version=ssl.TLSVersion.TLSv1_3, expect_version="TLSv1.3"),
    Handshake("ALPN h2, http/1.1 chooses http/1.1", alpn=["h2", "http/1.1"], expect_alpn="http/1.1"),
    # No protocol in common: the server answers without ALPN and goes on.
    Handshake("ALPN h2 alone chooses none", alpn=["h2"], expect_alpn=None),
    Handshake("no ALPN offered, none chosen", expect_alpn=None),
    Handshake("SNI localhost, the name verified", server_name="localhost", expect_version="TLSv1.3"),
    Handshake("SNI quotes.example served (the name not checked)", server_name="quotes.example",
              check_hostname=False, expect_version="TLSv1.3"),
    Handshake("no SNI served (the name not checked)", server_name=None, check_hostname=False,
              expect_version="TLSv1.3"),
    # The chain is what proves the server: without the test CA it fails.
    Handshake("a client without the test CA refuses the chain", trusted=False,
              expect_error="CERTIFICATE_VERIFY_FAILED"),
]


def run_handshake(port: int, ca: str, case: Handshake):
    context = client_context(ca if case.trusted else None, case.version, case.alpn, case.check_hostname)
    try:
        sock = connect(port, context, case.server_name)
    except ssl.SSLError as error:
        if case.expect_error is None:
            raise AssertionError("the handshake failed: %s" % error)
        if error.reason != case.expect_error:
            raise AssertionError("failed with %s, expected %s" % (error.reason, case.expect_error))
        return
    with sock:
        if case.expect_error is not None:
            raise AssertionError("the handshake succeeded (%s), expected %s" % (sock.version(), case.expect_error))
        if case.expect_version is not None and sock.version() != case.expect_version:
            raise AssertionError("version %s, expected %s" % (sock.version(), case.expect_version))
        if sock.selected_alpn_protocol() != case.expect_alpn:
            raise AssertionError("ALPN chose %r, expected %r" % (sock.selected_alpn_protocol(), case.expect_alpn))
        subject = dict(item for rdn in sock.getpeercert()["subject"] for item in rdn)
        if subject.get("commonName") != "localhost":
            raise AssertionError("the server's certificate is for %r" % subject)


def websocket_over_tls(port: int, ca: str):
    """The dataset sub-protocol's upgrade over TLS, and its connect sequence:
    the session, the metadata, the record count, the records, their end."""
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    with connect(port, client_context(ca, alpn=["http/1.1"]), "localhost") as sock:
        sock.sendall(("GET / HTTP/1.1\r\nHost: localhost:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: %s\r\n\r\n"
                      % (port, key, PROTOCOL)).encode("ascii"))
        buf = bytearray()
        head = read_http_head(sock, buf)
        if not head.startswith("HTTP/1.1 101 "):
            raise AssertionError("the upgrade was answered %r" % head)
        if header(head, "Sec-WebSocket-Accept") != accept_for(key):
            raise AssertionError("Sec-WebSocket-Accept is %r" % header(head, "Sec-WebSocket-Accept"))
        if header(head, "Sec-WebSocket-Protocol") != PROTOCOL:
            raise AssertionError("the sub-protocol answered is %r" % header(head, "Sec-WebSocket-Protocol"))
        texts = read_texts(sock, buf, lambda t: len(t) >= 3 and len(t) >= 4 + t[2]["result"]["dataset_recordcount"])
        methods = [t["result"].get("method") for t in texts]
        if methods[:2] != ["tvq@session", "tvq@metadata"]:
            raise AssertionError("the connect sequence begins %r" % methods[:3])
        count = texts[2]["result"]["dataset_recordcount"]
        if count < 1 or [t["result"]["dataset"]["ID"] for t in texts[3:3 + count]] != list(range(1, count + 1)):
            raise AssertionError("the records are %r" % texts[3:3 + count])
        if methods[3 + count] != "tvq@dataset@req@records@end":
            raise AssertionError("after the records came %r" % texts[3 + count])
        # The client is heard too: a call is answered over the same session.
        sock.sendall(build_frame(OP_TEXT, b'{"jsonrpc":"2.0", "method":"tvq@subscribe", '
                                          b'"params":{"channel":"tvq@dataset@update", "message":""}, "id":"s1"}'))
        read_texts(sock, buf, lambda t: any(m.get("result", {}).get("method") == "tvq@subscribe" for m in t))


def live_page_over_tls(port: int, ca: str):
    with connect(port, client_context(ca), "localhost") as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        buf = bytearray()
        head = read_http_head(sock, buf)
        if not head.startswith("HTTP/1.1 200 "):
            raise AssertionError("GET / was answered %r" % head)
        length = int(header(head, "Content-Length") or -1)
        while len(buf) < length or length < 0:
            chunk = sock.recv(65536)
            if not chunk:
                break
            buf += chunk
        body = bytes(buf).decode("utf-8")
        if length >= 0 and len(buf) != length:
            raise AssertionError("%d bytes of a body of %d" % (len(buf), length))
        if "<title>Tickerhall live quotes</title>" not in body:
            raise AssertionError("the page is not the live page: %r" % body[:300])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the tickerhall-headless executable")
    options = parser.parse_args()
    if shutil.which("openssl") is None:
        print("the openssl command is needed")
        return 1

    results = []

    def check(name: str, step: Callable[[], None]):
        try:
            step()
        except (AssertionError, OSError, ValueError, KeyError, IndexError, TypeError) as error:
            results.append(False)
            print("FAIL %s: %s: %s" % (name, type(error).__name__, error))
            return
        results.append(True)
        print("PASS %s" % name)

    with tempfile.TemporaryDirectory(prefix="tickerhall-tls-clients-") as folder:
        ca, cert, key = make_certificates(folder)
        port = free_port()
        program = Program(options.program, ["--port", str(port), "--listen", HOST,
                                            "--tls-cert", cert, "--tls-key", key])
        try:
            if not program.wait_for_line(" listening on "):
                print("FAIL the program did not start:\n" + "\n".join(program.lines))
                return 1
            print(program.lines[0])
            check("the first line names the https address", lambda: first_line_names_https(program.lines[0], port))
            for case in HANDSHAKES:
                check(case.name, lambda: run_handshake(port, ca, case))
            check("a WebSocket of %s over TLS gets its connect sequence" % PROTOCOL,
                  lambda: websocket_over_tls(port, ca))
            check("GET / over TLS serves the live page", lambda: live_page_over_tls(port, ca))
        finally:
            code = program.stop()
        results.append(code == 0)
        if code != 0:
            print("FAIL SIGTERM: the program ended with %r\n%s" % (code, "\n".join(program.lines[-20:])))
        else:
            print("PASS SIGTERM ends the program with 0")
    print("%d of %d passed" % (sum(results), len(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
