#!/usr/bin/env python3
"""A TLS peer of the TLS tests on Python's ssl module, with its records moved
between a MemoryBIO pair and a plain socket by this script.

    tls_peer.py server PORT CERT KEY VERSION SIZE
    tls_peer.py client PORT CAFILE HOSTNAME VERSION SIZE

The server listens on 127.0.0.1:PORT (0: any; the port is printed as
"PORT <n>" first), the client connects there and verifies the server's
certificate and name. VERSION is "any", "1.2" or "1.3". After the handshake
the peer reads SIZE bytes, sends them back, sends its close notify and waits
for the other side's, then prints one JSON line: the version, the cipher and
the SHA-256 digest of what it received.
"""
import hashlib
import json
import socket
import ssl
import sys

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def pump(sock, tls, incoming, outgoing, step):
    """Runs the step until it no longer wants to read, moving records."""
    while True:
        try:
            result = step()
        except ssl.SSLWantReadError:
            result = None
            waiting = True
        else:
            waiting = False
        data = outgoing.read()
        if data:
            sock.sendall(data)
        if not waiting:
            return result
        received = sock.recv(65536)
        if not received:
            incoming.write_eof()
        else:
            incoming.write(received)


def main():
    role, port = sys.argv[1], int(sys.argv[2])
    version, size = sys.argv[5], int(sys.argv[6])
    if role == "server":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        listener = socket.socket()
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        hostname = None
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(sys.argv[3])
        sock = socket.create_connection(("127.0.0.1", port))
        hostname = sys.argv[4]
    if version in VERSIONS:
        context.minimum_version = context.maximum_version = VERSIONS[version]
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=(role == "server"), server_hostname=hostname)
    pump(sock, tls, incoming, outgoing, tls.do_handshake)
    received = bytearray()
    while len(received) < size:
        chunk = pump(sock, tls, incoming, outgoing, lambda: tls.read(65536))
        if not chunk:
            break
        received += chunk
    view = memoryview(bytes(received))
    for at in range(0, len(view), 16384):
        pump(sock, tls, incoming, outgoing, lambda: tls.write(view[at:at + 16384]))
    pump(sock, tls, incoming, outgoing, tls.unwrap)
    print(json.dumps({"version": tls.version(), "cipher": tls.cipher()[0],
                      "sha256": hashlib.sha256(received).hexdigest()}), flush=True)
    sock.close()


if __name__ == "__main__":
    main()
