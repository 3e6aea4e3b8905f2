#!/usr/bin/env python3
"""The program's /metrics as a real scraper sees it.

Starts tickerhall-headless on loopback ports picked here, with /metrics on a
listener of its own; checks the raw page with `promtool check metrics`;
starts prometheus on a picked port with a one-target configuration, a 1 s
scrape interval and a temporary storage folder; holds a WebSocket client
open and asks /api/v1/query for a few series once two scrapes have passed.
Both processes are stopped, and the folder removed, whatever happens.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback import free_port  # noqa: E402  (what the Python tests share)

DEADLINE = 60  # seconds for any one thing to happen on a busy shared machine


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def wait_for(what, check):
    until = time.monotonic() + DEADLINE
    last = None
    while time.monotonic() < until:
        try:
            result = check()
            if result:
                return result
        except (OSError, ValueError, KeyError) as e:
            last = e
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what} (last error: {last})")


def websocket_client(port):
    """A raw RFC 6455 client of the dataset sub-protocol, left open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://127.0.0.1:%d\r\nSec-WebSocket-Protocol: dataset.tvq.tickerhall\r\n\r\n"
               % (port, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("the server closed the WebSocket handshake: %r" % head)
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head[:200]
    return s


def query(prometheus, expression):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (prometheus, urllib.parse.urlencode({"query": expression}))
    status, _, body = get(url)
    answer = json.loads(body)
    assert status == 200 and answer["status"] == "success", body
    return answer["data"]["result"]


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--prometheus", default=shutil.which("prometheus") or "prometheus")
    parser.add_argument("--promtool", default=shutil.which("promtool") or "promtool")
    args = parser.parse_args()

    port, metrics, prometheus_port = free_port(), free_port(), free_port()
    folder = tempfile.mkdtemp(prefix="tickerhall-prometheus-")
    program = scraper = client = None
    try:
        program = subprocess.Popen([args.program, "--port", str(port), "--listen", "127.0.0.1",
                                    "--metrics-listen", "127.0.0.1:%d" % metrics, "--quiet"])
        base = "http://127.0.0.1:%d" % metrics
        wait_for("/readyz to answer 200", lambda: get(base + "/readyz")[0] == 200)
        assert get(base + "/healthz")[0] == 200
        # Served on the listener of their own only; its other paths are 404.
        assert get("http://127.0.0.1:%d/metrics" % port)[0] == 404
        assert get(base + "/")[0] == 404

        status, headers, page = get(base + "/metrics")
        assert status == 200, status
        assert headers.get("Content-Type") == "text/plain; version=0.0.4; charset=utf-8", headers
        assert headers.get("Server", "").startswith("Tickerhall/"), headers
        check = subprocess.run([args.promtool, "check", "metrics"], input=page, capture_output=True, text=True)
        print("promtool check metrics: exit %d %s%s" % (check.returncode, check.stdout, check.stderr))
        assert check.returncode == 0 and not check.stdout.strip() and not check.stderr.strip(), "promtool objects"

        client = websocket_client(port)
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: tickerhall\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % metrics)
        scraper = subprocess.Popen([args.prometheus, "--config.file=" + config,
                                    "--storage.tsdb.path=" + os.path.join(folder, "data"),
                                    "--web.listen-address=127.0.0.1:%d" % prometheus_port],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("prometheus to be ready",
                 lambda: get("http://127.0.0.1:%d/-/ready" % prometheus_port)[0] == 200)
        # Two scrape intervals: `up` has a sample, and a second scrape has come.
        wait_for("two scrapes", lambda: len(query(prometheus_port, "up[10s]")) == 1 and
                 len(query(prometheus_port, "up[10s]")[0]["values"]) >= 2)

        up = query(prometheus_port, 'up{job="tickerhall"}')
        assert up and up[0]["value"][1] == "1", up
        open_now = wait_for("the open connection in the scraped series", lambda: query(
            prometheus_port, 'tickerhall_connections_open{protocol="dataset.tvq.tickerhall",transport="plain"} == 1'))
        build = query(prometheus_port, "tickerhall_build_info")
        assert len(build) == 1 and build[0]["metric"]["version"] and build[0]["value"][1] == "1", build
        version = subprocess.run([args.program, "--version"], capture_output=True, text=True).stdout.split()[-1]
        assert build[0]["metric"]["version"] == version, (build, version)
        rows = query(prometheus_port, "tickerhall_table_rows")
        assert rows and rows[0]["value"][1] == "20", rows
        sent = wait_for("bytes sent to the client", lambda: query(
            prometheus_port, 'tickerhall_sent_bytes_total{protocol="dataset.tvq.tickerhall"} > 0'))
        print("up=1; open:", open_now[0]["value"][1], "; build:", build[0]["metric"],
              "; sent bytes:", sent[0]["value"][1])
        print("PASS")
        return 0
    finally:
        if client:
            client.close()
        stop(scraper)
        stop(program)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
