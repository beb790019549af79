#!/usr/bin/env python3
"""Writes the seed corpus of the server message fuzzers
(src/emu/services/fuzz/*_messages.cpp) into
src/emu/services/fuzz/corpus/<stem>/: the message streams of the servers'
own tests (connects, the requests they send with the descriptors they lay
out, then closes, resets and saved states), in the input format described
at the top of src/emu/services/fuzz/message_world.h.

Run it from anywhere; it rewrites the corpus folders it owns, or those of
the stems it is given (e.g. keysound_messages)."""

import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "src", "emu", "services", "fuzz", "corpus")

# Operation tags and argument selectors of message_world.h.
CONNECT, MESSAGE, DUPLICATE, CLOSE, DISCONNECT, RESET, SAVE, LOAD, TIME, SWITCH = range(10)
T_VALUE, T_DES8, T_DES16 = 1, 4, 5


def w32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def words(*vs):
    return b"".join(w32(v) for v in vs)


def result_word(n):
    """A word the fuzzer replaces with result n (see stream)."""
    return 0xA6000000 | n


def block_address(arg, offset=0):
    """A word the fuzzer replaces with the address in argument arg's block."""
    return 0xA5000000 | (arg << 16) | offset


class arg:
    """One argument: its type bits, its encoding, whether it answers a word."""

    def __init__(self, typ, body, answers=False):
        self.typ = typ
        self.body = body
        self.answers = answers


def value(v, typ=T_VALUE):
    return arg(typ, bytes([0]) + w32(v))


def result(n, typ=T_VALUE):
    """Result n of the stream (a handle or code an earlier request answered)."""
    return arg(typ, bytes([2, n]))


def none():
    return arg(0, bytes([6]))


def des(data=b"", kind=0, wide=False, length=None, max_len=None, placement=0, typ=None):
    """A descriptor; length counts units (16-bit when wide)."""
    if length is None:
        length = len(data) // (2 if wide else 1)
    if max_len is None:
        max_len = max(length, 0)
    assert len(data) <= 4096
    kind_byte = kind | (8 if wide else 0) | (placement << 4)
    if typ is None:
        typ = T_DES16 if wide else T_DES8
    return arg(typ, bytes([3, kind_byte]) + struct.pack("<HHH", length, max_len, len(data)) + data,
               answers=kind in (2, 3, 4) and placement != 3)


def text16(s, kind=0, placement=0, max_len=None):
    return des(s.encode("utf-16-le"), kind=kind, wide=True, max_len=max_len, placement=placement)


def out8(max_len, placement=1):
    """An empty modifiable 8-bit buffer (kind 3) of max_len bytes."""
    return des(b"", kind=3, length=0, max_len=max_len, placement=placement)


def out16(max_len, placement=1):
    return des(b"", kind=3, wide=True, length=0, max_len=max_len, placement=placement)


def block(data, placement=1):
    return arg(T_VALUE, bytes([7, placement]) + struct.pack("<H", len(data)) + data, answers=True)


def body(args):
    args = list(args) + [none()] * (4 - len(args))
    flags = 0
    for i, a in enumerate(args):
        flags |= a.typ << (3 * i)
    return struct.pack("<H", flags) + b"".join(a.body for a in args)


class stream:
    """An input; it numbers the results as the fuzzer does: after a connect
    `h` is its handle's number and `st` its code's, after a message `st` is
    its code's and `outs` those of the first of the eight words each of its
    buffers answered."""

    def __init__(self, world=0, given=0):
        self.b = bytearray([world])
        # The handles the family gives at the start are the first results.
        self.given = given
        self.count = given
        self.h = self.st = None
        self.outs = []

    def _answers(self, args):
        self.st = self.count
        self.count += 1
        self.outs = []
        for a in args:
            if a.answers:
                self.outs.append(self.count)
                self.count += 8

    def connect(self, server, *args):
        self.b += bytes([CONNECT, server]) + body(args)
        self.h = self.count
        self.count += 1
        self._answers(args)
        return self

    def msg(self, handle_index, function, *args):
        if 0 <= function < 0x80:
            self.b += bytes([MESSAGE, handle_index, function])
        else:
            self.b += bytes([MESSAGE, handle_index, 0x80]) + struct.pack("<i", function)
        self.b += body(args)
        self._answers(args)
        return self

    def op(self, tag, *extra):
        self.b += bytes([tag, *extra])
        return self

    def save(self):
        return self.op(SAVE)

    def load(self):
        return self.op(LOAD)

    def reset(self):
        self.count = self.given
        return self.op(RESET)

    def time(self, ms):
        return self.op(TIME, ms)

    def dup(self, h):
        return self.op(DUPLICATE, h)

    def close(self, h):
        return self.op(CLOSE, h)

    def disconnect(self, h):
        return self.op(DISCONNECT, h)

    def switch(self):
        """The other client (another process and SID) sends from now on."""
        return self.op(SWITCH)


# The caged paths: a drive-relative session path into \sys\bin, a relative
# create, the loader's delete, System\Libs, a file named sys, another SID's
# private folder.
def caging(s):
    s.connect(0).connect(1)
    s.msg(0, 15, text16("C:sys\\bin\\"))
    s.msg(0, 31, text16("a.exe"), value(0x202), none(), out8(4))
    s.msg(0, 31, text16("C:\\System\\Libs\\evil.dll"), value(0x202), none(), out8(4))
    s.msg(0, 31, text16("C:\\sys"), value(0x202), none(), out8(4))
    s.msg(0, 16, text16("C:\\private\\0badf00d\\x\\"), value(1))
    s.msg(1, 13, none(), text16("C:\\sys\\bin\\kit.dll"))
    s.msg(1, 13, none(), text16("C:sys\\bin\\a.exe"))
    return s


# The file server (0), the loader (1) and POSIX (2), from the file server's,
# loader's and POSIX server's tests (epoc94 numbering; world byte bit 4 gives
# the client every capability).
def fs_streams():
    out = {}
    # A file written, read, seeked, sized and closed; mode 0x202 writes.
    s = stream(0).connect(0)
    s.msg(0, 32, text16("C:\\data\\w.bin"), value(0x202), none(), out8(4))
    f = s.outs[0]
    s.msg(0, 35, des(b"hello world", typ=T_DES8), value(11), value(0x80000000), result(f))
    s.msg(0, 38, value(0), value(1), out8(8), result(f))
    s.msg(0, 34, out8(64), value(5), value(0), result(f))
    s.msg(0, 41, value(3), none(), none(), result(f))
    s.msg(0, 28, none(), none(), none(), result(f))
    out["file_read_write"] = s
    # Session paths, private paths, folders, renames and deletes.
    s = stream(0).connect(0)
    s.msg(0, 12, out16(256))
    s.msg(0, 14, out16(256))
    s.msg(0, 86, out16(256))
    s.msg(0, 15, text16("C:\\data\\"))
    s.msg(0, 16, text16("sub\\"), value(0))
    s.msg(0, 16, text16("C:\\a\\b\\"), value(1))
    s.msg(0, 20, text16("C:\\data\\f.txt"), text16("C:\\data\\moved"))
    s.msg(0, 19, text16("C:\\data\\moved"))
    s.msg(0, 17, text16("C:\\a\\b\\"))
    s.msg(0, 74, out16(64), value(2))
    out["paths"] = s
    for world, name in ((0, "caging"), (0x10, "caging_capable")):
        out[name] = caging(stream(world))
    # The loader: a library and a process by name, information, hashes.
    s = stream(0).connect(1)
    record = des(bytes(32), kind=3, max_len=32)
    s.msg(0, 2, record, text16("kit.dll"), text16("-x"))
    s.msg(0, 2, record, text16("C:\\sys\\bin\\kit.dll"), text16("-x"))
    s.msg(0, 1, record, text16("C:\\sys\\bin\\app.exe"), text16("-x"))
    s.msg(0, 7, record, text16("C:\\sys\\bin\\kit.dll"), out8(256))
    s.msg(0, 10, record, out8(256))
    s.msg(0, 3, none(), text16("C:\\sys\\bin\\kit.dll"))
    s.msg(0, 14, none(), text16("C:\\sys\\bin\\kit.dll"))
    s.msg(0, 13, none(), text16("C:\\libs\\extra.dll"))
    out["loader"] = s
    # POSIX: a parameter block in argument 1 naming a path (argument 2's
    # block) and a buffer (argument 3's), the errno word in argument 0.
    def posix(s, op, fid=0, a=0, whence=0, count=0, path=None):
        blk = bytearray(68)
        blk[4:8] = w32(fid)
        blk[8:12] = w32(a)
        blk[12:16] = w32(whence)
        blk[28:32] = w32(block_address(3))
        blk[36:40] = w32(block_address(2) if path is not None else 0)
        blk[56:60] = w32(count)
        p = (path or "").encode("utf-16-le") + b"\0\0"
        s.msg(2, op, block(bytes(4)), block(bytes(blk)), block(p), block(b"x" * 64))

    s = stream(0).connect(0).connect(1).connect(2)
    posix(s, 13, a=0, path="data\\ten.txt")
    posix(s, 0, fid=1, count=3)
    posix(s, 11, fid=1)
    posix(s, 15, fid=1, a=2, whence=0)
    posix(s, 16, fid=1)
    posix(s, 19, path="d")
    posix(s, 18, path="d")
    posix(s, 23, path="C:\\data\\f.txt")
    posix(s, 13, a=0x0302, path="new.txt")
    posix(s, 1, fid=2, count=16)
    posix(s, 22, path="new.txt")
    posix(s, 14, fid=1)
    posix(s, 35, path="PATH")
    out["posix"] = s
    # Handles duplicated and closed, a saved state loaded after changes, a
    # reset in the middle.
    s = stream(0x10).connect(0).connect(2)
    s.msg(0, 32, text16("C:\\data\\s.txt"), value(0x202), none(), out8(4))
    f = s.outs[0]
    s.save()
    s.msg(0, 35, des(b"after", typ=T_DES8), value(5), value(0x80000000), result(f))
    s.dup(0).close(2).load()
    s.msg(0, 34, out8(64), value(5), value(0), result(f))
    s.disconnect(1).reset().connect(0)
    s.msg(0, 30, text16("C:\\data\\f.txt"), value(2), none(), out8(4))
    out["lifetimes"] = s
    # Two processes share a file; one renames it, the other closes its
    # handle and opens the old and new names.
    s = stream(0).connect(0)
    s.msg(0, 30, text16("C:\\data\\f.txt"), value(0x102), none(), out8(4))
    mine = s.outs[0]
    s.switch().connect(0)
    s.msg(1, 30, text16("C:\\data\\f.txt"), value(0x102), none(), out8(4))
    s.msg(1, 20, text16("C:\\data\\f.txt"), text16("C:\\data\\g.txt"))
    s.switch()
    s.msg(0, 28, none(), none(), none(), result(mine))
    s.msg(0, 32, text16("C:\\data\\f.txt"), value(0x202), none(), out8(4))
    s.msg(0, 30, text16("C:\\data\\g.txt"), value(0x202), none(), out8(4))
    s.dup(1).close(1)
    out["two_processes"] = s
    return out


# A font request: the typeface name (a 24-unit buffer), flags, height in
# pixels, style.
def font_spec(height=12, name="DejaVu Sans"):
    text = name.encode("utf-16-le")
    return w32(len(name)) + text + bytes(48 - len(text)) + words(0, height, 0)


# The font and bitmap server, from its tests. Bitmap specs: width, height,
# mode, then the handle and server id it answers in place.
def fbs_streams():
    out = {}
    s = stream(0).connect(0, value(0x00640001))
    s.msg(0, 0)
    s.msg(0, 4)
    s.msg(0, 11, value(120), value(240))
    s.msg(0, 14, des(words(16, 8, 11, 0, 0, 0), kind=3, max_len=24))
    b = s.outs[0] + 3
    s.msg(0, 16, result(b))
    s.msg(0, 15, des(words(32, 4, 0, 0), kind=3, max_len=16), result(b))
    s.msg(0, 31, result(b))
    s.msg(0, 43, result(b))
    s.msg(0, 54, result(b))
    s.msg(0, 2, result(b))
    s.msg(0, 14, des(words(0x100000, 1, 12, 0, 0, 0), kind=3, max_len=24))
    s.msg(0, 14, des(words(-1, -1, 7, 0, 0, 0), kind=3, max_len=24))
    out["bitmaps"] = s
    # Fonts: nearest by height, by uid, duplicated, glyphs, released.
    s = stream(0).connect(0, value(0x00640001))
    s.msg(0, 0)
    for op in (33, 34, 35, 36):
        s.msg(0, op, des(font_spec()), out8(12), des(words(16, 0, 0)))
    f = s.outs[0]
    s.msg(0, 12, out8(12), value(0x10000001), des(font_spec()))
    s.msg(0, 13, result(f), out8(64))
    s.msg(0, 25, result(f), value(0x41), out8(256))
    s.msg(0, 27, result(f), value(0x41))
    s.msg(0, 26, result(f), out8(64))
    s.msg(0, 41, result(f), value(12))
    s.msg(0, 62, result(f), value(0x68656164))
    s.msg(0, 63, result(f), value(0x68656164))
    s.msg(0, 2, result(f))
    out["fonts"] = s
    s = stream(1).connect(0, value(0x00640001)).connect(0, value(0x00640001))
    s.msg(0, 0).msg(1, 0)
    s.msg(0, 14, des(words(4, 4, 11, 0, 0, 0), kind=3, max_len=24))
    b = s.outs[0] + 3
    s.msg(1, 56, result(b), value(0))
    s.save()
    s.msg(0, 2, result(b))
    s.close(1).load().time(20)
    s.msg(0, 16, result(b))
    s.reset().connect(0, value(0x00640001)).msg(0, 0)
    out["sessions_and_states"] = s
    # The ROM's bitmaps (server ids 1 and 2): duplicated into the session,
    # then resized, compressed and released; the ROM keeps its bytes.
    s = stream(0).connect(0, value(0x00640001))
    s.msg(0, 0)
    for rom_id in (1, 2):
        s.msg(0, 16, value(rom_id), des(words(0, 0, 0, 0, 0, 0), kind=3, max_len=24))
        h = s.outs[0]
        s.msg(0, 15, result(h), value(64), value(64))
        s.msg(0, 31, result(h))
        s.msg(0, 43, result(h))
        s.msg(0, 2, result(h))
    out["rom_bitmaps"] = s
    return out


# The bitmap records of the window fuzzer's ROM, as its trace lists them
# (TAVRIN_MSG_FUZZ_TRACE set).
WINDOW_ROM_RECORDS = (0x80000274, 0x800004C0, 0x8000060C)


# The window server (0) and the font and bitmap server (1), from the window
# server's client, group, window and graphics-context tests: command buffers
# in argument 0 (header: opcode, bit 15 when a handle follows, length in the
# high half).
def cmd(op, handle, data=b""):
    return w32(op | 0x8000 | (len(data) << 16)) + w32(handle) + data


def batch(*cmds):
    return des(b"".join(cmds), typ=T_DES8)


# Group 21 (client handle, focus), window 22 (parent, client handle, type,
# mode), graphics context 23; the results of a session's init and creations.
def window_session(s, handle_index=0, group_id=0x60):
    s.msg(handle_index, 2)  # init: the session's id
    sid = s.st
    s.msg(handle_index, 0, batch(cmd(21, result_word(sid), words(group_id, 1))))
    group = s.st
    s.msg(handle_index, 0, batch(cmd(22, result_word(sid), words(result_word(group), 0x1234, 1, 0))))
    win = s.st
    s.msg(handle_index, 0, batch(cmd(1, result_word(win), words(0, 0, 40, 40)), cmd(14, result_word(win))))
    s.msg(handle_index, 0, batch(cmd(23, result_word(sid))))
    gc = s.st
    return sid, group, win, gc


def window_streams():
    out = {}
    s = stream(0).connect(0, value(0x00980001))
    sid, group, win, gc = window_session(s)
    g = result_word(gc)
    s.msg(0, 0, batch(cmd(1, g, words(result_word(win))), cmd(9, g, words(0xFF0000)), cmd(12, g, words(0x00FF00)),
                      cmd(13, g, words(1)), cmd(59, g, words(2, 2, 30, 30)), cmd(60, g, words(0, 0, 40, 40)),
                      cmd(18, g, words(0, 0, 39, 39)), cmd(26, g, words(3, 0, 0, 0, 10, 10, 0, 5, 20)),
                      cmd(11, g, words(5, 5)), cmd(3, g, words(2, 0, 0, 10, 10, 5, 5, 20, 20)),
                      cmd(4, g, words(1, 1, 20, 20)), cmd(2, g)))
    s.msg(0, 0x10005)  # event ready
    s.msg(0, 0x10009)  # redraw ready
    s.time(20).time(20)
    out["group_window_gc"] = s
    # Fonts and bitmaps of the font and bitmap server drawn by the context.
    s = stream(0).connect(0, value(0x00980001))
    sid, group, win, gc = window_session(s, 0, 0x63)
    s.connect(1, value(0x00640001)).msg(1, 0)
    s.msg(1, 34, des(font_spec()), out8(12))
    font = s.outs[0]  # the reply: handle, address offset, server id
    s.msg(1, 14, des(words(8, 8, 11, 0, 0, 0), kind=3, max_len=24))
    bmp = s.outs[0] + 4  # the specs: ..., handle, server id
    g = result_word(gc)
    text = "Hi".encode("utf-16-le")
    s.msg(0, 0, batch(cmd(1, g, words(result_word(win))), cmd(68, g, words(result_word(font + 2))),
                      cmd(35, g, words(2, 10, 2) + text), cmd(30, g, words(result_word(bmp), 3, 4))))
    s.msg(1, 2, result(font))
    s.msg(0, 0, batch(cmd(35, g, words(2, 10, 2) + text)))
    out["fonts_and_bitmaps"] = s
    # A saved state around a destroyed window; a key capture by a group
    # that is destroyed, then time for a key to be looked for.
    s = stream(0).connect(0, value(0x00980001))
    sid, group, win, gc = window_session(s, 0, 0x61)
    s.save()
    s.msg(0, 0, batch(cmd(0, result_word(win))))
    s.load().time(16)
    s.msg(0, 4, batch(cmd(65, result_word(group), words(0x61, 0, 0))))
    s.msg(0, 0, batch(cmd(0, result_word(group))))
    s.time(16)
    s.disconnect(0).time(16)
    out["states_and_captures"] = s
    # Groups of two processes; one captures keys, both groups die.
    s = stream(0).connect(0, value(0x00980001))
    sid, group, win, gc = window_session(s, 0, 0x64)
    s.switch().connect(0, value(0x00980001))
    sid2, group2, win2, gc2 = window_session(s, 1, 0x65)
    s.msg(1, 0, batch(cmd(65, result_word(group2), words(0x61, 0, 0))))
    s.msg(1, 0, batch(cmd(0, result_word(group2))))
    s.switch().time(16)
    s.msg(0, 0, batch(cmd(0, result_word(group))))
    s.disconnect(1).time(16)
    out["two_processes"] = s
    # Bitmap records in the ROM, named by their address: a ws-bitmap of one,
    # two drawn by the context, then taken into a bitmap server session by
    # the server ids they may have and asked to change.
    s = stream(0).connect(0, value(0x00980001))
    sid, group, win, gc = window_session(s, 0, 0x66)
    s.connect(1, value(0x00640001)).msg(1, 0)
    g = result_word(gc)
    s.msg(0, 0, batch(cmd(30, result_word(sid), words(WINDOW_ROM_RECORDS[0]))))
    s.msg(0, 0, batch(cmd(1, g, words(result_word(win))), cmd(30, g, words(WINDOW_ROM_RECORDS[1], 3, 4)),
                      cmd(30, g, words(WINDOW_ROM_RECORDS[2], 0, 0))))
    for ident in range(1, 7):
        s.msg(1, 16, value(ident), out8(12))
        handle = s.outs[0]
        s.msg(1, 15, result(handle), value(20), value(9), out8(12))
        s.msg(1, 74, result(handle), value(5), value(5))
        s.msg(1, 31, result(handle))
    s.time(20)
    out["rom_bitmaps"] = s
    return out


# The application list (0), the SIS registry (1) and the central repository
# (2), from their IPC tests.
def apps_streams():
    out = {}
    s = stream(0).connect(0, none(), des(bytes([1, 0, 0, 0])))
    for op in (3, 5, 6, 7, 10, 11, 14, 19, 22, 24, 25, 26, 27, 31, 32, 34, 36, 37, 40, 43, 44, 55, 56, 57, 58,
               64, 65, 99):
        s.msg(0, op, out8(2000), out16(300), value(0x10))
    out["applist_table"] = s
    s = stream(0).connect(0, none(), des(bytes([1, 0, 0, 0])))
    s.msg(0, 7, value(0x10), out8(2000))
    s.msg(0, 99, none())
    s.msg(0, 14, text16("C:\\data\\one.txt"), out8(64))
    s.disconnect(0)
    out["applist_notify"] = s
    s = stream(0).connect(1)
    s.msg(0, 0, des(w32(0x10203040)), none(), none(), out8(4))
    sub = s.outs[0]
    s.msg(0, 0x29, des(w32(0x10203040)), out8(256))
    s.msg(0, 4, out8(256), none(), none(), result(sub))
    s.msg(0, 1, out8(256), none(), none(), result(sub))
    out["sisregistry"] = s
    s = stream(0x10).connect(2)
    s.msg(0, 0, value(0x101F876D), none(), none(), out8(4))
    sub = s.outs[0]
    for op in (1, 2, 3, 4):
        s.msg(0, op, value(1), out8(64), none(), result(sub))
    s.msg(0, 21, value(1), value(7), none(), result(sub))
    s.msg(0, 22, value(1), none(), none(), result(sub))
    s.save()
    s.msg(0, 5, value(1), des(w32(42)), none(), result(sub))
    s.load()
    s.msg(0, 30, none(), none(), none(), result(sub))
    s.msg(0, 0, value(0x10000001), none(), none(), out8(4))
    s.disconnect(0)
    out["centralrepo"] = s
    return out


# The UI servers, from their tests: each connected and sent the first
# requests of its table, beside a window server session (7).
def ui_streams():
    out = {}
    for i, name in enumerate(("appserver", "eikappui", "oom", "view", "icon", "skin", "notifier")):
        s = stream(0).connect(7, value(0x00980001)).connect(i, value(0x00010001))
        s.msg(0, 2)
        for op in range(0, 16):
            s.msg(1, op, out8(256), value(1), out16(128), value(0))
        s.time(20)
        out[name] = s
    s = stream(0x10).connect(6, value(0x00010001))
    s.msg(0, 0, value(0x101F4CD5), des(b"note", typ=T_DES8), out8(64))
    s.save().disconnect(0).load().time(50)
    out["notifier_states"] = s
    return out


def record(*fields):
    """Little-endian fields: (format, value) pairs."""
    return b"".join(struct.pack("<" + f, v) for f, v in fields)


def version_connect(s, server, first_generation=False):
    """A typical server's connect: the version as a value, or before the
    second generation as a record in descriptor argument 1."""
    if first_generation:
        return s.connect(server, value(1), des(w32(0x00000001)))
    return s.connect(server, value(0x00030201))


# The key-sound server (0), from its tests: sound records (id, priority,
# preference, type, then a tone or a sequence, then a trailing byte).
def keysound_sound(sid, kind, body):
    return record(("I", sid), ("H", 3), ("I", 4), ("B", kind)) + body + b"\x00"


def keysound_streams():
    out = {}
    seq = bytes([0x11, 10, 98, 20, 0x00, 0x05, 101, 20, 0x0B, 98, 50])
    sounds = (keysound_sound(1, 2, struct.pack("<H", len(seq)) + seq) +
              keysound_sound(2, 1, record(("H", 880), ("I", 150000))) +
              keysound_sound(3, 0, b""))
    for world, name in ((0, "sounds_played"), (1, "sounds_played_first_generation")):
        s = stream(world)
        version_connect(s, 0, world == 1)
        s.msg(0, 0, out8(4), value(3))
        data = struct.pack("<H", 3) + sounds
        s.msg(0, 3, value(1), value(len(data)), des(data, typ=T_DES8))
        for sid in (1, 2, 3, 9):
            s.msg(0, 2, value(sid))
            s.time(100).time(100)
        s.msg(0, 2, value(1)).time(5)
        s.msg(0, 2, value(2)).time(200)
        out[name] = s
    # Contexts pushed and popped, a count past the data, the other codes.
    s = stream(0)
    version_connect(s, 0)
    items = record(("H", 1), ("H", 30), ("B", 0xA), ("H", 2), ("H", 10), ("B", 0xB))
    s.msg(0, 5, value(100), des(items, typ=T_DES8), value(5), value(-6))
    s.msg(0, 5, value(1), des(items, typ=T_DES8), value(1), value(2))
    s.msg(0, 6).msg(0, 6).msg(0, 6)
    for op in (1, 7, 9, 10, 4, 11):
        s.msg(0, op, value(0))
    data = struct.pack("<H", 40) + keysound_sound(7, 1, record(("H", 440), ("I", 1000)))
    s.msg(0, 3, value(1), value(4096), des(data, typ=T_DES8))
    s.save()
    s.msg(0, 3, value(1), value(len(data)), des(data, typ=T_DES8))
    s.load().msg(0, 2, value(7)).time(2)
    s.connect(0, value(0x00030201)).msg(1, 0, out8(4), value(3))
    out["contexts_and_codes"] = s
    return out


# DevSound (0) and the MMF audio server (1), from their tests, in both
# request numberings (world 0: up to epoc94, world 1: from epoc95, whose
# events go to the client's message queue, result 0).
DEVSOUND_OPS = {
    "init0": (0, 1), "init3": (3, 4), "caps": (4, 5), "get_config": (5, 6), "set_config": (6, 7),
    "max_volume": (7, 8), "volume": (8, 9), "set_volume": (9, 10), "max_gain": (10, 11),
    "gain": (11, 12), "set_gain": (12, 13), "balance": (13, 14), "set_balance": (14, 15),
    "get_buffer": (19, 55), "complete_error": (21, None), "play_init": (25, 25),
    "record_init": (26, 26), "play_data": (27, 27), "record_data": (28, 28), "stop": (29, 29),
    "ramp": (37, 38), "types_count": (38, 39), "fourcc": (40, 41), "played": (42, 43),
    "priority": (44, 45), "recorded_buffer": (None, 56),
}


def devsound_settings(mode=0, data_type=0, rate=0, encoding=0, channels=0):
    b = bytearray(104)
    b[0:4] = w32(mode)
    b[8:12] = w32(data_type)
    b[28:40] = words(rate, encoding, channels)
    return bytes(b)


def devsound_streams():
    out = {}
    for world, newer in ((0, False), (1, True)):
        def op(name):
            return DEVSOUND_OPS[name][1 if newer else 0]

        def hw(size, last):
            w = [size, 1 if last else 0, size, 0]
            return words(*(([0] + w) if newer else w))

        queue = result(0) if newer else value(0)
        record_size = 20 if newer else 16
        # Playing: configured, blocks handed over through the chunk.
        s = stream(world, given=2)
        version_connect(s, 0)
        s.msg(0, op("init0"), none(), des(devsound_settings(1), kind=3, max_len=104), queue)
        # Queries answer in the record of argument 2, settings come in 1.
        s.msg(0, op("caps"), none(), none(), des(bytes(104), kind=3, max_len=104))
        s.msg(0, op("set_config"), none(), des(devsound_settings(1, 0, 1, 2, 2), kind=3, max_len=104))
        s.msg(0, op("get_config"), none(), none(), des(bytes(104), kind=3, max_len=104))
        for name in ("max_volume", "volume", "max_gain", "gain", "balance"):
            s.msg(0, op(name), none(), none(), des(bytes(104), kind=3, max_len=104))
        s.msg(0, op("set_volume"), none(), des(devsound_settings(), kind=3, max_len=104))
        s.msg(0, op("play_init"), value(0), value(0))
        s.msg(0, op("get_buffer"), none(), none(), out8(record_size))
        s.msg(0, op("play_data"), none(), des(hw(4096, False), typ=T_DES8))
        s.time(50)
        s.msg(0, op("get_buffer"), none(), none(), out8(record_size))
        s.msg(0, op("play_data"), none(), des(hw(4096, True), typ=T_DES8))
        s.time(100).time(100)
        s.msg(0, op("played"), none(), none(), des(bytes(4), kind=3, max_len=4))
        s.msg(0, op("types_count"), none(), none(), des(bytes(4), kind=3, max_len=4))
        s.msg(0, op("fourcc"), none(), none(), des(bytes(64), kind=3, max_len=64))
        s.msg(0, op("ramp"), none(), des(devsound_settings()))
        s.msg(0, op("set_balance"), none(), des(devsound_settings()))
        s.msg(0, op("set_gain"), none(), des(devsound_settings()))
        s.msg(0, op("priority"), none(), des(bytes(16)))
        s.msg(0, op("stop"))
        out["playing" + ("_newer" if newer else "")] = s
        # Recording, then a tone and a stop while a buffer is asked for.
        s = stream(world, given=2)
        version_connect(s, 0)
        s.msg(0, op("init0"), none(), des(devsound_settings(3), kind=3, max_len=104), queue)
        s.msg(0, op("record_init"), value(0), value(0))
        s.time(50)
        if newer:
            s.msg(0, op("recorded_buffer"), none(), none(), out8(record_size))
        else:
            s.msg(0, op("get_buffer"), none(), none(), out8(record_size))
        s.msg(0, op("record_data"), none(), des(hw(4096, False), typ=T_DES8))
        s.time(100)
        s.save()
        s.msg(0, op("stop"))
        s.load()
        s.msg(0, op("init3"), none(), des(devsound_settings(2), kind=3, max_len=104), queue)
        s.msg(0, op("get_buffer"), none(), none(), out8(record_size))
        s.msg(0, op("stop")).time(10)
        if not newer:
            s.msg(0, op("complete_error"))
        out["recording" + ("_newer" if newer else "")] = s
        # The audio server hands its DevSound session over.
        s = stream(world, given=2)
        version_connect(s, 1)
        s.msg(0, 0).msg(0, 1).msg(0, 2)
        version_connect(s, 1)
        s.disconnect(1)
        out["audio_server" + ("_newer" if newer else "")] = s
    return out


# The camera server (0) and the font and bitmap server (1), first
# generation: captures into bitmaps the server makes and the client makes,
# frames of the feed's size (even milliseconds) and short ones (odd).
def camera_streams():
    out = {}
    s = stream(0)
    version_connect(s, 0, True)
    s.msg(0, 0)
    s.msg(0, 2, value(1)).msg(0, 2, value(2))
    s.msg(0, 4, des(bytes(4), kind=3, max_len=4), value(0))
    s.time(20)
    s.msg(0, 3, value(1))
    s.msg(0, 4, des(bytes(4), kind=3, max_len=4), value(0))
    s.msg(0, 4, des(bytes(4), kind=3, max_len=4), value(0))
    s.time(21).time(20)
    s.msg(0, 4, des(bytes(4), kind=3, max_len=4), value(0))
    s.msg(0, 1)
    s.msg(0, 4, value(0), value(-5))
    out["captures_made"] = s
    # Bitmaps of the client's own session: of the mode (160 x 120, 4K
    # colours) and of another size.
    s = stream(0)
    version_connect(s, 0, True)
    s.connect(1, value(0x00640001), des(w32(0x00000001)))
    s.msg(1, 0)
    s.msg(1, 14, des(words(160, 120, 10, 0, 0, 0), kind=3, max_len=24))
    good = s.outs[0] + 4
    s.msg(1, 14, des(words(16, 8, 10, 0, 0, 0), kind=3, max_len=24))
    other = s.outs[0] + 4
    s.msg(0, 3, value(1)).msg(0, 0)
    s.msg(0, 4, result(good), value(0))
    s.save()
    s.time(20)
    s.load().time(20)
    s.msg(0, 4, result(other), value(0))
    s.msg(1, 2, result(good))
    s.msg(0, 4, result(good), value(0))
    s.time(20)
    s.disconnect(0)
    out["captures_into_client_bitmaps"] = s
    # A reset while the feed runs.
    s = stream(0x80)
    version_connect(s, 0, True)
    s.msg(0, 0).msg(0, 4, des(bytes(4), kind=3, max_len=4), value(0))
    out["reset_with_the_feed_running"] = s
    return out


# The sensor server (0), from its tests: channels 1 and 2.
def sensor_property(pid, kind=1, val=0, item=0):
    b = bytearray(96)
    b[0:4] = w32(pid)
    b[4:8] = w32(item)
    b[16:20] = w32(0x30000000)
    b[20:24] = w32(20)
    b[8:12] = w32(val)
    b[68:72] = w32(kind)
    return bytes(b)


def sensor_streams():
    out = {}
    s = stream(0)
    version_connect(s, 0)
    s.msg(0, 0, des(bytes(84)), out8(84 * 4), out8(4))
    for ch in (1, 2, 3):
        s.msg(0, 1, value(ch), out8(4), out8(4))
    s.msg(0, 3, value(1), des(words(4, 8, 0)))
    s.msg(0, 5, value(1), out8(24 * 8), out8(8))
    s.time(2)
    s.msg(0, 5, value(1), out8(24 * 8), out8(8))
    s.msg(0, 5, value(1), out8(24 * 8), out8(8))
    s.time(3)
    s.msg(0, 4, value(1))
    s.msg(0, 6, value(1), des(sensor_property(1), kind=3, max_len=96))
    s.msg(0, 9, value(1), out8(96 * 8))
    s.msg(0, 7, value(2), des(sensor_property(5), kind=3, max_len=96))
    s.msg(0, 17, value(2), des(sensor_property(5, 1, 3)))
    s.msg(0, 17, value(2), des(sensor_property(5, 2, 0)))
    s.msg(0, 7, value(2), des(sensor_property(5), kind=3, max_len=96))
    s.msg(0, 8, value(2))
    s.msg(0, 2, value(1)).msg(0, 2, value(2))
    out["channels_data_properties"] = s
    # Requests kept across a save and its load, and a channel closed since.
    s = stream(1)
    version_connect(s, 0)
    s.msg(0, 1, value(1), out8(4), out8(4))
    s.msg(0, 5, value(1), out8(24 * 8), out8(8))
    s.msg(0, 7, value(1), des(sensor_property(1), kind=3, max_len=96))
    s.save()
    s.msg(0, 2, value(1))
    s.load().time(1)
    s.msg(0, 17, value(1), des(sensor_property(1, 1, 7)))
    s.switch()
    version_connect(s, 0)
    s.msg(1, 1, value(1), out8(4), out8(4))
    s.switch().disconnect(0).time(1)
    out["states_and_two_clients"] = s
    return out


# The location server (0), from its tests: server requests at 4096 on,
# positioner requests at 8192 on (the positioner's handle in argument 3).
def lbs_options(interval=0, timeout=0, age=0, partial=None):
    b = bytearray(40 if partial is None else 44)
    b[8:16] = struct.pack("<q", interval)
    b[16:24] = struct.pack("<q", timeout)
    b[24:32] = struct.pack("<q", age)
    if partial is not None:
        b[40:44] = w32(partial)
    return bytes(b)


def lbs_streams():
    out = {}
    for world in (0, 1):
        s = stream(world)
        version_connect(s, 0)
        s.msg(0, 4096 + 2, out8(4)).msg(0, 4096 + 3, out8(4))
        for index in (0, 1, 2):
            s.msg(0, 4096 + 4, value(index), des(bytes(436), kind=3, max_len=436))
        s.msg(0, 4096 + 5, des(w32(0x2000EA22)), des(bytes(436), kind=3, max_len=436))
        s.msg(0, 4096 + 6, des(w32(0x2000EA21)), des(bytes(16), kind=3, max_len=16))
        s.msg(0, 4096 + 7, out8(16))
        s.msg(0, 4096 + 0, value(4103))
        s.msg(0, 8192 + 1, none(), none(), none(), out8(4))
        p = s.outs[0]
        s.msg(0, 8192 + 7, des(lbs_options(1000000, 5000000, 0, 1)), none(), none(), result(p))
        s.msg(0, 8192 + 8, des(bytes(44), kind=3, max_len=44), none(), none(), result(p))
        s.msg(0, 8192 + 10, des(bytes(152), kind=3, max_len=152), none(), none(), result(p))
        s.time(255).time(255).time(255).time(255).time(255)
        s.msg(0, 8192 + 9, des(bytes(112), kind=3, max_len=112), none(), none(), result(p))
        s.msg(0, 8192 + 10, des(bytes(112), kind=3, max_len=112), none(), none(), result(p))
        s.msg(0, 8192 + 0, value(8202), none(), none(), result(p))
        s.msg(0, 8192 + 4, none(), none(), none(), result(p))
        out["positions" + ("_newer" if world else "")] = s
    # A position asked before a save, the positioner closed after it, the
    # state loaded; another module's positioner; time-outs.
    s = stream(0)
    version_connect(s, 0)
    s.msg(0, 8192 + 2, des(w32(0x2000EA22)), none(), none(), out8(4))
    p = s.outs[0]
    s.msg(0, 8192 + 7, des(lbs_options(0, 1000, 0)), none(), none(), result(p))
    s.msg(0, 8192 + 10, des(bytes(32), kind=3, max_len=32), none(), none(), result(p))
    s.save()
    s.msg(0, 8192 + 4, none(), none(), none(), result(p))
    s.load().time(255).time(255).time(255).time(255).time(255)
    s.msg(0, 8192 + 11, none(), none(), none(), result(p))
    s.msg(0, 8192 + 5, none(), none(), none(), result(p))
    out["states_and_time_outs"] = s
    return out


def main():
    families = {
        "fs_messages": fs_streams(),
        "fbs_messages": fbs_streams(),
        "window_messages": window_streams(),
        "apps_messages": apps_streams(),
        "ui_messages": ui_streams(),
        "keysound_messages": keysound_streams(),
        "devsound_messages": devsound_streams(),
        "camera_messages": camera_streams(),
        "sensor_messages": sensor_streams(),
        "lbs_messages": lbs_streams(),
    }
    # Stems on the command line: only those folders are rewritten (the
    # others keep the inputs the fuzzers found).
    chosen = sys.argv[1:] or list(families)
    for stem in chosen:
        streams = families[stem]
        folder = os.path.join(CORPUS, stem)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        for name, s in streams.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(bytes(s.b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
