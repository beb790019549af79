#!/usr/bin/env python3
"""An independent decoder of TrueType and OpenType fonts and collections, for
checking `tavrin_guestkit inspect` field by field: the table directory, what
the stb_truetype adapter reads of each face (names, em, glyph count, the
character map it picks and a few of its answers, the outline kind) and
whether each adapter takes the face, with the stb adapter's reason when it
does not. Standard library only.

  inspect_ttf_decode.py decode FILE
  inspect_ttf_decode.py compare INSPECTOR FILE...
  inspect_ttf_decode.py make DIR
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import compare as shared_compare, run_tool, write_files  # noqa: E402

SAMPLE_CODES = (0x20, 0x41, 0x4D, 0x61, 0x69, 0xE9, 0x20AC, 0x4E2D, 0x1F600)
FACE_LIMIT = 256
# FreeType's own error text is its business: any text stands for a refusal.
ANY_TEXT = "<any FreeType error>"

TTCF, OTTO = 0x74746366, 0x4F54544F
SFNT_VERSIONS = (0x00010000, OTTO, 0x74727565, 0x74797031)  # 1.0, OTTO, true, typ1


class Data:
    """Big-endian reads that answer 0 past the end, as a bounded reader."""

    def __init__(self, b):
        self.b = b
        self.n = len(b)

    def u8(self, o):
        return self.b[o] if 0 <= o < self.n else 0

    def u16(self, o):
        return struct.unpack_from(">H", self.b, o)[0] if 0 <= o and o + 2 <= self.n else 0

    def s16(self, o):
        v = self.u16(o)
        return v - 0x10000 if v >= 0x8000 else v

    def u32(self, o):
        return struct.unpack_from(">I", self.b, o)[0] if 0 <= o and o + 4 <= self.n else 0


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 0x80000000 else v


# --- the face list and the directory --------------------------------------------

def face_offsets(d):
    """Where each face stb_truetype counts starts."""
    version = d.u32(0)
    if d.n >= 4 and version in SFNT_VERSIONS or d.b[:4] == b"1\0\0\0":
        return [0]
    if d.n >= 12 and version == TTCF and d.u32(4) in (0x00010000, 0x00020000):
        count = min(d.u32(8), (d.n - 12) // 4)
        return [d.u32(12 + 4 * i) for i in range(count)]
    return []


def directory(d, base):
    if base < 0 or base + 12 > d.n:
        return []
    out = []
    for i in range(d.u16(base + 4)):
        record = base + 12 + 16 * i
        if record + 16 > d.n:
            break
        out.append({"tag": d.b[record:record + 4].decode("latin-1"), "offset": d.u32(record + 8),
                    "length": d.u32(record + 12)})
    return out


def first_table(tables, tag):
    """The first record with the tag, as both readers look tables up; none
    for one at offset 0."""
    for t in tables:
        if t["tag"] == tag:
            return t if t["offset"] else None
    return None


# --- the stb adapter's checks ----------------------------------------------------

class Refusal(Exception):
    pass


def chosen_map(d, cmap):
    """The last encoding record of a platform stb_truetype reads."""
    chosen = 0
    for i in range(d.u16(cmap + 2)):
        record = cmap + 4 + 8 * i
        platform, encoding = d.u16(record), d.u16(record + 2)
        if platform == 0 or (platform == 3 and encoding in (1, 10)):
            chosen = cmap + d.u32(record + 4)
    return chosen


def map_fits(d, begin, end, chosen, glyphs):
    def inside(at, length):
        return begin <= at <= end and length <= end - at

    if not inside(chosen, 4):
        return False
    fmt = d.u16(chosen)
    if fmt == 0:
        length = d.u16(chosen + 2)
        if length < 6 or not inside(chosen, length):
            return False
        return all(d.u8(chosen + 6 + i) < glyphs for i in range(length - 6))
    if fmt == 6:
        if not inside(chosen, 10):
            return False
        count = d.u16(chosen + 8)
        return inside(chosen, 10 + 2 * count) and all(d.u16(chosen + 10 + 2 * i) < glyphs for i in range(count))
    if fmt in (12, 13):
        if not inside(chosen, 16):
            return False
        groups = d.u32(chosen + 12)
        if not inside(chosen, 16 + 12 * groups):
            return False
        for i in range(groups):
            first, last, glyph = (d.u32(chosen + 16 + 12 * i + 4 * k) for k in range(3))
            if (glyph + last - first if fmt == 12 and last >= first else glyph) >= glyphs:
                return False
        return True
    if fmt != 4 or not inside(chosen, 14):
        return False
    segments = d.u16(chosen + 6) >> 1
    search_range = d.u16(chosen + 8) >> 1
    selector = d.u16(chosen + 10)
    reach = d.u16(chosen + 12) >> 1
    if segments == 0 or not inside(chosen, 16 + 8 * segments):
        return False
    step = search_range
    for _ in range(selector):
        if step == 0:
            break
        step >>= 1
        reach += step
    if reach >= segments:
        return False
    ends = chosen + 14
    starts = ends + 2 * segments + 2
    deltas = starts + 2 * segments
    offsets = deltas + 2 * segments
    for i in range(segments):
        last, first = d.u16(ends + 2 * i), d.u16(starts + 2 * i)
        if first > last:
            continue
        offset = d.u16(offsets + 2 * i)
        if offset == 0:
            low = (first + d.u16(deltas + 2 * i)) & 0xFFFF
            if low + last - first > 0xFFFF or low + last - first >= glyphs:
                return False
            continue
        array = offsets + 2 * i + offset
        if not inside(array, 2 * (last - first + 1)):
            return False
        if any(d.u16(array + 2 * k) >= glyphs for k in range(last - first + 1)):
            return False
    return True


MAX_DEPTH = 8
MAX_POINTS = 1 << 18


def simple_points(d, at, end, contours):
    def holds(o, n):
        return at <= o <= end and n <= end - o

    if not holds(at + 10, 2 * contours + 2):
        return None
    previous = 0
    for c in range(contours):
        last = d.u16(at + 10 + 2 * c)
        if c and last <= previous:
            return None
        previous = last
    count = previous + 1
    single_last = count == 1 if contours == 1 else previous == d.u16(at + 10 + 2 * (contours - 2)) + 1
    p = at + 12 + 2 * contours + d.u16(at + 10 + 2 * contours)
    flags, flag, repeat = [], 0, 0
    for _ in range(count):
        if repeat == 0:
            if not holds(p, 1):
                return None
            flag = d.u8(p)
            p += 1
            if flag & 8:
                if not holds(p, 1):
                    return None
                repeat = d.u8(p)
                p += 1
        else:
            repeat -= 1
        flags.append(flag)
    if single_last and not flags[-1] & 1:
        return None
    size = sum((1 if f & 2 else 0 if f & 16 else 2) + (1 if f & 4 else 0 if f & 32 else 2) for f in flags)
    return count if holds(p, size) else None


def outlines_fit(d, glyf_begin, glyf_end, starts):
    glyphs = len(starts) - 1
    state = [0] * glyphs  # 0 unseen, 1 open, 2 done
    points = [0] * glyphs
    depths = [0] * glyphs

    def check(g, level):
        if level > MAX_DEPTH:
            return False
        if state[g] == 2:
            return True
        if state[g] == 1:
            return False
        at, end = glyf_begin + starts[g], glyf_begin + starts[g + 1]
        if at == end:
            state[g] = 2
            return True
        if end < at or not (glyf_begin <= at and at + 10 <= glyf_end) or end > glyf_end:
            return False
        if d.s16(at + 2) > d.s16(at + 6) or d.s16(at + 4) > d.s16(at + 8):
            return False
        contours = d.s16(at)
        if contours >= 0:
            count = 0 if contours == 0 else simple_points(d, at, end, contours)
            if count is None:
                return False
            points[g], state[g] = count, 2
            return True
        state[g] = 1
        p, total, depth, more = at + 10, 0, 0, True
        while more:
            if not (p + 4 <= end):
                return False
            flags, component = d.u16(p), d.u16(p + 2)
            if not flags & 2 or component >= glyphs:
                return False
            length = 4 + (4 if flags & 1 else 2) + (2 if flags & 8 else 4 if flags & 64 else 8 if flags & 128 else 0)
            if p + length > end or not check(component, level + 1):
                return False
            total += points[component]
            depth = max(depth, depths[component] + 1)
            if total > MAX_POINTS or depth > MAX_DEPTH:
                return False
            p += length
            more = bool(flags & 32)
        points[g], depths[g], state[g] = total, depth, 2
        return True

    sys.setrecursionlimit(max(sys.getrecursionlimit(), 200))
    return all(check(g, 0) for g in range(glyphs))


class CffWalk:
    """The index walk over the CFF table alone; any step out marks it over."""

    def __init__(self, b, size):
        self.b, self.size, self.cursor, self.over = b, size, 0, False

    def get(self, n):
        v = 0
        for _ in range(n):
            if self.cursor >= self.size:
                self.over = True
                return 0
            v = (v << 8) | self.b[self.cursor]
            self.cursor += 1
        return v

    def seek(self, at):
        if at < 0 or at > self.size:
            self.over, at = True, self.size
        self.cursor = at

    def index(self):
        start = self.cursor
        count = self.get(2)
        if count:
            offsize = self.get(1)
            if not 1 <= offsize <= 4:
                self.over = True
                return b""
            self.seek(self.cursor + offsize * count)
            step = s32(self.get(offsize) - 1)
            self.seek(self.cursor + step)
        return b"" if self.over else self.b[start:self.cursor]


def cff_operand(b, at):
    """A DICT operand as stb_truetype reads it: (value, next position)."""
    b0 = b[at] if at < len(b) else 0
    at += 1
    if 32 <= b0 <= 246:
        return b0 - 139, at
    if 247 <= b0 <= 250:
        return (b0 - 247) * 256 + (b[at] if at < len(b) else 0) + 108, at + 1
    if 251 <= b0 <= 254:
        return -(b0 - 251) * 256 - (b[at] if at < len(b) else 0) - 108, at + 1
    if b0 == 28:
        return int.from_bytes(b[at:at + 2].ljust(2, b"\0"), "big"), at + 2
    if b0 == 29:
        return int.from_bytes(b[at:at + 4].ljust(4, b"\0"), "big"), at + 4
    return 0, at


def cff_dict(b):
    """Operator -> operands of a DICT (first occurrence), as u32 values."""
    out, at = {}, 0
    while at < len(b):
        operands = []
        while at < len(b) and b[at] >= 28:
            if b[at] == 30:
                at += 1
                while at < len(b):
                    v = b[at]
                    at += 1
                    if v & 0xF == 0xF or v >> 4 == 0xF:
                        break
                operands.append(0)
            else:
                v, at = cff_operand(b, at)
                operands.append(v & 0xFFFFFFFF)
        op = b[at] if at < len(b) else 0
        at += 1
        if op == 12:
            op = 0x100 | (b[at] if at < len(b) else 0)
            at += 1
        out.setdefault(op, operands)
    return out


def index_item(index, i):
    count = int.from_bytes(index[0:2], "big")
    offsize = index[2]
    base = 3 + i * offsize
    start = int.from_bytes(index[base:base + offsize], "big")
    end = int.from_bytes(index[base + offsize:base + 2 * offsize], "big")
    o, s = 2 + (count + 1) * offsize + start, end - start
    if o < 0 or s < 0 or o > len(index) or s > len(index) - o:
        return b""
    return index[o:o + s]


def cff_top(cff):
    """The top DICT of the table, or None when the walk to it leaves it."""
    w = CffWalk(cff, len(cff))
    w.seek(2)
    w.seek(w.get(1))
    w.index()
    top_index = w.index()
    w.index()
    w.index()
    if w.over or len(top_index) < 3 or int.from_bytes(top_index[0:2], "big") == 0:
        return None, w
    return cff_dict(index_item(top_index, 0)), w


def cff_fits(cff):
    top, w = cff_top(cff[:512 * 1024 * 1024])
    if top is None:
        return False
    size = w.size

    def first(op, default=0):
        v = top.get(op, [])
        return v[0] if v else default

    charstrings, fdarray, fdselect = first(17), first(0x124), first(0x125)
    private = top.get(18, [])
    private_size = s32(private[0]) if len(private) > 0 else 0
    private_at = s32(private[1]) if len(private) > 1 else 0
    if private_at > 0 and private_size > 0:
        if private_at > size or private_size > size - private_at:
            return False
        subrs = cff_dict(cff[private_at:private_at + private_size]).get(19, [0])
        subrs = subrs[0] if subrs else 0
        if subrs:
            w.seek(s32(private_at + subrs))
            w.index()
    if fdarray:
        w.seek(s32(fdarray))
        w.index()
        if s32(fdselect) > size:
            return False
    if charstrings:
        w.seek(s32(charstrings))
        w.index()
    return not w.over


def dict_value(top, op, default=0):
    values = top.get(op) or [default]
    return values[0]


def stb_init_refuses(d, tables, cff_span):
    """What stbtt_InitFont itself turns down once the checks pass."""
    if first_table(tables, "glyf") is None:
        if cff_span is None:
            return True
        top, _ = cff_top(d.b[cff_span[0]:cff_span[1]])
        if top is None or dict_value(top, 0x106, 2) != 2 or dict_value(top, 17) == 0:
            return True
        if dict_value(top, 0x124) and not dict_value(top, 0x125):
            return True
    cmap = first_table(tables, "cmap")
    return chosen_map(d, cmap["offset"]) == 0


def stb_refusal(d, base):
    """The stb adapter's reason for turning the face down, or None."""
    if base < 0 or base + 12 > d.n:
        return "the face starts past the data"
    count = d.u16(base + 4)
    if base + 12 + 16 * count > d.n:
        return "the table directory runs past the data"
    tables = directory(d, base)

    def span(tag, least):
        t = first_table(tables, tag)
        if t is None or t["length"] < least or t["offset"] + t["length"] > d.n:
            return None
        return t

    cmap, head, hhea, maxp, hmtx = span("cmap", 4), span("head", 54), span("hhea", 36), span("maxp", 6), \
        span("hmtx", 0)
    if not (cmap and head and hhea and maxp and hmtx):
        return "a table it needs (cmap, head, hhea, maxp, hmtx) is missing, short or past the data"
    c, cl = cmap["offset"], cmap["length"]
    encodings = d.u16(c + 2)
    if 4 + 8 * encodings > cl:
        return "the character map's encoding records run past its table"
    if any(d.u32(c + 8 + 8 * i) >= cl for i in range(encodings)):
        return "a character map subtable starts past its table"
    if d.s16(hhea["offset"] + 4) - d.s16(hhea["offset"] + 6) <= 0:
        return "the ascender is not above the descender"
    glyphs = d.u16(maxp["offset"] + 4)
    long_metrics = d.u16(hhea["offset"] + 34)
    if long_metrics == 0 or long_metrics > glyphs or hmtx["length"] < 4 * long_metrics + 2 * (glyphs - long_metrics):
        return "the horizontal metrics do not cover the glyphs"
    chosen = chosen_map(d, c)
    if chosen and not map_fits(d, c, c + cl, chosen, glyphs):
        return "the chosen character map reads past its subtable or names glyphs past the count"
    glyf = first_table(tables, "glyf")
    cff_span = None
    if glyf is not None:
        loca = span("loca", 0)
        if loca is None or glyf["offset"] + glyf["length"] > d.n:
            return "loca is missing or glyf runs past the data"
        loca_format = d.u16(head["offset"] + 50)
        if loca_format <= 1:
            entry = 4 if loca_format == 1 else 2
            if loca["length"] < (glyphs + 1) * entry:
                return "loca is shorter than the glyph count"
            starts = [d.u32(loca["offset"] + 4 * g) if entry == 4 else 2 * d.u16(loca["offset"] + 2 * g)
                      for g in range(glyphs + 1)]
            if any(s > glyf["length"] for s in starts):
                return "loca points past glyf"
            if not outlines_fit(d, glyf["offset"], glyf["offset"] + glyf["length"], starts):
                return "an outline reads outside its glyph, or its components nest too deep"
    else:
        cff = first_table(tables, "CFF ")
        if cff is not None:
            if cff["offset"] + cff["length"] > d.n or not cff_fits(d.b[cff["offset"]:cff["offset"] + cff["length"]]):
                return "the CFF walk reads past its table"
            cff_span = (cff["offset"], cff["offset"] + cff["length"])
    if stb_init_refuses(d, tables, cff_span):
        return "stb_truetype refuses the face"
    return None


# --- what stb reads of a face it takes -------------------------------------------

def stb_name(d, tables, name_id):
    t = first_table(tables, "name")
    if t is None or t["length"] < 6 or t["offset"] + t["length"] > d.n or \
            6 + 12 * d.u16(t["offset"] + 2) > t["length"]:
        return ""
    nm = t["offset"]
    storage = nm + d.u16(nm + 4)
    for i in range(d.u16(nm + 2)):
        loc = nm + 6 + 12 * i
        if (d.u16(loc), d.u16(loc + 2), d.u16(loc + 4), d.u16(loc + 6)) == (3, 1, 0x409, name_id):
            length, start = d.u16(loc + 8), storage + d.u16(loc + 10)
            if length <= 0 or start + length > d.n:
                return ""
            units = [d.u16(start + k) for k in range(0, length - 1, 2)][:32]
            return struct.pack(">%dH" % len(units), *units).decode("utf-16-be", "surrogatepass")
    return ""


def stb_glyph(d, index_map, glyphs, code):
    fmt = d.u16(index_map)
    g = 0
    if fmt == 0:
        if code < d.u16(index_map + 2) - 6:
            g = d.u8(index_map + 6 + code)
    elif fmt == 6:
        first, count = d.u16(index_map + 6), d.u16(index_map + 8)
        if first <= code < first + count:
            g = d.u16(index_map + 10 + 2 * (code - first))
    elif fmt == 4 and code <= 0xFFFF:
        segments = d.u16(index_map + 6) >> 1
        search_range = d.u16(index_map + 8) >> 1
        selector = d.u16(index_map + 10)
        shift = d.u16(index_map + 12) >> 1
        ends = index_map + 14
        search = ends
        if code >= d.u16(search + 2 * shift):
            search += 2 * shift
        search -= 2
        while selector:
            search_range >>= 1
            if code > d.u16(search + 2 * search_range):
                search += 2 * search_range
            selector -= 1
        search += 2
        item = (search - ends) >> 1
        start, last = d.u16(ends + 2 * segments + 2 + 2 * item), d.u16(ends + 2 * item)
        if start <= code <= last:
            offset = d.u16(ends + 6 * segments + 2 + 2 * item)
            if offset == 0:
                g = (code + d.s16(ends + 4 * segments + 2 + 2 * item)) & 0xFFFF
            else:
                g = d.u16(offset + 2 * (code - start) + ends + 6 * segments + 2 + 2 * item)
    elif fmt in (12, 13):
        low, high = 0, d.u32(index_map + 12)
        while low < high:
            mid = low + ((high - low) >> 1)
            group = index_map + 16 + 12 * mid
            first, last = d.u32(group), d.u32(group + 4)
            if code < first:
                high = mid
            elif code > last:
                low = mid + 1
            else:
                g = d.u32(group + 8) + (code - first if fmt == 12 else 0)
                break
    return g if g < glyphs else 0


def stb_face(d, base):
    refusal = stb_refusal(d, base)
    if refusal is not None:
        return {"accepted": False, "refusal": refusal}
    tables = directory(d, base)
    head = first_table(tables, "head")["offset"]
    glyphs = d.u16(first_table(tables, "maxp")["offset"] + 4)
    index_map = chosen_map(d, first_table(tables, "cmap")["offset"])
    style = d.u16(head + 44)
    return {"accepted": True, "name": stb_name(d, tables, 4), "family": stb_name(d, tables, 1),
            "bold": bool(style & 1), "italic": bool(style & 2), "units_per_em": d.u16(head + 18),
            "glyphs": glyphs, "cmap_offset": index_map, "cmap_format": d.u16(index_map),
            "outlines": "glyf" if first_table(tables, "glyf") else "cff",
            "mappings": [{"code": c, "glyph": stb_glyph(d, index_map, glyphs, c)} for c in SAMPLE_CODES]}


# --- FreeType, as far as this decoder models it ----------------------------------

def ft_name(d, tables, name_id):
    """FreeType's pick among the name records and its ASCII rendering."""
    t = first_table(tables, "name")
    if t is None or t["offset"] + 6 > d.n:
        return None
    nm, limit = t["offset"], t["offset"] + t["length"]
    storage = nm + d.u16(nm + 4)
    records = []
    for i in range(d.u16(nm + 2)):
        loc = nm + 6 + 12 * i
        if loc + 12 > limit:
            break
        platform, encoding, language, nid, length, offset = (d.u16(loc + 2 * k) for k in range(6))
        if storage + offset + length > limit:
            length = 0
        records.append((platform, encoding, language, nid, length, storage + offset))
    win = apple_english = apple_roman = unicode = None
    english = False
    for n, (platform, encoding, language, nid, length, _) in enumerate(records):
        if nid != name_id or length == 0:
            continue
        if platform in (0, 2):
            unicode = n
        elif platform == 1:
            if language == 0:
                apple_english = n
            elif encoding == 0:
                apple_roman = n
        elif platform == 3 and (win is None or language & 0x3FF == 9) and encoding in (0, 1, 10):
            english, win = language & 0x3FF == 9, n
    apple = apple_english if apple_english is not None else apple_roman
    if win is not None and not (apple is not None and not english):
        pick, wide = win, True
    elif apple is not None:
        pick, wide = apple, False
    elif unicode is not None:
        pick, wide = unicode, True
    else:
        return None
    _, _, _, _, length, start = records[pick]
    codes = [d.u16(start + k) for k in range(0, length - 1, 2)] if wide else list(d.b[start:start + length])
    text = ""
    for code in codes:
        if code == 0:
            break
        text += chr(code) if 32 <= code <= 127 else "?"
    return text


def ft_names(d, tables):
    os2 = first_table(tables, "OS/2")
    wws = os2 is not None and d.u16(os2["offset"] + 62) & 256
    order_family = (16, 1) if wws else (21, 16, 1)
    order_style = (17, 2) if wws else (22, 17, 2)

    def first_of(ids):
        for i in ids:
            v = ft_name(d, tables, i)
            if v is not None:
                return v
        return None

    return first_of(order_family) or "", first_of(order_style) or ""


def ft_face(d, base):
    """FreeType takes a face whose tables it needs are there and whose CFF
    indexes stay inside the file; the adapter then drops TrueType faces
    whose counts disagree."""
    tables = directory(d, base)
    within = {t["tag"]: t for t in reversed(tables) if t["offset"] and t["offset"] + t["length"] <= d.n}
    if not all(tag in within for tag in ("head", "maxp", "hhea")):
        return {"accepted": False, "refusal": ANY_TEXT}
    head, maxp, hhea = within["head"]["offset"], within["maxp"]["offset"], within["hhea"]["offset"]
    glyphs = d.u16(maxp + 4)
    if "glyf" not in within:
        cff = within.get("CFF ")
        if cff is None:
            return {"accepted": False, "refusal": ANY_TEXT}
        top, w = cff_top(d.b[cff["offset"]:])
        charstrings = dict_value(top, 17) if top else 0
        w.seek(charstrings)
        count = w.get(2)
        w.seek(charstrings)
        w.index()
        if top is None or w.over:
            return {"accepted": False, "refusal": ANY_TEXT}
        glyphs = count
    else:
        long_metrics = d.u16(hhea + 34)
        loca_entry = 4 if d.s16(head + 50) != 0 else 2
        length = lambda tag: within[tag]["length"] if tag in within else 0  # noqa: E731
        if glyphs < long_metrics:
            return {"accepted": False, "refusal": "hhea counts more metrics than maxp counts glyphs"}
        if length("loca") < (glyphs + 1) * loca_entry:
            return {"accepted": False, "refusal": "loca is shorter than the glyph count"}
        if length("hmtx") < 2 * glyphs + 2 * long_metrics:
            return {"accepted": False, "refusal": "the horizontal metrics do not cover the glyphs"}
    family, style = ft_names(d, tables)
    return {"accepted": True, "family": family, "style": style, "units_per_em": d.u16(head + 18), "glyphs": glyphs}


# --- the whole file ---------------------------------------------------------------

def decode_bytes(b):
    d = Data(b)
    offsets = face_offsets(d)
    stb = [stb_face(d, o) for o in offsets]
    ft = [ft_face(d, o) for o in offsets]
    if not any(f["accepted"] for f in stb) and not any(f["accepted"] for f in ft):
        why = stb[0]["refusal"] if stb else "not a TrueType or OpenType file"
        return {"kind": "ttf", "error": "stb_truetype: " + why}
    faces = [{"offset": o, "tables": directory(d, o), "stb": s, "freetype": f}
             for o, s, f in list(zip(offsets, stb, ft))[:FACE_LIMIT]]
    return {"kind": "ttf", "collection": d.u32(0) == TTCF, "face_count": len(offsets), "freetype_error": None,
            "faces": faces}


def decode(path):
    with open(path, "rb") as f:
        return decode_bytes(f.read())


def freetype_texts(expected, got):
    """FreeType's own error texts are not decoded here: any stands where the
    decoder expects FreeType to refuse a face."""
    for face, want in zip(got.get("faces", []), expected.get("faces", [])):
        ft = face.get("freetype") or {}
        if ft.get("refusal") and (want["freetype"] or {}).get("refusal") == ANY_TEXT:
            ft["refusal"] = ANY_TEXT


def compare(inspector, paths):
    return shared_compare(inspector, paths, decode_file=decode, refusals=True, refusal_texts=("ttf",),
                          adjust=freetype_texts)


# --- writers ----------------------------------------------------------------------

def sfnt(version, tables):
    """A face of the given tables, in tag order, each on a 4-byte boundary."""
    tags = sorted(tables)
    out = bytearray(struct.pack(">IHHHH", version, len(tags), 0, 0, 0))
    at = 12 + 16 * len(tags)
    body = bytearray()
    for tag in tags:
        data = tables[tag]
        out += tag.encode("latin-1") + struct.pack(">III", 0, at + len(body), len(data))
        body += data + bytes((4 - len(data) % 4) % 4)
    return bytes(out + body)


def collection(faces):
    """A collection whose faces' table offsets are moved to their place."""
    out = bytearray(b"ttcf" + struct.pack(">II", 0x00010000, len(faces)) + bytes(4 * len(faces)))
    for i, face in enumerate(faces):
        while len(out) % 4:
            out.append(0)
        base = len(out)
        struct.pack_into(">I", out, 12 + 4 * i, base)
        face = bytearray(face)
        for k in range(struct.unpack_from(">H", face, 4)[0]):
            record = 12 + 16 * k
            struct.pack_into(">I", face, record + 8, struct.unpack_from(">I", face, record + 8)[0] + base)
        out += face
    return bytes(out)


def name_table(family, style):
    records = [(1, family), (2, style), (4, family + " " + style)]
    storage = bytearray()
    out = bytearray(struct.pack(">HHH", 0, len(records), 6 + 12 * len(records)))
    for nid, text in records:
        data = text.encode("utf-16-be")
        out += struct.pack(">HHHHHH", 3, 1, 0x409, nid, len(data), len(storage))
        storage += data
    return bytes(out + storage)


def cmap_format4(segments):
    """segments: (first, last, delta or glyph list)."""
    segments = list(segments) + [(0xFFFF, 0xFFFF, 1)]
    n = len(segments)
    ends = b"".join(struct.pack(">H", s[1]) for s in segments)
    starts = b"".join(struct.pack(">H", s[0]) for s in segments)
    deltas, offsets, arrays = b"", b"", b""
    for i, (first, last, value) in enumerate(segments):
        if isinstance(value, list):
            deltas += struct.pack(">h", 0)
            offsets += struct.pack(">H", 2 * (n - i) + len(arrays))
            arrays += b"".join(struct.pack(">H", g) for g in value)
        else:
            deltas += struct.pack(">H", value & 0xFFFF)
            offsets += struct.pack(">H", 0)
    selector = n.bit_length() - 1
    search = 2 * (1 << selector)
    body = struct.pack(">HHHH", 2 * n, search, selector, 2 * n - search) + ends + b"\0\0" + starts + deltas + \
        offsets + arrays
    return struct.pack(">HHH", 4, 6 + len(body), 0) + body


def cmap_format12(groups):
    body = b"".join(struct.pack(">III", *g) for g in groups)
    return struct.pack(">HHIII", 12, 0, 16 + len(body), 0, len(groups)) + body


def cmap_table(subtables):
    """subtables: (platform, encoding, bytes)."""
    out = bytearray(struct.pack(">HH", 0, len(subtables)))
    at = 4 + 8 * len(subtables)
    body = bytearray()
    for platform, encoding, data in subtables:
        out += struct.pack(">HHI", platform, encoding, at + len(body))
        body += data
    return bytes(out + body)


def head_table(units, bold=False, loca_format=0):
    return struct.pack(">IIIIHH16shhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0, units, bytes(16),
                       0, -200, 600, 800, 1 if bold else 0, 8, 2, loca_format, 0)


def hhea_table(long_metrics):
    return struct.pack(">Ihhh H hhh hhh hhhhh H", 0x00010000, 800, -200, 0, 600, 0, 0, 600, 1, 0, 0,
                       0, 0, 0, 0, 0, long_metrics)


def maxp_table(glyphs, truetype=True):
    if not truetype:
        return struct.pack(">IH", 0x00005000, glyphs)
    return struct.pack(">IH13H", 0x00010000, glyphs, 64, 4, 64, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0)


def glyf_and_loca():
    """Glyph 0 empty, 1 a square, 2 two squares made of glyph 1."""
    square = struct.pack(">hhhhh", 1, 0, 0, 500, 700) + struct.pack(">HH", 3, 0) + bytes([1, 1, 1, 1]) + \
        struct.pack(">hhhh", 0, 0, 500, 0) + struct.pack(">hhhh", 0, 700, 0, -700)
    # Word arguments, as x and y offsets; the second one also.
    composite = struct.pack(">hhhhh", -1, 0, 0, 1100, 700) + struct.pack(">HHhh", 0x0003 | 0x0020, 1, 0, 0) + \
        struct.pack(">HHhh", 0x0003, 1, 600, 0)
    glyphs = [b"", square, composite]
    glyf, loca = bytearray(), []
    for g in glyphs:
        loca.append(len(glyf))
        glyf += g + bytes(len(g) % 2)
    loca.append(len(glyf))
    return bytes(glyf), b"".join(struct.pack(">H", o // 2) for o in loca)


def truetype_face(family, style, cmap, bold=False, loca=None):
    glyf, good_loca = glyf_and_loca()
    return sfnt(0x00010000, {"cmap": cmap, "glyf": glyf, "loca": loca or good_loca, "head": head_table(1000, bold),
                             "hhea": hhea_table(3), "hmtx": struct.pack(">6H", 600, 0, 600, 0, 1200, 0),
                             "maxp": maxp_table(3), "name": name_table(family, style)})


def cff_index(items):
    if not items:
        return b"\0\0"
    offsets = [1]
    for item in items:
        offsets.append(offsets[-1] + len(item))
    return struct.pack(">HB", len(items), 2) + b"".join(struct.pack(">H", o) for o in offsets) + b"".join(items)


def cff_int(v):
    return b"\x1c" + struct.pack(">h", v)


def cff_table(charstrings_claim=None):
    """One font of two glyphs; with charstrings_claim the CharStrings index
    says its data is that long."""
    notdef = bytes([14])  # endchar
    square = cff_int(0) + cff_int(0) + bytes([21]) + cff_int(500) + bytes([6]) + cff_int(700) + bytes([7]) + \
        cff_int(-500) + bytes([6, 14])  # rmoveto hlineto vlineto hlineto endchar
    private = cff_int(0) + bytes([20])  # defaultWidthX 0
    header = bytes([1, 0, 4, 2])
    names = cff_index([b"TavrinTest"])
    strings, gsubrs = cff_index([]), cff_index([])

    def top(charstrings_at, private_at):
        return cff_int(charstrings_at) + bytes([17]) + cff_int(len(private)) + cff_int(private_at) + bytes([18])

    top_size = len(cff_index([top(0, 0)]))
    charstrings_at = len(header) + len(names) + top_size + len(strings) + len(gsubrs)
    charstrings = cff_index([notdef, square])
    if charstrings_claim is not None:
        charstrings = charstrings[:7] + struct.pack(">H", charstrings_claim) + charstrings[9:]
    private_at = charstrings_at + len(charstrings)
    body = header + names + cff_index([top(charstrings_at, private_at)]) + strings + gsubrs + charstrings + private
    return body


def cff_face(family, style, charstrings_claim=None):
    cmap = cmap_table([(3, 1, cmap_format4([(0x41, 0x41, 1 - 0x41)]))])
    return sfnt(OTTO, {"CFF ": cff_table(charstrings_claim), "cmap": cmap, "head": head_table(1000),
                       "hhea": hhea_table(2), "hmtx": struct.pack(">4H", 500, 0, 600, 0),
                       "maxp": maxp_table(2, truetype=False), "name": name_table(family, style)})


def make(folder):
    # 'A' and 'B' by a delta, 'M' and 'i' through a glyph array; a map that
    # also answers past the basic plane.
    fmt4 = cmap_format4([(0x20, 0x20, 0 - 0x20), (0x41, 0x42, 1 - 0x41), (0x4D, 0x4D, [2]), (0x69, 0x69, [1])])
    fmt12 = cmap_format12([(0x41, 0x42, 1), (0x4D, 0x4D, 2), (0x1F600, 0x1F600, 2)])
    good = truetype_face("Tavrin Test", "Regular", cmap_table([(3, 1, fmt4)]))
    files = {"good.ttf": good}
    # The last Unicode record wins: format 12, after a format 4 one.
    files["format12_bold.ttf"] = truetype_face("Tavrin Wide", "Bold", cmap_table([(3, 1, fmt4), (3, 10, fmt12)]),
                                               bold=True)
    # A format 4 map whose segment arrays run past the table's end.
    short = bytearray(cmap_table([(3, 1, fmt4)]))
    struct.pack_into(">H", short, 12 + 6, 2 * 40)
    files["cmap_past_table.ttf"] = truetype_face("Tavrin Cmap", "Regular", bytes(short))
    # The last glyph's end beyond glyf.
    glyf, loca = glyf_and_loca()
    far = loca[:-2] + struct.pack(">H", (len(glyf) + 64) // 2)
    files["loca_past_glyf.ttf"] = truetype_face("Tavrin Loca", "Regular", cmap_table([(3, 1, fmt4)]), loca=far)
    files["good.otf"] = cff_face("Tavrin Cff", "Regular")
    # CFF last in the file; its CharStrings data claims far more than the table.
    files["cff_charstrings_past.otf"] = cff_face("Tavrin Cff", "Regular", charstrings_claim=0x7000)
    # A collection of one good face and one with the broken map.
    files["two_faces.ttc"] = collection([good, files["cmap_past_table.ttf"]])
    # No table either reader can start from.
    files["no_tables.ttf"] = sfnt(0x00010000, {"name": name_table("Tavrin", "None")})
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
