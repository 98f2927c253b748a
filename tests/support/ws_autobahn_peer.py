# A scripted WebSocket peer over python3-autobahn (Debian's package, run by
# /usr/bin/python3): it runs a table of cases against the library, as a
# client of its server or as a server for its client, one connection per
# case, and reports what it saw. Its receiver is autobahn's strict one: a
# frame the library writes wrongly makes it fail the connection with the
# RFC's code, which the report shows as the peer's own close code.
#
#   python3 ws_autobahn_peer.py client <port> <cases.json>
#   python3 ws_autobahn_peer.py server <cases.json>      (prints "port <n>")
#   python3 ws_autobahn_peer.py ping-server              an echo server that
#       answers each distinct ping payload once (prints "port <n>")
#
# A case: {"name", "deflate": null or {"server_max_window_bits",
# "client_max_window_bits", "server_no_context_takeover",
# "client_no_context_takeover"}, "actions": [...]}. Actions:
#   ["frame", opcode, hex, fin, rsv, chopsize, payload_len]  any frame, also hostile
#   ["message", hex, binary, fragment_size]                 a message (compressed when agreed)
#   ["ping", hex]
#   ["close", code, reason_hex]                             the closing handshake
#   ["raw", hex]                                             bytes as they are
#   ["wait", ms]
# The server mode picks the case by the request path "/<index>".
#
# Output: one JSON line per case, {"name", "messages": [[binary, length,
# crc32], ...], "pongs": [hex, ...], "remote_close": the library's close
# code or null, "local_close": the peer's own close code or null,
# "clean": bool, "extensions": the agreed extension text or null}.
import asyncio
import binascii
import json
import sys
import zlib

from autobahn.exception import Disconnected
from autobahn.asyncio.websocket import (WebSocketClientFactory, WebSocketClientProtocol, WebSocketServerFactory,
                                        WebSocketServerProtocol)
from autobahn.websocket.compress import (PerMessageDeflateOffer, PerMessageDeflateOfferAccept,
                                         PerMessageDeflateResponse, PerMessageDeflateResponseAccept)

CASE_TIMEOUT = 40


def options(factory):
    factory.setProtocolOptions(failByDrop=False, openHandshakeTimeout=10, closeHandshakeTimeout=15,
                               utf8validateIncoming=True, maxFramePayloadSize=0, maxMessagePayloadSize=0,
                               autoFragmentSize=0)


class Runner:
    """What one case does from the peer's side, for either role."""

    def __init__(self, proto, case):
        self.proto = proto
        self.case = case
        self.messages = []
        self.pongs = []
        self.done = asyncio.get_event_loop().create_future()

    async def run(self):
        try:
            await self.actions()
        except Disconnected:
            # The library closed first: what it sent is in the report.
            pass

    async def actions(self):
        p = self.proto
        for a in self.case["actions"]:
            if p.state == p.STATE_CLOSED:
                break
            kind = a[0]
            if kind == "frame":
                _, opcode, hexdata, fin, rsv, chop, plen = a
                p.sendFrame(opcode, binascii.unhexlify(hexdata), fin=fin, rsv=rsv, chopsize=chop or None,
                            payload_len=plen)
            elif kind == "message":
                _, hexdata, binary, fragment = a
                p.sendMessage(binascii.unhexlify(hexdata), isBinary=binary, fragmentSize=fragment or None)
            elif kind == "ping":
                p.sendPing(binascii.unhexlify(a[1]))
            elif kind == "close":
                reason = binascii.unhexlify(a[2]).decode("utf-8") if a[2] else None
                p.sendClose(code=a[1], reason=reason)
            elif kind == "raw":
                p.sendData(binascii.unhexlify(a[1]))
            elif kind == "wait":
                await asyncio.sleep(a[1] / 1000.0)
            # Let the writes leave before the next action.
            await asyncio.sleep(0)

    def on_message(self, payload, binary):
        self.messages.append([binary, len(payload), zlib.crc32(payload)])

    def on_pong(self, payload):
        self.pongs.append(binascii.hexlify(payload).decode())

    def on_close(self, clean):
        if self.done.done():
            return
        p = self.proto
        ext = p._perMessageCompress
        self.done.set_result({
            "name": self.case["name"],
            "messages": self.messages,
            "pongs": self.pongs,
            "remote_close": p.remoteCloseCode,
            "local_close": p.localCloseCode,
            "clean": bool(clean),
            "extensions": None if ext is None else ext.__class__.__name__,
        })


def mixin(base):
    class Proto(base):
        runner = None

        def onOpen(self):
            self.runner = self.factory.runner_for(self)
            asyncio.ensure_future(self.runner.run())

        def onMessage(self, payload, isBinary):
            self.runner.on_message(payload, isBinary)

        def onPong(self, payload):
            self.runner.on_pong(payload)

        def onClose(self, wasClean, code, reason):
            if self.runner is not None:
                self.runner.on_close(wasClean)
            elif hasattr(self.factory, "failed_open"):
                self.factory.failed_open(self)

    return Proto


async def run_client(port, cases):
    loop = asyncio.get_event_loop()
    for index, case in enumerate(cases):
        url = "ws://127.0.0.1:%d/%d" % (port, index)
        factory = WebSocketClientFactory(url)
        options(factory)
        d = case.get("deflate")
        if d is not None:
            factory.setProtocolOptions(perMessageCompressionOffers=[PerMessageDeflateOffer(
                accept_no_context_takeover=True, accept_max_window_bits=True,
                request_no_context_takeover=d.get("server_no_context_takeover", False),
                request_max_window_bits=d.get("server_max_window_bits", 0))],
                perMessageCompressionAccept=lambda response: PerMessageDeflateResponseAccept(
                    response, no_context_takeover=d.get("client_no_context_takeover") or None,
                    window_bits=d.get("client_max_window_bits") or None)
                if isinstance(response, PerMessageDeflateResponse) else None)
        factory.protocol = mixin(WebSocketClientProtocol)
        holder = {}

        def runner_for(proto, case=case):
            holder["r"] = Runner(proto, case)
            return holder["r"]

        factory.runner_for = runner_for
        opened = loop.create_future()

        def failed_open(proto, opened=opened):
            if not opened.done():
                opened.set_result({"name": case["name"], "messages": [], "pongs": [], "remote_close": None,
                                   "local_close": None, "clean": False, "extensions": None,
                                   "error": "no open handshake"})

        factory.failed_open = failed_open
        try:
            await loop.create_connection(factory, "127.0.0.1", port)
        except OSError as e:
            print(json.dumps({"name": case["name"], "error": str(e)}), flush=True)
            continue
        result = None
        for _ in range(CASE_TIMEOUT * 100):
            if "r" in holder and holder["r"].done.done():
                result = holder["r"].done.result()
                break
            if opened.done():
                result = opened.result()
                break
            await asyncio.sleep(0.01)
        if result is None:
            result = {"name": case["name"], "error": "time-out"}
            if "r" in holder:
                holder["r"].proto.dropConnection(abort=True)
        print(json.dumps(result), flush=True)


async def run_server(cases):
    loop = asyncio.get_event_loop()
    factory = WebSocketServerFactory("ws://127.0.0.1")
    options(factory)

    def accept(offers, proto):
        d = cases[proto.case_index].get("deflate")
        if d is None:
            return None
        for offer in offers:
            if isinstance(offer, PerMessageDeflateOffer):
                return PerMessageDeflateOfferAccept(
                    offer, request_no_context_takeover=d.get("client_no_context_takeover", False),
                    request_max_window_bits=d.get("client_max_window_bits", 0),
                    no_context_takeover=d.get("server_no_context_takeover") or None,
                    window_bits=d.get("server_max_window_bits") or None)
        return None

    class Proto(mixin(WebSocketServerProtocol)):
        case_index = 0

        def onConnect(self, request):
            self.case_index = int(request.path.strip("/"))
            self.perMessageCompressionAccept = lambda offers: accept(offers, self)
            return None

    def runner_for(proto):
        runner = Runner(proto, cases[proto.case_index])

        async def report():
            try:
                result = await asyncio.wait_for(asyncio.shield(runner.done), CASE_TIMEOUT)
            except asyncio.TimeoutError:
                result = {"name": runner.case["name"], "error": "time-out"}
                proto.dropConnection(abort=True)
            print(json.dumps(result), flush=True)

        asyncio.ensure_future(report())
        return runner

    factory.protocol = Proto
    factory.runner_for = runner_for
    server = await loop.create_server(factory, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(3600)


async def run_ping_server():
    """An echo server that answers each distinct ping payload once only."""
    loop = asyncio.get_event_loop()
    factory = WebSocketServerFactory("ws://127.0.0.1")
    options(factory)

    class Proto(WebSocketServerProtocol):
        answered = set()

        def onPing(self, payload):
            if payload not in self.answered:
                self.answered.add(payload)
                self.sendPong(payload)

        def onMessage(self, payload, isBinary):
            self.sendMessage(payload, isBinary)

    factory.protocol = Proto
    server = await loop.create_server(factory, "127.0.0.1", 0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.sleep(3600)


def main():
    mode = sys.argv[1]
    if mode == "ping-server":
        asyncio.get_event_loop().run_until_complete(run_ping_server())
    elif mode == "client":
        cases = json.load(open(sys.argv[3]))
        asyncio.get_event_loop().run_until_complete(run_client(int(sys.argv[2]), cases))
    else:
        cases = json.load(open(sys.argv[2]))
        asyncio.get_event_loop().run_until_complete(run_server(cases))


if __name__ == "__main__":
    main()
