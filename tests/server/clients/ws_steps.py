#!/usr/bin/python3
"""A page on python3-websockets that follows a list of steps.

argv[1] is a JSON plan: port, tls (default true), origin, steps.  Steps:
  ["send", text]          send a text message
  ["recv_until", text]    read messages until a text equal to text arrives
  ["tell", text]          open a second connection, read its first message,
                          send text on it and close it (the first connection's
                          thread may be busy in a handler)
Every message read is summed up in order: a text of up to 64 characters as
itself, anything else as {"kind", "length", "sha256"}.  Prints one JSON
object: first (the connected message), received, close (the server's close
code when it closed, else null), error (a time limit that passed, else null)."""
import asyncio
import hashlib
import json
import ssl
import sys

import websockets

plan = json.loads(sys.argv[1])
LIMIT = plan.get("limit", 60)


def context():
    if not plan.get("tls", True):
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def uri(ctx):
    return "%s://127.0.0.1:%d/" % ("wss" if ctx else "ws", plan["port"])


def summary(m):
    if isinstance(m, str) and len(m) <= 64:
        return m
    data = m.encode() if isinstance(m, str) else m
    return {"kind": "text" if isinstance(m, str) else "binary", "length": len(data),
            "sha256": hashlib.sha256(data).hexdigest()}


async def connect(ctx):
    return await websockets.connect(uri(ctx), ssl=ctx, origin=plan.get("origin", "https://page.example"),
                                    max_size=None, compression=None, open_timeout=10)


async def main():
    ctx = context()
    out = {"received": [], "close": None, "error": None}
    ws = await connect(ctx)
    try:
        out["first"] = await asyncio.wait_for(ws.recv(), 10)
        for step in plan["steps"]:
            if step[0] == "send":
                await ws.send(step[1])
            elif step[0] == "recv_until":
                while True:
                    m = await asyncio.wait_for(ws.recv(), LIMIT)
                    out["received"].append(summary(m))
                    if m == step[1]:
                        break
            elif step[0] == "tell":
                other = await connect(ctx)
                await asyncio.wait_for(other.recv(), 10)
                await other.send(step[1])
                await other.close()
    except websockets.ConnectionClosed as e:
        out["close"] = e.rcvd.code if e.rcvd else None
    except asyncio.TimeoutError:
        out["error"] = "timeout"
    await ws.close()
    print(json.dumps(out))


asyncio.run(main())
