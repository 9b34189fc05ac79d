#!/usr/bin/env python3
"""HTTPS stand-in for the font's host: the good file, other bytes, and 404 for the rest.

usage: font_server.py CERT KEY FONT PORTFILE
"""
import http.server
import os
import ssl
import sys

cert, key, font, portfile = sys.argv[1:5]
with open(font, "rb") as f:
    good = f.read()
routes = {
    "/good/SourceCodePro-Bold.ttf": good,
    "/other/SourceCodePro-Bold.ttf": b"these are not the bytes of the font",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = routes.get(self.path)
        if body is None:
            self.send_error(404)
            return
        if self.headers.get("User-Agent", "") == "":
            self.send_error(400)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
tmp = portfile + ".tmp"
with open(tmp, "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(tmp, portfile)
srv.serve_forever()
