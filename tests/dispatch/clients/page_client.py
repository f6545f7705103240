#!/usr/bin/python3
"""A page's WebSocket client over wss.

Usage: page_client.py PORT SPEC_JSON where SPEC_JSON is a list of
{"origin": ..., "send": [text, ...], "expect": N}.  For each entry it
connects with that Origin, sends the texts, reads until N messages came, the
server closed, or 5 s passed, and prints one JSON line:
{"origin": ..., "received": [...], "close": code or null}.

The service closes refused pages with code 403, which the websockets library
refuses to read (codes below 1000 are reserved); the close code is then read
from the raw frames of a second, hand-made upgrade."""
import asyncio
import json
import socket
import ssl
import struct
import sys

import websockets


def raw_close_code(port, origin):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5))
    s.sendall(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: %s\r\n\r\n" % origin).encode())
    data = b""
    while True:
        head, sep, frames = data.partition(b"\r\n\r\n")
        while sep and len(frames) >= 2:
            opcode, n = frames[0] & 0x0F, frames[1] & 0x7F
            if len(frames) < 2 + n:
                break
            body = frames[2:2 + n]
            if opcode == 8:
                return struct.unpack(">H", body[:2])[0] if len(body) >= 2 else None
            frames = frames[2 + n:]
        try:
            chunk = s.recv(65536)
        except (socket.timeout, ssl.SSLError, OSError):
            return None
        if not chunk:
            return None
        data += chunk


async def visit(port, spec):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    out = {"origin": spec["origin"], "received": [], "close": None}
    try:
        async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=spec["origin"],
                                      open_timeout=10, close_timeout=2) as ws:
            for text in spec.get("send", []):
                await ws.send(text)
            try:
                while len(out["received"]) < spec.get("expect", 0) or spec.get("expect", 0) == 0:
                    msg = await asyncio.wait_for(ws.recv(), timeout=5)
                    out["received"].append(msg if isinstance(msg, str) else "BIN:" + msg.hex())
            except asyncio.TimeoutError:
                pass
            except websockets.ConnectionClosed as e:
                out["close"] = e.rcvd.code if e.rcvd else None
    except websockets.ConnectionClosed as e:
        out["close"] = e.rcvd.code if e.rcvd else None
    if out["close"] is None and not out["received"]:
        out["close"] = raw_close_code(port, spec["origin"])
    print(json.dumps(out), flush=True)


async def main():
    port = int(sys.argv[1])
    for spec in json.loads(sys.argv[2]):
        await visit(port, spec)


asyncio.run(main())
