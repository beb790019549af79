#!/usr/bin/env python3
"""An independent decoder of SIS packages (SIS v9 packages, bare SIS v9
controllers and the old format), for checking `tavrin_guestkit inspect`
field by field, and a writer of files to check it on (through the fixture
builders, refused ones among them). Standard library only.

  inspect_sis_decode.py decode FILE
  inspect_sis_decode.py compare INSPECTOR FILE...
  inspect_sis_decode.py make DIR
"""

import json
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from inspect_decode import Refused, compare as compare_decoded, read_or_refusal, run_tool, write_files  # noqa: E402

BUILDERS = os.path.join(HERE, "..", "..", "..", "tests", "fixtures", "builders")
MAX_NESTING = 64  # the old format's conditions
MAX_FIELD_NESTING = 256  # SIS v9: fields within fields, on every path
# Each field level costs this decoder a few Python frames.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 8 * MAX_FIELD_NESTING + 1000))
MAX_CONTROLLER = 16 << 20
MAX_EMBEDDED = 16 << 20


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0] if o + 4 <= len(b) else None


# --- SIS v9 -----------------------------------------------------------------

class Fields:
    """Fields of one stream; every read stays inside the innermost field."""

    def __init__(self, data, depth=0):
        self.b = data
        self.at = 0
        self.ends = [len(data)]
        self.depth = depth  # fields open around this stream

    def left(self):
        return max(0, self.ends[-1] - self.at)

    def take(self, n):
        if n > self.left():
            raise Refused("read past a field")
        out = self.b[self.at:self.at + n]
        self.at += n
        return out

    def word(self):
        return struct.unpack("<I", self.take(4))[0]

    def peek(self):
        return struct.unpack_from("<I", self.b, self.at)[0] if self.left() >= 4 else 0

    def enter(self, typed=True):
        ftype = self.word() if typed else None
        low = self.word()
        length = low
        if low & 0x80000000:
            length = (self.word() << 31) | (low & 0x7FFFFFFF)
        if length > self.left():
            raise Refused("field longer than what holds it")
        if self.depth + len(self.ends) - 1 >= MAX_FIELD_NESTING:
            raise Refused("nested too deep")
        self.ends.append(self.at + length)
        return ftype, length

    def leave(self):
        self.at = self.ends.pop()
        self.at += -self.at % 4

    def field(self, reader, typed=True):
        self.enter(typed)
        value = reader()
        self.leave()
        return value

    def array(self, element):
        _, length = self.enter()
        items = []
        if length >= 4:
            etype = self.word()
            reader = element.get(etype)
            while reader and self.at < self.ends[-1]:
                items.append(self.field(reader, typed=False))
        self.leave()
        return items


class V9:
    def __init__(self, f):
        self.f = f
        self.blocks = 0
        self.exprs = 0
        self.embedded = 0

    def string(self):
        return self.f.field(lambda: self.f.take(self.f.left() & ~1).decode("utf-16-le", "surrogatepass"))

    def element_string(self):
        return self.f.take(self.f.left() & ~1).decode("utf-16-le", "surrogatepass")

    def skip(self):
        # A field read for its place only.
        self.f.field(lambda: None)

    def version(self):
        return self.f.field(lambda: struct.unpack("<iii", self.f.take(12)))

    def deep(self, which, reader):
        # Counts only: the one bound on nesting is the fields'.
        setattr(self, which, getattr(self, which) + 1)
        value = reader()
        setattr(self, which, getattr(self, which) - 1)
        return value

    def expression(self):
        def body():
            op = self.f.word()
            self.f.take(4)
            if op in (10, 13):
                self.string()
            if 1 <= op <= 9 or op in (11, 12):
                self.f.field(self.expression)
            if 1 <= op <= 8 or op == 11:
                self.f.field(self.expression)
        return self.deep("exprs", body)

    def file_des(self):
        target = self.string()
        self.string()
        if self.f.peek() == 41:
            self.skip()
        self.f.field(lambda: (self.f.take(4), self.skip()))
        _, _, _, size, _ = struct.unpack("<IIQQI", self.f.take(28))
        return {"target": target, "size": size}

    def install_block(self):
        def body():
            files = self.f.array({24: self.file_des})
            embedded = self.f.array({13: self.controller})
            ifs = self.f.array({26: self.if_block})
            return {"files": files, "embedded": embedded, "ifs": ifs}
        return self.deep("blocks", lambda: self.f.field(body))

    def if_block(self):
        def body():
            self.f.field(self.expression)
            block = self.install_block()
            else_ifs = self.f.array({27: self.else_if})
            return [block] + else_ifs
        return self.deep("blocks", body)

    def else_if(self):
        return self.deep("blocks", lambda: (self.f.field(self.expression), self.install_block())[1])

    def controller(self):
        def body():
            f = self.f
            if self.blocks > 1:
                # Nested controllers' copies of their bytes are bounded together.
                self.embedded += f.left()
                if self.embedded > MAX_EMBEDDED:
                    raise Refused("embedded controllers too large")
            def info():
                uid = f.field(f.word)
                vendor = self.string()
                names = f.array({1: self.element_string})
                f.array({1: self.element_string})
                version = self.version()
                f.field(lambda: (self.skip(), self.skip()))
                install_type = f.take(2)[0]
                return {"uid": uid, "vendor": vendor, "names": names, "version": version, "type": install_type}
            c = f.field(info)
            f.field(lambda: f.array({33: self.string}))
            c["languages"] = len(f.field(lambda: f.array({11: lambda: f.take(2)})))

            def dependency():
                f.field(f.word)
                f.field(lambda: (self.version(), self.version() if f.peek() == 4 else None))
                f.array({1: self.element_string})
            def prerequisites():
                f.array({18: dependency})
                return len(f.array({18: dependency}))
            c["dependencies"] = f.field(prerequisites)
            f.field(lambda: f.array({20: lambda: f.take(8)}))
            if f.peek() == 23:
                f.field(lambda: f.field(self.file_des))
            c["block"] = self.install_block()
            chains = 0
            while f.peek() == 39:
                f.field(lambda: (f.array({36: lambda: (self.f.field(self.string), self.skip())}),
                                 f.field(self.skip)))
                chains += 1
            c["chains"] = chains
            f.field(f.word)
            return c
        return self.deep("blocks", body)


def block_files(block):
    out = list(block["files"])
    for branches in block["ifs"]:
        for b in branches:
            out += block_files(b)
    return out


def v9_fields(c, stub):
    return {"kind": "sis", "format": "9", "stub": stub, "uid": c["uid"], "uid_hex": "0x%08x" % c["uid"],
            "name": c["names"][0] if c["names"] else "", "vendor": c["vendor"],
            "version": "%d.%d.%d" % c["version"], "type": c["type"], "files": block_files(c["block"]),
            "languages": c["languages"], "dependencies": c["dependencies"], "signature_chains": c["chains"],
            "embedded": len(c["block"]["embedded"])}


def decode_v9(b):
    f = Fields(b)
    f.take(16)
    v9 = V9(f)

    def contents():
        if f.peek() == 34:
            f.field(lambda: f.take(2))
        if f.peek() == 35:
            f.field(lambda: f.take(2))

        def compressed():
            algorithm = f.word()
            size = struct.unpack("<Q", f.take(8))[0]
            stored = f.take(f.left())
            if algorithm == 1:
                if size > MAX_CONTROLLER:
                    raise Refused("controller too large")
                d = zlib.decompressobj()
                try:
                    out = d.decompress(stored, size + 1)
                except zlib.error:
                    raise Refused("controller does not inflate")
                if not d.eof or len(out) != size:
                    raise Refused("controller does not inflate to its size")
                return out
            if size > len(stored):
                raise Refused("stored controller larger than its field")
            return stored[:size]
        ctl = f.field(compressed)
        inner = V9(Fields(ctl, depth=1))
        c = inner.f.field(inner.controller)

        def file_data():
            f.field(lambda: (f.word(), f.take(8)) if f.left() >= 12 else f.take(12))
        f.field(lambda: f.array({31: lambda: f.array({32: file_data})}))
        return c
    return v9_fields(f.field(contents), False)


def decode_controller(b):
    v9 = V9(Fields(b))
    return v9_fields(v9.f.field(v9.controller), True)


# --- old format -------------------------------------------------------------

class Old:
    def __init__(self, b):
        self.b = b
        self.at = 0

    def word(self):
        if self.at + 4 > len(self.b):
            raise Refused("record ends early")
        v = struct.unpack_from("<I", self.b, self.at)[0]
        self.at += 4
        return v

    def text(self, length, offset, whole=False):
        if length > len(self.b):
            raise Refused("text longer than the file")
        raw = self.b[offset:offset + length] if offset < len(self.b) else b""
        if whole and len(raw) < length:
            raise Refused("text outside the file")
        units = (length + 1) // 2 if whole else length // 2
        raw = raw.ljust(2 * units, b"\0")[:2 * units]
        return raw.decode("utf-16-le", "surrogatepass")

    def expression(self, depth=0):
        if depth >= MAX_NESTING:
            raise Refused("expression nested too deep")
        t = self.word()
        if t > 14:
            raise Refused("expression type")
        if t <= 7 or t == 10:
            self.expression(depth + 1)
            self.expression(depth + 1)
        elif t in (8, 9, 11):
            self.expression(depth + 1)
        elif t == 12:
            self.text(self.word(), self.word(), whole=True)
        else:
            self.word()
            self.word()


def decode_old(b):
    if len(b) < 68:
        raise Refused("header")
    h = struct.unpack_from("<IIIIHHHHHHHHIHHHHIIIIII", b, 0)
    uid, uid2 = h[0], h[1]
    n_langs, n_files, n_reqs = h[5], h[6], h[7]
    pkg_type, major, minor = h[14], h[15], h[16]
    files_at, names_at = h[19], h[22]
    layout = 1 if uid2 == 0x1000006D else 2
    r = Old(b)
    r.at = files_at
    records = []
    for _ in range(n_files):
        t = r.word()
        if t in (0, 1):
            r.word()
            r.word()
            src = (r.word(), r.word())
            dst = (r.word(), r.word())
            n = 1 if t == 0 else n_langs
            lengths = [r.word() for _ in range(n)]
            [r.word() for _ in range(n)]
            sizes = [r.word() for _ in range(n)] if layout == 2 else lengths
            r.text(*src)
            dest = r.text(*dst)
            if layout == 2:
                r.text(r.word(), r.word())
            records.append(("file", {"target": dest, "size": sizes[0] if sizes else 0}))
        elif t in (3, 4):
            size = r.word()
            start = r.at
            r.expression()
            if r.at - start != size:
                raise Refused("condition size")
            records.append((t, None))
        elif t in (5, 6):
            records.append((t, None))
    # The tree, statement order; each block: [true list, false list, in_else].
    root = [[], [], False]
    blocks, opened = [root], []
    for kind, value in reversed(records):
        top = blocks[-1]
        if kind in (3, 4):
            if kind == 4 and (not opened or top[2]):
                raise Refused("else-if without if")
            if len(blocks) > MAX_NESTING:
                raise Refused("conditions nested too deep")
            block = [[], [], False]
            if kind == 3:
                opened.append(1)
            else:
                top[2] = True
                opened[-1] += 1
            top[1 if top[2] else 0].append(("block", block))
            blocks.append(block)
        elif kind == 5:
            if not opened or top[2]:
                raise Refused("else without if")
            top[2] = True
        elif kind == 6:
            if not opened:
                raise Refused("end-if without if")
            del blocks[len(blocks) - opened.pop():]
        else:
            top[1 if top[2] else 0].append(("file", value))
    if opened:
        raise Refused("if left open")

    def files(block):
        out = []
        for items in block[:2]:
            for kind, value in items:
                out += files(value) if kind == "block" else [value]
        return out
    name = ""
    if n_langs:
        # Words past the end read as 0, and a name the file cannot hold stays empty.
        length = u32(b, names_at) or 0
        offset = u32(b, names_at + 4 * n_langs) or 0
        if length <= len(b):
            name = r.text(length, offset)
    return {"kind": "sis", "format": "old", "stub": False, "uid": uid, "uid_hex": "0x%08x" % uid, "name": name,
            "version": "%d.%d" % (major, minor), "type": pkg_type, "files": files(root), "languages": n_langs,
            "dependencies": n_reqs, "signature_chains": 0, "embedded": 0}


def decode_bytes(b):
    first, second = u32(b, 0), u32(b, 4)
    if first == 0x10201A7A:
        return decode_v9(b)
    if first == 13:
        return decode_controller(b)
    if second in (0x1000006D, 0x10003A12):
        return decode_old(b)
    return {"kind": None}


def decode(path):
    return read_or_refusal(path, "sis", decode_bytes)


def compare(inspector, paths):
    return compare_decoded(inspector, paths, decode, refusals=True)


# --- generated files ----------------------------------------------------------

def make(folder):
    sys.path.insert(0, BUILDERS)
    import sis_old
    import sis_v9
    files = {}
    package = {"controller_checksum": 1, "controller": {
        "uid": 0xE1234567, "names": ["Gen", "Gen2"], "vendor": "V\u00e9ndor", "version": [3, 14, 159],
        "install_type": 2, "langs": [1, 2, 3],
        "dependencies": [{"uid": 5, "from": [1, 0, 0]}, {"uid": 6, "from": [1, 0, 0], "to": [2, 0, 0]}],
        "install_block": {"files": [{"target": "!:\\sys\\bin\\gen.exe", "caps": "ff00ff00"}],
                          "embedded": [{"uid": 0xE7654321, "install_block": {"files": [{"target": "c:\\in.txt"}]}}],
                          "ifs": [{"expr": {"op": 15, "int": 4096},
                                   "block": {"files": [{"target": "c:\\if.txt", "idx": 1}]},
                                   "else_ifs": [{"expr": {"op": 16, "int": 1},
                                                 "block": {"files": [{"target": "c:\\elif.txt", "idx": 2}]}}]}]},
        "sigs": [{"sigs": [{"data": "00"}], "certs": "01"}, {"sigs": [], "certs": ""}]},
        "data": [[{"content": {"text": "exe"}}, {"content": {"pattern": 9000}}, {"content": {"text": "e"},
                                                                                   "compress": False}]]}
    whole, _ = sis_v9.build(package)
    files["package.sis"] = whole
    files["long.sis"] = sis_v9.build(dict(package, long_form=[1, 2, 12, 13, 24, 28, 32]))[0]
    files["stored.sis"] = sis_v9.build(dict(package, compress=False, controller_checksum=None))[0]
    files["stub.sis"] = sis_v9.build({"kind": "controller", "controller": {"uid": 0x10207BBA, "names": ["Stub"],
        "install_block": {"files": [{"target": "z:\\sys\\bin\\s.dll"}]}}})[0]
    files["cut.sis"] = whole[:len(whole) - 5]
    files["huge.sis"] = sis_v9.build(dict(package, mutate={"controller_size": 1 << 32}))[0]
    files["short_inflate.sis"] = sis_v9.build(dict(package, mutate={"controller_size_delta": 1}))[0]
    files["nested.sis"] = sis_v9.build({"mutate": {"nest_expressions": 100000}})[0]
    files["nested_ok.sis"] = sis_v9.build({"mutate": {"nest_expressions": 50}})[0]
    files["blocks.sis"] = sis_v9.build({"mutate": {"nest_blocks": 90}})[0]
    files["blocks_ok.sis"] = sis_v9.build({"mutate": {"nest_blocks": 70}})[0]
    files["length.sis"] = sis_v9.build(dict(package, mutate={"field_length": {"type": 14, "length": 0x7FFFFFF0}}))[0]
    old = {"langs": [1, 2], "names": ["Old", "Alt"], "version": [4, 2, 0], "type": 1, "tree": [
        {"dest": "c:\\first.txt", "content": {"text": "1"}},
        {"if": {"type": 0, "left": {"type": 13, "value": 1}, "right": {"type": 14, "value": 2}},
         "then": [{"dest": "c:\\then.txt", "contents": [{"text": "en"}, {"text": "de"}]}],
         "else_ifs": [{"if": {"type": 12, "text": "c:\\x"}, "then": [{"dest": "c:\\elif.txt"}]}],
         "else": [{"dest": "c:\\else.txt", "content": {"pattern": 5000}}]}]}
    files["old.sis"] = sis_old.build(old)[0]
    files["old1.sis"] = sis_old.build(dict(old, layout=1))[0]
    files["old_cut.sis"] = sis_old.build(dict(old, mutate={"truncate": 100}))[0]
    files["old_nested.sis"] = sis_old.build({"records": [{"if": {}}, {"end_if": 1}],
                                             "mutate": {"nest_expressions": 100000}})[0]
    files["old_open.sis"] = sis_old.build({"records": [{"if": {}}]})[0]
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
