#!/usr/bin/env python3
"""An independent decoder of E32 images, ROM images, resource files and
application information files, for
checking `tavrin_guestkit inspect` field by field. Standard library only.

  inspect_decode.py decode FILE                 print what this decoder reads
  inspect_decode.py compare INSPECTOR FILE...   run the inspector on each file
                                                and list every field that differs
  inspect_decode.py make-calypso OUT            write a small calypso resource file
  inspect_decode.py make-aifs DIR               write an AIF of each form into DIR
"""

import json
import os
import struct
import subprocess
import sys


def u8(b, o):
    return b[o] if o < len(b) else 0


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0] if o + 2 <= len(b) else 0


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0] if o + 4 <= len(b) else 0


def hexes(values):
    return ["0x%08x" % v for v in values]


# --- Symbian deflate ----------------------------------------------------------

class Bits:
    """Most significant bit of each byte first."""

    def __init__(self, data):
        self.bits = "".join(format(x, "08b") for x in data)
        self.pos = 0

    def bit(self):
        b = self.bits[self.pos] == "1" if self.pos < len(self.bits) else False
        self.pos += 1
        return int(b)

    def read(self, n):
        v = 0
        for _ in range(n):
            v = (v << 1) | self.bit()
        return v


class Canonical:
    """A canonical Huffman code decoded one bit at a time."""

    def __init__(self, lengths):
        self.counts = [0] * 28
        for length in lengths:
            if length:
                self.counts[length] += 1
        self.symbols = [s for length in range(1, 28) for s, l in enumerate(lengths) if l == length]
        self.single = self.symbols[0] if len(self.symbols) == 1 else None

    def decode(self, bits):
        if self.single is not None:
            bits.bit()
            return self.single
        code = first = index = 0
        for length in range(1, 28):
            code |= bits.bit()
            count = self.counts[length]
            if code - first < count:
                return self.symbols[index + code - first]
            index += count
            first = (first + count) << 1
            code <<= 1
        raise ValueError("no Huffman code matches")


META = Canonical([2, 3, 2, 3, 4, 4, 5, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 9, 10, 11, 12, 14, 15, 15, 15, 15, 15, 16, 16])


def code_lengths(bits, n):
    mtf = list(range(28))
    last, run, out = 0, 0, []
    while len(out) + run < n:
        s = META.decode(bits)
        if s < 2:
            run = 2 * run + s + 1
            continue
        out += [last] * run
        run = 0
        k = s - 1
        mtf[0] = last
        new = mtf[k]
        mtf[1:k + 1] = mtf[0:k]
        last = new
        out.append(new)
    out += [last] * run
    return out[:n]


def extra_value(bits, c):
    if c < 8:
        return c
    e = c // 4 - 1
    return ((c - 4 * e) << e) + bits.read(e)


def inflate(data, size):
    bits = Bits(data)
    lengths = code_lengths(bits, 329)
    litlen, dist = Canonical(lengths[:285]), Canonical(lengths[285:])
    out = bytearray()
    while len(out) < size:
        s = litlen.decode(bits)
        if s < 256:
            out.append(s)
        elif s == 284:
            break
        else:
            length = extra_value(bits, s - 256) + 3
            back = extra_value(bits, dist.decode(bits)) + 1
            for _ in range(length):
                out.append(out[-back] if back <= len(out) else 0)
    return bytes(out[:size])


# --- byte-pair pages ------------------------------------------------------------

def bytepair_page(page, limit):
    n = u8(page, 0)
    pos, escape, pairs = 1, None, {}
    if n:
        escape = page[1]
        pos = 2
        if n < 32:
            for _ in range(n):
                pairs[page[pos]] = (page[pos + 1], page[pos + 2])
                pos += 3
        else:
            bitmap = page[pos:pos + 32]
            pos += 32
            tokens = [t for t in range(256) if bitmap[t // 8] >> (t % 8) & 1]
            if len(tokens) != n:
                return b""
            for t in tokens:
                pairs[t] = (page[pos], page[pos + 1])
                pos += 2
    out = bytearray()

    def expand(b, depth=0):
        if b in pairs and depth < 256:
            expand(pairs[b][0], depth + 1)
            expand(pairs[b][1], depth + 1)
        else:
            out.append(b)

    while pos < len(page) and len(out) < limit:
        b = page[pos]
        pos += 1
        if b == escape:
            out.append(u8(page, pos))
            pos += 1
        else:
            expand(b)
    return bytes(out[:limit])


def bytepair_pages(data, at, limit):
    """One paged image at `at`: its bytes (at most `limit`) and where it ends."""
    count = u16(data, at + 8)
    sizes = [u16(data, at + 10 + 2 * i) for i in range(count)]
    pos = at + 10 + 2 * count
    out = bytearray()
    for s in sizes:
        out += bytepair_page(data[pos:pos + s], min(4096, limit - len(out)))
        pos += s
    return bytes(out), pos


# --- E32 images -------------------------------------------------------------------

def decode_e32(b):
    first = u32(b, 20) in (0x1000, 0x2000)
    uids = [u32(b, 0), u32(b, 4), u32(b, 8)]
    flags = u32(b, 44)
    fmt = (flags >> 24) & 0xF
    compression = u32(b, 28) if fmt else 0
    f = {name: u32(b, 44 + 4 * i) for i, name in enumerate(
        ["flags", "code_size", "data_size", "heap_min", "heap_max", "stack", "bss_size", "entry_point",
         "code_base", "data_base", "dll_refs", "export_offset", "export_count", "text_size", "code_offset",
         "data_offset", "import_offset", "code_reloc_offset", "data_reloc_offset"])}
    code_offset = f["code_offset"]
    # An uncompressed image is the file itself, whatever the header states.
    uncompressed = u32(b, 124) if compression else len(b)
    if compression == 0x101F7AFC:
        start = code_offset + (4 if first else 0)
        body = inflate(b[start:], uncompressed)
    elif compression == 0x102822AA:
        code, end = bytepair_pages(b, code_offset, min(f["code_size"], uncompressed))
        data, _ = bytepair_pages(b, end, uncompressed - len(code)) if uncompressed > len(code) else (b"", 0)
        body = code + data
    if compression in (0x101F7AFC, 0x102822AA):
        image = b[:code_offset] + body + bytes(uncompressed - len(body))
    else:
        image = b

    imports = []
    at = f["import_offset"] + 4
    for _ in range(f["dll_refs"]):
        name_offset, count = u32(image, at), struct.unpack("<i", struct.pack("<I", u32(image, at + 4)))[0]
        name_at = f["import_offset"] + name_offset
        end = image.find(b"\0", name_at)
        dll = image[name_at:end if end >= 0 else len(image)].decode("latin-1")
        entries = [u32(image, at + 8 + 4 * i) for i in range(max(count, 0))]
        at += 8 + 4 * max(count, 0)
        if first:
            ordinals = [e & 0xFFFF for e in entries]
        else:
            ordinals = [u32(image, code_offset + e) & 0xFFFF if e + 4 <= f["code_size"] else None for e in entries]
        imports.append({"dll": dll, "ordinals": ordinals})

    def relocations(offset):
        if offset == 0 or u32(image, offset) <= 8:
            return 0
        stated, total, at = u32(image, offset + 4), 0, offset + 8
        while total < stated and at + 8 <= len(image):
            size = u32(image, at + 4)
            if size < 8 or size & 1:
                break
            entries = [u16(image, at + 8 + 2 * i) for i in range((size - 8) // 2)]
            total += len(entries) - (1 if entries and entries[-1] == 0 else 0)
            at += size
        return total

    return {
        "kind": "e32",
        "generation": "first" if first else "second",
        "uids": uids, "uids_hex": hexes(uids),
        "compression": {0: "none", 0x101F7AFC: "deflate", 0x102822AA: "bytepair"}.get(compression, "unknown"),
        "compression_uid": compression, "compression_uid_hex": "0x%08x" % compression,
        "header_format": fmt,
        "entry_point": f["entry_point"], "code_base": f["code_base"], "data_base": f["data_base"],
        "code_size": f["code_size"], "text_size": f["text_size"], "data_size": f["data_size"],
        "bss_size": f["bss_size"], "uncompressed_size": uncompressed,
        "imports": imports,
        "export_count": f["export_count"] if f["export_offset"] else 0,
        "relocations": {"code": relocations(f["code_reloc_offset"]), "data": relocations(f["data_reloc_offset"])},
    }


# --- ROM images ---------------------------------------------------------------------

def decode_rom(b):
    base, size, root_list = u32(b, 140), u32(b, 144), u32(b, 148)
    roots = u32(b, root_list - base)
    files = []

    def walk(address, prefix, inside):
        at = address - base
        end = at + u32(b, at)
        at += 4
        while at < end:
            fsize, addr, attrib, name_len = u32(b, at), u32(b, at + 4), b[at + 8], b[at + 9]
            name = b[at + 10:at + 10 + 2 * name_len].decode("utf-16-le")
            at = (at + 10 + 2 * name_len + 3) & ~3
            if attrib & 0x10:
                if addr not in inside:
                    walk(addr, prefix + "\\" + name, inside | {addr})
            else:
                files.append({"path": prefix + "\\" + name, "size": fsize, "address": addr})

    first_root = u32(b, root_list - base + 8)
    walk(first_root, "", {first_root})
    return {
        "kind": "rom", "base": base, "size": size, "first_generation": base == 0x50000000,
        "version": 0 if base == 0x50000000 else u32(b, 232), "roots": roots,
        "files": files, "entries": len(files),
    }


# --- resource files ------------------------------------------------------------------

WINDOW_OFFSETS = {0xF9: 0x00C0, 0xFA: 0x0250, 0xFB: 0x0370, 0xFC: 0x0530, 0xFD: 0x3040, 0xFE: 0x30A0, 0xFF: 0xFF60}


def window_offset(x):
    if 0x01 <= x <= 0x67:
        return x * 0x80
    if 0x68 <= x <= 0xA7:
        return x * 0x80 + 0xAC00
    return WINDOW_OFFSETS.get(x, 0)


def scsu_units(data):
    """The number of UTF-16 units SCSU text expands to."""
    static = [0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000]
    dynamic = [0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00]
    active, unicode, units, i = 0, False, 0, 0

    def char_units(cp):
        return 2 if cp >= 0x10000 else 1

    while i < len(data):
        c = data[i]
        i += 1
        if unicode:
            if 0xE0 <= c <= 0xE7:
                active, unicode = c - 0xE0, False
            elif 0xE8 <= c <= 0xEF:
                if i >= len(data):
                    break
                dynamic[c - 0xE8] = window_offset(data[i])
                active, unicode = c - 0xE8, False
                i += 1
            elif c == 0xF0:
                if i + 2 > len(data):
                    break
                units += 1
                i += 2
            elif c == 0xF1:
                if i + 2 > len(data):
                    break
                hi, lo = data[i], data[i + 1]
                dynamic[hi >> 5] = 0x10000 + (((hi & 0x1F) << 8) | lo) * 0x80
                active, unicode = hi >> 5, False
                i += 2
            else:
                if i >= len(data):
                    break
                units += 1
                i += 1
            continue
        if c in (0x00, 0x09, 0x0A, 0x0D) or 0x20 <= c <= 0x7F:
            units += 1
        elif 0x80 <= c:
            units += char_units(dynamic[active] + c - 0x80)
        elif 0x01 <= c <= 0x08:
            if i >= len(data):
                break
            x = data[i]
            i += 1
            units += 1 if x < 0x80 else char_units(dynamic[c - 1] + x - 0x80)
        elif c == 0x0B:
            if i + 2 > len(data):
                break
            hi, lo = data[i], data[i + 1]
            dynamic[hi >> 5] = 0x10000 + (((hi & 0x1F) << 8) | lo) * 0x80
            active = hi >> 5
            i += 2
        elif c == 0x0E:
            if i + 2 > len(data):
                break
            units += 1
            i += 2
        elif c == 0x0F:
            unicode = True
        elif 0x10 <= c <= 0x17:
            active = c - 0x10
        elif 0x18 <= c <= 0x1F:
            if i >= len(data):
                break
            dynamic[c - 0x18] = window_offset(data[i])
            active = c - 0x18
            i += 1
    return units


def unicode_runs_length(raw, room):
    """Runs alternate compressed Unicode and 8-bit bytes, Unicode first;
    Unicode runs start at an even output length."""
    pos, unicode, out = 0, True, 0
    while pos < len(raw):
        run = raw[pos]
        if run & 0x80:
            run = ((run & 0x7F) << 8) | u8(raw, pos + 1)
            pos += 2
        else:
            pos += 1
        chunk = raw[pos:pos + run]
        if unicode and chunk:
            out += out & 1
            out += 2 * scsu_units(chunk)
        elif not unicode:
            out += len(chunk)
        pos += run
        unicode = not unicode
    return min(out, room)


def decode_uid_rsc(b):
    uids = [u32(b, 0), u32(b, 4), u32(b, 8)]
    room = u16(b, 17) + 1
    index_offset = u16(b, len(b) - 2)
    count = max((len(b) - index_offset) // 2 - 1, 0)
    index = [u16(b, index_offset + 2 * i) for i in range(count)] + [index_offset]
    bitmap = b[19:19 + (count + 7) // 8]
    resources = []
    for r in range(count):
        raw = b[index[r]:index[r + 1]]
        unicode = r // 8 < len(bitmap) and bitmap[r // 8] >> (r % 8) & 1
        length = unicode_runs_length(raw, room) if unicode else len(raw)
        resources.append({"id": r + 1, "length": length})
    return {"kind": "rsc", "layout": "uid", "uids": uids, "uids_hex": hexes(uids), "resources": resources}


def decode_plain_rsc(b):
    index_offset, length = u16(b, 0), u16(b, 2) & ~1
    index = [u16(b, index_offset + 2 * i) for i in range(length // 2)]
    resources = [{"id": i, "length": index[i] - index[i - 1]} for i in range(1, len(index))]
    return {"kind": "rsc", "layout": "legacy", "resources": resources}


class LsbBits:
    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def read(self, n):
        v = 0
        for i in range(n):
            p = self.pos + i
            v |= (self.data[p >> 3] >> (p & 7) & 1) << i
        self.pos += n
        return v


def calypso_expand(data, start, end, dictionary, bits_per_index, depth=0):
    """Bytes of one calypso bit string; dictionary entries are (data, start, end)."""
    out = bytearray()
    r = LsbBits(data, start)
    while r.pos < end:
        if r.read(1) == 0:
            j = r.read(bits_per_index)
            if j < len(dictionary) and depth < 32:
                out += calypso_expand(*dictionary[j], dictionary, bits_per_index, depth + 1)
        elif r.read(1) == 0:
            out += bytes([r.read(8)])
        elif r.read(1) == 0:
            out += bytes(r.read(8) for _ in range(2))
        elif r.read(1) == 0:
            out += bytes(r.read(8) for _ in range(r.read(3) + 3))
        else:
            out += bytes(r.read(8) for _ in range(r.read(8)))
    return bytes(out)


def decode_calypso(b):
    n, k, index_offset, bits_per_index = u16(b, 2), b[5], u16(b, 6), b[10]
    entries = (1 << bits_per_index) - k
    dict_index = [struct.unpack_from("<h", b, 11 + 2 * j)[0] for j in range(entries + 1)]
    dict_data = b[13 + 2 * entries:]
    res_index = [struct.unpack_from("<h", b, index_offset + 2 * i)[0] for i in range(n + 1)]
    res_data = b[index_offset + 2 * (n + 1):]
    dictionary = [(dict_data, dict_index[j], dict_index[j + 1]) for j in range(entries)]
    resources = [{"id": i, "length": len(calypso_expand(res_data, res_index[i - 1], res_index[i], dictionary,
                                                          bits_per_index))} for i in range(1, n + 1)]
    return {"kind": "rsc", "layout": "calypso", "resources": resources}


def make_calypso(path):
    """Two dictionary entries (the second refers to the first) and three
    resources using every item form."""
    bits = []

    def put(value, n):
        bits.extend((value >> i) & 1 for i in range(n))

    def byte_run(data):
        for x in data:
            put(x, 8)

    def block(items):
        start = len(bits)
        for item in items:
            item()
        return start, len(bits)

    bits_per_index = 2
    k = 2  # (1 << 2) - 2 = 2 dictionary entries
    d0 = block([lambda: put(0b01, 2), lambda: put(ord("A"), 8)])        # byte 'A'
    d1 = block([lambda: put(0, 1), lambda: put(0, 2),                   # entry 0, then
                lambda: put(0b011, 3), lambda: byte_run(b"bc")])        # two bytes
    dict_bits, bits[:] = bits[:], []
    r1 = block([lambda: put(0, 1), lambda: put(1, 2)])                  # entry 1: "Abc"
    r2 = block([lambda: put(0b0111, 4), lambda: put(2, 3), lambda: byte_run(b"12345")])
    r3 = block([lambda: put(0b1111, 4), lambda: put(9, 8), lambda: byte_run(b"long run!"),
                lambda: put(0, 1), lambda: put(0, 2)])
    res_bits = bits

    def pack(bs):
        out = bytearray((len(bs) + 7) // 8)
        for i, bit in enumerate(bs):
            out[i >> 3] |= bit << (i & 7)
        return bytes(out)

    dict_index = [d0[0], d0[1], d1[1]]
    res_index = [r1[0], r1[1], r2[1], r3[1]]
    header_end = 13 + 2 * (len(dict_index) - 1)
    dict_data = pack(dict_bits)
    index_offset = header_end + len(dict_data)
    head = struct.pack("<HHBBHHB", 4, 3, 0, k, index_offset, 0, bits_per_index)
    head += b"".join(struct.pack("<h", p) for p in dict_index)
    body = dict_data + b"".join(struct.pack("<h", p) for p in res_index) + pack(res_bits)
    with open(path, "wb") as out:
        out.write(head + body)


# --- application information files -------------------------------------------------

STATIC_WINDOWS = [0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000]
DYNAMIC_WINDOWS = [0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00]


def scsu_decode(data, limit=None):
    """SCSU text as UTF-16 units, up to `limit` units; (units, bytes used)."""
    dynamic = list(DYNAMIC_WINDOWS)
    active, unicode, units, i = 0, False, [], 0

    def put(cp):
        if cp >= 0x10000:
            cp -= 0x10000
            units.extend([0xD800 | (cp >> 10), 0xDC00 | (cp & 0x3FF)])
        else:
            units.append(cp)

    while i < len(data) and (limit is None or len(units) < limit):
        c = data[i]
        i += 1
        if unicode:
            if 0xE0 <= c <= 0xE7:
                active, unicode = c - 0xE0, False
            elif 0xE8 <= c <= 0xEF:
                dynamic[c - 0xE8] = window_offset(u8(data, i))
                active, unicode = c - 0xE8, False
                i += 1
            elif c == 0xF0:
                put(u8(data, i) << 8 | u8(data, i + 1))
                i += 2
            elif c == 0xF1:
                hi, lo = u8(data, i), u8(data, i + 1)
                dynamic[hi >> 5] = 0x10000 + (((hi & 0x1F) << 8) | lo) * 0x80
                active, unicode = hi >> 5, False
                i += 2
            else:
                put(c << 8 | u8(data, i))
                i += 1
            continue
        if c in (0x00, 0x09, 0x0A, 0x0D) or 0x20 <= c <= 0x7F:
            put(c)
        elif c >= 0x80:
            put(dynamic[active] + c - 0x80)
        elif 0x01 <= c <= 0x08:
            x = u8(data, i)
            i += 1
            put(STATIC_WINDOWS[c - 1] + x if x < 0x80 else dynamic[c - 1] + x - 0x80)
        elif c == 0x0B:
            hi, lo = u8(data, i), u8(data, i + 1)
            dynamic[hi >> 5] = 0x10000 + (((hi & 0x1F) << 8) | lo) * 0x80
            active = hi >> 5
            i += 2
        elif c == 0x0E:
            put(u8(data, i) << 8 | u8(data, i + 1))
            i += 2
        elif c == 0x0F:
            unicode = True
        elif 0x10 <= c <= 0x17:
            active = c - 0x10
        elif 0x18 <= c <= 0x1F:
            dynamic[c - 0x18] = window_offset(u8(data, i))
            active = c - 0x18
            i += 1
    return units, i


def utf16_text(units):
    return struct.pack("<%dH" % len(units), *units).decode("utf-16-le", "surrogatepass")


def cardinality(b, o):
    """(count, bytes) of a compact count, or None for a form no writer makes."""
    first = u8(b, o)
    if first & 1 == 0:
        return first >> 1, 1
    if first & 2 == 0:
        return u16(b, o) >> 2, 2
    if first & 4 == 0:
        return u32(b, o) >> 3, 4
    return None


def store_string(b, o):
    """A compressed 16-bit stream-store string: (text, end offset)."""
    count, size = cardinality(b, o)
    n = count >> 1
    units, used = scsu_decode(b[o + size:o + size + 4 * n + 10], n)
    return utf16_text(units), o + size + used


def uid_rsc_resource(b, r):
    """Resource r (from 1) of a UID-headed resource file, runs expanded."""
    room = u16(b, 17) + 1
    index_offset = u16(b, len(b) - 2)
    count = max((len(b) - index_offset) // 2 - 1, 0)
    index = [u16(b, index_offset + 2 * i) for i in range(count)] + [index_offset]
    bitmap = b[19:19 + (count + 7) // 8]
    raw = b[index[r - 1]:index[r]]
    if not (bitmap[(r - 1) // 8] >> ((r - 1) % 8) & 1):
        return raw
    out, pos, unicode = bytearray(), 0, True
    while pos < len(raw):
        run = raw[pos]
        if run & 0x80:
            run = ((run & 0x7F) << 8) | u8(raw, pos + 1)
            pos += 2
        else:
            pos += 1
        chunk = raw[pos:pos + run]
        if unicode and chunk:
            if len(out) & 1:
                out.append(0xAB)
            units, _ = scsu_decode(chunk)
            out += struct.pack("<%dH" % len(units), *units)
        elif not unicode:
            out += chunk
        pos += run
        unicode = not unicode
    return bytes(out[:room])


def capabilities(embeddability=0, new_file=0, hidden=0, background=0, group="", flags=1):
    return {"embeddability": embeddability, "supports_new_file": new_file, "is_hidden": hidden,
            "launch_in_background": background, "group_name": group if len(group) <= 16 else "", "flags": flags}


def decode_resource_aif(b):
    length = u32(b, 16)
    res = uid_rsc_resource(b[20:20 + length], 1)
    pos = [0]

    def take(fmt):
        v = struct.unpack_from(fmt, res, pos[0])[0]
        pos[0] += struct.calcsize(fmt)
        return v

    def text16():
        n = take("<B")
        if n and pos[0] & 1:
            pos[0] += 1
        t = res[pos[0]:pos[0] + 2 * n].decode("utf-16-le", "surrogatepass")
        pos[0] += 2 * n
        return t

    uid, icons, n = take("<I"), take("<H"), take("<H")
    captions, chosen = [], ""
    for _ in range(n):
        language = take("<H")
        text = text16()
        captions.append({"language": language, "text": text})
        if not chosen or language == 1:
            chosen = text
    switches = [take("<b") for _ in range(4)]
    group = text16()
    return {"kind": "aif", "form": "resource", "uid": uid, "uid_hex": hexes([uid])[0], "captions": captions,
            "caption": chosen, "icons": icons,
            "capabilities": capabilities(switches[1], switches[2], switches[0], switches[3], group)}


def decode_store_aif(b):
    root = u32(b, 16)
    n, size = cardinality(b, root)
    table = root + size
    captions, chosen, found = [], "", False
    for i in range(n):
        offset, language = u32(b, table + 6 * i), u16(b, table + 6 * i + 4)
        text, _ = store_string(b, offset)
        captions.append({"language": language, "text": text})
        if not found and (not chosen or language == 1):
            chosen = text
            found = language == 1
    at = table + 6 * n
    icons, size = cardinality(b, at)
    at += size + 6 * icons
    version, values = u32(b, at), [u32(b, at + 4 * k) for k in range(1, 5)]
    caps = capabilities(struct.unpack("<i", struct.pack("<I", values[0]))[0], int(values[1] != 0),
                        int(values[2] != 0))
    if version != 1:
        caps["launch_in_background"] = int(values[3] != 0)
    if version not in (1, 2):
        group, end = store_string(b, at + 20)
        caps["group_name"] = group if len(group) <= 16 else ""
        if version != 3:
            caps["flags"] = u32(b, end)
    return {"kind": "aif", "form": "stream_store", "uid": u32(b, 8), "uid_hex": hexes([u32(b, 8)])[0],
            "captions": captions, "caption": chosen, "icons": icons, "capabilities": caps}


def decode_aif(b):
    out = decode_resource_aif(b) if u32(b, 0) == 0x101FB032 else decode_store_aif(b)
    out["uid3"], out["uid3_hex"] = u32(b, 8), hexes([u32(b, 8)])[0]
    return out


def make_aifs(out_dir):
    """A stream-store AIF with compressed captions in three windows and a
    version-4 capability, and a resource-form AIF with two captions."""
    import os

    def count(n):
        return struct.pack("<B", n << 1) if n <= 127 else struct.pack("<H", (n << 2) | 1)

    def store(units, scsu):
        return count(units << 1) + scsu

    captions = [(2, store(4, b"Caf\xe9")),                          # window 0 holds U+0080
                (1, store(4, b"\x12\x98\xb3\xc0\xb0")),         # window 2: Cyrillic
                (16, store(3, b"\x0f\x65\xe5\x67\x2c\x00\x21"))]  # Unicode mode
    body, offsets = bytearray(b"\0" * 20), []
    for _, text in captions:
        offsets.append(len(body))
        body += text
    root = len(body)
    body += count(len(captions)) + b"".join(struct.pack("<IH", o, lang) for o, (lang, _) in zip(offsets, captions))
    body += count(3) + b"".join(struct.pack("<IH", 0, i) for i in range(3))
    body += struct.pack("<5I", 4, 0xFFFFFFFE, 1, 5, 0) + store(5, b"Tools") + struct.pack("<I", 0x2A)
    body += struct.pack("<I", 0)
    body[0:20] = struct.pack("<5I", 0x10000037, 0x10003A38, 0x10AB0001, 0, root)
    with open(os.path.join(out_dir, "store.aif"), "wb") as f:
        f.write(bytes(body))

    def text16(res, t):
        res += struct.pack("<B", len(t))
        if t and len(res) & 1:
            res += b"\0"
        res += t.encode("utf-16-le")

    res = bytearray(struct.pack("<IHH", 0x10AB0002, 2, 2))
    for lang, t in ((1, "Game"), (2, "Jeu \u00e9t\u00e9")):
        res += struct.pack("<H", lang)
        text16(res, t)
    res += struct.pack("<4b", 0, 1, 0, 1)
    text16(res, "Arcade")
    res += struct.pack("<HHH", 0, 0, 0)
    rsc = bytearray(struct.pack("<4I", 0x101F4A6B, 0, 0, 0) + struct.pack("<BHB", 0, len(res), 0))
    data = len(rsc)
    rsc += res
    rsc += struct.pack("<HH", data, len(rsc))
    with open(os.path.join(out_dir, "resource.aif"), "wb") as f:
        f.write(struct.pack("<5I", 0x101FB032, 0, 0x10AB0002, 0, len(rsc)) + bytes(rsc))


# --- kinds -------------------------------------------------------------------------------

def decode(path):
    b = open(path, "rb").read()
    if u32(b, 16) == 0x434F5045:
        return decode_e32(b)
    if u32(b, 0) == 0x101F4A6B:
        return decode_uid_rsc(b)
    if u32(b, 0) == 0x101FB032 or (u32(b, 0) == 0x10000037 and u32(b, 4) == 0x10003A38):
        return decode_aif(b)
    base, size, root_list = u32(b, 140), u32(b, 144), u32(b, 148)
    if len(b) >= 244 and base and base & 0xFFF == 0 and base + 244 <= root_list < base + size:
        return decode_rom(b)
    if u16(b, 0) == 4:
        return decode_calypso(b)
    if len(b) >= 6 and u16(b, 0) + (u16(b, 2) & ~1) == len(b):
        return decode_plain_rsc(b)
    return {"kind": None}


def differences(expected, got, where=""):
    if isinstance(expected, dict) and isinstance(got, dict):
        out = []
        for key in sorted(set(expected) | set(got)):
            if key not in got:
                out.append("%s.%s: missing from the inspector" % (where, key))
            elif key not in expected:
                out.append("%s.%s: not decoded here (%r)" % (where, key, got[key]))
            else:
                out += differences(expected[key], got[key], "%s.%s" % (where, key))
        return out
    if isinstance(expected, list) and isinstance(got, list):
        if len(expected) != len(got):
            return ["%s: %d items, the inspector has %d" % (where, len(expected), len(got))]
        out = []
        for i, (e, g) in enumerate(zip(expected, got)):
            out += differences(e, g, "%s[%d]" % (where, i))
        return out
    if expected != got or type(expected) is not type(got):
        return ["%s: decoded %r, the inspector says %r" % (where, expected, got)]
    return []


def compare(inspector, paths, decode_file=None, refusals=False, refusal_texts=(), adjust=None):
    """Runs the inspector on each file and lists where it differs from
    decode_file (this module's decoder unless another is given). With
    refusals, a decoder result holding "error" asks for a refusal (exit 1,
    the same kind) and, for the kinds in refusal_texts, the same words.
    adjust(expected, got), when given, may align what the decoder cannot
    know before the two are compared."""
    decode_file = decode_file or decode
    failures = 0
    for path in paths:
        expected = decode_file(path)
        run = subprocess.run([inspector, "inspect", path], capture_output=True, text=True, timeout=300)
        try:
            got = json.loads(run.stdout)
        except ValueError:
            print("%s: the inspector printed no JSON (exit %d): %r" % (path, run.returncode, run.stdout[:200]))
            failures += 1
            continue
        if refusals and "error" in expected:
            problems = []
            if run.returncode != 1 or got.get("kind") != expected["kind"]:
                problems.append("refused here (%s), the inspector says %r" % (expected["error"], got))
            elif expected["kind"] in refusal_texts and expected["error"] not in got.get("error", ""):
                problems.append("error %r lacks %r" % (got.get("error"), expected["error"]))
        else:
            if adjust:
                adjust(expected, got)
            problems = differences(expected, got)
            if run.returncode != 0:
                problems.insert(0, "exit %d: %s" % (run.returncode, got.get("error")))
        for p in problems:
            print("%s: %s" % (path, p))
        failures += bool(problems)
    print("%d of %d files differ" % (failures, len(paths)))
    return 1 if failures else 0


class Refused(Exception):
    """A file the reader must refuse; its text says why."""


def read_or_refusal(path, kind, decode_bytes):
    """decode_bytes over the file's bytes, or the refusal the inspector owes."""
    with open(path, "rb") as f:
        b = f.read()
    try:
        return decode_bytes(b)
    except Refused as e:
        return {"kind": kind, "error": str(e)}


def write_files(folder, files):
    """Writes each name's bytes into folder, making it first."""
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def run_tool(argv, doc, decode_file, compare_files, makers=None):
    """The decoders' command line: decode FILE, compare INSPECTOR FILE...,
    and each of makers' words followed by a folder."""
    if len(argv) >= 3 and argv[1] == "decode":
        print(json.dumps(decode_file(argv[2])))
        return 0
    if len(argv) >= 4 and argv[1] == "compare":
        return compare_files(argv[2], argv[3:])
    if len(argv) == 3 and argv[1] in (makers or {}):
        makers[argv[1]](argv[2])
        return 0
    print(doc, file=sys.stderr)
    return 2


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make-calypso": make_calypso, "make-aifs": make_aifs})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
