#!/usr/bin/python3
"""A page that keeps device links open over wss, driven by a script.

Usage: link_client.py PORT ORIGIN SCRIPT_FILE.  The script is a JSON list of
steps, each one of:
  {"send": {"id": ..., "type": ..., "data": {...}}}  a text message; "data" is
      sent as the JSON string the service expects
  {"until": {"id": ID, "key": KEY}}   read until a message of that id whose
      "data" object has KEY ("last" waits for the last message)
  {"until": {"id": ID, "data_length": N}}  read until the "data" texts of
      that id add up to N characters
  {"close": true}   close the WebSocket and end
Every wait gives up after 20 s.  Prints one JSON object: {"received": [text,
...], "ok": false when a wait gave up}."""
import asyncio
import json
import ssl
import sys

import websockets


def satisfied(cond, received):
    total = 0
    for text in received:
        m = json.loads(text)
        if m.get("id") != cond["id"]:
            continue
        if cond.get("key") == "last" and m.get("last"):
            return True
        data = m.get("data")
        if isinstance(data, dict):
            if "key" in cond and cond["key"] in data:
                return True
            if isinstance(data.get("data"), str):
                total += len(data["data"])
    return "data_length" in cond and total >= cond["data_length"]


async def main():
    port, origin = int(sys.argv[1]), sys.argv[2]
    script = json.load(open(sys.argv[3]))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    out = {"received": [], "ok": True}
    async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=ctx, origin=origin,
                                  max_size=None, open_timeout=10, close_timeout=2) as ws:
        await asyncio.wait_for(ws.recv(), timeout=10)  # CONNECTED
        for step in script:
            if "send" in step:
                msg = dict(step["send"])
                msg["data"] = json.dumps(msg.get("data", {}))
                await ws.send(json.dumps(msg))
            elif "until" in step:
                try:
                    while not satisfied(step["until"], out["received"]):
                        out["received"].append(await asyncio.wait_for(ws.recv(), timeout=20))
                except (asyncio.TimeoutError, websockets.ConnectionClosed):
                    out["ok"] = False
                    break
            elif step.get("close"):
                break
    print(json.dumps(out), flush=True)


asyncio.run(main())
