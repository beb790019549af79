#!/usr/bin/env python3
"""An independent decoder of RPKG files, for checking `tavrin_guestkit
inspect` field by field. Standard library only.

  inspect_rpkg_decode.py decode FILE
  inspect_rpkg_decode.py compare INSPECTOR FILE...
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import compare as compare_decoded, run_tool  # noqa: E402


def decode(path):
    with open(path, "rb") as f:
        b = f.read()
    words = struct.unpack_from("<4I", b, 0)
    version = 2 if words[:4] == (ord("R"), ord("P"), ord("K"), ord("2")) else 1
    _major, _minor, _build, count = struct.unpack_from("<BBHI", b, 16)
    uid = struct.unpack_from("<I", b, 28)[0] if version == 2 else 0
    at = 32 if version == 2 else 24
    files = []
    while at < len(b):
        length = struct.unpack_from("<Q", b, at + 16)[0]
        at += 24
        name = b[at:at + 2 * length].decode("utf-16-le")
        at += 2 * length
        size = struct.unpack_from("<Q", b, at)[0]
        at += 8 + size
        files.append({"path": name, "size": size})
    return {"kind": "rpkg", "version": version, "entry_count": count, "machine_uid": uid,
            "machine_uid_hex": "0x%08x" % uid, "files": files}


def main(argv):
    return run_tool(argv, __doc__, decode, lambda inspector, paths: compare_decoded(inspector, paths, decode))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
