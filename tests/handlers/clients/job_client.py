#!/usr/bin/python3
"""A page that sends print jobs as binary WebSocket messages over wss.

Usage: job_client.py [--leave-when PATH] PORT ORIGIN TIMEOUT FILE...  Each FILE holds one whole
binary message (its last 8 bytes are the job's id).  All are sent at once;
then text messages are read until every id has had its "last" message, the
server closed, or TIMEOUT seconds passed; with --leave-when the page goes away
(its socket closed at once) as soon as PATH exists.  Prints one JSON object:
{"received": [text, ...], "seconds": time from the first send to the end}."""
import asyncio
import json
import os
import ssl
import sys
import time

import websockets


async def main():
    args = sys.argv[1:]
    leave = None
    if args[0] == "--leave-when":
        leave, args = args[1], args[2:]
    port, origin, timeout = int(args[0]), args[1], float(args[2])
    frames = [open(path, "rb").read() for path in args[3:]]
    waiting = {f[-8:].decode() for f in frames}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    out = {"received": [], "seconds": None}
    ws = await websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=origin,
                                  max_size=None, open_timeout=10, close_timeout=2)
    out["received"].append(await asyncio.wait_for(ws.recv(), timeout=10))  # CONNECTED
    start = time.monotonic()
    for f in frames:
        await ws.send(f)
    deadline = start + timeout
    if leave:
        while not os.path.exists(leave) and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        # Gone without a word, as a closed tab or a crashed browser.
        ws.transport.abort()
        out["seconds"] = time.monotonic() - start
        print(json.dumps(out), flush=True)
        return
    try:
        while waiting:
            msg = await asyncio.wait_for(ws.recv(), timeout=max(0.1, deadline - time.monotonic()))
            out["received"].append(msg)
            m = json.loads(msg)
            if m.get("last"):
                waiting.discard(m.get("id"))
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    out["seconds"] = time.monotonic() - start
    await ws.close()
    print(json.dumps(out), flush=True)


asyncio.run(main())
