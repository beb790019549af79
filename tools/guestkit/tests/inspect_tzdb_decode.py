#!/usr/bin/env python3
"""An independent decoder of time zone databases (tzdb.dbz), for checking
`tavrin_guestkit inspect` field by field, and a writer of databases to check
it on. Standard library only.

  inspect_tzdb_decode.py decode FILE
  inspect_tzdb_decode.py compare INSPECTOR FILE...
  inspect_tzdb_decode.py make DIR
"""

import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inspect_decode import Refused, differences, read_or_refusal, run_tool, write_files  # noqa: E402

HEADER = 52


class Raw(int):
    """An offset written as it is, in place of a name or zone index."""


def decode_bytes(b):
    if len(b) < HEADER:
        raise Refused("shorter than its %d-byte header" % HEADER)
    strings, zones_at, index_at, links_at = (struct.unpack_from("<I", b, o)[0] for o in (8, 20, 24, 28))
    default_at = struct.unpack_from("<H", b, 48)[0]

    def half(at):
        return struct.unpack_from("<H", b, at)[0] if at + 2 <= len(b) else None

    def string(n):
        at = strings + n
        if at >= len(b) or at + 1 + b[at] > len(b):
            return None
        return b[at + 1:at + 1 + b[at]].decode("latin-1")

    def record(r):
        at = zones_at + r
        if at + 6 > len(b):
            return None
        zone_id, city, region = struct.unpack_from("<3H", b, at)
        city, region = string(city), string(region)
        if city is None or region is None:
            return None
        return {"id": zone_id, "name": region + "/" + city if region else city}

    zones, stated_zones = [], half(index_at) or 0
    for i in range(stated_zones):
        offset = half(index_at + 2 + 2 * i)
        if offset is None:
            break
        zone = record(offset)
        if zone:
            zones.append(zone)

    links, stated_links = [], half(links_at) or 0
    for i in range(stated_links):
        at = links_at + 2 + 4 * i
        if at + 4 > len(b):
            break
        alias, zone = string(half(at)), record(half(at + 2))
        if alias is not None and zone:
            links.append(dict(alias=alias, **zone))

    return {"kind": "tzdb", "default": record(default_at), "stated_zones": stated_zones,
            "stated_links": stated_links, "zones": zones, "links": links}


def decode(path):
    return read_or_refusal(path, "tzdb", decode_bytes)


def detected(expected):
    """With no magic, a database is found by an index list that reads whole
    and a default that reads."""
    return ("error" not in expected and expected["default"] is not None and expected["stated_zones"] > 0
            and len(expected["zones"]) == expected["stated_zones"])


def compare(inspector, paths):
    """Every file through --kind tzdb; those that should be found from their
    bytes again without it, with the same answer."""
    failures = 0
    for path in paths:
        expected = decode(path)
        problems = []
        for forced in ([True, False] if detected(expected) else [True]):
            argv = [inspector, "inspect", path] + (["--kind", "tzdb"] if forced else [])
            run = subprocess.run(argv, capture_output=True, text=True, timeout=300)
            label = "" if forced else " (detected)"
            try:
                got = json.loads(run.stdout)
            except ValueError:
                problems.append("no JSON%s (exit %d): %r" % (label, run.returncode, run.stdout[:200]))
                continue
            if "error" in expected:
                if run.returncode != 1 or got.get("kind") != "tzdb" or expected["error"] not in got.get("error", ""):
                    problems.append("refused here (%s), the inspector says %r" % (expected["error"], got))
                continue
            if run.returncode != 0:
                problems.append("exit %d%s: %s" % (run.returncode, label, got.get("error")))
            problems += [p + label for p in differences(expected, got)]
        if not detected(expected):
            run = subprocess.run([inspector, "inspect", path], capture_output=True, text=True, timeout=300)
            if '"tzdb"' in run.stdout:
                problems.append("found as tzdb without --kind: %r" % run.stdout[:200])
        for p in problems:
            print("%s: %s" % (path, p))
        failures += bool(problems)
    print("%d of %d files differ" % (failures, len(paths)))
    return 1 if failures else 0


# --- writer -----------------------------------------------------------------------

def database(zones, links, default, strings_extra=b"", tables=None):
    """zones: (id, city, region) records; links: (alias, zone index) pairs;
    default: a zone index. A Raw in place of a name or zone index is written
    as that offset. tables
    overrides header offsets by field position (8, 20, 24 or 28)."""
    strings, offsets = bytearray(strings_extra), {}

    def string(s):
        if isinstance(s, Raw):
            return s
        if s not in offsets:
            offsets[s] = len(strings)
            strings.extend(bytes([len(s)]) + s)
        return offsets[s]

    records = b"".join(struct.pack("<3H", z, string(c), string(r)) for z, c, r in zones)
    record = lambda i: i if isinstance(i, Raw) else 6 * i  # noqa: E731
    index = struct.pack("<H", len(zones)) + b"".join(struct.pack("<H", record(i)) for i in range(len(zones)))
    link_table = struct.pack("<H", len(links)) + b"".join(
        struct.pack("<HH", string(a), record(z)) for a, z in links)
    at = {8: HEADER}
    at[20] = at[8] + len(strings)
    at[24] = at[20] + len(records)
    at[28] = at[24] + len(index)
    at.update(tables or {})
    header = bytearray(HEADER)
    for o, v in at.items():
        struct.pack_into("<I", header, o, v)
    struct.pack_into("<H", header, 48, record(default))
    return bytes(header) + bytes(strings) + records + index + link_table


def make(folder):
    london = (1520, b"London", b"Europe")
    zones = [london, (1544, b"Busingen", b"Europe"), (2000, b"UTC", b""), (1300, b"Z\xfcrich", b"Europe")]
    links = [(b"GB", 0), (b"Etc/UTC", 2), (b"Europe/Zurich", 3)]
    files = {"full.dbz": database(zones, links, 0)}
    many = [(i, b"City%d" % i, b"Region%d" % (i % 7)) for i in range(600)]
    files["many.dbz"] = database(many, [(b"Alias%d" % i, i) for i in range(0, 600, 3)], 599)
    # Entries that lie outside the bytes are left out of the lists.
    files["skipped.dbz"] = database(zones + [(9, Raw(0xFFF0), b"")],
                                      [(Raw(0xFFF0), 0), (b"Far", Raw(0xFFF0)), (b"GB", 0)], Raw(0xFFF0))
    files["no_links.dbz"] = database(zones, [], 1, tables={28: 0xFFFFFFF0})
    files["far_tables.dbz"] = database(zones, links, 0, tables={8: 0xFFFFFFFF, 20: 0xFFFFFFFE})
    files["header_only.dbz"] = bytes(HEADER)
    whole = database(zones, links, 0)
    # A count that runs past the end: the lists stop there.
    files["cut.dbz"] = whole[:-5]
    files["short.dbz"] = whole[:HEADER - 1]
    files["empty.dbz"] = b""
    write_files(folder, files)


def main(argv):
    return run_tool(argv, __doc__, decode, compare, {"make": make})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
