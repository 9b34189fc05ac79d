#!/usr/bin/env python3
"""Stand-ins for the outside services of print supervision, for tests only.

    standin.py vesk|vision CERT KEY PORTFILE SECRET

Serves HTTPS on 127.0.0.1 (a free port, written to PORTFILE) with the given
certificate. "vesk" is the person's notification app (messages posted, long
polled, withdrawn); "vision" is an OpenRouter-style chat-completions endpoint
with its key endpoint. Both take the bearer SECRET and nothing else; the vision
one refuses another key with OpenRouter's error object.

Tests steer them through /control/ (no key needed):
  POST /control/mode    {"mode": "ok|slow|500|malformed|redirect|never|prompt", "seconds": n}
  GET  /control/log     every request seen: method, path, whether it held the key, body
  vesk:   GET /control/messages; POST /control/answer {"id","choice","device"};
          POST /control/state {"id","state"}
  vision: POST /control/verdicts [content texts answered in turn; the last repeats]
          POST /control/credit {"remaining": n or null, "status": code}
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from tlsserve import serve
from urllib.parse import urlsplit, parse_qs

role, cert, key, portfile, secret = sys.argv[1:6]

lock = threading.Condition()
mode = {"mode": "ok", "seconds": 0}
log = []
messages = {}  # vesk: id -> message with "state" and "answer"
verdicts = ['{"verdict": "ok", "confidence": 0.9, "reason": "the parts stand where they should"}']
turn = [0]
credit = {"remaining": 10.0, "status": 200}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json", extra=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self, method):
        url = urlsplit(self.path)
        raw = self.body()
        if url.path.startswith("/control/"):
            return self.control(method, url.path, raw)
        with lock:
            log.append({"method": method, "path": self.path,
                        "keyed": self.headers.get("Authorization") == "Bearer " + secret,
                        "authorization": self.headers.get("Authorization") or "",
                        "body": raw.decode("utf-8", "replace")})
            m = dict(mode)
        if self.headers.get("Authorization") != "Bearer " + secret:
            if role == "vision":  # as OpenRouter refuses a key
                return self.reply(401, {"error": {"message": "No auth credentials found", "code": 401}})
            return self.reply(401, {"error": "bad key"})
        if m["mode"] == "slow":
            time.sleep(m["seconds"])
        elif m["mode"] == "500":
            return self.reply(500, {"error": "the service broke"})
        elif m["mode"] == "malformed":
            return self.reply(200, b"{this is not json")
        elif m["mode"] == "redirect":
            return self.reply(302, {}, extra={"Location": "https://elsewhere.invalid" + self.path})
        elif m["mode"] == "never":
            time.sleep(3600)
            return
        if role == "vesk":
            return self.vesk(method, url, raw)
        return self.vision(method, url, raw)

    def vesk(self, method, url, raw):
        parts = url.path.split("/")
        if method == "POST" and url.path == "/v1/messages":
            msg = json.loads(raw)
            with lock:
                if msg["id"] in messages:
                    return self.reply(409, {"message": state_of(messages[msg["id"]]), "error": "exists"})
                msg["state"] = "open"
                messages[msg["id"]] = msg
                lock.notify_all()
                return self.reply(200, {"message": state_of(msg)})
        if len(parts) == 4 and parts[1] == "v1" and parts[2] == "messages":
            mid = parts[3]
            with lock:
                if mid not in messages:
                    return self.reply(404, {"error": "no such message"})
                msg = messages[mid]
                if method == "DELETE":
                    if msg["state"] == "open":
                        msg["state"] = "withdrawn"
                    lock.notify_all()
                    return self.reply(200, {"message": state_of(msg)})
                wait = int(parse_qs(url.query).get("wait", ["0"])[0])
                if mode["mode"] == "prompt":
                    wait = 0
                end = time.time() + wait
                while msg["state"] == "open" and time.time() < end:
                    lock.wait(end - time.time())
                return self.reply(200, {"message": state_of(msg)})
        return self.reply(404, {"error": "not found"})

    def vision(self, method, url, raw):
        if method == "GET" and url.path.endswith("/key"):
            with lock:
                c = dict(credit)
            if c["status"] != 200:
                return self.reply(c["status"], {"error": {"message": "the key is not known"}})
            return self.reply(200, {"data": {"limit_remaining": c["remaining"]}})
        if method == "POST" and url.path.endswith("/chat/completions"):
            with lock:
                content = verdicts[min(turn[0], len(verdicts) - 1)]
                turn[0] += 1
            req = json.loads(raw)
            return self.reply(200, {"model": req.get("model", ""), "usage": {"cost": 0.0125},
                                    "choices": [{"message": {"role": "assistant", "content": content}}]})
        return self.reply(404, {"error": "not found"})

    def control(self, method, path, raw):
        arg = json.loads(raw) if raw else None
        with lock:
            if path == "/control/mode":
                mode.update(arg)
            elif path == "/control/log":
                return self.reply(200, log)
            elif path == "/control/messages":
                return self.reply(200, messages)
            elif path == "/control/answer":
                msg = messages[arg["id"]]
                msg["state"] = "answered"
                msg["answer"] = {"at": int(time.time()), "device": arg.get("device", ""), "choices": [arg["choice"]]}
            elif path == "/control/state":
                messages[arg["id"]]["state"] = arg["state"]
            elif path == "/control/verdicts":
                verdicts[:] = arg
                turn[0] = 0
            elif path == "/control/credit":
                credit.update(arg)
            else:
                return self.reply(404, {"error": "no such control"})
            lock.notify_all()
        return self.reply(200, {})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


def state_of(msg):
    out = {"id": msg["id"], "state": msg["state"]}
    if "answer" in msg:
        out["answer"] = msg["answer"]
    return out


serve(Handler, cert, key, portfile)
