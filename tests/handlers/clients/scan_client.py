#!/usr/bin/python3
"""A page that scans over wss.

Usage: scan_client.py PORT ORIGIN OUTDIR TIMEOUT REQUEST_JSON...

Each REQUEST_JSON is a message text (with "id", "type" and "data").  The
requests are sent one after the other on one connection; after each, the
client reads until the message with "last" for that id.  Binary replies end
with the request's id; the image before it is written to OUTDIR/<id>-<n>.
Prints one JSON line per request: {"id": ..., "received": [text, or
"BIN:<path>" for a binary reply, ...], "times": [seconds from the request
to each of them, ...], "seconds": elapsed}.
A REQUEST_JSON written as LEAVE:<text> is a page that goes: a second after
sending it (or at its first reply) the client closes the connection and ends.
PAGE_PING="INTERVAL,TIMEOUT" in the environment: the page's keepalive pings
(seconds); without it the library's defaults."""
import asyncio
import json
import os
import ssl
import sys
import time

import websockets


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


async def main():
    port, origin, outdir, timeout = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ping = {}
    if os.environ.get("PAGE_PING"):
        interval, wait = os.environ["PAGE_PING"].split(",")
        ping = {"ping_interval": float(interval), "ping_timeout": float(wait)}
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=origin, open_timeout=10,
                                  close_timeout=2, max_size=None, **ping) as ws:
        await asyncio.wait_for(ws.recv(), timeout=timeout)  # the connection greeting
        for text in sys.argv[5:]:
            leave = text.startswith("LEAVE:")
            text = text[len("LEAVE:"):] if leave else text
            rid = json.loads(text)["id"]
            out = {"id": rid, "received": [], "times": []}
            start = time.monotonic()
            await ws.send(text)
            binaries = 0
            while True:
                try:
                    msg = await asyncio.wait_for(ws.recv(), timeout=1 if leave else timeout)
                except asyncio.TimeoutError:
                    if not leave:
                        raise
                    print(json.dumps(out), flush=True)
                    return
                out["times"].append(time.monotonic() - start)
                if isinstance(msg, bytes):
                    path = os.path.join(outdir, "%s-%d" % (rid, binaries))
                    binaries += 1
                    # Off the event loop, as a browser's network keeps taking
                    # messages while its page works; the id is cut off
                    # without a copy (megabytes copied here stall the page's
                    # reading, and a page that stops reading is closed).
                    end = len(msg) - len(rid) if msg.endswith(rid.encode()) else len(msg)
                    await asyncio.to_thread(write_file, path, memoryview(msg)[:end])
                    out["received"].append("BIN:" + path)
                    continue
                out["received"].append(msg)
                if leave:
                    print(json.dumps(out), flush=True)
                    return
                reply = json.loads(msg)
                if reply.get("id") == rid and reply.get("last"):
                    break
            out["seconds"] = time.monotonic() - start
            print(json.dumps(out), flush=True)


asyncio.run(main())
