#!/usr/bin/python3
"""A raw WebSocket client that reports the exact bytes a server answers.

Prints "TLS:failed ..." when the handshake fails, else "HTTP:<status line>" (empty when no HTTP head came), "FRAMES:<hex>"
(every byte after the head until the server's close frame), and "EOF:yes|no"
(the server closed the connection after the close handshake)."""
import argparse
import socket
import ssl
import struct
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("port", type=int)
ap.add_argument("--tls", action="store_true")
ap.add_argument("--path", default="/")
ap.add_argument("--header", action="append", default=[], help="a whole header line")
ap.add_argument("--frame", action="append", default=[],
                help="OPCODE,FIN,HEXPAYLOAD[,ANNOUNCED_LENGTH] sent after the upgrade")
ap.add_argument("--wait", type=float, default=3.0)
ap.add_argument("--no-upgrade", action="store_true", help="a plain GET")
ap.add_argument("--delay", type=float, default=0, help="seconds of silence before the first byte")
ap.add_argument("--read-pause", type=float, default=0,
                help="seconds without reading after the frames are sent: the server's writes fill the socket")
a = ap.parse_args()

if a.read_pause:
    # A small window: the server's writes find the socket full sooner.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(a.wait)
    s.connect(("127.0.0.1", a.port))
else:
    s = socket.create_connection(("127.0.0.1", a.port), timeout=a.wait)
time.sleep(a.delay)
if a.tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        s = ctx.wrap_socket(s)
    except (ssl.SSLError, OSError) as e:
        print("TLS:failed " + str(e))
        sys.exit(0)

req = "GET %s HTTP/1.1\r\nHost: localhost\r\n" % a.path
if not a.no_upgrade:
    req += ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
for h in a.header:
    req += h + "\r\n"
s.sendall((req + "\r\n").encode())


def recv():
    try:
        return s.recv(65536)
    except (socket.timeout, ssl.SSLError, ConnectionError, OSError):
        return None


def frame(opcode, fin, payload, announced=None):
    n = len(payload) if announced is None else announced
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


data = b""
while b"\r\n\r\n" not in data:
    d = recv()
    if not d:
        break
    data += d
if b"\r\n\r\n" not in data:
    print("HTTP:")
    print("FRAMES:" + data.hex())
    print("EOF:yes")
    sys.exit(0)
head, rest = data.split(b"\r\n\r\n", 1)
print("HTTP:" + head.split(b"\r\n")[0].decode())

for f in a.frame:
    parts = f.split(",")
    announced = int(parts[3]) if len(parts) > 3 else None
    s.sendall(frame(int(parts[0]), parts[1] == "1", bytes.fromhex(parts[2]), announced))


def close_frame_end(buf):
    """Offset just past the first close frame in buf, or None."""
    i = 0
    while i + 2 <= len(buf):
        op, n = buf[i] & 0x0F, buf[i + 1] & 0x7F
        j = i + 2
        if n == 126:
            if j + 2 > len(buf):
                return None
            n = struct.unpack(">H", buf[j:j + 2])[0]
            j += 2
        elif n == 127:
            if j + 8 > len(buf):
                return None
            n = struct.unpack(">Q", buf[j:j + 8])[0]
            j += 8
        if j + n > len(buf):
            return None
        if op == 8:
            return j + n
        i = j + n
    return None


time.sleep(a.read_pause)
frames = rest
end = close_frame_end(frames)
while end is None:
    d = recv()
    if not d:
        break
    frames += d
    end = close_frame_end(frames)
print("FRAMES:" + frames.hex())
eof = False
if end is not None:
    try:
        s.sendall(frame(8, True, b"\x03\xe8"))
    except OSError:
        pass
    while True:
        d = recv()
        if d is None:
            break
        if d == b"":
            eof = True
            break
print("EOF:" + ("yes" if eof else "no"))
