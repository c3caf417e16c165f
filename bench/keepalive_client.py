#!/usr/bin/env python3
"""One keep-alive client for the per-request counts (instructions.sh, syscalls.sh).

    keepalive_client.py PORT get  PATH N      N GETs on one connection, each answer read whole
    keepalive_client.py PORT post PATH N      N POSTs of a 16 KiB body
    keepalive_client.py PORT ws   PATH N      one WebSocket session: N 16-byte text messages,
                                              each echoed back before the next is sent

Every answer must be 200 (101 for the upgrade) and every echo the message sent, or the
client exits non-zero: a count taken over failed requests would measure the failure path.
The client ends the connection in order and returns only once the gateway has closed its
side (after the closing handshake for a session), so that a count taken as it returns holds
the whole of the connection's work.
"""
import os
import socket
import struct
import sys


def read_answer(sock, buf):
    """Reads one answer with a Content-Length; returns (head, rest of the buffer)."""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(buf) >= end + 4 + length:
                return head, buf[end + 4 + length:]
        data = sock.recv(65536)
        if not data:
            sys.exit("connection closed by the gateway")
        buf += data


def http(sock, port, method, path, n):
    body = b"x" * 16384 if method == "POST" else b""
    request = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: keepalive-client\r\n"
               f"Accept: */*\r\n" + (f"Content-Length: {len(body)}\r\n" if body else "") + "\r\n").encode() + body
    buf = b""
    for _ in range(n):
        sock.sendall(request)
        head, buf = read_answer(sock, buf)
        if not head.startswith("HTTP/1.1 200"):
            sys.exit("unexpected answer: " + head.split("\r\n")[0])
    await_close(sock, buf)


def await_close(sock, buf):
    """Half-closes and waits for the gateway's end of the connection."""
    sock.shutdown(socket.SHUT_WR)
    while True:
        data = sock.recv(65536)
        if not data:
            break
        buf += data
    if buf:
        sys.exit(f"{len(buf)} unexpected bytes before the gateway closed")


def read_exact(sock, buf, n):
    while len(buf) < n:
        data = sock.recv(65536)
        if not data:
            sys.exit("connection closed by the gateway")
        buf += data
    return buf[:n], buf[n:]


def read_frame(sock, buf):
    """Reads one unmasked frame of up to 64 KiB; returns (first byte, payload, rest)."""
    head, buf = read_exact(sock, buf, 2)
    length = head[1] & 0x7F
    if length == 126:
        ext, buf = read_exact(sock, buf, 2)
        length = struct.unpack("!H", ext)[0]
    data, buf = read_exact(sock, buf, length)
    return head[0], data, buf


def websocket(sock, port, path, n):
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            sys.exit("closed during the upgrade")
        buf += data
    end = buf.find(b"\r\n\r\n")
    if not buf.startswith(b"HTTP/1.1 101"):
        sys.exit("upgrade refused: " + buf[:end].decode("latin-1").split("\r\n")[0])
    buf = buf[end + 4:]
    payload = b"0123456789abcdef"
    mask = os.urandom(4)
    frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    for _ in range(n):
        sock.sendall(frame)
        first, data, buf = read_frame(sock, buf)
        if first != 0x81 or data != payload:
            sys.exit(f"unexpected echo: {first:#x} {data!r}")
    sock.sendall(bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b"\x03\xe8")))
    first, _, buf = read_frame(sock, buf)
    if first != 0x88:
        sys.exit(f"no close frame in answer to ours: {first:#x}")
    await_close(sock, buf)


def main():
    if len(sys.argv) != 5 or sys.argv[2] not in ("get", "post", "ws"):
        sys.exit(__doc__)
    port, mode, path, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "ws":
        websocket(sock, port, path, n)
    else:
        http(sock, port, mode.upper(), path, n)
    sock.close()


if __name__ == "__main__":
    main()
