#!/usr/bin/env python3
"""Fails when a library under src/ includes a header of a layer above it, or a
private header of another folder.

The layers, bottom first, are those of docs/architecture.md; the CMake files
link them in the same order. Each file's quoted includes ("folder/name.h")
are read; an include of a folder above the file's own folder, or of another
folder's "*_internal.h" header, is reported with file and line. Exits 1 when
anything was reported.
"""
import pathlib
import re
import sys

LAYERS = ["core", "p2psvc", "p2p", "push", "sip", "cms", "update"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([^"]+)"')


def main() -> int:
    top = pathlib.Path(__file__).resolve().parent.parent
    src = top / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            continue  # src/main.cpp: the daemon sits on top and may include anything
        own = rel.parts[0]
        if own not in LAYERS:
            problems.append(f"src/{rel}: folder '{own}' has no place in the layer order")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            folder, name = m.groups()
            if folder not in LAYERS:
                continue
            if LAYERS.index(folder) > LAYERS.index(own):
                problems.append(f"src/{rel}:{number}: '{own}' includes '{folder}/{name}' from a layer above it")
            elif folder != own and name.endswith("_internal.h"):
                problems.append(f"src/{rel}:{number}: '{folder}/{name}' is private to src/{folder}")
    for p in problems:
        print(p)
    if problems:
        print(f"layer check: {len(problems)} include(s) out of order ({' <- '.join(LAYERS)})")
        return 1
    print(f"layer check: includes follow {' <- '.join(LAYERS)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
