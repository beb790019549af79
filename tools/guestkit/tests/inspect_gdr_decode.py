#!/usr/bin/env python3
"""An independent decoder of GDR font stores, for checking `tavrin_guestkit
inspect` field by field, and a writer of stores in both forms to check it on.
Standard library only.

  inspect_gdr_decode.py decode FILE
  inspect_gdr_decode.py compare INSPECTOR FILE...
  inspect_gdr_decode.py make DIR
"""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402

UID1, UID2, CHECK = 0x10000037, 0x10000039, 0x47393853
COVERAGE = [((0x0000, 0x024F), 0, 0x1), ((0x1E02, 0x1EF3), 0, 0x1), ((0x0370, 0x03FF), 0, 0x80),
            ((0x0400, 0x04FF), 0, 0x200), ((0x0530, 0x058F), 0, 0x400), ((0x0590, 0x05FF), 0, 0x800),
            ((0x0600, 0x06FF), 0, 0x2000), ((0x0900, 0x097F), 0, 0x8000), ((0x0980, 0x09FF), 0, 0x10000),
            ((0x0A00, 0x0A7F), 0, 0x20000), ((0x0A80, 0x0AFF), 0, 0x40000), ((0x0B00, 0x0B7F), 0, 0x80000),
            ((0x0B80, 0x0BFF), 0, 0x100000), ((0x0C00, 0x0C7F), 0, 0x200000), ((0x0C80, 0x0CFF), 0, 0x400000),
            ((0x0D00, 0x0D7F), 0, 0x800000), ((0x0E00, 0x0E7F), 0, 0x1000000), ((0x0E80, 0x0EFF), 0, 0x2000000),
            ((0x10A0, 0x10FF), 0, 0x8000000), ((0x1100, 0x11FF), 0, 0x10000000), ((0x1100, 0x11FF), 1, 0x100000),
            ((0x2013, 0x204A), 1, 0xFFFE), ((0x30A0, 0x30FF), 1, 0x60000), ((0xAC00, 0xD7AF), 1, 0x100000),
            ((0x3130, 0x318F), 1, 0x100000), ((0xA960, 0xA97F), 1, 0x100000), ((0xD7B0, 0xD7FF), 1, 0x100000),
            ((0x4E00, 0x9FFF), 1, 0x8000000), ((0x3400, 0x4DBF), 1, 0x8000000), ((0xF900, 0xFAFF), 1, 0x8000000),
            ((0x3000, 0x303F), 1, 0x8000000)]
STYLE_WORDS = {"bold": 2, "pb": 2, "b": 2, "italic": 1, "pi": 1, "bi": 3, "plain": 0, "p": 0}


class Reader:
    def __init__(self, b):
        self.b, self.p = b, 0

    def take(self, n):
        if self.p + n > len(self.b):
            raise Refused("short read at %d" % self.p)
        out = self.b[self.p:self.p + n]
        self.p += n
        return out

    def u8(self):
        return self.take(1)[0]

    def s8(self):
        return struct.unpack("<b", self.take(1))[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def string(self):
        first = self.b[self.p] if self.p < len(self.b) else None
        if first is None:
            raise Refused("short read")
        if first & 1 == 0:
            count = self.u8() >> 1
        elif first & 3 == 1:
            count = self.u16() >> 2
        elif first & 7 == 3:
            count = self.u32() >> 3
        else:
            raise Refused("bad count")
        units = count >> 1
        # The compression subset that plain text uses: single bytes in the
        # default window and the switch to UTF-16 big-endian.
        out, unicode_mode = [], False
        while len(out) < units:
            if unicode_mode:
                hi = self.u8()
                if 0xE0 <= hi <= 0xF2:
                    raise Refused("compression tag not decoded here")
                out.append(hi << 8 | self.u8())
                continue
            c = self.u8()
            if c == 0x0F:
                unicode_mode = True
            elif c in (0, 9, 10, 13) or c >= 0x20:
                out.append(c)
            else:
                raise Refused("compression tag not decoded here")
        return "".join(chr(u) for u in out)


def bits_of(data, start):
    """Bits from byte `start` of data, least significant first."""
    return [(data[i >> 3] >> (i & 7)) & 1 for i in range(start * 8, len(data) * 8)]


def number(bits, at, n):
    return sum(bits[at + i] << i for i in range(n))


def decode_rows(bits, at, width, height):
    rows, glyph = 0, [0] * ((max(width, 0) * max(height, 0) + 31) // 32)

    def put(n):
        glyph[n >> 5] |= 1 << (n & 31)
    while rows < height:
        if len(bits) - at < 5:
            raise Refused("group header past the data")
        distinct, count = bits[at], number(bits, at + 1, 4)
        at += 5
        if count == 0 or count > height - rows:
            raise Refused("bad group count")
        stored = count if distinct else 1
        if len(bits) - at < stored * width:
            raise Refused("rows past the data")
        for r in range(stored):
            for x in range(width):
                if bits[at + r * width + x]:
                    for c in range(1 if distinct else count):
                        put((rows + r + c) * width + x)
        at += stored * width
        rows += count
    return glyph


def section(r, first, last, table, default, inline):
    if last < first:
        raise Refused("last code below first")
    n = last - first + 1
    if r.u32() != n:
        raise Refused("entry count")
    base = len(table)
    offsets = []
    for _ in range(n):
        offsets.append(r.u16())
        if inline:
            table.append(tuple(r.s8() for _ in range(5)))
            r.u8()
    data = r.take(r.u32())
    chars = []
    for i, o in enumerate(offsets):
        if o >= (0xFFFF if inline else 0x7FFF):
            chars.append((True, [0] * ((max(default[3], 0) * max(default[1], 0) + 31) // 32)))
            continue
        if o >= len(data):
            raise Refused("offset past the data")
        bits = bits_of(data, o)
        if inline:
            metric, at = table[base + i], 0
        else:
            wide = bits[0]
            n_bits = 15 if wide else 7
            if len(bits) < 1 + n_bits:
                raise Refused("index past the data")
            index = number(bits, 1, n_bits)
            if index >= len(table):
                raise Refused("metric index")
            metric, at = table[index], 1 + n_bits
        width = metric[3] - metric[2] - metric[4]
        if width < 0:
            raise Refused("negative width")
        chars.append((False, decode_rows(bits, at, width, max(metric[1], 0))))
    return chars


def prefix_of(names):
    if len(names) < 2:
        return ""
    first, prefix = names[0], ""
    j = 1
    while j < len(first) - 1:
        cand = first[:j]
        if any(n[:j].lower() != cand.lower() for n in names[1:]):
            break
        prefix = cand
        j += 1
    return prefix


def name_style(name, prefix):
    digits = [i for i, c in enumerate(name) if "0" <= c <= "9"]
    if not digits:
        return 0
    d, start = digits[0], min(len(prefix), len(name))
    word = name[start:] if d < start else name[start:d]
    return STYLE_WORDS.get(word.lower(), 0)


def fnv1a64(words):
    h = 0xCBF29CE484222325
    for w in words:
        for c in struct.pack("<I", w):
            h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "0x%016x" % h


def decode_bytes(b):
    r = Reader(b)
    uid1, uid2, uid3, check = r.u32(), r.u32(), r.u32(), r.u32()
    if uid1 != UID1 or uid2 != UID2 or check != CHECK:
        raise Refused("UIDs or check word")
    words = [r.u32() for _ in range(5)]
    inline = words[1] == 40
    for _ in range(r.u32()):
        r.string()
    bitmaps = []
    for _ in range(r.u32()):
        uid = r.u32()
        italic, bold, _factor, height, ascent, _maxw, maxnorm = r.take(7)
        r.u32()
        if not inline:
            r.u32(), r.u32()
        sections = [(r.u16(), r.u16(), r.u32(), r.u32())[:2] for _ in range(r.u32())]
        bitmaps.append(dict(uid=uid, italic=italic, bold=bold, height=height, ascent=ascent,
                            default=(ascent, height, 0, maxnorm, 0), sections=sections))
    faces = []
    for _ in range(r.u32()):
        name, flags = r.string(), r.u8()
        faces.append(dict(name=name, flags=flags, uids=[(r.u32(), r.take(2))[0] for _ in range(r.u32())]))
    prefix = prefix_of([f["name"] for f in faces])
    for bm in bitmaps:
        for first, last in bm["sections"]:
            if last < first:
                raise Refused("last code below first")
        table = [] if inline else [tuple(r.s8() for _ in range(5)) for _ in range(r.u32())]
        chars, cov = [], [0, 0]
        for first, last in bm["sections"]:
            chars += section(r, first, last, table, bm["default"], inline)
            for (lo, hi), word, bits in COVERAGE:
                if first <= hi and last >= lo:
                    cov[word] |= bits
        bm["chars"], bm["coverage"] = chars, cov
    by_uid = {}
    for bm in sorted(bitmaps, key=lambda x: x["uid"]):
        by_uid.setdefault(bm["uid"], bm)
    out = []
    for f in faces:
        fonts, style = [], 0
        for uid in f["uids"]:
            if uid not in by_uid:
                raise Refused("typeface names a missing UID")
            bm = by_uid[uid]
            style |= (2 if bm["bold"] else 0) | (1 if bm["italic"] else 0)
            fonts.append({"uid": uid, "uid_hex": "0x%08x" % uid, "height": bm["height"], "ascent": bm["ascent"],
                          "bold": bm["bold"] != 0, "italic": bm["italic"] != 0, "sections": len(bm["sections"]),
                          "glyphs": len(bm["chars"]), "absent": sum(1 for a, _ in bm["chars"] if a),
                          "coverage0": bm["coverage"][0], "coverage1": bm["coverage"][1],
                          "glyphs_fnv1a64": fnv1a64([w for _, g in bm["chars"] for w in g])})
        if prefix:
            style |= name_style(f["name"], prefix)
        out.append({"name": f["name"], "flags": f["flags"], "style": style, "fonts": fonts})
    return {"kind": "gdr", "uid3": uid3, "uid3_hex": "0x%08x" % uid3, "format": words[1], "prefix": prefix,
            "typefaces": out}


def decode(path):
    return read_or_refusal(path, "gdr", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


# --- writer -----------------------------------------------------------------

class Bits:
    def __init__(self):
        self.bits = []

    def put(self, v, n):
        self.bits += [(v >> i) & 1 for i in range(n)]

    def bytes(self):
        b = bytearray((len(self.bits) + 7) // 8)
        for i, v in enumerate(self.bits):
            b[i >> 3] |= v << (i & 7)
        return bytes(b)


def encode_rows(w, rows, width):
    """Runs of equal rows as repeated groups, others one distinct group each."""
    i = 0
    while i < len(rows):
        run = 1
        while i + run < len(rows) and run < 15 and rows[i + run] == rows[i]:
            run += 1
        w.put(0 if run > 1 else 1, 1)
        w.put(run if run > 1 else 1, 4)
        w.put(rows[i], width)
        i += run


def string(s):
    return bytes([len(s) * 4]) + s.encode("ascii")


def store(fmt, rng, faces, bitmaps):
    """bitmaps: (uid, bold, italic, [(first, last)]); random glyphs, some absent."""
    inline = fmt == 40
    out = struct.pack("<9I", UID1, UID2, 0, CHECK, 0, fmt, 0, 0, 0) + struct.pack("<I", 1) + string("made")
    out += struct.pack("<I", len(bitmaps))
    for uid, bold, italic, secs in bitmaps:
        out += struct.pack("<IBBBBBBBI", uid, italic, bold, 1, 14, 11, 12, 9, 0)
        if not inline:
            out += struct.pack("<II", 0, 0)
        out += struct.pack("<I", len(secs)) + b"".join(struct.pack("<HHII", a, z, 0, 0) for a, z in secs)
    out += struct.pack("<I", len(faces))
    for name, uids in faces:
        out += string(name) + bytes([1]) + struct.pack("<I", len(uids)) + b"".join(
            struct.pack("<IH", u, 0) for u in uids)
    for _uid, _b, _i, secs in bitmaps:
        table, body = [], b""
        # Metric-table form: enough leading metrics that 15-bit indexes appear.
        if not inline:
            table = [(1, 1, 0, 1 + i % 50, 0) for i in range(rng.choice([3, 200]))]
        for first, last in secs:
            entries, data = b"", b""
            for _code in range(first, last + 1):
                if rng.random() < 0.15:
                    entries += struct.pack("<H", 0xFFFF if inline else 0x7FFF) + (b"\0" * 6 if inline else b"")
                    continue
                width, height = rng.randint(0, 12), rng.randint(0, 30)
                metric = (height - 2, height, 1, width + 1, 0)
                rows, row = [], rng.getrandbits(max(width, 1)) & ((1 << width) - 1)
                for _ in range(height):
                    if rng.random() < 0.6:
                        row = rng.getrandbits(max(width, 1)) & ((1 << width) - 1)
                    rows.append(row)
                w = Bits()
                if not inline:
                    table.append(metric)
                    index = len(table) - 1
                    w.put(1 if index > 127 else 0, 1)
                    w.put(index, 15 if index > 127 else 7)
                encode_rows(w, rows, width)
                entries += struct.pack("<H", len(data))
                if inline:
                    entries += struct.pack("<5bB", *metric, 0)
                data += w.bytes()
            body += struct.pack("<I", last - first + 1) + entries + struct.pack("<I", len(data)) + data
        if not inline:
            out += struct.pack("<I", len(table)) + b"".join(struct.pack("<5b", *m) for m in table)
        out += body
    return out


def make(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(28)
    bitmaps = [(0x10000200, 0, 0, [(0x20, 0x7E), (0x400, 0x45F)]), (0x10000100, 1, 0, [(0x41, 0x5A)]),
               (0x90000000, 0, 1, [(0x3000, 0x3010)])]
    faces = [("Latin12", [0x10000200]), ("LatinBold12", [0x10000100, 0x10000200]), ("LatinBI12", [0x90000000])]
    files = {}
    for fmt in (40, 42):
        files["format%d.gdr" % fmt] = store(fmt, rng, faces, bitmaps)
    files["missing_uid.gdr"] = store(42, rng, [("Sans", [0x10000200, 0x1234])], bitmaps[:1])
    files["cut.gdr"] = store(40, rng, faces, bitmaps)[:-3]
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
