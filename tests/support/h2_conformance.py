"""HTTP/2 conformance rows against a server on loopback, frame by frame.

Run by Debian's python3 with python3-hyperframe and python3-hpack:

    h2_conformance.py PORT < rows

Each input line is one row: a name, a tab, then steps separated by " ; ".
Each row runs on a connection of its own and prints one line:
"name<TAB>PASS" or "name<TAB>FAIL<TAB>why".

Actions (frames go out as built; FLAGS is a comma list of es, eh, ack,
padded, prio, or "-" for none):
    preface                     the client connection preface
    settings [ID=VALUE ...]     a SETTINGS frame
    ack                         a SETTINGS ACK
    headers S FLAGS [name=value ...]
                                a request header block (":method" GET,
                                ":scheme" http, ":path" /, ":authority"
                                given unless named; "-name" leaves one out)
    split S FLAGS N [fields]    the same block cut into pieces of N octets:
                                HEADERS, then CONTINUATION frames, END_HEADERS
                                on the last (a value "*N" is N letters)
    open-block S FLAGS [fields] HEADERS without END_HEADERS, the whole block
    continuation S FLAGS HEX    a CONTINUATION frame
    data S FLAGS N|hex:HEX [pad=N]
    frame TYPE FLAGS S HEX      any frame (TYPE a number)
    window S INCREMENT
    rst S CODE
    priority S DEPENDENCY WEIGHT
    ping HEX
    raw HEX                     octets as they are
    repeat N ACTION ...         the action N times, in one write
    autowindow                  from now on every DATA received is given back
                                at once (connection and stream)
Expectations:
    expect settings-ack
    expect settings [ID=VALUE ...]   the server's SETTINGS carry exactly these
    expect goaway CODE [last=N] a GOAWAY with the code (and last stream), then
                                the close
    expect closed               the connection closes (a GOAWAY may come)
    expect rst S CODE
    expect status S CODE        the response headers of stream S
    expect header S NAME VALUE  a response field of S (after its status)
    expect noheader S NAME
    expect body S N             stream S ends with N octets of DATA
    expect text S TEXT          stream S ends with that body
    expect data S N             exactly N octets of DATA on S came before the
                                answer to a PING sent now
    expect ping-ack HEX
    expect noping HEX           no PING ACK with that payload came before the
                                answer to a PING sent now
    expect open                 a PING sent now is answered: no GOAWAY, no close
    expect push S [N]           N (1) PUSH_PROMISE frames on S; the promised
                                streams are then known as P1, P2, ...
    expect nopush               no PUSH_PROMISE came before the answer to a
                                PING sent now
    expect pushcount N          N PUSH_PROMISE frames in all came before the
                                answer to a PING sent now
    expect window S             a WINDOW_UPDATE from the server on S
"""

import socket
import struct
import sys
import time

import hpack
from hyperframe import frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
TYPES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE",
         6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}
CODES = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
         "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
         "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]
FLAG_BITS = {"es": 0x1, "ack": 0x1, "eh": 0x4, "padded": 0x8, "prio": 0x20}
TIMEOUT = 10.0


class Failure(Exception):
    pass


def flags_of(text):
    bits = 0
    if text != "-":
        for name in text.split(","):
            bits |= FLAG_BITS[name]
    return bits


def frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


class Stream:
    def __init__(self):
        self.headers = None
        self.data = b""
        self.ended = False
        self.reset = None


class Row:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.port = port
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.streams = {}
        self.block = None  # (stream, promised, octets) of a header block being read
        self.settings = []
        self.settings_acks = 0
        self.goaway = None
        self.closed = False
        self.pings = []
        self.pushes = []
        self.promised = []
        self.windows = []
        self.autowindow = False
        self.fence = 0

    def stream(self, sid):
        return self.streams.setdefault(sid, Stream())

    def send(self, octets):
        try:
            self.sock.sendall(octets)
        except OSError:
            self.closed = True

    # --- reading ------------------------------------------------------------------

    def read_frame(self, deadline):
        """Reads and handles one frame; False once the connection closed."""
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            if self.closed:
                return False
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("timed out")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise Failure("timed out")
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return False
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        f, _ = hf.Frame.parse_frame_header(memoryview(self.buffer[:9]))
        f.parse_body(memoryview(self.buffer[9:9 + length]))
        self.buffer = self.buffer[9 + length:]
        self.handle(f)
        return True

    def handle(self, f):
        sid, flags = f.stream_id, f.flags
        if isinstance(f, hf.DataFrame):
            s = self.stream(sid)
            s.data += f.data
            if "END_STREAM" in flags:
                s.ended = True
            if self.autowindow and f.flow_controlled_length:
                self.send(hf.WindowUpdateFrame(0, window_increment=f.flow_controlled_length).serialize())
                if not s.ended:
                    self.send(hf.WindowUpdateFrame(sid, window_increment=f.flow_controlled_length).serialize())
        elif isinstance(f, (hf.HeadersFrame, hf.PushPromiseFrame)):
            promised = f.promised_stream_id if isinstance(f, hf.PushPromiseFrame) else None
            self.block = (sid, promised, f.data, "END_STREAM" in flags)
            if "END_HEADERS" in flags:
                self.end_block()
        elif isinstance(f, hf.ContinuationFrame):
            if self.block is None or self.block[0] != sid:
                raise Failure("CONTINUATION from the server out of sequence")
            sid0, promised, octets, es = self.block
            self.block = (sid0, promised, octets + f.data, es)
            if "END_HEADERS" in flags:
                self.end_block()
        elif isinstance(f, hf.RstStreamFrame):
            self.stream(sid).reset = CODES[f.error_code] if f.error_code < len(CODES) else str(f.error_code)
        elif isinstance(f, hf.SettingsFrame):
            if "ACK" in flags:
                self.settings_acks += 1
            else:
                self.settings.append(dict(f.settings))
                self.send(hf.SettingsFrame(0, flags=["ACK"]).serialize())
        elif isinstance(f, hf.PingFrame):
            if "ACK" in flags:
                self.pings.append(bytes(f.opaque_data))
            else:
                self.send(hf.PingFrame(0, opaque_data=f.opaque_data, flags=["ACK"]).serialize())
        elif isinstance(f, hf.GoAwayFrame):
            code = f.error_code
            self.goaway = (f.last_stream_id, CODES[code] if code < len(CODES) else str(code))
        elif isinstance(f, hf.WindowUpdateFrame):
            self.windows.append(sid)

    def end_block(self):
        sid, promised, octets, es = self.block
        self.block = None
        fields = self.decoder.decode(octets, raw=False)
        if promised is not None:
            self.pushes.append(sid)
            self.promised.append(promised)
            return
        s = self.stream(sid)
        if s.headers is None:
            s.headers = fields
        if es:
            s.ended = True

    def wait(self, done, what):
        deadline = time.monotonic() + TIMEOUT
        while not done():
            if not self.read_frame(deadline):
                if done():
                    return
                raise Failure("closed before " + what + self.goaway_text())
            if self.goaway and not done() and what != "goaway":
                raise Failure("GOAWAY " + self.goaway[1] + " before " + what)

    def goaway_text(self):
        return " (GOAWAY " + self.goaway[1] + ")" if self.goaway else ""

    def ping_fence(self):
        self.fence += 1
        token = struct.pack(">Q", 0x51000000 + self.fence)
        self.send(hf.PingFrame(0, opaque_data=token).serialize())
        self.wait(lambda: token in self.pings, "the PING answer")

    # --- steps -------------------------------------------------------------------------

    def sid(self, text):
        if text.startswith("P"):
            return self.promised[int(text[1:]) - 1]
        return int(text)

    def request_block(self, args):
        fields = {":method": "GET", ":scheme": "http", ":path": "/", ":authority": "127.0.0.1:%d" % self.port}
        extra = []
        for a in args:
            if a.startswith("-"):
                fields.pop(a[1:], None)
                continue
            name, _, value = a.partition("=")
            if value.startswith("*"):
                value = "a" * int(value[1:])
            if name in fields or name.startswith(":"):
                fields[name] = value
            else:
                extra.append((name, value))
        return self.encoder.encode([(k, v) for k, v in fields.items()] + extra)

    def act(self, words):
        op, args = words[0], words[1:]
        if op == "preface":
            self.send(PREFACE)
        elif op == "settings":
            values = {}
            for a in args:
                k, v = a.split("=")
                values[int(k)] = int(v)
            self.send(hf.SettingsFrame(0, settings=values).serialize())
        elif op == "ack":
            self.send(hf.SettingsFrame(0, flags=["ACK"]).serialize())
        elif op in ("headers", "open-block", "split"):
            sid, flags = self.sid(args[0]), flags_of(args[1])
            cut = int(args[2]) if op == "split" else None
            block = self.request_block(args[3:] if op == "split" else args[2:])
            prefix = b""
            if flags & 0x8:
                prefix = b"\x03"
            if flags & 0x20:
                prefix += struct.pack(">IB", 0, 15)
            suffix = b"\x00\x00\x00" if flags & 0x8 else b""
            if op == "headers":
                self.send(frame(1, flags | 0x4, sid, prefix + block + suffix))
            elif op == "open-block":
                self.send(frame(1, flags & ~0x4, sid, prefix + block + suffix))
            else:
                pieces = [block[i:i + cut] for i in range(0, len(block), cut)]
                out = frame(1, flags & ~0x4, sid, prefix + pieces[0] + suffix)
                for i, piece in enumerate(pieces[1:]):
                    out += frame(9, 0x4 if i == len(pieces) - 2 else 0, sid, piece)
                if len(pieces) == 1:
                    out = frame(1, flags | 0x4, sid, prefix + pieces[0] + suffix)
                self.send(out)
        elif op == "continuation":
            self.send(frame(9, flags_of(args[1]), self.sid(args[0]), bytes.fromhex(args[2] if len(args) > 2 else "")))
        elif op == "data":
            sid, flags = self.sid(args[0]), flags_of(args[1])
            body = bytes.fromhex(args[2][4:]) if args[2].startswith("hex:") else b"x" * int(args[2])
            pad = 0
            for a in args[3:]:
                if a.startswith("pad="):
                    pad = int(a[4:])
            names = (["END_STREAM"] if flags & 0x1 else []) + (["PADDED"] if pad else [])
            self.send(hf.DataFrame(sid, data=body, pad_length=pad, flags=names).serialize())
        elif op == "frame":
            self.send(frame(int(args[0]), flags_of(args[1]), self.sid(args[2]), bytes.fromhex(args[3] if len(args) > 3 else "")))
        elif op == "window":
            self.send(frame(8, 0, self.sid(args[0]), struct.pack(">I", int(args[1]))))
        elif op == "rst":
            self.send(hf.RstStreamFrame(self.sid(args[0]), error_code=CODES.index(args[1])).serialize())
        elif op == "priority":
            self.send(hf.PriorityFrame(self.sid(args[0]), depends_on=int(args[1]), stream_weight=int(args[2])).serialize())
        elif op == "ping":
            self.send(hf.PingFrame(0, opaque_data=bytes.fromhex(args[0])).serialize())
        elif op == "raw":
            self.send(bytes.fromhex(args[0]))
        elif op == "repeat":
            sink, self.send = self.send, None
            collected = []
            self.send = collected.append
            try:
                for _ in range(int(args[0])):
                    self.act(args[1:])
            finally:
                self.send = sink
            self.send(b"".join(collected))
        elif op == "autowindow":
            self.autowindow = True
        else:
            raise Failure("unknown action " + op)

    def expect(self, words):
        what, args = words[0], words[1:]
        if what == "settings-ack":
            self.wait(lambda: self.settings_acks > 0, "a SETTINGS ACK")
        elif what == "settings":
            self.wait(lambda: self.settings, "the server's SETTINGS")
            want = {int(k): int(v) for k, v in (a.split("=") for a in args)}
            if self.settings[0] != want:
                raise Failure("SETTINGS %r" % self.settings[0])
        elif what == "goaway":
            self.wait(lambda: self.goaway is not None, "goaway")
            if self.goaway[1] != args[0]:
                raise Failure("GOAWAY " + self.goaway[1])
            for a in args[1:]:
                if a.startswith("last=") and self.goaway[0] != int(a[5:]):
                    raise Failure("GOAWAY with last stream %d" % self.goaway[0])
            deadline = time.monotonic() + TIMEOUT
            while self.read_frame(deadline):
                pass
        elif what == "closed":
            deadline = time.monotonic() + TIMEOUT
            while self.read_frame(deadline):
                pass
        elif what == "rst":
            s = self.stream(self.sid(args[0]))
            self.wait(lambda: s.reset is not None, "RST_STREAM")
            if s.reset != args[1]:
                raise Failure("RST_STREAM " + s.reset)
        elif what in ("status", "header", "noheader"):
            s = self.stream(self.sid(args[0]))
            self.wait(lambda: s.headers is not None or s.reset, "the response headers")
            if s.headers is None:
                raise Failure("RST_STREAM " + s.reset)
            fields = dict(s.headers)
            if what == "status" and fields.get(":status") != args[1]:
                raise Failure("status %r" % fields.get(":status"))
            if what == "header" and fields.get(args[1]) != " ".join(args[2:]):
                raise Failure("%s %r in %r" % (args[1], fields.get(args[1]), s.headers))
            if what == "noheader" and args[1] in fields:
                raise Failure("%s present in %r" % (args[1], s.headers))
        elif what in ("body", "text"):
            s = self.stream(self.sid(args[0]))
            self.wait(lambda: s.ended or s.reset, "the end of the stream")
            if s.reset:
                raise Failure("RST_STREAM " + s.reset)
            if what == "body" and len(s.data) != int(args[1]):
                raise Failure("body of %d octets" % len(s.data))
            if what == "text" and s.data.decode() != " ".join(args[1:]):
                raise Failure("body %r" % s.data)
        elif what == "data":
            s = self.stream(self.sid(args[0]))
            self.ping_fence()
            if len(s.data) != int(args[1]):
                raise Failure("%d octets of DATA" % len(s.data))
        elif what == "ping-ack":
            token = bytes.fromhex(args[0])
            self.wait(lambda: token in self.pings, "the PING answer")
        elif what == "noping":
            self.ping_fence()
            if bytes.fromhex(args[0]) in self.pings:
                raise Failure("a PING ACK was answered")
        elif what == "open":
            self.ping_fence()
        elif what == "push":
            sid, count = self.sid(args[0]), int(args[1]) if len(args) > 1 else 1
            self.wait(lambda: self.pushes.count(sid) >= count, "a PUSH_PROMISE")
        elif what == "nopush":
            self.ping_fence()
            if self.pushes:
                raise Failure("PUSH_PROMISE on %r" % self.pushes)
        elif what == "pushcount":
            self.ping_fence()
            if len(self.pushes) != int(args[0]):
                raise Failure("PUSH_PROMISE on %r" % self.pushes)
        elif what == "window":
            sid = self.sid(args[0])
            self.wait(lambda: sid in self.windows, "a WINDOW_UPDATE")
        else:
            raise Failure("unknown expectation " + what)

    def run(self, steps):
        for step in steps:
            words = step.split()
            if not words:
                continue
            if words[0] == "expect":
                self.expect(words[1:])
            else:
                self.act(words)


def main():
    port = int(sys.argv[1])
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        name, _, steps = line.partition("\t")
        row = None
        try:
            row = Row(port)
            row.run(steps.split(" ; "))
            print(name + "\tPASS", flush=True)
        except Failure as e:
            print(name + "\tFAIL\t" + str(e), flush=True)
        except Exception as e:  # a fault of the row or the peer
            print(name + "\tFAIL\t%s: %s" % (type(e).__name__, e), flush=True)
        finally:
            if row:
                row.sock.close()


if __name__ == "__main__":
    main()
