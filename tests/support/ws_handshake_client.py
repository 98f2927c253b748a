# A WebSocket client over python3-websockets (Debian's package, run by
# /usr/bin/python3) that reports how an opening handshake went.
#
#   python3 ws_handshake_client.py <url> '<options>'
#
# <options>: JSON, {"protocols": [...], "origin": text, "headers": {name:
# value}, "deflate": bool, "send": text, "wait_close": bool}. With "send"
# the text is sent and its echo awaited; with "wait_close" the client waits
# for the server to close, otherwise it closes with 1000.
#
# Output: one JSON line, {"opened": bool, "protocol": the agreed
# sub-protocol or null, "extensions": the reply's Sec-WebSocket-Extensions
# or null, "echo": text or null, "close": the close code or null, "error":
# text or null}.
import asyncio
import json
import sys

import websockets

TIMEOUT = 20


async def run(url, o):
    r = {"opened": False, "protocol": None, "extensions": None, "echo": None, "close": None, "error": None}
    ws = None
    try:
        ws = await websockets.connect(url, subprotocols=o.get("protocols") or None, origin=o.get("origin"),
                                      extra_headers=o.get("headers") or None,
                                      compression="deflate" if o.get("deflate") else None, open_timeout=TIMEOUT,
                                      close_timeout=TIMEOUT, max_size=None)
    except Exception as e:  # the handshake failed
        r["error"] = type(e).__name__ + ": " + str(e)
        return r
    r["opened"] = True
    r["protocol"] = ws.subprotocol
    r["extensions"] = ws.response_headers.get("Sec-WebSocket-Extensions")
    try:
        if o.get("send") is not None:
            await ws.send(o["send"])
            r["echo"] = await asyncio.wait_for(ws.recv(), TIMEOUT)
        if o.get("wait_close"):
            await asyncio.wait_for(ws.wait_closed(), TIMEOUT)
        else:
            await ws.close(1000)
    except websockets.ConnectionClosed:
        pass
    except Exception as e:
        r["error"] = type(e).__name__ + ": " + str(e)
    r["close"] = ws.close_code
    return r


def main():
    print(json.dumps(asyncio.run(run(sys.argv[1], json.loads(sys.argv[2])))), flush=True)


if __name__ == "__main__":
    main()
