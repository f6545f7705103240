#!/usr/bin/env python3
"""Loopback HTTP (and DNS) peer for the tests.

Prints "PORT <http port>" (and "DNS <udp port>" with --dns) on stdout, then serves until killed.
Routes: /hello, /redirect (302 to /hello), /missing (404), /echo-headers (request headers as body),
/flaky (first request dies half-way, later ones succeed), /files/<name> (from --root),
/slow-files/<name> (the same after 2 s),
/count (POSTs seen), /trickle (a 1000-byte body at 2 bytes a second),
any absolute URL (asked as a proxy: "PROXIED" and the request headers), POST /echo-headers, POST /ipp (echoes the body as application/ipp),
POST /ipp-drop (reads the body, closes without answering), POST /ipp-redirect (307 to /ipp),
POST /ipp-gzip-bomb (17 MiB of zero bytes as a gzip-encoded application/ipp reply of about 17 KB).
"""
import argparse
import gzip
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counts = {"requests": 0, "flaky": 0, "posts": 0}


class Handler(BaseHTTPRequestHandler):
    root = None

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="text/plain", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with lock:
            counts["requests"] += 1
        if self.path.startswith("http://"):
            self.reply(200, ("PROXIED\n" + str(self.headers)).encode())
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(500):
                    self.wfile.write(b"xx")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
        elif self.path == "/hello":
            self.reply(200, b"hello world")
        elif self.path == "/redirect":
            self.reply(302, b"moved", extra={"Location": "/hello"})
        elif self.path == "/missing":
            self.reply(404, b"not here")
        elif self.path == "/echo-headers":
            self.reply(200, str(self.headers).encode())
        elif self.path == "/count":
            self.reply(200, str(counts["posts"]).encode())
        elif self.path == "/flaky":
            with lock:
                counts["flaky"] += 1
                first = counts["flaky"] == 1
            if first:
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b"X" * 600)
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
            else:
                self.reply(200, b"complete")
        elif (self.path.startswith("/files/") or self.path.startswith("/slow-files/")) and self.root:
            if self.path.startswith("/slow-files/"):
                time.sleep(2)
            name = os.path.basename(self.path.split("/", 2)[2])
            try:
                with open(os.path.join(self.root, name), "rb") as f:
                    self.reply(200, f.read(), "application/octet-stream")
            except OSError:
                self.reply(404, b"no such file")
        else:
            self.reply(404, b"unknown")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            counts["posts"] += 1
        if self.path == "/ipp" or self.path == "/ipp/print":
            self.reply(200, body, "application/ipp",
                       {"X-Auth": self.headers.get("Authorization", ""),
                        "X-Type": self.headers.get("Content-Type", "")})
        elif self.path == "/echo-headers":
            self.reply(200, str(self.headers).encode())
        elif self.path == "/ipp-drop":
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif self.path == "/ipp-redirect":
            self.reply(307, b"", extra={"Location": "/ipp"})
        elif self.path == "/ipp-gzip-bomb":
            self.reply(200, gzip.compress(bytes(17 << 20)), "application/ipp", {"Content-Encoding": "gzip"})
        else:
            self.reply(404, b"unknown")


def dns_server(sock):
    """Answers every A question with 127.0.0.1, others with no records."""
    while True:
        data, peer = sock.recvfrom(512)
        if len(data) < 12:
            continue
        qid = data[:2]
        end = 12
        while data[end] != 0:
            end += data[end] + 1
        question = data[12:end + 5]
        qtype = struct.unpack(">H", data[end + 1:end + 3])[0]
        answers = b""
        count = 0
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            count = 1
        header = qid + struct.pack(">HHHHH", 0x8180, 1, count, 0, 0)
        sock.sendto(header + question + answers, peer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root")
    ap.add_argument("--dns", action="store_true")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()
    Handler.root = args.root
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print("PORT %d" % httpd.server_address[1], flush=True)
    if args.dns:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        print("DNS %d" % sock.getsockname()[1], flush=True)
        threading.Thread(target=dns_server, args=(sock,), daemon=True).start()
    sys.stdout.close()
    httpd.serve_forever()


if __name__ == "__main__":
    main()
