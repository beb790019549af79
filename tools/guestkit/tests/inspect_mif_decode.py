#!/usr/bin/env python3
"""An independent decoder of multi-icon (MIF) tables, for checking
`tavrin_guestkit inspect` field by field, and a writer of files to check it
on (one icon a `gzip -n` member). Standard library only.

  inspect_mif_decode.py decode FILE
  inspect_mif_decode.py compare INSPECTOR FILE...
  inspect_mif_decode.py make DIR
"""

import gzip
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402

MIF_UID = 0x34232342
SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">'
       b'<rect width="4" height="4" fill="#00ff00"/></svg>')


def kind_of(data):
    if not data:
        return "empty"
    if len(data) < 20:
        return "other"
    kind = struct.unpack_from("<I", data, 16)[0]
    if kind == 2:
        return "nvg"
    if kind != 1 or len(data) <= 32:
        return "other"
    c = data[32:]
    if c[:3] == b"\x1f\x8b\x08":
        return "svg_gzip"
    if len(c) >= 4 and 0x03FA56CC <= struct.unpack_from("<I", c)[0] <= 0x03FA56CF:
        return "svgb"
    return "svg"


def decode_bytes(b):
    if len(b) < 8:
        raise Refused("no version")
    version = struct.unpack_from("<i", b, 4)[0]
    size = 20 if version == 3 else 16
    if version not in (2, 3) or len(b) < size:
        raise Refused("version %d or a cut header" % version)
    uid, _, table, count = struct.unpack_from("<Iiii", b)
    if count < 0:
        raise Refused("negative count")
    start = len(b) if table < 0 else table
    room = (len(b) - start) // 8 if start < len(b) else 0
    icons = []
    for i in range(min(count, room)):
        offset, length = struct.unpack_from("<ii", b, start + 8 * i)
        usable = 0 if offset < 0 else max(length, 0)
        data = b[offset:offset + usable] if usable else b""
        icons.append({"type": kind_of(data), "offset": offset, "length": length, "read": len(data)})
    return {"kind": "mif", "uid": uid, "uid_hex": "0x%08x" % uid, "version": version, "declared_count": count,
            "icons": icons}


def decode(path):
    return read_or_refusal(path, "mif", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


# --- writer -----------------------------------------------------------------

def gzip_n(data):
    if shutil.which("gzip"):
        return subprocess.run(["gzip", "-n", "-c"], input=data, capture_output=True, check=True).stdout
    return gzip.compress(data, mtime=0)


def icon(kind, content):
    return struct.pack("<4I", 0x34232343, 0, 0, 0) + struct.pack("<4I", kind, 0, 0, 0) + content


def mif(version, icons, records=None, count=None):
    header = 20 if version == 3 else 16
    body, at, table = b"", header + 8 * len(icons), []
    for data in icons:
        table.append((at, len(data)))
        body += data
        at += len(data)
    table = records or table
    head = struct.pack("<Iiii", MIF_UID, version, header, len(table) if count is None else count)
    if version == 3:
        head += struct.pack("<I", 0)
    return head + b"".join(struct.pack("<ii", o, n) for o, n in table) + body


def make(folder):
    os.makedirs(folder, exist_ok=True)
    icons = [icon(1, SVG), icon(1, gzip_n(SVG)), icon(1, struct.pack("<I", 0x03FA56CC) + b"\xff"),
             icon(2, b"nvg\x03" + bytes(40))]
    files = {
        "v2.mif": mif(2, icons),
        "v3.mif": mif(3, icons),
        # An empty slot, a negative offset and a negative length.
        "holes.mif": mif(2, icons[:1], records=[(48, len(icons[0])), (0, 0), (-5, 40), (48, -1)]),
        "count_max.mif": mif(2, icons[:2], count=0x7FFFFFFF),
        "version4.mif": mif(2, icons)[:4] + struct.pack("<i", 4) + mif(2, icons)[8:],
    }
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
