#!/usr/bin/env python3
"""An independent decoder of compiled skin files (.skn), read as the skin
server reads them (platform 2.8, every language), for checking
`tavrin_guestkit inspect` field by field, and a writer of files to check it
on (through the skin builder). Standard library only.

  inspect_skn_decode.py decode FILE
  inspect_skn_decode.py compare INSPECTOR FILE...
  inspect_skn_decode.py make DIR
  inspect_skn_decode.py compare-forced INSPECTOR FILE...   the same with --kind skn
"""

import json
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "fixtures", "builders"))
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402
import skn as skn_builder  # noqa: E402

REFUSAL = "Reading master chunk failed!"


class View:
    def __init__(self, b, end):
        self.b, self.end = b, end

    def get(self, fmt, at):
        n = struct.calcsize(fmt)
        if at < 0 or at + n > self.end:
            return 0
        return struct.unpack_from(fmt, self.b, at)[0]

    def text(self, at):
        n = self.get("<H", at)
        start = at + 2
        room = max(0, (self.end - start) // 2)
        chars = self.b[start:start + 2 * min(n, room)]
        return chars.decode("utf-16-le", "replace"), start + 2 * n


def decode_bytes(b):
    if len(b) < 6 or struct.unpack_from("<H", b, 4)[0] != 0 or len(b) < 42:
        raise Refused(REFUSAL)
    out = {"kind": "skn", "length": struct.unpack_from("<I", b, 0)[0],
           "chunks": struct.unpack_from("<I", b, 38)[0],
           "name": {"value": 0, "text": ""}, "info": {"value": 0, "first": "", "second": "", "last": 0}}
    names, bitmaps, colors, images, anims, queues = {}, {}, {}, {}, {}, []

    def key(first, second):
        return ((second & 0xFFFFFFFF) << 32) | (first & 0xFFFFFFFF)

    def attrib(v, at):
        version = v.get("<H", at + 6)
        fa = v.get("<H", at + 8)
        flags = fa & 0xFF
        if version >= 2:
            flags |= v.get("<H", at + 18) << 8
        return {"attrib": flags, "align": fa >> 8, "x": v.get("<h", at + 10), "y": v.get("<h", at + 12),
                "width": v.get("<H", at + 14), "height": v.get("<H", at + 16)}

    def queue(v, at):
        q = {"first": v.get("<i", at + 8), "second": v.get("<i", at + 12),
             "ref": [v.get("<i", at + 16), v.get("<i", at + 20)],
             "layers": [v.get("<B", at + 24 + i) for i in range(4)], "effects": []}
        n = v.get("<H", at + 32)
        if q["layers"][1] > 8 or q["layers"][3] > 8 or n > 32:
            return
        if q["ref"][0] == 0 or q["ref"][1] == 0:
            effects = [{"uid": 0, "layers": [0] * 6, "parameters": []} for _ in range(n)]
            off = at + 34
            for e in effects:
                e["uid"] = v.get("<I", off + 8)
                e["layers"] = [v.get("<B", off + 12 + i) for i in range(6)]
                if e["layers"][1] > 8 or e["layers"][2] > 8 or e["layers"][4] > 8:
                    break
                m = v.get("<H", off + 18)
                if m > 64:
                    break
                off += 20
                stop = False
                for _ in range(m):
                    length = v.get("<H", off)
                    if length < 4:
                        stop = True
                        break
                    data = max(0, min(length - 4, v.end - (off + 4)))
                    e["parameters"].append({"type": v.get("<B", off + 3), "size": data})
                    off += length
                if stop:
                    break
                off += 1
            q["effects"] = effects
        queues.append(q)

    def defs(v, at, count):
        for _ in range(count):
            size = v.get("<I", at)
            if at + 6 > v.end or size == 0:
                return
            t = v.get("<H", at + 4)
            d = View(b, min(v.end, at + size))
            first, second = d.get("<i", at + 8), d.get("<i", at + 12)
            ident = {"first": first, "second": second}
            if t == 4:
                bitmaps[key(first, second)] = dict(ident, file=d.get("<I", at + 16), index=d.get("<I", at + 20),
                                                   mask=d.get("<i", at + 24), **attrib(d, at + 28))
            elif t in (5, 6):
                n = d.get("<B", at + 16)
                width = 6 if t == 5 else 8
                if t == 5:
                    entries = [[d.get("<h", at + 17 + 6 * i), d.get("<I", at + 19 + 6 * i)] for i in range(n)]
                    colors[key(first, second)] = dict(ident, colors=entries, **attrib(d, at + 17 + width * n))
                else:
                    entries = [[d.get("<i", at + 17 + 8 * i), d.get("<i", at + 21 + 8 * i)] for i in range(n)]
                    images[key(first, second)] = dict(ident, images=entries, **attrib(d, at + 17 + width * n))
            elif t == 8:
                n = d.get("<B", at + 20)
                anims[key(first, second)] = dict(ident, frames=n, **attrib(d, at + 21 + 14 * n))
            elif t == 16:
                queue(d, at)
            at += size

    def chunks(v, at, count, depth):
        for _ in range(count):
            if at + 6 > v.end:
                return
            size, t = v.get("<I", at), v.get("<H", at + 4)
            if size == 0:
                return
            c = View(b, min(v.end, at + size))
            kids = None
            if t == 1:
                out["name"] = {"value": c.get("<H", at + 8), "text": c.text(at + 10)[0]}
            elif t == 2:
                names.setdefault(c.get("<I", at + 8), c.text(at + 12)[0])
            elif t == 3:
                defs(c, at + 13, c.get("<I", at + 9))
            elif t == 11:
                first, after = c.text(at + 24)
                second, after = c.text(after)
                out["info"] = {"value": c.get("<I", at + 16), "first": first, "second": second,
                               "last": c.get("<H", after)}
            elif t == 13:
                kids = (at + 14, c.get("<I", at + 10), True)
            elif t == 15:
                flag, code = c.get("<H", at + 8), c.get("<H", at + 10)
                kids = (at + 16, c.get("<I", at + 12), True)
                del flag, code  # language 100 takes every block
            elif t == 18:
                need = (c.get("<b", at + 8), c.get("<b", at + 9))
                kids = (at + 22, c.get("<I", at + 18), (2, 8) >= need)
            if kids and kids[2] and depth + 1 <= 16:
                chunks(c, kids[0], kids[1], depth + 1)
            at += size

    chunks(View(b, len(b)), 42, out["chunks"], 0)
    out["filenames"] = [{"id": i, "name": names[i]} for i in sorted(names)]
    out["bitmaps"] = [bitmaps[k] for k in sorted(bitmaps)]
    out["color_tables"] = [colors[k] for k in sorted(colors)]
    out["image_tables"] = [images[k] for k in sorted(images)]
    out["animations"] = [anims[k] for k in sorted(anims)]
    out["effect_queues"] = queues
    return out


def decode(path):
    return read_or_refusal(path, "skn", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True, refusal_texts=("skn",))


def make(folder):
    attr2 = {"version": 2, "flags": 3, "align": 1, "x": -4, "y": 9, "w": 10, "h": 11, "extra": 0x1234}
    skin = {"chunks": [
        {"t": "name", "value": 2, "text": "Builder skin"},
        {"t": "info", "value": 77, "first": "Me", "second": "Ltd", "last": 4},
        {"t": "filename", "id": 2, "name": "b.mbm"}, {"t": "filename", "id": 2, "name": "dup.mbm"},
        {"t": "generic", "major": 3, "minor": 0, "children": [{"t": "filename", "id": 9, "name": "later.mbm"}]},
        {"t": "lang", "flag": 1, "code": 31, "children": [{"t": "filename", "id": 8, "name": "zh.mbm"}]},
        {"t": "class", "defs": [
            {"t": "bitmap", "id": [0x10005A26, -7], "file": 2, "index": 3, "attr": attr2},
            {"t": "bitmap", "id": [5, 0], "file": 2, "index": 4, "mask": 5, "attr": {"version": 1, "extra": 9}},
            {"t": "colors", "id": [6, 1], "entries": [[-3, 0xFF00FF], [4, 1]]},
            {"t": "images", "id": [7, 1], "entries": [[1, 2]]},
            {"t": "anim", "id": [8, 1], "frames": [{"id": [1, 1]}, {"id": [2, 2]}]},
            {"t": "queue", "id": [9, 1], "layers": [1, 2, 3, 4], "effects": [
                {"uid": 0x101F8748, "layers": [0, 1, 0, 1, 1, 8],
                 "params": [{"type": 2, "data": "0100660000000000"}, {"type": 0, "data": "01"}]}]},
            {"t": "queue", "id": [10, 1], "ref": [0x101F84B9, 1], "count": 3},
            {"t": "queue", "id": [11, 1], "effects": [{"params": [{"data": "11"}]}] * 33},
        ]}]}
    whole = skn_builder.build(skin)
    files = {
        "skin.skn": whole,
        "empty.skn": skn_builder.build({"chunks": []}),
        "nested.skn": skn_builder.build({"chunks": [{"t": "filename", "id": 1, "name": "n"}]}, nest=20),
        "zero_size.skn": skn_builder.build({"chunks": [{"t": "filename", "id": 1, "name": "a", "size": 0},
                                                        {"t": "filename", "id": 2, "name": "b"}]}),
        "huge_count.skn": skn_builder.build({"master_count": 0xFFFFFFFF, "chunks": [skin["chunks"][0]]}),
    }
    # Cut files keep the master's stated size, so the kind is found from the bytes only with --kind.
    write_files(folder, files)
    write_files(os.path.join(folder, "forced"), dict(
        {"cut_%d.skn" % n: whole[:n] for n in (5, 41, 60, 200, len(whole) - 9)},
        **{"wrong_master.skn": skn_builder.build({"master_type": 1, "chunks": []})}))


def compare_forced(inspector, paths):
    """Files whose kind is not found from their bytes, inspected with --kind."""
    failures = 0
    for path in paths:
        expected = decode(path)
        run = subprocess.run([inspector, "inspect", "--kind", "skn", path], capture_output=True, text=True,
                             timeout=300)
        got = json.loads(run.stdout)
        want_code = 1 if "error" in expected else 0
        if run.returncode != want_code or (want_code == 0 and got != expected) or \
                (want_code == 1 and got.get("error") != expected["error"]):
            failures += 1
            print("%s: the inspector says %s (exit %d), here %s" % (path, got, run.returncode, expected))
    if failures:
        print("%d of %d files differ" % (failures, len(paths)))
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "compare-forced":
        return compare_forced(argv[2], argv[3:])
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
