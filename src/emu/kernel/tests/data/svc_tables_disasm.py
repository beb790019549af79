#!/usr/bin/env python3
# Disassembles the first instruction of each argument "mode:address:hexbytes"
# (mode "thumb" or "arm") and prints "mnemonic op_str", one a line.
# Exits 77 when capstone is not installed.
import sys

try:
    import capstone
except ImportError:
    sys.exit(77)

modes = {"thumb": capstone.CS_MODE_THUMB, "arm": capstone.CS_MODE_ARM}
for arg in sys.argv[1:]:
    mode, address, code = arg.split(":")
    md = capstone.Cs(capstone.CS_ARCH_ARM, modes[mode])
    ins = next(md.disasm(bytes.fromhex(code), int(address, 16)), None)
    print(f"{ins.mnemonic} {ins.op_str}" if ins else "none")
