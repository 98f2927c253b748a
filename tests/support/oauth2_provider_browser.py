#!/usr/bin/python3
"""A browser for the tests of a server that signs its users in at an
outside OAuth 2.0 provider: python3-requests sessions that keep their
cookies, driven by a script of steps.

Usage: oauth2_provider_browser.py PLAN_JSON

PLAN: {"ca": file, "steps": [step, ...]}; each step is one of
  {"session": name, "url": url, "follow": bool}   a GET in that session
                                                  (made on first use)
  {"session": name, "url_from": k, "follow": bool}  the same, to the
                                                  Location of step k's answer
  {"raw": text, "port": n, "until": mark}         text sent over TLS to
                                                  127.0.0.1:n; the answer
                                                  until the server closes
                                                  (or holds the mark)

Prints one JSON list, a result per step:
  {"status", "location", "content_type", "set_cookies": [values],
   "body", "history": [{"status", "location", "set_cookies"}],
   "cookies": {name: value} of the session afterwards}, {"error": class,
   "status": 0} when the request failed, or {"reply": text}.
"""
import json
import socket
import ssl
import sys

import requests


def set_cookies(response):
    return list(response.raw.headers.getlist("Set-Cookie")) if response.raw is not None else []


def describe(response):
    return {"status": response.status_code, "location": response.headers.get("Location", ""),
            "set_cookies": set_cookies(response)}


def raw_exchange(ca, port, text, until):
    context = ssl.create_default_context(cafile=ca)
    context.check_hostname = False
    with socket.create_connection(("127.0.0.1", port), timeout=20) as plain:
        with context.wrap_socket(plain) as tls:
            tls.sendall(text.encode("utf-8"))
            reply = b""
            while len(reply) < 1 << 20:
                try:
                    piece = tls.recv(65536)
                except (ssl.SSLError, ConnectionError, socket.timeout):
                    break
                if not piece:
                    break
                reply += piece
                if until and until.encode("utf-8") in reply:
                    break
    return reply.decode("utf-8", "replace")


def main():
    plan = json.loads(sys.argv[1])
    ca = plan["ca"]
    sessions = {}
    results = []
    for step in plan["steps"]:
        if "raw" in step:
            results.append({"reply": raw_exchange(ca, step["port"], step["raw"], step.get("until"))})
            continue
        session = sessions.setdefault(step["session"], requests.Session())
        url = step["url"] if "url" in step else results[step["url_from"]]["location"]
        try:
            response = session.get(url, verify=ca, allow_redirects=step.get("follow", False), timeout=20)
        except requests.RequestException as e:
            results.append({"error": type(e).__name__, "status": 0, "location": ""})
            continue
        result = describe(response)
        result["content_type"] = response.headers.get("Content-Type", "")
        result["body"] = response.text
        result["history"] = [describe(r) for r in response.history]
        result["cookies"] = {c.name: c.value for c in session.cookies}
        results.append(result)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
