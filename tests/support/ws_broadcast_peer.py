"""Many WebSocket clients in one process, driven by lines on stdin.

    ws_broadcast_peer.py URL COUNT [PROTOCOL_EVERY]

Opens COUNT connections to URL; when PROTOCOL_EVERY > 0 every
PROTOCOL_EVERY-th connection (index 0, N, 2N, ...) offers the sub-protocol
"chat". Connection i first sends the text "id:i". Prints "ready" once all
are open. Commands:
    close I,J,...   closes those connections (prints "closed")
    report          once each open connection received the text "end",
                    prints {"I": ["t:text" | "b:hex", ...]} of what each
                    received before it since the last report
    quit
Another mode, "silent URL": a raw socket that completes the upgrade, prints
"upgraded", then never reads again (so it answers no ping) until stdin ends.
"""
import asyncio
import base64
import json
import os
import socket
import sys
import urllib.parse


def silent(url):
    u = urllib.parse.urlparse(url)
    s = socket.create_connection((u.hostname, u.port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {u.path or '/'} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\n"
               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            print("no reply", flush=True)
            return
        head += chunk
    print("upgraded" if b" 101 " in head.split(b"\r\n")[0] + b" " else "refused", flush=True)
    sys.stdin.read()
    s.close()


async def main(url, count, every):
    import websockets

    received = {i: [] for i in range(count)}
    conns = []

    async def reader(i, ws):
        try:
            async for m in ws:
                received[i].append("b:" + m.hex() if isinstance(m, bytes) else "t:" + m)
        except Exception:
            pass

    tasks = []
    for i in range(count):
        protos = ["chat"] if every > 0 and i % every == 0 else None
        ws = await websockets.connect(url, subprotocols=protos, ping_interval=None, max_queue=None,
                                      open_timeout=30, close_timeout=2)
        await ws.send(f"id:{i}")
        conns.append(ws)
        tasks.append(asyncio.create_task(reader(i, ws)))
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line or line == "quit":
            break
        if line.startswith("close "):
            idx = [int(x) for x in line[6:].split(",") if x]
            await asyncio.gather(*(conns[i].close() for i in idx), return_exceptions=True)
            print("closed", flush=True)
        elif line == "report":
            # The server ends what it sent with "end" on each open
            # connection; messages of a connection arrive in order.
            for _ in range(600):
                if all(c.closed or (received[i] and received[i][-1] == "t:end") for i, c in enumerate(conns)):
                    break
                await asyncio.sleep(0.05)
            out = {str(k): [m for m in v if m != "t:end"] for k, v in received.items()}
            print(json.dumps(out), flush=True)
            for v in received.values():
                v.clear()
    await asyncio.gather(*(c.close() for c in conns), return_exceptions=True)
    for t in tasks:
        t.cancel()


if __name__ == "__main__":
    if sys.argv[1] == "silent":
        silent(sys.argv[2])
    else:
        asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 0))
