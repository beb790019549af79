# Disassembles an ARM code block: one line per instruction, "offset text".
# Exits 77 when capstone is not installed.
import sys

try:
    import capstone
except ImportError:
    sys.exit(77)

with open(sys.argv[1], "rb") as f:
    code = f.read()
md = capstone.Cs(capstone.CS_ARCH_ARM, capstone.CS_MODE_ARM)
for insn in md.disasm(code, 0):
    print("0x%02x %s %s" % (insn.address, insn.mnemonic, insn.op_str))
