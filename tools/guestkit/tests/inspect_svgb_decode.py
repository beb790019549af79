#!/usr/bin/env python3
"""An independent reader of binary SVG (SVGB) documents, for checking
`tavrin_guestkit inspect` field by field (version, the root svg element's
width and height, the records a conversion goes on past), and a writer of
documents to check it on. Standard library only.

  inspect_svgb_decode.py decode FILE
  inspect_svgb_decode.py compare INSPECTOR FILE...
  inspect_svgb_decode.py make DIR
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402

SIGNATURE = 0x03FA56CC
END_OF_LIST = 1000

# Attribute id -> value encoding; ids not listed cannot be converted.
ENCODING = {0: "fill", 1: "colour", 15: "colour", 81: "colour", 3: "enum32", 6: "enum32", 7: "enum32",
            9: "display", 16: "enum32", 17: "enum32", 85: "enum8", 86: "enum8", 8: "dash", 26: "size", 27: "size",
            48: "coord", 49: "coord", 66: "trans", 123: "matrix", 74: "byte", 90: "byte", 78: "points", 79: "path",
            88: "rect", 91: "aspect", 109: "href", 136: "lhref", 80: "string"}
for i in (2, 5, 13, 14, 22, 23, 24, 28, 29, 30, 46, 47, 50, 51, 52, 53, 76, 82, 83, 84, 87):
    ENCODING[i] = "number"
for i in (4, 10, 11, 12, 89, 92, 93, 94, 95, 103, 106, 108):
    ENCODING[i] = "string"
ENUM_SIZES = {3: 2, 6: 4, 7: 14, 16: 3, 17: 4, 85: 3, 86: 2}
PATH_VALUES = [2, 2, 4, 6, 0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def number_text(v):
    if v != v or v in (float("inf"), float("-inf")):
        return "0"
    t = "%.4f" % v
    if t.endswith(".0000"):
        return t[:-5]
    if t.endswith("00"):
        return t[:-2]
    if t.endswith("0"):
        return t[:-1]
    return t


class Reader:
    def __init__(self, data):
        self.b = data
        self.pos = 0
        self.version = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.b):
            raise Refused("short read at %d" % self.pos)
        out = self.b[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def s16(self):
        return struct.unpack("<h", self.take(2))[0]

    def s32(self):
        return struct.unpack("<i", self.take(4))[0]

    def number(self):
        if self.version in (1, 2):
            fraction, whole = struct.unpack("<Hh", self.take(4))
            return f32(f32(float(whole)) + f32(fraction / 65535.0))
        return struct.unpack("<f", self.take(4))[0]

    def string(self):
        return self.take(self.u8())


def read_attributes(r, element, sizes):
    """Reads one attribute list; returns the records it goes on past."""
    records = 0
    while True:
        if r.pos + 2 > len(r.b):
            raise Refused("the attribute list is cut")
        (mark,) = struct.unpack_from("<H", r.b, r.pos)
        if mark == END_OF_LIST:
            r.pos += 2
            return records
        aid = r.s16()
        kind = ENCODING.get(aid)
        if kind is None:
            raise Refused("attribute %d" % (aid & 0xFFFF))
        if kind == "fill":
            t = r.u8()
            if t == 1:
                r.string()
            elif t == 0:
                r.take(4)
            else:
                raise Refused("fill type %d" % t)
        elif kind == "colour":
            r.take(4)
        elif kind == "number":
            r.number()
        elif kind in ("enum32", "display"):
            i = r.s32()
            if kind == "enum32" and not 0 <= i < ENUM_SIZES[aid]:
                records += 1
        elif kind == "enum8":
            i = r.u8()
            if i >= 128:
                raise Refused("enumeration byte %d" % i)
            if i >= ENUM_SIZES[aid]:
                records += 1
        elif kind == "dash":
            n = struct.unpack("<b", r.take(1))[0]
            for _ in range(max(n, 0)):
                r.number()
        elif kind == "size":
            percent = r.u8() if element == 0 else 0
            v = r.number()
            if aid in (26, 27):
                sizes.setdefault(aid, (v, percent))
        elif kind == "coord":
            if element == 25:
                for _ in range(r.u8()):
                    r.number()
            else:
                r.number()
        elif kind in ("trans", "matrix"):
            for _ in range(6):
                r.number()
            if kind == "trans":
                r.pos += 4  # skipped whether or not it is there
        elif kind == "points":
            r.take(r.s16())
            v = r.s16()
            for _ in range(max(v, 0) // 2 * 2):
                r.number()
        elif kind == "path":
            types = r.take(r.s16())
            v = r.s16()
            used = 0
            for t in types:
                if t > 4:
                    raise Refused("path segment type %d" % t)
                for _ in range(PATH_VALUES[t]):
                    if used >= v:
                        raise Refused("path short of values")
                    r.number()
                    used += 1
        elif kind == "rect":
            for _ in range(4):
                r.number()
        elif kind == "aspect":
            if element == 0:
                r.take(2)
            else:
                r.string()
        elif kind == "href":
            if r.string():
                skip = struct.unpack("<b", r.take(1))[0]
                if skip > 0:
                    r.pos += skip
        elif kind == "lhref":
            r.take(r.s32())
        elif kind == "byte":
            r.u8()
        elif kind == "string":
            r.string()


def size_value(entry):
    if entry is None:
        return None
    v, percent = entry
    t = number_text(v) + ("%" if percent else "")
    digits = t[1:] if t.startswith("-") and len(t) > 1 else t
    return int(t) if digits.isdigit() and len(t) < 10 else t


def decode_bytes(b):
    r = Reader(b)
    if len(b) < 4:
        raise Refused("no signature")
    (sig,) = struct.unpack_from("<I", b, 0)
    if not SIGNATURE <= sig <= SIGNATURE + 3:
        raise Refused("signature 0x%08x" % sig)
    r.pos = 4
    r.version = sig - SIGNATURE
    depth = 0
    records = 0
    root = None
    while True:
        tag = r.u8()
        if tag == 0xFF:
            break
        if tag == 0xFD:
            r.string()
        elif tag == 0xFE:
            if depth == 0:
                raise Refused("a close item with no element open")
            depth -= 1
        elif tag > 42:
            raise Refused("tag %d" % tag)
        else:
            sizes = {}
            records += read_attributes(r, tag, sizes)
            if tag == 0 and root is None:
                root = sizes
            if r.u8() != 0xFE:
                r.pos -= 1
                depth += 1
    root = root or {}
    return {"kind": "svgb", "version": r.version, "width": size_value(root.get(26)),
            "height": size_value(root.get(27)), "errors": records}


def decode(path):
    return read_or_refusal(path, "svgb", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


# --- writers ----------------------------------------------------------------

class Doc:
    def __init__(self, version):
        self.version = version
        self.b = bytearray(struct.pack("<I", SIGNATURE + version))

    def number(self, v):
        if self.version in (1, 2):
            whole = int(v // 1)
            self.b += struct.pack("<Hh", round((v - whole) * 65535), whole)
        else:
            self.b += struct.pack("<f", v)
        return self

    def attr(self, aid):
        self.b += struct.pack("<H", aid)
        return self

    def raw(self, data):
        self.b += bytes(data)
        return self

    def string(self, text):
        data = text.encode("utf-16-le")
        self.b += bytes([len(data)]) + data
        return self

    def end_attrs(self, empty):
        self.b += struct.pack("<H", END_OF_LIST) + (b"\xfe" if empty else b"")
        return self


def svg_doc(version, width=None, height=None, percent=False, extra=None, body=True):
    d = Doc(version).raw([0]).attr(89).string("tiny")
    if width is not None:
        d.attr(26).raw([1 if percent else 0]).number(width)
    if height is not None:
        d.attr(27).raw([0]).number(height)
    d.attr(88)
    for v in (0, 0, 64, 48):
        d.number(v)
    if extra:
        extra(d)
    d.end_attrs(False)
    if body:
        d.raw([33]).attr(49).number(4).attr(48).number(4).attr(26).number(20).attr(27).number(10)
        d.attr(0).raw([0, 0x12, 0x34, 0x56, 0]).end_attrs(True)
        d.raw([30]).attr(79).raw(struct.pack("<h", 3)).raw([0, 1, 4]).raw(struct.pack("<h", 4))
        for v in (1, 2, 30, -5):
            d.number(v)
        d.end_attrs(True)
    return d


def make(folder):
    os.makedirs(folder, exist_ok=True)
    files = {}
    for v in range(4):
        files["whole_v%d.svgb" % v] = svg_doc(v, 64, 48).raw([0xFE, 0xFF]).b
    files["fraction_v1.svgb"] = svg_doc(1, 2.5, 0.25).raw([0xFE, 0xFF]).b
    files["percent_v0.svgb"] = svg_doc(0, 100, 50, percent=True).raw([0xFE, 0xFF]).b
    files["no_size_v2.svgb"] = svg_doc(2).raw([0xFE, 0xFF]).b
    # Two visibility values outside the list: recorded, and the document ends well.
    files["enum_records_v3.svgb"] = svg_doc(
        3, 16, 16, extra=lambda d: d.attr(3).raw(struct.pack("<i", 7)).attr(86).raw([5])).raw([0xFE, 0xFF]).b
    # The root's own size, not the nested one's.
    nested = svg_doc(0, 32, 24)
    nested.raw([0]).attr(26).raw([0]).number(8).attr(27).raw([0]).number(8).end_attrs(True)
    files["nested_v0.svgb"] = nested.raw([0xFE, 0xFF]).b
    files["stray_close.svgb"] = svg_doc(0, 10, 10).raw([0xFE, 0xFE, 0xFF]).b
    files["no_end_item.svgb"] = svg_doc(0, 10, 10).raw([0xFE]).b
    files["unsupported_attribute.svgb"] = svg_doc(0, 10, 10, extra=lambda d: d.attr(18)).b
    files["negative_path_count.svgb"] = Doc(0).raw([30]).attr(79).raw(struct.pack("<hh", -1, 0)).b
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
