#!/usr/bin/python3
"""An OAuth 2.0 authorization server for the tests, built on Debian's
python3-oauthlib (WebApplicationServer for the authorization-code and
refresh grants, BackendApplicationServer for client credentials) with a
request validator of its own. HTTPS on 127.0.0.1 and a port the system
chooses; it ends after its lifetime or its request budget.

  GET  /authorize  approves at once: 302 to the redirect URI with a code and
                   the state (or, with deny_scopes, with error=invalid_scope)
  POST /token      authorization_code, refresh_token, client_credentials
  GET  /resource   200 "resource ok" for a valid bearer token, else 401;
                   POST, PUT, PATCH and DELETE likewise, with " " and the
                   method and the body after "resource ok"

Standard output: "PORT <n>" once it listens, "OK" after each control line.
Standard input: control lines, each a JSON object:
  {"set": {...}}   changes settings (below)
  {"quit": true}   ends the server (so does the end of standard input)
Every request is recorded, with the answer, as one JSON line in the record
file before the answer is sent.

Settings:
  client_id, client_secret   the one client ("" secret: a public client)
  basic_user, basic_password when set, the client authenticates with Basic
  redirect_uri               the one redirect URI accepted
  code_style                 "plain", or "special": codes holding + / =
  expires_in                 lifetime of the access tokens (seconds)
  deny_scopes                the authorization fails with invalid_scope
  reject_codes               every code is unknown (400 invalid_grant)
  refresh                    "rotate" (a new refresh token), "keep" (the
                             same again) or "none" (no refresh token member)
  token_reply                null, or {"status": n, "body": text}: the token
                             endpoint answers that instead
"""

import argparse
import base64
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import urllib.parse

from oauthlib.oauth2 import (BackendApplicationServer, RequestValidator,
                             WebApplicationServer)
from oauthlib.oauth2.rfc6749.errors import FatalClientError, OAuth2Error

LOCK = threading.RLock()
SETTINGS = {
    "client_id": "abc",
    "client_secret": "",
    "basic_user": "",
    "basic_password": "",
    "redirect_uri": "",
    "code_style": "plain",
    "expires_in": 3600,
    "deny_scopes": False,
    "reject_codes": False,
    "refresh": "rotate",
    "token_reply": None,
}
CODES = {}     # code -> {client_id, redirect_uri, scopes}
TOKENS = {}    # access token -> scopes
REFRESH = {}   # refresh token -> scopes
COUNT = [0]
RECORD = [None]


def setting(name):
    with LOCK:
        return SETTINGS[name]


class Client:
    def __init__(self, client_id):
        self.client_id = client_id


class Validator(RequestValidator):
    def validate_client_id(self, client_id, request, *args, **kwargs):
        return client_id == setting("client_id")

    def validate_redirect_uri(self, client_id, redirect_uri, request, *args, **kwargs):
        return redirect_uri == setting("redirect_uri")

    def get_default_redirect_uri(self, client_id, request, *args, **kwargs):
        return setting("redirect_uri")

    def validate_response_type(self, client_id, response_type, client, request, *args, **kwargs):
        return response_type == "code"

    def validate_scopes(self, client_id, scopes, client, request, *args, **kwargs):
        return not setting("deny_scopes")

    def get_default_scopes(self, client_id, request, *args, **kwargs):
        return []

    def save_authorization_code(self, client_id, code, request, *args, **kwargs):
        with LOCK:
            CODES[code["code"]] = {"client_id": client_id, "redirect_uri": request.redirect_uri,
                                   "scopes": list(request.scopes or [])}

    def client_authentication_required(self, request, *args, **kwargs):
        return bool(setting("client_secret") or setting("basic_user"))

    def authenticate_client(self, request, *args, **kwargs):
        if setting("basic_user"):
            auth = request.headers.get("Authorization", "")
            if not auth.startswith("Basic "):
                return False
            user, _, password = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
            if (user, password) != (setting("basic_user"), setting("basic_password")):
                return False
        if setting("client_secret") and request.client_secret != setting("client_secret"):
            return False
        if request.client_id and request.client_id != setting("client_id"):
            return False
        request.client = Client(setting("client_id"))
        return True

    def authenticate_client_id(self, client_id, request, *args, **kwargs):
        if client_id != setting("client_id"):
            return False
        request.client = Client(client_id)
        return True

    def validate_code(self, client_id, code, client, request, *args, **kwargs):
        with LOCK:
            entry = CODES.get(code)
        if setting("reject_codes") or not entry or entry["client_id"] != client_id:
            return False
        request.scopes = entry["scopes"]
        request.user = "tester"
        return True

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *args, **kwargs):
        with LOCK:
            entry = CODES.get(code)
        return bool(entry) and entry["redirect_uri"] == redirect_uri

    def validate_grant_type(self, client_id, grant_type, client, request, *args, **kwargs):
        return grant_type in ("authorization_code", "refresh_token", "client_credentials")

    def save_bearer_token(self, token, request, *args, **kwargs):
        with LOCK:
            TOKENS[token["access_token"]] = list(request.scopes or [])
            if "refresh_token" in token:
                REFRESH[token["refresh_token"]] = list(request.scopes or [])

    def invalidate_authorization_code(self, client_id, code, request, *args, **kwargs):
        with LOCK:
            CODES.pop(code, None)

    def validate_refresh_token(self, refresh_token, client, request, *args, **kwargs):
        with LOCK:
            return refresh_token in REFRESH

    def get_original_scopes(self, refresh_token, request, *args, **kwargs):
        with LOCK:
            return REFRESH.get(refresh_token, [])

    def rotate_refresh_token(self, request):
        return setting("refresh") == "rotate"

    def validate_bearer_token(self, token, scopes, request):
        with LOCK:
            return token in TOKENS


VALIDATOR = Validator()
WEB = WebApplicationServer(VALIDATOR, token_expires_in=lambda request: setting("expires_in"))
BACKEND = BackendApplicationServer(VALIDATOR, token_expires_in=lambda request: setting("expires_in"))
PLAIN_CODE = WEB.auth_grant.create_authorization_code


def special_code(request):
    grant = PLAIN_CODE(request)
    if setting("code_style") == "special":
        # Standard Base64, as some providers hand out: "+", "/" and "=".
        grant["code"] = "Zz+" + base64.b64encode(secrets.token_bytes(12)).decode() + "/a=="
    return grant


WEB.auth_grant.create_authorization_code = special_code


def record(entry):
    with LOCK:
        COUNT[0] += 1
        entry["n"] = COUNT[0]
        with open(RECORD[0], "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, entry, status, headers, body):
        data = body.encode("utf-8") if isinstance(body, str) else (body or b"")
        entry["status"] = status
        entry["reply"] = data.decode("utf-8", "replace")
        entry["reply_headers"] = [[k, v] for k, v in (headers or {}).items()]
        record(entry)
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start(self, body=""):
        path, _, query = self.path.partition("?")
        entry = {"method": self.command, "path": path, "query": query,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body}
        return entry, path, "https://127.0.0.1:%d%s" % (self.server.server_port, self.path)

    def do_GET(self):
        entry, path, uri = self.start()
        headers = dict(self.headers.items())
        if path == "/authorize":
            try:
                scopes, credentials = WEB.validate_authorization_request(uri, "GET", None, headers)
                credentials["user"] = "tester"
                out, body, status = WEB.create_authorization_response(uri, "GET", None, headers, scopes, credentials)
                self.answer(entry, status, out, body or "")
            except FatalClientError as e:
                self.answer(entry, 400, {"Content-Type": "text/plain"}, e.description or e.error)
            except OAuth2Error as e:
                self.answer(entry, 302, {"Location": e.in_uri(e.redirect_uri)}, "")
        elif path == "/resource":
            self.resource(entry, uri, "")
        else:
            self.answer(entry, 404, {"Content-Type": "text/plain"}, "not found")

    def resource(self, entry, uri, body):
        valid, _ = WEB.verify_request(uri, self.command, None, dict(self.headers.items()), scopes=[])
        if valid:
            text = "resource ok" + ("" if self.command == "GET" else " " + self.command + " " + body)
            self.answer(entry, 200, {"Content-Type": "text/plain; charset=utf-8"}, text)
        else:
            self.answer(entry, 401, {"Content-Type": "text/plain"}, "no valid token")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8")

    def do_other(self):
        body = self.read_body()
        entry, path, uri = self.start(body)
        if path == "/resource":
            self.resource(entry, uri, body)
        else:
            self.answer(entry, 404, {"Content-Type": "text/plain"}, "not found")

    do_PUT = do_other
    do_PATCH = do_other
    do_DELETE = do_other

    def do_POST(self):
        body = self.read_body()
        entry, path, uri = self.start(body)
        if path == "/resource":
            self.resource(entry, uri, body)
            return
        if path != "/token":
            self.answer(entry, 404, {"Content-Type": "text/plain"}, "not found")
            return
        override = setting("token_reply")
        if override:
            self.answer(entry, override["status"], {"Content-Type": "application/json"}, override["body"])
            return
        grant = urllib.parse.parse_qs(body).get("grant_type", [""])[0]
        server = BACKEND if grant == "client_credentials" else WEB
        WEB.refresh_grant.issue_new_refresh_tokens = setting("refresh") != "none"
        out, reply, status = server.create_token_response(uri, "POST", body, dict(self.headers.items()), {})
        self.answer(entry, status, out, reply or "")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer is its right.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--lifetime", type=int, default=120)
    args = parser.parse_args()
    RECORD[0] = args.record
    open(RECORD[0], "w").close()

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    timer = threading.Timer(args.lifetime, lambda: os._exit(3))
    timer.daemon = True
    timer.start()
    print("PORT %d" % server.server_port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
        except ValueError as e:
            print("ERR %s" % e, flush=True)
            continue
        if command.get("quit"):
            break
        if "set" in command:
            with LOCK:
                SETTINGS.update(command["set"])
        print("OK", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
