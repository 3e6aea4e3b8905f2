"""What the Python tests share: a free loopback port, never the program's
own 5413 (that one belongs to its end-to-end tests), and a throw-away CA with
a server certificate it signed, made by the openssl command."""

import os
import socket
import subprocess

HOST = "127.0.0.1"
PROGRAM_PORT = 5413


def free_port(host: str = HOST) -> int:
    """A port nobody listens on now."""
    while True:
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
            probe.bind((host, 0))
            port = probe.getsockname()[1]
        if port != PROGRAM_PORT:
            return port


def make_certificates(folder: str) -> tuple:
    """In folder: ca.pem, and server.pem (a certificate for localhost and
    127.0.0.1, then the CA's: the chain a server sends) with server.key;
    returns the three paths. Never kept: the folder is the caller's to
    remove."""
    def openssl(*words):
        run = subprocess.run(["openssl", *words], cwd=folder, capture_output=True, text=True)
        if run.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (" ".join(words), run.stderr.strip()))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Tickerhall throw-away test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                  "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("req", *ec, "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "1",
            "-days", "2", "-extfile", "server.ext", "-out", "leaf.pem")
    with open(os.path.join(folder, "server.pem"), "w") as chain:
        for name in ("leaf.pem", "ca.pem"):
            with open(os.path.join(folder, name)) as part:
                chain.write(part.read())
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))
