#!/usr/bin/env python3
"""An independent decoder of ringing-tone sequences (the Nokia tone sequence,
".nrt" here, and the Smart Messaging ringing tone, ".ott"), for checking
`tavrin_guestkit inspect --kind nokia_tone|smart_tone` field by field, and a
writer of files to check it on. Standard library only.

  inspect_tone_decode.py decode FILE
  inspect_tone_decode.py compare INSPECTOR FILE...
  inspect_tone_decode.py make DIR
"""

import json
import math
import os
import subprocess
import sys

ENDLESS = None
TEMPO = [25, 28, 31, 35, 40, 45, 50, 56, 63, 70, 80, 90, 100, 112, 125, 140,
         160, 180, 200, 225, 250, 285, 320, 355, 400, 450, 500, 565, 635, 715, 800, 900]


class Refused(Exception):
    pass


def tone(f1, us, f2=0):
    return {"kind": "tone", "frequency1": f1, "frequency2": f2, "duration_us": us, "count": 0}


def mark(kind, count=0):
    return {"kind": kind, "frequency1": 0, "frequency2": 0, "duration_us": 0, "count": count}


def nearest(x):
    return int(math.floor(x + 0.5))


def decode_nokia(b):
    if not b or b[0] != 0:
        raise Refused("not a Nokia tone sequence")
    tick, at, out = 10, 1, []
    fixed = {78: 425, 79: 950, 80: 1400, 81: 1800}
    while at < len(b):
        c = b[at]
        two = c in (2, 10, 5, 17) or 64 <= c <= 127
        if two and at + 1 >= len(b):
            raise Refused("an argument is missing")
        arg = b[at + 1] if two else 0
        if c == 11:
            break
        if c == 5:
            out.append(mark("loop_start", arg))
        elif c == 6:
            out.append(mark("loop_end"))
        elif c == 7:
            out.append(mark("restart"))
        elif c == 17:
            tick = arg
        elif 64 <= c <= 127:
            f = 0 if c == 64 else fixed.get(c, nearest(440 * 2 ** ((c - 98) / 12)))
            out.append(tone(f, ENDLESS if arg == 0 else tick * arg * 1000))
        elif c not in (2, 10):
            raise Refused("unknown command")
        at += 2 if two else 1
    return out


class Bits:
    def __init__(self, b):
        self.b, self.pos = b, 0

    def left(self):
        return len(self.b) * 8 - self.pos

    def get(self, n):
        if self.left() < n:
            raise Refused("cut")
        v = 0
        for _ in range(n):
            v = (v << 1) | ((self.b[self.pos // 8] >> (7 - self.pos % 8)) & 1)
            self.pos += 1
        return v


def decode_smart(b):
    bits = Bits(b)
    st = {"prog": False, "uni": False, "tempo": 16, "scale": 1, "style": 0,
          "stores": [[], [], [], []], "out": [], "song": False}

    def song():
        for _ in range(bits.get(8)):
            if bits.get(3) != 0:
                raise Refused("bad pattern header")
            pid, loop, q = bits.get(2), bits.get(4), bits.get(8)
            if q:
                st["stores"][pid] = []
            store = st["stores"][pid]
            for _ in range(q):
                k = bits.get(3)
                if k == 1:
                    v, d, dots = bits.get(4), bits.get(3), bits.get(2)
                    f = nearest(2 ** st["scale"] * 440 * 2 ** ((v - 10) / 12)) if 1 <= v <= 12 else 0
                    num, den = [(1, 1), (3, 2), (7, 4), (2, 3)][dots]
                    full = num * 240000000 // (den * TEMPO[st["tempo"]] * 2 ** min(d, 5))
                    sound = full if st["style"] == 1 else full // 2 if st["style"] == 2 else full * 7 // 8
                    store.append(tone(f, sound))
                    if sound < full:
                        store.append(tone(0, full - sound))
                elif k == 2:
                    st["scale"] = bits.get(2)
                elif k == 3:
                    st["style"] = bits.get(2)
                elif k == 4:
                    st["tempo"] = bits.get(5)
                elif k == 5:
                    bits.get(4)
                else:
                    raise Refused("bad instruction")
            if loop == 0:
                st["out"] += store
            else:
                st["out"] += [mark("loop_start", 0 if loop == 15 else loop + 1)] + store + [mark("loop_end")]
        st["song"] = True

    while bits.left() >= 8:
        count = bits.get(8)
        if count == 0:
            break
        for _ in range(count):
            code = bits.get(7)
            if code == 37:
                st["prog"] = True
            elif code == 34:
                st["uni"] = True
            elif code == 5:
                if bits.get(7) == 34:
                    st["uni"] = False
            elif code == 29:
                if not st["prog"]:
                    raise Refused("sound before programming")
                t = bits.get(3)
                if t == 1:
                    n = bits.get(4)
                    for _ in range(n):
                        bits.get(16 if st["uni"] else 8)
                    song()
                elif t == 2:
                    song()
            bits.pos = min(len(b) * 8, (bits.pos + 7) // 8 * 8)
    if not st["song"]:
        raise Refused("no song")
    return st["out"]


def total(program):
    s, loops = 0, []
    for i in program:
        if i["kind"] == "tone":
            if i["duration_us"] is None:
                return None
            s += i["duration_us"]
        elif i["kind"] == "loop_start":
            loops.append((s, i["count"]))
            s = 0
        elif i["kind"] == "loop_end" and loops:
            outer, count = loops.pop()
            if count:
                s = s * count + outer
            elif s > 0:
                return None
            else:
                s = outer
        elif i["kind"] == "restart":
            s += sum(o for o, _ in loops)
            if s > 0:
                return None
            loops = []
    s += sum(o for o, _ in loops)
    return s if s < 2 ** 64 - 1 else None


def kind_of(path):
    return "smart_tone" if path.endswith(".ott") else "nokia_tone"


def decode(path):
    kind = kind_of(path)
    with open(path, "rb") as f:
        b = f.read()
    try:
        program = decode_smart(b) if kind == "smart_tone" else decode_nokia(b)
    except Refused as e:
        return {"kind": kind, "error": str(e)}
    return {"kind": kind, "instructions": program, "duration_us": total(program)}


def compare(inspector, paths):
    failures = 0
    for path in paths:
        expected = decode(path)
        run = subprocess.run([inspector, "inspect", "--kind", expected["kind"], path],
                             capture_output=True, text=True, timeout=60)
        try:
            got = json.loads(run.stdout)
        except ValueError:
            print("%s: no JSON (exit %d)" % (path, run.returncode))
            failures += 1
            continue
        if "error" in expected:
            if run.returncode != 1 or got.get("kind") != expected["kind"]:
                print("%s: refused here (%s), the inspector says %r" % (path, expected["error"], got))
                failures += 1
        elif run.returncode != 0 or got != expected:
            print("%s: expected %r, got %r" % (path, expected, got))
            failures += 1
    return 1 if failures else 0


class Writer:
    def __init__(self):
        self.out, self.n = bytearray(), 0

    def put(self, v, w):
        for i in range(w - 1, -1, -1):
            if self.n % 8 == 0:
                self.out.append(0)
            self.out[-1] |= ((v >> i) & 1) << (7 - self.n % 8)
            self.n += 1

    def align(self):
        self.n = (self.n + 7) // 8 * 8


def smart(patterns, title=None, programming=True, unicode=False):
    """One block: [unicode,] programming, then a sound command with the patterns,
    each (id, loop, [instructions as (kind, fields...)])."""
    w = Writer()
    w.put(1 + programming + unicode, 8)
    if unicode:
        w.put(34, 7)
        w.align()
    if programming:
        w.put(37, 7)
        w.align()
    w.put(29, 7)
    if title is None:
        w.put(2, 3)
    else:
        w.put(1, 3)
        w.put(len(title), 4)
        for ch in title:
            w.put(ord(ch), 16 if unicode else 8)
    w.put(len(patterns), 8)
    for pid, loop, items in patterns:
        w.put(0, 3)
        w.put(pid, 2)
        w.put(loop, 4)
        w.put(len(items), 8)
        for it in items:
            w.put(it[0], 3)
            if it[0] == 1:
                w.put(it[1], 4)
                w.put(it[2], 3)
                w.put(it[3], 2)
            else:
                w.put(it[1], {2: 2, 3: 2, 4: 5, 5: 4}[it[0]])
    w.align()
    w.put(0, 8)
    return bytes(w.out)


def make(folder):
    os.makedirs(folder, exist_ok=True)
    scale = [(1, n, 2, 0) for n in range(1, 13)]
    files = {
        "tick.nrt": bytes([0, 17, 20, 98, 50, 11]),
        "endless.nrt": bytes([0, 98, 0]),
        "loop.nrt": bytes([0, 5, 3, 64, 10, 6]),
        "fixed.nrt": bytes([0, 78, 1, 79, 2, 80, 3, 81, 4, 65, 1, 127, 1, 2, 0, 10, 0, 7]),
        "forever.nrt": bytes([0, 5, 0, 98, 5, 6]),
        "empty.nrt": bytes([0]),
        "bad_first.nrt": bytes([1, 98, 10]),
        "cut.nrt": bytes([0, 98]),
        "unknown.nrt": bytes([0, 200]),
        "quarter.ott": smart([(0, 0, [(1, 10, 2, 0)])]),
        "scale.ott": smart([(0, 0, [(4, 10)] + scale + [(2, 2)] + scale)]),
        "styles.ott": smart([(1, 2, [(3, 1), (1, 1, 1, 1), (3, 2), (1, 5, 3, 2), (3, 3), (1, 0, 4, 3), (5, 7)])]),
        "reuse.ott": smart([(2, 0, [(1, 3, 2, 0)]), (2, 1, [])]),
        "forever.ott": smart([(0, 15, [(1, 10, 2, 0)])]),
        "titled.ott": smart([(0, 0, [(1, 7, 5, 0)])], title="Ring"),
        "unicode.ott": smart([(0, 0, [(1, 8, 3, 0)])], title="Ab", unicode=True),
        "early.ott": smart([(0, 0, [(1, 10, 2, 0)])], programming=False),
        "cut.ott": smart([(0, 0, [(1, 10, 2, 0), (1, 9, 2, 0)])])[:-3],
        "no_song.ott": bytes([1, 37 << 1, 0x00]),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main(argv):
    if len(argv) >= 3 and argv[1] == "decode":
        print(json.dumps(decode(argv[2])))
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
