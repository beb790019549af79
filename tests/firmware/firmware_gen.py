#!/usr/bin/env python3
"""Writes firmware test files: FPSX containers, ROFS partitions in both entry
formats, FAT12/16/32 images (through mkfs.fat and mcopy) and hostile variants
of each. Standard library only.

    firmware_gen.py tree OUT                  the sample tree as a folder
    firmware_gen.py rofs OUT [--format 0x200] [--hostile KIND]
    firmware_gen.py fat OUT --bits 12|16|32 --tree DIR [--root-entries N] [--hostile KIND]
                        [--size-kib N] [--cluster-sectors N]
                                              (KIND: long-name-dotdot|-slash|-backslash, loop,
                                               high-clusters: FAT32 root files moved past cluster 65535)
    firmware_gen.py wide-tree OUT             a tree whose sub-directory outgrows a 16-entry root
    firmware_gen.py fpsx-core OUT --rom FILE [--first 2048] [--block 8192]
    firmware_gen.py fpsx-partition OUT --image FILE [--description ROFS|ROFX|MCUSW|plain]
    firmware_gen.py fpsx-head OUT [--hostile deep-array|huge-count]
    firmware_gen.py fat-cross-linked OUT [--copies 512]  (FAT16: that many root files on one 1 MiB chain)
    firmware_gen.py rofs OUT --tree DIR       the files of a folder instead of the sample tree
    firmware_gen.py vpl OUT --file NAME=SUBTYPE[=TYPE] ... [--description D] [--product-code C] [--variants N]
                        [--other-file NAME=SUBTYPE[=TYPE] ...]
                                              a VPL of N variants (the first holds the files, the
                                              others the other files; TYPE defaults to Binary)
"""

import argparse
import os
import xml.sax.saxutils
import shutil
import struct
import subprocess
import sys
import tempfile

# --- the sample tree ---------------------------------------------------------


def content(seed, size):
    return bytes((seed * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(size))


# (path with "/" separators, size); directories follow from the paths.
SAMPLE_FILES = [
    ("sys/bin/euser.dll", 3000),
    ("sys/bin/Ab", 17),
    ("sys/bin/abc.exe", 70000),
    ("resource/apps/app.rsc", 40),
    ("resource/apps/Long Name Of A Resource.r01", 5),
    ("private/10003a3f/import/apps/deep/x.txt", 9),
    ("top.txt", 12),
    ("empty.dat", 0),
]


def sample_tree():
    return [(p, content(i + 1, s)) for i, (p, s) in enumerate(SAMPLE_FILES)]


def write_tree(out, files):
    for path, data in files:
        full = os.path.join(out, *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def wide_tree():
    """A root of a few entries and a sub-directory of 40 long-named files:
    more entries than a 16-entry root directory holds."""
    files = [("Readme First.txt", content(50, 100)), ("short.dat", content(51, 3000))]
    for i in range(40):
        files.append(("Many Files Here/Entry number %02d with a long name.bin" % i, content(60 + i, 100 + i * 37)))
    files.append(("Many Files Here/Nested Folder/inner file.txt", content(200, 5000)))
    return files


# --- ROFS --------------------------------------------------------------------

ROFS_BASE = 0x00A00000  # image address of stream offset 0


def rofs_entry(fmt, name, att, size, address):
    units = name.encode("utf-16-le")
    if fmt >= 0x200:
        name_offset = 30
        head = struct.pack("<H", name_offset + len(units)) + bytes(range(16))
        head += struct.pack("<BBIIBB", name_offset, att, size, address, 0, len(name))
        return head + units
    name_offset = 14
    head = struct.pack("<HBBIIBB", name_offset + len(units), name_offset, att, size, address, 0, len(name))
    raw = head + units
    return raw + b"\0" * ((-len(raw)) % 4)


class RofsDir:
    def __init__(self):
        self.dirs = {}
        self.files = []  # (name, data)


def build_dirs(files):
    root = RofsDir()
    for path, data in files:
        parts = path.split("/")
        d = root
        for p in parts[:-1]:
            d = d.dirs.setdefault(p, RofsDir())
        d.files.append((parts[-1], data))
    return root


def write_rofs(files, fmt=0x200, identifier=b"ROFS", hostile=None):
    """hostile: None, 'dotdot-name', 'parent-loop', 'past-end', 'zero-entry',
    'shared-address' (every file of the root names the first file's bytes)."""
    root = build_dirs(files)
    order = []

    def walk(d):
        order.append(d)
        for name in sorted(d.dirs):
            walk(d.dirs[name])

    walk(root)
    header_size = 48
    # Sizes first: directory blocks hold their sub-directory entries.
    def dir_size(d):
        return 12 + sum(len(rofs_entry(fmt, n, 0x10, 0, 0)) for n in d.dirs)

    def files_size(d):
        return sum(len(rofs_entry(fmt, n, 0, 0, 0)) for n, _ in d.files)

    at = header_size
    for d in order:
        at = (at + 3) & ~3
        d.addr = ROFS_BASE + at
        at += dir_size(d)
    for d in order:
        at = (at + 3) & ~3
        d.files_addr = ROFS_BASE + at if d.files else ROFS_BASE
        at += files_size(d)
    data_addr = {}
    for d in order:
        for n, data in d.files:
            at = (at + 3) & ~3
            data_addr[id(data), n, id(d)] = ROFS_BASE + at
            at += len(data)
    image = bytearray(at)
    head = identifier + struct.pack("<BBHI", header_size, 0, fmt, ROFS_BASE + header_size)
    image[0:len(head)] = head
    loop_done = False
    for d in order:
        block = b""
        for n in sorted(d.dirs):
            target = d.dirs[n].addr
            if hostile == "parent-loop" and not loop_done and d is not root:
                target, loop_done = root.addr, True
            block += rofs_entry(fmt, n, 0x10, 0, target)
        raw = struct.pack("<HBBII", dir_size(d), 0, 0, d.files_addr, files_size(d) if d.files else 0) + block
        o = d.addr - ROFS_BASE
        image[o:o + len(raw)] = raw
        fb = b""
        for n, data in d.files:
            if hostile == "shared-address" and d.files:
                first_name, first_data = d.files[0]
                fb += rofs_entry(fmt, n, 0, len(first_data), data_addr[id(first_data), first_name, id(d)])
                continue
            fb += rofs_entry(fmt, n, 0, len(data), data_addr[id(data), n, id(d)])
        if d.files:
            o = d.files_addr - ROFS_BASE
            image[o:o + len(fb)] = fb
        for n, data in d.files:
            o = data_addr[id(data), n, id(d)] - ROFS_BASE
            image[o:o + len(data)] = data
    if hostile == "past-end":
        # The last file claims far more bytes than the image holds.
        image += b"\0" * ((-len(image)) % 4)
        d = order[-1] if order[-1].files else root
        n, data = d.files[-1]
        fb = b""
        for m, dd in d.files:
            size = 1 << 24 if m == n else len(dd)
            fb += rofs_entry(fmt, m, 0, size, data_addr[id(dd), m, id(d)])
        o = d.files_addr - ROFS_BASE
        image[o:o + len(fb)] = fb
    if hostile == "zero-entry":
        o = root.files_addr - ROFS_BASE
        image[o:o + 2] = b"\0\0"
    return bytes(image)


def hostile_rofs_files(kind):
    files = sample_tree()
    if kind == "dotdot-name":
        files = [("..\\x", b"escaped"), ("sys/bin/a.dll", b"abc")]
    elif kind == "dotdot-dir":
        files = [("../x", b"escaped")]
    elif kind == "parent-loop":
        files = [("a/b/c.txt", b"abc"), ("a/d.txt", b"d")]
    elif kind == "shared-address":
        files = [("big.bin", content(1, 1 << 20))] + [("copy%03d.bin" % i, b"") for i in range(399)]
    return files


def read_tree(folder):
    files = []
    for base, dirs, names in os.walk(folder):
        dirs.sort()
        for n in sorted(names):
            full = os.path.join(base, n)
            with open(full, "rb") as f:
                files.append((os.path.relpath(full, folder).replace(os.sep, "/"), f.read()))
    return files


# --- VPL ---------------------------------------------------------------------


def write_vpl(files, description="Test phone", product_code=None, variants=1, other_files=()):
    """files: (name, subtype, type) of the first variant; the others hold
    other_files (none by default)."""
    esc = xml.sax.saxutils.escape
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<VariantPackingList>"]
    for v in range(variants):
        out.append("  <Variant>")
        out.append("    <VariantIdentification>")
        out.append("      <Description>%s</Description>" % esc(description if v == 0 else "Variant %d" % v))
        if product_code is not None and v == 0:
            out.append("      <ProductCode>%s</ProductCode>" % esc(product_code))
        out.append("    </VariantIdentification>")
        out.append("    <FileList>")
        for name, subtype, type_ in (files if v == 0 else other_files):
            out.append("      <File><FileType>%s</FileType><FileSubType>%s</FileSubType><Name>%s</Name></File>"
                       % (esc(type_), esc(subtype), esc(name)))
        out.append("    </FileList>")
        out.append("  </Variant>")
    out.append("</VariantPackingList>")
    return ("\n".join(out) + "\n").encode()


# --- FAT ---------------------------------------------------------------------


def mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    env["MTOOLS_NO_VFAT"] = ""
    env.pop("MTOOLS_NO_VFAT")
    env["LC_ALL"] = "C.UTF-8"
    return env


def write_fat(out, bits, tree, root_entries=None, size_kib=None, cluster_sectors=1):
    sizes = {12: 1024, 16: 8192, 32: 34000}  # KiB; FAT32 needs 65525 clusters
    if os.path.exists(out):
        os.remove(out)
    cmd = ["mkfs.fat", "-C", "-F", str(bits), "-s", str(cluster_sectors), "-S", "512", "-n", "TAVRIN"]
    if root_entries and bits != 32:
        cmd += ["-r", str(root_entries)]
    subprocess.run(cmd + [out, str(size_kib or sizes[bits])], check=True, stdout=subprocess.DEVNULL)
    names = sorted(os.listdir(tree))
    if names:
        subprocess.run(["mcopy", "-s", "-i", out] + [os.path.join(tree, n) for n in names] + ["::/"],
                       check=True, env=mtools_env())


def fat_hostile(image, kind):
    """Patches a FAT16 image made by write_fat. 'long-name-dotdot',
    '-slash', '-backslash': the first long name of the root becomes "..",
    "a/b" or "a\\b" (its other parts deleted); 'loop': the chain of the
    first file longer than a cluster comes back to its first cluster."""
    b = bytearray(image)
    bps, = struct.unpack_from("<H", b, 11)
    spc = b[13]
    res, = struct.unpack_from("<H", b, 14)
    nf = b[16]
    spf, = struct.unpack_from("<H", b, 22)
    fat = bps * res
    root = bps * (res + nf * spf)
    parts = []
    for i in range(512):
        e = root + 32 * i
        if b[e] == 0:
            break
        attr = b[e + 11]
        if attr == 0x0F:
            parts.append(e)
            continue
        if kind.startswith("long-name") and parts and b[e] != 0xE5:
            text = {"long-name-dotdot": "..", "long-name-slash": "a/b", "long-name-backslash": "a\\b"}[kind]
            units = (text + "\0").encode("utf-16-le") + b"\xff\xff" * 13
            first = parts[-1]  # sequence 1: the start of the name
            b[first + 1:first + 11] = units[0:10]
            b[first + 14:first + 26] = units[10:22]
            b[first + 28:first + 32] = units[22:26]
            b[first] = 0x41
            for other in parts[:-1]:
                b[other] = 0xE5
            return bytes(b)
        parts = []
        size, = struct.unpack_from("<I", b, e + 28)
        if kind == "loop" and attr & 0x18 == 0 and size > bps * spc:
            cluster, = struct.unpack_from("<H", b, e + 26)
            struct.pack_into("<H", b, fat + 2 * cluster, cluster)
            return bytes(b)
    raise SystemExit("no entry to patch for " + kind)


def fat_cross_linked(out, copies):
    """A FAT16 image whose root holds `copies` files that all start at the
    cluster chain of one 1 MiB file."""
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "BIG.BIN"), "wb") as f:
            f.write(content(3, 1 << 20))
        write_fat(out, 16, tree, root_entries=copies + 16, size_kib=4096)
    with open(out, "rb") as f:
        b = bytearray(f.read())
    bps, = struct.unpack_from("<H", b, 11)
    res, = struct.unpack_from("<H", b, 14)
    nf = b[16]
    spf, = struct.unpack_from("<H", b, 22)
    root = bps * (res + nf * spf)
    slot = 0
    while b[root + 32 * slot] != 0 and b[root + 32 * slot:root + 32 * slot + 11] != b"BIG     BIN":
        slot += 1
    entry = bytes(b[root + 32 * slot:root + 32 * slot + 32])
    if entry[:11] != b"BIG     BIN":
        raise SystemExit("the image has no BIG.BIN")
    for i in range(1, copies):
        at = root + 32 * (slot + i)
        b[at:at + 32] = ("C%07d" % i).encode() + b"BIN" + entry[11:]
    return bytes(b)


def fat32_high_clusters(image, first=66000):
    """Moves the chain of every file of a FAT32 root to clusters from
    `first` on, so that their first clusters need the high word."""
    b = bytearray(image)
    bps, spc, res, nf = struct.unpack_from("<H", b, 11)[0], b[13], struct.unpack_from("<H", b, 14)[0], b[16]
    spf, = struct.unpack_from("<I", b, 36)
    root_cluster, = struct.unpack_from("<I", b, 44)
    fat = bps * res
    data = bps * (res + nf * spf)
    size = bps * spc

    def get(c):
        return struct.unpack_from("<I", b, fat + 4 * c)[0] & 0x0FFFFFFF

    def put(c, v):
        for k in range(nf):
            struct.pack_into("<I", b, fat + k * spf * bps + 4 * c, v)

    def at(c):
        return data + (c - 2) * size

    target = first
    entries = b[at(root_cluster):at(root_cluster) + size]
    for i in range(0, size, 32):
        e = at(root_cluster) + i
        if b[e] == 0:
            break
        if b[e] == 0xE5 or b[e + 11] & 0x18 or b[e + 11] == 0x0F:
            continue
        c = (struct.unpack_from("<H", b, e + 20)[0] << 16) | struct.unpack_from("<H", b, e + 26)[0]
        chain = []
        while 2 <= c < 0x0FFFFFF8:
            chain.append(c)
            c = get(c)
        if not chain:
            continue
        moved = list(range(target, target + len(chain)))
        target += len(chain)
        for old, new in zip(chain, moved):
            b[at(new):at(new) + size] = b[at(old):at(old) + size]
            put(old, 0)
        for k, new in enumerate(moved):
            put(new, moved[k + 1] if k + 1 < len(moved) else 0x0FFFFFFF)
        struct.pack_into("<H", b, e + 20, moved[0] >> 16)
        struct.pack_into("<H", b, e + 26, moved[0] & 0xFFFF)
    del entries
    return bytes(b)


# --- FPSX --------------------------------------------------------------------


def tlv(type_, data, large=False):
    if large:
        return bytes([type_]) + struct.pack(">H", len(data)) + data
    return bytes([type_, len(data)]) + data


def default_tlvs():
    nested = tlv(0xC2, b"inner\0") + tlv(0x01, b"\x07")
    return [
        tlv(0xC2, b"RM-505\0V 20.0.015\0"),
        tlv(0xE6, struct.pack(">I", 0x5F000000)),
        tlv(0x12, b"\x01\x02\x00" + struct.pack(">IIII", 0x1000, 0x2000, 0x3000, 0x4000)),
        tlv(0xE4, b"large entry bytes", large=True),
        tlv(0xEE, b"\x02" + nested, large=True),
        tlv(0x33, b"plain"),
    ]


def fpsx_head(tlvs, extra=0, type_=0xB2):
    body = b"".join(tlvs)
    return bytes([type_]) + struct.pack(">II", 4 + len(body) + extra, len(tlvs)) + body + b"\0" * extra


def block_27(kind, description, location, data):
    fields = bytes(range(20)) + description.encode().ljust(12, b"\0")[:12] + b"\x01" + b"\x02\x03" + b"\x04\x05"
    fields += struct.pack(">II", len(data), location)
    return fpsx_block(kind, 0x27, fields, data)


def block_28(description, location, data):
    fields = bytes(range(20)) + description.encode().ljust(12, b"\0")[:12] + b"\x01" + b"\x02\x03" + b"\x04\x05"
    fields += struct.pack(">II", len(data), location) + bytes(20) + b"\x09\x09"
    return fpsx_block(ord("]"), 0x28, fields, data)


def block_17(kind, location, data):
    fields = b"\x00" + b"\x01\x02" + b"\x03\x04" + b"\x01" + struct.pack(">II", len(data), location)
    return fpsx_block(kind, 0x17, fields, data)


def fpsx_block(kind, header_type, fields, data):
    raw = bytes([kind, 0, header_type, len(fields)]) + fields + b"\xAA"
    return raw + data + b"\0" * ((-len(data)) % 512)


def fpsx_core(rom, first=2048, block=8192):
    """A core file: a certificate run, then the CORE run whose first block
    (first bytes) and the first 3072 bytes of the next never reach the ROM."""
    out = fpsx_head(default_tlvs())
    out += block_28("CERT", 0x00000000, b"")
    loc = 0x01000000
    out += block_27(ord("]"), "CORE", loc, b"")
    payload = content(90, first) + content(91, 3072) + rom
    pieces = [payload[:first]]
    rest = payload[first:]
    while rest:
        pieces.append(rest[:block])
        rest = rest[block:]
    for p in pieces:
        out += block_17(ord("T"), loc, p)
        loc += len(p)
    return out


def fpsx_partition(image, description="ROFS", block=65536, zero_blocks=2):
    """A partition file; zero blocks and zero bytes lead the image. With
    description 'plain' the file is a single run without "]" blocks."""
    out = fpsx_head(default_tlvs())
    loc = 0x02000000
    if description != "plain":
        out += block_27(ord("]"), description, loc, b"")
    payload = b"\0" * (zero_blocks * 4096) + b"\0" * 16 + image
    first = True
    while payload:
        size = 4096 if first and zero_blocks else block
        p, payload = payload[:size], payload[size:]
        out += block_17(ord("T"), loc, p)
        loc += len(p)
        if zero_blocks:
            zero_blocks -= 1
            first = zero_blocks > 0
        else:
            first = False
    out += block_17(ord("V"), loc, b"verify")
    return out


def fpsx_hostile_head(kind):
    if kind == "deep-array":
        inner = tlv(0x01, b"x")
        for _ in range(17):
            inner = tlv(0xEE, b"\x01" + inner, large=True)
        return fpsx_head([inner])
    if kind == "huge-count":
        return bytes([0xB2]) + struct.pack(">II", 8, 0xFFFFFFFF) + b"\x01\x00"
    raise SystemExit("unknown hostile head " + kind)


# --- command line ------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what")
    ap.add_argument("out")
    ap.add_argument("--format", default="0x200")
    ap.add_argument("--identifier", default="ROFS")
    ap.add_argument("--hostile")
    ap.add_argument("--bits", type=int, default=16)
    ap.add_argument("--tree")
    ap.add_argument("--root-entries", type=int)
    ap.add_argument("--size-kib", type=int)
    ap.add_argument("--cluster-sectors", type=int, default=1)
    ap.add_argument("--rom")
    ap.add_argument("--image")
    ap.add_argument("--first", type=int, default=2048)
    ap.add_argument("--block", type=int, default=8192)
    ap.add_argument("--description", default="ROFS")
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--product-code")
    ap.add_argument("--variants", type=int, default=1)
    ap.add_argument("--copies", type=int, default=512)
    ap.add_argument("--other-file", action="append", default=[])
    a = ap.parse_args()

    def put(data):
        with open(a.out, "wb") as f:
            f.write(data)

    if a.what == "tree":
        write_tree(a.out, sample_tree())
    elif a.what == "wide-tree":
        write_tree(a.out, wide_tree())
    elif a.what == "rofs":
        files = hostile_rofs_files(a.hostile) if a.hostile else read_tree(a.tree) if a.tree else sample_tree()
        put(write_rofs(files, int(a.format, 0), a.identifier.encode(), a.hostile))
    elif a.what == "fat":
        write_fat(a.out, a.bits, a.tree, a.root_entries, a.size_kib, a.cluster_sectors)
        if a.hostile:
            with open(a.out, "rb") as f:
                data = f.read()
            put(fat32_high_clusters(data) if a.hostile == "high-clusters" else fat_hostile(data, a.hostile))
    elif a.what == "fpsx-core":
        with open(a.rom, "rb") as f:
            put(fpsx_core(f.read(), a.first, a.block))
    elif a.what == "fpsx-partition":
        with open(a.image, "rb") as f:
            put(fpsx_partition(f.read(), a.description))
    elif a.what == "vpl":
        def rows(entries):
            out = []
            for entry in entries:
                parts = entry.split("=")
                out.append((parts[0], parts[1] if len(parts) > 1 else "Mcu", parts[2] if len(parts) > 2 else "Binary"))
            return out

        description = a.description if a.description != "ROFS" else "Test phone"
        put(write_vpl(rows(a.file), description, a.product_code, a.variants, rows(a.other_file)))
    elif a.what == "fat-cross-linked":
        put(fat_cross_linked(a.out, a.copies))
    elif a.what == "fpsx-head":
        put(fpsx_hostile_head(a.hostile))
    else:
        raise SystemExit("unknown kind " + a.what)


if __name__ == "__main__":
    main()
