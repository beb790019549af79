#!/usr/bin/env python3
"""An independent decoder of multi-bitmap files (file and ROM form), for
checking `tavrin_guestkit inspect` field by field, and a writer of files to
check it on. Standard library only.

  inspect_mbm_decode.py decode FILE
  inspect_mbm_decode.py compare INSPECTOR FILE...
  inspect_mbm_decode.py make DIR
"""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402

FILE_UID1, FILE_UID2, ROM_UID1 = 0x10000037, 0x10000042, 0x10000041
HEADER_FIELDS = ("bitmap_size", "header_len", "width", "height", "twips_width", "twips_height", "bpp", "color",
                 "palette_size", "compression")
UNIT = {1: 1, 3: 2, 4: 3}  # run-length unit bytes by compression; 2 is the 12-bit form


def u32(b, o):
    if o + 4 > len(b):
        raise Refused("ends early")
    return struct.unpack_from("<I", b, o)[0]


def decode_rle(compression, data):
    """Run-length items until the data ends; a repeat with no whole unit
    left, or a 12-bit word cut in half, ends it."""
    out = bytearray()
    at = 0
    if compression == 2:
        while at + 2 <= len(data):
            word = data[at] | (data[at + 1] << 8)
            at += 2
            out += bytes([word & 0xFF, (word >> 8) & 0x0F]) * ((word >> 12) + 1)
        return bytes(out)
    unit = UNIT[compression]
    while at < len(data):
        control = data[at]
        at += 1
        if control >= 128:
            n = (256 - control) * unit
            out += data[at:at + n]
            at += n
        else:
            if at + unit > len(data):
                break
            out += data[at:at + unit] * (control + 1)
            at += unit
    return bytes(out)


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "0x%016x" % h


def decode_bytes(b):
    first = u32(b, 0)
    rom = first == ROM_UID1
    out = {"kind": "mbm", "rom_format": rom, "uid1": first, "uid1_hex": "0x%08x" % first}
    if rom:
        trailer = 4
    else:
        uid2, uid3, trailer = u32(b, 4), u32(b, 8), u32(b, 16)
        u32(b, 12)
        out.update({"uid2": uid2, "uid2_hex": "0x%08x" % uid2, "uid3": uid3, "uid3_hex": "0x%08x" % uid3})
    count = u32(b, trailer)
    if count >= 0x10000:
        raise Refused("count")
    offsets, headers = [], []
    for i in range(count):
        offset = u32(b, trailer + 4 + 4 * i)
        at = offset + (20 if rom else 0)
        h = dict(zip(HEADER_FIELDS, (u32(b, at + 4 * k) for k in range(10))))
        if rom and h["compression"] >= 50:
            h["compression"] -= 50
        offsets.append(offset)
        headers.append(h)
    if not rom and (first != FILE_UID1 or uid2 != FILE_UID2):
        raise Refused("uids")
    out["trailer_offset"] = trailer
    bitmaps = []
    for i, (offset, h) in enumerate(zip(offsets, headers)):
        size = max(h["bitmap_size"] - h["header_len"], 0)
        if offset == 0:
            start = 0
        elif not rom:
            start = offset + h["header_len"]
        else:
            end = offsets[i + 1] if i + 1 < count and offsets[i + 1] else len(b)
            start = 0 if end < size else (end - size) & ~3
        rec = {"offset": offset, "data_offset": start, "width": h["width"], "height": h["height"],
               "twips_width": h["twips_width"], "twips_height": h["twips_height"], "bpp": h["bpp"],
               "color": h["color"] != 0, "palette_size": h["palette_size"], "compression": h["compression"],
               "bitmap_size": h["bitmap_size"], "data_size": size}
        stored = b[start:start + size]
        if start == 0 or h["compression"] not in (0, 1, 2, 3, 4):
            rec.update({"decoded_bytes": None, "decoded_fnv1a64": None})
        else:
            data = stored if h["compression"] == 0 else decode_rle(h["compression"], stored)
            rec.update({"decoded_bytes": len(data), "decoded_fnv1a64": fnv1a64(data)})
        bitmaps.append(rec)
    out["bitmaps"] = bitmaps
    return out


def decode(path):
    return read_or_refusal(path, "mbm", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


# --- writers ----------------------------------------------------------------

def encode_rle(compression, data):
    """A plain encoder of this file's own: runs of equal units, literals of
    up to 128 units otherwise."""
    out = bytearray()
    if compression == 2:
        words = [data[i] | ((data[i + 1] & 0x0F) << 8) for i in range(0, len(data) - 1, 2)]
        i = 0
        while i < len(words):
            n = 1
            while i + n < len(words) and n < 16 and words[i + n] == words[i]:
                n += 1
            out += struct.pack("<H", ((n - 1) << 12) | words[i])
            i += n
        return bytes(out)
    u = UNIT[compression]
    units = [data[i:i + u] for i in range(0, len(data) - len(data) % u, u)]
    i = 0
    while i < len(units):
        n = 1
        while i + n < len(units) and n < 128 and units[i + n] == units[i]:
            n += 1
        if n > 1:
            out += bytes([n - 1]) + units[i]
            i += n
            continue
        j = i + 1
        while j < len(units) and j - i < 128 and not (j + 1 < len(units) and units[j + 1] == units[j]):
            j += 1
        out += bytes([256 - (j - i)]) + b"".join(units[i:j])
        i = j
    return bytes(out)


def header(stored_len, w, h, bpp, color, compression, bitmap_size=None):
    return struct.pack("<10I", bitmap_size if bitmap_size is not None else 40 + stored_len, 40, w, h, w * 15, h * 15,
                       bpp, color, 0, compression)


def file_form(entries):
    body = bytearray(20)
    offsets = []
    for head, stored in entries:
        offsets.append(len(body))
        body += head + stored
    struct.pack_into("<5I", body, 0, FILE_UID1, FILE_UID2, 0, 0, len(body))
    body += struct.pack("<I", len(entries)) + b"".join(struct.pack("<I", o) for o in offsets)
    return bytes(body)


def rom_form(entries):
    body = bytearray(struct.pack("<II", ROM_UID1, len(entries)) + bytes(4 * len(entries)))
    for i, (head, stored) in enumerate(entries):
        struct.pack_into("<I", body, 8 + 4 * i, len(body))
        body += struct.pack("<I", 0x10000040) + bytes(16) + head + stored
        body += bytes((4 - len(body) % 4) % 4)
    return bytes(body)


def pixels(rng, n, mask12=False):
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.5:
            out += bytes([rng.randrange(256)]) * rng.randrange(1, 60)
        else:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
    out = out[:n]
    if mask12:
        for i in range(1, n, 2):
            out[i] &= 0x0F
    return bytes(out)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(27)
    depth = {0: 8, 1: 8, 2: 12, 3: 16, 4: 24}
    entries, rom_entries = [], []
    for compression, bpp in depth.items():
        w, h = 13 + compression, 6
        row = ((3 * w + 11) // 12) * 12 if bpp == 24 else ((w * bpp + 31) // 32) * 4
        data = pixels(rng, row * h, compression == 2)
        stored = data if compression == 0 else encode_rle(compression, data)
        entries.append((header(len(stored), w, h, bpp, 1, compression), stored))
        rom_entries.append((header(len(stored), w, h, bpp, 1, compression + (50 if compression else 0)), stored))
    files = {"all_codecs.mbm": file_form(entries), "all_codecs_rom.mbm": rom_form(rom_entries)}
    five = encode_rle(4, pixels(rng, 48))
    files["compression5.mbm"] = file_form([(header(len(five), 4, 4, 32, 1, 5), five)] + entries[:1])
    big = file_form(entries[:2])
    files["count65536.mbm"] = big[:-12] + struct.pack("<I", 0x10000) + big[-8:]
    files["cut_trailer.mbm"] = big[:-3]
    files["cut_header.mbm"] = big[:30]
    # A header claiming more data than the file holds; a ROM entry whose
    # data would begin before the file.
    files["oversized.mbm"] = file_form([(header(0, 8, 8, 8, 0, 1, 0xFFFFFFFF), entries[1][1])])
    files["oversized_rom.mbm"] = rom_form([(header(0, 8, 8, 8, 0, 1, 0x7FFFFFFF), entries[1][1])])
    files["empty.mbm"] = file_form([])
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
