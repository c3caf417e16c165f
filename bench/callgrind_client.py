# Sends N requests one after the other on one keep-alive connection and checks each
# answer is a 200: the load of bench/callgrind.sh.
#   python3 callgrind_client.py PORT PATH N [post]
import socket
import sys

port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = b""
method = "GET"
if len(sys.argv) > 4 and sys.argv[4] == "post":
    method = "POST"
    body = b"x" * 16384
s = socket.create_connection(("127.0.0.1", port))
req = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: cg\r\nAccept: */*\r\n" +
       (f"Content-Length: {len(body)}\r\n" if body else "") + "\r\n").encode() + body
buf = b""
for i in range(n):
    s.sendall(req)
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode()
            length = 0
            for line in head.split("\r\n")[1:]:
                k, v = line.split(":", 1)
                if k.lower() == "content-length":
                    length = int(v)
            if len(buf) >= end + 4 + length:
                assert head.startswith("HTTP/1.1 200"), head
                buf = buf[end + 4 + length:]
                break
        d = s.recv(65536)
        if not d:
            raise SystemExit("closed")
        buf += d
s.close()
