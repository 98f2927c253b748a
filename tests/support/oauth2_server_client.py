#!/usr/bin/python3
"""A standard OAuth 2.0 client run against an authorization server.

Usage: oauth2_server_client.py CONFIG_JSON

CONFIG: {"base": "https://127.0.0.1:PORT", "auth": path, "token": path,
         "ca": file, "client_id", "client_secret", "redirect_uri", "scope",
         "user", "password", "cc_client_id", "cc_client_secret"}

Runs the authorization-code flow (the sign-in page's form is posted as a
browser would), a refresh without a scope, and client credentials, then
prints one JSON report on standard output.
"""
import html.parser
import json
import sys
import urllib.parse

import requests
from oauthlib.oauth2 import BackendApplicationClient
from requests_oauthlib import OAuth2Session


class FormReader(html.parser.HTMLParser):
    """The hidden and named inputs of the page's form."""

    def __init__(self):
        super().__init__()
        self.fields = {}
        self.action = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.action = a.get("action", "")
        if tag == "input" and a.get("name"):
            self.fields[a["name"]] = a.get("value", "")


def main():
    cfg = json.loads(sys.argv[1])
    report = {}
    auth_url = cfg["base"] + cfg["auth"]
    token_url = cfg["base"] + cfg["token"]
    ca = cfg["ca"]

    session = OAuth2Session(cfg["client_id"], redirect_uri=cfg["redirect_uri"], scope=cfg["scope"].split(" "))
    url, state = session.authorization_url(auth_url)
    page = requests.get(url, verify=ca, timeout=20)
    report["page_status"] = page.status_code
    report["page_type"] = page.headers.get("Content-Type", "")
    form = FormReader()
    form.feed(page.text)
    fields = dict(form.fields)
    fields["username"] = cfg["user"]
    fields["password"] = cfg["password"]
    post_url = urllib.parse.urljoin(url, form.action or "")
    signed = requests.post(post_url, data=fields, verify=ca, allow_redirects=False, timeout=20)
    report["signin_status"] = signed.status_code
    location = signed.headers.get("Location", "")
    report["location"] = location

    token = session.fetch_token(token_url, authorization_response=location, include_client_id=True,
                                client_secret=cfg["client_secret"], verify=ca, timeout=20)
    report["token"] = dict(token)
    report["state"] = state

    refresher = OAuth2Session(cfg["client_id"], token=token)
    refreshed = refresher.refresh_token(token_url, refresh_token=token["refresh_token"], verify=ca, timeout=20,
                                        client_id=cfg["client_id"], client_secret=cfg["client_secret"])
    report["refreshed"] = dict(refreshed)

    backend = OAuth2Session(client=BackendApplicationClient(client_id=cfg["cc_client_id"]))
    cc = backend.fetch_token(token_url, client_id=cfg["cc_client_id"], client_secret=cfg["cc_client_secret"],
                             include_client_id=True, verify=ca, timeout=20)
    report["client_credentials"] = dict(cc)

    # A wrong secret: oauthlib reads the JSON error of the 400 reply.
    try:
        backend.fetch_token(token_url, client_id=cfg["cc_client_id"], client_secret="wrong",
                            include_client_id=True, verify=ca, timeout=20)
        report["wrong_secret"] = "accepted"
    except Exception as e:  # noqa: BLE001 - the error class is the report
        report["wrong_secret"] = type(e).__name__ + ": " + getattr(e, "description", str(e))
    print(json.dumps(report))


if __name__ == "__main__":
    main()
