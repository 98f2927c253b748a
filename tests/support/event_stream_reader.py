# An event-stream client of the tests' own: it sends an event-stream
# request, checks the reply's head, then reads the stream by the HTML
# parsing rules for server-sent events (lines end at CR LF, LF or CR; an
# empty line dispatches the event; "data" lines are joined with LF; a field
# name without a colon has an empty value; a line starting with ":" is a
# comment) and prints each dispatched event as one JSON line at once.
#
#   python3 event_stream_reader.py <host> <port> <path>
#
# Output: {"head": [status line, header lines...]}, then
# {"type": ..., "data": ..., "id": ...} per event; {"end": true} when the
# server closes.
import codecs
import json
import socket
import sys


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    sock = socket.create_connection((host, port), timeout=30)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nAccept: text/event-stream\r\n"
                  "Cache-Control: no-cache\r\n\r\n" % (path, host, port)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            print(json.dumps({"end": True}), flush=True)
            return
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    print(json.dumps({"head": head.decode("utf-8").split("\r\n")}), flush=True)

    pending = ""
    data, etype, last_id = [], "", ""
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    while True:
        pending += decoder.decode(buf)
        while True:
            # A CR at the end may be the first half of CR LF.
            positions = [p for p in (pending.find("\r\n"), pending.find("\n"), pending.find("\r")) if p >= 0]
            if not positions:
                break
            at = min(positions)
            if pending[at] == "\r" and at == len(pending) - 1:
                break
            line = pending[:at]
            pending = pending[at + (2 if pending.startswith("\r\n", at) else 1):]
            if line == "":
                if data:
                    print(json.dumps({"type": etype or "message", "data": "\n".join(data), "id": last_id}),
                          flush=True)
                data, etype = [], ""
                continue
            if line.startswith(":"):
                continue
            name, _, value = line.partition(":")
            if value.startswith(" "):
                value = value[1:]
            if name == "data":
                data.append(value)
            elif name == "event":
                etype = value
            elif name == "id":
                last_id = value
        chunk = sock.recv(4096)
        if not chunk:
            print(json.dumps({"end": True}), flush=True)
            return
        buf = chunk


if __name__ == "__main__":
    main()
