#!/usr/bin/env python3
"""An independent decoder of FAT images, ROFS partitions, FPSX files and VPL
variant lists, for checking `tavrin_guestkit inspect` field by field.
Standard library only.

  inspect_firmware_decode.py decode FILE
  inspect_firmware_decode.py compare INSPECTOR FILE...
"""

import os
import struct
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import compare as compare_decoded, run_tool  # noqa: E402


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0] if o + 2 <= len(b) else 0


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0] if o + 4 <= len(b) else 0


def be16(b, o):
    return struct.unpack_from(">H", b, o)[0]


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


# --- FAT -----------------------------------------------------------------------


def decode_fat(b):
    bps, spc, res, nfats = u16(b, 11), b[13], u16(b, 14), b[16]
    root_entries = u16(b, 17)
    total = u16(b, 19) or u32(b, 32)
    per_fat = u16(b, 22) or u32(b, 36)
    fat = bps * res
    root = bps * (res + nfats * per_fat)
    data = root + root_entries * 32
    clusters = (total * bps - data) // bps // spc
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    size = bps * spc

    def successor(c):
        if bits == 12:
            v = u16(b, fat + c + c // 2)
            return v >> 4 if c & 1 else v & 0xFFF
        if bits == 16:
            return u16(b, fat + 2 * c)
        return u32(b, fat + 4 * c) & 0x0FFFFFFF

    def chain_bytes(c):
        out, seen = bytearray(), set()
        while 2 <= c <= clusters + 1 and c not in seen:
            seen.add(c)
            out += b[data + (c - 2) * size:data + (c - 1) * size]
            c = successor(c)
        return bytes(out)

    def first_cluster(e):
        low = u16(e, 26)
        return ((u16(e, 20) << 16) | low) & 0x0FFFFFFF if bits == 32 else low

    def names(raw):
        parts = []
        for i in range(0, len(raw) - 31, 32):
            e = raw[i:i + 32]
            if e[0] == 0:
                return
            if e[11] & 0x3F == 0x0F and u16(e, 26) == 0:
                parts = [] if e[0] == 0xE5 else parts + [e]
                continue
            lfn, parts = parts, []
            if e[0] in (0xE5, ord(".")) or (e[11] & 0x08 and not e[11] & 0x10):
                continue
            total_sum = 0
            for c in e[:11]:
                total_sum = (((total_sum & 1) << 7) + (total_sum >> 1) + c) & 0xFF
            if lfn and all(p[13] == total_sum for p in lfn):
                units = b""
                for p in reversed(lfn):
                    units += p[1:11] + p[14:26] + p[28:32]
                text = units.decode("utf-16-le", "surrogatepass")
                name = text.split("\0")[0]
            else:
                base = e[0:8].split(b"\0")[0].decode("latin-1").rstrip(" ")
                if base[:1] == "\x05":
                    base = "\xe5" + base[1:]
                ext = e[8:11].decode("latin-1").rstrip(" \0")
                if e[12] & 0x08:
                    base = base.lower()
                if e[12] & 0x10:
                    ext = ext.lower()
                name = base + ("." + ext if ext else "")
            yield name, e

    files = []

    def walk(raw, prefix):
        for name, e in names(raw):
            path = prefix + "\\" + name
            if e[11] & 0x10:
                walk(chain_bytes(first_cluster(e)), path)
            else:
                files.append({"path": path, "size": u32(e, 28)})

    if bits == 32:
        walk(chain_bytes(u32(b, 44) & 0x0FFFFFFF), "")
    else:
        walk(b[root:root + 32 * root_entries], "")
    files.sort(key=lambda f: f["path"])
    return {"kind": "fat", "fat_type": bits, "bytes_per_cluster": size, "clusters": clusters, "files": files}


# --- ROFS ----------------------------------------------------------------------


def decode_rofs(b):
    header_size, fmt, tree = b[4], u16(b, 6), u32(b, 8)
    base = (tree - header_size) & 0xFFFFFFFF
    long_form = fmt >= 0x200

    def entry(at):
        size = u16(b, at)
        o = at + (18 if long_form else 2)
        name_offset, att, fsize, faddr, _extra, nlen = struct.unpack_from("<BBIIBB", b, o)
        name = b[at + name_offset:at + name_offset + 2 * nlen].decode("utf-16-le")
        nxt = at + size
        if not long_form:
            nxt += (-(at + name_offset + 2 * nlen)) % 4
        return nxt, name, fsize, faddr

    files = []

    def walk(address, prefix):
        at = address - base
        size, fba, fbs = u16(b, at), u32(b, at + 4), u32(b, at + 8)
        o = at + 12
        subdirs = []
        while o - at < size:
            o, name, _s, addr = entry(o)
            subdirs.append((name, addr))
        if fba != base:
            o = fba - base
            while o - (fba - base) < fbs:
                o, name, fsize, _addr = entry(o)
                files.append({"path": prefix + "\\" + name, "size": fsize})
        for name, addr in subdirs:
            walk(addr, prefix + "\\" + name)

    walk(tree, "")
    files.sort(key=lambda f: f["path"])
    return {"kind": "rofs", "identifier": b[0:4].decode("latin-1"), "format_version": fmt, "files": files}


# --- FPSX ----------------------------------------------------------------------

# Header type: (offset of data_size, offset of location, offset of the
# description) within the fields after the size byte; None where absent.
HEADERS = {
    0x17: (6, 10, None),
    0x27: (37, 41, 20),
    0x28: (37, 41, 20),
    0x2E: (17, 21, None),
    0x30: (13, 17, None),
    0x3A: (None, None, None),
    0x49: (0, 24, None),
}


def decode_fpsx(b):
    header_size, count = be32(b, 1), be32(b, 5)
    at = 5 + header_size
    blocks = []
    while at + 4 <= len(b):
        kind, htype, size = b[at], b[at + 2], b[at + 3]
        if htype not in HEADERS:
            break
        fields = b[at + 4:at + 4 + size]
        ds_at, loc_at, desc_at = HEADERS[htype]
        data_size = be32(fields, ds_at) if ds_at is not None else 0
        location = be32(fields, loc_at) if loc_at is not None else 0
        desc = fields[desc_at:desc_at + 12].split(b"\0")[0].decode("latin-1") if desc_at is not None else ""
        data_offset = at + 4 + size + 1
        blocks.append({"type": kind, "htype": htype, "size": data_size, "loc": location, "desc": desc,
                       "data": data_offset})
        at = data_offset + (data_size + 511) // 512 * 512

    runs, last = [], None
    for blk in blocks:
        joins = last is not None and not (last["type"] == ord("T") and blk["type"] == ord("]")) and \
            last["loc"] <= blk["loc"] <= (last["loc"] + last["size"]) & 0xFFFFFFFF
        if not joins:
            runs.append({"T": [], "]": [], "V": []})
        key = chr(blk["type"])
        if key in runs[-1]:
            runs[-1][key].append(blk)
            last = blk
        else:
            last = None

    def first_desc(run, htype=0x27):
        return run["]"][0]["desc"] if run["]"] and run["]"][0]["htype"] == htype else None

    image_type = 0
    if runs:
        if any(blk["htype"] == 0x28 for run in runs for blk in run["]"]):
            image_type = 4
        else:
            for run in runs:
                d = first_desc(run)
                if d is None:
                    continue
                if "ROFS" in d:
                    image_type = 2
                    break
                if "ROFX" in d:
                    image_type = 3
                    break
            else:
                image_type = 1 if len(runs) == 1 and not runs[0]["]"] else 0

    files = []
    if image_type == 4:
        skip, total = 3072, 0
        for run in runs:
            if "CORE" in (first_desc(run) or ""):
                for blk in run["T"]:
                    if skip and blk["size"] <= skip:
                        continue
                    total += blk["size"] - skip
                    skip = 0
        files.append({"path": "SYM_TEMP.ROM", "size": total})
    chosen = None
    if image_type == 1:
        chosen = runs[0]
    else:
        for text in ("ROFS", "ROFX", "MCUSW"):
            chosen = next((r for r in runs if text in (first_desc(r) or "")), None)
            if chosen:
                break
    if chosen:
        data = b"".join(b[blk["data"]:blk["data"] + blk["size"]] for blk in chosen["T"])
        files.append({"path": "TEMP.IMG", "size": len(data.lstrip(b"\0"))})
    out_runs = [{"t": len(r["T"]), "bracket": len(r["]"]), "v": len(r["V"]),
                 "description": r["]"][0]["desc"] if r["]"] else ""} for r in runs]
    return {"kind": "fpsx", "image_type": image_type, "tlvs": count, "runs": out_runs, "files": files}


# --- VPL ----------------------------------------------------------------------

VPL_SUBTYPES = ("mcu", "ppm", "content", "memorycardcontent")


def confined(name):
    """A relative name of plain components, which the installer looks up."""
    if not name or name[0] in "/\\":
        return False
    for part in name.replace("\\", "/").split("/"):
        if part in ("", ".", "..") or any(c == ":" or ord(c) < 0x20 for c in part):
            return False
    return True


def decode_vpl(b, folder):
    def text(node):
        return (node.text or "") if node is not None else ""

    def files_of(variant):
        out = []
        for f in variant.find("FileList").findall("File"):
            name, subtype = text(f.find("Name")), text(f.find("FileSubType"))
            if text(f.find("FileType")).lower() != "binary" or subtype.lower() not in VPL_SUBTYPES or not name:
                continue
            full = os.path.join(folder, name.replace("\\", "/"))
            kept = confined(name) and os.path.exists(full)
            size = os.path.getsize(full) if kept and os.path.isfile(full) else None
            out.append({"path": name, "type": 2 if subtype.lower() == "mcu" else 1, "size": size, "kept": kept})
        return out

    root = ET.fromstring(b)
    variants = []
    for v in root.findall("Variant"):
        ident = v.find("VariantIdentification")
        name = text(ident.find("Description"))
        if ident.find("ProductCode") is not None:
            name += " (%s)" % text(ident.find("ProductCode"))
        variants.append({"name": name, "files": files_of(v)})
    return {"kind": "vpl", "variants": variants, "files": variants[0]["files"] if variants else []}


def decode(path):
    b = open(path, "rb").read()
    if b"<VariantPackingList" in b[:4096]:
        return decode_vpl(b, os.path.dirname(os.path.abspath(path)))
    if b[:4] in (b"ROFS", b"ROLF", b"ROFx"):
        return decode_rofs(b)
    if len(b) >= 512 and b[510:512] == b"\x55\xaa" and b[0] in (0xEB, 0xE9):
        return decode_fat(b)
    return decode_fpsx(b)


def main(argv):
    return run_tool(argv, __doc__, decode, lambda inspector, paths: compare_decoded(inspector, paths, decode))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
