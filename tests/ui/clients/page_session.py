#!/usr/bin/python3
"""A page that stays connected: a real WebSocket client.

Usage: page_session.py PORT MODE ORIGIN [PATH], MODE one of ws (plain), wss (any TLS version), wss12
(TLS 1.2 at most), wss13 (TLS 1.3 only).  Prints "CERT <SHA-256 of the server certificate>"
after a TLS handshake, "OPEN <first message>" once the service accepted the page, then waits
and prints "CLOSED <code>" when the service closes the connection; "FAILED <reason>" when no
connection came about."""
import asyncio
import hashlib
import ssl
import sys

import websockets

port, mode, origin = int(sys.argv[1]), sys.argv[2], sys.argv[3]
path = sys.argv[4] if len(sys.argv) > 4 else "/"


def context():
    if mode == "ws":
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if mode == "wss12":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif mode == "wss13":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


async def main():
    scheme = "ws" if mode == "ws" else "wss"
    try:
        async with websockets.connect("%s://127.0.0.1:%d%s" % (scheme, port, path), ssl=context(), origin=origin,
                                      open_timeout=20, close_timeout=5, ping_interval=None) as ws:
            tls = ws.transport.get_extra_info("ssl_object")
            if tls:
                print("CERT", hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest(), flush=True)
            print("OPEN", await asyncio.wait_for(ws.recv(), 20), flush=True)
            try:
                while True:
                    await ws.recv()
            except websockets.ConnectionClosed as e:
                print("CLOSED", e.rcvd.code if e.rcvd else None, flush=True)
    except Exception as e:  # the failure is the answer
        print("FAILED", type(e).__name__, e, flush=True)


asyncio.run(main())
