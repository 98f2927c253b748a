"""A stand-in for the outside load balancer: one WebSocket server on
127.0.0.1 that takes a server's link on "/qzv@load_balancer_client".

Prints "port N" once listening, then one line per message of the link:
"t:<text>" or "b:<hex>". Text frames (a three-digit header length, the JSON
header, the text) and binary messages (ten digits of GUID length, the GUID,
the payload) are routed back over the same link, as a balancer does for a
server that holds the addressed connection or takes part in a broadcast.
Lines on stdin are sent to the link: "t:<text>" or "b:<hex>".
"""
import asyncio
import sys

import websockets

links = []


def is_frame(m):
    if isinstance(m, bytes):
        return len(m) >= 10 and m[:10].isdigit()
    return len(m) >= 3 and m[:3].isdigit() and m[3:4] == "{"


async def handler(ws, path=None):
    path = path if path is not None else ws.path
    if path != "/qzv@load_balancer_client":
        await ws.close(1008)
        return
    links.append(ws)
    try:
        async for m in ws:
            print(("b:" + m.hex()) if isinstance(m, bytes) else "t:" + m, flush=True)
            if is_frame(m):
                await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    finally:
        links.remove(ws)


async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0, ping_interval=None)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).rstrip("\n")
        if not line:
            break
        for ws in list(links):
            await ws.send(bytes.fromhex(line[2:]) if line.startswith("b:") else line[2:])
    server.close()


asyncio.run(main())
