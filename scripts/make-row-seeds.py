#!/usr/bin/env python3
"""Writes the seed corpus of the dispatch-row fuzzers
(src/emu/dispatch/fuzz/*_rows.cpp and tone_parsers.cpp) into
src/emu/dispatch/fuzz/corpus/<stem>/: the call sequences of the rows' own
tests (objects made, fed guest buffers, drawn or played, then thread
switches, process exits and saved states), in the input format described
at the top of src/emu/dispatch/fuzz/row_world.h, and the tone files of the
tone tests for the parsers.

Run it from anywhere; it rewrites the seeds it names and leaves the other
files of the corpus folders (inputs the fuzzers found) as they are."""

import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "src", "emu", "dispatch", "fuzz", "corpus")

# Operation tags and argument selectors of row_world.h.
CALL, SWITCH, EXIT, SAVE, LOAD, TIME, RECORD = range(7)

# The world's objects, as results from 248 (row_world.h's world_object).
NATIVE_WINDOW, WINDOW, SESSION, NATIVE_PIXMAP, BITMAP, GROUP = range(248, 254)


def w32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def f32(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def val(v):
    return bytes([0]) + w32(v)


def result(n):
    """Result n: an earlier call's r0, or a word a call wrote out."""
    return bytes([2, n])


def zero():
    return bytes([6])


def guard(slot=0, offset=0):
    return bytes([4, slot, offset])


def read_only(offset=0):
    return bytes([5]) + struct.pack("<H", offset)


def buf(content, size=None, at_start=False):
    """A guest buffer of `size` bytes (the content's by default) filled with
    the content, against its guard page unless at_start."""
    size = len(content) if size is None else size
    return bytes([3, 1 if at_start else 0]) + struct.pack("<HH", size, len(content)) + content


def words(*vs):
    return b"".join(w32(v) for v in vs)


def floats(*vs):
    return words(*(f32(v) for v in vs))


def call(number, *args):
    return bytes([CALL]) + struct.pack("<H", number) + b"".join(args)


def switch(thread):
    return bytes([SWITCH, thread])


def exit_process(p):
    return bytes([EXIT, p])


def time(ms):
    return bytes([TIME, ms])


def record(ms, samples=()):
    """The input streams record ms of the samples, repeated."""
    return bytes([RECORD, ms, len(samples)]) + b"".join(struct.pack("<h", v) for v in samples)


SAVE_OP = bytes([SAVE])
LOAD_OP = bytes([LOAD])


def des16(text):
    """A 16-bit constant descriptor (type 0, length) with the text."""
    data = text.encode("utf-16-le")
    return w32(len(text)) + data


def des8(data):
    return w32(len(data)) + data


def stream(first_thread, *ops):
    return bytes([first_thread]) + b"".join(ops)


def egl_on_window_and_pixmap(renderable, draw):
    """On thread 0 (the process of the window-server session): a config of
    window and pixmap surfaces, a window surface on the world's window, a
    context, current on it; the drawing calls, a swap; then a pixmap surface
    on the world's bitmap, current, the drawing, a wait and a swap.
    Results: 5 the config, 13 the window surface, 14 the context, 17 + the
    calls of `draw` the pixmap surface."""
    attribs = words(0x3033, 4 | 2, 0x3040, renderable, 0x3038)
    ops = [call(0x1100, val(1), buf(attribs, at_start=True), buf(bytes(4)), val(1), buf(bytes(4))),
           call(0x1105, val(1), result(5), result(NATIVE_WINDOW), zero()),
           call(0x1102, val(1), result(5), zero(), zero()),
           call(0x1111, val(1), result(13), result(13), result(14))]
    ops += draw
    pixmap = 17 + len(draw)
    ops += [call(0x1115, val(1), result(13)),
            call(0x1104, val(1), result(5), result(NATIVE_PIXMAP), zero()),
            call(0x1111, val(1), result(pixmap), result(pixmap), result(14))]
    ops += draw
    ops += [call(0x1117), call(0x1115, val(1), result(pixmap)), call(0x1107, val(1), result(13)), time(5)]
    return stream(0, *ops)


def es2_program_seed():
    """On thread 1 (ES 2): a program of an attribute and two uniforms (one
    an array), its locations asked, the uniforms set (in and past their
    storage), a buffer-backed attribute, draws in and past the buffer, then
    the same buffer bound as the element buffer for a draw."""
    vs = b"attribute vec4 p; uniform mat4 m; uniform vec4 c[2]; void main() { gl_Position = m * p + c[0]; }\0"
    fs = b"precision mediump float; uniform vec4 c[2]; void main() { gl_FragColor = c[1]; }\0"
    tri = floats(0, 0, 1, 0, 0, 1)
    identity = floats(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
    return stream(1, call(0x11CB, val(0x8B31)),                                             # 0
                  call(0x11EF, result(0), val(1), buf(w32(0xA5020004) + vs, at_start=True), zero()),  # 1, 2-5
                  call(0x11C9, result(0)),                                                  # 6
                  call(0x11CB, val(0x8B30)),                                                # 7
                  call(0x11EF, result(7), val(1), buf(w32(0xA5020004) + fs, at_start=True), zero()),  # 8, 9-12
                  call(0x11C9, result(7)),                                                  # 13
                  call(0x11CA),                                                             # 14
                  call(0x11C0, result(14), result(0)), call(0x11C0, result(14), result(7)),  # 15, 16
                  call(0x11EB, result(14)), call(0x1206, result(14)),                       # 17, 18
                  call(0x11DB, result(14), buf(b"p\0", at_start=True)),                     # 19, 20-23
                  call(0x1211, result(14), buf(b"m\0", at_start=True)),                     # 24, 25-28
                  call(0x1211, result(14), buf(b"c[1]\0", at_start=True)),                  # 29, 30-33
                  call(0x1205, result(24), val(1), val(0), buf(identity)),                  # 34, 35-38
                  call(0x1200, result(29), val(1), buf(floats(1, 0, 0, 1))),                # 39, 40-43
                  call(0x1200, result(29), val(4), buf(floats(1, 0, 0, 1) * 4)),            # 44, 45-48
                  call(0x118C, val(1), buf(bytes(4))),                                      # 49, 50-53
                  call(0x1185, val(0x8892), result(50)),                                    # 54
                  call(0x1186, val(0x8892), val(48), buf(tri + bytes(24)), val(0x88E4)),    # 55, 56-59
                  call(0x1210, result(19), val(2), val(0x1406), val(0), val(0), zero()),    # 60
                  call(0x11D2, result(19)),                                                 # 61
                  call(0x1135, val(4), val(0), val(3)), call(0x1135, val(4), val(0), val(1000)),
                  call(0x1136, val(4), val(3), val(0x1403), buf(struct.pack("<3H", 0, 1, 200))),
                  call(0x11DE, result(14), val(0x8B86), buf(bytes(4))),
                  call(0x1185, val(0x8893), result(50)),
                  call(0x1136, val(4), val(3), val(0x1403), zero()),
                  call(0x1136, val(4), val(12), val(0x1401), val(4)))


def gl_seeds():
    # Thread 0 holds an ES 1 context, thread 1 an ES 2 one.
    tex = bytes(range(64))
    tri = floats(0, 0, 1, 0, 0, 1)
    source = b"attribute vec4 p; void main() { gl_Position = p; }\0"
    return {
        "clear": stream(0, call(0x111F, val(f32(1)), val(f32(0)), val(f32(0)), val(f32(1))), call(0x111E, val(0x4000)),
                        call(0x116B, val(0), val(0), val(4), val(4), val(0x1908), val(0x1401), buf(bytes(64)))),
        "textures": stream(0, call(0x1142, val(2), buf(bytes(8))), call(0x111C, val(0x0DE1), result(1)),
                           call(0x117C, val(0x0DE1), val(0), val(0x1908), val(4), val(4), val(0), val(0x1908),
                                val(0x1401), buf(tex)),
                           call(0x1129, val(0x0DE1), val(0), val(0x8B90), val(4), val(4), val(0), val(16 + 16),
                                buf(bytes(48)))),
        "buffers_and_logic_op": stream(0, call(0x118C, val(1), buf(bytes(4))), call(0x1185, val(0x8892), result(1)),
                                       call(0x1186, val(0x8892), val(64), buf(tri + bytes(40)), val(0x88E4)),
                                       call(0x1138, val(0x8074)), call(0x1182, val(2), val(0x1406), val(0), val(0)),
                                       call(0x1135, val(4), val(0), val(3)), call(0x1137, val(0x0BF2)),
                                       call(0x1154, val(0x1506)), call(0x1135, val(4), val(0), val(3)),
                                       call(0x1136, val(4), val(3), val(0x1403), buf(struct.pack("<3H", 0, 1, 2)))),
        "es2_program": stream(1, call(0x11CB, val(0x8B31)),
                              call(0x11EF, result(0), val(1), buf(w32(0xA5020004) + source, at_start=True), zero()),
                              call(0x11C9, result(0)), call(0x11CA), call(0x11C0, result(7), result(0)),
                              call(0x11EB, result(7)), call(0x1206, result(7)),
                              call(0x1210, val(0), val(2), val(0x1406), val(0), val(0), buf(tri)),
                              call(0x11D2, val(0)), call(0x1135, val(4), val(0), val(3)),
                              call(0x11D5, val(1), buf(bytes(4))), call(0x11C2, val(0x8D40), result(0))) ,
        "threads_and_states": stream(0, call(0x1142, val(1), buf(bytes(4))), SAVE_OP, switch(1),
                                     call(0x1142, val(1), buf(bytes(4))), switch(2),
                                     call(0x1111, val(1), val(0), val(0), val(0)), LOAD_OP, switch(0),
                                     call(0x1144, val(0x0D33), buf(bytes(16))), exit_process(0), time(5),
                                     call(0x1144, val(0x0D33), guard())),
        "window_and_pixmap": egl_on_window_and_pixmap(1, [call(0x111E, val(0x4000))]),
        "es2_uniforms_and_attributes": es2_program_seed(),
        "shader_source": stream(1, call(0x11CB, val(0x8B31)),
                                call(0x11EF, result(0), val(1), buf(w32(0xA5020004) + source, at_start=True), zero()),
                                call(0x11C9, result(0))),
    }


def vg_seeds():
    # Thread 0 and 1 hold an OpenVG context each.
    segments = bytes([2, 4, 12, 0])  # move, line, cubic, close (absolute)
    coords = floats(1, 1, 30, 1, 30, 30, 1, 30, 1, 1)
    path = call(0x1436, val(0), val(3), val(f32(1)), val(f32(0)), val(0), val(0), val(0xFFF))
    return {
        "path": stream(0, path, call(0x143C, result(0), val(4), buf(segments), buf(coords)),
                       call(0x1458, result(0), val(3)), call(0x145A)),
        "paint_and_clear": stream(0, call(0x1456), call(0x140C, result(0), val(0x1A01), val(4), buf(floats(1, 0, 0, 1))),
                                  call(0x142B, result(0), val(3)), call(0x1403, val(0x1121), val(4),
                                                                         buf(floats(0, 0, 1, 1))),
                                  call(0x141B, val(0), val(0), val(32), val(32)), call(0x142E, result(0))),
        "images": stream(0, call(0x141C, val(0), val(16), val(16), val(7)),
                         call(0x141F, result(0), buf(bytes(range(256)) * 4), val(64), val(0), val(0), val(0), val(16),
                              val(16)),
                         call(0x141C, val(0), val(16), val(16), val(7)),
                         call(0x1400, result(1), result(0), val(f32(2)), val(f32(2)), val(0x1D00)),
                         call(0x1427, buf(bytes(64)), val(0), val(0), val(0), val(0), val(1000), val(1000))),
        "mask": stream(0, path, call(0x143C, result(0), val(4), buf(segments), buf(coords)),
                       call(0x1430, val(32), val(32)), call(0x1432, result(1), val(0), val(0), val(16), val(16),
                                                            val(f32(0.5))),
                       call(0x1435, result(0), val(2), val(0x1501)), call(0x1402, val(0x1130), val(1))),
        "window_and_pixmap": egl_on_window_and_pixmap(2, [call(0x141B, val(0), val(0), val(32), val(32))]),
        "states": stream(0, path, SAVE_OP, switch(1), path, call(0x1458, result(0), val(3)), LOAD_OP, switch(0),
                         call(0x1458, result(0), val(3)), exit_process(0), time(3)),
    }


def wav(rate=8000, channels=1, frames=400):
    data = b"".join(struct.pack("<h", (i * 97) % 8000 - 4000) for i in range(frames * channels))
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * 2, channels * 2, 16)
    body = b"WAVE" + b"fmt " + w32(16) + fmt + b"data" + w32(len(data)) + data
    return b"RIFF" + w32(len(body)) + body


def audio_seeds():
    name = "C:\\data\\tone.wav".encode("utf-16-le")
    clip = wav()
    return {
        "player_file": stream(0, call(0x20, zero(), zero()), call(0x21, zero(), result(0), buf(w32(0x80000001))),
                              call(0x22, zero(), result(0), buf(name), val(16), buf(bytes(8))),
                              call(0x27, zero(), result(0)), time(20), call(0x36, zero(), result(0), val(0x36315020)),
                              call(0x35, zero(), result(0), val(258)), call(0x27, zero(), result(0)), time(50),
                              call(0x28, zero(), result(0)), call(0x31, zero(), result(0))),
        "player_buffer": stream(0, call(0x20, zero(), zero()),
                                call(0x23, zero(), result(0), buf(w32((1 << 28) | len(clip)) + w32(0xA5020008) + clip,
                                                                  at_start=True), buf(bytes(8))),
                                call(0x27, zero(), result(0)), time(30), SAVE_OP, call(0x28, zero(), result(0)),
                                LOAD_OP, time(30), exit_process(0), time(1)),
        "dsp_stream": stream(0, call(0x40, zero(), zero()), call(0x42, zero(), result(0), val(8000), val(1)),
                             call(0x41, zero(), result(0), buf(bytes(512)), val(512)), call(0x43, zero(), result(0)),
                             time(40), call(0x42, zero(), result(0), val(0xFFFFFFFF), val(255)), time(10)),
        # An input stream queued two reads, recorded, stopped, read again.
        "dsp_record": stream(0, call(0x4A, zero(), zero()), call(0x42, zero(), result(0), val(8000), val(1)),
                             call(0x41, zero(), result(0), buf(bytes(256)), val(256)),
                             call(0x41, zero(), result(0), buf(bytes(256)), val(256)),
                             call(0x49, zero(), result(0), buf(w32(0x80000001))), call(0x43, zero(), result(0)),
                             record(20, (1000, -1000, 3000)), call(0x44, zero(), result(0)),
                             call(0x41, zero(), result(0), buf(bytes(128)), val(128)),
                             call(0x43, zero(), result(0)), record(20, (7, 8)), call(0x4B, zero(), result(0))),
        # A clip player recording into a C: file.
        "player_record": stream(0, call(0x20, zero(), zero()), call(0x36, zero(), result(0), val(0x36315020)),
                                call(0x39, zero(), result(0), buf("C:\\data\\rec.wav".encode("utf-16-le")), val(15)),
                                record(30, (500, -500)), call(0x28, zero(), result(0)), time(5),
                                call(0x39, zero(), result(0), buf("C:\\data\\rec.wav".encode("utf-16-le")), val(15)),
                                record(30), call(0x31, zero(), result(0))),
        "tones": stream(0, call(0xD0, zero()), call(0xDA, zero(), result(0), val(440), val(100000), val(0)),
                        call(0xDB, zero(), result(0)), time(20),
                        call(0xE2, zero(), result(0), buf(des16("123#*9"))), call(0xDB, zero(), result(0)),
                        time(20), call(0xD7, zero(), result(0), buf(des8(bytes([2, 0x4A, 0x3A, 0x40, 0x5, 0x1, 0x0,
                                                                             0x0])))),
                        call(0xE0, zero(), result(0))),
    }


def video_seeds():
    name = "C:\\data\\clip.mp4"
    avi = "C:\\data\\clip.avi"
    return {
        "open_play": stream(0, call(0x80, zero()), call(0x83, zero(), result(0), buf(des16(name))),
                            call(0x85, zero(), result(0), zero()), time(50), call(0x87, zero(), result(0)),
                            call(0x88, zero(), result(0))),
        # The player on the world's window (at (8, 8) on the screen), its
        # display rectangle in screen coordinates, rotated, then played.
        "window": stream(0, call(0x80, zero()), call(0x81, zero(), result(0), result(SESSION), result(WINDOW)),
                         call(0x82, zero(), result(0), result(1), buf(words(8, 8, 40, 32))),
                         call(0x9B, zero(), result(0), result(1), val(1)),
                         call(0x83, zero(), result(0), buf(des16(name))), call(0x85, zero(), result(0), zero()),
                         time(40), call(0x96, zero(), result(0), result(1)), call(0x88, zero(), result(0))),
        "avi_states": stream(0, call(0x80, zero()), call(0x83, zero(), result(0), buf(des16(avi))), SAVE_OP,
                             call(0x85, zero(), result(0), zero()), time(30), LOAD_OP, exit_process(0),
                             call(0x87, zero(), result(0))),
    }


def camera_seeds():
    # Rows: 0x60 count, 0x61 create, 0x62 reserve, 0x63 release, 0x69 take
    # an image, 0x6B receive it, 0x72 start the view finder, 0x73 its next
    # frame, 0x74 stop it. The create's record is 80 bytes.
    pending = buf(w32(0x80000001))
    return {
        # Results: 0 the count, 1 the handle, 2-5 the record's first words.
        "capture": stream(0, call(0x60, zero()), call(0x61, zero(), val(0), buf(bytes(80))),
                          call(0x62, zero(), result(1)), call(0x63, zero(), result(1)),
                          call(0x69, zero(), result(1), val(0), val(0x100), zero(), pending), time(10),
                          call(0x6B, zero(), result(1), buf(w32(4096)), buf(bytes(4096)), val(0))),
        # Result 0 the handle; the view finder's request is pending at the save.
        "viewfinder": stream(0, call(0x61, zero(), val(0), zero()), call(0x62, zero(), result(0)),
                             call(0x72, zero(), result(0), buf(words(32, 24)), val(8), pending),
                             call(0x73, zero(), result(0), pending), time(10), SAVE_OP,
                             call(0x74, zero(), result(0)), LOAD_OP, exit_process(0)),
    }


class bit_writer:
    """Bits most significant first, as Smart Messaging packs them."""

    def __init__(self):
        self.bytes = bytearray()
        self.bits = 0

    def put(self, value, width):
        for i in reversed(range(width)):
            if self.bits % 8 == 0:
                self.bytes.append(0)
            self.bytes[-1] |= ((value >> i) & 1) << (7 - self.bits % 8)
            self.bits += 1

    def align(self):
        self.bits = (self.bits + 7) // 8 * 8


def smart_song(loop, notes, programming=True, style=0):
    """One block: programming, then a temporary song of one pattern (the
    tone tests' writer)."""
    w = bit_writer()
    w.put(2 if programming else 1, 8)
    if programming:
        w.put(37, 7)
        w.align()
    w.put(29, 7)
    w.put(2, 3)
    w.put(1, 8)
    w.put(0, 3)
    w.put(0, 2)
    w.put(loop, 4)
    w.put(len(notes) + 1, 8)
    w.put(3, 3)
    w.put(style, 2)
    for value, duration in notes:
        w.put(1, 3)
        w.put(value, 4)
        w.put(duration, 3)
        w.put(0, 2)
    w.align()
    w.put(0, 8)
    return bytes(w.bytes)


def tone_seeds():
    # The first byte chooses the parser (% 3): 0 Nokia sequence, 1 Smart
    # Messaging, 2 DTMF (bits 3-5 the tone length in ms).
    nokia = {
        "nokia_ticks": [0, 17, 20, 98, 50, 11],
        "nokia_loop": [0, 5, 3, 64, 10, 6],
        "nokia_notes": [0, 78, 1, 81, 1, 65, 1, 127, 1, 7],
        "nokia_skipped": [0, 2, 9, 10, 9, 98, 1],
    }
    seeds = {name: bytes([0]) + bytes(b) for name, b in nokia.items()}
    seeds["smart_quarter"] = bytes([1]) + smart_song(0, [(10, 2)])
    seeds["smart_staccato"] = bytes([1]) + smart_song(2, [(1, 3), (12, 0)], True, 2)
    seeds["smart_plain"] = bytes([1]) + smart_song(15, [(10, 2)], False)
    seeds["dtmf"] = bytes([2 + 3 * 3]) + "0123456789*#,p".encode("utf-16-le")
    return seeds


def write(stem, seeds):
    folder = os.path.join(CORPUS, stem)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("egl_gles_rows", gl_seeds())
    write("vg_rows", vg_seeds())
    write("audio_rows", audio_seeds())
    write("video_rows", video_seeds())
    write("camera_rows", camera_seeds())
    write("tone_parsers", tone_seeds())


if __name__ == "__main__":
    main()
