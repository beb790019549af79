#!/usr/bin/env python3
"""An independent decoder of feature registration files (featreg.cfg), for
checking `tavrin_guestkit inspect` field by field, and a writer of files to
check it on. Standard library only.

  inspect_featreg_decode.py decode FILE
  inspect_featreg_decode.py compare INSPECTOR FILE...
  inspect_featreg_decode.py make DIR
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402

MAGIC = b"feat"
REFUSAL = "the feature registry reader refused the file"


def decode_bytes(b):
    if len(b) < 16 or b[:4] != MAGIC:
        raise Refused(REFUSAL)
    entries, ranges = struct.unpack_from("<II", b, 8)
    if (entries + ranges) * 8 > len(b) - 16:
        raise Refused(REFUSAL)
    records = [struct.unpack_from("<II", b, 16 + 8 * i) for i in range(entries + ranges)]
    # An entry counts only when its status word is set.
    supported = [uid for uid, status in records[:entries] if status != 0]
    return {"kind": "featreg", "stated_entries": entries, "stated_ranges": ranges, "supported": supported,
            "supported_hex": ["0x%08x" % u for u in supported],
            "ranges": [{"low": lo, "low_hex": "0x%08x" % lo, "high": hi, "high_hex": "0x%08x" % hi}
                       for lo, hi in records[entries:]]}


def decode(path):
    return read_or_refusal(path, "featreg", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True, refusal_texts=("featreg",))


def make_featreg(entries, ranges, header_word=0, stated=None, tail=b""):
    n_entries, n_ranges = stated if stated else (len(entries), len(ranges))
    b = MAGIC + struct.pack("<III", header_word, n_entries, n_ranges)
    b += b"".join(struct.pack("<II", uid, status) for uid, status in entries)
    b += b"".join(struct.pack("<II", lo, hi) for lo, hi in ranges)
    return b + tail


def make(folder):
    entries = [(0x10, 1), (0x6B, 0), (0xFFFFFFFF, 0x80000000), (1096, 3), (0x10, 1)]
    ranges = [(0x10000000, 0x1000FFFF), (5, 5), (0xFFFFFFF0, 0xFFFFFFFF)]
    write_files(folder, {
        "plain.cfg": make_featreg(entries, ranges, header_word=1),
        "entries_only.cfg": make_featreg(entries, []),
        "ranges_only.cfg": make_featreg([], ranges),
        "empty.cfg": make_featreg([], []),
        # Bytes past the last record are left alone.
        "tail.cfg": make_featreg(entries[:2], ranges[:1], tail=b"\x01\x02\x03"),
        "cut_record.cfg": make_featreg(entries, ranges)[:-1],
        "counts_too_big.cfg": make_featreg(entries, ranges, stated=(len(entries), len(ranges) + 1)),
        # Counts whose product wraps 32 bits must still be refused.
        "counts_wrap.cfg": make_featreg(entries, [], stated=(0x20000000, 0x20000000)),
        "header_only_short.cfg": MAGIC + struct.pack("<II", 0, 0),
    })
    # Refused through --kind only: the magic is not theirs.
    write_files(os.path.join(folder, "forced"), {"wrong_magic.cfg": b"taef" + make_featreg(entries, ranges)[4:]})


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
