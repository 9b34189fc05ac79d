#!/usr/bin/env python3
"""The desktop app's stand-in, for tests only: what the shell client relies on of it.

    appstandin.py FOLDER --server URL --token TOKEN [--device NAME]
                  [--account --bridge-token TOKEN [--record DIR]]

Writes FOLDER/config.json (server, token, account, device, hosting) with mode 0600
and FOLDER/browser-extension/manifest.json, as the app keeps them. Without
--account it then ends.

With --account the app is signed in to an account: it runs its loopback bridge on
127.0.0.1 (a free port), writes FOLDER/client-api.json naming it and its own token,
prints {"bridge": "http://127.0.0.1:PORT"} and passes every call on to --server with
--token in place of the bridge's token, answering as the server does. A call
without the bridge's token is refused with a bare 401, as the app's bridge does.
With --record each call passed on is written to DIR as NNNN.json: the path, the
headers as they reached the bridge (the bridge's token left out) and the answer's
status and body (base64, unzipped). It runs until it is stopped.
"""
import argparse
import base64
import gzip
import http.client
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "host",
              "proxy-authorization", "proxy-connection", "content-length"}


def write_private(path, data):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--server", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--device", default="")
    ap.add_argument("--account", action="store_true")
    ap.add_argument("--bridge-token", default="")
    ap.add_argument("--record", default="")
    args = ap.parse_args()

    os.makedirs(os.path.join(args.folder, "browser-extension"), mode=0o700, exist_ok=True)
    config = {"server": args.server, "token": args.token, "account": args.account, "hosting": False}
    if args.device:
        config["device"] = args.device
    write_private(os.path.join(args.folder, "config.json"), json.dumps(config, indent=2) + "\n")
    with open(os.path.join(args.folder, "browser-extension", "manifest.json"), "w") as f:
        json.dump({"manifest_version": 3, "name": "Tarvo", "version": "1.4.0"}, f)
    if not args.account:
        return

    upstream = urlsplit(args.server)
    lock = threading.Lock()
    count = [0]

    class Bridge(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def refuse(self):
            body = b"this is not the bridge's token\n"
            self.send_response(401)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n) if n else b""
            if self.headers.get("Authorization") != "Bearer " + args.bridge_token:
                return self.refuse()
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            headers["Authorization"] = "Bearer " + args.token
            conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=600)
            try:
                conn.request(self.command, self.path, body=body, headers=headers)
                res = conn.getresponse()
                data = res.read()
                out = [(k, v) for k, v in res.getheaders() if k.lower() not in HOP_BY_HOP]
                status = res.status
            except OSError as e:
                data = ("the bridge could not reach the account's server: %s\n" % e).encode()
                out = [("Content-Type", "text/plain; charset=utf-8")]
                status = 502
            finally:
                conn.close()
            if args.record:
                plain = data
                if any(k.lower() == "content-encoding" and v == "gzip" for k, v in out):
                    plain = gzip.decompress(data)
                seen = {k: v for k, v in self.headers.items() if k.lower() != "authorization"}
                with lock:
                    count[0] += 1
                    name = os.path.join(args.record, "%04d.json" % count[0])
                with open(name, "w") as f:
                    json.dump({"path": self.path, "headers": seen, "status": status,
                               "body": base64.b64encode(plain).decode()}, f)
            self.send_response(status)
            for k, v in out:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = handle_any

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Bridge)
    address = "http://127.0.0.1:%d" % srv.server_address[1]
    write_private(os.path.join(args.folder, "client-api.json"),
                  json.dumps({"server": address, "token": args.bridge_token}) + "\n")
    print(json.dumps({"bridge": address}), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
