#!/usr/bin/python3
"""A page that sends print jobs as binary WebSocket messages over wss.

Usage: job_client.py PORT ORIGIN TIMEOUT FILE...  Each FILE holds one whole
binary message (its last 8 bytes are the job's id).  All are sent at once;
then text messages are read until every id has had its "last" message, the
server closed, or TIMEOUT seconds passed.  Prints one JSON object:
{"received": [text, ...], "seconds": time from the first send to the end}."""
import asyncio
import json
import ssl
import sys
import time

import websockets


async def main():
    port, origin, timeout = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    frames = [open(path, "rb").read() for path in sys.argv[4:]]
    waiting = {f[-8:].decode() for f in frames}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    out = {"received": [], "seconds": None}
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=origin,
                                  max_size=None, open_timeout=10, close_timeout=2) as ws:
        out["received"].append(await asyncio.wait_for(ws.recv(), timeout=10))  # CONNECTED
        start = time.monotonic()
        for f in frames:
            await ws.send(f)
        deadline = start + timeout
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
    print(json.dumps(out), flush=True)


asyncio.run(main())
