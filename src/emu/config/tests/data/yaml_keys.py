# Prints each top-level key of a YAML file with the type PyYAML reads for its
# value, one "key<TAB>type" line per key, in document order.
import sys

import yaml

with open(sys.argv[1], encoding="utf-8") as f:
    doc = yaml.safe_load(f)
if not isinstance(doc, dict):
    sys.exit(2)
for key, value in doc.items():
    print(f"{key}\t{type(value).__name__}")
