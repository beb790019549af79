#!/usr/bin/env python3
"""An independent reader of NVG icons, for checking `tavrin_guestkit inspect`
field by field (encoding, width, height, and whether the data converts at
all), and a writer of icons in both encodings to check it on. Standard
library only.

  inspect_nvg_decode.py decode FILE
  inspect_nvg_decode.py compare INSPECTOR FILE...
  inspect_nvg_decode.py make DIR
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, run_tool, write_files  # noqa: E402

# TLV items of a fixed operand size; the others are measured below.
TLV_FIXED = {0: 16, 1: 4, 2: 6, 4: 8, 5: 10, 7: 8, 8: 5, 9: 36, 10: 36, 11: 0, 12: 8, 13: 4, 14: 8, 16: 6, 17: 6,
             18: 20, 19: 20, 20: 28, 21: 20, 22: 4, 23: 29, 24: 0, 25: 4, 26: 4, 27: 0, 29: 17, 30: 4, 31: 20,
             33: 0, 34: 4, 35: 0, 36: 0}


def u16(b, o):
    if o + 2 > len(b):
        raise Refused("short at %d" % o)
    return struct.unpack_from("<H", b, o)[0]


def size_value(v):
    if v != v or v in (float("inf"), float("-inf")):
        return None
    if v.is_integer() and abs(v) < 1e9:
        return int(v)
    return v


def commands_size(b):
    if len(b) < 52:
        raise Refused("the header is cut")
    version = b[3]
    header_size = u16(b, 4)
    entries = u16(b, header_size)
    at = header_size + 2 + 2 * entries
    if version > 1 and entries % 2 == 0:
        at += 2
    count = u16(b, at)
    pos = at + 2 + (2 if version > 1 else 0)
    for _ in range(count):
        if pos + 4 > len(b):
            raise Refused("command word missing at %d" % pos)
        (word,) = struct.unpack_from("<I", b, pos)
        pos += 4
        opcode = word >> 24
        wanted = 0
        if opcode == 8:
            kind = (word >> 16) & 0xFF
            bit = lambda n: word & (1 << n)  # noqa: E731
            if kind != 1:
                wanted = 2 * bool(bit(19) or bit(17) or kind == 0) + 2 * bool(bit(19) or bit(18) or kind == 0) + \
                    2 * bool(bit(20) or kind == 0)
        elif opcode in (9, 11):
            wanted = 1
        # Inline floats are read one by one until one is missing.
        pos += 4 * min(wanted, max(0, (len(b) - pos) // 4))
    w, h = struct.unpack_from("<2f", b, 44)
    return {"encoding": "commands", "width": size_value(w), "height": size_value(h)}


def tlv_size(b):
    header_size = u16(b, 4)
    if header_size <= 7:
        raise Refused("header size %d" % header_size)
    pos = header_size
    size = None
    while pos < len(b):
        opcode = b[pos]
        pos += 1
        left = len(b) - pos
        if opcode in TLV_FIXED:
            n = TLV_FIXED[opcode]
        elif opcode == 3 or opcode == 28:
            if left < 4:
                break
            n = 4 + 4 * u16(b, pos + 2)
        elif opcode == 6:
            if left < 10:
                break
            (count,) = struct.unpack_from("<I", b, pos + 6)
            if count > (left - 10) // 4:
                break
            n = 10 + 4 * count
        elif opcode == 15:
            if left < 6:
                break
            segments = u16(b, pos + 4)
            if left < 8 + segments:
                break
            n = 8 + segments + 4 * u16(b, pos + 6 + segments)
        elif opcode == 32:
            if left < 32:
                break
            n = 32 + struct.unpack_from("<I", b, pos + 28)[0]
        else:
            break
        if n > left:
            break
        if opcode == 0 and size is None:
            w, h = struct.unpack_from("<2f", b, pos + 8)
            if w > 0 and h > 0:
                size = (int(min(w, 2147483520.0)), int(min(h, 2147483520.0)))
        pos += n
    if size is None or size[0] < 1 or size[1] < 1:
        raise Refused("no picture size")
    return {"encoding": "tlv", "width": size[0], "height": size[1]}


def decode(path):
    with open(path, "rb") as f:
        b = f.read()
    try:
        if len(b) < 8:
            raise Refused("the header is cut")
        encoding = u16(b, 6) & 3
        if encoding == 0:
            fields = commands_size(b)
        elif encoding == 1:
            fields = tlv_size(b)
        else:
            raise Refused("encoding %d" % encoding)
    except Refused as e:
        return {"kind": "nvg", "error": str(e)}
    return dict(kind="nvg", **fields)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


# --- writers ----------------------------------------------------------------

def command_form(version, box, blocks, commands, count):
    """blocks: data reached through the offset table; commands: bytes of
    the command words with their inline data."""
    head = bytearray(b"nvg" + bytes([version]) + struct.pack("<HH", 52, 0))
    head += bytes(52 - len(head))
    struct.pack_into("<H", head, 26, 3)
    struct.pack_into("<4f", head, 36, *box)
    out = head + struct.pack("<H", len(blocks))
    table = len(out)
    out += bytes(2 * len(blocks))
    if version > 1 and len(blocks) % 2 == 0:
        out += bytes(2)
    out += struct.pack("<H", count) + (bytes(2) if version > 1 else b"")
    out += commands
    for i, block in enumerate(blocks):
        out += bytes(-len(out) % 4)
        struct.pack_into("<H", out, table + 2 * i, len(out))
        out += block
    return bytes(out)


def flat_paint(rgba):
    return struct.pack("<II", 1, rgba)


def square_path():
    return struct.pack("<H5B", 5, 2, 4, 4, 4, 0) + bytes(1) + struct.pack("<8i", *[v << 16 for v in
                                                                                    (4, 4, 20, 4, 20, 20, 4, 20)])


def tlv(items, header_size=8):
    return b"nvg\x00" + struct.pack("<HH", header_size, 1) + bytes(header_size - 8) + items


def viewport(w, h):
    return b"\x00" + struct.pack("<II2f", 0, 0, w, h)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    draw = struct.pack("<II", 0x04FF0000, 0x07020001)
    files = {
        "commands_v1.nvg": command_form(1, (0, 0, 32, 32), [flat_paint(0xFF0000FF), square_path()], draw, 2),
        # Even table: padding before and after the count; a full matrix inline.
        "commands_v2_fraction.nvg": command_form(2, (0, 0, 24.5, 0.1), [flat_paint(0xFF0000FF), square_path()],
                                                 draw + struct.pack("<I6f", 0x08000000, 1, 1, 0, 0, 2, 3), 3),
        "commands_v2_odd.nvg": command_form(2, (1, 2, 48, 40), [flat_paint(0x00FF00FF), square_path(),
                                                                square_path()],
                                            struct.pack("<If", 0x09000000, 2.5) + draw + struct.pack("<I", 0x07010002), 4),
        # The matrix is cut by the end of the data but no word follows it.
        "commands_matrix_cut.nvg": command_form(1, (0, 0, 16, 16), [], struct.pack("<I3f", 0x08000000, 1, 1, 0), 1),
        "commands_count_cut.nvg": command_form(1, (0, 0, 16, 16), [flat_paint(0xFF)], draw, count=40),
        "commands_short_header.nvg": b"nvg\x01" + struct.pack("<HH", 52, 0) + bytes(20),
        "bad_encoding.nvg": b"nvg\x00" + struct.pack("<HH", 8, 2),
        "tlv_viewport.nvg": tlv(b"\x07" + struct.pack("<iI", 1, 0x112233FF) + b"\x18" + viewport(24.9, 16) +
                                viewport(100, 100), header_size=12),
        "tlv_no_size.nvg": tlv(b"\x15" + struct.pack("<I4f", 0, 0, 0, 1, 1) + b"\x10" + struct.pack("<IH", 0, 2)),
        "tlv_tiny_viewport.nvg": tlv(viewport(0.5, 10) + viewport(20, 20)),
        "tlv_cut_viewport.nvg": tlv(viewport(20, 20)[:12]),
        "tlv_after_unknown.nvg": tlv(b"\x25" + viewport(20, 20)),
        "tlv_vector_then_size.nvg": tlv(b"\x03" + struct.pack("<HH3f", 0x1114, 3, 4, -2, 3) +
                                        b"\x0f" + struct.pack("<IH2BH2i", 0, 2, 2, 4, 2, 1, 2) + viewport(8, 9)),
        "tlv_short_header.nvg": tlv(viewport(20, 20))[:4] + struct.pack("<HH", 7, 1) + viewport(20, 20),
    }
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
