#!/usr/bin/env python3
"""Stand-in of the identity service, for tests only.

    identity.py identity CERT KEY PORTFILE SECRET

Serves HTTPS on 127.0.0.1 (a free port, written to PORTFILE) with the given
certificate. It plays the identity service as Tarvo calls it: a browser sign-in
page ("/authorize": no client id, an S256 challenge that does not name its
method), the exchange of a code and its PKCE verifier for a token, whoami,
tokens, sign-out, groups, accounts and the sign-in providers. SECRET is unused.

Tests steer it through /control/:
  POST /control/mode     {"mode": "ok|down|slow|garbled|status", "seconds": n,
                          "status": code, "path": prefix}  (path: only requests
                          whose path starts with it; down closes the connection
                          without an answer, garbled answers 200 with JSON that is
                          not, status answers that status with an Error record)
  POST /control/accounts [{"account", "handle", "groups", "identities", "avatar"}]
  POST /control/tokens   {"expires_in": seconds or null, "audience": text or null,
                          "auto": account id or null}  (audience null: the origin
                          of the redirect_uri; auto: /authorize approves at once)
  POST /control/mint     {"account", "audience", "expires_in"} -> {"token", "id"}
  POST /control/answers  [{"method", "path", "status", "content_type", "body",
                          "headers"}]  (canned answers, each used once, first)
  GET  /control/log      every request seen: method, path as sent, authorization,
                          content type, body
  GET  /control/tokens   every token issued, with its audience and whether revoked
"""
import base64
import datetime
import hashlib
import html
import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from tlsserve import serve
from urllib.parse import parse_qs, quote, unquote, urlsplit

cert, key, portfile = sys.argv[2:5]

lock = threading.Lock()
mode = {"mode": "ok", "seconds": 0, "status": 500, "path": ""}
log = []
answers = []
settings = {"expires_in": None, "audience": None, "auto": None}
accounts = {}
codes = {}    # code -> {account, challenge, redirect_uri, used}
tokens = {}   # token text -> {id, account, audience, created_at, expires_at, name, revoked}
groups = {}   # name -> {created_at, created_by, description, members: {account: added}}
audit = []


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def set_accounts(items):
    accounts.clear()
    for a in items:
        a = dict(a)
        a.setdefault("groups", [])
        a.setdefault("identities", [])
        a.setdefault("created_at", "2026-01-02T03:04:05Z")
        accounts[a["account"]] = a
        for g in a["groups"]:
            grp = groups.setdefault(g, {"created_at": "2026-01-02T03:04:05Z", "created_by": a["account"],
                                        "description": "", "members": {}})
            grp["members"][a["account"]] = "2026-01-02T03:04:05Z"


set_accounts([
    {"account": "acct-ada", "handle": "ada", "groups": ["makers"],
     "identities": [{"provider": "github", "id": "101", "handle": "ada-gh", "proved_at": "2026-01-02T03:04:05Z"}],
     "avatar": {"id": "av1", "width": 64, "height": 64, "source": "github"}},
    {"account": "acct-bob", "handle": "bob", "groups": [], "identities": []},
])


def mint(account, audience, expires_in, name="sign-in"):
    text = "idt_" + secrets.token_urlsafe(24)
    t = {"id": "tok-" + secrets.token_hex(6), "account": account, "audience": audience,
         "created_at": rfc3339(now()), "name": name, "revoked": False, "expires_at": None}
    if expires_in is not None:
        t["expires_at"] = rfc3339(now() + datetime.timedelta(seconds=expires_in))
    tokens[text] = t
    return text, t


def token_info(t, current):
    out = {"audience": t["audience"], "created_at": t["created_at"], "current": current, "id": t["id"],
           "name": t["name"]}
    if t["expires_at"]:
        out["expires_at"] = t["expires_at"]
    if t["revoked"]:
        out["revoked"] = True
    return out


def account_record(a):
    return {"account": a["account"], "created_at": a["created_at"], "groups": list(a["groups"]),
            "handle": a["handle"], "identities": a["identities"]}


def origin_of(uri):
    u = urlsplit(uri)
    return u.scheme + "://" + u.netloc


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None, ctype="application/json", extra=None):
        if body is None:
            data = b""
        elif isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = json.dumps(body).encode()
        self.send_response(status)
        if data or ctype != "application/json":
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def error(self, status, text):
        self.reply(status, {"error": text})

    def redirect(self, location, extra=None):
        h = {"Location": location, "Cache-Control": "no-store"}
        h.update(extra or {})
        self.reply(303, b"", "text/plain", h)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def bearer(self):
        """The token record of the request's bearer, or None."""
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None, None
        text = auth[len("Bearer "):]
        t = tokens.get(text)
        if not t or t["revoked"] or t["account"] not in accounts:
            return None, None
        return text, t

    def handle_any(self, method):
        url = urlsplit(self.path)
        raw = self.body()
        if url.path.startswith("/control/"):
            return self.control(method, url.path, raw)
        with lock:
            log.append({"method": method, "path": self.path, "authorization": self.headers.get("Authorization") or "",
                        "content_type": self.headers.get("Content-Type") or "",
                        "body": raw.decode("utf-8", "replace")})
            m = dict(mode) if url.path.startswith(mode["path"]) else {"mode": "ok"}
            canned = None
            for i, a in enumerate(answers):
                if a.get("path") == url.path and a.get("method", method) == method:
                    canned = answers.pop(i)
                    break
        if m["mode"] == "down":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if m["mode"] == "slow":
            time.sleep(m["seconds"])
        elif m["mode"] == "garbled":
            return self.reply(200, b"{\"account\": garbled", "application/json")
        elif m["mode"] == "status":
            return self.error(m["status"], "the identity service broke")
        if canned:
            body = canned.get("body", "")
            return self.reply(canned["status"], body.encode() if isinstance(body, str) else body,
                              canned.get("content_type", "application/json"), canned.get("headers"))
        with lock:
            return self.route(method, url, raw)

    def route(self, method, url, raw):
        path, q = url.path, parse_qs(url.query)
        parts = [unquote(p) for p in path.strip("/").split("/")]
        if method == "GET" and path == "/healthz":
            return self.reply(200, "ok\n", "text/plain; charset=utf-8")
        if method == "GET" and path == "/providers":
            return self.reply(200, {"discord": False, "github": True})
        if path == "/authorize":
            return self.authorize(method, q, raw)
        if method == "POST" and path == "/v1/exchange":
            return self.exchange(raw)
        if method == "POST" and path in ("/signin/github/start", "/signin/discord/start"):
            return self.error(501, "that provider is not set up here")
        text, tok = self.bearer()
        if tok is None:
            return self.error(401, "not signed in")
        me = accounts[tok["account"]]
        if method == "GET" and path == "/v1/whoami":
            out = account_record(me)
            out["avatar_upload_enabled"] = False
            out["token"] = token_info(tok, True)
            if me.get("avatar"):
                out["avatar"] = me["avatar"]
            return self.reply(200, out)
        if method == "POST" and path == "/v1/signout":
            tok["revoked"] = True
            return self.reply(204)
        if method == "GET" and path == "/v1/tokens":
            return self.reply(200, {"tokens": [token_info(t, t is tok) for t in tokens.values()
                                               if t["account"] == me["account"]]})
        if method == "POST" and path == "/v1/tokens":
            name = (json.loads(raw or b"{}") or {}).get("name") or "minted"
            new, t = mint(me["account"], tok["audience"], settings["expires_in"], name)
            return self.reply(201, {"account": me["account"], "handle": me["handle"], "token": new,
                                    **({"expires_at": t["expires_at"]} if t["expires_at"] else {})})
        if method == "DELETE" and len(parts) == 3 and parts[:2] == ["v1", "tokens"]:
            for t in tokens.values():
                if t["id"] == parts[2] and t["account"] == me["account"]:
                    t["revoked"] = True
                    return self.reply(204)
            return self.error(404, "no such token")
        if method == "GET" and path == "/v1/accounts":
            words = (q.get("q") or [""])[0].lower()
            found = [account_record(a) for a in accounts.values() if words in a["handle"].lower()]
            offset = int((q.get("offset") or ["0"])[0])
            limit = int((q.get("limit") or ["50"])[0])
            return self.reply(200, {"accounts": found[offset:offset + limit], "total": len(found)})
        if parts[:2] == ["v1", "groups"]:
            return self.group(method, parts[2:], raw, me)
        return self.error(404, "no such operation")

    def group(self, method, rest, raw, me):
        if not rest:
            if method == "GET":
                return self.reply(200, {"groups": [self.group_record(n, g) for n, g in sorted(groups.items())]})
            if method == "POST":
                body = json.loads(raw or b"{}")
                name = body.get("name", "")
                if not name:
                    return self.error(400, "a group needs a name")
                if name in groups:
                    return self.error(409, "that group exists")
                groups[name] = {"created_at": rfc3339(now()), "created_by": me["account"],
                                "description": body.get("description", ""), "members": {}}
                audit.append({"action": "create-group", "actor": me["account"], "group": name})
                return self.reply(201, self.group_record(name, groups[name]))
        if rest == ["audit"] and method == "GET":
            limit = int(parse_qs(urlsplit(self.path).query).get("limit", ["100"])[0])
            entries = [{"action": e["action"], "actor": e["actor"], "at": "2026-01-02T03:04:05Z",
                        "group": e["group"], "id": i + 1} for i, e in enumerate(audit)]
            return self.reply(200, {"entries": entries[:limit]})
        name = rest[0]
        grp = groups.get(name)
        if grp is None:
            return self.error(404, "no group %s" % name)
        if len(rest) == 1:
            if method == "GET":
                members = [{"account": a, "added_at": at, "added_by": grp["created_by"],
                            "handle": accounts[a]["handle"] if a in accounts else "",
                            "identities": accounts[a]["identities"] if a in accounts else []}
                           for a, at in sorted(grp["members"].items())]
                out = self.group_record(name, grp)
                out["members"] = members
                return self.reply(200, out)
            if method == "DELETE":
                del groups[name]
                return self.reply(204)
        if len(rest) == 3 and rest[1] == "members":
            account = rest[2]
            if account not in accounts:
                return self.error(404, "no account %s" % account)
            if method == "PUT":
                grp["members"][account] = rfc3339(now())
                accounts[account]["groups"] = sorted(set(accounts[account]["groups"]) | {name})
                return self.reply(204)
            if method == "DELETE":
                grp["members"].pop(account, None)
                accounts[account]["groups"] = [g for g in accounts[account]["groups"] if g != name]
                return self.reply(204)
        return self.error(404, "no such operation")

    @staticmethod
    def group_record(name, g):
        return {"created_at": g["created_at"], "created_by": g["created_by"], "description": g["description"],
                "members": len(g["members"]), "name": name}

    def authorize(self, method, q, raw):
        if method == "POST":
            q = parse_qs(raw.decode())
        one = {k: v[0] for k, v in q.items()}
        redirect, state, challenge = one.get("redirect_uri", ""), one.get("state", ""), one.get("code_challenge", "")
        if not redirect or not state or not challenge or "client_id" in one or "code_challenge_method" in one:
            return self.reply(400, "that sign-in request is not one this service takes\n", "text/plain")
        sep = "&" if "?" in redirect else "?"
        back = redirect + sep + "state=" + quote(state, safe="")
        account = None
        if method == "POST":
            if one.get("deny"):
                return self.redirect(back + "&error=access_denied")
            account = one.get("account")
        elif settings["auto"]:
            account = settings["auto"]
        else:
            session = self.headers.get("Cookie") or ""
            for part in session.split(";"):
                k, _, v = part.strip().partition("=")
                if k == "idsession" and v in accounts:
                    account = v
        if account is None and one.get("prompt") == "none":
            return self.redirect(back + "&error=login_required")
        if account is None:
            hidden = "".join('<input type="hidden" name="%s" value="%s">' % (html.escape(k), html.escape(v))
                             for k, v in one.items())
            buttons = "".join('<button name="account" value="%s" id="as-%s">Sign in as %s</button>' %
                              (html.escape(a), html.escape(x["handle"]), html.escape(x["handle"]))
                              for a, x in accounts.items())
            page = ("<!doctype html><title>Sign in</title><h1>Sign in to the identity service</h1>"
                    '<form method="post" action="/authorize">%s%s'
                    '<button name="deny" value="1" id="deny">Cancel</button></form>' % (hidden, buttons))
            return self.reply(200, page, "text/html; charset=utf-8")
        if account not in accounts:
            return self.reply(400, "no such account\n", "text/plain")
        code = secrets.token_urlsafe(16)
        codes[code] = {"account": account, "challenge": challenge, "redirect_uri": redirect, "used": False}
        cookie = "idsession=%s; Path=/; HttpOnly; Secure; SameSite=Lax" % account
        return self.redirect(back + "&code=" + quote(code, safe=""), {"Set-Cookie": cookie})

    def exchange(self, raw):
        if "json" not in (self.headers.get("Content-Type") or ""):
            return self.error(400, "the exchange takes JSON")
        try:
            body = json.loads(raw)
        except ValueError:
            return self.error(400, "the exchange takes JSON")
        c = codes.get(body.get("code", ""))
        if c is None or c["used"]:
            return self.error(403, "that code is not valid")
        c["used"] = True
        if s256(body.get("code_verifier") or "") != c["challenge"]:
            return self.error(403, "the verifier does not match the challenge")
        if body.get("redirect_uri") != c["redirect_uri"]:
            return self.error(403, "the redirect address differs from the sign-in's")
        audience = settings["audience"] or origin_of(c["redirect_uri"])
        text, t = mint(c["account"], audience, settings["expires_in"])
        out = {"account": c["account"], "handle": accounts[c["account"]]["handle"], "token": text}
        if t["expires_at"]:
            out["expires_at"] = t["expires_at"]
        return self.reply(201, out)

    def control(self, method, path, raw):
        arg = json.loads(raw) if raw else None
        with lock:
            if path == "/control/mode":
                mode.update({"mode": "ok", "seconds": 0, "status": 500, "path": ""})
                mode.update(arg)
            elif path == "/control/log":
                return self.reply(200, log)
            elif path == "/control/accounts":
                set_accounts(arg)
            elif path == "/control/tokens" and method == "POST":
                settings.update(arg)
            elif path == "/control/tokens":
                return self.reply(200, [dict(t, token=k) for k, t in tokens.items()])
            elif path == "/control/mint":
                text, t = mint(arg["account"], arg["audience"], arg.get("expires_in"))
                return self.reply(200, {"token": text, "id": t["id"]})
            elif path == "/control/answers":
                answers.extend(arg)
            else:
                return self.reply(404, {"error": "no such control"})
        return self.reply(200, {})

    def do_GET(self):
        self.handle_any("GET")

    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")


serve(Handler, cert, key, portfile)
