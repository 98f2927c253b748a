# A WebSocket server over python3-websockets (Debian's package, run by
# /usr/bin/python3) for the library's client, on 127.0.0.1, port 0; it
# prints "port <n>" once it listens and serves until it is stopped.
#
#   python3 ws_python_peer.py [--cert <chain> --key <key>] [--alpn <p1,p2>]
#                             [--announce] [--binding <text>]
#
# What a connection gets depends on its request path:
#   /echo...          every message back as it came
#   /headers          one text message: the request's header lines as JSON
#                     ([[name, value], ...]), then echo
#   /redirect/<n>     301 to ws(s)://127.0.0.1:<port>/echo (n ignored)
#   /basic            401 unless "Authorization: Basic" names user:secret,
#                     then echo
#   /close/<code>     the server closes at once with that code and "bye"
#   /goto?<url>       301 to <url>
#   /hang             no answer at all (the request waits)
#   /loop             301 to /loop on the same server
#   /close-once       the first connection is closed at once with 1001,
#                     later ones are echoed
#   /qzv/req/auth/session/<user>/<password>
#                     a plain HTTP answer: "SID-<user>", "permessage-deflate",
#                     "chat" on three lines, or two lines for user "two"
#   /qzv@lb@client@get@binding
#                     a plain HTTP answer: the --binding text
# With --announce every request prints "request <path> <Authorization value
# or ->" when it comes.
# When a connection has ended it prints "closed <path> <code>" with the
# close code the client sent (1006 when none came).
# Sub-protocols offered are answered with "superchat" or "chat" (in that
# order of preference) when offered; permessage-deflate is agreed when
# offered (the package's default).
import argparse
import asyncio
import base64
import http
import json
import ssl

import websockets

parser = argparse.ArgumentParser()
parser.add_argument('--cert')
parser.add_argument('--key')
parser.add_argument('--alpn')
parser.add_argument('--announce', action='store_true')
parser.add_argument('--binding', default='')
args = parser.parse_args()
scheme = 'wss' if args.cert else 'ws'
state = {'port': 0}


async def process_request(path, headers):
    if args.announce:
        print('request %s %s' % (path, headers.get('Authorization', '-')), flush=True)
    if path.startswith('/goto?'):
        return (http.HTTPStatus.MOVED_PERMANENTLY, [('Location', path[len('/goto?'):])], b'')
    if path == '/loop':
        return (http.HTTPStatus.MOVED_PERMANENTLY, [('Location', '%s://127.0.0.1:%d/loop' % (scheme, state['port']))],
                b'')
    if path == '/hang':
        await asyncio.sleep(3600)
    if path.startswith('/qzv/req/auth/session/'):
        user = path.split('/')[5]
        lines = ['SID-' + user, 'permessage-deflate'] if user == 'two' else ['SID-' + user, 'permessage-deflate', 'chat']
        return (http.HTTPStatus.OK, [('Content-Type', 'text/plain')], ('\r\n'.join(lines) + '\r\n').encode())
    if path == '/qzv@lb@client@get@binding':
        return (http.HTTPStatus.OK, [('Content-Type', 'application/json')], args.binding.encode())
    if path.startswith('/redirect/'):
        return (http.HTTPStatus.MOVED_PERMANENTLY,
                [('Location', '%s://127.0.0.1:%d/echo' % (scheme, state['port']))], b'')
    if path == '/basic':
        expected = 'Basic ' + base64.b64encode(b'user:secret').decode()
        if headers.get('Authorization') != expected:
            return (http.HTTPStatus.UNAUTHORIZED, [('WWW-Authenticate', 'Basic realm="t"')], b'')
    return None


def select_subprotocol(client, server):
    for p in ('superchat', 'chat'):
        if p in client:
            return p
    return None


async def handler(ws, path):
    if path.startswith('/close/'):
        await ws.close(int(path[len('/close/'):]), 'bye')
        return
    if path == '/close-once' and not state.get('closed-once'):
        state['closed-once'] = True
        await ws.close(1001, 'once')
        return
    if path == '/headers':
        await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    print('closed %s %s' % (path, ws.close_code), flush=True)


async def main():
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.alpn:
            context.set_alpn_protocols(args.alpn.split(','))
    server = await websockets.serve(handler, '127.0.0.1', 0, ssl=context, process_request=process_request,
                                    select_subprotocol=select_subprotocol, subprotocols=['superchat', 'chat'],
                                    ping_interval=None, max_size=None)
    state['port'] = server.sockets[0].getsockname()[1]
    print('port %d' % state['port'], flush=True)
    await asyncio.Future()


asyncio.run(main())
