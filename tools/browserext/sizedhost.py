#!/usr/bin/env python3
"""A native messaging host for tests only: each request {"sizes": [N, ...]} is
answered with one message per size, each exactly N bytes of JSON. It ends when the
browser closes its input."""
import json
import struct
import sys


def read_exact(f, n):
    b = b""
    while len(b) < n:
        chunk = f.read(n - len(b))
        if not chunk:
            return None
        b += chunk
    return b


def message_of(size):
    # {"pad":"xx..."} is 10 bytes around the padding.
    return json.dumps({"pad": "x" * (size - 10)}, separators=(",", ":")).encode()


def main():
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        head = read_exact(inp, 4)
        if head is None:
            return
        body = read_exact(inp, struct.unpack("<I", head)[0])
        if body is None:
            return
        for size in json.loads(body).get("sizes", []):
            m = message_of(size)
            assert len(m) == size
            out.write(struct.pack("<I", len(m)) + m)
            out.flush()


main()
