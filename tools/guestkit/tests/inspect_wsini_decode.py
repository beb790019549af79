#!/usr/bin/env python3
"""An independent decoder of the window server's settings file
(\\system\\data\\wsini.ini), for checking `tavrin_guestkit inspect --kind wsini`
field by field on several devices, and a writer of files to check it on.
Standard library only. The INI syntax read here is the one settings files
use: blank-separated words, bare flags, [SECTION] headers, ";", "//" and "#"
comments; "=" and "," are left out.

  inspect_wsini_decode.py decode FILE [DEVICE]
  inspect_wsini_decode.py compare INSPECTOR FILE...
  inspect_wsini_decode.py make DIR
"""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, differences, write_files  # noqa: E402

VERSIONS = {"epocu6": 1, "epoc6": 2, "epoc70": 3, "epoc7": 4, "epoc80": 5, "epoc81a": 6, "epoc81b": 8,
            "epoc91": 9, "epoc93fp1": 10, "epoc93fp2": 11, "epoc94": 12, "epoc95": 13, "epoc100": 14}
# Each file is checked on each of these; None is the inspector's default.
DEVICES = (None, "epoc6:640x200", "epoc81a", "epoc81b", "epoc91", "epoc95:240x320")
MODE_NAMES = ("color4k", "color64k", "color16ma", "color16mu", "color16map")
BPP32 = ("color16mu", "color16ma", "color16map")


# --- the INI text -------------------------------------------------------------

class Section:
    def __init__(self, name):
        self.name = name
        self.children = []  # (name, "value" | "pair" | "section", values or Section)

    def find(self, name):
        for child in self.children:
            if child[0] == name:
                return child
        return None


def lines_of(b):
    if b[:2] == b"\xff\xfe":
        return b[2:].decode("utf-16-le", "surrogatepass").split("\n")
    if b[:2] == b"\xfe\xff":
        return b[2:].decode("utf-16-be", "surrogatepass").split("\n")
    text = b.decode("latin-1").split("\n")
    return text[:-1] if text and text[-1] == "" else text


def read_ini(b):
    root = Section("")
    current = root
    for line in lines_of(b):
        if line.endswith("\r"):
            line = line[:-1]
        words = re.split(r"[ \t]+", line.strip(" \t"))
        key = words[0] if words[0] else ""
        if not key or key.startswith(";") or key.startswith("//"):
            continue
        if key.startswith("["):
            name = key[1:key.index("]")] if "]" in key else key[1:-1]
            if not name:
                raise Refused("Loading wsini file broke with code -2")
            node = root.find(name)
            if node is None:
                current = Section(name)
                root.children.append((name, "section", current))
            else:
                found = [c for c in root.children if c[1] == "section" and c[0] == name]
                current = found[0][2] if found else Section(name)
                if not found:
                    root.children.append((name, "section", current))
            continue
        if key.startswith("#"):
            continue
        values = words[1:]
        # A key followed by blanks alone holds one empty value.
        if not values and line.lstrip(" \t") != key:
            values = [""]
        if not values:
            if current.find(key) is None:
                current.children.append((key, "value", None))
        else:
            current.children.append((key, "pair", values))
    return root


def integer(text):
    if len(text) >= 3 and text[:2] in ("0x", "0X"):
        m = re.match(r"[ \t]*[+-]?[0-9a-fA-F]+", text[2:])
        v = min(int(m.group(0), 16), (1 << 63) - 1) if m else 0
    else:
        m = re.match(r"[ \t]*[+-]?[0-9]+", text)
        v = int(m.group(0)) if m else 0
    return v & 0xFFFFFFFF


def s32(v):
    return v - (1 << 32) if v & 0x80000000 else v


def pair(section, name):
    node = section.find(name)
    return node[2] if node and node[1] == "pair" else None


def number_of(section, name):
    values = pair(section, name)
    return integer(values[0]) if values is not None else None


def mode_of(section, name):
    values = pair(section, name)
    if values is None:
        return None
    return values[0].lower() if values[0].lower() in MODE_NAMES else "color16ma"


def flag(section, name):
    node = section.find(name)
    return node is not None and node[1] != "section"


# --- the settings ---------------------------------------------------------------

def read_screen(section, number, shared, ver, size, default_mode):
    announced = number_of(section, "NUMSCREENMODES") or 0
    announced = 0 if announced >= 257 else announced
    modes = []
    n = 1
    while True:
        w, h = number_of(section, "SCR_WIDTH%d" % n), number_of(section, "SCR_HEIGHT%d" % n)
        mode = {"mode": n, "width": 0, "height": 0, "rotation": 0, "style": "", "display_mode": "color16ma",
                "fb_display_mode": "color16ma", "valid": False}
        last = False
        if (w is None or h is None) and n - 1 < announced:
            modes.append(mode)
            n += 1
            continue
        if w is None or h is None:
            if n > 1:
                break
            wh = (s32(w) if w is not None else size[0], s32(h) if h is not None else size[1])
            last = True
        else:
            wh = (s32(w), s32(h))
        if wh in ((-1, -1), (0, 0)):
            wh = size
        mode["width"], mode["height"] = wh
        dm = mode_of(section, "SCR_WINDOWMODE%d" % n) or default_mode
        if ver >= VERSIONS["epoc95"] and dm in BPP32:
            dm = "color16ma"
        mode["display_mode"] = dm
        mode["fb_display_mode"] = "color64k" if ver <= VERSIONS["epoc81a"] and dm in BPP32 else dm
        mode["rotation"] = s32(number_of(section, "SCR_ROTATION%d" % n) or 0)
        style = pair(section, "S60_SCR_STYLE_NAME%d" % n)
        mode["style"] = style[0] if style else ""
        mode["valid"] = True
        modes.append(mode)
        if last:
            break
        n += 1
    first = next((m for m in modes if m["valid"]), None)
    if first is None:
        if not modes:
            modes.append({"mode": 1, "style": ""})
        first = modes[0]
        first.update(width=size[0], height=size[1], rotation=0, display_mode=default_mode,
                     fb_display_mode=default_mode, valid=True)
    for i, m in enumerate(modes):
        if not m["valid"]:
            modes[i] = dict(first, mode=m["mode"], valid=False)
    states = []
    k = 0
    while True:
        a = number_of(section, "S60_HWSTATE_SCREENMODE%d" % k)
        b = number_of(section, "S60_HWSTATE_ALT_SCREENMODE%d" % k)
        if a is None and b is None:
            break
        a = b if a is None else a
        b = a if b is None else b
        states.append({"state": k, "screen_mode": s32(a), "alt_screen_mode": s32(b)})
        k += 1
    if ver == VERSIONS["epoc91"] and not states:
        states.append({"state": 0, "screen_mode": first["mode"], "alt_screen_mode": first["mode"]})
    return dict(shared, number=number, modes=modes, hardware_states=states)


def decode_bytes(b, device=None):
    choice = device or "epoc94:176x208"
    name, _, wh = choice.partition(":")
    ver = VERSIONS[name]
    size = tuple(int(x) for x in wh.split("x")) if wh else (176, 208)
    root = read_ini(b)
    default_mode = mode_of(root, "WINDOWMODE") or "color16ma"
    auto_clear = pair(root, "AUTOCLEAR")
    shared = {"auto_clear": not (auto_clear is not None and len(auto_clear) == 1 and integer(auto_clear[0]) == 0),
              "flicker_free_redraw": flag(root, "FLICKERFREEREDRAW") or ver > VERSIONS["epoc81a"],
              "blt_offscreen_bitmap": flag(root, "BLTOFFSCREENBITMAP") or ver > VERSIONS["epoc81a"]}
    screens = []
    k = 0
    while True:
        node = root.find("SCREEN%d" % k)
        if node and node[1] == "section":
            screens.append(read_screen(node[2], k, shared, ver, size, default_mode))
            k += 1
            continue
        if k == 0:
            screens.append(read_screen(root, 0, shared, ver, size, default_mode))
        break
    return {"kind": "wsini", "device": {"version": name, "default_width": size[0], "default_height": size[1]},
            "no_redraw_storing": flag(root, "NOREDRAWSTORING") or ver <= VERSIONS["epoc81b"],
            "screens": screens}


def decode(path, device=None):
    with open(path, "rb") as f:
        b = f.read()
    try:
        return decode_bytes(b, device)
    except Refused as e:
        return {"kind": "wsini", "error": str(e)}


def compare(inspector, paths):
    failures = checks = 0
    for path in paths:
        for device in DEVICES:
            checks += 1
            expected = decode(path, device)
            cmd = [inspector, "inspect", "--kind", "wsini", path] + (["--device", device] if device else [])
            run = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
            try:
                got = json.loads(run.stdout)
            except ValueError:
                print("%s on %s: no JSON (exit %d): %r" % (path, device, run.returncode, run.stdout[:200]))
                failures += 1
                continue
            if "error" in expected:
                problems = [] if run.returncode == 1 and got == expected else ["refusal %r, inspector %r (exit %d)" % (
                    expected, got, run.returncode)]
            else:
                problems = differences(expected, got)
                if run.returncode != 0:
                    problems.insert(0, "exit %d: %s" % (run.returncode, got.get("error")))
            for p in problems:
                print("%s on %s: %s" % (path, device or "the default device", p))
            failures += bool(problems)
    print("%d of %d checks differ" % (failures, checks))
    return 1 if failures else 0


# --- writers ----------------------------------------------------------------

def make(folder):
    files = {}
    # A phone's file: two screens, modes with styles and hardware states.
    phone = ("; window server settings\r\nWINDOWMODE color64k\r\nFLICKERFREEREDRAW\r\nAUTOCLEAR 0\r\n"
             "[SCREEN0]\r\nNUMSCREENMODES 3\r\nSCR_WIDTH1 240\r\nSCR_HEIGHT1 320\r\nSCR_ROTATION1 0\r\n"
             "S60_SCR_STYLE_NAME1 Portrait\r\nSCR_WINDOWMODE1 COLOR16MU\r\nSCR_WIDTH3 320\r\nSCR_HEIGHT3 240\r\n"
             "SCR_ROTATION3 90\r\nS60_SCR_STYLE_NAME3 Landscape\r\nS60_HWSTATE_SCREENMODE0 0\r\n"
             "S60_HWSTATE_ALT_SCREENMODE0 2\r\nS60_HWSTATE_ALT_SCREENMODE1 1\r\n"
             "[SCREEN1]\r\nSCR_WIDTH1 128\r\nSCR_HEIGHT1 0x80\r\nSCR_WINDOWMODE1 color4k\r\n")
    files["phone.ini"] = phone.encode("ascii")
    files["phone_utf16.ini"] = b"\xff\xfe" + phone.encode("utf-16-le")
    files["phone_utf16be.ini"] = b"\xfe\xff" + phone.replace("AUTOCLEAR 0", "AUTOCLEAR 0 ").encode("utf-16-be")
    # No sections: the root is screen 0; the mode list stops at the first gap.
    files["flat.ini"] = (b"NOREDRAWSTORING\nBLTOFFSCREENBITMAP\nWINDOWMODE Color16MA\n\tSCR_WIDTH1 176\n"
                         b"SCR_HEIGHT1 208\nSCR_WIDTH2 208\nSCR_HEIGHT2 176\nSCR_WINDOWMODE2 bogus\n"
                         b"SCR_WIDTH4 1\nSCR_HEIGHT4 1\nAUTOCLEAR 0 1\n")
    # Nothing described: one mode of the device's size.
    files["empty.ini"] = b""
    files["comments.ini"] = b"// only comments\n# and more\n;\n\n"
    # Announced modes with no sizes copy the first described one.
    files["announced.ini"] = (b"[SCREEN0]\nNUMSCREENMODES 4\nSCR_WIDTH2 -1\nSCR_HEIGHT2 -1\nSCR_ROTATION2 -90\n"
                              b"SCR_WINDOWMODE2 color16map\n")
    files["all_missing.ini"] = b"WINDOWMODE color4k\n[SCREEN0]\nNUMSCREENMODES 2\nSCR_ROTATION1 180\n"
    # Too many announced modes count as none; a lone height takes the width.
    files["huge_count.ini"] = b"[SCREEN0]\nNUMSCREENMODES 257\nSCR_HEIGHT1 100\nSCR_WIDTH2 5\nSCR_HEIGHT2 5\n"
    files["negative_count.ini"] = b"[SCREEN0]\nNUMSCREENMODES -1\nSCR_WIDTH1 0\nSCR_HEIGHT1 0\n"
    # A repeated header goes on filling the first; a gap ends the screens.
    files["repeated.ini"] = (b"[SCREEN0]\nSCR_WIDTH1 100\n[SCREEN1]\nSCR_WIDTH1 50\nSCR_HEIGHT1 60\n"
                             b"[SCREEN0]\nSCR_HEIGHT1 200\nSCR_WIDTH1 999\n[SCREEN3]\nSCR_WIDTH1 7\nSCR_HEIGHT1 7\n")
    # A key of a section's name is no section; bare words are flags, not keys.
    files["not_sections.ini"] = b"SCREEN0 1\nFLICKERFREEREDRAW 0\nSCR_WIDTH1\nSCR_HEIGHT1 64\n"
    files["late_screen.ini"] = b"SCR_WIDTH1 10\nSCR_HEIGHT1 10\n[SCREEN1]\nSCR_WIDTH1 20\nSCR_HEIGHT1 20\n"
    # Blanks after the last word are nothing; after a lone key, an empty value.
    files["blanks.ini"] = b"AUTOCLEAR \nSCR_WIDTH1 30  \t\nSCR_HEIGHT1 40\nSCR_ROTATION1 \n"
    # An empty header ends the read with an error.
    files["empty_header.ini"] = b"WINDOWMODE color64k\n[]\nSCR_WIDTH1 1\n"
    write_files(folder, files)


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "decode":
        print(json.dumps(decode(argv[2], argv[3] if len(argv) == 4 else None)))
        return 0
    if len(argv) >= 4 and argv[1] == "compare":
        return compare(argv[2], argv[3:])
    if len(argv) == 3 and argv[1] == "make":
        make(argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
