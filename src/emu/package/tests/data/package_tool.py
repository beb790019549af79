#!/usr/bin/env python3
"""Helpers of the package tests.

    package_tool.py build MODEL.json OUT.sis    a SIS v9 package from the fixture builder
    package_tool.py build_old MODEL.json OUT.sis  an old-format package
    package_tool.py manifest ROOT               "relative/path sha256" of every file below ROOT
    package_tool.py expect LIST.json            the same lines for [[relative path, CONTENT], ...]
"""

import hashlib
import json
import os
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "fixtures", "builders"))

import sis_old  # noqa: E402
import sis_v9  # noqa: E402


def main(argv):
    if argv[1] == "build":
        with open(argv[2]) as f:
            model = json.load(f)
        data, _ = sis_v9.build(model, os.environ.get("TAVRIN_GUESTKIT"))
        with open(argv[3], "wb") as f:
            f.write(data)
        return 0
    if argv[1] == "build_old":
        with open(argv[2]) as f:
            model = json.load(f)
        data, _ = sis_old.build(model, None)
        with open(argv[3], "wb") as f:
            f.write(data)
        return 0
    if argv[1] == "manifest":
        lines = []
        for folder, dirs, files in os.walk(argv[2]):
            for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, argv[2])
                if os.path.islink(path):
                    lines.append("%s -> %s" % (rel, os.readlink(path)))
                else:
                    with open(path, "rb") as f:
                        lines.append("%s %s" % (rel, hashlib.sha256(f.read()).hexdigest()))
        print("\n".join(sorted(lines)))
        return 0
    if argv[1] == "expect":
        with open(argv[2]) as f:
            items = json.load(f)
        lines = ["%s %s" % (rel, hashlib.sha256(sis_v9.content_bytes(c, None)).hexdigest()) for rel, c in items]
        print("\n".join(sorted(lines)))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
