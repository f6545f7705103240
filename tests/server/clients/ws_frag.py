#!/usr/bin/python3
"""A WebSocket client on python3-websockets that sends fragmented messages.

argv[1] is a JSON plan: port, tls, origin, path, send (a list of
["text"|"binary", [fragment, ...]], binary fragments in hex), expect (how many
messages to read back), latency (rounds of "later" whose "late" answer is
timed), fill (lengths of texts of "x" sent as one frame each, after send).
Prints one JSON object: first, received, late_times, close (the server's
close code when it closed, else null)."""
import asyncio
import json
import ssl
import sys
import time

import websockets

plan = json.loads(sys.argv[1])


async def main():
    ctx = None
    if plan.get("tls", True):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    uri = "%s://127.0.0.1:%d%s" % ("wss" if ctx else "ws", plan["port"], plan.get("path", "/"))
    out = {"received": [], "late_times": [], "close": None}
    async with websockets.connect(uri, ssl=ctx, origin=plan.get("origin", "https://page.example"),
                                  max_size=None, compression=None) as ws:
        out["first"] = await asyncio.wait_for(ws.recv(), 10)
        try:
            for kind, parts in plan.get("send", []):
                if kind == "text":
                    await ws.send(parts)
                else:
                    await ws.send([bytes.fromhex(p) for p in parts])
            for n in plan.get("fill", []):
                await ws.send("x" * n)
            for _ in range(plan.get("expect", 0)):
                m = await asyncio.wait_for(ws.recv(), 10)
                out["received"].append(m if isinstance(m, str) else {"binary": m.hex()})
        except websockets.ConnectionClosed as e:
            out["close"] = e.rcvd.code if e.rcvd else None
        for _ in range(plan.get("latency", 0)):
            await ws.send("later")
            while True:
                m = await asyncio.wait_for(ws.recv(), 10)
                if m == "late":
                    out["late_times"].append(time.monotonic())
                    break
    print(json.dumps(out))


asyncio.run(main())
