# For each line of the file, prints 1 when Python's ipaddress reads it as an
# IPv4 or IPv6 address, else 0. Scoped IPv6 forms ("%zone") count as no
# literal: the host's inet_pton takes none.
import ipaddress
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    for line in f.read().split("\n")[:-1]:
        ok = "%" not in line
        if ok:
            try:
                ipaddress.ip_address(line)
            except ValueError:
                ok = False
        print(1 if ok else 0)
