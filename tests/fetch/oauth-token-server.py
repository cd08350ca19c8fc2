#!/usr/bin/env python3
"""A small OAuth 2.0 authorization server for the tests, on 127.0.0.1 only.

  oauth-token-server.py --cert PEM --key PEM --user NAME --port-file FILE

HTTPS (the program's side): POST /device (RFC 8628), POST /token (device_code, refresh_token,
authorization_code with PKCE S256), GET /authorize (answers 302 to the redirect_uri with a
code, as a browser would see after the user agreed).
HTTP (Dovecot's side): POST /introspect (RFC 7662) with token=...
Control (HTTPS): POST /control with form fields
mode=normal|hang|garbage|error500|unavailable (503 temporarily_unavailable)|stream (sends
without end)|huge (announces 8 GiB, then sends without end)|trickle (one byte every 0.25 s)|
header-lines (header lines without end)|header-line (one header line without end),
delay=SECONDS before each /token answer, fail_polls=N (the next N device-code polls answer
503), device_extra=JSON (fields laid over the device answer),
expires_in=N, pending_polls=N, revoke=1 (no refresh or access token is valid any more),
expire_access=1 (no access token is), refuse_access=1|0 (introspection calls every token
inactive); POST /log answers every earlier request as lines "path grant_type".
The two ports go into FILE as "https_port http_port" once both listen.
"""
import argparse
import base64
import hashlib
import json
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {
    "mode": "normal",
    "expires_in": 3600,
    "pending_polls": 1,
    "polls": {},          # device_code -> polls so far
    "refresh": set(),     # valid refresh tokens
    "access": set(),      # valid access tokens
    "codes": {},          # authorization code -> (challenge, redirect_uri)
    "log": [],
    "refuse_access": False,
    "delay": 0.0,
    "fail_polls": 0,
    "device_extra": {},
}
# However long a broken client keeps reading, the test machine is not flooded for ever.
STREAM_LIMIT = 256 << 20
USER = "alice"


def issue_tokens():
    access = "at-" + secrets.token_urlsafe(16)
    refresh = "rt-" + secrets.token_urlsafe(16)
    state["access"].add(access)
    state["refresh"].add(refresh)
    return {"access_token": access, "refresh_token": refresh, "token_type": "Bearer",
            "expires_in": state["expires_in"]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, document):
        self.send_raw(status, json.dumps(document).encode(), "application/json")

    def send_raw(self, status, body, kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def form(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        return {k: v[0] for k, v in urllib.parse.parse_qs(body, keep_blank_values=True).items()}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/authorize":
            query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
            with lock:
                state["log"].append({"path": "/authorize", "grant_type": ""})
                code = "code-" + secrets.token_urlsafe(8)
                state["codes"][code] = (query.get("code_challenge", ""), query.get("redirect_uri", ""))
            target = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode(
                {"code": code, "state": query.get("state", "")})
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_json(404, {"error": "not_found"})

    def do_POST(self):
        fields = self.form()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/log":
            with lock:
                lines = "".join(e["path"] + " " + e["grant_type"] + "\n" for e in state["log"])
            return self.send_raw(200, lines.encode(), "text/plain")
        if path == "/control":
            return self.control(fields)
        with lock:
            state["log"].append({"path": path, "grant_type": fields.get("grant_type", "")})
        if path == "/introspect":
            return self.introspect(fields)
        with lock:
            mode = state["mode"]
        if mode == "hang":
            time.sleep(120)
            return
        if mode == "garbage":
            return self.send_raw(200, b"<html>this is not JSON</html>", "text/html")
        if mode == "error500":
            return self.send_raw(500, b"Internal Server Error", "text/plain")
        if mode == "unavailable":
            return self.send_json(503, {"error": "temporarily_unavailable",
                                        "error_description": "Try again later."})
        if mode in ("stream", "huge"):
            return self.stream(announced=8 << 30 if mode == "huge" else None)
        if mode == "trickle":
            return self.trickle()
        if mode in ("header-lines", "header-line"):
            return self.endless_header(mode == "header-lines")
        if path == "/device":
            return self.device()
        if path == "/token":
            return self.token(fields)
        self.send_json(404, {"error": "not_found"})

    def stream(self, announced):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if announced is not None:
            self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b'{"access_token":"' + b"x" * 65536
        sent = 0
        try:
            while sent < STREAM_LIMIT:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            pass

    def endless_header(self, many_lines):
        self.close_connection = True
        piece = (b"X-Filler: " + b"x" * 1000 + b"\r\n") if many_lines else b"x" * 65536
        sent = 0
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                             (b"" if many_lines else b"X-Filler: "))
            while sent < STREAM_LIMIT:
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass

    def trickle(self):
        body = json.dumps({"access_token": "at-slow", "token_type": "Bearer"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.25)
        except OSError:
            pass

    def control(self, change):
        with lock:
            if "mode" in change:
                state["mode"] = change["mode"]
            if "delay" in change:
                state["delay"] = float(change["delay"])
            if "fail_polls" in change:
                state["fail_polls"] = int(change["fail_polls"])
            if "device_extra" in change:
                state["device_extra"] = json.loads(change["device_extra"])
            for name in ("expires_in", "pending_polls"):
                if name in change:
                    state[name] = int(change[name])
            if change.get("revoke") == "1":
                state["refresh"].clear()
                state["access"].clear()
            if change.get("expire_access") == "1":
                state["access"].clear()
            if "refuse_access" in change:
                state["refuse_access"] = change["refuse_access"] == "1"
        self.send_json(200, {"ok": True})

    def introspect(self, fields):
        with lock:
            active = fields.get("token", "") in state["access"] and not state["refuse_access"]
        self.send_json(200, {"active": True, "username": USER} if active else {"active": False})

    def device(self):
        code = "dc-" + secrets.token_urlsafe(8)
        https_port = self.server.server_address[1]
        answer = {"device_code": code, "user_code": "WDJB-MJHT",
                  "verification_uri": "https://127.0.0.1:%d/verify" % https_port,
                  "expires_in": 60, "interval": 1}
        with lock:
            answer.update(state["device_extra"])
        self.send_json(200, answer)

    def token(self, fields):
        grant = fields.get("grant_type", "")
        with lock:
            delay = state["delay"]
        if delay:
            time.sleep(delay)
        with lock:
            if grant == "urn:ietf:params:oauth:grant-type:device_code" and state["fail_polls"] > 0:
                state["fail_polls"] -= 1
                return self.send_raw(503, b"Service Unavailable", "text/plain")
            if grant == "urn:ietf:params:oauth:grant-type:device_code":
                code = fields.get("device_code", "")
                polls = state["polls"].get(code, 0) + 1
                state["polls"][code] = polls
                if polls <= state["pending_polls"]:
                    return self.send_json(400, {"error": "authorization_pending"})
                return self.send_json(200, issue_tokens())
            if grant == "refresh_token":
                if fields.get("refresh_token") not in state["refresh"]:
                    return self.send_json(400, {"error": "invalid_grant",
                                                "error_description": "The refresh token was revoked."})
                access = "at-" + secrets.token_urlsafe(16)
                state["access"].add(access)
                return self.send_json(200, {"access_token": access, "token_type": "Bearer",
                                            "expires_in": state["expires_in"]})
            if grant == "authorization_code":
                challenge, redirect = state["codes"].pop(fields.get("code", ""), ("", ""))
                verifier = fields.get("code_verifier", "")
                digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                if not challenge or digest != challenge or redirect != fields.get("redirect_uri"):
                    return self.send_json(400, {"error": "invalid_grant"})
                return self.send_json(200, issue_tokens())
        self.send_json(400, {"error": "unsupported_grant_type"})


def main():
    global USER
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", default="alice")
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    USER = args.user
    secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure.daemon_threads = plain.daemon_threads = True
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d %d\n" % (secure.server_address[1], plain.server_address[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    secure.serve_forever()


if __name__ == "__main__":
    main()
