#!/usr/bin/env python3
"""N-Gage 1.0 game cards for the card installation tests.

usage: card_gen.py OUT E32_IMAGE

E32_IMAGE is a loadable executable (the test kit writes it); it becomes the
.app of every build meant to load. Written below OUT:
  folder/<card>/       each card as a folder
  zip/<card>.zip       the same cards as zip (zipfile), 7z (bsdtar) and rar
  7z/<card>.7z         (stored RAR 4, written here: Debian has no RAR writer)
  rar/<card>.rar
The archives also hold "prefixed" (the card below Game/, beside entries that
are not unpacked) and hostile cards: an entry ../../../escape.txt, one at an
absolute path and a symbolic link.
"""

import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

ABSOLUTE_ESCAPE = "/tmp/tavrin_card_abs_escape.txt"
DOTDOT_ESCAPE = "../../../escape.txt"
# From E:\\system\\apps\\Game, or the unpack folder's, up to the sentinel beside the data directory.
LINK_TARGET = "../../../../../sentinel.txt"


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


def count(n):
    """A compact count of up to 127."""
    assert n <= 127
    return bytes([n << 1])


# --- AIF files -------------------------------------------------------------

def resource_text(out, text):
    """16-bit resource text: length, a pad byte when then odd, the units."""
    out += bytes([len(text)])
    if text:
        if len(out) & 1:
            out += b"\0"
        out += text.encode("utf-16-le")


def resource_aif(uid3, captions):
    """Resource form: UID1 0x101FB032, then a resource file of one resource."""
    r = bytearray()
    r += le("IHH", uid3, 0, len(captions))
    for lang, text in captions:
        r += le("H", lang)
        resource_text(r, text)
    r += bytes([0, 0, 0, 0])  # hidden, embeddability, new file, background
    resource_text(r, "Games")
    r += le("HHH", 0, 0, 0)  # data types, views, owned files
    rsc = bytearray(le("IIII", 0x101F4A6B, 0, 0, 0))
    rsc += bytes([0]) + le("H", len(r)) + bytes([0])
    data_at = len(rsc)
    rsc += r
    index_at = len(rsc)
    rsc += le("HH", data_at, index_at)
    return le("IIIII", 0x101FB032, 0, uid3, 0, len(rsc)) + bytes(rsc)


def store_aif(uid3, captions):
    """Stream-store form: UID1 0x10000037, captions as stored strings, then
    the root: the caption table, no icons and first-version capabilities."""
    out = bytearray(le("IIIII", 0x10000037, 0x10003A38, uid3, 0, 0))
    offsets = []
    for _, text in captions:
        offsets.append(len(out))
        out += count(len(text) << 1) + text.encode("ascii")  # ASCII compresses to itself
    struct.pack_into("<I", out, 16, len(out))
    out += count(len(captions))
    for (lang, _), offset in zip(captions, offsets):
        out += le("IH", offset, lang)
    out += count(0)
    out += le("IIII", 1, 0, 0, 0)
    return bytes(out)


# --- cards -----------------------------------------------------------------

def not_an_image(uid3):
    """Reads as an application (a third UID) but does not load."""
    return le("III", 0x10000079, 0x100039CE, uid3) + b"not an executable image"


def cards(e32):
    base = {
        "system/apps/Game/Game.app": e32,
        "system/apps/Game/Game.aif": resource_aif(0x10001001, [(1, "Game"), (2, "Jeu")]),
        "system/apps/Game/Game.dat": b"base build data",
        "system/apps/Browser/Browser.app": e32,
        "system/apps/Browser/Browser.aif": resource_aif(0x10001003, [(1, "Browser")]),
        "readme.txt": b"card readme",
    }
    extras = {
        "system/libs/cardlib.dll": bytes(range(256)) * 12,
        "system/libs/more/inner.dll": b"inner library",
        "system/programs/helper.exe": b"helper program" * 40,
        "system/programs/second.exe": b"second program" * 40,
    }
    variant = {
        "system/apps/Game_1/Game_1.aif": store_aif(0x10001002, [(1, "Game Fast"), (2, "Jeu Rapide")]),
        "system/apps/Game_1/Game_1.dat": b"variant build data",
    }
    demo = {
        "system/apps/Demo/Demo.aif": store_aif(0x10001004, [(1, "Demo")]),
    }
    out = {
        "two_builds": {**base, **extras, **variant, "system/apps/Game_1/Game_1.app": e32},
        "bad_variant": {**base, **extras, **variant, "system/apps/Game_1/Game_1.app": not_an_image(0x10001002)},
        "game_and_demo": {**base, **demo, "system/apps/Demo/Demo.app": e32},
        "game_and_demo_one": {**base, **demo, "system/apps/Demo/Demo.app": le("III", 0x10000079, 0x100039CE, 0)},
        "programs_only": {**base, "system/programs/helper.exe": b"helper program" * 40,
                          "system/programs/second.exe": b"second program" * 40},
        "upper": {
            "System/Apps/GAME/game.app": e32,
            "System/Apps/GAME/Game.Aif": store_aif(0x10001005, [(1, "Upper Game")]),
        },
        "no_aif": {"system/apps/Game/Game.app": e32},
        "aif_only": {"system/apps/Game/Game.aif": resource_aif(0x10001006, [(1, "Lone Game")])},
        "bad_aif": {"system/apps/Game/Game.app": e32, "system/apps/Game/Game.aif": b"\x37\x00\x00\x10 short"},
        "no_apps": {"system/libs/cardlib.dll": b"library", "readme.txt": b"no game here"},
    }
    return out


def archive_only_cards(e32):
    two = cards(e32)["two_builds"]
    prefixed = {"Game/" + path: data for path, data in two.items()}
    # A longer prefix holding the marker too, and entries outside the root.
    prefixed["Game/Extra/system/apps/Other/Other.app"] = e32
    prefixed["Outside/outside.txt"] = b"outside the card"
    return {"prefixed": prefixed, "mysystem": {"mysystem/apps/a.app": e32}}


def folders_of(files):
    """Every folder above the files, parents first."""
    found = set()
    for path in files:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            found.add("/".join(parts[:i]))
    return sorted(found)


def write_tree(root, files):
    for path, data in sorted(files.items()):
        target = os.path.join(root, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


# --- archives ----------------------------------------------------------------

def write_zip(path, files, hostile=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for folder in folders_of(files):
            z.writestr(zipfile.ZipInfo(folder + "/"), b"")
        for name, data in sorted(files.items()):
            z.writestr(name, data)
        if hostile:
            name, data, kind = hostile
            info = zipfile.ZipInfo(name)
            if kind == "link":
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            z.writestr(info, data)


def write_7z(path, files, hostile=None):
    stage = path + ".stage"
    shutil.rmtree(stage, ignore_errors=True)
    write_tree(stage, files)
    tops = {p.split("/")[0] for p in files}
    renames = []
    if hostile:
        name, data, kind = hostile
        if kind == "link":
            os.symlink(data, os.path.join(stage, name))
            tops.add(name.split("/")[0])
        else:
            # Stored under a plain name, renamed on the way in.
            with open(os.path.join(stage, "hostile.entry"), "wb") as f:
                f.write(data)
            tops.add("hostile.entry")
            renames = ["-s", ",^hostile\\.entry$,%s," % name]
    args = ["bsdtar", "--format", "7zip", "-P", "-cf", os.path.abspath(path)] + renames
    subprocess.run(args + sorted(tops), cwd=stage, check=True)
    shutil.rmtree(stage)


RAR_MARK = b"Rar!\x1a\x07\x00"
DOS_TIME = (25 << 25) | (1 << 21) | (1 << 16)  # 2005-01-01 00:00


def rar_block(head_type, flags, body):
    """A RAR 4 block: CRC (low half of the CRC-32 of what follows it), type,
    flags, size, body."""
    rest = bytes([head_type]) + le("HH", flags, 7 + len(body)) + body
    return le("H", zlib.crc32(rest) & 0xFFFF) + rest


def rar_entry(name, data, kind):
    """kind: "file", "dir" or "link" (data is the link's target)."""
    encoded = name.encode("utf-8")
    if isinstance(data, str):
        data = data.encode("utf-8")
    flags = 0x8000
    mode = {"file": 0o100644, "dir": 0o40755, "link": 0o120777}[kind]
    if kind == "dir":
        flags |= 0x00E0
        data = b""
    body = le("IIBIIBBHI", len(data), len(data), 3, zlib.crc32(data), DOS_TIME, 20, 0x30, len(encoded), mode)
    return rar_block(0x74, flags, body + encoded) + data


def write_rar(path, files, hostile=None):
    out = bytearray(RAR_MARK)
    out += rar_block(0x73, 0, le("HI", 0, 0))
    for folder in folders_of(files):
        out += rar_entry(folder, b"", "dir")
    for name, data in sorted(files.items()):
        out += rar_entry(name, data, "file")
    if hostile:
        out += rar_entry(*hostile)
    out += rar_block(0x7B, 0x4000, b"")
    with open(path, "wb") as f:
        f.write(out)


def write_archives(out, name, files, hostile=None):
    """hostile: (path stored in the archive, data or link target, "file" or "link")."""
    write_zip(os.path.join(out, "zip", name + ".zip"), files, hostile)
    write_rar(os.path.join(out, "rar", name + ".rar"), files, hostile)
    write_7z(os.path.join(out, "7z", name + ".7z"), files, hostile)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, e32_path = sys.argv[1], sys.argv[2]
    with open(e32_path, "rb") as f:
        e32 = f.read()
    for kind in ("folder", "zip", "7z", "rar"):
        os.makedirs(os.path.join(out, kind), exist_ok=True)

    for name, files in cards(e32).items():
        write_tree(os.path.join(out, "folder", name), files)
        write_archives(out, name, files)
    for name, files in archive_only_cards(e32).items():
        write_archives(out, name, files)

    two = cards(e32)["two_builds"]
    write_archives(out, "hostile_dotdot", two, (DOTDOT_ESCAPE, b"escaped", "file"))
    write_archives(out, "hostile_absolute", two, (ABSOLUTE_ESCAPE, b"escaped", "file"))
    write_archives(out, "hostile_link", two, ("system/apps/Game/escape.lnk", LINK_TARGET, "link"))


if __name__ == "__main__":
    main()
