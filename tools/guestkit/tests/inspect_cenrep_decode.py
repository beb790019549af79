#!/usr/bin/env python3
"""An independent decoder of central repository files (.cre binaries and
cenrep texts), for checking `tavrin_guestkit inspect` field by field, and a
writer of files to check it on. Standard library only.

  inspect_cenrep_decode.py decode FILE
  inspect_cenrep_decode.py compare INSPECTOR FILE...
  inspect_cenrep_decode.py make DIR
"""

import os
import random
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, compare as compare_decoded, run_tool, write_files  # noqa: E402

CRE_UID1 = 0x10000037
CRE_UID3 = 0x10202BE9
TYPES = ("integer", "real", "string")


# --- .cre -------------------------------------------------------------------

class Cursor:
    def __init__(self, b):
        self.b = b
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.b):
            raise Refused("ends early")
        out = self.b[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def count(self):
        first = self.b[self.at] if self.at < len(self.b) else None
        if first is None:
            raise Refused("ends early")
        if first & 1 == 0:
            return self.u8() >> 1
        if first & 2 == 0:
            return struct.unpack("<H", self.take(2))[0] >> 2
        if first & 4 == 0:
            return self.u32() >> 3
        raise Refused("bad count")

    def text(self):
        return self.take(self.count() >> 1)


def decode_cre(b):
    c = Cursor(b)
    uid1, _uid2, uid3 = c.u32(), c.u32(), c.u32()
    if uid1 != CRE_UID1 or uid3 != CRE_UID3:
        raise Refused("uids")
    c.take(8)
    version = c.u8()
    uid = c.u32()
    protected = c.u8() if version >= 3 else 0
    owner = c.u32()
    policies = 0
    for _ in range(2):
        n = c.u32()
        for _ in range(n):
            c.take(12)
            c.text()
            c.text()
        policies += n
    c.text()
    c.text()
    if version >= 2:
        c.take(8)
    default_meta = c.u32()
    ranges = c.u32()
    c.take(16 * ranges)
    c.take(8)
    by_type = {t: 0 for t in TYPES}
    n = c.u32()
    for _ in range(n):
        c.take(8)
        code = c.u8()
        if code == 0:
            c.take(4)
        elif code == 1:
            c.take(8)
        elif code == 2:
            c.text()
        else:
            raise Refused("type code")
        by_type[TYPES[code]] += 1
    if version != 0:
        c.take(4 * c.u32())
    return fields("cre", uid, owner, version, protected, n, by_type, default_meta, ranges, policies)


def fields(kind, uid, owner, version, protected, settings, by_type, default_meta, ranges, policies):
    return {"kind": kind, "repository_uid": uid, "repository_uid_hex": "0x%08x" % uid, "owner_uid": owner,
            "owner_uid_hex": "0x%08x" % owner, "version": version, "protected": protected, "settings": settings,
            "settings_by_type": by_type, "default_meta": default_meta, "meta_ranges": ranges, "policies": policies}


# --- text -------------------------------------------------------------------

NUMBER = re.compile(r"0[xX][0-9a-fA-F]+|[0-9]+")


def number(token):
    m = NUMBER.match(token or "")
    if not m:
        return None
    t = m.group(0)
    return int(t, 16) & 0xFFFFFFFF if t[:2].lower() == "0x" else int(t) & 0xFFFFFFFF


def uid_from_name(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    ok = re.compile(r"^[0-9a-fA-F]{1,8}$")
    if not ok.match(stem):
        stem = stem.rsplit("_", 1)[1] if "_" in stem else ""
    return int(stem, 16) if ok.match(stem) else 0


def split_setting(line):
    """key, type, value, rest of one settings line; the value may be quoted."""
    parts = line.split(None, 2)
    if len(parts) < 2:
        return parts + [None] * (4 - len(parts))
    key, kind = parts[0], parts[1]
    rest = parts[2] if len(parts) > 2 else ""
    if rest[:1] in ("'", '"'):
        q, i = rest[0], 1
        while i < len(rest) and rest[i] != q:
            i += 2 if rest[i] == "\\" else 1
        if i >= len(rest):
            return key, kind, None, ""
        return key, kind, rest[:i + 1], rest[i + 1:]
    words = rest.split(None, 1)
    return key, kind, words[0] if words else "", words[1] if len(words) > 1 else ""


def valid_value(kind, value):
    if value is None:
        return False
    if kind == "int":
        return bool(re.match(r"-[0-9]", value) or NUMBER.match(value))
    if kind == "real":
        return bool(re.match(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?", value))
    if kind in ("string", "string8"):
        return True
    if kind == "binary":
        return value == "-" or (value != "" and len(value) % 2 == 0 and re.match(r"^[0-9a-fA-F]+$", value))
    return False


def decode_text(path, b):
    if b[:2] == b"\xff\xfe":
        t = b[2:].decode("utf-16-le", "surrogatepass")
    elif b[:2] == b"\xfe\xff":
        t = b[2:].decode("utf-16-be", "surrogatepass")
    else:
        t = b.decode("latin-1")
    t = t.lstrip("\ufeff")
    lines = [l.strip() for l in t.split("\n")]
    lines = [l for l in lines if l and not l.startswith("#")]
    head = []
    while lines and not lines[0].startswith("["):
        head += lines.pop(0).split()
    words = [w.lower() for w in head]
    if not words or words[0] != "cenrep":
        raise Refused("no cenrep")
    version = number(words[2]) & 0xFF
    protected = 1 if len(words) > 3 and words[3] == "protected" else 0
    uid = uid_from_name(path)
    owner, default_meta, ranges = uid, 0, 0
    section, seen_main, first_meta = None, False, True
    settings = {}
    for line in lines:
        if line.startswith("["):
            if seen_main:
                break
            section = line.split()[0].lower()
            seen_main = section == "[main]"
            continue
        if section == "[owner]":
            owner = number(line)
        elif section == "[defaultmeta]":
            nums = line.replace("=", " = ").split()
            if first_meta:
                default_meta, first_meta = number(nums[0]), False
                nums = nums[1:]
            if nums:
                ranges += 1
        elif section == "[main]":
            key, kind, value, rest = split_setting(line)
            kind = (kind or "").lower()
            if number(key) is None or not valid_value(kind, value):
                continue
            settings.setdefault(number(key), "integer" if kind == "int" else "real" if kind == "real" else "string")
    if not seen_main:
        raise Refused("has no main section")
    by_type = {t: 0 for t in TYPES}
    for kind in settings.values():
        by_type[kind] += 1
    return fields("cenrep", uid, owner, version, protected, len(settings), by_type, default_meta, ranges, 0)


def decode(path):
    with open(path, "rb") as f:
        b = f.read()
    kind = "cre" if len(b) >= 12 and struct.unpack_from("<III", b) [0::2] == (CRE_UID1, CRE_UID3) else "cenrep"
    try:
        return decode_cre(b) if kind == "cre" else decode_text(path, b)
    except Refused as e:
        return {"kind": kind, "error": str(e)}


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True, refusal_texts=("cenrep",))


# --- writers ----------------------------------------------------------------

def cre_text(data):
    n = len(data) * 2 + 1
    if n <= 127:
        head = bytes([n << 1])
    elif n <= 16383:
        head = struct.pack("<H", (n << 2) | 1)
    else:
        head = struct.pack("<I", (n << 3) | 3)
    return head + data


def make_cre(version, rng, settings, policies=(1, 2), ranges=2, cut=None, bad_code=False):
    b = struct.pack("<5I", CRE_UID1, 0, CRE_UID3, 0xCC776985, 20) + bytes([version])
    uid = rng.randrange(1, 1 << 32)
    b += struct.pack("<I", uid)
    if version >= 3:
        b += bytes([1])
    b += struct.pack("<I", rng.randrange(1 << 32))
    policy = cre_text(bytes([2, 15, 16, 255, 255, 255, 255, 255]))
    for n in policies:
        b += struct.pack("<I", n)
        for _ in range(n):
            b += struct.pack("<3I", 0x100, 0x1FF, 0) + policy + policy
    b += policy + policy
    if version >= 2:
        b += struct.pack("<2I", 7, 8)
    b += struct.pack("<II", rng.randrange(1 << 32), ranges)
    b += b"".join(struct.pack("<4I", i, i + 10, 0, i) for i in range(ranges))
    b += struct.pack("<Q", rng.randrange(1 << 64))
    b += struct.pack("<I", len(settings))
    for i, (code, value) in enumerate(settings):
        b += struct.pack("<II", i, rng.randrange(1 << 32))
        b += bytes([3 if bad_code and i == len(settings) - 1 else code])
        b += {0: lambda v: struct.pack("<i", v), 1: lambda v: struct.pack("<d", v), 2: cre_text}[code](value)
    if version != 0:
        b += struct.pack("<I", 2) + struct.pack("<2I", 1, 2)
    return b[:cut] if cut else b


def make(folder):
    rng = random.Random(25)
    os.makedirs(folder, exist_ok=True)
    settings = [(0, -5), (1, 1.5), (2, b"ab"), (2, b"x" * 200), (2, b"y" * 20000), (0, 0x7FFFFFFF)]
    files = {}
    for version in range(4):
        files["v%d.cre" % version] = make_cre(version, rng, settings)
    files["empty.cre"] = make_cre(1, rng, [], policies=(0, 0), ranges=0)
    files["cut.cre"] = make_cre(2, rng, settings, cut=-3)
    files["code.cre"] = make_cre(3, rng, settings, bad_code=True)
    body = ("# generated\r\nCENREP\r\nVersion 3 protected\r\n[owner]\r\n0x1000484B\r\n"
            "[defaultmeta]\r\n# default\r\n0x10\r\n0x100 0x1FF 0x20\r\n0x1000 mask = 0xF000 0x30\r\n"
            "[platsec]\r\ncap_rd=AlwaysPass cap_wr=WriteDeviceData\r\n0x5 mask=0xF cap_rd=ReadDeviceData\r\n"
            "[Main]\r\n1 int -5 0 cap_rd=AlwaysPass\r\n2 real 2.5e1\r\n3 string \"two words\" 0x3\r\n"
            "4 string8 plain\r\n5 binary 0a0B\r\n6 binary -\r\n1 int 7\r\n7 float 1\r\n8 int +5\r\n"
            "9 string ''\r\n0xA int 0xFFFFFFFF 0x10\r\n# last\r\n")
    files["101f876d.txt"] = b"\xff\xfe" + body.encode("utf-16-le")
    files["2001f6fb.txt"] = b"\xfe\xff" + body.replace("[Main]", "[main]").encode("utf-16-be")
    narrow = "cenrep\nversion 1\n[main]\n1 string '\xe9t\xe9'\n2 int 1\n[other]\n3 int 3\n"
    files["abc.txt"] = narrow.encode("latin-1")
    files["nomain__5.txt"] = b"cenrep\nversion 1\n1 int 1\n"
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
