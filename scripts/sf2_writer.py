"""Writes SoundFont 2 banks from presets, instruments, samples and 16-bit PCM:
the build's default bank and the MIDI tests' fixture banks. Standard library
only.

presets: [(name, program, bank, [zone])], instruments: [(name, [zone])], a
zone being [(generator, amount)]; samples: [(name, start, end, loop_start,
loop_end, rate, root_key, correction_cents)] in sample frames of `pcm`.
"""
import struct


def chunk(cid, body):
    pad = b"\0" if len(body) & 1 else b""
    return cid + struct.pack("<I", len(body)) + body + pad


def name20(s):
    return s.encode()[:20].ljust(20, b"\0")


def _headers(items, terminal, pack_header):
    """A header list, its bag list and its generator list, each closed by its
    terminal record."""
    headers = bags = gens = b""
    bag = gen = 0
    for name, zones, fields in items:
        headers += name20(name) + pack_header(bag, *fields)
        for zone in zones:
            bags += struct.pack("<HH", gen, 0)
            bag += 1
            for op, amount in zone:
                gens += struct.pack("<HH", op, amount & 0xFFFF)
                gen += 1
    headers += name20(terminal) + pack_header(bag)
    bags += struct.pack("<HH", gen, 0)
    gens += struct.pack("<HH", 0, 0)
    return headers, bags, gens


def sf2(presets, instruments, samples, pcm, bank_name, engine=b"EMU8000"):
    phdr, pbag, pgen = _headers([(n, z, (p, b)) for n, p, b, z in presets], "EOP",
                                lambda bag, program=0, bank=0: struct.pack("<HHHIII", program, bank, bag, 0, 0, 0))
    inst, ibag, igen = _headers([(n, z, ()) for n, z in instruments], "EOI", lambda bag: struct.pack("<H", bag))
    shdr = b""
    for name, start, end, loop_start, loop_end, rate, root, correction in samples:
        shdr += name20(name) + struct.pack("<IIIIIBbHH", start, end, loop_start, loop_end, rate, root, correction, 0, 1)
    shdr += name20("EOS") + struct.pack("<IIIIIBbHH", 0, 0, 0, 0, 0, 0, 0, 0, 0)
    info = b"INFO" + chunk(b"ifil", struct.pack("<HH", 2, 1)) + chunk(b"isng", engine + b"\0") + \
        chunk(b"INAM", bank_name.encode() + b"\0")
    sdta = b"sdta" + chunk(b"smpl", struct.pack("<%dh" % len(pcm), *pcm))
    pdta = b"pdta" + b"".join(chunk(c, b) for c, b in [
        (b"phdr", phdr), (b"pbag", pbag), (b"pmod", b"\0" * 10), (b"pgen", pgen), (b"inst", inst),
        (b"ibag", ibag), (b"imod", b"\0" * 10), (b"igen", igen), (b"shdr", shdr)])
    body = b"sfbk" + chunk(b"LIST", info) + chunk(b"LIST", sdta) + chunk(b"LIST", pdta)
    return b"RIFF" + struct.pack("<I", len(body)) + body
