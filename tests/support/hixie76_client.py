# A Hixie-76 client of the tests' own (no packaged peer speaks the draft):
# it replays the opening handshake of draft-hixie-thewebsocketprotocol-76,
# section 1.3, then sends frames and reports what came back.
#
#   python3 hixie76_client.py <host> <port>
#
# Output lines: "answer <the 16 bytes after the reply's head, as text>",
# then "echo <hex>" for each frame sent and what the server answered.
import socket
import sys


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    sock = socket.create_connection((host, port), timeout=30)
    request = ("GET /demo HTTP/1.1\r\n"
               "Host: example.com\r\n"
               "Connection: Upgrade\r\n"
               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
               "Sec-WebSocket-Protocol: sample\r\n"
               "Upgrade: WebSocket\r\n"
               "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
               "Origin: http://example.com\r\n"
               "\r\n").encode() + b"^n:ds[4U"
    sock.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        head += recv_exactly(sock, 1)
    print("head " + head.split(b"\r\n")[0].decode(), flush=True)
    print("answer " + recv_exactly(sock, 16).decode("latin-1"), flush=True)
    for frame, expected_length in ((b"\x00hi\xff", 4), (b"\x00\xff", 2),
                                   (b"\x00\xc3\xa9t\xc3\xa9\xff", 7), (b"\xff\x00", 2)):
        sock.sendall(frame)
        print("echo " + recv_exactly(sock, expected_length).hex(), flush=True)


if __name__ == "__main__":
    main()
