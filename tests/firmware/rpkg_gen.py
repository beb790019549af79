#!/usr/bin/env python3
"""Writes RPKG files (a phone's file tree as path-and-data entries) for the
installer and inspector tests, with hostile variants. Standard library only.

    rpkg_gen.py OUT --tree DIR [--drive Z] [--version 1|2] [--uid 0x...]
                [--count N] [--header-size N] [--signature-letter X]
                [--entry 'GUEST PATH=TEXT' ...] [--cut] [--foreign]

The files of DIR become entries (sorted, drive + backslash-joined path),
then each --entry in order. --count overrides the header's entry count,
--header-size its header-size field (version 2), --signature-letter the
fourth signature word, --foreign puts 16 other bytes in place of the
signature; --cut drops the second half of the last entry's data.
"""

import argparse
import os
import struct
import sys


def signature(letter):
    return b"".join(struct.pack("<I", ord(c)) for c in "RPK" + letter)


def entry(path, data):
    units = path.encode("utf-16-le")
    return (struct.pack("<QQQ", 0x1122334455667788, 0, len(units) // 2) + units + struct.pack("<Q", len(data)) +
            data)


def tree_entries(root, drive):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(folder, name)
            relative = os.path.relpath(full, root).replace(os.sep, "\\")
            with open(full, "rb") as f:
                found.append((drive + ":\\" + relative, f.read()))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--tree")
    parser.add_argument("--drive", default="Z")
    parser.add_argument("--version", type=int, choices=(1, 2), default=2)
    parser.add_argument("--uid", type=lambda t: int(t, 0), default=0)
    parser.add_argument("--count", type=int)
    parser.add_argument("--header-size", type=int, default=32)
    parser.add_argument("--signature-letter")
    parser.add_argument("--entry", action="append", default=[])
    parser.add_argument("--cut", action="store_true")
    parser.add_argument("--foreign", action="store_true")
    args = parser.parse_args()

    entries = tree_entries(args.tree, args.drive) if args.tree else []
    for item in args.entry:
        path, _, text = item.partition("=")
        entries.append((path, text.encode("utf-8")))

    letter = args.signature_letter or ("2" if args.version == 2 else "G")
    count = len(entries) if args.count is None else args.count
    head = (b"not an RPKG file" if args.foreign else signature(letter)) + struct.pack("<BBHI", 1, 0, 42, count)
    if args.version == 2:
        head += struct.pack("<II", args.header_size, args.uid)

    body = b"".join(entry(p, d) for p, d in entries)
    if args.cut:
        if not entries or not entries[-1][1]:
            sys.exit("--cut needs a last entry with data")
        body = body[:len(body) - (len(entries[-1][1]) + 1) // 2]

    with open(args.out, "wb") as f:
        f.write(head + body)


if __name__ == "__main__":
    main()
