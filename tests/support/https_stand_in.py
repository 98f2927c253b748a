#!/usr/bin/python3
"""The tests' stand-in for web API servers: HTTPS (or plain HTTP) on
127.0.0.1 and a port the system chooses, answering from the test's replies
and recording every request as one JSON line.

Standard output: "PORT <n>" once it listens, "REQ <n>" after the n-th
request has been recorded (before it is answered), "OK" after each control
line. Standard input: control lines, each a JSON object:
  {"reply": {...}}  adds a reply rule (below), tried after those before it
  {"clear": true}   removes every rule
  {"quit": true}    ends the service
The end of standard input ends it too, and so does its lifetime or its
request budget running out.

A reply rule:
  method, path     what it answers ("" or missing: any; a path ending in "*"
                   matches by prefix; the query is not part of the path)
  times            how many requests it answers (0 or missing: any number)
  status, reason   the status line (200 "OK" by default)
  headers          [[name, value], ...] in order
  body / body_hex  the body as text (sent as UTF-8) or as hex
  events           server-sent events [{"event", "id", "data" or
                   "data_hex"}], appended
                   to the body; text/event-stream unless a header says else
  echo             the body is the JSON record of the request
  quote            [key or index, ...]: "{{quoted}}" in the body becomes the
                   text at that path of the request's JSON body (an index
                   below 0 counts from the end), escaped as inside a JSON
                   string; empty when the request has none there
  cuts             byte offsets where the body is cut into separate writes
  pause_ms         pause before each piece after the first
  chunked          the pieces go as chunks (else Content-Length, unless
                   no_length: then the body ends with the connection)
  delay_ms         wait before the status line
  drop             close the connection instead of answering (no TLS
                   close either)
  drop_after       the same after that many pieces of the body
  hold_ms          after the body, keep the response open that long, or
                   until the client goes
  close            "Connection: close" and close after the reply
"""

import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

OUT_LOCK = threading.Lock()
RULES_LOCK = threading.Lock()
RULES = []  # [rule, answered count]
RECORD_LOCK = threading.Lock()
COUNT = [0]


def say(line):
    with OUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def ends_service(code):
    sys.stdout.flush()
    os._exit(code)


def find_rule(method, path):
    with RULES_LOCK:
        for entry in RULES:
            rule, used = entry
            want_method = rule.get("method", "")
            if want_method and want_method != method:
                continue
            want_path = rule.get("path", "")
            if want_path:
                if want_path.endswith("*"):
                    if not path.startswith(want_path[:-1]):
                        continue
                elif want_path != path:
                    continue
            times = rule.get("times", 0)
            if times and used >= times:
                continue
            entry[1] += 1
            return rule
    return None


def event_text(events):
    text = b""
    for event in events:
        if "event" in event:
            text += b"event: " + event["event"].encode("utf-8") + b"\n"
        if "id" in event:
            text += b"id: " + event["id"].encode("utf-8") + b"\n"
        data = bytes.fromhex(event["data_hex"]) if "data_hex" in event else str(event.get("data", "")).encode("utf-8")
        for line in data.split(b"\n"):
            text += b"data: " + line + b"\n"
        text += b"\n"
    return text


def quoted(request_body, path):
    try:
        value = json.loads(request_body or "")
        for step in path:
            value = value[step]
    except (ValueError, KeyError, IndexError, TypeError):
        return ""
    return json.dumps(value if isinstance(value, str) else json.dumps(value))[1:-1]


def cut(body, offsets):
    pieces, start = [], 0
    for offset in sorted(set(int(o) for o in offsets)):
        if start < offset < len(body):
            pieces.append(body[start:offset])
            start = offset
    pieces.append(body[start:])
    return pieces


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("stand-in: " + (fmt % args) + "\n")

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size_line = self.rfile.readline(1024)
                if not size_line:
                    break
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline(1024)
            return body
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body):
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        entry = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
            "body": text,
            "sni": getattr(self.connection, "qzv_sni", None),
            "tls_version": self.connection.version() if isinstance(self.connection, ssl.SSLSocket) else None,
        }
        with RECORD_LOCK:
            COUNT[0] += 1
            entry["n"] = COUNT[0]
            with open(self.server.record_file, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            say("REQ %d" % COUNT[0])
            return entry, COUNT[0]

    def handle_one(self):
        body = self.read_body()
        entry, number = self.record(body)
        path = self.path.split("?", 1)[0]
        rule = find_rule(self.command, path)
        if rule is None:
            rule = {"status": 404, "reason": "Not Found",
                    "headers": [["Content-Type", "application/json"]],
                    "body": json.dumps({"error": "no reply for %s %s" % (self.command, path)})}
        self.answer(rule, entry)
        if number >= self.server.max_requests:
            self.close_connection = True
            threading.Thread(target=lambda: (time.sleep(0.2), ends_service(0)), daemon=True).start()

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_TRACE = do_GET

    def answer(self, rule, entry):
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if rule.get("drop"):
            self.drop()
            return
        headers = [list(h) for h in rule.get("headers", [])]
        names = set(h[0].lower() for h in headers)
        if rule.get("echo"):
            body = json.dumps(entry).encode("utf-8")
            if "content-type" not in names:
                headers.append(["Content-Type", "application/json"])
        elif "body_hex" in rule:
            body = bytes.fromhex(rule["body_hex"])
        else:
            body = rule.get("body", "").encode("utf-8")
        if "quote" in rule:
            body = body.replace(b"{{quoted}}", quoted(entry["body"], rule["quote"]).encode("utf-8"))
        if "events" in rule:
            body += event_text(rule["events"])
            if "content-type" not in names:
                headers.append(["Content-Type", "text/event-stream"])
        chunked = bool(rule.get("chunked"))
        no_length = bool(rule.get("no_length"))
        close = bool(rule.get("close")) or no_length
        if chunked:
            headers.append(["Transfer-Encoding", "chunked"])
        elif not no_length:
            headers.append(["Content-Length", str(len(body))])
        if close:
            headers.append(["Connection", "close"])
        head = "HTTP/1.1 %d %s\r\n" % (rule.get("status", 200), rule.get("reason", "OK"))
        head += "".join("%s: %s\r\n" % (k, v) for k, v in headers) + "\r\n"
        self.wfile.write(head.encode("latin-1"))
        if self.command == "HEAD":
            body = b""
        pieces = cut(body, rule.get("cuts", []))
        drop_after = rule.get("drop_after")
        for index, piece in enumerate(pieces):
            if drop_after is not None and index >= drop_after:
                self.drop()
                return
            if index and rule.get("pause_ms"):
                time.sleep(rule["pause_ms"] / 1000.0)
            if chunked:
                if piece:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
        if rule.get("hold_ms"):
            self.hold(rule["hold_ms"] / 1000.0)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if close:
            self.close_connection = True

    def drop(self):
        # Gone without a TLS close: what a crashed or cut-off server does.
        self.close_connection = True
        self.connection.qzv_dropped = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def hold(self, seconds):
        # Ends early when the client closes (readable with nothing to read).
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            readable, _, _ = select.select([self.connection], [], [], min(0.05, end - time.monotonic()))
            if readable:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        break
                except (OSError, ssl.SSLError):
                    break
                time.sleep(0.01)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.context is not None:
            request.settimeout(30)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as error:
                sys.stderr.write("stand-in: TLS handshake failed: %s\n" % error)
                return
        try:
            Handler(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        if self.context is not None and not getattr(request, "qzv_dropped", False):
            # A proper TLS close, so that a body ended by the close is whole.
            try:
                request.settimeout(2)
                request.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass


def remember_name(sock, name, context):
    try:
        sock.qzv_sni = name
    except AttributeError:
        pass


def read_controls():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command.get("quit"):
            ends_service(0)
        if command.get("clear"):
            with RULES_LOCK:
                RULES.clear()
        if "reply" in command:
            with RULES_LOCK:
                RULES.append([command["reply"], 0])
        say("OK")
    ends_service(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120)
    parser.add_argument("--max-requests", type=int, default=1000)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler, bind_and_activate=True)
    server.record_file = args.record
    server.max_requests = args.max_requests
    server.context = None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
        context.sni_callback = remember_name
        server.context = context
    open(args.record, "w").close()

    threading.Thread(target=lambda: (time.sleep(args.lifetime), ends_service(3)), daemon=True).start()
    threading.Thread(target=read_controls, daemon=True).start()
    say("PORT %d" % server.server_address[1])
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
