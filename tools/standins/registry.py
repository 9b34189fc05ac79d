#!/usr/bin/env python3
"""A part registry stand-in, for tests only.

    registry.py registry CERT KEY PORTFILE SECRET

Serves HTTPS on 127.0.0.1 (a free port, written to PORTFILE) with the given
certificate. Every POST outside /control/ is a question about parts; it takes
the bearer SECRET and nothing else (401 otherwise). Each asked part is answered
from a table by its Onshape part id (or the "*" row), with the asked key put in
unless the row names a key of its own; a part without a row is not answered.

Tests steer it through /control/ (no key needed):
  POST /control/answers {"parts": {PART_ID or "*": answer}, "filters": [...],
                         "extra": [answers added as they are]}
  POST /control/mode    {"mode": "ok|redirect|500|huge|slow", "seconds": n, "after": n}
                        the mode holds from the question after the first `after`
  GET  /control/log     every question: whether it held the key, its headers, its keys
"""
import copy
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from tlsserve import serve

cert, key, portfile, secret = sys.argv[2:6]

lock = threading.Lock()
table = {"parts": {}, "filters": [], "extra": []}
mode = {"mode": "ok", "seconds": 0, "after": 0}
log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, extra=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/control/log":
            with lock:
                return self.reply(200, log)
        return self.reply(404, {"error": "not found"})

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if self.path.startswith("/control/"):
            return self.control(self.path, json.loads(raw) if raw else {})
        try:
            asked = json.loads(raw).get("parts") or []
        except ValueError:
            asked = None
        keyed = self.headers.get("Authorization") == "Bearer " + secret
        with lock:
            log.append({"path": self.path, "keyed": keyed,
                        "authorization": self.headers.get("Authorization") or "",
                        "agent": self.headers.get("User-Agent") or "",
                        "content_type": self.headers.get("Content-Type") or "",
                        "accept": self.headers.get("Accept") or "",
                        "keys": [p.get("key") for p in asked] if asked is not None else None,
                        "parts": asked})
            now = mode["mode"] if len(log) > mode["after"] else "ok"
            seconds = mode["seconds"]
            rows = copy.deepcopy(table)
        if not keyed:
            return self.reply(401, {"error": "bad key"})
        if asked is None:
            return self.reply(400, {"error": "the question does not read"})
        if now == "redirect":
            return self.reply(302, ("\n  moved elsewhere; " + "x" * 400).encode(),
                              {"Location": "https://elsewhere.invalid/ask"})
        if now == "500":
            return self.reply(500, ("  \n" + "the registry broke; " * 60).encode())
        if now == "huge":
            pad = b"x" * ((16 << 20) + 4096)
            return self.reply(200, b'{"parts": [], "pad": "' + pad + b'"}')
        if now == "slow":
            time.sleep(seconds)
        parts = []
        for p in asked:
            onshape = p.get("onshape") or {}
            row = rows["parts"].get(onshape.get("part_id"), rows["parts"].get("*"))
            if row is None:
                continue
            answer = copy.deepcopy(row)
            answer.setdefault("key", p.get("key"))
            parts.append(answer)
        return self.reply(200, {"parts": parts + rows["extra"], "filters": rows["filters"]})

    def control(self, path, arg):
        with lock:
            if path == "/control/answers":
                table.update({"parts": {}, "filters": [], "extra": []})
                table.update(arg)
            elif path == "/control/mode":
                mode.update({"mode": "ok", "seconds": 0, "after": 0})
                mode.update(arg)
            else:
                return self.reply(404, {"error": "no such control"})
        return self.reply(200, {})


serve(Handler, cert, key, portfile)
