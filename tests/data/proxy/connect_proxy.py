#!/usr/bin/python3
"""A CONNECT proxy for the tests, for what real proxies do not do.

Usage: connect_proxy.py MODE [--map HOST=IP]...

Listens on 127.0.0.1 (a free port), prints "PORT <n>", then one JSON line
{"conn": <n>, "head": <request head>} for every request head it reads, in
the order read. After a 200 it relays bytes both ways to the destination
named by the CONNECT line (a mapped host goes to its address).

Modes:
  direct       200 at once
  keepalive    407 (Content-Length, kept alive) until a request carries
               Proxy-Authorization, then 200 on the same connection
  deny         407 (Content-Length, kept alive) to every request
  proxyclose   407 with "Proxy-Connection: close" (and "Connection:
               keep-alive") and closes; a request with credentials gets 200
  http10       an HTTP/1.0 407 with Content-Length and no keep-alive, and
               closes; a request with credentials gets 200
  chunked      407 with a chunked body that holds a whole "200" reply, kept
               alive; a request with credentials gets 200
  nolength     407 without Content-Length whose body holds a "200" reply,
               kept alive; a request with credentials gets 200
  body5        200 with "Content-Length: 5" and five bytes of body
  length407    407 with the Content-Length given by --status and a whole
               "200" reply as its body, kept alive; a request with
               credentials gets 200
  length200    200 with the Content-Length given by --status, five bytes
               of body, and closes
  forbidden    403 and closes
  status       answers with the status line given by --status (the rest of
               the head empty) and closes
"""
import json
import socket
import sys
import threading

TIMEOUT = 15
FAKE_200 = b"HTTP/1.0 200 Connection established\r\n\r\n"


def read_head(sock, pending):
    """One request head (up to the empty line) and what followed it."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            return None, pending
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def destination(head, mapping):
    target = head.split("\r\n", 1)[0].split(" ")[1]
    host, port = target.rsplit(":", 1)
    host = host.strip("[]")
    return mapping.get(host, host), int(port)


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(client, rest, head, mapping):
    host, port = destination(head, mapping)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    upstream = socket.socket(family, socket.SOCK_STREAM)
    upstream.settimeout(TIMEOUT)
    upstream.connect((host, port))
    if rest:
        upstream.sendall(rest)
    other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    other.start()
    pump(client, upstream)
    other.join(TIMEOUT)
    upstream.close()


def reply_407(extra, body):
    return ("HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"qzv\"\r\n" + extra + "\r\n").encode() + body


class Proxy:
    def __init__(self, mode, mapping, status):
        self.mode = mode
        self.mapping = mapping
        self.status = status
        self.lock = threading.Lock()
        self.count = 0

    def report(self, conn, head):
        with self.lock:
            print(json.dumps({"conn": conn, "head": head}), flush=True)

    def serve(self, client):
        with self.lock:
            self.count += 1
            conn = self.count
        client.settimeout(TIMEOUT)
        pending = b""
        try:
            while True:
                head, pending = read_head(client, pending)
                if head is None:
                    return
                self.report(conn, head)
                authorized = "\r\nproxy-authorization:" in head.lower()
                mode = self.mode
                if mode == "length200":
                    client.sendall(b"HTTP/1.1 200 Connection established\r\nContent-Length: " +
                                   self.status.encode("latin-1") + b"\r\n\r\nXXXXX")
                    return
                if mode == "direct" or mode == "body5" or (authorized and mode not in ("deny", "forbidden", "status")):
                    answer = FAKE_200
                    if mode == "body5":
                        answer = b"HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nXXXXX"
                    client.sendall(answer)
                    relay(client, pending, head, self.mapping)
                    return
                if mode in ("keepalive", "deny"):
                    body = b"denied"
                    client.sendall(reply_407("Content-Length: %d\r\nProxy-Connection: keep-alive\r\n" % len(body), body))
                    continue
                if mode == "proxyclose":
                    body = b"denied"
                    client.sendall(reply_407("Content-Length: %d\r\nProxy-Connection: close\r\n"
                                             "Connection: keep-alive\r\n" % len(body), body))
                    return
                if mode == "http10":
                    body = b"denied"
                    client.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                                   b"Proxy-Authenticate: Basic realm=\"qzv\"\r\n"
                                   b"Content-Length: %d\r\n\r\n" % len(body) + body)
                    return
                if mode == "chunked":
                    chunk = FAKE_200
                    client.sendall(reply_407("Transfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n",
                                             b"%x\r\n" % len(chunk) + chunk + b"\r\n0\r\n\r\n"))
                    continue
                if mode == "length407":
                    client.sendall(reply_407("Content-Length: %s\r\nProxy-Connection: keep-alive\r\n" % self.status,
                                             FAKE_200))
                    continue
                if mode == "nolength":
                    client.sendall(reply_407("Proxy-Connection: keep-alive\r\n", FAKE_200))
                    continue
                if mode == "forbidden":
                    client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                if mode == "status":
                    client.sendall(self.status.encode("latin-1") + b"\r\n\r\n")
                    return
                return
        except OSError:
            pass
        finally:
            client.close()


def main():
    args = sys.argv[1:]
    mode = args.pop(0)
    mapping = {}
    status = ""
    while args:
        option = args.pop(0)
        if option == "--map":
            host, ip = args.pop(0).split("=", 1)
            mapping[host] = ip
        elif option == "--status":
            status = args.pop(0)
    proxy = Proxy(mode, mapping, status)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=proxy.serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
