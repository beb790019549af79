#!/usr/bin/env python3
"""Rewrites an MP4 (moov after mdat) so that the data reference of its first
track is an alias naming a host file instead of "the file itself"."""
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"dinf"}


def boxes(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > end:
            break
        yield at, size, kind
        at += size


def alias_entry(path):
    # A classic Mac alias record long enough for the demuxer to read its path.
    body = bytearray(b"\x00" * 10)
    body += struct.pack(">B", len(b"volume")) + b"volume".ljust(27, b"\x00")
    body += b"\x00" * 12
    body += struct.pack(">B", len(b"file")) + b"file".ljust(63, b"\x00")
    body += b"\x00" * 16
    body += struct.pack(">hh", -1, -1)  # levels from and to
    body += b"\x00" * 16
    p = path.encode()
    body += struct.pack(">hH", 2, len(p)) + p + (b"\x00" if len(p) % 2 else b"")  # type 2: absolute path
    body += struct.pack(">hH", -1, 0)
    payload = b"\x00\x00\x00\x00" + bytes(body)  # version 0, flags 0: not self-contained
    return struct.pack(">I4s", 8 + len(payload), b"alis") + payload


def rewrite(data, start, end, path):
    out = bytearray()
    for at, size, kind in boxes(data, start, end):
        if kind in CONTAINERS:
            inner = rewrite(data, at + 8, at + size, path)
            out += struct.pack(">I4s", 8 + len(inner), kind) + inner
        elif kind == b"dref" and not rewrite.done:
            rewrite.done = True
            entry = alias_entry(path)
            body = data[at + 8:at + 12] + struct.pack(">I", 1) + entry
            out += struct.pack(">I4s", 8 + len(body), kind) + body
        else:
            out += data[at:at + size]
    return bytes(out)


rewrite.done = False

if __name__ == "__main__":
    src, dst, target = sys.argv[1:4]
    data = open(src, "rb").read()
    new = rewrite(data, 0, len(data), target)
    if not rewrite.done or len(new) < len(data):
        sys.exit("no data reference found")
    open(dst, "wb").write(new)
