#!/usr/bin/env python3
"""Checks the include rules between the layers of core/.

Usage: check_layers.py CORE_DIR. Prints each include that crosses a forbidden line and
exits 1 when there is one. A layer is the first folder under core/; main.cpp and the
route table (routes.h, routes.cpp) stand above every layer.
"""
import os
import re
import sys

# What each layer may include besides itself.
ALLOWED = {
    "base": set(),
    "http": {"base"},
    "render": {"base"},
    "db": {"base"},
    "search": {"base", "render", "db"},
    "pages": {"base", "http", "render", "db", "search"},
    "top": {"base", "http", "render", "db", "search", "pages", "top"},
}
# Files that read and build query texts: they must stay free of database access.
PURE_TEXT = {"search/query.h", "search/query.cpp", "search/words.h", "search/words.cpp",
             "search/statements.h", "search/statements.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def layer_of(rel):
    head = rel.split("/", 1)
    return head[0] if len(head) == 2 else "top"


def violations(core):
    found = []
    for folder, _, names in os.walk(core):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, core).replace(os.sep, "/")
            mine = layer_of(rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = m.group(1)
                line = text.count("\n", 0, m.start()) + 1
                where = f"{rel}:{line}: includes \"{target}\""
                if "/" not in target:
                    # A file beside it (the generated character-reference table).
                    if not os.path.exists(os.path.join(folder, target)):
                        found.append(f"{where}: not a layer path")
                    continue
                theirs = layer_of(target)
                if theirs not in ALLOWED:
                    found.append(f"{where}: unknown layer {theirs}")
                elif theirs != mine and theirs not in ALLOWED[mine]:
                    found.append(f"{where}: {mine}/ may not include {theirs}/")
                elif rel in PURE_TEXT and target == "db/db.h":
                    found.append(f"{where}: query texts never use the database")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = violations(argv[1])
    for v in found:
        print(v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
